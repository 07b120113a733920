// LRPC message objects: building a typed value stream in a growable buffer
// behind the header reserve, validating received bodies, reading values.
#include <cstdlib>
#include <cstring>
#include <new>

#include "lrpc/lrpc_internal.h"

using lrpc::secureZero;

namespace {

// Size of the first allocation; later growth follows reserveBytes.
constexpr size_t kFirstCapacity = 512;

// Words are stored in host byte order with no swapping, as putWord and the readers also do.
void putU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t getU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A failed append breaks a message that is being built.
int brokenOr(LrpcMessage* msg, int code) {
  // Only a message still being built turns broken, so a finished one stays readable after a
  // refused call. Once broken, every append and read answers LRPC_MSG_INVALID.
  if (code != 0 && msg != nullptr && msg->state == MsgState::Building) msg->state = MsgState::Broken;
  return code;
}

// Makes room for n more bytes: capacity grows by twice the appended length.
bool reserveBytes(LrpcMessage* msg, size_t n) {
  if (msg->length + n <= msg->capacity) return true;
  // Example: at capacity 512 and length 510, appending 4 bytes gives 512 + 8 = 520. A first
  // request larger than 512, such as a big header reserve, is raised to length plus n.
  size_t capacity = msg->capacity == 0 ? kFirstCapacity : msg->capacity + 2 * n;
  if (capacity < msg->length + n) capacity = msg->length + n;
  // A fresh buffer is copied into rather than using realloc, so a sensitive message's old bytes
  // can be wiped before they are freed.
  auto* buf = static_cast<uint8_t*>(malloc(capacity));
  if (buf == nullptr) return false;
  if (msg->buf != nullptr) {
    memcpy(buf, msg->buf, msg->length);
    if (msg->sensitive) secureZero(msg->buf, msg->capacity);
    free(msg->buf);
  }
  msg->buf = buf;
  msg->capacity = capacity;
  return true;
}

bool putBytes(LrpcMessage* msg, const void* data, size_t n) {
  if (!reserveBytes(msg, n)) return false;
  if (n > 0) memcpy(msg->buf + msg->length, data, n);
  msg->length += n;
  return true;
}
bool putByte(LrpcMessage* msg, uint8_t b) { return putBytes(msg, &b, 1); }
bool putWord(LrpcMessage* msg, uint32_t v) { return putBytes(msg, &v, 4); }
// A length-prefixed string without its tag; null gives the null length.
bool putStringPayload(LrpcMessage* msg, const char* s) {
  if (s == nullptr) return putWord(msg, LRPC_NULL_LENGTH);
  size_t n = strlen(s);
  // The value LRPC_NULL_LENGTH itself marks null on the wire, so a string that long cannot be
  // sent.
  if (n >= LRPC_NULL_LENGTH) return false;
  return putWord(msg, static_cast<uint32_t>(n)) && putBytes(msg, s, n);
}

// Writes the final count of an open list into its count field.
void closeList(LrpcMessage* msg) {
  if (msg->list == ListKind::None) return;
  // The count field's position was recorded when the list began. listCount counts elements, which
  // for a key-value set means pairs.
  putU32(msg->buf + msg->listCountPos, msg->listCount);
  msg->list = ListKind::None;
  msg->listCount = 0;
}

// Common entry of every append: message usable, open list closed.
int beginAppend(LrpcMessage* msg) {
  if (msg == nullptr || msg->state == MsgState::Broken) return LRPC_MSG_INVALID;
  if (msg->state == MsgState::Finished) return LRPC_MSG_END;
  // Closing here makes any non-element append end an open set. The set's count is then final, and
  // the new value follows it.
  closeList(msg);
  return 0;
}

// Common entry of every read: the next tag must be `tag`.
int beginRead(LrpcMessage* msg, uint8_t tag) {
  if (msg == nullptr || msg->state == MsgState::Broken) return LRPC_MSG_INVALID;
  // A message still under construction cannot be read and answers LRPC_MSG_INCOMPLETE.
  if (msg->state != MsgState::Finished) return LRPC_MSG_INCOMPLETE;
  if (msg->cursor >= msg->length) return LRPC_MSG_END;
  uint8_t next = msg->buf[msg->cursor];
  // The end tag answers LRPC_MSG_END and leaves the cursor on it, so repeated reads keep answering
  // the same.
  if (next == LRPC_TAG_END) return LRPC_MSG_END;
  // A wrong tag leaves the cursor unmoved, so the caller can try the reader for the right type.
  if (next != tag) return LRPC_MSG_BADTYPE;
  return 0;
}

// Reader over the payload of the current value; every take is bounds-checked.
struct Cursor {
  const uint8_t* p;
  size_t pos, end;
  bool take(void* out, size_t n) {
    // Compares end - pos with n rather than pos + n with end, so a huge n cannot wrap around.
    if (end - pos < n) return false;
    if (out != nullptr) memcpy(out, p + pos, n);
    pos += n;
    return true;
  }
  bool word(uint32_t* v) { return take(v, 4); }
  // A copied string; the null length gives null, unless nullAsEmpty.
  bool string(char** out, bool nullAsEmpty) {
    uint32_t n;
    if (!word(&n)) return false;
    // Null-as-empty is used for set elements, where a null pointer would look like the array's
    // terminator.
    if (n == LRPC_NULL_LENGTH) {
      *out = nullAsEmpty ? static_cast<char*>(calloc(1, 1)) : nullptr;
      return !nullAsEmpty || *out != nullptr;
    }
    // The length is checked against the remaining bytes before allocating. The +1 for the
    // terminator is computed in size_t, so n near 2^32 cannot wrap.
    if (end - pos < n) return false;
    *out = static_cast<char*>(malloc(size_t{n} + 1));
    if (*out == nullptr) return false;
    memcpy(*out, p + pos, n);
    (*out)[n] = '\0';
    pos += n;
    return true;
  }
};

// The payload starts one byte past the tag under the cursor. Readers copy c.pos back to
// msg->cursor only after every take succeeds, so a failed read leaves the message on the same
// value.
Cursor payloadOf(LrpcMessage* msg) { return Cursor{msg->buf, msg->cursor + 1, msg->length}; }

bool skipString(const uint8_t* body, size_t length, size_t* pos) {
  // Uses the same subtraction form as Cursor::take. Callers keep *pos at or below length.
  if (length - *pos < 4) return false;
  uint32_t n = getU32(body + *pos);
  *pos += 4;
  if (n == LRPC_NULL_LENGTH) return true;
  if (length - *pos < n) return false;
  *pos += n;
  return true;
}

// A null count means no elements. count * perElement is computed in 64 bits, so a kv count near
// 2^32 cannot overflow, and each element must still fit in the body.
bool skipStrings(const uint8_t* body, size_t length, size_t* pos, uint32_t count, uint32_t perElement) {
  if (count == LRPC_NULL_LENGTH) return true;
  for (uint64_t i = 0; i < uint64_t{count} * perElement; ++i)
    if (!skipString(body, length, pos)) return false;
  return true;
}

LrpcMessage* newMessage(const MessageTable* table, const MessageDescriptor* d, uint32_t reserve) {
  // nothrow new, so running out of memory gives null to the C callers instead of an exception.
  auto* msg = new (std::nothrow) LrpcMessage;
  if (msg == nullptr) return nullptr;
  msg->table = table;
  msg->reserve = reserve;
  // Received messages pass a null descriptor. Their flags are set later from the body's id in
  // lrpcFinishReceived.
  if (d != nullptr) {
    msg->sensitive = (d->flags & kMsgFlagSensitive) != 0;
    msg->oneWay = (d->flags & kMsgFlagOneWay) != 0;
  }
  return msg;
}

}  // namespace

