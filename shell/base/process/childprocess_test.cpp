// Tests of the long-running children: output pipe, exit codes, termination,
// what the child inherits, and that no child outlives a killed parent. The
// test program doubles as the child, so the cases run on both platforms.
#include "base/process/childprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/fileutil.h"
#include "base/testing/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vxshell {

namespace {

using namespace std::chrono_literals;

std::string child(const std::string& args) { return "\"" + currentExecutablePath() + "\" --child " + args; }

bool processAlive(uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
#else
  // A zombie has no command line any more.
  return !readTextFile("/proc/" + std::to_string(pid) + "/cmdline").empty();
#endif
}

bool waitGone(uint32_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readAll(ChildPipe& pipe) {
  std::string out;
  char buf[2048];
  while (std::size_t n = pipe.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// Reads from the pipe until a line feed arrived (the line without CR LF).
std::string readLine(ChildPipe& pipe) {
  std::string out;
  char c;
  while (pipe.read(&c, 1) == 1 && c != '\n') out += c;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

int childMain(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "both") {
    std::printf("auf-stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "auf-stderr\n");
    return 3;
  }
  if (mode == "sleep") {
    std::printf("bereit\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "inherited") {
    // Whether the handle or descriptor named on the command line is open here.
#ifdef _WIN32
    DWORD flags = 0;
    const auto h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::atoll(argv[3])));
    std::printf("%s\n", GetHandleInformation(h, &flags) ? "offen" : "zu");
#else
    std::printf("%s\n", ::fcntl(std::atoi(argv[3]), F_GETFD) >= 0 ? "offen" : "zu");
#endif
    return 0;
  }
  if (mode == "parent") {
    // Starts a child from a thread that ends at once, reports its pid and waits.
    std::optional<StartedChild> c;
    std::thread([&] { c = startChildProcess(child("sleep")); }).join();
    if (!c) return 1;
    std::printf("%u\n", c->process.pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
  }
  return 2;
}

}  // namespace

TEST(ChildProcess, BothOutputStreamsReachThePipeAndTheExitCodeIsRead) {
  auto c = startChildProcess(child("both"));
  ASSERT_TRUE(c);
  EXPECT_NE(c->process.pid(), 0u);
  const std::string out = readAll(c->output);
  EXPECT_NE(out.find("auf-stdout"), std::string::npos) << out;
  EXPECT_NE(out.find("auf-stderr"), std::string::npos) << out;
  EXPECT_EQ(c->process.wait(), 3u);
  EXPECT_FALSE(c->process.running());
  // A second reference reads the same end.
  ChildRef copy = c->process;
  EXPECT_EQ(copy.wait(), 3u);
}

TEST(ChildProcess, AProgramThatCannotStartIsReported) {
  EXPECT_FALSE(startChildProcess("\"" + joinPath(testutil::freshDir("child"), "fehlt-xyz") + "\" --x"));
  EXPECT_FALSE(startChildProcess(""));
}

TEST(ChildProcess, TerminationEndsTheChildWhileAnotherThreadWaits) {
  auto c = startChildProcess(child("sleep"));
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->output), "bereit");
  EXPECT_TRUE(c->process.running());
  std::optional<uint32_t> code;
  std::thread waiter([ref = c->process, &code] { code = ref.wait(); });
  std::this_thread::sleep_for(100ms);
  const uint32_t pid = c->process.pid();
  EXPECT_TRUE(c->process.terminate(0));
  waiter.join();
  ASSERT_TRUE(code);
  c->process.reset();  // the waiter's copy is gone too: the pid is released
  EXPECT_TRUE(waitGone(pid, 5s));
  EXPECT_EQ(readAll(c->output), "");
}

TEST(ChildProcess, OnlyTheOutputPipeIsInherited) {
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  const std::string value = std::to_string(reinterpret_cast<intptr_t>(wr));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec
  const std::string value = std::to_string(fds[1]);
#endif
  auto c = startChildProcess(child("inherited " + value));
  ASSERT_TRUE(c);
  EXPECT_EQ(readLine(c->output), "zu");
  c->process.wait();
#ifdef _WIN32
  CloseHandle(rd);
  CloseHandle(wr);
#else
  ::close(fds[0]);
  ::close(fds[1]);
#endif
}

// The parent starts its child from a thread that has ended long before the
// parent is killed; the child must still go with the parent.
TEST(ChildProcess, NoChildOutlivesAKilledParent) {
  auto parent = startChildProcess(child("parent"));
  ASSERT_TRUE(parent);
  const std::string line = readLine(parent->output);
  const uint32_t grandchild = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
  ASSERT_NE(grandchild, 0u) << line;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(processAlive(grandchild)) << "the child ended with the thread that started it";
#ifdef _WIN32
  // The job's last handle closes with the parent; the job object of the test
  // itself holds the parent.
  ASSERT_TRUE(parent->process.terminate(9));
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(parent->process.pid()), SIGKILL), 0);
#endif
  parent->process.wait();
  EXPECT_TRUE(waitGone(grandchild, 5s)) << "child " << grandchild << " outlived its parent";
}

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
  return testutil::runIsolatedTests(argc, argv);
}
