/*
 * Encrypts with AES-128 on x86-64, one block at a time or in counter mode, choosing at run time
 * between 128-bit and 256-bit instructions. A raw key is expanded once by aesNiExpandKey, and the
 * encrypting functions then take the result through an untyped pointer. Counter mode runs from
 * aesNiCtr32 into aesNiCtr32With, which offers the bulk to ctr32Vaes and finishes what is left
 * with 128-bit code. The two stages share the data pointers and the block counter, so the second
 * resumes where the first stopped. On other architectures the same names exist as stubs and both
 * availability checks answer false.
 */
#include "relay/webrtc/aesni.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstring>

namespace vxrtc {

#if defined(__x86_64__)

// These attributes enable the instructions per function, so the rest of the program needs no
// special compiler flags. Running such a function on a CPU without them is an illegal instruction,
// hence the availability checks.
#define VX_AESNI __attribute__((target("aes,sse4.1,pclmul")))
#define VX_VAES __attribute__((target("aes,sse4.1,pclmul,avx2,vaes")))

// AVX2, VAES and VPCLMULQDQ from CPUID leaf 7, with the OS saving the
// 256-bit registers (XGETBV); asked directly, as not every compiler knows
// these names for __builtin_cpu_supports.
bool vaesAvailable() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
    // XGETBV itself faults unless OSXSAVE is set, so the test above has to come first.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Both bits are needed: a value of 3 (x87 and XMM only) leaves 2 after the mask and is
    // refused.
    if ((lo & 6) != 6) return false;  // XMM and YMM state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    bool avx2 = b & (1u << 5), vaes = c & (1u << 9), vpclmul = c & (1u << 10);
    return aesNiAvailable() && avx2 && vaes && vpclmul;
  }();
  return yes;
}

bool aesNiAvailable() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return yes;
}

namespace {

// Derives the next round key. The three shift-and-XOR steps turn the words (a, b, c, d) into (a,
// a^b, a^b^c, a^b^c^d), and the top word of the key generation assist is then XORed into all four.
VX_AESNI inline __m128i expandStep(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

struct Schedule {
  __m128i k[11];
};

// Uses aligned loads: `key` must point to a real Aes128Key, whose alignas(16) guarantees the
// alignment. A copy of its bytes at an odd address could fault.
VX_AESNI inline void load(const void* key, Schedule& s) {
  const auto* rk = static_cast<const Aes128Key*>(key);
  for (int i = 0; i < 11; ++i) s.k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk->roundKeys[i]));
}

// Key whitening, nine full rounds, then the last round, which AES defines without the column
// mixing and which therefore has its own instruction.
VX_AESNI inline __m128i encrypt1(__m128i b, const Schedule& s) {
  b = _mm_xor_si128(b, s.k[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, s.k[r]);
  return _mm_aesenclast_si128(b, s.k[10]);
}

// The IV with its last four bytes replaced by the big-endian counter c.
VX_AESNI inline __m128i counterBlock(__m128i iv, uint32_t c) {
  // Element 3 covers bytes 12 to 15. The swap is needed because x86 stores integers little-endian:
  // c = 1 must end in the bytes 00 00 00 01.
  return _mm_insert_epi32(iv, static_cast<int>(__builtin_bswap32(c)), 3);
}

}  // namespace

