// Internals shared by the parts of the LRPC library: the message object,
// the version-5 frame header, socket I/O, signing and the shared keys.
#pragma once

#include <sys/types.h>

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

// ---- socket I/O (0 or a session code) ----
int writeAll(int fd, const void* data, size_t length, unsigned timeout, bool socket);
int readAll(int fd, void* data, size_t length, unsigned timeout, bool socket);
// Reads 1 to `length` bytes, waiting as readAll does: the count, or minus a
// session code. `waitFirst` waits for readiness before the first try.
ssize_t readSome(int fd, void* data, size_t length, unsigned timeout, bool socket, bool waitFirst);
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
