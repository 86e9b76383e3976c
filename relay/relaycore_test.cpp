#include "relay/relaycore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "net/udp.h"
#include "relay/webrtc/dtls.h"

using namespace vxrelay;

namespace {

// Waits until the worker has handled everything pushed so far.
bool waitForBytes(RelayCore& core, uint64_t bytes) {
  for (int i = 0; i < 200; ++i) {
    if (core.bytesReceived() == bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until a condition holds (the byte count moves when a unit's fan-out
// starts, so the sends of the last unit may still be under way).
bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(RelayCore, CodecModes) {
  RelayCore core{RelayConfig{}};
  EXPECT_EQ(core.codecMode(), "h264");
  struct Case {
    const char* in;
    const char* mode;
  } cases[] = {{"av1", "av1"}, {"h264", "h264"}, {"AV1", "auto"}, {"auto", "auto"}, {"", "auto"}, {"h264 ", "auto"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    core.setCodecMode(c.in);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("relay: codec-mode -> ") + c.mode + "\n");
    EXPECT_EQ(core.codecMode(), c.mode);
  }
}

TEST(RelayCore, MediaStateAndReadiness) {
  RelayCore core{RelayConfig{}};
  EXPECT_FALSE(core.isReady());
  EXPECT_FALSE(core.av1Seen());
  uint8_t unit[100] = {};
  core.pushH264(unit, 100, 0);
  core.pushAudio(unit, 30, 0);
  ASSERT_TRUE(waitForBytes(core, 130));
  EXPECT_TRUE(core.isReady());
  EXPECT_FALSE(core.av1Seen());
  core.pushAv1(unit, 7, 0);
  ASSERT_TRUE(waitForBytes(core, 137));
  EXPECT_TRUE(core.av1Seen());
  std::this_thread::sleep_for(std::chrono::milliseconds(3050));
  EXPECT_FALSE(core.isReady());
  EXPECT_EQ(core.queueDrops(), 0u);
}

TEST(RelayCore, DestructionDrainsTheQueue) {
  // Items still queued when the core ends are handled before the worker
  // stops; nothing blocks.
  auto core = std::make_unique<RelayCore>(RelayConfig{});
  std::vector<uint8_t> unit(1000);
  for (int i = 0; i < 1000; ++i) core->pushH264(unit.data(), unit.size(), i);
  EXPECT_LE(core->queueDrops(), 1000u - RelayCore::kQueueLimit);
  core.reset();
}

TEST(RelayCore, SessionIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = RelayCore::makeSessionId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

namespace {

// A peer whose status query blocks until released: while the diagnostics
// hold the core on it, the worker cannot hand anything to the fan-out.
struct StallingPeer : SessionPeer {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool failedOrClosed() const override { return false; }
  void close() override {}
  std::string selectedRemoteCandidate() const override { return ""; }
  std::string remoteAddress() const override {
    auto* self = const_cast<StallingPeer*>(this);
    std::unique_lock<std::mutex> lock(self->m);
    self->entered = true;
    self->cv.notify_all();
    self->cv.wait(lock, [self] { return self->released; });
    return "192.0.2.7:5000";
  }
};

}  // namespace

TEST(RelayCore, FullQueueDropsTheOldestItem) {
  RelayCore core{RelayConfig{}};
  auto peer = std::make_shared<StallingPeer>();
  auto session = std::make_shared<RelayCore::Session>();
  session->id = "0123456789abcdef0123456789abcdef";
  session->peerConnection = peer;
  core.addSession(session);

  testing::internal::CaptureStdout();
  std::thread status([&] { core.printStatus(); });
  {
    std::unique_lock<std::mutex> lock(peer->m);
    peer->cv.wait(lock, [&] { return peer->entered; });
  }
  // The worker takes the first unit and then waits for the core; the queue
  // fills up behind it.
  uint8_t unit[10] = {};
  core.pushH264(unit, 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (size_t i = 0; i < RelayCore::kQueueLimit; ++i) core.pushH264(unit, 10, 0);
  EXPECT_EQ(core.queueDrops(), 0u);
  core.pushAudio(unit, 10, 0);
  EXPECT_EQ(core.queueDrops(), 1u);
  {
    std::lock_guard<std::mutex> lock(peer->m);
    peer->released = true;
  }
  peer->cv.notify_all();
  status.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "relay: 012345 H264 kein-Video gesendet=0KB ok=0 fehlgeschlagen=0 ausnahmen=0 192.0.2.7:5000\n");
  // The first unit, the 239 newer ones left and the audio unit: one of the
  // 240 queued units was dropped.
  EXPECT_TRUE(waitForBytes(core, 1 + 239 * 10 + 10));
}

namespace {

// Records what the fan-out hands to a track.
struct RecordingTrack : SessionTrack {
  explicit RecordingTrack(uint32_t start) : start(start) {}
  bool isOpen() const override { return true; }
  uint32_t startTimestamp() const override { return start; }
  bool send(const std::shared_ptr<const std::vector<uint8_t>>& unit, uint32_t timestamp) override {
    std::lock_guard<std::mutex> lock(m);
    const std::vector<uint8_t>& d = *unit;
    size_t size = d.size();
    sent.push_back({size ? d[size > 4 ? 4 : 0] : uint8_t(0), size, timestamp});
    return true;
  }
  struct Sent {
    uint8_t marker;  // the byte after the start code (video), first byte (audio)
    std::size_t size;
    uint32_t ts;
  };
  std::vector<Sent> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  uint32_t start;
  std::mutex m;
  std::vector<Sent> sent;
};

struct QuietPeer : SessionPeer {
  std::atomic<bool> ended{false};
  bool failedOrClosed() const override { return ended; }
  void close() override {}
  std::string selectedRemoteCandidate() const override { return ""; }
  std::string remoteAddress() const override { return ""; }
};

struct Viewer {
  std::shared_ptr<RelayCore::Session> session = std::make_shared<RelayCore::Session>();
  std::shared_ptr<QuietPeer> peer = std::make_shared<QuietPeer>();
  std::shared_ptr<RecordingTrack> video, audio;
  Viewer(RelayCore& core, const std::string& id, bool withVideo, bool av1 = false) {
    session->id = id;
    session->peerConnection = peer;
    if (withVideo) session->videoTrack = video = std::make_shared<RecordingTrack>(1000);
    session->isAV1 = av1;
    session->audioTrack = audio = std::make_shared<RecordingTrack>(0xFFFFFF00u);  // wraps around
    core.addSession(session);
  }
};

// H.264 units: an IDR slice (NAL type 5) or a non-IDR slice (type 1), padded
// so that sizes identify them.
std::vector<uint8_t> h264Unit(bool idr, std::size_t size = 50) {
  std::vector<uint8_t> u(size, 0xAB);
  u[0] = u[1] = u[2] = 0;
  u[3] = 1;
  u[4] = idr ? 0x65 : 0x41;
  return u;
}

// An AV1 temporal unit: temporal delimiter, then a sequence header OBU
// (keyframe) or a frame OBU.
std::vector<uint8_t> av1Unit(bool key) {
  return key ? std::vector<uint8_t>{0x12, 0x00, 0x0A, 0x02, 0xAA, 0xBB} : std::vector<uint8_t>{0x12, 0x00, 0x32, 0x01, 0xCC};
}

}  // namespace

TEST(RelayCore, KeyframeTests) {
  struct Case {
    std::vector<uint8_t> unit;
    bool h264;
    bool key;
  } cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, true, true},
      {{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88}, true, true},  // AUD, then IDR behind a 3-byte start code
      {{0, 0, 0, 1, 0x41, 0x9A}, true, false},
      {{0, 0, 1, 0x65}, true, false},  // 4 bytes or fewer: never a keyframe
      {av1Unit(true), false, true},
      {av1Unit(false), false, false},
      {{0x92, 0x00, 0x0A, 0x00}, false, false},  // forbidden bit
      {{0x10, 0x0A, 0x00}, false, false},        // OBU without size field before the sequence header
      {{0x12, 0x85}, false, false},              // size runs out of bytes
  };
  for (const auto& c : cases) {
    bool got = c.h264 ? isH264Keyframe(c.unit.data(), c.unit.size()) : isAv1Keyframe(c.unit.data(), c.unit.size());
    EXPECT_EQ(got, c.key) << (c.h264 ? "h264 " : "av1 ") << c.unit.size();
  }
}

TEST(RelayCore, GateAndTimestamps) {
  RelayCore core{RelayConfig{}};
  Viewer v(core, "aaaaaa0000000000000000000000000a", true);
  Viewer av1(core, "bbbbbb0000000000000000000000000b", true, true);
  Viewer audioOnly(core, "cccccc0000000000000000000000000c", false);
  testing::internal::CaptureStdout();
  auto p = h264Unit(false), idr = h264Unit(true, 60);
  uint8_t opus[3] = {0xF8, 0xFF, 0xFE};
  uint64_t bytes = 0;
  auto pushV = [&](const std::vector<uint8_t>& u, int64_t pts) {
    core.pushH264(u.data(), u.size(), pts);
    bytes += u.size();
  };
  auto pushA = [&](int64_t pts) {
    core.pushAudio(opus, sizeof opus, pts);
    bytes += sizeof opus;
  };
  // Joined mid-GOP: a P unit and audio are held back until the IDR.
  pushV(p, 0);
  pushA(0);
  pushV(idr, 1000);
  pushV(p, 4000);    // +3000
  pushV(p, 3000);    // backwards: one nominal frame
  pushV(p, 950000);  // more than 10 s: one nominal frame
  pushV(p, 951500);  // +1500
  // Audio whose PTS steps jitter around 20 ms: the RTP clock follows the
  // sum of the steps, not the rounded single steps.
  int64_t apts = 100;
  pushA(apts);
  for (int i = 0; i < 1000; ++i) {
    pushA(apts += (i % 2 ? 1801 : 1799));
    if (i % 100 == 99) {
      ASSERT_TRUE(waitForBytes(core, bytes));  // never overflow the queue
    }
  }
  auto key = av1Unit(true);
  core.pushAv1(key.data(), key.size(), 0);
  bytes += key.size();
  ASSERT_TRUE(waitForBytes(core, bytes));
  waitUntil([&] { return audioOnly.audio->snapshot().size() == 1002u && av1.video->snapshot().size() == 1u; });
  std::string out = testing::internal::GetCapturedStdout();

  auto vs = v.video->snapshot();
  ASSERT_EQ(vs.size(), 5u);
  EXPECT_EQ(vs[0].size, 60u);  // the IDR first
  std::vector<uint32_t> ts;
  for (auto& s : vs) ts.push_back(s.ts - 1000);
  EXPECT_EQ(ts, (std::vector<uint32_t>{0, 3000, 6000, 9000, 10500}));

  // Audio of the video viewer starts after its first keyframe.
  auto as = v.audio->snapshot();
  ASSERT_EQ(as.size(), 1001u);
  EXPECT_EQ(as[0].ts, 0xFFFFFF00u);
  EXPECT_EQ(as[1].ts - as[0].ts, 959u);  // 1799 ticks of 90 kHz
  EXPECT_EQ(as[1000].ts - as[0].ts, 960u * 1000);
  // The viewer without video got every audio frame at once.
  EXPECT_EQ(audioOnly.audio->snapshot().size(), 1002u);
  // The AV1 viewer saw only the AV1 unit.
  EXPECT_EQ(av1.video->snapshot().size(), 1u);
  EXPECT_EQ(av1.video->snapshot()[0].size, key.size());

  EXPECT_NE(out.find("relay: aaaaaa H264 erstes IDR durchgelassen (60 Bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("relay: bbbbbb AV1 erstes Keyframe durchgelassen (6 Bytes)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("erstes IDR"), out.rfind("erstes IDR"));
}

TEST(RelayCore, StatusLinesLeaveOutEndedSessions) {
  RelayCore core{RelayConfig{}};
  Viewer running(core, "aaaaaa0000000000000000000000000a", true);
  Viewer ending(core, "eeeeee0000000000000000000000000e", false);
  auto status = [&] {
    testing::internal::CaptureStdout();
    core.printStatus();
    return testing::internal::GetCapturedStdout();
  };
  const std::string runningLine = "relay: aaaaaa H264 WARTET-AUF-KEYFRAME gesendet=0KB ok=0 fehlgeschlagen=0 ausnahmen=0 ?\n";
  EXPECT_EQ(status(), runningLine + "relay: eeeeee H264 kein-Video gesendet=0KB ok=0 fehlgeschlagen=0 ausnahmen=0 ?\n");
  // The second viewer's connection fails; no list or create call follows.
  ending.peer->ended = true;
  EXPECT_EQ(status(), runningLine);
  EXPECT_EQ(core.listSessions().size(), 1u);
}

TEST(RelayCore, ShardedFanOutKeepsEveryViewersOrder) {
  RelayConfig cfg;
  cfg.fanoutThreads = 4;
  RelayCore core{cfg};
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 23; ++i) viewers.push_back(std::make_unique<Viewer>(core, "v" + std::to_string(i), true));
  testing::internal::CaptureStdout();
  uint64_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    auto u = h264Unit(i % 50 == 0, 20 + i);
    core.pushH264(u.data(), u.size(), i * 1500);
    bytes += u.size();
  }
  ASSERT_TRUE(waitForBytes(core, bytes));
  waitUntil([&] {
    for (auto& v : viewers)
      if (v->video->snapshot().size() < 200) return false;
    return true;
  });
  std::string out = testing::internal::GetCapturedStdout();
  for (auto& v : viewers) {
    auto s = v->video->snapshot();
    ASSERT_EQ(s.size(), 200u) << v->session->id;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].size, 20 + i);
      EXPECT_EQ(s[i].ts - 1000, 1500u * i);
    }
  }
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("erstes IDR", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, viewers.size());
}

