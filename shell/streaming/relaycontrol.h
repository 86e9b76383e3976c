// The shell's client of the relay's control API on 127.0.0.1:9997.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace vxshell {

inline constexpr int kRelayControlPort = 9997;
inline constexpr int kRelayWhepPort = 8889;
inline constexpr const char* kRelayPathName = "live";
// A codec that no viewer needs any more is still produced this long.
inline constexpr uint64_t kCodecHoldMs = 10000;

// The codecs the capture program must produce; under shellStateMutex.
struct CodecDemand {
  bool h264Held = true;
  bool av1Held = false;
  uint64_t h264DropTick = 0;  // when H.264 was first seen missing; 0 while demanded
  uint64_t av1DropTick = 0;
  std::string lastDemand = "h264";  // the codec file's last text

  // One poll's step at tick `now`: what the viewers need (needAv1 already
  // false when the setting asks for H.264 only) and whether H.264 is forced.
  // H.264 is given up only while AV1 is produced, and one of the two always
  // is. The codec text ("h264", "av1" or "h264+av1") after the step.
  std::string step(bool needH264, bool needAv1, bool h264Forced, uint64_t now);
};
extern CodecDemand codecDemand;

// ---- viewers ----------------------------------------------------------------

// The real viewers of a session list answer: items on the stream's path in
// state "read", not from a loopback address and not the page's own preview,
// unchanged and in order. Empty for anything but an object.
nlohmann::json realViewers(nlohmann::json listAnswer);
// realViewers of the relay's current list; empty when the relay does not
// answer. Blocks for up to 15 s.
nlohmann::json listViewers();
// The page's entry of one session: {"id","ip","ua","since","bytes","name"}.
nlohmann::json viewerEntry(const nlohmann::json& session, int64_t nowEpochMs);
// The viewer name of a session query: the text after the first "name=" up
// to the next "&"; not decoded.
std::string queryViewerName(std::string_view query);

// Addresses whose offers the WHEP proxy refuses until the shell ends.
void blockViewerIp(const std::string& address);
bool viewerIpBlocked(const std::string& address);

// The viewer counts of the running broadcast (for its summary).
struct ViewerTally {
  int peak = 0;
  int total = 0;  // distinct session ids seen
};
ViewerTally viewerTally();
void resetViewerTally();  // by every broadcast start

// ---- channels -----------------------------------------------------------------

nlohmann::json listViewersReply();  // "list-viewers"
// "kick-viewer": blocks `address` first when `ban` and it is a real address;
// {"ok": the relay ended the session}.
nlohmann::json kickViewer(const std::string& sessionId, const std::string& address, bool ban);
// "preview-whep": the page's own preview offer through the relay's WHEP
// endpoint; {"ok", "answer", "session": the viewer server's form of the
// session path, or null}.
nlohmann::json previewWhep(const std::string& offer);
// "preview-whep-stop": ends the preview session named by its path. True.
bool previewWhepStop(const std::string& sessionPath);

// ---- the viewer poll ----------------------------------------------------------

// What one poll read from the relay and the settings (worker thread).
struct ViewerPollReading {
  nlohmann::json viewers = nlohmann::json::array();
  bool needH264 = false;
  bool needAv1 = false;
  bool h264Only = false;  // "streamCodec" is "h264"
};
ViewerPollReading readViewerPoll();
// Applies one reading: viewer count and tally, the status and its events, the
// codec demand with its control file. UI thread; nothing while no broadcast
// is active.
void applyViewerPoll(const ViewerPollReading& reading, uint64_t now);
// pollBroadcast (timer 102, streaming.h) runs readViewerPoll on a worker,
// never two at once, and applyViewerPoll on the UI thread.
// True while a poll is running (tests).
bool viewerPollRunning();

// The stored hosts of the settings: the strings of "streamLastHosts" in order,
// whether it holds an array, an object or a single string.
std::vector<std::string> storedStreamHosts(const AppSettings& settings);

// The body of the ICE configuration: {"additionalHosts": hosts in order,
// "iceServers": the TURN server of the settings when one is configured and
// its URL is usable, else none}. One unusable URL would make the relay refuse
// every later viewer, so it is left out and `turnLeftOut` is set.
nlohmann::json iceConfigBody(const std::vector<std::string>& hosts, const AppSettings& settings, bool& turnLeftOut);

// Sends the extra host addresses and the TURN server to the relay. The
// answer is not looked at; a left-out TURN URL is logged (without the URL's
// secrets: the URL itself is never logged).
void pushIceConfig(const std::vector<std::string>& hosts);

// Sends the codec mode (effectiveCodec) to the relay and logs
// "codec-push -> <mode> (http <status>)".
void pushCodec();

}  // namespace vxshell
