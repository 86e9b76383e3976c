#include "relay/webrtc/peer.h"

#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>

#include "relay/webrtc/dtls.h"
#include "relay/webrtc/srtp.h"

namespace vxrtc {

using Clock = std::chrono::steady_clock;

namespace {

std::string randomIceString(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string out(n, 'A');
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[r[i] % 64];
  return out;
}

// At most one line per second per kind of noise; the rest only counted.
class RateLimitedLog {
 public:
  void log(LogLevel level, const std::string& line) {
    int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t prev = last_.load();
    uint64_t skipped = skipped_.fetch_add(1) + 1;
    if (sec == prev || !last_.compare_exchange_strong(prev, sec)) return;
    skipped_ = 0;
    if (skipped > 1)
      logLine(level, line + " (" + std::to_string(skipped - 1) + " more since the last line)");
    else
      logLine(level, line);
  }

 private:
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> skipped_{0};
};

bool hostnameOk(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

}  // namespace

const char* candidateTypeName(Candidate::Type t) {
  switch (t) {
    case Candidate::Type::ServerReflexive: return "srflx";
    case Candidate::Type::PeerReflexive: return "prflx";
    case Candidate::Type::Relayed: return "relay";
    default: return "host";
  }
}

std::optional<IceServer> IceServer::parse(const std::string& url, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<IceServer> {
    if (error) *error = why;
    return std::nullopt;
  };
  IceServer s;
  size_t colon = url.find(':');
  if (colon == std::string::npos) return fail("ICE server URL without scheme");
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "stun" || scheme == "stuns") {
    s.type = Type::Stun;
    s.port = scheme == "stuns" ? 5349 : 3478;
  } else if (scheme == "turn" || scheme == "turns") {
    s.type = Type::Turn;
    s.port = scheme == "turns" ? 5349 : 3478;
    s.relayTransport = scheme == "turns" ? RelayTransport::Tls : RelayTransport::Udp;
    if (query == "transport=tcp")
      s.relayTransport = scheme == "turns" ? RelayTransport::Tls : RelayTransport::Tcp;
    else if (!query.empty() && query != "transport=udp")
      return fail("unsupported ICE server URL query");
  } else {
    return fail("unsupported ICE server URL scheme");
  }
  // host, host:port, [v6], [v6]:port
  std::string host = rest, portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return fail("malformed ICE server address");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("malformed ICE server address");
      portText = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string::npos && rest.find(':') == c) {
    host = rest.substr(0, c);
    portText = rest.substr(c + 1);
  }
  if (!hostnameOk(host)) return fail("malformed ICE server host");
  if (!portText.empty()) {
    int p = 0;
    for (char ch : portText) {
      if (!std::isdigit(static_cast<unsigned char>(ch)) || p > 65535) return fail("malformed ICE server port");
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) return fail("malformed ICE server port");
    s.port = static_cast<uint16_t>(p);
  }
  s.hostname = host;
  return s;
}

// ---------------------------------------------------------------- Transport

struct Transport::Core {
  struct Entry {
    const PeerConnection* raw;
    std::weak_ptr<PeerConnection> pc;
  };
  UdpSocket socket;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> byUfrag;
  std::unordered_map<SockAddr, Entry, SockAddrHash> byAddr;
  std::vector<Entry> all;
  std::atomic<bool> running{true};
  std::thread thread;
  std::atomic<uint64_t> stunIgnored{0}, dtlsDropped{0}, rtcpDropped{0};
  RateLimitedLog unknownUfragLog, badStunLog, unknownDtlsLog;

  std::shared_ptr<PeerConnection> find(const SockAddr& a) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = byAddr.find(a);
    return it == byAddr.end() ? nullptr : it->second.pc.lock();
  }
};

