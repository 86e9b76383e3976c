// HMAC-SHA-256 and random secrets of the system's cryptography provider:
// the published known answer, and cases that the openssl command line
// computed (a CTest fixture writes them; VARNIX_CRYPTO_VECTORS names the
// file), natively and under Wine alike.
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vxshell {

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hmacSha256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // RFC 4231 case 2 and an empty key over an empty message.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, AgreesWithTheOpensslCommandLine) {
  const char* path = std::getenv("VARNIX_CRYPTO_VECTORS");
  if (!path) GTEST_SKIP() << "VARNIX_CRYPTO_VECTORS not set: no cases of the openssl command line";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, body, digest;
    if (!(fields >> key >> body >> digest)) continue;
    ++cases;
    EXPECT_EQ(hmacSha256Hex(unhex(key), unhex(body)), digest) << "key " << key << ", body of " << body.size() / 2;
  }
  EXPECT_GE(cases, 20);
}

TEST(Crypto, RandomHexIsFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string r = randomHex(16);
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(randomHex(0), "");
  EXPECT_EQ(randomHex(3000).size(), 6000u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("abc", "ABC"));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace

}  // namespace vxshell
