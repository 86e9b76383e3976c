#include "relay/webrtc/gcm.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace vxrtc {

#if defined(__x86_64__)

#define VX_GCM __attribute__((target("aes,sse4.1,pclmul,avx2,vaes,vpclmulqdq")))

bool gcmVaesAvailable() { return vaesAvailable(); }

namespace {

// GHASH works on bit-reflected blocks. With every block byte-reversed, a
// carry-less product of two such values is the reflected product shifted
// right by one bit; it is shifted back and reduced modulo
// x^128 + x^7 + x^2 + x + 1 (the method of Gueron and Kounavis).
VX_GCM inline __m128i reflect(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VX_GCM inline __m256i reflect2(__m256i x) {
  const __m256i mask = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                       8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(x, mask);
}

// lo, mid, hi: the three parts of an unreduced 256-bit product (mid is the
// sum of the two cross products). Sums of such parts may be reduced once.
VX_GCM inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  __m128i t3 = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  __m128i t6 = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // Shift the 256-bit value t6:t3 left by one bit.
  __m128i t7 = _mm_srli_epi32(t3, 31);
  __m128i t8 = _mm_srli_epi32(t6, 31);
  t3 = _mm_slli_epi32(t3, 1);
  t6 = _mm_slli_epi32(t6, 1);
  __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  t3 = _mm_or_si128(t3, t7);
  t6 = _mm_or_si128(t6, t8);
  t6 = _mm_or_si128(t6, t9);
  // Reduction.
  t7 = _mm_slli_epi32(t3, 31);
  t8 = _mm_slli_epi32(t3, 30);
  t9 = _mm_slli_epi32(t3, 25);
  t7 = _mm_xor_si128(t7, t8);
  t7 = _mm_xor_si128(t7, t9);
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  t3 = _mm_xor_si128(t3, t7);
  __m128i t2 = _mm_srli_epi32(t3, 1);
  __m128i t4 = _mm_srli_epi32(t3, 2);
  __m128i t5 = _mm_srli_epi32(t3, 7);
  t2 = _mm_xor_si128(t2, t4);
  t2 = _mm_xor_si128(t2, t5);
  t2 = _mm_xor_si128(t2, t8);
  t3 = _mm_xor_si128(t3, t2);
  return _mm_xor_si128(t6, t3);
}

struct Product {
  __m128i lo, mid, hi;
};

VX_GCM inline void accumulate(Product& p, __m128i a, __m128i b) {
  p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(a, b, 0x00));
  p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(a, b, 0x11));
  p.mid = _mm_xor_si128(p.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

VX_GCM inline __m128i multiply(__m128i a, __m128i b) {
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  accumulate(p, a, b);
  return reduce(p.lo, p.mid, p.hi);
}

constexpr size_t kChunk = 16;  // blocks per reduction

VX_GCM inline __m128i power(const GcmKey& k, size_t n) {  // H^n, 1 <= n <= 16
  return _mm_load_si128(reinterpret_cast<const __m128i*>(k.powers[kChunk - n]));
}

// Folds `n` whole blocks into the GHASH state x (reflected). A chunk of m
// blocks (up to 16) is reduced once: (x + b0) H^m + b1 H^(m-1) + ... +
// b(m-1) H, two blocks per 256-bit multiplication; the powers are stored
// descending so that the pair for blocks i, i+1 is one 32-byte load.
VX_GCM __m128i ghashBlocks(const GcmKey& k, __m128i x, const uint8_t* d, size_t n) {
  while (n > 0) {
    const size_t m = n < kChunk ? n : kChunk;
    const uint8_t* pw = k.powers[kChunk - m];  // H^m first
    const uint8_t* pf = k.folded[kChunk - m];
    __m256i lo = _mm256_setzero_si256(), mid = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    __m256i xin = _mm256_zextsi128_si256(x);
    size_t i = 0;
    for (; i + 2 <= m; i += 2) {
      __m256i b = reflect2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 16 * i)));
      if (i == 0) b = _mm256_xor_si256(b, xin);
      __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pw + 16 * i));
      __m256i hf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pf + 16 * i));
      // Karatsuba: the middle term from (b.lo + b.hi)(h.lo + h.hi); lo and
      // hi are added back once for the whole chunk.
      __m256i bf = _mm256_xor_si256(b, _mm256_shuffle_epi32(b, 0x4e));
      lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(b, h, 0x00));
      hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(b, h, 0x11));
      mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(bf, hf, 0x00));
    }
    mid = _mm256_xor_si256(mid, _mm256_xor_si256(lo, hi));
    Product p{_mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
              _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1)),
              _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1))};
    if (i < m) {  // an odd block at the end of the chunk: times H
      __m128i b = reflect(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16 * i)));
      if (i == 0) b = _mm_xor_si128(b, x);
      accumulate(p, b, power(k, 1));
    }
    x = reduce(p.lo, p.mid, p.hi);
    d += 16 * m;
    n -= m;
  }
  return x;
}

