// Tests of the channel table and the handlers it runs, against the real data
// folder, settings file and stream log of a private folder.
#include "host/channels.h"

#include "host/oscalls.h"
#include "analysis/analysis.h"
#include "games/games.h"
#include "games/media/media.h"
#include "overlay/overlay.h"
#include "streaming/streaming.h"
#include "app/channels_host.h"
#include "app/window.h"
#include "desktop/hotkeys.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/fileutil.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"
#include "host/uiqueue.h"
#include "net/socket.h"

namespace vxshell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A JSON array of the arguments (a braced list of one JSON value would copy it).
template <class... T>
json A(T&&... items) {
  // The comma fold pushes the items from left to right, so A("x", 1) is ["x",1] and
  // A(json::object()) is [{}], one argument that is an object.
  json a = json::array();
  (a.push_back(json(std::forward<T>(items))), ...);
  return a;
}

testutil::IsolatedFolders& folders() {
  // Created on the first call and kept until the process ends, so all tests share one private
  // root. SetUp calls this before anything else touches the data folder.
  static testutil::IsolatedFolders f("channels");
  return f;
}

// Every call of the operating system and of the desktop integration, in order.
struct CallLog {
  // Handlers on worker threads log here while the test thread reads, so each access takes the
  // lock.
  std::mutex m;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard<std::mutex> lock(m);
    names.push_back(std::move(n));
  }
  // Gives a copy and leaves the list as it is, despite the name. A test that wants the calls of a
  // single step has to call clear() before it.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m);
    return names;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    names.clear();
  }
};
CallLog calls;

// The operating system of the tests: nothing of the desktop is touched unless
// a test asks for it. Each call is logged by name; the answers are the fields.
struct FakeOs : OsCalls {
  json picked;                         // the pickers' answer
  std::vector<PickRequest> picks;
  std::vector<std::string> opened, shown, installers;
  std::string exe = "varnix-shell";
  bool realStart = false;              // startProcess runs the real start
  // The default answer is a failed start, so restart-app reports spawnFailed unless a test sets
  // another answer or asks for the real start.
  StartResult startAnswer{false, 2};
  struct Start {
    std::string exe;
    std::vector<std::string> args;
    std::string dir;
  };
  std::vector<Start> starts;
  int padSlot = -1;                    // the one slot with a pad
  PadState pad;
  // An installer counts as unsigned until a test says otherwise.
  bool signatureValid = false;

  json pickFile(const PickRequest& r) override {
    calls.add("pickFile");
    picks.push_back(r);
    // picked is null by default and is handed on as it stands; a test sets a path to play a
    // choice.
    return picked;
  }
  void openExternalUrl(const std::string& url) override {
    calls.add("openExternalUrl");
    opened.push_back(url);
  }
  void showInFolder(const std::string& path) override {
    calls.add("showInFolder");
    shown.push_back(path);
  }
  std::string executablePath() override {
    calls.add("executablePath");
    return exe;
  }
  StartResult startProcess(const std::string& e, const std::vector<std::string>& a, const std::string& d) override {
    calls.add("startProcess");
    // Recorded before the answer is chosen, so a real start that fails still shows in starts.
    starts.push_back({e, a, d});
    return realStart ? OsCalls::startProcess(e, a, d) : startAnswer;
  }
  bool readPadState(int slot, PadState& out) override {
    calls.add("readPadState");
    // out stays untouched for any slot but padSlot; with the default of -1 no valid slot has a
    // pad.
    if (slot != padSlot) return false;
    out = pad;
    return true;
  }
  bool verifySignedBinary(const std::string&) override {
    calls.add("verifySignedBinary");
    return signatureValid;
  }
  void startInstaller(const std::string& path) override {
    calls.add("startInstaller");
    installers.push_back(path);
  }
};

// One object for the whole run: a worker of an earlier test may still call it.
FakeOs& fakeOs() {
  // The order of the two statics matters: installed refers to os, so os is built first and, as
  // statics go in reverse order, destroyed last.
  static FakeOs os;
  static ScopedOsCalls installed(os);
  return os;
}

// Calls that only answer questions; the effect lists leave them out.
const std::set<std::string> kQueries = {"executablePath"};

// The autostart entry as the desktop keeps it; "" when there is none.
#ifdef _WIN32
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
std::string autostartEntry() {
  wchar_t buffer[1024];
  // RegGetValueW takes the buffer size in bytes, not in characters. A value that is missing, too
  // long or of another type reads as "", the same as no entry.
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Varnix", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return "";
  return toUtf8(buffer);
}
void setAutostartEntry(const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const std::wstring w = toWide(text);
  // The empty text stands for no entry, matching what autostartEntry() answers, so the value is
  // deleted instead of being stored empty.
  if (text.empty()) {
    RegDeleteValueW(key, L"Varnix");
  } else {
    // The size of a REG_SZ value is given in bytes and includes the closing zero: "stale" is (5 +
    // 1) * 2 = 12 bytes.
    RegSetValueExW(key, L"Varnix", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}
#else
std::string autostartFile() { return joinPath(joinPath(folders().root, "autostart"), "varnix.desktop"); }
std::string autostartEntry() { return fileExists(autostartFile()) ? readTextFile(autostartFile()) : ""; }
void setAutostartEntry(const std::string& text) {
  if (text.empty()) {
    removeFile(autostartFile());
  } else {
    // The folder may not exist yet when the first test puts its marker in place.
    fs::create_directories(fs::path(toWide(joinPath(folders().root, "autostart"))));
    writeFile(autostartFile(), text);
  }
}
#endif
// Put in place of the entry so that a rewrite or a removal shows.
constexpr const char* kStaleAutostart = "stale";

// What the calls changed: the OS calls, then the autostart entry (rewritten or
// removed) and the main window's record of the tray icon (which follows the
// icon: none without a tray host).
std::vector<std::string> effects() {
  // Reading also resets: the entry goes back to the stale marker and the tray flag to true, so the
  // next call reports these two afresh. The logged OS calls are not cleared, which is why tests
  // call calls.clear() before the step they look at.
  std::vector<std::string> out;
  for (const auto& n : calls.take())
    if (!kQueries.count(n)) out.push_back(n);
  // Any text but the marker counts, including the empty one, so a removed entry shows up just like
  // a rewritten one.
  if (autostartEntry() != kStaleAutostart) {
    out.push_back("setAutostart");
    setAutostartEntry(kStaleAutostart);
  }
  // True is the marker here. Without a tray host the flag ends up false whether the icon was to be
  // shown or hidden, so both directions report "tray".
  if (!trayIconShown.load()) {
    out.push_back("tray");
    trayIconShown = true;
  }
  return out;
}

// Every file under a folder with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(toWide(dir)), ec), end; !ec && it != end; it.increment(ec)) {
    // Keyed by the full path, so comparing two snapshots finds a new file, a missing file and
    // changed content alike.
    if (it->is_regular_file()) files[toUtf8(it->path().wstring())] = readTextFile(toUtf8(it->path().wstring()));
  }
  return files;
}

// The broadcast state as the streaming subsystem keeps it.
void setBroadcastActive(bool on) {
  // Workers read the status too, hence the lock. The assignment replaces the whole object, so
  // fields left by an earlier test are gone.
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  broadcastStatus = {{"active", on}};
}

std::string dataPath(const char* name) { return joinPath(folders().data, name); }

// An ASSERT in a helper leaves just the helper; the test is marked as failed but keeps running.
void writeSettings(const json& s) { ASSERT_TRUE(writeFile(settingsPath(), serializeSettings(s))); }

class Channels : public ::testing::Test {
 protected:
  // Brings the state shared between tests back to a known start: an empty data folder, no
  // remembered settings, the shell's own channel table and a fake OS with its defaults. Broadcast
  // status, timers and the adaptive level are not reset here, so tests that change them clean up
  // themselves.
  void SetUp() override {
    folders();
    std::error_code ec;
    fs::remove_all(fs::path(toWide(folders().data)), ec);
    fs::create_directories(fs::path(toWide(folders().data)), ec);
    // The files were just deleted underneath the settings code, so what it remembers of them has
    // to go as well.
    resetSettingsStateForTests();
    // Installed anew for each test, since one of them installs tables that are refused on purpose.
    ASSERT_TRUE(installShellChannels());
    // Assigned into the existing object, not replaced by a new one: the installed hook and late
    // workers keep referring to the same address.
    fakeOs() = FakeOs();
    // With a marker in the entry, rewriting and removing it can both be told from leaving it
    // alone.
    setAutostartEntry(kStaleAutostart);
    trayIconShown = true;
    // The report service of the tests: a port where nothing listens.
    testutil::setEnv("VARNIX_REPORT_URL", "http://127.0.0.1:1/bericht.php");
    analysisOsdBounds = AnalysisOsdBounds{};
    calls.clear();
    // The log is remembered by its length after set-up, so newLog() gives just the lines the test
    // itself caused.
    logStart_ = folders().log().size();
  }
  void TearDown() override {
    setAutostartEntry("");
    trayIconShown = false;
  }
  std::string newLog() const { return folders().log().substr(logStart_); }
  std::size_t logStart_ = 0;
};

// ------------------------------------------------------------------ the table

TEST_F(Channels, TableHasTheNinetyOneNamesOnceEach) {
  const auto& names = channelNames();
  EXPECT_EQ(names.size(), 91u);
  // A set drops repeats, so an equal size proves that no name occurs twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 91u);
  EXPECT_EQ(names.front(), "check-for-updates");
  // These two positions fix where the exact entry ends and the prefix family begins. osd-edit-done
  // starts with the family's prefix, so its own entry has to come first to receive its calls.
  EXPECT_EQ(names[62], "osd-edit-done");
  EXPECT_EQ(names[63], "osd-edit-corner");
  EXPECT_EQ(names.back(), "shell-open-external");
}

// How each channel runs comes from its record: exactly these 26 on a worker,
// the three synchronous ones before the table (and not in it).
TEST_F(Channels, WorkerAndSynchronousChannelsByTheirRecords) {
  const std::set<std::string> workers = {
      "scan-games",        "fetch-cover",     "fetch-hero",       "fetch-game-info",   "fetch-image-url",
      "search-steam",      "search-msstore",  "search-sgdb",      "launch-game",       "start-broadcast",
      "stop-broadcast",    "queue-copy-link", "list-sources",     "list-viewers",      "kick-viewer",
      "preview-whep",      "preview-whep-stop", "group-start",    "group-join",        "group-leave",
      "group-status",      "test-connectivity", "analyze-share",  "analyze-unshare",   "input-bridge-start",
      "input-bridge-list-devices"};
  std::set<std::string> onWorker;
  for (const std::string& n : channelNames())
    if (isWorkerChannel(n)) onWorker.insert(n);
  // Comparing whole sets catches both directions: a channel that slipped onto the UI thread and
  // one that was moved to a worker unnoticed.
  EXPECT_EQ(onWorker, workers);
  for (const char* n : {"get-version-sync", "load-games-sync", "load-prefs-sync"}) {
    EXPECT_EQ(std::count(channelNames().begin(), channelNames().end(), n), 0) << n;
    // The ordinary dispatch treats these three as unknown and answers null; only the synchronous
    // dispatch yields a value for them.
    EXPECT_TRUE(dispatchChannel(n, json::array()).is_null()) << n;
    EXPECT_TRUE(dispatchSynchronous(n, json::array()).has_value()) << n;
  }
}

