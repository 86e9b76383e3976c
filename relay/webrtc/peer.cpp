/*
 * Runs one viewer's session from the SDP offer to its end. Applying the offer creates the tracks
 * and candidates and registers the session; from then on the transport drives it with STUN, DTLS
 * and RTCP datagrams and a periodic tick. Checks feed the ICE agent, the finished handshake gives
 * the send path its keys, and authenticated RTCP goes to the tracks. One non-recursive mutex
 * guards the session state, so methods gather outgoing datagrams, callbacks and the next state
 * under it, then send and call setState, which locks again, after releasing it.
 */
#include "relay/webrtc/peer.h"

#include <openssl/rand.h>

#include <algorithm>

#include "relay/webrtc/demux.h"
#include "relay/webrtc/dtlssrtp.h"
#include "relay/webrtc/ice.h"
#include "relay/webrtc/sendpath.h"

namespace vxrtc {

using Clock = std::chrono::steady_clock;

struct PeerConnection::Impl {
  Impl(std::shared_ptr<Certificate> certificate, vxnet::UdpSocket& socket, size_t mtu)
      : cert(std::move(certificate)), dtls(cert, mtu, ice.logId()), send(socket) {}

  // Session state, tracks, callbacks, the ICE agent and the handshake;
  // the send path has a lock of its own (taken after this one).
  mutable std::mutex mutex;
  State state = State::New;
  GatheringState gathering = GatheringState::New;
  std::optional<Description> remote;
  std::vector<std::shared_ptr<Track>> tracks;
  std::function<void(std::shared_ptr<Track>)> trackCb;
  std::function<void(State)> stateCb;
  std::function<void(GatheringState)> gatheringCb;
  std::vector<HostCandidate> candidates;
  std::vector<uint32_t> relays;  // the TURN allocations the candidates name
  std::vector<std::pair<uint32_t, vxnet::SockAddr>> permitted;  // TURN peers asked for
  uint64_t sessionId = 0;
  // cert, ice and dtls have to stay in this order: members are built as declared, and dtls is made
  // from both cert and ice.logId().
  std::shared_ptr<Certificate> cert;
  Clock::time_point created = Clock::now();
  IceAgent ice;
  DtlsSrtpHandshake dtls;
  // Default-made until the first DTLS datagram arrives. What the handshake timer resends in tick()
  // and what close() sends go here.
  Route dtlsRoute;                    // where the DTLS peer's datagrams came from last
  std::optional<Route> mediaTo;       // the send path's destination as last set
  RateLimitedLog badRecordLog;
  MediaSendPath send;

  // Media follows the agent's selection once that pair has proven itself;
  // a relayed pair once its TURN channel is bound.
  void followSelection(Transport& transport) {
    auto to = ice.mediaRoute();
    // An unchanged route stops here, so the repeated calls from checks, RTCP and ticks do not set
    // the destination again.
    if (!to || mediaTo == to) return;
    if (to->direct()) {
      send.setDestination(to->peer);
    } else {
      auto hop = transport.hop(*to);
      // Leaving mediaTo as it was makes this a retry: the next call, at the latest from tick(),
      // sees the routes still differ and asks for the hop again.
      if (!hop) return;
      send.setDestination(hop->server, hop->channel);
    }
    mediaTo = to;
  }
};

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
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(transport), cfg, std::move(cert)));
}

PeerConnection::PeerConnection(std::shared_ptr<Transport> transport, const Configuration& cfg,
                               std::shared_ptr<Certificate> cert)
    : transport_(std::move(transport)), cfg_(cfg) {
  impl_ = std::make_unique<Impl>(std::move(cert), transport_->socket(), cfg_.mtu);
  RAND_bytes(reinterpret_cast<unsigned char*>(&impl_->sessionId), sizeof impl_->sessionId);
  // Clearing the top bit keeps the random id within the range of a signed 64-bit integer, which
  // readers of the SDP origin line may use for it.
  impl_->sessionId &= 0x7fffffffffffffffull;
}

