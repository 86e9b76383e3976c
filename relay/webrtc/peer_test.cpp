// Whole peer connections on loopback: a client made of our STUN builder,
// an OpenSSL DTLS client and libsrtp2 plays the browser.
#include "relay/webrtc/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "relay/webrtc/dtls.h"
#include "relay/webrtc/srtp.h"
#include "relay/webrtc/test_dtls_client.h"

namespace vxrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using vxnet::SockAddr;
using vxnet::UdpSocket;
using namespace std::chrono_literals;

// The hand-built RTCP packets below spell this SSRC out as the bytes 0x56, 0x52, 0x58, 0x56, and
// the answer shows it in decimal as 1448237142. Changing it means changing those too.
constexpr uint32_t kVideoSsrc = 0x56525856u;  // "VRXV"
constexpr uint32_t kAudioSsrc = 0x56525841u;  // "VRXA"

// Builds the viewer's offer: one receive-only video section with VP8 as 96 and H264 as 102, and
// one Opus audio section as 111. It lists no candidates, and both sections share the credentials
// that the checks below use. The fingerprint is a parameter so that a test can offer one that does
// not match the client's certificate.
std::string offerSdp(const std::string& fingerprint) {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\n"
      "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\n"
      "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:1\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
  return s;
}

// Returns the first capture group of the first match, or an empty string, so a missing SDP line
// shows up as an empty value.
std::string field(const std::string& sdp, const std::string& re) {
  std::smatch m;
  return std::regex_search(sdp, m, std::regex(re)) ? m[1].str() : "";
}

