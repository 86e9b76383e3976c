// The stream panel's copy link in a real WebKitGTK page (its own Xvfb) over the
// shell's real channel table: asked for while the broadcast is still finding
// its public address, the link arrives when that ends and lands on the
// clipboard as another X client reads it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "app/testutil_webkit.h"
#include "desktop/testing/cliptest.h"
#include "base/testing/testutil_x11.h"
#include "host/testutil_uiloop.h"
#include "host/webview/webhost_linux.h"
#include "streaming/reach/watchlink.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

using testutil::runJs;

void setStatus(const json& status) {
  {
    std::lock_guard<std::mutex> lock(broadcastStatusMutex);
    broadcastStatus = status;
  }
  pushBroadcastStatus();
}

TEST(CopyLinkPage, AskedWhileOpeningCopiedWhenLive) {
  testutil::VirtualDisplay display;
  ASSERT_TRUE(display.start("1400x900x24", false)) << "Xvfb did not start";
  ASSERT_TRUE(testutil::openMainPageForTest());
  ASSERT_TRUE(testutil::waitForMainPage("document.getElementById('streamCopyLink')"));
  // Without a broadcast the button starts one.
  json r = runJs("return $('streamCopyLink').textContent;");
  EXPECT_EQ(r, "Starten & Link kopieren");

  const std::string lan = "http://192.168.1.5:8787/";
  setStatus({{"active", true}, {"opening", true}, {"link", lan}, {"lanLink", lan}, {"linkV4", ""}, {"linkV6", ""}});
  r = runJs(R"JS(
    await until(() => $('streamCopyLink').textContent === 'Link kopieren');
    $('streamCopyLink').click();
    await until(() => !$('streamCopyState').hidden);
    return {button: $('streamCopyLink').textContent, state: $('streamCopyState').textContent};
  )JS");
  ASSERT_FALSE(r.contains("jsError")) << r.dump();
  EXPECT_EQ(r["button"], "Link kopieren");
  EXPECT_EQ(r["state"], "Link wird kopiert, sobald der Stream erreichbar ist …");
  EXPECT_EQ(pendingCopyLink(), "ui");

  // The network phase ends with the final link and hands it over.
  const std::string link = "https://varnix.app/stream.php?s=AB23CD";
  setStatus({{"active", true}, {"opening", false}, {"link", link}, {"lanLink", lan}, {"linkV4", "http://203.0.113.7:8787/"},
             {"linkV6", ""}});
  deliverCopyLink();
  r = runJs(R"JS(
    await until(() => $('streamCopyState').textContent.startsWith('Link kopiert'));
    return $('streamCopyState').textContent;
  )JS");
  EXPECT_EQ(r, "Link kopiert – einfach im Chat einfügen (Strg+V).");
  EXPECT_EQ(testutil::readClipboardText().value_or("(none)"), link);
  EXPECT_EQ(pendingCopyLink(), "");

  // The stop clears the panel's note.
  setStatus({{"active", false}});
  r = runJs(R"JS(
    await until(() => $('streamCopyState').hidden);
    return {hidden: $('streamCopyState').hidden, button: $('streamCopyLink').textContent};
  )JS");
  EXPECT_EQ(r, json({{"hidden", true}, {"button", "Starten & Link kopieren"}}));
  display.stop();
}

}  // namespace

}  // namespace vxshell