PeerConnection::~PeerConnection() {
  // Users may keep a Track longer than its connection, as they share ownership of it. Setting
  // closed_ below is what marks such a track as ended.
  transport_->unregisterSession(this);
  releasePermissions();
  for (auto& t : impl_->tracks) t->closed_ = true;
}

std::string PeerConnection::localUfrag() const { return impl_->ice.localUfrag(); }

MediaSendPath& PeerConnection::sendPath() { return impl_->send; }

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
  auto selected = impl_->ice.selected();
  if (!selected) return std::nullopt;
  return selected->peer.toString();
}

bool PeerConnection::getSelectedCandidatePair(Candidate& local, Candidate& remote) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto selected = impl_->ice.selected();
  if (!selected) return false;
  const vxnet::SockAddr& a = selected->peer;
  remote = Candidate{Candidate::Type::PeerReflexive, a.ip(), a.port()};
  if (!selected->direct()) {
    // Through our TURN allocation: the pair is a relayed one, whatever the
    // viewer's own candidate is; the address is the viewer's.
    remote.type = Candidate::Type::Relayed;
  } else if (impl_->remote) {
    for (const auto& c : impl_->remote->candidates) {
      auto ca = vxnet::SockAddr::parse(c.address, c.port);
      if (ca && *ca == a) {
        remote.type = c.type == "srflx" ? Candidate::Type::ServerReflexive
                      : c.type == "relay" ? Candidate::Type::Relayed
                      : c.type == "prflx" ? Candidate::Type::PeerReflexive
                                          : Candidate::Type::Host;
        break;
      }
    }
  }
  // The local address is the first gathered candidate, or empty before gathering, not the
  // interface the selected pair's datagrams arrive on.
  local = Candidate{Candidate::Type::Host, impl_->candidates.empty() ? "" : impl_->candidates.front().address,
                    transport_->port()};
  return true;
}

std::optional<SrtpProfile> PeerConnection::srtpProfile() const { return impl_->send.profile(); }

// Returns silently when the state is unchanged or already final, so the clean-up and the callback
// run once per real transition. The callback is copied under the lock and run without it, which
// lets it call state(), tracks() or close().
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
    // tracks() takes the mutex itself, as does releasePermissions(), so this part has to stay
    // outside the locked block above.
    for (auto& t : tracks()) t->closed_ = true;
    transport_->unregisterSession(this);
    releasePermissions();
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
  return setRemoteDescription(std::move(*offer), error);
}

// Works in three steps: under the lock it validates the offer and stores everything derived from
// it, then it gathers, registers and starts checks unlocked, and last it runs the callbacks. A
// refused offer leaves impl_->remote unset, so another offer can still be tried.
bool PeerConnection::setRemoteDescription(Description offer, std::string* error) {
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
    for (const auto& m : offer.media) {
      bool mediaType = m.type == "video" || m.type == "audio";
      // The direction is the viewer's view: this side only sends, so the viewer has to be willing
      // to receive.
      bool receives = m.direction == "recvonly" || m.direction == "sendrecv";
      // Port 0 marks a section the offerer has disabled, and a profile without SAVP has no SRTP.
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
    impl_->ice.setRemoteUfrag(offer.iceUfrag);
    impl_->remote = std::move(offer);
    impl_->tracks = created;
    impl_->candidates =
        gatherHostCandidates(cfg_.hostAddresses.empty() ? vxnet::localHostAddresses() : cfg_.hostAddresses,
                             cfg_.additionalHostAddresses, transport_->port());
    impl_->gathering = cfg_.iceServers.empty() ? GatheringState::Complete : GatheringState::InProgress;
    trackCb = impl_->trackCb;
    gatheringCb = impl_->gatheringCb;
  }
  // The transport's servers follow the configuration (an emptied list
  // releases the allocations).
  transport_->useServers(cfg_.iceServers);
  // Blocks up to gatherTimeout. It comes before the callbacks and before the caller can ask for
  // the answer, so that the answer already holds the gathered candidates.
  if (!cfg_.iceServers.empty()) gatherFromServers();
  // The remote ufrag and description are stored by now, so a check arriving right after
  // registration finds them. startChecks follows because it asks the transport for this session's
  // check tag.
  transport_->registerSession(shared_from_this());
  if (!cfg_.iceServers.empty()) startChecks();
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
      // Gathering is already finished at this point, so a listener gets both notifications back to
      // back and gatheringState() returns Complete during either.
      gatheringCb(GatheringState::InProgress);
      gatheringCb(GatheringState::Complete);
    } catch (...) {
      logLine(LogLevel::Error, "gathering callback threw");
    }
  }
  return true;
}

