#include "desktop/tray/trayicon.h"

#include <atomic>

#include "base/fileutil.h"
#include "host/appstate.h"
#include "host/uiqueue.h"
#include "base/streamlog.h"

namespace vxshell {

namespace {
std::atomic<bool> shown{false};
std::atomic<bool> updatePending{false};

// The longest prefix of the text with at most maxUnits UTF-16 units that ends
// on a character boundary.
std::string cutUtf16(const std::string& text, std::size_t maxUnits) {
  const std::wstring w = toWide(text);
  std::size_t units = 0;
  std::wstring out;
  for (const wchar_t c : w) {
    const std::size_t need = (static_cast<std::uint32_t>(c) >> 16) != 0 ? 2 : 1;
    if (units + need > maxUnits) break;
    // A high surrogate (UTF-16 wchar_t) must not be left alone at the end.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && units + 2 > maxUnits) break;
    units += need;
    out += c;
  }
  return toUtf8(out);
}
}  // namespace

std::string updateBalloonTitle(const std::string& version, bool restartCase) {
  const std::string suffix = restartCase ? " installiert" : " verfügbar";
  const std::string prefix = "Varnix ";
  // Cut the version so that the suffix stays visible.
  const std::size_t fixedUnits = toWide(prefix + suffix).size();
  const std::string v = fixedUnits >= 63 ? std::string() : cutUtf16(version, 63 - fixedUnits);
  return prefix + v + suffix;
}

std::string updateBalloonText(bool restartCase) {
  return restartCase ? "Ein Neustart aktiviert das Update. Hier klicken für das Neustart-Angebot."
                     : "Ein Update steht bereit. Hier klicken, um es anzuzeigen.";
}

void trayIconAdd() {
  if (shown.load()) return;
  shown.store(tray_os::add());
}

void trayIconRemove() {
  if (!shown.load()) return;
  tray_os::remove();
  shown.store(false);
}

bool trayIconVisible() { return shown.load(); }
bool updateBalloonPending() { return updatePending.load(); }
void setUpdateBalloonPending(bool pending) { updatePending.store(pending); }

void showTrayBalloon(const std::string& title, const std::string& text, BalloonIcon icon) {
  if (!onUiThread()) {
    postUiTask([title, text, icon] { showTrayBalloon(title, text, icon); });
    return;
  }
  if (!shown.load()) return;
  // The balloon on screen is no longer the update balloon: its click asks for
  // what this one is about.
  updatePending.store(false);
  tray_os::balloon(cutUtf16(title, 63), cutUtf16(text, 255), icon);
}

void showUpdateBalloon(const std::string& version, bool restartCase) {
  appendStreamLog(std::string("update: Tray-Balloon anzeigen (trayOn=") + (shown.load() ? "1" : "0") +
                  (restartCase ? ", Neustart-Fall" : ", Installer-Fall") + ")");
  if (!shown.load()) return;
  showTrayBalloon(updateBalloonTitle(version, restartCase), updateBalloonText(restartCase), BalloonIcon::Info);
  updatePending.store(true);
}

int showTrayMenu() { return tray_os::menu(); }

void trayNotify(std::int64_t event, int menuCommand) {
  UiMessage m;
  m.id = WM_SHELL_TRAY;
  m.wParam = static_cast<std::uint64_t>(menuCommand);
  m.lParam = event;
  postWindowMessage(mainWindow.load(), std::move(m));
}

}  // namespace vxshell
