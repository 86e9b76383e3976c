// The shortcut readers on shell links built byte by byte (the forms that the
// system and Wine write) and on desktop entries, truncated and bent.
#include "games/launch/shortcut.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vxshell {

namespace {

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, matching the order in which the reader's u32 joins two u16 values.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
std::string utf16z(const std::u16string& text) {
  std::string s;
  for (char16_t c : text) put16(s, c);
  put16(s, 0);
  return s;
}

// The defaults make the smallest link with a target. A test changes only the parts it is about,
// but must set flags 0x20 and 0x200 itself, or the arguments and the environment target are not
// written.
struct LinkParts {
  std::uint32_t flags = 0x2 | 0x80;  // link info, Unicode strings
  std::string idList;                // raw item bytes
  std::string ansiBase = "C:\\Games\\Moonrise\\Moonrise.exe", ansiSuffix;
  std::u16string wideBase, wideSuffix;  // empty: no Unicode offsets
  std::u16string arguments;             // with flag 0x20
  std::u16string envTarget;             // with flag 0x200
};

// Fills the first 24 bytes (size, class id, flags) and pads with zeros up to 0x4C, where the
// sections begin.
std::string header(std::uint32_t flags) {
  std::string h;
  put32(h, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  h.append(reinterpret_cast<const char*>(clsid), 16);
  put32(h, flags);
  h.resize(0x4C, '\0');
  return h;
}

// Writes the sections in the order shellLinkTarget walks them; another order would make the reader
// take one section for another. The item list sets its own flag.
std::string buildLink(const LinkParts& p) {
  std::string s = header(p.flags | (p.idList.empty() ? 0 : 0x1));
  if (!p.idList.empty()) {
    put16(s, static_cast<std::uint32_t>(p.idList.size()));
    s += p.idList;
  }
  if (p.flags & 0x2) {
    // The Unicode base alone decides on the long header; a Unicode suffix without a base is not
    // written.
    const bool wide = !p.wideBase.empty();
    const std::uint32_t headerSize = wide ? 0x24 : 0x1C;
    std::string volume;
    // Four 32-bit fields and one NUL make 17 bytes, the 0x11 stored as the block's own size.
    put32(volume, 0x11);
    put32(volume, 3);
    put32(volume, 0);
    put32(volume, 0x10);
    volume += '\0';
    const std::string base = p.ansiBase + std::string(1, '\0'), suffix = p.ansiSuffix + std::string(1, '\0');
    const std::string wbase = utf16z(p.wideBase), wsuffix = utf16z(p.wideSuffix);
    // Offsets from the start of the link info, each the end of the part before. With the defaults:
    // volume at 28, base at 28 + 17 = 45, suffix at 45 + 31 = 76, total 77.
    const std::uint32_t volumeAt = headerSize, baseAt = volumeAt + static_cast<std::uint32_t>(volume.size()),
                        suffixAt = baseAt + static_cast<std::uint32_t>(base.size()),
                        wbaseAt = suffixAt + static_cast<std::uint32_t>(suffix.size()),
                        wsuffixAt = wbaseAt + static_cast<std::uint32_t>(wbase.size());
    const std::uint32_t total = wide ? wsuffixAt + static_cast<std::uint32_t>(wsuffix.size()) : wbaseAt;
    put32(s, total);
    put32(s, headerSize);
    // The flag for a local base path, without which linkInfoTarget returns nothing.
    put32(s, 1);
    put32(s, volumeAt);
    put32(s, baseAt);
    put32(s, 0);
    put32(s, suffixAt);
    if (wide) {
      put32(s, wbaseAt);
      put32(s, wsuffixAt);
    }
    s += volume + base + suffix;
    if (wide) s += wbase + wsuffix;
  }
  if (p.flags & 0x20) {
    put16(s, static_cast<std::uint32_t>(p.arguments.size()));
    for (char16_t c : p.arguments) put16(s, c);
  }
  if (p.flags & 0x200) {
    std::string block;
    put32(block, 8 + 260 + 520);
    put32(block, 0xA0000001);
    block += std::string(260, '\0');
    std::string wide = utf16z(p.envTarget);
    // Pads to the fixed field width, so the block has exactly the 788 bytes it declares.
    wide.resize(520, '\0');
    block += wide;
    s += block;
    put32(s, 0);  // terminal block
  }
  return s;
}

TEST(ShellLinkReader, TargetsOfTheLinkForms) {
  LinkParts ansi;
  // The "-" stands for a missing target, so that case fails as an ordinary comparison.
  EXPECT_EQ(shellLinkTarget(buildLink(ansi)).value_or("-"), "C:\\Games\\Moonrise\\Moonrise.exe");

  LinkParts split;
  split.ansiBase = "\\\\server\\share\\";
  // The base already ends in a backslash: the reader joins the halves without adding a separator.
  split.ansiSuffix = "Game\\Run.exe";
  EXPECT_EQ(shellLinkTarget(buildLink(split)).value_or("-"), "\\\\server\\share\\Game\\Run.exe");

  // The Unicode forms win over the single-byte ones.
  LinkParts wide;
  // The question mark would show up in the result if the single-byte form were used.
  wide.ansiBase = "C:\\Spiele\\M?nchen\\Game.exe";
  wide.wideBase = u"C:\\Spiele\\M\u00FCnchen\\Game.exe";
  EXPECT_EQ(shellLinkTarget(buildLink(wide)).value_or("-"), "C:\\Spiele\\M\xC3\xBCnchen\\Game.exe");

  // An item list before the link info, arguments after it.
  LinkParts withList = ansi;
  // 4 + 16 + 2 = 22 bytes, all of which the reader must skip to find the link info.
  withList.idList = std::string("\x14\x00\x1F\x50", 4) + std::string(16, '\x11') + std::string(2, '\0');
  withList.flags |= 0x20;
  withList.arguments = u"-novid \"a b\"";
  EXPECT_EQ(shellLinkTarget(buildLink(withList)).value_or("-"), "C:\\Games\\Moonrise\\Moonrise.exe");

  // No link info: the environment block's target.
  LinkParts env;
  // Without 0x2 the default base path is left out. The arguments lie before the block, so a wrong
  // skip over them would miss it.
  env.flags = 0x80 | 0x20 | 0x200;
  env.arguments = u"-x";
  // The variable comes back unexpanded; the reader only returns the stored text.
  env.envTarget = u"%ProgramFiles%\\Game\\Game.exe";
  EXPECT_EQ(shellLinkTarget(buildLink(env)).value_or("-"), "%ProgramFiles%\\Game\\Game.exe");

  // Neither: no target.
  LinkParts none;
  none.flags = 0x80;
  EXPECT_FALSE(shellLinkTarget(buildLink(none)));
}

TEST(ShellLinkReader, CutAndBentLinksGiveNothingOrTheTargetAndNeverReadOutside) {
  const std::string good = buildLink(LinkParts{});
  EXPECT_FALSE(shellLinkTarget(""));
  EXPECT_FALSE(shellLinkTarget(std::string(0x4C, '\0')));
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    const auto t = shellLinkTarget(cut);
    if (t) {
      EXPECT_EQ(*t, "C:\\Games\\Moonrise\\Moonrise.exe") << n;
    }
  }
  // Sizes and offsets that point past the end, one field at a time.
  for (std::size_t at = 0x4C; at + 4 <= good.size() && at < 0x4C + 0x24; at += 4) {
    std::string bent = good;
    // The four bytes read as 0x7FFFFFFF in little-endian order, far past the end of the link. The
    // result is not checked, only that the call returns.
    bent[at] = '\xFF';
    bent[at + 1] = '\xFF';
    bent[at + 2] = '\xFF';
    bent[at + 3] = '\x7F';
    (void)shellLinkTarget(bent);
  }
  std::string noNul = good;
  // The empty suffix is just its NUL, so the second byte removed is the NUL of the base. The
  // declared size now passes the end and the link info is refused.
  noNul.resize(good.size() - 2);  // the suffix loses its end
  (void)shellLinkTarget(noNul);
}

TEST(DesktopEntryReader, ExecValuesAndGroups) {
  // The groups before and after carry an Exec of their own that must not win. The file text holds
  // two backslashes before the s: unescaping leaves one, and the quoted part keeps it because s is
  // not escapable there.
  const auto e = parseDesktopEntry(
      "# comment\n[Other]\nExec=wrong\n[Desktop Entry]\nType=Application\nName=Moonrise\n"
      "Exec=env WINEPREFIX=/p \"/home/p/My Games/moon\\\\s\" --fast %U\nPath=/home/p/My\\sGames\n[Desktop Action x]\nExec=late\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "Application");
  EXPECT_EQ(e->path, "/home/p/My Games");
  const auto args = desktopExecArguments(e->exec);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"env", "WINEPREFIX=/p", "/home/p/My Games/moon\\s", "--fast"}));
  // A key outside any group does not count, and without the group header there is no entry at all.
  EXPECT_FALSE(parseDesktopEntry("Exec=x\n"));
  const struct {
    const char* exec;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"steam steam://rungameid/440", {"steam", "steam://rungameid/440"}, true},
      {"\"a \\\"b\\\" c\" 100%%", {"a \"b\" c", "100%"}, true},
      {"\"\" x %f", {"", "x"}, true},
      {"game \"open", {}, false},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    const auto a = desktopExecArguments(c.exec);
    EXPECT_EQ(a.has_value(), c.ok) << c.exec;
    // Arguments are compared only where a result is expected; for an open quote the missing value
    // is the whole check.
    if (a && c.ok) {
      EXPECT_EQ(*a, c.args) << c.exec;
    }
  }
}

}  // namespace

}  // namespace vxshell
