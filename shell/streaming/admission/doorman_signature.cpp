// The checks of a signed offer: no state, no I/O (its fuzz target links
// them alone).
#include "base/crypto/crypto.h"
#include "streaming/admission/doorman.h"

namespace vxshell {

namespace {

constexpr std::int64_t kSecondsLimit = 1000000000000000;  // 10^15: far beyond any clock

}  // namespace

std::optional<std::int64_t> signatureSeconds(std::string_view text) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  // Just one sign is taken, directly before the digits: "- 1" finds a blank there and yields
  // nullopt.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // Further digits are read but not added once the limit is reached. The largest value possible is
  // 999999999999999 * 10 + 9, well inside int64, and the next line cuts it to 10^15.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (value < kSecondsLimit) value = value * 10 + (text[i] - '0');
  if (value > kSecondsLimit) value = kSecondsLimit;
  if (value == 0) return std::nullopt;
  return negative ? -value : value;
}

bool signatureFresh(std::int64_t seconds, std::int64_t nowSeconds) {
  // The distance in unsigned arithmetic: exact for any two values.
  const std::uint64_t distance = seconds >= nowSeconds
                                     ? static_cast<std::uint64_t>(seconds) - static_cast<std::uint64_t>(nowSeconds)
                                     : static_cast<std::uint64_t>(nowSeconds) - static_cast<std::uint64_t>(seconds);
  // Inclusive: a distance of 60 passes, 61 does not.
  return distance <= static_cast<std::uint64_t>(kSignatureSlackSeconds);
}

bool signatureMatches(std::string_view key, std::string_view body, std::string_view signature,
                      std::string_view timestamp) {
  std::string message;
  message.reserve(body.size() + 1 + timestamp.size());
  message.append(body).append("|").append(timestamp);
  const std::string expected = hmacSha256Hex(key, message);
  // An empty digest counts as a failure, as it would otherwise equal an empty signature.
  return !expected.empty() && constantTimeEqual(expected, signature);
}

bool SignatureMemory::firstUse(const std::string& signature, std::uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are in time order, so the loop can stop at the first young one. If nowMs went back,
  // the unsigned difference would wrap and drop entries early.
  while (!order_.empty() && nowMs - order_.front().first >= keepMs_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  // A repeat does not renew the entry's time.
  if (seen_.count(signature) != 0) return false;
  while (!order_.empty() && order_.size() >= capacity_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (capacity_ == 0) return true;
  // Set and queue hold the same signatures and must change together.
  seen_.insert(signature);
  order_.emplace_back(nowMs, signature);
  return true;
}

void SignatureMemory::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  order_.clear();
  seen_.clear();
}

std::size_t SignatureMemory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.size();
}

}  // namespace vxshell
