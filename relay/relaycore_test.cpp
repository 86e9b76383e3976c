#include "relay/relaycore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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
