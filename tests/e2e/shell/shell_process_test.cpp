// The real varnix-shell executable: exit codes of the start-up paths that need
// no display, and the single-instance hand-off to a running shell (played by
// this test process, which owns the instance and receives the payload).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "app/startup.h"
#include "host/uiqueue.h"
#include "app/window.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Starts the shell executable with different arguments and checks its exit code and, outside
// Windows, its error output. Children are started through runShell, which has a Windows and a
// POSIX form; the fixture first points the environment at scratch(), and the children inherit it.
// In the hand-off test this process must serve messages while the child runs: the Windows runShell
// pumps them itself, while the POSIX test runs the UI loop and moves runShell to a worker thread.
extern char** environ;
#endif

namespace vxshell {

namespace fs = std::filesystem;

namespace {

struct ProcessRun {
  // Stays -1 when the process could not be started or, on POSIX, was ended by a signal. stderrText
  // stays empty on Windows, where nothing is captured.
  int exitCode = -1;
  std::string stderrText;
};

// The static is filled on the first call, so later calls return the same folder; the clock count
// in its name keeps runs apart.
fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vx-shell-e2e-" + std::to_string(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

#ifdef _WIN32
// Maps a POSIX path to Wine's Z: drive, which stands for the root folder: /a/b becomes Z:\a\b.
// Characters are widened one byte at a time, so the path has to be ASCII.
std::wstring winPath(const std::string& unixPath) {
  std::wstring w = L"Z:";
  for (char c : unixPath) w += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return w;
}

ProcessRun runShell(const std::vector<std::string>& args, const fs::path& cwd, std::function<void()> pump = nullptr) {
  std::wstring cmd = L"\"" + winPath(VARNIX_SHELL_EXE) + L"\"";
  for (const auto& a : args) cmd += L" \"" + toWide(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ProcessRun r;
  std::wstring dir = cwd.wstring();
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) return r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    // Waking for messages matters: a WM_COPYDATA from the child is delivered only while this
    // thread, which owns the receiving window, fetches messages, and the sender waits for the
    // reply. The loop ends on exit or after 60 seconds; a child still running then reports
    // STILL_ACTIVE (259).
    const DWORD w = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 100, QS_ALLINPUT);
    if (w == WAIT_OBJECT_0) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  r.exitCode = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}
#else
ProcessRun runShell(const std::vector<std::string>& args, const fs::path& cwd, std::function<void()> = nullptr) {
  const fs::path err = scratch() / "stderr.txt";
  // env removes the display variables for the child alone and sets its working directory with -C,
  // so this process keeps its own.
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-C", cwd.string(),
                                   VARNIX_SHELL_EXE};
  for (const auto& a : args) argv.push_back(a);
  std::vector<char*> cargv;
  // The pointers are taken after the last push_back to argv; growing the vector later would move
  // the strings and leave them dangling.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A file takes the error output without a reader, so waitpid can come first and the text be read
  // afterwards. O_TRUNC drops what the run before wrote.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProcessRun r;
  if (posix_spawnp(&pid, "env", &fa, nullptr, cargv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err);
  r.stderrText.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}
#endif

class ShellProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A private runtime and data folder so that a shell of the user is never involved.
#ifdef _WIN32
    _putenv_s("APPDATA", (scratch() / "appdata").string().c_str());
    _putenv_s("LOCALAPPDATA", (scratch() / "local").string().c_str());
#else
    fs::create_directories(scratch() / "run");
    fs::permissions(scratch() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (scratch() / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch() / "data").c_str(), 1);
#endif
    fs::create_directories(scratch() / "empty");
    fs::create_directories(scratch() / "ui");
    // With a page present the start gets past the missing index.html and reaches the web view,
    // which the test for exit code 2 needs.
    std::ofstream(scratch() / "ui" / "index.html") << "<!doctype html><title>t</title>";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
};

TEST_F(ShellProcess, NoIndexHtmlEndsWithCode1AndTheMessage) {
  const ProcessRun r = runShell({"--appdir", (scratch() / "empty").string()}, scratch() / "empty");
  EXPECT_EQ(r.exitCode, 1);
#ifndef _WIN32
  EXPECT_NE(r.stderrText.find("index.html nicht gefunden.\nMit --appdir <Ordner> starten."), std::string::npos)
      << r.stderrText;
#endif
}

