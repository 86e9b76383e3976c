// Test helper (Linux): a private session bus (dbus-daemon) and a stand-in that
// owns the tray host's and the notification server's names on it, recording
// what the shell registers and notifies.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil_x11.h"

namespace vxshell {

namespace testutil {

// dbus-daemon --session for the test; address() is empty when it did not start.
class PrivateSessionBus {
 public:
  // Blocks until the daemon has printed its address to the pipe's write end, whose number the
  // child inherits: with fds {5, 6} it gets --print-address=6. The newline ends the address.
  PrivateSessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])});
    // Without this close the read below would see no end of file when dbus-daemon fails to start,
    // and would block for good. With it the loop ends and address_ stays empty.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~PrivateSessionBus() { stopProcess(pid_); }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The order of the two interfaces matters: start() takes the watcher as interfaces[0] and the
// notification server as interfaces[1].
const char* kStandInXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A D-Bus peer with a thread, main context and connection of its own. m guards `names` and the
// three lists, which the callbacks fill on that thread while waitForNotifications reads from
// another. After start(), call stopLoop() before the object goes: a std::thread destroyed while
// joinable ends the program.
struct TrayHostStandIn {
  std::mutex m;
  std::vector<std::string> registered;       // items that registered with the host
  std::vector<std::string> notifications;    // summary + "|" + body
  std::vector<std::string> icons;            // the icon of each notification
  int names = 0;
  GDBusConnection* conn = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Serves both interfaces through one vtable and goes by the method name alone, as no name occurs
  // in both. Each branch has to answer `inv`, or the caller would wait for its timeout.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<TrayHostStandIn*>(self);
    const std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      std::lock_guard<std::mutex> lock(s->m);
      s->registered.push_back(item);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        // Both lists grow under one lock, so icons[i] belongs to notifications[i] for a reader
        // that holds m.
        std::lock_guard<std::mutex> lock(s->m);
        s->notifications.push_back(std::string(summary) + "|" + body);
        s->icons.push_back(icon);
      }
      // Each notification gets the id 7, so 7 is the id to pass to clickNotification.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
  // Reports the item list as empty whatever `registered` holds. The host flag is true, so an item
  // that asks finds a host present.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer) {
    const std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void start(const std::string& address) {
    thread = std::thread([this, address] {
      GMainContext* ctx = g_main_context_new();
      // Pushed before connecting and registering, because GIO delivers method calls and name
      // callbacks to the context that is the thread's default at that moment. They therefore run
      // on this thread, without the test having to iterate its own main context.
      g_main_context_push_thread_default(ctx);
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kStandInXml, nullptr);
      static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[1], &vtable,
                                        this, nullptr, nullptr);
      for (const char* n : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        g_bus_own_name_on_connection(
            conn, n, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
              auto* s = static_cast<TrayHostStandIn*>(self);
              std::lock_guard<std::mutex> lock(s->m);
              ++s->names;
            },
            nullptr, this, nullptr);
      }
      loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);
      g_dbus_node_info_unref(info);
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
    });
  }
  // Broadcasts the signal for a click on the notification itself, whose action key is "default".
  // The flush returns once the message is written out; the receiver still has to run its main
  // context to see it.
  void clickNotification(guint32 id) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
  // start() returns before the thread has made its loop, hence the wait. The join ensures that the
  // connection reference is released before the caller goes on.
  void stopLoop() {
    while (!loop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_main_loop_quit(loop);
    thread.join();
  }
};

// What a test of the tray icon needs: a private X display with GTK (the
// icon's toolkit) and a private session bus with the stand-in on it, which
// DBUS_SESSION_BUS_ADDRESS names while the object lives. Remove the icon
// before the object ends.
class TrayTestHost {
 public:
  TrayTestHost() = default;
  TrayTestHost(const TrayTestHost&) = delete;
  TrayTestHost& operator=(const TrayTestHost&) = delete;
  ~TrayTestHost() {
    if (!started_) return;
    host.stopLoop();
    unsetEnv("DBUS_SESSION_BUS_ADDRESS");
  }

  // False when Xvfb, GTK or the bus did not come up, or the stand-in did
  // not get its names.
  bool start() {
    // Comes first because it sets DISPLAY, which GTK reads when it is initialised below.
    if (!display_.start("640x480x24", false)) return false;
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr) || bus_.address().empty()) return false;
    setEnv("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    host.start(bus_.address());
    // Set before the wait: if the names do not arrive, start() returns false, but the destructor
    // still has a thread to stop and join.
    started_ = true;
    return waitForNotifications(0);
  }

  // Runs the default main context until the stand-in holds both its names
  // and `count` notifications (3 s at most); whether it came to that.
  bool waitForNotifications(std::size_t count) {
    // 300 rounds of 10 ms make the 3 s. Each round first drains the default main context, so that
    // work queued there by the code under test can go forward. `count` is a minimum, so more
    // notifications also satisfy it.
    for (int i = 0; i < 300; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      {
        std::lock_guard<std::mutex> lock(host.m);
        if (host.names >= 2 && host.notifications.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TrayHostStandIn host;

 private:
  VirtualDisplay display_;
  PrivateSessionBus bus_;
  bool started_ = false;
};

}  // namespace testutil

}  // namespace vxshell
