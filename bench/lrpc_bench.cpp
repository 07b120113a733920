// Latency of one VXQueryIsHooked round trip over an open LRPC session
// (unsigned and signed) against a raw Unix-socket ping-pong of the same bytes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_server.h"
#include "lrpc/msg_wrap.h"
#include "qfw/unique_fd.h"
#include "testing/temp_dir.h"

namespace {

constexpr size_t kRequestBytes = LRPC_V5_HEADER + 3;  // id + tag 0
constexpr size_t kReplyBytes = LRPC_V5_HEADER + 5;    // id + bool + tag 0

// The bench's directory with a fresh key file in use; removed at exit.
const std::string& benchDir() {
  static vx::testing::TempDir dir{"lrpc-bench"};
  static bool keysLoaded = [] {
    std::string keys = dir.file("lrpc.keys");
    lrpc_keys_create(keys.c_str(), nullptr, 0);
    lrpc_keys_set_path(keys.c_str());
    return lrpc_keys_load() == 0;
  }();
  if (!keysLoaded) abort();
  return dir.path();
}

qfw::unique_fd listenOn(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 4) != 0) abort();
  return fd;
}

// A daemon thread answering VXQueryIsHooked on one connection, signing when negotiated.
std::thread serveLrpc(qfw::unique_fd listener) {
  return std::thread([l = std::move(listener)] {
    qfw::unique_fd fd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    lrpc::ServerConnection c;
    c.fd = fd.get();
    c.table = vxMessageTable();
    c.ownMode = LRPC_SIGN_ALLOWED;
    c.keys = lrpc::currentKeys();
    if (lrpc::serverHandshake(c) != 0) return;
    for (;;) {
      lrpc::FrameHeader h;
      bool headerRead = false;
      LrpcMessage* raw = nullptr;
      if (lrpc::serverReadRequest(c, h, headerRead, &raw) != 0) return;
      MsgWrap request(raw), reply;
      reply.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
      reply.writeBool(true);
      reply.finish();
      if (lrpc::serverSendReply(c, h, reply.get(), 0) != 0) return;
    }
  });
}

// One open LRPC session to a serving thread; roundTrip() asks once.
class LrpcPeer {
 public:
  explicit LrpcPeer(int mode) {
    std::string path = benchDir() + "/lrpc" + std::to_string(mode);
    server_ = serveLrpc(listenOn(path));
    int code = 0;
    session_ = lrpc_open_session(path.c_str(), vxMessageTable(), 5, 5, 5, mode, &code);
    if (session_ == nullptr) {
      fprintf(stderr, "lrpc session: %s\n", lrpc_session_error_text(code));
      abort();
    }
    request_.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
    request_.finish();
  }
  ~LrpcPeer() {
    lrpc_close_session(session_);
    server_.join();
  }
  void roundTrip() {
    int code = 0;
    MsgWrap reply(lrpc_send_and_wait(session_, request_.get(), 5, &code));
    if (!reply.readBool()) abort();
  }

 private:
  std::thread server_;
  LrpcSession* session_ = nullptr;
  MsgWrap request_;
};

// The same byte counts through plain send/recv, no framing, checks or signing.
class RawPeer {
 public:
  RawPeer() {
    std::string path = benchDir() + "/raw";
    qfw::unique_fd listener = listenOn(path);
    server_ = std::thread([l = std::move(listener)] {
      qfw::unique_fd fd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[kReplyBytes] = {};
      for (;;) {
        if (!receive(fd.get(), buf, kRequestBytes)) return;
        if (send(fd.get(), buf, kReplyBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kReplyBytes)) return;
      }
    });
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  }
  ~RawPeer() {
    fd_.reset();
    server_.join();
  }
  void roundTrip() {
    char out[kRequestBytes] = {}, in[kReplyBytes];
    send(fd_.get(), out, sizeof out, MSG_NOSIGNAL);
    if (!receive(fd_.get(), in, sizeof in)) abort();
  }

 private:
  static bool receive(int fd, char* buf, size_t length) {
    size_t got = 0;
    while (got < length) {
      ssize_t n = recv(fd, buf + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  std::thread server_;
  qfw::unique_fd fd_;
};

struct Latency {
  double median, p99;  // microseconds
};

Latency summarize(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

template <typename Peer>
void timeBlock(Peer& peer, int count, std::vector<double>& samples) {
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    peer.roundTrip();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace

// Round trips of the three peers in interleaved blocks, so that the machine's
// background load falls on all of them alike; prints median and p99 of each
// and their ratios to the raw ping-pong. Argument: round trips per peer.
int main(int argc, char** argv) {
  int total = argc > 1 ? atoi(argv[1]) : 200000;
  constexpr int kBlock = 1000;
  {
    RawPeer raw;
    LrpcPeer plain(LRPC_SIGN_DISABLED), sign(LRPC_SIGN_REQUIRED);
    std::vector<double> rawTimes, plainTimes, signedTimes;
    timeBlock(raw, kBlock, rawTimes);  // warm-up
    timeBlock(plain, kBlock, plainTimes);
    timeBlock(sign, kBlock, signedTimes);
    rawTimes.clear(), plainTimes.clear(), signedTimes.clear();
    for (int done = 0; done < total; done += kBlock) {
      timeBlock(raw, kBlock, rawTimes);
      timeBlock(plain, kBlock, plainTimes);
      timeBlock(sign, kBlock, signedTimes);
    }
    Latency r = summarize(rawTimes), u = summarize(plainTimes), g = summarize(signedTimes);
    printf("%-32s %10s %10s %12s %12s\n", "round trip", "median us", "p99 us", "median ratio", "p99 ratio");
    printf("%-32s %10.2f %10.2f %12s %12s\n", "raw Unix-socket ping-pong", r.median, r.p99, "1.00", "1.00");
    for (auto [name, l] : {std::pair{"VXQueryIsHooked unsigned", u}, std::pair{"VXQueryIsHooked signed", g}})
      printf("%-32s %10.2f %10.2f %12.2f %12.2f\n", name, l.median, l.p99, l.median / r.median, l.p99 / r.p99);
  }
  return 0;
}
