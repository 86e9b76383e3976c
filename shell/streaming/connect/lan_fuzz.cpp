// Fuzz target for the LAN discovery datagram: whatever arrives on the port,
// a group taken from it has a valid code and a short, valid UTF-8 name, and
// reads back the same after being written again. The name cut is checked on
// the raw input too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "streaming/connect/lanmessage.h"

namespace vxshell {

namespace {

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();  // strict: throws on invalid UTF-8
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto heard = parseLanAnnouncement(bytes, "0123456789ab");
  if (heard) {
    if (size > kLanDatagramMax) std::abort();
    if (heard->code.size() != 6) std::abort();
    for (char c : heard->code)
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) std::abort();
    if (heard->name.empty() || heard->name.size() > kLanNameMax || !validUtf8(heard->name)) std::abort();
    auto again = parseLanAnnouncement(encodeLanAnnouncement({heard->code, "feedfeedfeed", heard->name}), "");
    if (!again || again->code != heard->code || again->name != heard->name) std::abort();
  }
  const std::size_t max = size ? data[0] % 32 : 0;
  const std::string cut(utf8Prefix(bytes, max));
  if (cut.size() > max || bytes.substr(0, cut.size()) != cut) std::abort();
  if (validUtf8(std::string(bytes)) && (!validUtf8(cut) || cut.size() + 3 < std::min(max, size))) std::abort();
  return 0;
}

}  // namespace vxshell
