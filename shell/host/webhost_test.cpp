// The web hosts' request rules, shared by the WebKitGTK and WebView2 hosts.
#include "host/webhost.h"

#include <gtest/gtest.h>

#include "base/fileutil.h"

namespace vxshell {

namespace {

// Runs whole addresses through answerHostUrl, so splitting, decoding, path rules and sandboxing
// are checked together. The files need not exist, because the rules don't touch the disk.
TEST(WebHostRules, AnswersByHostAndPath) {
  // "/r" is not an absolute path on Windows, so a drive path takes its place there.
  const std::string root = isAbsolutePath("/r") ? "/r" : "C:\\r";
  const VirtualHostFolders folders{joinPath(root, "ui"), joinPath(root, "data"), joinPath(joinPath(root, "data"), "media"),
                                   joinPath(root, "legacy")};
  const struct {
    const char* url;
    int status;
    // Also true for refused non-images on the media hosts, since the flag is set before the type
    // is checked; refused paths and foreign hosts leave it false.
    bool sandboxed;
    // Stays empty for a 404, so a refused request gives away no path.
    std::string file;
  } cases[] = {
      {"vx://ui.varnix/index.html", 200, false, joinPath(folders.ui, "index.html")},
      {"vx://data.varnix/games.json?t=17", 200, false, joinPath(folders.data, "games.json")},
      {"vx://data.varnix/app-settings.json", 404, false, ""},
      {"vx://data.varnix/media/..%2f..%2fapp-settings.json", 404, false, ""},
      {"vx://ui.varnix/a%zz.html", 404, false, ""},
      {"vx://ui.varnix/a%2", 404, false, ""},
      {"vx://ui.varnix/sub%20dir/x.js#top", 200, false, joinPath(joinPath(folders.ui, "sub dir"), "x.js")},
      // The media folder: images only, always sandboxed.
      {"vx://media.varnix/1-cover-a.jpg", 200, true, joinPath(folders.media, "1-cover-a.jpg")},
      {"vx://media.varnix/1-icon-a.SVG", 200, true, joinPath(folders.media, "1-icon-a.SVG")},
      {"vx://legacy-media.varnix/x.png", 200, true, joinPath(folders.legacyMedia, "x.png")},
      {"vx://data.varnix/media/1-cover-a.webp", 200, true, joinPath(joinPath(folders.data, "media"), "1-cover-a.webp")},
      {"vx://media.varnix/page.html", 404, true, ""},
      {"vx://media.varnix/page.xhtml", 404, true, ""},
      {"vx://data.varnix/media/page.htm", 404, true, ""},
      {"vx://media.varnix/notes.txt", 404, true, ""},
      // Other hosts and schemes.
      {"vx://example.com/x.png", 404, false, ""},
      {"https://media.varnix/x.png", 404, false, ""},
      {"vx://media.varnix", 404, false, ""},
  };
  for (const auto& c : cases) {
    const HostAnswer a = answerHostUrl(folders, c.url, "vx");
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.sandboxed, c.sandboxed) << c.url;
    EXPECT_EQ(a.file, c.file) << c.url;
  }
}

// Covers the ways a host can end: at a slash, at a question mark or with the address.
TEST(WebHostRules, OnlyTheUiHostGetsTheBridge) {
  for (const char* url : {"https://ui.varnix/index.html", "https://ui.varnix", "https://ui.varnix?x#y"})
    EXPECT_TRUE(isUiUrl(url, "https")) << url;
  // The host "ui.varnix.evil" shows that the comparison is exact and not by prefix; the two
  // addresses with the right host fail on their scheme.
  for (const char* url : {"https://media.varnix/x.svg", "https://data.varnix/games.json", "https://ui.varnix.evil/",
                          "http://ui.varnix/", "vx://ui.varnix/", "https://legacy-media.varnix/a.svg", ""})
    EXPECT_FALSE(isUiUrl(url, "https")) << url;
  // A media address is bundled, so it may be navigated to, although isUiUrl refuses it.
  EXPECT_TRUE(isBundledUrl("https://media.varnix/x.svg", "https"));
}

}  // namespace

}  // namespace vxshell
