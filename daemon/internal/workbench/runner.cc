/*
 * Works only on text and JSON handed in: it starts no process and reads no file. DetectRunner cuts
 * a command into parts and names the first one that matches a table of patterns. ParseFailure
 * takes a kind in the same terms, "tests" or "build", and uses it to choose how the output is
 * searched. ExitCodeOf stands apart from both and reads the tool response or its error text.
 * Patterns are built on first use and then only read, so concurrent calls share them without a
 * lock.
 */
#include "internal/workbench/runner.h"

#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "internal/workbench/preview.h"
#include "internal/workbench/text.h"

namespace quiv::workbench {

namespace {

// An RE2 can be neither copied nor moved, so the pointer is what lets rows move when the vector
// grows.
struct RunnerPattern {
  std::unique_ptr<RE2> re;
  const char* name;
  const char* kind;
};

// Order matters, as DetectRunner stops at the first match: a narrow pattern must stand before a
// broad one that matches the same command. The table is never freed, so it stays usable during
// exit.
const std::vector<RunnerPattern>& RunnerTable() {
  static const auto* table = [] {
    auto* t = new std::vector<RunnerPattern>();
    auto add = [&](const char* pat, const char* name, const char* kind) {
      t->push_back({std::make_unique<RE2>(pat), name, kind});
    };
    add(R"(^go\s+test\b)", "go test", "tests");
    add(R"(^go\s+(build|vet|install)\b)", "go build", "build");
    add(R"(^(yarn|pnpm|npm|bun)(\s+run)?\s+(test|t|jest|vitest|test:\S+)\b)", "yarn test", "tests");
    add(R"(^(yarn|pnpm|npm|bun)(\s+run)?\s+(build|tsc|typecheck|compile|build:\S+)\b)", "yarn build",
        "build");
    // The name stands for a family of tools: "npx vitest run" is reported as "jest".
    add(R"(^(npx\s+|yarn\s+(dlx\s+)?|pnpm\s+(dlx\s+|exec\s+))?(jest|vitest|mocha|ava)\b)", "jest", "tests");
    add(R"(^(python3?\s+-m\s+)?(pytest|py\.test|unittest)\b)", "pytest", "tests");
    add(R"(^(npx\s+|yarn\s+)?tsc\b)", "tsc", "build");
    add(R"(^cargo\s+(test|nextest)\b)", "cargo test", "tests");
    add(R"(^cargo\s+(build|check|clippy)\b)", "cargo build", "build");
    add(R"(^(bundle\s+exec\s+)?rspec\b)", "rspec", "tests");
    add(R"(^(\./)?(mvnw?|gradlew?)\s+(\S+\s+)*test\b)", "mvn test", "tests");
    add(R"(^(\./)?(mvnw?|gradlew?)\s+(\S+\s+)*(build|assemble\S*|compile\S*|package|install)\b)",
        "gradle build", "build");
    add(R"(^swift\s+test\b)", "swift test", "tests");
    add(R"(^swift\s+build\b)", "swift build", "build");
    // "xcodebuild -scheme App test" must be caught here; the bare pattern below would make it a
    // build.
    add(R"(^xcodebuild\b.*\btest\b)", "xcodebuild test", "tests");
    add(R"(^xcodebuild\b)", "xcodebuild", "build");
    add(R"(^make\s+(\S+\s+)*(test|tests|check)\b)", "make test", "tests");
    add(R"(^make\b)", "make", "build");
    return t;
  }();
  return *table;
}

// The parts are views into cmd, which must outlive them. "cd web && yarn test | tail" gives three,
// blanks kept; a trailing separator adds an empty one, which DetectRunner passes over.
std::vector<std::string_view> SplitCommand(std::string_view cmd) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < cmd.size();) {
    size_t sep = 0;
    if (cmd.compare(i, 2, "&&") == 0 || cmd.compare(i, 2, "||") == 0) {
      sep = 2;
    } else if (cmd[i] == ';' || cmd[i] == '\n' || cmd[i] == '|') {
      sep = 1;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    parts.push_back(cmd.substr(start, i - start));
    i += sep;
    start = i;
  }
  parts.push_back(cmd.substr(start));
  return parts;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t b = 0;
  // Runs one step past the last byte so that a final line without a newline is pushed too; empty
  // text gives one empty line.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      out.push_back(s.substr(b, i - b));
      b = i + 1;
    }
  }
  return out;
}

}  // namespace

