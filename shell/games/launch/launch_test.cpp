// Launches of copies of the stand-in game, followed by the watcher and the
// external-game detection on a clock of the test's own: sightings, ends, the
// idle and time-out paths, refusals, arguments and the play-time log lines.
#include "games/launch/launch.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/shellstate.h"
#include "base/testing/testutil.h"
#include "games/input/bridge.h"
#include "games/input/fixtures/recording_pad.h"
#include "games/input/profiles.h"
#include "games/input/reader.h"
#include "games/launch/hdr.h"
#include "games/launch/launch_fixture.h"
#include "host/appstate.h"
#include "host/testutil_uiloop.h"

namespace vxshell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// The log's texts without their stamps.
std::vector<std::string> logTexts() {
  // Stamps differ from run to run, so the first 26 characters of a line, the stamp and the two
  // spaces after it, are cut off. A line of 26 characters or fewer is kept whole. A last line
  // without a line break is taken up to the end of the text.
  std::vector<std::string> out;
  const std::string text = LaunchFixture::playtimeLog();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    out.push_back(line.size() > 26 ? line.substr(26) : line);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Keeps the order of the events, so tests can compare whole sequences, and a surplus or missing
// event makes them fail.
std::vector<json> payloadsOf(const Events& events, const std::string& channel) {
  std::vector<json> out;
  for (const auto& [c, p] : events)
    if (c == channel) out.push_back(p);
  return out;
}

using GameLaunch = LaunchFixture;

// Walks through a complete session: launch, first sighting, a refused second launch, two missed
// ticks and the end. The play time counts from the sighting, so the 7 s before it appear in the
// STARTED line but not in the 65 s of the session.
TEST_F(GameLaunch, AGameIsSeenFollowedAndEndsWithItsPlayTimeFromTheFirstSighting) {
  const std::string game = copyStandin(joinPath(root, "Moonrise"), "Moonrise.exe");
  library(json::array({{{"name", "Moonrise"}, {"path", game}}}));
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "3");  // then the game quits
  ASSERT_EQ(launchGame(json::array({game})), json({{"success", true}}));
  // The running game already has its copy of the environment, so clearing the variable affects
  // later launches only.
  testutil::unsetEnv("VARNIX_STANDIN_SECONDS");
  EXPECT_TRUE(timerArmed(IDT_LAUNCH_WATCH));
  LaunchFixture::now += 7000;  // the game shows up 7 s after its launch
  ASSERT_TRUE(tickUntil(firstStarted));
  EXPECT_TRUE(isGameRunning());
  pushGameRunning();
  // A second game is refused while this one runs, named as the library names it.
  const std::string other = copyStandin(joinPath(root, "Other"), "Other.exe");
  EXPECT_EQ(launchGame(json::array({other})),
            json({{"success", false}, {"error", "\"Moonrise\" laeuft bereits - bitte zuerst beenden."}}));
  LaunchFixture::now += 65000;
  // The process has to be gone in real time before the ticks, since a tick that still sees it is
  // not a missed one.
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("moonrise.exe"); }));
  pollLaunchedGames();  // the first missed tick leaves it running
  EXPECT_TRUE(isGameRunning());
  pollLaunchedGames();
  EXPECT_FALSE(isGameRunning());
  EXPECT_FALSE(timerArmed(IDT_LAUNCH_WATCH));
  pushGameRunning();
  const Events events = window.takeEvents();
  // The refused launch leaves no trace in this sequence: it sends no status of its own.
  EXPECT_EQ(payloadsOf(events, "launch-status"), (std::vector<json>{"launching", "running", "idle"}));
  EXPECT_EQ(payloadsOf(events, "play-session"),
            (std::vector<json>{{{"gamePath", game}, {"durationMs", 65000}}}));
  EXPECT_EQ(payloadsOf(events, "game-running"), (std::vector<json>{true, false}));
  const std::vector<std::string> log = logTexts();
  ASSERT_EQ(log.size(), 4u) << readTextFile(joinPath(appDataDir(), "playtime-log.txt"));
  EXPECT_EQ(log[0], "LAUNCH Moonrise.exe kind=direct appid=-");
  EXPECT_EQ(log[1], "STARTED nach +7s");
  EXPECT_EQ(log[2], "LAUNCH abgelehnt - es laeuft bereits: " + game);
  EXPECT_EQ(log[3], "ENDED - Dauer 65s");
}

