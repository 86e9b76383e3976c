// The virtual pad on the ViGEm bus driver, through the driver's client
// library (ViGEmClient.dll beside the shell or on the search path), loaded at
// run time. Only the calls below are used; their shapes are the library's
// documented C interface.
#include "games/input/virtualpad.h"

#include <windows.h>

#include "base/streamlog.h"

namespace vxshell {

namespace {

// Drives a virtual Xbox 360 pad through functions looked up in ViGEmClient.dll. Two handles carry
// the state: client_ is the bus connection and target_ the plugged-in pad, and a null handle means
// that stage is not reached. connect comes first, then plug, then any number of updates; unplug
// and disconnect take the stages back in reverse order. Failed steps free what they had allocated
// and reset the handle, so later calls find nothing to do.
constexpr DWORD kVigemErrorNone = 0x20000000;

using Alloc = void*(__cdecl*)();
using Free = void(__cdecl*)(void*);
using Connect = DWORD(__cdecl*)(void*);
using Disconnect = void(__cdecl*)(void*);
using TargetAlloc = void*(__cdecl*)();
using TargetFree = void(__cdecl*)(void*);
using TargetAdd = DWORD(__cdecl*)(void*, void*);
using TargetRemove = DWORD(__cdecl*)(void*, void*);
using TargetUpdate = DWORD(__cdecl*)(void*, void*, PadReport);
using TargetUserIndex = DWORD(__cdecl*)(void*, void*, ULONG*);

// The library is used with all ten functions or not at all, so the pad's methods need no test of
// single pointers.
struct VigemCalls {
  Alloc alloc = nullptr;
  Free free = nullptr;
  Connect connect = nullptr;
  Disconnect disconnect = nullptr;
  TargetAlloc targetAlloc = nullptr;
  TargetFree targetFree = nullptr;
  TargetAdd targetAdd = nullptr;
  TargetRemove targetRemove = nullptr;
  TargetUpdate targetUpdate = nullptr;
  TargetUserIndex userIndex = nullptr;
  bool complete() const {
    return alloc && free && connect && disconnect && targetAlloc && targetFree && targetAdd && targetRemove &&
           targetUpdate && userIndex;
  }
};

// Loads the library on the first call and gives the same answer from then on, so a DLL added later
// is noticed after a restart of the program. Null means that the library or one of its functions
// was not found.
const VigemCalls* vigemCalls() {
  static const VigemCalls calls = [] {
    VigemCalls c;
    // The module is never released, because the stored pointers lead into its code.
    HMODULE m = LoadLibraryW(L"ViGEmClient.dll");
    if (!m) return c;
    auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
    c.alloc = reinterpret_cast<Alloc>(get("vigem_alloc"));
    c.free = reinterpret_cast<Free>(get("vigem_free"));
    c.connect = reinterpret_cast<Connect>(get("vigem_connect"));
    c.disconnect = reinterpret_cast<Disconnect>(get("vigem_disconnect"));
    c.targetAlloc = reinterpret_cast<TargetAlloc>(get("vigem_target_x360_alloc"));
    c.targetFree = reinterpret_cast<TargetFree>(get("vigem_target_free"));
    c.targetAdd = reinterpret_cast<TargetAdd>(get("vigem_target_add"));
    c.targetRemove = reinterpret_cast<TargetRemove>(get("vigem_target_remove"));
    c.targetUpdate = reinterpret_cast<TargetUpdate>(get("vigem_target_x360_update"));
    c.userIndex = reinterpret_cast<TargetUserIndex>(get("vigem_target_x360_get_user_index"));
    return c;
  }();
  return calls.complete() ? &calls : nullptr;
}

class VigemPad final : public VirtualPadDriver {
 public:
  // The pad goes before the bus, as removing it needs the client that disconnect frees.
  ~VigemPad() override {
    unplug();
    disconnect();
  }

  bool installed() override {
    // Asks for the right to connect and nothing more, which needs no administrator. A service that
    // cannot be opened for any reason counts as not installed.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE service = OpenServiceW(scm, L"ViGEmBus", SERVICE_QUERY_STATUS);
    const bool found = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return found;
  }

  bool connect() override {
    const VigemCalls* v = vigemCalls();
    if (!v) {
      appendStreamLog("input-bridge: ViGEmClient.dll fehlt oder unvollstaendig");
      return false;
    }
    client_ = v->alloc();
    if (!client_) return false;
    // The client was allocated but not connected, so it is freed without a disconnect call.
    if (v->connect(client_) != kVigemErrorNone) {
      v->free(client_);
      client_ = nullptr;
      return false;
    }
    return true;
  }

  bool plug(int& userIndex) override {
    userIndex = -1;
    const VigemCalls* v = vigemCalls();
    if (!v || !client_) return false;
    target_ = v->targetAlloc();
    if (!target_) return false;
    // A target that did not reach the bus is freed without being removed from it, and the client
    // stays for another try.
    if (v->targetAdd(client_, target_) != kVigemErrorNone) {
      v->targetFree(target_);
      target_ = nullptr;
      return false;
    }
    ULONG index = 0;
    // The pad is plugged in even if the bus gives no slot number, so userIndex keeps its -1 and
    // the call still succeeds.
    if (v->userIndex(client_, target_, &index) == kVigemErrorNone) userIndex = static_cast<int>(index);
    return true;
  }

  void update(const PadReport& report) override {
    const VigemCalls* v = vigemCalls();
    // The report goes by value into a C function, so PadReport must have the size and layout of
    // the library's own report structure.
    if (v && client_ && target_) v->targetUpdate(client_, target_, report);
  }

  void unplug() override {
    const VigemCalls* v = vigemCalls();
    if (!v || !target_) return;
    // Removal comes first, because both it and the free need the target handle, which is invalid
    // afterwards.
    if (client_) v->targetRemove(client_, target_);
    v->targetFree(target_);
    target_ = nullptr;
  }

  void disconnect() override {
    const VigemCalls* v = vigemCalls();
    if (!v || !client_) return;
    // The connection is closed before its client is freed, and the null handle makes a second call
    // harmless.
    v->disconnect(client_);
    v->free(client_);
    client_ = nullptr;
  }

 private:
  void* client_ = nullptr;
  void* target_ = nullptr;
};

}  // namespace

// Creating the object touches neither library nor bus; the first contact comes with a later call.
std::unique_ptr<VirtualPadDriver> systemVirtualPadDriver() { return std::make_unique<VigemPad>(); }

}  // namespace vxshell