// Polls every 5 ms, since the session changes state on the transport's thread. The condition is
// evaluated once more after the limit, so a change during the last sleep still counts.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Collects the transport's log lines while it lives.
class LogCapture {
 public:
  // Replaces the process-wide callback, so only one capture can be active at a time. Tests declare
  // it before the Viewer: locals are destroyed in reverse order, so the capture outlives the
  // transport that writes to it.
  explicit LogCapture(LogLevel level) {
    initLogger(level, [this](LogLevel, const std::string& m) {
      std::lock_guard<std::mutex> l(mutex_);
      lines_.push_back(m);
    });
  }
  ~LogCapture() { initLogger(LogLevel::None, nullptr); }
  bool has(const std::string& what) const {
    std::lock_guard<std::mutex> l(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& x) { return x.find(what) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Plays the browser against a real PeerConnection on its own transport. The order is create(),
// then a check and handshake() (or connect() for both), and then media and RTCP through the
// receive and send helpers. The onTrack callback captures this object, so it has to stay where it
// was built.
struct Viewer {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Track> video, audio;
  std::shared_ptr<RtpPacketizationConfig> videoCfg, audioCfg;
  std::shared_ptr<Certificate> clientCert = Certificate::generate("viewer", nullptr);
  UdpSocket sock;
  SockAddr server;
  std::string serverUfrag, serverPwd, answer;
  std::atomic<int> keyframeRequests{0};
  std::unique_ptr<testing::DtlsClient> dtls;
  // in decrypts what the server sends and uses the server's keys; out protects the viewer's RTCP
  // with the client's keys. Both are set up by handshake().
  LibSrtpSession in, out;

  // Sets up the server side up to the answer and opens the viewer's socket. An ASSERT in here only
  // leaves create(), not the calling test.
  void create(Configuration cfg, const std::string& offerFingerprint = "") {
    std::string err;
    // Port 0 lets the system choose a free port, so tests do not collide; the chosen one is read
    // back from the answer's host candidate below.
    transport = Transport::open(Transport::Options{0, "127.0.0.1"}, &err);
    ASSERT_TRUE(transport) << err;
    cfg.hostAddresses = {"127.0.0.1"};
    pc = PeerConnection::create(transport, cfg, &err);
    ASSERT_TRUE(pc) << err;
    // Must be installed before setRemoteDescription, which runs the callback before it returns. A
    // track left without a handler here would have no codec in the answer.
    pc->onTrack([this](std::shared_ptr<Track> t) {
      auto media = t->description();
      if (media.type == "video") {
        videoCfg = std::make_shared<RtpPacketizationConfig>(kVideoSsrc, "varnix-video", 102, 90000);
        auto h = std::make_shared<H264RtpPacketizer>(videoCfg, 1220);
        h->addToChain(std::make_shared<RtcpSrReporter>(videoCfg));
        h->addToChain(std::make_shared<RtcpNackResponder>(512));
        media.addSSRC(kVideoSsrc, "varnix-video");
        t->setDescription(media);
        t->setMediaHandler(h);
        t->onKeyframeRequest([this] { ++keyframeRequests; });
        video = t;
      } else {
        // Unlike video, audio leaves the track's description as offered and instead gives the
        // packetizer the offer's MID extension id and mid.
        audioCfg = std::make_shared<RtpPacketizationConfig>(kAudioSsrc, "varnix-audio", 111, 48000);
        audioCfg->midExtensionId = media.extensionId(kMidExtensionUri);
        audioCfg->mid = media.mid;
        auto h = std::make_shared<OpusRtpPacketizer>(audioCfg);
        h->addToChain(std::make_shared<RtcpSrReporter>(audioCfg));
        t->setMediaHandler(h);
        audio = t;
      }
    });
    // An empty argument means the client's real certificate; any other value makes the offer
    // promise a certificate the client does not present.
    std::string fp = offerFingerprint.empty() ? clientCert->fingerprint().value : offerFingerprint;
    ASSERT_TRUE(pc->setRemoteDescription(offerSdp(fp), &err)) << err;
    auto a = pc->localDescription();
    ASSERT_TRUE(a);
    answer = *a;
    serverUfrag = field(answer, "a=ice-ufrag:(\\S+)");
    serverPwd = field(answer, "a=ice-pwd:(\\S+)");
    std::string port = field(answer, "a=candidate:\\d+ 1 UDP \\d+ 127\\.0\\.0\\.1 (\\d+) typ host");
    ASSERT_FALSE(port.empty()) << answer;
    server = *SockAddr::parse("127.0.0.1", static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(sock.open(0, "127.0.0.1", &err)) << err;
  }

  Bytes receive(int timeoutMs = 1000) { return receiveOn(sock, timeoutMs); }
  // Waits in slices of 20 ms until the deadline and returns the first datagram, cut to its length.
  // An empty result means nothing came in time; the sender's address is not looked at.
  Bytes receiveOn(UdpSocket& s, int timeoutMs) {
    Bytes buf(2048);
    SockAddr from;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      int n = s.receive(buf.data(), buf.size(), from, 20);
      if (n > 0) {
        buf.resize(n);
        return buf;
      }
    }
    return {};
  }

  // Sends a Binding request; returns the response (empty when none came).
  Bytes check(const std::string& user, const std::string& pwd, bool useCandidate = true) {
    // Sends from the viewer's main socket, the one handshake() also uses.
    return checkFrom(sock, user, pwd, useCandidate);
  }
  // The request is signed with the password from the server's answer, as ICE requires for checks
  // sent towards the server. Whatever datagram arrives first within 300 ms is returned as the
  // response, so the socket should hold nothing else at this point.
  Bytes checkFrom(UdpSocket& s, const std::string& user, const std::string& pwd, bool useCandidate) {
    vxnet::stun::Builder b(vxnet::stun::kBindingRequest, vxnet::stun::randomTransactionId());
    b.username(user).priority(1853824767).iceControlling(42);
    if (useCandidate) b.useCandidate();
    auto req = b.finish(&pwd);
    s.sendOne(server, req.data(), req.size());
    return receiveOn(s, 300);
  }

  bool connect(const std::string& profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") {
    // The handshake starts only after the check was answered, because the server drops DTLS from
    // an address without a valid check.
    return !check(serverUfrag + ":cli1", serverPwd).empty() && handshake(profiles);
  }

  // DTLS from `sock` after a check.
  bool handshake(const std::string& profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") {
    // Alternates sending the client's flight and feeding it the reply, for at most 20 rounds. A
    // reply missing for 500 ms ends the loop; nothing is resent.
    dtls = std::make_unique<testing::DtlsClient>(clientCert, profiles);
    auto d = dtls->step();
    for (int i = 0; i < 20 && !dtls->done() && !dtls->failed(); ++i) {
      if (!d.empty()) sock.sendOne(server, d.data(), d.size());
      auto r = receive(500);
      if (r.empty()) break;
      d = dtls->feed(r.data(), r.size());
    }
    // Leaving the loop can mean that feed() finished the handshake and returned one more flight,
    // which the server may still need.
    if (!d.empty()) sock.sendOne(server, d.data(), d.size());
    if (!dtls->done()) return false;
    SrtpProfile p;
    Bytes ck, cs, sk, ss;
    if (!dtls->keys(p, ck, cs, sk, ss)) return false;
    // The server reaches Connected on its own thread, a little after the client is done, hence the
    // wait. The client's keys protect what the viewer sends, the server's keys open what it
    // receives.
    return in.init(p, sk.data(), ss.data(), false) && out.init(p, ck.data(), cs.data(), true) &&
           waitFor([&] { return pc->state() == PeerConnection::State::Connected; });
  }

  // Receives until `count` RTP packets came; RTCP is collected apart.
  std::vector<Bytes> receiveRtp(size_t count, std::vector<Bytes>* rtcp = nullptr, bool unprotect = true) {
    std::vector<Bytes> pkts;
    // The limit of 200 datagrams ends the loop even when only RTCP or undecryptable packets keep
    // coming; 200 ms of silence ends it sooner.
    for (int tries = 0; pkts.size() < count && tries < 200; ++tries) {
      Bytes b = receive(200);
      if (b.empty()) break;
      // First bytes 128 to 191 are RTP or RTCP (version 2); STUN and DTLS fall outside. A second
      // byte of 192 to 223 then means RTCP.
      if (b[0] < 128 || b[0] > 191) continue;
      bool isRtcp = b[1] >= 192 && b[1] <= 223;
      size_t len = b.size();
      if (isRtcp) {
        if (rtcp && in.unprotectRtcp(b.data(), len)) rtcp->emplace_back(b.begin(), b.begin() + len);
        continue;
      }
      // A packet the session has already seen fails the replay check and is skipped, so the count
      // covers new packets only. With unprotect off the packet stays encrypted and unknown to the
      // session.
      if (unprotect && !in.unprotectRtp(b.data(), len)) continue;
      b.resize(len);
      pkts.push_back(b);
    }
    return pkts;
  }

  // The RTP datagrams (as they came) that reach `s` until it is quiet.
  std::vector<Bytes> drainRtp(UdpSocket& s, int quietMs = 200) {
    // Nothing is decrypted, so a repeated packet is counted as often as it arrives, while
    // receiveRtp would hide it. Sequence numbers can still be read, as SRTP leaves the RTP header
    // in clear.
    std::vector<Bytes> pkts;
    for (Bytes b = receiveOn(s, quietMs); !b.empty(); b = receiveOn(s, quietMs))
      if (b[0] >= 128 && b[0] <= 191 && !(b[1] >= 192 && b[1] <= 223)) pkts.push_back(std::move(b));
    return pkts;
  }

  void sendRtcp(Bytes rtcp) { sendRtcpFrom(sock, std::move(rtcp)); }
  void sendRtcpFrom(UdpSocket& s, Bytes rtcp) {
    size_t len = rtcp.size();
    // SRTCP appends its index and authentication tag, so the buffer gets 64 spare bytes;
    // protectRtcp raises len to what is actually sent.
    rtcp.resize(len + 64);
    ASSERT_TRUE(out.protectRtcp(rtcp.data(), len, rtcp.size()));
    s.sendOne(server, rtcp.data(), len);
  }
};

// Builds SPS, PPS and one IDR slice, each behind a four-byte start code. idrSize counts the
// slice's header byte 0x65, so 100 gives 20 + 100 = 120 bytes. Setting the lowest bit keeps the
// filler free of zero bytes, so no start code can appear inside it.
Bytes idrAccessUnit(size_t idrSize) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  for (size_t i = 1; i < idrSize; ++i) au.push_back(static_cast<uint8_t>(i * 17 + 3) | 1);
  return au;
}

uint16_t seqOf(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

// A generic NACK about the video SSRC, one (PID, BLP) item each.
Bytes nackOf(const std::vector<std::pair<uint16_t, uint16_t>>& items) {
  // Transport feedback of format 1 from sender SSRC 7. PID names one packet and each bit of BLP
  // one of the 16 after it, so an item covers up to 17.
  Bytes n = {0x81, 205, 0, 0, 0, 0, 0, 7, 0x56, 0x52, 0x58, 0x56};
  for (auto [pid, blp] : items)
    n.insert(n.end(), {static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), static_cast<uint8_t>(blp >> 8),
                       static_cast<uint8_t>(blp)});
  // RTCP lengths are in 32-bit words less one, in network order. One item makes 16 bytes and gives
  // 3; 296 items make 1196 bytes and give 298, stored as 1 and 42.
  n[2] = static_cast<uint8_t>((n.size() / 4 - 1) >> 8);
  n[3] = static_cast<uint8_t>(n.size() / 4 - 1);
  return n;
}

const Bytes kPli = {0x81, 206, 0, 2, 0, 0, 0, 7, 0x56, 0x52, 0x58, 0x56};
// A header and the sender's SSRC with no report blocks: it concerns no track, so it can prove a
// pair without causing any feedback.
const Bytes kEmptyReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 7};

std::string addressOf(const UdpSocket& s) { return "127.0.0.1:" + std::to_string(s.localPort()); }

TEST(PeerConnection, ConnectsSendsAnswersNackAndPli) {
  Viewer v;
  v.create(Configuration{});
  // create() may have returned early at one of its own ASSERTs, and the lines below would then use
  // a half-built Viewer.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_NE(v.answer.find("a=ice-lite"), std::string::npos);
  EXPECT_NE(v.answer.find("a=ssrc:1448237142 cname:varnix-video"), std::string::npos);
  // The answer keeps only payload type 102, the one the handler was made with, though the offer
  // also had 96.
  EXPECT_NE(v.answer.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos);
  EXPECT_EQ(v.pc->state(), PeerConnection::State::New);
  EXPECT_EQ(v.pc->gatheringState(), PeerConnection::GatheringState::Complete);
  EXPECT_FALSE(v.video->isOpen());

  // The Binding response proves the server's password and maps our address.
  auto resp = v.check(v.serverUfrag + ":cli1", v.serverPwd);
  ASSERT_FALSE(resp.empty());
  auto m = vxnet::stun::parse(resp.data(), resp.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, vxnet::stun::kBindingSuccess);
  EXPECT_TRUE(m->fingerprintOk);
  EXPECT_TRUE(vxnet::stun::checkIntegrity(resp.data(), resp.size(), *m, v.serverPwd));
  EXPECT_EQ(m->xorMappedAddress->port(), v.sock.localPort());
  ASSERT_TRUE(v.connect());
  EXPECT_EQ(v.pc->srtpProfile(), SrtpProfile::AeadAes128Gcm);
  EXPECT_TRUE(v.video->isOpen());
  EXPECT_EQ(v.pc->remoteAddress(), "127.0.0.1:" + std::to_string(v.sock.localPort()));
  Candidate local, remote;
  ASSERT_TRUE(v.pc->getSelectedCandidatePair(local, remote));
  // The offer named no candidates, so the viewer's address matches none and stays peer-reflexive.
  EXPECT_STREQ(candidateTypeName(remote.type), "prflx");

  // A video access unit arrives intact, with a sender report.
  v.videoCfg->timestamp = 90000;
  Bytes au = idrAccessUnit(5000);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  std::vector<Bytes> rtcp;
  auto pkts = v.receiveRtp(7, &rtcp);
  // After its header byte the slice has 4999 bytes, which at no more than 1220 per packet need
  // five fragments; SPS and PPS take one packet each.
  ASSERT_EQ(pkts.size(), 7u) << "SPS, PPS and five FU-A fragments";
  Bytes nalus;
  for (auto& p : pkts) {
    EXPECT_EQ(p[1] & 0x7f, 102);
    EXPECT_EQ(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11], kVideoSsrc);
    uint8_t t = p[12] & 0x1f;
    if (t == 28) {
      // Type 28 is an FU-A fragment. Its start bit opens a new unit, whose header is joined from
      // the top three bits of the first byte and the low five of the second: 0x60 and 0x05 give
      // back 0x65.
      if (p[13] & 0x80) nalus.insert(nalus.end(), {0, 0, 0, 1, static_cast<uint8_t>((p[12] & 0xe0) | (p[13] & 0x1f))});
      nalus.insert(nalus.end(), p.begin() + 14, p.end());
    } else {
      nalus.insert(nalus.end(), {0, 0, 0, 1});
      nalus.insert(nalus.end(), p.begin() + 12, p.end());
    }
  }
  EXPECT_EQ(nalus, au);
  EXPECT_TRUE(pkts.back()[1] & 0x80);
  EXPECT_TRUE(rtcp.empty()) << "the sender report follows the frame's packets";
  // Asks for an RTP packet that will not come, so that the call keeps reading and collects the
  // sender report until 200 ms pass in silence.
  v.receiveRtp(1, &rtcp);
  ASSERT_FALSE(rtcp.empty());
  EXPECT_EQ(rtcp[0][1], 200);