// Two marks are measured from the launch. Past 30 s the shell stops showing the launch as pending
// but keeps looking for the game; past 120 s it drops the record and disarms the timer.
TEST_F(GameLaunch, ALaunchNeverSeenGoesIdleAfter30sAndTimesOutAfter120s) {
  const std::string ghost = joinPath(joinPath(root, "Ghost"), "Ghost.exe");  // nothing there to start
  // Success means that the launch was accepted. That the program could not be started shows only
  // in the missing sighting.
  ASSERT_EQ(launchGame(json::array({ghost})), json({{"success", true}}));
  // Exactly 30000 ms is still within the limit; the idle status comes at 30001.
  LaunchFixture::now += 30000;
  pollLaunchedGames();
  EXPECT_TRUE(payloadsOf(window.takeEvents(), "launch-status") == std::vector<json>{"launching"});
  LaunchFixture::now += 1;
  pollLaunchedGames();
  EXPECT_EQ(payloadsOf(window.takeEvents(), "launch-status"), std::vector<json>{"idle"});
  EXPECT_TRUE(timerArmed(IDT_LAUNCH_WATCH));
  {
    // An idle launch no longer blocks a new one (nor counts as running).
    std::lock_guard<std::mutex> lock(shellStateMutex);
    ASSERT_EQ(launchedGames.size(), 1u);
    EXPECT_TRUE(launchedGames[0].idleReported);
  }
  EXPECT_FALSE(isGameRunning());
  // Together with the 30001 ms before, 120001 ms have passed, just beyond the 120 s limit.
  LaunchFixture::now += 90000;
  pollLaunchedGames();
  {
    std::lock_guard<std::mutex> lock(shellStateMutex);
    EXPECT_TRUE(launchedGames.empty());
    EXPECT_TRUE(launchedExeNames.empty());
  }
  EXPECT_FALSE(timerArmed(IDT_LAUNCH_WATCH));
  const Events events = window.takeEvents();
  // The time-out sends idle a second time, as the earlier one was already taken from the window.
  // There is no play session, because the game was never seen.
  EXPECT_EQ(payloadsOf(events, "launch-status"), std::vector<json>{"idle"});
  EXPECT_TRUE(payloadsOf(events, "play-session").empty());
  const std::vector<std::string> log = logTexts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "LAUNCH Ghost.exe kind=direct appid=-");
  EXPECT_EQ(log[1], "TIMEOUT - nie erkannt nach 120s.");
}

TEST_F(GameLaunch, ArgumentsReachTheGameOneByOneInItsFolder) {
  const std::string folder = joinPath(root, "Arg Game");
  const std::string game = copyStandin(folder, "ArgGame.exe");
  const std::string record = joinPath(root, "args.txt");
  testutil::setEnv("VARNIX_STANDIN_RECORD", record);
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "2");
  // The runs of spaces, the quoted part and the shell characters each check one thing: empty gaps
  // yield no arguments, "a b" stays together, and $(touch x), the backticks and the semicolon
  // arrive as plain text.
  const json options{{"args", "-novid \"a b\"  +name \"$(touch x)\" `y` ;z"}};
  ASSERT_EQ(launchGame(json::array({game, options})), json({{"success", true}}));
  // ;z is the last argument, so once its line is there the record is complete.
  ASSERT_TRUE(testutil::waitUntil([&] { return readTextFile(record).find(";z\n") != std::string::npos; }));
  testutil::unsetEnv("VARNIX_STANDIN_SECONDS");
  const std::string text = readTextFile(record);
  // The first line is the working folder of the game, the others are its arguments in order.
  EXPECT_EQ(text, folder + "\n-novid\na b\n+name\n$(touch x)\n`y`\n;z\n");
  // A shell would have run touch x in the working folder of the game, so the file would be found
  // there.
  EXPECT_FALSE(fs::exists(fsPath(joinPath(folder, "x"))));
  EXPECT_TRUE(testutil::waitUntil([] { return !isProcessRunning("arggame.exe"); }));
}

TEST_F(GameLaunch, OptionsOfTheWrongTypeAnswerNullAndStartNothing) {
  // Each case has one option of the wrong type. The answer is null and not a success of false, and
  // no record may be left behind.
  for (const json& options : {json{{"useHdr", "yes"}}, json{{"args", 5}}, json{{"admin", 1}}}) {
    EXPECT_TRUE(launchGame(json::array({joinPath(root, "x.exe"), options})).is_null()) << options;
  }
  std::lock_guard<std::mutex> lock(shellStateMutex);
  EXPECT_TRUE(launchedGames.empty());
}

