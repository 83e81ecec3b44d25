// The daemon's command line: `log-level` and `version`, plus the flags that exist only in a test
// build. Every build registers the test-only flags; a release build refuses each one when it is given,
// so a launch agent or a user can never point a shipped daemon at other servers or folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quiv::rader {

struct Flags {
  std::string log_level = "info";
  bool version = false;
  // Test-only flags that were given (test build only), by name; rig-witness is "true" when set.
  std::map<std::string, std::string> test;

  // The value of a test-only flag, or empty when not given.
  std::string Test(const std::string& name) const {
    auto it = test.find(name);
    return it == test.end() ? std::string() : it->second;
  }
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  Flags flags;
  // For kHelp and kError: what the parser says (its message, then the usage text).
  std::string parser_text;
  // For kError: the error, printed last after "quivlets-rader: ".
  std::string error;
};

// The names of the flags that exist only in a test build, in their registered order.
const std::vector<std::string>& TestOnlyFlags();

// The usage text, one flag per entry, as the parser prints it: a release build lists only the flags
// it takes, a test build its test-only flags too.
std::string Usage(const std::string& program, bool testbuild);

// Parses argv (without the program name). `testbuild` selects whether the test-only flags take effect.
ParseOutcome ParseArgs(const std::vector<std::string>& args, bool testbuild);

}  // namespace quiv::rader
