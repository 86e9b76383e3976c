// What a datagram on the shared ICE port carries, told by its first byte
// (RFC 7983): STUN, DTLS, or RTP/RTCP. Every other first byte (ZRTP, QUIC,
// noise, and TURN ChannelData from anyone but a configured TURN server,
// whose datagrams the transport takes first) is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxrtc {

enum class DatagramKind { Stun, Dtls, Rtp, Other };

inline constexpr uint8_t kStunFirst = 0, kStunLast = 3;
inline constexpr uint8_t kDtlsFirst = 20, kDtlsLast = 63;
inline constexpr uint8_t kRtpFirst = 128, kRtpLast = 191;  // RTP and RTCP alike

constexpr DatagramKind classifyDatagram(uint8_t firstByte) {
  if (firstByte <= kStunLast) return DatagramKind::Stun;
  if (firstByte >= kDtlsFirst && firstByte <= kDtlsLast) return DatagramKind::Dtls;
  if (firstByte >= kRtpFirst && firstByte <= kRtpLast) return DatagramKind::Rtp;
  return DatagramKind::Other;
}

// RTCP among RTP/RTCP datagrams (RFC 5761): the packet types 192 to 223 in
// the second byte; a shorter datagram cannot be RTCP.
constexpr bool isRtcp(const uint8_t* data, size_t size) { return size >= 8 && data[1] >= 192 && data[1] <= 223; }

}  // namespace vxrtc
