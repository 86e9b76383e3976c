/*
 * Picks the file that starts a game by collecting candidates and scoring them. findExecutables
 * walks the folder tree and drops excluded names; mainExecutableOf then compares each file name
 * with the title through titleKey, adds a bonus for a match to the size in bytes, and returns the
 * best path. A listing that breaks midway ends the whole choice with a ListingError, so no answer
 * rests on a partial list.
 */
#include "games/stores/mainexe.h"

#include <regex>
#include <system_error>

#include "games/stores/gameroots.h"

namespace vxshell {

namespace fs = std::filesystem;

namespace {

// Both are searched anywhere in the name; their anchors and word boundaries
// make them act on whole words.
const std::regex& folderExclude() {
  // "Support Files" is excluded because a word ends after "support"; "Supporters" is not.
  static const std::regex re(
      R"(^(redist|_commonredist|directx|support|crash|logs|__installer|temp|bin32|appdata|prerequisites)\b)",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return re;
}

const std::regex& exeExclude() {
  // The lookahead spares a launcher name that has "game" after it, so "launcher-game.exe" stays
  // while "Launcher.exe" goes. "GameLauncher.exe" stays too, as no word begins at "Launcher".
  static const std::regex re(
      R"(\b(setup|install\w*|uninst|redist|vcredist|dotnet|dxsetup|directx|crash|report|handler|helper|register|physx|oalinst|vc_redist|launcher(?!.*game)|creativeengine|anticheat|easyanticheat|battleye|beservice|touchup|cleanup|activation)\b)",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return re;
}

// The uninstallers that installer tools leave beside a game: unins000.exe,
// uninstall.exe, Uninstaller.exe, game_uninst.exe and the like. The word list
// above misses most of them ("uninst" needs a word boundary right after it).
const std::regex& uninstallerName() {
  static const std::regex re(R"(uninstall|(^|[\W_])unins)",
                             std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return re;
}

bool endsWithExe(const std::string& name) {
  // A file called just ".exe" has no stem and is refused. Setting bit 0x20 below makes the
  // comparison ignore ASCII case.
  if (name.size() <= 4) return false;
  const std::string_view ext(name.data() + name.size() - 4, 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

}  // namespace

std::string titleKey(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  // Bytes above 0x7F fall out, so a title without ASCII letters or digits gives an empty key.
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(static_cast<char>(c));
  }
  return key;
}

bool isExcludedFolderName(const std::string& name) { return std::regex_search(name, folderExclude()); }

bool isExcludedExeName(const std::string& name) {
  return std::regex_search(name, exeExclude()) || std::regex_search(name, uninstallerName());
}

void findExecutables(const fs::path& folder, int depth, std::vector<ExeCandidate>& out) {
  // The recursion stops itself below depth 2; this check covers a caller that starts deeper.
  if (depth > 2) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // cannot be opened: nothing
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    // The listing's own file type where it has one; links are followed.
    std::error_code sec;
    if (entry.is_regular_file(sec)) {
      const std::string name = scanText(entry.path().filename());
      const bool exe = endsWithExe(name);
      if ((exe || isNativeExecutable(entry)) && !isExcludedExeName(name)) {
        std::error_code zec;
        const std::uintmax_t size = entry.file_size(zec);
        // An unreadable size becomes 0, which keeps the file in the running by its name.
        out.push_back(ExeCandidate{name, entry.path(), zec ? 0 : static_cast<std::uint64_t>(size), !exe});
      }
    } else if (depth < 2 && entry.is_directory(sec)) {
      if (!isExcludedFolderName(scanText(entry.path().filename()))) findExecutables(entry.path(), depth + 1, out);
    }
    it.increment(ec);
    // A failed increment turns the iterator into the end iterator, so without the throw a broken
    // listing would look complete.
    if (ec) throw ListingError("Ordner " + scanText(folder) + ": " + ec.message());
  }
}

std::string mainExecutableOf(const std::string& folder, const std::string& title) {
  const fs::path dir = scanPath(folder);
  std::vector<ExeCandidate> candidates;
  findExecutables(dir, 0, candidates);
  if (candidates.empty()) return std::string();
  std::string text = title;
  // "Games/Moonrise/" has an empty last component; the loop steps up to "Games/Moonrise" so that
  // the title becomes "Moonrise".
  if (text.empty()) {
    fs::path last = dir;
    while (!last.empty() && last.filename().empty() && last.has_relative_path()) last = last.parent_path();
    text = scanText(last.filename());
  }
  const std::string key = titleKey(text);
  // Starts below zero so that a candidate of size 0 can still be chosen; with a non-empty list,
  // `chosen` is therefore set after the loop.
  double best = -1.0;
  const ExeCandidate* chosen = nullptr;
  for (const ExeCandidate& c : candidates) {
    // A native name keeps its dots: "server.x86_64" gives the key "serverx8664", while "Run.exe"
    // gives "run".
    const std::string stem =
        c.native ? c.name : (c.name.size() >= 5 ? c.name.substr(0, c.name.size() - 4) : c.name);
    const std::string stemKey = titleKey(stem);
    double score = static_cast<double>(c.size);
    // For the title "Star Pilot", a 1 MB "starpilot2.exe" contains the key and scores
    // 1,001,048,576, ahead of a 30 MB "engine.exe" with 31,457,280. Two empty keys count as equal
    // here; the branch below demands non-empty ones because an empty string is found in every
    // string.
    if (stemKey == key) {
      score += 1e12;
    } else if (!stemKey.empty() && !key.empty() &&
               (stemKey.find(key) != std::string::npos || key.find(stemKey) != std::string::npos)) {
      score += 1e9;
    }
    // Strictly greater, so the first collected candidate wins a tie.
    if (score > best) {
      best = score;
      chosen = &c;
    }
  }
  return platformSeparators(scanText(chosen->path));
}

}  // namespace vxshell