TEST_F(GameLaunch, OfTwoOverlappingLaunchesOnlyOneStarts) {
  // The first one waits 3 s for the display to switch before it starts.
  json first;
  std::thread a([&] { first = launchGame(json::array({joinPath(root, "A.exe"), json{{"useHdr", true}}})); });
  // The first event proves that launch A is under way. Only then does B come in, inside the wait
  // of A, when no process is running yet.
  ASSERT_TRUE(testutil::waitUntil([&] { return !window.takeEvents().empty(); }));
  const json second = launchGame(json::array({joinPath(root, "B.exe")}));
  // The other thread writes first, so it may be read only after the join.
  a.join();
  EXPECT_EQ(first, json({{"success", true}}));
  EXPECT_EQ(second["success"], false);
  std::lock_guard<std::mutex> lock(shellStateMutex);
  ASSERT_EQ(launchedGames.size(), 1u);
  // Names are stored in lower case, so A.exe is found as a.exe.
  EXPECT_EQ(launchedExeNames, std::vector<std::string>{"a.exe"});
}

TEST_F(GameLaunch, SplittingArgumentsAndSteamUrls) {
  // A quote groups words only at the start of an argument: x"y z" falls apart into x"y and z",
  // while "" yields an empty argument.
  EXPECT_EQ(splitLaunchArgs("  -novid   \"a b\" \"\" x\"y z\" "),
            (std::vector<std::string>{"-novid", "a b", "", "x\"y", "z\""}));
  EXPECT_EQ(steamLaunchUrl("440", {}), "steam://rungameid/440");
  EXPECT_EQ(steamLaunchUrl("440", splitLaunchArgs("-novid \"a b\"")), "steam://run/440//-novid%20a%20b");
  // Arguments are joined by an encoded space, and characters with a meaning in URLs are encoded
  // too: + becomes %2B, : becomes %3A and & becomes %26. The dots stay.
  EXPECT_EQ(steamLaunchUrl("440", {"+connect", "1.2.3.4:27015&x"}), "steam://run/440//%2Bconnect%201.2.3.4%3A27015%26x");
}

// ------------------------------------------------------------ external games

bool externalCount(std::size_t n) {
  // Locks by itself, so it cannot be used where the test already holds the mutex.
  std::lock_guard<std::mutex> lock(shellStateMutex);
  return externalGames.size() == n;
}

TEST_F(GameLaunch, GamesStartedOutsideAreDetectedFollowedAndEndByTheMissRule) {
  const std::string moon = copyStandin(joinPath(root, "Moonrise"), "Moonrise.exe");
  // Has the same file name as Moonrise apart from case, but nothing exists at this path. The
  // running process must be credited to Moonrise alone.
  const std::string twin = joinPath(joinPath(root, "Twin"), "MOONRISE.exe");
  const std::string star = copyStandin(joinPath(root, "Starfall"), "Starfall.exe");
  const std::string starLink = joinPath(root, "Starfall.lnk");  // cannot be read: its stem names it
  ASSERT_TRUE(writeFile(starLink, "no link"));
  // The last three entries cannot be followed as games: a text file, a plain string and a path
  // that is a number. The detection has to pass over them and still handle the others.
  library(json::array({{{"name", "Moonrise"}, {"path", moon}, {"hdr", true}},
                       {{"name", "Twin"}, {"path", twin}},
                       {{"name", "Starfall"}, {"path", starLink}},
                       {{"name", "Readme"}, {"path", joinPath(root, "readme.txt")}},
                       "not a game",
                       {{"path", 7}}}));
  // Held by pointer so that this game can be ended in the middle of the test while Starfall runs
  // on.
  auto moonRun = std::make_unique<StandinRun>(moon);
  StandinRun starRun(star);
  ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("moonrise.exe") && isProcessRunning("starfall.exe"); }));
  watchExternalGames();
  EXPECT_TRUE(externalCount(1));  // the shortcut is only resolved in this tick
  EXPECT_TRUE(isGameRunning());
  LaunchFixture::now += 2000;
  watchExternalGames();
  EXPECT_TRUE(externalCount(2));
  // A launch is refused while an external game runs.
  EXPECT_EQ(launchGame(json::array({joinPath(root, "x.exe")}))["error"],
            "\"Moonrise\" laeuft bereits - bitte zuerst beenden.");
  LaunchFixture::now += 10000;
  moonRun.reset();
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("moonrise.exe"); }));
  // An external game survives two missed ticks and ends at the third, one more than a launched
  // game. Its time runs to the tick that ends it: 2000 + 10000 + 1000 ms after the first sighting
  // make the 13 s below.
  watchExternalGames();
  watchExternalGames();
  EXPECT_TRUE(externalCount(2));  // two missed ticks keep it
  LaunchFixture::now += 1000;
  watchExternalGames();
  EXPECT_TRUE(externalCount(1));
  const Events events = window.takeEvents();
  // Each event carries the complete list, and the two ticks that merely miss the game send none.
  // Starfall appears under the path of its shortcut, as the library has it, not under that of the
  // program.
  EXPECT_EQ(payloadsOf(events, "external-running"),
            (std::vector<json>{json::array({moon}), json::array({moon, starLink}), json::array({starLink})}));
  EXPECT_EQ(payloadsOf(events, "play-session"), (std::vector<json>{{{"gamePath", moon}, {"durationMs", 13000}}}));
  const std::vector<std::string> log = logTexts();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "EXTERN erkannt: moonrise.exe (Moonrise) hdr=true");
  EXPECT_EQ(log[1], "EXTERN erkannt: starfall.exe (Starfall) hdr=false");
  EXPECT_EQ(log[2], "LAUNCH abgelehnt - es laeuft bereits: " + moon);
  EXPECT_EQ(log[3], "EXTERN beendet: " + moon + " Dauer 13s");
  // HDR cannot be switched here: the detection leaves it and its flag alone.
  EXPECT_FALSE(hdrSwitchedForGame.load());
  EXPECT_TRUE(payloadsOf(events, "hdr-status").empty());
}

