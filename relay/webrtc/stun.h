// STUN (RFC 5389) as ICE uses it: Binding requests and responses with
// USERNAME, MESSAGE-INTEGRITY (HMAC-SHA1 over the short-term password) and
// FINGERPRINT (CRC-32 xor 0x5354554e).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"

namespace vxrtc::stun {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint32_t kMagicCookie = 0x2112A442;

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrErrorCode = 0x0009;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrUseCandidate = 0x0025;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint16_t kAttrIceControlled = 0x8029;
constexpr uint16_t kAttrIceControlling = 0x802A;

using TransactionId = std::array<uint8_t, 12>;

// A structurally valid STUN message. Offsets point into the parsed buffer.
struct Message {
  uint16_t type = 0;
  TransactionId transactionId{};
  std::optional<std::string> username;
  std::optional<uint32_t> priority;
  bool useCandidate = false;
  std::optional<uint64_t> iceControlling, iceControlled;
  std::optional<vxnet::SockAddr> xorMappedAddress;
  std::optional<int> errorCode;
  // Offset of the MESSAGE-INTEGRITY attribute header, when present.
  std::optional<size_t> integrityOffset;
  // Fingerprint present and correct / present and wrong.
  bool hasFingerprint = false;
  bool fingerprintOk = false;
};

// First byte 0..3 and the magic cookie at offset 4 (RFC 7983 demultiplexing).
bool looksLikeStun(const uint8_t* data, size_t size);

// Parses the header and attributes; nullopt for anything malformed
// (truncated attributes, bad length, a FINGERPRINT that is not last, ...).
std::optional<Message> parse(const uint8_t* data, size_t size);

// Checks MESSAGE-INTEGRITY of a parsed message against the key (for ICE the
// remote or local ice-pwd). Constant-time comparison.
bool checkIntegrity(const uint8_t* data, size_t size, const Message& msg, const std::string& key);

uint32_t crc32(const uint8_t* data, size_t size);

// Builds messages. Attributes are appended in call order; finish() adds
// MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT.
class Builder {
 public:
  Builder(uint16_t type, const TransactionId& txid);
  Builder& username(const std::string& u);
  Builder& software(const std::string& s);
  Builder& priority(uint32_t p);
  Builder& useCandidate();
  Builder& iceControlling(uint64_t tiebreaker);
  Builder& iceControlled(uint64_t tiebreaker);
  Builder& xorMappedAddress(const vxnet::SockAddr& a);
  Builder& errorCode(int code, const std::string& reason);
  std::vector<uint8_t> finish(const std::string* integrityKey, bool fingerprint = true);

 private:
  void attr(uint16_t type, const uint8_t* value, size_t len);
  void setLength(size_t bodyLen);
  std::vector<uint8_t> buf_;
};

// Binding success for a request: XOR-MAPPED-ADDRESS of the sender,
// MESSAGE-INTEGRITY with the local password, FINGERPRINT.
std::vector<uint8_t> bindingSuccess(const TransactionId& txid, const vxnet::SockAddr& mapped,
                                    const std::string& localPwd);

TransactionId randomTransactionId();

}  // namespace vxrtc::stun
