#include "relay/webrtc/ice.h"

#include <openssl/rand.h>

#include <algorithm>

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

}  // namespace

IceLiteAgent::IceLiteAgent() : localUfrag_(randomIceString(8)), localPwd_(randomIceString(24)) {
  logId_ = localUfrag_.substr(0, 6);
}

IceLiteAgent::Pair* IceLiteAgent::pair(const vxnet::SockAddr& a) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.addr == a; });
  return it == pairs_.end() ? nullptr : &*it;
}

const IceLiteAgent::Pair* IceLiteAgent::pair(const vxnet::SockAddr& a) const {
  return const_cast<IceLiteAgent*>(this)->pair(a);
}

std::optional<std::vector<uint8_t>> IceLiteAgent::answerCheck(const uint8_t* data, size_t size,
                                                              const vxnet::SockAddr& from,
                                                              const stun::Message& msg) const {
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
  if (!stun::checkIntegrity(data, size, msg, localPwd_)) {
    badCheckLog_.log(LogLevel::Warning, "ICE: " + logId_ + " Binding request from " + from.toString() +
                                            " with wrong MESSAGE-INTEGRITY ignored");
    return std::nullopt;
  }
  return stun::bindingSuccess(msg.transactionId, from, localPwd_);
}

void IceLiteAgent::recordCheck(const vxnet::SockAddr& from, bool useCandidate, Clock::time_point now) {
  lastConsent_ = now;
  Pair* p = pair(from);
  if (!p) {
    if (pairs_.size() >= kMaxPairs) {
      // The oldest pair that is neither selected nor wanted makes room.
      auto old = std::find_if(pairs_.begin(), pairs_.end(),
                              [&](const Pair& q) { return q.addr != selected_ && q.addr != wanted_; });
      if (old != pairs_.end()) pairs_.erase(old);
    }
    pairs_.push_back(Pair{from});
    p = &pairs_.back();
  }
  // ICE-lite: the controlling side nominates with USE-CANDIDATE; a peer
  // that never nominates (it knows we are lite) gets its first checked
  // pair, or the first one that proves itself (confirmPair).
  if (useCandidate && !p->nominated) {
    p->nominated = true;
    nominatedAny_ = true;
    wanted_ = from;
    if (selected_ && !p->proven)
      logf(LogLevel::Debug, "ICE: %s nominated pair %s waits for authenticated traffic from it", logId_.c_str(),
           from.toString().c_str());
  }
  if (!wanted_) wanted_ = from;
  applySelection();
}

bool IceLiteAgent::confirmPair(const vxnet::SockAddr& from) {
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

void IceLiteAgent::applySelection() {
  Pair* w = wanted_ ? pair(*wanted_) : nullptr;
  if (w && (!selected_ || (*selected_ != w->addr && w->proven))) {
    logf(LogLevel::Info, "ICE: %s selected pair -> %s%s", logId_.c_str(), w->addr.toString().c_str(),
         w->nominated ? " (nominated)" : "");
    selected_ = w->addr;
  }
}

std::optional<vxnet::SockAddr> IceLiteAgent::mediaAddress() const {
  const Pair* s = selected_ ? pair(*selected_) : nullptr;
  if (s && s->proven) return s->addr;
  return std::nullopt;
}

}  // namespace vxrtc
