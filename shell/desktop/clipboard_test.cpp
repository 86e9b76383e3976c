// The clipboard as another program sees it (Linux: a private Xvfb, read over
// an X connection of its own; Windows: the system clipboard, under Wine too).
#include "desktop/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "desktop/testing/cliptest.h"
#include "host/uiqueue.h"

#ifndef _WIN32
#include <gtk/gtk.h>

#include "base/testing/testutil_x11.h"
#endif

namespace vxshell {

namespace {

TEST(Clipboard, TextReplacedFromAnyThread) {
#ifndef _WIN32
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("640x480x24", false)) << "Xvfb did not start";
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
#endif
  initUiThread();
  // Text beyond ASCII, one character outside the BMP (two UTF-16 units).
  const std::string link = "https://varnix.example/stream.php?s=XK7P2Q&n=J\xC3\xBCrgen\xF0\x9F\x8E\xAE";
  copyToClipboard(link);
  EXPECT_EQ(testutil::readClipboardText().value_or("(none)"), link);

  // From a worker: made on the UI thread, in order; the later text wins.
  std::thread([] {
    copyToClipboard("erst");
    copyToClipboard("http://203.0.113.7:8787/");
  }).join();
  runQueuedUiWork();
  EXPECT_EQ(testutil::readClipboardText().value_or("(none)"), "http://203.0.113.7:8787/");
}

}  // namespace

}  // namespace vxshell
