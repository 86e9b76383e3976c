/*
 * Tests run from plain functions up to the poller. The parser, the binding table and the button
 * checks are called directly with made-up input, and the table tests read settings from a scratch
 * folder. The poller tests call pollHotkeys themselves with a fake clock and fake pads, so their
 * timing does not depend on the machine. They then look at the actions and "gp-state" events that
 * reached a captured main window. Only the last test starts the real poll.
 */
#include "desktop/hotkeys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "host/testutil_uiloop.h"
#include "base/settings.h"
#include "base/testing/testutil.h"

namespace vxshell {

using nlohmann::json;

TEST(Accelerator, ParserTable) {
  struct Case {
    const char* text;
    bool ok;
    unsigned mods;
    int key;
  };
  // Function keys count up from 112, so F13 is 112 + 12 = 124 and F24 is 135; F0 and F25 fall just
  // outside that range.
  const Case cases[] = {
      {"Alt+Shift+O", true, kModAlt | kModShift, 79},
      {"Alt+L", true, kModAlt, 'L'},
      {"alt+l", true, kModAlt, 'L'},
      {"ctrl+f5", true, kModCtrl, 116},
      {"Control+CmdOrCtrl+7", true, kModCtrl, '7'},
      {"CommandOrControl+Space", true, kModCtrl, 32},
      {"Shift+PageDown", true, kModShift, 34},
      {"Esc", true, 0, 27},
      {"F13", true, 0, 124},
      {"f5", true, 0, 116},
      {"F1", true, 0, 112},
      {"F24", true, 0, 135},
      {"F0", false, 0, 0},
      {"F25", false, 0, 0},
      {"Fx", false, 0, 0},
      {"F100", false, 0, 0},  // four characters: a name, and not a known one
      {"Ctrl++", false, 0, 0},
      {"Alt+", false, 0, 0},
      {"", false, 0, 0},
      {"Enter", false, 0, 0},
      // Unknown modifier words refuse the whole shortcut.
      {"Hyper+K", false, 0, 0},
      {"Meta+Alt+K", false, 0, 0},
      {"+K", false, 0, 0},
      {"Alt++K", false, 0, 0},
      // Win is a known word; parsing keeps its bit.
      {"Win+L", true, kModWin, 'L'},
      {"Super+Shift+F2", true, kModWin | kModShift, 113},
  };
  for (const auto& c : cases) {
    // 99 matches no expected value in the table, so a parser that returns true without writing its
    // outputs fails below.
    unsigned mods = 99;
    int key = 99;
    EXPECT_EQ(parseAccelerator(c.text, mods, key), c.ok) << c.text;
    // After a refusal the outputs are not compared, so the zeros in the refused rows carry no
    // promise about what is left in them.
    if (c.ok) {
      EXPECT_EQ(mods, c.mods) << c.text;
      EXPECT_EQ(key, c.key) << c.text;
    }
  }
  // A punctuation key gives the code of the key that types it.
  unsigned mods = 0;
  int key = 0;
  ASSERT_TRUE(parseAccelerator("Ctrl+,", mods, key));
  EXPECT_EQ(key, 0xBC);
}

TEST(Accelerator, BindingsRefuseWhatTheyCannotHold) {
  HotkeyTable t;
  EXPECT_FALSE(addHotkeyBinding(t, "", [] {}));
  EXPECT_FALSE(addHotkeyBinding(t, "Hyper+K", [] {}));
  EXPECT_FALSE(addHotkeyBinding(t, "Win+L", [] {}));  // would otherwise fire on a bare L
  EXPECT_FALSE(addHotkeyBinding(t, "F25", [] {}));
  EXPECT_TRUE(addHotkeyBinding(t, "Ctrl+Alt+Shift+F9", [] {}));
  // One entry after four refusals shows that a refused text leaves the table as it was, and that
  // t[0] is the F9 binding (112 + 8 = 120).
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].alt && t[0].ctrl && t[0].shift);
  EXPECT_EQ(t[0].vk, 120);
}

class HotkeySettingsTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"hotkeys"};
  void SetUp() override { resetSettingsStateForTests(); }
  void writeSettings(const json& s) {
    ASSERT_TRUE(writeFile(settingsPath(), s.dump()));
    // Dropping the settings state after the write makes the next read start from the new file.
    resetSettingsStateForTests();
  }
};

