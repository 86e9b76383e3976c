// Tests against the web-services stand-in (tools/webstores/webstores.py) that
// the test's CTest fixture started (webstores_test in CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "games/web/webservices.h"

namespace vxshell {

namespace testutil {

class WebStores {
 public:
  // Reads the ports from the file that VARNIX_WEBSTORES_STATE names and points
  // every service's base address at the stand-in. False when there is none.
  bool open();
  // "steamstore", "steamapi", "steamassets", "steamart", "msstore", "sgdb".
  static const char* serviceName(WebService s);
  std::string base(WebService s) const;

  // Rules, recorded requests and catalogue as at the stand-in's start.
  void reset() const;
  // One rule or a list of rules (see webstores.py), tried newest first.
  void addRule(const nlohmann::json& rule) const;
  void setCatalogue(const nlohmann::json& catalogue) const;
  // The requests that reached the service so far, oldest first: objects with
  // "line", "method", "path", "query" and "headers" ([[name, value], ...]).
  nlohmann::json requests(WebService s) const;
  // The request lines alone.
  std::vector<std::string> requestLines(WebService s) const;

 private:
  std::map<std::string, int> ports_;
};

// The value of the first header of that name (any letter case) of a recorded
// request, or "" (absent: *found false).
std::string headerOf(const nlohmann::json& request, const std::string& name, bool* found = nullptr);

// A GoogleTest fixture whose every test starts from a reset stand-in; tests
// are skipped when no stand-in was started for them.
class WebStoresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  WebStores stores;
};

}  // namespace testutil

}  // namespace vxshell