  // A lost packet comes again on NACK.
  Bytes au2 = idrAccessUnit(3000);
  v.videoCfg->timestamp += 1500;
  ASSERT_TRUE(v.video->send(au2.data(), au2.size()));
  // Left protected, because unprotecting the packet chosen as lost would make its retransmission
  // fail the replay check. Five packets: SPS, PPS and three fragments for 2999 bytes.
  auto raw = v.receiveRtp(5, nullptr, false);
  ASSERT_EQ(raw.size(), 5u);
  Bytes lost = raw[3];  // never unprotected: as if it had been lost
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 3) continue;
    size_t len = raw[i].size();
    ASSERT_TRUE(v.in.unprotectRtp(raw[i].data(), len));
  }
  uint16_t lostSeq = seqOf(lost);
  // PID is the lost number and BLP is 0, so exactly one packet is asked for.
  v.sendRtcp({0x81, 205, 0, 3, 0, 0, 0, 7, 0x56, 0x52, 0x58, 0x56, static_cast<uint8_t>(lostSeq >> 8),
              static_cast<uint8_t>(lostSeq), 0, 0});
  auto again = v.receiveRtp(1, nullptr, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], lost) << "the retransmission is the same SRTP packet";
  size_t len = again[0].size();
  EXPECT_TRUE(v.in.unprotectRtp(again[0].data(), len));
  EXPECT_EQ(v.video->stats().retransmitted, 1u);

  // PLI and FIR reach the keyframe callback.
  v.sendRtcp({0x81, 206, 0, 2, 0, 0, 0, 7, 0x56, 0x52, 0x58, 0x56});
  // A FIR leaves the media SSRC in its header zero and names the target in its entry, here
  // followed by request number 1. The video track has to be found through that entry.
  v.sendRtcp({0x84, 206, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0x56, 0x52, 0x58, 0x56, 1, 0, 0, 0});
  EXPECT_TRUE(waitFor([&] { return v.keyframeRequests == 2; }));
  EXPECT_EQ(v.video->stats().pliReceived, 1u);
  EXPECT_EQ(v.video->stats().firReceived, 1u);

  // Audio carries the MID extension.
  Bytes opus(120, 0x55);
  ASSERT_TRUE(v.audio->send(opus.data(), opus.size()));
  auto ap = v.receiveRtp(1);
  ASSERT_EQ(ap.size(), 1u);
  // 0x90 is RTP version 2 with the extension bit set and no padding or CSRC entries.
  EXPECT_EQ(ap[0][0], 0x90);
  EXPECT_EQ(ap[0][1] & 0x7f, 111);
  // 0xBEDE starts a one-byte-header extension of one 32-bit word. 0x90 is id 9, as offered, with
  // length 1 (stored as 0), then the mid "1" and two bytes of padding.
  EXPECT_EQ(Bytes(ap[0].begin() + 12, ap[0].begin() + 20), (Bytes{0xBE, 0xDE, 0, 1, 0x90, '1', 0, 0}));

  // The viewer closes DTLS: the session ends.
  auto bye = v.dtls->shutdown();
  v.sock.sendOne(v.server, bye.data(), bye.size());
  EXPECT_TRUE(waitFor([&] { return v.pc->state() == PeerConnection::State::Closed; }));
  EXPECT_FALSE(v.video->isOpen());
  EXPECT_FALSE(v.video->send(au.data(), au.size()));
}