std::shared_ptr<Transport> Transport::open(const Options& opts, std::string* error) {
  std::shared_ptr<Transport> t(new Transport());
  t->core_ = std::make_shared<Core>();
  if (!t->core_->socket.open(opts.port, opts.bindAddress, error)) return nullptr;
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
UdpSocket& Transport::socket() { return core_->socket; }

Transport::Counters Transport::counters() const {
  Counters c;
  c.stunIgnored = core_->stunIgnored;
  c.dtlsDropped = core_->dtlsDropped;
  c.rtcpDropped = core_->rtcpDropped;
  std::lock_guard<std::mutex> l(core_->mutex);
  c.sessions = core_->all.size();
  return c;
}

void Transport::injectDatagram(uint8_t* data, size_t size, const SockAddr& from) {
  if (size > 0) dispatch(*core_, data, size, from);
}

void Transport::registerSession(const std::shared_ptr<PeerConnection>& pc) {
  std::lock_guard<std::mutex> l(core_->mutex);
  core_->byUfrag[pc->localUfrag_] = Core::Entry{pc.get(), pc};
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

void Transport::mapAddress(const SockAddr& addr, const std::shared_ptr<PeerConnection>& pc) {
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
    SockAddr from;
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

void Transport::dispatch(Core& core, uint8_t* data, size_t size, const SockAddr& from) {
  uint8_t b0 = data[0];
  if (b0 < 4) {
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
  } else if (b0 >= 20 && b0 <= 63) {
    auto pc = core.find(from);
    if (!pc) {
      ++core.dtlsDropped;
      core.unknownDtlsLog.log(LogLevel::Warning, "DTLS: datagram from unchecked address " + from.toString() + " dropped");
      return;
    }
    pc->handleDtls(data, size, from);
  } else if (b0 >= 128 && b0 <= 191) {
    auto pc = core.find(from);
    if (!pc) {
      ++core.rtcpDropped;
      return;
    }
    pc->handleRtcp(data, size, from);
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

// ----------------------------------------------------------- PeerConnection

struct PeerConnection::Impl {
  mutable std::mutex mutex;
  State state = State::New;
  GatheringState gathering = GatheringState::New;
  std::optional<Description> remote;
  std::vector<std::shared_ptr<Track>> tracks;
  std::function<void(std::shared_ptr<Track>)> trackCb;
  std::function<void(State)> stateCb;
  std::function<void(GatheringState)> gatheringCb;
  std::vector<HostCandidate> candidates;
  uint64_t sessionId = 0;
  std::shared_ptr<Certificate> cert;

  // Checked addresses. Media and RTCP use the selected one. The viewer's
  // choice (`wanted`: the pair it nominated last, or for a viewer that does
  // not nominate its first checked pair, replaced by the first one that
  // proves itself while none has) becomes the selected pair only once it has
  // proven itself: sent SRTCP that authenticates, or finished the DTLS
  // handshake. The first check selects at once (DTLS needs a pair to
  // start), but media waits for the proof there too.
  struct Pair {
    SockAddr addr;
    bool nominated = false;
    bool proven = false;
  };
  std::vector<Pair> pairs;
  std::optional<SockAddr> selected, wanted;
  std::optional<SockAddr> mediaTo;  // sendTo as last set (read without srtpMutex)
  bool nominatedAny = false;

  Pair* pair(const SockAddr& a) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.addr == a; });
    return it == pairs.end() ? nullptr : &*it;
  }
  // Moves the selection to the wanted pair when that may be; under mutex.
  void applySelection();
  Clock::time_point created = Clock::now();
  Clock::time_point lastConsent{};
  std::unique_ptr<DtlsServer> dtls;
  SockAddr dtlsPeer;
  std::string logId;
  RateLimitedLog badCheckLog;
  RateLimitedLog badRecordLog;

  // The send side, guarded by srtpMutex.
  std::mutex srtpMutex;
  SrtpSender srtpOut;
  LibSrtpSession rtcpOut, rtcpIn;
  bool srtpReady = false;
  std::optional<SockAddr> sendTo;
  std::vector<Datagram> dgrams;
  uint8_t scratch[kPacketSlot];
  uint64_t mediaBytes = 0;  // protected RTP bytes sent (test drops included)
  RetransmissionBudget resendBudget{Clock::now()};
};

void PeerConnection::Impl::applySelection() {
  Pair* w = wanted ? pair(*wanted) : nullptr;
  if (w && (!selected || (*selected != w->addr && w->proven))) {
    logf(LogLevel::Info, "ICE: %s selected pair -> %s%s", logId.c_str(), w->addr.toString().c_str(),
         w->nominated ? " (nominated)" : "");
    selected = w->addr;
  }
  Pair* s = selected ? pair(*selected) : nullptr;
  if (s && s->proven && mediaTo != s->addr) {
    mediaTo = s->addr;
    std::lock_guard<std::mutex> l(srtpMutex);
    sendTo = s->addr;
  }
}

std::shared_ptr<PeerConnection> PeerConnection::create(const Configuration& cfg, std::string* error) {
  auto t = Transport::shared(Transport::Options{cfg.port, cfg.bindAddress}, error);
  if (!t) return nullptr;
  return create(t, cfg, error);
}

std::shared_ptr<PeerConnection> PeerConnection::create(std::shared_ptr<Transport> transport, const Configuration& cfg,
                                                       std::string* error) {
  if (!transport) {
    if (error) *error = "no transport";
    return nullptr;
  }
  auto cert = Certificate::processCertificate(error);
  if (!cert) return nullptr;
  if (!cfg.iceServers.empty()) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      logLine(LogLevel::Warning,
              "ICE servers are configured, but this ICE-lite agent gathers host candidates only (no STUN/TURN)");
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(transport), cfg));
  pc->impl_->cert = std::move(cert);
  return pc;
}

