// Test and benchmark helpers: running the UI loop for a while.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "host/appstate.h"
#include "host/uiqueue.h"

namespace vxshell {

namespace testutil {

// Runs the UI loop for about ms milliseconds.
inline void pumpUiLoop(int ms) {
  std::thread t([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    quitUiLoop(0);
  });
  runUiLoop();
  t.join();
}

// Runs the UI loop until the predicate holds (checked every 20 ms) or the time
// is up; returns the predicate's last answer.
inline bool pumpUiUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    pumpUiLoop(20);
  }
  return pred();
}

// Stands in for the main window while it lives: records the shell actions, the
// tray notifications and the page events posted to it. The creating thread becomes the UI thread;
// drain() delivers what is queued.
class MainWindowCapture {
 public:
  MainWindowCapture() {
    initUiThread();
    handle_ = createWindowHandle([this](WindowHandle, UiMessage& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (m.id == WM_SHELL_ACTION) actions_.push_back(static_cast<int>(m.wParam));
      if (m.id == WM_SHELL_TRAY) tray_.emplace_back(m.lParam, static_cast<int>(m.wParam));
      if (m.id == WM_SHELL_GAME_REFRESH) ++refreshes_;
      if (m.id == WM_SHELL_WEBMSG) {
        const nlohmann::json e = nlohmann::json::parse(m.text);
        events_.emplace_back(e.value("channel", std::string()), e.value("payload", nlohmann::json()));
      }
    });
    previous_ = mainWindow.exchange(handle_);
  }
  ~MainWindowCapture() {
    mainWindow.store(previous_);
    destroyWindowHandle(handle_);
  }
  MainWindowCapture(const MainWindowCapture&) = delete;
  MainWindowCapture& operator=(const MainWindowCapture&) = delete;

  void drain() { runQueuedUiWork(); }
  // The actions (their numbers) delivered so far, taken out.
  std::vector<int> takeActions() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(actions_, {});
  }
  // The tray notifications (event, menu command) delivered so far, taken out.
  std::vector<std::pair<std::int64_t, int>> takeTrayEvents() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(tray_, {});
  }
  // The game refreshes delivered so far, taken out.
  int takeRefreshes() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(refreshes_, 0);
  }
  // The events (channel, payload) delivered so far, taken out.
  std::vector<std::pair<std::string, nlohmann::json>> takeEvents() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  WindowHandle handle_ = 0;
  WindowHandle previous_ = 0;
  std::vector<int> actions_;
  std::vector<std::pair<std::int64_t, int>> tray_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  int refreshes_ = 0;
};

}  // namespace testutil

}  // namespace vxshell