TEST(PeerConnection, CmProfileWhenTheViewerOffersOnlyCm) {
  Viewer v;
  v.create(Configuration{});
  // The client offers only this profile, so the server cannot settle on GCM as it does in the test
  // above.
  ASSERT_TRUE(v.connect("SRTP_AES128_CM_SHA1_80"));
  EXPECT_EQ(v.pc->srtpProfile(), SrtpProfile::Aes128CmSha1_80);
  Bytes au = idrAccessUnit(100);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  // At 100 bytes the IDR slice fits one packet, so SPS, PPS and slice make three.
  EXPECT_EQ(v.receiveRtp(3).size(), 3u);
}

TEST(PeerConnection, BadChecksAndUncheckedDtlsAreIgnored) {
  LogCapture log(LogLevel::Warning);
  Viewer v;
  v.create(Configuration{});
  // Wrong password, wrong remote ufrag, unknown local ufrag: no answer.
  EXPECT_TRUE(v.check(v.serverUfrag + ":cli1", "wrongpasswordwrongpassword").empty());
  EXPECT_TRUE(v.check(v.serverUfrag + ":other", v.serverPwd).empty());
  EXPECT_TRUE(v.check("nobody:cli1", v.serverPwd).empty());
  EXPECT_GE(v.transport->counters().stunIgnored, 1u);
  // DTLS before any valid check: dropped, no reply.
  testing::DtlsClient early(v.clientCert, "SRTP_AES128_CM_SHA1_80");
  auto hello = early.step();
  v.sock.sendOne(v.server, hello.data(), hello.size());
  EXPECT_TRUE(v.receive(300).empty());
  // This count shows the ClientHello reached the transport and was dropped there, so the silence
  // above is not just a lost datagram.
  EXPECT_EQ(v.transport->counters().dtlsDropped, 1u);
  EXPECT_EQ(v.pc->state(), PeerConnection::State::New);
  // A proper check still works afterwards.
  EXPECT_TRUE(v.connect());
  EXPECT_TRUE(log.has("with wrong MESSAGE-INTEGRITY ignored"));
  EXPECT_TRUE(log.has("Binding request with unknown ufrag from 127.0.0.1:"));
  EXPECT_TRUE(log.has("DTLS: datagram from unchecked address 127.0.0.1:"));
}