// A second record of a name or a position, or a prefix entry off the UI
// thread, is reported; the shell's own table has none.
TEST_F(Channels, RegistryReportsRepeatedNamesAndPositions) {
  auto any = [](const json&) { return true; };
  auto answer = [](const std::string&, const json&) { return json(1); };
  static const char* const family[] = {"p-a"};
  const struct {
    const char* what;
    // Each table breaks one rule: a name used twice, a position used twice, a prefix entry on a
    // worker, or a record without a handler. The predicate and handler would work, so nothing else
    // can be the cause of the refusal.
    std::vector<ChannelRecord> records;
  } bad[] = {
      {"name twice", {{1, "a", any, answer}, {2, "a", any, answer}}},
      {"position twice", {{1, "a", any, answer}, {1, "b", any, answer}}},
      {"prefix on a worker", {{1, "p-", any, answer, ChannelRun::Worker, family}}},
      {"no handler", {{1, "a", any, nullptr}}},
  };
  for (const auto& c : bad) EXPECT_FALSE(installChannels(c.records)) << c.what;
  EXPECT_NE(newLog().find("ui: Kanaltabelle: Eintrag a doppelt oder unvollstaendig"), std::string::npos) << newLog();
  // The shell's table must install cleanly after the refused ones and again give all its names.
  ASSERT_TRUE(installShellChannels());
  EXPECT_EQ(channelNames().size(), 91u);
}

TEST_F(Channels, UnknownAndEmptyNamesAnswerNull) {
  // Names are matched exactly: another case, a trailing blank, or the family prefix without its
  // last dash is not enough.
  for (const char* name : {"", "no-such-channel", "GET-APP-SETTINGS", "get-app-settings ", "osd-edit", "osd-edi"}) {
    EXPECT_TRUE(dispatchChannel(name, json::array({1})).is_null()) << name;
  }
  EXPECT_TRUE(calls.take().empty());
  // Arguments that are not an array count as none.
  EXPECT_TRUE(dispatchChannel("save-games", json{{"0", "[]"}}).is_null());
  // The object has a key "0" with a valid library in it, yet no file may appear, because an object
  // is not taken for an argument list.
  EXPECT_FALSE(fileExists(dataPath("games.json")));
}

// One row per channel: arguments that pass, the answer with the services of a PC
// without the optional parts, and for channels with a required argument the
// argument lists that must be refused.
struct Row {
  const char* name;
  // A complete argument list, so a channel with one object as its argument needs an array around
  // that object.
  json good;
  json reply;  // expected answer to `good`
  // Each list must give null without any service call, file change or log line. An empty vector
  // means the channel has no argument that is required.
  std::vector<json> bad;
};

std::vector<Row> rows() {
  const json none = json::array();
  const json noArgs = json::array({none});
  const json inactive = {{"active", false}};
  // The status of a stream that never started. stop-broadcast and broadcast-status must both give
  // it, so stopping without a stream is no error.
  const json stopped = {{"active", false}, {"internet", false}, {"lanLink", ""},  {"link", ""},
                        {"linkV4", ""},    {"linkV6", ""},      {"opening", false}, {"port", 8787},
                        {"quality", ""},   {"viewers", 0}};
  // A well-formed report name without a file behind it. It passes the name check, and the answers
  // in the rows come from the missing file: null for analyze-get, false for deleting and for
  // rewriting a key.
  const json report = "report-20240101-1200.json";
  // The rows stand in the order of the channel table, because the test compares the two by index.
  // A new channel needs its row at the same position.
  return {
      {"check-for-updates", none, nullptr, {}},
      {"download-update", none, nullptr, {}},
      {"install-update", none, false, {}},
      {"restart-app", none, {{"ok", false}, {"spawnFailed", true}}, {}},
      {"hdr-state", none, {{"capable", false}, {"enabled", false}}, {}},
      {"hdr-toggle", none, {{"capable", false}, {"enabled", false}}, {}},
      {"get-app-settings", none, json::object(), {}},
      {"set-app-settings", A(json{{"k", 1}}), nullptr, {none, {"x"}, A(json::array()), {1}}},
      {"set-hotkey", {"Alt+K", "osd"}, {{"ok", true}}, {}},
      {"save-games", {"[]"}, true, {none, {42}, A(json::array()), {nullptr}}},
      {"save-prefs", {"{}"}, true, {none, {42}, A(json::object())}},
      {"launch-game", {"C:/g.exe", json::object()}, {{"success", true}},
       {none, {7}, A(json::object())}},
      {"open-game-folder", {"C:/g.exe"}, true, {none, {1}}},
      {"scan-games", none, json::array(), {}},
      {"start-broadcast", none, inactive, {}},  // no relay program here
      {"stop-broadcast", none, stopped, {}},
      {"queue-copy-link", none, {{"ok", false}}, {}},
      {"broadcast-status", none, stopped, {}},
      {"list-viewers", none, json::array(), {}},
      {"kick-viewer", {"s1"}, {{"ok", false}}, {none, {5}}},
      {"doorman-decide", {"v1", "allow"}, true, {none, {"v1"}, {"v1", 1}, {1, "allow"}}},
      {"doorman-lists", none, {{"banned", json::array()}, {"regulars", json::array()}}, {}},
      {"doorman-remove", {"banned", "v1"}, true, {none, {"banned"}, {"banned", 2}}},
      {"preview-whep", {"v=0"}, {{"ok", false}, {"answer", ""}, {"session", nullptr}}, {none, A(json::object())}},
      {"preview-whep-stop", {"/whep/a"}, true, {none, {false}}},
      {"set-hdr-tonemap", none, {{"exposure", 0.3937}, {"mode", 0}}, {{json{{"mode", nullptr}}}}},
      {"list-sources", none, json::array(), {}},
      {"r-log", none, nullptr, {}},
      // No STUN server answers here (the test's environment names none).
      {"test-connectivity", none,
       {{"verdict", "error"},
        {"steps", json::array({{{"key", "ip"}, {"state", "error"}, {"label", "Öffentliche Adresse"},
                                {"detail", "Keine Antwort vom STUN-Server – ausgehendes UDP scheint blockiert "
                                           "(Firewall/Netzwerk). Streaming ist so nicht möglich."}}})}},
       {}},
      {"group-start", none, {{"active", false}, {"error", "stream-start-failed"}}, {}},
      {"group-join", {"ABC234"}, {{"active", false}, {"error", "stream-start-failed"}}, {none, {123}}},
      {"group-leave", none, {{"active", false}, {"lastCode", ""}}, {}},
      {"group-status", none, {{"active", false}, {"lastCode", ""}}, {}},
      {"fetch-cover", none, nullptr, {}},
      {"fetch-hero", none, nullptr, {}},
      {"fetch-game-info", none, nullptr, {}},
      {"fetch-image-url", none, nullptr, {}},
      {"search-steam", none, json::array(), {}},
      {"search-msstore", none, json::array(), {}},
      {"search-sgdb", none, json::array(), {}},
      {"store-media", A(json{{"id", "g"}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}}),
       nullptr /* path checked elsewhere */, {none, {"data:image/png;base64,AAAA"}, A(json::array())}},
      {"delete-media", {"g"}, true, {none, {1}, A(json::object())}},
      {"browse-game", none, nullptr, {}},
      {"browse-icon", none, nullptr, {}},
      {"browse-scan-folder", none, nullptr, {}},
      {"get-file-icon", {"C:/x.exe"}, nullptr /* no such file */, {none, {3}}},
      {"an-bounds", A(json{{"w", 10}, {"h", 10}}), true, {none, {"10x10"}, A(json::array({10, 10}))}},
      {"analyze-toggle", none, true, {}},
      {"analyze-stop", none, true, {}},
      {"analyze-status", none, true, {}},
      {"analyze-osd-preview", {true}, true, {none, {"true"}, {1}}},
      {"osd-preview", {false}, true, {none, {"false"}, {0}}},
      {"analyze-list", none, json::array(), {}},
      {"analyze-get", A(report), nullptr, {}},
      {"analyze-delete", A(report), false, {}},
      {"analyze-werkbank", none, true, {}},
      {"analyze-note", {report, "n"}, false, {none, A(report), {report, 5}}},
      {"analyze-share", A(json{{"a", 1}}), {{"ok", false}, {"error", "kein-netz"}}, {none, {"{}"}, A(json::array())}},
      {"analyze-note-share", {report, json::object()}, false, {none, A(report), {report, "x"}}},
      {"analyze-unshare", A(report), false, {none}},
      {"list-gpus", none, json::array(), {}},
      {"osd-bounds", A(json{{"w", 0}, {"h", 1}}), true, {none, {"b"}, A(json::array())}},
      {"osd-edit-done", none, true, {}},
      {"osd-edit-corner", {"br"}, true, {none}},
      {"osd-edit-opacity", {0.5}, true, {none}},
      {"osd-edit-scale", {1}, true, {none}},
      {"osd-edit-theme", {"dark"}, true, {none}},
      {"osd-edit-fields", A(json::object()), true, {none}},
      {"osd-edit-order", A(json::array()), true, {none}},
      {"setup-osd", none, {{"osdSetupDeclined", false}}, {}},
      {"osd-sources", none,
       {{"gpu", "keine erkannt"},
        {"cpu", "Einrichtung folgt beim OSD-Start (bis dahin Last/RAM/Takt)"},
        {"fps", "PresentMon (Einrichtung folgt beim OSD-Start)"}},
       {}},
      {"input-bridge-list-devices", none, json::array(), {}},
      {"input-bridge-get-profiles", none,
       {{"profiles", json::object()}, {"gameLinks", json::object()}, {"defaultProfile", nullptr}}, {}},
      {"input-bridge-save-profiles", A(json{{"profiles", json::object()}}), true, {none, {"{}"}, A(json::array())}},
      {"input-bridge-start", none, {{"ok", false}, {"setup", true}}, {}},
      {"input-bridge-stop", none, true, {}},
      {"input-bridge-set-profile", A(json::object()), true, {none, {"p"}, A(json::array())}},
      {"input-bridge-monitor", none, true, {}},
      {"input-bridge-capture", none, true, {}},
      {"input-bridge-status", none, {{"active", false}, {"busInstalled", false}, {"slot", -1}}, {}},
      {"net-stat-read", none, {{"an", false}, {"inBytes", 0}, {"outBytes", 0}, {"gamePath", ""}}, {}},
      {"game-running-read", none, false, {}},
      {"net-stat-reset", none, {{"ok", true}, {"laufendeZaehlungZurueckgesetzt", false}}, {}},
      {"input-bridge-selftest", none, {{"ok", false}}, {}},
      {"toggle-window", none, true, {}},
      {"toggle-osd", none, true, {}},
      {"minimize-window", none, true, {}},
      {"toggle-maximize", none, true, {}},
      {"close-window", none, true, {}},
      {"wb-ctl", {"min"}, nullptr /* no workbench */, {none, {1}}},
      {"shell-open-external", none, true, {}},
  };
}

