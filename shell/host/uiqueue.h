// The UI thread's queue: tasks and window messages posted from any thread run on
// the UI thread in posting order. Windows are known by handles made of a table
// index and a generation, so a post to a destroyed window fails instead of
// touching freed memory. The main window's timers (ids 100 to 121) live in one
// table that any thread may arm or kill.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vxshell {

// 0 is no window. Low 32 bits: table index + 1; high 32 bits: generation.
using WindowHandle = std::uint64_t;

struct UiMessage {
  std::uint32_t id = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  // Text carried with the message (UTF-8). It belongs to the message and is
  // released with it, whether it is delivered or dropped.
  std::string text;
};

using WindowProcedure = std::function<void(WindowHandle, UiMessage&)>;

// Marks the calling thread as the UI thread and prepares its wake-up. Called once
// before any other function of this header (tests may call it again on the same
// thread).
void initUiThread();
bool onUiThread();

// UI thread only.
WindowHandle createWindowHandle(WindowProcedure procedure);
void destroyWindowHandle(WindowHandle window);

// Any thread.
bool windowHandleAlive(WindowHandle window);
// Queues the message for the window's procedure. False (and the message is
// released) when the window does not exist; a window destroyed before delivery
// never sees the message.
bool postWindowMessage(WindowHandle window, UiMessage message);
// Runs the task on the UI thread, in order with every other post.
void postUiTask(std::function<void()> task);

// UI thread, outside any task: runs what is queued now, in order, instead of on
// the loop's next turn (a web host calls it after a page message, so that an
// inline reply reaches the page within the same turn). Does nothing inside a
// task or window procedure.
void runQueuedUiWork();

// Runs the UI loop until quitUiLoop; returns its exit code. Tasks that throw are
// logged and skipped.
int runUiLoop();
// Any thread: ends runUiLoop with the code once the current task returns.
void quitUiLoop(int exitCode);

// Timers of the main window. Arming re-starts the period; a periodic timer
// fires until it is killed ("once" timers kill themselves in their handler).
void armTimer(int id, unsigned periodMs);  // any thread
void killTimer(int id);                    // any thread
bool timerArmed(int id);                   // any thread
// The function that every expiry calls on the UI thread (the main window's).
void setTimerDispatch(std::function<void(int id)> dispatch);

// Platform half (uiqueue_linux.cpp / uiqueue_win.cpp); used by uiqueue.cpp only.
namespace ui_os {
void init();
void wake();  // make the UI thread call drainUiQueue soon; any thread
int run();
void quit(int exitCode);  // UI thread
// (Re)start or stop the native timer for id; the native side calls
// fireTimer(id, generation) on every expiry. UI thread.
void schedule(int id, std::uint64_t generation, unsigned periodMs);
void cancel(int id);
}  // namespace ui_os

// Called by the platform half.
void drainUiQueue();
void fireTimer(int id, std::uint64_t generation);

}  // namespace vxshell
