/*
 * Drives the exchange with one STUN or TURN server as a state machine without a socket: each call
 * takes a datagram or the time and appends what has to be sent to the Outbox. start() sends the
 * first request; handle() matches answers to pending_ by transaction id and passes them to
 * onResponse(), which moves the state on or sends the follow-up. tick() repeats unanswered
 * requests and sends refreshes that fall due. peers_ holds the channels by which wrap() and
 * handle() carry peer data, and gains entries only while an allocation is Ready.
 */
#include "relay/webrtc/turnclient.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vxrtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Retransmission of a request over UDP: sent again after 250 ms, then with
// the wait doubled, five sends in all (the last one is given 4 s).
constexpr milliseconds kFirstRto{250};
constexpr int kMaxSends = 5;
// A STUN binding is asked again this often: it keeps the NAT's mapping of
// the ICE port alive and notices when it changes.
constexpr seconds kBindingRefresh{20};
// Permissions last 300 s and channels 600 s; a ChannelBind refreshes both.
constexpr seconds kPeerRefresh{240};
// Challenges (401 then 438s) in a row before the server counts as refusing.
constexpr int kMaxChallenges = 3;
// After deleting an allocation left from before: Allocate again this often
// while the server still reports the mismatch.
constexpr int kMismatchRetries = 4;
constexpr milliseconds kMismatchWait{500};

}  // namespace

IceServerClient::IceServerClient(IceServer server, const vxnet::SockAddr& serverAddress)
    : server_(std::move(server)), serverAddr_(serverAddress) {}

IceServerClient::~IceServerClient() {
  // Freeing a string leaves its bytes in memory, so the derived key and the password are
  // overwritten first.
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(server_.password.data(), server_.password.size());
}

std::string IceServerClient::name() const {
  return std::string(isTurn() ? "turn:" : "stun:") + server_.hostname + ":" + std::to_string(server_.port);
}

// Emptying pending_ invalidates every iterator and reference into it, so code that walks the map
// has to return right after this call.
void IceServerClient::fail(const std::string& why) {
  state_ = State::Failed;
  failure_ = why;
  pending_.clear();
}

void IceServerClient::start(Clock::time_point now, Outbox& out) {
  // Repeated calls do nothing while the first request is unanswered or once the client has left
  // Gathering.
  if (state_ != State::Gathering || !pending_.empty()) return;
  send(isTurn() ? Purpose::Allocate : Purpose::Binding, vxnet::SockAddr(), 0, now, out);
}

std::vector<uint8_t> IceServerClient::build(Purpose p, const vxnet::SockAddr& peer, uint16_t channel,
                                            const vxnet::stun::TransactionId& tx, bool& authenticated) const {
  // Indexed by the value of Purpose, so the order has to follow the enum; handle() has the same
  // table to check an answer's method.
  static const uint16_t kMethod[] = {vxnet::stun::kBindingRequest, vxnet::stun::kAllocate, vxnet::stun::kRefresh,
                                     vxnet::stun::kCreatePermission, vxnet::stun::kChannelBind};
  vxnet::stun::Builder b(kMethod[static_cast<int>(p)], tx);
  switch (p) {
    case Purpose::Binding: break;
    case Purpose::Allocate: b.requestedTransportUdp().lifetime(kRequestedLifetime); break;
    // Lifetime 0 deletes the allocation. release() gets it by setting Released before it calls
    // build(), the 437 path by setting clearing_.
    case Purpose::Refresh: b.lifetime(state_ == State::Released || clearing_ ? 0 : kRequestedLifetime); break;
    case Purpose::Permission: b.xorAddress(vxnet::stun::kAttrXorPeerAddress, peer); break;
    case Purpose::Channel: b.channelNumber(channel).xorAddress(vxnet::stun::kAttrXorPeerAddress, peer); break;
  }
  // Requests go out bare until a challenge has brought a nonce. The flag stays with the
  // transaction: handle() demands integrity of a success only if it is set, and a 401 counts as a
  // challenge only if it is not.
  authenticated = p != Purpose::Binding && !nonce_.empty();
  if (!authenticated) return b.finish(nullptr, true);
  b.username(server_.username).realm(realm_).nonce(nonce_);
  return b.finish(&key_, true);
}

