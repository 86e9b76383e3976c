// The tray icon with its menu ("Öffnen", "Beenden") and balloons. Linux: a
// StatusNotifierItem with desktop notifications over D-Bus; without a tray host
// or session bus there is no icon. Windows: Shell_NotifyIconW. UI thread only.
#pragma once

#include <cstdint>
#include <string>

namespace vxshell {

void trayIconAdd();
void trayIconRemove();
bool trayIconVisible();  // added successfully and not removed since

// The balloon of an update notice (the version and whether a restart activates
// it; else an installer update is offered).
void showUpdateBalloon(const std::string& version, bool restartCase);
// The last balloon shown was an update balloon (a click delivers the notice).
bool updateBalloonPending();
void setUpdateBalloonPending(bool pending);

// The tray notifications (the low word of WM_SHELL_TRAY's lParam): left and
// right button up, a balloon click, and a command of a menu that the tray host
// showed itself (Linux; the command, 1 "Öffnen" or 2 "Beenden", in wParam).
constexpr std::int64_t kTrayEventLeftUp = 0x0202;
constexpr std::int64_t kTrayEventRightUp = 0x0205;
constexpr std::int64_t kTrayEventBalloonClick = 0x0405;
constexpr std::int64_t kTrayEventMenuCommand = 0x0111;
// The platform halves report their notifications here: posted to the main
// window as WM_SHELL_TRAY. Any thread.
void trayNotify(std::int64_t event, int menuCommand = 0);
// Shows the menu at the cursor; 0 nothing chosen, 1 "Öffnen", 2 "Beenden".
// (Linux: the tray host shows the menu itself; this returns 0.)
int showTrayMenu();

// Texts of the update balloon; the title is cut to 63 UTF-16 units, the text to 255.
std::string updateBalloonTitle(const std::string& version, bool restartCase);
std::string updateBalloonText(bool restartCase);

namespace tray_os {
bool add();
void remove();
bool balloon(const std::string& title, const std::string& text);
int menu();
}  // namespace tray_os

}  // namespace vxshell
