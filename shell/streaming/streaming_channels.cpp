// The streaming channels of the page: the broadcast, its source and encoder
// settings, the copy link and the connectivity test.
#include "streaming/streaming.h"

#include "base/settings.h"
#include "host/channel_helpers.h"
#include "streaming/admission/doorman.h"
#include "streaming/encoder/encoder.h"
#include "streaming/reach/conntest.h"
#include "streaming/reach/watchlink.h"
#include "streaming/relaycontrol.h"
#include "streaming/sources/sources.h"

namespace vxshell {

namespace channels {
namespace {

json queueCopyLinkChannel(const std::string&, const json&) { return queueCopyLink(); }

json testConnectivityChannel(const std::string&, const json&) { return runConnectivityTest(); }

// The capture program's HDR tone mapping: stores what the page sends
// (clamped), writes the control file, and answers with the stored values.
json setHdrTonemap(const std::string&, const json& args) {
  // Without an object as first argument nothing is stored, and the reply is just the current
  // values.
  if (!args.empty() && args[0].is_object()) {
    const std::optional<json> patch = hdrTonemapPatch(args[0]);
    // A refused patch answers null and leaves the settings as they were.
    if (!patch) return nullptr;
    updateSettings([&](AppSettings& s) {
      // Only the patch's keys are overwritten; other settings keep their values.
      for (const auto& [key, value] : patch->items()) s[key] = value;
    });
    // Comes after the store because it is passed no values of its own.
    writeHdrFile();
  }
  return hdrTonemapReply(loadSettings());
}

// The broadcast's channels.
json startBroadcastChannel(const std::string&, const json& args) {
  bool copyLink = false;
  if (!args.empty() && args[0].is_object()) {
    auto it = args[0].find("copyLink");
    // Only a JSON true counts: {"copyLink": true} leads to "ui" below, while 1, "true" or a
    // missing key leads to the empty string.
    copyLink = it != args[0].end() && it->is_boolean() && it->get<bool>();
  }
  // Set first, so the request is in place while startBroadcast runs; a start without copyLink
  // overwrites an earlier one.
  setPendingCopyLink(copyLink ? "ui" : "");
  return startBroadcast();
}

json stopBroadcastChannel(const std::string&, const json&) {
  setPendingCopyLink("");
  return stopBroadcast();
}

json broadcastStatusChannel(const std::string&, const json&) {
  // The returned JSON is copied while the lock is held, as the guard is released only after the
  // return value is built.
  std::lock_guard<std::mutex> lock(broadcastStatusMutex);
  return broadcastStatus;
}

// What the user can stream.
json listSourcesChannel(const std::string&, const json&) { return listCaptureSources(); }

// The relay's viewers and the page's own preview.
json listViewersChannel(const std::string&, const json&) { return listViewersReply(); }

json kickViewerChannel(const std::string&, const json& args) {
  // Address and ban are optional, and a wrong type counts as missing: ["v1"] gives an empty
  // address and no ban, ["v1", null, true] an empty address with a ban.
  const std::string address = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : std::string();
  const bool ban = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
  return kickViewer(args[0].get<std::string>(), address, ban);
}

json previewWhepChannel(const std::string&, const json& args) { return previewWhep(args[0].get<std::string>()); }

json previewWhepStopChannel(const std::string&, const json& args) {
  return previewWhepStop(args[0].get<std::string>());
}

// Viewer admission: the host's decisions and the stored lists.
json doormanDecideChannel(const std::string&, const json& args) {
  // Both arguments must already be strings here, since get throws on another type.
  return doormanDecide(args[0].get<std::string>(), args[1].get<std::string>());
}

json doormanListsChannel(const std::string&, const json&) { return doormanLists(); }

json doormanRemoveChannel(const std::string&, const json& args) {
  return doormanRemove(args[0].get<std::string>(), args[1].get<std::string>());
}

// Handlers that index args without a test carry str0 or str01; those with none test or ignore
// their arguments. A new handler has to keep to that pairing.
const ChannelRecord kChannels[] = {
    {15, "start-broadcast", none, startBroadcastChannel, ChannelRun::Worker},
    {16, "stop-broadcast", none, stopBroadcastChannel, ChannelRun::Worker},
    {17, "queue-copy-link", none, queueCopyLinkChannel, ChannelRun::Worker},
    {18, "broadcast-status", none, broadcastStatusChannel},
    {19, "list-viewers", none, listViewersChannel, ChannelRun::Worker},
    {20, "kick-viewer", str0, kickViewerChannel, ChannelRun::Worker},
    {21, "doorman-decide", str01, doormanDecideChannel},
    {22, "doorman-lists", none, doormanListsChannel},
    {23, "doorman-remove", str01, doormanRemoveChannel},
    {24, "preview-whep", str0, previewWhepChannel, ChannelRun::Worker},
    {25, "preview-whep-stop", str0, previewWhepStopChannel, ChannelRun::Worker},
    {26, "set-hdr-tonemap", none, setHdrTonemap},
    {27, "list-sources", none, listSourcesChannel, ChannelRun::Worker},
    {29, "test-connectivity", none, testConnectivityChannel, ChannelRun::Worker},
};

}  // namespace
}  // namespace channels

// The span only refers to kChannels, whose static storage keeps it valid; its length follows the
// table.
std::span<const ChannelRecord> streamingChannels() { return channels::kChannels; }

}  // namespace vxshell
