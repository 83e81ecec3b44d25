// The line gate between the web front end and the daemon link. Every line the front end hands the
// bridge passes Outgoing, which forwards it (rewritten compact, keys sorted), answers it locally with
// a refusal, or drops it. It is the only place a witness of a physical press is put into a line:
//   - only the four JSON-RPC members are allowed;
//   - ids of the app's own form ("sh-…") are refused, so the front end cannot catch or forge the
//     answers to the app's own calls;
//   - the shell-only calls are refused;
//   - any "witness" the front end wrote is removed;
//   - for the witnessed calls, when the press book holds a real unused press on the matching armed
//     target, a freshly minted witness is added.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/handsgate/book.h"
#include "pkg/nodeapi/catalogue.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::handsgate {

// Where a witnessed call's subject lies in its params: the catalogue's witnessed table, the one
// truth the face's hold buttons arm from too.
using WitnessedCall = nodeapi::WitnessedCall;

// The 18 calls the gate witnesses.
std::span<const WitnessedCall> WitnessedCalls();
const WitnessedCall* WitnessedCallFor(std::string_view method);

// Calls the app makes itself and the front end may never send.
const std::set<std::string, std::less<>>& ShellOnlyCalls();

// The local answer to a refused line with this raw id ("" when the id is absent or blank).
std::string RefusalReply(std::string_view raw_id);

struct Verdict {
  std::string forward;  // the line for the daemon, or empty
  std::string reply;    // a local answer for the front end, or empty
  bool witnessed = false;
  // What the gate read of the forwarded line, so that no one reads it again: its method name,
  // decoded (empty when it has none or it is not a text), whether a method is there but is not a
  // text, the id as written (compact; empty when none) and the params' members (compact raw values)
  // when they are an object.
  std::string method;
  bool method_not_text = false;
  std::string id;
  std::optional<std::map<std::string, std::string>> params;
  // Set when the line would be too long for the link: the bridge fails the send with it.
  std::optional<base::Error> error;
};

class Gate {
 public:
  using KeyFunc = std::function<base::Result<std::string>()>;
  struct Config {
    Book* book = nullptr;                // required
    KeyFunc key;                         // the witness key, asked for every witness
    std::function<base::Time()> now;     // the witness time; the system clock when empty
    std::chrono::milliseconds wait{0};   // how long a press is waited for; 250 ms when zero
    std::chrono::milliseconds retry{0};  // the pause between looks; 10 ms when zero
    std::function<void(const std::string&)> logf;
    // How the gate pauses between looks at the book; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  explicit Gate(Config c);

  Verdict Outgoing(std::string_view line) const;
  // The witness of a folder picked in the native picker.
  base::Result<nodewitness::Witness> GrantWitness(std::string_view path, std::string_view mode, bool search,
                                                  bool repo) const;

 private:
  std::optional<Gesture> TakeWithRetry(std::string_view method, std::string_view subject) const;
  void Log(const std::string& s) const;

  Config c_;
};

// The app's key function: reads the daemon's token file at every witness, so a witness always uses
// the token of the daemon that runs now.
Gate::KeyFunc TokenFileKey(std::string path);

// A witness as the JSON object that goes into params, members in their documented order.
std::string WitnessJson(const nodewitness::Witness& w);

}  // namespace quiv::handsgate