// A STUN server on loopback that maps every request to a made-up public
// address; two configured entries reach it by one address ("127.0.0.1" and
// "localhost"). Both learn the mapping before the answer goes out, the
// answer is a full agent's with the srflx candidate, and what comes from
// the server's address is never taken as a viewer's.
TEST(PeerConnection, StunServersOnOneAddressGiveTheAnswerItsSrflxCandidate) {
  LogCapture log(LogLevel::Info);
  UdpSocket stunServer;
  std::string err;
  ASSERT_TRUE(stunServer.open(0, "127.0.0.1", &err)) << err;
  std::atomic<bool> run{true};
  std::thread answering([&] {
    Bytes buf(2048);
    SockAddr from;
    // The 20 ms timeout of receive() lets the loop notice run turning false, so that join() below
    // returns.
    while (run) {
      int n = stunServer.receive(buf.data(), buf.size(), from, 20);
      auto m = n > 0 ? vxnet::stun::parse(buf.data(), static_cast<size_t>(n)) : std::nullopt;
      if (!m || m->type != vxnet::stun::kBindingRequest) continue;
      auto r = vxnet::stun::Builder(vxnet::stun::kBindingSuccess, m->transactionId)
                   .xorMappedAddress(*SockAddr::parse("203.0.113.1", 40000))
                   .finish(nullptr);
      stunServer.sendOne(from, r.data(), r.size());
    }
  });
  Configuration cfg;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The same port under two host names gives two configured servers with one address. Both must
    // report the mapping, though the transport cannot tell their replies apart by source.
    auto server = IceServer::parse("stun:" + std::string(host) + ":" + std::to_string(stunServer.localPort()), &err);
    ASSERT_TRUE(server) << err;
    cfg.iceServers.push_back(*server);
  }
  Viewer v;
  v.create(cfg);
  EXPECT_EQ(v.answer.find("a=ice-lite"), std::string::npos) << v.answer;
  EXPECT_NE(v.answer.find(" 203.0.113.1 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"), std::string::npos) << v.answer;
  std::string prefix = ":" + std::to_string(stunServer.localPort()) + ": server-reflexive address 203.0.113.1:40000";
  EXPECT_TRUE(log.has("ICE server stun:127.0.0.1" + prefix));
  EXPECT_TRUE(log.has("ICE server stun:localhost" + prefix));
  // The thread has to stop before its socket is used for the check below, or it could take a reply
  // that checkFrom is waiting for.
  run = false;
  answering.join();
  // A valid check of the session, from the server's address: not answered.
  EXPECT_TRUE(v.checkFrom(stunServer, v.serverUfrag + ":cli1", v.serverPwd, true).empty());
  EXPECT_EQ(v.pc->state(), PeerConnection::State::New);
  // From the viewer's own socket it is.
  EXPECT_FALSE(v.check(v.serverUfrag + ":cli1", v.serverPwd).empty());
}

// Anyone who can send a datagram with the viewer's address and port can
// send DTLS records; one of the current epoch that is too short to hold the
// cipher's nonce and tag used to end the session. Each of them is
// discarded: no alert goes out, the session stays connected, and the
// viewer decrypts the media that follows. The viewer's close_notify still
// ends it.
TEST(PeerConnection, ForgedDtlsRecordsLeaveTheSessionConnected) {
  LogCapture log(LogLevel::Warning);
  Viewer v;
  v.create(Configuration{});
  ASSERT_TRUE(v.connect());
  ASSERT_EQ(v.pc->srtpProfile(), SrtpProfile::AeadAes128Gcm);
  struct Case {
    uint8_t type;
    size_t body;
  };
  // Content types 20 to 23 are change_cipher_spec, alert, handshake and application_data. With
  // bodies of 1 to 23 bytes, each below the cipher's minimum of 24, they make 92 cases.
  std::vector<Case> cases;
  for (uint8_t type = 20; type <= 23; ++type)
    for (size_t body = 1; body <= 23; ++body) cases.push_back({type, body});
  Bytes au = idrAccessUnit(2000);  // four packets
  uint16_t seq = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "content type " << int(c.type) << ", body of " << c.body << " bytes");
    // A DTLS 1.2 record header: content type, version 0xfefd, epoch 1, a 48-bit sequence number
    // and the body length. The records use the numbers 5000 to 5091, so none repeats.
    Bytes forged = {c.type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                    0, static_cast<uint8_t>(c.body)};
    ++seq;
    forged.resize(forged.size() + c.body, 0xa5);
    v.sock.sendOne(v.server, forged.data(), forged.size());
    // The transport reads datagrams in order: once the check after the
    // forged record is answered, the record has been handled.
    vxnet::stun::Builder b(vxnet::stun::kBindingRequest, vxnet::stun::randomTransactionId());
    b.username(v.serverUfrag + ":cli1").priority(1853824767).iceControlling(42);
    auto req = b.finish(&v.serverPwd);
    v.sock.sendOne(v.server, req.data(), req.size());
    // Datagrams other than the STUN response, such as a sender report left from the last round,
    // are read and skipped. First bytes below 4 are STUN, 20 to 63 are DTLS.
    for (bool answered = false; !answered;) {
      Bytes r = v.receive(500);
      ASSERT_FALSE(r.empty()) << "no answer to the check";
      EXPECT_FALSE(r[0] >= 20 && r[0] <= 63) << "a DTLS record (an alert) came back";
      answered = r[0] < 4;
    }
    ASSERT_EQ(v.pc->state(), PeerConnection::State::Connected);
    v.videoCfg->timestamp += 1500;
    ASSERT_TRUE(v.video->send(au.data(), au.size()));
    // Receiving all four packets in each round shows that the send path and its keys are
    // untouched, not only the reported state.
    ASSERT_EQ(v.receiveRtp(4).size(), 4u);
  }
  EXPECT_TRUE(log.has("DTLS: " + v.pc->localUfrag().substr(0, 6) + " invalid record from 127.0.0.1:" +
                      std::to_string(v.sock.localPort()) + " discarded (record of epoch 1 with length 1, below the cipher's minimum 24, 1 so far)"));
  auto bye = v.dtls->shutdown();
  v.sock.sendOne(v.server, bye.data(), bye.size());
  EXPECT_TRUE(waitFor([&] { return v.pc->state() == PeerConnection::State::Closed; }));
}