bool lrpc_body_valid(const uint8_t* body, size_t length) {
  // A body is a two-byte message id, then tagged values, then exactly one end tag as its last
  // byte. The three-byte minimum is an id plus the end tag.
  if (body == nullptr || length < 3) return false;
  size_t pos = 2;
  while (pos < length) {
    uint8_t tag = body[pos++];
    switch (tag) {
      case LRPC_TAG_END:
        // Bytes after the end tag make the body invalid.
        return pos == length;
      case LRPC_TAG_BOOL:
        if (length - pos < 1) return false;
        pos += 1;
        break;
      case LRPC_TAG_INT32:
      case LRPC_TAG_UINT32:
        if (length - pos < 4) return false;
        pos += 4;
        break;
      case LRPC_TAG_STRING:
      case LRPC_TAG_STRING2:
      case LRPC_TAG_BLOB:
      case LRPC_TAG_ENCRYPTED:
        if (!skipString(body, length, &pos)) return false;
        break;
      case LRPC_TAG_STRING_SET:
      case LRPC_TAG_KV_SET: {
        if (length - pos < 4) return false;
        uint32_t count = getU32(body + pos);
        pos += 4;
        if (!skipStrings(body, length, &pos, count, tag == LRPC_TAG_KV_SET ? 2 : 1)) return false;
        break;
      }
      default:
        return false;
    }
  }
  // Running out of bytes before an end tag is invalid.
  return false;
}

