/*
 * Implements the start-up helpers for Linux with plain system calls, and the single instance with
 * a file lock and a UNIX socket. The process that gets the lock also binds the socket in
 * claimSingleInstance; listenForHandOffs later attaches it to the GLib main loop. A second process
 * sends its payload through forwardToRunningShell, closes its sending side and waits for one
 * acknowledging byte. On the receiving side a short-lived thread reads the payload and posts it to
 * the UI thread, so a slow sender does not block the window.
 */
#include "app/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fileutil.h"
#include "host/guistate.h"
#include "base/streamlog.h"
#include "host/uiqueue.h"

namespace vxshell {

std::string currentDirectory() {
  char buf[4096];
  // getcwd fails when the path does not fit; the empty result is then passed over by the UI folder
  // search.
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool copyFileNoOverwrite(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  // The check uses the open descriptor, so it applies to the very file that is read. Folders and
  // devices are refused before a target is created.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the rest is sent again from the position reached.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // A delayed write error can show up only at close, so it counts as a failed copy.
  if (close(out) != 0) ok = false;
  // A partial target must go: the next attempt would find it present and leave it as it is.
  if (!ok) unlink(to.c_str());
  return ok;
}

void createFolder(const std::string& path) {
  if (path.empty()) return;
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t next = path.find('/', i);
    cur = path.substr(0, next == std::string::npos ? path.size() : next);
    // For "/a/b" the first piece is empty and skipped, then "/a" and "/a/b" are made. Errors are
    // ignored because existing parents are the normal case.
    if (!cur.empty()) mkdir(cur.c_str(), 0700);
    if (next == std::string::npos) break;
    i = next + 1;
  }
}

std::vector<std::string> listPlainFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a file is listed, while a dangling link fails and is left
    // out.
    if (stat(joinPath(folder, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  return names;
}

void waitForProcessExit(long pid, int timeoutMs) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // no such process (or no access): no wait
  // A process descriptor becomes readable when its process ends. This also works for a process
  // that is not a child, which waitpid could not wait for.
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
  }
  close(fd);
}

void showErrorMessage(const std::string& text) {
  if (!guiAvailable()) {
    std::fprintf(stderr, "Varnix Shell: %s\n", text.c_str());
    return;
  }
  // The text is passed through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Varnix Shell");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Single instance: a lock file and a UNIX socket in the private runtime folder.
namespace {
// Stays open while the shell runs, because closing it would release the lock.
int g_lockFd = -1;
// Stays -1 when no socket could be set up; listenForHandOffs then does nothing.
int g_listenFd = -1;
std::atomic<int> g_handOffThreads{0};
constexpr size_t kMaxPayload = 64 * 1024;
constexpr int kMaxHandOffThreads = 4;

std::string lockPath() { return tempPath("shell.lock"); }
std::string socketPath() { return tempPath("shell.sock"); }

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte, which the memset has already supplied.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

void closeSocket(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// Runs on its own thread and owns fd, closing it on every return path. A refused or failed
// hand-off gets no acknowledgement, so the sender reads the end of the stream and reports false.
void serveHandOff(int fd, std::function<void(const std::string&)> onHandOff) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    appendStreamLog("instanz: Uebergabe von fremdem Benutzer abgewiesen");
    closeSocket(fd);
    return;
  }
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string payload;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the sender has shut down its sending side, which is the only mark for the end of
    // the payload.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // time-out or error
      break;
    }
    payload.append(buf, static_cast<size_t>(n));
    // Exactly 65536 bytes still pass; one more drops the whole payload.
    if (payload.size() > kMaxPayload) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // The task holds copies, since this thread may be gone before it runs. The acknowledgement
    // therefore means queued, not handled.
    postUiTask([onHandOff, payload] { onHandOff(payload); });
    const char ack = '1';
    // MSG_NOSIGNAL turns a vanished sender into an error result instead of a SIGPIPE that would
    // end the shell.
    send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  closeSocket(fd);
}
}  // namespace

bool claimSingleInstance() {
  const std::string lock = lockPath();
  if (lock.empty()) return true;  // no private folder: nothing to share with
  // O_CLOEXEC matters for the lock: a child that inherited the descriptor would hold it after this
  // process has ended.
  g_lockFd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_lockFd < 0) return true;
  if (flock(g_lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(g_lockFd);
    g_lockFd = -1;
    return false;
  }
  // We own the lock: any socket file left is stale.
  const std::string path = socketPath();
  sockaddr_un addr;
  if (!fillAddress(addr, path)) return true;
  // bind fails on an existing path, so the file is removed first. This must stay behind the lock,
  // or a second instance would delete the socket of the running one.
  unlink(path.c_str());
  // The listening socket is non-blocking so that the accept loop ends when no connection is
  // waiting.
  g_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g_listenFd >= 0 && (bind(g_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                          listen(g_listenFd, 8) != 0)) {
    close(g_listenFd);
    g_listenFd = -1;
  }
  if (g_listenFd >= 0) chmod(path.c_str(), 0600);
  // Without a socket this process still owns the lock and starts normally, only without receiving
  // hand-offs.
  return true;
}

void listenForHandOffs(std::function<void(const std::string&)> onHandOff) {
  if (g_listenFd < 0) return;
  // The event source needs the callback after this function has returned, so it lives on the heap
  // for as long as the source does.
  auto* callback = new std::function<void(const std::string&)>(std::move(onHandOff));
  g_unix_fd_add(
      g_listenFd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* cb = static_cast<std::function<void(const std::string&)>*>(data);
        for (;;) {
          const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          // Above four threads the connection is closed at once, which the sender sees as a
          // missing acknowledgement.
          if (g_handOffThreads.load() >= kMaxHandOffThreads) {
            closeSocket(c);
            continue;
          }
          // Counted before the thread starts, so the next round of this loop already sees it.
          ++g_handOffThreads;
          try {
            std::thread([c, f = *cb] {
              serveHandOff(c, f);
              --g_handOffThreads;
            }).detach();
          } catch (...) {
            // The thread could not be started, so the count and the connection are given back
            // here.
            --g_handOffThreads;
            closeSocket(c);
          }
        }
        return G_SOURCE_CONTINUE;
      },
      callback);
}

bool forwardToRunningShell(const std::string& payload) {
  sockaddr_un addr;
  if (!fillAddress(addr, socketPath())) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int fd = -1;
  // The running shell may still be setting its socket up.
  while (Clock::now() < deadline) {
    // Each try needs a fresh socket, because the state of one whose connect failed is not
    // specified.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t done = 0;
  while (done < payload.size()) {
    const ssize_t n = send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Ends the payload for the reader while the other direction stays open for the answer. Without
  // it the running shell would wait until its time-out and drop the hand-off.
  shutdown(fd, SHUT_WR);
  char ack = 0;
  ssize_t n;
  do {
    n = recv(fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == 1 && ack == '1';
}

}  // namespace vxshell
