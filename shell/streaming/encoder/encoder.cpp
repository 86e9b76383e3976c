/*
 * Turns the stored stream settings into what steers the capture program: its arguments at the
 * start and the texts of small control files in the temp directory. buildStreamParams gathers the
 * settings into StreamParams, from which the command line, the source file and the quality label
 * are made. Settings values are checked or clamped on the way, with a fallback for unusable ones.
 * The only state kept between calls is the AV1 capability, loaded from the settings at its first
 * use.
 */
#include "streaming/encoder/encoder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/fileutil.h"
#include "streaming/encoder/gpuvendor.h"

namespace vxshell {

namespace {

// Decimal text of an integer, independent of the locale.
template <class T>
std::string decimal(T value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The leading decimal digits of `text` (an optional '-' first when `signedOk`);
// 0 when there are none or they do not fit.
int64_t leadingNumber(std::string_view text, bool signedOk) {
  const char* begin = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus by itself, so it has to be turned away here. Text after the digits
  // is ignored: "12abc" gives 12.
  if (!signedOk && begin != last && *begin == '-') return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(begin, last, value);
  if (ec != std::errc()) return 0;
  return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool writeControlFile(std::string_view name, const std::string& text) { return writeFile(tempPath(name), text); }

}  // namespace

// Level 0 or below keeps the base, and levels past the last use the last. The result is rounded to
// whole 100 kbit: at 55 percent, a base of 7300 gives 40.15 hundreds and so 4000.
int64_t levelKbit(int64_t baseKbit, int level) {
  if (level <= 0) return baseKbit;
  const int percent = kAdaptiveLevelPercent[std::min(level, kAdaptiveLevelMax)];
  // The product in double: exact for every realistic base, and no overflow
  // for a stored base of any size.
  const double hundreds = static_cast<double>(baseKbit) * percent / 100.0 / 100.0;
  int64_t kbit = static_cast<int64_t>(hundreds + 0.5) * 100;
  // The floor is 3000 kbit, or the base itself if that is smaller, so a base of 2000 stays 2000
  // instead of being raised.
  const int64_t floorKbit = std::min<int64_t>(3000, baseKbit);
  return std::max(kbit, floorKbit);
}

// At least 1000 kbit, also for a stored zero or negative value.
int64_t uploadBaseKbit(const AppSettings& settings) {
  const int64_t base = settingValue<int64_t>(settings, "streamUploadKbit", 8000);
  return base <= 1000 ? 1000 : base;
}

// The adaptive level counts only while streamAdaptive is on. An unusable source leaves the capture
// mode and output that StreamParams starts with.
StreamParams buildStreamParams(const AppSettings& settings, const std::string& encoder, int adaptiveLevel,
                               const MonitorHeightFn& monitorHeight) {
  StreamParams p;
  p.encoder = encoder;

  const std::string quality = settingValue(settings, "streamQuality", "1080");
  // 0 means no scaling; a quality other than the three below keeps it.
  int height = 0;
  if (quality == "720") height = 720;
  if (quality == "1080") height = 1080;
  if (quality == "1440") height = 1440;

  const int64_t base = uploadBaseKbit(settings);
  const bool adaptive = settingValue<bool>(settings, "streamAdaptive", true);
  p.kbit = adaptiveLevel > 0 && adaptive ? levelKbit(base, adaptiveLevel) : base;

  const std::string source = settingValue(settings, "streamSource", "");
  if (source.size() >= 7 && startsWith(source, "window:")) {
    // A minus is allowed because sourceFileText writes handles as signed 32-bit numbers, where one
    // with the top bit set is negative.
    p.hwnd = leadingNumber(std::string_view(source).substr(7), true);
    if (p.hwnd != 0) p.mode = CaptureMode::Window;
  } else if (startsWith(source, "screen:")) {
    const int64_t idx = leadingNumber(std::string_view(source).substr(7), false);
    // An index too large for int becomes 0, like one that cannot be read.
    p.outputIdx = idx <= std::numeric_limits<int>::max() ? static_cast<int>(idx) : 0;
  }

  // Prevents scaling up: 1080 on a monitor 1080 high becomes 0, on one 1440 high it stays. Without
  // the callback, or when it gives no positive height, the chosen height is kept.
  if (p.mode == CaptureMode::Monitor && height != 0 && monitorHeight) {
    const int native = monitorHeight(p.outputIdx);
    if (native > 0 && height >= native) height = 0;
  }
  p.scaleH = height;
  p.fps = settingValue<int>(settings, "streamFps", 60);
  return p;
}

// A forced encoder wins without asking for the GPU; other values, "auto" included, go by vendor,
// with NVENC also when no vendor is found.
std::string chooseEncoder(const AppSettings& settings) {
  const std::string forced = settingValue(settings, "streamEncoder", "auto");
  if (forced == "nvenc" || forced == "amf" || forced == "qsv") return "h264_" + forced;
  switch (gpuVendor()) {
    case GpuVendor::Amd:
      return "h264_amf";
    case GpuVendor::Intel:
      return "h264_qsv";
    case GpuVendor::Nvidia:
    case GpuVendor::None:
      break;
  }
  return "h264_nvenc";
}

std::string streamCodecSetting(const AppSettings& settings) {
  const std::string codec = settingValue(settings, "streamCodec", "auto");
  if (codec == "auto" || codec == "h264" || codec == "av1") return codec;
  return "auto";
}

// Without AV1 capability the result is "h264", whatever is stored.
std::string effectiveCodec(const AppSettings& settings, bool av1Capable) {
  return av1Capable ? streamCodecSetting(settings) : "h264";
}

namespace {
// -1 until loaded, then 0 or 1.
std::atomic<int> av1CapableState{-1};
}  // namespace

bool av1Capable() {
  int state = av1CapableState.load();
  if (state < 0) {
    const int stored = settingValue<bool>(loadSettings(), "capAv1", false) ? 1 : 0;
    // Stores the loaded value only if the state is still -1, so a setAv1Capable that ran during
    // the load is not overwritten. The second load picks up whichever value won.
    av1CapableState.compare_exchange_strong(state, stored);
    state = av1CapableState.load();
  }
  return state == 1;
}

// Returns whether the value changed. The call to av1Capable first loads the stored value, so the
// comparison is not against -1. Only the state in memory changes here, not the setting.
bool setAv1Capable(bool capable) {
  const bool before = av1Capable();
  av1CapableState = capable ? 1 : 0;
  return before != capable;
}

std::string effectiveCodec() {
  const bool capable = av1Capable();
  return effectiveCodec(loadSettings(), capable);
}

// For example "720p · 60 fps · 8 Mbit · NVENC" from scaleH 720, 8000 kbit and "h264_nvenc". An
// encoder name without an underscore is shown whole.
std::string qualityLabel(const StreamParams& params, bool av1Held) {
  std::string label = params.scaleH != 0 ? decimal(params.scaleH) + "p" : "nativ";
  label += " \u00b7 " + decimal(params.fps) + " fps \u00b7 " + decimal(params.kbit / 1000) + " Mbit";
  if (av1Held) label += " AV1";
  label += " \u00b7 ";
  const auto underscore = params.encoder.find('_');
  std::string name = underscore == std::string::npos ? params.encoder : params.encoder.substr(underscore + 1);
  // toupper is undefined for negative char values, hence the cast.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return label + name;
}

// An unknown encoder name is passed as "auto". The bit rate goes out in Mbit: 4500 kbit gives 5,
// and 400 gives 1 instead of 0.
std::vector<std::string> captureArguments(const StreamParams& params, const std::string& codec) {
  std::string encoder = "auto";
  if (params.encoder == "h264_nvenc") encoder = "nvenc";
  if (params.encoder == "h264_amf") encoder = "amf";
  if (params.encoder == "h264_qsv") encoder = "qsv";
  // Whole Mbit/s, halves up, at least 1.
  const int64_t mbit = std::max<int64_t>(1, params.kbit / 1000 + (params.kbit % 1000 >= 500 ? 1 : 0));
  std::vector<std::string> args = {"--encoder", encoder,     "--fps",      decimal(params.fps),
                                   "--bitrate", decimal(mbit), "--mtx-host", "127.0.0.1",
                                   "--mtx-port", "8558",      "--audio"};
  if (params.scaleH != 0) {
    args.push_back("--scale");
    args.push_back(decimal(params.scaleH));
  }
  args.push_back("--codec");
  args.push_back(codec);
  // Window mode without a handle falls back to the monitor, as in sourceFileText.
  if (params.mode == CaptureMode::Window && params.hwnd != 0) {
    args.insert(args.end(), {"--window", "--hwnd", decimal(params.hwnd)});
  } else {
    args.insert(args.end(), {"--monitor", decimal(params.outputIdx)});
  }
  return args;
}

// Only the program path is quoted. The arguments are joined as they are, so codec must contain no
// spaces.
std::string captureCommandLine(const std::string& program, const StreamParams& params, const std::string& codec) {
  std::string line = "\"" + program + "\"";
  for (const auto& arg : captureArguments(params, codec)) line += " " + arg;
  return line;
}

// ---- control files ----------------------------------------------------------

std::string bitrateFileText(int64_t kbit) { return decimal(std::max<int64_t>(kbit, 500)); }

// With neither codec needed the text is still "h264".
std::string codecFileText(bool needH264, bool needAv1) {
  if (!needAv1) return "h264";
  return needH264 ? "h264+av1" : "av1";
}

int clampHdrMode(double mode) {
  // Written as a negation so that NaN also gives 0. Both limits come before the cast, which is
  // undefined for values outside int; 2.7 becomes 2.
  if (!(mode > 0)) return 0;
  if (mode >= 3) return 3;
  return static_cast<int>(mode);
}

double clampHdrExposure(double exposure) {
  if (exposure >= 3.0) exposure = 3.0;
  // NaN fails the comparison above and is caught here, ending at 0.05.
  if (!(exposure > 0.05)) exposure = 0.05;
  return exposure;
}

// Mode and exposure separated by a space, such as "1 0.5000". The mode is read as double so that
// clampHdrMode sees it before any conversion to int.
std::string hdrFileText(const AppSettings& settings) {
  const int mode = clampHdrMode(settingValue<double>(settings, "streamHdrMode", 0));
  const double exposure = clampHdrExposure(settingValue<double>(settings, "streamHdrExposure", kDefaultHdrExposure));
  // Fixed notation with four decimals, as printf's "%.4f" in the C locale.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exposure, std::chars_format::fixed, 4);
  return decimal(mode) + " " + std::string(buf, ec == std::errc() ? end : buf);
}

std::string sourceFileText(const StreamParams& params) {
  // A window handle is a 32-bit value (also in a 64-bit process).
  const auto handle = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(params.hwnd)));
  if (params.mode == CaptureMode::Window && handle != 0) return "hwnd " + decimal(handle);
  return "monitor " + decimal(params.outputIdx);
}

bool writeBitrateFile(int64_t kbit) { return writeControlFile(kBitrateFileName, bitrateFileText(kbit)); }
bool writeCodecFile(bool needH264, bool needAv1) {
  return writeControlFile(kCodecFileName, codecFileText(needH264, needAv1));
}
bool writeHdrFile() { return writeControlFile(kHdrFileName, hdrFileText(loadSettings())); }
bool writeSourceFile(const StreamParams& params) { return writeControlFile(kSourceFileName, sourceFileText(params)); }

// ---- HDR tone mapping -------------------------------------------------------

std::optional<nlohmann::json> hdrTonemapPatch(const nlohmann::json& arg) {
  // An argument that is no object, or has neither key, gives an empty patch, meaning no change. A
  // value that is present but no number, JSON null included, gives nullopt and also discards a
  // mode already taken; numbers out of range are clamped.
  nlohmann::json patch = nlohmann::json::object();
  if (!arg.is_object()) return patch;
  if (auto it = arg.find("mode"); it != arg.end()) {
    if (!it->is_number()) return std::nullopt;
    patch["streamHdrMode"] = clampHdrMode(it->get<double>());
  }
  if (auto it = arg.find("exposure"); it != arg.end()) {
    if (!it->is_number()) return std::nullopt;
    patch["streamHdrExposure"] = clampHdrExposure(it->get<double>());
  }
  return patch;
}

// Reports the settings without clamping; hdrTonemapPatch limits values before they get there.
nlohmann::json hdrTonemapReply(const AppSettings& settings) {
  return {{"mode", settingValue<int>(settings, "streamHdrMode", 0)},
          {"exposure", settingValue<double>(settings, "streamHdrExposure", kDefaultHdrExposure)}};
}

}  // namespace vxshell
