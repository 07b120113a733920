// Lrpc2Client: the tool's session with the audit daemon: configured
// time-outs, connect, one request at a time with one reconnect, typed queries.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lrpc/lrpc.h"
#include "lrpc/msg_wrap.h"

class CProperties2;

class Lrpc2Client {
 public:
  static constexpr const char* kSocketDirectory = "/var/quorvanevx";

  // Reads the time-outs from props (the shared configuration by default).
  explicit Lrpc2Client(CProperties2* props = nullptr, std::string socketDirectory = kSocketDirectory);
  ~Lrpc2Client();
  Lrpc2Client(const Lrpc2Client&) = delete;
  Lrpc2Client& operator=(const Lrpc2Client&) = delete;

  // Opens the session; false on failure (timedOut() tells a 409 apart). Never throws.
  bool connect(unsigned timeout = 0, int signingMode = 0);
  void disconnect();
  bool timedOut() const { return timedOut_; }
  bool connected() const { return session_ != nullptr; }

  // One exchange; the reply becomes the caller's. Reconnects once after 423.
  void send(MsgWrap& request, MsgWrap& reply, unsigned timeout = 0);

  unsigned defaultTimeout() const { return timeout_; }
  unsigned spoolQueryTimeout() const { return spoolQueryTimeout_; }
  unsigned rebindTimeout() const { return rebindTimeout_; }
  // The socket path and connect settings as read at each connect.
  std::string socketPath() const;
  unsigned connectTimeout() const;
  int configuredSigningMode() const;

  bool VXPing(unsigned timeout);
  void VXStop();
  void VXStop2(bool value);
  bool VXQueryIsDaemonOnline();
  std::string VXQueryCollectorStatus();
  std::tuple<int32_t, std::string, std::string, bool, std::string, std::string> VXQueryCollectorStatus2();
  qvxfw::ConnectionInfoList VXQueryConnectionStatistics();
  std::string VXQueryVxdParameter(const std::string& name);
  std::string VXQueryDBSize();
  std::string VXQueryDespoolRate();
  int32_t VXReloadProps();
  std::pair<int32_t, std::string> VXRebindCollector();
  int32_t VXFlushCache();
  std::string VXQueryATDBSize();
  qvxfw::SpoolInfoList VXQuerySpoolInfo();
  bool VXQueryIsATChannelOnline();
  int32_t VXFlushInstallationInfoCache();
  int32_t VXResumeSpool(const std::string& spool);
  MsgWrap::KeyValuePairs VXQueryVxdActionCount();
  bool VXQueryIsHooked();
  int32_t VXGetAuditLevel(const std::string& user);

 private:
  // Sends a request of id without values and hands the reply to `reply`.
  void ask(uint16_t id, MsgWrap& reply, unsigned timeout = 0);

  bool timedOut_ = false;
  const MessageTable* table_;
  LrpcSession* session_ = nullptr;
  unsigned timeout_ = 30;
  unsigned spoolQueryTimeout_ = 60;
  unsigned rebindTimeout_ = 300;
  CProperties2* props_;
  std::string socketDirectory_;
};
