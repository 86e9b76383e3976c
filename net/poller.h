// Readiness of many sockets, waited for by one thread: the loop of a server
// that serves all its connections without a thread for each.
// poller_linux.cpp: epoll with an eventfd for wake; poller_win.cpp: WSAPoll
// over the watched sockets and a loopback UDP socket for wake.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/socket.h"

namespace vxnet {

// watch, forget and wait belong to the thread that waits; wake may be
// called from any thread.
class Poller {
 public:
  struct Event {
    uint64_t tag;   // as given to watch
    bool readable;  // data, a pending connection or the peer's end
    bool writable;
    bool broken;    // error or hang-up
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // False when the poller could not be set up.
  bool ok() const;
  // Starts watching s, or changes what is watched; tag comes back in its
  // events.
  bool watch(Socket s, uint64_t tag, bool read, bool write);
  // Stops watching s (before it is closed); ignores a socket not watched.
  void forget(Socket s);
  // Waits until a watched socket is ready, wake is called or timeoutMs passed
  // (negative: no limit); events holds the ready sockets afterwards. A
  // socket stays ready (and comes back in the next wait) until what made it
  // ready is taken.
  void wait(std::vector<Event>& events, int timeoutMs);
  // Ends the current or the next wait early.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxnet
