// AES-128 with the x86-64 AES instructions: key schedule, one block, and
// counter mode with a 32-bit big-endian block counter. These are the block
// and stream functions that OpenSSL's GCM128 mode (openssl/modes.h) drives
// on the SRTP send path, so that a packet costs four plain calls instead of
// a round through the EVP parameter machinery.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxrtc {

struct alignas(16) Aes128Key {
  uint8_t roundKeys[11][16];
};

// True when the CPU has AES-NI, PCLMULQDQ and SSE4.1 (x86-64 only).
bool aesNiAvailable();
// True when it has those and AVX2, VAES and VPCLMULQDQ, with the OS
// saving 256-bit registers.
bool vaesAvailable();

// The functions below may only be called when aesNiAvailable() is true.
void aesNiExpandKey(const uint8_t key[16], Aes128Key& out);

// Signatures of OpenSSL's block128_f and ctr128_f; `key` is an Aes128Key.
void aesNiEncryptBlock(const unsigned char in[16], unsigned char out[16], const void* key);
// Encrypts `blocks` whole blocks; the counter is the last 4 bytes of ivec
// (big-endian) and wraps modulo 2^32, as ctr128_f requires. `in` may equal
// `out`.
void aesNiCtr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                const unsigned char ivec[16]);
// The same with the VAES form allowed or not (the 128-bit form is what CPUs
// without VAES run).
void aesNiCtr32With(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                    const unsigned char ivec[16], bool vaes);

}  // namespace vxrtc
