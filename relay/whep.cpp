/*
 * Maps HTTP requests for viewer sessions onto the relay core. start stores the core before the
 * server runs, so a request handled by the callback finds it set; the core is not owned and must
 * outlive the serving. handle filters by path prefix, then chooses by method and by what follows
 * "whep".
 */
#include "relay/whep.h"

namespace vxrelay {

bool WhepEndpoint::start(uint16_t port, RelayCore* core) {
  core_ = core;
  return server_.start(port, [this](const HttpReq& req, HttpResp& resp) { handle(req, resp); }, true);
}

void WhepEndpoint::handle(const HttpReq& req, HttpResp& resp) {
  const std::string& path = req.path;
  bool accepted = (path.size() > 9 && path.rfind("/live/whep", 0) == 0) || (path.size() >= 5 && path.rfind("/whep", 0) == 0);
  if (!accepted) {
    resp.status = 404;
    return;
  }
  // "/live/whep/abc" leaves "/abc", from which DELETE takes the id "abc".
  std::string rest = path.substr(path.find("whep") + 4);
  if (req.method == "POST" && (rest.empty() || rest == "/")) {
    auto ua = req.headers.find("user-agent");
    std::string userAgent = ua == req.headers.end() ? "" : ua->second;
    std::string id;
    // Separates the two causes of an empty answer: no free session (503) or an unusable offer
    // (400).
    bool full = false;
    std::string answer = core_->createSession(req.body, userAgent, req.query, id, &full);
    if (!answer.empty()) {
      resp.status = 201;
      resp.contentType = "application/sdp";
      resp.headers["Location"] = "/live/whep/" + id;
      resp.body = answer;
    } else if (full) {
      resp.status = 503;
      resp.contentType = "text/plain";
      resp.body = "too many sessions";
    } else {
      resp.status = 400;
      resp.contentType = "text/plain";
      resp.body = "invalid offer";
    }
    return;
  }
  if (req.method == "DELETE" && rest.size() > 1) {
    resp.contentType = "text/plain";
    if (core_->kickSession(rest.substr(1))) {
      resp.status = 200;
      resp.body = "ok";
    } else {
      resp.status = 404;
    }
    return;
  }
  if (req.method == "OPTIONS") {
    resp.status = 204;
    return;
  }
  resp.status = 405;  // PATCH (no trickle ICE), other methods, other paths
}

}  // namespace vxrelay