// Whole blocks, then the last part block padded with zeros.
VX_GCM __m128i ghash(const GcmKey& k, __m128i x, const uint8_t* d, size_t len) {
  x = ghashBlocks(k, x, d, len / 16);
  if (len % 16) {
    alignas(16) uint8_t last[16] = {0};
    memcpy(last, d + len / 16 * 16, len % 16);
    x = ghashBlocks(k, x, last, 1);
  }
  return x;
}

// One block through the AES-NI block function.
VX_GCM inline __m128i encryptBlock(const Aes128Key& key, __m128i b) {
  alignas(16) uint8_t io[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(io), b);
  aesNiEncryptBlock(io, io, &key);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(io));
}

// Counter mode from the 32-bit counter `ctr` in J0's form: in to out, len
// bytes; whole blocks by the AES-NI/VAES counter mode, a part block at the
// end with one more key block.
VX_GCM void ctr(const Aes128Key& key, const uint8_t j0[16], uint32_t ctr, const uint8_t* in, uint8_t* out, size_t len) {
  alignas(16) uint8_t block[16];
  memcpy(block, j0, 12);
  const size_t blocks = len / 16;
  const uint32_t last = ctr + static_cast<uint32_t>(blocks);
  block[12] = uint8_t(ctr >> 24), block[13] = uint8_t(ctr >> 16), block[14] = uint8_t(ctr >> 8), block[15] = uint8_t(ctr);
  if (blocks > 0) aesNiCtr32(in, out, blocks, &key, block);
  if (len % 16) {
    block[12] = uint8_t(last >> 24), block[13] = uint8_t(last >> 16), block[14] = uint8_t(last >> 8),
    block[15] = uint8_t(last);
    alignas(16) uint8_t ks[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(ks),
                    encryptBlock(key, _mm_load_si128(reinterpret_cast<const __m128i*>(block))));
    for (size_t i = blocks * 16; i < len; ++i) out[i] = in[i] ^ ks[i - blocks * 16];
  }
}

}  // namespace

VX_GCM void gcmVaesInit(const uint8_t key[16], GcmKey& out) {
  aesNiExpandKey(key, out.aes);
  __m128i h = reflect(encryptBlock(out.aes, _mm_setzero_si128()));
  __m128i p = h;
  for (size_t n = 1; n <= kChunk; ++n) {
    if (n > 1) p = multiply(p, h);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.powers[kChunk - n]), p);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.folded[kChunk - n]), _mm_xor_si128(p, _mm_shuffle_epi32(p, 0x4e)));
  }
}

VX_GCM void gcmVaesEncrypt(const GcmKey& key, const uint8_t iv[12], const uint8_t* aad, size_t aadLen, uint8_t* p1,
                           size_t len1, const uint8_t* in2, uint8_t* out2, size_t len2, uint8_t tag[16]) {
  alignas(16) uint8_t j0b[16];
  memcpy(j0b, iv, 12);
  j0b[12] = 0, j0b[13] = 0, j0b[14] = 0, j0b[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0b));
  // The payload from counter 2 on; the second part continues the first.
  ctr(key.aes, j0b, 2, p1, p1, len1);
  if (len2 > 0) ctr(key.aes, j0b, 2 + static_cast<uint32_t>(len1 / 16), in2, out2, len2);
  __m128i x = _mm_setzero_si128();
  x = ghash(key, x, aad, aadLen);
  if (len2 > 0) {
    x = ghashBlocks(key, x, p1, len1 / 16);
    x = ghash(key, x, out2, len2);
  } else {
    x = ghash(key, x, p1, len1);
  }
  const uint64_t aadBits = static_cast<uint64_t>(aadLen) * 8, textBits = static_cast<uint64_t>(len1 + len2) * 8;
  // The length block, already in reflected form.
  __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadBits), static_cast<long long>(textBits));
  x = multiply(_mm_xor_si128(x, lengths), power(key, 1));
  __m128i t = _mm_xor_si128(reflect(x), encryptBlock(key.aes, j0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
  _mm256_zeroupper();
}

#else

bool gcmVaesAvailable() { return false; }
void gcmVaesInit(const uint8_t*, GcmKey& out) { memset(&out, 0, sizeof out); }
void gcmVaesEncrypt(const GcmKey&, const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t, const uint8_t*,
                    uint8_t*, size_t, uint8_t*) {}

#endif

}  // namespace vxrtc
