// The test helpers' environment on Linux.
#include "base/testing/testutil.h"

#include <cstdlib>

namespace vxshell {

namespace testutil {

// The last argument 1 makes setenv replace a value that is already there.
void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

// std::filesystem::temp_directory_path reads TMPDIR, so a later freshDir lands in root/tmp.
void isolateProcessFolders(const std::string& root) {
  setEnv("TMPDIR", joinPath(root, "tmp"));
  setEnv("XDG_CONFIG_HOME", joinPath(root, "data"));
  setEnv("XDG_DATA_HOME", joinPath(root, "local"));
  setEnv("XDG_RUNTIME_DIR", joinPath(root, "run"));
}

// `temp` is used before it is overwritten: root "/r" and temp "/r/tmp" set XDG_RUNTIME_DIR to
// "/r/tmp", then give back data "/r/varnix" and temp "/r/tmp/varnix".
void pointFoldersAt(const std::string& root, std::string& temp, std::string& data) {
  setEnv("XDG_CONFIG_HOME", root);
  setEnv("XDG_RUNTIME_DIR", temp);
  data = joinPath(root, "varnix");
  temp = joinPath(temp, "varnix");
}

}  // namespace testutil

}  // namespace vxshell
