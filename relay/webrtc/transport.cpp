#include "relay/webrtc/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/webrtc/demux.h"
#include "relay/webrtc/log.h"
#include "relay/webrtc/peer.h"
#include "relay/webrtc/stun.h"

namespace vxrtc {

using Clock = std::chrono::steady_clock;

struct Transport::Core {
  struct Entry {
    const PeerConnection* raw;
    std::weak_ptr<PeerConnection> pc;
  };
  vxnet::UdpSocket socket;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> byUfrag;
  std::unordered_map<vxnet::SockAddr, Entry, vxnet::SockAddrHash> byAddr;
  std::vector<Entry> all;
  std::atomic<bool> running{true};
  std::thread thread;
  std::atomic<uint64_t> stunIgnored{0}, dtlsDropped{0}, rtcpDropped{0};
  RateLimitedLog unknownUfragLog, badStunLog, unknownDtlsLog;

  std::shared_ptr<PeerConnection> find(const vxnet::SockAddr& a) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = byAddr.find(a);
    return it == byAddr.end() ? nullptr : it->second.pc.lock();
  }
};

std::shared_ptr<Transport> Transport::open(const Options& opts, std::string* error) {
  std::shared_ptr<Transport> t(new Transport());
  t->core_ = std::make_shared<Core>();
  vxnet::UdpSocket& socket = t->core_->socket;
  // The socket's lines about its send path and dropped datagrams go to the
  // transport's log (the relay counts the "buffer is full" ones).
  socket.setLog([](vxnet::LogLevel level, const std::string& line) {
    logLine(level == vxnet::LogLevel::Info ? LogLevel::Info : LogLevel::Warning, line);
  });
  if (!socket.open(opts.port, opts.bindAddress, error)) return nullptr;
  // Room for the bursts of many sessions' frames (the system may grant less).
  vxnet::setSendBuffer(socket.handle(), 8 << 20);
  vxnet::setReceiveBuffer(socket.handle(), 2 << 20);
  auto core = t->core_;
  core->thread = std::thread([core] { loop(core); });
  logf(LogLevel::Info, "ICE-lite socket on UDP port %u", core->socket.localPort());
  return t;
}

std::shared_ptr<Transport> Transport::shared(const Options& opts, std::string* error) {
  static std::mutex m;
  static std::map<std::pair<uint16_t, std::string>, std::shared_ptr<Transport>> transports;
  std::lock_guard<std::mutex> l(m);
  auto key = std::make_pair(opts.port, opts.bindAddress);
  auto it = transports.find(key);
  if (it != transports.end()) return it->second;
  auto t = open(opts, error);
  if (t) transports[key] = t;
  return t;
}

Transport::~Transport() { stop(); }

void Transport::stop() {
  if (!core_) return;
  core_->running = false;
  if (core_->thread.joinable()) {
    if (core_->thread.get_id() == std::this_thread::get_id())
      core_->thread.detach();
    else
      core_->thread.join();
  }
  core_->socket.close();
}

uint16_t Transport::port() const { return core_->socket.localPort(); }
vxnet::UdpSocket& Transport::socket() { return core_->socket; }

Transport::Counters Transport::counters() const {
  Counters c;
  c.stunIgnored = core_->stunIgnored;
  c.dtlsDropped = core_->dtlsDropped;
  c.rtcpDropped = core_->rtcpDropped;
  std::lock_guard<std::mutex> l(core_->mutex);
  c.sessions = core_->all.size();
  return c;
}

void Transport::injectDatagram(uint8_t* data, size_t size, const vxnet::SockAddr& from) {
  if (size > 0) dispatch(*core_, data, size, from);
}

void Transport::registerSession(const std::shared_ptr<PeerConnection>& pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  core_->byUfrag[pc->localUfrag()] = Core::Entry{pc.get(), pc};
  core_->all.push_back(Core::Entry{pc.get(), pc});
}

