// Native games on Linux: an ELF file with an execute bit is a candidate,
// matched by its whole name.
#include "games/stores/mainexe.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {

void make(const std::string& path, const char* head, std::uint64_t size, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(head, f);
  std::fclose(f);
  fs::resize_file(path, size);
  ::chmod(path.c_str(), mode);
}

TEST(MainExecutableLinux, ElfFilesWithAnExecuteBitAreCandidates) {
  const std::string root = testutil::freshDir("mainexe-elf");
  const std::uint64_t MB = 1024 * 1024;
  make(root + "/moonrise", "\x7f" "ELF\x02", MB, 0755);           // native, exact title
  make(root + "/Big.exe", "MZ", 20 * MB, 0644);                     // a Windows build beside it
  make(root + "/script.sh", "#!/bin/sh\n", 90 * MB, 0755);          // executable, no ELF
  make(root + "/libhuge.so", "\x7f" "ELF\x02", 90 * MB, 0644);      // ELF without an execute bit
  make(root + "/uninstall", "\x7f" "ELF\x02", 90 * MB, 0755);       // never an uninstaller
  make(root + "/crash-reporter", "\x7f" "ELF\x02", 90 * MB, 0755);  // the word list holds for native names
  EXPECT_EQ(mainExecutableOf(root, "Moonrise"), root + "/moonrise");
  // Without a name match the larger file wins, whichever kind it is.
  EXPECT_EQ(mainExecutableOf(root, "Zzz"), root + "/Big.exe");
  make(root + "/server.x86_64", "\x7f" "ELF\x02", 30 * MB, 0700);
  EXPECT_EQ(mainExecutableOf(root, "Zzz"), root + "/server.x86_64");
  fs::remove_all(root);
}

}  // namespace

}  // namespace vxshell
