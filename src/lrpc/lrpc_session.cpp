// LRPC client sessions: connect with a time-out, the handshake of the asked
// protocol version with signing negotiation, and one request/reply exchange.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "lrpc/lrpc_internal.h"
#include "lrpc/read_ahead.h"
#include "qfw/unique_fd.h"

namespace {

// Caps the challenge answers sent for one lrpc_send_and_wait. The request runs at depth 0 and
// answers run at depths 1 to 4, so a fifth challenge in a row ends the call with LRPC_AUTH_FAILED.
constexpr int kMaxChallengeDepth = 4;

struct VersionOps;

}  // namespace

// One client connection. lrpc_open_session creates it, lrpc_send_and_wait uses it, and
// lrpc_close_session releases it.
struct LrpcSession {
  qfw::unique_fd owner;  // the socket; rfd and wfd name it while open
  // rfd and wfd both hold owner's descriptor and are set to -1 together when it closes. exchange
  // reports that state as LRPC_SOCKET_ERROR.
  int rfd = -1;
  int wfd = -1;
  const MessageTable* table = nullptr;
  // Passed to every read and write helper; nothing in this code sets it false.
  bool socket = true;
  // The handshake's time-out in seconds, set only after connecting succeeds; each exchange passes
  // its own time-out instead.
  unsigned timeout = 0;
  // Bounds request bodies. The version-4 and version-5 handshakes replace it with the peer's
  // figure; versions 2 and 3 keep the default.
  uint32_t peerMaxBody = LRPC_DEFAULT_MAX_BODY;
  // Set at random by startSequence and echoed in the replies of versions 4 and 5, where it is
  // checked.
  uint32_t sequence = 0;
  uint64_t pid = 0;
  // Bytes written in front of each request body: 8, 34 or LRPC_V5_HEADER. selectVersion sets it
  // together with ops.
  uint32_t headerSize = LRPC_V5_HEADER;
  int version = 5;
  int signingMode = LRPC_SIGN_DISABLED;
  bool signingOn = false;
  std::shared_ptr<const lrpc::Keys> keys;  // held while signing is on
  // Points to kV2, kV4 or kV5 once selectVersion has run, never null after that.
  const VersionOps* ops = nullptr;
  lrpc::ReadAhead ahead;  // reply bytes read from rfd and not yet used
  lrpc::ReceiveTimeout receiveTimeout;  // what rfd's receive time-out is
};

