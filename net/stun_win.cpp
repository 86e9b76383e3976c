// The keyed hashes and random bytes of the STUN codec from BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include "net/stun.h"

namespace vxnet::stun::stun_os {
namespace {

bool ok(NTSTATUS s) { return s >= 0; }

// One algorithm handle per kind for the process (BCrypt handles may be used
// from several threads at once).
BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags))) return nullptr;
  return h;
}

bool digest(BCRYPT_ALG_HANDLE alg, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t* out,
            ULONG outLen) {
  if (!alg || len > 0xFFFFFFFFu || keyLen > 0xFFFFFFFFu) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!ok(BCryptCreateHash(alg, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(keyLen), 0)))
    return false;
  bool good = ok(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(len), 0)) &&
              ok(BCryptFinishHash(hash, out, outLen, 0));
  BCryptDestroyHash(hash);
  return good;
}

}  // namespace

bool hmacSha1(const std::string& key, const uint8_t* data, size_t len, uint8_t out[20]) {
  static BCRYPT_ALG_HANDLE alg = provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // BCrypt takes no empty HMAC key as such: a single zero byte is the same
  // key once padded to the block size.
  static const uint8_t zero = 0;
  const uint8_t* k = key.empty() ? &zero : reinterpret_cast<const uint8_t*>(key.data());
  return digest(alg, k, key.empty() ? 1 : key.size(), data, len, out, 20);
}

bool md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  static BCRYPT_ALG_HANDLE alg = provider(BCRYPT_MD5_ALGORITHM, 0);
  return digest(alg, nullptr, 0, data, len, out, 16);
}

bool randomBytes(uint8_t* out, size_t len) {
  return len <= 0xFFFFFFFFu &&
         ok(BCryptGenRandom(nullptr, out, static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace vxnet::stun::stun_os
