#include "relay/webrtc/dtls.h"

#include <gtest/gtest.h>

#include "relay/webrtc/test_dtls_client.h"

namespace vxrtc {
namespace {

struct HandshakeResult {
  bool clientDone = false;
  DtlsServer::State serverState = DtlsServer::State::Handshaking;
  std::string failure;
};

// Moves datagrams between client and server until neither has more.
HandshakeResult runHandshake(DtlsServer& server, testing::DtlsClient& client, size_t* maxDatagram = nullptr) {
  std::vector<uint8_t> toServer = client.step();
  for (int round = 0; round < 20 && !toServer.empty(); ++round) {
    DatagramList out;
    server.handleDatagram(toServer.data(), toServer.size(), out);
    toServer.clear();
    for (auto& d : out) {
      if (maxDatagram) *maxDatagram = std::max(*maxDatagram, d.size());
      auto reply = client.feed(d.data(), d.size());
      toServer.insert(toServer.end(), reply.begin(), reply.end());
    }
    if (toServer.empty()) toServer = client.drain();
  }
  return HandshakeResult{client.done(), server.state(), server.failure()};
}

// A DTLS 1.2 record: header and body.
std::vector<uint8_t> record(uint8_t type, uint16_t epoch, uint64_t seq, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r = {type, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
  for (int i = 5; i >= 0; --i) r.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  r.push_back(static_cast<uint8_t>(body.size() >> 8));
  r.push_back(static_cast<uint8_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// The same with a body of bodySize bytes of filler.
std::vector<uint8_t> record(uint8_t type, uint16_t epoch, uint64_t seq, size_t bodySize) {
  std::vector<uint8_t> body(bodySize);
  for (size_t i = 0; i < bodySize; ++i) body[i] = static_cast<uint8_t>(i * 29 + 7);
  return record(type, epoch, seq, body);
}

// The record with another version in its header.
std::vector<uint8_t> withVersion(std::vector<uint8_t> r, uint16_t version) {
  r[1] = static_cast<uint8_t>(version >> 8);
  r[2] = static_cast<uint8_t>(version);
  return r;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DtlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverCert = Certificate::processCertificate();
    clientCert = Certificate::generate("client", nullptr);
    ASSERT_TRUE(serverCert && clientCert);
  }
  std::shared_ptr<Certificate> serverCert, clientCert;
};

TEST_F(DtlsTest, CertificateIsEcdsaP256WithSha256Fingerprint) {
  EXPECT_EQ(serverCert->fingerprint().algorithm, "sha-256");
  EXPECT_EQ(serverCert->fingerprint().value.size(), 32u * 3 - 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(serverCert->key()), EVP_PKEY_EC);
  EXPECT_EQ(Certificate::processCertificate().get(), serverCert.get()) << "one certificate per process";
}

TEST_F(DtlsTest, HandshakeExportsMatchingKeysAndPrefersGcm) {
  struct Case {
    const char* clientProfiles;
    SrtpProfile expected;
  } cases[] = {
      {"SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", SrtpProfile::AeadAes128Gcm},
      {"SRTP_AEAD_AES_128_GCM", SrtpProfile::AeadAes128Gcm},
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientProfiles);
    DtlsServer server(serverCert, {clientCert->fingerprint()});
    ASSERT_TRUE(server.init(nullptr));
    testing::DtlsClient client(clientCert, c.clientProfiles);
    size_t maxDatagram = 0;
    auto r = runHandshake(server, client, &maxDatagram);
    ASSERT_TRUE(r.clientDone);
    ASSERT_EQ(r.serverState, DtlsServer::State::Connected) << r.failure;
    EXPECT_LE(maxDatagram, 1200u) << "flights fit the MTU";
    EXPECT_EQ(server.srtpProfile(), c.expected);
    SrtpProfile p;
    std::vector<uint8_t> ck, cs, sk, ss;
    ASSERT_TRUE(client.keys(p, ck, cs, sk, ss));
    EXPECT_EQ(p, c.expected);
    EXPECT_EQ(server.remoteKey(), ck);
    EXPECT_EQ(server.remoteSalt(), cs);
    EXPECT_EQ(server.localKey(), sk);
    EXPECT_EQ(server.localSalt(), ss);
    EXPECT_EQ(ss.size(), srtpSaltLength(c.expected));
  }
}

TEST_F(DtlsTest, CertificateNotMatchingTheOfferFailsTheHandshake) {
  auto other = Certificate::generate("someone else", nullptr);
  DtlsServer server(serverCert, {other->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AES128_CM_SHA1_80");
  auto r = runHandshake(server, client);
  EXPECT_FALSE(r.clientDone);
  EXPECT_EQ(r.serverState, DtlsServer::State::Failed);
  EXPECT_NE(r.failure.find("fingerprint"), std::string::npos) << r.failure;
}

TEST_F(DtlsTest, AnyOfSeveralOfferedFingerprintsMayMatch) {
  // aiortc lists sha-256, sha-384 and sha-512 digests of its certificate.
  unsigned char* der = nullptr;
  int len = i2d_X509(clientCert->x509(), &der);
  Fingerprint f384{"sha-384", fingerprintOf("sha-384", der, len)};
  OPENSSL_free(der);
  auto other = Certificate::generate("x", nullptr);
  DtlsServer server(serverCert, {other->fingerprint(), f384});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AES128_CM_SHA1_80");
  EXPECT_EQ(runHandshake(server, client).serverState, DtlsServer::State::Connected);
}

TEST_F(DtlsTest, ClientWithoutUseSrtpFails) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "");
  auto r = runHandshake(server, client);
  EXPECT_NE(r.serverState, DtlsServer::State::Connected);
}

TEST_F(DtlsTest, LostFlightIsRetransmittedAfterTimeout) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AES128_CM_SHA1_80");
  auto hello = client.step();
  DatagramList lost;
  server.handleDatagram(hello.data(), hello.size(), lost);
  ASSERT_FALSE(lost.empty());
  long t = server.timeoutMs();
  ASSERT_GE(t, 0);
  ASSERT_LE(t, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(t + 20));
  EXPECT_EQ(server.timeoutMs(), 0);
  DatagramList again;
  server.handleTimeout(again);
  ASSERT_FALSE(again.empty());
  // The retransmitted flight completes the handshake; each side's output
  // goes as separate datagrams, as on the wire.
  DatagramList toServer;
  for (auto& d : again) {
    auto r = client.feed(d.data(), d.size());
    if (!r.empty()) toServer.push_back(r);
  }
  for (int round = 0; round < 10 && !toServer.empty(); ++round) {
    DatagramList toClient;
    for (auto& d : toServer) server.handleDatagram(d.data(), d.size(), toClient);
    toServer.clear();
    for (auto& d : toClient) {
      auto r = client.feed(d.data(), d.size());
      if (!r.empty()) toServer.push_back(r);
    }
  }
  EXPECT_EQ(server.state(), DtlsServer::State::Connected);
  EXPECT_TRUE(client.done());
}

TEST_F(DtlsTest, GarbageAndCloseNotify) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  DatagramList out;
  const uint8_t junk[] = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2};
  server.handleDatagram(junk, sizeof junk, out);
  EXPECT_NE(server.state(), DtlsServer::State::Connected);
  testing::DtlsClient client(clientCert, "SRTP_AES128_CM_SHA1_80");
  // A server that saw junk still completes a proper handshake afterwards
  // or fails cleanly; it never crashes.
  auto r = runHandshake(server, client);
  if (r.serverState == DtlsServer::State::Connected) {
    auto bye = client.shutdown();
    server.handleDatagram(bye.data(), bye.size(), out);
    EXPECT_EQ(server.state(), DtlsServer::State::Closed);
  }
}