void IceServerClient::send(Purpose p, const vxnet::SockAddr& peer, uint16_t channel, Clock::time_point now,
                           Outbox& out) {
  Transaction t{p, peer, channel};
  auto tx = vxnet::stun::randomTransactionId();
  t.bytes = build(p, peer, channel, tx, t.authenticated);
  t.sent = now;
  t.next = now + kFirstRto;
  t.sends = 1;
  // The transaction keeps the same bytes for tick() to repeat, so an answer to any of the copies
  // carries the id that pending_ knows.
  out.push_back(t.bytes);
  pending_[tx] = std::move(t);
}

void IceServerClient::tick(Clock::time_point now, Outbox& out) {
  if (state_ == State::Failed || state_ == State::Released) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Transaction& t = it->second;
    if (now < t.next) {
      ++it;
      continue;
    }
    if (t.sends >= kMaxSends) {
      Purpose p = t.purpose;
      vxnet::SockAddr peer = t.peer;
      it = pending_.erase(it);
      // Without an answer to one of these the client has no mapping or allocation to rely on and
      // fails as a whole. The loop cannot go on, since fail() has emptied the map.
      if (p == Purpose::Binding || p == Purpose::Allocate || p == Purpose::Refresh) {
        fail("no answer from the server");
        return;
      }
      // A peer's permission or channel: tried again at its next refresh.
      if (auto pe = peers_.find(peer); pe != peers_.end()) pe->second.refreshAt = now;
      continue;
    }
    out.push_back(t.bytes);
    // With sends at 1 the next wait is 250 * 2 = 500 ms, with 4 it is 250 * 16 = 4000 ms. Silence
    // thus ends 7750 ms after the first send if the ticks come on time.
    t.next = now + kFirstRto * (1 << t.sends);
    ++t.sends;
    ++it;
  }
  if (allocateAt_ && now >= *allocateAt_) {
    allocateAt_.reset();
    send(Purpose::Allocate, {}, 0, now, out);
  }
  if (state_ != State::Ready) return;
  // The refresh times of binding and allocation move only when a success arrives; without this
  // check each tick until then would send another request.
  auto busy = [&](Purpose p, const vxnet::SockAddr* peer) {
    return std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) {
      return e.second.purpose == p && (!peer || e.second.peer == *peer);
    });
  };
  if (!isTurn()) {
    if (now >= bindingRefreshAt_ && !busy(Purpose::Binding, nullptr)) send(Purpose::Binding, {}, 0, now, out);
    return;
  }
  if (now >= allocationRefreshAt_ && !busy(Purpose::Refresh, nullptr)) send(Purpose::Refresh, {}, 0, now, out);
  for (auto& [addr, pe] : peers_) {
    if (now < pe.refreshAt || busy(Purpose::Channel, &addr)) continue;
    // Moved on at the send, not at the answer: a lost ChannelBind is repeated from pending_, and
    // its final timeout sets the time back. send() does not touch peers_, so the loop stays valid.
    pe.refreshAt = now + kPeerRefresh;
    send(Purpose::Channel, addr, pe.channel, now, out);
  }
}

