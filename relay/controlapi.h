// The relay's JSON control interface for the shell on 127.0.0.1: viewer list
// and kick, stream state, codec mode and ICE configuration. Bodies are
// compact JSON with object keys in ascending byte order.
#pragma once

#include <cstdint>

#include "relay/httpserver.h"
#include "relay/relaycore.h"

namespace vxrelay {

class ControlApi {
 public:
  ControlApi() = default;
  // Routes for `core` without a server (start binds one).
  explicit ControlApi(RelayCore* core) : core_(core) {}

  bool start(uint16_t port, RelayCore* core);
  void stop() { server_.stop(); }

  void handle(const HttpReq& req, HttpResp& resp);

 private:
  HttpServer server_;
  RelayCore* core_ = nullptr;
};

}  // namespace vxrelay
