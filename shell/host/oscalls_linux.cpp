// Operating-system calls of the channels on the Linux desktop: GTK pickers, the
// desktop's default handler for web addresses and folders, process start.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/oscalls.h"
#include "base/fileutil.h"
#include "base/streamlog.h"

namespace vxshell {

}  // namespace vxshell
// Declared outside vxshell, because inside the namespace the name would mean a different variable
// from the C library's environ.
extern char** environ;
namespace vxshell {

// Returns a JSON null when there is no display, the user cancels or the choice has no local path.
// gtk_native_dialog_run spins a main loop of its own, so timers and other sources can fire before
// this returns.
nlohmann::json OsCalls::pickFile(const PickRequest& request) {
  // Unlike gtk_init, the check returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), nullptr,
      request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!request.folder && !request.filterName.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filterName.c_str());
    std::string pattern;
    // The loop goes one step past the last character so that the final pattern is added too:
    // "*.exe;*.lnk" yields "*.exe" at index 5 and "*.lnk" at index 11, the string's size. Empty
    // pieces are skipped.
    for (std::size_t i = 0; i <= request.pattern.size(); ++i) {
      if (i == request.pattern.size() || request.pattern[i] == ';') {
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        pattern.clear();
      } else {
        pattern += request.pattern[i];
      }
    }
    // The chooser takes over the filter's floating reference, so the filter is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  nlohmann::json result;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) {
      result = std::string(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return result;
}

void OsCalls::openExternalUrl(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    appendStreamLog(std::string("shell-open-external: kein Browser gestartet (") +
                    (error ? error->message : "unbekannt") + ")");
    if (error) g_error_free(error);
  }
}

// Asks the file manager over the session bus to select the file. If there is no bus or the call
// fails, it opens the parent folder instead, without a selection.
void OsCalls::showInFolder(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  bool shown = false;
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const char* uris[] = {uri, nullptr};
    // "^as" reads a null-terminated string array, hence the nullptr at the end of uris. The call
    // blocks for at most 3000 ms, and it consumes the floating variant.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    if (error) g_clear_error(&error);
    g_object_unref(bus);
  }
  if (!shown) {
    // The root directory has no parent, in which case nothing is opened.
    GFile* parent = g_file_get_parent(file);
    if (parent) {
      char* folderUri = g_file_get_uri(parent);
      if (!g_app_info_launch_default_for_uri(folderUri, nullptr, &error) && error) g_clear_error(&error);
      g_free(folderUri);
      g_object_unref(parent);
    }
  }
  g_free(uri);
  g_object_unref(file);
}

StartResult OsCalls::startProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
  (void)dir;  // the new instance finds its folders itself
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers but does not change the strings. argv borrows them from
  // exe and args, and it must start with the program and end with a null pointer.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the child from the shell's controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno. The code is thus the
  // child's pid on success and, for a missing program, ENOENT with ok false.
  return StartResult{rc == 0, rc == 0 ? static_cast<long>(pid) : static_cast<long>(rc)};
}

void OsCalls::startInstaller(const std::string& path) {
  // The installer is a Windows program; there is nothing to run here.
  appendStreamLog("update: Installer " + path + " ist unter Linux nicht ausfuehrbar");
}

long currentProcessId() { return static_cast<long>(getpid()); }

}  // namespace vxshell
