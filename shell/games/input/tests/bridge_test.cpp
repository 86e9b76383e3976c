// The bridge's lifecycle through a recording virtual pad, its channels, the
// page's monitor and capture with a clock of the test, and the pad slots.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/testing/testutil.h"
#include "games/input/bridge.h"
#include "games/input/capture.h"
#include "games/input/fixtures/crafted_descriptors.h"
#include "games/input/fixtures/recording_pad.h"
#include "games/input/input_channels.h"
#include "games/input/padslots.h"
#include "games/input/profiles.h"
#include "games/input/reader.h"
#include "host/oscalls.h"

namespace vxshell {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Stores emitted events in the order they arrive. The emitter that SetUp installs appends to the
// list and take() removes from it, both under the mutex.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> list;
  // Removes the events of one channel and keeps the others in order. A second take of the same
  // channel is therefore empty until something new is emitted, which is what the "no event" checks
  // rely on.
  std::vector<json> take(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<json> out;
    std::vector<std::pair<std::string, json>> rest;
    for (auto& e : list) (e.first == channel ? out.push_back(e.second) : rest.push_back(e));
    list = std::move(rest);
    return out;
  }
};

// Answers for a single slot. The initial -1 matches no slot number from 0 up, so reads fail as if
// no pad were there until a test sets the slot.
struct FakePads : OsCalls {
  int slot = -1;
  PadState state;
  bool readPadState(int s, PadState& out) override {
    if (s != slot) return false;
    out = state;
    return true;
  }
};

class Bridge : public testing::Test {
 protected:
  // Points the bridge's process-wide hooks at members of this fixture. The emitter captures this
  // and the driver records into pad, so TearDown has to take both out before the fixture is
  // destroyed.
  void SetUp() override {
    folders = std::make_unique<testutil::IsolatedFolders>("input-bridge");
    setVirtualPadDriver(std::make_unique<fixtures::RecordingPad>(pad));
    installEventEmitter([this](const std::string& c, const json& p) {
      std::lock_guard<std::mutex> lock(events.mutex);
      events.list.emplace_back(c, p);
    });
    std::vector<ChannelRecord> records(inputBridgeChannels().begin(), inputBridgeChannels().end());
    installChannels(records);
    // These globals outlive a single test. Without the reset, a mapping or linked game left by one
    // test would decide the outcome of the next.
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    inputState = InputState{};
    activeMapping = InputMapping{};
    autoActivatedGamePath.clear();
  }
  // The bridge is shut down while the recording driver and the emitter are still installed, so
  // whatever it does to the pad or reports on the way out still reaches living objects. The
  // emitter goes last because its lambda holds this.
  void TearDown() override {
    setInputMonitor(false);
    setInputCapture(false);
    setInputClockForTests(nullptr);
    shutdownInputBridge();
    setVirtualPadDriver(nullptr);
    installEventEmitter(nullptr);
  }
  // Drains the channel and returns the newest event, or a null json when there was none. Tests
  // also call it with the result ignored, to discard an event before the next check.
  json active() {
    auto e = events.take("input-bridge-active");
    return e.empty() ? json() : e.back();
  }
  // Wraps one value as a channel's argument list. A(json::array()) is [[]], one argument that
  // happens to be an empty array, and not a call without arguments.
  static json A(json v) { return json::array({std::move(v)}); }

  std::unique_ptr<testutil::IsolatedFolders> folders;
  fixtures::PadRecord pad;
  Events events;
};

TEST_F(Bridge, StartWithoutDriverOffersTheSetUp) {
  pad.installed = false;
  // Set to true first, so the check after the start proves that asking for the bridge again
  // withdraws an earlier refusal of the set-up.
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s["inputBridgeSetupDeclined"] = true; }));
  EXPECT_EQ(dispatchChannel("input-bridge-start", A(json{{"name", "Rad"}})), (json{{"ok", false}, {"setup", true}}));
  EXPECT_EQ(loadSettings()["inputBridgeSetupDeclined"], false);
  {
    // The block releases the lock before the next dispatch. The mutex is not recursive, so a
    // handler that locks it while the test still holds it would never return.
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_EQ(pendingBridgeProfile, (json{{"name", "Rad"}}));
    EXPECT_TRUE(pendingBridgeStart);
  }
  EXPECT_TRUE(active().is_null()) << "no event";
  EXPECT_TRUE(pad.takeCalls().empty());
  EXPECT_EQ(dispatchChannel("input-bridge-status", json::array()), (json{{"active", false}, {"busInstalled", false}, {"slot", -1}}));
}

