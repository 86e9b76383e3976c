// The DTLS handshake of one session, up to the SRTP keys (RFC 5764): the
// server is made at the first DTLS datagram with the viewer's fingerprints,
// records go in, the records to send come back with the address they go to,
// and the caller runs the retransmission timer. What changed (connected,
// failed, closed by the peer, records discarded) is reported per call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/dtls.h"

namespace vxrtc {

class DtlsSrtpHandshake {
 public:
  DtlsSrtpHandshake(std::shared_ptr<Certificate> cert, size_t mtu, std::string logId);

  struct Outcome {
    bool connected = false, failed = false, closed = false;  // the change this call made
    std::string reason;     // of a failure
    std::string discarded;  // why records were discarded, with the count so far
  };
  // One datagram from `from`, which the later records go to as well.
  // `peerFingerprints` (the offer's) are taken at the first datagram.
  Outcome handleDatagram(const uint8_t* data, size_t size, const vxnet::SockAddr& from,
                         const std::vector<Fingerprint>& peerFingerprints, DatagramList& out);
  // Retransmits when the timer is due; true when that failed the handshake
  // (`reason` says why).
  bool handleTimer(DatagramList& out, std::string& reason);
  // close_notify, when a handshake was started.
  void close(DatagramList& out);

  // Where the records go: the address of the last DTLS datagram.
  const vxnet::SockAddr& peer() const { return peer_; }
  // After `connected`: the negotiated profile and the exported keys.
  const DtlsServer& keys() const { return *dtls_; }

 private:
  std::shared_ptr<Certificate> cert_;
  size_t mtu_;
  std::string logId_;
  std::unique_ptr<DtlsServer> dtls_;
  vxnet::SockAddr peer_;
};

}  // namespace vxrtc
