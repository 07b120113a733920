// MsgWrap: typed reads and writes of one LRPC message, failures as qfw exceptions.
#include "lrpc/msg_wrap.h"

#include <cstring>

#include "lrpc/lrpc_internal.h"
#include "qfw/exceptions.h"

namespace {

// Turns a read code into the reader's exception: 203 ends the data, others are errors.
void checkRead(int rc, const char* endText, const char* errorText, int errorCode = 0) {
  // A code of 0 passes. LRPC_MSG_END becomes EndOfFileException with code 0, which the list
  // readers catch to stop. Any other code becomes SystemException carrying errorCode, which is 0
  // unless the caller passes one, as readPassword does.
  if (rc == 0) return;
  if (rc == LRPC_MSG_END) QFW_THROW(qfw::EndOfFileException, 0, "%s", endText);
  QFW_THROW(qfw::SystemException, errorCode, "%s", errorText);
}

void checkWrite(int rc, const char* text) {
  if (rc != 0) QFW_THROW(qfw::SystemException, rc, "%s", text);
}

}  // namespace

// Skipping the free when msg is already held keeps attach(get()) from freeing the message it then
// stores.
void MsgWrap::attach(LrpcMessage* msg) {
  if (msg != msg_) lrpc_msg_free(msg_);
  msg_ = msg;
}

// Gives up ownership without freeing, so the caller must free the returned message.
LrpcMessage* MsgWrap::release() {
  LrpcMessage* msg = msg_;
  msg_ = nullptr;
  return msg;
}

void MsgWrap::createRequest(uint32_t id, const MessageTable* table) {
  int rc = 0;
  // attach runs only on success, so on failure the earlier message stays held and the exception
  // carries the library's code.
  LrpcMessage* msg = lrpc_msg_create(id, table, kHeaderReserve, &rc);
  if (msg == nullptr) QFW_THROW(qfw::SystemException, rc, "Unable to create request message");
  attach(msg);
}

void MsgWrap::finish() {
  // Must come after the last write.
  int rc = lrpc_msg_finish(msg_);
  if (rc != 0) QFW_THROW(qfw::SystemException, rc, "Unable to complete reply message");
}

bool MsgWrap::readBool() {
  int value = 0;
  checkRead(lrpc_msg_read_bool(msg_, &value), "No more data while reading bool",
            "Error reading bool from request message");
  return value != 0;
}

int32_t MsgWrap::readInt32() {
  int32_t value = 0;
  checkRead(lrpc_msg_read_int32(msg_, &value), "No more data while reading Int32",
            "Error reading Int32 from request message");
  return value;
}

uint32_t MsgWrap::readUInt32() {
  uint32_t value = 0;
  checkRead(lrpc_msg_read_uint32(msg_, &value), "No more data while reading UInt32",
            "Error reading UInt32 from request message");
  return value;
}

std::string MsgWrap::readString() {
  char* value = nullptr;
  checkRead(lrpc_msg_read_string(msg_, &value), "No more data while reading string",
            "Error reading string from request message");
  // A null string on the wire reads as empty text, mirroring writeString, so a null and an empty
  // string cannot be told apart.
  std::string text = value != nullptr ? value : "";
  lrpc_free(value);
  return text;
}

std::string MsgWrap::readPassword() {
  uint8_t* plain = nullptr;
  uint32_t length = 0;
  // rc is kept so that an error reports the library's own code rather than 0.
  int rc = lrpc_msg_read_encrypted(msg_, &plain, &length);
  checkRead(rc, "No more data while reading Password", "Error reading string from request message", rc);
  // The plain text is the password and one NUL byte.
  std::string text(reinterpret_cast<const char*>(plain), length > 0 ? length - 1 : 0);
  lrpc_free_secret(plain, length);
  return text;
}

std::string MsgWrap::readBlob() {
  void* data = nullptr;
  uint32_t length = 0;
  checkRead(lrpc_msg_read_blob(msg_, &data, &length), "No more data while reading blob",
            "Error reading blob from request message");
  // A null data pointer is taken as zero bytes, whatever length says.
  std::string bytes(static_cast<const char*>(data), data != nullptr ? length : 0);
  lrpc_free(data);
  return bytes;
}

MsgWrap::StringSet MsgWrap::readStringSet() {
  char** values = nullptr;
  checkRead(lrpc_msg_read_string_set(msg_, &values), "No more data while reading string-set",
            "Error reading string-set from request message");
  StringSet out;
  // The result is a null-terminated array of C strings, and each one is copied before the array is
  // released.
  for (char** v = values; *v != nullptr; ++v) out.emplace_back(*v);
  lrpc_free_string_set(values);
  return out;
}

