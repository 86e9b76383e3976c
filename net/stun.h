// STUN (RFC 8489) as ICE, TURN and the NAT probe use it: Binding requests and responses with
// USERNAME, MESSAGE-INTEGRITY (HMAC-SHA1 over the short-term password, or
// over the long-term key of a TURN server) and FINGERPRINT (CRC-32 xor
// 0x5354554e); the TURN methods and attributes (RFC 8656) and ChannelData.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"

namespace vxnet::stun {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint32_t kMagicCookie = 0x2112A442;

// TURN methods; a type is the method with the class bits: request 0x000,
// indication 0x010, success 0x100, error 0x110.
constexpr uint16_t kAllocate = 0x003, kRefresh = 0x004, kSend = 0x006, kData = 0x007, kCreatePermission = 0x008,
                   kChannelBind = 0x009;
constexpr uint16_t kClassIndication = 0x010, kClassSuccess = 0x100, kClassError = 0x110;
constexpr uint16_t methodOf(uint16_t type) { return type & 0x3EEF; }
constexpr uint16_t classOf(uint16_t type) { return type & 0x0110; }

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrErrorCode = 0x0009;
constexpr uint16_t kAttrChannelNumber = 0x000C;
constexpr uint16_t kAttrLifetime = 0x000D;
constexpr uint16_t kAttrXorPeerAddress = 0x0012;
constexpr uint16_t kAttrData = 0x0013;
constexpr uint16_t kAttrRealm = 0x0014;
constexpr uint16_t kAttrNonce = 0x0015;
constexpr uint16_t kAttrXorRelayedAddress = 0x0016;
constexpr uint16_t kAttrRequestedTransport = 0x0019;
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
  std::optional<vxnet::SockAddr> xorMappedAddress, xorRelayedAddress, xorPeerAddress;
  // MAPPED-ADDRESS, the plain form that old servers send.
  std::optional<vxnet::SockAddr> mappedAddress;
  // Whichever of MAPPED-ADDRESS and XOR-MAPPED-ADDRESS comes first.
  std::optional<vxnet::SockAddr> firstMapping;
  std::optional<int> errorCode;
  std::optional<std::string> realm, nonce;
  std::optional<uint32_t> lifetime;
  std::optional<uint16_t> channelNumber;
  // DATA: offset of the value in the parsed buffer and its length.
  std::optional<size_t> dataOffset;
  size_t dataSize = 0;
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

// The long-term credential key of a TURN server: MD5(user ":" realm ":"
// password), as 16 raw bytes. The user name and password are used as given
// (no SASLprep: both come from our own configuration).
std::string longTermKey(const std::string& user, const std::string& realm, const std::string& password);

// ChannelData (RFC 8656, section 12.4): the channel number 0x4000 to 0x4FFF,
// a length and the data; first byte 64 to 79 on the shared port.
constexpr uint16_t kChannelFirst = 0x4000, kChannelLast = 0x4FFF;
constexpr size_t kChannelHeader = 4;
struct ChannelData {
  uint16_t channel = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
// Null for anything that is not a whole ChannelData message (trailing
// padding up to a multiple of four is allowed).
std::optional<ChannelData> parseChannelData(const uint8_t* data, size_t size);
// Writes the 4-byte header for `size` bytes of data.
void writeChannelHeader(uint8_t* out, uint16_t channel, size_t size);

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
  Builder& xorMappedAddress(const vxnet::SockAddr& a) { return xorAddress(kAttrXorMappedAddress, a); }
  Builder& xorAddress(uint16_t attrType, const vxnet::SockAddr& a);
  Builder& errorCode(int code, const std::string& reason);
  Builder& realm(const std::string& r);
  Builder& nonce(const std::string& n);
  Builder& lifetime(uint32_t seconds);
  Builder& requestedTransportUdp();
  Builder& channelNumber(uint16_t channel);
  Builder& data(const uint8_t* d, size_t len);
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

// Platform half (stun_linux.cpp: OpenSSL; stun_win.cpp: BCrypt). Each
// returns false when the provider fails.
namespace stun_os {
bool hmacSha1(const std::string& key, const uint8_t* data, size_t len, uint8_t out[20]);
bool md5(const uint8_t* data, size_t len, uint8_t out[16]);
bool randomBytes(uint8_t* out, size_t len);
}  // namespace stun_os

}  // namespace vxnet::stun