PeerConnection::PeerConnection(std::shared_ptr<Transport> transport, const Configuration& cfg)
    : transport_(std::move(transport)), cfg_(cfg), impl_(std::make_unique<Impl>()) {
  localUfrag_ = randomIceString(8);
  localPwd_ = randomIceString(24);
  RAND_bytes(reinterpret_cast<unsigned char*>(&impl_->sessionId), sizeof impl_->sessionId);
  impl_->sessionId &= 0x7fffffffffffffffull;
  impl_->logId = localUfrag_.substr(0, 6);
}

PeerConnection::~PeerConnection() {
  transport_->unregisterSession(this);
  for (auto& t : impl_->tracks) t->closed_ = true;
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> cb) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->trackCb = std::move(cb);
}
void PeerConnection::onStateChange(std::function<void(State)> cb) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->stateCb = std::move(cb);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> cb) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->gatheringCb = std::move(cb);
}

PeerConnection::State PeerConnection::state() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->state;
}
PeerConnection::GatheringState PeerConnection::gatheringState() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->gathering;
}

std::vector<std::shared_ptr<Track>> PeerConnection::tracks() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->tracks;
}

std::optional<std::string> PeerConnection::remoteAddress() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (!impl_->selected) return std::nullopt;
  return impl_->selected->toString();
}

bool PeerConnection::getSelectedCandidatePair(Candidate& local, Candidate& remote) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (!impl_->selected) return false;
  const SockAddr& a = *impl_->selected;
  remote = Candidate{Candidate::Type::PeerReflexive, a.ip(), a.port()};
  if (impl_->remote) {
    for (const auto& c : impl_->remote->candidates) {
      auto ca = SockAddr::parse(c.address, c.port);
      if (ca && *ca == a) {
        remote.type = c.type == "srflx" ? Candidate::Type::ServerReflexive
                      : c.type == "relay" ? Candidate::Type::Relayed
                      : c.type == "prflx" ? Candidate::Type::PeerReflexive
                                          : Candidate::Type::Host;
        break;
      }
    }
  }
  local = Candidate{Candidate::Type::Host, impl_->candidates.empty() ? "" : impl_->candidates.front().address,
                    transport_->port()};
  return true;
}

std::optional<SrtpProfile> PeerConnection::srtpProfile() const {
  std::lock_guard<std::mutex> l(impl_->srtpMutex);
  if (!impl_->srtpReady) return std::nullopt;
  return impl_->srtpOut.profile();
}

void PeerConnection::setState(State s) {
  std::function<void(State)> cb;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == s) return;
    // Closed and Failed are final.
    if (impl_->state == State::Closed || impl_->state == State::Failed) return;
    impl_->state = s;
    cb = impl_->stateCb;
  }
  if (s == State::Closed || s == State::Failed) {
    for (auto& t : tracks()) t->closed_ = true;
    transport_->unregisterSession(this);
  }
  if (cb) {
    try {
      cb(s);
    } catch (...) {
      logLine(LogLevel::Error, "state callback threw");
    }
  }
}