TEST(RelayCore, FullQueueKeepsKeyframesAndRegatesViewers) {
  RelayCore core{RelayConfig{}};
  Viewer v(core, "dddddd0000000000000000000000000d", true);
  auto peer = std::make_shared<StallingPeer>();
  auto staller = std::make_shared<RelayCore::Session>();
  staller->id = "ffffff0000000000000000000000000f";
  staller->peerConnection = peer;
  core.addSession(staller);

  // The viewer's gate opens with a first IDR.
  auto idr = h264Unit(true, 60);
  core.pushH264(idr.data(), idr.size(), 0);
  ASSERT_TRUE(waitForBytes(core, 60));
  ASSERT_TRUE(waitUntil([&] { return v.video->snapshot().size() == 1; }));

  testing::internal::CaptureStdout();
  std::thread status([&] { core.printStatus(); });
  {
    std::unique_lock<std::mutex> lock(peer->m);
    peer->cv.wait(lock, [&] { return peer->entered; });
  }
  // The worker holds one unit and waits for the core; behind it the queue
  // fills with an IDR and non-key units, and overflows by three.
  auto p = h264Unit(false, 30);
  core.pushH264(p.data(), p.size(), 1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto idr2 = h264Unit(true, 70);
  core.pushH264(idr2.data(), idr2.size(), 3000);
  for (size_t i = 1; i < RelayCore::kQueueLimit + 3; ++i) {
    auto u = h264Unit(false, 100 + i);
    core.pushH264(u.data(), u.size(), 3000 + 1500 * static_cast<int64_t>(i));
  }
  EXPECT_EQ(core.queueDrops(), 3u);
  {
    std::lock_guard<std::mutex> lock(peer->m);
    peer->released = true;
  }
  peer->cv.notify_all();
  status.join();
  uint64_t expected = 60 + 30 + 70;
  for (size_t i = 4; i < RelayCore::kQueueLimit + 3; ++i) expected += 100 + i;
  ASSERT_TRUE(waitForBytes(core, expected));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may arrive
  testing::internal::GetCapturedStdout();
  // The IDR survived the overflow (units 1 to 3 after it went instead); the
  // units after the gap are held back until the next keyframe.
  auto s = v.video->snapshot();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].size, 60u);
  EXPECT_EQ(s[1].size, 30u);
  EXPECT_EQ(s[2].size, 70u);
  auto next = h264Unit(true, 80);
  core.pushH264(next.data(), next.size(), 999000);
  ASSERT_TRUE(waitForBytes(core, expected + 80));
  waitUntil([&] { return v.video->snapshot().size() >= 4; });
  s = v.video->snapshot();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].size, 80u);
}

