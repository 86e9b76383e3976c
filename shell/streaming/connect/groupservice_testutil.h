// The group service stand-in (tools/groupservice/groupservice.py) that the
// test's CTest fixture started: its ports, from the file that
// VARNIX_GROUPSERVICE_STATE names, and its control port's calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/http/httpclient.h"

namespace vxshell {

namespace testutil {

// Empty when there is no stand-in.
inline std::map<std::string, int> groupServicePorts() {
  std::map<std::string, int> ports;
  const char* path = std::getenv("VARNIX_GROUPSERVICE_STATE");
  if (!path || !*path) return ports;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) ports[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return ports;
}

// The stand-in for a test fixture: its service address and its control port.
class GroupServiceControl {
 protected:
  int service = 0, control = 0;

  // Takes the ports and empties the stand-in (no rooms, rules or calls); false
  // when no stand-in runs.
  bool useGroupService() {
    const auto ports = groupServicePorts();
    if (ports.count("service") == 0 || ports.count("control") == 0) return false;
    service = ports.at("service");
    control = ports.at("control");
    return controlCall("POST", "/reset").status == 200;
  }
  std::string serviceUrl() const { return "http://127.0.0.1:" + std::to_string(service) + "/gruppe.php"; }

  LocalHttpResponse controlCall(const std::string& method, const std::string& path,
                                const nlohmann::json& body = nullptr) const {
    return localHttpRequest(control, method, path, body.is_null() ? "" : "application/json", "",
                            body.is_null() ? "" : body.dump());
  }
  // A rule (or list of rules) for the next answers.
  void rule(const nlohmann::json& r) const { ASSERT_EQ(controlCall("POST", "/rules", r).status, 200); }
  nlohmann::json rooms() const { return nlohmann::json::parse(controlCall("GET", "/rooms").body); }
  // The calls that reached the service, oldest first.
  nlohmann::json requests() const { return nlohmann::json::parse(controlCall("GET", "/requests").body); }
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const nlohmann::json& r : requests()) lines.push_back(r["line"]);
    return lines;
  }
  void forgetRequests() const { ASSERT_EQ(controlCall("DELETE", "/requests").status, 200); }
};

}  // namespace testutil

}  // namespace vxshell
