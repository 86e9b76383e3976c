/*
 * Keeps the process-wide pointer to the calls in use, which starts at the real ones, and defines
 * the calls that both platforms share.
 */
#include "host/oscalls.h"

#include <atomic>

#include "base/fileutil.h"

namespace vxshell {

namespace {
OsCalls g_real;
std::atomic<OsCalls*> g_installed{&g_real};
}  // namespace

OsCalls& osCalls() { return *g_installed.load(std::memory_order_acquire); }

ScopedOsCalls::ScopedOsCalls(OsCalls& calls) : previous_(g_installed.exchange(&calls)) {}
// Putting the saved pointer back lets scopes nest, provided the inner one ends first.
ScopedOsCalls::~ScopedOsCalls() { g_installed.store(previous_); }

std::string OsCalls::executablePath() { return currentExecutablePath(); }
bool OsCalls::readPadState(int slot, PadState& out) { return readXInputSlot(slot, out); }
bool OsCalls::verifySignedBinary(const std::string&) { return false; }

}  // namespace vxshell
