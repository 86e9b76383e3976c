/*
 * Runs one UDP socket that many peer connections share, together with the clients of the STUN and
 * TURN servers that work through it. A receive thread takes each datagram, gives it first to the
 * server client whose address it came from, and otherwise passes it to a session found by ufrag,
 * check tag or route; between datagrams it drives the timers. Session maps and server list have
 * separate locks, and both are released before a session's handler is called, so handlers may call
 * back in. A session has to be registered before STUN can reach it, and its route mapped before
 * DTLS or RTCP can.
 */
#include "relay/webrtc/transport.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/webrtc/demux.h"
#include "relay/webrtc/log.h"
#include "relay/webrtc/peer.h"
#include "net/stun.h"
#include "relay/webrtc/turnclient.h"

namespace vxrtc {

using Clock = std::chrono::steady_clock;

// State shared by the transport object and its threads. The receive thread holds its own shared
// pointer, so this outlives the Transport if the two end in the other order.
struct Transport::Core {
  // The raw pointer serves only for comparison: it still identifies the session once the weak
  // pointer has expired, and unregisterSession is given nothing else to match on.
  struct Entry {
    const PeerConnection* raw;
    std::weak_ptr<PeerConnection> pc;
  };
  vxnet::UdpSocket socket;
  mutable std::mutex mutex;
  // Keyed by the part of a Binding request's USERNAME before the colon, so requests find their
  // session from an address not seen before.
  std::unordered_map<std::string, Entry> byUfrag;
  // Filled by mapAddress. DTLS and RTP-class datagrams find their session only here.
  std::unordered_map<Route, Entry, RouteHash> byAddr;
  std::unordered_map<uint32_t, Entry> byTag;
  // The reverse of byTag, for going from a session to its tag in checkTag and unregisterSession.
  std::unordered_map<const PeerConnection*, uint32_t> tags;
  std::vector<Entry> all;

  // The ICE servers' clients; their own lock, never held with `mutex`.
  struct Server {
    uint32_t id = 0;
    IceServer config;
    std::unique_ptr<IceServerClient> client;  // null while the name resolves
    bool unusable = false;                    // not resolved, or not a UDP server
    // The last state that report handled; empty until then, which compares unequal to every state.
    std::optional<IceServerClient::State> logged;
    // Set when report first sees the failure; useServers measures the retry delay from here.
    Clock::time_point failedAt{};
    // How many successful permitPeer calls stand for each peer address, since several sessions can
    // share one.
    std::unordered_map<vxnet::SockAddr, int, vxnet::SockAddrHash> peerUsers;
  };
  std::mutex serverMutex;
  std::condition_variable serverChanged;
  std::vector<std::unique_ptr<Server>> servers;
  // Starts at 1 because relay 0 marks a route that uses no TURN server.
  uint32_t nextServerId = 1;
  // Read without the lock, so that dispatch and tickServers skip serverMutex altogether when no
  // servers are configured.
  std::atomic<bool> hasServers{false};

  // Call with serverMutex held. Entries whose name is still resolving are passed over, so a
  // returned server has a client and callers use it unchecked.
  Server* serverById(uint32_t id) {
    for (auto& s : servers)
      if (s->id == id && s->client) return s.get();
    return nullptr;
  }
  // Needs a client, whose address it sends to. Clearing the outbox matters because callers reuse
  // one for several servers: leftovers would go to the next server as well.
  void flush(const Server& s, IceServerClient::Outbox& out) {
    for (const auto& d : out) socket.sendOne(s.client->serverAddress(), d.data(), d.size());
    out.clear();
  }
  // One line per server and state change; never the credentials or nonce.
  void report(Server& s) {
    // Callers hold serverMutex. A state that has no line of its own, such as Gathering, is still
    // recorded below but wakes nobody.
    if (s.unusable || !s.client || s.logged == s.client->state()) return;
    auto st = s.client->state();
    s.logged = st;
    if (st == IceServerClient::State::Failed) s.failedAt = Clock::now();
    const IceServerClient& c = *s.client;
    std::string line = "ICE server " + c.name() + ": ";
    if (st == IceServerClient::State::Ready && c.isTurn())
      line += "allocation ready, relayed " + c.relayedAddress()->toString() +
              (c.mappedAddress() ? ", mapped " + c.mappedAddress()->toString() : "");
    else if (st == IceServerClient::State::Ready)
      line += "server-reflexive address " + c.mappedAddress()->toString();
    else if (st == IceServerClient::State::Failed)
      line += "failed: " + c.failure();
    else if (st == IceServerClient::State::Released)
      line += "allocation released";
    else
      return;
    logLine(st == IceServerClient::State::Failed ? LogLevel::Warning : LogLevel::Info, line);
    // Wakes gather, which checks again whether all servers have settled.
    serverChanged.notify_all();
  }
  std::atomic<bool> running{true};
  std::thread thread;
  std::atomic<uint64_t> stunIgnored{0}, dtlsDropped{0}, rtcpDropped{0};
  RateLimitedLog unknownUfragLog, badStunLog, unknownDtlsLog;

