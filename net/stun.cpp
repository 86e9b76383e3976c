/*
 * Reads and writes STUN messages and TURN ChannelData frames in caller-supplied byte buffers.
 * parse walks the attributes once, checks the structure and the CRC, and notes where
 * MESSAGE-INTEGRITY starts; checkIntegrity then needs that same buffer together with the resulting
 * Message, because parse has no key and does not verify the MAC. In the other direction Builder
 * grows one buffer attribute by attribute, and finish seals it and gives it away. Both directions
 * patch the header length before hashing, since the length field is part of what the MAC and the
 * CRC cover.
 */
#include "net/stun.h"

#include <string.h>

namespace vxnet::stun {
namespace {

// The rd and wr helpers work in network byte order and check no bounds, so callers must have
// verified the length first.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }
void wr16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xff; }
void wr32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

// The table is filled once, on the first call, inside the initializer of a function-local static.
// C++ makes that initialization thread-safe, and afterwards the table is only read.
const uint32_t* crcTable() {
  static uint32_t table[256];
  static bool init = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One bit of the reflected CRC: the low bit is shifted out and, if it was 1, the polynomial
      // is folded in. For i = 128, seven shifts bring c to 1 and the eighth step gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)init;
  return table;
}

void hmacSha1(const std::string& key, const uint8_t* data, size_t len, uint8_t out[20]) {
  // A provider failure leaves a value that no peer's MAC can match.
  if (!stun_os::hmacSha1(key, data, len, out)) memset(out, 0, 20);
}

// Constant-time comparison of two MACs.
bool sameMac(const uint8_t* a, const uint8_t* b, size_t n) {
  // Differences are ORed together instead of returning at the first mismatch, so the running time
  // does not tell how many leading bytes agreed.
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead when
  // the string is destroyed soon afterwards.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// The value holds the family in byte 1, the port in bytes 2 and 3 and the address from byte 4. The
// length must fit the family exactly, 8 for IPv4 and 20 for IPv6; parse rejects the whole message
// on nullopt.
std::optional<vxnet::SockAddr> decodePlainAddress(const uint8_t* v, size_t len) {
  if (len < 8) return std::nullopt;
  uint16_t port = rd16(v + 2);
  if (v[1] == 1 && len == 8) {
    uint8_t ip[4];
    memcpy(ip, v + 4, 4);
    return vxnet::SockAddr::fromV4(ip, port);
  }
  if (v[1] == 2 && len == 20) {
    vxnet::SockAddr::Bytes ip;
    memcpy(ip.data(), v + 4, 16);
    return vxnet::SockAddr::fromV6(ip, port);
  }
  return std::nullopt;
}

std::optional<vxnet::SockAddr> decodeXorAddress(const uint8_t* v, size_t len, const uint8_t* header) {
  if (len < 8) return std::nullopt;
  uint8_t family = v[1];
  // Only the top half of the cookie, 0x2112, applies to the port: bytes E1 BA become C0 A8, which
  // is 49320.
  uint16_t port = rd16(v + 2) ^ (kMagicCookie >> 16);
  // The address is XOR'd with the magic cookie (IPv4), or with the cookie
  // and the transaction id, header bytes 4 to 19 (IPv6).
  if (family == 1 && len == 8) {
    uint8_t ip[4];
    // The shifts 24, 16, 8 and 0 pick the cookie bytes 21 12 A4 42 in wire order, so E1 12 A6 43
    // decodes to 192.0.2.1.
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
    return vxnet::SockAddr::fromV4(ip, port);
  }
  if (family == 2 && len == 20) {
    vxnet::SockAddr::Bytes ip;
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ header[4 + i];
    return vxnet::SockAddr::fromV6(ip, port);
  }
  return std::nullopt;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t size) {
  const uint32_t* t = crcTable();
  // The register starts inverted and is inverted again at the end; empty input therefore gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = t[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string longTermKey(const std::string& user, const std::string& realm, const std::string& password) {
  std::string text = user + ":" + realm + ":" + password;
  uint8_t md[16];
  bool ok = stun_os::md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), md);
  // The joined text contains the password, so it is cleared before either return.
  wipe(text);
  // An empty result means the digest failed; a successful key is 16 bytes long and may contain
  // zero bytes.
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::optional<ChannelData> parseChannelData(const uint8_t* data, size_t size) {
  if (size < kChannelHeader) return std::nullopt;
  uint16_t channel = rd16(data);
  size_t len = rd16(data + 2);
  if (channel < kChannelFirst || channel > kChannelLast) return std::nullopt;
  // The first test bounds len, so the subtraction in the second cannot wrap. With len 5, a size of
  // 12 leaves 3 padding bytes and passes, while 13 leaves 4 and is refused.
  if (len > size - kChannelHeader || size - kChannelHeader - len > 3) return std::nullopt;
  // The result points into the caller's buffer, which must outlive it.
  return ChannelData{channel, data + kChannelHeader, len};
}

// The length written counts the data alone, without header or padding, and must fit in 16 bits.
void writeChannelHeader(uint8_t* out, uint16_t channel, size_t size) {
  wr16(out, channel);
  wr16(out + 2, static_cast<uint16_t>(size));
}

bool looksLikeStun(const uint8_t* data, size_t size) {
  return size >= 20 && data[0] < 4 && rd32(data + 4) == kMagicCookie;
}

std::optional<Message> parse(const uint8_t* data, size_t size) {
  if (!looksLikeStun(data, size)) return std::nullopt;
  size_t bodyLen = rd16(data + 2);
  // The header must account for the buffer exactly: a length field of 88 requires 108 bytes.
  if ((bodyLen & 3) != 0 || 20 + bodyLen != size) return std::nullopt;
  Message m;
  m.type = rd16(data);
  memcpy(m.transactionId.data(), data + 8, 12);
  size_t pos = 20;
  bool afterIntegrity = false;
  while (pos < size) {
    if (size - pos < 4) return std::nullopt;
    uint16_t type = rd16(data + pos);
    size_t len = rd16(data + pos + 2);
    // The length field excludes padding, but the next attribute starts on a four-byte boundary:
    // len 9 occupies 12 bytes.
    size_t padded = (len + 3) & ~size_t(3);
    if (size - pos - 4 < padded) return std::nullopt;
    const uint8_t* v = data + pos + 4;
    if (m.hasFingerprint) return std::nullopt;  // nothing may follow FINGERPRINT
    if (type == kAttrFingerprint) {
      if (len != 4) return std::nullopt;
      m.hasFingerprint = true;
      uint32_t want = rd32(v);
      // The CRC covers the message up to this attribute with the length
      // field already counting it.
      std::vector<uint8_t> copy(data, data + pos);
      // FINGERPRINT itself takes 8 bytes and the 20-byte header is not counted. At pos 100 this
      // writes 88.
      wr16(copy.data() + 2, static_cast<uint16_t>(pos + 8 - 20));
      // A wrong CRC does not fail the parse, so callers have to look at fingerprintOk.
      m.fingerprintOk = (crc32(copy.data(), copy.size()) ^ 0x5354554e) == want;
    } else if (afterIntegrity) {
      // Only FINGERPRINT may follow MESSAGE-INTEGRITY; others are ignored.
    } else {
      // When an attribute is repeated before MESSAGE-INTEGRITY, the later value replaces the
      // earlier one; firstMapping is the exception.
      switch (type) {
        case kAttrUsername:
          if (len > 513) return std::nullopt;
          m.username = std::string(reinterpret_cast<const char*>(v), len);
          break;
        case kAttrMessageIntegrity:
          if (len != 20) return std::nullopt;
          m.integrityOffset = pos;
          afterIntegrity = true;
          break;
        case kAttrPriority:
          if (len != 4) return std::nullopt;
          m.priority = rd32(v);
          break;
        case kAttrUseCandidate:
          m.useCandidate = true;
          break;
        case kAttrIceControlling:
          if (len != 8) return std::nullopt;
          m.iceControlling = rd64(v);
          break;
        case kAttrIceControlled:
          if (len != 8) return std::nullopt;
          m.iceControlled = rd64(v);
          break;
        case kAttrXorMappedAddress:
          m.xorMappedAddress = decodeXorAddress(v, len, data);
          if (!m.xorMappedAddress) return std::nullopt;
          if (!m.firstMapping) m.firstMapping = m.xorMappedAddress;
          break;
        case kAttrMappedAddress:
          m.mappedAddress = decodePlainAddress(v, len);
          if (!m.mappedAddress) return std::nullopt;
          if (!m.firstMapping) m.firstMapping = m.mappedAddress;
          break;
        case kAttrXorRelayedAddress:
          m.xorRelayedAddress = decodeXorAddress(v, len, data);
          if (!m.xorRelayedAddress) return std::nullopt;
          break;
        case kAttrXorPeerAddress:
          m.xorPeerAddress = decodeXorAddress(v, len, data);
          if (!m.xorPeerAddress) return std::nullopt;
          break;
        case kAttrRealm:
        case kAttrNonce:
          // Both are at most 763 bytes (127 characters of UTF-8).
          if (len > 763) return std::nullopt;
          (type == kAttrRealm ? m.realm : m.nonce) = std::string(reinterpret_cast<const char*>(v), len);
          break;
        case kAttrLifetime:
          if (len != 4) return std::nullopt;
          m.lifetime = rd32(v);
          break;
        case kAttrChannelNumber:
          if (len != 4) return std::nullopt;
          m.channelNumber = rd16(v);
          break;
        case kAttrData:
          // DATA is recorded as an offset, not copied, so it is usable only with the buffer that
          // was parsed.
          m.dataOffset = pos + 4;
          m.dataSize = len;
          break;
        case kAttrErrorCode:
          if (len < 4 || v[3] > 99) return std::nullopt;
          // The hundreds digit sits in the low three bits of byte 2 and the rest in byte 3: 4 and
          // 1 give 401. The reason phrase is not kept.
          m.errorCode = (v[2] & 7) * 100 + v[3];
          break;
        default:
          break;
      }
    }
    pos += 4 + padded;
  }
  return m;
}

bool checkIntegrity(const uint8_t* data, size_t size, const Message& msg, const std::string& key) {
  if (!msg.integrityOffset) return false;
  size_t off = *msg.integrityOffset;
  // The attribute occupies 24 bytes, a 4-byte header and the 20-byte MAC, and must lie inside the
  // buffer given here.
  if (off + 24 > size) return false;
  // HMAC over the message up to MESSAGE-INTEGRITY, with the length field
  // counting up to and including MESSAGE-INTEGRITY (not FINGERPRINT).
  std::vector<uint8_t> copy(data, data + off);
  // With the attribute at offset 76 the hashed length is 80, even if the header says 88 because
  // FINGERPRINT follows.
  wr16(copy.data() + 2, static_cast<uint16_t>(off + 24 - 20));
  uint8_t mac[20];
  hmacSha1(key, copy.data(), copy.size(), mac);
  return sameMac(mac, data + off + 4, 20);
}

Builder::Builder(uint16_t type, const TransactionId& txid) : buf_(20) {
  wr16(buf_.data(), type);
  wr32(buf_.data() + 4, kMagicCookie);
  memcpy(buf_.data() + 8, txid.data(), 12);
}

void Builder::setLength(size_t bodyLen) { wr16(buf_.data() + 2, static_cast<uint16_t>(bodyLen)); }

void Builder::attr(uint16_t type, const uint8_t* value, size_t len) {
  size_t pos = buf_.size();
  // Resizing zero-fills the padding and may move the storage, so value must not point into buf_.
  buf_.resize(pos + 4 + ((len + 3) & ~size_t(3)), 0);
  wr16(buf_.data() + pos, type);
  wr16(buf_.data() + pos + 2, static_cast<uint16_t>(len));
  // useCandidate passes a null value with length 0, which must not reach memcpy.
  if (len) memcpy(buf_.data() + pos + 4, value, len);
  setLength(buf_.size() - 20);
}

Builder& Builder::username(const std::string& u) {
  attr(kAttrUsername, reinterpret_cast<const uint8_t*>(u.data()), u.size());
  return *this;
}
Builder& Builder::software(const std::string& s) {
  attr(kAttrSoftware, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return *this;
}
Builder& Builder::priority(uint32_t p) {
  uint8_t v[4];
  wr32(v, p);
  attr(kAttrPriority, v, 4);
  return *this;
}
Builder& Builder::useCandidate() {
  attr(kAttrUseCandidate, nullptr, 0);
  return *this;
}
Builder& Builder::iceControlling(uint64_t t) {
  uint8_t v[8];
  wr32(v, t >> 32);
  wr32(v + 4, static_cast<uint32_t>(t));
  attr(kAttrIceControlling, v, 8);
  return *this;
}
Builder& Builder::iceControlled(uint64_t t) {
  uint8_t v[8];
  wr32(v, t >> 32);
  wr32(v + 4, static_cast<uint32_t>(t));
  attr(kAttrIceControlled, v, 8);
  return *this;
}
Builder& Builder::xorAddress(uint16_t attrType, const vxnet::SockAddr& a) {
  uint8_t v[20] = {0};
  uint16_t port = a.port() ^ (kMagicCookie >> 16);
  wr16(v + 2, port);
  if (a.isV4()) {
    v[1] = 1;
    // An IPv4 address occupies the last four of the 16 address bytes. The mask comes from buf_,
    // where the constructor has already placed the cookie and transaction id.
    for (int i = 0; i < 4; ++i) v[4 + i] = a.bytes()[12 + i] ^ buf_[4 + i];
    attr(attrType, v, 8);
  } else {
    v[1] = 2;
    for (int i = 0; i < 16; ++i) v[4 + i] = a.bytes()[i] ^ buf_[4 + i];
    attr(attrType, v, 20);
  }
  return *this;
}
Builder& Builder::errorCode(int code, const std::string& reason) {
  std::vector<uint8_t> v(4 + reason.size(), 0);
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  memcpy(v.data() + 4, reason.data(), reason.size());
  attr(kAttrErrorCode, v.data(), v.size());
  return *this;
}

Builder& Builder::realm(const std::string& r) {
  attr(kAttrRealm, reinterpret_cast<const uint8_t*>(r.data()), r.size());
  return *this;
}
Builder& Builder::nonce(const std::string& n) {
  attr(kAttrNonce, reinterpret_cast<const uint8_t*>(n.data()), n.size());
  return *this;
}
Builder& Builder::lifetime(uint32_t seconds) {
  uint8_t v[4];
  wr32(v, seconds);
  attr(kAttrLifetime, v, 4);
  return *this;
}
Builder& Builder::requestedTransportUdp() {
  // 17 is the IP protocol number of UDP; the other three bytes stay zero.
  const uint8_t v[4] = {17, 0, 0, 0};
  attr(kAttrRequestedTransport, v, 4);
  return *this;
}
Builder& Builder::channelNumber(uint16_t channel) {
  uint8_t v[4] = {0};
  wr16(v, channel);
  attr(kAttrChannelNumber, v, 4);
  return *this;
}
Builder& Builder::data(const uint8_t* d, size_t len) {
  attr(kAttrData, d, len);
  return *this;
}

std::vector<uint8_t> Builder::finish(const std::string* integrityKey, bool fingerprint) {
  if (integrityKey) {
    size_t off = buf_.size();
    // The length must count the attribute before it exists, because the MAC covers the header.
    // With off 48 it becomes 52, the same value attr sets once the 24 bytes are appended.
    setLength(off + 24 - 20);
    uint8_t mac[20];
    hmacSha1(*integrityKey, buf_.data(), off, mac);
    attr(kAttrMessageIntegrity, mac, 20);
  }
  if (fingerprint) {
    // Fingerprinting comes second so that the CRC also covers MESSAGE-INTEGRITY.
    size_t off = buf_.size();
    setLength(off + 8 - 20);
    uint8_t v[4];
    wr32(v, crc32(buf_.data(), off) ^ 0x5354554e);
    attr(kAttrFingerprint, v, 4);
  }
  // The buffer is moved out, so the Builder must not be used after this call.
  return std::move(buf_);
}

std::vector<uint8_t> bindingSuccess(const TransactionId& txid, const vxnet::SockAddr& mapped,
                                    const std::string& localPwd) {
  return Builder(kBindingSuccess, txid).xorMappedAddress(mapped).finish(&localPwd);
}

TransactionId randomTransactionId() {
  TransactionId t{};
  // Without the system's random source the id is still sent; its answer is
  // matched only to this request.
  stun_os::randomBytes(t.data(), t.size());
  return t;
}

}  // namespace vxnet::stun