TEST_F(HotkeySettingsTest, TableFollowsSettingsInOrder) {
  registerHotkeys();  // no settings file: the defaults, no stream shortcut
  auto t = currentHotkeyBindings();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].vk, 'L');
  EXPECT_EQ(t[2].vk, 'O');
  EXPECT_TRUE(t[2].shift);
  EXPECT_FALSE(t[1].shift);
  EXPECT_EQ(t[4].vk, 'A');

  // A mistyped value counts as its default; an invalid or refused one adds nothing.
  writeSettings({{"toggleHotkey", 5}, {"osdHotkey", "Hyper+O"}, {"osdEditHotkey", ""},
                 {"osdAbHotkey", "Win+B"}, {"streamHotkey", "Ctrl+F12"}, {"analyzeHotkey", "F0"}});
  reloadHotkeys();
  t = currentHotkeyBindings();
  // Of six settings four drop out: the unknown word, the empty text, the Windows key and F0.
  // Positions therefore count the bindings that were added, not the settings: the stream shortcut
  // moves up to t[1] with F12 = 112 + 11 = 123.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].vk, 'L');
  EXPECT_TRUE(t[0].alt);
  EXPECT_EQ(t[1].vk, 123);
  EXPECT_TRUE(t[1].ctrl);
}

// ---- controllers ----

TEST(Gamepad, ButtonTableAndTriggerThreshold) {
  PadState p;
  p.connected = true;
  // The position is the web layout's button index, the value the pad's button bit. Entries 6 and 7
  // are 0 because the triggers are analogue values without a bit.
  const std::uint16_t bits[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0, 0,
                                0x0020, 0x0010, 0x0040, 0x0080, 0x0001, 0x0002, 0x0004, 0x0008};
  for (int i = 0; i < 16; ++i) {
    if (i == 6 || i == 7) continue;
    p.buttons = bits[i];
    // One bit at a time against all 16 indices, so a swapped or doubly mapped button fails as well
    // as a missing one.
    for (int j = 0; j < 16; ++j) EXPECT_EQ(padButtonDown(p, j), i == j) << i << " " << j;
  }
  // With every bit set, an index outside 0 to 15 is still not down, and neither is index 6 while
  // the trigger value is 0.
  p.buttons = 0xFFFF;
  EXPECT_FALSE(padButtonDown(p, 16));
  EXPECT_FALSE(padButtonDown(p, -1));
  EXPECT_FALSE(padButtonDown(p, 6));
  p.leftTrigger = 40;
  EXPECT_FALSE(padButtonDown(p, 6));
  p.leftTrigger = 41;
  EXPECT_TRUE(padButtonDown(p, 6));
  EXPECT_FALSE(padButtonDown(p, 7));
  p.rightTrigger = 41;
  EXPECT_TRUE(padButtonDown(p, 7));
}

TEST(Gamepad, CombinationRules) {
  PadSlots pads;
  pads[0].connected = true;
  pads[1].connected = true;
  pads[0].buttons = 0x0100;  // left shoulder on one pad
  pads[1].buttons = 0x0200;  // right shoulder on the other
  const json both = json::array({4, 5});
  EXPECT_FALSE(gamepadComboHeld(both, pads, -1)) << "split over two controllers";
  // 0x0300 is 0x0100 | 0x0200, so both shoulders are now on pad 1. Pad 0 still has only the left
  // one, which is why excluding or disconnecting slot 1 below gives false.
  pads[1].buttons = 0x0300;
  EXPECT_TRUE(gamepadComboHeld(both, pads, -1));
  EXPECT_FALSE(gamepadComboHeld(both, pads, 1)) << "only on the virtual pad";
  pads[1].connected = false;
  EXPECT_FALSE(gamepadComboHeld(both, pads, -1)) << "a disconnected slot keeps stale buttons";
  pads[1].connected = true;
  // These run with both shoulders held on pad 1. The empty array has to be false: "all elements
  // held" would otherwise be true of no elements, and a cleared setting would count as pressed.
  const std::pair<json, bool> values[] = {
      {json::array(), false},
      {json::object(), false},
      {json("4+5"), false},
      {json(4), false},
      {json::array({4, 5.0}), false},        // a floating-point element fails
      {json::array({4, "5"}), false},
      {json::array({4, 5, 99}), false},      // unknown index never down
      {json::array({json(5u), json(4u)}), true},  // unsigned integers count
      {json::array({5}), true},
  };
  for (const auto& [v, expected] : values) EXPECT_EQ(gamepadComboHeld(v, pads, -1), expected) << v.dump();
}