LrpcMessage* lrpc_msg_create(uint32_t id, const MessageTable* table, uint32_t headerReserve, int* code) {
  int dummy;
  if (code == nullptr) code = &dummy;
  const MessageDescriptor* d = lrpc_find_message(table, id);
  // The id must be in the table and fit the 16 bits the body stores.
  if (d == nullptr || id > 0xFFFF) {
    *code = LRPC_MSG_INVALID;
    return nullptr;
  }
  LrpcMessage* msg = newMessage(table, d, headerReserve);
  uint16_t id16 = static_cast<uint16_t>(id);
  if (msg == nullptr || !reserveBytes(msg, headerReserve + 2)) {
    delete msg;
    *code = LRPC_MSG_NOMEM;
    return nullptr;
  }
  // The zeroed header reserve counts in length, so the id lands at offset headerReserve and the
  // values follow it.
  memset(msg->buf, 0, headerReserve);
  msg->length = headerReserve;
  // Cannot fail here, because the space was reserved above.
  putBytes(msg, &id16, 2);
  *code = 0;
  return msg;
}

LrpcMessage* lrpcNewReceived(const MessageTable* table, uint32_t reserve, size_t bodyLength) {
  LrpcMessage* msg = newMessage(table, nullptr, reserve);
  if (msg == nullptr) return nullptr;
  // calloc, so any bytes the caller's read leaves unfilled are zero.
  msg->buf = static_cast<uint8_t*>(calloc(1, reserve + bodyLength));
  if (msg->buf == nullptr) {
    delete msg;
    return nullptr;
  }
  msg->capacity = msg->length = reserve + bodyLength;
  return msg;
}

// Validates the body read into a received message and makes it finished.
bool lrpcFinishReceived(LrpcMessage* msg) {
  // The body starts after the header reserve, and its first two bytes are the id.
  const uint8_t* body = msg->buf + msg->reserve;
  size_t length = msg->length - msg->reserve;
  if (!lrpc_body_valid(body, length)) return false;
  uint16_t id;
  memcpy(&id, body, 2);
  // An id the table does not know is still accepted. The message then keeps the defaults: not
  // sensitive and not one-way.
  if (const MessageDescriptor* d = lrpc_find_message(msg->table, id)) {
    msg->sensitive = (d->flags & kMsgFlagSensitive) != 0;
    msg->oneWay = (d->flags & kMsgFlagOneWay) != 0;
  }
  msg->state = MsgState::Finished;
  // The cursor starts at the first tag after the id.
  msg->cursor = msg->reserve + 2;
  return true;
}

