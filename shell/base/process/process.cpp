/*
 * Splits a command line into arguments and, the other way, quotes one argument for a Windows
 * command line, each in a single pass without shared state.
 */
#include "base/process/process.h"

namespace vxshell {

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      quoted = !quoted;
      // Set by the quote itself, so "" still yields an empty argument.
      inArg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      q.append(backslashes + 1, '\\');  // the backslashes before it are doubled, the quote escaped
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    q += c;
  }
  q.append(backslashes, '\\');
  q += '"';
  return q;
}

}  // namespace vxshell
