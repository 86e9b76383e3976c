/*
 * Answers the HTTP requests of viewers: handlePlayerRequest picks a route by method and path, and
 * each route builds a complete response. WHEP requests pass the ban and admission checks, go to
 * the relay on this machine and come back with a rewritten Location. Freeze and loss reports first
 * pass a limiter per address, so a flood costs no parsing or logging. Handlers run concurrently,
 * so the cached page, the group state and the limiter tables are each used under a mutex.
 */
#include "streaming/viewer/viewerroutes.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/http/httpclient.h"
#include "base/streamlog.h"
#include "host/appstate.h"
#include "net/socket.h"
#include "streaming/adaptive.h"
#include "streaming/connect/instanceid.h"
#include "streaming/admission/doorman.h"
#include "streaming/connect/stun.h"
#include "streaming/relaycontrol.h"
#include "streaming/streaming.h"

#ifndef VARNIX_DEFAULT_TURN_LOGIN
#define VARNIX_DEFAULT_TURN_LOGIN ""
#endif

namespace vxshell {

namespace {

using json = nlohmann::json;

std::mutex playerPageMutex;
std::string playerPageCache;  // under playerPageMutex

// Ten reports at once, then one every 2 seconds; an emptied bucket is full again after 20 seconds.
ReportLimiter freezeLimiter(10, 2000);
ReportLimiter qosLimiter(10, 1000);

vxsrv::Response textAnswer(uint32_t status, std::string body) {
  vxsrv::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

vxsrv::Response typedAnswer(std::string body, const char* contentType) {
  vxsrv::Response r = textAnswer(200, std::move(body));
  r.headers["Content-Type"] = contentType;
  r.headers["Cache-Control"] = "no-store";
  return r;
}

// Invalid UTF-8 in a setting is replaced in the output; with the default error handler dump()
// would throw.
std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

vxsrv::Response playerPage() {
  std::string page;
  {
    std::lock_guard<std::mutex> lock(playerPageMutex);
    // A missing or empty file leaves the cache empty, so the next request reads again; once there
    // is content, later changes to the file are not seen. The read happens under the lock, so
    // requests arriving together do not each read the file.
    if (playerPageCache.empty()) playerPageCache = readTextFile(joinPath(appDir, "player.html"));
    page = playerPageCache;
  }
  if (page.empty()) page = "<!doctype html><meta charset=utf-8>Player nicht gefunden.";
  return typedAnswer(std::move(page), "text/html; charset=utf-8");
}

// The group is null unless the group state is an object with a string "code"; the value is copied
// while the lock is held.
json identity() {
  json group = nullptr;
  {
    std::lock_guard<std::mutex> lock(groupStateMutex);
    if (groupState.is_object()) {
      auto code = groupState.find("code");
      if (code != groupState.end() && code->is_string()) group = *code;
    }
  }
  return json{{"group", group}, {"id", instanceId()}, {"varnix", true}};
}

bool isLocalPeer(const std::string& peer) { return peer.empty() || peer == "::1" || peer.rfind("127.", 0) == 0; }

std::string headerOr(const vxsrv::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// Only POST, which opens a session, passes the ban and the doorman. PATCH and DELETE act on an
// existing session and go straight to the path check, so a banned viewer can still end one.
vxsrv::Response whepProxy(const vxsrv::Request& req) {
  const bool post = req.method == "POST";
  if (post && viewerIpBlocked(req.peer)) return textAnswer(403, "blocked");
  // A page in a browser on this machine sends an Origin and is admitted like
  // any viewer; only the shell's own programs skip the doorman.
  const bool local = isLocalPeer(req.peer) && req.headers.find("origin") == req.headers.end();
  if (post && !local && settingValue<bool>(loadSettings(), "streamDoorman", false)) {
    // The signature comes first, so an unsigned offer never reaches admitViewer. Any decision
    // other than "granted" is sent to the viewer as the text of the 403.
    if (!verifyViewerSignature(req.body, queryParam(req, "sig"), queryParam(req, "ts")))
      return textAnswer(401, "unauthorized");
    std::string decision = admitViewer(queryParam(req, "vid"), queryParam(req, "name"));
    if (decision != "granted") return textAnswer(403, std::move(decision));
  }
  std::optional<std::string> relayPath = relayWhepPath(req);
  if (!relayPath) return textAnswer(404, "not found");
  LocalHttpResponse relay = localHttpRequest(kRelayWhepPort, req.method, *relayPath, headerOr(req, "content-type"),
                                             headerOr(req, "user-agent"), req.body);
  // Status 0 means that there was no HTTP answer from the relay to pass on.
  if (relay.status == 0) return textAnswer(502, "mediamtx nicht erreichbar");
  vxsrv::Response r = textAnswer(static_cast<uint32_t>(relay.status), std::move(relay.body));
  for (auto& [header, value] : relay.headers) r.headers[header] = header == "Location" ? viewerLocation(value) : value;
  return r;
}

vxsrv::Response freezeReport(const vxsrv::Request& req) {
  if (!freezeLimiter.allow(req.peer, vxnet::monotonicMs())) return textAnswer(429, "");
  if (auto line = freezeLogLine(req.body, req.peer)) appendStreamLog(*line);
  return textAnswer(204, "");
}

vxsrv::Response lossReport(const vxsrv::Request& req) {
  if (!qosLimiter.allow(req.peer, vxnet::monotonicMs())) return textAnswer(429, "");
  // With exceptions off, a malformed body parses to a discarded value, which is handed on instead
  // of throwing; the answer is 204 either way.
  ingestViewerQos(req.peer, json::parse(req.body, nullptr, false));
  return textAnswer(204, "");
}

}  // namespace

// A token bucket per address that refills in fractions. With burst 2 and interval 1000, two calls
// at 0 empty it, a call at 10 finds 0.01 and is refused, and one at 1010 finds 1.01 and passes.
bool ReportLimiter::allow(const std::string& peer, int64_t nowMs) {
  constexpr std::size_t kMaxAddresses = 4096;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxAddresses) {
      // Forget addresses whose bucket is full again; when none is, every
      // further address shares the entry "".
      for (auto b = buckets_.begin(); b != buckets_.end();)
        b = nowMs - b->second.at >= burst_ * intervalMs_ ? buckets_.erase(b) : std::next(b);
    }
    // The table holds at most 4096 addresses plus the shared entry "". Dropping a full bucket
    // loses nothing, as a new one starts full too.
    std::string key = buckets_.size() >= kMaxAddresses ? std::string() : peer;
    it = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), nowMs}).first;
  }
  Bucket& b = it->second;
  b.tokens = std::min<double>(burst_, b.tokens + static_cast<double>(nowMs - b.at) / static_cast<double>(intervalMs_));
  // The time moves on after a refusal as well, because the elapsed part is already credited in
  // tokens.
  b.at = nowMs;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

