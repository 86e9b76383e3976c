// Secondary web windows on Win32: a popup of its own class (registered once per
// process, solid background brush), tool window, topmost and no-activate, with
// rounded corners, and a WebView2 controller only where the SDK is present.
// Without it the window shows no page and no navigation ever completes.
#include "host/webview/webwindow.h"

#include <windows.h>
#include <dwmapi.h>

#include <set>

#include "base/fileutil.h"
#include "host/ipcbridge.h"

#if __has_include(<WebView2.h>)
#include "host/webview/webwindow_webview2.inc"
#else

namespace vxshell {
namespace {

// Without the WebView2 SDK there is no web view.
class PageView {
 public:
  // Takes the same arguments as the real view, so that Win32WebWindow needs no case of its own for
  // a build without the SDK.
  PageView(HWND, const WebWindowSpec&, const PageSource&) {}
  bool exists() const { return false; }
  void post(const std::string&) {}
  void onNavigated(std::function<void(const NavigationResult&)>) {}
  // Calls done before returning, so a caller must not count on the answer coming later.
  void runScript(const std::string&, std::function<void(const std::optional<std::string>&)> done) {
    if (done) done(std::nullopt);
  }
  void reload() {}
  void resize(const RECT&) {}
  bool visible() const { return false; }
  void setVisible(bool) {}
};

}  // namespace
}  // namespace vxshell
#endif

namespace vxshell {

namespace {

// Declared ahead because registerClass() needs its address, while its body needs the complete
// Win32WebWindow.
LRESULT CALLBACK webWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Registers each class name once and remembers it. The background brush belongs to the class, so
// the first window of a name sets the colour for later ones; a different colour needs a different
// class name.
bool registerClass(const std::wstring& name, std::uint32_t background) {
  static std::set<std::wstring> registered;
  if (registered.count(name)) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = webWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  // RGB() puts red into the lowest byte, so 0xRRGGBB has to be taken apart: 0x1a2b3c becomes
  // 0x3c2b1a.
  wc.hbrBackground = CreateSolidBrush(RGB((background >> 16) & 0xff, (background >> 8) & 0xff, background & 0xff));
  wc.lpszClassName = name.c_str();
  // A name that the process has already registered counts as success; any other failure is not
  // remembered, so the next call tries again.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  registered.insert(name);
  return true;
}

// The right and bottom edges of a RECT lie just outside it, so a plain difference is the size:
// left 100 and right 500 give a width of 400.
ScreenRect toScreenRect(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

ScreenRect workAreaOf(HMONITOR monitor) {
  MONITORINFO mi{};
  // GetMonitorInfoW fails unless the size is filled in first. A failure or a null monitor gives an
  // all-zero rectangle.
  mi.cbSize = sizeof mi;
  if (!monitor || !GetMonitorInfoW(monitor, &mi)) return {};
  return toScreenRect(mi.rcWork);
}

// Takes over the window that createWebWindow() made and destroys it at the end. The window finds
// its way back to this object through GWLP_USERDATA.
class Win32WebWindow : public WebWindow {
 public:
  Win32WebWindow(HWND hwnd, const WebWindowSpec& spec) : hwnd_(hwnd), replyMessage_(spec.replyMessage) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const DWORD corner = 2;  // DWMWCP_ROUND
    // The result is ignored on purpose: a Windows version that does not know this attribute
    // returns an error and the corners stay square.
    DwmSetWindowAttribute(hwnd_, 33 /* DWMWA_WINDOW_CORNER_PREFERENCE */, &corner, sizeof corner);
    handle_ = createWindowHandle([this](WindowHandle, UiMessage& m) {
      // The text belongs to the message and is released with it in every case.
      if (m.id == replyMessage_) postToPage(m.text);
    });
    // The handle has to exist by now, as PageSource passes it on for the replies.
    view_ = std::make_unique<PageView>(hwnd_, spec, PageSource{handle_, replyMessage_});
  }
  // Texts are stopped first, then the view is closed while its window still exists. Clearing the
  // user data before DestroyWindow() keeps messages sent during destruction from reaching this
  // object.
  ~Win32WebWindow() override {
    destroyWindowHandle(handle_);
    view_.reset();
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }

  WindowHandle handle() const override { return handle_; }
  std::int64_t nativeId() const override { return reinterpret_cast<std::int64_t>(hwnd_); }
  bool hasView() const override { return view_->exists(); }
  void postToPage(const std::string& json) override { view_->post(json); }
  void onNavigationCompleted(std::function<void(const NavigationResult&)> callback) override {
    view_->onNavigated(std::move(callback));
  }
  void runScript(const std::string& script,
                 std::function<void(const std::optional<std::string>&)> done) override {
    view_->runScript(script, std::move(done));
  }
  void reload() override { view_->reload(); }

  ScreenRect viewBounds() const override {
    if (!view_->exists()) return {};
    // A client rectangle begins at 0,0, so only its size carries information.
    RECT r{};
    GetClientRect(hwnd_, &r);
    return toScreenRect(r);
  }
  bool viewVisible() const override { return view_->visible(); }
  void setViewVisible(bool visible) override { view_->setVisible(visible); }

  void place(const ScreenRect& r) override {
    // HWND_TOPMOST puts the window back above the others on each move. A changed size sends
    // WM_SIZE, through which onSize() fits the view.
    SetWindowPos(hwnd_, HWND_TOPMOST, r.x, r.y, r.width, r.height, SWP_NOACTIVATE);
  }
  void showWithoutActivation() override {
    // The zeros for position and size are ignored because of SWP_NOMOVE and SWP_NOSIZE. ShowWindow
    // with SW_SHOW would activate the window.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  void hide() override { ShowWindow(hwnd_, SW_HIDE); }
  bool visible() const override { return IsWindowVisible(hwnd_) != FALSE; }
  int dpi() const override {
    const UINT d = GetDpiForWindow(hwnd_);
    return d ? static_cast<int>(d) : 96;
  }
  ScreenRect workArea() const override { return workAreaOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY)); }

  // Called by webWindowProc() on WM_SIZE, so the view follows every size change, wherever it came
  // from.
  void onSize() {
    RECT r{};
    GetClientRect(hwnd_, &r);
    view_->resize(r);
  }

 private:
  HWND hwnd_ = nullptr;
  std::uint32_t replyMessage_ = 0;
  WindowHandle handle_ = 0;
  std::unique_ptr<PageView> view_;
};

LRESULT CALLBACK webWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive during CreateWindowExW, before the constructor has stored the
  // pointer, and again during destruction; those get the default handling.
  auto* self = reinterpret_cast<Win32WebWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_SIZE && self) {
    self->onSize();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec) {
  const std::wstring cls = toWide(spec.className.empty() ? std::string("VarnixWebWindow") : spec.className);
  if (!registerClass(cls, spec.background)) return nullptr;
  // WS_VISIBLE is left out, so the window starts hidden and appears only through
  // showWithoutActivation().
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, cls.c_str(),
                              toWide(spec.title).c_str(), WS_POPUP, spec.rect.x, spec.rect.y, spec.rect.width,
                              spec.rect.height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return nullptr;
  return std::make_unique<Win32WebWindow>(hwnd, spec);
}

int webWindowSystemDpi() {
  const UINT d = GetDpiForSystem();
  return d ? static_cast<int>(d) : 96;
}

ScreenRect primaryWorkArea() { return workAreaOf(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)); }

}  // namespace vxshell