VX_AESNI void aesNiExpandKey(const uint8_t key[16], Aes128Key& out) {
  __m128i k[11];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // The round constant is an immediate operand, hence the unrolled steps.
  k[1] = expandStep(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
  k[2] = expandStep(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
  k[3] = expandStep(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
  k[4] = expandStep(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
  k[5] = expandStep(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
  k[6] = expandStep(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
  k[7] = expandStep(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
  k[8] = expandStep(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
  // The constant doubles at each step in the AES field; doubling 0x80 leaves the byte and reduces
  // to 0x1b, then 0x36.
  k[9] = expandStep(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
  k[10] = expandStep(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
  for (int i = 0; i < 11; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out.roundKeys[i]), k[i]);
}

// `in` and `out` need no alignment and may be the same buffer, since the block is read before
// anything is written.
VX_AESNI void aesNiEncryptBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
  Schedule s;
  load(key, s);
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encrypt1(b, s));
}

namespace {

// Eight blocks as four 256-bit lanes with VAES (two blocks per
// instruction), then pairs. The counter blocks are kept byte-reversed, where
// the 32-bit big-endian counter is an ordinary lane that one addition steps
// for two blocks, and reversed back per pair.
VX_VAES size_t ctr32Vaes(const unsigned char*& in, unsigned char*& out, size_t blocks, const void* key, __m128i iv,
                         uint32_t& ctr) {
  const auto* rk = static_cast<const Aes128Key*>(key);
  __m256i k[11];
#pragma GCC unroll 11
  // VAES treats each 128-bit half on its own, so both halves need the same round key.
  for (int i = 0; i < 11; ++i)
    k[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk->roundKeys[i])));
  // The shuffle also works within each half. Reversing is its own inverse, so this one mask serves
  // in both directions.
  const __m256i reverse = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                          7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i base = _mm_shuffle_epi8(iv, _mm256_castsi256_si128(reverse));
  base = _mm_insert_epi32(base, static_cast<int>(ctr), 0);
  // The lower half holds counter n and the upper half n + 1. Additions stay within 32 bits, so
  // 0xffffffff steps to 0 without a carry into the rest of the IV.
  __m256i c = _mm256_add_epi32(_mm256_broadcastsi128_si256(base), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  size_t done = 0;
  // `done` never exceeds `blocks`, so the unsigned subtraction cannot wrap.
  while (blocks - done >= 8) {
    __m256i b[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(c, reverse), k[0]);
      c = _mm256_add_epi32(c, two);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) b[i] = _mm256_aesenc_epi128(b[i], k[r]);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      b[i] = _mm256_aesenclast_epi128(b[i], k[10]);
      // Each input vector is loaded before the output at the same offset is stored, which is what
      // makes in-place use work.
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + i);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, _mm256_xor_si256(x, b[i]));
    }
    in += 128;
    out += 128;
    done += 8;
  }
  // At most three pairs remain here. For 15 blocks, the loop above does 8 and this one 6, leaving
  // one block to the caller.
  while (blocks - done >= 2) {
    __m256i b = _mm256_xor_si256(_mm256_shuffle_epi8(c, reverse), k[0]);
    c = _mm256_add_epi32(c, two);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) b = _mm256_aesenc_epi128(b, k[r]);
    b = _mm256_aesenclast_epi128(b, k[10]);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(x, b));
    in += 32;
    out += 32;
    done += 2;
  }
  // Together with the advanced `in` and `out`, this lets the caller continue at the next block.
  ctr += static_cast<uint32_t>(done);
  // Clears the upper register halves, as the 128-bit code that follows could otherwise run slower
  // on some CPUs.
  _mm256_zeroupper();
  return done;
}

}  // namespace

VX_AESNI void aesNiCtr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                         const unsigned char ivec[16]) {
  aesNiCtr32With(in, out, blocks, key, ivec, vaesAvailable());
}

// `vaes` is only a permission: the CPU is still asked, so passing true without VAES falls back to
// the 128-bit form. Zero blocks write nothing.
VX_AESNI void aesNiCtr32With(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                             const unsigned char ivec[16], bool vaes) {
  Schedule s;
  load(key, s);
  const __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivec));
  // Kept in host byte order so that ordinary addition steps it; counterBlock swaps it back.
  uint32_t ctr = __builtin_bswap32(static_cast<uint32_t>(_mm_extract_epi32(iv, 3)));
  // ctr32Vaes handles an even number of blocks, so at most one is left afterwards: of 17 it does
  // 16, and the single-block loop does the last.
  if (blocks >= 2 && vaes && vaesAvailable()) blocks -= ctr32Vaes(in, out, blocks, key, iv, ctr);
  // Eight blocks at a time keep the AES units busy (each aesenc has a
  // latency of several cycles and a throughput of one or two per cycle).
  while (blocks >= 8) {
    __m128i b[8];
    // Unrolled, so that the eight blocks stay in registers.
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(counterBlock(iv, ctr + static_cast<uint32_t>(i)), s.k[0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r)
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], s.k[r]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      b[i] = _mm_aesenclast_si128(b[i], s.k[10]);
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, _mm_xor_si128(x, b[i]));
    }
    // Unsigned arithmetic gives the required wrap: from 0xfffffff9 the eighth block uses counter
    // 0, and the next group starts at 1.
    ctr += 8;
    in += 128;
    out += 128;
    blocks -= 8;
  }
  while (blocks > 0) {
    // The encrypted counter block is the keystream, so the same call also decrypts.
    __m128i k = encrypt1(counterBlock(iv, ctr), s);
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(x, k));
    ++ctr;
    in += 16;
    out += 16;
    --blocks;
  }
}

#else

// With both checks false, the header's precondition rules out calling the functions below; they
// are here so that callers compile and link on every architecture.
bool aesNiAvailable() { return false; }
bool vaesAvailable() { return false; }
void aesNiExpandKey(const uint8_t*, Aes128Key& out) { memset(&out, 0, sizeof out); }
void aesNiEncryptBlock(const unsigned char*, unsigned char*, const void*) {}
void aesNiCtr32(const unsigned char*, unsigned char*, size_t, const void*, const unsigned char*) {}
void aesNiCtr32With(const unsigned char*, unsigned char*, size_t, const void*, const unsigned char*, bool) {}

#endif

}  // namespace vxrtc
