/*
 * Checks SrtpSender against libsrtp2 and its engines against each other, and sends RTCP through a
 * pair of libsrtp sessions. The parameterised tests run for both profiles with each engine choice,
 * using random keys, since they compare two outputs rather than fixed vectors. makeRtp builds the
 * same packet for the same arguments, so a test can rebuild the plain text after a buffer was
 * encrypted in place. The remaining tests cover malformed headers, missing room, forged RTCP and
 * keying a sender a second time.
 */
#include "relay/webrtc/srtp.h"

#include "relay/webrtc/aesni.h"
#include "relay/webrtc/gcm.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <tuple>
#include <vector>

namespace vxrtc {
namespace {

struct Packet {
  std::vector<uint8_t> bytes;
};

// RTP packet with optional CSRCs and a one-byte header extension.
std::vector<uint8_t> makeRtp(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload, int csrcs, bool ext) {
  std::vector<uint8_t> p;
  // Version 2 in the top bits, the extension flag, then the CSRC count: two CSRCs with an
  // extension give 0x92.
  p.push_back(static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0) | csrcs));
  p.push_back(96);
  p.push_back(seq >> 8);
  p.push_back(seq & 0xff);
  for (int s = 24; s >= 0; s -= 8) p.push_back((ts >> s) & 0xff);
  for (int s = 24; s >= 0; s -= 8) p.push_back((ssrc >> s) & 0xff);
  for (int i = 0; i < csrcs; ++i)
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(0x10 + i));
  if (ext) {
    // 0xBEDE marks one-byte extension headers and the length is one word. That word holds element
    // 1 with a single data byte, then two bytes of padding.
    const uint8_t e[] = {0xBE, 0xDE, 0x00, 0x01, 0x10, '0', 0, 0};
    p.insert(p.end(), e, e + sizeof e);
  }
  // Mixing in the sequence number gives neighbouring packets different payloads.
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// Each profile with the default engine (VAES GCM where the CPU has it),
// OpenSSL's GCM mode over AES-NI, and EVP.
class SrtpIdentity : public ::testing::TestWithParam<std::tuple<SrtpProfile, SrtpSender::Engine>> {};

TEST_P(SrtpIdentity, OutputEqualsLibsrtpByteForByte) {
  auto [profile, engine] = GetParam();
  // The salt has the longer counter mode length; with GCM only its first 12 bytes are read.
  uint8_t key[16], salt[14];
  RAND_bytes(key, sizeof key);
  RAND_bytes(salt, sizeof salt);
  SrtpSender evp;
  LibSrtpSession ref, receiver;
  ASSERT_TRUE(evp.init(profile, key, salt, engine));
  ASSERT_TRUE(ref.init(profile, key, salt, true));
  ASSERT_TRUE(receiver.init(profile, key, salt, false));
  struct Case {
    uint16_t seq;
    size_t payload;
    int csrcs;
    bool ext;
    uint32_t ssrc;
  };
  // Sequence numbers start at 65300 and reach 0 at i = 236. Every fourth packet uses the other
  // SSRC, which goes from 65535 at i = 235 to 3 at i = 239, so each stream has to count its own
  // wrap.
  std::vector<Case> cases;
  // Two SSRCs, payload sizes from empty to full (every length up to 300, so
  // each tail of the 8-block counter loop and of a 16-byte block occurs),
  // CSRCs and extensions, and a sequence wrap so the rollover counter moves
  // to 1.
  for (uint32_t i = 0; i < 340; ++i)
    cases.push_back({static_cast<uint16_t>(65300 + i), i <= 300 ? i : (i * 97) % 1401, static_cast<int>(i % 3),
                     i % 2 == 0, i % 4 == 3 ? 0x56525841u : 0x56525856u});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    auto a = makeRtp(c.seq, 1000 + c.seq, c.ssrc, c.payload, c.csrcs, c.ext);
    auto b = a;
    size_t plainLen = a.size();
    // Leaves exactly the GCM tag's room, so the capacity check is met at its limit.
    a.resize(plainLen + 16);
    b.resize(plainLen + 64);
    size_t la = plainLen, lb = plainLen;
    ASSERT_TRUE(evp.protect(a.data(), la, a.size()));
    ASSERT_TRUE(ref.protectRtp(b.data(), lb, b.size()));
    // Must hold before the byte comparison, which takes its length from la alone.
    ASSERT_EQ(la, lb);
    EXPECT_EQ(la, plainLen + srtpRtpOverhead(profile));
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + la, b.begin()));
    // And libsrtp's receiver takes it back to the plain packet.
    size_t lr = la;
    ASSERT_TRUE(receiver.unprotectRtp(a.data(), lr));
    ASSERT_EQ(lr, plainLen);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + lr), makeRtp(c.seq, 1000 + c.seq, c.ssrc, c.payload, c.csrcs, c.ext));
  }
}

