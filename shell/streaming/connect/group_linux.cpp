// The user name of the process from the password database.
#include "streaming/connect/group.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vxshell {

namespace group_os {

std::string userName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return {};
  return found->pw_name;
}

}  // namespace group_os

}  // namespace vxshell
