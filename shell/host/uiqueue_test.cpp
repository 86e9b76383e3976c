/*
 * Tests the queue against the real platform loop. Each test creates windows, posts work or arms
 * timers, partly from other threads, and then lets runFor run the loop until something calls
 * quitUiLoop. The exit code tells a normal end from a time-out. Results are gathered in locals
 * that the callbacks capture by reference, so a test must finish its loop and join its threads
 * before it returns.
 */
#include "host/uiqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vxshell {

namespace {

using Clock = std::chrono::steady_clock;

class UiQueueTest : public ::testing::Test {
 protected:
  // Clears the dispatch left by an earlier test, whose lambda refers to locals that no longer
  // exist.
  void SetUp() override {
    initUiThread();
    setTimerDispatch(nullptr);
  }
  // Runs the loop with a safety time-out so that a broken test cannot hang.
  int runFor(int maxMs) {
    std::atomic<bool> done{false};
    std::thread guard([&] {
      auto end = Clock::now() + std::chrono::milliseconds(maxMs);
      while (!done && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The code -99 differs from the codes the tests expect, so a time-out shows up as a failed
      // comparison.
      if (!done) quitUiLoop(-99);
    });
    int code = runUiLoop();
    // Lets the guard leave its 5 ms polling loop, so the join does not wait for the full time-out.
    done = true;
    guard.join();
    return code;
  }
};

// Four threads post 5000 messages each while the loop runs, and the 20000th delivery ends it.
// Order is checked per thread, since posts of different threads may interleave freely.
TEST_F(UiQueueTest, PostsFromManyThreadsArriveOnUiThreadInPerThreadOrder) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  bool allOnUi = true;
  // seen needs no lock: the procedure runs on the UI thread, and the vectors are read after the
  // loop has ended.
  WindowHandle w = createWindowHandle([&](WindowHandle, UiMessage& m) {
    allOnUi = allOnUi && onUiThread();
    seen[m.wParam].push_back(static_cast<int>(m.lParam));
    // A text that does not match its number clears the same flag, so allOnUi also covers the
    // message contents.
    if (m.text != "t" + std::to_string(m.lParam)) allOnUi = false;
    if (++total == kThreads * kEach) quitUiLoop(0);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, w] {
      for (int i = 0; i < kEach; ++i) {
        UiMessage m;
        m.id = 0x8001;
        m.wParam = t;
        m.lParam = i;
        m.text = "t" + std::to_string(i);
        EXPECT_TRUE(postWindowMessage(w, std::move(m)));
      }
    });
  }
  EXPECT_EQ(runFor(20000), 0);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(allOnUi);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
  destroyWindowHandle(w);
}

TEST_F(UiQueueTest, DestroyedWindowsNeverSeeMessagesAndHandlesAreNotReused) {
  int firstCalls = 0, secondCalls = 0;
  WindowHandle first = createWindowHandle([&](WindowHandle, UiMessage&) { ++firstCalls; });
  // Posted while alive, destroyed before delivery: dropped.
  EXPECT_TRUE(postWindowMessage(first, UiMessage{1, 0, 0, "x"}));
  destroyWindowHandle(first);
  EXPECT_FALSE(windowHandleAlive(first));
  EXPECT_FALSE(postWindowMessage(first, UiMessage{2, 0, 0, "y"}));
  // The slot is reused under a new generation; the old handle stays dead.
  WindowHandle second = createWindowHandle([&](WindowHandle, UiMessage&) { ++secondCalls; });
  EXPECT_NE(first, second);
  // The low halves match because the freed slot is taken again; the difference lies in the
  // generation in the high half.
  EXPECT_EQ(first & 0xffffffffu, second & 0xffffffffu);
  EXPECT_FALSE(postWindowMessage(first, UiMessage{3, 0, 0, ""}));
  EXPECT_TRUE(postWindowMessage(second, UiMessage{4, 0, 0, ""}));
  EXPECT_FALSE(postWindowMessage(0, UiMessage{}));
  // Posted last, so the message to the second window is delivered before the loop ends.
  postUiTask([] { quitUiLoop(5); });
  EXPECT_EQ(runFor(5000), 5);
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);
  destroyWindowHandle(second);
}

TEST_F(UiQueueTest, ThrowingTaskIsSkippedAndTheLoopGoesOn) {
  bool after = false;
  postUiTask([] { throw std::runtime_error("boom"); });
  postUiTask([&] {
    after = true;
    quitUiLoop(0);
  });
  EXPECT_EQ(runFor(5000), 0);
  EXPECT_TRUE(after);
}

// The arming thread is joined before the loop starts, so its native timers are not set until the
// queued tasks run. The task for 104 then finds a newer generation and sets no timer.
TEST_F(UiQueueTest, TimersArmedAndKilledFromOtherThreads) {
  std::vector<int> fired;
  std::atomic<int> periodicCount{0};
  bool onUi = true;
  setTimerDispatch([&](int id) {
    onUi = onUi && onUiThread();
    fired.push_back(id);
    if (id == 101) ++periodicCount;
    if (id == 112) killTimer(112);  // a "once" timer
  });
  std::thread other([] {
    armTimer(101, 20);   // periodic
    armTimer(112, 30);   // once
    armTimer(104, 40);   // killed before it fires
    killTimer(104);
  });
  other.join();
  // Already true although the loop has not run yet, because armTimer records the state on the
  // calling thread.
  EXPECT_TRUE(timerArmed(101));
  EXPECT_FALSE(timerArmed(104));
  // Stop the periodic timer from a thread once it fired a few times.
  std::thread stopper([&] {
    while (periodicCount < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    killTimer(101);
    // Leaves time for a failed kill to show: at 20 ms per period, a timer still running would fire
    // about seven more times and exceed the limit of 6 below.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    quitUiLoop(0);
  });
  EXPECT_EQ(runFor(10000), 0);
  stopper.join();
  EXPECT_TRUE(onUi);
  int count101 = 0, count112 = 0, count104 = 0;
  for (int id : fired) {
    count101 += id == 101;
    count112 += id == 112;
    count104 += id == 104;
  }
  EXPECT_GE(count101, 4);
  EXPECT_LE(count101, 6);  // at most one more in flight when the kill was posted
  EXPECT_EQ(count112, 1);
  EXPECT_EQ(count104, 0);
  EXPECT_FALSE(timerArmed(101));
  EXPECT_FALSE(timerArmed(112));
}

// Arms a 200 ms timer ten times, 50 ms apart, and once more at the end. If arming did not restart
// the period, the timer would fire during the burst, about 200 ms after the first call.
TEST_F(UiQueueTest, RearmingRestartsThePeriodSoABurstFiresOnce) {
  std::vector<Clock::time_point> fires;
  setTimerDispatch([&](int id) {
    if (id != 121) return;
    killTimer(121);
    fires.push_back(Clock::now());
    postUiTask([] { quitUiLoop(0); });
  });
  Clock::time_point lastArm;
  std::thread burst([&] {
    for (int i = 0; i < 10; ++i) {
      armTimer(121, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Taken just before the final arming, so the measured wait includes the full period.
    lastArm = Clock::now();
    armTimer(121, 200);
  });
  EXPECT_EQ(runFor(10000), 0);
  burst.join();
  ASSERT_EQ(fires.size(), 1u);
  // Allows 10 ms less than the period for the coarseness of native timers.
  EXPECT_GE(fires[0] - lastArm, std::chrono::milliseconds(190));
}

}  // namespace

}  // namespace vxshell
