// The test helpers' environment on Windows: the process block and the C
// runtime's copy both.
#include "base/testing/testutil.h"

#include <cstdlib>

#include <windows.h>

namespace vxshell {

namespace testutil {

void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
  _putenv_s(name, value.c_str());
}

void unsetEnv(const char* name) {
  SetEnvironmentVariableW(toWide(name).c_str(), nullptr);
  _putenv_s(name, "");
}

void isolateProcessFolders(const std::string& root) {
  setEnv("TEMP", joinPath(root, "tmp"));
  setEnv("TMP", joinPath(root, "tmp"));
  setEnv("APPDATA", joinPath(root, "data"));
  setEnv("LOCALAPPDATA", joinPath(root, "local"));
}

void pointFoldersAt(const std::string& root, std::string& temp, std::string& data) {
  setEnv("APPDATA", root);
  setEnv("TEMP", temp);
  data = joinPath(root, "varnix");
}

}  // namespace testutil

}  // namespace vxshell