// Anyone who knows the viewer's address can send records; only the peer
// can make one that decrypts. A forged record of the current epoch, of any
// DTLS content type and any body size, is discarded without an alert and
// leaves the connection to the peer working; records too short for the
// cipher never reach OpenSSL (which takes some of them for fatal errors).
TEST_F(DtlsTest, ForgedRecordsAreDiscardedWithEveryCipher) {
  // The client offers encrypt-then-MAC: with it a wrong MAC would be fatal.
  struct Case {
    const char* cipher;
    size_t minBody;  // explicit nonce and tag, or IV and the blocks of MAC and padding
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 24},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 24},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 16},
      {"ECDHE-ECDSA-AES128-SHA", 48},
      {"ECDHE-ECDSA-AES256-SHA", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    DtlsServer server(serverCert, {clientCert->fingerprint()});
    ASSERT_TRUE(server.init(nullptr));
    testing::DtlsClient client(clientCert, "SRTP_AES128_CM_SHA1_80", c.cipher);
    ASSERT_EQ(runHandshake(server, client).serverState, DtlsServer::State::Connected);
    ASSERT_STREQ(client.cipher(), c.cipher);
    uint64_t seq = 1000;
    for (uint8_t type = 20; type <= 23; ++type) {
      for (size_t body = 0; body <= 64; ++body) {
        SCOPED_TRACE(::testing::Message() << "type " << int(type) << ", body " << body);
        uint64_t before = server.discardedRecords();
        auto forged = record(type, 1, seq++, body);
        DatagramList out;
        server.handleDatagram(forged.data(), forged.size(), out);
        ASSERT_EQ(server.state(), DtlsServer::State::Connected) << server.failure();
        EXPECT_TRUE(out.empty()) << "no alert goes out";
        EXPECT_EQ(server.discardedRecords() - before, body < c.minBody ? 1u : 0u);
      }
    }
    // The peer's own records still go through.
    DatagramList out;
    auto data = client.write("still there");
    server.handleDatagram(data.data(), data.size(), out);
    EXPECT_EQ(server.state(), DtlsServer::State::Connected);
    auto bye = client.shutdown();
    server.handleDatagram(bye.data(), bye.size(), out);
    EXPECT_EQ(server.state(), DtlsServer::State::Closed);
  }
}

