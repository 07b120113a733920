// Cryptographic pieces of the wire library: DES-CBC of encrypted values
// (libcrypto, opened on first use), the DES weak-key check, XXH64 frame
// signatures and the once-seeded pseudo-random generator.
#define OPENSSL_SUPPRESS_DEPRECATED
#define XXH_INLINE_ALL
#include <openssl/des.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lrpc/lrpc_internal.h"
#include "qfw/shared_library.h"

namespace lrpc {
namespace {

// The libcrypto functions DES-CBC calls: name, need.
#define LRPC_CRYPTO_FUNCTIONS(X)     \
  X(DES_set_key_checked, Required) \
  X(DES_ncbc_encrypt, Required)

struct CryptoApi {
#define LRPC_CRYPTO_POINTER(name, need) decltype(&::name) name = nullptr;
  LRPC_CRYPTO_FUNCTIONS(LRPC_CRYPTO_POINTER)
#undef LRPC_CRYPTO_POINTER
};

// libcrypto is mapped only by runs that encipher or decipher a value; it
// stays mapped to the end of the process (it keeps exit handlers of its own).
const CryptoApi* cryptoApi() {
  static const CryptoApi* api = [] () -> const CryptoApi* {
    static qfw::SharedLibrary& library = *new qfw::SharedLibrary(VX_LIBCRYPTO_SONAME, qfw::Residency::StayMapped);
    static CryptoApi bound;
    bool all = true;
#define LRPC_CRYPTO_BIND(name, need) all &= library.bind(bound.name, #name, qfw::SymbolNeed::need);
    LRPC_CRYPTO_FUNCTIONS(LRPC_CRYPTO_BIND)
#undef LRPC_CRYPTO_BIND
    return all ? &bound : nullptr;
  }();
  return api;
}

// Sets the low bit of each byte so that every byte has an odd number of ones.
void setOddParity(uint8_t key[8]) {
  for (int i = 0; i < 8; ++i) {
    uint8_t high = key[i] & 0xFE;
    key[i] = static_cast<uint8_t>(high | (__builtin_parity(high) ? 0 : 1));
  }
}

// The 4 weak and 12 semi-weak DES keys, with odd parity.
constexpr uint8_t kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// Key schedule of entry `index`, odd parity set, weak keys refused.
bool schedule(const CryptoApi& api, const Keys& keys, unsigned index, DES_key_schedule* ks) {
  if (index > 15) return false;
  DES_cblock key;
  memcpy(key, keys.des[index], 8);
  setOddParity(key);
  bool ok = api.DES_set_key_checked(&key, ks) == 0;
  secureZero(key, sizeof key);
  return ok;
}

int cbc(const Keys& keys, unsigned index, const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out,
        int direction) {
  if (length % 8 != 0) return LRPC_MSG_CRYPTO;
  const CryptoApi* api = cryptoApi();
  if (api == nullptr) return LRPC_MSG_CRYPTO;
  DES_key_schedule ks;
  if (!schedule(*api, keys, index, &ks)) {
    secureZero(&ks, sizeof ks);
    return LRPC_MSG_CRYPTO;
  }
  DES_cblock ivec;
  memcpy(ivec, iv, 8);
  api->DES_ncbc_encrypt(in, out, static_cast<long>(length), &ks, &ivec, direction);
  secureZero(&ks, sizeof ks);
  secureZero(ivec, sizeof ivec);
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

bool isWeakDesKey(const uint8_t key[8]) {
  uint8_t withParity[8];
  memcpy(withParity, key, 8);
  setOddParity(withParity);
  bool weak = false;
  for (const auto& candidate : kWeakKeys) weak |= memcmp(candidate, withParity, 8) == 0;
  secureZero(withParity, sizeof withParity);
  return weak;
}

void secureZero(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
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