// Walks through the failures in the order a start meets them: connect, then plug, then the first
// update. The recorded calls show how far each attempt got.
TEST_F(Bridge, StartStopAndTheReasons) {
  // The driver does not answer: the next start connects anew.
  pad.connectOk = false;
  EXPECT_EQ(dispatchChannel("input-bridge-start", json::array()), (json{{"ok", false}}));
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "vigem-fehler"}}));
  pad.connectOk = true;
  pad.plugOk = false;
  // A profile that is not an object does not stop the start, which still gets as far as the plug.
  // An object with a malformed field, further down, is refused with a null answer instead.
  EXPECT_EQ(dispatchChannel("input-bridge-start", A("kein Profil")), (json{{"ok", false}}));
  // The first connect belongs to the start that failed before this one. The second succeeds and is
  // kept although the plug fails, so the next start begins at "plug".
  EXPECT_EQ(pad.takeCalls(), (std::vector<std::string>{"connect", "connect", "plug"}));
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "vigem-fehler"}}));
  pad.plugOk = true;
  EXPECT_EQ(dispatchChannel("input-bridge-start", json::array()), (json{{"ok", true}}));
  EXPECT_EQ(pad.takeCalls(), (std::vector<std::string>{"plug", "update"})) << "the kept connection, a neutral report";
  EXPECT_EQ(active(), (json{{"active", true}, {"reason", "manuell"}}));
  EXPECT_EQ(dispatchChannel("input-bridge-status", json::array()), (json{{"active", true}, {"busInstalled", true}, {"slot", 1}}));

  // A start while on switches the profile only.
  EXPECT_EQ(dispatchChannel("input-bridge-start", A(json{{"axes", {{{"usage", 0x30}, {"target", "LX"}}}}})), (json{{"ok", true}}));
  // The pad stays plugged in during a profile switch: no unplug, plug or update is recorded, only
  // the mapping changes. The active event is still sent again.
  EXPECT_TRUE(pad.takeCalls().empty());
  EXPECT_EQ(active(), (json{{"active", true}, {"reason", "manuell"}}));
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_EQ(activeMapping.axes.size(), 1u);
  }
  EXPECT_TRUE(dispatchChannel("input-bridge-start", A(json{{"axes", "x"}})).is_null()) << "a profile that cannot be parsed";
  EXPECT_TRUE(active().is_null());

  // The resend tick repeats the last report while on.
  inputReaderTick();
  EXPECT_EQ(pad.takeCalls(), (std::vector<std::string>{"update"}));

  // Stop answers true whether or not the bridge was on. The unplug and the event belong to the
  // real change from on to off, so the second stop below emits nothing.
  EXPECT_EQ(dispatchChannel("input-bridge-stop", json::array()), true);
  EXPECT_EQ(pad.takeCalls(), (std::vector<std::string>{"unplug"}));
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "manuell"}}));
  EXPECT_EQ(dispatchChannel("input-bridge-stop", json::array()), true);
  EXPECT_TRUE(active().is_null()) << "a stop while off says nothing";
  inputReaderTick();
  EXPECT_TRUE(pad.takeCalls().empty());
}