// A game linked to an input profile of a connected device switches the input
// bridge on when it is first seen and off when it ends, whether the shell
// launched it or it was started outside.
TEST_F(GameLaunch, ALinkedGameSwitchesTheInputBridgeOnAtItsSightingAndOffAtItsEnd) {
  const std::string game = copyStandin(joinPath(root, "Rally"), "Rally.exe");
  library(json::array({{{"name", "Rally"}, {"path", game}}}));
  // The profile has its ids in upper case and the device list below in lower case, so the match
  // must not depend on case.
  ASSERT_TRUE(saveInputProfiles(json{{"profiles", {{"Rad", {{"device", {{"vid", "046D"}, {"pid", "C294"}}}}}}},
                                     {"gameLinks", {{game, "Rad"}}}}));
  fixtures::PadRecord pad;
  setVirtualPadDriver(std::make_unique<fixtures::RecordingPad>(pad));
  setHidDeviceListForTests([] { return json::array({{{"vid", "046d"}, {"pid", "c294"}, {"name", "Rad"}, {"usage", 4}}}); });
  // Runs on every way out of the test, a failed assertion included. Declared after pad, it is
  // destroyed before it, so the driver that records into pad is gone while pad still exists.
  struct Restore {
    ~Restore() {
      shutdownInputBridge();
      setVirtualPadDriver(nullptr);
      setHidDeviceListForTests(nullptr);
    }
  } restore;

  testutil::setEnv("VARNIX_STANDIN_SECONDS", "2");
  ASSERT_EQ(launchGame(json::array({game})), json({{"success", true}}));
  testutil::unsetEnv("VARNIX_STANDIN_SECONDS");
  EXPECT_FALSE(padActive.load()) << "not before the game is seen";
  ASSERT_TRUE(tickUntil(firstStarted));
  EXPECT_TRUE(padActive.load());
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("rally.exe"); }));
  // The launched game needs two missed ticks here, the external one further down three.
  pollLaunchedGames();
  pollLaunchedGames();
  ASSERT_FALSE(isGameRunning());
  EXPECT_FALSE(padActive.load());

  auto run = std::make_unique<StandinRun>(game);
  ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("rally.exe"); }));
  watchExternalGames();
  EXPECT_TRUE(externalCount(1));
  EXPECT_TRUE(padActive.load());
  run.reset();
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("rally.exe"); }));
  for (int i = 0; i < 3; ++i) watchExternalGames();
  EXPECT_TRUE(externalCount(0));
  EXPECT_FALSE(padActive.load());

  const json on = {{"active", true}, {"reason", "auto"}}, off = {{"active", false}, {"reason", "spiel-beendet"}};
  // Both rounds, launched and external, have to give the same pair of events, with no repeats from
  // the ticks in between.
  EXPECT_EQ(payloadsOf(window.takeEvents(), "input-bridge-active"), (std::vector<json>{on, off, on, off}));
}

