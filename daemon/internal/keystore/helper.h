// The daemon's side of the key-wrap helper, `quivlets-keywrap`: a small program beside the daemon
// that wraps and unwraps the key payload with a hardware-held key and asks the user when it unwraps.
// No helper ships on Linux today; this is the seam for one.
//
// One process per request: no arguments, the environment "PATH=/usr/bin:/bin" (or the given one),
// one JSON line on its standard input, then end of input; the first line of its standard output (at
// most 1 MiB is kept) is the reply, its standard error is dropped. It runs as the leader of its own
// process group with nothing but fds 0-2 inherited; at the time-out the whole group is killed and the
// child reaped. The request and the collected output are zeroed after use.
//
//   request  {"op":"probe"|"wrap"|"unwrap","data":<base64>,"reason":<text>,"presence":<flag>}
//   reply    {"ok":<flag>,"err":<word>,"enclave":<flag>,"presence":<flag>,"data":<base64>}
//
// Absent reply keys read as false, empty or no bytes. A reply with ok false and err "no_enclave" or
// "unavailable" is keys::kErrStoreUnavailable; any other refusal is keys::kErrGateRefused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/keystore/vault.h"

namespace quiv::keystore {

inline constexpr std::string_view kHelperName = "quivlets-keywrap";
// The most of the helper's standard output that is kept.
inline constexpr size_t kMaxHelperOutput = 1 << 20;
// What the user is told when the helper asks to open the key.
inline constexpr std::string_view kUnwrapReason = "unlock your Quivlets key on this laptop";

using Logf = std::function<void(std::string_view line)>;

// The helper beside `program_path` (its folder's quivlets-keywrap, links followed), or empty when
// that is missing, not a regular file, or has no execute bit.
std::string FindHelper(const std::string& program_path);

struct HelperReply {
  bool ok = false;
  std::string err;
  bool enclave = false;
  bool presence = false;
  keys::SecureBytes data;
};
// Reads one reply line; keys::kErrStoreUnavailable when it does not decode.
Result<HelperReply> ParseHelperReply(std::string_view line);

struct ProbeAnswer {
  bool enclave = false;
  bool presence = false;
};

class HelperSealer final : public Sealer {
 public:
  std::string bin;
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds wrap_timeout = std::chrono::seconds(30);
  // Long enough for the user to answer the prompt; 0 or less means 90 s.
  std::chrono::nanoseconds unlock_timeout{0};
  // The child's whole environment; empty means only "PATH=/usr/bin:/bin".
  std::vector<std::string> env;
  Logf logf;
  // Times the kill at the time-out; the real clock when null.
  std::shared_ptr<clock::Clock> clock;

  std::string Kind() const override { return "enclave"; }
  std::optional<bool> NeedsPerson() const override { return true; }
  // keys::kErrStoreUnavailable unless the helper answers ok.
  Result<ProbeAnswer> Probe();
  Result<Sealed> Seal(std::string_view payload) override;
  // The parameters are not used.
  Result<keys::SecureBytes> Open(std::string_view wrapped, std::string_view params) override;

 private:
  Result<HelperReply> Exchange(std::chrono::nanoseconds timeout, std::string_view op, std::string_view data,
                               std::string_view reason, std::optional<bool> presence);
};

}  // namespace quiv::keystore
