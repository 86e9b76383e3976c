/*
 * Keeps one shared hooks object, created on the first call.
 */
#include "desktop/desktop_hooks.h"

IntegrationHooks& integrationHooks() {
  static IntegrationHooks hooks;
  return hooks;
}

