// Deep links, the autostart entry and the URL protocol registration.
#include <gtest/gtest.h>

#include <vector>

#include "desktop/autostart.h"
#include "base/settings.h"
#include "base/testing/testutil.h"
#include "desktop/urlprotocol.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vxshell {

using nlohmann::json;

TEST(DeepLink, JoinCodesAndForwardHelp) {
  // A null code means the link must give none. Scheme and "join" match in any case, and the code
  // comes back in upper case. It ends at the first character that is not a letter or digit, so
  // "ab-12" gives "AB", while "-ab12" has nothing before the dash and gives no code.
  const std::pair<const char*, const char*> joins[] = {
      {"varnix://join/ab12", "AB12"},
      {"VARNIX://JOIN/ab12", "AB12"},
      {"Varnix://Join/ab12", "AB12"},
      {"varnix://join/ab12/extra?x=1", "AB12"},
      {"varnix://join/ab-12", "AB"},
      {"varnix://join/", nullptr},
      {"varnix://join/-ab12", nullptr},
      {"JOIN/ab12", nullptr},  // without the scheme nothing matches
      {" varnix://join/ab12", nullptr},
      {"varnix://joinab12", nullptr},
      {"", nullptr},
  };
  for (auto [link, code] : joins) {
    const auto got = deepLinkJoinCode(link);
    if (code) {
      ASSERT_TRUE(got.has_value()) << link;
      EXPECT_EQ(*got, code) << link;
    } else {
      EXPECT_FALSE(got.has_value()) << link;
    }
  }
  // This link is matched as a prefix, so a longer path or a query still counts. Unlike the join
  // link, it is case-sensitive.
  EXPECT_TRUE(isForwardHelpLink("varnix://forward-help"));
  EXPECT_TRUE(isForwardHelpLink("varnix://forward-help/now?x"));
  EXPECT_FALSE(isForwardHelpLink("varnix://forward-hel"));
  EXPECT_FALSE(isForwardHelpLink("VARNIX://forward-help"));
}

TEST(DesktopEntry, ExecQuoting) {
  EXPECT_EQ(desktopExecQuote("/opt/varnix/varnix-shell"), "\"/opt/varnix/varnix-shell\"");
  // The text is unescaped twice when a desktop entry is read, once as a string value and once as a
  // quoted argument. In the file $, ` and " therefore each carry two backslashes, and a single
  // backslash becomes four; the C++ literals here double these again.
  EXPECT_EQ(desktopExecQuote("/a b/$x`y\"z"), "\"/a b/\\\\$x\\\\`y\\\\\"z\"");
  EXPECT_EQ(desktopExecQuote("/a\\b"), "\"/a\\\\\\\\b\"");
  // A single % would start a field code such as %u in an Exec line, so it is doubled.
  EXPECT_EQ(desktopExecQuote("/100%/v"), "\"/100%%/v\"");
  // A line break would end the Exec line, so such a path is refused with an empty result, and the
  // whole entry built from it is empty too.
  EXPECT_EQ(desktopExecQuote("/a\nb"), "");
  EXPECT_EQ(autostartDesktopEntry("/a\nb", true), "");
  EXPECT_EQ(autostartCommand("C:\\P\\varnix-shell.exe", true), "\"C:\\P\\varnix-shell.exe\" --minimized");
  EXPECT_EQ(autostartCommand("C:\\P\\varnix-shell.exe", false), "\"C:\\P\\varnix-shell.exe\"");
}

TEST(MimeApps, DefaultReplacedOthersKept) {
  EXPECT_EQ(mimeappsWithDefault("", "h.desktop"), "[Default Applications]\nx-scheme-handler/varnix=h.desktop;\n");
  // The same key stands in two sections, and in the second with spaces around the equals sign.
  // Only the one under Default Applications may change, in its place, and it must be recognised
  // despite the spaces.
  const std::string before =
      "[Added Associations]\nx-scheme-handler/varnix=old.desktop;\n"
      "[Default Applications]\ntext/plain=ed.desktop\nx-scheme-handler/varnix = old.desktop;\n"
      "[Removed Associations]\nimage/png=x.desktop\n";
  EXPECT_EQ(mimeappsWithDefault(before, "h.desktop"),
            "[Added Associations]\nx-scheme-handler/varnix=old.desktop;\n"
            "[Default Applications]\ntext/plain=ed.desktop\nx-scheme-handler/varnix=h.desktop;\n"
            "[Removed Associations]\nimage/png=x.desktop\n");
  // The input has no final line break, so one has to be added before the new entry, or it would
  // run on from the text/plain value.
  EXPECT_EQ(mimeappsWithDefault("[Default Applications]\ntext/plain=ed.desktop", "h.desktop"),
            "[Default Applications]\ntext/plain=ed.desktop\nx-scheme-handler/varnix=h.desktop;\n");
}