TEST_F(ShellProcess, WithoutAWebViewRuntimeEndsWithCode2) {
  // No display here: the web view cannot start, as on a PC without the runtime.
  const ProcessRun r = runShell({"--appdir", (scratch() / "ui").string()}, scratch() / "empty");
  EXPECT_EQ(r.exitCode, 2);
#ifndef _WIN32
  EXPECT_NE(r.stderrText.find("WebView2-Runtime nicht verfuegbar."), std::string::npos) << r.stderrText;
#endif
}

TEST_F(ShellProcess, BrokerSwitchAnywhereStartsTheBroker) {
  // The brokers are not available on this build: each fails as it would without its drivers.
  EXPECT_EQ(runShell({"x", "--test-conn", "--fps-broker"}, scratch() / "empty").exitCode, 1);
  EXPECT_EQ(runShell({"--analyze-broker"}, scratch() / "empty").exitCode, 1);
}

TEST_F(ShellProcess, SecondInstanceHandsItsArgumentsOverAndEnds0) {
  std::vector<std::string> payloads;
#ifdef _WIN32
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\VarnixShellSingleton");
  ASSERT_NE(mutex, nullptr);
  // A window procedure must be a lambda without captures, so the payload vector is reached through
  // a static pointer.
  static std::vector<std::string>* sink = nullptr;
  sink = &payloads;
  WNDCLASSW wc{};
  wc.lpszClassName = L"VarnixShell";
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_COPYDATA) {
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
      // A null lpData counts as an empty payload; otherwise cbData gives the length, so no
      // terminator is needed.
      sink->push_back(cds->lpData ? std::string(static_cast<char*>(cds->lpData), cds->cbData) : std::string());
      return TRUE;
    }
    return DefWindowProcW(h, m, w, l);
  };
  RegisterClassW(&wc);
  HWND receiver = CreateWindowExW(0, L"VarnixShell", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(receiver, nullptr);
  auto second = [&](const std::vector<std::string>& args) { return runShell(args, scratch() / "empty").exitCode; };
#else
  initUiThread();
  ASSERT_TRUE(claimSingleInstance());
  listenForHandOffs([&](const std::string& p) { payloads.push_back(p); });
  auto second = [&](const std::vector<std::string>& args) {
    std::atomic<int> code{-1};
    // runShell blocks until the child ends, so it runs on a worker while this thread serves the
    // loop that receives the hand-off. quitUiLoop then lets runUiLoop return, and the join comes
    // before code is read.
    std::thread t([&] {
      code = runShell(args, scratch() / "empty").exitCode;
      quitUiLoop(0);
    });
    runUiLoop();
    t.join();
    return code.load();
  };
#endif
  EXPECT_EQ(second({"x", "varnix://join/AB12"}), 0);
  EXPECT_EQ(second({"--minimized"}), 0);
  EXPECT_EQ(second({}), 0);
  // Checks that UTF-8 survives and that arguments are joined by single spaces without quotes: C:\a
  // b can no longer be told from two arguments.
  EXPECT_EQ(second({"\xc3\xa4", "--appdir", "C:\\a b"}), 0);
  // An assertion that stops the test, because the indexing below would run past the end of a
  // shorter vector.
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], "x varnix://join/AB12");
  EXPECT_EQ(payloads[1], "--minimized");
  EXPECT_EQ(payloads[2], "");
  EXPECT_EQ(payloads[3], "\xc3\xa4 --appdir C:\\a b");
  // What the running shell makes of them.
  EXPECT_EQ(decideHandOff(payloads[0]).url, "varnix://join/AB12");
  EXPECT_EQ(decideHandOff(payloads[1]).kind, HandOff::Nothing);
  EXPECT_EQ(decideHandOff(payloads[2]).kind, HandOff::Show);
#ifdef _WIN32
  DestroyWindow(receiver);
  CloseHandle(mutex);
#endif
}

}  // namespace

}  // namespace vxshell
