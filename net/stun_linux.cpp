// The keyed hashes and random bytes of the STUN codec from OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "net/stun.h"

namespace vxnet::stun::stun_os {

bool hmacSha1(const std::string& key, const uint8_t* data, size_t len, uint8_t out[20]) {
  unsigned int outLen = 20;
  return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out, &outLen) != nullptr &&
         outLen == 20;
}

bool md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) == 1 && n == 16;
}

bool randomBytes(uint8_t* out, size_t len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

}  // namespace vxnet::stun::stun_os
