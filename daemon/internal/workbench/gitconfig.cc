// The repository's config as we read it ourselves: a small, tolerant parser, the plan of the shadow
// config git gets instead, and the test of an attributes text for a content filter. No file access.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "internal/workbench/gitsafe.h"
#include "internal/workbench/text.h"

namespace quiv::workbench {
namespace {

// Turns git config text into dotted keys with values, and such a list into the few lines of the
// shadow config. ParseGitConfig splits the text into lines and sends headers through ParseHeader
// and values through ParseValue, which may take further lines. PlanShadow works on that list,
// refusing some keys and carrying over a fixed set if their values are plain. AttrAssignsFilter
// scans attributes text by itself, and nothing here keeps state between calls.
bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool Alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string_view DropBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  return s.substr(i);
}

struct Header {
  std::string section;  // name, or name + '\0' + subsection
  // A view into the line given to ParseHeader, so it is valid only as long as that text.
  std::string_view rest;
};

// Expects line[0] to be the opening bracket. Lowercases the name but keeps the case of a quoted
// subsection: [Remote "Origin"] gives remote, NUL, Origin. The text after the closing bracket goes
// to rest, since a key may follow on the same line.
std::optional<Header> ParseHeader(std::string_view line) {
  size_t i = 1;
  while (i < line.size() && (Alnum(line[i]) || line[i] == '-' || line[i] == '.')) ++i;
  std::string_view name = line.substr(1, i - 1);
  if (name.empty()) return std::nullopt;
  if (i < line.size() && line[i] == ']') {
    Header h;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
      h.section = Lower(name);
    } else {
      // Only the first dot splits, so [A.B.c] becomes section a with subsection b.c; in this
      // unquoted form both parts are lowercased.
      h.section = Lower(name.substr(0, dot)) + '\0' + Lower(name.substr(dot + 1));
    }
    h.rest = line.substr(i + 1);
    return h;
  }
  if (i >= line.size() || !Blank(line[i])) return std::nullopt;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string sub;
  for (;;) {
    if (i >= line.size()) return std::nullopt;
    char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // subsection.
      sub += line[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') break;
    sub += c;
    ++i;
  }
  ++i;
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  Header h;
  h.section = Lower(name) + '\0' + sub;
  h.rest = line.substr(i + 1);
  return h;
}

std::string JoinKey(const std::string& section, const std::string& var) {
  // A section name cannot contain NUL, so the first one found is the separator even if the
  // subsection holds another.
  size_t z = section.find('\0');
  if (z != std::string::npos) return section.substr(0, z) + "." + section.substr(z + 1) + "." + var;
  return section + "." + var;
}

// The value from `first` (the text after "="), continuing onto following lines after a trailing
// backslash. Returns the value and how many following lines it consumed.
std::pair<std::string, size_t> ParseValue(std::string_view first, const std::vector<std::string_view>& lines,
                                          size_t next) {
  std::string val;
  bool quoted = false;
  // Counts the unquoted blanks at the end of val so far, to be cut off at the end. Any other
  // character resets it, so inner and quoted blanks stay: a b followed by two blanks gives "a b",
  // while a quoted "x " keeps its blank.
  size_t trailing = 0;
  size_t used = 0;
  std::string_view cur = first;
  for (;;) {
    bool cont = false;
    for (size_t i = 0; i < cur.size(); ++i) {
      char c = cur[i];
      if (c == '\\') {
        if (i + 1 >= cur.size()) {
          // A backslash as the last character joins the next line; quoted and trailing carry over,
          // so a quoted string may span lines.
          cont = true;
          break;
        }
        char n = cur[++i];
        val += n == 'b' ? '\b' : n == 'n' ? '\n' : n == 't' ? '\t' : n;
        trailing = 0;
      } else if (c == '"') {
        quoted = !quoted;
        trailing = 0;
      } else if (!quoted && (c == '#' || c == ';')) {
        // Leaves cont false, so a comment ends the value even when its own text ends in a
        // backslash.
        break;
      } else if (!quoted && Blank(c)) {
        val += c;
        ++trailing;
      } else {
        val += c;
        trailing = 0;
      }
    }
    if (!cont || next + used >= lines.size()) break;
    cur = lines[next + used];
    ++used;
  }
  val.resize(val.size() - std::min(trailing, val.size()));
  return {val, used};
}

constexpr std::array<std::string_view, 10> kShadowKeys = {"core.repositoryformatversion",
                                                          "core.bare",
                                                          "core.filemode",
                                                          "core.symlinks",
                                                          "core.ignorecase",
                                                          "core.precomposeunicode",
                                                          "core.autocrlf",
                                                          "core.eol",
                                                          "extensions.objectformat",
                                                          "extensions.refstorage"};
// Extensions that do not make PlanShadow refuse the repository, though they are not written to the
// shadow config either.
constexpr std::array<std::string_view, 4> kToleratedExtensions = {
    "extensions.worktreeconfig", "extensions.partialclone", "extensions.preciousobjects",
    "extensions.relativeworktrees"};

bool In(std::string_view key, const auto& table) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

// Accepts 1 to 32 characters that need no quoting and cannot start a new line or a comment in the
// shadow config. The longest line this allows is precomposeunicode with 21 + 32 = 53 characters,
// within the 64 that the fuzz target checks.
bool Plain(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return Alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

std::vector<CfgEntry> ParseGitConfig(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only right before a newline; a lone one remains part of its line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm += text[i];
  }
  std::vector<std::string_view> lines;
  // The lines are views into norm, so norm must stay unchanged from here on.
  std::string_view all(norm);
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<CfgEntry> out;
  std::string section;
  bool have_section = false;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = DropBlanks(lines[li]);
    // Goes round again after a header, because another header or a key may follow it on the same
    // line.
    for (;;) {
      if (line.empty() || line[0] == '#' || line[0] == ';') break;
      if (line[0] == '[') {
        auto h = ParseHeader(line);
        if (!h) break;
        section = h->section;
        have_section = true;
        line = DropBlanks(h->rest);
        continue;
      }
      size_t n = 0;
      while (n < line.size() && (Alnum(line[n]) || line[n] == '-')) ++n;
      if (n == 0 || !have_section || !Alpha(line[0])) break;
      std::string var = Lower(line.substr(0, n));
      std::string_view rest = DropBlanks(line.substr(n));
      if (rest.empty() || rest[0] == '#' || rest[0] == ';') {
        // A variable without "=" is git's short form for true.
        out.push_back({JoinKey(section, var), "true"});
      } else if (rest[0] == '=') {
        auto [val, used] = ParseValue(DropBlanks(rest.substr(1)), lines, li + 1);
        out.push_back({JoinKey(section, var), std::move(val)});
        // Skips the lines the value ran onto; otherwise they would be parsed again as keys of
        // their own.
        li += used;
      }
      break;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> PlanShadow(std::string_view config_text) {
  std::unordered_map<std::string, std::string> kept;
  for (auto& e : ParseGitConfig(config_text)) {
    // Section names arrive lowercased, so this also catches [FILTER "x"], whatever variable it
    // sets.
    if (e.key.rfind("filter.", 0) == 0) return base::Fail(kErrRunsProgram);
    bool carried = In(e.key, kShadowKeys);
    if (e.key.rfind("extensions.", 0) == 0 && !carried && !In(e.key, kToleratedExtensions)) {
      return base::Fail(kErrRunsProgram);
    }
    // A value that is not plain is left out instead of refusing the repository; among several
    // plain values of one key the last wins.
    if (carried && Plain(e.val)) kept[e.key] = e.val;
  }
  auto has = [&](const char* k) { return kept.count(k) != 0; };
  std::vector<std::string> lines = {"[core]"};
  // Anything but a carried "1" is written as 0, a missing version included.
  lines.push_back(
      std::string("\trepositoryformatversion = ") +
      (has("core.repositoryformatversion") && kept["core.repositoryformatversion"] == "1" ? "1" : "0"));
  lines.push_back("\tbare = false");
  for (const char* name : {"filemode", "symlinks", "ignorecase", "precomposeunicode", "autocrlf", "eol"}) {
    std::string key = std::string("core.") + name;
    // Asking has first keeps kept[key] from adding an empty entry.
    if (has(key.c_str())) lines.push_back("\t" + std::string(name) + " = " + kept[key]);
  }
  if (has("extensions.objectformat") || has("extensions.refstorage")) {
    lines.push_back("[extensions]");
    for (const char* name : {"objectformat", "refstorage"}) {
      std::string key = std::string("extensions.") + name;
      if (has(key.c_str())) lines.push_back("\t" + std::string(name) + " = " + kept[key]);
    }
  }
  return lines;
}

// Tests each word of a line, the pattern included, so a macro line such as [attr]x filter=y is
// caught as well. The words -filter and !filter do not match, as they assign no filter.
bool AttrAssignsFilter(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') continue;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t w = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::string_view word = line.substr(w, i - w);
      if (word == "filter" || word.rfind("filter=", 0) == 0) return true;
    }
  }
  return false;
}

std::string GitErrSentence(const base::Error& e) {
  constexpr std::string_view kPrefix = "workbench: ";
  const std::string& t = e.Text();
  if (t.rfind(kPrefix, 0) == 0) return t.substr(kPrefix.size());
  return t;
}

}  // namespace quiv::workbench
