/*
 * Turns the daemon's arguments into a ParseOutcome, driven by one table of flags. The table is
 * built once from three fixed entries plus TestOnlyFlags, and both the parser and the usage text
 * read it, so a name added to that list is parsed and listed without further change. ParseArgs
 * walks left to right and returns at the first error or help request; when a flag is repeated, the
 * last one wins.
 */
#include "flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quiv::rader {

namespace {

// is_bool steers the parsing too: a bool flag takes a value only after "=", any other flag may
// take the next argument.
struct Spec {
  std::string name;
  bool is_bool;
  std::string description;
};

// Find and Usage hand out pointers into this vector, which stay valid because it is never changed
// once built.
const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = [] {
    std::vector<Spec> v = {
        {"log-level", false, "debug | info | warn | error"},
        {"version", true, "print the version and exit"},
        {"rig-witness", true, "test builds only"},
    };
    // rig-witness is skipped because it already stands above as a bool; a second entry would list
    // it twice in the usage text.
    for (const auto& n : TestOnlyFlags())
      if (n != "rig-witness") v.push_back({n, false, "test builds only"});
    return v;
  }();
  return specs;
}

const Spec* Find(const std::string& name) {
  for (const auto& s : Specs())
    if (s.name == name) return &s;
  return nullptr;
}

bool IsTestOnly(const std::string& name) {
  const auto& t = TestOnlyFlags();
  return std::find(t.begin(), t.end(), name) != t.end();
}

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::string TestBuildOnly(const std::string& name) {
  return fmt::format("--{} exists only in a test build (-tags simrig); this is a release build", name);
}

}  // namespace

const std::vector<std::string>& TestOnlyFlags() {
  static const std::vector<std::string> names = {
      "rig-witness",       "droplet-url",  "auth-emulator",    "api-url",
      "socket-url",        "wb-relay-url", "session-file",     "key-file",
      "socket-dir",        "token-file",   "config-dir",       "google-idp",
      "fake-mic",          "shell-mic",    "models-url",       "rig-ca",
      "rig-grant",         "fake-see",     "wb-claude-bin",    "wb-tmux",
      "rig-idle",          "rig-livekit",  "rig-chrome",       "rig-browser-resolve",
      "wake-dir",          "rig-wb-wire",  "companion-url",    "wb-read-cap",
      "rig-phone-browser", "rig-hosts",    "rig-pool-idle-ms", "rig-shell-breaker-ms",
  };
  return names;
}

std::string Usage(const std::string& program, bool testbuild) {
  std::vector<const Spec*> sorted;
  for (const auto& s : Specs())
    if (testbuild || !IsTestOnly(s.name)) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const Spec* a, const Spec* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Spec* s : sorted) {
    out += fmt::format("  -{}{}\n    \t{}", s->name, s->is_bool ? "" : " string", s->description);
    if (s->name == "log-level") out += " (default \"info\")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args, bool testbuild) {
  ParseOutcome r;
  const std::string usage = Usage("quivlets-rader", testbuild);
  // Flags read before the error stay in the returned outcome, so a caller must look at kind before
  // using them.
  auto fail = [&](const std::string& parser_msg, const std::string& err) {
    r.kind = ParseOutcome::kError;
    r.parser_text = parser_msg + "\n" + usage;
    r.error = err;
    return r;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and counts as a plain argument.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      std::string msg = fmt::format("bad flag syntax: {}", a);
      return fail(msg, msg);
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first "=" splits: "--api-url=a=b" gives the value "a=b", and "--api-url=" gives an
    // empty value, which is not the same as none.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      r.kind = ParseOutcome::kHelp;
      r.parser_text = usage;
      return r;
    }
    const Spec* spec = Find(name);
    if (!spec) {
      std::string msg = fmt::format("flag provided but not defined: -{}", name);
      return fail(msg, msg);
    }
    // The refusal comes before the value is checked or stored, so in a release build it wins over
    // a bad boolean or a missing argument. The next argument is only looked at for the message,
    // not consumed.
    if (IsTestOnly(name) && !testbuild) {
      std::string err = TestBuildOnly(name);
      std::string shown = value ? *value : (i + 1 < args.size() ? args[i + 1] : std::string());
      if (spec->is_bool) return fail(fmt::format("invalid boolean flag {}: {}", name, err), err);
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(shown), name, err), err);
    }
    // "--version false" therefore sets version to true and leaves "false" as a plain argument,
    // which ends the flags and is refused below.
    if (spec->is_bool) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          std::string msg =
              fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name);
          return fail(msg, msg);
        }
        on = *b;
      }
      // A false value removes the entry instead of storing "false", so Test() returns empty just
      // as if the flag had not been given.
      if (name == "version")
        r.flags.version = on;
      else if (on)
        r.flags.test[name] = "true";
      else
        r.flags.test.erase(name);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::string msg = fmt::format("flag needs an argument: -{}", name);
        return fail(msg, msg);
      }
      // The next argument is taken whatever it looks like: "--log-level --version" sets the level
      // to "--version". The increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    if (name == "log-level")
      r.flags.log_level = *value;
    else
      r.flags.test[name] = *value;
  }
  // Plain arguments are refused even after "--". parser_text stays empty here, so this error
  // carries no usage text.
  if (i < args.size()) {
    r.kind = ParseOutcome::kError;
    r.error = fmt::format("unexpected argument {}", base::Quote(args[i]));
    return r;
  }
  return r;
}

}  // namespace quiv::rader
