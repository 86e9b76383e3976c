// StatusNotifierItem through libayatana-appindicator3; balloons as desktop
// notifications (org.freedesktop.Notifications) over the session bus.
#include "desktop/tray/trayicon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace vxshell {

namespace {

// Holds our reference from a successful add() until remove(); null means there is no icon.
AppIndicator* indicator = nullptr;
// Opened on first use and then kept, shared by the tray host check and the balloons.
GDBusConnection* bus = nullptr;
// 0 until the first balloon subscribes to the click signal.
guint actionSubscription = 0;
// The id the notification server gave our latest balloon. It is sent along to replace that balloon
// and compared to recognise a click on it; 0 means none yet.
guint32 lastNotificationId = 0;

// The session bus address without starting a bus: the environment's, or the
// per-user bus socket in the runtime folder.
std::string sessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset and falls through to the socket lookup.
  if (env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    // Only an existing socket counts: with XDG_RUNTIME_DIR=/run/user/1000 the result is
    // unix:path=/run/user/1000/bus.
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

// Returns the cached connection or tries to open one, blocking until that is settled. A failure is
// not remembered, so the next call tries again. Callers borrow the pointer and must not unref it.
GDBusConnection* sessionBus() {
  if (bus) return bus;
  const std::string address = sessionBusAddress();
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  // Losing the session bus must not end the program.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Asks the bus daemon whether a program currently owns the name. An error or no answer within 1000
// ms counts as no, so the caller can be held up for about a second.
bool nameHasOwner(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

// The menu callbacks catch everything because a C++ exception must not unwind through GTK's C
// code.
void onOpen(GtkMenuItem*, gpointer) {
  try {
    trayNotify(kTrayEventMenuCommand, 1);
  } catch (...) {
  }
}
void onQuit(GtkMenuItem*, gpointer) {
  try {
    trayNotify(kTrayEventMenuCommand, 2);
  } catch (...) {
  }
}

// The signal is subscribed to without a sender filter and can also report clicks on other
// programs' notifications. Only the id of our latest balloon passes: with 7 stored, a signal for 5
// is dropped.
void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer) {
  guint32 id = 0;
  const gchar* action = nullptr;
  // The "&s" format borrows the string from params, so action is not freed.
  g_variant_get(params, "(u&s)", &id, &action);
  if (id == 0 || id != lastNotificationId) return;
  try {
    trayNotify(kTrayEventBalloonClick);
  } catch (...) {
  }
}

// Runs from the main loop once the server has answered Notify. Until then, and after a failed
// call, lastNotificationId keeps its earlier value.
void onNotifyReply(GObject* source, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (error) g_error_free(error);
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  lastNotificationId = id;
  g_variant_unref(reply);
}

}  // namespace

namespace tray_os {

bool add() {
  GDBusConnection* c = sessionBus();
  // Without a StatusNotifierWatcher on the bus no host would display the icon, so this reports
  // failure before creating anything.
  if (!c || !nameHasOwner(c, "org.kde.StatusNotifierWatcher")) return false;
  indicator = app_indicator_new("varnix", "applications-games", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return false;
  app_indicator_set_title(indicator, "Varnix");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Öffnen");
  GtkWidget* quit = gtk_menu_item_new_with_label("Beenden");
  g_signal_connect(open, "activate", G_CALLBACK(onOpen), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  // GTK widgets start hidden, so the items must be shown explicitly.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The secondary click, usually the middle button, activates the "Öffnen" item and so takes the
  // same path through onOpen.
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

void remove() {
  if (!indicator) return;
  // Passive status takes the icon out of the host's view before our reference is dropped.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  indicator = nullptr;
}

bool balloon(const std::string& title, const std::string& text, BalloonIcon icon) {
  GDBusConnection* c = sessionBus();
  if (!c) return false;
  // Subscribed once, before the first Notify call goes out, so that the click on even the first
  // balloon is heard.
  if (actionSubscription == 0) {
    actionSubscription = g_dbus_connection_signal_subscribe(
        c, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, nullptr, nullptr);
  }
  // The list alternates key and label. The key "default" is the action a server invokes when the
  // notification itself is clicked.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Öffnen");
  GVariantBuilder hints;
  // No hints are sent, but the signature needs the empty dictionary. Both builders are consumed by
  // the g_variant_new call below, and its final -1 leaves the display time to the server.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // A balloon replaces the previous one.
  g_dbus_connection_call(c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Varnix", lastNotificationId,
                                       icon == BalloonIcon::Warning ? "dialog-warning" : "dialog-information",
                                       title.c_str(), text.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onNotifyReply, nullptr);
  return true;
}

// The host draws the menu built in add(); choices arrive through onOpen and onQuit instead of a
// return value.
int menu() { return 0; }

}  // namespace tray_os

}  // namespace vxshell