TEST_F(GameLaunch, AGameBackWithinTwoTicksKeepsItsRecordAndAnEmptySnapshotEndsNothing) {
  const std::string moon = copyStandin(joinPath(root, "Moonrise"), "Moonrise.exe");
  library(json::array({{{"name", "Moonrise"}, {"path", moon}}}));
  auto run = std::make_unique<StandinRun>(moon);
  ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("moonrise.exe"); }));
  // The clock stands still until the game is back, so this is the tick stored at the first
  // sighting.
  const std::uint64_t seenAt = LaunchFixture::now.load();
  watchExternalGames();
  ASSERT_TRUE(externalCount(1));
  run.reset();
  ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("moonrise.exe"); }));
  watchExternalGames();
  watchExternalGames();
  // Two ticks have missed the game by now; a third miss would end it. The next sighting sets the
  // count back to 0.
  run = std::make_unique<StandinRun>(moon);
  ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("moonrise.exe"); }));
  LaunchFixture::now += 5000;
  watchExternalGames();
  std::lock_guard<std::mutex> lock(shellStateMutex);
  ASSERT_EQ(externalGames.size(), 1u);
  EXPECT_EQ(externalGames.begin()->second.missCount, 0);
  // The start stays that of the first sighting, so the short gap does not split or shorten the
  // session.
  EXPECT_EQ(externalGames.begin()->second.startTick, seenAt);
}

TEST_F(GameLaunch, AGameLaunchedByTheShellIsNotExternal) {
  const std::string moon = copyStandin(joinPath(root, "Moonrise"), "Moonrise.exe");
  library(json::array({{{"name", "Moonrise"}, {"path", moon}}}));
  testutil::setEnv("VARNIX_STANDIN_SECONDS", "2");
  ASSERT_EQ(launchGame(json::array({moon})), json({{"success", true}}));
  testutil::unsetEnv("VARNIX_STANDIN_SECONDS");
  ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("moonrise.exe"); }));
  // The process runs but the watcher has not seen it yet. The detection must therefore leave out
  // games that were launched, not just those already marked as started.
  watchExternalGames();
  EXPECT_TRUE(externalCount(0));
  ASSERT_TRUE(tickUntil(firstStarted));
  EXPECT_TRUE(testutil::waitUntil([] { return !isProcessRunning("moonrise.exe"); }));
}

// ------------------------------------------------------------ HDR for games

// One HDR display whose state the test sets and reads.
class OneHdrDisplay final : public HdrDisplays {
 public:
  std::atomic<bool> on{false};
  std::atomic<int> switches{0};
  std::optional<std::vector<Target>> activeTargets() override { return std::vector<Target>{Target{1, 2}}; }
  // Always capable, with the state taken from the flag, so a test sees at once what the shell has
  // switched.
  std::optional<HdrState> hdrInfo(const Target&) override { return HdrState{true, on.load()}; }
  std::optional<HdrState> advancedColorInfo(const Target&) override { return std::nullopt; }
  bool setHdrState(const Target&, bool v) override {
    // Counts calls and not changes, so a needless switch to the state already set would show up as
    // well.
    ++switches;
    on = v;
    return true;
  }
  bool setAdvancedColorState(const Target&, bool) override { return false; }
};

TEST_F(GameLaunch, HdrSwitchedOnForAGameGoesOffAtItsEndOnlyWhenItWasOffBefore) {
  OneHdrDisplay display;
  ScopedHdrDisplays installed(display);
  const std::string game = copyStandin(joinPath(root, "Bright"), "Bright.exe");
  for (const bool onBefore : {false, true}) {
    SCOPED_TRACE(onBefore ? "HDR on before" : "HDR off before");
    display.on = onBefore;
    // Drops the events of the round before, so the comparison at the end covers one round.
    window.takeEvents();
    testutil::setEnv("VARNIX_STANDIN_SECONDS", "2");
    ASSERT_EQ(launchGame(json::array({game, json{{"useHdr", true}}})), json({{"success", true}}));
    EXPECT_TRUE(display.on.load());
    // The flag records that the shell did the switching. Where HDR was on already it stays false,
    // and the end of the game then leaves the display alone.
    EXPECT_EQ(hdrSwitchedForGame.load(), !onBefore);
    ASSERT_TRUE(tickUntil(firstStarted));
    ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("bright.exe"); }));
    pollLaunchedGames();
    pollLaunchedGames();
    EXPECT_FALSE(isGameRunning());
    EXPECT_EQ(display.on.load(), onBefore);
    EXPECT_FALSE(hdrSwitchedForGame.load());
    // The on status goes out even if HDR was on before; the off status follows only when the shell
    // switches it back.
    const std::vector<json> expected = onBefore ? std::vector<json>{true} : std::vector<json>{true, false};
    EXPECT_EQ(payloadsOf(window.takeEvents(), "hdr-status"), expected);
  }
}