TEST(PeerConnection, FingerprintMismatchFailsTheSession) {
  auto other = Certificate::generate("impostor", nullptr);
  Viewer v;
  // The offer carries the fingerprint of another certificate, while the client presents its own.
  // DTLS alone would succeed; the comparison with the offer is what must end the session.
  v.create(Configuration{}, other->fingerprint().value);
  EXPECT_FALSE(v.connect());
  EXPECT_TRUE(waitFor([&] { return v.pc->state() == PeerConnection::State::Failed; }));
}

TEST(PeerConnection, ConsentExpiryAndConnectDeadline) {
  Configuration cfg;
  cfg.consentTimeout = 400ms;
  Viewer v;
  v.create(cfg);
  std::vector<PeerConnection::State> states;
  std::mutex m;
  // Installed after create(), so the list starts with the first change and New does not appear in
  // it.
  v.pc->onStateChange([&](PeerConnection::State s) {
    std::lock_guard<std::mutex> l(m);
    states.push_back(s);
  });
  ASSERT_TRUE(v.connect());
  // Consent checks keep it alive...
  for (int i = 0; i < 4; ++i) {
    // Four pauses of 200 ms add up to twice the consent timeout of 400 ms, so the session lives on
    // only if each check renews it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(v.check(v.serverUfrag + ":cli1", v.serverPwd, false).empty());
  }
  EXPECT_EQ(v.pc->state(), PeerConnection::State::Connected);
  // ...until they stop.
  EXPECT_TRUE(waitFor([&] { return v.pc->state() == PeerConnection::State::Failed; }, 1500ms));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(states, (std::vector<PeerConnection::State>{PeerConnection::State::Connecting,
                                                          PeerConnection::State::Connected,
                                                          PeerConnection::State::Failed}));
  }

  Configuration quick;
  quick.connectTimeout = 300ms;
  Viewer w;
  // No check is sent at all, so the session stays in New until the connect deadline ends it from
  // the transport's tick.
  w.create(quick);
  EXPECT_TRUE(waitFor([&] { return w.pc->state() == PeerConnection::State::Failed; }, 1500ms));
}

TEST(PeerConnection, OffersWithoutUsableMediaAreRefused) {
  std::string err;
  auto t = Transport::open(Transport::Options{0, "127.0.0.1"}, &err);
  ASSERT_TRUE(t);
  auto fp = Certificate::processCertificate()->fingerprint().value;
  // Data channel only.
  auto pc = PeerConnection::create(t, Configuration{}, &err);
  std::string dc = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                   "a=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\na=fingerprint:sha-256 " + fp +
                   "\r\na=mid:0\r\n";
  // The only section is a data channel, which is neither audio nor video, so no track can come of
  // it.
  EXPECT_FALSE(pc->setRemoteDescription(dc, &err));
  EXPECT_FALSE(pc->setRemoteDescription("garbage", &err));
  // Video and audio, but the handler sets no codec: no answer.
  auto pc2 = PeerConnection::create(t, Configuration{}, &err);
  ASSERT_TRUE(pc2->setRemoteDescription(offerSdp(fp), &err));
  // No onTrack callback is set, so both tracks exist without a handler. The offer is accepted, but
  // localDescription() finds no payload type for any section.
  EXPECT_EQ(pc2->tracks().size(), 2u);
  EXPECT_FALSE(pc2->localDescription());
}

TEST(Transport, SocketLinesGoToTheTransportLog) {
  // What the shared socket reports about its sends (a failed send here; the
  // relay counts the "buffer is full" lines) reaches the transport's log.
  LogCapture log(LogLevel::Warning);
  std::string err;
  auto t = Transport::open(Transport::Options{0, "127.0.0.1"}, &err);
  ASSERT_TRUE(t) << err;
  const uint8_t one = 1;
  EXPECT_FALSE(t->socket().sendOne(*SockAddr::parse("127.0.0.1", 0), &one, 1));
  EXPECT_TRUE(log.has("UDP send to 127.0.0.1:0 failed: "));
}

