// The relay's WebRTC endpoint: send-only peer connections over one shared
// ICE-lite UDP socket with DTLS-SRTP.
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
//   auto answer = pc->localDescription();       // complete, no trickle; nullopt = no codec
//   answer = insertAdditionalHostCandidates(*answer, extraHosts, port);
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

#include "relay/webrtc/log.h"
#include "relay/webrtc/rtp.h"
#include "relay/webrtc/sdp.h"
#include "relay/webrtc/srtp.h"
#include "relay/webrtc/stun.h"
#include "relay/webrtc/udp.h"

namespace vxrtc {

// An ICE server ("stun:", "turn:" or "turns:" URL). The ICE-lite agent does
// not use them yet; they are kept for the full agent.
struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayTransport { Udp, Tcp, Tls };
  Type type = Type::Stun;
  RelayTransport relayTransport = RelayTransport::Udp;
  std::string hostname;
  uint16_t port = 3478;
  std::string username, password;

  // Parses the URL; nullopt with a reason when it is not a usable ICE URL.
  static std::optional<IceServer> parse(const std::string& url, std::string* error);
};

enum class IceMode {
  Lite,  // host candidates only, answers checks, never sends any
  // Full (with server-reflexive and TURN relay candidates) comes later.
};

struct Configuration {
  std::vector<IceServer> iceServers;
  IceMode iceMode = IceMode::Lite;
  // The one UDP port of all peer connections (dual-stack, all interfaces
  // unless bindAddress is set).
  uint16_t port = 8189;
  std::string bindAddress;
  // Host candidates to advertise; empty = the addresses of the interfaces.
  std::vector<std::string> hostAddresses;
  // A session that has not finished ICE and DTLS by then fails.
  std::chrono::milliseconds connectTimeout{15000};
  // A connected session without a valid Binding request for this long fails.
  std::chrono::milliseconds consentTimeout{30000};
  size_t mtu = 1200;
  // Test only: fraction (0..1) of outgoing video packets that are dropped
  // after they were stored for NACK.
  double testDropVideoFraction = 0.0;
};

struct Candidate {
  enum class Type { Host, ServerReflexive, PeerReflexive, Relayed };
  Type type = Type::Host;
  std::string address;
  uint16_t port = 0;
};

const char* candidateTypeName(Candidate::Type t);  // "host", "srflx", "prflx", "relay"

class PeerConnection;
class Transport;

class Track {
 public:
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string mid() const;
  Description::Media description() const;
  // Replaces the description (for instance to add our SSRC); the answer
  // written afterwards follows it.
  void setDescription(Description::Media media);

  // The handler chain; its first element must be an RtpPacketizer.
  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler() const;

  // Open: the peer connection is connected and the track has a handler.
  bool isOpen() const;
  bool isClosed() const;

  // Sends one frame (access unit, temporal unit, Opus frame) through the
  // chain: packetized, protected and sent as one batch to the selected
  // address. Returns false when the track is not open or nothing was sent.
  // Thread-safe.
  bool send(const uint8_t* data, size_t size);
  // The same for a frame shared with other tracks: its payload bytes are
  // encrypted straight from the frame (H.264), and retransmissions refer to
  // it instead of a copy.
  bool send(const SharedFrame& frame);

  // Incoming data for the track (RTCP items that name its SSRC are
  // handled by the chain; nothing else arrives). The callback is optional.
  void onMessage(std::function<void(const uint8_t*, size_t)> cb);
  // Called on the transport thread for each PLI or FIR aimed at the track.
  void onKeyframeRequest(std::function<void()> cb);

  struct Stats {
    uint64_t framesSent = 0, packetsSent = 0, bytesSent = 0, packetsDropped = 0;
    uint64_t nacksReceived = 0, retransmitted = 0, pliReceived = 0, firReceived = 0;
  };
  Stats stats() const;