void Transport::unregisterSession(const PeerConnection* pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  for (auto it = core_->byUfrag.begin(); it != core_->byUfrag.end();)
    it = it->second.raw == pc ? core_->byUfrag.erase(it) : std::next(it);
  for (auto it = core_->byAddr.begin(); it != core_->byAddr.end();)
    it = it->second.raw == pc ? core_->byAddr.erase(it) : std::next(it);
  core_->all.erase(std::remove_if(core_->all.begin(), core_->all.end(), [&](const Core::Entry& e) { return e.raw == pc; }),
                   core_->all.end());
}

void Transport::mapAddress(const vxnet::SockAddr& addr, const std::shared_ptr<PeerConnection>& pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  auto it = core_->byAddr.find(addr);
  if (it != core_->byAddr.end() && it->second.raw != pc.get() && !it->second.pc.expired()) {
    // The address moved to another session (a viewer reloaded).
    logf(LogLevel::Info, "ICE: address %s now belongs to another session", addr.toString().c_str());
  }
  core_->byAddr[addr] = Core::Entry{pc.get(), pc};
}

void Transport::loop(const std::shared_ptr<Core>& core) {
  std::vector<uint8_t> buf(4096);
  auto lastTick = Clock::now();
  while (core->running) {
    vxnet::SockAddr from;
    int n = core->socket.receive(buf.data(), buf.size(), from, 20);
    if (n < 0) break;
    if (n > 0) {
      try {
        dispatch(*core, buf.data(), static_cast<size_t>(n), from);
      } catch (const std::exception& e) {
        logf(LogLevel::Error, "transport: %s", e.what());
      } catch (...) {
        logLine(LogLevel::Error, "transport: unknown exception");
      }
    }
    auto now = Clock::now();
    if (now - lastTick >= std::chrono::milliseconds(20)) {
      lastTick = now;
      try {
        tickAll(*core);
      } catch (...) {
        logLine(LogLevel::Error, "transport: exception in timers");
      }
    }
  }
}

void Transport::dispatch(Core& core, uint8_t* data, size_t size, const vxnet::SockAddr& from) {
  switch (classifyDatagram(data[0])) {
    case DatagramKind::Stun: {
      auto msg = stun::parse(data, size);
      if (!msg) {
        ++core.stunIgnored;
        core.badStunLog.log(LogLevel::Warning, "ICE: malformed STUN message from " + from.toString() + " ignored");
        return;
      }
      if (msg->type != stun::kBindingRequest) return;  // indications, stray responses
      std::string localUfrag;
      if (msg->username) localUfrag = msg->username->substr(0, msg->username->find(':'));
      std::shared_ptr<PeerConnection> pc;
      {
        std::lock_guard<std::mutex> l(core.mutex);
        auto it = core.byUfrag.find(localUfrag);
        if (it != core.byUfrag.end()) pc = it->second.pc.lock();
      }
      if (!pc) {
        ++core.stunIgnored;
        core.unknownUfragLog.log(LogLevel::Warning,
                                 "ICE: Binding request with unknown ufrag from " + from.toString() + " ignored");
        return;
      }
      pc->handleStun(data, size, from, *msg);
      return;
    }
    case DatagramKind::Dtls: {
      auto pc = core.find(from);
      if (!pc) {
        ++core.dtlsDropped;
        core.unknownDtlsLog.log(LogLevel::Warning,
                                "DTLS: datagram from unchecked address " + from.toString() + " dropped");
        return;
      }
      pc->handleDtls(data, size, from);
      return;
    }
    case DatagramKind::Rtp: {
      auto pc = core.find(from);
      if (!pc) {
        ++core.rtcpDropped;
        return;
      }
      pc->handleRtcp(data, size, from);
      return;
    }
    case DatagramKind::Other:
      return;
  }
}

void Transport::tickAll(Core& core) {
  std::vector<std::shared_ptr<PeerConnection>> list;
  {
    std::lock_guard<std::mutex> l(core.mutex);
    list.reserve(core.all.size());
    for (auto& e : core.all)
      if (auto pc = e.pc.lock()) list.push_back(std::move(pc));
  }
  auto now = Clock::now();
  for (auto& pc : list) pc->tick(now);
}

}  // namespace vxrtc