json viewerConfig(const AppSettings& s) {
  json servers = json::array();
  // The browsers ask the NAT probe's first public server and its one of
  // another operator.
  for (const StunServer* stun : {&kStunServerA, &kStunServerC})
    servers.push_back({{"urls", "stun:" + stun->host + ":" + std::to_string(stun->port)}});
  // forceRelay follows this flag, so "streamTurnForce" has no effect unless a TURN entry was
  // really added to the list.
  bool turnAdded = false;
  std::string url = settingValue(s, "streamTurnUrl", "");
  if (settingValue<bool>(s, "streamTurnEnabled", false) && !url.empty()) {
    if (url.rfind("turn:", 0) != 0 && url.rfind("turns:", 0) != 0) url = "turn:" + url;
    std::string user = settingValue(s, "streamTurnUser", "");
    std::string pass = settingValue(s, "streamTurnPass", "");
    if (user.empty()) user = VARNIX_DEFAULT_TURN_LOGIN;
    if (pass.empty()) pass = VARNIX_DEFAULT_TURN_LOGIN;
    // Without a login of the user's or of the build, the entry could not
    // work; there is no login built into the source.
    if (!user.empty() && !pass.empty()) {
      servers.push_back({{"urls", url}, {"username", user}, {"credential", pass}});
      turnAdded = true;
    }
  }
  int64_t buffer = settingValue<int64_t>(s, "streamBufferMs", 120);
  return json{{"buffer", buffer > 0 ? buffer : 0},
              {"forceRelay", turnAdded && settingValue<bool>(s, "streamTurnForce", false)},
              {"iceServers", servers}};
}

vxsrv::Response handlePlayerRequest(const vxsrv::Request& req) {
  const bool get = req.method == "GET";
  if (get && (req.path == "/" || req.path == "/index.html")) return playerPage();
  if (get && req.path == "/cfg") return typedAnswer(dumpCompact(viewerConfig(loadSettings())), "application/json");
  if (get && req.path == "/instanz") return typedAnswer(dumpCompact(identity()), "application/json");
  // The slash in the prefix keeps "/whepx" out of the proxy; it ends in the 404 below.
  if (req.path == "/whep" || req.path.rfind("/whep/", 0) == 0) return whepProxy(req);
  if (get && req.path == "/switch-events") {
    // Only marks the response; the server then keeps the connection as an event client.
    vxsrv::Response r;
    r.status = 200;
    r.sse = true;
    return r;
  }
  if (req.method == "POST" && req.path == "/freeze-log") return freezeReport(req);
  if (req.method == "POST" && req.path == "/qos") return lossReport(req);
  return textAnswer(404, "not found");
}

void resetPlayerPageCache() {
  std::lock_guard<std::mutex> lock(playerPageMutex);
  playerPageCache.clear();
}

}  // namespace vxshell
