/*
 * Keeps one DtlsServer, made on demand, and turns its lasting state into news per call by
 * comparing state and discard count before and after each datagram.
 */
#include "relay/webrtc/dtlssrtp.h"

#include "relay/webrtc/log.h"

namespace vxrtc {

DtlsSrtpHandshake::DtlsSrtpHandshake(std::shared_ptr<Certificate> cert, size_t mtu, std::string logId)
    : cert_(std::move(cert)), mtu_(mtu), logId_(std::move(logId)) {}

DtlsSrtpHandshake::Outcome DtlsSrtpHandshake::handleDatagram(const uint8_t* data, size_t size,
                                                             const vxnet::SockAddr& from,
                                                             const std::vector<Fingerprint>& peerFingerprints,
                                                             DatagramList& out) {
  Outcome r;
  if (!dtls_) {
    dtls_ = std::make_unique<DtlsServer>(cert_, peerFingerprints, mtu_);
    std::string err;
    if (!dtls_->init(&err)) {
      logf(LogLevel::Error, "DTLS: %s cannot start: %s", logId_.c_str(), err.c_str());
      // Without this reset the next datagram would reach a server whose init failed; with it, that
      // datagram starts a new attempt.
      dtls_.reset();
      return r;
    }
  }
  peer_ = from;
  auto before = dtls_->state();
  uint64_t discardedBefore = dtls_->discardedRecords();
  dtls_->handleDatagram(data, size, out);
  auto after = dtls_->state();
  // The count is cumulative: going from 3 to 5 reports the last reason and "5 so far", not 2.
  if (uint64_t n = dtls_->discardedRecords(); n != discardedBefore)
    r.discarded = dtls_->lastDiscard() + ", " + std::to_string(n) + " so far";
  // Later datagrams that leave the state at Connected set no flag, so `connected` is not reported
  // again for them.
  if (before != after) {
    r.connected = after == DtlsServer::State::Connected;
    r.failed = after == DtlsServer::State::Failed;
    r.closed = after == DtlsServer::State::Closed;
    r.reason = dtls_->failure();
  }
  return r;
}

bool DtlsSrtpHandshake::handleTimer(DatagramList& out, std::string& reason) {
  // Only 0 means due: -1 is no timer, a positive value is time still left.
  if (!dtls_ || dtls_->timeoutMs() != 0) return false;
  dtls_->handleTimeout(out);
  if (dtls_->state() != DtlsServer::State::Failed) return false;
  reason = dtls_->failure();
  return true;
}

void DtlsSrtpHandshake::close(DatagramList& out) {
  if (dtls_) dtls_->close(out);
}

}  // namespace vxrtc