// The leftmost recognised part wins: "CI=1 go build ./... && go test ./..." loses its assignment
// and is reported as "go build".
std::optional<Runner> DetectRunner(std::string_view command) {
  static const RE2 assign(R"(^[A-Za-z_][A-Za-z0-9_]*=\S*$)");
  for (auto part : SplitCommand(command)) {
    auto words = Words(part);
    size_t k = 0;
    while (k < words.size() && (RE2::FullMatch(words[k], assign) || words[k] == "time" ||
                                words[k] == "sudo" || words[k] == "command" || words[k] == "exec"))
      ++k;
    // The size test comes first because a part may be empty or hold nothing but prefixes, and then
    // words[k] does not exist.
    if (k == words.size() || words[k] == "cd") continue;
    std::string joined;
    for (size_t j = k; j < words.size(); ++j) {
      if (j > k) joined += ' ';
      joined.append(words[j]);
    }
    for (const auto& p : RunnerTable()) {
      if (RE2::PartialMatch(joined, *p.re)) return Runner{p.name, p.kind};
    }
  }
  return std::nullopt;
}

// Returns a reference into j or to one shared static null, so the result must not outlive j.
const nlohmann::json& JsonMember(const nlohmann::json& j, const char* key) {
  static const nlohmann::json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

std::string JsonStr(const nlohmann::json& j, const char* key) {
  const auto& v = JsonMember(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::optional<int64_t> JsonInt(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // Without this test a value above INT64_MAX would turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // -2^63 <= d < 2^63: anything else is undefined when converted.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> ExitCodeOf(const nlohmann::json& response, std::string_view error_text) {
  if (response.is_object()) {
    for (const char* key : {"exit_code", "exitCode", "returncode"}) {
      auto it = response.find(key);
      // The first numeric key decides, even when JsonInt refuses its value: later keys and the
      // error text are then not tried. A code held as a string is passed over.
      if (it != response.end() && it->is_number()) return JsonInt(*it);
    }
  }
  static const RE2 re(R"((?m)^\s*Exit code (-?\d+))");
  int64_t code = 0;
  // The match also fails when the digits overflow int64_t, so such a code ends as nothing.
  if (RE2::PartialMatch(error_text, re, &code)) return code;
  return std::nullopt;
}

std::string CleanRunName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  size_t b = 0, e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (out.size() > 100) out.resize(CutAt(out, 100));
  return out;
}

// A kind other than "build" or "tests" yields no names, but the summary number at the end can
// still set the count.
RunFailure ParseFailure(std::string_view kind, std::string_view runner, std::string_view output) {
  RunFailure f;
  f.kind = std::string(kind);
  f.runner = std::string(runner);
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string n = CleanRunName(raw);
    // Duplicates are judged after cleaning, so names that differ only in control characters or
    // outer blanks count once.
    if (n.empty() || !seen.insert(n).second) return;
    names.push_back(n);
  };
  auto lines = Lines(output);
  auto each = [&](const RE2& re, auto&& on) {
    for (auto line : lines) on(line, re);
  };
  if (kind == "build") {
    // "src/a.ts(12,5): error TS2304" becomes "src/a.ts:12 TS2304".
    static const RE2 ts(R"(^(\S+?)\((\d+),\d+\): error (TS\d+))");
    static const RE2 go(R"(^(\S+\.go):(\d+):\d+: )");
    each(ts, [&](std::string_view line, const RE2& re) {
      std::string file, ln, code;
      if (RE2::PartialMatch(line, re, &file, &ln, &code)) add(file + ":" + ln + " " + code);
    });
    // The column is dropped, so two errors on one line of a Go file count as one.
    each(go, [&](std::string_view line, const RE2& re) {
      std::string file, ln;
      if (RE2::PartialMatch(line, re, &file, &ln)) add(file + ":" + ln);
    });
  } else if (kind == "tests") {
    static const RE2 first[] = {RE2(R"(^\s*--- FAIL: (\S+))"), RE2(R"(^test (\S+) \.\.\. FAILED)"),
                                RE2(R"(^FAILED\s+(\S+))"),
                                RE2(R"(^\s*(?:✕|✗|×)\s+(.+?)(?:\s+\(\d+ ?m?s\))?\s*$)")};
    static const RE2 jest(R"(^\s*● (.+)$)");
    static const RE2 fail(R"(^FAIL\s+(\S+))");
    auto one = [&](std::string_view line, const RE2& re) {
      std::string name;
      if (RE2::PartialMatch(line, re, &name)) add(name);
    };
    for (const auto& re : first) each(re, one);
    // Fallbacks, used only while nothing was found: these lines can describe failures already
    // listed, under a longer title or as a whole file, and would inflate the count.
    if (names.empty()) each(jest, one);
    if (names.empty()) each(fail, one);
  }
  // Taken before the cut: 14 failures give a count of 14 and ten names.
  f.count = static_cast<int>(names.size());
  if (names.size() > 10) names.resize(10);
  f.names = std::move(names);
  static const RE2 summary(R"((\d+) (?:failed|failing))");
  std::string num;
  if (RE2::PartialMatch(output, summary, &num)) {
    // At most nine digits always fit an int, so stoi cannot throw. The summary only raises the
    // count: three names and "12 failed" give 12.
    if (num.size() < 10) {
      int n = std::stoi(num);
      if (n > f.count) f.count = n;
    }
  }
  return f;
}

}  // namespace quiv::workbench
