// Fuzz target: what a client sends to the daemon, the only parser a user
// other than root reaches. The input is played by a client: a flag byte, the
// 8-byte handshake request, then request frames (challenge answers
// included), all waiting in one end of a socket pair while the daemon serves
// the other end in this thread. The flag byte picks the daemon's signing mode,
// whether it challenges each request and whether the peer is root; and
// whether the client signs its whole frames and gives every frame the first
// one's process id and sequence number, so that the fuzzer also reaches the
// frame checks behind the signature, required signing and the challenge.
//
// What the daemon sent back is checked: the 16-byte handshake answer, after a
// refusal nothing more, then whole well-formed frames, signed right when
// signed; under required signing every frame is signed and no more frames
// are answered with status 0 than the client signed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "lrpc/lrpc.h"
#include "lrpc/lrpc_internal.h"
#include "lrpc_fuzz_support.h"
#include "vxd/vxd_server.h"

namespace {

constexpr uint8_t kModeBits = 3, kChallenge = 4, kSignFrames = 8, kSameIds = 16, kFromRoot = 32;
constexpr size_t kHandshake = 8, kHandshakeAnswer = 16;
// The daemon's answers wait unread until it is done: a cap on the frames
// played keeps them well within the socket's buffer.
constexpr size_t kMaxFrames = 64;

vxd::Options daemonOptions(uint8_t flags) {
  static const std::string nsswitch = vxfuzz::writeScratch("nsswitch.conf", "passwd: files quorvanevx\n");
  vxd::Options o;
  int mode = flags & kModeBits;
  o.signingMode = mode == 3 ? LRPC_SIGN_REQUIRED : mode;
  o.challenge = (flags & kChallenge) != 0;
  o.nsswitchPath = nsswitch;
  o.agentPath = vxfuzz::scratchDir();
  o.keys = lrpc::currentKeys();
  if (!o.keys) abort();  // the answers' signatures are checked with them
  return o;
}

// Calls `frame(header, body)` for each whole frame of `stream` from `at`, at
// most kMaxFrames; returns where the last frame it was given ends.
template <class Frame>
size_t eachFrame(const std::string& stream, size_t at, Frame&& frame) {
  for (size_t count = 0; count < kMaxFrames && at + LRPC_V5_HEADER <= stream.size(); ++count) {
    auto* raw = reinterpret_cast<const uint8_t*>(stream.data() + at);
    lrpc::FrameHeader h = lrpc::decodeHeader(raw);
    if (h.bodyLength > stream.size() - at - LRPC_V5_HEADER) break;
    frame(h, raw + LRPC_V5_HEADER);
    at += LRPC_V5_HEADER + h.bodyLength;
  }
  return at;
}

bool signedRight(const lrpc::FrameHeader& h, const uint8_t* body, const lrpc::Keys& keys) {
  return (h.flags & lrpc::kFlagSigned) != 0 && lrpc::frameSignature(h, body, h.bodyLength, keys.mask) == h.signature;
}

// The frames the client plays: at most kMaxFrames whole ones (and what
// follows fewer), patched as the flags ask.
std::string clientFrames(std::string frames, uint8_t flags) {
  size_t count = 0;
  size_t end = eachFrame(frames, 0, [&](const lrpc::FrameHeader&, const uint8_t*) { ++count; });
  if (count == kMaxFrames) frames.resize(end);
  lrpc::FrameHeader first;
  bool sameIds = (flags & kSameIds) != 0 && frames.size() >= LRPC_V5_HEADER;
  if (sameIds) first = lrpc::decodeHeader(reinterpret_cast<const uint8_t*>(frames.data()));
  vxfuzz::patchFrames(frames, sameIds ? &first : nullptr, (flags & kSignFrames) != 0);
  return frames;
}

std::string receiveAll(int fd) {
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<size_t>(n));
  return got;
}

void checkAnswers(const std::string& sent, const std::string& handshake, const std::string& frames,
                  const vxd::Options& o) {
  if (handshake.size() < kHandshake) {
    if (!sent.empty()) __builtin_trap();  // answered a handshake it did not read
    return;
  }
  if (sent.size() < kHandshakeAnswer) __builtin_trap();
  uint32_t accepted, status;
  memcpy(&accepted, sent.data(), 4);
  memcpy(&status, sent.data() + 10, 4);
  if ((accepted != 1 || status != 0) && sent.size() != kHandshakeAnswer) __builtin_trap();
  const bool required = o.signingMode == LRPC_SIGN_REQUIRED;
  size_t acceptedFrames = 0, signedFrames = 0;
  size_t end = eachFrame(sent, kHandshakeAnswer, [&](const lrpc::FrameHeader& h, const uint8_t* body) {
    if (h.magic != LRPC_MAGIC || h.headerLength != LRPC_V5_HEADER || h.version != 5) __builtin_trap();
    if ((h.flags & lrpc::kFlagSigned) != 0 && !signedRight(h, body, *o.keys)) __builtin_trap();
    if (required && (h.flags & lrpc::kFlagSigned) == 0) __builtin_trap();
    if (h.status == 0) ++acceptedFrames;
  });
  if (end != sent.size()) __builtin_trap();  // a frame cut short, or more frames than requests
  eachFrame(frames, 0, [&](const lrpc::FrameHeader& h, const uint8_t* body) {
    if (signedRight(h, body, *o.keys)) ++signedFrames;
  });
  if (required && acceptedFrames > signedFrames) __builtin_trap();
}

// A descriptor that never becomes readable: the daemon's stop signal.
int neverStop() {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC) != 0) abort();
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::useFuzzKeys();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string handshake = input.substr(0, kHandshake);
  std::string frames = clientFrames(input.substr(handshake.size()), flags);
  vxd::Options options = daemonOptions(flags);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  if (!vxfuzz::sendAll(pair[0], handshake + frames)) abort();
  shutdown(pair[0], SHUT_WR);
  try {
    vxd::serveConnection(options, pair[1], (flags & kFromRoot) != 0, neverStop());
  } catch (const std::exception&) {
    // The daemon drops such a client too.
  }
  close(pair[1]);
  checkAnswers(receiveAll(pair[0]), handshake, frames, options);
  close(pair[0]);
  return 0;
}
