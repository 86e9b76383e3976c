/*
 * Tests the STUN codec against the RFC 5769 sample messages, against messages it builds itself and
 * against deliberately damaged input. The samples are shared constants, so a test that needs to
 * alter one works on its own copy. Structure, fingerprint and integrity are asserted separately,
 * because parse can succeed on a message whose CRC is wrong and does not look at the MAC at all.
 */
#include "net/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace vxnet::stun {
namespace {

// RFC 5769 sample messages.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The attributes start at these offsets: SOFTWARE 20, PRIORITY 40, ICE-CONTROLLED 48, USERNAME 60,
// MESSAGE-INTEGRITY 76 and FINGERPRINT 100. The malformed-message test edits bytes by these
// positions, so the layout must not shift.
const std::vector<uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// SOFTWARE is 11 bytes long from offset 24, so byte 35 is its one padding byte, here a space.
// XOR-MAPPED-ADDRESS follows at 36 and MESSAGE-INTEGRITY at 48.
const std::vector<uint8_t> kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const std::vector<uint8_t> kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

TEST(Stun, Rfc5769SampleRequest) {
  auto m = parse(kSampleRequest.data(), kSampleRequest.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kBindingRequest);
  ASSERT_TRUE(m->username);
  // The wire value is padded with three spaces to 12 bytes; a result of nine characters shows that
  // padding is left out.
  EXPECT_EQ(*m->username, "evtj:h6vY");
  // Comparing the optional with a plain value also fails when the attribute is absent, so no
  // separate presence check is needed.
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->iceControlled, 0x932ff9b151263b36ull);
  EXPECT_TRUE(m->hasFingerprint);
  EXPECT_TRUE(m->fingerprintOk);
  EXPECT_TRUE(checkIntegrity(kSampleRequest.data(), kSampleRequest.size(), *m, kPassword));
  // The key differs in its last character only, which shows that the check above does not pass for
  // just any key.
  EXPECT_FALSE(checkIntegrity(kSampleRequest.data(), kSampleRequest.size(), *m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(Stun, Rfc5769SampleResponses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* address;
  } cases[] = {{&kSampleIpv4Response, "192.0.2.1:32853"},
               {&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto m = parse(c.bytes->data(), c.bytes->size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_TRUE(m->fingerprintOk);
    EXPECT_TRUE(checkIntegrity(c.bytes->data(), c.bytes->size(), *m, kPassword));
    ASSERT_TRUE(m->xorMappedAddress);
    EXPECT_EQ(m->xorMappedAddress->toString(), c.address);
  }
}

TEST(Stun, Rfc5769SampleRequestWithLongTermAuthentication) {
  // USERNAME (a Japanese name in UTF-8), NONCE, REALM and MESSAGE-INTEGRITY
  // with the long-term key; no FINGERPRINT.
  const std::vector<uint8_t> sample = {
      0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
      0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
      0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
      0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
      0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
      0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
      0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};
  // Nothing follows MESSAGE-INTEGRITY at offset 92, so the length to be hashed, 92 + 24 - 20 = 96,
  // is already the 0x60 in the header.
  auto m = parse(sample.data(), sample.size());
  ASSERT_TRUE(m);
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->username, user);
  EXPECT_EQ(m->realm, "example.org");
  EXPECT_EQ(m->nonce, "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_FALSE(m->hasFingerprint);
  EXPECT_TRUE(checkIntegrity(sample.data(), sample.size(), *m, longTermKey(user, "example.org", "TheMatrIX")));
  // Only the case of the last two password letters changes, and the derived key must no longer
  // match.
  EXPECT_FALSE(checkIntegrity(sample.data(), sample.size(), *m, longTermKey(user, "example.org", "TheMatrix")));
}

TEST(Stun, BuiltResponseMatchesTheSampleUpToPaddingBytes) {
  // The sample pads SOFTWARE with a space; we pad with zero. Everything
  // else, the MESSAGE-INTEGRITY and FINGERPRINT included, must agree once
  // the padding byte is the same.
  TransactionId tx;
  // Header bytes 8 to 19 are the transaction id; reusing it lets the built header match the
  // sample's.
  std::copy(kSampleIpv4Response.begin() + 8, kSampleIpv4Response.begin() + 20, tx.begin());
  auto mapped = vxnet::SockAddr::parse("192.0.2.1", 32853);
  auto sample = kSampleIpv4Response;
  sample[35] = 0x00;
  // Zeroing the padding byte breaks the sample's CRC, yet the message still parses, since parse
  // only reports that in fingerprintOk.
  auto m = parse(sample.data(), sample.size());
  ASSERT_TRUE(m);
  auto built = Builder(kBindingSuccess, tx).software("test vector").xorMappedAddress(*mapped).finish(&kPassword);
  // Equal sizes must be established before the prefix comparison below. Its 48 bytes are the
  // header (20), SOFTWARE with padding (16) and XOR-MAPPED-ADDRESS (12), which is everything ahead
  // of MESSAGE-INTEGRITY.
  ASSERT_EQ(built.size(), sample.size());
  // The integrity and fingerprint differ from the sample's because the
  // padding byte is covered; so compare the structure and our own checks.
  EXPECT_TRUE(std::equal(built.begin(), built.begin() + 48, sample.begin()));
  auto b = parse(built.data(), built.size());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->fingerprintOk);
  EXPECT_TRUE(checkIntegrity(built.data(), built.size(), *b, kPassword));
}

TEST(Stun, BindingSuccessCarriesTheSenderAddress) {
  // A dual-stack socket reports an IPv4 viewer as ::ffff:a.b.c.d: the viewer
  // still gets an IPv4 XOR-MAPPED-ADDRESS.
  struct Case {
    const char* ip;
    uint8_t family;
    uint16_t length;
    const char* text;
  } cases[] = {
      {"10.1.2.3", 1, 8, "10.1.2.3:50000"},
      {"::ffff:10.1.2.3", 1, 8, "10.1.2.3:50000"},
      {"2001:db8::7", 2, 20, "[2001:db8::7]:50000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto from = vxnet::SockAddr::parse(c.ip, 50000);
    ASSERT_TRUE(from);
    // A fresh id for each row means the IPv6 address is masked differently on each run, so encoder
    // and decoder have to agree on the mask.
    auto tx = randomTransactionId();
    auto r = bindingSuccess(tx, *from, "localpassword1234567890");
    // The address is the first attribute.
    ASSERT_GE(r.size(), 28u);
    // Past the 20-byte header come the type at 20, the length at 22 and the value at 24, whose
    // second byte, at 25, is the family.
    EXPECT_EQ(r[20] << 8 | r[21], kAttrXorMappedAddress);
    EXPECT_EQ(r[22] << 8 | r[23], c.length);
    EXPECT_EQ(r[25], c.family);
    auto m = parse(r.data(), r.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transactionId, tx);
    ASSERT_TRUE(m->xorMappedAddress);
    // For the ::ffff: row this requires the decoded IPv4 address to compare equal to the mapped
    // form it was parsed from.
    EXPECT_EQ(*m->xorMappedAddress, *from);
    EXPECT_EQ(m->xorMappedAddress->toString(), c.text);
    EXPECT_TRUE(m->fingerprintOk);
    EXPECT_TRUE(checkIntegrity(r.data(), r.size(), *m, "localpassword1234567890"));
  }
}

TEST(Stun, MalformedMessagesAreRejected) {
  auto good = kSampleRequest;
  struct Case {
    const char* name;
    // Each mutation aims at one check in parse. The oversized USERNAME claims 64 bytes where 44
    // remain, and the extra attribute after FINGERPRINT also raises the header length by 4, so
    // that the size check passes and the ordering rule is what rejects it.
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool parses;
    // This is compared only when the message parses; in the rejected rows it has no effect.
    bool fingerprintOk;
  } cases[] = {
      {"truncated", [](auto& b) { b.resize(b.size() - 4); }, false, false},
      {"length not a multiple of 4", [](auto& b) { b[3] = 0x57; }, false, false},
      {"attribute longer than message", [](auto& b) { b[62] = 0x00, b[63] = 0x40; }, false, false},
      {"wrong magic cookie", [](auto& b) { b[4] = 0; }, false, false},
      {"first bits not zero", [](auto& b) { b[0] = 0x40; }, false, false},
      {"bit flipped in body", [](auto& b) { b[30] ^= 1; }, true, false},
      {"attribute after fingerprint", [](auto& b) { b.insert(b.end(), {0, 0x25, 0, 0}); b[3] += 4; }, false, false},
      {"integrity of wrong length", [](auto& b) { b[79] = 0x10; }, false, false},
      // SOFTWARE made an ERROR-CODE; its number (the fourth byte) is 0 to 99.
      {"error code", [](auto& b) { b[20] = 0, b[21] = 0x09, b[27] = 99; }, true, false},
      {"error code number above 99", [](auto& b) { b[20] = 0, b[21] = 0x09, b[27] = 100; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row damages a fresh copy, so mutations do not add up.
    auto b = good;
    c.mutate(b);
    auto m = parse(b.data(), b.size());
    EXPECT_EQ(m.has_value(), c.parses);
    if (m) {
      EXPECT_EQ(m->fingerprintOk, c.fingerprintOk);
    }
  }
  // Short or empty input.
  EXPECT_FALSE(parse(good.data(), 0));
  // 19 bytes is one short of a header, so the size test has to refuse it before the cookie is
  // looked at.
  EXPECT_FALSE(parse(good.data(), 19));
}

TEST(Stun, TheFirstMappingAttributeWins) {
  // MAPPED-ADDRESS 192.0.2.1:1000 before an XOR-MAPPED-ADDRESS of
  // 192.0.2.1:49320 (port bytes E1 BA), and the other way round.
  const std::vector<uint8_t> plain = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x03, 0xE8, 192, 0, 2, 1};
  const std::vector<uint8_t> xored = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE1, 0xBA, 0xE1, 0x12, 0xA6, 0x43};
  struct Case {
    bool plainFirst;
    const char* first;
  } cases[] = {{true, "192.0.2.1:1000"}, {false, "192.0.2.1:49320"}};
  for (const Case& c : cases) {
    // The length of 24 covers the two 12-byte attributes added below. Neither MESSAGE-INTEGRITY
    // nor FINGERPRINT is present, and parse accepts that.
    std::vector<uint8_t> m = {0x01, 0x01, 0x00, 24, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto& a = c.plainFirst ? plain : xored;
    const auto& b = c.plainFirst ? xored : plain;
    m.insert(m.end(), a.begin(), a.end());
    m.insert(m.end(), b.begin(), b.end());
    auto parsed = parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->firstMapping);
    EXPECT_EQ(parsed->firstMapping->toString(), c.first);
    // Both specific fields are filled whatever the order; only firstMapping depends on it.
    EXPECT_EQ(parsed->mappedAddress->toString(), "192.0.2.1:1000");
    EXPECT_EQ(parsed->xorMappedAddress->toString(), "192.0.2.1:49320");
  }
}

TEST(Stun, Crc32KnownAnswer) {
  const char* s = "123456789";
  // This is the standard check value of CRC-32. A wrong polynomial, bit order, starting value or
  // final inversion would change it. The length 9 leaves out the terminating zero.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(s), 9), 0xCBF43926u);
}

}  // namespace
}  // namespace vxnet::stun