IceServerClient::Inbound IceServerClient::handle(const uint8_t* data, size_t size, Clock::time_point now,
                                                 Outbox& out) {
  Inbound in;
  if (state_ == State::Failed || state_ == State::Released || size == 0) return in;
  // ChannelData starts with 0x40 to 0x4F, while a STUN message starts with two zero bits, a first
  // byte of at most 0x3F, so this byte tells them apart.
  if (isTurn() && state_ == State::Ready && data[0] >= 0x40 && data[0] <= 0x4F) {
    auto cd = vxnet::stun::parseChannelData(data, size);
    if (!cd) return in;
    for (const auto& [addr, pe] : peers_) {
      if (pe.channel != cd->channel || !pe.channelBound) continue;
      in.kind = Inbound::Kind::PeerData;
      in.peer = addr;
      in.data = cd->data;
      in.size = cd->size;
      return in;
    }
    return in;
  }
  auto m = vxnet::stun::parse(data, size);
  if (!m || (m->hasFingerprint && !m->fingerprintOk)) return in;
  if (m->type == (vxnet::stun::kData | vxnet::stun::kClassIndication)) {
    // Data indications carry no integrity; they count only from the
    // server's address (the caller's check) and for our own peers.
    if (!isTurn() || state_ != State::Ready || !m->xorPeerAddress || !m->dataOffset) return in;
    auto pe = peers_.find(*m->xorPeerAddress);
    if (pe == peers_.end() || !pe->second.permitted) return in;
    in.kind = Inbound::Kind::PeerData;
    in.peer = *m->xorPeerAddress;
    in.data = data + *m->dataOffset;
    in.size = m->dataSize;
    return in;
  }
  uint16_t cls = vxnet::stun::classOf(m->type);
  if (cls != vxnet::stun::kClassSuccess && cls != vxnet::stun::kClassError) return in;
  auto it = pending_.find(m->transactionId);
  // Answers to a request already answered, timed out or dropped end here.
  if (it == pending_.end()) return in;
  static const uint16_t kMethod[] = {vxnet::stun::kBindingRequest, vxnet::stun::kAllocate, vxnet::stun::kRefresh,
                                     vxnet::stun::kCreatePermission, vxnet::stun::kChannelBind};
  if (vxnet::stun::methodOf(m->type) != kMethod[static_cast<int>(it->second.purpose)]) return in;
  // A success to an authenticated request must prove the server knows the
  // key. Error answers cannot always (a 401 for a wrong password): they
  // count by their transaction id, which only the server has seen.
  if (cls == vxnet::stun::kClassSuccess && it->second.authenticated && !vxnet::stun::checkIntegrity(data, size, *m, key_))
    return in;
  // Taken out of the map first, because onResponse() may add a retry to pending_ or clear it
  // through fail().
  Transaction t = std::move(it->second);
  pending_.erase(it);
  in.kind = Inbound::Kind::Consumed;
  onResponse(t, *m, data, size, now, out);
  return in;
}