TEST_F(Bridge, AutomaticStartAndStopWithALinkedGame) {
  const std::string game = "C:\\Games\\Rally\\rally.exe";
  // Two kinds of link: "Rad" names its source device by vid and pid, "Alle" is an empty profile.
  // An automatic start needs a device to look for, so the second can't start that way even though
  // its game is linked.
  ASSERT_TRUE(saveInputProfiles(json{{"profiles", {{"Rad", {{"device", {{"vid", "046D"}, {"pid", "C294"}}}}}, {"Alle", json::object()}}},
                                     {"gameLinks", {{game, "Rad"}, {"C:\\b.exe", "Alle"}}}}));
  autoStartInputBridge(game);  // the wheel is not connected here
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "quellgeraet-fehlt"}}));
  autoStartInputBridge("C:\\b.exe");
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "quellgeraet-fehlt"}})) << "a profile without device";
  // A game without a link is passed over silently, while a linked one whose device can't be found
  // reports the reason.
  autoStartInputBridge("C:\\unlinked.exe");
  EXPECT_TRUE(active().is_null());
  EXPECT_FALSE(padActive.load());

  // With the wheel connected the game's start starts the bridge, its end stops it.
  setHidDeviceListForTests([] { return json::array({{{"vid", "046d"}, {"pid", "c294"}, {"name", "Rad"}, {"usage", 4}}}); });
  // The list gives the vid and pid in lower case and the profile has them in upper case, so this
  // start also shows that the comparison ignores case.
  autoStartInputBridge(game);
  EXPECT_EQ(active(), (json{{"active", true}, {"reason", "auto"}}));
  EXPECT_TRUE(padActive.load());
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_EQ(autoActivatedGamePath, game);
    EXPECT_EQ(activeMapping.vid, "046D");
  }
  // An automatic start while the bridge is on changes nothing, so the remembered path stays that
  // of the first game. That is why the stops below are matched against game and not against this
  // one.
  autoStartInputBridge("C:\\b.exe");
  EXPECT_TRUE(active().is_null()) << "already on for another game";
  autoStopInputBridge("C:\\other.exe");
  EXPECT_TRUE(padActive.load());
  autoStopInputBridge(game);
  EXPECT_EQ(active(), (json{{"active", false}, {"reason", "spiel-beendet"}}));
  EXPECT_FALSE(padActive.load());
  {
    std::lock_guard<std::mutex> lock(bridgeProfileMutex);
    EXPECT_TRUE(autoActivatedGamePath.empty());
  }

  // Started by hand: the game's end leaves it alone, and a stop by hand clears the game.
  autoStartInputBridge(game);
  active();
  // A start by hand takes the bridge over from the game. The pad stays on, but the game's end no
  // longer matches a remembered path and so can't switch it off.
  EXPECT_EQ(dispatchChannel("input-bridge-start", json::array()), (json{{"ok", true}}));
  EXPECT_EQ(active(), (json{{"active", true}, {"reason", "manuell"}}));
  autoStopInputBridge(game);
  EXPECT_TRUE(padActive.load());
  EXPECT_TRUE(active().is_null());
  dispatchChannel("input-bridge-stop", json::array());
  active();

  // The end of the driver set-up starts with its own reason.
  EXPECT_EQ(startInputBridge(json::object(), "nach-setup", false), std::optional<bool>(true));
  EXPECT_EQ(active(), (json{{"active", true}, {"reason", "nach-setup"}}));
  stopInputBridge("manuell");
  active();
  setHidDeviceListForTests(nullptr);
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s["inputBridgeAutoActivate"] = false; }));
  // This game would report the missing device if the automatic start got as far as its profile, as
  // it did above. Silence therefore shows that the setting is looked at before that.
  autoStartInputBridge("C:\\b.exe");
  EXPECT_TRUE(active().is_null()) << "switched off in the settings";
}

// The self-test goes through three stages: bridge off, bridge on with a slot that can't be read,
// and a readable slot. Only the last answers ok, with the state passed on unscaled, for instance
// -32767 for lx and 255 for rt.
TEST_F(Bridge, SelfTestReadsThePadBack) {
  FakePads os;
  // Declared after os, so it is destroyed first and the replacement does not outlive the object it
  // refers to.
  ScopedOsCalls scoped(os);
  EXPECT_EQ(dispatchChannel("input-bridge-selftest", json::array()), (json{{"ok", false}}));
  ASSERT_EQ(dispatchChannel("input-bridge-start", json::array()), (json{{"ok", true}}));
  EXPECT_EQ(dispatchChannel("input-bridge-selftest", json::array()), (json{{"ok", false}})) << "the slot shows nothing yet";
  // Slot 1 is the one the recording pad hands out on plug. The self-test reads that slot, so the
  // fake has to answer for the same number.
  os.slot = 1;
  os.state.buttons = 0x1000;
  os.state.thumbLX = -32767;
  os.state.rightTrigger = 255;
  EXPECT_EQ(dispatchChannel("input-bridge-selftest", json::array()),
            (json{{"ok", true}, {"slot", 1}, {"buttons", 0x1000}, {"lx", -32767}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 255}}));
}

TEST_F(Bridge, SaveAndSetProfileChannels) {
  // Three answers are told apart here: true for a saved object, null for an argument of the wrong
  // type, and false for a valid object that could not be written.
  EXPECT_EQ(dispatchChannel("input-bridge-save-profiles", A(json{{"profiles", json::object()}})), true);
  EXPECT_TRUE(dispatchChannel("input-bridge-save-profiles", A(json::array())).is_null());
  // A directory in place of the profiles file makes the write fail on the platform itself, without
  // a hook in the saving code.
  std::filesystem::remove(std::filesystem::path(toWide(inputProfilesPath())));
  std::filesystem::create_directories(std::filesystem::path(toWide(inputProfilesPath())));
  EXPECT_EQ(dispatchChannel("input-bridge-save-profiles", A(json{{"profiles", json::object()}})), false)
      << "a failed write is reported";
  // The lower-case vid is stored as "ABCD", so parsing brings it to upper case. The refused
  // profile after it must leave this mapping in place, which means that parsing finishes before
  // the active one is replaced.
  EXPECT_EQ(dispatchChannel("input-bridge-set-profile", A(json{{"device", {{"vid", "abcd"}}}})), true);
  EXPECT_TRUE(dispatchChannel("input-bridge-set-profile", A(json{{"buttons", 3}})).is_null());
  std::lock_guard<std::mutex> lock(bridgeProfileMutex);
  EXPECT_EQ(activeMapping.vid, "ABCD") << "the unparsable profile changed nothing";
}

