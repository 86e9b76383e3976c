// Long-running hidden child processes whose output the shell reads: the
// process reference, the read end of its output pipe, and the start.
//
// Every child ends with the shell, also when the shell is killed: on Windows
// all children belong to one job object with the kill-on-close limit; on Linux
// each child is forked by one thread that lives as long as the process and
// asks for SIGKILL when that thread ends (PR_SET_PDEATHSIG), and runs in a
// process group of its own, which a termination ends as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vxshell {

// A reference to a started child (a pidfd on Linux, a process handle on
// Windows). Copies refer to the same process; the operating-system handle is
// released with the last copy, so one thread may wait while another
// terminates. The process id cannot be reused while a reference exists.
class ChildRef {
 public:
  ChildRef() = default;
  bool valid() const { return state_ != nullptr; }
  uint32_t pid() const;
  // Blocks until the child has ended; its exit code (on Linux 128 + the
  // signal number for a child ended by a signal). nullopt when the wait fails.
  std::optional<uint32_t> wait() const;
  // True while the child has not ended.
  bool running() const;
  // Ends the child with `exitCode` (Windows) or SIGKILL to its process group
  // (Linux). False when it could not be signalled (it may have ended already).
  bool terminate(uint32_t exitCode) const;
  void reset() { state_.reset(); }

  struct State;
  explicit ChildRef(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The read end of a child's output pipe. Move-only; closed on destruction.
class ChildPipe {
 public:
  ChildPipe() = default;
  explicit ChildPipe(intptr_t handle) : handle_(handle) {}
  ChildPipe(ChildPipe&& other) noexcept : handle_(other.release()) {}
  ChildPipe& operator=(ChildPipe&& other) noexcept;
  ~ChildPipe() { close(); }
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;

  bool valid() const { return handle_ != kInvalid; }
  // Blocks for up to `size` bytes; 0 at the end of the output or on an error.
  std::size_t read(char* buffer, std::size_t size);
  void close();
  intptr_t release() {
    const intptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }

  static constexpr intptr_t kInvalid = -1;

 private:
  intptr_t handle_ = kInvalid;
};

struct StartedChild {
  ChildRef process;
  ChildPipe output;  // standard output and standard error of the child
};

// Starts `commandLine` (the program's path first; double quotes group an
// argument, see splitCommandLine) as a hidden child: no window, no standard
// input, standard output and standard error into one pipe, nothing else of the
// shell's handles or descriptors inherited, the shell's environment and
// current folder. nullopt when the child could not be created.
std::optional<StartedChild> startChildProcess(const std::string& commandLine);

}  // namespace vxshell
