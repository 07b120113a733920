// Fuzz target: what a daemon sends to the client. The input is played by a
// fake daemon on a local socket: the 16-byte handshake reply, then reply
// frames (header and body, a challenge and its follow-up included); the
// client asks for VXPing and reads whatever reply it accepts to its end.
// The first byte picks the client's signing mode and whether the daemon
// copies the request's process id and sequence number into its frames and
// signs them, so the fuzzer also reaches the checks behind those.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"
#include "lrpc_fuzz_support.h"

namespace {

constexpr uint8_t kPatchFrames = 4, kSignFrames = 8;
constexpr size_t kHandshakeReply = 16;

// Gives each frame of `stream` the request's process id and sequence number,
// and a valid signature when asked to.
void patchFrames(std::string& stream, const lrpc::FrameHeader& request, bool sign) {
  auto keys = lrpc::currentKeys();
  for (size_t at = 0; at + LRPC_V5_HEADER <= stream.size();) {
    auto* frame = reinterpret_cast<uint8_t*>(stream.data() + at);
    lrpc::FrameHeader h = lrpc::decodeHeader(frame);
    h.pid = request.pid;
    h.sequence = request.sequence;
    size_t bodyEnd = at + LRPC_V5_HEADER + h.bodyLength;
    if (sign && keys && bodyEnd <= stream.size()) {
      h.flags |= lrpc::kFlagSigned;
      h.signature = lrpc::frameSignature(h, frame + LRPC_V5_HEADER, h.bodyLength, keys->mask);
    }
    lrpc::encodeHeader(h, frame);
    if (bodyEnd > stream.size()) break;
    at = bodyEnd;
  }
}

bool sendAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Serves one connection per input: writes the input, ends its side, and
// waits for the client to hang up.
class FakeDaemon {
 public:
  FakeDaemon() : path_(vxfuzz::scratchDir() + "/lrpc.sock") {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
      perror("fake daemon");
      abort();
    }
    std::thread([this] { serve(); }).detach();
  }
  const std::string& path() const { return path_; }

  void play(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    served_ = false;
  }
  void waitServed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return served_; });
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string input;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        input.assign(reinterpret_cast<const char*>(data_), size_);
      }
      playTo(fd, input);
      shutdown(fd, SHUT_WR);
      char sink[4096];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      served_ = true;
      changed_.notify_all();
    }
  }

  static void playTo(int fd, const std::string& input) {
    uint8_t flags = static_cast<uint8_t>(input[0]);
    std::string handshake = input.substr(1, kHandshakeReply), frames = input.substr(std::min(input.size(), 1 + kHandshakeReply));
    if (!sendAll(fd, handshake.data(), handshake.size())) return;
    if (flags & kPatchFrames) {
      uint8_t raw[LRPC_V5_HEADER];
      if (recv(fd, raw, sizeof raw, MSG_WAITALL) != static_cast<ssize_t>(sizeof raw)) return;
      patchFrames(frames, lrpc::decodeHeader(raw), (flags & kSignFrames) != 0);
    }
    sendAll(fd, frames.data(), frames.size());
  }

  std::string path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool served_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::useFuzzKeys();
  static FakeDaemon* daemon = new FakeDaemon;
  if (size == 0) return 0;
  int signingMode = data[0] % 4 == 3 ? 1 : data[0] % 4;  // disabled, allowed, required
  daemon->play(data, size);
  int code = 0;
  LrpcSession* session = lrpc_open_session(daemon->path().c_str(), vxMessageTable(), 1, 1, 5, signingMode, &code);
  if (session != nullptr) {
    LrpcMessage* request = lrpc_msg_create(10, vxMessageTable(), LRPC_V5_HEADER, &code);
    if (request != nullptr && lrpc_msg_finish(request) == 0) {
      if (LrpcMessage* reply = lrpc_send_and_wait(session, request, 1, &code)) {
        vxfuzz::readAll(reply);
        lrpc_msg_free(reply);
      }
    }
    lrpc_msg_free(request);
    lrpc_close_session(session);
  } else if (code == 0) {
    __builtin_trap();  // no session must come with a code
  }
  daemon->waitServed();
  return 0;
}
