// Lrpc2Client: configured session with the audit daemon and its queries.
#include "lrpc/lrpc2_client.h"

#include <cstdlib>

#include "config/name_settings.h"
#include "config/properties2.h"
#include "config/setting_keys.h"
#include "log/logger.h"
#include "qfw/exceptions.h"

namespace {

// A decimal key; missing or empty keeps the default.
unsigned readTimeout(CProperties2& props, const char* key, unsigned def) {
  // Only a missing or empty key falls back to def. Text that strtol cannot parse, such as "abc",
  // yields 0 rather than the default.
  std::string text = props.getString(key, "");
  if (text.empty()) return def;
  return static_cast<unsigned>(strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// A null props uses the shared configuration. The three time-outs are read once here, while the
// socket path, connect time-out and signing mode are read again at each connect.
Lrpc2Client::Lrpc2Client(CProperties2* props, std::string socketDirectory)
    : table_(vxMessageTable()),
      props_(props != nullptr ? props : &CProperties2::instance()),
      socketDirectory_(std::move(socketDirectory)) {
  timeout_ = readTimeout(*props_, "lrpc2.timeout", 30);
  spoolQueryTimeout_ = readTimeout(*props_, "lrpc2.spool.query.timeout", 60);
  rebindTimeout_ = readTimeout(*props_, "lrpc2.rebind.timeout", 300);
}

Lrpc2Client::~Lrpc2Client() { disconnect(); }

std::string Lrpc2Client::socketPath() const {
  // The socket file name comes from the name setting and is joined to the directory with one
  // slash, so the default directory gives "/var/quorvanevx/<name>".
  return socketDirectory_ + "/" + vx::plainNameSetting(*props_, vx::kDaemonSocketName);
}

unsigned Lrpc2Client::connectTimeout() const {
  // Unlike readTimeout this parses with strtoul, and it is read on every connect. Missing or empty
  // text gives 5.
  std::string text = props_->getString("lrpc.connect.timeout", "");
  if (text.empty()) return 5;
  return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
}

int Lrpc2Client::configuredSigningMode() const {
  // An absent setting reads as "disabled", and lrpc_signing_mode maps the text to a mode code.
  return lrpc_signing_mode(props_->getString("lrpc2.message.signing", "disabled").c_str());
}

bool Lrpc2Client::connect(unsigned timeout, int signingMode) {
  // Zero means "use the configured value" for both arguments. Since LRPC_SIGN_DISABLED is also 0,
  // a caller cannot force signing off here; 0 always defers to lrpc2.message.signing.
  if (timeout == 0) timeout = timeout_;
  if (signingMode == 0) signingMode = configuredSigningMode();
  // The key path is set before the session opens, so a signed handshake loads its keys from the
  // configured file.
  lrpc_keys_set_path(props_->getString(vx::kLrpcKeyFile.key, vx::kLrpcKeyFile.fallback).c_str());
  // Any earlier session is closed before a new one is opened, so session_ holds at most one open
  // session.
  disconnect();
  int code = 0;
  std::string path = socketPath();
  // The literal 5 is the protocol version passed to the library.
  session_ = lrpc_open_session(path.c_str(), table_, connectTimeout(), timeout, 5, signingMode, &code);
  // Both a stalled handshake (409) and a connect past its time-out (419) count as timed out.
  timedOut_ = code == LRPC_TIMEOUT || code == LRPC_CONNECT_TIMEOUT;
  if (session_ == nullptr) {
    auto log = qfw::getLogger("qvx.lrpc2client");
    // Key-file failures are logged as errors with the reason from lrpc_keys_error(); every other
    // failure is logged only at debug level.
    if (code == LRPC_FILE_OPEN || code == LRPC_FILE_ERROR) {
      QLOG(log, Error, "Cannot sign messages to %s: %s", path.c_str(), lrpc_keys_error());
    } else {
      const char* text = lrpc_session_error_text(code);
      QLOG(log, Debug, "Connect to %s failed: %d (%s)", path.c_str(), code, text ? text : "");
    }
  }
  return session_ != nullptr;
}

void Lrpc2Client::disconnect() {
  lrpc_close_session(session_);
  // Resetting the pointer makes connected() false and lets disconnect run again, for example from
  // the destructor after a failed connect.
  session_ = nullptr;
}

void Lrpc2Client::send(MsgWrap& request, MsgWrap& reply, unsigned timeout) {
  if (session_ == nullptr) QFW_THROW(qfw::SystemException, 0, "Can't send an lrpc2 message yet, not connected");
  if (timeout == 0) timeout = timeout_;
  int code = 0;
  LrpcMessage* answer = lrpc_send_and_wait(session_, request.get(), timeout, &code);
  // On a sequence error (423) the stale session is dropped and reopened with the same time-out,
  // and the request is resent once. A second 423 falls through to the throw below.
  if (code == LRPC_SEQUENCE) {
    lrpc_msg_free(answer);
    answer = nullptr;
    disconnect();
    if (!connect(timeout)) QFW_THROW(qfw::IOException, 0, "Unable to send lrpc2 message: (Failed to reconnect)");
    answer = lrpc_send_and_wait(session_, request.get(), timeout, &code);
  }
  // Any non-zero code frees whatever answer came back and throws an IOException that carries the
  // code.
  if (code != 0) {
    lrpc_msg_free(answer);
    const char* text = lrpc_session_error_text(code);
    QFW_THROW(qfw::IOException, code, "Unable to send lrpc2 message: %d (%s)", code, text ? text : "");
  }
  // The reply takes ownership of the answer, which may be null for a one-way message.
  reply.attach(answer);
}

void Lrpc2Client::ask(uint16_t id, MsgWrap& reply, unsigned timeout) {
  MsgWrap request;
  // The request carries no values, only the message id.
  request.createRequest(id, table_);
  request.finish();
  send(request, reply, timeout);
}

bool Lrpc2Client::VXPing(unsigned timeout) {
  // Only IOException turns into false. Calling this while not connected still throws the
  // SystemException from send.
  try {
    MsgWrap reply;
    ask(kMsgVXPing, reply, timeout);
    return true;
  } catch (const qfw::IOException&) {
    return false;
  }
}

void Lrpc2Client::VXStop() {
  MsgWrap reply;
  ask(kMsgVXStop, reply);
}

void Lrpc2Client::VXStop2(bool value) {
  MsgWrap request, reply;
  request.createRequest(kMsgVXStop2, table_);
  request.writeBool(value);
  request.finish();
  send(request, reply);
}

bool Lrpc2Client::VXQueryIsDaemonOnline() {
  MsgWrap reply;
  ask(kMsgVXQueryIsDaemonOnline, reply);
  return reply.readBool();
}

std::string Lrpc2Client::VXQueryCollectorStatus() {
  MsgWrap reply;
  ask(kMsgVXQueryCollectorStatus, reply);
  return reply.readString();
}

std::tuple<int32_t, std::string, std::string, bool, std::string, std::string> Lrpc2Client::VXQueryCollectorStatus2() {
  MsgWrap reply;
  ask(kMsgVXQueryCollectorStatus2, reply);
  // The reads must follow the reply's value order: int32, two strings, bool, two strings.
  int32_t code = reply.readInt32();
  std::string a = reply.readString();
  std::string b = reply.readString();
  bool flag = reply.readBool();
  std::string c = reply.readString();
  std::string d = reply.readString();
  return {code, a, b, flag, c, d};
}

qvxfw::ConnectionInfoList Lrpc2Client::VXQueryConnectionStatistics() {
  MsgWrap reply;
  ask(kMsgVXQueryConnectionStatistics, reply);
  return reply.readConnectionInfoList();
}

std::string Lrpc2Client::VXQueryVxdParameter(const std::string& name) {
  MsgWrap request, reply;
  request.createRequest(kMsgVXQueryVxdParameter, table_);
  request.writeString(name);
  request.finish();
  send(request, reply);
  return reply.readString();
}

std::string Lrpc2Client::VXQueryDBSize() {
  MsgWrap reply;
  // Database size uses the spool query time-out (default 60) instead of the general one.
  ask(kMsgVXQueryDBSize, reply, spoolQueryTimeout_);
  return reply.readString();
}

std::string Lrpc2Client::VXQueryDespoolRate() {
  MsgWrap reply;
  ask(kMsgVXQueryDespoolRate, reply);
  return reply.readString();
}

int32_t Lrpc2Client::VXReloadProps() {
  MsgWrap reply;
  ask(kMsgVXReloadProps, reply);
  return reply.readInt32();
}

std::pair<int32_t, std::string> Lrpc2Client::VXRebindCollector() {
  MsgWrap reply;
  // A rebind may run long, so it uses rebindTimeout_ (default 300). The code is read before the
  // message to follow the body order.
  ask(kMsgVXRebindCollector, reply, rebindTimeout_);
  int32_t code = reply.readInt32();
  return {code, reply.readString()};
}

int32_t Lrpc2Client::VXFlushCache() {
  MsgWrap reply;
  ask(kMsgVXFlushCache, reply);
  return reply.readInt32();
}

std::string Lrpc2Client::VXQueryATDBSize() {
  MsgWrap reply;
  ask(kMsgVXQueryATDBSize, reply);
  return reply.readString();
}

qvxfw::SpoolInfoList Lrpc2Client::VXQuerySpoolInfo() {
  MsgWrap reply;
  ask(kMsgVXQuerySpoolInfo, reply);
  return reply.readSpoolInfoList();
}

bool Lrpc2Client::VXQueryIsATChannelOnline() {
  MsgWrap reply;
  ask(kMsgVXQueryIsATChannelOnline, reply);
  return reply.readBool();
}

int32_t Lrpc2Client::VXFlushInstallationInfoCache() {
  MsgWrap reply;
  ask(kMsgVXFlushInstallationInfoCache, reply);
  return reply.readInt32();
}

int32_t Lrpc2Client::VXResumeSpool(const std::string& spool) {
  MsgWrap request, reply;
  request.createRequest(kMsgVXResumeSpool, table_);
  request.writeString(spool);
  request.finish();
  send(request, reply);
  return reply.readInt32();
}

MsgWrap::KeyValuePairs Lrpc2Client::VXQueryVxdActionCount() {
  MsgWrap reply;
  ask(kMsgVXQueryVxdActionCount, reply);
  return reply.readKeyValuePairs();
}

bool Lrpc2Client::VXQueryIsHooked() {
  MsgWrap reply;
  ask(kMsgVXQueryIsHooked, reply);
  return reply.readBool();
}

int32_t Lrpc2Client::VXGetAuditLevel(const std::string& user) {
  MsgWrap request, reply;
  request.createRequest(kMsgVXGetAuditLevel, table_);
  request.writeString(user);
  request.finish();
  send(request, reply);
  return reply.readInt32();
}
