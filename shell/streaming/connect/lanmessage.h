// The LAN discovery datagram: a compact JSON object {"group", "id", "name",
// "varnix": 1} (keys in ascending order, UTF-8, nothing else in the datagram).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vxshell {

inline constexpr unsigned short kLanPort = 8788;
// The longest datagram taken; a longer one counts as nothing.
inline constexpr std::size_t kLanDatagramMax = 599;
// Display names of the groups heard are cut to this many bytes.
inline constexpr std::size_t kLanNameMax = 24;

struct LanAnnouncement {
  std::string group;  // the group code
  std::string id;     // the sender's member id
  std::string name;   // the sender's player name
};

// The datagram's bytes.
std::string encodeLanAnnouncement(const LanAnnouncement& a);

// One group heard: its code (six of A-Z and 2-9, upper case) and name (at
// most 24 bytes, "PC" when absent or empty).
struct LanHeard {
  std::string code;
  std::string name;
};

// The group that a datagram announces, or nothing for anything that is not
// a well-formed announcement of another shell: too long, not JSON, no object,
// "varnix" other than 1, a key of the wrong type, no valid code, or the id
// `ownId` (also when both are empty). Letters of the code are taken in any case.
std::optional<LanHeard> parseLanAnnouncement(std::string_view bytes, std::string_view ownId);

}  // namespace vxshell
