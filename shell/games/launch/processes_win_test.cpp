// Shell links as the system writes them (IShellLinkW and IPersistFile::Save):
// the shortcut's target through the system's reader and through the portable
// reader of the same bytes.
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/launch/launch_testutil.h"
#include "games/launch/processes.h"
#include "games/launch/shortcut.h"

namespace vxshell {

namespace {

// Needs COM initialised by the caller. The result covers the query for IPersistFile and the save,
// and both interfaces are released on either outcome.
bool saveLink(const std::string& linkPath, const std::string& target, const std::string& args) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  link->SetPath(toWide(target).c_str());
  link->SetArguments(toWide(args).c_str());
  IPersistFile* file = nullptr;
  bool ok = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
  if (ok) {
    ok = SUCCEEDED(file->Save(toWide(linkPath).c_str(), TRUE));
    file->Release();
  }
  link->Release();
  return ok;
}

TEST(ShellLinksOfTheSystem, TheTargetReadsTheSameThroughTheSystemAndThePortableReader) {
  // saveLink and shortcutTarget create their COM objects on this thread, so this comes first and
  // CoUninitialize last.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::string root = testutil::freshDir("links");
  // The folder name holds a non-ASCII letter (UTF-8 C3 A4), so both readers have to carry more
  // than ASCII through to the target.
  const std::string game = copyStandin(joinPath(root, "Sp\xC3\xA4te Spiele"), "Nachtflug.exe");
  const std::string link = joinPath(root, "Nachtflug.lnk");
  ASSERT_TRUE(saveLink(link, game, "-novid \"a b\""));
  // Both sides are lowered because the path may come back with letters in another case than it was
  // saved with.
  EXPECT_EQ(lowerName(shortcutTarget(link)), lowerName(game));
  EXPECT_EQ(exeNameFor(link), "Nachtflug.exe");
  const auto portable = shellLinkTarget(readTextFile(link));
  ASSERT_TRUE(portable.has_value());
  EXPECT_EQ(lowerName(*portable), lowerName(game));
  // With an error code, a failed cleanup does not throw and CoUninitialize is still reached.
  std::error_code ec;
  std::filesystem::remove_all(fsPath(root), ec);
  CoUninitialize();
}

}  // namespace

}  // namespace vxshell