namespace {

const std::string kVideoOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n";

}  // namespace

TEST(RelayCore, SessionCapAndUnusableIceServer) {
  RelayConfig cfg;
  cfg.maxSessions = 1;
  RelayCore core{cfg};
  Viewer v(core, "eeeeee0000000000000000000000000e", true);
  const std::string& offer = kVideoOffer;
  std::string id;
  bool full = false;
  testing::internal::CaptureStdout();
  EXPECT_EQ(core.createSession(offer, "ua", "", id, &full), "");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(full);
  EXPECT_TRUE(id.empty());
  EXPECT_EQ(core.listSessions().size(), 1u);

  // An ICE server URL the transport cannot use fails the offer with an
  // exception (the HTTP server answers 500) until the list is replaced; the
  // cap counts nothing for it.
  RelayConfig open;
  RelayCore other{open};
  other.setIceConfig({}, {{"http://192.0.2.1", "", ""}});
  EXPECT_THROW(other.createSession(offer, "ua", "", id, &full), std::exception);
  EXPECT_FALSE(full);
  EXPECT_TRUE(other.listSessions().empty());
}

TEST(RelayCore, AnswerTextForAFixedOffer) {
  // The whole answer of a WHEP offer, byte for byte: only the session's own
  // credentials, its id, the process certificate and the machine's interface
  // addresses vary from run to run.
  vxnet::UdpSocket probe;
  std::string err;
  ASSERT_TRUE(probe.open(0, "", &err)) << err;
  uint16_t port = probe.localPort();
  probe.close();
  RelayConfig cfg;
  cfg.icePort = port;
  cfg.additionalHosts = {"192.0.2.7", "2001:db8::5"};
  RelayCore core{cfg};
  const std::string fp =
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
  std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\n"
      "a=fingerprint:sha-256 " + fp + "\r\na=setup:actpass\r\na=mid:0\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=rtcp-fb:102 goog-remb\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
  std::string id;
  testing::internal::CaptureStdout();
  std::string answer = core.createSession(offer, "ua", "", id, nullptr);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(answer.empty()) << printed;
  EXPECT_EQ(printed, "relay: " + id.substr(0, 6) + " Session neu -> H264 (Modus h264)\n");

  auto value = [&](const std::string& prefix) {
    size_t at = answer.find(prefix);
    if (at == std::string::npos) return std::string();
    at += prefix.size();
    return answer.substr(at, answer.find_first_of(" \r", at) - at);
  };
  std::string sessionId = value("o=- "), ufrag = value("a=ice-ufrag:"), pwd = value("a=ice-pwd:");
  EXPECT_EQ(ufrag.size(), 8u);
  EXPECT_EQ(pwd.size(), 24u);
  auto cert = vxrtc::Certificate::processCertificate();
  ASSERT_TRUE(cert);
  std::string p = std::to_string(port);
  std::string candidates;
  auto hosts = vxnet::localHostAddresses();
  for (size_t i = 0; i < hosts.size(); ++i)
    candidates += "a=candidate:" + std::to_string(i + 1) + " 1 UDP " + std::to_string(2130706431 - 256 * i) + " " +
                  hosts[i] + " " + p + " typ host\r\n";
  std::string credentials = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " +
                            cert->fingerprint().value + "\r\na=setup:passive\r\na=rtcp-mux\r\n";
  std::string expected =
      "v=0\r\no=- " + sessionId + " 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=msid-semantic:WMS *\r\na=ice-lite\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n" + credentials +
      "a=rtcp-rsize\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=ssrc:1448237142 cname:varnix-video\r\n" + candidates +
      "a=candidate:900 1 UDP 1686052607 192.0.2.7 " + p + " typ host\r\n"
      "a=candidate:901 1 UDP 1686052606 2001:db8::5 " + p + " typ host\r\n"
      "a=end-of-candidates\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendonly\r\n" + credentials +
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
  EXPECT_EQ(answer, expected);
}

TEST(RelayCore, ExtraHostCandidatesOnThePortTheSocketGot) {
  // ICE port 0 lets the system choose: the extra hosts are on the port the
  // socket was given, as the interfaces' candidates are.
  RelayConfig cfg;
  cfg.icePort = 0;
  cfg.additionalHosts = {"192.0.2.7"};
  RelayCore core{cfg};
  std::string id;
  testing::internal::CaptureStdout();
  std::string answer = core.createSession(kVideoOffer, "ua", "", id, nullptr);
  testing::internal::GetCapturedStdout();
  auto portOf = [&](const std::string& prefix) {
    size_t at = answer.find(prefix);
    if (at == std::string::npos) return std::string("none");
    size_t end = answer.find(" typ host", at);
    size_t start = answer.rfind(' ', end - 1) + 1;
    return answer.substr(start, end - start);
  };
  std::string port = portOf("a=candidate:1 ");
  EXPECT_NE(port, "none") << answer;
  EXPECT_NE(port, "0");
  EXPECT_EQ(portOf("a=candidate:900 1 UDP 1686052607 192.0.2.7 "), port) << answer;
}
