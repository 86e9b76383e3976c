// Fuzz target for the loopback HTTP request reader (with the relay's
// limits, fed in pieces) and the relay's routes: a request that is read goes
// through the control API and the WHEP endpoint and is answered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "net/fuzz_input.h"
#include "relay/controlapi.h"
#include "relay/httpserver.h"
#include "relay/relaycore.h"
#include "relay/whep.h"

namespace {

struct Routes {
  vxrelay::RelayCore core{vxrelay::RelayConfig{}};
  vxrelay::ControlApi control{&core};
  vxrelay::WhepEndpoint whep{&core};
};

Routes& routes() {
  static Routes* r = [] {
    // The codec route prints a line per request.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return new Routes;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Routes& r = routes();
  vxrelay::HttpReq req;
  vxnet::HttpRead read = vxnet::readFuzzRequest(data, size, vxrelay::kHttpLimits, req);
  if (read != vxnet::HttpRead::Ok) return 0;
  if (req.body.size() > vxrelay::kMaxBodyBytes) std::abort();
  if (vxrelay::refusedByOrigin(req)) return 0;
  for (auto* handler : {static_cast<void*>(&r.control), static_cast<void*>(&r.whep)}) {
    vxrelay::HttpResp resp = vxrelay::runHandler(
        [&](const vxrelay::HttpReq& q, vxrelay::HttpResp& w) {
          if (handler == &r.control)
            r.control.handle(q, w);
          else
            r.whep.handle(q, w);
        },
        req);
    std::string wire = vxrelay::serializeResponse(resp);
    if (wire.size() < resp.body.size()) std::abort();
  }
  return 0;
}
