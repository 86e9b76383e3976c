/*
 * Converts the main window's geometry between device pixels and the stored 96-DPI units, in both
 * directions, and logs what happened. Saving goes from the platform's placement through
 * windowStateObject and windowStateText to the disk; reading turns the text back into a
 * StartGeometry for the given DPI and falls back to defaults where values are unusable. Both
 * directions scale with mulDiv. The global mainWindowShown must be true before a save writes
 * anything, so a run that never showed its window leaves the stored state as it was.
 */
#include "desktop/windowstate.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "host/appstate.h"
#include "base/streamlog.h"

namespace vxshell {

std::string windowStateFilePath() { return joinPath(appDataDir(), "window-state.json"); }

// The product is formed in 64 bits, so it cannot overflow before the division. Rounding works on
// magnitudes by adding half the divisor, and the sign is put back last: 1001 * 96 / 120 gives
// (96096 + 60) / 120 = 801.
int mulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const std::int64_t n = static_cast<std::int64_t>(a) * b;
  const std::int64_t d = c;
  const bool negative = (n < 0) != (d < 0);
  const std::int64_t an = n < 0 ? -n : n, ad = d < 0 ? -d : d;
  const std::int64_t q = (an + ad / 2) / ad;
  return static_cast<int>(negative ? -q : q);
}

nlohmann::json windowStateObject(const WindowPlacement& p) {
  const int dpi = p.dpi == 0 ? 96 : static_cast<int>(p.dpi);
  // A minimized window counts as maximized when flag bit 2 says it will return to that state.
  const bool maximized = p.showCmd == 3 || (p.showCmd == 2 && (p.flags & 2u));
  nlohmann::json j = nlohmann::json::object();
  j["height"] = mulDiv(p.bottom - p.top, 96, dpi);
  j["maximized"] = maximized;
  j["width"] = mulDiv(p.right - p.left, 96, dpi);
  j["x"] = mulDiv(p.left, 96, dpi);
  j["y"] = mulDiv(p.top, 96, dpi);
  return j;
}

std::string windowStateText(const nlohmann::json& state) {
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void saveWindowStateFrom(const std::optional<WindowPlacement>& placement, std::string_view reason) {
  const std::string tag(reason);
  // Tested before the placement, so a missing placement is logged here too.
  if (!mainWindowShown) {
    appendStreamLog("fensterzustand NICHT gespeichert (" + tag + "): Fenster in dieser Sitzung nie gezeigt");
    return;
  }
  if (!placement) return;
  const nlohmann::json state = windowStateObject(*placement);
  const bool ok = writeFile(windowStateFilePath(), windowStateText(state));
  appendStreamLog("fensterzustand gespeichert (" + tag + "): max=" + (state["maximized"].get<bool>() ? "1" : "0") +
                  " showCmd=" + std::to_string(placement->showCmd) + " sichtbar=" + (placement->visible ? "1" : "0") +
                  (ok ? "" : " SCHREIBFEHLER"));
}

void saveWindowState(NativeWindow window, std::string_view reason) {
  if (!mainWindowShown) {
    saveWindowStateFrom(std::nullopt, reason);
    return;
  }
  saveWindowStateFrom(readWindowPlacement(window), reason);
}

using nlohmann::json;

StartGeometry readStartGeometry(const std::string& text, int dpi,
                                const std::function<bool(int, int, int, int)>& onSomeMonitor) {
  StartGeometry g;
  // Without exceptions, broken text yields a discarded value; that and any non-object become an
  // empty object, so the lookups below give defaults.
  json state = json::parse(text, nullptr, false);
  const bool parsed = state.is_object();
  if (!parsed) state = json::object();
  auto num = [&](const char* key, int def) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_number()) return def;
    return it->is_number_float() ? static_cast<int>(it->get<double>()) : static_cast<int>(it->get<long long>());
  };
  auto it = state.find("maximized");
  g.maximized = it != state.end() && it->is_boolean() && it->get<bool>();
  const int w = num("width", 900), h = num("height", 600), x = num("x", -1), y = num("y", -1);
  if (text.empty()) {
    g.logLine = "fensterzustand geladen: DATEI FEHLT/UNLESBAR";
  } else if (!parsed) {
    g.logLine = "fensterzustand geladen: NICHT PARSEBAR (" + std::to_string(text.size()) + " Bytes)";
  } else {
    g.logLine = "fensterzustand geladen: max=" + std::string(g.maximized ? "1" : "0") + " " + std::to_string(w) + "x" +
                std::to_string(h) + "@" + std::to_string(x) + "," + std::to_string(y);
  }
  if (dpi == 0) dpi = 96;
  // 900 stored units at 144 DPI become 900 * 144 / 96 = 1350 pixels. The log line above was built
  // first and shows the stored units.
  g.width = mulDiv(w, dpi, 96);
  g.height = mulDiv(h, dpi, 96);
  // -1 is both the default and a possible stored coordinate, so presence is checked apart from the
  // value.
  const bool hasX = state.contains("x") && state["x"].is_number();
  const bool hasY = state.contains("y") && state["y"].is_number();
  if (hasX && hasY) {
    const int sx = mulDiv(x, dpi, 96), sy = mulDiv(y, dpi, 96);
    if (onSomeMonitor && onSomeMonitor(sx, sy, g.width, g.height)) {
      g.hasPosition = true;
      g.x = sx;
      g.y = sy;
    }
  }
  return g;
}

}  // namespace vxshell