namespace {

using lrpc::FrameHeader;

// memcpy stores in host byte order at any alignment, so odd header offsets such as 6 or 10 are
// fine; get reads the same way.
void putU16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void putU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void putU64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
template <class T>
T get(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Appends to the caller's diagnostics buffer, never past its size.
void diagnose(char* diag, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Example: with size 8 and an empty buffer, vsnprintf may add up to 7 characters and still ends
// the text with a zero. Once 7 are used, later messages are dropped.
void diagnose(char* diag, size_t size, const char* fmt, ...) {
  if (diag == nullptr || size == 0) return;
  size_t used = strnlen(diag, size);
  if (used >= size - 1) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(diag + used, size - used, fmt, args);
  va_end(args);
}

// Runs on close and after LRPC_ACCESS_DENIED. Clearing the read-ahead drops bytes that came from
// the socket now closed.
void closeDescriptors(LrpcSession* s) {
  s->owner.reset();
  s->rfd = s->wfd = -1;
  s->ahead.clear();
}

// Reads `length` bytes of a reply frame through the session's read-ahead, so
// that one read usually brings header and body; bytes beyond the frame stay
// buffered for the next reply. Each wait for the socket may take `timeout`.
int readFrameBytes(LrpcSession* s, void* data, size_t length, unsigned timeout) {
  // The lambda refills the read-ahead. Each refill waits up to `timeout` on rfd and reports
  // through `got` how many bytes arrived.
  return s->ahead.readAll(static_cast<uint8_t*>(data), length, [s, timeout](uint8_t* p, size_t max, size_t* got) {
    return lrpc::readSome(s->rfd, p, max, timeout, s->socket, s->receiveTimeout, got);
  });
}

// Reads exactly `length` bytes of a handshake reply, around the read-ahead.
int readHandshakeBytes(LrpcSession* s, void* data, size_t length) {
  // Uses the session's handshake time-out, not the time-out of an exchange.
  return lrpc::readAll(s->rfd, data, length, s->timeout, s->socket, s->receiveTimeout);
}

// ---- the version operations ----------------------------------------------------

struct VersionOps {
  // handshake runs once, from lrpc_open_session. The other three run per exchange: writeHeader,
  // then readReply unless the request is one-way, then afterExchange.
  int (*handshake)(LrpcSession*);
  // Writes the frame header in front of the body; 0 or a code.
  int (*writeHeader)(LrpcSession*, LrpcMessage*, uint8_t* at, uint32_t bodyLength);
  // Reads a reply frame: header, body into a new message, then the checks; 0 or a code.
  int (*readReply)(LrpcSession*, unsigned timeout, LrpcMessage** reply);
  // Called only after a successful exchange or a sent one-way message, so a failed exchange leaves
  // the sequence number as it was.
  void (*afterExchange)(LrpcSession*);
};

int startSequence(LrpcSession* s) {
  // The first sequence number is random and the process id is fixed for the session. Both go into
  // every header of versions 4 and 5 and must come back unchanged.
  lrpc::seedRandomOnce();
  s->sequence = lrpc::randomWord();
  s->pid = static_cast<uint64_t>(getpid());
  return 0;
}

// The handshakes read exactly the reply's bytes, around the read-ahead: a
// refused one ends the session, and no frame can follow before the request.
int handshakeV5(LrpcSession* s) {
  // Request layout: version (4 bytes), request length 8 (2 bytes), own signing mode (2 bytes).
  uint8_t request[8];
  putU32(request, 5);
  putU16(request + 4, 8);
  putU16(request + 6, static_cast<uint16_t>(s->signingMode));
  if (int rc = lrpc::writeAll(s->wfd, request, sizeof request, s->timeout, s->socket)) return rc;
  uint8_t reply[16];
  // Reading the first 4 bytes alone lets any answer but 1 end the handshake with LRPC_PROTOCOL
  // without waiting for the other 12 bytes.
  if (int rc = readHandshakeBytes(s, reply, 4)) return rc;
  if (get<uint32_t>(reply) != 1) return LRPC_PROTOCOL;
  if (int rc = readHandshakeBytes(s, reply + 4, 12)) return rc;
  // The rest of the reply holds the peer's maximum body at 4, the reply length 16 at 8, a status
  // at 10 and the peer's signing bits at 14.
  s->peerMaxBody = get<uint32_t>(reply + 4);
  if (get<uint16_t>(reply + 8) != 16) return LRPC_BAD_LENGTH;
  // A non-zero status, such as the peer refusing the signing mode, becomes the code of the open.
  if (uint32_t status = get<uint32_t>(reply + 10)) return static_cast<int>(status);
  if (int rc = lrpc::clientNegotiate(s->signingMode, get<uint16_t>(reply + 14), &s->signingOn)) return rc;
  if (s->signingOn) {
    s->keys = lrpc::currentKeys();
    if (!s->keys) return LRPC_FILE_ERROR;  // the reason is in lrpc_keys_error()
  }
  return startSequence(s);
}

int writeHeaderV5(LrpcSession* s, LrpcMessage* msg, uint8_t* at, uint32_t bodyLength) {
  FrameHeader h;
  h.pid = s->pid;
  h.sequence = s->sequence;
  h.timestamp = static_cast<uint64_t>(time(nullptr));
  h.bodyLength = bodyLength;
  if (msg->oneWay) h.flags |= lrpc::kFlagOneWay;
  // kFlagSigned is set before frameSignature runs because the same header h is passed to it.
  if (s->signingOn) {
    h.flags |= lrpc::kFlagSigned;
    // The body already sits just after the header space at `at`, so the signature covers the bytes
    // as they are sent.
    h.signature = lrpc::frameSignature(h, at + LRPC_V5_HEADER, bodyLength, s->keys->mask);
  }
  lrpc::encodeHeader(h, at);
  return 0;
}

// Reads `length` body bytes into a new received message.
int readBody(LrpcSession* s, size_t length, unsigned timeout, LrpcMessage** out) {
  // Every version reserves LRPC_V5_HEADER bytes in front of the body, and the body is read
  // straight into buf after them.
  LrpcMessage* msg = lrpcNewReceived(s->table, LRPC_V5_HEADER, length);
  if (msg == nullptr) return LRPC_NOMEM;
  // A zero-length body skips the read; the empty message is still returned.
  if (length > 0) {
    if (int rc = readFrameBytes(s, msg->buf + LRPC_V5_HEADER, length, timeout)) {
      lrpc_msg_free(msg);
      return rc;
    }
  }
  *out = msg;
  return 0;
}

int checkReplyV5(LrpcSession* s, const FrameHeader& h, const uint8_t* body) {
  // The signature is checked before any other field. On a signing session, a frame that fails it
  // is denied whatever its magic or sequence.
  if (h.flags & lrpc::kFlagSigned) {
    if (!s->keys) return LRPC_ACCESS_DENIED;
    if (lrpc::frameSignature(h, body, h.bodyLength, s->keys->mask) != h.signature) return LRPC_ACCESS_DENIED;
  } else if (s->signingOn) {
    return LRPC_ACCESS_DENIED;
  }
  if (h.magic != LRPC_MAGIC) return LRPC_BAD_MAGIC;
  if (h.headerLength != LRPC_V5_HEADER) return LRPC_BAD_HEADER_LENGTH;
  if (h.version != 5) return LRPC_VERSION;
  if (h.pid != s->pid) return LRPC_PID_MISMATCH;
  if (h.sequence != s->sequence) return LRPC_SEQUENCE;
  // Status comes before the length check. A status reply with an empty body returns its status; an
  // empty body with status 0 gives LRPC_BAD_LENGTH.
  if (h.status != 0) return static_cast<int>(h.status);
  if (h.bodyLength == 0) return LRPC_BAD_LENGTH;
  return 0;
}

int readReplyV5(LrpcSession* s, unsigned timeout, LrpcMessage** reply) {
  uint8_t raw[LRPC_V5_HEADER];
  if (int rc = readFrameBytes(s, raw, sizeof raw, timeout)) return rc;
  FrameHeader h = lrpc::decodeHeader(raw);
  // The body is reserved before it is read: whatever maximum the peer
  // announced, no reply is larger than the protocol's 1 MiB.
  if (h.bodyLength > s->peerMaxBody || h.bodyLength > LRPC_DEFAULT_MAX_BODY) return LRPC_BAD_LENGTH;
  // Example: the peer announced 0xF0000000 and the header says 0xC0000000. The second bound fails,
  // so LRPC_BAD_LENGTH is returned before readBody reserves anything.
  LrpcMessage* msg = nullptr;
  if (int rc = readBody(s, h.bodyLength, timeout, &msg)) return rc;
  // The checks run only once the whole body is in, because the signature covers it. On failure the
  // message is freed and *reply is left alone.
  int rc = checkReplyV5(s, h, msg->buf + LRPC_V5_HEADER);
  if (rc == 0) {
    *reply = msg;
  } else {
    lrpc_msg_free(msg);
  }
  return rc;
}

// advanceSequence serves versions 4 and 5. keepSequence serves versions 2 and 3, whose headers
// carry no sequence number.
void advanceSequence(LrpcSession* s) { ++s->sequence; }
void keepSequence(LrpcSession*) {}

// Versions 2 and 3: an 8-byte header of magic and total length.
int handshakeV2(LrpcSession* s) {
  // The whole request is the asked version number, 2 or 3.
  uint32_t version = static_cast<uint32_t>(s->version);
  if (int rc = lrpc::writeAll(s->wfd, &version, 4, s->timeout, s->socket)) return rc;
  uint32_t accepted;
  if (int rc = readHandshakeBytes(s, &accepted, 4)) return rc;
  // These versions get no signing, no sequence and no maximum from the peer.
  return accepted == 1 ? 0 : LRPC_BAD_MESSAGE;
}

int writeHeaderV2(LrpcSession*, LrpcMessage*, uint8_t* at, uint32_t bodyLength) {
  putU32(at, LRPC_MAGIC);
  // The length counts the 8 header bytes too: a 5-byte body is sent as 13.
  putU32(at + 4, bodyLength + 8);
  return 0;
}

int readReplyV2(LrpcSession* s, unsigned timeout, LrpcMessage** reply) {
  uint8_t raw[8];
  if (int rc = readFrameBytes(s, raw, sizeof raw, timeout)) return rc;
  if (get<uint32_t>(raw) != LRPC_MAGIC) return LRPC_BAD_MAGIC;
  uint32_t total = get<uint32_t>(raw + 4);
  // A total under 8 cannot even hold the header, and the subtraction runs only after that test.
  // Example: a total of 13 reads a 5-byte body.
  if (total < 8 || total - 8 > LRPC_DEFAULT_MAX_BODY) return LRPC_BAD_LENGTH;
  return readBody(s, total - 8, timeout, reply);
}

// Version 4: a 34-byte header without signing and status.
int handshakeV4(LrpcSession* s) {
  uint32_t version = 4;
  if (int rc = lrpc::writeAll(s->wfd, &version, 4, s->timeout, s->socket)) return rc;
  uint32_t reply[2];
  if (int rc = readHandshakeBytes(s, &reply[0], 4)) return rc;
  if (reply[0] != 1) return LRPC_BAD_MESSAGE;
  // The peer's maximum is read only after the answer was 1, so a refusal is not waited past.
  if (int rc = readHandshakeBytes(s, &reply[1], 4)) return rc;
  s->peerMaxBody = reply[1];
  return startSequence(s);
}

int writeHeaderV4(LrpcSession* s, LrpcMessage*, uint8_t* at, uint32_t bodyLength) {
  putU32(at, LRPC_MAGIC);
  // The first 30 bytes match the version-5 layout (magic, header length, version, pid, sequence,
  // timestamp); the body length follows at 30.
  putU16(at + 4, 34);
  putU32(at + 6, 4);
  putU64(at + 10, s->pid);
  putU32(at + 18, s->sequence);
  putU64(at + 22, static_cast<uint64_t>(time(nullptr)));
  putU32(at + 30, bodyLength);
  return 0;
}

int readReplyV4(LrpcSession* s, unsigned timeout, LrpcMessage** reply) {
  uint8_t raw[34];
  if (int rc = readFrameBytes(s, raw, sizeof raw, timeout)) return rc;
  uint32_t bodyLength = get<uint32_t>(raw + 30);
  if (get<uint32_t>(raw) != LRPC_MAGIC) return LRPC_BAD_MAGIC;
  if (get<uint16_t>(raw + 4) != 34) return LRPC_BAD_HEADER_LENGTH;
  if (get<uint32_t>(raw + 6) != 4) return LRPC_VERSION;
  if (get<uint64_t>(raw + 10) != s->pid) return LRPC_PID_MISMATCH;
  if (get<uint32_t>(raw + 18) != s->sequence) return LRPC_SEQUENCE;
  if (bodyLength > LRPC_DEFAULT_MAX_BODY) return LRPC_BAD_LENGTH;
  return readBody(s, bodyLength, timeout, reply);
}

constexpr VersionOps kV2{handshakeV2, writeHeaderV2, readReplyV2, keepSequence};
constexpr VersionOps kV4{handshakeV4, writeHeaderV4, readReplyV4, advanceSequence};
constexpr VersionOps kV5{handshakeV5, writeHeaderV5, readReplyV5, advanceSequence};

void selectVersion(LrpcSession* s, int version) {
  // Any version but 2, 3 or 4 becomes 5, so s->version always names the protocol actually spoken.
  if (version == 2 || version == 3) {
    s->ops = &kV2;
    s->headerSize = 8;
  } else if (version == 4) {
    s->ops = &kV4;
    s->headerSize = 34;
  } else {
    version = 5;
    s->ops = &kV5;
    s->headerSize = LRPC_V5_HEADER;
  }
  s->version = version;
}

// Connect on a non-blocking socket, bounded by the connect time-out. A
// listener whose backlog is full (EAGAIN) is retried until the time-out too.
int connectNonBlocking(int fd, const sockaddr_un& addr, socklen_t length, unsigned connectTimeout, char* diag,
                       size_t diagSize) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connectTimeout);
  for (;;) {
    // EINTR retries at once. EAGAIN from a non-blocking Unix-socket connect means the listener's
    // backlog is full, so the loop polls every 20 ms until the deadline.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return LRPC_CONNECT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (errno != EINPROGRESS) return LRPC_SOCKET_ERROR;
    diagnose(diag, diagSize, "connect got EINPROGRESS\n");
    // The code maps 0 from SendWait to LRPC_CONNECT_TIMEOUT and a negative value to
    // LRPC_SOCKET_ERROR.
    int rc = lrpc::SendWait(fd, connectTimeout);
    if (rc == 0) {
      diagnose(diag, diagSize, "SendWait returned 0: errno %d\n", errno);
      return LRPC_CONNECT_TIMEOUT;
    }
    if (rc < 0) {
      diagnose(diag, diagSize, "SendWait returned -1: errno %d\n", errno);
      return LRPC_SOCKET_ERROR;
    }
    return 0;
  }
}

// Connects in non-blocking mode, then makes the socket blocking again: its
// reads block in recv under the receive time-out.
int connectWithTimeout(int fd, const sockaddr_un& addr, socklen_t length, unsigned connectTimeout, char* diag,
                       size_t diagSize) {
  // Keeping the original flags means only O_NONBLOCK is added and later taken away.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return LRPC_SOCKET_ERROR;
  int rc = connectNonBlocking(fd, addr, length, connectTimeout, diag, diagSize);
  // Blocking mode is restored only on success; on failure the caller closes the socket.
  if (rc == 0 && fcntl(fd, F_SETFL, flags) != 0) rc = LRPC_SOCKET_ERROR;
  return rc;
}

// One exchange; `depth` counts nested challenge answers.
LrpcMessage* exchange(LrpcSession* s, LrpcMessage* request, unsigned timeout, int* code, int depth) {
  // Each comma expression sets *code and returns null in one statement.
  if (s == nullptr) return *code = LRPC_BAD_SESSION, nullptr;
  // The header is written into the reserve just before the body, so the reserve must hold at least
  // headerSize bytes.
  if (request == nullptr || request->state != MsgState::Finished || request->reserve < s->headerSize)
    return *code = LRPC_BAD_MESSAGE, nullptr;
  if (s->wfd < 0 || s->rfd < 0) return *code = LRPC_SOCKET_ERROR, nullptr;  // closed after a 425
  size_t bodyLength = request->length - request->reserve;
  // Checked before anything is written, so an oversized request leaves the session usable.
  if (bodyLength > s->peerMaxBody) return *code = LRPC_BAD_LENGTH, nullptr;
  // Example: a message built with LRPC_V5_HEADER bytes of reserve, on a version-2 session, starts
  // its frame 8 bytes before the body. The rest of the reserve is never sent.
  uint8_t* frame = request->buf + request->reserve - s->headerSize;
  s->ops->writeHeader(s, request, frame, static_cast<uint32_t>(bodyLength));
  // Header and body leave in one write, bounded by this call's time-out.
  if (int rc = lrpc::writeAll(s->wfd, frame, s->headerSize + bodyLength, timeout, s->socket))
    return *code = rc, nullptr;
  // A one-way request reads no reply, but on versions 4 and 5 it still moves the sequence number
  // on.
  if (request->oneWay) {
    s->ops->afterExchange(s);
    return *code = 0, nullptr;
  }
  LrpcMessage* reply = nullptr;
  int rc = s->ops->readReply(s, timeout, &reply);
  // Closing at once makes any later call fail at the descriptor check instead of reading more
  // frames from this peer.
  if (rc == LRPC_ACCESS_DENIED) closeDescriptors(s);
  if (rc != 0) return *code = rc, nullptr;
  // A body that does not parse is reported as LRPC_SOCKET_ERROR, and the sequence number stays the
  // same.
  if (!lrpcFinishReceived(reply)) {
    lrpc_msg_free(reply);
    return *code = LRPC_SOCKET_ERROR, nullptr;
  }
  uint16_t id = 0;
  lrpc_msg_id(reply, &id);
  if (id == kMsgProcessAuthChallenge2) {
    // The daemon asks us to authenticate: answer with an empty challenge message
    // under the same sequence number; its reply is the request's reply.
    lrpc_msg_free(reply);
    if (depth >= kMaxChallengeDepth) return *code = LRPC_AUTH_FAILED, nullptr;
    LrpcMessage* answer = lrpc_msg_create(kMsgProcessAuthChallenge2, s->table, LRPC_V5_HEADER, code);
    // On failure lrpc_msg_create has already set *code.
    if (answer == nullptr) return nullptr;
    if ((*code = lrpc_msg_finish(answer)) != 0) {
      lrpc_msg_free(answer);
      return nullptr;
    }
    // afterExchange was not called for the challenged request, so the answer goes out under the
    // same sequence number. The innermost successful exchange moves it on once.
    LrpcMessage* result = exchange(s, answer, timeout, code, depth + 1);
    lrpc_msg_free(answer);
    return result;
  }
  s->ops->afterExchange(s);
  *code = 0;
  return reply;
}

}  // namespace