LrpcMessage* lrpc_msg_from_body(const MessageTable* table, uint32_t headerReserve, const uint8_t* body,
                                size_t length, int* code) {
  int dummy;
  if (code == nullptr) code = &dummy;
  LrpcMessage* msg = lrpcNewReceived(table, headerReserve, length);
  if (msg == nullptr) {
    *code = LRPC_MSG_NOMEM;
    return nullptr;
  }
  if (length > 0) memcpy(msg->buf + headerReserve, body, length);
  // lrpc_msg_free handles the partly built message, so it must not be deleted directly.
  if (!lrpcFinishReceived(msg)) {
    lrpc_msg_free(msg);
    *code = LRPC_MSG_INVALID;
    return nullptr;
  }
  *code = 0;
  return msg;
}

void lrpc_msg_free(LrpcMessage* msg) {
  if (msg == nullptr) return;
  if (msg->buf != nullptr) {
    // A sensitive message has its whole capacity wiped, not just its used length.
    if (msg->sensitive) secureZero(msg->buf, msg->capacity);
    free(msg->buf);
  }
  delete msg;
}

int lrpc_msg_finish(LrpcMessage* msg) {
  if (int rc = beginAppend(msg)) return rc;
  if (!putByte(msg, LRPC_TAG_END)) return brokenOr(msg, LRPC_MSG_NOMEM);
  // Shrinks the buffer to its exact size. If that malloc fails, the larger buffer is kept and the
  // message still finishes.
  if (msg->capacity > msg->length) {
    if (auto* shrunk = static_cast<uint8_t*>(malloc(msg->length))) {
      memcpy(shrunk, msg->buf, msg->length);
      if (msg->sensitive) secureZero(msg->buf, msg->capacity);
      free(msg->buf);
      msg->buf = shrunk;
      msg->capacity = msg->length;
    }
  }
  // From here on, appends answer LRPC_MSG_END and reads may begin.
  msg->state = MsgState::Finished;
  msg->cursor = msg->reserve + 2;
  return 0;
}

int lrpc_msg_id(const LrpcMessage* msg, uint16_t* id) {
  // Reads the id just after the header reserve, where lrpc_msg_create and received bodies place
  // it.
  if (msg == nullptr || msg->state != MsgState::Finished || id == nullptr) return LRPC_MSG_INVALID;
  memcpy(id, msg->buf + msg->reserve, 2);
  return 0;
}

const uint8_t* lrpc_msg_bytes(const LrpcMessage* msg, size_t* length) {
  if (msg == nullptr || msg->state != MsgState::Finished) return nullptr;
  // The bytes include the header reserve at the front, so the length is the reserve plus the body.
  if (length != nullptr) *length = msg->length;
  return msg->buf;
}

// ---- appends -----------------------------------------------------------------

