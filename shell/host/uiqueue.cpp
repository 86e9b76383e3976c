/*
 * Runs tasks and window messages from any thread on the UI thread. A post appends an item to one
 * shared queue and wakes the platform loop, which calls drainUiQueue to take the whole queue as a
 * batch and run it in order. Windows are table slots whose generation is checked both when a
 * message is posted and when it is delivered. Timers use the same idea: arming or killing one
 * changes its generation, and fireTimer ignores an expiry that carries an old one. g_mutex guards
 * the shared tables but is not held while tasks, procedures or timer handlers run, so these may
 * call back into the queue.
 */
#include "host/uiqueue.h"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/streamlog.h"

namespace vxshell {

namespace {

// An entry of the window table. Entries are reused but not removed, and the generation tells a new
// window's handle from those of earlier windows in the same slot.
struct Slot {
  std::uint32_t generation = 1;
  bool alive = false;
  WindowProcedure procedure;
};

struct Item {
  WindowHandle window = 0;  // 0: a task
  UiMessage message;
  std::function<void()> task;
};

std::mutex g_mutex;  // guards every record below
std::vector<Slot> g_slots;
std::vector<std::uint32_t> g_freeSlots;
std::deque<Item> g_queue;
// True from the first post until the next drain, so that several posts cause a single wake-up.
bool g_wakePending = false;
// Matches no thread until initUiThread has run, so onUiThread is false before that.
std::thread::id g_uiThread;

struct TimerState {
  bool armed = false;
  unsigned periodMs = 0;
  std::uint64_t generation = 0;
};
std::map<int, TimerState> g_timers;
std::function<void(int)> g_timerDispatch;

std::uint32_t indexOf(WindowHandle w) { return static_cast<std::uint32_t>(w & 0xffffffffu); }
std::uint32_t generationOf(WindowHandle w) { return static_cast<std::uint32_t>(w >> 32); }

// Caller holds g_mutex.
Slot* liveSlot(WindowHandle w) {
  const std::uint32_t index = indexOf(w);
  // Index 0 is the "no window" handle; table positions are stored plus one.
  if (index == 0 || index > g_slots.size()) return nullptr;
  Slot& s = g_slots[index - 1];
  if (!s.alive || s.generation != generationOf(w)) return nullptr;
  return &s;
}

void enqueue(Item item) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.push_back(std::move(item));
    if (!g_wakePending) {
      g_wakePending = true;
      wake = true;
    }
  }
  // Called after the lock is released, so the UI thread does not wake up just to wait for g_mutex.
  if (wake) ui_os::wake();
}

// Stops exceptions here so that the rest of the batch still runs and none reaches the platform's
// loop.
void runGuarded(const char* what, const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    appendStreamLog(std::string("ui: Ausnahme in ") + what + ": " + e.what());
  } catch (...) {
    appendStreamLog(std::string("ui: Ausnahme in ") + what);
  }
}

}  // namespace

void initUiThread() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_uiThread = std::this_thread::get_id();
  }
  ui_os::init();
}

bool onUiThread() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_uiThread == std::this_thread::get_id();
}

WindowHandle createWindowHandle(WindowProcedure procedure) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::uint32_t index;
  if (!g_freeSlots.empty()) {
    index = g_freeSlots.back();
    g_freeSlots.pop_back();
  } else {
    g_slots.emplace_back();
    index = static_cast<std::uint32_t>(g_slots.size());
  }
  Slot& s = g_slots[index - 1];
  s.alive = true;
  s.procedure = std::move(procedure);
  // The first window gets index 1 and generation 1, so its handle is 0x100000001. Once it is
  // destroyed, the next window in that slot gets 0x200000001.
  return (static_cast<WindowHandle>(s.generation) << 32) | index;
}

void destroyWindowHandle(WindowHandle window) {
  WindowProcedure old;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Slot* s = liveSlot(window);
    if (!s) return;
    s->alive = false;
    // The new generation makes old handles to this slot invalid; on overflow it skips 0 and goes
    // on at 1.
    if (++s->generation == 0) s->generation = 1;
    old = std::move(s->procedure);
    s->procedure = nullptr;
    g_freeSlots.push_back(indexOf(window));
  }
  // `old` (and whatever it captured) is released outside the lock.
}

bool windowHandleAlive(WindowHandle window) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return liveSlot(window) != nullptr;
}