TEST_F(Channels, EveryChannelAnswersAndRefusesMissingOrMistypedArguments) {
  const auto table = rows();
  // Fatal on purpose: the loop below indexes channelNames() with the row number, so the row count
  // has to be right first.
  ASSERT_EQ(table.size(), 91u);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, channelNames()[i]) << "row " << i;

  // Known settings are written before each refused call; a handler that stored its argument, or
  // merely rewrote its defaults, would then change the snapshot.
  const std::string settingsText = serializeSettings(json{{"keep", "me"}, {"osdScale", 1.0}});
  std::size_t refusals = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    for (const json& bad : row.bad) {
      ASSERT_TRUE(writeFile(settingsPath(), settingsText));
      // Taken over the whole private root and after the settings were written, so the difference
      // can come only from the call under test.
      const auto before = snapshot(folders().root);
      calls.clear();
      const std::size_t logBefore = folders().log().size();
      EXPECT_TRUE(dispatchChannel(row.name, bad).is_null()) << bad.dump();
      EXPECT_TRUE(calls.take().empty()) << bad.dump() << ": a service was called";
      EXPECT_EQ(snapshot(folders().root), before) << bad.dump() << ": a file changed";
      // A refusal does not even leave a log line.
      EXPECT_EQ(folders().log().size(), logBefore) << bad.dump();
      ++refusals;
    }
    // The arguments that pass reach the channel's own handler.
    std::error_code ec;
    // The accepted call runs against missing settings, so the expected answers are those of the
    // defaults; get-app-settings, for example, gives an empty object. Both the file and the
    // remembered state have to go for that.
    fs::remove(fs::path(toWide(settingsPath())), ec);
    resetSettingsStateForTests();
    const json reply = dispatchChannel(row.name, row.good);
    if (std::string(row.name) == "store-media") {
      ASSERT_TRUE(reply.is_string());
      // The stored file's name contains a part that changes with each call, so the test looks for
      // the fixed beginning made of id and kind.
      EXPECT_NE(reply.get<std::string>().find("g-cover-"), std::string::npos);
    } else if (std::string(row.name) == "scan-games") {
      // The stores of the machine the test runs on (the Windows tests' prefix
      // may hold the store tests' registry values at the same time).
      EXPECT_TRUE(reply.is_array()) << reply.dump();
    } else if (std::string(row.name) == "list-sources") {
      // The machine's monitors (Wine shows one), and no window without a
      // capture program in the tool folder.
      ASSERT_TRUE(reply.is_array()) << reply.dump();
      for (const json& entry : reply) EXPECT_EQ(entry.value("kind", ""), "screen") << reply.dump();
    } else {
      EXPECT_EQ(reply, row.reply) << reply.dump();
    }
  }
  // A lower bound on the refused lists tried, so the test cannot pass with its bad arguments
  // emptied out.
  EXPECT_GE(refusals, 60u);
}

TEST_F(Channels, OverlayEditPrefixIsTestedAfterEditDone) {
  writeSettings({{"osdScale", 1.0}, {"osdCorner", "tl"}});
  // "osd-edit-done" is its own entry even with an argument.
  EXPECT_EQ(dispatchChannel("osd-edit-done", {"x"}), true);
  // No OS call and no touched autostart entry: the extra argument did not send the call into the
  // editing family.
  EXPECT_TRUE(effects().empty());
  // A name of the family without an argument is refused.
  EXPECT_TRUE(dispatchChannel("osd-edit-corner", json::array()).is_null());
  EXPECT_TRUE(calls.take().empty());
  // An unknown member of the family with an argument stores the settings unchanged
  // and pushes the overlay configuration.
  removeFile(settingsPath());
  writeSettings({{"osdScale", 1.0}, {"osdCorner", "tl"}});
  // The file was written by the settings serialiser itself, so storing the same settings again
  // gives the same bytes and the texts can be compared directly.
  const std::string before = readTextFile(settingsPath());
  EXPECT_EQ(dispatchChannel("osd-edit-whatever", {"x"}), true);
  EXPECT_EQ(readTextFile(settingsPath()), before);
  // Wrong argument types change nothing either.
  EXPECT_EQ(dispatchChannel("osd-edit-order", A(json::object())), true);
  // A wrong type is ignored instead of being refused: the family's rule asks only for an argument
  // to be present, and the call still answers true.
  EXPECT_EQ(dispatchChannel("osd-edit-corner", {5}), true);
  EXPECT_EQ(readTextFile(settingsPath()), before);
  EXPECT_EQ(dispatchChannel("osd-edit-corner", {"br"}), true);
  EXPECT_EQ(loadSettings()["osdCorner"], "br");
}

TEST_F(Channels, OverlayEditScaleStepsAndLimits) {
  // One call moves the scale by 0.05 and takes just the direction from the argument: above zero
  // goes up, zero or below goes down. So 0.001 turns 1.0 into 1.05 and 0 turns it into 0.95. The
  // result is held between 0.5 and 2.0: 1.98 + 0.05 = 2.03 becomes 2.0, and 0.52 - 0.05 = 0.47
  // becomes 0.5.
  struct Case {
    double stored;
    json arg;
    double expected;
  };
  for (const Case& c : {Case{1.0, 1, 1.05}, Case{1.98, 1, 2.0}, Case{0.52, -1, 0.5}, Case{1.0, 0, 0.95},
                        Case{1.0, 0.001, 1.05}, Case{2.0, 3, 2.0}}) {
    writeSettings({{"osdScale", c.stored}});
    EXPECT_EQ(dispatchChannel("osd-edit-scale", A(c.arg)), true);
    EXPECT_DOUBLE_EQ(loadSettings()["osdScale"].get<double>(), c.expected) << c.stored << " " << c.arg;
  }
  // A stored scale of another type makes the channel fail (the bridge answers null).
  writeSettings({{"osdScale", "big"}});
  // The exception leaves dispatchChannel itself, so turning it into an answer is the caller's
  // part.
  EXPECT_THROW(dispatchChannel("osd-edit-scale", {1}), nlohmann::json::exception);
}

// ------------------------------------------------------------------ settings