void IceServerClient::onResponse(const Transaction& t, const vxnet::stun::Message& m, const uint8_t*, size_t,
                                 Clock::time_point now, Outbox& out) {
  bool ok = vxnet::stun::classOf(m.type) == vxnet::stun::kClassSuccess;
  int code = m.errorCode.value_or(0);
  switch (t.purpose) {
    case Purpose::Binding:
      if (!ok || !m.xorMappedAddress) {
        if (state_ == State::Gathering) fail("Binding refused (" + std::to_string(code) + ")");
        return;
      }
      mapped_ = *m.xorMappedAddress;
      state_ = State::Ready;
      bindingRefreshAt_ = now + kBindingRefresh;
      return;
    case Purpose::Allocate:
      if (ok) {
        if (!m.xorRelayedAddress) return fail("Allocate answered without a relayed address");
        relayed_ = *m.xorRelayedAddress;
        if (m.xorMappedAddress) mapped_ = *m.xorMappedAddress;
        // Raising the lifetime to at least 60 keeps life - 60 from wrapping. The later of the two
        // times wins: 600 s gives a refresh after 540 s, 100 s one after 50 rather than 40.
        uint32_t life = std::max<uint32_t>(m.lifetime.value_or(kRequestedLifetime), 60);
        allocationRefreshAt_ = now + seconds(std::max<uint32_t>(life - 60, life / 2));
        challenges_ = 0;
        state_ = State::Ready;
        return;
      }
      // A 401 to a bare request asks for credentials, and a 438 means a stale nonce; both are
      // retried. A 401 to a request that carried credentials is a refusal and goes on to the
      // failure below.
      if ((code == 401 && !t.authenticated) || code == 438) {
        if (takeChallenge(m, code)) send(Purpose::Allocate, {}, 0, now, out);
        return;
      }
      if (code == 401) return fail("credentials refused (401)");
      if (code == 437 && !cleared_) {
        // An allocation of this port's earlier life (a process that ended
        // without releasing it): deleted with our credentials (after the
        // server's challenge where it has not sent one yet), then ours.
        cleared_ = clearing_ = true;
        send(Purpose::Refresh, {}, 0, now, out);
        return;
      }
      // The fifth 437 after the deletion raises the counter to 5, past the limit of 4, and falls
      // through to the failure.
      if (code == 437 && !clearing_ && ++mismatchRetries_ <= kMismatchRetries) {
        // The server lets the deleted allocation go on its own timer.
        allocateAt_ = now + kMismatchWait;
        return;
      }
      return fail("Allocate refused (" + std::to_string(code) + ")");
    case Purpose::Refresh:
      if (clearing_) {
        if ((code == 401 && !t.authenticated) || code == 438) {
          if (takeChallenge(m, code)) send(Purpose::Refresh, {}, 0, now, out);
          return;
        }
        // Reset before anything else is sent: with the flag still set, the refresh of the new
        // allocation would carry lifetime 0 and delete it. A 437 here means that there is nothing
        // left to delete, so Allocate follows as after a success.
        clearing_ = false;
        if (!ok && code != 437) return fail("old allocation not deleted (" + std::to_string(code) + ")");
        send(Purpose::Allocate, {}, 0, now, out);
        return;
      }
      if (ok) {
        uint32_t life = std::max<uint32_t>(m.lifetime.value_or(kRequestedLifetime), 60);
        allocationRefreshAt_ = now + seconds(std::max<uint32_t>(life - 60, life / 2));
        return;
      }
      if (code == 438 && m.nonce && !m.nonce->empty() && ++challenges_ <= kMaxChallenges) {
        nonce_ = *m.nonce;
        send(Purpose::Refresh, {}, 0, now, out);
        return;
      }
      return fail("Refresh refused (" + std::to_string(code) + "): allocation lost");
    case Purpose::Permission:
    case Purpose::Channel: {
      auto pe = peers_.find(t.peer);
      if (pe == peers_.end()) return;
      if (ok) {
        pe->second.permitted = true;
        if (t.purpose == Purpose::Channel) pe->second.channelBound = true;
        return;
      }
      // Other errors leave the client Ready and the peer as it is until refreshAt brings the next
      // ChannelBind.
      if (code == 438 && m.nonce && !m.nonce->empty()) {
        nonce_ = *m.nonce;
        send(t.purpose, t.peer, t.channel, now, out);
      }
      return;
    }
  }
}

bool IceServerClient::takeChallenge(const vxnet::stun::Message& m, int code) {
  // Allocate and Refresh share this counter, which a successful Allocate sets back to 0. Three
  // challenges are answered, the fourth fails the client.
  if (++challenges_ > kMaxChallenges) {
    fail("too many challenges (" + std::to_string(code) + ")");
    return false;
  }
  if (!m.realm || !m.nonce || m.nonce->empty()) {
    fail("challenge without realm or nonce");
    return false;
  }
  if (server_.username.empty()) {
    fail("the server wants credentials, none are configured");
    return false;
  }
  realm_ = *m.realm;
  nonce_ = *m.nonce;
  OPENSSL_cleanse(key_.data(), key_.size());
  key_ = vxnet::stun::longTermKey(server_.username, realm_, server_.password);
  return true;
}