TEST(PeerConnection, TestDropSwitchDropsVideoPacketsThatNackRecovers) {
  Configuration cfg;
  cfg.testDropVideoFraction = 0.5;
  Viewer v;
  v.create(cfg);
  ASSERT_TRUE(v.connect());
  Bytes au = idrAccessUnit(24000);  // 22 packets
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  auto got = v.receiveRtp(22);
  auto st = v.video->stats();
  EXPECT_GT(st.packetsDropped, 2u);
  // A dropped packet is counted, not lost without trace: 22 packets are SPS, PPS and 20 fragments
  // for 23999 bytes, and each is either received or counted as dropped.
  EXPECT_EQ(got.size() + st.packetsDropped, 22u);
  // NACK every sequence number of the frame; only the dropped ones are new
  // to the receiver (the others fail its replay check).
  uint16_t first = v.videoCfg->sequenceNumber - 22;
  Bytes nack = {0x81, 205, 0, 0, 0, 0, 0, 7, 0x56, 0x52, 0x58, 0x56};
  // One item covers 17 packets, so two are needed for 22: the first names offsets 0 to 16, the
  // second 17 to 33, of which those from 22 on were not sent yet.
  for (int k = 0; k < 22; k += 17) {
    uint16_t s = static_cast<uint16_t>(first + k);
    nack.insert(nack.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s), 0xff, 0xff});
  }
  nack[3] = static_cast<uint8_t>(nack.size() / 4 - 1);
  v.sendRtcp(nack);
  auto recovered = v.receiveRtp(st.packetsDropped);
  // receiveRtp decrypts with the same session as before, so only packets that had been missing can
  // count here.
  EXPECT_EQ(recovered.size(), st.packetsDropped);
}

TEST(PeerConnection, NackNamingTheSamePacketsManyTimesResendsEachOnce) {
  Viewer v;
  v.create(Configuration{});
  ASSERT_TRUE(v.connect());
  Bytes au = idrAccessUnit(18000);  // 17 packets
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  auto sent = v.drainRtp(v.sock);
  ASSERT_EQ(sent.size(), 34u);
  // Two frames of 17 packets were sent; index 17 is the first packet of the second frame.
  uint16_t first = seqOf(sent[17]);
  // 1,196 bytes: 296 items, each naming the same 17 packets.
  Bytes nack = nackOf(std::vector<std::pair<uint16_t, uint16_t>>(296, {first, 0xffff}));
  ASSERT_EQ(nack.size(), 1196u);
  v.sendRtcp(nack);
  std::vector<uint16_t> got, want;
  for (const Bytes& p : v.drainRtp(v.sock)) got.push_back(seqOf(p));
  for (int i = 0; i < 17; ++i) want.push_back(static_cast<uint16_t>(first + i));
  // Comparing whole lists checks three things at once: nothing is missing, nothing comes twice,
  // and the packets come in sequence order.
  EXPECT_EQ(got, want);
  EXPECT_EQ(v.video->stats().retransmitted, 17u);
}

TEST(PeerConnection, NackFloodStaysWithinTheBudget) {
  Viewer v;
  v.create(Configuration{});
  ASSERT_TRUE(v.connect());
  Bytes au = idrAccessUnit(60000);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  auto sent = v.drainRtp(v.sock);
  ASSERT_GT(sent.size(), 40u);
  uint64_t mediaBytes = v.video->stats().bytesSent;
  // 40 NACKs for every packet of the frame, each after the last one's
  // answers are in (longer apart than a packet is held back).
  std::vector<std::pair<uint16_t, uint16_t>> items;
  // One item for every 17 packets of the frame; the last may reach past its end and name numbers
  // that were not sent.
  for (size_t k = 0; k < sent.size(); k += 17) items.push_back({static_cast<uint16_t>(seqOf(sent[0]) + k), 0xffff});
  uint64_t resentBytes = 0;
  for (int i = 0; i < 40; ++i) {
    v.sendRtcp(nackOf(items));
    for (const Bytes& p : v.drainRtp(v.sock, 30)) resentBytes += p.size();
  }
  EXPECT_LE(resentBytes, mediaBytes);
  // The lower bound keeps the test meaningful: a server that resent next to nothing would also
  // stay under the upper one.
  EXPECT_GE(resentBytes, mediaBytes / 2);
  EXPECT_LE(v.video->stats().retransmitted, sent.size());
  // Each request was received and counted, so the limit lies in the resending and not in lost
  // NACKs.
  EXPECT_EQ(v.video->stats().nacksReceived, 40u);
}

TEST(PeerConnection, MediaMovesOnlyToAPairThatProvedItself) {
  Viewer v;
  v.create(Configuration{});
  UdpSocket other;
  std::string err;
  ASSERT_TRUE(other.open(0, "127.0.0.1", &err)) << err;
  const std::string user = v.serverUfrag + ":cli1";
  Bytes au = idrAccessUnit(100);  // 3 packets
  // Another address nominates itself before DTLS: its check is answered,
  // but the media go where DTLS came from.
  ASSERT_FALSE(v.check(user, v.serverPwd, false).empty());
  // This check carries USE-CANDIDATE and the one before did not. The handshake then runs from
  // v.sock, and its completion proves that pair instead.
  ASSERT_FALSE(v.checkFrom(other, user, v.serverPwd, true).empty());
  ASSERT_TRUE(v.handshake());
  EXPECT_EQ(v.pc->remoteAddress(), addressOf(v.sock));
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  EXPECT_EQ(v.drainRtp(v.sock).size(), 3u);
  EXPECT_TRUE(v.drainRtp(other, 50).empty());
  // SRTCP from there that does not authenticate proves nothing.
  Bytes forged = kEmptyReceiverReport;
  size_t len = forged.size();
  forged.resize(len + 64);
  ASSERT_TRUE(v.out.protectRtcp(forged.data(), len, forged.size()));
  // Flipping one bit of the finished packet breaks its authentication, so the server must drop it
  // before confirming the pair.
  forged[len - 1] ^= 1;
  other.sendOne(v.server, forged.data(), len);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  EXPECT_EQ(v.drainRtp(v.sock).size(), 3u);
  EXPECT_TRUE(v.drainRtp(other, 50).empty());
  // Authentic SRTCP from the nominated address moves the media there.
  v.sendRtcpFrom(other, kEmptyReceiverReport);
  // The packet is handled on the transport's thread, so the new selection shows up a moment later.
  EXPECT_TRUE(waitFor([&] { return v.pc->remoteAddress() == addressOf(other); }));
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  auto moved = v.drainRtp(other);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(v.drainRtp(v.sock, 50).empty());
  // The old address is no longer heard: its NACK gets nothing.
  v.sendRtcp(nackOf({{seqOf(moved[0]), 0}}));
  // The NACK is authentic and names a packet really sent, so its source is the only reason for the
  // silence.
  EXPECT_TRUE(v.drainRtp(other).empty());
  EXPECT_EQ(v.video->stats().retransmitted, 0u);
}