bool PeerConnection::setRemoteDescription(const std::string& offerSdp, std::string* error) {
  std::string why;
  auto offer = parseOffer(offerSdp, &why);
  if (!offer) {
    logf(LogLevel::Warning, "SDP: offer refused: %s", why.c_str());
    if (error) *error = why;
    return false;
  }
  std::vector<std::shared_ptr<Track>> created;
  std::function<void(std::shared_ptr<Track>)> trackCb;
  std::function<void(GatheringState)> gatheringCb;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->remote) {
      if (error) *error = "remote description already set";
      return false;
    }
    if (impl_->state == State::Closed || impl_->state == State::Failed) {
      if (error) *error = "peer connection closed";
      return false;
    }
    for (const auto& m : offer->media) {
      bool mediaType = m.type == "video" || m.type == "audio";
      bool receives = m.direction == "recvonly" || m.direction == "sendrecv";
      bool secure = m.proto.find("SAVP") != std::string::npos && m.port != 0;
      if (!mediaType || !receives || !secure || !m.isRtp() || m.rtpMaps.empty()) continue;
      std::shared_ptr<Track> t(new Track(weak_from_this(), m));
      created.push_back(t);
    }
    if (created.empty()) {
      logLine(LogLevel::Warning, "SDP: offer refused: no receivable audio or video section");
      if (error) *error = "no usable media section";
      return false;
    }
    impl_->remote = std::move(*offer);
    impl_->tracks = created;
    std::vector<std::string> hosts = cfg_.hostAddresses.empty() ? localHostAddresses() : cfg_.hostAddresses;
    for (const auto& h : hosts) impl_->candidates.push_back(HostCandidate{h, transport_->port()});
    impl_->gathering = GatheringState::Complete;
    trackCb = impl_->trackCb;
    gatheringCb = impl_->gatheringCb;
  }
  transport_->registerSession(shared_from_this());
  for (auto& t : created) {
    if (!trackCb) break;
    try {
      trackCb(t);
    } catch (...) {
      logLine(LogLevel::Error, "track callback threw");
    }
  }
  if (gatheringCb) {
    try {
      gatheringCb(GatheringState::InProgress);
      gatheringCb(GatheringState::Complete);
    } catch (...) {
      logLine(LogLevel::Error, "gathering callback threw");
    }
  }
  return true;
}

std::optional<std::string> PeerConnection::localDescription() const {
  std::vector<std::shared_ptr<Track>> tracks;
  AnswerParams params;
  Description offer;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (!impl_->remote) return std::nullopt;
    offer = *impl_->remote;
    tracks = impl_->tracks;
    params.candidates = impl_->candidates;
    params.sessionId = impl_->sessionId;
  }
  params.iceUfrag = localUfrag_;
  params.icePwd = localPwd_;
  params.fingerprint = impl_->cert->fingerprint();
  std::vector<AnswerSection> sections(offer.media.size());
  bool any = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    for (const auto& t : tracks) {
      if (t->mid() != offer.media[i].mid) continue;
      auto handler = std::dynamic_pointer_cast<RtpPacketizer>(t->getMediaHandler());
      if (!handler) break;
      Description::Media media = t->description();
      int pt = handler->config()->payloadType;
      if (!media.rtpMap(pt)) break;
      offer.media[i] = media;
      sections[i].payloadType = pt;
      sections[i].ssrcs = media.ssrcs;
      any = true;
      break;
    }
  }
  if (!any) {
    logLine(LogLevel::Warning, "SDP: no section of the offer has a usable codec");
    return std::nullopt;
  }
  return writeAnswer(offer, sections, params);
}

void PeerConnection::close() {
  DatagramList out;
  SockAddr to;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed) return;
    if (impl_->dtls) {
      impl_->dtls->close(out);
      to = impl_->dtlsPeer;
    }
  }
  for (auto& d : out) transport_->socket().sendOne(to, d.data(), d.size());
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Failed) impl_->state = State::New;  // let close() report Closed
  }
  setState(State::Closed);
}

