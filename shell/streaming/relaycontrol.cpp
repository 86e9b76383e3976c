#include "streaming/relaycontrol.h"

#include "base/http/httpclient.h"
#include "base/streamlog.h"
#include "streaming/encoder.h"
#include "streaming/turnserver.h"

namespace vxshell {

CodecDemand codecDemand;

namespace {

std::string relayUrl(const char* path) { return "http://127.0.0.1:" + std::to_string(kRelayControlPort) + path; }

}  // namespace

std::vector<std::string> storedStreamHosts(const AppSettings& settings) {
  std::vector<std::string> hosts;
  const auto it = settings.find("streamLastHosts");
  if (it == settings.end()) return hosts;
  if (it->is_string()) hosts.push_back(it->get<std::string>());
  if (it->is_array() || it->is_object())
    for (const auto& h : *it)
      if (h.is_string()) hosts.push_back(h.get<std::string>());
  return hosts;
}

nlohmann::json iceConfigBody(const std::vector<std::string>& hosts, const AppSettings& settings, bool& turnLeftOut) {
  turnLeftOut = false;
  nlohmann::json servers = nlohmann::json::array();
  if (const auto turn = configuredTurnServer(settings)) {
    if (turnUrlUsable(turn->url))
      servers.push_back({{"url", turn->url}, {"user", turn->user}, {"pass", turn->pass}});
    else
      turnLeftOut = true;
  }
  return {{"additionalHosts", hosts}, {"iceServers", std::move(servers)}};
}

void pushIceConfig(const std::vector<std::string>& hosts) {
  bool turnLeftOut = false;
  const nlohmann::json body = iceConfigBody(hosts, loadSettings(), turnLeftOut);
  if (turnLeftOut) appendStreamLog("mtx: TURN-Server-Adresse unbrauchbar -> ohne TURN");
  httpPostJson(relayUrl("/v3/config/ice"), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 2000);
}

void pushCodec() {
  const std::string mode = effectiveCodec();
  const nlohmann::json body = {{"mode", mode}};
  const HttpResult r = httpPostJson(relayUrl("/v3/config/codec"), body.dump(), 2000);
  appendStreamLog("codec-push -> " + mode + " (http " + std::to_string(r.status) + ")");
}

}  // namespace vxshell