uint16_t IceServerClient::nextChannel() {
  // Goes on from the number handed out last, so a channel given up by dropPeer() is not reused at
  // once while the server may still hold its binding. Each number of the range is tried once; 0
  // lies outside it and means that all are taken.
  for (size_t tries = 0; tries <= vxnet::stun::kChannelLast - vxnet::stun::kChannelFirst; ++tries) {
    lastChannel_ = lastChannel_ >= vxnet::stun::kChannelLast ? vxnet::stun::kChannelFirst : lastChannel_ + 1;
    bool used = std::any_of(peers_.begin(), peers_.end(), [&](const auto& e) { return e.second.channel == lastChannel_; });
    if (!used) return lastChannel_;
  }
  return 0;
}

bool IceServerClient::addPeer(const vxnet::SockAddr& peer, Clock::time_point now, Outbox& out) {
  if (!isTurn() || state_ != State::Ready) return false;
  if (peers_.count(peer)) return true;
  if (peers_.size() >= kMaxPeers) return false;
  uint16_t ch = nextChannel();
  if (!ch) return false;
  // The entry must exist before the answers come, as onResponse() looks the peer up. Both requests
  // go out right here, so the first refresh is a full interval away.
  peers_[peer] = Peer{ch, false, false, now + kPeerRefresh};
  send(Purpose::Permission, peer, 0, now, out);
  send(Purpose::Channel, peer, ch, now, out);
  return true;
}

void IceServerClient::dropPeer(const vxnet::SockAddr& peer) {
  // The server lets the permission and the channel lapse.
  peers_.erase(peer);
  // A late ChannelBind success must not find its transaction: if the peer had been added again, it
  // would mark the new channel as bound, since onResponse() goes by the address alone.
  for (auto it = pending_.begin(); it != pending_.end();)
    it = it->second.peer == peer && (it->second.purpose == Purpose::Permission || it->second.purpose == Purpose::Channel)
             ? pending_.erase(it)
             : std::next(it);
}

std::optional<uint16_t> IceServerClient::channelFor(const vxnet::SockAddr& peer) const {
  auto pe = peers_.find(peer);
  if (pe == peers_.end() || !pe->second.channelBound) return std::nullopt;
  return pe->second.channel;
}

std::vector<uint8_t> IceServerClient::wrap(const vxnet::SockAddr& peer, const uint8_t* data, size_t size) const {
  auto pe = peers_.find(peer);
  // Being in peers_ is enough: between addPeer() and the server's answer, data already leaves as a
  // Send indication. The size limit leaves room for the headers within a 16-bit length.
  if (state_ != State::Ready || pe == peers_.end() || size > 0xFFFF - 64) return {};
  if (pe->second.channelBound) {
    std::vector<uint8_t> v(vxnet::stun::kChannelHeader + size);
    vxnet::stun::writeChannelHeader(v.data(), pe->second.channel, size);
    std::copy(data, data + size, v.begin() + vxnet::stun::kChannelHeader);
    return v;
  }
  return vxnet::stun::Builder(vxnet::stun::kSend | vxnet::stun::kClassIndication, vxnet::stun::randomTransactionId())
      .xorAddress(vxnet::stun::kAttrXorPeerAddress, peer)
      .data(data, size)
      .finish(nullptr, false);
}

void IceServerClient::release(Outbox& out) {
  if (isTurn() && state_ == State::Ready && !nonce_.empty()) {
    // Set before build(), which reads the state to choose lifetime 0. The request gets no entry in
    // pending_ and is sent just once, since tick() does nothing for a released client.
    state_ = State::Released;
    auto tx = vxnet::stun::randomTransactionId();
    bool auth = false;
    out.push_back(build(Purpose::Refresh, {}, 0, tx, auth));
  }
  state_ = State::Released;
  pending_.clear();
  peers_.clear();
}

}  // namespace vxrtc