TEST_F(Channels, SetAppSettingsSideEffectsInOrder) {
  // live and adaptive are the stream's state before the call, change is the page's argument, and
  // expected lists the effects in the order the test collects them: stream, autostart, tray.
  struct Case {
    const char* what;
    json change;
    bool live;
    int adaptive;
    std::vector<std::string> expected;
  };
  // The cases come in pairs that differ in one condition. streamFps arms the restart timer with a
  // live stream and does nothing without one; switching adaptive off resets the level at 2 but has
  // no effect at 0. autostart and startMinimized sent together rewrite the entry once.
  const std::vector<Case> cases = {
      {"stream key while live", {{"streamFps", 30}}, true, 0, {"armStreamRestartTimer"}},
      {"restart-free stream key", {{"streamBufferMs", 200}}, true, 0, {}},
      {"stream key, no stream", {{"streamFps", 30}}, false, 0, {}},
      {"several stream keys arm once", {{"streamFps", 30}, {"streamKbit", 8000}, {"streamTurnUrl", "x"}}, true, 0,
       {"armStreamRestartTimer"}},
      {"adaptive off while raised", {{"streamAdaptive", false}}, true, 2, {"resetAdaptiveLevel", "armStreamRestartTimer"}},
      {"adaptive off at level 0", {{"streamAdaptive", false}}, true, 0, {}},
      {"adaptive off, no stream", {{"streamAdaptive", false}}, false, 3, {}},
      {"overlay keys", {{"osdScale", 1.2}, {"osdCorner", "br"}}, false, 0, {}},
      {"autostart and minimized once", {{"autostart", true}, {"startMinimized", false}}, false, 0, {"setAutostart"}},
      {"start minimized alone", {{"startMinimized", true}}, false, 0, {"setAutostart"}},
      {"tray on", {{"minimizeToTray", true}}, false, 0, {"tray"}},
      {"tray off", {{"minimizeToTray", false}}, false, 0, {"tray"}},
      {"tray null counts as off", {{"minimizeToTray", nullptr}}, false, 0, {}},  // typed read fails: see below
      {"keyboard hotkey: stored, bindings only through set-hotkey", {{"toggleHotkey", "Alt+K"}}, false, 0, {}},
      {"overlay hotkey is an osd key", {{"osdHotkey", "Alt+P"}}, false, 0, {}},
      {"update channel: read by the update loop", {{"updateChannel", "off"}}, false, 0, {}},
      {"analysis keys", {{"analyzeSense", 3}, {"analyzeOsdScale", 1.5}}, false, 0, {}},
      {"everything in order",
       {{"analyzeSense", 2}, {"autostart", true}, {"minimizeToTray", true}, {"osdScale", 1.0}, {"streamFps", 30}},
       true, 0,
       {"armStreamRestartTimer", "setAutostart", "tray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(settingsPath());
    // streamFps starts at 60, so the 30 in the cases is a real change, and "old" shows that keys
    // not sent survive the merge.
    writeSettings({{"old", "value"}, {"streamFps", 60}});
    setBroadcastActive(c.live);
    adaptiveState.level = c.adaptive;
    // The timer and the sense level are cleared first, so what is found afterwards was caused by
    // this call. -1 is a value that no case sends.
    killTimer(IDT_STREAM_RESTART);
    analyzeSenseLevel = -1;
    calls.clear();
    if (c.change.contains("minimizeToTray") && c.change["minimizeToTray"].is_null()) {
      // A null is stored like any value, but reading it back as a bool throws, so this case
      // expects the exception instead of an answer.
      EXPECT_THROW(dispatchChannel("set-app-settings", A(c.change)), nlohmann::json::exception);
    } else {
      EXPECT_TRUE(dispatchChannel("set-app-settings", A(c.change)).is_null());
    }
    // The stream's effects come first, in this order.
    std::vector<std::string> seen;
    // A level counts as reset only if it was raised before. In the case without a stream it stays
    // at 3, and nothing is added.
    if (c.adaptive > 0 && adaptiveState.level.load() == 0) seen.push_back("resetAdaptiveLevel");
    if (timerArmed(IDT_STREAM_RESTART)) seen.push_back("armStreamRestartTimer");
    for (const std::string& e : effects()) seen.push_back(e);
    EXPECT_EQ(seen, c.expected);
    // Checked for the failing case too, since the settings are written before the side effects
    // run.
    const AppSettings stored = loadSettings();
    EXPECT_EQ(stored["old"], "value");
    for (auto it = c.change.begin(); it != c.change.end(); ++it) EXPECT_EQ(stored[it.key()], it.value()) << it.key();
    if (c.change.contains("analyzeSense")) {
      EXPECT_EQ(analyzeSenseLevel.load(), c.change["analyzeSense"].get<int>());
    }
  }
  // These globals outlive the test and SetUp does not touch them; a later test would otherwise
  // find a live stream or an armed timer.
  setBroadcastActive(false);
  adaptiveState.level = 0;
  killTimer(IDT_STREAM_RESTART);
}

TEST_F(Channels, SetAppSettingsMergesShallowlyAndStoresBeforeAFailingSideEffect) {
  writeSettings({{"a", 1}, {"nested", {{"x", 1}, {"y", 2}}}, {"b", "ä"}});
  EXPECT_TRUE(dispatchChannel("set-app-settings", A(json{{"nested", {{"z", 3}}}, {"n", nullptr}})).is_null());
  // A nested object is replaced as a whole: x and y are gone and only z is left. A null is stored
  // as a value and does not delete its key, as it would in a JSON merge patch.
  EXPECT_EQ(loadSettings(), (json{{"a", 1}, {"nested", {{"z", 3}}}, {"b", "ä"}, {"n", nullptr}}));
  EXPECT_NE(readTextFile(settingsPath()).find("\"b\": \"\xC3\xA4\""), std::string::npos);

  // A mistyped value under "minimizeToTray": stored, then the typed read fails.
  calls.clear();
  // The order is visible from outside: the settings are stored, the autostart entry is rewritten,
  // and then the tray value "ja" fails as a bool. The first two effects remain.
  EXPECT_THROW(dispatchChannel("set-app-settings", A(json{{"autostart", true}, {"minimizeToTray", "ja"}})),
               nlohmann::json::exception);
  EXPECT_EQ(loadSettings()["minimizeToTray"], "ja");
  EXPECT_EQ(effects(), std::vector<std::string>{"setAutostart"});
}

// Switching the statistics on starts their setup unless one holds the claim;
// the setup of a PC without the counters ends at once and gives the claim back.
TEST_F(Channels, NetworkStatisticsSetupStartsOncePerClaim) {
  // The flag is the claim itself: true means that a setup is running, and the setup sets it back
  // to false when it ends.
  netStatsSetupStarted = false;
  EXPECT_TRUE(dispatchChannel("set-app-settings", A(json{{"netStats", false}})).is_null());
  EXPECT_FALSE(netStatsSetupStarted.load());
  netStatsSetupStarted = true;  // a setup runs
  EXPECT_TRUE(dispatchChannel("set-app-settings", A(json{{"netStats", true}})).is_null());
  // Time for a wrongly started second setup to finish. It would clear the flag, so a flag that is
  // still true shows that none ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(netStatsSetupStarted.load()) << "a second setup ran";
  netStatsSetupStarted = false;
  EXPECT_TRUE(dispatchChannel("set-app-settings", A(json{{"netStats", true}})).is_null());
  // Waits up to 400 * 5 ms = 2 seconds for the setup's thread to give the claim back.
  for (int i = 0; i < 400 && netStatsSetupStarted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(netStatsSetupStarted.load()) << "the setup did not run";
  EXPECT_EQ(loadSettings()["netStats"], true);
}

TEST_F(Channels, ConcurrentSettingsWritersLoseNoChange) {
  // "set-app-settings" on the UI thread and "set-hotkey" or the editor's edits
  // elsewhere all read, modify and write the whole file.
  writeSettings(json::object());
  // Sixty rounds in each of three threads. The first two write a key of their own per round, so a
  // read-modify-write cycle that overlaps another one shows up as a missing key.
  constexpr int kRounds = 60;
  std::thread a([] {
    for (int i = 0; i < kRounds; ++i) dispatchChannel("set-app-settings", A(json{{"a" + std::to_string(i), i}}));
  });
  std::thread b([] {
    for (int i = 0; i < kRounds; ++i) dispatchChannel("set-app-settings", A(json{{"b" + std::to_string(i), i}}));
  });
  std::thread c([] {
    for (int i = 0; i < kRounds; ++i) dispatchChannel("osd-edit-corner", {"c" + std::to_string(i)});
  });
  a.join();
  b.join();
  c.join();
  const AppSettings s = loadSettings();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(s.contains("a" + std::to_string(i))) << i;
    EXPECT_TRUE(s.contains("b" + std::to_string(i))) << i;
  }
  // One thread writes all the corners one after the other, so the last of them, c59, must be what
  // remains.
  EXPECT_EQ(s["osdCorner"], "c" + std::to_string(kRounds - 1));
}

TEST_F(Channels, GetAppSettingsIsTheStoredObject) {
  writeSettings({{"x", {1, 2}}, {"y", "z"}});
  EXPECT_EQ(dispatchChannel("get-app-settings", json::array()), (json{{"x", {1, 2}}, {"y", "z"}}));
}

// ------------------------------------------------------------------ hotkeys

// A binding Alt+<key> is in the hotkey table.
bool altBound(char key) {
  // The other modifiers must be absent, so Ctrl+Alt+K does not count as Alt+K. The key code is
  // compared with the character, which is the same number for digits and capital letters.
  for (const HotkeyBinding& b : currentHotkeyBindings())
    if (b.alt && !b.ctrl && !b.shift && b.vk == key) return true;
  return false;
}

TEST_F(Channels, SetHotkeyWritesTheKeyOfTheAction) {
  struct Case {
    json args;
    const char* key;
    const char* value;
  };
  // An action that is unknown, in another case, not a text or missing falls back to the toggle
  // hotkey. A hotkey that is not a text is stored as "", which leaves the action without a
  // binding.
  for (const Case& c : {Case{{"Alt+1", "osd"}, "osdHotkey", "Alt+1"}, Case{{"Alt+2", "osdEdit"}, "osdEditHotkey", "Alt+2"},
                        Case{{"Alt+3", "osdAb"}, "osdAbHotkey", "Alt+3"}, Case{{"Alt+4", "stream"}, "streamHotkey", "Alt+4"},
                        Case{{"Alt+5", "analyze"}, "analyzeHotkey", "Alt+5"},
                        Case{{"Alt+6", "toggle"}, "toggleHotkey", "Alt+6"}, Case{{"Alt+7"}, "toggleHotkey", "Alt+7"},
                        Case{{"Alt+8", 3}, "toggleHotkey", "Alt+8"}, Case{{"Alt+9", "OSD"}, "toggleHotkey", "Alt+9"},
                        Case{{nullptr, "stream"}, "streamHotkey", ""}, Case{json::array(), "toggleHotkey", ""}}) {
    SCOPED_TRACE(c.args.dump());
    // Written anew for each case, so Alt+L is the toggle binding at the start and can be checked
    // afterwards.
    writeSettings({{"toggleHotkey", "Alt+L"}, {"streamHotkey", "Ctrl+S"}, {"other", 1}});
    calls.clear();
    EXPECT_EQ(dispatchChannel("set-hotkey", c.args), (json{{"ok", true}}));
    const AppSettings s = loadSettings();
    EXPECT_EQ(s[c.key], c.value);
    EXPECT_EQ(s["other"], 1);
    // The hotkey table follows at once.
    if (*c.value) {
      // Index 4 is the character behind "Alt+", for example '1' in "Alt+1".
      EXPECT_TRUE(altBound(c.value[4])) << c.value;
    }
    // Alt+L belongs to the toggle action, so it must be gone exactly when the case rewrote
    // toggleHotkey and still be bound otherwise.
    EXPECT_EQ(altBound('L'), std::string(c.key) != "toggleHotkey");
    EXPECT_EQ(effects(), std::vector<std::string>{});
  }
}

// ------------------------------------------------------------------ save-games

TEST_F(Channels, SaveGamesShrinkGuard) {
  // Builds n games with an umlaut in each name, so the stored text also shows whether UTF-8
  // survives.
  auto library = [](int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back({{"name", "Spiel \xC3\xA4" + std::to_string(i)}, {"path", "C:/g" + std::to_string(i) + ".exe"}});
    return a;
  };
  struct Case {
    int oldCount, newCount;
    bool guarded;
  };
  // The cases mark the guard's limits. 10 to 4 is guarded while 10 to 5, exactly half, is not; 3
  // to 1 is guarded while 2 to 0 is not, so a very small library may be emptied without a copy.
  for (const Case& c : {Case{3, 1, true}, Case{10, 4, true}, Case{10, 2, true}, Case{3, 2, false}, Case{10, 5, false},
                        Case{2, 0, false}, Case{0, 0, false}, Case{3, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.oldCount) + " -> " + std::to_string(c.newCount));
    // A rescue copy left by the previous case would make an unguarded case look guarded.
    removeFile(dataPath("games.json.vorher"));
    ASSERT_TRUE(writeFile(dataPath("games.json"), library(c.oldCount).dump(2)));
    // The page's own formatting, which must be stored byte for byte.
    const std::string sent = "[ " + (c.newCount ? library(c.newCount).dump(1).substr(1) : std::string("]")) + "\n";
    const std::size_t logBefore = folders().log().size();
    EXPECT_EQ(dispatchChannel("save-games", {sent}), true);
    // The sent text has a blank after its first bracket and a line break at its end. Both would be
    // lost if the channel parsed the library and wrote it out again.
    EXPECT_EQ(readTextFile(dataPath("games.json")), sent);
    const std::string log = folders().log().substr(logBefore);
    const std::string line = "save-games: Bibliothek schrumpft " + std::to_string(c.oldCount) + " -> " +
                             std::to_string(c.newCount) + " - alter Stand in games.json.vorher gesichert";
    if (c.guarded) {
      // The rescue copy has the old content but not the old bytes: the file was indented by two,
      // while the copy is a compact dump.
      EXPECT_EQ(readTextFile(dataPath("games.json.vorher")),
                library(c.oldCount).dump(-1, ' ', false, json::error_handler_t::replace));
      EXPECT_NE(log.find(line), std::string::npos) << log;
    } else {
      EXPECT_FALSE(fileExists(dataPath("games.json.vorher")));
      EXPECT_EQ(log.find("save-games"), std::string::npos) << log;
    }
  }
}

TEST_F(Channels, SaveGamesKeepsARescueCopyWhenTheTextIsNoLibrary) {
  const json old = {{{"name", "A"}, {"path", "a"}}, {{"name", "B"}, {"path", "b"}}};
  // None of these texts is a JSON array: broken JSON, an object, a JSON string that merely
  // contains brackets, and nothing at all.
  for (const std::string bad : {"not json", "{\"games\": []}", "\"[]\"", ""}) {
    SCOPED_TRACE(bad);
    removeFile(dataPath("games.json.vorher"));
    // Two games are below the size at which shrinking is guarded, so the copy is owed to the
    // unreadable text and not to the count.
    ASSERT_TRUE(writeFile(dataPath("games.json"), old.dump()));
    const std::size_t logBefore = folders().log().size();
    EXPECT_EQ(dispatchChannel("save-games", {bad}), true);
    EXPECT_EQ(readTextFile(dataPath("games.json")), bad);  // the save itself is never refused
    EXPECT_EQ(readTextFile(dataPath("games.json.vorher")), old.dump());
    EXPECT_NE(folders().log().substr(logBefore).find("games.json.vorher gesichert"), std::string::npos);
  }
  // The library file is broken now; the guard compares with its last good copy.
  EXPECT_EQ(dispatchChannel("save-games", {"[]"}), true);
  EXPECT_EQ(readTextFile(dataPath("games.json")), "[]");
  // An empty library has nothing to rescue.
  removeFile(dataPath("games.json.vorher"));
  // The library is the empty array by now, so the broken text replaces it without a copy being
  // made.
  EXPECT_EQ(dispatchChannel("save-games", {"kaputt"}), true);
  EXPECT_FALSE(fileExists(dataPath("games.json.vorher")));
}

TEST_F(Channels, SavePrefsStoresTheTextAndRLogPrefixesUi) {
  EXPECT_EQ(dispatchChannel("save-prefs", {"{ \"theme\":\"dark\" }"}), true);
  // The odd blanks show that the text is stored as sent and not formatted again.
  EXPECT_EQ(readTextFile(dataPath("prefs.json")), "{ \"theme\":\"dark\" }");
  EXPECT_TRUE(dispatchChannel("r-log", {"Seite geladen"}).is_null());
  EXPECT_TRUE(dispatchChannel("r-log", {5}).is_null());
  EXPECT_NE(newLog().find("  ui: Seite geladen\n"), std::string::npos);
  // An argument that is not a text answers null as well, but writes no line.
  EXPECT_EQ(newLog().find("ui: 5"), std::string::npos);
}

// ------------------------------------------------------------------ restart, updates

TEST_F(Channels, RestartAppRefusedWhileStreaming) {
  setBroadcastActive(true);
  calls.clear();
  EXPECT_EQ(dispatchChannel("restart-app", json::array()).dump(), "{\"ok\":false,\"streaming\":true}");
  // The refusal comes before any attempt to start a process, so the stream is not put at risk by a
  // half-done restart.
  EXPECT_EQ(effects(), std::vector<std::string>{});
  setBroadcastActive(false);
}

TEST_F(Channels, RestartAppStartsTheProgramAgainWithItsProcessId) {
  FakeOs& os = fakeOs();
  // The program sits in a subfolder so that the expected working directory, the folder of the
  // program, differs from the private root.
  os.exe = joinPath(joinPath(folders().root, "bin"), "varnix-shell");
  os.startAnswer = StartResult{true, 42};
  calls.clear();
  // A global flag: cleared here so that an earlier true does not pass the test, and cleared again
  // afterwards so that later tests do not see a quit.
  quitRequested = false;
  EXPECT_EQ(dispatchChannel("restart-app", json::array()), (json{{"ok", true}}));
  EXPECT_TRUE(quitRequested.load());  // the shell ends for the new instance
  quitRequested = false;
  ASSERT_EQ(os.starts.size(), 1u);
  EXPECT_EQ(os.starts[0].exe, joinPath(joinPath(folders().root, "bin"), "varnix-shell"));
  EXPECT_EQ(os.starts[0].dir, joinPath(folders().root, "bin"));
  ASSERT_EQ(os.starts[0].args.size(), 2u);
  EXPECT_EQ(os.starts[0].args[0], "--restart-wait");
  // The argument after --restart-wait is this process's id as text. runShell waits for that
  // process to end before it claims the single instance.
  EXPECT_GT(std::stol(os.starts[0].args[1]), 0);
  EXPECT_EQ(effects(), std::vector<std::string>{"startProcess"});
}

TEST_F(Channels, RestartAppWithAMissingProgramKeepsRunning) {
  FakeOs& os = fakeOs();
  // Uses the real start with a program that does not exist, so the failure comes from the
  // operating system and not from a prepared answer.
  os.realStart = true;
  os.exe = joinPath(folders().root, "fehlt-varnix-shell");
  calls.clear();
  quitRequested = false;
  EXPECT_EQ(dispatchChannel("restart-app", json::array()), (json{{"ok", false}, {"spawnFailed", true}}));
  // The old instance may end only once the new one has started; without this the user would be
  // left with no shell at all.
  EXPECT_FALSE(quitRequested.load());
  EXPECT_EQ(effects(), std::vector<std::string>{"startProcess"});
  const std::string log = newLog();
  // The number behind rc= depends on the platform, so the texts before and after it are checked
  // and the number is not.
  const auto at = log.find("restart-app: Start der neuen Instanz fehlgeschlagen, rc=");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" - App bleibt offen", at), std::string::npos);
}