// Covers the game that comes late: HDR is given back at the idle mark, taken again at the sighting
// and given back at the end, which makes the four status events. The launch record has to survive
// the idle mark for this.
TEST_F(GameLaunch, AnAwaitedGameGivesItsHdrBackAtTheIdleMarkOnceAndTakesItAgainWhenItShowsUp) {
  OneHdrDisplay display;
  ScopedHdrDisplays installed(display);
  const std::string late = joinPath(joinPath(root, "Late"), "LateGame.exe");  // not there yet
  ASSERT_EQ(launchGame(json::array({late, json{{"useHdr", true}}})), json({{"success", true}}));
  EXPECT_TRUE(display.on.load());
  LaunchFixture::now += 30001;
  pollLaunchedGames();
  EXPECT_FALSE(display.on.load());
  EXPECT_FALSE(hdrSwitchedForGame.load());
  // It shows up after the idle mark: HDR goes on again, and off at its end.
  copyStandin(joinPath(root, "Late"), "LateGame.exe");
  // The program is started by the test, yet it counts as the awaited launch because it runs from
  // the path that was launched.
  StandinRun run(late);
  ASSERT_TRUE(tickUntil(firstStarted));
  EXPECT_TRUE(display.on.load());
  EXPECT_TRUE(hdrSwitchedForGame.load());
  run.stop();
  pollLaunchedGames();
  pollLaunchedGames();
  EXPECT_FALSE(display.on.load());
  EXPECT_EQ(payloadsOf(window.takeEvents(), "hdr-status"), (std::vector<json>{true, false, true, false}));
  EXPECT_NE(LaunchFixture::playtimeLog().find("  HDR aus nach 30s ohne Start-Erkennung\n"), std::string::npos);

  // A launch never seen times out after its idle mark without a second switch.
  const int switches = display.switches.load();
  ASSERT_EQ(launchGame(json::array({joinPath(root, "Never.exe"), json{{"useHdr", true}}})), json({{"success", true}}));
  LaunchFixture::now += 30001;
  pollLaunchedGames();
  // At 120001 ms the launch times out. HDR was already given back at 30001 ms, so the count may
  // not rise again here.
  LaunchFixture::now += 90000;
  pollLaunchedGames();
  EXPECT_EQ(display.switches.load(), switches + 2);  // on at the launch, off at the idle mark
  EXPECT_FALSE(display.on.load());
}

// The rule for launched games holds for external ones too, with the hdr entry of the library in
// place of the launch option.
TEST_F(GameLaunch, AnExternalGameWithHdrSwitchesItOnlyWhenItWasOff) {
  OneHdrDisplay display;
  ScopedHdrDisplays installed(display);
  const std::string moon = copyStandin(joinPath(root, "Moonrise"), "Moonrise.exe");
  library(json::array({{{"name", "Moonrise"}, {"path", moon}, {"hdr", true}}}));
  for (const bool onBefore : {false, true}) {
    SCOPED_TRACE(onBefore ? "HDR on before" : "HDR off before");
    display.on = onBefore;
    auto run = std::make_unique<StandinRun>(moon);
    ASSERT_TRUE(testutil::waitUntil([] { return isProcessRunning("moonrise.exe"); }));
    watchExternalGames();
    EXPECT_TRUE(display.on.load());
    run.reset();
    ASSERT_TRUE(testutil::waitUntil([] { return !isProcessRunning("moonrise.exe"); }));
    // The third missed tick ends the game, and with it goes the HDR that was switched on for it.
    for (int i = 0; i < 3; ++i) watchExternalGames();
    EXPECT_TRUE(externalCount(0));
    EXPECT_EQ(display.on.load(), onBefore);
    EXPECT_FALSE(hdrSwitchedForGame.load());
  }
}

}  // namespace

}  // namespace vxshell
