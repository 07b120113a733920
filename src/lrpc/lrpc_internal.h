// Internals shared by the parts of the LRPC library: the message object,
// the version-5 frame header, socket I/O, signing and the shared keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lrpc/lrpc.h"

enum class MsgState { Building, Finished, Broken };
enum class ListKind { None, StringSet, KvSet };

struct LrpcMessage {
  MsgState state = MsgState::Building;
  const MessageTable* table = nullptr;
  bool sensitive = false;
  bool oneWay = false;
  uint32_t reserve = 0;
  uint8_t* buf = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  ListKind list = ListKind::None;
  size_t listCountPos = 0;
  uint32_t listCount = 0;
  size_t cursor = 0;  // read position of a finished message
};

// A message of `reserve` header bytes and a zeroed body of `bodyLength` bytes
// for a frame being read; null when out of memory.
LrpcMessage* lrpcNewReceived(const MessageTable* table, uint32_t reserve, size_t bodyLength);
// Validates the body read into a received message and makes it finished.
bool lrpcFinishReceived(LrpcMessage* msg);

namespace lrpc {

// The 48-byte header of version 5, in host order.
struct FrameHeader {
  uint32_t magic = LRPC_MAGIC;
  uint16_t headerLength = LRPC_V5_HEADER;
  uint32_t version = 5;
  uint64_t pid = 0;
  uint32_t sequence = 0;
  uint64_t timestamp = 0;
  uint16_t flags = 0;
  uint64_t signature = 0;
  uint32_t status = 0;
  uint32_t bodyLength = 0;
};
inline constexpr uint16_t kFlagSigned = 1;
inline constexpr uint16_t kFlagOneWay = 2;

void encodeHeader(const FrameHeader& h, uint8_t* out);
FrameHeader decodeHeader(const uint8_t* in);

// ---- socket I/O ----
// The reads and writes answer as every helper of the library does: 0 or a
// positive LRPC code, a count read coming back through an out-parameter.
// The two steps below them that only wrap system calls (the receive
// time-out, receiveBefore) answer -errno, as the kernel's calls do.
using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The receive time-out (SO_RCVTIMEO) last set on one socket, so that reads
// waiting as long as the one before set it only once.
class ReceiveTimeout {
 public:
  // Gives the socket a receive time-out of `ms` milliseconds (0: none) unless
  // it has it already; 0 or -errno.
  [[nodiscard]] int set(int fd, long long ms);

 private:
  long long ms_ = -1;  // not known
};

// Receives 1 to `length` bytes from a socket before `deadline` (kNoDeadline:
// without limit), blocking in recv itself under the receive time-out; a
// socket in non-blocking mode is waited for with poll. The count, 0 at the end
// of the stream, or -errno (-EAGAIN when the deadline came first).
ssize_t receiveBefore(int fd, void* data, size_t length, Clock::time_point deadline, ReceiveTimeout& timeout);

int writeAll(int fd, const void* data, size_t length, unsigned timeout, bool socket);
// `receiveTimeout` holds what the socket's receive time-out is; the overload
// without it sets the time-out once per call.
int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket, ReceiveTimeout& receiveTimeout);
int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket);
// Reads 1 to `length` bytes into `data`, their count into `*got`, waiting as readAll does.
int readSome(int fd, void* data, size_t length, unsigned timeout, bool socket, ReceiveTimeout& receiveTimeout,
             size_t* got);
// poll for writability / readability: 1 ready, 0 time-out, -1 failure (errno 0 for an error event).
int SendWait(int fd, unsigned timeout);
int RecvWait(int fd, unsigned timeout);

// ---- shared keys ----
struct Keys {
  uint8_t des[16][8];
  uint8_t mask;
};
// The loaded keys, reading the key file on first need; null with the reason kept when unusable.
std::shared_ptr<const Keys> currentKeys();

// ---- signing ----
// XXH64 over header (signature zeroed), body and the masked key block.
uint64_t frameSignature(const FrameHeader& h, const uint8_t* body, size_t bodyLength, uint8_t mask);

// ---- client/server signing negotiation ----
// Client side: the code (0, 425, 426) and whether signing is on.
int clientNegotiate(int clientMode, uint16_t peerBits, bool* signingOn);
// Peer side: the status to answer (0, 425, 426) and whether signing is on.
int peerNegotiate(int peerMode, uint16_t clientBits, bool* signingOn);

// ---- pseudo-random generator, seeded once per process ----
void seedRandomOnce();
uint32_t randomWord();

// ---- DES-CBC of encrypted values (suite 1) ----
// Enciphers plain (zero-padded to whole blocks) with key `index`; 0 or 206.
int desEncrypt(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length,
               uint8_t* out);
int desDecrypt(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length,
               uint8_t* out);

// True for the weak and semi-weak DES keys (parity bits ignored).
bool isWeakDesKey(const uint8_t key[8]);

// Clears memory in a way the compiler cannot drop.
void secureZero(void* p, size_t n);

}  // namespace lrpc
