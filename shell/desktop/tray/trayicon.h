// The tray icon with its menu ("Öffnen", "Beenden") and balloons. Linux: a
// StatusNotifierItem with desktop notifications over D-Bus; without a tray host
// or session bus there is no icon. Windows: Shell_NotifyIconW. UI thread only,
// except showTrayBalloon and the notifications.
#pragma once

#include <cstdint>
#include <string>

namespace vxshell {

void trayIconAdd();
void trayIconRemove();
bool trayIconVisible();  // added successfully and not removed since

// The icon a balloon shows beside its text. Linux: the notification's icon
// ("dialog-information", "dialog-warning"), normal urgency for both.
enum class BalloonIcon { Info, Warning };

// A balloon on the tray icon: title (cut to 63 UTF-16 units) and text (cut to
// 255). Nothing when the icon is not shown. A balloon replaces the one before.
//
// Any thread: called off the UI thread, the balloon is posted to the UI thread
// (host/uiqueue.h postUiTask) and shown there in posting order, so a worker such
// as the network phase calls it directly, e.g.
//   if (trayIconVisible()) showTrayBalloon(title, text, BalloonIcon::Warning);
// A click on any balloon but the update balloon reaches the main window as
// kTrayEventBalloonClick, which shows the window and pushes
// "show-forward-help" (app/window.cpp handleTrayEvent).
void showTrayBalloon(const std::string& title, const std::string& text, BalloonIcon icon);

// The balloon of an update notice (the version and whether a restart activates
// it; else an installer update is offered). UI thread.
void showUpdateBalloon(const std::string& version, bool restartCase);
// The last balloon shown was an update balloon (a click delivers the notice);
// any other balloon clears it.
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
bool balloon(const std::string& title, const std::string& text, BalloonIcon icon);  // UI thread
int menu();
}  // namespace tray_os

}  // namespace vxshell
