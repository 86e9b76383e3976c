// Where a session's datagrams come from and go to on the shared ICE port:
// the viewer's address, straight or through one of the process's TURN
// allocations (relay != 0 names it). Without ICE servers every route is
// direct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/address.h"

namespace vxrtc {

struct Route {
  vxnet::SockAddr peer;
  uint32_t relay = 0;

  bool direct() const { return relay == 0; }
  bool operator==(const Route& o) const { return relay == o.relay && peer == o.peer; }
  bool operator!=(const Route& o) const { return !(*this == o); }
  // "ip:port", with " via TURN n" for a relayed route.
  std::string toString() const {
    return relay ? peer.toString() + " via TURN " + std::to_string(relay) : peer.toString();
  }
};

struct RouteHash {
  std::size_t operator()(const Route& r) const { return vxnet::SockAddrHash()(r.peer) * 31 + r.relay; }
};

}  // namespace vxrtc
