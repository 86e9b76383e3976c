// The relay's WebRTC endpoint: send-only peer connections over one shared
// UDP socket with DTLS-SRTP; ICE-lite without ICE servers, a full agent in
// the controlled role with them. A peer connection puts together the
// layers of its own files: the transport (transport.h) brings it its
// datagrams, the ICE agent (ice.h) answers (and with ICE servers checks)
// the pairs and selects one, the handshake (dtlssrtp.h) gives the SRTP keys, the send path
// (sendpath.h) protects and sends what its tracks (track.h) packetize, and
// the answer lists the candidates that gathering (candidates.h) produced.
//
// Use:
//   Configuration cfg;                  // port, ICE servers, deadlines
//   auto pc = PeerConnection::create(cfg, &err);
//   pc->onTrack([](std::shared_ptr<Track> t) {
//     auto media = t->description();   // choose a payload type from the offer
//     auto c = std::make_shared<RtpPacketizationConfig>(ssrc, cname, pt, 90000);
//     auto h = std::make_shared<H264RtpPacketizer>(c, 1220);
//     h->addToChain(std::make_shared<RtcpSrReporter>(c));
//     h->addToChain(std::make_shared<RtcpNackResponder>(512));
//     media.addSSRC(ssrc, cname);
//     t->setDescription(media);
//     t->setMediaHandler(h);            // a track without handler is rejected
//   });
//   pc->onGatheringStateChange(...);           // Complete inside setRemoteDescription
//   pc->setRemoteDescription(offerSdp, &err);  // onTrack runs inside; false = bad offer
//                                              // (or an offer parseOffer already read)
//   auto answer = pc->localDescription();       // complete, no trickle; nullopt = no codec
//   ... t->isOpen(); c->timestamp = ...; t->send(frame, size) per frame ...
//   t->onKeyframeRequest(...)                  // PLI / FIR from the viewer
//   pc->state(), pc->remoteAddress(), pc->getSelectedCandidatePair(...), pc->close()
// Logging: initLogger(LogLevel::Info, callback) once per process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/candidates.h"
#include "relay/webrtc/log.h"
#include "relay/webrtc/rtp.h"
#include "relay/webrtc/sdp.h"
#include "relay/webrtc/srtp.h"
#include "net/stun.h"
#include "relay/webrtc/track.h"
#include "relay/webrtc/transport.h"

namespace vxrtc {

struct Configuration {
  // STUN and TURN servers. None: ICE-lite with host candidates. Some: a full
  // agent whose answer adds the server-reflexive and relayed candidates
  // gathered within gatherTimeout.
  std::vector<IceServer> iceServers;
  std::chrono::milliseconds gatherTimeout{3000};
  // The one UDP port of all peer connections (dual-stack, all interfaces
  // unless bindAddress is set).
  uint16_t port = 8189;
  std::string bindAddress;
  // Host candidates to advertise; empty = the addresses of the interfaces.
  std::vector<std::string> hostAddresses;
  // Further host candidates after those: addresses the viewers reach this
  // machine by that its interfaces do not show (a forwarded public address).
  std::vector<std::string> additionalHostAddresses;
  // A session that has not finished ICE and DTLS by then fails.
  std::chrono::milliseconds connectTimeout{15000};
  // A connected session without a valid Binding request for this long fails.
  std::chrono::milliseconds consentTimeout{30000};
  size_t mtu = 1200;
  // Test only: fraction (0..1) of outgoing video packets that are dropped
  // after they were stored for NACK.
  double testDropVideoFraction = 0.0;
};

class Certificate;
class MediaSendPath;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class GatheringState { New, InProgress, Complete };

  // Uses the process's shared transport for cfg.port (opened at first use
  // and kept for the life of the process). Null with a reason when the port
  // cannot be bound or the DTLS certificate cannot be made.
  static std::shared_ptr<PeerConnection> create(const Configuration& cfg, std::string* error);
  // On a given transport (tests, benchmarks).
  static std::shared_ptr<PeerConnection> create(std::shared_ptr<Transport> transport, const Configuration& cfg,
                                                std::string* error);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Applies the remote offer: parses it, reports one track per usable RTP
  // section through onTrack (synchronously), registers the session for
  // ICE. With ICE servers it waits for their candidates (at most
  // gatherTimeout). False with a reason for an offer that cannot be used.
  bool setRemoteDescription(const std::string& offerSdp, std::string* error);
  // The same for an offer that parseOffer has read.
  bool setRemoteDescription(Description offer, std::string* error);
  // The complete answer (all candidates, a=end-of-candidates); nullopt
  // before setRemoteDescription succeeded.
  std::optional<std::string> localDescription() const;

  void onTrack(std::function<void(std::shared_ptr<Track>)> cb);
  void onStateChange(std::function<void(State)> cb);
  void onGatheringStateChange(std::function<void(GatheringState)> cb);

  State state() const;
  GatheringState gatheringState() const;
  // The selected pair's remote address as "ip:port" / "[ip]:port".
  std::optional<std::string> remoteAddress() const;
  bool getSelectedCandidatePair(Candidate& local, Candidate& remote) const;
  std::vector<std::shared_ptr<Track>> tracks() const;
  std::string localUfrag() const;
  // The DTLS-SRTP profile after connecting.
  std::optional<SrtpProfile> srtpProfile() const;

  // Sends close_notify when connected, stops the tracks, state Closed.
  void close();

 private:
  friend class Transport;
  friend class Track;
  struct Impl;
  PeerConnection(std::shared_ptr<Transport> transport, const Configuration& cfg, std::shared_ptr<Certificate> cert);

  // Called by the transport thread.
  void handleStun(const uint8_t* data, size_t size, const Route& from, const vxnet::stun::Message& msg);
  void handleCheckResponse(const uint8_t* data, size_t size, const Route& from, const vxnet::stun::Message& msg);
  void handleDtls(const uint8_t* data, size_t size, const Route& from);
  void handleRtcp(uint8_t* data, size_t size, const Route& from);
  // `from` sent authenticated traffic: true when it is the selected pair
  // (after which media follows the selection).
  bool confirmPair(const Route& from);
  void tick(std::chrono::steady_clock::time_point now);

  // Used by tracks.
  MediaSendPath& sendPath();
  double testDropVideoFraction() const { return cfg_.testDropVideoFraction; }

  void setState(State s);
  // With ICE servers: their candidates into the answer, then the checks.
  void gatherFromServers();
  void startChecks();
  // Gives back the TURN permissions the session asked for.
  void releasePermissions();

  std::shared_ptr<Transport> transport_;
  Configuration cfg_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxrtc
