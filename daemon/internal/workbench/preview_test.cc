/*
 * Pins the exact text, counts and hashes that the preview helpers and the runner helpers give for
 * fixed inputs. The runner tests go from naming the tool behind a command line to its exit code
 * and then to the failures listed in its output. Larger cases are tables: a loop feeds each row to
 * one function, and many of the checks print the input when they fail. The inputs are strings and
 * JSON values built in place, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/hookclient/canonical.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/preview.h"
#include "internal/workbench/runner.h"

namespace quiv::workbench {
namespace {

using nlohmann::json;

// An ASCII control character maps to its Unicode control picture, U+2400 plus the code: 0x1b gives
// U+241B and 0x0d gives U+240D, while 0x7f has its own picture, U+2421. Other invisible characters
// are spelled as <U+XXXX>. Malformed UTF-8 gives one <invalid> per byte, so the three-byte
// surrogate gives three.
TEST(Preview, VisibleTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\x1b[31mb", "a\u241b[31mb"},
      {"a\u200bb", "a<U+200B>b"},
      {"x\u2028y", "x<U+2028>y"},
      {"\xff", "<invalid>"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
      {"l1\nl2\tt\r", "l1\nl2\tt\u240d"},
      {"\x7f", "\u2421"},
      {"\xc2\x85", "<U+0085>"},
      {"soft\xc2\xad", "soft<U+00AD>"},
      {"\xf3\xa0\x81\x81", "<U+E0041>"},                // a tag character
      {"\xc0\x80", "<invalid><invalid>"},               // overlong
      {"\xed\xa0\x80", "<invalid><invalid><invalid>"},  // surrogate
      {"\xe2\x80", "<invalid><invalid>"},               // cut short
      {"\u202e\ufeff\ufe0f", "<U+202E><U+FEFF><U+FE0F>"},
      {"héllo 日本", "héllo 日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;
}

TEST(Preview, ShortTextSanitizeNoteAndSquash) {
  // The é fills bytes 1 and 2, so a cut at 2 would split it; the cut moves back to 1 and leaves
  // "h" before the ellipsis.
  EXPECT_EQ(ShortText("héllo", 2), "h…");
  EXPECT_EQ(ShortText("héllo", 10), "héllo");
  // A text of exactly n bytes is whole and gets no ellipsis.
  EXPECT_EQ(ShortText("abc", 3), "abc");
  EXPECT_EQ(ShortText("a\x1b", 10), "a\u241b");

  EXPECT_EQ(SanitizeNote(std::string(500, 'a')), std::string(500, 'a'));
  // The three dots count towards the limit: 497 + 3 = 500.
  EXPECT_EQ(SanitizeNote(std::string(600, 'a')), std::string(497, 'a') + "...");
  // Byte 497 inside a two-byte character: the cut moves back to its start.
  std::string wide = std::string(496, 'a') + "é" + std::string(100, 'b');
  EXPECT_EQ(SanitizeNote(wide), std::string(496, 'a') + "...");
  EXPECT_EQ(SanitizeNote("no\x07te"), "no\u2407te");

  // U+00A0, U+3000 and U+2029 are Unicode white space and go; U+200B is invisible but not white
  // space, so it stays.
  EXPECT_EQ(Squash(" a\tb\nc\u00a0d\u3000e\u2029f\u200bg "), "abcdef\u200bg");
}

// Each tool has its own layout. A Bash call without a command falls back to the JSON of its input,
// with keys sorted and <&> left unescaped. A file_path that is not a string counts as empty, and
// missing edit texts leave empty lines.
TEST(Preview, RenderPreviewTable) {
  struct Case {
    std::string tool;
    json input;
    std::string want;
  } cases[] = {
      {"Bash", {{"command", "ls -la"}}, "ls -la"},
      {"Bash", {{"description", "x"}}, R"({"description":"x"})"},
      {"Edit", {{"file_path", "/a"}, {"old_string", "o"}, {"new_string", "n"}}, "edit /a\no\n->\nn"},
      {"MultiEdit", {{"file_path", "/a"}}, "edit /a\n\n->\n"},
      {"Read", {{"file_path", "/r"}}, "Read /r"},
      {"NotebookEdit", {{"file_path", 3}}, "NotebookEdit "},
      {"Write", {{"file_path", "/w"}, {"content", "hi"}}, "write /w\nhi"},
      {"WebFetch", {{"url", "https://x"}}, "fetch https://x"},
      {"ExitPlanMode", {{"plan", "step\x1b"}}, "step\u241b"},
      {"Grep", {{"b", 1}, {"a", "<&>"}}, R"({"a":"<&>","b":1})"},
      {"Grep", json(), "null"},
  };
  for (const auto& c : cases) {
    auto p = RenderPreview(c.tool, c.input);
    EXPECT_EQ(p.text, c.want) << c.tool;
    // No row reaches the 2,000-byte limit, so the full length equals the expected text's and
    // nothing is left out.
    EXPECT_EQ(p.full_len, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(p.more, 0);
  }
  auto big = RenderPreview("Bash", {{"command", std::string(2500, 'x')}});
  EXPECT_EQ(big.text, std::string(2000, 'x'));
  EXPECT_EQ(big.full_len, 2500);
  EXPECT_EQ(big.more, 500);
  // The command is 1999 + 2 = 2001 bytes. A cut at 2000 falls inside the é and moves back to 1999,
  // so both of its bytes count as left out.
  auto wide = RenderPreview("Bash", {{"command", std::string(1999, 'x') + "é"}});
  EXPECT_EQ(wide.text.size(), 1999u);
  EXPECT_EQ(wide.more, 2);
}

// Key order must not change the digest, since equal inputs can arrive with their keys in another
// order. The tool name is part of the hashed text, so the same input under another tool gives
// another digest.
TEST(Preview, DigestTable) {
  json a = json::parse(R"({"command":"ls","description":"d"})");
  json b = json::parse(R"({"description":"d","command":"ls"})");
  EXPECT_EQ(Digest("Bash", a, ""), Digest("Bash", b, ""));
  // The text hashed is the JSON string of tool, NUL and the canonical input.
  std::string text = std::string("Bash") + '\0' + hookclient::Canonical(a);
  EXPECT_EQ(Digest("Bash", a, ""), hookclient::SHA256(json(text)));
  EXPECT_NE(Digest("Bash", a, ""), Digest("Bas", a, ""));
  std::string h(64, 'a');
  json t1 = {{"_trimmed", true}, {"command", "ls ..."}};
  json t2 = {{"_trimmed", true}, {"command", "other"}, {"x", 1}};
  // The two trimmed inputs differ, yet their digests match because only the tool and the client's
  // hash count.
  EXPECT_EQ(Digest("Bash", t1, h), Digest("Bash", t2, h));
  EXPECT_NE(Digest("Bash", t1, h), Digest("Bash", t1, std::string(64, 'b')));
  // Not trimmed: the client's hash is ignored; "_trimmed" that is not the value true does not count.
  EXPECT_EQ(Digest("Bash", a, h), Digest("Bash", a, ""));
  json t3 = {{"_trimmed", "true"}, {"command", "ls"}};
  EXPECT_EQ(Digest("Bash", t3, h), Digest("Bash", t3, ""));
  EXPECT_EQ(Digest("Bash", a, "").size(), 64u);
}

// Line breaks are removed before trimming, so a text of only spaces and breaks ends up empty. A
// space inside the text still counts.
TEST(Preview, TextSum) {
  EXPECT_EQ(TextSum("hello\r\n"), TextSum(" hello"));
  EXPECT_EQ(TextSum("hel\nlo"), TextSum("hello"));
  EXPECT_NE(TextSum("hello"), TextSum("hell o"));
  // SHA-256 of the empty text.
  EXPECT_EQ(TextSum(" \r\n "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The name is that of a family, not of the program typed: vitest reports as jest, and pnpm test as
// yarn test. Assignments and wrappers such as sudo, time, npx and exec are skipped, and the parts
// around &&, || and ; are looked at separately.
TEST(Runner, DetectRunnerTable) {
  struct Case {
    std::string cmd, name, kind;
  } cases[] = {
      {"FOO=1 sudo go test ./...", "go test", "tests"},
      {"cd app && npm run build", "yarn build", "build"},
      {"make lint", "make", "build"},
      {"make check", "make test", "tests"},
      {"ls | wc -l", "", ""},
      {"xcodebuild -scheme App test", "xcodebuild test", "tests"},
      {"xcodebuild -scheme App build", "xcodebuild", "build"},
      {"go vet ./...", "go build", "build"},
      {"time pnpm test:unit", "yarn test", "tests"},
      {"npx vitest run", "jest", "tests"},
      {"python3 -m pytest -q", "pytest", "tests"},
      {"npx tsc --noEmit", "tsc", "build"},
      {"cargo nextest run", "cargo test", "tests"},
      {"cargo clippy", "cargo build", "build"},
      {"bundle exec rspec spec", "rspec", "tests"},
      {"./gradlew clean test", "mvn test", "tests"},
      {"mvn -q package", "gradle build", "build"},
      {"swift test", "swift test", "tests"},
      {"echo hi; exec cargo test", "cargo test", "tests"},
      {"cd build", "", ""},
      {"gotest", "", ""},
      {"git status || make", "make", "build"},
  };
  for (const auto& c : cases) {
    auto r = DetectRunner(c.cmd);
    // An empty name in a row means that no runner may be found.
    if (c.name.empty()) {
      EXPECT_FALSE(r) << c.cmd;
      continue;
    }
    // ASSERT leaves the test here, because the next lines dereference r.
    ASSERT_TRUE(r) << c.cmd;
    EXPECT_EQ(r->name, c.name) << c.cmd;
    EXPECT_EQ(r->kind, c.kind) << c.cmd;
  }
}

TEST(Runner, ExitCodeOfTable) {
  EXPECT_EQ(ExitCodeOf(json{{"exit_code", 2}}, ""), 2);
  // A fraction is cut towards zero, not rounded.
  EXPECT_EQ(ExitCodeOf(json{{"exitCode", 3.7}}, ""), 3);
  EXPECT_EQ(ExitCodeOf(json{{"returncode", -1}}, ""), -1);
  EXPECT_EQ(ExitCodeOf(json{{"exit_code", "2"}}, "Exit code 5"), 5);  // not a number: the text
  EXPECT_EQ(ExitCodeOf(json(), "Exit code 127\nbash: x: not found"), 127);
  EXPECT_EQ(ExitCodeOf(json(), "failed\n  Exit code 1"), 1);
  EXPECT_EQ(ExitCodeOf(json(), "no code here"), std::nullopt);
  EXPECT_EQ(ExitCodeOf(json{{"exit_code", 1e300}}, ""), std::nullopt);
  // This is 2^64-1, which a plain cast to a signed type would turn into -1; a number out of range
  // must give no code instead.
  EXPECT_EQ(ExitCodeOf(json{{"exit_code", 18446744073709551615ull}}, ""), std::nullopt);
  EXPECT_EQ(ExitCodeOf(json(), "Exit code 99999999999999999999999"), std::nullopt);
}

TEST(Runner, ParseFailureTable) {
  // The same name twice counts once, in the list and in the count.
  auto go = ParseFailure("tests", "go test", "--- FAIL: TestA (0.00s)\n    --- FAIL: TestA (0.00s)\nok x\n");
  EXPECT_EQ(go.names, std::vector<std::string>{"TestA"});
  EXPECT_EQ(go.count, 1);
  EXPECT_EQ(go.kind, "tests");
  EXPECT_EQ(go.runner, "go test");

  std::string many;
  for (int i = 0; i < 12; ++i) many += "--- FAIL: Test" + std::to_string(i) + "\n";
  // The list stops at 10 names, but the count still covers all 12.
  auto twelve = ParseFailure("tests", "go test", many);
  EXPECT_EQ(twelve.names.size(), 10u);
  EXPECT_EQ(twelve.count, 12);

  // The summary line's 3 outweighs the single name found.
  auto summary = ParseFailure("tests", "pytest", "FAILED tests/a.py::t\n=== 3 failed, 2 passed ===");
  EXPECT_EQ(summary.names, std::vector<std::string>{"tests/a.py::t"});
  EXPECT_EQ(summary.count, 3);

  auto jest = ParseFailure("tests", "jest", "  ✕ adds numbers (5 ms)\n  ✓ ok\n");
  EXPECT_EQ(jest.names, std::vector<std::string>{"adds numbers"});
  auto heading = ParseFailure("tests", "jest", "  ● suite › breaks\n");
  EXPECT_EQ(heading.names, std::vector<std::string>{"suite › breaks"});
  auto pkg = ParseFailure("tests", "go test", "FAIL\tgithub.com/x/y\t0.1s\n");
  EXPECT_EQ(pkg.names, std::vector<std::string>{"github.com/x/y"});
  auto cargo = ParseFailure("tests", "cargo test", "test it_works ... FAILED\n");
  EXPECT_EQ(cargo.names, std::vector<std::string>{"it_works"});

  auto ts = ParseFailure("build", "tsc", "src/a.ts(12,5): error TS2345: bad\nmain.go:3:1: undefined: x\n");
  EXPECT_EQ(ts.names, (std::vector<std::string>{"src/a.ts:12 TS2345", "main.go:3"}));
  EXPECT_EQ(ts.count, 2);
  // The text holds a Go failure line, but a kind other than tests or build yields no names.
  EXPECT_TRUE(ParseFailure("lint", "x", "--- FAIL: T").names.empty());

  auto longname = ParseFailure("tests", "go test", "--- FAIL: " + std::string(150, 'n'));
  ASSERT_EQ(longname.names.size(), 1u);
  EXPECT_EQ(longname.names[0].size(), 100u);
}

TEST(Runner, CleanRunName) {
  // The literal is split because a hex escape takes in all hex digits after it: "\x01b" would be
  // the single byte 0x1b. The two bytes c2 85 are one control character, U+0085, and go together.
  EXPECT_EQ(CleanRunName("  a\x01"
                         "b\xc2\x85"
                         "c\x7f  "),
            "abc");
  // The name is 101 bytes, and a cut at 100 would split the é, so 99 remain.
  std::string wide = std::string(99, 'x') + "é";
  EXPECT_EQ(CleanRunName(wide), std::string(99, 'x'));
}

}  // namespace
}  // namespace quiv::workbench
