#include "desktop/integration.h"

#include <chrono>

IntegrationHooks& integrationHooks() {
  static IntegrationHooks hooks;
  return hooks;
}

std::uint64_t integrationTickMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