namespace lrpc {

// Example: a disabled client (0) against peer bits 2 sees a non-zero value with bit 1 clear and
// gets LRPC_ACCESS_DENIED. Against bits 1 it gets 0 with signing off.
int clientNegotiate(int clientMode, uint16_t peerBits, bool* signingOn) {
  *signingOn = false;
  if (clientMode == LRPC_SIGN_REQUIRED) {
    if ((peerBits & 3) == 0) return LRPC_SIGNING_REFUSED;
    *signingOn = true;
  } else if (clientMode == LRPC_SIGN_ALLOWED) {
    *signingOn = (peerBits & 3) != 0;
  } else if (peerBits != 0 && (peerBits & 1) == 0) {
    return LRPC_ACCESS_DENIED;  // the peer requires signing
  }
  return 0;
}

// The mirror of clientNegotiate with the roles swapped. For the nine mode pairs the tests check,
// both sides return the same code and signing state.
int peerNegotiate(int peerMode, uint16_t clientBits, bool* signingOn) {
  *signingOn = false;
  if (peerMode == LRPC_SIGN_REQUIRED) {
    if ((clientBits & 3) == 0) return LRPC_ACCESS_DENIED;
    *signingOn = true;
  } else if (peerMode == LRPC_SIGN_ALLOWED) {
    *signingOn = (clientBits & 3) != 0;
  } else if (clientBits != 0 && (clientBits & 1) == 0) {
    return LRPC_SIGNING_REFUSED;  // the client requires signing
  }
  return 0;
}

// Fixed offsets in host byte order: flags at 30, signature at 32, status at 40 and body length at
// 44, ending at byte 48. decodeHeader reads the same offsets back.
void encodeHeader(const FrameHeader& h, uint8_t* out) {
  putU32(out, h.magic);
  putU16(out + 4, h.headerLength);
  putU32(out + 6, h.version);
  putU64(out + 10, h.pid);
  putU32(out + 18, h.sequence);
  putU64(out + 22, h.timestamp);
  putU16(out + 30, h.flags);
  putU64(out + 32, h.signature);
  putU32(out + 40, h.status);
  putU32(out + 44, h.bodyLength);
}

FrameHeader decodeHeader(const uint8_t* in) {
  FrameHeader h;
  h.magic = get<uint32_t>(in);
  h.headerLength = get<uint16_t>(in + 4);
  h.version = get<uint32_t>(in + 6);
  h.pid = get<uint64_t>(in + 10);
  h.sequence = get<uint32_t>(in + 18);
  h.timestamp = get<uint64_t>(in + 22);
  h.flags = get<uint16_t>(in + 30);
  h.signature = get<uint64_t>(in + 32);
  h.status = get<uint32_t>(in + 40);
  h.bodyLength = get<uint32_t>(in + 44);
  return h;
}

}  // namespace lrpc