TEST_P(SrtpIdentity, RetransmissionOfAnOlderPacketIsProtectedAsTheFirstTime) {
  auto [profile, engine] = GetParam();
  uint8_t key[16], salt[14];
  RAND_bytes(key, sizeof key);
  RAND_bytes(salt, sizeof salt);
  SrtpSender evp;
  ASSERT_TRUE(evp.init(profile, key, salt, engine));
  std::vector<std::vector<uint8_t>> first;
  // The 16-bit counter wraps, giving 16 packets: 65530 to 65535, then 0 to 9.
  for (uint16_t seq = 65530; seq != 10; ++seq) {
    auto p = makeRtp(seq, 5, 1, 100, 0, false);
    size_t len = p.size();
    p.resize(len + 16);
    ASSERT_TRUE(evp.protect(p.data(), len, p.size()));
    // Cuts off spare room, as the counter mode tag fills only 10 of the 16 bytes.
    p.resize(len);
    first.push_back(p);
  }
  // 65532 is from before the wrap.
  auto again = makeRtp(65532, 5, 1, 100, 0, false);
  size_t len = again.size();
  again.resize(len + 16);
  // The last sequence number was 9, and 65532 - 9 is more than 0x8000, so the sender falls back
  // from rollover counter 1 to 0. Using 1 would change the IV and with it the whole payload.
  ASSERT_TRUE(evp.protect(again.data(), len, again.size()));
  again.resize(len);
  EXPECT_EQ(again, first[2]);
}

TEST_P(SrtpIdentity, PayloadReadFromElsewhereGivesTheSamePacket) {
  auto [profile, engine] = GetParam();
  uint8_t key[16], salt[14];
  RAND_bytes(key, sizeof key);
  RAND_bytes(salt, sizeof salt);
  SrtpSender whole, split;
  ASSERT_TRUE(whole.init(profile, key, salt, engine));
  ASSERT_TRUE(split.init(profile, key, salt, engine));
  // Payload sizes around block edges; the in-slot part of the payload
  // from none to a few bytes (FU-A bytes) and past a block.
  uint16_t seq = 100;
  for (size_t payload : {1u, 2u, 15u, 16u, 17u, 200u, 1218u})
    for (size_t inSlot : {0u, 1u, 2u, 18u}) {
      // The slot cannot hold more payload than the packet has. Equal sizes stay in and test an
      // empty external part.
      if (inSlot > payload) continue;
      SCOPED_TRACE(std::to_string(payload) + "/" + std::to_string(inSlot));
      auto a = makeRtp(seq, 7, 0x56525856u, payload, 1, true);
      ++seq;
      // 24 bytes here: 12 fixed, 4 for one CSRC and 8 for the extension.
      size_t hdr = a.size() - payload;
      std::vector<uint8_t> ext(a.begin() + static_cast<long>(hdr + inSlot), a.end());
      std::vector<uint8_t> b(a.begin(), a.begin() + static_cast<long>(hdr + inSlot));
      a.resize(a.size() + 16);
      b.resize(a.size());
      size_t la = a.size() - 16, lb = hdr + inSlot;
      ASSERT_TRUE(whole.protect(a.data(), la, a.size()));
      // With payload 17 and 2 bytes in the slot, protect first moves 14 of the 15 external bytes
      // to fill the block, then encrypts the last one from ext. With 18 in the slot the block is
      // also filled by 14, counted from the second block.
      ASSERT_TRUE(split.protect(b.data(), lb, ext.data(), ext.size(), b.size()));
      ASSERT_EQ(la, lb);
      EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + la), std::vector<uint8_t>(b.begin(), b.begin() + lb));
    }
  // No room behind the slot bytes for the external part and the tag.
  auto p = makeRtp(1, 1, 1, 0, 0, false);
  std::vector<uint8_t> ext(100, 1);
  size_t len = p.size();
  // One byte less than the 12-byte header, the 100 external bytes and the tag need.
  p.resize(len + 100 + srtpRtpOverhead(profile) - 1);
  EXPECT_FALSE(split.protect(p.data(), len, ext.data(), ext.size(), p.size()));
}

TEST(Srtp, MalformedPacketsAreRefused) {
  uint8_t key[16] = {1}, salt[14] = {2};
  SrtpSender evp;
  ASSERT_TRUE(evp.init(SrtpProfile::Aes128CmSha1_80, key, salt));
  std::vector<uint8_t> buf(64, 0);
  size_t len = 11;  // shorter than a header
  buf[0] = 0x80;
  EXPECT_FALSE(evp.protect(buf.data(), len, buf.size()));
  len = 20;
  buf[0] = 0x40;  // version 1
  EXPECT_FALSE(evp.protect(buf.data(), len, buf.size()));
  buf[0] = 0x90;  // extension header claims more than there is
  // Nine words would end the header at 12 + 4 + 36 = 52, beyond the 20 bytes of the packet.
  buf[12] = 0xBE, buf[13] = 0xDE, buf[14] = 0x00, buf[15] = 0x09;
  EXPECT_FALSE(evp.protect(buf.data(), len, buf.size()));
  // The header is valid again and len is still 20, as refused calls leave it alone. With the
  // 10-byte tag the packet needs 30, and only 25 are offered.
  buf[0] = 0x80;
  EXPECT_FALSE(evp.protect(buf.data(), len, 25)) << "no room for the tag";
}