bool postWindowMessage(WindowHandle window, UiMessage message) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An early answer for the caller only. The window can still be destroyed before or after the
    // item is queued, so drainUiQueue checks again.
    if (!liveSlot(window)) return false;
  }
  Item item;
  item.window = window;
  item.message = std::move(message);
  enqueue(std::move(item));
  return true;
}

void postUiTask(std::function<void()> task) {
  if (!task) return;
  Item item;
  item.task = std::move(task);
  enqueue(std::move(item));
}

namespace {
int g_drainDepth = 0;  // UI thread only
}  // namespace

void runQueuedUiWork() {
  // Inside a batch, running later posts first would break their order.
  if (onUiThread() && g_drainDepth == 0) drainUiQueue();
}

void drainUiQueue() {
  ++g_drainDepth;
  struct Depth {
    ~Depth() { --g_drainDepth; }
  } depth;
  std::deque<Item> batch;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    batch.swap(g_queue);
    // Cleared under the same lock as the swap: a post after this point finds the flag down and
    // asks for a new wake-up, so no item is left without one. Work posted by the batch itself
    // waits for the next drain.
    g_wakePending = false;
  }
  for (Item& item : batch) {
    if (item.window == 0) {
      runGuarded("UI-Aufgabe", item.task);
      continue;
    }
    WindowProcedure procedure;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      Slot* s = liveSlot(item.window);
      if (!s) continue;  // destroyed after the post: dropped, text released
      // A copy, so that a procedure may destroy its own window while it runs.
      procedure = s->procedure;
    }
    if (procedure) runGuarded("Fensterprozedur", [&] { procedure(item.window, item.message); });
  }
}

int runUiLoop() { return ui_os::run(); }

void quitUiLoop(int exitCode) {
  if (onUiThread()) {
    ui_os::quit(exitCode);
  } else {
    // Queued like other work, so posts made earlier by the same thread run before the loop is told
    // to end.
    postUiTask([exitCode] { ui_os::quit(exitCode); });
  }
}

namespace {
// Marks the timer armed with its period; returns its new generation.
std::uint64_t markArmed(int id, unsigned periodMs) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TimerState& t = g_timers[id];
  t.armed = true;
  t.periodMs = periodMs;
  // An unknown id gets a new entry with generation 0, so its first arming returns 1.
  return ++t.generation;
}
void armOnUi(int id, unsigned periodMs) {
  ui_os::schedule(id, markArmed(id, periodMs), periodMs);
}
void killOnUi(int id) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    TimerState& t = g_timers[id];
    t.armed = false;
    // An expiry already on its way now carries an outdated generation, and fireTimer drops it.
    ++t.generation;
  }
  ui_os::cancel(id);
}
}  // namespace

void armTimer(int id, unsigned periodMs) {
  if (periodMs == 0) periodMs = 1;
  if (onUiThread()) {
    armOnUi(id, periodMs);
    return;
  }
  // The state is visible to every thread at once; the native timer follows on
  // the UI thread. The generation keeps a later kill from being undone.
  const std::uint64_t generation = markArmed(id, periodMs);
  postUiTask([id, generation, periodMs] {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_timers[id].generation != generation) return;  // re-armed or killed since
    }
    ui_os::schedule(id, generation, periodMs);
  });
}

void killTimer(int id) {
  if (onUiThread()) {
    killOnUi(id);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    TimerState& t = g_timers[id];
    t.armed = false;
    ++t.generation;
  }
  postUiTask([id] {
    bool armed;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      armed = g_timers[id].armed;
    }
    // If the timer was armed again after the kill, that arming sets the native timer, and
    // cancelling here would stop it.
    if (!armed) ui_os::cancel(id);
  });
}

bool timerArmed(int id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_timers.find(id);
  return it != g_timers.end() && it->second.armed;
}

void setTimerDispatch(std::function<void(int)> dispatch) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timerDispatch = std::move(dispatch);
}

void fireTimer(int id, std::uint64_t generation) {
  std::function<void(int)> dispatch;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_timers.find(id);
    // Drops an expiry of a timer that was killed or re-armed after its native timer was set.
    if (it == g_timers.end() || !it->second.armed || it->second.generation != generation) return;
    dispatch = g_timerDispatch;
  }
  // Runs without the lock, because a handler may call killTimer or armTimer, which take g_mutex
  // themselves.
  if (dispatch) runGuarded("Zeitgeber", [&] { dispatch(id); });
}

}  // namespace vxshell
