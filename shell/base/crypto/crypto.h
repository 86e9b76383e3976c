// Keyed hashes and random secrets: HMAC-SHA-256 and random bytes from the
// operating system's cryptography provider, written as lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vxshell {

// HMAC-SHA-256 of `message` with the bytes of `key` as the key: 64 lower-case
// hexadecimal characters, or empty when the provider fails.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// `bytes` random bytes from a cryptographically strong source, two lower-case
// hexadecimal characters each; empty when the source fails.
std::string randomHex(std::size_t bytes);

// Lower-case hex of the bytes.
std::string hexLower(const std::uint8_t* data, std::size_t size);

// True when both texts have the same length and bytes. The time taken depends
// on the length only, not on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Platform half (crypto_linux.cpp / crypto_win.cpp).
namespace crypto_os {
bool hmacSha256(std::string_view key, std::string_view message, std::uint8_t out[32]);
bool randomBytes(std::uint8_t* out, std::size_t size);
}  // namespace crypto_os

}  // namespace vxshell