void PeerConnection::handleStun(const uint8_t* data, size_t size, const SockAddr& from, const stun::Message& msg) {
  std::string remoteUfrag;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->remote) remoteUfrag = impl_->remote->iceUfrag;
  }
  std::string expectedUser = localUfrag_ + ":" + remoteUfrag;
  if (!msg.hasFingerprint || !msg.fingerprintOk) {
    impl_->badCheckLog.log(LogLevel::Warning, "ICE: " + impl_->logId + " Binding request from " + from.toString() +
                                                  " without valid FINGERPRINT ignored");
    return;
  }
  if (!msg.username || *msg.username != expectedUser) {
    impl_->badCheckLog.log(LogLevel::Warning,
                           "ICE: " + impl_->logId + " Binding request from " + from.toString() + " with wrong USERNAME ignored");
    return;
  }
  if (!stun::checkIntegrity(data, size, msg, localPwd_)) {
    impl_->badCheckLog.log(LogLevel::Warning, "ICE: " + impl_->logId + " Binding request from " + from.toString() +
                                                  " with wrong MESSAGE-INTEGRITY ignored");
    return;
  }
  auto resp = stun::bindingSuccess(msg.transactionId, from, localPwd_);
  transport_->socket().sendOne(from, resp.data(), resp.size());

  bool first = false;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed || impl_->state == State::Failed) return;
    impl_->lastConsent = Clock::now();
    Impl::Pair* p = impl_->pair(from);
    if (!p) {
      auto& pairs = impl_->pairs;
      if (pairs.size() >= 16) {
        // The oldest pair that is neither selected nor wanted makes room.
        auto old = std::find_if(pairs.begin(), pairs.end(),
                                [&](const Impl::Pair& q) { return q.addr != impl_->selected && q.addr != impl_->wanted; });
        if (old != pairs.end()) pairs.erase(old);
      }
      pairs.push_back(Impl::Pair{from});
      p = &pairs.back();
    }
    // ICE-lite: the controlling side nominates with USE-CANDIDATE; a peer
    // that never nominates (it knows we are lite) gets its first checked
    // pair, or the first one that proves itself (confirmPair).
    if (msg.useCandidate && !p->nominated) {
      p->nominated = true;
      impl_->nominatedAny = true;
      impl_->wanted = from;
      if (impl_->selected && !p->proven)
        logf(LogLevel::Debug, "ICE: %s nominated pair %s waits for authenticated traffic from it", impl_->logId.c_str(),
             from.toString().c_str());
    }
    if (!impl_->wanted) impl_->wanted = from;
    impl_->applySelection();
    first = impl_->state == State::New;
  }
  transport_->mapAddress(from, shared_from_this());
  if (first) setState(State::Connecting);
}

void PeerConnection::handleDtls(const uint8_t* data, size_t size, const SockAddr& from) {
  DatagramList out;
  bool connected = false, failed = false, closed = false;
  std::string reason, discarded;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed || impl_->state == State::Failed || !impl_->remote) return;
    if (!impl_->dtls) {
      impl_->dtls = std::make_unique<DtlsServer>(impl_->cert, impl_->remote->fingerprints, cfg_.mtu);
      std::string err;
      if (!impl_->dtls->init(&err)) {
        logf(LogLevel::Error, "DTLS: %s cannot start: %s", impl_->logId.c_str(), err.c_str());
        impl_->dtls.reset();
        return;
      }
    }
    impl_->dtlsPeer = from;
    auto before = impl_->dtls->state();
    uint64_t discardedBefore = impl_->dtls->discardedRecords();
    impl_->dtls->handleDatagram(data, size, out);
    auto after = impl_->dtls->state();
    if (uint64_t n = impl_->dtls->discardedRecords(); n != discardedBefore)
      discarded = impl_->dtls->lastDiscard() + ", " + std::to_string(n) + " so far";
    if (before != after) {
      connected = after == DtlsServer::State::Connected;
      failed = after == DtlsServer::State::Failed;
      closed = after == DtlsServer::State::Closed;
      reason = impl_->dtls->failure();
    }
    if (connected) {
      auto& d = *impl_->dtls;
      std::lock_guard<std::mutex> s(impl_->srtpMutex);
      std::string err;
      bool ok = impl_->srtpOut.init(d.srtpProfile(), d.localKey().data(), d.localSalt().data()) &&
                impl_->rtcpOut.init(d.srtpProfile(), d.localKey().data(), d.localSalt().data(), true, &err) &&
                impl_->rtcpIn.init(d.srtpProfile(), d.remoteKey().data(), d.remoteSalt().data(), false, &err);
      if (!ok) {
        connected = false;
        failed = true;
        reason = "SRTP setup failed " + err;
      } else {
        impl_->srtpReady = true;
        logf(LogLevel::Info, "DTLS: %s connected with %s (%s)", impl_->logId.c_str(), from.toString().c_str(),
             srtpProfileName(d.srtpProfile()));
      }
    }
  }
  for (auto& d : out) transport_->socket().sendOne(from, d.data(), d.size());
  if (!discarded.empty())
    impl_->badRecordLog.log(LogLevel::Warning, "DTLS: " + impl_->logId + " invalid record from " + from.toString() +
                                                   " discarded (" + discarded + ")");
  if (connected) confirmPair(from);  // the handshake finished with a datagram from there
  if (failed) {
    logf(LogLevel::Warning, "DTLS: %s failed: %s", impl_->logId.c_str(), reason.c_str());
    setState(State::Failed);
  } else if (closed) {
    logf(LogLevel::Info, "DTLS: %s closed by the peer", impl_->logId.c_str());
    setState(State::Closed);
  } else if (connected) {
    setState(State::Connected);
  }
}

