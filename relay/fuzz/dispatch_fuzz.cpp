// Fuzz target for the datagram dispatch of the ICE port with a viewer that
// has finished ICE and DTLS. The session is set up once per process on
// loopback (the real transport, an OpenSSL DTLS client as the viewer); each
// input is then handled as a datagram from the viewer's own address and
// port. Nobody without the viewer's keys can end its session: after every
// input it must still be connected.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/webrtc/dtls.h"
#include "relay/webrtc/peer.h"
#include "relay/webrtc/test_dtls_client.h"

namespace {

using vxrtc::PeerConnection;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "dispatch_fuzz: %s\n", why.c_str());
  std::abort();
}

std::string offerFor(const std::string& fingerprint) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\n"
         "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
         "a=rtcp-fb:102 nack pli\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
}

// The relay's side and the viewer's socket. Never destroyed: the transport's
// thread runs until the process exits.
struct Session {
  std::shared_ptr<vxrtc::Transport> transport;
  std::shared_ptr<PeerConnection> pc;
  vxnet::UdpSocket sock;
  vxnet::SockAddr server, viewer;
  std::unique_ptr<vxrtc::testing::DtlsClient> dtls;

  std::vector<uint8_t> receive(int timeoutMs) {
    std::vector<uint8_t> buf(4096);
    vxnet::SockAddr from;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      int n = sock.receive(buf.data(), buf.size(), from, 20);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
    }
    return {};
  }

  void setUp() {
    std::string err;
    transport = vxrtc::Transport::open(vxrtc::Transport::Options{0, "127.0.0.1"}, &err);
    if (!transport) fail("transport: " + err);
    vxrtc::Configuration cfg;
    cfg.hostAddresses = {"127.0.0.1"};
    // Consent is not refreshed while fuzzing.
    cfg.consentTimeout = std::chrono::hours(24 * 365);
    pc = PeerConnection::create(transport, cfg, &err);
    if (!pc) fail("peer connection: " + err);
    pc->onTrack([](std::shared_ptr<vxrtc::Track> t) {
      auto c = std::make_shared<vxrtc::RtpPacketizationConfig>(0x56525856u, "varnix-video", 102, 90000);
      auto h = std::make_shared<vxrtc::H264RtpPacketizer>(c, 1220);
      h->addToChain(std::make_shared<vxrtc::RtcpSrReporter>(c));
      h->addToChain(std::make_shared<vxrtc::RtcpNackResponder>(512));
      auto media = t->description();
      media.addSSRC(c->ssrc, c->cname);
      t->setDescription(media);
      t->setMediaHandler(h);
    });
    auto cert = vxrtc::Certificate::generate("viewer", &err);
    if (!cert) fail("certificate: " + err);
    if (!pc->setRemoteDescription(offerFor(cert->fingerprint().value), &err)) fail("offer: " + err);
    auto answer = pc->localDescription();
    if (!answer) fail("no answer");
    size_t at = answer->find("a=ice-pwd:");
    if (at == std::string::npos) fail("answer without ice-pwd");
    at += 10;
    std::string pwd = answer->substr(at, answer->find("\r\n", at) - at);
    server = *vxnet::SockAddr::parse("127.0.0.1", transport->port());
    if (!sock.open(0, "127.0.0.1", &err)) fail("viewer socket: " + err);
    viewer = *vxnet::SockAddr::parse("127.0.0.1", sock.localPort());

    vxnet::stun::Builder b(vxnet::stun::kBindingRequest, vxnet::stun::randomTransactionId());
    b.username(pc->localUfrag() + ":cli1").priority(1853824767).iceControlling(42).useCandidate();
    auto check = b.finish(&pwd);
    sock.sendOne(server, check.data(), check.size());
    if (receive(2000).empty()) fail("no answer to the Binding request");

    dtls = std::make_unique<vxrtc::testing::DtlsClient>(cert, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    auto out = dtls->step();
    for (int i = 0; i < 20 && !dtls->done() && !dtls->failed(); ++i) {
      if (!out.empty()) sock.sendOne(server, out.data(), out.size());
      auto in = receive(2000);
      if (in.empty()) break;
      out = dtls->feed(in.data(), in.size());
    }
    if (!out.empty()) sock.sendOne(server, out.data(), out.size());
    if (!dtls->done()) fail("DTLS handshake not finished");
    for (int i = 0; i < 400 && pc->state() != PeerConnection::State::Connected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pc->state() != PeerConnection::State::Connected) fail("session not connected");
  }
};

Session& session() {
  static Session* s = [] {
    auto* n = new Session;
    n->setUp();
    return n;
  }();
  return *s;
}

// The DTLS record layer is OpenSSL's, which is not instrumented: the shape
// of each record header of the datagram (content type, epoch, body length,
// how the length fits what is left) counts as coverage, through libFuzzer's
// extra counters, so that inputs with new shapes are kept.
constexpr size_t kTypes = 5, kEpochs = 3, kLengths = 4, kFits = 3;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t recordShapes[kTypes * kEpochs * kLengths * kFits];

void countRecordShapes(const uint8_t* d, size_t size) {
  if (size == 0 || d[0] < 20 || d[0] > 63) return;
  for (size_t pos = 0, records = 0; pos + 13 <= size && records < 8; ++records) {
    const uint8_t* h = d + pos;
    size_t type = h[0] >= 20 && h[0] <= 23 ? h[0] - 20 : 4;
    size_t epoch = (h[3] << 8 | h[4]) < 2 ? (h[3] << 8 | h[4]) : 2;
    size_t len = static_cast<size_t>(h[11] << 8 | h[12]);
    // 24: the explicit nonce and tag of AES-GCM records.
    size_t lenClass = len == 0 ? 0 : len < 24 ? 1 : len < 256 ? 2 : 3;
    size_t left = size - pos - 13;
    size_t fit = len == left ? 0 : len < left ? 1 : 2;
    ++recordShapes[((type * kEpochs + epoch) * kLengths + lenClass) * kFits + fit];
    if (fit == 2) break;
    pos += 13 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The transport reads datagrams into 4096 bytes.
  if (size == 0 || size > 4096) return 0;
  Session& s = session();
  countRecordShapes(data, size);
  std::vector<uint8_t> datagram(data, data + size);
  s.transport->injectDatagram(datagram.data(), datagram.size(), s.viewer);
  auto st = s.pc->state();
  if (st != PeerConnection::State::Connected)
    fail("the session ended (state " + std::to_string(static_cast<int>(st)) + ") on a datagram of " +
         std::to_string(size) + " bytes");
  return 0;
}
