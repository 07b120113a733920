// The daemon's end of a version-5 LRPC session over an accepted socket.
#include "lrpc/lrpc_server.h"

#include <time.h>

#include <cstring>

LrpcMessage* lrpcNewReceived(const MessageTable* table, uint32_t reserve, size_t bodyLength);
bool lrpcFinishReceived(LrpcMessage* msg);

namespace lrpc {

int serverHandshake(ServerConnection& c) {
  uint8_t request[8];
  if (int rc = readAll(c.fd, request, sizeof request, c.timeout, true)) return rc;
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
  if (int rc = readAll(c.fd, raw, sizeof raw, c.timeout, true)) return rc;
  header = decodeHeader(raw);
  headerRead = true;
  if (header.bodyLength > c.maxBody) return LRPC_BAD_LENGTH;
  LrpcMessage* msg = lrpcNewReceived(c.table, LRPC_V5_HEADER, header.bodyLength);
  if (msg == nullptr) return LRPC_NOMEM;
  const uint8_t* body = msg->buf + LRPC_V5_HEADER;
  int rc = header.bodyLength > 0 ? readAll(c.fd, msg->buf + LRPC_V5_HEADER, header.bodyLength, c.timeout, true) : 0;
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