void PeerConnection::handleRtcp(uint8_t* data, size_t size, const SockAddr& from) {
  if (size < 8 || data[1] < 192 || data[1] > 223) return;  // RTP from the viewer: not used
  size_t len = size;
  {
    std::lock_guard<std::mutex> s(impl_->srtpMutex);
    if (!impl_->srtpReady || !impl_->rtcpIn.unprotectRtcp(data, len)) return;
  }
  // Authentic, but from another pair: it only proves that pair.
  if (!confirmPair(from)) return;
  std::vector<RtcpFeedback> items;
  parseRtcp(data, len, items);
  if (items.empty()) return;
  auto list = tracks();
  for (const auto& fb : items) {
    bool feedback =
        fb.type == RtcpFeedback::Type::Nack || fb.type == RtcpFeedback::Type::Pli || fb.type == RtcpFeedback::Type::Fir;
    for (auto& t : list) {
      uint32_t ssrc = t->ssrc();
      bool about = feedback ? ssrc == fb.mediaSsrc
                            : std::any_of(fb.reports.begin(), fb.reports.end(),
                                          [&](const RtcpFeedback::ReportBlock& b) { return b.ssrc == ssrc; });
      if (about) t->handleFeedback(fb);
    }
  }
  for (auto& t : list) {
    std::function<void(const uint8_t*, size_t)> cb;
    {
      std::lock_guard<std::mutex> l(t->mutex_);
      cb = t->messageCallback_;
    }
    if (cb) {
      try {
        cb(data, len);
      } catch (...) {
      }
    }
  }
}

bool PeerConnection::confirmPair(const SockAddr& from) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  Impl::Pair* p = impl_->pair(from);
  if (!p) return false;
  p->proven = true;
  // A viewer that does not nominate: the first pair that proves itself,
  // unless one has already.
  Impl::Pair* s = impl_->selected ? impl_->pair(*impl_->selected) : nullptr;
  if (!impl_->nominatedAny && !(s && s->proven)) impl_->wanted = from;
  impl_->applySelection();
  return impl_->selected == from;
}

long PeerConnection::nextTimeoutMs() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->dtls ? impl_->dtls->timeoutMs() : -1;
}

void PeerConnection::tick(Clock::time_point now) {
  DatagramList out;
  SockAddr to;
  std::optional<State> next;
  std::string why;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    State st = impl_->state;
    if (st == State::Closed || st == State::Failed) return;
    if (impl_->dtls && impl_->dtls->timeoutMs() == 0) {
      impl_->dtls->handleTimeout(out);
      to = impl_->dtlsPeer;
      if (impl_->dtls->state() == DtlsServer::State::Failed) {
        next = State::Failed;
        why = impl_->dtls->failure();
      }
    }
    if ((st == State::New || st == State::Connecting) && now - impl_->created > cfg_.connectTimeout) {
      next = State::Failed;
      why = "ICE and DTLS not finished before the connect deadline";
    } else if (st == State::Connected && now - impl_->lastConsent > cfg_.consentTimeout) {
      next = State::Failed;
      why = "consent expired (no Binding request)";
    }
  }
  for (auto& d : out) transport_->socket().sendOne(to, d.data(), d.size());
  if (next) {
    logf(LogLevel::Info, "ICE: %s failed: %s", impl_->logId.c_str(), why.c_str());
    setState(*next);
  }
}

