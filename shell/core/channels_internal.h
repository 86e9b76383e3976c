// Shared pieces of the channel implementation files.
#pragma once

#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "core/channels.h"

namespace vxch {
using json = nlohmann::json;
using Handler = json (*)(const json& args);

// Gives every handler the shared service table by reference, not a copy, so a handler calls the
// function that is installed at that moment.
inline ChannelServices& svc() { return channelServices(); }
// The length test runs first, so a text shorter than the prefix is simply no match. An empty
// prefix matches any text.
inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
// args[i] when it is a string, else "".
std::string optString(const json& args, std::size_t i);

// Shell-core handlers.
json checkForUpdates(const json&);
json downloadUpdateChannel(const json&);
json installUpdate(const json&);
json restartApp(const json&);
json getAppSettings(const json&);
json setAppSettings(const json&);
json setHotkey(const json&);
json saveGames(const json&);
json savePrefs(const json&);
json rLog(const json&);
json browseGame(const json&);
json browseIcon(const json&);
json browseScanFolder(const json&);
json toggleWindow(const json&);
json minimizeWindow(const json&);
json toggleMaximize(const json&);
json closeWindow(const json&);
json wbCtl(const json&);
json shellOpenExternal(const json&);

// Library page.
json hdrState(const json&);
json hdrToggle(const json&);
json launchGameChannel(const json&);
json openGameFolder(const json&);
json scanGames(const json&);
json fetchCoverChannel(const json&);
json fetchHeroChannel(const json&);
json fetchGameInfoChannel(const json&);
json fetchImageUrlChannel(const json&);
json searchSteamChannel(const json&);
json searchMsStore(const json&);
json searchSgdbChannel(const json&);
json storeMedia(const json&);
json deleteMedia(const json&);
json getFileIcon(const json&);
json gameRunningRead(const json&);

// Overlay page.
json osdPreview(const json&);
json listGpus(const json&);
json osdBoundsChannel(const json&);
json osdEditDone(const json&);
// Takes the channel name as well, since one function applies several osd-edit channels. It
// therefore does not fit the Handler signature and needs a caller that passes the name on.
json osdEdit(const std::string& channel, const json& args);
// Answers with the settings as they stand after the setup-declined flag was cleared, not with a
// plain true.
json setupOsd(const json&);
json osdSources(const json&);
json netStatRead(const json&);
json netStatReset(const json&);
json toggleOsdChannel(const json&);

// Analysis page.
json anBounds(const json&);
json analyzeToggle(const json&);
json analyzeStop(const json&);
json analyzeStatus(const json&);
json analyzeOsdPreview(const json&);
json analyzeList(const json&);
json analyzeGet(const json&);
json analyzeDelete(const json&);
json analyzeWerkbank(const json&);
json analyzeNote(const json&);
// Posts the given report to the report service and returns the service's answer, or an object with
// ok false and an error word. It leaves the local report file untouched; analyzeNoteShare does the
// recording.
json analyzeShare(const json&);
// Writes the second argument under "share" in the named local report and sends nothing.
// analyzeUnshare later takes the id and token from that entry.
json analyzeNoteShare(const json&);
// Asks the service to delete the shared copy when id and token are on record, then removes "share"
// from the local report.
json analyzeUnshare(const json&);
// "report-....json" names only (no separators), else "".
std::string reportFileArg(const json& args);

// Input bridge.
json ibListDevices(const json&);
json ibGetProfiles(const json&);
json ibSaveProfiles(const json&);
json ibStart(const json&);
json ibStop(const json&);
json ibSetProfile(const json&);
json ibMonitor(const json&);
json ibCapture(const json&);
json ibStatus(const json&);
json ibSelftest(const json&);

// Streaming channels without a broadcast subsystem.
json defaultStreamChannel(const std::string& channel, const json& args);

// Default implementations of services.
json defaultReadLibraryGames();
json defaultLoadInputProfiles();
}  // namespace vxch

// Operating-system half (channels_linux.cpp / channels_win.cpp).
namespace vxchos {
// The handlers in the page channels do not call this half directly. They go through hooks of the
// service table, which lets another implementation take its place.
nlohmann::json pickFile(const PickRequest& request);
void openExternalUrl(const std::string& url);
void showInFolder(const std::string& path);
std::string executablePath();
StartResult startProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& dir);
std::string steamPath();
bool readPadState(int slot, PadReading& out);
void startInstaller(const std::string& path);
long processId();
}  // namespace vxchos
