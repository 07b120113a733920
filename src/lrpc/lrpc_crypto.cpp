// Cryptographic pieces of the wire library: DES-CBC of encrypted values,
// XXH64 frame signatures and the once-seeded pseudo-random generator.
#define OPENSSL_SUPPRESS_DEPRECATED
#define XXH_STATIC_LINKING_ONLY
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lrpc/lrpc_internal.h"

namespace lrpc {
namespace {

// Key schedule of entry `index`, odd parity set, weak keys refused.
bool schedule(const Keys& keys, unsigned index, DES_key_schedule* ks) {
  if (index > 15) return false;
  DES_cblock key;
  memcpy(key, keys.des[index], 8);
  DES_set_odd_parity(&key);
  bool ok = DES_set_key_checked(&key, ks) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

int cbc(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out,
        int direction) {
  if (length % 8 != 0) return LRPC_MSG_CRYPTO;
  DES_key_schedule ks;
  if (!schedule(keys, index, &ks)) {
    OPENSSL_cleanse(&ks, sizeof ks);
    return LRPC_MSG_CRYPTO;
  }
  DES_cblock ivec;
  memcpy(ivec, iv, 8);
  DES_ncbc_encrypt(in, out, static_cast<long>(length), &ks, &ivec, direction);
  OPENSSL_cleanse(&ks, sizeof ks);
  OPENSSL_cleanse(ivec, sizeof ivec);
  return 0;
}

std::once_flag seeded;

}  // namespace

int desEncrypt(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length,
               uint8_t* out) {
  return cbc(keys, index, iv, in, length, out, DES_ENCRYPT);
}

int desDecrypt(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length,
               uint8_t* out) {
  return cbc(keys, index, iv, in, length, out, DES_DECRYPT);
}

uint64_t frameSignature(const FrameHeader& h, const uint8_t* body, size_t bodyLength, uint8_t mask) {
  FrameHeader unsignedHeader = h;
  unsignedHeader.signature = 0;
  uint8_t header[LRPC_V5_HEADER];
  encodeHeader(unsignedHeader, header);
  // Key block: sequence + 1, process id, time stamp, each byte masked.
  uint8_t block[20];
  uint32_t next = h.sequence + 1;
  memcpy(block, &next, 4);
  memcpy(block + 4, &h.pid, 8);
  memcpy(block + 12, &h.timestamp, 8);
  for (uint8_t& b : block) b ^= mask;
  XXH64_state_t state;
  XXH64_reset(&state, h.sequence);
  XXH64_update(&state, header, sizeof header);
  if (bodyLength > 0) XXH64_update(&state, body, bodyLength);
  XXH64_update(&state, block, sizeof block);
  uint64_t digest = XXH64_digest(&state);
  secureZero(block, sizeof block);
  secureZero(&state, sizeof state);
  return digest;
}

void seedRandomOnce() {
  std::call_once(seeded, [] {
    auto pid = static_cast<unsigned>(getpid());
    auto tid = static_cast<unsigned>(syscall(SYS_gettid));
    srandom((pid << 16) | (tid & 0xFFFF));
  });
}

uint32_t randomWord() {
  // random() gives 31 bits; two draws fill a word.
  return (static_cast<uint32_t>(random()) << 16) ^ static_cast<uint32_t>(random());
}

}  // namespace lrpc
