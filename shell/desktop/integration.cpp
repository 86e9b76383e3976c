/*
 * Keeps one process-wide set of hooks, created on first use and shared by reference.
 */
#include "desktop/integration.h"

IntegrationHooks& integrationHooks() {
  static IntegrationHooks hooks;
  return hooks;
}

