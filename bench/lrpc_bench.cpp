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

// The daemon's end of an LRPC session: answers VXQueryIsHooked, signing when negotiated.
class LrpcServerEnd {
 public:
  explicit LrpcServerEnd(qfw::unique_fd fd) : fd_(std::move(fd)) {
    c_.fd = fd_.get();
    c_.table = vxMessageTable();
    c_.ownMode = LRPC_SIGN_ALLOWED;
    c_.keys = lrpc::currentKeys();
  }
  bool handshake() { return lrpc::serverHandshake(c_) == 0; }
  bool answer() {
    lrpc::FrameHeader h;
    bool headerRead = false;
    LrpcMessage* raw = nullptr;
    if (lrpc::serverReadRequest(c_, h, headerRead, &raw) != 0) return false;
    MsgWrap request(raw), reply;
    reply.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
    reply.writeBool(true);
    reply.finish();
    return lrpc::serverSendReply(c_, h, reply.get(), 0) == 0;
  }

 private:
  qfw::unique_fd fd_;
  lrpc::ServerConnection c_;
};

bool receive(int fd, char* buf, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = recv(fd, buf + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The raw ping-pong's server end: the same byte counts through plain send/recv,
// no framing, checks or signing.
bool answerRaw(int fd) {
  char buf[kReplyBytes] = {};
  return receive(fd, buf, kRequestBytes) &&
         send(fd, buf, kReplyBytes, MSG_NOSIGNAL) == static_cast<ssize_t>(kReplyBytes);
}

qfw::unique_fd connectTo(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  return fd;
}

LrpcSession* openSession(const std::string& path, int mode) {
  int code = 0;
  LrpcSession* session = lrpc_open_session(path.c_str(), vxMessageTable(), 5, 5, 5, mode, &code);
  if (session == nullptr) {
    fprintf(stderr, "lrpc session: %s\n", lrpc_session_error_text(code));
    abort();
  }
  return session;
}

// The three peers, each a connection between this thread and one server
// thread that answers them in the order they are asked: a block of raw round
// trips, then a block on each session. Whether the scheduler keeps the two
// threads on one CPU or on two (each wake-up of an idle CPU of a virtual
// machine may cost tens of microseconds) decides a run's times; with one pair
// of threads for all three peers that falls on them alike, and the ratios
// measure the protocol.
class Peers {
 public:
  static constexpr int kPeers = 3;  // raw, unsigned, signed

  explicit Peers(int block) {
    const std::string path = benchDir() + "/peers";
    server_ = std::thread([block, l = listenOn(path)] { serve(l.get(), block); });
    raw_ = connectTo(path);
    sessions_[0] = openSession(path, LRPC_SIGN_DISABLED);
    sessions_[1] = openSession(path, LRPC_SIGN_REQUIRED);
    request_.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
    request_.finish();
  }
  ~Peers() {
    raw_.reset();
    for (LrpcSession* s : sessions_) lrpc_close_session(s);
    server_.join();
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // One round trip with peer 0 (raw), 1 (unsigned) or 2 (signed).
  void roundTrip(int peer) {
    if (peer == 0) {
      char out[kRequestBytes] = {}, in[kReplyBytes];
      send(raw_.get(), out, sizeof out, MSG_NOSIGNAL);
      if (!receive(raw_.get(), in, sizeof in)) abort();
      return;
    }
    int code = 0;
    MsgWrap reply(lrpc_send_and_wait(sessions_[peer - 1], request_.get(), 5, &code));
    if (!reply.readBool()) abort();
  }

 private:
  // Accepts the three connections in the order the client makes them, then
  // answers blocks of round trips in turn until the client leaves.
  static void serve(int listener, int block) {
    qfw::unique_fd raw(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    LrpcServerEnd plain(qfw::unique_fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
    if (!plain.handshake()) return;
    LrpcServerEnd sign(qfw::unique_fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
    if (!sign.handshake()) return;
    for (;;) {
      for (int i = 0; i < block; ++i)
        if (!answerRaw(raw.get())) return;
      for (LrpcServerEnd* end : {&plain, &sign})
        for (int i = 0; i < block; ++i)
          if (!end->answer()) return;
    }
  }

  std::thread server_;
  qfw::unique_fd raw_;
  LrpcSession* sessions_[2] = {};
  MsgWrap request_;
};

struct Latency {
  double median, p99;  // microseconds
};

Latency summarize(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void timeBlock(Peers& peers, int peer, int count, std::vector<double>& samples) {
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    peers.roundTrip(peer);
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
    Peers peers(kBlock);
    std::vector<double> times[Peers::kPeers];
    for (int done = -kBlock; done < total; done += kBlock) {  // the first block warms up
      if (done == 0)
        for (auto& t : times) t.clear();
      for (int peer = 0; peer < Peers::kPeers; ++peer) timeBlock(peers, peer, kBlock, times[peer]);
    }
    Latency r = summarize(times[0]), u = summarize(times[1]), g = summarize(times[2]);
    printf("%-32s %10s %10s %12s %12s\n", "round trip", "median us", "p99 us", "median ratio", "p99 ratio");
    printf("%-32s %10.2f %10.2f %12s %12s\n", "raw Unix-socket ping-pong", r.median, r.p99, "1.00", "1.00");
    for (auto [name, l] : {std::pair{"VXQueryIsHooked unsigned", u}, std::pair{"VXQueryIsHooked signed", g}})
      printf("%-32s %10.2f %10.2f %12.2f %12.2f\n", name, l.median, l.p99, l.median / r.median, l.p99 / r.p99);
  }
  return 0;
}
