/*
 * Supplies the HMAC and the random bytes through OpenSSL, reporting failure as false.
 */
#include "base/crypto/crypto.h"

#include <climits>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace vxshell {

namespace crypto_os {

bool hmacSha256(std::string_view key, std::string_view message, std::uint8_t out[32]) {
  // HMAC takes the key length as an int, so a longer key is refused instead of truncated.
  if (key.size() > INT_MAX) return false;
  unsigned int length = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNone = 0;
  const unsigned char* k = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* m = reinterpret_cast<const unsigned char*>(message.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.empty() ? &kNone : m, message.size(), out,
            &length))
    return false;
  // SHA-256 fills exactly the 32 bytes of `out`.
  return length == 32;
}

bool randomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // RAND_bytes also takes an int, so large requests go in pieces of at most 1 MiB. After a
    // failure, earlier pieces are already written.
    const int chunk = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace crypto_os

}  // namespace vxshell
