#include "relay/webrtc/ice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace vxrtc {
namespace {

std::string randomIceString(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string out(n, 'A');
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[r[i] % 64];
  return out;
}

using std::chrono::milliseconds;

// Pacing of new checks (Ta), the first retransmission wait (doubled after
// each send) and the sends of one check before it fails.
constexpr milliseconds kPace{50};
constexpr milliseconds kFirstRto{200};
constexpr int kMaxSends = 5;
// Consent freshness on the selected pair: a check about every 5 s.
constexpr milliseconds kConsentInterval{5000};

// Our candidates' priorities as the checks carry them (prflx type
// preference 110 for the port itself, 0 for a TURN allocation).
uint32_t checkPriority(const Route& r) { return (r.direct() ? 110u : 0u) << 24 | 65535u << 8 | 255u; }

}  // namespace

IceAgent::IceAgent() : localUfrag_(randomIceString(8)), localPwd_(randomIceString(24)) {
  logId_ = localUfrag_.substr(0, 6);
}

IceAgent::Pair* IceAgent::pair(const Route& a) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.route == a; });
  return it == pairs_.end() ? nullptr : &*it;
}

const IceAgent::Pair* IceAgent::pair(const Route& a) const {
  return const_cast<IceAgent*>(this)->pair(a);
}

std::optional<std::vector<uint8_t>> IceAgent::answerCheck(const uint8_t* data, size_t size,
                                                              const vxnet::SockAddr& from,
                                                              const vxnet::stun::Message& msg) const {
  std::string expectedUser = localUfrag_ + ":" + remoteUfrag_;
  if (!msg.hasFingerprint || !msg.fingerprintOk) {
    badCheckLog_.log(LogLevel::Warning, "ICE: " + logId_ + " Binding request from " + from.toString() +
                                            " without valid FINGERPRINT ignored");
    return std::nullopt;
  }
  if (!msg.username || *msg.username != expectedUser) {
    badCheckLog_.log(LogLevel::Warning,
                     "ICE: " + logId_ + " Binding request from " + from.toString() + " with wrong USERNAME ignored");
    return std::nullopt;
  }
  if (!vxnet::stun::checkIntegrity(data, size, msg, localPwd_)) {
    badCheckLog_.log(LogLevel::Warning, "ICE: " + logId_ + " Binding request from " + from.toString() +
                                            " with wrong MESSAGE-INTEGRITY ignored");
    return std::nullopt;
  }
  return vxnet::stun::bindingSuccess(msg.transactionId, from, localPwd_);
}

IceAgent::Pair& IceAgent::addPair(const Route& r) {
  if (Pair* p = pair(r)) return *p;
  if (pairs_.size() >= kMaxPairs) {
    // The oldest pair that is neither selected nor wanted makes room.
    auto old = std::find_if(pairs_.begin(), pairs_.end(),
                            [&](const Pair& q) { return q.route != selected_ && q.route != wanted_; });
    if (old != pairs_.end()) pairs_.erase(old);
  }
  pairs_.push_back(Pair{r});
  return pairs_.back();
}

void IceAgent::startFull(std::string remotePwd, uint32_t transactionTag,
                         const std::vector<vxnet::SockAddr>& remoteCandidates, const std::vector<uint32_t>& relays,
                         Clock::time_point now) {
  full_ = true;
  remotePwd_ = std::move(remotePwd);
  tag_ = transactionTag;
  RAND_bytes(reinterpret_cast<unsigned char*>(&tieBreaker_), sizeof tieBreaker_);
  // Direct pairs first (they win when both work), then through TURN.
  for (const auto& c : remoteCandidates) addPair(Route{c, 0}).check = Check::Waiting;
  for (uint32_t relay : relays)
    for (const auto& c : remoteCandidates)
      if (c.isV4()) addPair(Route{c, relay}).check = Check::Waiting;
  nextOrdinary_ = now;
  lastConsent_ = now;
}

void IceAgent::nominate(Pair& p) {
  if (p.nominated) return;
  p.nominated = true;
  nominatedAny_ = true;
  wanted_ = p.route;
  if (selected_ && !p.proven)
    logf(LogLevel::Debug, "ICE: %s nominated pair %s waits for authenticated traffic from it", logId_.c_str(),
         p.route.toString().c_str());
}

void IceAgent::recordCheck(const Route& from, bool useCandidate, Clock::time_point now) {
  if (!full_) lastConsent_ = now;
  Pair* p = &addPair(from);
  if (full_) {
    // Triggered check: the viewer reached us on this pair; check it back
    // at once unless that already succeeded or runs.
    if (p->check == Check::None || p->check == Check::Waiting || p->check == Check::Failed) {
      p->check = Check::Waiting;
      p->sends = 0;
      p->next = now;
      std::rotate(pairs_.begin(), pairs_.begin() + (p - pairs_.data()), pairs_.begin() + (p - pairs_.data()) + 1);
      p = &pairs_.front();
    }
    // The nomination counts once our own check of the pair succeeded.
    if (useCandidate) {
      if (p->check == Check::Succeeded)
        nominate(*p);
      else
        p->nominateOnSuccess = true;
    }
    if (!wanted_) wanted_ = from;
    applySelection();
    return;
  }
  // ICE-lite: the controlling side nominates with USE-CANDIDATE; a peer
  // that never nominates (it knows we are lite) gets its first checked
  // pair, or the first one that proves itself (confirmPair).
  if (useCandidate) nominate(*p);
  if (!wanted_) wanted_ = from;
  applySelection();
}

