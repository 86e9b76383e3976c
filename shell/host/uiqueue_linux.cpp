// UI loop on the GLib main context of the UI thread.
#include "host/uiqueue.h"

#include <glib.h>

#include <map>

namespace vxshell {

namespace {

GMainLoop* g_loop = nullptr;
int g_exitCode = 0;

struct TimerSource {
  guint sourceId = 0;
};
std::map<int, TimerSource> g_sources;  // UI thread only

struct TimerTag {
  int id;
  std::uint64_t generation;
};

gboolean onWake(gpointer) {
  drainUiQueue();
  return G_SOURCE_REMOVE;
}

gboolean onTimer(gpointer data) {
  auto* tag = static_cast<TimerTag*>(data);
  fireTimer(tag->id, tag->generation);
  return G_SOURCE_CONTINUE;
}

void freeTag(gpointer data) { delete static_cast<TimerTag*>(data); }

}  // namespace

namespace ui_os {

void init() {
  if (!g_loop) g_loop = g_main_loop_new(nullptr, FALSE);
}

void wake() {
  // g_idle_add_full is safe from any thread; one wake-up per batch.
  g_idle_add_full(G_PRIORITY_DEFAULT, onWake, nullptr, nullptr);
}

int run() {
  init();
  g_exitCode = 0;
  g_main_loop_run(g_loop);
  return g_exitCode;
}

void quit(int exitCode) {
  g_exitCode = exitCode;
  if (g_loop) g_main_loop_quit(g_loop);
}

void schedule(int id, std::uint64_t generation, unsigned periodMs) {
  cancel(id);
  auto* tag = new TimerTag{id, generation};
  g_sources[id].sourceId = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, onTimer, tag, freeTag);
}

void cancel(int id) {
  auto it = g_sources.find(id);
  if (it == g_sources.end()) return;
  if (it->second.sourceId) g_source_remove(it->second.sourceId);
  g_sources.erase(it);
}

}  // namespace ui_os

}  // namespace vxshell
