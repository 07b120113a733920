// The tool's own DES weak-key check against libcrypto's, and DES-CBC through
// the run-time loaded library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <random>

#include "lrpc/lrpc_internal.h"

namespace {

bool libraryCallsItWeak(const uint8_t key[8]) {
  DES_cblock block;
  memcpy(block, key, 8);
  DES_set_odd_parity(&block);
  return DES_is_weak_key(&block) != 0;
}

TEST(LrpcCrypto, WeakKeyCheckAgreesWithLibcrypto) {
  // Every weak and semi-weak key has the form a b a b c d c d over these
  // bytes; all 256 such keys, with and without parity bits, cover the table
  // and its near misses. Random keys cover the ordinary case.
  const uint8_t firstHalf[] = {0x01, 0xFE, 0x1F, 0xE0}, secondHalf[] = {0x01, 0xFE, 0x0E, 0xF1};
  int weak = 0;
  for (int i = 0; i < 256 * 2; ++i) {
    uint8_t a = firstHalf[i & 3], b = firstHalf[(i >> 2) & 3], c = secondHalf[(i >> 4) & 3],
            d = secondHalf[(i >> 6) & 3], flip = static_cast<uint8_t>(i >> 8);
    uint8_t key[8] = {a, b, a, b, c, d, c, d};
    for (auto& byte : key) byte ^= flip;
    EXPECT_EQ(lrpc::isWeakDesKey(key), libraryCallsItWeak(key)) << i;
    weak += libraryCallsItWeak(key);
  }
  EXPECT_EQ(weak, 2 * 16);
  std::mt19937_64 random(7);
  for (int i = 0; i < 10000; ++i) {
    uint64_t word = random();
    uint8_t key[8];
    memcpy(key, &word, 8);
    ASSERT_EQ(lrpc::isWeakDesKey(key), libraryCallsItWeak(key)) << std::hex << word;
  }
}

TEST(LrpcCrypto, CipherRoundTripsThroughTheLoadedLibrary) {
  lrpc::Keys keys{};
  for (int k = 0; k < 16; ++k)
    for (int b = 0; b < 8; ++b) keys.des[k][b] = static_cast<uint8_t>(0x13 * k + 0x31 * b + 1);
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const char plain[17] = "sixteen bytes!!!";
  uint8_t cipher[16], back[16];
  ASSERT_EQ(lrpc::desEncrypt(keys, 3, iv, reinterpret_cast<const uint8_t*>(plain), 16, cipher), 0);
  EXPECT_NE(memcmp(cipher, plain, 16), 0);
  ASSERT_EQ(lrpc::desDecrypt(keys, 3, iv, cipher, 16, back), 0);
  EXPECT_EQ(memcmp(back, plain, 16), 0);
  EXPECT_EQ(lrpc::desEncrypt(keys, 3, iv, back, 15, cipher), LRPC_MSG_CRYPTO);
  EXPECT_EQ(lrpc::desEncrypt(keys, 16, iv, back, 16, cipher), LRPC_MSG_CRYPTO);
}

}  // namespace