// The poller with an injected controller source and clock.
class PollerTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"poller"};
  std::mutex m;
  PadSlots pads;
  int virtualSlot = -1;
  std::uint64_t now = 1000;
  std::vector<int> actions;
  std::vector<json> events;
  testutil::MainWindowCapture window;

  void SetUp() override {
    resetSettingsStateForTests();
    resetHotkeyPollerForTests();
    ControllerSource src;
    // Copies the fixture's pads at each poll, so a test changes the controllers just by writing to
    // the member between steps. refresh and requestFullScan keep their empty defaults.
    src.read = [this](PadSlots& out) {
      for (int i = 0; i < 4; ++i) out[i] = pads[i];
    };
    src.virtualSlot = [this] { return virtualSlot; };
    setControllerSource(src);
    setHotkeyClockForTests([this] { return now; });
    mainWindowVisible.store(true);
    // No keyboard bindings: the steps here only read controllers.
    ASSERT_TRUE(writeFile(settingsPath(), json({{"toggleHotkey", ""}, {"osdHotkey", ""}, {"osdEditHotkey", ""},
                                                {"osdAbHotkey", ""}, {"analyzeHotkey", ""}})
                                              .dump()));
    // Has to follow the write above, as the table is built from the settings at this moment.
    // "streamHotkey" is not blanked there because it has no default binding.
    registerHotkeys();
  }
  // The clock and the source capture this fixture, so both are replaced before it is destroyed; a
  // later poll would otherwise call into a dead object.
  void TearDown() override {
    mainWindowVisible.store(false);
    setHotkeyClockForTests(nullptr);
    setControllerSource(systemControllerSource());
  }
  void writeSettings(const json& s) {
    ASSERT_TRUE(writeFile(settingsPath(), s.dump()));
    resetSettingsStateForTests();
  }
  // The clock moves after the poll, so ms is the gap before the next step, not before this one:
  // step(100) polls at the current time and then jumps ahead. Captured events of other channels
  // are dropped.
  void step(int ms = 8) {
    pollHotkeys();
    for (int a : window.takeActions()) actions.push_back(a);
    for (auto& [channel, payload] : window.takeEvents())
      if (channel == "gp-state") events.push_back(payload);
    now += ms;
  }
};

TEST_F(PollerTest, TriggerComboFiresAbove40AndHoldsOver40ms) {
  writeSettings({{"gamepadHotkey", {6}}, {"gamepadOsdHotkey", {4, 5}}, {"gamepadAnalyzeHotkey", {0}}});
  pads[0].connected = true;
  pads[0].leftTrigger = 40;
  for (int i = 0; i < 10; ++i) step();
  EXPECT_TRUE(actions.empty()) << "40 is not above the threshold";
  pads[0].leftTrigger = 41;
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(actions, std::vector<int>({1})) << "fires once while held";
  // Back at 40: the state stays on for 40 ms, so a quick re-press does not fire again.
  pads[0].leftTrigger = 40;
  step(8);
  step(8);
  // This press is polled 24 ms after the last poll that saw the trigger held, inside the 40 ms, so
  // it continues the old press instead of making a new edge.
  pads[0].leftTrigger = 200;
  step();
  EXPECT_EQ(actions.size(), 1u);
  pads[0].leftTrigger = 0;
  for (int i = 0; i < 6; ++i) step();  // 48 ms released
  // The last of the six released polls ran 48 ms after the last held one, past the 40 ms, so the
  // state has gone off and this press is a new edge.
  pads[0].leftTrigger = 255;
  step();
  EXPECT_EQ(actions, std::vector<int>({1, 1}));
  // Shoulders on one pad give action 2; A gives action 6; in settings order.
  pads[0].leftTrigger = 0;
  for (int i = 0; i < 6; ++i) step();
  pads[0].buttons = 0x1000 | 0x0100 | 0x0200;
  step();
  EXPECT_EQ(actions, std::vector<int>({1, 1, 2, 6}));
}

TEST_F(PollerTest, ComboOnVirtualPadOrSplitPadsNeverFires) {
  writeSettings({{"gamepadHotkey", {4, 5}}});
  pads[2].connected = true;
  pads[2].buttons = 0x0300;
  virtualSlot = 2;
  for (int i = 0; i < 10; ++i) step();
  pads[0].connected = true;
  pads[1].connected = true;
  pads[0].buttons = 0x0100;
  pads[1].buttons = 0x0200;
  for (int i = 0; i < 10; ++i) step();
  EXPECT_TRUE(actions.empty());
  // Slot 2 is still the virtual pad and still holds both buttons. That one real pad now fires in a
  // single step shows the silence before came from the pad rules and not from a setting that was
  // never read.
  pads[1].buttons = 0x0300;
  step();
  EXPECT_EQ(actions, std::vector<int>({1}));
}