TEST(PeerConnection, RtcpFromAnotherPairIsIgnored) {
  Viewer v;
  v.create(Configuration{});
  ASSERT_TRUE(v.connect());
  UdpSocket other;
  std::string err;
  ASSERT_TRUE(other.open(0, "127.0.0.1", &err)) << err;
  // A check without nomination makes the address known to the session, so its RTCP gets as far as
  // decryption, but the selected pair stays the same.
  ASSERT_FALSE(v.checkFrom(other, v.serverUfrag + ":cli1", v.serverPwd, false).empty());
  Bytes au = idrAccessUnit(100);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  auto sent = v.drainRtp(v.sock);
  ASSERT_EQ(sent.size(), 3u);
  Bytes nack = nackOf({{seqOf(sent[1]), 0}});
  // Protected with the session's real keys: it authenticates, and only the comparison with the
  // selected pair stops it.
  v.sendRtcpFrom(other, nack);
  v.sendRtcpFrom(other, kPli);
  EXPECT_TRUE(v.drainRtp(v.sock).empty());
  EXPECT_TRUE(v.drainRtp(other, 50).empty());
  auto st = v.video->stats();
  EXPECT_EQ(st.nacksReceived, 0u);
  EXPECT_EQ(st.pliReceived, 0u);
  EXPECT_EQ(v.keyframeRequests, 0);
  EXPECT_EQ(v.pc->remoteAddress(), addressOf(v.sock));
  // From the selected pair the same is answered.
  v.sendRtcp(nack);
  // The same requests are protected anew under later SRTCP indexes, so the server does not take
  // them for replays.
  v.sendRtcp(kPli);
  auto again = v.drainRtp(v.sock);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent[1]);
  EXPECT_TRUE(waitFor([&] { return v.keyframeRequests == 1; }));
}

TEST(PeerConnection, SurvivesGarbageFromTheViewersAddress) {
  Viewer v;
  v.create(Configuration{});
  ASSERT_TRUE(v.connect());
  // Random datagrams of every first byte (STUN, DTLS, RTP/RTCP ranges and
  // the rest) and sizes, some with a valid STUN header, from the checked
  // address: nothing crashes and the session keeps working.
  uint64_t x = 88172645463325252ull;
  // A xorshift generator with a fixed seed, so every run sends the same datagrams and a failure
  // can be repeated.
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes junk(rnd() % 1400 + 1);
    for (auto& b : junk) b = static_cast<uint8_t>(rnd());
    junk[0] = static_cast<uint8_t>(i % 256);
    // Every seventh datagram gets the header of a Binding request: type 0x0001, the length of the
    // rest and the magic cookie. A datagram of 120 bytes states 100, so it passes the header tests
    // and reaches the attribute parser.
    if (i % 7 == 0 && junk.size() >= 20) {
      junk[0] = 0, junk[1] = 1;
      junk[2] = static_cast<uint8_t>((junk.size() - 20) >> 8), junk[3] = static_cast<uint8_t>(junk.size() - 20);
      junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xa4, junk[7] = 0x42;
    }
    v.sock.sendOne(v.server, junk.data(), junk.size());
    // Short pauses give the transport's thread time to read, so the socket buffer does not simply
    // overflow and discard the junk.
    if (i % 200 == 0) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  // Clears whatever the junk caused to be sent back, so that the count of media packets below
  // starts from an empty socket.
  while (!v.receive(50).empty()) {
  }
  EXPECT_EQ(v.pc->state(), PeerConnection::State::Connected);
  Bytes au = idrAccessUnit(2000);
  ASSERT_TRUE(v.video->send(au.data(), au.size()));
  EXPECT_EQ(v.receiveRtp(4).size(), 4u);
}

TEST(IceServer, ParsesUrls) {
  // Rows with ok false compare nothing else, so their type, host and port are only fillers. Where
  // the URL gives no port the row expects the scheme's default, 3478 for stun and 5349 for turns.
  struct Case {
    const char* url;
    bool ok;
    IceServer::Type type;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"stun:stun.example.org", true, IceServer::Type::Stun, "stun.example.org", 3478},
      {"stun:192.0.2.1:19302", true, IceServer::Type::Stun, "192.0.2.1", 19302},
      {"turn:[2001:db8::1]:3479?transport=udp", true, IceServer::Type::Turn, "2001:db8::1", 3479},
      {"turns:turn.example.org", true, IceServer::Type::Turn, "turn.example.org", 5349},
      {"http://example.org", false, IceServer::Type::Stun, "", 0},
      {"stun:", false, IceServer::Type::Stun, "", 0},
      {"stun:host:99999", false, IceServer::Type::Stun, "", 0},
      {"turn:host?transport=sctp", false, IceServer::Type::Stun, "", 0},
      {"stun:ho st", false, IceServer::Type::Stun, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string err;
    auto s = IceServer::parse(c.url, &err);
    ASSERT_EQ(s.has_value(), c.ok) << err;
    if (!s) continue;
    EXPECT_EQ(s->type, c.type);
    EXPECT_EQ(s->hostname, c.host);
    EXPECT_EQ(s->port, c.port);
  }
}

}  // namespace
}  // namespace vxrtc