// Waits for the servers without the mutex and takes it only to append the result, so getters are
// not blocked meanwhile. Server candidates go after the host candidates, and each kind is numbered
// from 0 on its own.
void PeerConnection::gatherFromServers() {
  auto gathered = transport_->gather(Clock::now() + cfg_.gatherTimeout);
  std::vector<HostCandidate> extra;
  std::vector<uint32_t> relays;
  uint32_t srflx = 0, relayed = 0;
  for (const auto& g : gathered) {
    // One server-reflexive candidate per mapped address.
    if (g.mapped && std::none_of(extra.begin(), extra.end(), [&](const HostCandidate& c) {
          return c.type == "srflx" && c.address == g.mapped->ip() && c.port == g.mapped->port();
        }))
      extra.push_back(serverReflexiveCandidate(*g.mapped, srflx++));
    if (g.relay && g.relayed) {
      extra.push_back(relayedCandidate(*g.relayed, g.mapped.value_or(vxnet::SockAddr::anyV4(0)), relayed++));
      relays.push_back(g.relay);
    }
  }
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->candidates.insert(impl_->candidates.end(), extra.begin(), extra.end());
  impl_->relays = std::move(relays);
  impl_->gathering = GatheringState::Complete;
}

// Pairs the offer's candidates with our own routes: parsed addresses are reduced to distinct ones,
// the agent starts under the lock, and the TURN permissions are then requested outside it.
void PeerConnection::startChecks() {
  std::vector<vxnet::SockAddr> remotes;
  std::vector<uint32_t> relays;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    for (const auto& c : impl_->remote->candidates) {
      auto a = vxnet::SockAddr::parse(c.address, c.port);  // mDNS names are skipped
      if (a && std::find(remotes.begin(), remotes.end(), *a) == remotes.end()) remotes.push_back(*a);
    }
    relays = impl_->relays;
    impl_->ice.startFull(impl_->remote->icePwd, transport_->checkTag(this), remotes, relays, Clock::now());
  }
  // The TURN servers let the viewer's candidates through to our allocations
  // (as many as the agent has pairs for).
  std::vector<std::pair<uint32_t, vxnet::SockAddr>> permitted;
  // isV4() is tested before n is raised, so an IPv6 candidate does not use up one of the kMaxPairs
  // places. Each relay counts from 0 again and gets the same addresses.
  for (uint32_t relay : relays) {
    size_t n = 0;
    for (const auto& a : remotes)
      if (a.isV4() && n++ < IceAgent::kMaxPairs) {
        transport_->permitPeer(relay, a);
        permitted.emplace_back(relay, a);
      }
  }
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->permitted = std::move(permitted);
}

// Swapping the list out under the lock makes a repeated call harmless: setState and later the
// destructor both call this, and the second finds an empty list, so no permission is given back
// twice.
void PeerConnection::releasePermissions() {
  std::vector<std::pair<uint32_t, vxnet::SockAddr>> list;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    list.swap(impl_->permitted);
  }
  for (const auto& [relay, peer] : list) transport_->releasePeer(relay, peer);
}

