// The entries of the source list: the monitor labels, the capture program's
// window lines as the shell reads them, and the title lengths of the
// window-list fingerprint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/sources/sources.h"

namespace vxshell {

using nlohmann::json;

namespace {

json screen(int position, const std::string& label) {
  return {{"value", "screen:" + std::to_string(position)}, {"label", label}, {"icon", ""}, {"kind", "screen"}};
}

json window(const std::string& handle, const std::string& title, const std::string& icon = "") {
  return {{"value", "window:" + handle}, {"label", title}, {"icon", icon}, {"kind", "window"}};
}

json windowsOf(const std::string& output) {
  json list = json::array();
  appendWindowSources(output, list);
  return list;
}

}  // namespace

TEST(CaptureSources, MonitorEntries) {
  // Two monitors, the second one primary, and one whose size query failed.
  EXPECT_EQ(monitorSource(0, 1920, 1080, false), screen(0, "Bildschirm 1 – 1920×1080"));
  EXPECT_EQ(monitorSource(1, 2560, 1440, true), screen(1, "Bildschirm 2 – 2560×1440 · Haupt"));
  EXPECT_EQ(monitorSource(2, 0, 0, false), screen(2, "Bildschirm 3 – 0×0"));
  // The separators are U+2013, U+00D7 and U+00B7, each in UTF-8.
  EXPECT_EQ(monitorSource(0, 1, 2, true)["label"], "Bildschirm 1 \xE2\x80\x93 1\xC3\x97" "2 \xC2\xB7 Haupt");
}

TEST(CaptureSources, WindowLines) {
  const std::string icon = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const struct {
    const char* name;
    std::string output;
    json entries;
  } cases[] = {
      {"a title without icon", "1234\tNotepad\n", json::array({window("1234", "Notepad")})},
      {"CR LF", "1234\tNotepad\r\n", json::array({window("1234", "Notepad")})},
      {"several CRs", "1234\tNotepad\r\r\r\n", json::array({window("1234", "Notepad")})},
      {"last line without LF", "1234\tNotepad", json::array({window("1234", "Notepad")})},
      {"icon", "77\tEditor\t" + icon + "\r\n", json::array({window("77", "Editor", "data:image/png;base64," + icon)})},
      {"empty icon", "77\tEditor\t\n", json::array({window("77", "Editor")})},
      {"tab after the icon stays in it", "77\tEditor\tab\tcd\n", json::array({window("77", "Editor", "data:image/png;base64,ab\tcd")})},
      {"the shell's own window in any case", "1\tVARNIX\n2\tvarnix\n3\tVarNix\r\n", json::array()},
      {"titles that only begin with the product word", "4\tVarnix – Bibliothek\n5\tvarnix2\n6\t varnix\n",
       json::array({window("4", "Varnix – Bibliothek"), window("5", "varnix2"), window("6", " varnix")})},
      {"the desktop, exactly", "7\tProgram Manager\n8\tprogram manager\n", json::array({window("8", "program manager")})},
      {"no tab, empty handle or title", "kein tab\n\tOhne Nummer\n9\t\n10\t\tnur Icon\n\n\r\n", json::array()},
      {"nothing", "", json::array()},
      {"order kept, bad lines between", "30\tC\r\nmüll\n10\tA\n20\tB",
       json::array({window("30", "C"), window("10", "A"), window("20", "B")})},
      // Titles are taken as bytes; the page's text writer replaces what is not UTF-8.
      {"bytes kept as printed", "11\tGr\xFC\xDF" "e\n", json::array({window("11", "Gr\xFC\xDF" "e")})},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsOf(c.output), c.entries) << c.name;

  // Windows follow what is already in the list.
  json list = json::array({monitorSource(0, 1920, 1080, true)});
  appendWindowSources("5\tSpiel\n", list);
  EXPECT_EQ(list, json::array({screen(0, "Bildschirm 1 – 1920×1080 · Haupt"), window("5", "Spiel")}));
}

TEST(CaptureSources, TitleLengthInUtf16Units) {
  const struct {
    std::string utf8;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"Notepad", 7},
      {"Größe", 5},         // two-byte sequences
      {"Bildschirm – 1", 14},  // a three-byte sequence
      {"Spiel \xF0\x9F\x8E\xAE", 8},  // U+1F3AE: a surrogate pair
      {"\xFF\xFE", 2},               // bytes that begin nothing: one unit each
      {"a\xC3", 2},                  // a sequence cut off at the end
      {"\xC0\xAF", 2},               // an overlong form
      {"\xED\xA0\x80", 3},           // an encoded surrogate
      {"\xE2\x82" "A", 3},           // a sequence broken by ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(utf16Units(c.utf8), c.units) << c.utf8;
}

}  // namespace vxshell
