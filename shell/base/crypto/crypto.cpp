/*
 * Builds hex texts from the platform half's raw bytes and compares secrets. A failed provider
 * gives an empty text, so callers must check for it.
 */
#include "base/crypto/crypto.h"

#include <vector>

namespace vxshell {

std::string hexLower(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xaf becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  std::uint8_t digest[32];
  if (!crypto_os::hmacSha256(key, message, digest)) return "";
  return hexLower(digest, sizeof digest);
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  // Zero bytes skip the source and give an empty text too, the same as a failure.
  if (bytes != 0 && !crypto_os::randomBytes(buf.data(), buf.size())) return "";
  return hexLower(buf.data(), buf.size());
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects differences over all bytes without leaving early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace vxshell