 private:
  friend class PeerConnection;
  class Context;
  Track(std::weak_ptr<PeerConnection> pc, Description::Media media);
  void handleFeedback(const RtcpFeedback& fb);
  bool sendUnit(const uint8_t* data, size_t size, const SharedFrame* frame);
  uint32_t ssrc() const;

  std::weak_ptr<PeerConnection> pc_;
  mutable std::mutex mutex_;  // description, handler, stats
  Description::Media media_;
  std::shared_ptr<MediaHandler> handler_;
  std::shared_ptr<RtpPacketizer> packetizer_;  // handler_ when it is one
  bool isVideo_ = false;
  Stats stats_;
  std::atomic<bool> closed_{false};
  std::function<void()> keyframeCallback_;
  std::function<void(const uint8_t*, size_t)> messageCallback_;
  uint64_t dropState_ = 0x9E3779B97F4A7C15ull;
};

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
  // ICE. False with a reason for an offer that cannot be used.
  bool setRemoteDescription(const std::string& offerSdp, std::string* error);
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
  std::string localUfrag() const { return localUfrag_; }
  // The DTLS-SRTP profile after connecting.
  std::optional<SrtpProfile> srtpProfile() const;

  // Sends close_notify when connected, stops the tracks, state Closed.
  void close();

 private:
  friend class Transport;
  friend class Track;
  struct Impl;
  PeerConnection(std::shared_ptr<Transport> transport, const Configuration& cfg);

  // Called by the transport thread.
  void handleStun(const uint8_t* data, size_t size, const SockAddr& from, const stun::Message& msg);
  void handleDtls(const uint8_t* data, size_t size, const SockAddr& from);
  void handleRtcp(uint8_t* data, size_t size, const SockAddr& from);
  // `from` sent authenticated traffic (SRTCP, or the end of the DTLS
  // handshake): its pair has proven itself. True when it is the selected one.
  bool confirmPair(const SockAddr& from);
  void tick(std::chrono::steady_clock::time_point now);
  long nextTimeoutMs() const;

  // Used by tracks.
  bool sendFrame(Track& track, PacketBatch& batch, bool video, uint64_t& dropState, Track::Stats& st);
  void sendRtcp(const uint8_t* data, size_t size);
  bool resendRtp(const uint8_t* data, size_t size);

  void setState(State s);

  std::shared_ptr<Transport> transport_;
  Configuration cfg_;
  std::string localUfrag_, localPwd_;
  std::unique_ptr<Impl> impl_;
};

// The shared UDP socket with its receive thread: demultiplexes STUN by the
// local ufrag, DTLS and SRTCP by the remote address of a checked pair, and
// runs the timers (DTLS retransmission, connect deadline, consent).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Options {
    uint16_t port = 8189;
    std::string bindAddress;
  };
  static std::shared_ptr<Transport> open(const Options& opts, std::string* error);
  // The process-wide transport for a port (kept once opened).
  static std::shared_ptr<Transport> shared(const Options& opts, std::string* error);
  ~Transport();

  uint16_t port() const;
  UdpSocket& socket();
  // Stops the receive thread and closes the socket (also done by the
  // destructor).
  void stop();

  struct Counters {
    uint64_t stunIgnored = 0, dtlsDropped = 0, rtcpDropped = 0, sessions = 0;
  };
  Counters counters() const;

  // Fuzzing: handles one datagram as if it had come in on the socket from
  // `from`, on the calling thread (while the receive thread runs the timers).
  void injectDatagram(uint8_t* data, size_t size, const SockAddr& from);

 private:
  friend class PeerConnection;
  struct Core;
  Transport() = default;
  static void loop(const std::shared_ptr<Core>& core);
  static void dispatch(Core& core, uint8_t* data, size_t size, const SockAddr& from);
  static void tickAll(Core& core);
  void registerSession(const std::shared_ptr<PeerConnection>& pc);
  void unregisterSession(const PeerConnection* pc);
  void mapAddress(const SockAddr& addr, const std::shared_ptr<PeerConnection>& pc);

  std::shared_ptr<Core> core_;
};

}  // namespace vxrtc