MsgWrap::KeyValuePairs MsgWrap::readKeyValuePairs() {
  char** pairs = nullptr;
  checkRead(lrpc_msg_read_kv_set(msg_, &pairs), "No more data while reading key value pairs",
            "Error reading key value pairs from request message");
  KeyValuePairs out;
  // Keys and values alternate in one flat array that ends in two nulls;
  // {"k","v","key","",null,null} yields (k,v) and (key,"").
  for (char** p = pairs; p[0] != nullptr || p[1] != nullptr; p += 2) out.emplace_back(p[0], p[1]);
  lrpc_free_kv_set(pairs);
  return out;
}

void MsgWrap::writeBool(bool value) {
  checkWrite(lrpc_msg_add_bool(msg_, value), "Unable to write bool to reply message");
}

void MsgWrap::writeInt32(int32_t value) {
  checkWrite(lrpc_msg_add_int32(msg_, value), "Unable to write Int32 to reply message");
}

void MsgWrap::writeUInt32(uint32_t value) {
  checkWrite(lrpc_msg_add_uint32(msg_, value), "Unable to write UInt32 to reply message");
}

void MsgWrap::writeString(const std::string& value) {
  // Empty text goes out as a null string (length 0xFFFFFFFF on the wire), which readString turns
  // back into empty text.
  checkWrite(lrpc_msg_add_string(msg_, value.empty() ? nullptr : value.c_str()),
             "Unable to write string to reply message");
}

void MsgWrap::writeBlob(const std::string& bytes) {
  checkWrite(lrpc_msg_add_blob(msg_, bytes.data(), static_cast<uint32_t>(bytes.size())),
             "Unable to write blob to reply message");
}

void MsgWrap::writeStringSet(const StringSet& values) {
  // The begin call must precede the adds, so an empty set writes only the begin. The first failed
  // add throws, and the strings already added stay in the message.
  checkWrite(lrpc_msg_begin_string_set(msg_), "Unable to begin writing string set to the reply message");
  for (const std::string& v : values)
    checkWrite(lrpc_msg_add_to_string_set(msg_, v.c_str()), "Unable to write string to reply message");
}

void MsgWrap::writeKeyValuePairs(const KeyValuePairs& pairs) {
  // Same order as writeStringSet: a failure partway through leaves the earlier pairs written.
  checkWrite(lrpc_msg_begin_kv_set(msg_), "Unable to begin writing key-value set to the reply message");
  for (const auto& [key, value] : pairs)
    checkWrite(lrpc_msg_add_to_kv_set(msg_, key.c_str(), value.c_str()),
               "Unable to write key-value set to reply message");
}

qvxfw::ConnectionInfoList MsgWrap::readConnectionInfoList() {
  // Records repeat until the data ends. End-of-data is caught only at a record's first field,
  // where it yields the list so far (empty when there are no records). An end inside a record
  // propagates as EndOfFileException.
  auto list = std::make_shared<std::list<std::shared_ptr<qvxfw::ConnectionInfo>>>();
  for (;;) {
    auto info = std::make_shared<qvxfw::ConnectionInfo>();
    try {
      info->hostPortSpn = readString();
    } catch (const qfw::EndOfFileException&) {
      break;
    }
    // readString maps null to empty, so a null name is rejected as well.
    if (info->hostPortSpn.empty()) QFW_THROW(qfw::SystemException, 0, "hostPortSpn may not be empty");
    // Each record is the name, five Int32 values in array order, then two strings.
    for (int32_t& v : info->values) v = readInt32();
    info->text1 = readString();
    info->text2 = readString();
    list->push_back(std::move(info));
  }
  return list;
}

qvxfw::SpoolInfoList MsgWrap::readSpoolInfoList() {
  // Same loop as readConnectionInfoList: each record is a name, two bools and a string, and
  // end-of-data is accepted only before a name.
  auto list = std::make_shared<std::list<std::shared_ptr<qvxfw::SpoolInfo>>>();
  for (;;) {
    auto info = std::make_shared<qvxfw::SpoolInfo>();
    try {
      info->spoolName = readString();
    } catch (const qfw::EndOfFileException&) {
      break;
    }
    if (info->spoolName.empty()) QFW_THROW(qfw::SystemException, 0, "spoolName may not be empty");
    info->flag1 = readBool();
    info->flag2 = readBool();
    info->text = readString();
    list->push_back(std::move(info));
  }
  return list;
}