  // Null both for an unmapped route and for a session already destroyed. The returned pointer
  // keeps the session alive after the lock is gone.
  std::shared_ptr<PeerConnection> find(const Route& a) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = byAddr.find(a);
    return it == byAddr.end() ? nullptr : it->second.pc.lock();
  }
};

// Returns null, with the reason left to the socket's open, when the port cannot be bound. The
// thread starts last, once the socket is open and its buffers are set.
std::shared_ptr<Transport> Transport::open(const Options& opts, std::string* error) {
  std::shared_ptr<Transport> t(new Transport());
  t->core_ = std::make_shared<Core>();
  vxnet::UdpSocket& socket = t->core_->socket;
  // The socket's lines about its send path and dropped datagrams go to the
  // transport's log (the relay counts the "buffer is full" ones).
  socket.setLog([](vxnet::LogLevel level, const std::string& line) {
    // Every level of the socket's log other than Info becomes a warning here.
    logLine(level == vxnet::LogLevel::Info ? LogLevel::Info : LogLevel::Warning, line);
  });
  if (!socket.open(opts.port, opts.bindAddress, error)) return nullptr;
  // Room for the bursts of many sessions' frames (the system may grant less).
  vxnet::setSendBuffer(socket.handle(), 8 << 20);
  // The shifts give 8 MiB for sending and 2 MiB for receiving.
  vxnet::setReceiveBuffer(socket.handle(), 2 << 20);
  auto core = t->core_;
  core->thread = std::thread([core] { loop(core); });
  logf(LogLevel::Info, "ICE socket on UDP port %u", core->socket.localPort());
  return t;
}

// One transport per requested port and bind address. The lock is held across open, so two callers
// cannot both try to bind the same pair. A failed open is not stored, and the next call tries
// again; a successful one stays in the map for the life of the process.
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

// The order matters: the thread ends first, then the allocations are released over the still open
// socket, and the socket closes last.
void Transport::stop() {
  if (!core_) return;
  core_->running = false;
  if (core_->thread.joinable()) {
    // A thread cannot join itself. Detached, it leaves its loop at the next check of running, and
    // its own reference keeps the core valid until then.
    if (core_->thread.get_id() == std::this_thread::get_id())
      core_->thread.detach();
    else
      core_->thread.join();
  }
  {
    // The allocations go with the socket.
    std::lock_guard<std::mutex> l(core_->serverMutex);
    IceServerClient::Outbox out;
    for (auto& s : core_->servers) {
      if (!s->client || !core_->socket.isOpen()) continue;
      s->client->release(out);
      core_->flush(*s, out);
      core_->report(*s);
    }
    core_->servers.clear();
    core_->hasServers = false;
  }
  core_->socket.close();
}

