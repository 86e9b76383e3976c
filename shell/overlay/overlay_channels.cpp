// The channels of the overlay and its editor.
#include "overlay/overlay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/settings.h"
#include "base/streamlog.h"
#include "host/channel_helpers.h"

namespace vxshell {

namespace fs = std::filesystem;

using nlohmann::json;

// The number in an "nvml:" id is the position in the name list, while an "adl:" id carries the
// adapter's own index, which may differ from its position. An adapter with index 3, named "AMD
// Radeon(TM) Graphics" and not dedicated, gives "adl:3" with the label "Radeon (Onboard)". NVIDIA
// names are shown unchanged.
json gpuList(const std::vector<std::string>& nvmlNames, const std::vector<AdlAdapter>& adl) {
  json out = json::array();
  for (std::size_t i = 0; i < nvmlNames.size(); ++i)
    out.push_back({{"id", "nvml:" + std::to_string(i)}, {"label", nvmlNames[i]}});
  for (const AdlAdapter& a : adl) {
    std::string label = cleanGpuName(a.name);
    if (!a.dedicated) label += " (Onboard)";
    out.push_back({{"id", "adl:" + std::to_string(a.index)}, {"label", label}});
  }
  return out;
}

// Works only on its arguments and asks no driver itself; osdSources() collects the findings. In
// each chain the first match wins, so the order of the tests is the order of preference.
json osdSourceNames(const SensorSources& found, const json& s) {
  const json& m = found.mahm;
  // The readings are null without Afterburner, so the type is tested before the key. GPU and CPU
  // are tested apart, as one may be present without the other.
  const bool mahmGpu = m.is_object() && m.contains("gpuTemp");
  const bool mahmCpu = m.is_object() && m.contains("cpuTemp");
  const bool declined = settingValue<bool>(s, "osdSetupDeclined", false);
  std::string gpu, cpu, fps;
  if (found.nvml) gpu = "NVIDIA-Treiber (NVML)";
  else if (found.amd) gpu = "AMD-Treiber (ADL)";
  else if (mahmGpu) gpu = "MSI Afterburner";
  else gpu = "keine erkannt";
  // Sources that deliver now come first, then one that is ready to start, and last the two texts
  // for a missing setup, which differ by whether the user declined it.
  if (mahmCpu) cpu = "MSI Afterburner";
  else if (found.senseBroker) cpu = "PawnIO-Treiber";
  else if (found.pawnIoReady) cpu = "PawnIO-Treiber (startet mit dem OSD)";
  else if (declined) cpu = "nicht eingerichtet (nur Last/RAM/Takt)";
  else cpu = "Einrichtung folgt beim OSD-Start (bis dahin Last/RAM/Takt)";
  const std::string src = settingValue(s, "osdFpsSource", "auto");
  // The setting "rtss" is named even when its shared memory is not found, "presentmon" rules it
  // out, and any other value, such as "auto", takes it when it is found.
  if (src == "rtss" || (src != "presentmon" && found.rtss)) fps = "RTSS/Afterburner";
  else if (found.fpsTask) fps = "PresentMon";
  else if (declined) fps = "nicht eingerichtet";
  else fps = "PresentMon (Einrichtung folgt beim OSD-Start)";
  return json{{"gpu", gpu}, {"cpu", cpu}, {"fps", fps}};
}

namespace channels {
namespace {

// The full names that the one "osd-edit-" entry in the table stands for; osdEdit() tells them
// apart by these strings, so a new edit has to be added in both places.
const char* const kOsdEditNames[] = {"osd-edit-corner", "osd-edit-opacity", "osd-edit-scale",
                                     "osd-edit-theme",  "osd-edit-fields",  "osd-edit-order"};

json osdPreview(const json& args) {
  vxshell::setOsdPreview(args[0].get<bool>());
  return true;
}

// Both driver libraries are loaded before their device lists are asked for.
json listGpus(const json&) {
  loadNvml();
  initAdl();
  return gpuList(nvmlDeviceNames(), adlAdapters());
}

json osdBoundsChannel(const json& args) {
  const json& o = args[0];
  // Fractions are cut off, so 320.9 gives 320 and 0.5 gives 0. A size that is not positive in both
  // directions leaves the stored bounds as they were.
  const int w = static_cast<int>(std::trunc(numberOr(o, "w", 0)));
  const int h = static_cast<int>(std::trunc(numberOr(o, "h", 0)));
  if (w > 0 && h > 0) {
    osdBounds.w = w;
    osdBounds.h = h;
    osdBounds.corner = settingValue(o, "corner", "tl");
    osdBounds.horiz = settingValue<bool>(o, "horiz", false);
    osdBounds.known = true;
    // In edit mode the new size is stored and the window shown, but it is not repositioned.
    if (!osdEditMode.load()) placeOsdWindow();
    showOsdWindow();
  }
  return true;
}

json osdEditDone(const json&) {
  vxshell::setOsdEditMode(false);
  return true;
}

// The channel name selects the setting. A value of the wrong type changes nothing, yet the
// configuration is still pushed and the answer is still true.
json osdEdit(const std::string& channel, const json& args) {
  const json& v = args[0];
  updateSettings([&](AppSettings& s) {
    if (channel == "osd-edit-corner" && v.is_string()) {
      s["osdCorner"] = v;
    } else if (channel == "osd-edit-opacity" && v.is_number()) {
      s["osdOpacity"] = v;
    } else if (channel == "osd-edit-scale" && v.is_number()) {
      // Only the sign of the value counts: above 0 goes one step up, anything else, 0 included,
      // one step down.
      const double step = v.get<double>() > 0 ? 0.05 : -0.05;
      const double old = settingValue<double>(s, "osdScale", 1.0);
      // Adding 0.5 before the cast rounds to whole hundredths, so repeated steps do not pile up
      // binary fractions: 1.0 plus a step gives 105.5, cut to 105, and so 1.05. The next line
      // keeps the result within 0.5 to 2.0.
      double scale = static_cast<double>(static_cast<long long>((old + step) * 100 + 0.5)) / 100;
      scale = std::max(0.5, std::min(2.0, scale));
      s["osdScale"] = scale;
    } else if (channel == "osd-edit-theme" && v.is_string()) {
      s["osdTheme"] = v;
    } else if (channel == "osd-edit-fields") {
      s["osdFields"] = v;
    } else if (channel == "osd-edit-order" && v.is_array()) {
      s["osdOrder"] = v;
    }
  });
  vxshell::pushOsdConfig();
  return true;
}

// Withdraws an earlier refusal before the setup starts. The copy is taken inside the update, so
// the caller gets the settings exactly as this change left them.
json setupOsd(const json&) {
  AppSettings stored;
  updateSettings([&](AppSettings& s) {
    s["osdSetupDeclined"] = false;
    stored = s;
  });
  vxshell::startOsdSetup();
  return stored;
}

json osdSources(const json&) {
  loadNvml();
  initAdl();
  SensorSources found;
  found.nvml = !nvmlDeviceNames().empty();
  found.amd = amdAdapterSelected();
  found.mahm = readMahmCached();
  found.senseBroker = senseBrokerAlive();
  // The tests stop at the first that fails, so without a module for this CPU neither the driver
  // nor the task is looked up.
  found.pawnIoReady =
      !pawnIoModuleForCpu().empty() && isPawnIoInstalled() && schtaskPresentCached("VarnixOSD-Sensors");
  found.rtss = rtssPresent();
  found.fpsTask = schtaskPresentCached("VarnixOSD-FPS");
  return osdSourceNames(found, loadSettings());
}

json netStatRead(const json&) { return vxshell::readNetStats(); }

// Resets the running count for "alle", or when the given path is the game being counted. A reset
// does not touch the counters: it stores their present values as the baseline.
json netStatReset(const json& args) {
  bool all = false;
  std::string gamePath;
  if (!args.empty() && args[0].is_object()) {
    all = settingValue<bool>(args[0], "alle", false);
    gamePath = settingValue(args[0], "gamePath", "");
  }
  const std::string counted = netStatGamePath;
  bool reset = false;
  // The test for an empty path matters: when no game is being counted, a request without a path
  // would otherwise match it.
  if (all || (!counted.empty() && counted == gamePath)) {
    std::uint64_t in = 0, out = 0;
    bool active = false;
    if (readNetCounters(in, out, active)) {
      netStatBaseline.inBytes = in;
      netStatBaseline.outBytes = out;
    }
    reset = true;
  }
  return json{{"ok", true}, {"laufendeZaehlungZurueckgesetzt", reset}};
}

json toggleOsdChannel(const json&) {
  vxshell::toggleOsd();
  return true;
}

// Connects the channel names to the functions above. osdEdit stands without the plain wrapper
// because it needs the channel name as well as the arguments.
const ChannelRecord kChannels[] = {
    {52, "osd-preview", bool0, plain<osdPreview>},
    {61, "list-gpus", none, plain<listGpus>},
    {62, "osd-bounds", obj0, plain<osdBoundsChannel>},
    {63, "osd-edit-done", none, plain<osdEditDone>},
    {64, "osd-edit-", any0, osdEdit, ChannelRun::Inline, kOsdEditNames},  // prefix entry: the editor's edits
    {65, "setup-osd", none, plain<setupOsd>},
    {66, "osd-sources", none, plain<osdSources>},
    {76, "net-stat-read", none, plain<netStatRead>},
    {78, "net-stat-reset", none, plain<netStatReset>},
    {81, "toggle-osd", none, plain<toggleOsdChannel>},
};

}  // namespace
}  // namespace channels

// The span points into a static array, so it stays valid for the whole run.
std::span<const ChannelRecord> overlayChannels() { return channels::kChannels; }

}  // namespace vxshell