TEST_F(DtlsTest, MalformedRecordsInADatagramAreDiscardedOneByOne) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AEAD_AES_128_GCM");
  ASSERT_EQ(runHandshake(server, client).serverState, DtlsServer::State::Connected);
  using Bytes = std::vector<uint8_t>;
  Bytes cut = record(23, 1, 2001, 40);
  cut.resize(cut.size() - 10);
  struct Case {
    const char* what;
    Bytes datagram;
    uint64_t discarded;
  } cases[] = {
      {"short record, then a truncated header", record(23, 1, 2000, 5) + Bytes{23, 0xfe, 0xfd, 0, 1, 0, 0}, 2},
      {"length beyond the end of the datagram", cut, 1},
      {"content type 24", record(24, 1, 2002, 40), 1},
      {"content type 63", record(63, 1, 2003, 40), 1},
      {"longer than any record may be", record(23, 1, 2004, 16384 + 2048 + 1), 1},
      {"several short records", record(20, 1, 2005, 1) + record(21, 1, 2006, 2) + record(22, 1, 2007, 23), 3},
      // OpenSSL skips only the header of a record of another version and
      // reads its body as a record: a short one must not hide in there.
      {"short record inside a record of another version", withVersion(record(20, 0, 11, record(21, 1, 2009, 1)), 0x1a00),
       1},
      {"short record inside a DTLS 1.0 record", withVersion(record(22, 0, 12, record(23, 1, 2010, 1)), 0xfeff), 1},
      // OpenSSL drops these itself: a past epoch, a tag that does not match.
      {"plaintext close_notify of epoch 0", record(21, 0, 9, Bytes{1, 0}), 0},
      {"plaintext fatal alert of epoch 0", record(21, 0, 10, Bytes{2, 40}), 0},
      {"fatal alert of epoch 1 with a wrong tag", record(21, 1, 2008, 26), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = server.discardedRecords();
    DatagramList out;
    server.handleDatagram(c.datagram.data(), c.datagram.size(), out);
    EXPECT_EQ(server.state(), DtlsServer::State::Connected) << server.failure();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(server.discardedRecords() - before, c.discarded);
  }
  // A short forged record in front of the peer's close_notify: the
  // close_notify counts.
  auto bye = record(23, 1, 2100, 3) + client.shutdown();
  DatagramList out;
  server.handleDatagram(bye.data(), bye.size(), out);
  EXPECT_EQ(server.state(), DtlsServer::State::Closed);
  EXPECT_EQ(server.failure(), "peer closed DTLS");
}

// A fatal alert that decrypts comes from the peer: it ends the connection.
// (The client's OpenSSL sends one when it gets a record too short for its
// cipher.)
TEST_F(DtlsTest, FatalAlertOfThePeerFailsTheConnection) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AEAD_AES_128_GCM");
  ASSERT_EQ(runHandshake(server, client).serverState, DtlsServer::State::Connected);
  auto poison = record(23, 1, 3000, 5);
  client.feed(poison.data(), poison.size());
  client.readAll();
  auto alert = client.drain();
  ASSERT_FALSE(alert.empty());
  ASSERT_EQ(alert[0], 21);
  DatagramList out;
  server.handleDatagram(alert.data(), alert.size(), out);
  EXPECT_EQ(server.state(), DtlsServer::State::Failed);
  EXPECT_NE(server.failure().find("alert"), std::string::npos) << server.failure();
  EXPECT_EQ(server.discardedRecords(), 0u);
}

// The server's last flight is lost: the client repeats its flight (epoch 0
// handshake records and the Finished of epoch 1), and the connected server
// sends its last flight again.
TEST_F(DtlsTest, RepeatedClientFlightAfterTheHandshakeIsAnswered) {
  DtlsServer server(serverCert, {clientCert->fingerprint()});
  ASSERT_TRUE(server.init(nullptr));
  testing::DtlsClient client(clientCert, "SRTP_AEAD_AES_128_GCM");
  std::vector<uint8_t> toServer = client.step();
  for (int round = 0; round < 20 && server.state() == DtlsServer::State::Handshaking; ++round) {
    DatagramList out;
    server.handleDatagram(toServer.data(), toServer.size(), out);
    if (server.state() != DtlsServer::State::Handshaking) break;  // its last flight: lost
    toServer.clear();
    for (auto& d : out) {
      auto reply = client.feed(d.data(), d.size());
      toServer.insert(toServer.end(), reply.begin(), reply.end());
    }
  }
  ASSERT_EQ(server.state(), DtlsServer::State::Connected);
  ASSERT_FALSE(client.done());
  auto again = client.retransmit();
  ASSERT_FALSE(again.empty());
  DatagramList out;
  server.handleDatagram(again.data(), again.size(), out);
  ASSERT_FALSE(out.empty());
  for (auto& d : out) client.feed(d.data(), d.size());
  EXPECT_TRUE(client.done());
  EXPECT_EQ(server.state(), DtlsServer::State::Connected);
  EXPECT_EQ(server.discardedRecords(), 0u);
}

}  // namespace
}  // namespace vxrtc
