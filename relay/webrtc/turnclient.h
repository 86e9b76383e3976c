// The client side of one ICE server on the shared ICE port, without I/O:
// for a STUN server the Binding request that learns the port's public
// (server-reflexive) address; for a TURN server the allocation over UDP
// with long-term credentials (Allocate with the 401/nonce exchange,
// Refresh, CreatePermission, ChannelBind), Send indications and ChannelData
// out, Data indications and ChannelData in. Datagrams in, datagrams out
// (all of them to the server's address), timers run from the caller's
// clock; the caller serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "relay/webrtc/candidates.h"
#include "net/stun.h"

namespace vxrtc {

class IceServerClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Outbox = std::vector<std::vector<uint8_t>>;
  enum class State { Gathering, Ready, Failed, Released };

  IceServerClient(IceServer server, const vxnet::SockAddr& serverAddress);
  ~IceServerClient();
  IceServerClient(const IceServerClient&) = delete;
  IceServerClient& operator=(const IceServerClient&) = delete;

  const IceServer& server() const { return server_; }
  const vxnet::SockAddr& serverAddress() const { return serverAddr_; }
  bool isTurn() const { return server_.type == IceServer::Type::Turn; }
  State state() const { return state_; }
  // "stun:host:port" / "turn:host:port" for log lines (no credentials).
  std::string name() const;
  // Why the last state change to Failed happened.
  const std::string& failure() const { return failure_; }

  // The first request.
  void start(Clock::time_point now, Outbox& out);
  // Retransmissions, refreshes and their deadlines.
  void tick(Clock::time_point now, Outbox& out);

  // What a datagram from the server's address was.
  struct Inbound {
    enum class Kind { Ignored, Consumed, PeerData } kind = Kind::Ignored;
    vxnet::SockAddr peer;        // PeerData: who sent it to the relayed address
    const uint8_t* data = nullptr;  // PeerData: points into the datagram
    size_t size = 0;
  };
  // Only responses to our own transactions (and, for TURN, with a valid
  // MESSAGE-INTEGRITY), Data indications and ChannelData of bound channels
  // count; everything else is Ignored.
  Inbound handle(const uint8_t* data, size_t size, Clock::time_point now, Outbox& out);

  // The server-reflexive address of the ICE port (STUN Binding or the
  // Allocate response) and the relayed address (TURN).
  std::optional<vxnet::SockAddr> mappedAddress() const { return mapped_; }
  std::optional<vxnet::SockAddr> relayedAddress() const { return relayed_; }

  // TURN: a permission and a channel for a peer (kept fresh until
  // dropPeer). False when the allocation is not ready or the table is full.
  bool addPeer(const vxnet::SockAddr& peer, Clock::time_point now, Outbox& out);
  void dropPeer(const vxnet::SockAddr& peer);
  // The bound channel of a peer, once the server confirmed it.
  std::optional<uint16_t> channelFor(const vxnet::SockAddr& peer) const;
  // Wraps data for a peer: ChannelData when its channel is bound, else a
  // Send indication; empty when the peer has no permission.
  std::vector<uint8_t> wrap(const vxnet::SockAddr& peer, const uint8_t* data, size_t size) const;

  // Deletes the allocation (Refresh with lifetime 0); state Released.
  void release(Outbox& out);

  static constexpr size_t kMaxPeers = 1024;
  static constexpr uint32_t kRequestedLifetime = 600;  // seconds

 private:
  enum class Purpose { Binding, Allocate, Refresh, Permission, Channel };
  struct Transaction {
    Purpose purpose;
    vxnet::SockAddr peer;
    uint16_t channel = 0;
    bool authenticated = false;
    std::vector<uint8_t> bytes;
    Clock::time_point sent, next;
    int sends = 0;
  };
  struct Peer {
    uint16_t channel = 0;
    bool channelBound = false;
    bool permitted = false;  // CreatePermission or ChannelBind succeeded
    Clock::time_point refreshAt{};
  };

  void send(Purpose p, const vxnet::SockAddr& peer, uint16_t channel, Clock::time_point now, Outbox& out);
  std::vector<uint8_t> build(Purpose p, const vxnet::SockAddr& peer, uint16_t channel, const vxnet::stun::TransactionId& tx,
                             bool& authenticated) const;
  void onResponse(const Transaction& t, const vxnet::stun::Message& m, const uint8_t* data, size_t size,
                  Clock::time_point now, Outbox& out);
  void fail(const std::string& why);
  // A 401 or 438 with realm and nonce: the key for the retry; false (and
  // Failed) when it cannot be used.
  bool takeChallenge(const vxnet::stun::Message& m, int code);
  uint16_t nextChannel();

  IceServer server_;
  vxnet::SockAddr serverAddr_;
  State state_ = State::Gathering;
  std::string failure_;
  std::string realm_, nonce_, key_;
  int challenges_ = 0;  // 401/438 answers in a row
  bool clearing_ = false, cleared_ = false;  // deleting an allocation left from before (437)
  int mismatchRetries_ = 0;
  std::optional<Clock::time_point> allocateAt_;
  std::optional<vxnet::SockAddr> mapped_, relayed_;
  Clock::time_point allocationRefreshAt_{}, bindingRefreshAt_{};
  std::map<vxnet::stun::TransactionId, Transaction> pending_;
  std::unordered_map<vxnet::SockAddr, Peer, vxnet::SockAddrHash> peers_;
  uint16_t lastChannel_ = vxnet::stun::kChannelFirst - 1;
};

}  // namespace vxrtc
