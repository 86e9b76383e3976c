/*
 * Holds the one process-wide LaterParts table, built on first use.
 */
#include "app/seams.h"

#include "base/fileutil.h"

LaterParts& laterParts() {
  static LaterParts parts;
  return parts;
}

std::atomic<bool> trayIconShown{false};

