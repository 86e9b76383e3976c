/*
 * Checks the AES-128-GCM code against two references: OpenSSL's EVP interface on random data, and
 * a fixed vector with a known result. Both tests compare one byte string, ciphertext followed by
 * the 16-byte tag, so an error in either part fails the same comparison. Each test skips before it
 * touches the key setup when the CPU lacks the instructions, since gcmVaesInit may run only after
 * gcmVaesAvailable returned true.
 */
#include "relay/webrtc/gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace vxrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// AES-128-GCM by OpenSSL EVP: ciphertext followed by the tag.
Bytes evpGcm(const uint8_t key[16], const uint8_t iv[12], const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv), 1);
  // A null output pointer is what marks the input as associated data; GCM needs it before any of
  // the text.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  }
  // GCM holds nothing back, so the final call writes no bytes, but the tag can be read only after
  // it.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(GcmVaes, EqualsOpenSslForEveryShapeOfInput) {
  if (!gcmVaesAvailable()) GTEST_SKIP() << "no VAES/VPCLMULQDQ on this CPU";
  uint8_t key[16], iv[12];
  RAND_bytes(key, sizeof key);
  GcmKey gk;
  gcmVaesInit(key, gk);
  struct Shape {
    size_t aad, len1, len2;
  };
  std::vector<Shape> shapes;
  // Associated data of none to several blocks; the text whole in place,
  // and split at block edges with the second part of every length around
  // the 2-, 8- and 16-block steps.
  for (size_t aad : {0u, 1u, 12u, 16u, 17u, 28u, 40u})
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 127u, 128u, 129u, 255u, 256u, 1218u, 1400u})
      shapes.push_back({aad, len, 0});
  // len1 stays a multiple of 16, as a second part requires; 144 is nine blocks, one past an
  // eight-block step.
  for (size_t len1 : {0u, 16u, 32u, 144u})
    for (size_t len2 : {1u, 14u, 16u, 100u, 128u, 1204u}) shapes.push_back({20, len1, len2});
  // 7 x 15 whole shapes and 4 x 6 split ones make 129 rounds under one key, each with a fresh IV.
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.aad) + "/" + std::to_string(s.len1) + "/" + std::to_string(s.len2));
    RAND_bytes(iv, sizeof iv);
    Bytes aad(s.aad), plain(s.len1 + s.len2);
    RAND_bytes(aad.data(), static_cast<int>(aad.size()));
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    Bytes expect = evpGcm(key, iv, aad, plain);
    // A copy, because the first part is encrypted in place.
    Bytes part1(plain.begin(), plain.begin() + static_cast<long>(s.len1));
    Bytes part2(plain.begin() + static_cast<long>(s.len1), plain.end());
    Bytes out2(s.len2);
    uint8_t tag[16];
    gcmVaesEncrypt(gk, iv, aad.data(), aad.size(), part1.data(), part1.size(), part2.data(), out2.data(), s.len2, tag);
    Bytes got = part1;
    got.insert(got.end(), out2.begin(), out2.end());
    got.insert(got.end(), tag, tag + 16);
    EXPECT_EQ(got, expect);
  }
}

// Test case 4 of the published GCM test vectors (McGrew and Viega): a
// 96-bit IV, associated data, and a text that ends in a part block.
TEST(GcmVaes, KnownAnswer) {
  if (!gcmVaesAvailable()) GTEST_SKIP() << "no VAES/VPCLMULQDQ on this CPU";
  auto hex = [](const std::string& h) {
    Bytes b;
    // Two digits make one byte, so "fe" gives 254; an odd last digit would be dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
  };
  Bytes key = hex("feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes plain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes expect = hex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091"
      "5bc94fbc3221a5db94fae95ae7121a47");
  GcmKey gk;
  gcmVaesInit(key.data(), gk);
  uint8_t tag[16];
  // With len2 zero the whole text goes through the in-place part, so `plain` holds the ciphertext
  // afterwards.
  gcmVaesEncrypt(gk, iv.data(), aad.data(), aad.size(), plain.data(), plain.size(), nullptr, nullptr, 0, tag);
  plain.insert(plain.end(), tag, tag + 16);
  EXPECT_EQ(plain, expect);
}

}  // namespace
}  // namespace vxrtc
