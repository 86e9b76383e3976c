/*
 * Loads and stores the profile file as loose JSON and turns one profile into a typed InputMapping.
 * parse walks the profile's four lists and takes the keys through small typed readers; a reader
 * that meets a wrong type throws WrongType, which parseInputProfile catches and answers with
 * nothing, so a half-read mapping never gets out. linkedProfileFor goes from game path to profile
 * name to raw profile, which still has to pass through parseInputProfile before the mapping can
 * use it.
 */
#include "games/input/profiles.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/fileutil.h"

namespace vxshell {

using nlohmann::json;

namespace {

// A key of the wrong JSON type makes the whole profile unusable.
struct WrongType {};

// Changes ASCII letters only, whatever the locale: 12ab becomes 12AB. Device ids are later
// compared as exact text, so both sides need the same case.
std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A boolean counts as a number, true as 1.0; a present null or string throws, and only an absent
// key gives the fallback.
double number(const json& entry, const char* key, double fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (!it->is_number()) throw WrongType{};
  return it->get<double>();
}

// An integer key: a fraction is truncated; out-of-range values saturate before
// the low 16 bits are kept.
std::int64_t integer(const json& entry, const char* key, std::int64_t fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  // The parser keeps a non-negative integer as unsigned, so 65537 is already cut to 1 here; a
  // negative one passes whole and is cut by low16.
  if (it->is_number_integer()) return it->is_number_unsigned() ? static_cast<std::int64_t>(it->get<std::uint64_t>() & 0xFFFF)
                                                               : it->get<std::int64_t>();
  if (!it->is_number()) throw WrongType{};
  const double d = std::trunc(it->get<double>());
  // The cast below would be undefined outside the int64 range, so such a number gives 0; the
  // negated form also catches NaN.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<std::int64_t>(d);
}

// Goes through unsigned so that a negative number wraps: -1 gives 65535.
std::uint16_t low16(std::int64_t v) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFF); }

bool boolean(const json& entry, const char* key, bool fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_boolean()) throw WrongType{};
  return it->get<bool>();
}

std::string text(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return {};
  if (!it->is_string()) throw WrongType{};
  return it->get<std::string>();
}

void readDeviceIds(const json& entry, std::string& vid, std::string& pid) {
  vid = upperAscii(text(entry, "vid"));
  pid = upperAscii(text(entry, "pid"));
}

// A list key: absent or null is empty; anything but an array is the wrong type.
const json& list(const json& profile, const char* key) {
  // Static because the caller gets a reference and iterates over it after the return.
  static const json empty = json::array();
  const auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return empty;
  if (!it->is_array()) throw WrongType{};
  return *it;
}

void needObject(const json& entry) {
  if (!entry.is_object()) throw WrongType{};
}

InputMapping parse(const json& profile) {
  InputMapping m;
  // A device that is missing or no object leaves both ids empty, but an id of the wrong type
  // inside it still throws.
  if (const auto dev = profile.find("device"); dev != profile.end() && dev->is_object()) {
    m.vid = upperAscii(text(*dev, "vid"));
    m.pid = upperAscii(text(*dev, "pid"));
  }
  for (const json& e : list(profile, "axes")) {
    needObject(e);
    AxisMapping a;
    a.usagePage = low16(integer(e, "usagePage", 1));
    a.usage = low16(integer(e, "usage", 0));
    a.target = padControlId(text(e, "target"));
    a.deadzone = number(e, "deadzone", 0);
    a.curve = number(e, "curve", 1);
    a.invert = boolean(e, "invert", false);
    // A min or max of the wrong type does not fail the profile, unlike the other keys. The range
    // counts only when both are numbers and differ; otherwise 0 to 1 stays with hasRange false. A
    // reversed pair such as 1 and 0 is accepted.
    const auto lo = e.find("min"), hi = e.find("max");
    if (lo != e.end() && hi != e.end() && lo->is_number() && hi->is_number() &&
        lo->get<double>() != hi->get<double>()) {
      a.min = lo->get<double>();
      a.max = hi->get<double>();
      a.hasRange = true;
    }
    readDeviceIds(e, a.vid, a.pid);
    // Tested after all keys are read, so a wrong type fails the whole profile even in an entry
    // that would be dropped here.
    if (a.target != 0 && a.usage != 0) m.axes.push_back(std::move(a));
  }
  for (const json& e : list(profile, "buttons")) {
    needObject(e);
    ButtonMapping b;
    b.usage = low16(integer(e, "usage", 0));
    b.target = padControlId(text(e, "target"));
    readDeviceIds(e, b.vid, b.pid);
    if (b.target != 0 && b.usage != 0) m.buttons.push_back(std::move(b));
  }
  for (const json& e : list(profile, "axisToButton")) {
    needObject(e);
    AxisToButtonMapping a;
    a.usagePage = low16(integer(e, "usagePage", 1));
    a.usage = low16(integer(e, "usage", 0));
    a.threshold = number(e, "threshold", 0.7);
    a.target = padControlId(text(e, "target"));
    readDeviceIds(e, a.vid, a.pid);
    if (a.target != 0 && a.usage != 0) m.axisToButton.push_back(std::move(a));
  }
  for (const json& e : list(profile, "buttonToAxis")) {
    needObject(e);
    ButtonToAxisMapping b;
    b.usage = low16(integer(e, "usage", 0));
    b.target = padControlId(text(e, "target"));
    b.value = number(e, "value", 1.0);
    readDeviceIds(e, b.vid, b.pid);
    if (b.target != 0 && b.usage != 0) m.buttonToAxis.push_back(std::move(b));
  }
  return m;
}

}  // namespace

std::string inputProfilesPath() { return joinPath(appDataDir(), "input-profiles.json"); }

InputProfiles loadInputProfiles() {
  // The last argument turns exceptions off: broken text gives a discarded value, which is no
  // object and so falls to the default.
  json parsed = json::parse(readTextFile(inputProfilesPath()), nullptr, false);
  if (parsed.is_object()) return parsed;
  return json{{"profiles", json::object()}, {"gameLinks", json::object()}, {"defaultProfile", nullptr}};
}

bool saveInputProfiles(const json& profiles) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return writeFile(inputProfilesPath(), profiles.dump(2, ' ', false, json::error_handler_t::replace));
}

std::optional<InputMapping> parseInputProfile(const json& profile) {
  if (!profile.is_object()) return std::nullopt;
  try {
    return parse(profile);
  } catch (const WrongType&) {
    return std::nullopt;
  }
}

json linkedProfileFor(const std::string& gamePath) {
  const json profiles = loadInputProfiles();
  std::string name;
  if (const auto links = profiles.find("gameLinks"); links != profiles.end() && links->is_object()) {
    if (const auto it = links->find(gamePath); it != links->end() && it->is_string()) name = it->get<std::string>();
  }
  // No link, a link that is no string and an empty name all end here with JSON null.
  if (name.empty()) return nullptr;
  if (const auto all = profiles.find("profiles"); all != profiles.end() && all->is_object()) {
    if (const auto it = all->find(name); it != all->end()) return *it;
  }
  return nullptr;
}

}  // namespace vxshell
