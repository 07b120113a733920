// The daemon's end of a version-5 LRPC session over an accepted socket.
#include "lrpc/lrpc_server.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace lrpc {
namespace {

Clock::time_point deadlineAfter(unsigned seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Reads 1 to `length` bytes that arrive before `deadline`, their count into
// `*got`. A client that sends one byte now and then cannot keep a frame open
// past the deadline.
int readSome(ServerConnection& c, uint8_t* p, size_t length, Clock::time_point deadline, size_t* got) {
  ssize_t n = receiveBefore(c.fd, p, length, deadline, c.receiveTimeout);
  if (n > 0) return *got = static_cast<size_t>(n), 0;
  if (n == 0) return LRPC_CLOSED;
  if (n == -EAGAIN || n == -EWOULDBLOCK) return LRPC_TIMEOUT;
  return n == -EPIPE || n == -ECONNRESET ? LRPC_CLOSED : LRPC_SOCKET_ERROR;
}

int readBefore(ServerConnection& c, uint8_t* p, size_t length, Clock::time_point deadline) {
  while (length > 0) {
    size_t got = 0;
    if (int rc = readSome(c, p, length, deadline, &got)) return rc;
    p += got;
    length -= got;
  }
  return 0;
}

// The socket reads of a request frame, through the connection's read-ahead.
auto frameReader(ServerConnection& c, Clock::time_point deadline) {
  return [&c, deadline](uint8_t* p, size_t max, size_t* got) { return readSome(c, p, max, deadline, got); };
}

// Moves the message's buffer to one of `capacity` bytes; the old one is
// wiped, as a request may carry secrets.
bool growBuffer(LrpcMessage* msg, size_t capacity) {
  auto* bigger = static_cast<uint8_t*>(malloc(capacity));
  if (bigger == nullptr) return false;
  memcpy(bigger, msg->buf, msg->length);
  secureZero(msg->buf, msg->capacity);
  free(msg->buf);
  msg->buf = bigger;
  msg->capacity = capacity;
  return true;
}

// Reads the body into `msg` behind its header reserve, doubling the buffer
// only when what has arrived fills it.
int readBody(ServerConnection& c, LrpcMessage* msg, size_t bodyLength, Clock::time_point deadline) {
  constexpr size_t kFirstChunk = 4096;
  const size_t total = msg->reserve + bodyLength;
  while (msg->length < total) {
    if (msg->length == msg->capacity &&
        !growBuffer(msg, std::min(total, std::max(msg->capacity * 2, msg->reserve + kFirstChunk))))
      return LRPC_NOMEM;
    size_t got = 0;
    if (int rc = c.ahead.readSome(msg->buf + msg->length, msg->capacity - msg->length, &got,
                                  frameReader(c, deadline)))
      return rc;
    msg->length += got;
  }
  return 0;
}

}  // namespace

// The handshake is read byte-exact, around the read-ahead: a refused one ends
// the session, and nothing behind it is taken from the socket.
int serverHandshake(ServerConnection& c) {
  uint8_t request[8];
  if (int rc = readBefore(c, request, sizeof request, deadlineAfter(c.timeout))) return rc;
  uint32_t version;
  uint16_t length, clientBits;
  memcpy(&version, request, 4);
  memcpy(&length, request + 4, 2);
  memcpy(&clientBits, request + 6, 2);
  uint32_t accepted = version == 5 ? 1 : 0;
  uint32_t status = 0;
  if (length != 8) {
    status = LRPC_BAD_LENGTH;
  } else {
    status = static_cast<uint32_t>(peerNegotiate(c.ownMode, clientBits, &c.signingOn));
  }
  if (status == 0 && c.signingOn && !c.keys) status = LRPC_ACCESS_DENIED;
  uint8_t reply[16];
  uint16_t replyLength = 16, ownBits = static_cast<uint16_t>(c.ownMode);
  memcpy(reply, &accepted, 4);
  memcpy(reply + 4, &c.maxBody, 4);
  memcpy(reply + 8, &replyLength, 2);
  memcpy(reply + 10, &status, 4);
  memcpy(reply + 14, &ownBits, 2);
  if (int rc = writeAll(c.fd, reply, sizeof reply, c.timeout, true)) return rc;
  if (accepted != 1) return LRPC_PROTOCOL;
  return static_cast<int>(status);
}

int serverReadRequest(ServerConnection& c, FrameHeader& header, bool& headerRead, LrpcMessage** request) {
  headerRead = false;
  uint8_t raw[LRPC_V5_HEADER];
  const Clock::time_point deadline = deadlineAfter(c.timeout);
  if (int rc = c.ahead.readAll(raw, sizeof raw, frameReader(c, deadline))) return rc;
  header = decodeHeader(raw);
  headerRead = true;
  if (header.bodyLength > c.maxBody) return LRPC_BAD_LENGTH;
  LrpcMessage* msg = lrpcNewReceived(c.table, LRPC_V5_HEADER, 0);
  if (msg == nullptr) return LRPC_NOMEM;
  int rc = readBody(c, msg, header.bodyLength, deadline);
  const uint8_t* body = msg->buf + LRPC_V5_HEADER;
  if (rc == 0) {
    if (header.flags & kFlagSigned) {
      if (!c.keys || frameSignature(header, body, header.bodyLength, c.keys->mask) != header.signature)
        rc = LRPC_ACCESS_DENIED;
    } else if (c.signingOn) {
      rc = LRPC_ACCESS_DENIED;
    }
  }
  if (rc == 0) {
    if (header.magic != LRPC_MAGIC) rc = LRPC_BAD_MAGIC;
    else if (header.headerLength != LRPC_V5_HEADER) rc = LRPC_BAD_HEADER_LENGTH;
    else if (header.version != 5) rc = LRPC_VERSION;
    else if (header.bodyLength == 0) rc = LRPC_BAD_LENGTH;
    else if (!lrpcFinishReceived(msg)) rc = LRPC_SOCKET_ERROR;
  }
  if (rc != 0) {
    lrpc_msg_free(msg);
    return rc;
  }
  *request = msg;
  return 0;
}

int serverSendReply(ServerConnection& c, const FrameHeader& request, LrpcMessage* reply, uint32_t status) {
  uint8_t empty[LRPC_V5_HEADER];
  uint8_t* frame = empty;
  size_t bodyLength = 0;
  if (reply != nullptr) {
    if (reply->state != MsgState::Finished || reply->reserve < LRPC_V5_HEADER) return LRPC_BAD_MESSAGE;
    frame = reply->buf + reply->reserve - LRPC_V5_HEADER;
    bodyLength = reply->length - reply->reserve;
  }
  FrameHeader h;
  h.pid = request.pid;
  h.sequence = request.sequence;
  h.timestamp = static_cast<uint64_t>(time(nullptr));
  h.status = status;
  h.bodyLength = static_cast<uint32_t>(bodyLength);
  if (c.signingOn && c.keys) {
    h.flags |= kFlagSigned;
    h.signature = frameSignature(h, frame + LRPC_V5_HEADER, bodyLength, c.keys->mask);
  }
  encodeHeader(h, frame);
  return writeAll(c.fd, frame, LRPC_V5_HEADER + bodyLength, c.timeout, true);
}

}  // namespace lrpc