TEST_F(PollerTest, ControllerSettingsFollowTheFileWithin200ms) {
  pads[0].connected = true;
  pads[0].buttons = 0x8000;  // Y held
  step();
  EXPECT_TRUE(actions.empty());
  writeSettings({{"gamepadAnalyzeHotkey", {3}}});
  step(100);
  EXPECT_TRUE(actions.empty()) << "the copy is at most 200 ms old";
  // Up to 20 steps of 20 ms give 400 ms, twice the allowed age of the copy; the loop ends at the
  // first action.
  for (int i = 0; i < 20 && actions.empty(); ++i) step(20);
  EXPECT_EQ(actions, std::vector<int>({6}));
  // A broken file keeps the last good copy (no new edge, no loss of the combination).
  ASSERT_TRUE(writeFile(settingsPath(), "{broken"));
  pads[0].buttons = 0;
  // 600 ms with Y released is long enough for the hold-over to end and for the settings copy to
  // pass its 200 ms age. The next press can only fire if the combination outlived the broken file.
  for (int i = 0; i < 30; ++i) step(20);
  pads[0].buttons = 0x8000;
  step();
  EXPECT_EQ(actions, std::vector<int>({6, 6}));
}

TEST_F(PollerTest, GpStateEvents) {
  for (int i = 0; i < 20; ++i) step();
  EXPECT_TRUE(events.empty()) << "no controller from the start: nothing";
  // The virtual pad does not count as a controller.
  pads[1].connected = true;
  virtualSlot = 1;
  for (int i = 0; i < 20; ++i) step();
  EXPECT_TRUE(events.empty());
  pads[3].connected = true;
  pads[3].buttons = 0x1000 | 0x0008;
  pads[3].rightTrigger = 41;
  pads[3].thumbLX = 32767;
  pads[3].thumbLY = -32767;  // pushed down
  pads[3].thumbRY = 32767;
  step();
  // A newly found controller gives two events in the same step: first its presence with empty
  // buttons and zero axes, then the full state.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json::parse(R"({"connected":true,"buttons":[],"axes":[0,0,0,0]})"));
  json full = events[1];
  EXPECT_EQ(full["connected"], true);
  ASSERT_EQ(full["buttons"].size(), 16u);
  // 0x1000 is index 0, the right trigger at 41 is just over the threshold for index 7, and 0x0008
  // is index 15.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(full["buttons"][i].get<bool>(), i == 0 || i == 7 || i == 15) << i;
  // The order is left x, left y, right x, right y. Both y axes change sign, since the pad counts
  // up as positive and the web layout down: -32767 becomes 1.0 and 32767 becomes -1.0.
  EXPECT_EQ(full["axes"], json::parse("[1.0,1.0,0.0,-1.0]"));
  EXPECT_TRUE(full["axes"][2].is_number_float());
  // At most every 33 ms: with 8 ms steps every fifth step.
  events.clear();
  for (int i = 0; i < 40; ++i) step();
  // 33 ms is first passed at the fifth step (5 * 8 = 40 ms), so 40 steps give 40 / 5 = 8 events.
  EXPECT_EQ(events.size(), 8u);
  // Hidden main window: presence changes only.
  mainWindowVisible.store(false);
  events.clear();
  for (int i = 0; i < 20; ++i) step();
  EXPECT_TRUE(events.empty());
  pads[3].connected = false;
  for (int i = 0; i < 20; ++i) step();
  // The loss of the controller is reported even while the window is hidden, and once only over the
  // 20 steps.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"connected":false})"));
}

TEST(HotkeyPoll, StartsOnceAndStops) {
  testutil::IsolatedFolders folders("pollthread");
  int scans = 0;
  ControllerSource src;
  src.requestFullScan = [&scans] { ++scans; };
  setControllerSource(src);
  startHotkeyPoll();
  startHotkeyPoll();
  EXPECT_TRUE(hotkeyPollActive());
  stopHotkeyPoll();
  stopHotkeyPoll();
  EXPECT_FALSE(hotkeyPollActive());
  // Two starts give one scan request, because the second start finds the poll already active. The
  // count is read after the stop.
  EXPECT_EQ(scans, 1);
  // The stored source refers to the local counter, so it is replaced before the counter goes out
  // of scope, and with the poll stopped as setControllerSource requires.
  setControllerSource(systemControllerSource());
}

}  // namespace vxshell
