// The door popup: a small window above the game that asks the host whether a
// waiting viewer may watch. It is made hidden on the first pending request and
// never destroyed; it shows doorman.html, which receives the pending requests
// and answers with "doorman-decide" through the bridge. It is shown at the top
// centre only once its page has loaded and never takes the keyboard focus.
#include "streaming/admission/doorpopup.h"

#include "base/streamlog.h"
#include "host/appstate.h"
#include "streaming/streaming.h"

namespace vxshell {

std::atomic<WindowHandle> doorPopupWindow{0};

namespace {

constexpr int kWidth = 360;
constexpr int kCreatedHeight = 220;
constexpr int kOneRequestHeight = 183;
constexpr int kMoreRequestsHeight = 205;
constexpr int kEdge = 16;
constexpr std::uint32_t kBackground = 0x0f0f0f;

// Measures the card once the page is there; the answer goes to the stream log.
constexpr const char* kCardProbe =
    "(function(){var c=document.getElementById('card');return c?(c.getBoundingClientRect().height+'px/'+"
    "document.body.innerHTML.length):'KEINE KARTE';})()";

// UI thread. Never destroyed: the popup ends with the process.
WebWindow* g_door = nullptr;
bool g_pageReady = false;           // a navigation of the page completed; never cleared

void onDoorNavigationCompleted(const NavigationResult& result) {
  const bool view = g_door && g_door->hasView();
  const ScreenRect bounds = view ? g_door->viewBounds() : ScreenRect{};
  appendStreamLog("doorman: nav ok=" + std::string(result.ok ? "1" : "0") + " err=" +
                  std::to_string(result.errorStatus) + " bounds=" + std::to_string(bounds.width) + "x" +
                  std::to_string(bounds.height) + " sichtbar=" + (view && g_door->viewVisible() ? "1" : "0") +
                  " dir=" + appDir);
  if (view) {
    g_door->runScript(kCardProbe, [](const std::optional<std::string>& card) {
      appendStreamLog("doorman: karte=" + (card ? *card : std::string("?")));
    });
  }
  g_pageReady = true;
  // Requests that came while the page loaded are pushed, and the popup placed, now.
  postWindowMessage(mainWindow.load(), UiMessage{WM_SHELL_DOORMAN, 0, 0, {}});
}

}  // namespace

int doorScaled(int dip, int dpi) {
  if (dpi <= 0) dpi = 96;
  return static_cast<int>((static_cast<long long>(dip) * dpi + 48) / 96);
}

ScreenRect doorCreationRect(const ScreenRect& workArea, int dpi) {
  const int width = doorScaled(kWidth, dpi);
  const int height = doorScaled(kCreatedHeight, dpi);
  return {workArea.x + workArea.width - width - kEdge, workArea.y + kEdge, width, height};
}

ScreenRect doorPlacement(const ScreenRect& workArea, int dpi, std::size_t pending) {
  const int width = doorScaled(kWidth, dpi);
  const int height = doorScaled(pending == 1 ? kOneRequestHeight : kMoreRequestsHeight, dpi);
  return {workArea.x + (workArea.width - width) / 2, workArea.y + kEdge, width, height};
}

WebWindow* doorWindow() { return g_door; }

void createDoorWindow() {
  if (g_door) return;
  WebWindowSpec spec;
  spec.className = "VarnixDoor";
  spec.title = "Varnix";
  spec.rect = doorCreationRect(primaryWorkArea(), webWindowSystemDpi());
  spec.background = kBackground;
  spec.page = "doorman.html";
  spec.replyMessage = WM_SHELL_DOORMSG;
  g_door = createWebWindow(spec).release();
  if (!g_door) return;  // the next request tries again
  // No navigation completes before the UI loop's next turn.
  g_door->onNavigationCompleted(onDoorNavigationCompleted);
  doorPopupWindow = g_door->handle();
}

void postDoorMessage(const std::string& json) {
  // The popup hands the text to its page, or drops it while it has none.
  postWindowMessage(doorPopupWindow.load(), UiMessage{WM_SHELL_DOORMSG, 0, 0, json});
}

void placeDoorWindow(std::size_t pending) {
  if (!g_door) return;
  if (pending == 0) {
    if (g_door->hasView()) g_door->setViewVisible(false);
    g_door->hide();
    return;
  }
  if (!g_pageReady) return;  // the completed navigation brings the placement back
  g_door->place(doorPlacement(g_door->workArea(), g_door->dpi(), pending));
  g_door->showWithoutActivation();
  if (g_door->hasView()) g_door->setViewVisible(true);
}

}  // namespace vxshell
