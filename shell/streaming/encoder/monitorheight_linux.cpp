// Monitor heights from GDK. GDK belongs to the UI thread: other threads ask it
// there and take "unknown" when it does not answer within a short time.
#include "streaming/encoder/monitorheight.h"

#include <gdk/gdk.h>

#include <chrono>
#include <future>
#include <memory>

#include "host/uiqueue.h"

namespace vxshell {

namespace {

int heightOnUiThread(int outputIdx) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* monitor = outputIdx >= 0 ? gdk_display_get_monitor(display, outputIdx) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!monitor) return 0;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // GDK counts in application pixels; the capture program sees device pixels.
  return geometry.height * gdk_monitor_get_scale_factor(monitor);
}

}  // namespace

int monitorHeight(int outputIdx) {
  if (onUiThread()) return heightOnUiThread(outputIdx);
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  postUiTask([answer, outputIdx] { answer->set_value(heightOnUiThread(outputIdx)); });
  if (result.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) return 0;
  return result.get();
}

}  // namespace vxshell
