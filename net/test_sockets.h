// Helpers of the network library's tests.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/socket.h"

namespace vxnet::test {

// Closes the socket at the end of a scope.
struct Held {
  Socket s = kInvalidSocket;
  Held() = default;
  explicit Held(Socket socket) : s(socket) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { closeSocket(s); }
};

inline int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace vxnet::test