// Copies the state under the lock, then matches each offered section to its track by mid. A
// section without a track, a packetizer or a known payload type keeps its default AnswerSection;
// if that holds for all of them there is no answer.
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
    params.lite = !impl_->ice.full();
  }
  params.iceUfrag = impl_->ice.localUfrag();
  params.icePwd = impl_->ice.localPwd();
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
      // The handler's payload type has to be one the track's description maps, or the answer would
      // name a codec the section does not define.
      if (!media.rtpMap(pt)) break;
      // The track's description replaces the offered section, which is how changes made through
      // setDescription, such as added SSRCs, get into the answer.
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

// Collects the closing datagrams under the lock and sends them before the state changes, while the
// session is still registered. A second call returns early.
void PeerConnection::close() {
  DatagramList out;
  Route to;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed) return;
    impl_->dtls.close(out);
    to = impl_->dtlsRoute;
  }
  for (auto& d : out) transport_->sendTo(to, d.data(), d.size());
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Failed) impl_->state = State::New;  // let close() report Closed
  }
  setState(State::Closed);
}

// Answers the check first and touches the session only if the agent accepted it, so a request with
// wrong credentials changes nothing. Nomination is recorded with the check, but media moves only
// when followSelection finds a route from the agent.
void PeerConnection::handleStun(const uint8_t* data, size_t size, const Route& from, const vxnet::stun::Message& msg) {
  // The credentials are fixed before the session is registered.
  auto resp = impl_->ice.answerCheck(data, size, from.peer, msg);
  if (!resp) return;
  transport_->sendTo(from, resp->data(), resp->size());

  bool first = false;
  std::vector<IceAgent::Outgoing> checks;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed || impl_->state == State::Failed) return;
    auto now = Clock::now();
    impl_->ice.recordCheck(from, msg.useCandidate, now);
    impl_->ice.pollChecks(now, checks);  // the triggered check, when the pace allows
    impl_->followSelection(*transport_);
    first = impl_->state == State::New;
  }
  for (const auto& c : checks) transport_->sendTo(c.to, c.bytes.data(), c.bytes.size());
  // DTLS and SRTCP datagrams carry no ufrag, so the transport can bring them to this session only
  // once their source address is mapped by a valid check.
  transport_->mapAddress(from, shared_from_this());
  if (first) setState(State::Connecting);
}

void PeerConnection::handleCheckResponse(const uint8_t* data, size_t size, const Route& from,
                                         const vxnet::stun::Message& msg) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  if (impl_->state == State::Closed || impl_->state == State::Failed) return;
  if (impl_->ice.handleResponse(data, size, from, msg, Clock::now())) impl_->followSelection(*transport_);
}

// Feeds one datagram to the handshake and acts on the outcome. The mutex covers the handshake and
// the start of the send path; replies, logs and state changes follow after it.
void PeerConnection::handleDtls(const uint8_t* data, size_t size, const Route& route) {
  const vxnet::SockAddr& from = route.peer;
  DatagramList out;
  DtlsSrtpHandshake::Outcome r;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->state == State::Closed || impl_->state == State::Failed || !impl_->remote) return;
    r = impl_->dtls.handleDatagram(data, size, from, impl_->remote->fingerprints, out);
    impl_->dtlsRoute = route;
    // The send path gets its keys before Connected is reported, so a state callback that sends at
    // once finds it started.
    if (r.connected) {
      const DtlsServer& d = impl_->dtls.keys();
      std::string err;
      if (!impl_->send.start(d.srtpProfile(), d.localKey().data(), d.localSalt().data(), d.remoteKey().data(),
                             d.remoteSalt().data(), &err)) {
        // Turning the outcome into a failure here skips confirmPair and leads into the failed
        // branch below.
        r.connected = false;
        r.failed = true;
        r.reason = "SRTP setup failed " + err;
      } else {
        logf(LogLevel::Info, "DTLS: %s connected with %s (%s)", impl_->ice.logId().c_str(), from.toString().c_str(),
             srtpProfileName(d.srtpProfile()));
      }
    }
  }
  // Replies go out before the state changes, so a last handshake flight or an alert still leaves
  // when the session ends with this datagram.
  for (auto& d : out) transport_->sendTo(route, d.data(), d.size());
  if (!r.discarded.empty())
    impl_->badRecordLog.log(LogLevel::Warning, "DTLS: " + impl_->ice.logId() + " invalid record from " +
                                                   route.toString() + " discarded (" + r.discarded + ")");
  if (r.connected) confirmPair(route);  // the handshake finished with a datagram from there
  if (r.failed) {
    logf(LogLevel::Warning, "DTLS: %s failed: %s", impl_->ice.logId().c_str(), r.reason.c_str());
    setState(State::Failed);
  } else if (r.closed) {
    logf(LogLevel::Info, "DTLS: %s closed by the peer", impl_->ice.logId().c_str());
    setState(State::Closed);
  } else if (r.connected) {
    setState(State::Connected);
  }
}