LrpcSession* lrpc_open_session(const char* path, const MessageTable* table, unsigned connectTimeout,
                               unsigned timeout, char* diag, size_t diagSize, int version, int signingMode,
                               int* code) {
  // A null code is allowed; the result then goes to dummy.
  int dummy;
  if (code == nullptr) code = &dummy;
  sockaddr_un addr = {};
  // Only absolute paths are accepted, and they must fit sun_path with their terminating zero.
  if (path == nullptr || path[0] != '/' || strlen(path) >= sizeof addr.sun_path) {
    *code = LRPC_NOPATH;
    return nullptr;
  }
  auto* s = new (std::nothrow) LrpcSession;
  if (s == nullptr) {
    *code = LRPC_NOMEM;
    return nullptr;
  }
  s->table = table;
  s->signingMode = signingMode;
  s->owner.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  s->rfd = s->wfd = s->owner.get();
  selectVersion(s, version);
  if (s->rfd < 0) {
    delete s;
    *code = LRPC_NOSOCKET;
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path));
  // The address length is the two bytes before sun_path plus the path itself, without the
  // terminating zero.
  socklen_t length = static_cast<socklen_t>(strlen(path) + 2);
  int rc = connectWithTimeout(s->rfd, addr, length, connectTimeout, diag, diagSize);
  if (rc == 0) {
    // Set only now: connecting is bounded by connectTimeout, and the handshake and later reads by
    // this value.
    s->timeout = timeout;
    rc = s->ops->handshake(s);
  }
  if (rc == 0) {
    int on = 1;
    // Set only on a session whose handshake succeeded.
    setsockopt(s->rfd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    *code = 0;
    return s;
  }
  // Every failure after allocation goes through lrpc_close_session, which closes the socket and
  // frees the session.
  lrpc_close_session(s);
  *code = rc;
  return nullptr;
}

LrpcSession* lrpc_open_session(const char* path, const MessageTable* table, unsigned connectTimeout,
                               unsigned timeout, int version, int signingMode, int* code) {
  return lrpc_open_session(path, table, connectTimeout, timeout, nullptr, 0, version, signingMode, code);
}

void lrpc_close_session(LrpcSession* session) {
  if (session == nullptr) return;
  closeDescriptors(session);
  delete session;
}

LrpcMessage* lrpc_send_and_wait(LrpcSession* session, LrpcMessage* request, unsigned timeout, int* code) {
  int dummy;
  // Depth starts at 0, so kMaxChallengeDepth counts only the answers sent.
  return exchange(session, request, timeout, code != nullptr ? code : &dummy, 0);
}

// Returns false for a null session.
bool lrpc_session_signed(const LrpcSession* session) { return session != nullptr && session->signingOn; }
