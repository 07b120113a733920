// One VXQueryIsHooked round trip over an open LRPC session (unsigned and
// signed) against a raw Unix-socket ping-pong of the same byte counts.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_server.h"
#include "lrpc/msg_wrap.h"
#include "qfw/unique_fd.h"

namespace {

constexpr size_t kRequestBytes = LRPC_V5_HEADER + 3;  // id + tag 0
constexpr size_t kReplyBytes = LRPC_V5_HEADER + 5;    // id + bool + tag 0

std::string benchDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/lrpc-bench-XXXXXX";
    std::string d = mkdtemp(pattern);
    std::string keys = d + "/lrpc.keys";
    lrpc_keys_create(keys.c_str(), nullptr, 0);
    lrpc_keys_set_path(keys.c_str());
    lrpc_keys_load();
    return d;
  }();
  return dir;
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

void BM_LrpcQueryIsHooked(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  std::string path = benchDir() + "/lrpc" + std::to_string(mode);
  std::thread server = serveLrpc(listenOn(path));
  int code = 0;
  LrpcSession* s = lrpc_open_session(path.c_str(), vxMessageTable(), 5, 5, 5, mode, &code);
  if (s == nullptr) {
    state.SkipWithError(lrpc_session_error_text(code));
    server.join();
    return;
  }
  MsgWrap request;
  request.createRequest(kMsgVXQueryIsHooked, vxMessageTable());
  request.finish();
  for (auto _ : state) {
    MsgWrap reply(lrpc_send_and_wait(s, request.get(), 5, &code));
    benchmark::DoNotOptimize(reply.readBool());
  }
  state.SetLabel(lrpc_session_signed(s) ? "signed" : "unsigned");
  lrpc_close_session(s);
  server.join();
}
BENCHMARK(BM_LrpcQueryIsHooked)->Arg(LRPC_SIGN_DISABLED)->Arg(LRPC_SIGN_REQUIRED)->UseRealTime();

// The same byte counts through plain send/recv, no framing, checks or signing.
void BM_RawSocketPingPong(benchmark::State& state) {
  std::string path = benchDir() + "/raw";
  qfw::unique_fd listener = listenOn(path);
  std::thread server([&] {
    qfw::unique_fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[kReplyBytes] = {};
    for (;;) {
      size_t got = 0;
      while (got < kRequestBytes) {
        ssize_t n = recv(fd.get(), buf + got, kRequestBytes - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(fd.get(), buf, kReplyBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kReplyBytes)) return;
    }
  });
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  qfw::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  char out[kRequestBytes] = {}, in[kReplyBytes];
  for (auto _ : state) {
    send(fd.get(), out, sizeof out, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof in) {
      ssize_t n = recv(fd.get(), in + got, sizeof in - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(in[0]);
  }
  fd.reset();
  server.join();
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

// Prints the usual table, then each LRPC round trip against the raw ping-pong.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto raw = times_.find("BM_RawSocketPingPong/real_time");
    if (raw == times_.end()) return;
    for (const auto& [name, t] : times_)
      if (name != raw->first)
        printf("%-40s %8.2f us  = %.2f x raw ping-pong (%.2f us)\n", name.c_str(), t / 1000, t / raw->second,
               raw->second / 1000);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}