std::vector<uint8_t> IceAgent::checkRequest(Pair& p) {
  vxnet::stun::TransactionId tx = vxnet::stun::randomTransactionId();
  for (int i = 0; i < 4; ++i) tx[i] = static_cast<uint8_t>(tag_ >> (24 - 8 * i));
  p.tx = tx;
  p.request = vxnet::stun::Builder(vxnet::stun::kBindingRequest, tx)
                  .username(remoteUfrag_ + ":" + localUfrag_)
                  .priority(checkPriority(p.route))
                  .iceControlled(tieBreaker_)
                  .finish(&remotePwd_);
  return p.request;
}

void IceAgent::pollChecks(Clock::time_point now, std::vector<Outgoing>& out) {
  if (!full_) return;
  // Retransmissions of checks in flight; a check without an answer after
  // its last send fails.
  for (auto& p : pairs_) {
    if (p.check != Check::InProgress || now < p.next) continue;
    if (p.sends >= kMaxSends) {
      p.check = Check::Failed;
      continue;
    }
    out.push_back(Outgoing{p.route, p.request});
    p.next = now + kFirstRto * (1 << p.sends);
    ++p.sends;
  }
  // One new check per pace interval, triggered ones (at the front) first;
  // none once a pair is selected and proven.
  bool settled = mediaRoute().has_value();
  if (!settled && now >= nextOrdinary_) {
    for (auto& p : pairs_) {
      if (p.check != Check::Waiting || now < p.next) continue;
      p.check = Check::InProgress;
      out.push_back(Outgoing{p.route, checkRequest(p)});
      p.sends = 1;
      p.next = now + kFirstRto;
      nextOrdinary_ = now + kPace;
      break;
    }
  }
  // Consent freshness on the selected pair.
  if (selected_ && now >= nextConsent_) {
    Pair* s = pair(*selected_);
    if (s && s->check != Check::InProgress) {
      s->check = Check::InProgress;
      s->sends = 1;
      s->next = now + kFirstRto;
      out.push_back(Outgoing{s->route, checkRequest(*s)});
    }
    nextConsent_ = now + kConsentInterval;
  }
}

bool IceAgent::handleResponse(const uint8_t* data, size_t size, const Route& from, const vxnet::stun::Message& msg,
                              Clock::time_point now) {
  if (!full_) return false;
  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const Pair& p) { return p.check == Check::InProgress && p.tx == msg.transactionId; });
  if (it == pairs_.end()) return false;
  // From where the check went (symmetric), with the viewer's password.
  if (it->route != from || (msg.hasFingerprint && !msg.fingerprintOk) ||
      !vxnet::stun::checkIntegrity(data, size, msg, remotePwd_)) {
    badCheckLog_.log(LogLevel::Warning, "ICE: " + logId_ + " unauthentic Binding response from " + from.toString() +
                                            " ignored");
    return false;
  }
  if (msg.type == vxnet::stun::kBindingError) {
    it->check = Check::Failed;
    logf(LogLevel::Info, "ICE: %s check of %s refused (%d)", logId_.c_str(), from.toString().c_str(),
         msg.errorCode.value_or(0));
    return true;
  }
  it->check = Check::Succeeded;
  lastConsent_ = now;
  if (it->nominateOnSuccess) nominate(*it);
  applySelection();
  return true;
}

bool IceAgent::confirmPair(const Route& from) {
  Pair* p = pair(from);
  if (!p) return false;
  p->proven = true;
  // A viewer that does not nominate: the first pair that proves itself,
  // unless one has already.
  Pair* s = selected_ ? pair(*selected_) : nullptr;
  if (!nominatedAny_ && !(s && s->proven)) wanted_ = from;
  applySelection();
  return selected_ == from;
}

void IceAgent::applySelection() {
  Pair* w = wanted_ ? pair(*wanted_) : nullptr;
  if (w && (!selected_ || (*selected_ != w->route && w->proven))) {
    logf(LogLevel::Info, "ICE: %s selected pair -> %s%s", logId_.c_str(), w->route.toString().c_str(),
         w->nominated ? " (nominated)" : "");
    selected_ = w->route;
  }
}

std::optional<Route> IceAgent::mediaRoute() const {
  const Pair* s = selected_ ? pair(*selected_) : nullptr;
  if (s && s->proven) return s->route;
  return std::nullopt;
}

}  // namespace vxrtc
