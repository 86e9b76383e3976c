// AES-128-GCM encryption (96-bit IV, 16-byte tag) with VAES and VPCLMULQDQ
// on 256-bit registers: the counter mode two blocks per instruction, and
// GHASH eight blocks per reduction with precomputed powers of H. Used for
// the SRTP send path where the CPU has these instructions; its output is
// checked against libsrtp2 and OpenSSL in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/webrtc/aesni.h"

namespace vxrtc {

struct alignas(32) GcmKey {
  Aes128Key aes;
  // H^16, H^15, ..., H^1 (descending) in the byte-reflected form the
  // multiplication uses.
  uint8_t powers[16][16];
  // Each power with its two halves xored into both (Karatsuba's middle
  // factor), same order.
  uint8_t folded[16][16];
};

// True when the CPU has AES-NI, PCLMULQDQ, AVX2, VAES and VPCLMULQDQ.
bool gcmVaesAvailable();

// Only when gcmVaesAvailable().
void gcmVaesInit(const uint8_t key[16], GcmKey& out);

// Encrypts `len1` bytes at p1 in place, then `len2` bytes from in2 to out2
// (the ciphertext continues: when len2 > 0, len1 must be a multiple of 16),
// over the associated data `aad`, and writes the tag.
void gcmVaesEncrypt(const GcmKey& key, const uint8_t iv[12], const uint8_t* aad, size_t aadLen, uint8_t* p1,
                    size_t len1, const uint8_t* in2, uint8_t* out2, size_t len2, uint8_t tag[16]);

}  // namespace vxrtc
