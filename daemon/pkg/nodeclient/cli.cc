/*
 * Turns a command-line client's arguments into typed variables and sorts an attempt to reach the
 * daemon into a few outcomes. Flags are registered first, each with the address of a variable;
 * Parse then looks up each flag it meets and hands the text to Set, which converts it and writes
 * through that address. Faults come back as message texts, and flags stored before a fault keep
 * their new values. The dialling half shares no state with the parser.
 */
#include "pkg/nodeclient/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/text.h"

namespace quiv::nodeclient {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An integer as the usual flag parsers read one: an optional sign, then a base prefix (0x, 0o, 0b,
// or a leading 0 for octal) or decimal, with "_" allowed between digits. "" or "value out of range".
std::string ParseInt(std::string_view s, int64_t& out) {
  const std::string kParse = "parse error";
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParse;
  int base = 10;
  bool prefixed = false;
  // The size test leaves a lone "0" decimal. For octal the leading 0 stays in the text as a digit,
  // so "010" reads as 8, "0_7" is accepted and "08" is a parse error.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
    }
  }
  // "_" must sit between digits, or between a prefix and a digit.
  bool after_digit = prefixed;
  // Stays false for a bare prefix such as "0x", where the loop has nothing to read.
  bool any = false;
  unsigned long long v = 0;
  // A negative magnitude may reach 2^63, one more than a positive one, so that INT64_MIN can be
  // read.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!after_digit || i + 1 >= s.size() || s[i + 1] == '_') return kParse;
      after_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return kParse;
    after_digit = true;
    any = true;
    // Tested before multiplying, so v cannot wrap. At the last digit of 9223372036854775808, v is
    // 922337203685477580; (limit - 8) / 10 is one less than that for a positive number, which is
    // refused, and equal to it for a negative one, which passes.
    if (v > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) {
      return "value out of range";
    }
    v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
  }
  if (!any) return kParse;
  // Negated while unsigned, since 2^63 does not fit a positive int64_t. A fault returns earlier
  // and leaves out untouched.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

}  // namespace

// Keeps the raw pointer, so the variable must outlive later Parse calls. Its value now becomes the
// default text, so it must be initialised before it is registered.
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      {std::move(name), Kind::kBool, target, std::move(usage), *target ? "true" : "false", nullptr});
}

void FlagSet::String(std::string name, std::string* target, std::string usage, Check check) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(usage), *target, std::move(check)});
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(usage), std::to_string(*target), nullptr});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Converts or checks before writing, so a refused value leaves the variable as it was and does not
// mark the flag as seen. The casts rely on each kind having been registered with its matching
// pointer type.
std::optional<std::string> FlagSet::Set(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return "invalid boolean value " + base::Quote(value) + " for -" + f.name + ": parse error";
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Kind::kString:
      if (f.check) {
        if (auto msg = f.check(value)) return msg;
      }
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::kInt: {
      int64_t v = 0;
      if (auto why = ParseInt(value, v); !why.empty()) {
        return "invalid value " + base::Quote(value) + " for flag -" + f.name + ": " + why;
      }
      *static_cast<int64_t*>(f.target) = v;
      break;
    }
  }
  seen_.insert(f.name);
  return std::nullopt;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed p;
  auto fail = [&](std::string msg) {
    p.outcome = Outcome::kError;
    p.message = std::move(msg) + "\n";
    p.rest.clear();
    return p;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t minuses = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {
        ++i;  // "--" ends the flags and is dropped
        break;
      }
      minuses = 2;
    }
    std::string name = a.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Cuts at the first "=", so "-level=a=b" carries "a=b". An empty text after it still counts as
    // a value, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = Find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        p.outcome = Outcome::kHelp;
        p.rest.clear();
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (auto msg = Set(*f, value.value_or("true"))) return fail(*msg);
      continue;
    }
    // The next argument is taken even when it starts with a minus, which is how "-n -1_000" works.
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto msg = Set(*f, *value)) return fail(*msg);
  }
  p.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return p;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    // Compares the text saved at registration, not the variable, which Parse may have changed
    // since.
    bool zero = f->kind == Kind::kBool  ? f->default_text == "false"
                : f->kind == Kind::kInt ? f->default_text == "0"
                                        : f->default_text.empty();
    if (!zero)
      line +=
          " (default " + (f->kind == Kind::kString ? base::Quote(f->default_text) : f->default_text) + ")";
    out += line + "\n";
  }
  return out;
}

Reach ClassifyDialError(const base::Error& e) {
  if (e.As<CallError>()) return Reach::kRefused;
  if (e.Is(kErrNotRunning)) return Reach::kNotRunning;
  return Reach::kFailed;
}

Reached DialDaemon(const base::Context& ctx, const Options& o) {
  Reached r;
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling one still goes on to the dial. This early
  // return leaves error unset, so callers must test it before reading.
  if (::lstat(o.socket_path.c_str(), &st) != 0) {
    r.how = Reach::kNotRunning;
    return r;
  }
  auto c = Dial(ctx, o);
  if (c) {
    r.how = Reach::kConnected;
    r.client = std::move(*c);
    return r;
  }
  // A socket file can outlive its daemon or vanish after the lstat, so kNotRunning can arise here
  // too, now with the error filled in.
  r.how = ClassifyDialError(c.error());
  if (r.how == Reach::kRefused) r.reason = ReasonOf(c.error());
  r.error = c.error();
  return r;
}

}  // namespace quiv::nodeclient
