// Monitor heights from GDK on a private X server, asked on the UI thread and
// from another thread.
#include "streaming/encoder/monitorheight.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/testutil_x11.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"

namespace vxshell {

TEST(MonitorHeight, FromGdkOnAnyThread) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("2560x1440x24", false));
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  initUiThread();
  EXPECT_EQ(monitorHeight(0), 1440);
  EXPECT_EQ(monitorHeight(3), 1440);  // no such monitor: the primary one
  EXPECT_EQ(monitorHeight(-1), 1440);

  // Another thread gets its answer through the UI thread.
  std::atomic<int> fromWorker{-1};
  std::thread worker([&] { fromWorker = monitorHeight(0); });
  EXPECT_TRUE(testutil::pumpUiUntil([&] { return fromWorker.load() != -1; }, 3000));
  worker.join();
  EXPECT_EQ(fromWorker.load(), 1440);

  // A UI thread that does not answer leaves the height unknown, soon.
  const auto t0 = std::chrono::steady_clock::now();
  std::thread([&] { fromWorker = monitorHeight(0); }).join();
  EXPECT_EQ(fromWorker.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  testutil::pumpUiLoop(50);  // the late question runs and finds nobody waiting
}

}  // namespace vxshell
