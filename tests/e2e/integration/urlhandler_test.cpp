// The registered "varnix://" handler as the desktop opens it: a copy of this
// test program in a folder whose name needs quoting registers itself with
// registerUrlProtocol, then GLib's launcher (gio open) starts it for a link,
// and the started copy records the argument it received.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/autostart.h"
#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "base/testing/testutil_x11.h"
#include "desktop/urlprotocol.h"

namespace vxshell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
using testutil::runProcess;
}  // namespace

TEST(UrlHandler, DesktopLaunchesTheRegisteredExecutableWithTheLink) {
  testutil::IsolatedFolders folders("urlhandler");
  testutil::setEnv("XDG_DATA_HOME", joinPath(folders.root, "share"));
  testutil::setEnv("XDG_DATA_DIRS", joinPath(folders.root, "none"));
  testutil::unsetEnv("XDG_CURRENT_DESKTOP");
  const std::string dir = joinPath(folders.root, "Var nix $HOME \"x\" back\\slash");
  fs::create_directories(dir);
  const std::string copy = joinPath(dir, "varnix-shell");
  fs::copy_file(currentExecutablePath(), copy);
  const std::string record = joinPath(folders.root, "received.txt");
  testutil::setEnv("VARNIX_URLHANDLER_RECORD", record);

  ASSERT_EQ(runProcess({copy, "--register"}), 0);
  const std::string entry = readTextFile(joinPath(folders.root, std::string("share/applications/") +
                                                                    kUrlHandlerDesktopFile));
  ASSERT_NE(entry.find("MimeType=x-scheme-handler/varnix;"), std::string::npos) << entry;

  for (const char* link : {"varnix://join/ab12", "varnix://forward-help"}) {
    removeFile(record);
    ASSERT_EQ(runProcess({"gio", "open", link}), 0);
    for (int i = 0; i < 300 && readTextFile(record).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(readTextFile(record), std::string(link) + "\n" + copy) << entry;
  }
}

}  // namespace vxshell

using namespace vxshell;

int main(int argc, char** argv) {
  // The copy's two roles: registering itself, and being the link handler.
  if (argc == 2 && std::string(argv[1]) == "--register") {
    registerUrlProtocol();
    return 0;
  }
  if (argc == 2 && std::string(argv[1]).rfind("varnix://", 0) == 0) {
    const char* record = std::getenv("VARNIX_URLHANDLER_RECORD");
    if (record) writeFile(record, std::string(argv[1]) + "\n" + currentExecutablePath());
    return 0;
  }
  return testutil::runIsolatedTests(argc, argv);
}
