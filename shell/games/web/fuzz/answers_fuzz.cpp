// The store services' answer bodies as they come off the network, one parser
// per target (run.sh builds each with its FUZZ_ANSWER): 1 store search, 2 store
// browse call, 3 Microsoft Store search, 4 app details. A type error of a
// member is the parsers' defined failure; anything else (a crash, a sanitizer
// report, an exception of another kind) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "games/web/gameinfo.h"
#include "games/web/msstore.h"
#include "games/web/steamstore.h"

namespace vxshell {

namespace {

template <class F>
void expectOnlyJsonErrors(F&& f) {
  try {
    (void)f();
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
#if FUZZ_ANSWER == 1
  expectOnlyJsonErrors([&] { return steamSearchHitsFrom(body); });
#elif FUZZ_ANSWER == 2
  expectOnlyJsonErrors([&] { return steamStoreItemsFrom(body); });
#elif FUZZ_ANSWER == 3
  expectOnlyJsonErrors([&] { return msStoreHitsFrom(body); });
#elif FUZZ_ANSWER == 4
  expectOnlyJsonErrors([&] { return gameInfoFrom(body, "1003"); });
#else
#error "FUZZ_ANSWER names the parser"
#endif
  return 0;
}

}  // namespace vxshell
