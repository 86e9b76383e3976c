// The ICE side of one session: answers the viewer's connectivity checks,
// keeps the checked pairs, selects the pair media goes to, and tracks
// consent. Lite (no ICE servers): it never sends a check. Full, in the
// controlled role (with ICE servers): it also checks the pairs of the
// offer's candidates and our bases (the port itself and each TURN
// allocation), sends triggered checks for the viewer's checks, takes the
// viewer's nomination once its own check of that pair succeeded, and keeps
// consent by checking the selected pair. Datagrams in, datagrams out: the
// caller sends what answerCheck and pollChecks return, serialises the other
// calls, and runs the timers from its own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/log.h"
#include "relay/webrtc/route.h"
#include "net/stun.h"

namespace vxrtc {

class IceAgent {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the local credentials (8-character ufrag, 24-character password).
  IceAgent();

  const std::string& localUfrag() const { return localUfrag_; }
  const std::string& localPwd() const { return localPwd_; }
  // The session's name in log lines.
  const std::string& logId() const { return logId_; }
  // Set once, before the session receives checks.
  void setRemoteUfrag(std::string ufrag) { remoteUfrag_ = std::move(ufrag); }

  // Full agent: the viewer's password, the four bytes every transaction id
  // of ours starts with (how the shared port finds the session of a
  // response), the offer's candidates and the TURN allocations to pair them
  // with (IPv4 peers only, as the allocations are).
  void startFull(std::string remotePwd, uint32_t transactionTag, const std::vector<vxnet::SockAddr>& remoteCandidates,
                 const std::vector<uint32_t>& relays, Clock::time_point now);
  bool full() const { return full_; }

  // Checks a Binding request for this session: the success response to send
  // back to `from`, or nothing (logged, at most a line a second) when its
  // FINGERPRINT, USERNAME or MESSAGE-INTEGRITY is wrong. Reads only the
  // credentials, so it needs none of the caller's serialisation.
  std::optional<std::vector<uint8_t>> answerCheck(const uint8_t* data, size_t size, const vxnet::SockAddr& from,
                                                  const vxnet::stun::Message& msg) const;
  // Records an answered check: consent (lite), the pair, a nomination; a
  // full agent schedules a triggered check of the pair.
  void recordCheck(const Route& from, bool useCandidate, Clock::time_point now);
  // A full agent's checks (new, triggered, retransmitted, consent) due now.
  struct Outgoing {
    Route to;
    std::vector<uint8_t> bytes;
  };
  void pollChecks(Clock::time_point now, std::vector<Outgoing>& out);
  // A Binding response to one of our checks: true when it was ours and
  // authentic (the pair's check succeeded or failed).
  bool handleResponse(const uint8_t* data, size_t size, const Route& from, const vxnet::stun::Message& msg,
                      Clock::time_point now);
  // `from` sent authenticated traffic (SRTCP, or the end of the DTLS
  // handshake): its pair has proven itself. True when it is the selected one.
  bool confirmPair(const Route& from);

  std::optional<Route> selected() const { return selected_; }
  // Where media goes: the selected pair once it has proven itself.
  std::optional<Route> mediaRoute() const;
  bool consentExpired(Clock::time_point now, Clock::duration timeout) const { return now - lastConsent_ > timeout; }

  static constexpr size_t kMaxPairs = 16;

 private:
  enum class Check { None, Waiting, InProgress, Succeeded, Failed };
  // Checked routes. The viewer's choice (`wanted_`: the pair it nominated
  // last, or for a viewer that does not nominate its first checked pair,
  // replaced by the first one that proves itself while none has) becomes
  // the selected pair only once it has proven itself. The first check
  // selects at once (DTLS needs a pair to start), but media waits for the
  // proof there too. A full agent counts a nomination only once its own
  // check of the pair succeeded.
  struct Pair {
    Route route;
    bool nominated = false;
    bool proven = false;
    bool nominateOnSuccess = false;
    Check check = Check::None;
    vxnet::stun::TransactionId tx{};
    std::vector<uint8_t> request;  // the check in flight, sent again as it is
    int sends = 0;
    Clock::time_point next{};
  };
  Pair* pair(const Route& r);
  const Pair* pair(const Route& r) const;
  Pair& addPair(const Route& r);
  void nominate(Pair& p);
  // Moves the selection to the wanted pair when that may be.
  void applySelection();
  std::vector<uint8_t> checkRequest(Pair& p);

  std::string localUfrag_, localPwd_, remoteUfrag_, remotePwd_, logId_;
  std::vector<Pair> pairs_;
  std::optional<Route> selected_, wanted_;
  bool nominatedAny_ = false;
  bool full_ = false;
  uint32_t tag_ = 0;
  uint64_t tieBreaker_ = 0;
  Clock::time_point lastConsent_{}, nextOrdinary_{}, nextConsent_{};
  mutable RateLimitedLog badCheckLog_;
};

}  // namespace vxrtc
