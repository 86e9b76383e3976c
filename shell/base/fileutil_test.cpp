/*
 * Tests the text conversions, file writes, folder lookup and path rules against the real file
 * system of the platform. Tests on FileUtilTest work below the root of their IsolatedFolders
 * member and read its log to see what writeFile reported. CLocale adds a switch to the C locale
 * around a test and puts the old locales back afterwards. Expectations that differ between Windows
 * and Linux are chosen by _WIN32.
 */
#include "base/fileutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vxshell {

namespace fs = std::filesystem;

namespace {

fs::path P(const std::string& s) { return utf8Path(s); }

// Searches subfolders as well, so a temporary file left beside any target below dir is found.
bool hasNeuFile(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(P(dir)))
    if (e.path().extension() == L".neu") return true;
  return false;
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64Encode(std::string_view(in)), out) << in;
  // These bytes split into 62, 63, 60 and 0, which covers the two symbols "+" and "/" and a zero
  // byte inside binary input.
  const unsigned char bin[] = {0xFB, 0xFF, 0x00};
  EXPECT_EQ(base64Encode(bin, 3), "+/8A");
}

TEST(Utf, ConversionsReplaceMalformedInput) {
  EXPECT_EQ(toWide(""), L"");
  EXPECT_EQ(toUtf8(L""), "");
  const std::string valid = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a ä € 😀 z
  EXPECT_EQ(toUtf8(toWide(valid)), valid);
  // The "(" must survive: it cannot continue C3, so only the lead byte is replaced.
  EXPECT_EQ(toWide("\xC3("), std::wstring(L"\xFFFD("));
  EXPECT_EQ(toWide("\xFF"), std::wstring(L"\xFFFD"));
  EXPECT_EQ(toUtf8(toWide("x\xE2\x82")), "x\xEF\xBF\xBD");  // truncated sequence at the end
  // Only the first replacement is compared. A0 is refused after ED, and the two bytes left over
  // are then decoded on their own, so more replacements follow.
  EXPECT_EQ(toUtf8(toWide("\xED\xA0\x80")).substr(0, 3), "\xEF\xBF\xBD");  // encoded surrogate
}

TEST(Utf8Prefix, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {std::string(30, 'a'), 24, std::string(24, 'a')},
      {"kurz", 24, "kurz"},
      {"", 24, ""},
      // 23 ASCII bytes, then "ä" (2 bytes) across the limit: left out whole.
      {std::string(23, 'x') + "\xC3\xA4", 24, std::string(23, 'x')},
      // 22 bytes, then "ä" ending exactly at byte 24: kept.
      {std::string(22, 'x') + "\xC3\xA4yz", 24, std::string(22, 'x') + "\xC3\xA4"},
      // A 4-byte character (U+1F3AE) cut after each of its bytes.
      {"ab\xF0\x9F\x8E\xAE", 3, "ab"},
      {"ab\xF0\x9F\x8E\xAE", 5, "ab"},
      {"ab\xF0\x9F\x8E\xAE", 6, "ab\xF0\x9F\x8E\xAE"},
      {"\xE2\x82\xAC", 2, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.text, c.max), c.want) << c.text << " / " << c.max;
}

class FileUtilTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this member is constructed and
  // destroyed around every one of them.
  testutil::IsolatedFolders folders{"fileutil"};
};

