// Fuzz target: what a daemon sends to the client. The input is played by a
// fake daemon: the 16-byte handshake reply, then reply frames (header and
// body, a challenge and its follow-up included); the client asks for VXPing
// and reads whatever reply it accepts to its end. The first byte picks the
// client's signing mode and whether the daemon copies the request's process
// id and sequence number into its frames and signs them, so the fuzzer also
// reaches the checks behind those.
//
// Linked with --wrap=connect,--wrap=sendmsg: a connect to kDaemonPath gets
// one end of a socket pair whose other end plays the input, all in this
// thread, so an execution costs no thread hand-over.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"
#include "lrpc_fuzz_support.h"

extern "C" int __real_connect(int fd, const sockaddr* addr, socklen_t length);
extern "C" ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);

namespace {

constexpr const char* kDaemonPath = "/nonexistent/vx-fuzz-daemon";
constexpr uint8_t kPatchFrames = 4, kSignFrames = 8;
constexpr size_t kHandshakeReply = 16;

// The fake daemon's state for the input being played.
struct Play {
  int clientFd = -1, daemonFd = -1;
  uint8_t flags = 0;
  std::string handshake;    // the 16-byte reply (or less)
  std::string frames;       // what follows it
  bool framesSent = false;  // in patch mode they wait for the request
  std::string received;     // the client's hello and request, as far as read
} play;

void sendFrames() {
  play.framesSent = true;
  vxfuzz::sendAll(play.daemonFd, play.frames);
  shutdown(play.daemonFd, SHUT_WR);
}

bool isDaemonAddress(const sockaddr* addr, socklen_t length) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
  return addr->sa_family == AF_UNIX && length > sizeof(sa_family_t) &&
         strncmp(un->sun_path, kDaemonPath, sizeof un->sun_path) == 0;
}

}  // namespace

// The client's descriptor becomes one end of a fresh socket pair, with the
// handshake reply already waiting (and the frames too, unless patching).
extern "C" int __wrap_connect(int fd, const sockaddr* addr, socklen_t length) {
  if (!isDaemonAddress(addr, length)) return __real_connect(fd, addr, length);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  dup3(pair[0], fd, O_CLOEXEC);
  fcntl(fd, F_SETFL, flags);
  close(pair[0]);
  play.clientFd = fd;
  play.daemonFd = pair[1];
  vxfuzz::sendAll(play.daemonFd, play.handshake);
  if ((play.flags & kPatchFrames) == 0 || play.frames.empty()) sendFrames();
  return 0;
}

// A patching daemon sends its frames once the request's header (after the
// 8-byte hello) has told it what to copy into them.
extern "C" ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
  ssize_t n = __real_sendmsg(fd, message, flags);
  if (fd == play.clientFd && !play.framesSent && n > 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(play.daemonFd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) play.received.append(buffer, got);
    constexpr size_t kHello = 8;
    if (play.received.size() >= kHello + LRPC_V5_HEADER) {
      auto* raw = reinterpret_cast<const uint8_t*>(play.received.data() + kHello);
      lrpc::FrameHeader request = lrpc::decodeHeader(raw);
      vxfuzz::patchFrames(play.frames, &request, (play.flags & kSignFrames) != 0);
      sendFrames();
    }
  }
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::useFuzzKeys();
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  play = Play{};
  play.flags = data[0];
  play.handshake = input.substr(1, kHandshakeReply);
  play.frames = input.substr(std::min(input.size(), 1 + kHandshakeReply));
  int signingMode = data[0] % 4 == 3 ? 1 : data[0] % 4;  // disabled, allowed, required
  int code = 0;
  LrpcSession* session = lrpc_open_session(kDaemonPath, vxMessageTable(), 1, 1, 5, signingMode, &code);
  if (session != nullptr) {
    LrpcMessage* request = lrpc_msg_create(kMsgVXPing, vxMessageTable(), LRPC_V5_HEADER, &code);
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
  if (play.daemonFd >= 0) close(play.daemonFd);
  play = Play{};
  return 0;
}