namespace {

// Only a call of useServers applies this delay; no timer retries a failed server.
constexpr std::chrono::seconds kRetryFailed{60};

// Credentials count too: a changed password makes a different server, so the old allocation is
// released and a new client starts.
bool sameServer(const IceServer& a, const IceServer& b) {
  return a.type == b.type && a.relayTransport == b.relayTransport && a.hostname == b.hostname && a.port == b.port &&
         a.username == b.username && a.password == b.password;
}

// The server's address: an IP literal as it is, a name through the
// resolver (IPv4 first: TURN allocations here are IPv4).
std::optional<vxnet::SockAddr> resolveServer(const IceServer& s) {
  if (auto a = vxnet::SockAddr::parse(s.hostname, s.port)) return a;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Can block for as long as the resolver takes, so useServers calls this off the caller's thread.
  // No service is passed, because the port comes from the configuration.
  if (getaddrinfo(s.hostname.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<vxnet::SockAddr> v4, v6;
  char ip[64];
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Turns the result into its numeric text, without another lookup, so that SockAddr::parse can
    // build the address with the configured port.
    if (getnameinfo(p->ai_addr, p->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    auto a = vxnet::SockAddr::parse(ip, s.port);
    // The first address of each family is kept: for results v6, v4, v4 the function returns the
    // first v4, and the v6 only if no v4 came.
    if (a && a->isV4() && !v4) v4 = a;
    if (a && !a->isV4() && !v6) v6 = a;
  }
  freeaddrinfo(res);
  return v4 ? v4 : v6;
}

}  // namespace

// Brings the running clients in line with the list: drops what is gone, keeps what matches, starts
// what is new. It returns without waiting for names or server answers; gather does the waiting.
void Transport::useServers(const std::vector<IceServer>& list) {
  auto core = core_;
  std::vector<std::pair<uint32_t, IceServer>> toResolve;
  {
    std::lock_guard<std::mutex> l(core->serverMutex);
    IceServerClient::Outbox out;
    // Servers no longer listed release their allocation.
    for (auto it = core->servers.begin(); it != core->servers.end();) {
      bool keep = std::any_of(list.begin(), list.end(), [&](const IceServer& s) { return sameServer(s, (*it)->config); });
      if (keep) {
        ++it;
        continue;
      }
      // Without a client there is nothing to release. A lookup still running for this entry later
      // finds its id gone and discards the result.
      if ((*it)->client) {
        (*it)->client->release(out);
        core->flush(**it, out);
        core->report(**it);
      }
      it = core->servers.erase(it);
    }
    auto now = Clock::now();
    for (const auto& s : list) {
      // Entries added earlier in this loop are found as well, so a server listed twice gets one
      // client.
      auto known = std::find_if(core->servers.begin(), core->servers.end(),
                                [&](const auto& e) { return sameServer(s, e->config); });
      if (known != core->servers.end()) {
        // A server that failed a while ago gets another try with the next
        // session (an unreachable server may be back).
        Core::Server& e = **known;
        // The new client reuses the address resolved before and keeps the entry's id. The peer
        // counts belonged to the failed client and are cleared with it.
        if (e.client && e.client->state() == IceServerClient::State::Failed && now - e.failedAt > kRetryFailed) {
          e.client = std::make_unique<IceServerClient>(e.config, e.client->serverAddress());
          e.peerUsers.clear();
          e.client->start(now, out);
          core->flush(e, out);
        }
        continue;
      }
      auto e = std::make_unique<Core::Server>();
      e->id = core->nextServerId++;
      e->config = s;
      // The entry stays in the list although it is unusable: gather counts it as settled, and
      // later calls with the same server do not log the warning again.
      if (s.relayTransport != IceServer::RelayTransport::Udp) {
        e->unusable = true;
        logf(LogLevel::Warning, "ICE server %s:%s:%u: only UDP is supported, not used",
             s.type == IceServer::Type::Turn ? "turn" : "stun", s.hostname.c_str(), s.port);
      } else {
        toResolve.emplace_back(e->id, s);
      }
      core->servers.push_back(std::move(e));
    }
    // Entries still resolving count too, so the receive path is ready before their first answer
    // arrives.
    core->hasServers = !core->servers.empty();
  }
  for (auto& [id, server] : toResolve) {
    // Names resolve on a thread of their own, so a slow resolver cannot
    // hold up the answers; they wait for it only until their deadline.
    std::weak_ptr<Core> weak = core;
    // The weak pointer keeps a slow lookup from holding the core after the transport has gone. The
    // thread carries the id rather than a pointer, because the entry may be erased meanwhile.
    std::thread([weak, id = id, server = server]() mutable {
      auto address = resolveServer(server);
      auto core = weak.lock();
      if (!core) return;
      std::lock_guard<std::mutex> l(core->serverMutex);
      for (auto& e : core->servers) {
        if (e->id != id) continue;
        if (!address) {
          e->unusable = true;
          logf(LogLevel::Warning, "ICE server %s:%s:%u: failed: name not resolved",
               server.type == IceServer::Type::Turn ? "turn" : "stun", server.hostname.c_str(), server.port);
          // An unusable server counts as settled, so a waiting gather may now be able to return.
          core->serverChanged.notify_all();
          return;
        }
        e->client = std::make_unique<IceServerClient>(std::move(server), *address);
        IceServerClient::Outbox out;
        e->client->start(Clock::now(), out);
        core->flush(*e, out);
        return;
      }
    }).detach();
  }
}

// Returns the servers that are ready by the deadline and leaves out the rest. Call it from another
// thread than the receive thread, which has to process the very answers it waits for. With no
// servers it returns at once.
std::vector<Transport::Gathered> Transport::gather(Clock::time_point deadline) {
  auto& core = *core_;
  std::unique_lock<std::mutex> l(core.serverMutex);
  auto settled = [&] {
    return std::all_of(core.servers.begin(), core.servers.end(), [](const auto& s) {
      return s->unusable || (s->client && s->client->state() != IceServerClient::State::Gathering);
    });
  };
  // Gives up serverMutex while waiting, so the receive and resolver threads can make progress.
  core.serverChanged.wait_until(l, deadline, settled);
  std::vector<Gathered> out;
  for (const auto& s : core.servers) {
    if (!s->client || s->client->state() != IceServerClient::State::Ready) continue;
    Gathered g;
    // A STUN server only reports an address of our own socket, so its candidates use no relay.
    g.relay = s->client->isTurn() ? s->id : 0;
    g.mapped = s->client->mappedAddress();
    g.relayed = s->client->relayedAddress();
    out.push_back(g);
  }
  return out;
}

void Transport::permitPeer(uint32_t relay, const vxnet::SockAddr& peer) {
  std::lock_guard<std::mutex> l(core_->serverMutex);
  Core::Server* s = core_->serverById(relay);
  if (!s) return;
  IceServerClient::Outbox out;
  // Only accepted peers are counted. The outbox is sent either way.
  if (s->client->addPeer(peer, Clock::now(), out)) ++s->peerUsers[peer];
  core_->flush(*s, out);
}

void Transport::releasePeer(uint32_t relay, const vxnet::SockAddr& peer) {
  std::lock_guard<std::mutex> l(core_->serverMutex);
  Core::Server* s = core_->serverById(relay);
  if (!s) return;
  auto it = s->peerUsers.find(peer);
  // With two sessions on one peer the count goes from 2 to 1 and the permission stays; the second
  // release reaches 0 and drops it. A peer that was not counted is ignored.
  if (it == s->peerUsers.end() || --it->second > 0) return;
  s->peerUsers.erase(it);
  s->client->dropPeer(peer);
}

// Direct routes go straight to the peer without taking serverMutex. Relayed data is wrapped by the
// client and sent to the TURN server; if the server is gone or wrap returns nothing, the datagram
// is silently dropped.
void Transport::sendTo(const Route& to, const uint8_t* data, size_t size) {
  if (to.direct()) {
    core_->socket.sendOne(to.peer, data, size);
    return;
  }
  std::lock_guard<std::mutex> l(core_->serverMutex);
  Core::Server* s = core_->serverById(to.relay);
  if (!s) return;
  auto wrapped = s->client->wrap(to.peer, data, size);
  if (!wrapped.empty()) core_->socket.sendOne(s->client->serverAddress(), wrapped.data(), wrapped.size());
}

// Gives the server address and channel a caller needs to frame relayed data itself. Empty for a
// direct route, since no server has id 0, and for a peer without a channel.
std::optional<Transport::Hop> Transport::hop(const Route& route) {
  std::lock_guard<std::mutex> l(core_->serverMutex);
  Core::Server* s = core_->serverById(route.relay);
  if (!s) return std::nullopt;
  auto ch = s->client->channelFor(route.peer);
  if (!ch) return std::nullopt;
  return Hop{s->client->serverAddress(), *ch};
}

void Transport::tickServers(Core& core) {
  if (!core.hasServers) return;
  std::lock_guard<std::mutex> l(core.serverMutex);
  IceServerClient::Outbox out;
  auto now = Clock::now();
  for (auto& s : core.servers) {
    if (!s->client) continue;
    // May queue datagrams and change the client's state, hence the flush and report that follow.
    s->client->tick(now, out);
    core.flush(*s, out);
    core.report(*s);
  }
}

uint16_t Transport::port() const { return core_->socket.localPort(); }
vxnet::UdpSocket& Transport::socket() { return core_->socket; }

// The counters are read one after another, so they need not belong to the same instant. Sessions
// counts registrations, including a session already destroyed but not yet unregistered.
Transport::Counters Transport::counters() const {
  Counters c;
  c.stunIgnored = core_->stunIgnored;
  c.dtlsDropped = core_->dtlsDropped;
  c.rtcpDropped = core_->rtcpDropped;
  std::lock_guard<std::mutex> l(core_->mutex);
  c.sessions = core_->all.size();
  return c;
}

// Runs the normal receive path on the caller's thread. Empty input is dropped because
// dispatchRoute reads the first byte.
void Transport::injectDatagram(uint8_t* data, size_t size, const vxnet::SockAddr& from) {
  if (size > 0) dispatch(*core_, data, size, from);
}

void Transport::registerSession(const std::shared_ptr<PeerConnection>& pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  core_->byUfrag[pc->localUfrag()] = Core::Entry{pc.get(), pc};
  // Starting at 0 makes the loop run at least once. It draws again on 0, which checkTag returns
  // for an unregistered session, and on a tag already in use.
  uint32_t tag = 0;
  while (tag == 0 || core_->byTag.count(tag)) RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof tag);
  core_->byTag[tag] = Core::Entry{pc.get(), pc};
  core_->tags[pc.get()] = tag;
  core_->all.push_back(Core::Entry{pc.get(), pc});
}

// A session may own several routes, so the address map is searched completely instead of by key.
void Transport::unregisterSession(const PeerConnection* pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  for (auto it = core_->byUfrag.begin(); it != core_->byUfrag.end();)
    it = it->second.raw == pc ? core_->byUfrag.erase(it) : std::next(it);
  for (auto it = core_->byAddr.begin(); it != core_->byAddr.end();)
    it = it->second.raw == pc ? core_->byAddr.erase(it) : std::next(it);
  if (auto t = core_->tags.find(pc); t != core_->tags.end()) {
    // byTag goes first, because erasing the reverse entry invalidates the iterator that supplies
    // the tag.
    core_->byTag.erase(t->second);
    core_->tags.erase(t);
  }
  core_->all.erase(std::remove_if(core_->all.begin(), core_->all.end(), [&](const Core::Entry& e) { return e.raw == pc; }),
                   core_->all.end());
}

uint32_t Transport::checkTag(const PeerConnection* pc) const {
  std::lock_guard<std::mutex> l(core_->mutex);
  auto t = core_->tags.find(pc);
  return t == core_->tags.end() ? 0 : t->second;
}

void Transport::mapAddress(const Route& addr, const std::shared_ptr<PeerConnection>& pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  auto it = core_->byAddr.find(addr);
  if (it != core_->byAddr.end() && it->second.raw != pc.get() && !it->second.pc.expired()) {
    // The address moved to another session (a viewer reloaded).
    logf(LogLevel::Info, "ICE: address %s now belongs to another session", addr.toString().c_str());
  }
  // The latest mapping wins: from here on, DTLS and RTCP from this route reach the new session.
  core_->byAddr[addr] = Core::Entry{pc.get(), pc};
}

// Uses only the core, not the Transport object, which may be gone by the time a detached thread
// finishes.
void Transport::loop(const std::shared_ptr<Core>& core) {
  std::vector<uint8_t> buf(4096);
  auto lastTick = Clock::now();
  while (core->running) {
    vxnet::SockAddr from;
    int n = core->socket.receive(buf.data(), buf.size(), from, 20);
    // A negative result ends the thread, while zero means no datagram and goes on to the timers.
    if (n < 0) break;
    if (n > 0) {
      // An exception leaving a thread function would terminate the process, so one bad datagram
      // costs only a log line.
      try {
        dispatch(*core, buf.data(), static_cast<size_t>(n), from);
      } catch (const std::exception& e) {
        logf(LogLevel::Error, "transport: %s", e.what());
      } catch (...) {
        logLine(LogLevel::Error, "transport: unknown exception");
      }
    }
    auto now = Clock::now();
    // Checked after each datagram as well as after idle waits, so steady traffic cannot starve the
    // timers.
    if (now - lastTick >= std::chrono::milliseconds(20)) {
      lastTick = now;
      try {
        tickServers(*core);
        tickAll(*core);
      } catch (...) {
        logLine(LogLevel::Error, "transport: exception in timers");
      }
    }
  }
}

void Transport::dispatch(Core& core, uint8_t* data, size_t size, const vxnet::SockAddr& from) {
  if (core.hasServers) {
    // A server's datagrams are its client's: answers, and what a TURN
    // server relays from a peer; nothing from there counts as a viewer's.
    bool fromServer = false;
    // Declared outside the locked block because the result is used after serverMutex is released;
    // a session handler may call sendTo, which takes that lock.
    IceServerClient::Inbound in;
    uint32_t relay = 0;
    {
      std::lock_guard<std::mutex> l(core.serverMutex);
      // Several servers may share an address (a STUN and a TURN entry of
      // one server): the first that takes the datagram has it.
      for (auto& s : core.servers) {
        if (!s->client || s->client->serverAddress() != from) continue;
        fromServer = true;
        IceServerClient::Outbox out;
        in = s->client->handle(data, size, Clock::now(), out);
        core.flush(*s, out);
        core.report(*s);
        // Leaves fromServer set: if every client at this address ignores the datagram, it is
        // dropped below instead of being treated as a viewer's.
        if (in.kind == IceServerClient::Inbound::Kind::Ignored) continue;
        if (in.kind == IceServerClient::Inbound::Kind::Consumed) core.serverChanged.notify_all();
        relay = s->id;
        break;
      }
    }
    if (fromServer) {
      // Rebuilds the payload pointer from its offset in the writable buffer: a payload 4 bytes in
      // becomes data + 4. The route carries the server's id, so replies go back through the same
      // relay.
      if (in.kind == IceServerClient::Inbound::Kind::PeerData && in.size > 0)
        dispatchRoute(core, data + (in.data - data), in.size, Route{in.peer, relay});
      return;
    }
  }
  dispatchRoute(core, data, size, Route{from, 0});
}

// Needs at least one byte, since the first one decides the kind. Each branch looks up the session
// under the lock and calls its handler after releasing it.
void Transport::dispatchRoute(Core& core, uint8_t* data, size_t size, const Route& route) {
  const vxnet::SockAddr& from = route.peer;
  switch (classifyDatagram(data[0])) {
    case DatagramKind::Stun: {
      auto msg = vxnet::stun::parse(data, size);
      if (!msg) {
        ++core.stunIgnored;
        core.badStunLog.log(LogLevel::Warning, "ICE: malformed STUN message from " + from.toString() + " ignored");
        return;
      }
      // The first four transaction id bytes hold the tag, most significant first: 12 34 56 78 in
      // hex reads as 0x12345678. An answer whose tag matches no live session is dropped without
      // being counted.
      if (msg->type == vxnet::stun::kBindingSuccess || msg->type == vxnet::stun::kBindingError) {
        // An answer to one of our checks: the session by its tag.
        uint32_t tag = uint32_t(msg->transactionId[0]) << 24 | uint32_t(msg->transactionId[1]) << 16 |
                       uint32_t(msg->transactionId[2]) << 8 | msg->transactionId[3];
        std::shared_ptr<PeerConnection> pc;
        {
          std::lock_guard<std::mutex> l(core.mutex);
          auto it = core.byTag.find(tag);
          if (it != core.byTag.end()) pc = it->second.pc.lock();
        }
        if (pc) pc->handleCheckResponse(data, size, route, *msg);
        return;
      }
      if (msg->type != vxnet::stun::kBindingRequest) return;  // indications
      std::string localUfrag;
      // For "abcd:wxyz" this gives "abcd"; without a colon, find returns npos and the whole name
      // is taken.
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
      pc->handleStun(data, size, route, *msg);
      return;
    }
    case DatagramKind::Dtls: {
      auto pc = core.find(route);
      if (!pc) {
        ++core.dtlsDropped;
        core.unknownDtlsLog.log(LogLevel::Warning,
                                "DTLS: datagram from unchecked address " + from.toString() + " dropped");
        return;
      }
      pc->handleDtls(data, size, route);
      return;
    }
    case DatagramKind::Rtp: {
      // Datagrams of this kind go to the session's RTCP handler. Those from unmapped routes are
      // only counted, not logged.
      auto pc = core.find(route);
      if (!pc) {
        ++core.rtcpDropped;
        return;
      }
      pc->handleRtcp(data, size, route);
      return;
    }
    case DatagramKind::Other:
      return;
  }
}

// Collects strong references under the lock and ticks without it, so a session can unregister
// during its tick, and none is destroyed halfway through the pass.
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
