/*
 * Pins the exact values that the stream settings turn into: bitrates, encoder and codec choice,
 * the capture command line, the quality text and the live control files. Most tests walk a table
 * of inputs and expected results through functions that take their settings as an argument, so
 * nothing has to be stored first. The tests that write files or call the page's channel set up
 * IsolatedFolders before they store anything. The tone-mapping tables run a second time under a
 * German locale, because their numbers must keep the decimal point there.
 */
#include "streaming/encoder/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/streamlog.h"
#include "base/testing/testutil.h"
#include "streaming/encoder/gpuvendor.h"
#include "streaming/streaming.h"

namespace vxshell {

using nlohmann::json;

namespace {

// Switches the process to a German locale (decimal comma) for the life of the
// object and back to "C" afterwards. active() is false when the system has
// none; on Linux one is built into a private folder when localedef and the
// locale sources are there.
class GermanLocale {
 public:
  GermanLocale() {
#ifdef _WIN32
    // setlocale returns null for a name the system does not know and then leaves the locale as it
    // was, so the loop can try one spelling after another and stop at the first that works.
    for (const char* name : {"de-DE", "German_Germany.1252", "German"}) {
      if (std::setlocale(LC_ALL, name)) break;
    }
#else
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
      const std::string dir = testutil::freshDir("locale");
      // The command's output and exit status are both dropped: if the build fails, the second
      // setlocale fails too, and the probe below reports the object as inactive.
      const std::string cmd =
          "localedef -i de_DE -f UTF-8 '" + joinPath(dir, "de_DE.UTF-8") + "' >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
      // The C library looks for locales in LOCPATH, so it has to be set before setlocale is tried
      // again.
      testutil::setEnv("LOCPATH", dir);
      std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
#endif
    // The probe trusts what printf does and not what setlocale returned: 0.5 with one decimal
    // gives "0,5" only when the decimal comma is in effect.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    active_ = std::string(buf) == "0,5";
  }
  // Also runs when a test skips or an ASSERT fails, since both leave the test function by a
  // return; later tests therefore start in "C" again.
  ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Monitor capture of position 0 with no window handle, from the defaults of StreamParams; a test
// that needs another source changes the fields afterwards.
StreamParams params(int scaleH, int fps, int64_t kbit, const std::string& encoder) {
  StreamParams p;
  p.encoder = encoder;
  p.fps = fps;
  p.kbit = kbit;
  p.scaleH = scaleH;
  return p;
}

// Passing 0 gives window mode without a handle, the case in which the source falls back to the
// monitor position.
StreamParams windowParams(int64_t hwnd) {
  StreamParams p = params(0, 60, 8000, "h264_nvenc");
  p.mode = CaptureMode::Window;
  p.hwnd = hwnd;
  return p;
}

}  // namespace

// The order of the steps shows in the numbers: 8000 at level 3 is 35 %, so 2800, which the floor
// lifts to 3000. 2999 at level 3 would round to 1000, but its floor is the base itself, so it
// stays 2999.
TEST(LevelKbit, ShareOfTheBaseRoundedAndFloored) {
  struct Case {
    int64_t base;
    int level;
    int64_t kbit;
  } cases[] = {
      {8000, 0, 8000}, {8000, 1, 5600}, {8000, 2, 4000}, {8000, 3, 3000},  // 2800 raised to 3000
      {8000, 4, 3000}, {8000, 5, 3000}, {8000, 9, 3000},                   // above 5 counts as 5
      {8000, -1, 8000},
      {8150, 1, 5700},    // 57.05 + 0.5 truncates to 57
      {8050, 2, 4000},    // 40.25 -> 40
      {8100, 2, 4100},    // 40.5 -> 41: halves up
      {20000, 5, 3200},   // 16 % of 20000
      // A step down never ends above the base: the floor is the base where
      // the base is below 3000.
      {2000, 1, 2000}, {1000, 5, 1000}, {3000, 1, 3000}, {2999, 3, 2999},
      // A stored base of any size: no overflow.
      {100'000'000'000, 1, 70'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelKbit(c.base, c.level), c.kbit) << c.base << " level " << c.level;
  }
}

TEST(BuildStreamParams, SettingsLevelAndMonitorHeight) {
  // Monitor 0 (primary) is 1080 pixels high, monitor 1 1440; any other
  // position falls back to the primary monitor, as the seam does.
  const std::map<int, int> heights = {{0, 1080}, {1, 1440}};
  // Records the positions the code asks about, so that the end of the test can check the question
  // as well as the resulting parameters.
  std::vector<int> asked;
  const MonitorHeightFn monitorHeight = [&](int idx) {
    asked.push_back(idx);
    auto it = heights.find(idx);
    return it != heights.end() ? it->second : heights.at(0);
  };
  // Height 0 stands for "not known" and must not act as a cap: the default quality then stays 1080
  // instead of becoming native.
  const MonitorHeightFn unknownHeight = [](int) { return 0; };
  struct Case {
    const char* name;
    json settings;
    int level;
    bool heightKnown;
    StreamParams want;
  };
  // Expected parameters for monitor capture. The encoder matches the one handed to
  // buildStreamParams in the loop, because the whole struct is compared.
  auto monitor = [](int scaleH, int64_t kbit, int idx, int fps = 60) {
    StreamParams p = params(scaleH, fps, kbit, "h264_amf");
    p.outputIdx = idx;
    return p;
  };
  auto window = [](int scaleH, int64_t hwnd) {
    StreamParams p = params(scaleH, 60, 8000, "h264_amf");
    p.mode = CaptureMode::Window;
    p.hwnd = hwnd;
    return p;
  };
  // An output height at or above the monitor's becomes 0. The default 1080 is native on monitor 0
  // (1080 >= 1080) but stays 1080 on monitor 1 (1080 < 1440). Window rows keep 1080, as no monitor
  // height applies to them. Source texts that give no usable number end at monitor 0.
  const Case cases[] = {
      {"defaults on a 1080 monitor: native", json::object(), 0, true, monitor(0, 8000, 0)},
      {"1080 on a 1440 monitor", {{"streamSource", "screen:1"}}, 0, true, monitor(1080, 8000, 1)},
      {"720 and 30 fps", {{"streamQuality", "720"}, {"streamFps", 30}}, 0, true, monitor(720, 8000, 0, 30)},
      {"1440 on a 1440 monitor", {{"streamQuality", "1440"}, {"streamSource", "screen:1"}}, 0, true,
       monitor(0, 8000, 1)},
      {"4K means native", {{"streamQuality", "4K"}, {"streamSource", "screen:1"}}, 0, true, monitor(0, 8000, 1)},
      {"height unknown: no cap", json::object(), 0, false, monitor(1080, 8000, 0)},
      {"unknown position: primary's height", {{"streamQuality", "720"}, {"streamSource", "screen:2"}}, 0, true,
       monitor(720, 8000, 2)},
      {"base at or below 1000 counts as 1000", {{"streamUploadKbit", 500}}, 0, true, monitor(0, 1000, 0)},
      {"adaptive level lowers", {{"streamUploadKbit", 8000}}, 1, true, monitor(0, 5600, 0)},
      {"adaptive off keeps the base", {{"streamAdaptive", false}}, 3, true, monitor(0, 8000, 0)},
      {"window: no cap", {{"streamSource", "window:4194311"}}, 0, true, window(1080, 4194311)},
      {"window handle with trailing text", {{"streamSource", "window:123x"}}, 0, true, window(1080, 123)},
      {"negative window handle", {{"streamSource", "window:-77"}}, 0, true, window(1080, -77)},
      {"window 0 is monitor 0", {{"streamSource", "window:0"}}, 0, true, monitor(0, 8000, 0)},
      {"window without digits", {{"streamSource", "window:"}}, 0, true, monitor(0, 8000, 0)},
      {"screen without digits", {{"streamSource", "screen:abc"}}, 0, true, monitor(0, 8000, 0)},
      {"negative screen", {{"streamSource", "screen:-1"}}, 0, true, monitor(0, 8000, 0)},
      {"screen too large", {{"streamSource", "screen:99999999999"}}, 0, true, monitor(0, 8000, 0)},
      {"other source", {{"streamSource", "display:3"}}, 0, true, monitor(0, 8000, 0)},
      {"mistyped fps falls back", {{"streamFps", "60"}}, 0, true, monitor(0, 8000, 0)},
  };
  for (const auto& c : cases) {
    const StreamParams got = buildStreamParams(c.settings, "h264_amf", c.level, c.heightKnown ? monitorHeight : unknownHeight);
    // The comparison covers every field through the defaulted operator==; the fields are streamed
    // by hand so that a failure shows which one differs.
    EXPECT_EQ(got, c.want) << c.name << ": scaleH " << got.scaleH << " kbit " << got.kbit << " idx " << got.outputIdx
                           << " hwnd " << got.hwnd << " fps " << got.fps;
  }
  // The table above has already filled the list, so it is emptied before the single call that is
  // checked.
  asked.clear();
  buildStreamParams({{"streamSource", "screen:2"}}, "h264_amf", 0, monitorHeight);
  // One question, with the position from the settings passed on unchanged: position 2 has no
  // monitor here, and falling back to the primary one is left to the height function. The braces
  // make a list holding the value 2, not two elements.
  EXPECT_EQ(asked, std::vector<int>{2});
}

// The label cuts the bitrate down to whole Mbit: 5600 gives 5 and 999 gives 0. The encoder name is
// what follows the first underscore, in capitals, so "a_b_c" becomes "B_C"; a name without an
// underscore is shown whole.
TEST(QualityLabel, Table) {
  struct Case {
    StreamParams p;
    bool av1;
    const char* label;
  } cases[] = {
      {params(1080, 60, 5600, "h264_nvenc"), false, "1080p \u00b7 60 fps \u00b7 5 Mbit \u00b7 NVENC"},
      {params(0, 30, 8000, "h264_amf"), false, "nativ \u00b7 30 fps \u00b7 8 Mbit \u00b7 AMF"},
      {params(720, 60, 999, "h264_qsv"), false, "720p \u00b7 60 fps \u00b7 0 Mbit \u00b7 QSV"},
      {params(1440, 120, 12500, "h264_nvenc"), true, "1440p \u00b7 120 fps \u00b7 12 Mbit AV1 \u00b7 NVENC"},
      {params(0, 60, 3000, "custom"), false, "nativ \u00b7 60 fps \u00b7 3 Mbit \u00b7 CUSTOM"},
      {params(0, 60, 3000, "a_b_c"), false, "nativ \u00b7 60 fps \u00b7 3 Mbit \u00b7 B_C"},
  };
  for (const auto& c : cases) EXPECT_EQ(qualityLabel(c.p, c.av1), c.label);
}

// Here the bitrate is rounded to whole Mbit and is at least 1, unlike in the quality text: 1400
// gives 1, 1500 gives 2, and 400 still gives 1. "--scale" is left out for height 0, and an encoder
// outside the known three is passed as "auto".
TEST(CaptureCommandLine, ExactArguments) {
  const std::string common = " --mtx-host 127.0.0.1 --mtx-port 8558 --audio";
  StreamParams monitor2 = params(720, 30, 1400, "h264_qsv");
  monitor2.outputIdx = 2;
  // Window mode with handle 0 has nothing to capture by handle, so the arguments must name the
  // monitor position, here 1.
  StreamParams windowNoHandle = params(0, 60, 8000, "h264_nvenc");
  windowNoHandle.mode = CaptureMode::Window;
  windowNoHandle.outputIdx = 1;
  struct Case {
    StreamParams p;
    const char* codec;
    std::string args;
  } cases[] = {
      {params(1080, 60, 8000, "h264_nvenc"), "auto",
       "--encoder nvenc --fps 60 --bitrate 8" + common + " --scale 1080 --codec auto --monitor 0"},
      {monitor2, "h264", "--encoder qsv --fps 30 --bitrate 1" + common + " --scale 720 --codec h264 --monitor 2"},
      {params(0, 60, 1500, "h264_amf"), "av1", "--encoder amf --fps 60 --bitrate 2" + common + " --codec av1 --monitor 0"},
      {params(0, 60, 400, "libx264"), "auto", "--encoder auto --fps 60 --bitrate 1" + common + " --codec auto --monitor 0"},
      {params(0, 60, 999, "h264_nvenc"), "auto", "--encoder nvenc --fps 60 --bitrate 1" + common + " --codec auto --monitor 0"},
      {windowParams(4194311), "auto",
       "--encoder nvenc --fps 60 --bitrate 8" + common + " --codec auto --window --hwnd 4194311"},
      {windowParams(-5), "auto", "--encoder nvenc --fps 60 --bitrate 8" + common + " --codec auto --window --hwnd -5"},
      {windowNoHandle, "auto", "--encoder nvenc --fps 60 --bitrate 8" + common + " --codec auto --monitor 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureCommandLine("/opt/varnix/bin/varnix-capture-native", c.p, c.codec),
              "\"/opt/varnix/bin/varnix-capture-native\" " + c.args);
  }
}

// The setting is compared as a whole and with its case, so "AV1" falls back to "auto". A text such
// as "h264 --monitor 9" must not pass, because its blanks would turn it into further arguments on
// the command line.
TEST(StreamCodec, OnlyKnownModesReachACommandLine) {
  struct Case {
    json settings;
    const char* codec;       // the capture program's "--codec"
    const char* relayAv1;    // the relay's mode while AV1 can be encoded
  } cases[] = {
      {json::object(), "auto", "auto"},
      {{{"streamCodec", "auto"}}, "auto", "auto"},
      {{{"streamCodec", "h264"}}, "h264", "h264"},
      {{{"streamCodec", "av1"}}, "av1", "av1"},
      {{{"streamCodec", "AV1"}}, "auto", "auto"},
      {{{"streamCodec", "h264 --monitor 9"}}, "auto", "auto"},
      {{{"streamCodec", "av1\" & calc"}}, "auto", "auto"},
      {{{"streamCodec", ""}}, "auto", "auto"},
      {{{"streamCodec", 7}}, "auto", "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamCodecSetting(c.settings), c.codec) << c.settings.dump();
    EXPECT_EQ(effectiveCodec(c.settings, true), c.relayAv1) << c.settings.dump();
    // Without AV1 encoding the relay gets "h264" whatever the setting says, even for "av1" and
    // "auto".
    EXPECT_EQ(effectiveCodec(c.settings, false), "h264") << c.settings.dump();
  }
}

TEST(ChooseEncoder, ForcedOrByVendor) {
  EXPECT_EQ(chooseEncoder({{"streamEncoder", "nvenc"}}), "h264_nvenc");
  EXPECT_EQ(chooseEncoder({{"streamEncoder", "amf"}}), "h264_amf");
  EXPECT_EQ(chooseEncoder({{"streamEncoder", "qsv"}}), "h264_qsv");
  // Chosen by this machine's adapters (whatever they are): always one of three.
  for (const json& s : {json::object(), json{{"streamEncoder", "QSV"}}, json{{"streamEncoder", "x264"}}}) {
    const std::string e = chooseEncoder(s);
    EXPECT_TRUE(e == "h264_nvenc" || e == "h264_amf" || e == "h264_qsv") << e;
    // An unknown forced name must behave exactly like no setting at all, which can be checked
    // without knowing the machine's adapters.
    EXPECT_EQ(e, chooseEncoder(json::object()));
  }
  // The vendor depends on which ids are present and not on their order: 0x10DE wins both as the
  // last of three and as the first of two. Unknown ids count as no vendor.
  struct Case {
    std::vector<uint32_t> ids;
    GpuVendor vendor;
  } cases[] = {
      {{}, GpuVendor::None},
      {{0x1234, 0x1AF4}, GpuVendor::None},
      {{0x8086}, GpuVendor::Intel},
      {{0x8086, 0x1002}, GpuVendor::Amd},
      {{0x8086, 0x1002, 0x10DE}, GpuVendor::Nvidia},
      {{0x10DE, 0x8086}, GpuVendor::Nvidia},
  };
  for (const auto& c : cases) EXPECT_EQ(preferredGpuVendor(c.ids), c.vendor) << c.ids.size();
}

TEST(ControlFiles, Texts) {
  EXPECT_EQ(bitrateFileText(400), "500");
  EXPECT_EQ(bitrateFileText(500), "500");
  EXPECT_EQ(bitrateFileText(-3), "500");
  EXPECT_EQ(bitrateFileText(5600), "5600");

  // With no demand for either codec the text still names one, "h264", so the file is never empty.
  EXPECT_EQ(codecFileText(false, false), "h264");
  EXPECT_EQ(codecFileText(true, false), "h264");
  EXPECT_EQ(codecFileText(true, true), "h264+av1");
  EXPECT_EQ(codecFileText(false, true), "av1");

  StreamParams monitor3 = params(0, 60, 8000, "h264_nvenc");
  monitor3.outputIdx = 3;
  // The position is set to 1 so that the expected "monitor 1" proves it is read from the
  // parameters and not simply 0.
  StreamParams windowNoHandle = windowParams(0);
  windowNoHandle.outputIdx = 1;
  EXPECT_EQ(sourceFileText(monitor3), "monitor 3");
  EXPECT_EQ(sourceFileText(windowParams(4194311)), "hwnd 4194311");
  EXPECT_EQ(sourceFileText(windowNoHandle), "monitor 1");
  // A handle is a 32-bit value: sign-extended handles keep their sign, and a
  // 64-bit value whose low half is 0 is no handle.
  EXPECT_EQ(sourceFileText(windowParams(static_cast<int64_t>(0xFFFFFFFF80000001ULL))), "hwnd -2147483647");
  // The low 32 bits are read as a signed number: 0x80000001 is 2147483649, and 2147483649 -
  // 4294967296 = -2147483647.
  EXPECT_EQ(sourceFileText(windowParams(0x80000001LL)), "hwnd -2147483647");
  EXPECT_EQ(sourceFileText(windowParams(0x100000000LL)), "monitor 0");
}

namespace {

// hdrFileText for stored settings, in the process's current locale.
void expectHdrTexts() {
  // Modes are cut to whole numbers and limited to 0..3, so 1.9 gives 1. 99999999999 does not fit
  // an int and must still end at 3. Exposures are limited to 0.05..3.0 and then printed with four
  // decimals: 1.23456 becomes "1.2346".
  struct Case {
    json settings;
    const char* text;
  } cases[] = {
      {json::object(), "0 0.3937"},
      {{{"streamHdrMode", 7}, {"streamHdrExposure", 10}}, "3 3.0000"},
      {{{"streamHdrMode", -2}, {"streamHdrExposure", 0.01}}, "0 0.0500"},
      {{{"streamHdrMode", 2}, {"streamHdrExposure", 1.23456}}, "2 1.2346"},
      {{{"streamHdrMode", 1}, {"streamHdrExposure", 3.0}}, "1 3.0000"},
      {{{"streamHdrMode", 1.9}, {"streamHdrExposure", 0.05}}, "1 0.0500"},
      {{{"streamHdrMode", 99999999999}, {"streamHdrExposure", 2.5}}, "3 2.5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hdrFileText(c.settings), c.text) << c.settings.dump();
}

void expectTonemapPatches() {
  // Two outcomes have to stay apart: an argument that is no object gives an empty patch, while a
  // wrong type under a known key gives nullopt. One bad key refuses the whole request, as in the
  // last row, where the valid mode 1 is not kept.
  struct Case {
    json arg;
    std::optional<json> patch;
  } cases[] = {
      {nullptr, json::object()},
      {json::array({1}), json::object()},
      {"mode", json::object()},
      {{{"other", 1}}, json::object()},
      {{{"exposure", 0}}, json{{"streamHdrExposure", 0.05}}},
      {{{"exposure", 1.5}}, json{{"streamHdrExposure", 1.5}}},
      {{{"mode", 7}}, json{{"streamHdrMode", 3}}},
      {{{"mode", -2}, {"exposure", 10}}, json{{"streamHdrMode", 0}, {"streamHdrExposure", 3.0}}},
      {{{"mode", 1.9}}, json{{"streamHdrMode", 1}}},
      {{{"mode", "1"}}, std::nullopt},
      {{{"mode", true}}, std::nullopt},
      {{{"exposure", nullptr}}, std::nullopt},
      {{{"mode", 1}, {"exposure", "0,5"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = hdrTonemapPatch(c.arg);
    // Must be an ASSERT, since the patches are dereferenced below. It returns from this helper
    // only; the calling test goes on.
    ASSERT_EQ(got.has_value(), c.patch.has_value()) << c.arg.dump();
    if (got) {
      EXPECT_EQ(*got, *c.patch) << c.arg.dump() << " -> " << got->dump();
    }
  }
  // The comparison is on the dumped text, which also pins how the numbers are written. The library
  // sorts object keys, hence "exposure" before "mode".
  EXPECT_EQ(hdrTonemapReply(json::object()).dump(), R"({"exposure":0.3937,"mode":0})");
  EXPECT_EQ(hdrTonemapReply({{"streamHdrMode", 2}, {"streamHdrExposure", 0.05}}).dump(),
            R"({"exposure":0.05,"mode":2})");
}

}  // namespace

TEST(HdrTonemap, ValuesAndFileText) {
  expectHdrTexts();
  expectTonemapPatches();
}

TEST(HdrTonemap, ValuesAndFileTextUnderAGermanLocale) {
  GermanLocale german;
  if (!german.active()) GTEST_SKIP() << "no German locale on this system";
  // The expected texts are the same as in the "C" locale: a decimal comma in any of them fails the
  // test.
  expectHdrTexts();
  expectTonemapPatches();
  // The locale is really in effect for printf.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.4f", kDefaultHdrExposure);
  EXPECT_STREQ(buf, "0,3937");
}

TEST(ControlFiles, WrittenWholeIntoThePrivateTemporaryFolder) {
  testutil::IsolatedFolders folders("controlfiles");
  // Has to come before writeHdrFile, which takes no argument and reads the stored settings.
  ASSERT_TRUE(updateSettings([](AppSettings& s) {
    s["streamHdrMode"] = 2;
    s["streamHdrExposure"] = 0.75;
  }));
  GermanLocale german;  // the numbers must not follow the locale (GTK sets LC_NUMERIC)
  ASSERT_TRUE(writeBitrateFile(400));
  ASSERT_TRUE(writeCodecFile(true, true));
  ASSERT_TRUE(writeHdrFile());
  ASSERT_TRUE(writeSourceFile(windowParams(4194311)));
  // The file names are spelled out instead of using the constants, so that a changed constant
  // fails here; the capture program reads the files by these names.
  const std::map<std::string, std::string> want = {{"varnix-bitrate.txt", "500"},
                                                   {"varnix-codec.txt", "h264+av1"},
                                                   {"varnix-hdr.txt", "2 0.7500"},
                                                   {"varnix-source.txt", "hwnd 4194311"}};
  for (const auto& [name, content] : want) {
    const std::string path = joinPath(folders.temp, name);
    EXPECT_EQ(tempPath(name), path);
    EXPECT_EQ(readTextFile(path), content) << name;
    // No file with the extra ending ".neu" may be left beside the finished one.
    EXPECT_FALSE(fileExists(path + ".neu")) << name;
  }
  // Replaced whole: a shorter value leaves nothing of the longer one.
  ASSERT_TRUE(writeSourceFile(params(0, 60, 8000, "h264_nvenc")));
  EXPECT_EQ(readTextFile(joinPath(folders.temp, "varnix-source.txt")), "monitor 0");
}

// The page's channel: what it stores, the file it writes and its reply, also
// while the process runs under a German locale.
TEST(HdrTonemap, ChannelStoresWritesAndAnswers) {
  testutil::IsolatedFolders folders("tonemap");
  resetSettingsStateForTests();
  // Kept in a local variable because the record found below is an iterator into it and is used
  // until the end of the loop.
  const auto channels = streamingChannels();
  const auto record = std::find_if(channels.begin(), channels.end(),
                                   [](const ChannelRecord& r) { return std::string(r.name) == "set-hdr-tonemap"; });
  ASSERT_NE(record, channels.end());
  // The rows build on each other, since the settings are not reset in between: mode 1.9 answers
  // with exposure 3.0 because the row before stored it. An empty object changes nothing but still
  // writes the file, whereas a missing or non-object argument writes none.
  const struct {
    json args;
    json reply;  // null: refused, nothing stored
    const char* file;  // "" when not written
  } cases[] = {
      {json::array(), {{"mode", 0}, {"exposure", kDefaultHdrExposure}}, ""},
      {json::parse("[\"text\"]"), {{"mode", 0}, {"exposure", kDefaultHdrExposure}}, ""},
      {json::array({{{"exposure", 0}}}), {{"mode", 0}, {"exposure", 0.05}}, "0 0.0500"},
      {json::array({{{"mode", 7}, {"exposure", 10}}}), {{"mode", 3}, {"exposure", 3.0}}, "3 3.0000"},
      {json::array({{{"mode", 1.9}}}), {{"mode", 1}, {"exposure", 3.0}}, "1 3.0000"},
      {json::array({{{"mode", nullptr}}}), nullptr, ""},
      {json::array({{{"exposure", "0.5"}}}), nullptr, ""},
      {json::parse("[{}]"), {{"mode", 1}, {"exposure", 3.0}}, "1 3.0000"},
  };
  GermanLocale german;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Removes the file of the previous row, so that a text found afterwards was written by this
    // row.
    removeFile(tempPath(kHdrFileName));
    const std::string before = readTextFile(settingsPath());
    json reply;
    {
      ChannelFrameScope frame;
      try {
        reply = record->handler(record->name, c.args);
      } catch (const json::exception&) {
        reply = nullptr;
      }
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(readTextFile(tempPath(kHdrFileName)), c.file);
    // A refusal must leave the settings file unchanged, text for text.
    if (c.reply.is_null()) EXPECT_EQ(readTextFile(settingsPath()), before);
  }
  const AppSettings stored = loadSettings();
  // The fallbacks -1 and -1.0 lie outside the allowed ranges, so a key that was never stored fails
  // the check.
  EXPECT_EQ(stored.value("streamHdrMode", -1), 1);
  EXPECT_EQ(stored.value("streamHdrExposure", -1.0), 3.0);
}

}  // namespace vxshell
