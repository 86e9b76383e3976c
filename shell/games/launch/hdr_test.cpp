// The HDR switch over display configurations of several targets: which ones
// count, which ones are switched, and the older colour requests' fallback.
#include "games/launch/hdr.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace vxshell {

namespace {

// A target as the display configuration would answer for it.
struct FakeTarget {
  FakeTarget(std::optional<HdrState> hdr, std::optional<HdrState> color) : hdrInfo(hdr), colorInfo(color) {}
  std::optional<HdrState> hdrInfo;    // the newer request; nothing: it fails
  std::optional<HdrState> colorInfo;  // the older one
  bool hdrSwitchWorks = true;         // the newer switch is accepted
  std::vector<std::pair<char, bool>> switches;  // ('h' newer / 'a' older, on)
};

class FakeDisplays final : public HdrDisplays {
 public:
  std::vector<FakeTarget> targets;
  bool readable = true;
  std::optional<std::vector<Target>> activeTargets() override {
    if (!readable) return std::nullopt;
    std::vector<Target> out;
    for (std::uint32_t i = 0; i < targets.size(); ++i) out.push_back(Target{0x1234567800000000ull + i, 100 + i});
    return out;
  }
  FakeTarget& at(const Target& t) { return targets[t.id - 100]; }
  std::optional<HdrState> hdrInfo(const Target& t) override { return at(t).hdrInfo; }
  std::optional<HdrState> advancedColorInfo(const Target& t) override { return at(t).colorInfo; }
  bool setHdrState(const Target& t, bool on) override {
    FakeTarget& f = at(t);
    f.switches.emplace_back('h', on);
    if (!f.hdrSwitchWorks) return false;
    apply(f, on);
    return true;
  }
  bool setAdvancedColorState(const Target& t, bool on) override {
    FakeTarget& f = at(t);
    f.switches.emplace_back('a', on);
    apply(f, on);
    return true;
  }
  static void apply(FakeTarget& f, bool on) {
    if (f.hdrInfo) f.hdrInfo->enabled = on;
    if (f.colorInfo) f.colorInfo->enabled = on;
  }
};

using Switches = std::vector<std::pair<char, bool>>;

TEST(HdrSwitch, OnlySupportingTargetsCountAndAreSwitched) {
  FakeDisplays d;
  d.targets = {FakeTarget{HdrState{false, false}, HdrState{true, false}},  // newer says no: older not asked
               FakeTarget{HdrState{true, false}, std::nullopt}};
  EXPECT_EQ(queryHdrState(d).capable, true);
  EXPECT_EQ(queryHdrState(d).enabled, false);
  setHdr(d, true);
  EXPECT_TRUE(d.targets[0].switches.empty());
  EXPECT_EQ(d.targets[1].switches, (Switches{{'h', true}}));
  EXPECT_TRUE(queryHdrState(d).enabled);
  setHdr(d, false);
  EXPECT_EQ(d.targets[1].switches, (Switches{{'h', true}, {'h', false}}));
  EXPECT_FALSE(queryHdrState(d).enabled);
}

TEST(HdrSwitch, TheOlderRequestsServeWhenTheNewerOnesFail) {
  FakeDisplays d;
  FakeTarget old{std::nullopt, HdrState{true, false}};
  old.hdrSwitchWorks = false;
  d.targets = {old, FakeTarget{std::nullopt, std::nullopt}};
  EXPECT_TRUE(queryHdrState(d).capable);
  setHdr(d, true);
  EXPECT_EQ(d.targets[0].switches, (Switches{{'h', true}, {'a', true}}));
  EXPECT_TRUE(d.targets[1].switches.empty());
  EXPECT_TRUE(queryHdrState(d).enabled);
}

TEST(HdrSwitch, NoReadableConfigurationIsNotCapableAndSwitchesNothing) {
  FakeDisplays d;
  d.targets = {FakeTarget{HdrState{true, true}, std::nullopt}};
  d.readable = false;
  EXPECT_FALSE(queryHdrState(d).capable);
  EXPECT_FALSE(queryHdrState(d).enabled);
  setHdr(d, false);
  EXPECT_TRUE(d.targets[0].switches.empty());
  // Enabled counts only on a supporting target.
  FakeDisplays odd;
  odd.targets = {FakeTarget{HdrState{false, true}, std::nullopt}};
  EXPECT_FALSE(queryHdrState(odd).enabled);
}

}  // namespace

}  // namespace vxshell