TEST_F(FileUtilTest, Sha256OfKnownContent) {
  const std::string abc = joinPath(folders.root, "abc.txt");
  const std::string empty = joinPath(folders.root, "empty.txt");
  ASSERT_TRUE(writeFile(abc, "abc"));
  ASSERT_TRUE(writeFile(empty, ""));
  EXPECT_EQ(fileSha256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fileSha256Hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file gives an empty string, which cannot be mistaken for the digest of an empty file
  // above.
  EXPECT_EQ(fileSha256Hex(joinPath(folders.root, "missing")), "");
  // Larger than one read block.
  const std::string big = joinPath(folders.root, "big.bin");
  // On Linux a block is 65536 bytes, so 200000 bytes take three full blocks and a rest of 3392.
  ASSERT_TRUE(writeFile(big, std::string(200000, 'a')));
  EXPECT_EQ(fileSha256Hex(big).size(), 64u);
}

TEST_F(FileUtilTest, DataUrlLimits) {
  const std::string seven = joinPath(folders.root, "seven.png");
  const std::string eight = joinPath(folders.root, "eight.png");
  ASSERT_TRUE(writeFile(seven, "1234567"));
  ASSERT_TRUE(writeFile(eight, "12345678"));
  EXPECT_EQ(fileDataUrl(seven), "");
  EXPECT_EQ(fileDataUrl(""), "");
  EXPECT_EQ(fileDataUrl(joinPath(folders.root, "none.png")), "");
  EXPECT_EQ(fileDataUrl(eight), "data:image/png;base64,MTIzNDU2Nzg=");
  // Eight bytes make three groups, the last one padded: (8 + 2) / 3 * 4 = 12 characters.
  EXPECT_EQ(fileDataUrl(eight).size(), std::string("data:image/png;base64,").size() + 12);
}

TEST_F(FileUtilTest, WriteRefusesRelativePaths) {
  const fs::path cwd = fs::current_path();
  // With the root as current directory, a relative write that was wrongly accepted would land
  // where the checks below look for it.
  fs::current_path(P(folders.root));
#ifdef _WIN32
  // "C:foo" is relative to the current folder of drive C, and the rooted and network forms have no
  // drive letter; the path rule asks for a drive and a separator.
  const char* refused[] = {"rel.txt", "C:", "C:foo", "\\rooted.txt", "\\\\server\\share\\x.txt", ""};
#else
  const char* refused[] = {"rel.txt", "./rel2.txt", "", "/"};
#endif
  for (const char* p : refused) {
    EXPECT_FALSE(writeFile(p, "x")) << p;
  }
  // The current directory belongs to the whole process, so it is put back before the checks that
  // follow.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(P(joinPath(folders.root, "rel.txt"))));
  EXPECT_FALSE(fs::exists(P(joinPath(folders.root, "rel.txt.neu"))));
  EXPECT_FALSE(fs::exists(P(joinPath(folders.root, "foo"))));
  const std::string log = folders.log();
  // The line break in the pattern pins the end of the entry: the path must be logged exactly as it
  // was given.
  EXPECT_NE(log.find("  writeFile ABGELEHNT (kein absoluter Pfad): rel.txt\n"), std::string::npos) << log;
}

TEST_F(FileUtilTest, WriteCreatesFoldersAndKeepsBytes) {
  const std::string target = joinPath(joinPath(joinPath(folders.root, "a"), "b"), "c.bin");
  // The explicit length keeps the NUL and the text after it: 5 + 2 + 5 + 1 + 4 = 17 bytes. Built
  // from the literal alone, the string would end at "line2".
  const std::string content("line1\r\nline2\0tail", 17);
  ASSERT_TRUE(writeFile(target, content));
  EXPECT_EQ(readTextFile(target), content);
  // The second write is shorter than the first, so old bytes left behind the new end would show.
  ASSERT_TRUE(writeFile(target, "second"));
  EXPECT_EQ(readTextFile(target), "second");
  EXPECT_FALSE(hasNeuFile(folders.root));
  EXPECT_EQ(readTextFile(joinPath(folders.root, "missing")), "");
}

TEST_F(FileUtilTest, FailedRenameKeepsTargetAndRemovesTemporary) {
  // A non-empty folder under the target name cannot be replaced by a file.
  const std::string target = joinPath(folders.root, "taken");
  // The parent exists and the temporary file can be written, so the failure comes at the rename,
  // the stage that the log must name.
  fs::create_directories(P(joinPath(target, "inner")));
  EXPECT_FALSE(writeFile(target, "new"));
  EXPECT_TRUE(dirExists(target));
  EXPECT_FALSE(fs::exists(P(target + ".neu")));
  EXPECT_NE(folders.log().find("writeFile FEHLGESCHLAGEN (move) err="), std::string::npos);
}

TEST_F(FileUtilTest, ConcurrentWritersLeaveOneWholeVersion) {
  const std::string target = joinPath(folders.root, "shared.txt");
  // 320 writes in all, each replacing the same target through the same temporary name.
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = readTextFile(target);
      // Empty here means that no writer has finished yet or that the file could not be opened at
      // this moment; neither is a torn read.
      if (s.empty()) continue;
      // A version is 100000 copies of one letter. A wrong length, or a letter that differs from
      // the first, shows a partial or mixed file.
      if (s.size() != 100000 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other
    // variables outlive the threads and are shared by reference.
    writers.emplace_back([&, t] {
      const std::string content(100000, static_cast<char>('A' + t));
      for (int r = 0; r < kRounds; ++r)
        if (!writeFile(target, content)) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader keeps checking for as long as writes go
  // on.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  const std::string final = readTextFile(target);
  // Must be an ASSERT: final[0] below needs content to compare with.
  ASSERT_EQ(final.size(), 100000u);
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
  EXPECT_FALSE(hasNeuFile(folders.root));
}

TEST_F(FileUtilTest, FoldersFollowTheEnvironment) {
#ifdef _WIN32
  EXPECT_EQ(appDataDir(), folders.root + "\\varnix");
  testutil::setEnv("APPDATA", "");
  // Empty variable: the known folder of the system.
  EXPECT_FALSE(knownFolderPath("APPDATA", KnownFolder::RoamingAppData).empty());
  EXPECT_EQ(tempDir(), folders.temp);
#else
  EXPECT_EQ(appDataDir(), folders.root + "/varnix");
  // An empty variable counts as unset, so the lookup has to go on to HOME.
  testutil::setEnv("XDG_CONFIG_HOME", "");
  testutil::setEnv("HOME", "/home/someone");
  EXPECT_EQ(appDataDir(), "/home/someone/.config/varnix");
  EXPECT_EQ(localAppDataDir().empty(), false);
  // The temporary folder is private to us.
  const std::string t = tempDir();
  EXPECT_EQ(t, folders.temp);
  struct stat st {};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without a runtime folder: our own 0700 folder under /tmp, never a shared name.
  testutil::unsetEnv("XDG_RUNTIME_DIR");
  const std::string expected = "/tmp/varnix-" + std::to_string(::getuid());
  // Noted before tempDir() can create the folder, so that the cleanup removes only what this test
  // made. rmdir would also refuse a folder with files in it.
  const bool existedBefore = ::stat(expected.c_str(), &st) == 0;
  const std::string fallback = tempDir();
  EXPECT_EQ(fallback, "/tmp/varnix-" + std::to_string(::getuid()));
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  if (!existedBefore) ::rmdir(fallback.c_str());  // leave /tmp as it was
#endif
}

// The C locale of a run without GUI (nothing called setlocale), both the C
// library's and the C++ global one, for the time of a test.
class CLocale : public FileUtilTest {
 protected:
  void SetUp() override {
    // Copied into a string at once, since a later setlocale call may overwrite the buffer that the
    // pointer refers to.
    if (const char* now = std::setlocale(LC_ALL, nullptr)) saved_ = now;
    std::setlocale(LC_ALL, "C");
    // std::locale::global returns the locale it replaces, which TearDown needs.
    savedGlobal_ = std::locale::global(std::locale::classic());
  }
  void TearDown() override {
    // The C++ locale goes back first: installing a named one also calls setlocale, which would
    // undo a C locale restored before it.
    std::locale::global(savedGlobal_);
    std::setlocale(LC_ALL, saved_.c_str());
  }

 private:
  std::string saved_ = "C";
  std::locale savedGlobal_;
};

TEST_F(CLocale, Utf8PathsKeepEveryByte) {
  // The first literal is split because "b" and "e" are hex digits and would otherwise be read as
  // part of the \x9C escape.
  const std::string names[] = {"\xC3\x9C" "ber", "Caf\xC3\xA9 \xE2\x82\xAC", "\xF0\x9F\x8E\xAE", "plain"};
  for (const std::string& name : names) {
    // The conversion to a path and back must not depend on the locale, which in "C" cannot express
    // these names.
    EXPECT_EQ(pathUtf8(utf8Path(name)), name);
    const std::string folder = joinPath(joinPath(folders.root, "Spiele"), name);
    const std::string file = joinPath(folder, name + ".exe");
    std::error_code ec;
    ASSERT_TRUE(fs::create_directories(utf8Path(folder), ec)) << name << ": " << ec.message();
    std::ofstream(utf8Path(file), std::ios::binary) << "MZ";
    EXPECT_EQ(readTextFile(file), "MZ") << name;
    std::vector<std::string> found;
    // The error_code forms do not throw. An error ends the loop, and the comparison below then
    // fails on the incomplete list.
    for (fs::directory_iterator it(utf8Path(folder), ec), end; !ec && it != end; it.increment(ec))
      found.push_back(pathUtf8(it->path().filename()));
    // Comparing the whole list also shows that the file was created once, under exactly this name
    // and no altered one.
    EXPECT_EQ(found, std::vector<std::string>{name + ".exe"});
    EXPECT_EQ(pathUtf8(utf8Path(file).parent_path().filename()), name);
  }
}

TEST(PathRules, AbsolutePathsOfThePlatform) {
#ifdef _WIN32
  // "C:\\" has a drive and a separator but only 3 characters; it names the root of a drive, not a
  // file, as "/" does on Linux.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\a", true}, {"d:/x/y", true}, {"C:\\", false}, {"C:foo", false}, {"C:", false},
      {"\\\\srv\\share\\f", false}, {"\\f.txt", false}, {"rel\\f", false}, {"1:\\x", false},
  };
#else
  const std::pair<const char*, bool> cases[] = {
      {"/a", true}, {"/home/u/f.txt", true}, {"/", false}, {"rel", false}, {"./x", false}, {"", false},
  };
#endif
  for (auto [path, absolute] : cases) EXPECT_EQ(isAbsolutePath(path), absolute) << path;
  EXPECT_EQ(joinPath("a", "b"), std::string("a") + kPathSeparator + "b");
  // A separator already at the end of the first part must not be doubled.
  EXPECT_EQ(joinPath(std::string("a") + kPathSeparator, "b"), std::string("a") + kPathSeparator + "b");
}

}  // namespace vxshell
