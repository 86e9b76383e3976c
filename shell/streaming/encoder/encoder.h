// Encoder parameters of the capture program: what the stream settings turn
// into, the capture program's command line, the quality text of the page and
// the four live control files that a running capture program reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace vxshell {

enum class CaptureMode { Monitor, Window };

// The capture program's parameters.
struct StreamParams {
  std::string encoder;  // "h264_nvenc", "h264_amf" or "h264_qsv" (as the caller chose it)
  int fps = 60;
  int64_t kbit = 8000;  // video bitrate in kbit/s
  int scaleH = 0;       // output height in pixels; 0 keeps the native size
  CaptureMode mode = CaptureMode::Monitor;
  int outputIdx = 0;  // monitor position in system order; 0 in window mode
  int64_t hwnd = 0;   // captured window in window mode; 0 in monitor mode
  bool operator==(const StreamParams&) const = default;
};

// Percent of the base bitrate at adaptive levels 0..5.
inline constexpr int kAdaptiveLevelPercent[6] = {100, 70, 50, 35, 24, 16};
inline constexpr int kAdaptiveLevelMax = 5;

// The bitrate of an adaptive level: the level's share of the base, rounded to
// the nearest 100 kbit/s (halves up), and not below 3000 kbit/s or the base,
// whichever is lower: a step down never ends above the base. Level 0 or less
// gives the base; levels above 5 count as 5.
int64_t levelKbit(int64_t baseKbit, int level);
// The base bitrate of the settings: "streamUploadKbit" (default 8000), at
// least 1000.
int64_t uploadBaseKbit(const AppSettings& settings);

// The height of the monitor at a position in system order (the primary
// monitor's when no monitor has that position); 0 when it is not known.
using MonitorHeightFn = std::function<int(int outputIdx)>;

// The parameters from the stream settings ("streamQuality", "streamFps",
// "streamUploadKbit", "streamAdaptive", "streamSource"), the adaptive level
// and the captured monitor's height (an output height at or above it means
// native size).
StreamParams buildStreamParams(const AppSettings& settings, const std::string& encoder, int adaptiveLevel,
                               const MonitorHeightFn& monitorHeight);

// "h264_" and the forced "streamEncoder" ("nvenc", "amf", "qsv"); otherwise by
// the GPU vendor: NVIDIA, then AMD, then Intel, else "h264_nvenc".
std::string chooseEncoder(const AppSettings& settings);

// The setting "streamCodec" when it is "auto", "h264" or "av1"; "auto" for any
// other text, so that nothing else reaches a command line.
std::string streamCodecSetting(const AppSettings& settings);
// The codec mode for the relay: streamCodecSetting while the capture program
// can encode AV1, else "h264".
std::string effectiveCodec(const AppSettings& settings, bool av1Capable);

// Whether the capture program can encode AV1: loaded once from "capAv1", then
// what the program itself reports. Any thread.
bool av1Capable();
// Sets the capability; true when it changed.
bool setAv1Capable(bool capable);
// effectiveCodec of the stored settings and av1Capable.
std::string effectiveCodec();

// The page's short text, e.g. "1080p · 60 fps · 5 Mbit · NVENC"; " AV1" after
// "Mbit" while the stream holds an AV1 track.
std::string qualityLabel(const StreamParams& params, bool av1Held);

// The capture program's arguments after its path, in order; `codec` comes
// from streamCodecSetting.
std::vector<std::string> captureArguments(const StreamParams& params, const std::string& codec);
// The whole command line: the program's path in double quotes, a blank and
// the arguments separated by blanks.
std::string captureCommandLine(const std::string& program, const StreamParams& params, const std::string& codec);

// ---- live control files (in the private temporary folder) -----------------

inline constexpr std::string_view kBitrateFileName = "varnix-bitrate.txt";
inline constexpr std::string_view kCodecFileName = "varnix-codec.txt";
inline constexpr std::string_view kHdrFileName = "varnix-hdr.txt";
inline constexpr std::string_view kSourceFileName = "varnix-source.txt";

// The files' contents: one bare value each, no line break. Numbers never
// depend on the process's locale.
std::string bitrateFileText(int64_t kbit);                 // max(kbit, 500)
std::string codecFileText(bool needH264, bool needAv1);   // "h264", "av1" or "h264+av1"
std::string hdrFileText(const AppSettings& settings);     // "<mode> <exposure with 4 decimals>"
std::string sourceFileText(const StreamParams& params);   // "hwnd N" or "monitor N"

// Each writes its file whole (writeFile); false when it could not be written.
bool writeBitrateFile(int64_t kbit);
bool writeCodecFile(bool needH264, bool needAv1);
bool writeHdrFile();  // from the stored settings
bool writeSourceFile(const StreamParams& params);

// ---- HDR tone mapping -----------------------------------------------------

inline constexpr double kDefaultHdrExposure = 0.3937;
int clampHdrMode(double mode);            // 0..3
double clampHdrExposure(double exposure);  // 0.05..3.0

// The settings patch of the page's tone-mapping request: "streamHdrMode" and
// "streamHdrExposure", clamped, for the keys "mode" and "exposure" that the
// argument holds; an empty patch when the argument is missing or not an
// object; nullopt when one of the two holds anything but a number.
std::optional<nlohmann::json> hdrTonemapPatch(const nlohmann::json& arg);
// The reply: the stored {"mode", "exposure"} with their defaults.
nlohmann::json hdrTonemapReply(const AppSettings& settings);

}  // namespace vxshell
