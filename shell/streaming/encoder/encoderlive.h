// A running capture program kept in step with the stream settings: source and
// bitrate through the control files, frame rate and output height by a
// restart.
#pragma once

#include <cstdint>
#include <string>

#include "streaming/encoder/encoder.h"

namespace vxshell {

// What the running capture program was started with or last switched to:
// "<source>|<fps>|<output height>", the source as the source file names it.
// With lastLiveKbit and switchCount under shellStateMutex.
extern std::string captureSourceKey;
extern int64_t lastLiveKbit;
extern int switchCount;  // full restarts for changed parameters in this broadcast

std::string captureSourceKeyOf(const StreamParams& params);

// buildStreamParams from the stored settings, the adaptive level and the
// captured monitor's height.
StreamParams buildStreamParams(const std::string& encoder);
// Sets broadcastStatus "quality" to the qualityLabel of `params` and the
// codec demand (no push); the label.
std::string setBroadcastQuality(const StreamParams& params);
// broadcastStatus "encoder" ("" when absent).
std::string broadcastEncoder();

// Brings the running capture program to `params`: live through the control
// files while frame rate and output height are unchanged (the players hear of
// a new bitrate), else by a restart.
// UI thread.
void applyEncoderSettings(const StreamParams& params);

}  // namespace vxshell
