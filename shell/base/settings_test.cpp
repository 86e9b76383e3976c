/*
 * Checks the settings store through a real file: the text written, what a load returns for a
 * missing, empty or broken file, how typed lookups treat wrong types, and whether parallel writers
 * keep each other's changes. Fallbacks and reports are judged by the returned values together with
 * the number of matching log lines. The order inside a test matters, since a good load must come
 * first for a later broken file to have something to fall back on.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/streamlog.h"
#include "base/testing/testutil.h"

namespace vxshell {

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"settings"};
  // The last good copy, the log flag and the reported keys are process-wide and would otherwise
  // carry over from the test before.
  void SetUp() override { resetSettingsStateForTests(); }
  // Writes past updateSettings, so a test can put broken text into the file.
  void store(const std::string& text) { ASSERT_TRUE(writeFile(settingsPath(), text)); }
  int count(const std::string& needle) const {
    const std::string log = folders.log();
    int n = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST_F(SettingsTest, PathIsInTheDataFolder) {
  EXPECT_EQ(settingsPath(), joinPath(folders.data, "app-settings.json"));
}

TEST_F(SettingsTest, StoredTextIsSortedIndentedUtf8) {
  // The keys are set as b, then a; the stored text has them sorted, because the JSON object orders
  // its keys itself.
  ASSERT_TRUE(updateSettings([](AppSettings& s) {
    s["b"] = 1;
    s["a"] = "\xC3\xA4";
  }));
  EXPECT_EQ(readTextFile(settingsPath()), "{\n  \"a\": \"\xC3\xA4\",\n  \"b\": 1\n}");
  // Invalid UTF-8 from outside (a window title, a file name) is replaced, not fatal.
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s["t"] = std::string("x\xFFy"); }));
  // The lone byte FF comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(loadSettings()["t"], "x\xEF\xBF\xBDy");
}

TEST_F(SettingsTest, NoFileGivesEmptyObjectSilently) {
  const AppSettings s = loadSettings();
  EXPECT_TRUE(s.is_object());
  EXPECT_TRUE(s.empty());
  // Without an earlier good copy the load returns {} before it reaches the log call.
  EXPECT_EQ(folders.log(), "");
}

TEST_F(SettingsTest, BrokenFileFallsBackToLastGoodCopyAndLogsOncePerMinute) {
  store(R"({"x":1,"y":true,"z":"s"})");
  EXPECT_EQ(loadSettings().size(), 3u);
  // The array and the number are valid JSON with the wrong root type, while the middle text breaks
  // off. All three must take the same fallback.
  for (const char* broken : {"[1,2]", "{\"x\":", "42"}) {
    store(broken);
    const AppSettings s = loadSettings();
    EXPECT_EQ(s.size(), 3u) << broken;
    EXPECT_EQ(s["x"], 1);
  }
  // Three failed loads follow each other well within the minute, so only the first one logs. The 3
  // in the text is the key count of the fallback copy.
  EXPECT_EQ(count("loadSettings: Datei DEFEKT -> letzter guter Stand (3 Schluessel)"), 1);
  // The broken file is left alone until the next writer.
  EXPECT_EQ(readTextFile(settingsPath()), "42");
}

TEST_F(SettingsTest, EmptyFileIsReportedAsUnreadable) {
  store(R"({"x":1})");
  loadSettings();
  store("");
  EXPECT_EQ(loadSettings()["x"], 1);
  EXPECT_EQ(count("loadSettings: Datei nicht lesbar/leer -> letzter guter Stand (1 Schluessel)"), 1);
}

TEST_F(SettingsTest, NonObjectWithoutEarlierSuccessGivesEmptyObject) {
  store("[1]");
  EXPECT_TRUE(loadSettings().empty());
  EXPECT_EQ(folders.log(), "");
}

TEST_F(SettingsTest, MistypedValueFallsBackOutsideAChannelAndThrowsInside) {
  store(R"({"autostart":"ja","toggleHotkey":5,"n":2.0,"list":[1,2]})");
  const AppSettings s = loadSettings();
  EXPECT_EQ(settingValue(s, "autostart", false), false);
  // The same key with the other default shows that the caller's default comes back, not a
  // converted "ja". It is also the second failure for this key, yet the count below stays at 1.
  EXPECT_EQ(settingValue(s, "autostart", true), true);
  EXPECT_EQ(settingValue(s, "toggleHotkey", "Alt+L"), "Alt+L");
  EXPECT_EQ(settingValue(s, "missing", 7), 7);
  // The stored 2.0 is a floating number and still converts to int, so this is not a mistyped
  // value.
  EXPECT_EQ(settingValue(s, "n", 0), 2);
  EXPECT_EQ(settingValue(s, "list", std::vector<int>{}), (std::vector<int>{1, 2}));
  EXPECT_EQ(count("settings: Schluessel autostart hat falschen Typ -> Standardwert"), 1);
  EXPECT_EQ(count("settings: Schluessel toggleHotkey hat falschen Typ"), 1);
  {
    ChannelFrameScope frame;
    EXPECT_TRUE(inChannelFrame());
    EXPECT_THROW(settingValue(s, "autostart", false), nlohmann::json::exception);
    // Only a wrong type throws inside a frame; a missing key still gives the default.
    EXPECT_EQ(settingValue(s, "missing", 7), 7);
  }
  EXPECT_FALSE(inChannelFrame());
}

TEST_F(SettingsTest, ConcurrentWritersLoseNoChange) {
  // Each of the 8 threads raises its own key 25 times, but every store writes the whole object.
  // Without the lock around load and store, a thread could put back an older count of another key,
  // and that key would end below 25.
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string key = "k" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r)
        updateSettings([&](AppSettings& s) { s[key] = settingValue(s, key, 0) + 1; });
    });
  for (auto& th : threads) th.join();
  const AppSettings s = loadSettings();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s.value("k" + std::to_string(t), 0), kRounds) << t;
}

TEST_F(SettingsTest, WithoutDataFolderEveryWriteIsRefused) {
#ifdef _WIN32
  testutil::setEnv("APPDATA", "relative-folder");
#else
  // With neither variable usable, settingsPath has no absolute folder to build on, and writeFile
  // refuses the path.
  testutil::setEnv("XDG_CONFIG_HOME", "");
  testutil::unsetEnv("HOME");
#endif
  EXPECT_FALSE(updateSettings([](AppSettings& s) { s["a"] = 1; }));
  EXPECT_NE(folders.log().find("writeFile ABGELEHNT (kein absoluter Pfad): "), std::string::npos);
}

}  // namespace vxshell
