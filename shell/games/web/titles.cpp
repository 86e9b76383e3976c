#include "games/web/titles.h"

#include <array>
#include <cstddef>

#include "games/stores/mainexe.h"

namespace vxshell {

namespace {

// Blank, tab, line feed, vertical tab, form feed and carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when text[0, end) ends with word (ASCII letters, any case).
bool endsWithWord(std::string_view text, std::size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lowerAscii(text[end - word.size() + i]) != word[i]) return false;
  }
  return true;
}

// Start of the run of spaces that ends at `end` (== end when there is none).
std::size_t spaceRunStart(std::string_view text, std::size_t end) {
  while (end > 0 && isSpace(text[end - 1])) --end;
  return end;
}

// Where "\s+<one of words>\s+edition\s*$" begins in text (words empty: the
// bare "\s+edition\s*$"), or npos. The match begins at the first space of
// the run before the first word, as a leftmost search finds it.
template <std::size_t N>
std::size_t editionSuffix(std::string_view text, const std::array<std::string_view, N>& words) {
  std::size_t end = spaceRunStart(text, text.size());
  if (!endsWithWord(text, end, "edition")) return std::string_view::npos;
  end -= 7;
  std::size_t start = spaceRunStart(text, end);
  if (start == end) return std::string_view::npos;
  if constexpr (N == 0) {
    return start;
  } else {
    for (std::string_view word : words) {
      if (!endsWithWord(text, start, word)) continue;
      const std::size_t wordStart = start - word.size();
      const std::size_t runStart = spaceRunStart(text, wordStart);
      if (runStart != wordStart) return runStart;
    }
    return std::string_view::npos;
  }
}

constexpr std::array<std::string_view, 10> kEditionWords = {"deluxe",     "ultimate", "gold",     "goty",
                                                            "definitive", "complete", "standard", "premium",
                                                            "legendary",  "anniversary"};
constexpr std::array<std::string_view, 0> kNoWords = {};

}  // namespace

std::string normalizeTitle(std::string_view title) {
  // The three signs become blanks.
  std::string text;
  text.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    const std::string_view rest = title.substr(i);
    if (rest.starts_with("\xE2\x84\xA2")) {  // ™
      text.push_back(' ');
      i += 2;
    } else if (rest.starts_with("\xC2\xAE") || rest.starts_with("\xC2\xA9")) {  // ® ©
      text.push_back(' ');
      i += 1;
    } else {
      text.push_back(title[i]);
    }
  }
  // An edition suffix, then a bare trailing edition word.
  if (const std::size_t cut = editionSuffix(text, kEditionWords); cut != std::string_view::npos) text.resize(cut);
  if (const std::size_t cut = editionSuffix(text, kNoWords); cut != std::string_view::npos) text.resize(cut);
  // Runs of spaces become one blank; the ends are trimmed.
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (const char c : text) {
    if (isSpace(c)) {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !out.empty()) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

bool titlesMatch(std::string_view a, std::string_view b) {
  const std::string ka = titleKey(a);
  const std::string kb = titleKey(b);
  if (ka.empty() || kb.empty()) return false;
  if (ka == kb) return true;
  if (ka.size() < 4 || kb.size() < 4) return false;
  const std::string& shorter = ka.size() <= kb.size() ? ka : kb;
  const std::string& longer = ka.size() <= kb.size() ? kb : ka;
  if (longer.find(shorter) == std::string::npos) return false;
  return static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.7;
}

}  // namespace vxshell