#ifndef _WIN32
TEST_F(Channels, RestartAppRealStartPassesTheArguments) {
  // A stand-in program that writes its arguments to a file.
  const std::string script = joinPath(folders().root, "restart-stub.sh");
  const std::string out = joinPath(folders().root, "restart-args.txt");
  // The script writes to a temporary name and renames it when done. The loop below waits for the
  // final name, so it cannot read a file that is half written.
  ASSERT_TRUE(writeFile(script, "#!/bin/sh\necho \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n"));
  // Starting the script directly needs the execute permission, which a freshly written file does
  // not have.
  fs::permissions(script, fs::perms::owner_all);
  FakeOs& os = fakeOs();
  os.realStart = true;
  os.exe = script;
  EXPECT_EQ(dispatchChannel("restart-app", json::array()), (json{{"ok", true}}));
  // The child runs on its own, so its file is awaited for up to 400 * 10 ms = 4 seconds.
  for (int i = 0; i < 400 && !fileExists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Proves the whole way into a real process: the child sees the flag and the id of the test
  // process.
  EXPECT_EQ(readTextFile(out), "--restart-wait " + std::to_string(::getpid()) + "\n");
}
#endif

// A loopback server of installer files: answers each GET with the status and
// body once the test lets it.
class InstallerServer {
 public:
  InstallerServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    // Port 0 lets the system choose a free port, which is then read back for url(). Parallel runs
    // therefore do not collide.
    listener_ = vxnet::tcpListen(vxnet::SockAddr::loopbackV4(0), 4);
    const auto local = vxnet::localAddress(listener_);
    port_ = local ? local->port() : 0;
    // Started last, when the listener and the port are set. The mutex and the flag declared
    // further down exist as well, because all members are initialised before the constructor's
    // body.
    thread_ = std::thread([this] { serve(); });
  }
  ~InstallerServer() {
    // Release comes before the join: a serve() still waiting for the test's permission would never
    // return and the destructor would hang.
    release();
    vxnet::stopListener(listener_, [this] { thread_.join(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/Varnix-Setup.exe"; }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      // Stays true from here on, so later requests are answered without another release().
      released_ = true;
    }
    cv_.notify_all();
  }
  int served() const { return served_.load(); }

 private:
  void serve() {
    for (;;) {
      const vxnet::Socket s = vxnet::acceptConnection(listener_);
      // An invalid socket is the signal that the listener was stopped, and it ends the thread.
      if (s == vxnet::kInvalidSocket) return;
      std::string head;
      char buffer[2048];
      // A request head ends with an empty line and may arrive in several pieces, so the search
      // runs over all that was received. A closed connection or five seconds of silence ends the
      // reading.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const long n = vxnet::receiveSome(s, buffer, sizeof buffer, 5000);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::unique_lock<std::mutex> lock(m_);
        // Holds the answer back so the test can look at a download that is certain to be still
        // running.
        cv_.wait(lock, [this] { return released_; });
      }
      // Content-Length lets the client tell a complete file from one cut short. The connection is
      // closed after each answer because the loop reads one request per connection.
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      // Counted before the answer goes out: the client may be done with it
      // before this thread runs again.
      ++served_;
      vxnet::sendAll(s, reply.data(), reply.size(), 5000);
      vxnet::shutdownSend(s);
      vxnet::closeSocket(s);
    }
  }
  int status_;
  std::string body_;
  vxnet::Socket listener_ = vxnet::kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  // Read by the test thread while the server thread counts, hence atomic.
  std::atomic<int> served_{0};
};

void waitForTheDownload() {
  // Gives up after 2000 * 5 ms = 10 seconds without reporting anything; the checks that follow the
  // call then fail.
  for (int i = 0; i < 2000 && updateDownloadRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One download at a time; the page hears how it ended, and only a signed
// installer that was stored whole runs, after which the shell closes.
TEST_F(Channels, InstallerDownloadAndInstall) {
  // Stands in for the main window and collects the events meant for the page and the actions
  // posted to the shell.
  testutil::MainWindowCapture window;
  EXPECT_TRUE(dispatchChannel("check-for-updates", json::array()).is_null());
  // No newer installer known, none downloaded.
  EXPECT_TRUE(dispatchChannel("download-update", json::array()).is_null());
  EXPECT_EQ(dispatchChannel("install-update", json::array()), false);

  {
    InstallerServer failing(404, "");
    setPendingUpdateUrl(failing.url());
    // This server may answer at once, since nothing is checked while the failing download runs.
    failing.release();
    // True means that a download was started. How it ended reaches the page as an event, here the
    // error event.
    EXPECT_EQ(dispatchChannel("download-update", json::array()), true);
    waitForTheDownload();
    EXPECT_EQ(downloadedInstallerPath(), "");
    EXPECT_EQ(window.takeEvents(), (std::vector<std::pair<std::string, json>>{
                                       {"update-error", {{"message", "Download fehlgeschlagen"}}}}));
  }

  InstallerServer server(200, "MZ-installer");
  setPendingUpdateUrl(server.url());
  EXPECT_EQ(dispatchChannel("download-update", json::array()), true);
  // The server has not been released, so this cannot race with a download that finishes quickly.
  EXPECT_TRUE(updateDownloadRunning());
  EXPECT_TRUE(dispatchChannel("download-update", json::array()).is_null());  // the first one runs
  server.release();
  waitForTheDownload();
  EXPECT_FALSE(updateDownloadRunning());
  // A single served request shows that the refused second call never reached the network.
  EXPECT_EQ(server.served(), 1);
  const std::string installer = downloadedInstallerPath();
  EXPECT_EQ(installer, tempPath("Varnix-Native-Update.exe"));
  EXPECT_EQ(readTextFile(installer), "MZ-installer");
  EXPECT_EQ(window.takeEvents(), (std::vector<std::pair<std::string, json>>{
                                     {"update-progress", {{"percent", 100}}}, {"update-ready", {{"version", ""}}}}));
  EXPECT_EQ(dispatchChannel("download-update", json::array()), true);  // again once it ended
  waitForTheDownload();
  EXPECT_EQ(server.served(), 2);
  // The address is global state; cleared so that a later test finds no update waiting.
  setPendingUpdateUrl("");

  // A file whose signature fails stays and the shell keeps running.
  calls.clear();
  EXPECT_EQ(dispatchChannel("install-update", json::array()), false);
  // The signature is checked and the installer is not started.
  EXPECT_EQ(effects(), std::vector<std::string>{"verifySignedBinary"});
  EXPECT_NE(newLog().find("update: Installer verworfen - Signatur oder Herausgeber ungueltig (" + installer + ")"),
            std::string::npos);
  EXPECT_TRUE(fileExists(installer));
  // Without a started installer no Quit may be posted, or the user would lose the shell for
  // nothing.
  EXPECT_EQ(window.takeActions(), std::vector<int>{});

  FakeOs& os = fakeOs();
  os.signatureValid = true;
  calls.clear();
  EXPECT_EQ(dispatchChannel("install-update", json::array()), true);
  EXPECT_EQ(os.installers, std::vector<std::string>{installer});
  // The order counts: the signature is checked again at install time, and the start follows only
  // after it was accepted.
  EXPECT_EQ(effects(), (std::vector<std::string>{"verifySignedBinary", "startInstaller"}));
  EXPECT_EQ(window.takeActions(), std::vector<int>{static_cast<int>(ShellAction::Quit)});
  // SetUp empties just the data folder, so the downloaded file is removed here.
  removeFile(installer);
}

// ------------------------------------------------------------------ windows, pickers, addresses

// Without windows the caption channels answer all the same; the workbench's
// buttons need a workbench (the real windows: window_channels_test).
TEST_F(Channels, CaptionChannelsWithoutWindows) {
  for (const char* channel : {"toggle-window", "minimize-window", "toggle-maximize", "close-window"})
    EXPECT_EQ(dispatchChannel(channel, json::array()), true) << channel;
  // An unknown operation such as "zu" gives the same null as a known one, since there is no
  // workbench to act on.
  for (const char* op : {"min", "max", "close", "zu"}) EXPECT_TRUE(dispatchChannel("wb-ctl", {op}).is_null()) << op;
  EXPECT_TRUE(effects().empty());
}

TEST_F(Channels, PickersAskWithTheirTitlesAndPatterns) {
  FakeOs& os = fakeOs();
  const std::vector<PickRequest>& asked = os.picks;
  // The fake's answer is still null here, which plays a cancelled dialog; the channel hands it to
  // the page unchanged.
  EXPECT_TRUE(dispatchChannel("browse-game", json::array()).is_null());
  EXPECT_TRUE(dispatchChannel("browse-icon", json::array()).is_null());
  os.picked = "/home/p/Spiele";
  EXPECT_EQ(dispatchChannel("browse-scan-folder", json::array()), "/home/p/Spiele");
  // Fatal, because the checks below index the three recorded requests.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Spiel auswaehlen");
  EXPECT_EQ(asked[0].filterName, "Spiele");
  EXPECT_EQ(asked[0].pattern, "*.exe;*.lnk");
  EXPECT_FALSE(asked[0].folder);
  EXPECT_EQ(asked[1].title, "Icon auswaehlen (.exe oder .ico)");
  EXPECT_EQ(asked[1].filterName, "Icon-Dateien");
  EXPECT_EQ(asked[1].pattern, "*.ico;*.exe");
  EXPECT_EQ(asked[2].title, "Ordner scannen");
  EXPECT_TRUE(asked[2].folder);
}

TEST_F(Channels, ShellOpenExternalOpensOnlyWebAddresses) {
  const std::vector<std::string>& opened = fakeOs().opened;
  // Besides plain addresses these cover a query with a fragment, a port with an escaped blank, an
  // IPv6 host in brackets and a host with an umlaut. None of them may be refused for being
  // unusual.
  const std::vector<std::string> good = {"https://example.com", "http://example.com/a?b=c#d",
                                         "https://sub.example.org:8443/x%20y", "http://[::1]:8080/",
                                         "https://m\xC3\xBCnchen.de/"};
  // Each entry fails for its own reason: another scheme, missing slashes or host, blanks and line
  // breaks, user data in front of the host, a port that is empty or above 65535, a broken percent
  // escape, or a host label that starts with a dash.
  const std::vector<std::string> bad = {"",
                                        "file:///etc/passwd",
                                        "javascript:alert(1)",
                                        "httpx://example.com",
                                        "http:example.com",
                                        "https://",
                                        "https:///path",
                                        "http://exa mple.com",
                                        "http://example.com/\n",
                                        "https://user:pw@example.com",
                                        "https://example.com:99999/",
                                        "https://example.com:/",
                                        "https://example.com/%zz",
                                        "https://-x.com/",
                                        "ms-settings:display",
                                        "http://\"x\"/",
                                        "C:\\Windows\\System32\\calc.exe"};
  for (const std::string& u : good) EXPECT_EQ(dispatchChannel("shell-open-external", {u}), true) << u;
  // The answer is true for refused addresses as well, so the list of opened ones is what tells
  // them apart.
  for (const std::string& u : bad) EXPECT_EQ(dispatchChannel("shell-open-external", {u}), true) << u;
  EXPECT_EQ(dispatchChannel("shell-open-external", {17}), true);
  EXPECT_EQ(dispatchChannel("shell-open-external", json::array()), true);
  // Equal to the good list in content and order, which also rules out that a refused address was
  // opened in a corrected form.
  EXPECT_EQ(opened, good);
}

TEST_F(Channels, OpenGameFolderRefusesQuotes) {
  const std::vector<std::string>& shown = fakeOs().shown;
  EXPECT_EQ(dispatchChannel("open-game-folder", {"C:\\Spiele\\a.exe"}), true);
  EXPECT_EQ(dispatchChannel("open-game-folder", {"C:\\Spiele\\a.exe\" /e,C:\\"}), true);
  // The path with the quote was answered with true but not handed on: a quote would end the path
  // early on a command line and turn the rest into further arguments.
  EXPECT_EQ(shown, std::vector<std::string>{"C:\\Spiele\\a.exe"});
}

// ------------------------------------------------------------------ library page

std::vector<std::string> mediaFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(toWide(dataPath("media"))), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(toUtf8(it->path().filename().wstring()));
  // A directory is listed in no fixed order, so the names are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Channels, StoreMediaReplacesOlderImagesOfTheSameIdAndKind) {
  const std::string media = dataPath("media");
  fs::create_directories(fs::path(toWide(media)));
  // The names lie close together on purpose. The two with kind "cover" of g1 must go, with or
  // without a suffix. "coverart" and "g10" merely begin with the same letters, and "hero" is
  // another kind, so these three must stay.
  for (const char* n : {"g1-cover-abc.png", "g1-cover.jpg", "g1-coverart-x1.png", "g1-hero-zz.jpg", "g10-cover-q.png"})
    ASSERT_TRUE(writeFile(joinPath(media, n), "old"));
  // "Hallo Welt!" with a line break and fill characters inside the Base64 text.
  const json reply = dispatchChannel(
      "store-media", A(json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/jpeg;base64,SGFsbG8g\r\nV2VsdCE="}}));
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  const std::string path = reply.get<std::string>();
  EXPECT_EQ(readTextFile(path), "Hallo Welt!");
  // The extra character skipped is the separator behind the folder.
  const std::string name = path.substr(media.size() + 1);
  // The jpeg type becomes the ending .jpg, and a changing part of digits and lower-case letters
  // follows the kind.
  EXPECT_TRUE(std::regex_match(name, std::regex("g1-cover-[0-9a-z]+\\.jpg"))) << name;
  std::vector<std::string> expected = {"g1-coverart-x1.png", "g1-hero-zz.jpg", "g10-cover-q.png", name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mediaFiles(), expected);
  // Types named by the data URL.
  const json svg = dispatchChannel("store-media", A(json{{"id", "g2"}, {"kind", "icon"}, {"dataUrl", "data:image/svg+xml;base64,PHN2Zy8+"}}));
  ASSERT_TRUE(svg.is_string());
  // The type svg+xml is shortened to the ending .svg.
  EXPECT_EQ(svg.get<std::string>().substr(svg.get<std::string>().size() - 4), ".svg");
  EXPECT_EQ(readTextFile(svg.get<std::string>()), "<svg/>");

  // Refused: no ";base64,", empty id, names that leave the media folder, other data.
  const auto before = mediaFiles();
  for (const json& bad : {json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/png,AAAA"}},
                          json{{"id", ""}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}},
                          json{{"id", "../x"}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "a/b"}, {"dataUrl", "data:image/png;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "c:"}, {"dataUrl", "data:image/png;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:text/html;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/../../x;base64,AAAA"}},
                          // Types that would open as a page under the media host.
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/html;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/HTM;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/xhtml+xml;base64,AAAA"}},
                          json{{"id", "g1"}, {"kind", "cover"}, {"dataUrl", "data:image/xml;base64,AAAA"}},
                          json{{"id", 5}, {"kind", "cover"}, {"dataUrl", "data:image/png;base64,AAAA"}}}) {
    EXPECT_TRUE(dispatchChannel("store-media", A(bad)).is_null()) << bad.dump();
  }
  // Not only was each bad call answered with null, it also neither wrote a file nor removed the
  // older images.
  EXPECT_EQ(mediaFiles(), before);

  // delete-media removes every file of the id, and only of that id.
  EXPECT_EQ(dispatchChannel("delete-media", A("g1")), true);
  // The icon of g2 and the cover of g10 remain, although g10 begins with the text of the deleted
  // id.
  EXPECT_EQ(mediaFiles(), (std::vector<std::string>{"g10-cover-q.png", svg.get<std::string>().substr(media.size() + 1)}));
  EXPECT_EQ(dispatchChannel("delete-media", A("..")), true);
  EXPECT_EQ(dispatchChannel("delete-media", A("g1*")), true);
  // Dots and a star are not treated as a path or a pattern. Both calls answer true and remove
  // nothing, so the two files are still there.
  EXPECT_EQ(mediaFiles().size(), 2u);
}

// Without the stores' services every lookup answers empty, and a search of
// SteamGridDB needs the key from the settings.
TEST_F(Channels, LibraryLookupsWithoutTheStores) {
  EXPECT_TRUE(dispatchChannel("fetch-cover", A("Halo", "976730")).is_null());
  // The Steam id is optional; without it the lookup by name has to end in the same null.
  EXPECT_TRUE(dispatchChannel("fetch-cover", A("Halo")).is_null());
  EXPECT_EQ(dispatchChannel("search-msstore", A("Halo", "hero")), json::array());
  EXPECT_EQ(dispatchChannel("search-sgdb", A("Halo")), json::array());
  writeSettings({{"steamGridDbKey", "k-123"}});
  // With the key in place the search gets past the key check and is still empty, because the
  // service is not there.
  EXPECT_EQ(dispatchChannel("search-sgdb", A("Halo", "hero")), json::array());
  EXPECT_TRUE(effects().empty());
  // HDR: no switch without support.
  EXPECT_EQ(dispatchChannel("hdr-toggle", json::array()), (json{{"capable", false}, {"enabled", false}}));
}

TEST_F(Channels, FileIconPrefersTheSmallestSteamCacheImage) {
  const std::string steam = joinPath(folders().root, "Steam");
  const std::string cache = joinPath(joinPath(joinPath(steam, "appcache"), "librarycache"), "570");
  EXPECT_EQ(steamCacheIcon(steam, "570"), "");  // no cache folder
  fs::create_directories(fs::path(toWide(cache)));
  // Cached icons are recognised by a name of forty characters, which is why header.jpg alone did
  // not count above.
  const std::string big(40, 'a'), small(40, 'b');
  ASSERT_TRUE(writeFile(joinPath(cache, "header.jpg"), "h"));
  EXPECT_EQ(steamCacheIcon(steam, "570"), "");  // no image of the cache's names
  // This image has 500 bytes against 4 of the next one, so a choice by name or by order of
  // creation would pick the wrong file. The second one also has its ending in capitals, which must
  // count just the same.
  ASSERT_TRUE(writeFile(joinPath(cache, big + ".jpg"), std::string(500, 'x')));
  ASSERT_TRUE(writeFile(joinPath(cache, small + ".JPG"), "tiny"));
  EXPECT_EQ(steamCacheIcon(steam, "570"), "data:image/jpeg;base64," + base64Encode(std::string("tiny")));
  EXPECT_EQ(steamCacheIcon(steam, "571"), "");
  // A game under a Steam library whose app is unknown, or a file elsewhere: the file's shell icon (none here).
  EXPECT_TRUE(dispatchChannel("get-file-icon", A(joinPath(steam, "steamapps/common/dota/dota2.exe"))).is_null());
  EXPECT_TRUE(dispatchChannel("get-file-icon", A(joinPath(folders().root, "game.exe"))).is_null());

  // A packaged app: the logo that its manifest names.
  const std::string app = joinPath(folders().root, "XboxGames");
  fs::create_directories(fs::path(toWide(joinPath(app, "Assets"))));
  // The manifest lists the small logo first and the big one second, so taking the first hit would
  // fail. The path inside uses a backslash that has to work on every platform of the tests.
  ASSERT_TRUE(writeFile(joinPath(app, "appxmanifest.xml"),
                        "<Package><VisualElements Square44x44Logo=\"Assets\\Small.png\" Square150x150Logo=\"Assets\\Big.png\"/></Package>"));
  ASSERT_TRUE(writeFile(joinPath(joinPath(app, "Assets"), "Big.png"), "PNGDATA-BIG"));
  ASSERT_TRUE(writeFile(joinPath(joinPath(app, "Assets"), "Small.png"), "PNGDATA-SMALL"));
  EXPECT_EQ(dispatchChannel("get-file-icon", A(joinPath(app, "game.exe"))),
            "data:image/png;base64," + base64Encode(std::string("PNGDATA-BIG")));
}

// ------------------------------------------------------------------ overlay page

TEST_F(Channels, OverlayBoundsSourcesAndGpuList) {
  // SetUp resets the bounds of the analysis overlay but not these, so the test starts them itself.
  osdBounds = OsdBounds{};
  EXPECT_EQ(dispatchChannel("osd-bounds", A(json{{"w", 0}, {"h", 120}})), true);
  // A width of 0 is no usable size, so the bounds stay unknown although the call answers true.
  EXPECT_FALSE(osdBounds.known);
  EXPECT_EQ(dispatchChannel("osd-bounds", A(json{{"w", 240.9}, {"h", 120}, {"corner", "br"}, {"horiz", true}})), true);
  EXPECT_TRUE(osdBounds.known);
  // Fractions are cut and not rounded: 240.9 gives 240.
  EXPECT_EQ(osdBounds.w, 240);
  EXPECT_EQ(osdBounds.h, 120);
  EXPECT_EQ(osdBounds.corner, "br");
  EXPECT_TRUE(osdBounds.horiz);
  // While the editor is open the bounds are taken all the same.
  osdEditMode = true;
  EXPECT_EQ(dispatchChannel("osd-bounds", A(json{{"w", 10}, {"h", 10}})), true);
  osdEditMode = false;
  EXPECT_EQ(osdBounds.w, 10);
  // Corner and direction are not carried over from the previous report. When left out they fall
  // back to "tl" and false.
  EXPECT_EQ(osdBounds.corner, "tl");
  EXPECT_FALSE(osdBounds.horiz);

  // NVIDIA cards are numbered by their place in the list, AMD cards keep the adapter number they
  // came with. The AMD entry with false is labelled as onboard graphics, while the other one just
  // loses the maker's name.
  EXPECT_EQ(gpuList({"NVIDIA GeForce RTX 4070"}, {{3, "AMD Radeon(TM) Graphics", false}, {7, "AMD Radeon RX 7800 XT", true}}),
            (json{{{"id", "nvml:0"}, {"label", "NVIDIA GeForce RTX 4070"}},
                  {{"id", "adl:3"}, {"label", "Radeon (Onboard)"}},
                  {{"id", "adl:7"}, {"label", "Radeon RX 7800 XT"}}}));
  EXPECT_EQ(dispatchChannel("list-gpus", json::array()), json::array());  // no driver here

  SensorSources found;
  found.nvml = true;
  found.mahm = json{{"cpuTemp", 55}};
  found.rtss = true;
  // Everything is present, yet the frame rate source is named as not set up: the settings ask for
  // PresentMon and its setup was declined, so the RTSS that was found does not step in.
  EXPECT_EQ(osdSourceNames(found, json{{"osdSetupDeclined", true}, {"osdFpsSource", "presentmon"}}),
            (json{{"gpu", "NVIDIA-Treiber (NVML)"}, {"cpu", "MSI Afterburner"}, {"fps", "nicht eingerichtet"}}));
  // Without Afterburner's data the CPU source moves on to the next one available, and with "auto"
  // the frame rate may come from RTSS.
  found.nvml = false;
  found.mahm = nullptr;
  found.pawnIoReady = true;
  EXPECT_EQ(osdSourceNames(found, json{{"osdFpsSource", "auto"}}),
            (json{{"gpu", "keine erkannt"}, {"cpu", "PawnIO-Treiber (startet mit dem OSD)"}, {"fps", "RTSS/Afterburner"}}));

  // setup-osd answers the stored object with the refusal cleared.
  writeSettings({{"osdSetupDeclined", true}, {"x", 1}});
  EXPECT_EQ(dispatchChannel("setup-osd", json::array()), (json{{"osdSetupDeclined", false}, {"x", 1}}));
  // The cleared refusal is stored and not merely answered, and the unrelated key is kept.
  EXPECT_EQ(loadSettings(), (json{{"osdSetupDeclined", false}, {"x", 1}}));
}

TEST_F(Channels, NetStatResetOnlyForTheCountedGameOrAll) {
  netStatGamePath = "C:\\Games\\a.exe";
  // Reduces the answer to the one field that says whether the running count was set back. Its ok
  // field is true in any case.
  auto reset = [](const json& args) { return dispatchChannel("net-stat-reset", args)["laufendeZaehlungZurueckgesetzt"]; };
  EXPECT_EQ(reset(A(json{{"gamePath", "C:\\Games\\a.exe"}})), true);
  EXPECT_EQ(reset(A(json{{"gamePath", "C:\\Games\\b.exe"}})), false);
  EXPECT_EQ(reset(A(json{{"alle", true}})), true);
  // The path has to come inside an object; as a bare text it names no game, even if it is the
  // right one.
  EXPECT_EQ(reset(A("C:\\Games\\a.exe")), false);
  EXPECT_EQ(reset(json::array()), false);
  netStatGamePath.clear();
  // Both paths are empty and therefore equal, but without a counted game there is nothing to
  // reset, so equality alone must not be enough.
  EXPECT_EQ(reset(A(json{{"gamePath", ""}})), false);  // nothing counted
}

// ------------------------------------------------------------------ analysis page

void writeReportFile(const std::string& name, const json& r) {
  ASSERT_TRUE(writeFile(joinPath(dataPath("analyze"), name), r.dump()));
}

TEST_F(Channels, AnalyzeListGivesTheNewestHundredAndFollowsChanges) {
  // SetUp emptied the data folder and writing a report does not create its folder here.
  fs::create_directories(fs::path(toWide(dataPath("analyze"))));
  for (int i = 0; i < 120; ++i) {
    char name[64];
    // Four digits with leading zeros make all names equally long, so sorting by name is the same
    // as sorting by number.
    std::snprintf(name, sizeof name, "report-2024%04d.json", i);
    writeReportFile(name, {{"game", "G" + std::to_string(i)}, {"spikes", i}, {"durS", 1.5}});
  }
  // Its name would sort to the very top. The list has to leave it out and still reach one hundred
  // entries.
  ASSERT_TRUE(writeFile(joinPath(dataPath("analyze"), "report-99999999.json"), "[1,2]"));  // not an object
  ASSERT_TRUE(writeFile(joinPath(dataPath("analyze"), "other.json"), "{}"));
  json list = dispatchChannel("analyze-list", json::array());
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["file"], "report-20240119.json");
  // The list runs from 0119 downwards, so the hundredth entry is 119 - 99 = 20.
  EXPECT_EQ(list[99]["file"], "report-20240020.json");
  // Fields missing from the report appear with their defaults, so the page can rely on all of them
  // being there.
  EXPECT_EQ(list[0], (json{{"file", "report-20240119.json"}, {"wall", ""}, {"game", "G119"}, {"durS", 1.5},
                           {"spikes", 119}, {"avgFps", 0.0}, {"p1LowFps", 0.0}, {"spikesPerMin", 0.0},
                           {"verdictKey", ""}, {"verdictName", ""}, {"note", ""}, {"share", nullptr}}));
  // A note written through the channel shows up in the next list.
  EXPECT_EQ(dispatchChannel("analyze-note", A("report-20240118.json", "ruckelt beim Laden")), true);
  // The first list put this report's summary into the cache. Writing the note changed the file and
  // thereby its stamp, so the summary is read again instead of being served from the cache.
  list = dispatchChannel("analyze-list", json::array());
  EXPECT_EQ(list[1]["note"], "ruckelt beim Laden");
  EXPECT_EQ(dispatchChannel("analyze-get", A("report-20240118.json"))["note"], "ruckelt beim Laden");

  // Refused by their names are the backslash, the other ending, the path and the number.
  // "report-.json" has exactly the twelve characters required and passes the name check; it fails
  // because no such file exists.
  for (const json& bad : {A("report-2024\\0118.json"), A("report-20240118.txt"), A("../report-20240118.json"),
                          A("report-.json"), A(5)}) {
    EXPECT_TRUE(dispatchChannel("analyze-get", bad).is_null()) << bad.dump();
    EXPECT_EQ(dispatchChannel("analyze-delete", bad), false) << bad.dump();
  }
  // Valid JSON, but an array and not an object, so it is no report for reading or for adding a
  // note.
  EXPECT_TRUE(dispatchChannel("analyze-get", A("report-99999999.json")).is_null());
  EXPECT_EQ(dispatchChannel("analyze-note", A("report-99999999.json", "x")), false);
  EXPECT_EQ(dispatchChannel("analyze-delete", A("report-20240000.json")), true);
  EXPECT_FALSE(fileExists(joinPath(dataPath("analyze"), "report-20240000.json")));

  EXPECT_EQ(dispatchChannel("analyze-werkbank", json::array()), true);
  EXPECT_EQ(dispatchChannel("analyze-werkbank", A("")), true);
  // A name that is not a report's is refused, while no argument and the empty text open the
  // workbench without one.
  EXPECT_EQ(dispatchChannel("analyze-werkbank", A("bericht.json")), false);
  EXPECT_EQ(dispatchChannel("analyze-werkbank", A("report-20240001.json")), true);
}

TEST_F(Channels, AnalysisOverlayBoundsKeepThePositiveSize) {
  // The cases run one after the other on the same bounds, so their order matters: the last one
  // expects the 530 stored by the one before it.
  const struct {
    json bounds;
    int w, h;
    bool known;
  } cases[] = {
      {json{{"w", 0}, {"h", 300}}, 0, 0, false},
      {json{{"w", 520}, {"h", -1}}, 0, 0, false},
      {json{{"w", 520.7}, {"h", 300}}, 520, 300, true},
      {json{{"w", 530}, {"h", 300}}, 530, 300, true},
      {json{{"w", "9"}, {"h", 300}}, 530, 300, true},  // a text is no number
  };
  // Each call answers true, even when the size is ignored, so the stored bounds are what is
  // compared.
  for (const auto& c : cases) {
    EXPECT_EQ(dispatchChannel("an-bounds", A(c.bounds)), true) << c.bounds.dump();
    EXPECT_EQ(analysisOsdBounds.w, c.w) << c.bounds.dump();
    EXPECT_EQ(analysisOsdBounds.h, c.h) << c.bounds.dump();
    EXPECT_EQ(analysisOsdBounds.known, c.known) << c.bounds.dump();
  }
}

#ifndef _WIN32
// The report service stand-in (python3) on an ephemeral loopback port.
struct ReportService {
  std::string log, stop;
  FILE* proc = nullptr;
  int port = 0;
  ReportService() {
    log = joinPath(folders().root, "report-service.log");
    stop = joinPath(folders().root, "report-service.stop");
    // A stop file left by an earlier run could end the new service at once.
    removeFile(stop);
    const std::string script =
        std::string(std::getenv("VARNIX_SOURCE_DIR")) + "/tests/e2e/channels/report_service.py";
    proc = ::popen(("python3 '" + script + "' '" + log + "' '" + stop + "'").c_str(), "r");
    // Blocks until the script prints its port, so the service is up before the first request. On
    // failure the port is 0 and the test stops at its first check.
    if (proc && std::fscanf(proc, "%d", &port) != 1) port = 0;
  }
  ~ReportService() {
    // The stop file has to be there before pclose, which waits for the script to end.
    writeFile(stop, "x");
    if (proc) ::pclose(proc);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/bericht.php"; }
};

TEST_F(Channels, AnalyzeShareAndUnshareTalkToTheReportService) {
  ReportService service;
  ASSERT_GT(service.port, 0);
  const std::string url = service.url();
  // Replaces the dead address from SetUp, which puts that one back for the next test.
  testutil::setEnv("VARNIX_REPORT_URL", url);

  const json shared = dispatchChannel("analyze-share", A(json{{"game", "Halo"}, {"spikes", 3}}));
  EXPECT_EQ(shared["ok"], true);
  EXPECT_EQ(shared["id"], "r1");
  // The service's own refusal is passed on; an unreadable answer is named.
  EXPECT_EQ(dispatchChannel("analyze-share", A(json{{"refuse", true}})), (json{{"ok", false}, {"error", "voll"}}));
  EXPECT_EQ(dispatchChannel("analyze-share", A(json{{"garbage", true}})),
            (json{{"ok", false}, {"error", "antwort-unlesbar"}}));
  // Too large: no request at all.
  const std::string before = readTextFile(service.log);
  // {"blob":""} takes 11 bytes, so this text comes to exactly 250001 bytes, the first size that is
  // refused.
  json big = {{"blob", std::string(250001 - 11, 'x')}};
  ASSERT_EQ(big.dump().size(), 250001u);
  EXPECT_EQ(dispatchChannel("analyze-share", A(big)), (json{{"ok", false}, {"error", "zu-gross"}}));
  // The service logs what it receives, so an unchanged log proves that the large report never left
  // the process.
  EXPECT_EQ(readTextFile(service.log), before);
  EXPECT_NE(before.find("POST /bericht.php application/json"), std::string::npos) << before;

  // Unshare: the service is told with the share's id and token, and "share" is removed.
  fs::create_directories(fs::path(toWide(dataPath("analyze"))));
  // The name has ".json" in its middle too; only the beginning and the very end are checked.
  writeReportFile("report-1.json-x.json", {{"game", "Halo"}});
  // The blank in the id and the "&" in the token would break the query if they were sent as they
  // are. Encoded they become r%201 and t%261.
  EXPECT_EQ(dispatchChannel("analyze-note-share", A("report-1.json-x.json", json{{"id", "r 1"}, {"token", "t&1"}})), true);
  EXPECT_EQ(dispatchChannel("analyze-get", A("report-1.json-x.json"))["share"]["id"], "r 1");
  EXPECT_EQ(dispatchChannel("analyze-unshare", A("report-1.json-x.json")), true);
  EXPECT_NE(readTextFile(service.log).find("GET /bericht.php?a=del&id=r%201&token=t%261"), std::string::npos)
      << readTextFile(service.log);
  // The key itself is removed and not set to null, which is why the second unshare finds nothing
  // to do and answers false.
  EXPECT_FALSE(dispatchChannel("analyze-get", A("report-1.json-x.json")).contains("share"));
  EXPECT_EQ(dispatchChannel("analyze-unshare", A("report-1.json-x.json")), false);  // nothing shared any more
  // A share without a token is removed without asking the service.
  const std::string logBefore = readTextFile(service.log);
  EXPECT_EQ(dispatchChannel("analyze-note-share", A("report-1.json-x.json", json{{"id", "r2"}})), true);
  EXPECT_EQ(dispatchChannel("analyze-unshare", A("report-1.json-x.json")), true);
  // Without a token there is nothing to send, so the share is dropped from the report and the
  // service hears nothing.
  EXPECT_EQ(readTextFile(service.log), logBefore);
}
#endif

// ------------------------------------------------------------------ input bridge

TEST_F(Channels, InputBridgeStartOffersTheSetupWithoutTheBusDriver) {
  // Stored as declined, so that the start visibly clears it: asking for the bridge by hand offers
  // the setup again.
  writeSettings({{"inputBridgeSetupDeclined", true}});
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    // The pending profile is shared with other threads and guarded by this lock. The block ends
    // before the dispatch, because the handler stores into the same fields.
    pendingBridgeProfile = nullptr;
    pendingBridgeStart = false;
  }
  EXPECT_EQ(dispatchChannel("input-bridge-start", A(json{{"name", "Rad"}})), (json{{"ok", false}, {"setup", true}}));
  EXPECT_EQ(loadSettings()["inputBridgeSetupDeclined"], false);
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    // The wanted profile is kept together with the start request, so the bridge can start with it
    // once the setup is done.
    EXPECT_EQ(pendingBridgeProfile, (json{{"name", "Rad"}}));
    EXPECT_TRUE(pendingBridgeStart);
  }
  // An argument that is no profile starts with the empty one.
  EXPECT_EQ(dispatchChannel("input-bridge-start", A("kein Profil")), (json{{"ok", false}, {"setup", true}}));
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_EQ(pendingBridgeProfile, json::object());
    // Pretends that a starting game had switched its profile on, so there is something for the
    // stop to end.
    autoActivatedGamePath = "C:\\Games\\a.exe";
  }
  // A stop by hand ends the game's automatic profile.
  EXPECT_EQ(dispatchChannel("input-bridge-stop", json::array()), true);
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_EQ(autoActivatedGamePath, "");
  }

  EXPECT_EQ(dispatchChannel("input-bridge-save-profiles", A(json{{"profiles", {{"a", 1}}}, {"defaultProfile", "ä"}})), true);
  // The file is indented by two and has its keys in alphabetical order, not in the order sent,
  // with the umlaut stored as UTF-8.
  EXPECT_EQ(readTextFile(dataPath("input-profiles.json")), "{\n  \"defaultProfile\": \"\xC3\xA4\",\n  \"profiles\": {\n    \"a\": 1\n  }\n}");
  EXPECT_EQ(dispatchChannel("input-bridge-get-profiles", json::array()),
            (json{{"profiles", {{"a", 1}}}, {"defaultProfile", "ä"}}));

  FakeOs& os = fakeOs();
  // The self-test reads the slot of the virtual pad, so this index and the fake's pad slot have to
  // agree.
  virtualPadUserIndex = 1;
  os.padSlot = 1;
  os.pad.buttons = 0x1000;
  os.pad.thumbLX = -32768;
  os.pad.rightTrigger = 255;
  // The values are passed on unscaled: 0x1000 is 4096, and the stick's lowest value -32768 and the
  // trigger's highest value 255 arrive without clipping.
  EXPECT_EQ(dispatchChannel("input-bridge-selftest", json::array()),
            (json{{"ok", true}, {"slot", 1}, {"buttons", 4096}, {"lx", -32768}, {"ly", 0}, {"rx", 0}, {"ry", 0},
                  {"lt", 0}, {"rt", 255}}));
  // -1 means that there is no virtual pad. It also restores the global for later tests.
  virtualPadUserIndex = -1;
  EXPECT_EQ(dispatchChannel("input-bridge-selftest", json::array()), (json{{"ok", false}}));
}

}  // namespace

}  // namespace vxshell
