// The ICE-lite side of one session: answers the viewer's connectivity
// checks, keeps the checked pairs, selects the pair media goes to, and
// tracks consent. Datagrams in, responses out: the caller sends what
// answerCheck returns, serialises the other calls, and runs the consent
// timer from its own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/log.h"
#include "relay/webrtc/stun.h"

namespace vxrtc {

class IceLiteAgent {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the local credentials (8-character ufrag, 24-character password).
  IceLiteAgent();

  const std::string& localUfrag() const { return localUfrag_; }
  const std::string& localPwd() const { return localPwd_; }
  // The session's name in log lines.
  const std::string& logId() const { return logId_; }
  // Set once, before the session receives checks.
  void setRemoteUfrag(std::string ufrag) { remoteUfrag_ = std::move(ufrag); }

  // Checks a Binding request for this session: the success response to send
  // back to `from`, or nothing (logged, at most a line a second) when its
  // FINGERPRINT, USERNAME or MESSAGE-INTEGRITY is wrong. Reads only the
  // credentials, so it needs none of the caller's serialisation.
  std::optional<std::vector<uint8_t>> answerCheck(const uint8_t* data, size_t size, const vxnet::SockAddr& from,
                                                  const stun::Message& msg) const;
  // Records an answered check: consent, the pair, a nomination.
  void recordCheck(const vxnet::SockAddr& from, bool useCandidate, Clock::time_point now);
  // `from` sent authenticated traffic (SRTCP, or the end of the DTLS
  // handshake): its pair has proven itself. True when it is the selected one.
  bool confirmPair(const vxnet::SockAddr& from);

  std::optional<vxnet::SockAddr> selected() const { return selected_; }
  // Where media goes: the selected pair once it has proven itself.
  std::optional<vxnet::SockAddr> mediaAddress() const;
  bool consentExpired(Clock::time_point now, Clock::duration timeout) const { return now - lastConsent_ > timeout; }

  static constexpr size_t kMaxPairs = 16;

 private:
  // Checked addresses. The viewer's choice (`wanted_`: the pair it
  // nominated last, or for a viewer that does not nominate its first
  // checked pair, replaced by the first one that proves itself while none
  // has) becomes the selected pair only once it has proven itself. The
  // first check selects at once (DTLS needs a pair to start), but media
  // waits for the proof there too.
  struct Pair {
    vxnet::SockAddr addr;
    bool nominated = false;
    bool proven = false;
  };
  Pair* pair(const vxnet::SockAddr& a);
  const Pair* pair(const vxnet::SockAddr& a) const;
  // Moves the selection to the wanted pair when that may be.
  void applySelection();

  std::string localUfrag_, localPwd_, remoteUfrag_, logId_;
  std::vector<Pair> pairs_;
  std::optional<vxnet::SockAddr> selected_, wanted_;
  bool nominatedAny_ = false;
  Clock::time_point lastConsent_{};
  mutable RateLimitedLog badCheckLog_;
};

}  // namespace vxrtc
