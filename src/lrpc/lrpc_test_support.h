// Test helpers of the LRPC tests: a temporary directory, test keys, and a
// scriptable fake daemon on a Unix socket that runs one script per connection.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lrpc/lrpc_server.h"
#include "lrpc/msg_wrap.h"
#include "qfw/unique_fd.h"
#include "testing/temp_dir.h"

namespace lrpctest {

using TempDir = vx::testing::TempDir;

// Creates a fresh key file in dir and makes it the library's key file.
inline void useFreshKeys(const TempDir& dir) {
  std::string path = dir.file("lrpc.keys");
  lrpc_keys_create(path.c_str(), nullptr, 0);
  lrpc_keys_set_path(path.c_str());
  lrpc_keys_load();
}

// One accepted connection as the fake daemon sees it.
struct PeerConnection {
  lrpc::ServerConnection conn;

  // The handshake answer with the peer's own mode; the session goes on when it returns 0.
  int handshake(int ownMode) {
    conn.ownMode = ownMode;
    if (!conn.keys) conn.keys = lrpc::currentKeys();
    return lrpc::serverHandshake(conn);
  }
  // Reads one request; its header and id are kept.
  bool readRequest() {
    bool headerRead = false;
    LrpcMessage* raw = nullptr;
    if (lrpc::serverReadRequest(conn, header, headerRead, &raw) != 0) return false;
    request.attach(raw);
    id = 0;
    lrpc_msg_id(request.get(), &id);
    return true;
  }
  // Sends a frame answering the last request; `tweak` may change the header first.
  void reply(uint16_t replyId, const std::function<void(MsgWrap&)>& values = {},
             const std::function<void(lrpc::FrameHeader&)>& tweak = {}, bool sign = true) {
    MsgWrap msg;
    msg.createRequest(replyId, vxMessageTable());
    if (values) values(msg);
    msg.finish();
    size_t length = 0;
    auto* bytes = const_cast<uint8_t*>(lrpc_msg_bytes(msg.get(), &length));
    sendFrame(bytes, length - LRPC_V5_HEADER, tweak, sign);
  }
  // A frame with an empty body (error replies and the empty-body case).
  void replyEmpty(uint32_t status, const std::function<void(lrpc::FrameHeader&)>& tweak = {}) {
    uint8_t frame[LRPC_V5_HEADER];
    sendFrame(frame, 0, [&](lrpc::FrameHeader& h) {
      h.status = status;
      if (tweak) tweak(h);
    }, true);
  }
  void sendFrame(uint8_t* frame, size_t bodyLength, const std::function<void(lrpc::FrameHeader&)>& tweak,
                 bool sign) {
    lrpc::FrameHeader h;
    h.pid = header.pid;
    h.sequence = header.sequence;
    h.timestamp = static_cast<uint64_t>(time(nullptr));
    h.bodyLength = static_cast<uint32_t>(bodyLength);
    if (tweak) tweak(h);
    if (sign && conn.signingOn) {
      h.flags |= lrpc::kFlagSigned;
      h.signature = lrpc::frameSignature(h, frame + LRPC_V5_HEADER, bodyLength, conn.keys->mask) ^ forgery;
    }
    lrpc::encodeHeader(h, frame);
    lrpc::writeAll(conn.fd, frame, LRPC_V5_HEADER + bodyLength, 5, true);
  }

  uint64_t forgery = 0;  // flips signature bits of sent frames
  lrpc::FrameHeader header;
  MsgWrap request;
  uint16_t id = 0;
};

// A fake daemon on dir/<name>: every accepted connection runs `script` on the server thread.
class FakePeer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  FakePeer(const TempDir& dir, Script script, const std::string& name = "audit")
      : path_(dir.file(name)), script_(std::move(script)) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      qfw::unique_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      ++connections_;
      PeerConnection c;
      c.conn.fd = fd.get();
      c.conn.table = vxMessageTable();
      c.conn.timeout = 5;
      script_(c);
    }
  }

  std::string path_;
  Script script_;
  qfw::unique_fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace lrpctest
