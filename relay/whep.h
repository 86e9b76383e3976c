// The WHEP endpoint: POST of an SDP offer creates a viewer session and
// returns the whole answer, DELETE ends a session. Served on 127.0.0.1.
#pragma once

#include <cstdint>

#include "relay/httpserver.h"
#include "relay/relaycore.h"

namespace vxrelay {

class WhepEndpoint {
 public:
  WhepEndpoint() = default;
  // Routes for `core` without a server (start binds one).
  explicit WhepEndpoint(RelayCore* core) : core_(core) {}

  bool start(uint16_t port, RelayCore* core);
  void stop() { server_.stop(); }

  void handle(const HttpReq& req, HttpResp& resp);

 private:
  HttpServer server_;
  RelayCore* core_ = nullptr;
};

}  // namespace vxrelay
