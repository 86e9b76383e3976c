/*
 * Turns plain RTP and RTCP into protected datagrams and hands them to a UDP socket. One mutex
 * covers the cipher contexts, the rollover state, the scratch buffer and the byte counter, so each
 * has one user at a time. Sending needs both a successful start and a destination; before that the
 * calls return without sending. Frames are encrypted in their batch slots, single packets in the
 * scratch buffer behind room for a channel header. The media bytes counted for frames are what the
 * resend budget is measured against.
 */
#include "relay/webrtc/sendpath.h"

#include <string.h>

#include <algorithm>

#include "net/stun.h"

namespace vxrtc {

bool MediaSendPath::start(SrtpProfile profile, const uint8_t* localKey, const uint8_t* localSalt,
                          const uint8_t* remoteKey, const uint8_t* remoteSalt, std::string* error) {
  std::lock_guard<std::mutex> l(mutex_);
  // The chain stops at the first failure and ready_ turns false, so a failed restart also stops a
  // path that was working.
  bool ok = srtpOut_.init(profile, localKey, localSalt) && rtcpOut_.init(profile, localKey, localSalt, true, error) &&
            rtcpIn_.init(profile, remoteKey, remoteSalt, false, error);
  ready_ = ok;
  return ok;
}

void MediaSendPath::setDestination(const vxnet::SockAddr& to, uint16_t channel) {
  std::lock_guard<std::mutex> l(mutex_);
  sendTo_ = to;
  channel_ = channel;
}

std::optional<SrtpProfile> MediaSendPath::profile() const {
  std::lock_guard<std::mutex> l(mutex_);
  if (!ready_) return std::nullopt;
  return srtpOut_.profile();
}

MediaSendPath::Sent MediaSendPath::sendFrame(PacketBatch& batch, double dropFraction, uint64_t& dropState) {
  Sent r;
  std::lock_guard<std::mutex> l(mutex_);
  if (!ready_ || !sendTo_) return r;
  auto& dg = dgrams_;
  dg.clear();
  // Fixed-point threshold for the test-only drop switch.
  uint64_t dropBelow =
      dropFraction > 0 ? static_cast<uint64_t>(std::min(dropFraction, 1.0) * 18446744073709551615.0) : 0;
  uint64_t droppedBytes = 0;
  for (size_t i = 0; i < batch.count(); ++i) {
    size_t len = batch.slotSize(i);
    if (!srtpOut_.protect(batch.data(i), len, batch.external(i), batch.externalSize(i), kPacketSlot)) continue;
    if (dropBelow) {
      // A xorshift step. With dropFraction 0.25 the threshold is 2^62, and about a quarter of the
      // 64-bit states fall below it. Zero maps to zero, so the caller must seed a non-zero state.
      dropState ^= dropState << 13;
      dropState ^= dropState >> 7;
      dropState ^= dropState << 17;
      if (dropState < dropBelow) {
        ++r.dropped;
        droppedBytes += len;  // lost on the way, as far as the budget knows
        continue;
      }
    }
    uint8_t* p = batch.data(i);
    if (channel_) {
      // Through TURN: the ChannelData header in front, in the slot.
      if (len + vxnet::stun::kChannelHeader > kPacketSlot) continue;
      // The packet was protected at the start of its slot, and the shifted copy overlaps it, hence
      // memmove.
      memmove(p + vxnet::stun::kChannelHeader, p, len);
      vxnet::stun::writeChannelHeader(p, channel_, len);
      len += vxnet::stun::kChannelHeader;
    }
    dg.push_back(vxnet::Datagram{p, len});
  }
  mediaBytes_ += droppedBytes;
  if (dg.empty()) {
    r.ok = batch.count() > 0;
    return r;
  }
  size_t sent = socket_.sendBatch(*sendTo_, dg.data(), dg.size());
  r.packets = sent;
  for (size_t i = 0; i < sent; ++i) r.bytes += dg[i].size;
  // Channel headers are not media. Three 1200-byte protected packets through TURN give 3612 in
  // r.bytes but add 3600 here.
  mediaBytes_ += r.bytes - (channel_ ? sent * vxnet::stun::kChannelHeader : 0);
  r.ok = sent > 0;
  return r;
}

void MediaSendPath::sendRtcp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> l(mutex_);
  if (!ready_ || !sendTo_ || size + kSrtcpMaxOverhead > kPacketSlot) return;
  // Leaves room in front, so that sendOne can write the channel header without moving the packet.
  uint8_t* p = scratch_ + vxnet::stun::kChannelHeader;
  memcpy(p, data, size);
  size_t len = size;
  if (!rtcpOut_.protectRtcp(p, len, kPacketSlot)) return;
  sendOne(p, len);
}

bool MediaSendPath::resendRtp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> l(mutex_);
  // 16 is the larger of the two profiles' tags, so the check holds for both.
  if (!ready_ || !sendTo_ || size + 16 > kPacketSlot) return false;
  // The charge is the protected size, 1216 for a 1200-byte packet with GCM. Resends are not added
  // to mediaBytes_, so they earn no further budget.
  if (!resendBudget_.take(size + srtpRtpOverhead(srtpOut_.profile()), mediaBytes_, RetransmissionBudget::Clock::now()))
    return false;
  uint8_t* p = scratch_ + vxnet::stun::kChannelHeader;
  memcpy(p, data, size);
  size_t len = size;
  // The same index gives the same ciphertext as the first time.
  if (!srtpOut_.protect(p, len, kPacketSlot)) return false;
  sendOne(p, len);
  return true;
}

void MediaSendPath::sendOne(uint8_t* packet, size_t len) {
  // `packet` has room for the ChannelData header before it.
  if (channel_) {
    packet -= vxnet::stun::kChannelHeader;
    vxnet::stun::writeChannelHeader(packet, channel_, len);
    len += vxnet::stun::kChannelHeader;
  }
  socket_.sendOne(*sendTo_, packet, len);
}

bool MediaSendPath::unprotectRtcp(uint8_t* data, size_t& len) {
  std::lock_guard<std::mutex> l(mutex_);
  return ready_ && rtcpIn_.unprotectRtcp(data, len);
}

}  // namespace vxrtc
