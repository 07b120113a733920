// The daemon's end of a version-5 LRPC session: the handshake answer with
// signing negotiation, reading and checking request frames, sending replies.
#pragma once

#include <cstdint>
#include <memory>

#include "lrpc/lrpc_internal.h"
#include "lrpc/read_ahead.h"

namespace lrpc {

struct ServerConnection {
  int fd = -1;                       // accepted socket, owned by the caller
  const MessageTable* table = nullptr;
  int ownMode = LRPC_SIGN_DISABLED;
  uint32_t maxBody = LRPC_DEFAULT_MAX_BODY;
  unsigned timeout = 10;             // seconds a frame (or the handshake) may take once started
  bool signingOn = false;            // negotiated in the handshake
  std::shared_ptr<const Keys> keys;  // needed when signing is on
  ReadAhead ahead;                   // request bytes read from fd and not yet used
  ReceiveTimeout receiveTimeout;     // what fd's receive time-out is, set while reading
};

// Whether bytes of the next request are already buffered: a caller that waits
// for the socket to become readable before reading a request must not wait then.
inline bool serverHasBufferedRequest(const ServerConnection& c) { return c.ahead.buffered() > 0; }

// Reads the client's 8 bytes (within the time-out) and answers with the 16-byte reply. Returns 0
// when the session may go on, else the status sent (or an I/O code).
int serverHandshake(ServerConnection& c);

// Reads one request frame and checks it as the client checks replies:
// signature, magic, header length, version, length, body. The whole frame
// must arrive within the time-out, and the body's memory grows with the
// bytes that arrive, never ahead of them to the announced length. On a code
// other than 0 `header` holds what was read (when `headerRead` is set) so an
// error reply can still name the request's process id and sequence number.
int serverReadRequest(ServerConnection& c, FrameHeader& header, bool& headerRead, LrpcMessage** request);

// Sends a reply to `request`: same process id and sequence number, `status`,
// and the finished `reply` (null sends an empty body). Signed when signing is on.
int serverSendReply(ServerConnection& c, const FrameHeader& request, LrpcMessage* reply, uint32_t status);

}  // namespace lrpc