bool PeerConnection::sendFrame(Track& track, PacketBatch& batch, bool video, uint64_t& dropState, Track::Stats& st) {
  std::lock_guard<std::mutex> s(impl_->srtpMutex);
  if (!impl_->srtpReady || !impl_->sendTo) return false;
  auto& dg = impl_->dgrams;
  dg.clear();
  // Fixed-point threshold for the test-only drop switch.
  uint64_t dropBelow = video && cfg_.testDropVideoFraction > 0
                           ? static_cast<uint64_t>(std::min(cfg_.testDropVideoFraction, 1.0) * 18446744073709551615.0)
                           : 0;
  uint64_t dropped = 0;
  for (size_t i = 0; i < batch.count(); ++i) {
    size_t len = batch.slotSize(i);
    if (!impl_->srtpOut.protect(batch.data(i), len, batch.external(i), batch.externalSize(i), kPacketSlot)) continue;
    if (dropBelow) {
      dropState ^= dropState << 13;
      dropState ^= dropState >> 7;
      dropState ^= dropState << 17;
      if (dropState < dropBelow) {
        ++st.packetsDropped;
        dropped += len;  // lost on the way, as far as the budget knows
        continue;
      }
    }
    dg.push_back(Datagram{batch.data(i), len});
  }
  impl_->mediaBytes += dropped;
  if (dg.empty()) return batch.count() > 0;
  size_t sent = transport_->socket().sendBatch(*impl_->sendTo, dg.data(), dg.size());
  st.packetsSent += sent;
  uint64_t bytes = 0;
  for (size_t i = 0; i < sent; ++i) bytes += dg[i].size;
  st.bytesSent += bytes;
  impl_->mediaBytes += bytes;
  return sent > 0;
}

void PeerConnection::sendRtcp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> s(impl_->srtpMutex);
  if (!impl_->srtpReady || !impl_->sendTo || size + kSrtcpMaxOverhead > sizeof impl_->scratch) return;
  memcpy(impl_->scratch, data, size);
  size_t len = size;
  if (!impl_->rtcpOut.protectRtcp(impl_->scratch, len, sizeof impl_->scratch)) return;
  transport_->socket().sendOne(*impl_->sendTo, impl_->scratch, len);
}

bool PeerConnection::resendRtp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> s(impl_->srtpMutex);
  if (!impl_->srtpReady || !impl_->sendTo || size + 16 > sizeof impl_->scratch) return false;
  if (!impl_->resendBudget.take(size + srtpRtpOverhead(impl_->srtpOut.profile()), impl_->mediaBytes, Clock::now()))
    return false;
  memcpy(impl_->scratch, data, size);
  size_t len = size;
  // The same index gives the same ciphertext as the first time.
  if (!impl_->srtpOut.protect(impl_->scratch, len, sizeof impl_->scratch)) return false;
  transport_->socket().sendOne(*impl_->sendTo, impl_->scratch, len);
  return true;
}

// -------------------------------------------------------------------- Track

// RTCP that handlers produce while a frame is on its way is held back until
// the frame's packets are out: a receiver that learns an SSRC from the RTP
// packets (through the MID) drops reports about SSRCs it does not know yet.
class Track::Context : public MediaContext {
 public:
  explicit Context(PeerConnection& pc, bool holdRtcp) : pc_(pc), hold_(holdRtcp) {}
  ~Context() override { flush(); }
  void sendRtcp(const uint8_t* data, size_t size) override {
    if (hold_)
      held_.emplace_back(data, data + size);
    else
      pc_.sendRtcp(data, size);
  }
  bool resendRtp(const uint8_t* data, size_t size) override { return pc_.resendRtp(data, size); }
  void flush() {
    for (auto& r : held_) pc_.sendRtcp(r.data(), r.size());
    held_.clear();
  }

 private:
  PeerConnection& pc_;
  bool hold_;
  std::vector<std::vector<uint8_t>> held_;
};

Track::Track(std::weak_ptr<PeerConnection> pc, Description::Media media) : pc_(std::move(pc)), media_(std::move(media)) {}
Track::~Track() = default;

