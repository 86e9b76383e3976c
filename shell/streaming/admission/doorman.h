// The doorman: who may open the stream while the host has admission switched
// on ("streamDoorman"). Two gates: a fresh HMAC-SHA-256 signature of the offer
// made with the broadcast's viewer key, then admission of the viewer id
// (regulars at once, banned never, those let in during this broadcast or one
// that ended less than 15 minutes ago again, everybody else waits for the
// host's decision in the door popup or the main page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <nlohmann/json.hpp>

namespace vxshell {

// ---- the viewer key -----------------------------------------------------------

// The broadcast's viewer key (32 lower-case hex characters), made first when
// there is none and a broadcast is active; empty otherwise. Any thread.
std::string viewerKey();
// The viewer key, made now when there is none whether or not a broadcast is
// active: the own group entry hands it to the other members. Any thread.
std::string makeViewerKey();
// Empties the key and forgets the signatures accepted with it (at the stop).
void endViewerKey();

// ---- signed offers --------------------------------------------------------------

// Seconds of a signature's time stamp and how far it may be off the clock.
inline constexpr std::int64_t kSignatureSlackSeconds = 60;
// An accepted signature is refused as a replay for this long.
inline constexpr std::uint64_t kSignatureMemoryMs = 120000;
inline constexpr std::size_t kSignatureMemorySize = 4096;

// The time stamp text as a signed decimal number: leading white space, a sign
// and digits, anything after them ignored; values beyond +-10^15 are held
// there. nullopt when it yields 0 (no digits, or zero).
std::optional<std::int64_t> signatureSeconds(std::string_view text);
// The time stamp lies within 60 s of now, either way.
bool signatureFresh(std::int64_t seconds, std::int64_t nowSeconds);
// The signature is the lower-case hex HMAC-SHA-256 with `key` over the body,
// "|" and the time stamp text as sent; compared in constant time.
bool signatureMatches(std::string_view key, std::string_view body, std::string_view signature,
                      std::string_view timestamp);

// Signatures accepted lately: each is let through once. A bounded table; when
// it is full the oldest entry goes (only holders of the key can fill it).
class SignatureMemory {
 public:
  explicit SignatureMemory(std::size_t capacity = kSignatureMemorySize, std::uint64_t keepMs = kSignatureMemoryMs)
      : capacity_(capacity), keepMs_(keepMs) {}
  // True the first time within keepMs that `signature` is seen (and
  // remembers it); false for a repeat. `nowMs` never goes back.
  bool firstUse(const std::string& signature, std::uint64_t nowMs);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::uint64_t keepMs_;
  std::deque<std::pair<std::uint64_t, std::string>> order_;  // oldest first
  std::unordered_set<std::string> seen_;
};

// The WHEP proxy's first gate: the body signed with the current viewer key
// under a fresh time stamp, never seen before. Nothing is logged. Any thread.
bool verifyViewerSignature(std::string_view body, const std::string& signature, const std::string& timestamp);

// ---- admission --------------------------------------------------------------------

// "granted", "pending", "denied" or "banned" for the viewer id and the name it
// sent. A new pending request is posted to the main window (WM_SHELL_DOORMAN).
// Any thread.
std::string admitViewer(const std::string& viewerId, const std::string& name);

// At the stop of a broadcast: every granted viewer id is remembered with the
// stop's tick; the request table is emptied.
void doormanBroadcastStopped();

// The pending requests, [{"at", "name", "vid"}] in ascending viewer id order.
nlohmann::json pendingDoormanRequests();
// One list of the settings ("streamRegulars" or "streamBanned") as the page
// shows it: [{"name", "since", "vid"}] in ascending viewer id order.
nlohmann::json doormanListEntries(const nlohmann::json& value);

// The channels (UI thread). "doorman-decide": "allow", "deny", "always" or
// "ban" for a viewer id; false for an empty id, else true.
bool doormanDecide(const std::string& viewerId, const std::string& action);
// "doorman-lists": {"banned": [...], "regulars": [...]}.
nlohmann::json doormanLists();
// "doorman-remove": takes the viewer id off the list "regular" or "banned".
bool doormanRemove(const std::string& list, const std::string& viewerId);
// pushDoormanList, declared in streaming.h for the main window, is the
// doorman's too (doorman.cpp).

// Test hooks: the clocks (monotonic milliseconds and Unix seconds; empty
// functions bring the real ones back), and a doorman without requests,
// grants, key or remembered signatures.
void setDoormanClockForTests(std::function<std::uint64_t()> tickMs, std::function<std::int64_t()> unixSeconds);
void resetDoormanForTests();

}  // namespace vxshell
