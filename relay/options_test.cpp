/*
 * Checks the command-line parser against tables of argument lists and the diagnostics reporter
 * over twelve simulated cycles. Each table row gives the arguments and the full set of expected
 * values, so a row also proves that options it does not name keep their defaults. The checks do
 * not stop at a failure, so one run reports all mismatching rows.
 */
#include "relay/options.h"

#include <gtest/gtest.h>

#include "relay/diagnostics.h"

using namespace vxrelay;

TEST(RelayOptions, CommandLine) {
  // Port 70000 becomes 70000 - 65536 = 4464. In the row starting with "x", "--whep-port" takes
  // "--ctrl-port" as its value, which has no digits and gives 0, and the stray "5" is skipped.
  struct Case {
    std::vector<std::string> args;
    uint16_t ingest, whep, ctrl, ice;
    const char* codec;  // nullptr: not given
  } cases[] = {
      {{}, 8558, 8889, 9997, 8189, nullptr},
      {{"--ingest-port", "1", "--whep-port", "2", "--ctrl-port", "3", "--ice-port", "4", "--codec", "av1"}, 1, 2, 3, 4, "av1"},
      {{"--codec"}, 8558, 8889, 9997, 8189, nullptr},                    // last without a value
      {{"--codec", "vp9"}, 8558, 8889, 9997, 8189, "vp9"},               // the core turns it into "auto"
      {{"--ice-port", "70000"}, 8558, 8889, 9997, 4464, nullptr},        // 16 bits
      {{"--ice-port", "abc"}, 8558, 8889, 9997, 0, nullptr},
      {{"--ice-port", "12ab"}, 8558, 8889, 9997, 12, nullptr},
      {{"--ctrl-port", "1", "--ctrl-port", "2"}, 8558, 8889, 2, 8189, nullptr},  // later wins
      {{"x", "--whep-port", "--ctrl-port", "5"}, 8558, 0, 9997, 8189, nullptr},  // a name takes the next argument
      {{"--WHEP-PORT", "7", "9"}, 8558, 8889, 9997, 8189, nullptr},
  };
  for (const Case& c : cases) {
    RelayOptions o = parseOptions(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.ingestPort, c.ingest) << what;
    EXPECT_EQ(o.whepPort, c.whep) << what;
    EXPECT_EQ(o.ctrlPort, c.ctrl) << what;
    EXPECT_EQ(o.icePort, c.ice) << what;
    EXPECT_EQ(o.codec.has_value(), c.codec != nullptr) << what;
    // A mismatch in presence is already reported above without ending the test, so both sides are
    // checked before either is dereferenced.
    if (c.codec && o.codec) {
      EXPECT_EQ(*o.codec, c.codec);
    }
  }
}

TEST(RelayOptions, SessionCapAndTestSwitch) {
  struct Case {
    std::vector<std::string> args;
    std::size_t maxSessions;
    double drop;
  } cases[] = {
      {{}, 500, 0.0},
      {{"--max-sessions", "3", "--test-drop-video", "0.01"}, 3, 0.01},
      {{"--max-sessions", "0"}, 500, 0.0},        // no cap of zero: the default stays
      {{"--max-sessions", "-5"}, 500, 0.0},
      {{"--max-sessions", "9999999"}, 100000, 0.0},
      {{"--test-drop-video", "1.5"}, 500, 0.0},   // outside 0..1: off
      {{"--test-drop-video", "abc"}, 500, 0.0},
      {{"--max-sessions"}, 500, 0.0},             // last without a value
  };
  for (const Case& c : cases) {
    RelayOptions o = parseOptions(c.args);
    // The last argument labels the row here, because several rows share the same first one.
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(o.maxSessions, c.maxSessions) << what;
    EXPECT_DOUBLE_EQ(o.testDropVideo, c.drop) << what;
  }
}

TEST(RelayDiagnostics, SummaryEverySixthCycle) {
  DiagReporter d;
  DiagCounters c;
  int asked = 0;
  // Counts its calls, to show that viewers are counted only for the summaries in cycles 6 and 12.
  auto viewers = [&] {
    ++asked;
    return std::size_t{2};
  };
  std::string text;
  // The counters are running totals, while the summary's rate is the growth since the last
  // summary: 1800 - 0 at cycle 6 and 3600 - 1800 at cycle 12.
  for (int cycle = 1; cycle <= 12; ++cycle) {
    c.dgram = cycle * 10;
    c.tsPkt = cycle * 70;
    c.vAU = cycle * 300;
    c.av1TU = 1;
    c.ton = cycle * 500;
    c.ccErr = 3;
    c.qDrop = 4;
    text = d.cycle(c, viewers);
    if (cycle == 1) {
      EXPECT_EQ(text, "relay-diag: dgram=10 tsPkt=70 vAU=300 av1TU=1 ton=500 ccErr=3 qDrop=4\n");
    }
    if (cycle == 6) {
      EXPECT_EQ(text,
                "relay-diag: dgram=60 tsPkt=420 vAU=1800 av1TU=1 ton=3000 ccErr=3 qDrop=4\n"
                "relay: 1800 AUs (+1800/min), 1 AV1-TUs, 3000 Ton, 2 Zuschauer, ccErr=3\n");
    }
  }
  EXPECT_EQ(text,
            "relay-diag: dgram=120 tsPkt=840 vAU=3600 av1TU=1 ton=6000 ccErr=3 qDrop=4\n"
            "relay: 3600 AUs (+1800/min), 1 AV1-TUs, 6000 Ton, 2 Zuschauer, ccErr=3\n");
  EXPECT_EQ(asked, 2);
}
