/*
 * Pins down the flag parser by its visible results: the outcome, message and remaining arguments
 * of a parse, the values left in the bound variables, and the exact usage text. Both tests start
 * from one fixture that registers a flag of each kind, and build it anew where a clean state
 * matters.
 */
#include "pkg/nodeclient/cli.h"

#include <climits>

#include <gtest/gtest.h>

namespace quiv::nodeclient {
namespace {

using Outcome = FlagSet::Outcome;

// The flag set holds the addresses of its sibling members, so a copy of this struct would still
// write into the original. The constructor body runs after the member initialisers, which is why
// 50 is captured as the default of n.
struct Flags {
  bool json = false;
  std::string level;
  int64_t n = 50;
  std::string socket_dir;
  FlagSet set{"quivctl diag logs"};
  Flags() {
    set.Bool("json", &json, "print JSON");
    set.String("level", &level, "lowest level");
    set.Int("n", &n, "lines");
    // The check refuses whatever it is given, so using the flag at all fails the parse with this
    // text and socket_dir stays empty.
    set.String("socket-dir", &socket_dir, "test builds only",
               [](const std::string&) -> std::optional<std::string> { return "--socket-dir is for tests"; });
  }
};

TEST(FlagSet, ParsesInTheUsualStyle) {
  // The last three fields are the variables' values after the parse. In the error rows the faulty
  // flag comes first, so they keep their defaults. "--help" followed by "-x" still gives kHelp,
  // because parsing returns before the undefined flag is reached.
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
    std::vector<std::string> rest;
    bool json;
    std::string level;
    int64_t n;
  } cases[] = {
      {{}, Outcome::kOk, "", {}, false, "", 50},
      {{"-json", "--level", "warn", "-n=7", "x", "-n", "9"},
       Outcome::kOk,
       "",
       {"x", "-n", "9"},
       true,
       "warn",
       7},
      {{"--json=false", "--level=", "a"}, Outcome::kOk, "", {"a"}, false, "", 50},
      {{"--json=T", "--", "-n", "3"}, Outcome::kOk, "", {"-n", "3"}, true, "", 50},
      {{"-", "-n", "3"}, Outcome::kOk, "", {"-", "-n", "3"}, false, "", 50},
      {{"-n", "0x1F"}, Outcome::kOk, "", {}, false, "", 31},
      {{"-n", "010"}, Outcome::kOk, "", {}, false, "", 8},
      {{"-n", "-1_000"}, Outcome::kOk, "", {}, false, "", -1000},
      {{"-n", "-9223372036854775808"}, Outcome::kOk, "", {}, false, "", INT64_MIN},
      {{"-h"}, Outcome::kHelp, "", {}, false, "", 50},
      {{"--help", "-x"}, Outcome::kHelp, "", {}, false, "", 50},
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x\n", {}, false, "", 50},
      {{"--level"}, Outcome::kError, "flag needs an argument: -level\n", {}, false, "", 50},
      {{"-n", "ten"}, Outcome::kError, "invalid value \"ten\" for flag -n: parse error\n", {}, false, "", 50},
      {{"-n", "1__0"},
       Outcome::kError,
       "invalid value \"1__0\" for flag -n: parse error\n",
       {},
       false,
       "",
       50},
      {{"-n", "9223372036854775808"},
       Outcome::kError,
       "invalid value \"9223372036854775808\" for flag -n: value out of range\n",
       {},
       false,
       "",
       50},
      {{"-json=yes"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -json: parse error\n",
       {},
       false,
       "",
       50},
      {{"---n"}, Outcome::kError, "bad flag syntax: ---n\n", {}, false, "", 50},
      {{"-=1"}, Outcome::kError, "bad flag syntax: -=1\n", {}, false, "", 50},
      {{"--socket-dir", "/x", "status"}, Outcome::kError, "--socket-dir is for tests\n", {}, false, "", 50},
  };
  // A fresh fixture for each case, because Parse resets neither the variables nor the record of
  // seen flags.
  for (const auto& c : cases) {
    Flags f;
    auto p = f.set.Parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.outcome, c.outcome) << joined;
    EXPECT_EQ(p.message, c.message) << joined;
    EXPECT_EQ(p.rest, c.rest) << joined;
    EXPECT_EQ(f.json, c.json) << joined;
    EXPECT_EQ(f.level, c.level) << joined;
    EXPECT_EQ(f.n, c.n) << joined;
  }
  // The default of level is empty too, so its value alone could not show that the flag was given.
  Flags f;
  ASSERT_EQ(f.set.Parse({"--level="}).outcome, Outcome::kOk);
  EXPECT_TRUE(f.set.Seen("level"));  // given, though empty
  EXPECT_FALSE(f.set.Seen("n"));
}

TEST(FlagSet, DefaultsListEveryFlagByName) {
  Flags f;
  // Registered with x ahead of where, so the expected text also proves the sorting. The name "-x"
  // is short enough for its usage to share the line, and "here" shows a string default in quotes
  // while 50 stands bare.
  bool x = false;
  std::string where = "here";
  f.set.Bool("x", &x, "one letter");
  f.set.String("where", &where, "a place");
  EXPECT_EQ(f.set.Defaults(),
            "Usage of quivctl diag logs:\n"
            "  -json\n    \tprint JSON\n"
            "  -level string\n    \tlowest level\n"
            "  -n int\n    \tlines (default 50)\n"
            "  -socket-dir string\n    \ttest builds only\n"
            "  -where string\n    \ta place (default \"here\")\n"
            "  -x\tone letter\n");
}

}  // namespace
}  // namespace quiv::nodeclient