TEST(Srtp, RtcpRoundTripThroughLibsrtp) {
  for (SrtpProfile profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
    uint8_t key[16], salt[14];
    RAND_bytes(key, sizeof key);
    RAND_bytes(salt, sizeof salt);
    LibSrtpSession out, in;
    ASSERT_TRUE(out.init(profile, key, salt, true));
    ASSERT_TRUE(in.init(profile, key, salt, false));
    // A PLI: V=2 FMT=1, PT=206, length 2, sender, media.
    std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x56, 0x52, 0x58, 0x56};
    auto buf = pli;
    buf.resize(64);
    size_t len = pli.size();
    ASSERT_TRUE(out.protectRtcp(buf.data(), len, buf.size()));
    // Only growth is checked, since the exact overhead differs between the profiles.
    EXPECT_GT(len, pli.size());
    ASSERT_TRUE(in.unprotectRtcp(buf.data(), len));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), pli);
    // A forged one is refused.
    buf = pli;
    buf.resize(64);
    len = pli.size();
    // Protecting the packet again gives it a new SRTCP index, so the refusal below comes from the
    // changed byte and not from replay protection.
    ASSERT_TRUE(out.protectRtcp(buf.data(), len, buf.size()));
    // Byte 9 lies behind the 8-byte RTCP header, in the encrypted part.
    buf[9] ^= 1;
    EXPECT_FALSE(in.unprotectRtcp(buf.data(), len));
  }
}

TEST(Srtp, GcmTakesTheAesNiPathWhereTheCpuHasIt) {
  uint8_t key[16] = {1}, salt[14] = {2};
  SrtpSender auto_, evp;
  ASSERT_TRUE(auto_.init(SrtpProfile::AeadAes128Gcm, key, salt));
  ASSERT_TRUE(evp.init(SrtpProfile::AeadAes128Gcm, key, salt, SrtpSender::Engine::Evp));
  // The expected values come from the CPU checks, so the test also passes on machines without
  // these instructions.
  EXPECT_EQ(auto_.accelerated(), aesNiAvailable());
  EXPECT_EQ(auto_.vaes(), gcmVaesAvailable());
  EXPECT_FALSE(evp.accelerated());
  // Keyed again (a new DTLS handshake), the sender starts over cleanly.
  uint8_t key2[16] = {3};
  // The second init has to replace the engine state of the first. If the old key survived in the
  // fast path, the output would differ from the EVP sender's below.
  ASSERT_TRUE(auto_.init(SrtpProfile::AeadAes128Gcm, key2, salt));
  ASSERT_TRUE(evp.init(SrtpProfile::AeadAes128Gcm, key2, salt, SrtpSender::Engine::Evp));
  auto a = makeRtp(7, 9, 11, 1200, 0, true), b = a;
  size_t la = a.size(), lb = b.size();
  a.resize(la + 16);
  b.resize(lb + 16);
  ASSERT_TRUE(auto_.protect(a.data(), la, a.size()));
  ASSERT_TRUE(evp.protect(b.data(), lb, b.size()));
  // Whole buffers can be compared, because the 16 added bytes are exactly the GCM tag.
  EXPECT_EQ(a, b);
}

// Two profiles times three engines give six runs of each test. The engine matters only for GCM;
// init does not look at it for counter mode, so those three runs take the same path.
INSTANTIATE_TEST_SUITE_P(Profiles, SrtpIdentity,
                         ::testing::Combine(::testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm),
                                            ::testing::Values(SrtpSender::Engine::Auto, SrtpSender::Engine::AesNi,
                                                              SrtpSender::Engine::Evp)),
                         [](const auto& info) {
                           // gtest needs a unique suffix of letters, digits or underscores for
                           // each combination, such as GcmEvp or CmSha1Default.
                           std::string name = std::get<0>(info.param) == SrtpProfile::AeadAes128Gcm ? "Gcm" : "CmSha1";
                           auto e = std::get<1>(info.param);
                           return name + (e == SrtpSender::Engine::Evp     ? "Evp"
                                          : e == SrtpSender::Engine::AesNi ? "AesNi"
                                                                           : "Default");
                         });

}  // namespace
}  // namespace vxrtc
