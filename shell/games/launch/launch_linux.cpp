// Starting games on the Linux desktop: programs directly in their folder
// (elevated through pkexec), URLs and files through the desktop's handler for
// their scheme or type, desktop entries as the desktop runs them. The
// foreground goes to the game's window through the window manager (EWMH).
#include "games/launch/launch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/streamlog.h"

// POSIX leaves this declaration to the program. Spawned games get the shell's own environment
// through it.
extern char** environ;

namespace vxshell {

namespace launch_os {

namespace {

// Starts the program with its own session, default signal dispositions and an
// empty signal mask, in the folder; every argument stays one argument (no
// shell reads them). The child is reaped by a thread of its own.
bool spawnIn(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  // The entries point into program and args, which therefore have to outlive the spawn call. The
  // closing null marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across an exec, so a game would inherit them from the shell
  // unless they are put back to their defaults here.
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of folder happens in the child alone; the shell's working directory stays as it is.
  // An empty folder leaves the child in the shell's.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    appendStreamLog("launch-game: Start von " + program + " fehlgeschlagen (" + std::strerror(rc) + ")");
    return false;
  }
  // Without the wait an ended game would remain as a zombie that still holds its pid. The thread
  // is detached because its wait lasts as long as the game runs; a wait interrupted by a signal is
  // repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Takes over the error and frees it, so callers must not touch it afterwards. A null error is
// logged as "unbekannt".
void logGioFailure(const std::string& what, GError* error) {
  appendStreamLog("launch-game: " + what + " nicht gestartet (" + (error ? error->message : "unbekannt") + ")");
  if (error) g_error_free(error);
}

void openWithDefaultHandler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) logGioFailure(uri, error);
}

void launchDesktopEntry(const std::string& path) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) {
    appendStreamLog("launch-game: " + path + " ist kein startbarer Desktop-Eintrag");
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) logGioFailure(path, error);
  g_object_unref(info);
}

// Only s is lowered, so tail has to be given in lower case. "Game.DESKTOP" has 12 characters and
// ".desktop" 8, so the comparison starts at index 4 and matches. The cast keeps bytes above 127
// from reaching tolower as negative values.
bool endsWithNoCase(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// One property of a window as 32-bit items; empty when it is missing.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands out 32-bit items as an array of long, 8 bytes each on 64-bit Linux, so they must be
  // read as unsigned long. A property of another type comes back with a count of 0 and gives an
  // empty result; at most 4096 items are read.
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

// Xlib's default handler ends the process. A window can vanish between the listing and the query,
// and with this handler that query merely fails.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

void start(const Start& s) {
  switch (s.kind) {
    case Kind::Steam:
    case Kind::Xbox: openWithDefaultHandler(s.target); break;
    case Kind::Shortcut:
      if (endsWithNoCase(s.target, ".desktop")) {
        launchDesktopEntry(s.target);
      } else {
        GFile* file = g_file_new_for_path(s.target.c_str());
        char* uri = g_file_get_uri(file);
        openWithDefaultHandler(uri);
        g_free(uri);
        g_object_unref(file);
      }
      break;
    case Kind::Elevated: {
      // pkexec expects the program first and its arguments after it, so the target moves to the
      // front of the list.
      std::vector<std::string> args{s.target};
      args.insert(args.end(), s.args.begin(), s.args.end());
      spawnIn("pkexec", args, s.folder);
      break;
    }
    case Kind::Direct: spawnIn(s.target, s.args, s.folder); break;
  }
}

void allowForegroundTakeover() {}

// Settled means there is nothing to hand over: no X display, or the active window is not the
// shell's. NoWindowYet means the shell is in front but the game has no suitable window so far, so
// a later call can still succeed.
Handover handForegroundTo(std::uint32_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Handover::Settled;
  const auto previous = XSetErrorHandler(ignoreXErrors);
  const Window root = DefaultRootWindow(d);
  const Atom activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  const std::vector<unsigned long> active = cardinals(d, root, activeAtom, XA_WINDOW);
  const std::vector<unsigned long> activePid =
      active.empty() || active[0] == None ? std::vector<unsigned long>() : cardinals(d, active[0], pidAtom, XA_CARDINAL);
  Handover result = Handover::Settled;
  // The foreground is given away only while this process holds it, so a player who has moved on to
  // another window is not interrupted.
  if (!activePid.empty() && activePid[0] == static_cast<unsigned long>(::getpid())) {
    result = Handover::NoWindowYet;
    for (unsigned long w : cardinals(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
      const std::vector<unsigned long> owner = cardinals(d, w, pidAtom, XA_CARDINAL);
      if (owner.empty() || owner[0] != pid) continue;
      XWindowAttributes a{};
      Window transientFor = None;
      // Hidden windows, dialogs belonging to another window and small ones such as a 300x400
      // splash are passed over.
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 320 || a.height < 240 ||
          (XGetTransientForHint(d, w, &transientFor) && transientFor != None))
        continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = activeAtom;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // asked for by the player's tool, as a pager would
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XRaiseWindow(d, w);
      result = Handover::HandedOver;
      break;
    }
  }
  // The error handler is process-wide. The sync makes the server answer the pending requests
  // first, so a late error from the raise still meets the ignoring handler and not the restored
  // one.
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return result;
}

std::string xboxAppUserModelId(const std::string&) { return std::string(); }

}  // namespace launch_os

}  // namespace vxshell
