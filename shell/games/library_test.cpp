// The library file across a restart: this test program is the run after one
// that saved a broken text, so the process has no last good library yet.
#include <string>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/testing/testutil.h"
#include "games/games.h"
#include "host/channels.h"

namespace vxshell {

using nlohmann::json;

namespace {

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(LibraryFile, TheRescueCopyIsTheLastGoodLibraryAfterARestart) {
  testutil::IsolatedFolders folders("library");
  std::vector<ChannelRecord> records(gamesChannels().begin(), gamesChannels().end());
  ASSERT_TRUE(installChannels(records));
  const std::string games = joinPath(folders.data, "games.json");
  const std::string rescue = joinPath(folders.data, "games.json.vorher");

  json library = json::array();
  for (const char* name : {"Spiel \xC3\xA4", "Zwei", "Drei", "Vier \xE2\x84\xA2"})
    library.push_back({{"name", name}, {"path", std::string("C:\\Spiele\\") + name + ".exe"}, {"hdr", false}});

  // No library file yet: an empty library, whatever lies beside it.
  ASSERT_TRUE(writeFile(rescue, compact(library)));
  EXPECT_EQ(readLibraryGames(), json::array());
  EXPECT_EQ(folders.log().find("readLibraryGames"), std::string::npos);

  // The earlier run saved a broken text and kept the library beside it.
  ASSERT_TRUE(writeFile(games, "[{\"name\": kaputt"));
  EXPECT_EQ(readLibraryGames(), library);
  EXPECT_NE(folders.log().find("readLibraryGames: games.json nicht lesbar -> letzter guter Stand (4 Spiele)"),
            std::string::npos)
      << folders.log();

  // A shrinking save compares with that library and keeps it, byte for byte.
  const std::string one = "[ {\"name\":\"Zwei\"} ]\n";
  EXPECT_EQ(dispatchChannel("save-games", json::array({one})), true);
  EXPECT_EQ(readTextFile(games), one);
  EXPECT_EQ(readTextFile(rescue), compact(library));
  EXPECT_NE(folders.log().find("save-games: Bibliothek schrumpft 4 -> 1 - alter Stand in games.json.vorher gesichert"),
            std::string::npos);

  // A broken text over the good one-game library keeps that one.
  EXPECT_EQ(dispatchChannel("save-games", json::array({"nicht json"})), true);
  EXPECT_EQ(readTextFile(games), "nicht json");
  EXPECT_EQ(readTextFile(rescue), compact(json::parse(one)));
  EXPECT_EQ(readLibraryGames(), json::parse(one));
}

}  // namespace

}  // namespace vxshell
