/*
 * Checks the numeric comparison on a table of pairs, then the choice between the built-in version
 * and the componentsVersion setting, with the data folder pointed at a fresh one to keep the
 * user's settings out of it.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/testing/testutil.h"

namespace vxshell {

TEST(Versions, CompareNumerically) {
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"3.2", "3.2.0", 0},   {"3.10.0", "3.9.9", 1}, {"3.9.9", "3.10.0", -1}, {"1.0.0", "1.0.1", -1},
      {"2", "1.9.9", 1},     {"", "0.0.0", 0},       {"abc", "0.0.1", -1},    {"1.x.5", "1.0.0", 0},
      {"1.2.3.9", "1.2.3", 0}, {"10.0.0", "9.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row tests both directions.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Versions, ShellAndEffectiveVersion) {
  testutil::IsolatedFolders folders("version");
  resetSettingsStateForTests();
  // The texts must match exactly, so VARNIX_VERSION has to be three plain numbers: shellVersion()
  // builds its text from numbers.
  EXPECT_EQ(shellVersion(), VARNIX_VERSION);
  EXPECT_EQ(effectiveVersion(), VARNIX_VERSION);
  updateSettings([](AppSettings& s) { s["componentsVersion"] = "99.0.1"; });
  EXPECT_EQ(effectiveVersion(), "99.0.1");
  updateSettings([](AppSettings& s) { s["componentsVersion"] = "0.0.1"; });
  EXPECT_EQ(effectiveVersion(), VARNIX_VERSION);
  updateSettings([](AppSettings& s) { s["componentsVersion"] = 5; });  // mistyped: ignored
  EXPECT_EQ(effectiveVersion(), VARNIX_VERSION);
}

}  // namespace vxshell