// With the first push at 10,000 ms the window ends at 10,100. The release at 10,050 is held back,
// the tick at 10,070 is too early, and the one at 10,110 delivers it. Without that later push the
// page would go on showing button 1 as pressed.
TEST_F(Bridge, MonitorPushesAtMostEvery100msAndDeliversTheLastChange) {
  std::uint64_t now = 10'000;
  setInputClockForTests([&] { return now; });
  HidDevice d;
  d.path = "/dev/hidraw9";
  d.vid = "1234";
  d.pid = "ABCD";
  d.caps = *parseReportDescriptor(fixtures::kTwoReports);
  EXPECT_EQ(dispatchChannel("input-bridge-monitor", A(1)), true);
  EXPECT_FALSE(inputMonitorOn()) << "only the boolean true switches it on";
  dispatchChannel("input-bridge-monitor", A(true));
  ASSERT_TRUE(inputMonitorOn());
  // The leading 0x01 is the report id. Then comes the button byte with bit 0 set, and the hat with
  // raw value 2, which the page receives as 0.5.
  handleHidReport(d, Bytes{0x01, 0x01, 0x02});  // button 1 down
  now += 50;
  handleHidReport(d, Bytes{0x01, 0x00, 0x02});  // released 50 ms later: held back
  auto states = events.take("input-bridge-state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["buttons"], json::array({1}));
  EXPECT_EQ(states[0]["axes"][0], (json{{"usagePage", 1}, {"usage", 0x39}, {"value", 0.5}}));
  // The bridge is off in this test, so the monitor shows the device's input next to a neutral pad
  // output.
  EXPECT_EQ(states[0]["feeding"], false);
  EXPECT_EQ(states[0]["out"], (json{{"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}, {"buttons", 0}}));
  now += 20;
  inputReaderTick();
  EXPECT_TRUE(events.take("input-bridge-state").empty()) << "still inside the window";
  now += 40;
  inputReaderTick();
  states = events.take("input-bridge-state");
  ASSERT_EQ(states.size(), 1u) << "the final release is delivered";
  EXPECT_EQ(states[0]["buttons"], json::array());
  // Time alone does not cause a push. The window is long over, but nothing has arrived since the
  // last delivery.
  now += 500;
  inputReaderTick();
  EXPECT_TRUE(events.take("input-bridge-state").empty()) << "no input, no push";
}

TEST_F(Bridge, CaptureReportsTheFirstFreshInputOnce) {
  HidDevice d;
  d.path = "/dev/hidraw8";
  d.vid = "1234";
  d.pid = "ABCD";
  d.caps = *parseReportDescriptor(fixtures::kArrayButtons);
  // Sent before arming, so this state becomes the base that later input is compared with. The
  // captured event confirms it with a base of 128/255.
  handleHidReport(d, Bytes{0x80, 0x80, 0x03, 0x00});  // throttle, Z at 0.5; button 3 held
  dispatchChannel("input-bridge-capture", A(true));
  // Z goes from 128 to 201, a change of 73/255 or about 0.286, which is not enough. At 205 it is
  // 77/255, about 0.302, and counts. Button 3 was down in the base, so neither its release nor a
  // new press is taken as fresh.
  handleHidReport(d, Bytes{0x80, 0xC9, 0x00, 0x00});  // Z 0.79, button 3 released
  handleHidReport(d, Bytes{0x80, 0xC9, 0x03, 0x00});  // and pressed again: still the base's
  EXPECT_TRUE(events.take("input-bridge-captured").empty());
  handleHidReport(d, Bytes{0x80, 0xCD, 0x03, 0x00});  // Z moved by 0.3
  auto captured = events.take("input-bridge-captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["type"], "axis");
  EXPECT_EQ(captured[0]["usagePage"], 1);
  EXPECT_EQ(captured[0]["usage"], 0x32);
  EXPECT_NEAR(captured[0]["base"].get<double>(), 128.0 / 255, 1e-9);
  EXPECT_NEAR(captured[0]["val"].get<double>(), 205.0 / 255, 1e-9);
  EXPECT_FALSE(inputCaptureOn());
  // Both axes jump and button 5 is new, so this report would be captured if the first hit had not
  // switched the capture off.
  handleHidReport(d, Bytes{0x00, 0x00, 0x05, 0x00});
  EXPECT_TRUE(events.take("input-bridge-captured").empty()) << "one capture, one event";

  dispatchChannel("input-bridge-capture", A(true));
  // Same vid and pid under another path: the base belongs to the single device, not to the model.
  // Its first report after arming is stored as the base, so only a change after that can be
  // captured.
  HidDevice late = d;
  late.path = "/dev/hidraw10";
  handleHidReport(late, Bytes{0x10, 0x10, 0x00, 0x00});  // appears after arming: its base
  EXPECT_TRUE(events.take("input-bridge-captured").empty());
  handleHidReport(late, Bytes{0x10, 0x10, 0x07, 0x00});
  captured = events.take("input-bridge-captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], (json{{"type", "button"}, {"usage", 7}, {"vid", "1234"}, {"pid", "ABCD"}}));
  handleHidRemoval(d);
  handleHidRemoval(late);
}

TEST_F(Bridge, PadSlotsLogConnectsAndProbeOnlyWhenAsked) {
  FakePads os;
  ScopedOsCalls scoped(os);
  std::uint64_t now = 50'000;
  setPadSlotClockForTests([&] { return now; });
  // The slots are process-wide. Marking them all as disconnected makes the first successful read
  // count as a new connection and be logged.
  for (PadSlot& s : padSlots) {
    s.connected.store(false);
    s.lastChangeTick = 0;
  }
  // One probe left, due now. An empty slot is read only when a probe is due, so without this the
  // pad would not be noticed.
  padRescanAt.store(now);
  padRescanState.store(1);
  os.slot = 0;
  os.state.buttons = 0x1000;
  logPadSlots();
  EXPECT_TRUE(padSlots[0].connected.load());
  EXPECT_EQ(padSlots[0].buttons, 0x1000);
  EXPECT_EQ(padRescanState.load(), 0) << "a connected pad ends the probing";
  now += 10'000;
  os.slot = -1;
  // No probe is pending any more, yet the loss is seen, so a connected slot is still read on each
  // call. The log's 10 s is the time since the connect, 60,000 - 50,000 ms.
  logPadSlots();
  EXPECT_FALSE(padSlots[0].connected.load());
  const std::string log = folders->log();
  EXPECT_NE(log.find("pad: Platz 0 verbunden (Bruecke: aus, virtueller Platz: unbekannt)"), std::string::npos) << log;
  EXPECT_NE(log.find("pad: Platz 0 WEG nach 10s (Bruecke: aus, virtueller Platz: unbekannt)"), std::string::npos) << log;

  // A device change with no pad: two probes, 400 ms and 1,600 ms after it.
  padRescanAt.store(now + 400);
  // The state counts the probes left. With now at 60,000 the first is due at 60,400; it finds
  // nothing and sets the second for 1,200 ms later, at 61,600. The calls at 60,399 and 61,599 show
  // that neither comes a millisecond early.
  padRescanState.store(2);
  ASSERT_EQ(dispatchChannel("input-bridge-start", json::array()), (json{{"ok", true}}));
  os.slot = 1;  // the bridge's pad appears in slot 1 after the first probe
  now += 399;
  logPadSlots();
  EXPECT_FALSE(padSlots[1].connected.load()) << "not probed yet";
  // Hides the pad again so that the first probe misses it. A hit would end the probing and the
  // second one would never be scheduled.
  os.slot = -1;
  now += 1;
  logPadSlots();
  EXPECT_EQ(padRescanState.load(), 1);
  EXPECT_EQ(padRescanAt.load(), now + 1200);
  os.slot = 1;
  now += 1199;
  logPadSlots();
  EXPECT_FALSE(padSlots[1].connected.load());
  now += 1;
  logPadSlots();
  EXPECT_TRUE(padSlots[1].connected.load());
  EXPECT_NE(folders->log().find("pad: Platz 1 verbunden (Bruecke: AN, virtueller Platz: 1)"), std::string::npos);
  EXPECT_EQ(padRescanState.load(), 0);
  // The clock refers to the local variable now, and TearDown does not reset this clock, so it has
  // to be removed before the test returns.
  setPadSlotClockForTests(nullptr);
  padSlots[1].connected.store(false);
}

}  // namespace
}  // namespace vxshell
