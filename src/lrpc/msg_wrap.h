// MsgWrap: a typed, exception-throwing face over one LRPC message, and the
// readers of the record lists the daemon returns (ConnectionInfo, SpoolInfo).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lrpc/lrpc.h"

namespace qvxfw {

struct ConnectionInfo {
  std::string hostPortSpn;
  int32_t values[5] = {};
  std::string text1, text2;
};

struct SpoolInfo {
  std::string spoolName;
  bool flag1 = false, flag2 = false;
  std::string text;
};

using ConnectionInfoList = std::shared_ptr<std::list<std::shared_ptr<ConnectionInfo>>>;
using SpoolInfoList = std::shared_ptr<std::list<std::shared_ptr<SpoolInfo>>>;

}  // namespace qvxfw

class MsgWrap {
 public:
  using StringSet = std::vector<std::string>;
  using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;
  static constexpr uint32_t kHeaderReserve = LRPC_V5_HEADER;

  MsgWrap() = default;
  explicit MsgWrap(LrpcMessage* msg) : msg_(msg) {}
  ~MsgWrap() { lrpc_msg_free(msg_); }
  MsgWrap(const MsgWrap&) = delete;
  MsgWrap& operator=(const MsgWrap&) = delete;

  LrpcMessage* get() const { return msg_; }
  // Takes ownership of msg, releasing the one held before.
  void attach(LrpcMessage* msg);
  LrpcMessage* release();

  void createRequest(uint32_t id, const MessageTable* table);
  void finish();

  bool readBool();
  int32_t readInt32();
  uint32_t readUInt32();
  std::string readString();
  std::string readPassword();
  std::string readBlob();
  StringSet readStringSet();
  KeyValuePairs readKeyValuePairs();

  void writeBool(bool value);
  void writeInt32(int32_t value);
  void writeUInt32(uint32_t value);
  void writeString(const std::string& value);  // empty text goes out as a null string
  void writeBlob(const std::string& bytes);
  void writeStringSet(const StringSet& values);
  void writeKeyValuePairs(const KeyValuePairs& pairs);

  // Records until the end of the reply; an empty list when it holds none.
  qvxfw::ConnectionInfoList readConnectionInfoList();
  qvxfw::SpoolInfoList readSpoolInfoList();

 private:
  LrpcMessage* msg_ = nullptr;
};
