// WSAPoll over an array of the watched sockets; wake sends a datagram to a
// loopback UDP socket connected to itself, which is polled with them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <unordered_map>

#include "net/native_addr.h"
#include "net/poller.h"

namespace vxnet {

namespace {

SOCKET sockOf(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

struct Poller::Impl {
  std::vector<WSAPOLLFD> fds;  // fds[0] is the wake socket
  std::vector<uint64_t> tags;  // beside fds
  // From a socket to its position in fds and tags, which must stay the same length. The wake
  // socket is not entered, so watch and forget cannot touch slot 0.
  std::unordered_map<SOCKET, std::size_t> index;
  Socket wakeSocket = kInvalidSocket;
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
  Socket u = udpBind(SockAddr::loopbackV4(0));
  if (u == kInvalidSocket) return;
  auto self = localAddress(u);
  sockaddr_storage ss;
  socklen_t len = self ? native::toNative(*self, false, ss) : 0;
  // Connected to its own address, the socket can send to itself without naming a destination and
  // receives from no other source. It must be non-blocking, or the loop in wait that empties it
  // would hang.
  if (len == 0 || ::connect(sockOf(u), reinterpret_cast<sockaddr*>(&ss), len) != 0 || !setNonBlocking(u, true)) {
    closeSocket(u);
    return;
  }
  impl_->wakeSocket = u;
  WSAPOLLFD p{};
  p.fd = sockOf(u);
  p.events = POLLRDNORM;
  impl_->fds.push_back(p);
  // Fills the slot beside the wake socket so that both arrays line up. wait starts reporting at 1,
  // so this 0 is not seen and callers may use tag 0 themselves.
  impl_->tags.push_back(0);
}

Poller::~Poller() { closeSocket(impl_->wakeSocket); }

bool Poller::ok() const { return impl_->wakeSocket != kInvalidSocket; }

bool Poller::watch(Socket s, uint64_t tag, bool read, bool write) {
  SHORT events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  auto it = impl_->index.find(sockOf(s));
  if (it != impl_->index.end()) {
    impl_->fds[it->second].events = events;
    impl_->tags[it->second] = tag;
    return true;
  }
  WSAPOLLFD p{};
  p.fd = sockOf(s);
  p.events = events;
  // The size before the push is the position the new entry is about to take.
  impl_->index[p.fd] = impl_->fds.size();
  impl_->fds.push_back(p);
  impl_->tags.push_back(tag);
  return true;
}

void Poller::forget(Socket s) {
  auto it = impl_->index.find(sockOf(s));
  if (it == impl_->index.end()) return;
  std::size_t i = it->second;
  impl_->index.erase(it);
  std::size_t last = impl_->fds.size() - 1;
  // Fills the gap with the last entry instead of shifting: with five entries, forgetting position
  // 2 moves entry 4 there and corrects its index. When i is the last one, this must be skipped, or
  // the erased socket would be entered in index again.
  if (i != last) {
    impl_->fds[i] = impl_->fds[last];
    impl_->tags[i] = impl_->tags[last];
    impl_->index[impl_->fds[i].fd] = i;
  }
  impl_->fds.pop_back();
  impl_->tags.pop_back();
}

void Poller::wait(std::vector<Event>& events, int timeoutMs) {
  events.clear();
  // Empty only when the constructor failed, as the wake socket otherwise stays at position 0.
  if (impl_->fds.empty()) return;
  int n = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
  if (n <= 0) return;
  if (impl_->fds[0].revents != 0) {
    char sink[64];
    // Takes every queued wake datagram, until recv would block; one left behind would end the next
    // wait too.
    while (::recv(sockOf(impl_->wakeSocket), sink, sizeof sink, 0) > 0) {
    }
  }
  for (std::size_t i = 1; i < impl_->fds.size(); ++i) {
    SHORT r = impl_->fds[i].revents;
    if (r == 0) continue;
    // WSAPoll may report the peer's end as POLLHUP alone, where epoll says
    // readable (the receive that follows gives 0).
    events.push_back(Event{impl_->tags[i], (r & (POLLRDNORM | POLLHUP)) != 0, (r & POLLWRNORM) != 0,
                           (r & (POLLERR | POLLHUP | POLLNVAL)) != 0});
  }
}

void Poller::wake() {
  // The datagram stays queued in the socket, so a wake sent before the wait still ends it.
  char one = 1;
  (void)::send(sockOf(impl_->wakeSocket), &one, 1, 0);
}

}  // namespace vxnet
