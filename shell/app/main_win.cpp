/*
 * Turns the wide Windows command line into UTF-8 arguments, installs the integration and then runs
 * the shell.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/integration_wiring.h"
#include "app/window_win.h"
#include "base/fileutil.h"

namespace vxshell {


}  // namespace vxshell

using namespace vxshell;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  setStartShowCommand(showCommand);
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) args.push_back(toUtf8(argv[i]));
    // CommandLineToArgvW returns pointers and strings as one block, so one LocalFree releases
    // both.
    LocalFree(argv);
  }
  installShellIntegration();
  return runShell(args);
}
