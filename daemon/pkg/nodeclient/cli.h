// What the command-line clients share around the client library: a flag parser in the usual
// command-line style, and reaching the daemon with the failure sorted into the cases the clients
// tell apart (not running, refused, anything else). Each client keeps its own texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "pkg/nodeclient/client.h"

namespace quiv::nodeclient {

// Flags are "-name" or "--name", with a value as "-name=value" or as the next argument (booleans
// take only "=value"). Parsing stops at the first argument that is not a flag ("-" alone counts as
// one that is not) or after "--"; "-h" and "-help" ask for help unless defined.
class FlagSet {
 public:
  // Checks a value as it is set; a message fails the parsing with that message as it stands.
  using Check = std::function<std::optional<std::string>(const std::string& value)>;

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage, Check check = nullptr);
  void Int(std::string name, int64_t* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string message;            // kError: the parser's message, ended by a line feed
    std::vector<std::string> rest;  // kOk: the arguments after the flags
  };
  Parsed Parse(const std::vector<std::string>& args);

  // Whether the flag was given (at least once).
  bool Seen(std::string_view name) const { return seen_.count(std::string(name)) > 0; }
  // "Usage of <name>:" and every flag with its kind, usage and non-zero default, by name.
  std::string Defaults() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;  // as the flag held it when it was registered
    Check check;
  };
  const Flag* Find(std::string_view name) const;
  std::optional<std::string> Set(const Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
  std::set<std::string> seen_;
};

// Writes all of `s` to `fd` (a client's standard output or error), through partial and interrupted
// writes; false when a write fails (a reader that went away), which the clients pass over.
using base::WriteAll;

// How a command-line client's attempt to reach the daemon ended.
enum class Reach {
  kConnected,
  kNotRunning,  // nothing at the socket path, or the dial found no socket file or nobody accepting
  kRefused,     // the daemon refused the hello
  kFailed,      // any other fault of the dial or the handshake
};

// Which of the failure cases a dial error is.
Reach ClassifyDialError(const base::Error& e);

struct Reached {
  Reach how = Reach::kFailed;
  std::unique_ptr<Client> client;    // kConnected
  std::string reason;                // kRefused: the refusal's reason
  std::optional<base::Error> error;  // kNotRunning (after a dial), kRefused, kFailed: what went wrong
};

// Checks that something exists at the socket path (without dialling when nothing does), then dials
// within the context and sorts a failure.
Reached DialDaemon(const base::Context& ctx, const Options& o);

}  // namespace quiv::nodeclient