std::string Track::mid() const {
  std::lock_guard<std::mutex> l(mutex_);
  return media_.mid;
}

Description::Media Track::description() const {
  std::lock_guard<std::mutex> l(mutex_);
  return media_;
}

void Track::setDescription(Description::Media media) {
  std::lock_guard<std::mutex> l(mutex_);
  media.mid = media_.mid;  // the MID stays that of the offer
  media_ = std::move(media);
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard<std::mutex> l(mutex_);
  handler_ = std::move(handler);
  packetizer_ = std::dynamic_pointer_cast<RtpPacketizer>(handler_);
  isVideo_ = media_.type == "video";
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  std::lock_guard<std::mutex> l(mutex_);
  return handler_;
}

uint32_t Track::ssrc() const {
  std::lock_guard<std::mutex> l(mutex_);
  return packetizer_ ? packetizer_->config()->ssrc : 0;
}

bool Track::isClosed() const { return closed_; }

bool Track::isOpen() const {
  if (closed_) return false;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!handler_) return false;
  }
  auto pc = pc_.lock();
  return pc && pc->state() == PeerConnection::State::Connected;
}

void Track::onMessage(std::function<void(const uint8_t*, size_t)> cb) {
  std::lock_guard<std::mutex> l(mutex_);
  messageCallback_ = std::move(cb);
}

void Track::onKeyframeRequest(std::function<void()> cb) {
  std::lock_guard<std::mutex> l(mutex_);
  keyframeCallback_ = std::move(cb);
}

Track::Stats Track::stats() const {
  std::lock_guard<std::mutex> l(mutex_);
  Stats s = stats_;
  for (auto h = handler_; h; h = h->next())
    if (auto n = std::dynamic_pointer_cast<RtcpNackResponder>(h)) s.retransmitted = n->retransmitted();
  return s;
}

bool Track::send(const uint8_t* data, size_t size) { return sendUnit(data, size, nullptr); }

bool Track::send(const SharedFrame& frame) {
  return frame && sendUnit(frame->data(), frame->size(), &frame);
}

bool Track::sendUnit(const uint8_t* data, size_t size, const SharedFrame* frame) {
  if (closed_ || !data || size == 0) return false;
  auto pc = pc_.lock();
  if (!pc || pc->state() != PeerConnection::State::Connected) return false;
  std::lock_guard<std::mutex> l(mutex_);
  RtpPacketizer* packetizer = packetizer_.get();
  if (!packetizer) return false;
  // One batch per sending thread rather than per track: its packets are
  // dead once sent (the NACK responder keeps its own record), and a thread
  // that serves many viewers writes the same hot slots for each of them.
  thread_local PacketBatch batch;
  struct Release {
    PacketBatch& b;
    ~Release() { b.clear(); }
  } release{batch};
  batch.clear();
  if (frame) batch.setFrame(*frame);
  packetizer->packetize(data, size, batch);
  if (batch.count() == 0) return false;
  Context ctx(*pc, true);
  // Raw pointers: the chain is owned by handler_ under mutex_, and copying
  // shared pointers here cost two atomic operations per handler and frame.
  for (MediaHandler* h = packetizer->next().get(); h; h = h->next().get()) h->outgoing(batch, ctx);
  ++stats_.framesSent;
  bool ok = pc->sendFrame(*this, batch, isVideo_, dropState_, stats_);
  ctx.flush();
  return ok;
}

void Track::handleFeedback(const RtcpFeedback& fb) {
  auto pc = pc_.lock();
  if (!pc) return;
  std::function<void()> keyframe;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (fb.type == RtcpFeedback::Type::Nack || fb.type == RtcpFeedback::Type::ReceiverReport) {
      if (fb.type == RtcpFeedback::Type::Nack) ++stats_.nacksReceived;
      Context ctx(*pc, false);
      for (MediaHandler* h = handler_.get(); h; h = h->next().get()) h->incoming(fb, ctx);
    } else {
      if (fb.type == RtcpFeedback::Type::Pli) ++stats_.pliReceived;
      if (fb.type == RtcpFeedback::Type::Fir) ++stats_.firReceived;
      keyframe = keyframeCallback_;
    }
  }
  if (keyframe) {
    try {
      keyframe();
    } catch (...) {
    }
  }
}

}  // namespace vxrtc