int lrpc_msg_add_bool(LrpcMessage* msg, int value) {
  if (int rc = beginAppend(msg)) return rc;
  // Any non-zero value is stored as 1.
  bool ok = putByte(msg, LRPC_TAG_BOOL) && putByte(msg, value != 0 ? 1 : 0);
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_add_int32(LrpcMessage* msg, int32_t value) {
  if (int rc = beginAppend(msg)) return rc;
  bool ok = putByte(msg, LRPC_TAG_INT32) && putBytes(msg, &value, 4);
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_add_uint32(LrpcMessage* msg, uint32_t value) {
  if (int rc = beginAppend(msg)) return rc;
  bool ok = putByte(msg, LRPC_TAG_UINT32) && putWord(msg, value);
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_add_string(LrpcMessage* msg, const char* value) {
  if (int rc = beginAppend(msg)) return rc;
  bool ok = putByte(msg, LRPC_TAG_STRING) && putStringPayload(msg, value);
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_add_string2(LrpcMessage* msg, const char* value) {
  if (int rc = beginAppend(msg)) return rc;
  bool ok = putByte(msg, LRPC_TAG_STRING2) && putStringPayload(msg, value);
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_add_blob(LrpcMessage* msg, const void* data, uint32_t length) {
  if (int rc = beginAppend(msg)) return rc;
  // A non-null blob of length LRPC_NULL_LENGTH would read back as null, so it is refused and
  // breaks the message.
  if (data != nullptr && length == LRPC_NULL_LENGTH) return brokenOr(msg, LRPC_MSG_INVALID);
  bool ok = putByte(msg, LRPC_TAG_BLOB) && putWord(msg, data == nullptr ? LRPC_NULL_LENGTH : length) &&
            (data == nullptr || putBytes(msg, data, length));
  return brokenOr(msg, ok ? 0 : LRPC_MSG_NOMEM);
}

int lrpc_msg_begin_string_set(LrpcMessage* msg) {
  if (int rc = beginAppend(msg)) return rc;
  if (!putByte(msg, LRPC_TAG_STRING_SET)) return brokenOr(msg, LRPC_MSG_NOMEM);
  // Records the count field's position for closeList to patch once the element count is known.
  msg->listCountPos = msg->length;
  if (!putWord(msg, 0)) return brokenOr(msg, LRPC_MSG_NOMEM);
  msg->list = ListKind::StringSet;
  msg->listCount = 0;
  return 0;
}

int lrpc_msg_add_to_string_set(LrpcMessage* msg, const char* value) {
  if (msg == nullptr || msg->state == MsgState::Broken) return LRPC_MSG_INVALID;
  if (msg->state == MsgState::Finished) return LRPC_MSG_END;
  if (msg->list != ListKind::StringSet) return brokenOr(msg, LRPC_MSG_UNEXPECTED);
  // A null element goes out as an empty string, since readers end the array with a null.
  if (!putStringPayload(msg, value == nullptr ? "" : value)) return brokenOr(msg, LRPC_MSG_NOMEM);
  ++msg->listCount;
  return 0;
}

int lrpc_msg_add_string_set(LrpcMessage* msg, const char* const* values) {
  if (int rc = lrpc_msg_begin_string_set(msg)) return rc;
  // Stops at the first null entry, and a null array gives an empty set. An element that fails has
  // already broken the message.
  for (; values != nullptr && *values != nullptr; ++values)
    if (int rc = lrpc_msg_add_to_string_set(msg, *values)) return rc;
  // Writes the count now rather than leaving it to the next append or to lrpc_msg_finish.
  closeList(msg);
  return 0;
}

int lrpc_msg_begin_kv_set(LrpcMessage* msg) {
  if (int rc = beginAppend(msg)) return rc;
  if (!putByte(msg, LRPC_TAG_KV_SET)) return brokenOr(msg, LRPC_MSG_NOMEM);
  msg->listCountPos = msg->length;
  if (!putWord(msg, 0)) return brokenOr(msg, LRPC_MSG_NOMEM);
  msg->list = ListKind::KvSet;
  msg->listCount = 0;
  return 0;
}

int lrpc_msg_add_to_kv_set(LrpcMessage* msg, const char* key, const char* value) {
  if (msg == nullptr || msg->state == MsgState::Broken) return LRPC_MSG_INVALID;
  if (msg->state == MsgState::Finished) return LRPC_MSG_END;
  if (msg->list != ListKind::KvSet) return brokenOr(msg, LRPC_MSG_UNEXPECTED);
  // A pair with both halves null is refused, because that is the terminator lrpc_free_kv_set and
  // lrpc_msg_add_kv_set look for.
  if (key == nullptr && value == nullptr) return brokenOr(msg, LRPC_MSG_BADTYPE);
  // One null half goes out empty, so the pair array a reader builds stays unambiguous.
  if (!putStringPayload(msg, key == nullptr ? "" : key) || !putStringPayload(msg, value == nullptr ? "" : value))
    return brokenOr(msg, LRPC_MSG_NOMEM);
  ++msg->listCount;
  return 0;
}

int lrpc_msg_add_kv_set(LrpcMessage* msg, const char* const* pairs) {
  if (int rc = lrpc_msg_begin_kv_set(msg)) return rc;
  // Stops at the first pair whose halves are both null. {"a","1","b",nullptr,nullptr,nullptr}
  // sends two pairs, the second with an empty value.
  for (; pairs != nullptr && (pairs[0] != nullptr || pairs[1] != nullptr); pairs += 2)
    if (int rc = lrpc_msg_add_to_kv_set(msg, pairs[0], pairs[1])) return rc;
  closeList(msg);
  return 0;
}

int lrpc_msg_add_encrypted(LrpcMessage* msg, const void* plain, uint32_t length) {
  if (int rc = beginAppend(msg)) return rc;
  if (plain == nullptr || length == 0 || length > (1u << 30)) return brokenOr(msg, LRPC_MSG_INVALID);
  std::shared_ptr<const lrpc::Keys> keys = lrpc::currentKeys();
  if (!keys) return brokenOr(msg, LRPC_MSG_CRYPTO);
  lrpc::seedRandomOnce();
  uint8_t iv[8];
  uint32_t r0 = lrpc::randomWord(), r1 = lrpc::randomWord();
  memcpy(iv, &r0, 4);
  memcpy(iv + 4, &r1, 4);
  // The IV, key index and filler byte all come from the process generator seeded just above.
  uint16_t keyIndex = static_cast<uint16_t>(lrpc::randomWord() % 16);
  uint8_t filler = static_cast<uint8_t>(lrpc::randomWord());
  // Rounds up to whole DES blocks: length 13 gives m = 16 and padding 3, while length 16 gives m =
  // 16 and padding 0.
  uint32_t m = (length + 7) / 8 * 8;
  uint16_t padding = static_cast<uint16_t>(m - length);
  // The cipher length travels in 16 bits, so m above 0xFFFF is refused. Plain text can therefore
  // be at most 65528 bytes.
  if (m > 0xFFFF) return brokenOr(msg, LRPC_MSG_INVALID);
  auto* padded = static_cast<uint8_t*>(calloc(1, m));
  auto* cipher = static_cast<uint8_t*>(malloc(m));
  int rc = padded && cipher ? 0 : LRPC_MSG_NOMEM;
  if (rc == 0) {
    memcpy(padded, plain, length);
    rc = lrpc::desEncrypt(*keys, keyIndex, iv, padded, m, cipher);
  }
  if (rc == 0) {
    uint16_t ivLength = 8, cipherLength = static_cast<uint16_t>(m);
    uint8_t suite = 1;
    // The length word counts the 18 fixed bytes plus m: IV length (2), IV (8), suite, filler, key
    // index (2), padding (2) and cipher length (2). For m = 16 it is 34.
    bool ok = putByte(msg, LRPC_TAG_ENCRYPTED) && putWord(msg, 2 + 8 + 8 + m) && putBytes(msg, &ivLength, 2) &&
              putBytes(msg, iv, 8) && putByte(msg, suite) && putByte(msg, filler) && putBytes(msg, &keyIndex, 2) &&
              putBytes(msg, &padding, 2) && putBytes(msg, &cipherLength, 2) && putBytes(msg, cipher, m);
    rc = ok ? 0 : LRPC_MSG_NOMEM;
  }
  // Both the padded plaintext and the ciphertext copies are wiped before being freed, whatever the
  // outcome.
  if (padded) secureZero(padded, m);
  if (cipher) secureZero(cipher, m);
  free(padded);
  free(cipher);
  return brokenOr(msg, rc);
}

// ---- reads -------------------------------------------------------------------

int lrpc_msg_read_bool(LrpcMessage* msg, int* value) {
  if (int rc = beginRead(msg, LRPC_TAG_BOOL)) return rc;
  Cursor c = payloadOf(msg);
  uint8_t b;
  // Any non-zero byte reads back as 1.
  if (!c.take(&b, 1)) return LRPC_MSG_INVALID;
  *value = b != 0;
  msg->cursor = c.pos;
  return 0;
}

int lrpc_msg_read_int32(LrpcMessage* msg, int32_t* value) {
  if (int rc = beginRead(msg, LRPC_TAG_INT32)) return rc;
  Cursor c = payloadOf(msg);
  if (!c.take(value, 4)) return LRPC_MSG_INVALID;
  msg->cursor = c.pos;
  return 0;
}

int lrpc_msg_read_uint32(LrpcMessage* msg, uint32_t* value) {
  if (int rc = beginRead(msg, LRPC_TAG_UINT32)) return rc;
  Cursor c = payloadOf(msg);
  if (!c.word(value)) return LRPC_MSG_INVALID;
  msg->cursor = c.pos;
  return 0;
}

int lrpc_msg_read_string(LrpcMessage* msg, char** value) {
  if (int rc = beginRead(msg, LRPC_TAG_STRING)) return rc;
  Cursor c = payloadOf(msg);
  if (!c.string(value, false)) return LRPC_MSG_INVALID;
  msg->cursor = c.pos;
  return 0;
}

int lrpc_msg_read_blob(LrpcMessage* msg, void** data, uint32_t* length) {
  if (int rc = beginRead(msg, LRPC_TAG_BLOB)) return rc;
  Cursor c = payloadOf(msg);
  uint32_t n;
  if (!c.word(&n)) return LRPC_MSG_INVALID;
  // A null blob reads back as null with length 0. A non-null empty blob gets a one-byte
  // allocation, so its data pointer is not null.
  if (n == LRPC_NULL_LENGTH) {
    *data = nullptr;
    *length = 0;
  } else {
    if (c.end - c.pos < n) return LRPC_MSG_INVALID;
    *data = malloc(n == 0 ? 1 : n);
    if (*data == nullptr) return LRPC_MSG_NOMEM;
    if (n > 0) memcpy(*data, c.p + c.pos, n);
    c.pos += n;
    *length = n;
  }
  msg->cursor = c.pos;
  return 0;
}

namespace {

// Reads a set of count * perElement strings into a null-terminated array.
int readStringArray(LrpcMessage* msg, uint8_t tag, uint32_t perElement, char*** out) {
  if (int rc = beginRead(msg, tag)) return rc;
  Cursor c = payloadOf(msg);
  uint32_t count;
  if (!c.word(&count)) return LRPC_MSG_INVALID;
  if (count == LRPC_NULL_LENGTH) return LRPC_MSG_INVALID;
  size_t total = size_t{count} * perElement;
  // Each string takes at least its four-byte length word, so the count is checked before
  // allocating. For example, 20 bytes left allow at most 5 strings.
  if (total > (c.end - c.pos) / 4) return LRPC_MSG_INVALID;  // every element takes at least 4 bytes
  // Adds perElement extra null slots as the terminator: one for a string set and two for a
  // key-value set, matching the free functions.
  auto** array = static_cast<char**>(calloc(total + perElement, sizeof(char*)));
  if (array == nullptr) return LRPC_MSG_NOMEM;
  for (size_t i = 0; i < total; ++i) {
    if (!c.string(&array[i], true)) {
      for (size_t j = 0; j < i; ++j) {
        // Strings already copied are wiped as well as freed before the read gives up.
        secureZero(array[j], strlen(array[j]));
        free(array[j]);
      }
      free(array);
      return LRPC_MSG_INVALID;
    }
  }
  *out = array;
  msg->cursor = c.pos;
  return 0;
}

}  // namespace

int lrpc_msg_read_string_set(LrpcMessage* msg, char*** values) {
  return readStringArray(msg, LRPC_TAG_STRING_SET, 1, values);
}

int lrpc_msg_read_kv_set(LrpcMessage* msg, char*** pairs) { return readStringArray(msg, LRPC_TAG_KV_SET, 2, pairs); }

int lrpc_msg_read_encrypted(LrpcMessage* msg, uint8_t** plain, uint32_t* length) {
  if (int rc = beginRead(msg, LRPC_TAG_ENCRYPTED)) return rc;
  Cursor c = payloadOf(msg);
  uint32_t n;
  uint16_t ivLength = 0, keyIndex = 0, padding = 0, cipherLength = 0;
  uint8_t suite = 0, filler = 0, iv[8];
  if (!c.word(&n) || n == LRPC_NULL_LENGTH || c.end - c.pos < n) return LRPC_MSG_INVALID;
  // The inner cursor is bounded by the declared payload length, so no field can be read past it.
  Cursor v{c.p, c.pos, c.pos + n};
  if (!v.take(&ivLength, 2) || ivLength != 8 || !v.take(iv, 8) || !v.take(&suite, 1) || !v.take(&filler, 1) ||
      !v.take(&keyIndex, 2) || !v.take(&padding, 2) || !v.take(&cipherLength, 2))
    return LRPC_MSG_INVALID;
  // The declared length must match exactly; 16 cipher bytes require n = 34.
  if (n != 2u + ivLength + 8u + cipherLength) return LRPC_MSG_INVALID;
  if (suite != 1) return LRPC_MSG_CIPHER_SUITE;
  // Padding must leave at least one plaintext byte. With 16 cipher bytes, padding may go up to 15.
  if (padding >= cipherLength) return LRPC_MSG_INVALID;
  // A key index outside 0 to 15, or a cipher length that is not whole blocks, is reported as a
  // crypto error rather than a malformed value.
  if (keyIndex > 15 || cipherLength % 8 != 0) return LRPC_MSG_CRYPTO;
  std::shared_ptr<const lrpc::Keys> keys = lrpc::currentKeys();
  if (!keys) return LRPC_MSG_CRYPTO;
  auto* deciphered = static_cast<uint8_t*>(malloc(cipherLength));
  if (deciphered == nullptr) return LRPC_MSG_NOMEM;
  int rc = lrpc::desDecrypt(*keys, keyIndex, iv, v.p + v.pos, cipherLength, deciphered);
  if (rc == 0) {
    uint32_t plainLength = cipherLength - padding;
    *plain = static_cast<uint8_t*>(malloc(plainLength));
    if (*plain == nullptr) {
      rc = LRPC_MSG_NOMEM;
    } else {
      memcpy(*plain, deciphered, plainLength);
      *length = plainLength;
    }
  }
  secureZero(deciphered, cipherLength);
  free(deciphered);
  // The cursor moves past the value only on success, so a failed decryption leaves the message on
  // it.
  if (rc == 0) msg->cursor = v.end;
  return rc;
}

// Releases the strings and blobs that readers return, all of which come from malloc.
void lrpc_free(void* p) { free(p); }

void lrpc_free_string_set(char** values) {
  if (values == nullptr) return;
  // Unlike lrpc_free_kv_set, this frees each element without wiping it first.
  for (char** v = values; *v != nullptr; ++v) free(*v);
  free(values);
}

void lrpc_free_kv_set(char** pairs) {
  if (pairs == nullptr) return;
  // Walks pairs until both halves are null. Readers allocate empty strings for null halves, so
  // only the terminator matches.
  for (char** v = pairs; v[0] != nullptr || v[1] != nullptr; v += 2) {
    for (int i = 0; i < 2; ++i) {
      if (v[i] == nullptr) continue;
      secureZero(v[i], strlen(v[i]));
      free(v[i]);
    }
  }
  free(pairs);
}

// Length must be the one returned with plain, so the whole plaintext is wiped.
void lrpc_free_secret(uint8_t* plain, uint32_t length) {
  if (plain == nullptr) return;
  secureZero(plain, length);
  free(plain);
}
