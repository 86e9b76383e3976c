#include "relay/webrtc/aesni.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace vxrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Counter mode as ctr128_f defines it, block by block with OpenSSL's AES:
// the last four bytes of the IV count big-endian and wrap without carrying
// into the rest.
Bytes referenceCtr32(const uint8_t key[16], const uint8_t iv[16], const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size());
  uint32_t ctr = uint32_t(iv[12]) << 24 | uint32_t(iv[13]) << 16 | uint32_t(iv[14]) << 8 | iv[15];
  for (size_t b = 0; b < in.size() / 16; ++b, ++ctr) {
    uint8_t block[16], ks[16];
    memcpy(block, iv, 12);
    block[12] = uint8_t(ctr >> 24), block[13] = uint8_t(ctr >> 16), block[14] = uint8_t(ctr >> 8), block[15] = uint8_t(ctr);
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(c, ks, &n, block, 16), 1);
    for (int i = 0; i < 16; ++i) out[b * 16 + i] = in[b * 16 + i] ^ ks[i];
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(AesNi, CounterModeEqualsAesBlockByBlockInBothForms) {
  if (!aesNiAvailable()) GTEST_SKIP() << "no AES-NI on this CPU";
  uint8_t key[16];
  RAND_bytes(key, sizeof key);
  Aes128Key k;
  aesNiExpandKey(key, k);
  // Block counts around the 8-block and 2-block steps, and start counters
  // whose run wraps the 32-bit counter.
  for (bool vaes : {false, true})
    for (uint32_t start : {0u, 5u, 0xfffffff9u, 0xfffffffeu})
      for (size_t blocks : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 76u}) {
        SCOPED_TRACE(std::string(vaes ? "vaes " : "xmm ") + std::to_string(start) + " " + std::to_string(blocks));
        uint8_t iv[16];
        RAND_bytes(iv, 12);
        iv[12] = uint8_t(start >> 24), iv[13] = uint8_t(start >> 16), iv[14] = uint8_t(start >> 8), iv[15] = uint8_t(start);
        Bytes in(blocks * 16);
        RAND_bytes(in.data(), static_cast<int>(in.size()));
        Bytes out(in.size());
        aesNiCtr32With(in.data(), out.data(), blocks, &k, iv, vaes);
        EXPECT_EQ(out, referenceCtr32(key, iv, in));
        // In place gives the same.
        Bytes inPlace = in;
        aesNiCtr32With(inPlace.data(), inPlace.data(), blocks, &k, iv, vaes);
        EXPECT_EQ(inPlace, out);
      }
  uint8_t block[16] = {1, 2, 3}, a[16], b[16];
  aesNiEncryptBlock(block, a, &k);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_EncryptUpdate(c, b, &n, block, 16);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(Bytes(a, a + 16), Bytes(b, b + 16));
}

}  // namespace
}  // namespace vxrtc
