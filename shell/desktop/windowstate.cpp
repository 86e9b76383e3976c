#include "desktop/windowstate.h"

#include <cstdint>

#include "base/fileutil.h"
#include "desktop/integration.h"
#include "base/streamlog.h"

std::string windowStateFilePath() { return joinPath(appDataDir(), "window-state.json"); }

int windowStateMulDiv(int a, int b, int c) {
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
  const bool maximized = p.showCmd == 3 || (p.showCmd == 2 && (p.flags & 2u));
  nlohmann::json j = nlohmann::json::object();
  j["height"] = windowStateMulDiv(p.bottom - p.top, 96, dpi);
  j["maximized"] = maximized;
  j["width"] = windowStateMulDiv(p.right - p.left, 96, dpi);
  j["x"] = windowStateMulDiv(p.left, 96, dpi);
  j["y"] = windowStateMulDiv(p.top, 96, dpi);
  return j;
}

std::string windowStateText(const nlohmann::json& state) {
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void saveWindowStateFrom(const std::optional<WindowPlacement>& placement, std::string_view reason) {
  const std::string tag(reason);
  if (!integrationHooks().mainWindowShown()) {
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
  if (!integrationHooks().mainWindowShown()) {
    saveWindowStateFrom(std::nullopt, reason);
    return;
  }
  saveWindowStateFrom(readWindowPlacement(window), reason);
}

namespace {
// An integer value of the object, or nullopt when absent or of another type.
std::optional<int> intKey(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const std::int64_t v = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        it->get<std::uint64_t>(), 1u << 30))
                                                  : it->get<std::int64_t>();
  if (v > (1 << 30) || v < -(1 << 30)) return std::nullopt;
  return static_cast<int>(v);
}
}  // namespace

StartWindowState parseWindowState(const std::string& text, std::string* logLine) {
  StartWindowState st;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  const bool isObject = j.is_object();
  if (!isObject) j = nlohmann::json::object();
  if (auto v = intKey(j, "width")) st.width = *v;
  if (auto v = intKey(j, "height")) st.height = *v;
  auto x = intKey(j, "x");
  auto y = intKey(j, "y");
  if (x && y) {
    st.hasPosition = true;
    st.x = *x;
    st.y = *y;
  }
  auto m = j.find("maximized");
  st.maximized = m != j.end() && m->is_boolean() && m->get<bool>();
  if (logLine) {
    if (text.empty()) {
      *logLine = "DATEI FEHLT/UNLESBAR";
    } else if (!isObject) {
      *logLine = "NICHT PARSEBAR (" + std::to_string(text.size()) + " Bytes)";
    } else {
      *logLine = std::string("max=") + (st.maximized ? "1" : "0") + " " + std::to_string(st.width) + "x" +
                 std::to_string(st.height) + "@" + std::to_string(x.value_or(-1)) + "," +
                 std::to_string(y.value_or(-1));
    }
  }
  return st;
}

StartWindowState readWindowStateForStart() {
  std::string line;
  StartWindowState st = parseWindowState(readTextFile(windowStateFilePath()), &line);
  appendStreamLog("fensterzustand geladen: " + line);
  return st;
}
