/*
 * Turns VDF text into a tree of keys that hold either a value or a block of children, and answers
 * lookups on it. The lexer hands out tokens and parseLevel calls itself for nested blocks; broken
 * text ends the reading, but the nodes gathered so far stay. Lookups compare keys without ASCII
 * case and take the first match. The node pointers they return lead into the caller's list, which
 * must outlive them.
 */
#include "games/stores/vdf.h"

#include <cstddef>

namespace vxshell {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Holds a view of the text, not a copy, so the text must outlive the lexer. The position only
// moves forward and does not pass the end.
struct Lexer {
  std::string_view s;
  std::size_t i = 0;

  enum class Kind { End, Open, Close, Text };
  struct Token {
    Kind kind = Kind::End;
    std::string text;
  };

  void skipBlankAndComments() {
    for (;;) {
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      return;
    }
  }

  // A bracketed condition such as [$WIN32] or [!$OSX], if one comes next.
  void skipCondition() {
    skipBlankAndComments();
    if (i < s.size() && s[i] == '[') {
      // A condition that is never closed takes the rest of the text with it.
      const std::size_t close = s.find(']', i);
      i = close == std::string_view::npos ? s.size() : close + 1;
    }
  }

  Token next() {
    skipBlankAndComments();
    Token t;
    if (i >= s.size()) return t;
    const char c = s[i];
    if (c == '{') {
      ++i;
      t.kind = Kind::Open;
      return t;
    }
    if (c == '}') {
      ++i;
      t.kind = Kind::Close;
      return t;
    }
    t.kind = Kind::Text;
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          // A backslash pairs only with a quote, another backslash, n or t. Before other
          // characters it stays as text, so both D:\Games and D:\\Games read as D:\Games.
          const char e = s[i + 1];
          if (e == '"' || e == '\\') {
            t.text.push_back(e);
            i += 2;
            continue;
          }
          if (e == 'n' || e == 't') {
            t.text.push_back(e == 'n' ? '\n' : '\t');
            i += 2;
            continue;
          }
        }
        t.text.push_back(s[i++]);
      }
      if (i >= s.size()) {  // unterminated: the text ends here
        t.kind = Kind::End;
        return t;
      }
      ++i;  // closing quote
      return t;
    }
    while (i < s.size() && !isSpace(s[i]) && s[i] != '"' && s[i] != '{' && s[i] != '}') t.text.push_back(s[i++]);
    // An unquoted word has at least one character, because blanks, quotes and braces were handled
    // above, so the lexer moves on with each word.
    return t;
  }
};

// Reads pairs until the closing brace of this level (or the end). False when
// the text ended inside the level or broke.
bool parseLevel(Lexer& lx, std::vector<VdfNode>& out, int depth, bool topLevel) {
  for (;;) {
    Lexer::Token key = lx.next();
    // Running out of text is the normal end at the top level but means a missing brace inside a
    // block. For a closing brace it is the other way round.
    if (key.kind == Lexer::Kind::End) return topLevel;
    if (key.kind == Lexer::Kind::Close) return !topLevel;
    if (key.kind == Lexer::Kind::Open) return false;  // a block without a key
    Lexer::Token value = lx.next();
    if (value.kind == Lexer::Kind::Text) {
      VdfNode node;
      node.key = std::move(key.text);
      node.value = std::move(value.text);
      out.push_back(std::move(node));
      lx.skipCondition();
      continue;
    }
    if (value.kind != Lexer::Kind::Open) return false;
    VdfNode node;
    node.key = std::move(key.text);
    node.block = true;
    bool ok = true;
    // The limit bounds the recursion and so the stack used by deeply nested text. A block at the
    // limit keeps its key but gets no children; its end is found by counting braces, so { a { b c
    // } } goes 1, 2, 1, 0.
    if (depth + 1 >= kVdfMaxDepth) {
      // Too deep: the block is passed over without recursion.
      for (int open = 1; open > 0;) {
        const Lexer::Token t = lx.next();
        if (t.kind == Lexer::Kind::End) {
          ok = false;
          break;
        }
        if (t.kind == Lexer::Kind::Open) ++open;
        if (t.kind == Lexer::Kind::Close) --open;
      }
    } else {
      ok = parseLevel(lx, node.children, depth + 1, false);
    }
    // Added even when its inside broke, so that the children read up to that point are kept.
    out.push_back(std::move(node));
    if (!ok) return false;
    lx.skipCondition();
  }
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::vector<VdfNode> parseVdf(std::string_view text) {
  // A byte-order mark in front of the first key is not part of it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Lexer lx{text};
  std::vector<VdfNode> nodes;
  // The result can be ignored, since whatever was read before a break is already in nodes.
  parseLevel(lx, nodes, 0, true);
  return nodes;
}

const VdfNode* vdfFirstValue(const std::vector<VdfNode>& nodes, std::string_view key) {
  for (const VdfNode& n : nodes) {
    if (n.block) {
      // The search goes depth first in file order, so a key inside an earlier block wins over a
      // later one at this level. Empty values are passed over and do not hide a later filled one.
      if (const VdfNode* hit = vdfFirstValue(n.children, key)) return hit;
    } else if (!n.value.empty() && equalsAsciiNoCase(n.key, key)) {
      return &n;
    }
  }
  return nullptr;
}

std::string vdfValue(std::string_view text, std::string_view key) {
  const std::vector<VdfNode> nodes = parseVdf(text);
  const VdfNode* hit = vdfFirstValue(nodes, key);
  return hit ? hit->value : std::string();
}

std::vector<std::string> vdfLibraryPaths(std::string_view text) {
  std::vector<std::string> paths;
  const std::vector<VdfNode> nodes = parseVdf(text);
  for (const VdfNode& outer : nodes) {
    if (!outer.block) continue;
    for (const VdfNode& entry : outer.children) {
      if (!allDigits(entry.key)) continue;
      // Both forms of the list are read: "1" "D:\\Lib" has the path as the value itself, while "1"
      // { "path" "D:\\Lib" } has it inside a block.
      if (!entry.block) {
        if (!entry.value.empty()) paths.push_back(entry.value);
      } else if (const VdfNode* p = vdfChild(entry.children, "path"); p && !p->block && !p->value.empty()) {
        paths.push_back(p->value);
      }
    }
    break;  // the file holds one outer block
  }
  return paths;
}

const VdfNode* vdfChild(const std::vector<VdfNode>& nodes, std::string_view key) {
  for (const VdfNode& n : nodes)
    if (equalsAsciiNoCase(n.key, key)) return &n;
  return nullptr;
}

const VdfNode* vdfFind(const std::vector<VdfNode>& nodes, const std::vector<std::string_view>& path) {
  const std::vector<VdfNode>* level = &nodes;
  const VdfNode* found = nullptr;
  for (std::string_view key : path) {
    // A value has no children, so a path that goes on below one finds nothing. An empty path finds
    // nothing either.
    if (found && !found->block) return nullptr;
    found = vdfChild(*level, key);
    if (!found) return nullptr;
    level = &found->children;
  }
  return found;
}

}  // namespace vxshell
