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

}  // namespace
}  // namespace vxrtc
