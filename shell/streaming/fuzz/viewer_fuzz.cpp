// Fuzz target for what the viewer server parses: a request read with the
// server's limits (fed in pieces), then the routes' text functions over its parts
// and the answer written back with the request's own header values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/fuzz_input.h"
#include "streaming/viewer/viewerserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

namespace {

void mustBeLogSafe(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  vxnet::HttpRequest in;
  vxnet::HttpRead read = vxnet::readFuzzRequest(data, size, vxsrv::kRequestLimits, in);
  if (read != vxnet::HttpRead::Ok) return 0;
  if (in.body.size() > vxsrv::kMaxBodyBytes) std::abort();
  vxsrv::Request req{in.method, in.path, in.query, in.headers, in.body, "203.0.113.9"};

  for (const char* key : {"vid", "name", "ts", "sig"}) {
    std::string v = queryParam(req, key);
    if (v.find('&') != std::string::npos) std::abort();
  }
  describeUserAgent(req.headers["user-agent"]);
  candidateAddress(req.body);
  if (req.path.rfind("/whep", 0) == 0) {
    if (auto path = relayWhepPath(req)) {
      // Dots may stand in the name's query value; the path itself has no dot segment.
      if (path->substr(0, path->find('?')).find("..") != std::string::npos || path->rfind("/live/whep", 0) != 0)
        std::abort();
      for (unsigned char c : *path)
        if (c <= 0x20 || c >= 0x7f) std::abort();
    }
  }
  viewerLocation(req.body);
  if (auto line = freezeLogLine(req.body, req.peer)) mustBeLogSafe(*line);
  mustBeLogSafe(logSafeText(req.body, 64));

  // The answer with the request's header names and values: it stays one
  // response whatever they hold.
  vxsrv::Response resp;
  resp.status = 200;
  resp.headers = req.headers;
  resp.body = req.body;
  std::string wire = vxsrv::serializeResponse(resp);
  if (wire.rfind("HTTP/1.1 200 X\r\n", 0) != 0 && wire.rfind("HTTP/1.1 500 X\r\n", 0) != 0) std::abort();
  return 0;
}

}  // namespace vxshell
