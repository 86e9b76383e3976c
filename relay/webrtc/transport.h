// The shared UDP socket of all sessions and its receive thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/udp.h"
#include "relay/webrtc/candidates.h"
#include "relay/webrtc/route.h"

namespace vxrtc {

class PeerConnection;

// The shared UDP socket with its receive thread: tells each datagram's kind
// by its first byte (demux.h), hands STUN to the session of the local ufrag
// and Binding responses to the session whose checks they answer, DTLS and
// SRTCP to the session of the checked route, and runs the sessions' timers
// (DTLS retransmission, connect deadline, consent, checks). With ICE
// servers it also holds the process's one client per server on this port
// (a STUN binding or a TURN allocation shared by every session): datagrams
// from a server's address go to its client, and what a TURN server relays
// is handled as if it had come straight from the peer, on a relayed route.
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
  vxnet::UdpSocket& socket();
  // Stops the receive thread and closes the socket (also done by the
  // destructor).
  void stop();

  struct Counters {
    uint64_t stunIgnored = 0, dtlsDropped = 0, rtcpDropped = 0, sessions = 0;
  };
  Counters counters() const;

  // The ICE servers the next sessions use: clients of servers no longer in
  // the list release their allocation, new ones start gathering.
  void useServers(const std::vector<IceServer>& servers);
  // What the servers gathered, waiting until each has answered or failed or
  // the deadline has passed.
  struct Gathered {
    uint32_t relay = 0;  // the allocation's id for routes, 0 for a STUN server
    std::optional<vxnet::SockAddr> mapped, relayed;
  };
  std::vector<Gathered> gather(std::chrono::steady_clock::time_point deadline);
  // TURN: a permission and channel for a peer on an allocation, kept while
  // a session wants it (counted: sessions may share a peer address).
  void permitPeer(uint32_t relay, const vxnet::SockAddr& peer);
  void releasePeer(uint32_t relay, const vxnet::SockAddr& peer);
  // Sends one datagram on a route (through its TURN server when relayed).
  void sendTo(const Route& to, const uint8_t* data, size_t size);
  // Where the send path sends a relayed route's media: the TURN server and
  // the peer's channel, once bound.
  struct Hop {
    vxnet::SockAddr server;
    uint16_t channel = 0;
  };
  std::optional<Hop> hop(const Route& route);

  // Fuzzing: handles one datagram as if it had come in on the socket from
  // `from`, on the calling thread (while the receive thread runs the timers).
  void injectDatagram(uint8_t* data, size_t size, const vxnet::SockAddr& from);

 private:
  friend class PeerConnection;
  struct Core;
  Transport() = default;
  static void loop(const std::shared_ptr<Core>& core);
  static void dispatch(Core& core, uint8_t* data, size_t size, const vxnet::SockAddr& from);
  static void dispatchRoute(Core& core, uint8_t* data, size_t size, const Route& from);
  static void tickServers(Core& core);
  static void tickAll(Core& core);
  void registerSession(const std::shared_ptr<PeerConnection>& pc);
  void unregisterSession(const PeerConnection* pc);
  void mapAddress(const Route& route, const std::shared_ptr<PeerConnection>& pc);
  // The first four bytes of a session's check transaction ids.
  uint32_t checkTag(const PeerConnection* pc) const;

  std::shared_ptr<Core> core_;
};

}  // namespace vxrtc