class AutostartTest : public ::testing::Test {
 protected:
  testutil::IsolatedFolders folders{"autostart"};
  std::string exe = currentExecutablePath();
  void SetUp() override { resetSettingsStateForTests(); }
  void settings(const json& s) {
    ASSERT_TRUE(writeFile(settingsPath(), s.dump()));
    resetSettingsStateForTests();
  }
#ifdef _WIN32
  static constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The stored bytes of a value under the Run key; nullopt when absent.
  std::optional<std::string> runValue(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only asks for the size in bytes; the second one below
    // fills a string of that size.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      RegCloseKey(key);
      return std::nullopt;
    }
    std::string bytes(size, '\0');
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return bytes;
  }
  void setRunValue(const wchar_t* name, const std::wstring& v) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The registry takes the size in bytes and the stored text includes its closing zero, hence
    // one extra character and two bytes for each.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
    RegCloseKey(key);
  }
  // Gives the raw bytes as the registry holds them, closing zero included, so they can be compared
  // directly with runValue.
  static std::string utf16z(const std::string& s) {
    const std::wstring w = toWide(s);
    std::string out(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * 2);
    return out;
  }
#else
  // The scratch root takes the place of XDG_CONFIG_HOME, so the autostart folder lies directly
  // below it.
  std::string file() const { return joinPath(joinPath(folders.root, "autostart"), "varnix.desktop"); }
  std::string legacy(const char* n) const { return joinPath(joinPath(folders.root, "autostart"), n); }
#endif
};

TEST_F(AutostartTest, OnAndOffWithAndWithoutStartMinimized) {
  ASSERT_FALSE(exe.empty());
#ifdef _WIN32
  // Entries under the older names are planted first, so that their absence after setAutostart
  // proves they were removed.
  for (const wchar_t* n : {L"electron.app.Korvane", L"electron.app.Varnix", L"com.varnix.app"})
    setRunValue(n, L"old");
  settings({{"autostart", true}});  // "startMinimized" absent: true
  setAutostart();
  EXPECT_EQ(runValue(L"Varnix"), utf16z("\"" + exe + "\" --minimized"));
  for (const wchar_t* n : {L"electron.app.Korvane", L"electron.app.Varnix", L"com.varnix.app"})
    EXPECT_FALSE(runValue(n).has_value());
  settings({{"autostart", true}, {"startMinimized", false}});
  setAutostart();
  EXPECT_EQ(runValue(L"Varnix"), utf16z("\"" + exe + "\""));
  // With autostart off the value has to be gone altogether; startMinimized being on makes no
  // difference.
  settings({{"autostart", false}, {"startMinimized", true}});
  setAutostart();
  EXPECT_FALSE(runValue(L"Varnix").has_value());
  settings({{"autostart", "yes"}});  // mistyped: the default (off)
  setAutostart();
  EXPECT_FALSE(runValue(L"Varnix").has_value());
#else
  // The entries under older names must exist beforehand, or the check that they are gone would
  // pass without any removal.
  for (const char* n : {"electron.app.Korvane.desktop", "electron.app.Varnix.desktop", "com.varnix.app.desktop"})
    ASSERT_TRUE(writeFile(legacy(n), "[Desktop Entry]\n"));
  settings({{"autostart", true}});
  setAutostart();
  // The executable path goes between the quotes unescaped, so this expects a path without
  // characters that desktopExecQuote would change. The --minimized option follows outside the
  // quotes.
  const std::string head = "[Desktop Entry]\nType=Application\nName=Varnix\nExec=\"" + exe + "\"";
  const std::string tail = "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(readTextFile(file()), head + " --minimized" + tail);
  for (const char* n : {"electron.app.Korvane.desktop", "electron.app.Varnix.desktop", "com.varnix.app.desktop"})
    EXPECT_FALSE(fileExists(legacy(n))) << n;
  settings({{"autostart", true}, {"startMinimized", false}});
  setAutostart();
  EXPECT_EQ(readTextFile(file()), head + tail);
  settings({{"autostart", false}});
  setAutostart();
  EXPECT_FALSE(fileExists(file()));
  // XDG_CONFIG_HOME unset: ~/.config/autostart.
  const std::string home = joinPath(folders.root, "home");
  testutil::unsetEnv("XDG_CONFIG_HOME");
  testutil::setEnv("HOME", home);
  // Called directly with both flags on, so no settings file is involved and the place of the entry
  // depends only on the environment set above.
  autostart_os::apply(true, true);
  EXPECT_EQ(readTextFile(joinPath(home, ".config/autostart/varnix.desktop")), head + " --minimized" + tail);
#endif
}

#ifdef _WIN32
TEST(UrlProtocolRegistry, KeysUnderCurrentUser) {
  registerUrlProtocol();
  auto read = [](const wchar_t* path, const wchar_t* name) -> std::optional<std::wstring> {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    wchar_t buf[1024] = {};
    // Two bytes of the zeroed buffer are held back, so the text ends in a zero even if the stored
    // value has none.
    DWORD size = sizeof(buf) - 2, type = 0;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(buf);
  };
  EXPECT_EQ(read(L"Software\\Classes\\varnix", nullptr), L"URL:Varnix Protocol");
  // The value must exist although it is empty: Windows takes its presence as the mark of a URL
  // scheme. An absent value would come back as nullopt and fail here.
  EXPECT_EQ(read(L"Software\\Classes\\varnix", L"URL Protocol"), L"");
  // The quotes around %1 keep the link together as one argument.
  EXPECT_EQ(read(L"Software\\Classes\\varnix\\shell\\open\\command", nullptr),
            L"\"" + toWide(currentExecutablePath()) + L"\" \"%1\"");
}
#endif

}  // namespace vxshell