// Decrypts in place, shrinking len to the plain packet, and drops whatever fails to authenticate
// before it can confirm a pair or reach a track.
void PeerConnection::handleRtcp(uint8_t* data, size_t size, const Route& from) {
  if (!isRtcp(data, size)) return;  // RTP from the viewer: not used
  size_t len = size;
  if (!impl_->send.unprotectRtcp(data, len)) return;
  // Authentic, but from another pair: it only proves that pair.
  if (!confirmPair(from)) return;
  std::vector<RtcpFeedback> items;
  parseRtcp(data, len, items);
  if (items.empty()) return;
  auto list = tracks();
  for (const auto& fb : items) {
    // NACK, PLI and FIR name one media source, which is compared with the track's SSRC. Other
    // items concern a track when one of their report blocks names it, so one item can reach
    // several tracks.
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
  for (auto& t : list) t->deliverMessage(data, len);
}

// Takes the mutex itself, so callers must not hold it. followSelection runs even when this pair is
// not the selected one, as the proof may complete a pending move.
bool PeerConnection::confirmPair(const Route& from) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  bool selected = impl_->ice.confirmPair(from);
  impl_->followSelection(*transport_);
  return selected;
}

// Drives what no incoming datagram triggers: handshake retransmission, paced checks, a pending
// change of the media route, and both deadlines.
void PeerConnection::tick(Clock::time_point now) {
  DatagramList out;
  Route to;
  std::optional<State> next;
  std::string why;
  std::vector<IceAgent::Outgoing> checks;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    State st = impl_->state;
    if (st == State::Closed || st == State::Failed) return;
    if (impl_->dtls.handleTimer(out, why)) next = State::Failed;
    to = impl_->dtlsRoute;
    impl_->ice.pollChecks(now, checks);
    impl_->followSelection(*transport_);
    // The comparison is strict: with the default 15000 ms a tick at exactly 15000 ms passes and
    // the next later one fails the session.
    if ((st == State::New || st == State::Connecting) && now - impl_->created > cfg_.connectTimeout) {
      next = State::Failed;
      why = "ICE and DTLS not finished before the connect deadline";
    } else if (st == State::Connected && impl_->ice.consentExpired(now, cfg_.consentTimeout)) {
      next = State::Failed;
      why = impl_->ice.full() ? "consent expired (no answer to our checks)" : "consent expired (no Binding request)";
    }
  }
  // Sent even when the session is about to fail, because setState below unregisters it.
  for (auto& d : out) transport_->sendTo(to, d.data(), d.size());
  for (const auto& c : checks) transport_->sendTo(c.to, c.bytes.data(), c.bytes.size());
  if (next) {
    logf(LogLevel::Info, "ICE: %s failed: %s", impl_->ice.logId().c_str(), why.c_str());
    setState(*next);
  }
}

}  // namespace vxrtc
