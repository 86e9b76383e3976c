#include <gtest/gtest.h>

#include "games/web/webstores_testutil.h"

#include <cstdlib>
#include <fstream>

#include "base/http/httpclient.h"
#include "base/testing/testutil.h"

namespace vxshell {

namespace testutil {

using nlohmann::json;

namespace {

constexpr WebService kServices[] = {WebService::SteamStore, WebService::SteamApi, WebService::SteamAssets,
                                    WebService::SteamArt,   WebService::MsStore,  WebService::SteamGridDb};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
  // negative; hence the unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const char* WebStores::serviceName(WebService s) {
  switch (s) {
    case WebService::SteamStore: return "steamstore";
    case WebService::SteamApi: return "steamapi";
    case WebService::SteamAssets: return "steamassets";
    case WebService::SteamArt: return "steamart";
    case WebService::MsStore: return "msstore";
    case WebService::SteamGridDb: return "sgdb";
  }
  return "";
}

bool WebStores::open() {
  const char* state = std::getenv("VARNIX_WEBSTORES_STATE");
  if (!state || !*state) return false;
  std::ifstream in(state);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // "steamapi=8123" stores 8123 under "steamapi". A line without "=" is skipped, a port that is
    // no number becomes 0, and a repeated key keeps its last value.
    if (eq != std::string::npos) ports_[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // operator[] adds a missing "control" as 0, so an unreadable file, an absent entry and a bad
  // port all end here, before any environment variable is set.
  if (ports_["control"] == 0) return false;
  for (WebService s : kServices) setEnv(webServiceEnvName(s), base(s));
  return true;
}

std::string WebStores::base(WebService s) const {
  const auto it = ports_.find(serviceName(s));
  return "http://127.0.0.1:" + std::to_string(it == ports_.end() ? 0 : it->second);
}

namespace {

LocalHttpResponse control(int port, const std::string& method, const std::string& path, const std::string& body) {
  return localHttpRequest(port, method, path, body.empty() ? "" : "application/json", "", body);
}

}  // namespace

void WebStores::reset() const {
  const LocalHttpResponse r = control(ports_.at("control"), "POST", "/reset", "");
  // ASSERT_EQ leaves only this function: the failure is recorded, but the caller carries on unless
  // it checks for it.
  ASSERT_EQ(r.status, 200) << r.body;
}

void WebStores::addRule(const json& rule) const {
  const LocalHttpResponse r = control(ports_.at("control"), "POST", "/rules", rule.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

void WebStores::setCatalogue(const json& catalogue) const {
  const LocalHttpResponse r = control(ports_.at("control"), "PUT", "/catalogue", catalogue.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

json WebStores::requests(WebService s) const {
  const LocalHttpResponse r =
      control(ports_.at("control"), "GET", std::string("/requests?service=") + serviceName(s), "");
  // With exceptions off, a body that is not JSON gives a discarded value, which the array test
  // turns into an empty list.
  json list = json::parse(r.body, nullptr, false);
  return list.is_array() ? list : json::array();
}

std::vector<std::string> WebStores::requestLines(WebService s) const {
  std::vector<std::string> lines;
  for (const json& r : requests(s)) lines.push_back(r.value("line", ""));
  return lines;
}

std::string headerOf(const json& request, const std::string& name, bool* found) {
  if (found) *found = false;
  for (const json& h : request.value("headers", json::array())) {
    if (h.is_array() && h.size() == 2 && lower(h[0].get<std::string>()) == lower(name)) {
      if (found) *found = true;
      return h[1].get<std::string>();
    }
  }
  return {};
}

void WebStoresTest::SetUp() {
  if (!std::getenv("VARNIX_WEBSTORES_STATE")) GTEST_SKIP() << "VARNIX_WEBSTORES_STATE not set: no stand-in";
  ASSERT_TRUE(stores.open()) << "the stand-in named by VARNIX_WEBSTORES_STATE is not running";
  stores.reset();
}

}  // namespace testutil

}  // namespace vxshell
