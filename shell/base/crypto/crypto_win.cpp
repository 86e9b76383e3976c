/*
 * Computes HMAC-SHA-256 and fills buffers with random bytes through Windows BCrypt. hmacSha256
 * borrows the one provider of the process, creates a hash object for the call, feeds it the
 * message in chunks and destroys it whether or not a step failed. Both functions report failure by
 * returning false, after which the output buffer holds nothing usable.
 */
#include "base/crypto/crypto.h"

#include <windows.h>
#include <bcrypt.h>

namespace vxshell {

namespace crypto_os {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// The HMAC-SHA-256 provider, opened once for the process (BCrypt handles may
// be shared between threads).
BCRYPT_ALG_HANDLE hmacProvider() {
  // A failed open is kept as well: the static is initialised once, so later calls get the same
  // null without another attempt.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return h;
  }();
  return provider;
}

}  // namespace

bool hmacSha256(std::string_view key, std::string_view message, std::uint8_t out[32]) {
  BCRYPT_ALG_HANDLE provider = hmacProvider();
  if (!provider || key.size() > 0xFFFFFFFFu) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR none = 0;
  // An empty view may have a null data pointer, so an empty key is passed as the address of a real
  // byte with length 0.
  PUCHAR k = key.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!ok(BCryptCreateHash(provider, &hash, nullptr, 0, k, static_cast<ULONG>(key.size()), 0))) return false;
  bool good = true;
  const char* at = message.data();
  std::size_t left = message.size();
  while (good && left > 0) {
    const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
    good = ok(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(at)), chunk, 0));
    at += chunk;
    left -= chunk;
  }
  good = good && ok(BCryptFinishHash(hash, out, 32, 0));
  BCryptDestroyHash(hash);
  return good;
}

bool randomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = size > (1u << 20) ? (1u << 20) : static_cast<ULONG>(size);
    if (!ok(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace crypto_os

}  // namespace vxshell
