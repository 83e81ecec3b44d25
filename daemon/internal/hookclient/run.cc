/*
 * Runs the two hook commands from standard input to the daemon call. Run looks up the word, reads
 * and checks the document, has Prepare shrink it, dials, makes one call and prints what Output
 * returns for the answer. RunShell builds its parameters with ShellParams, then dials and sends
 * them without printing. Both take the dialer as an argument, so the socket can be replaced, and
 * both check their input before dialing, so that a bad one costs no connection. Errors and
 * exceptions all end in a return of 0.
 */
#include "internal/hookclient/run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <sodium/crypto_hash_sha256.h>

#include "internal/base/encoding.h"
#include "internal/hookclient/canonical.h"
#include "internal/hookclient/prepare.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/cli.h"
#include "pkg/nodeclient/client.h"

namespace quiv::hookclient {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The budget is the time given to the call itself; Run adds 2 s to it for the whole run. So
// permission-request has 568 s for its call and 570 s overall, and stop has 4 s and 6 s.
constexpr HookWord kWords[] = {
    {"sessionstart", "SessionStart", 4s},
    {"userpromptsubmit", "UserPromptSubmit", 8s},
    {"pretooluse", "PreToolUse", 4s},
    {"posttooluse", "PostToolUse", 4s},
    {"posttoolusefailure", "PostToolUseFailure", 4s},
    {"permission-request", "PermissionRequest", 568s},
    {"permissiondenied", "PermissionDenied", 4s},
    {"notification", "Notification", 4s},
    {"stop", "Stop", 4s},
    {"subagentstart", "SubagentStart", 4s},
    {"subagentstop", "SubagentStop", 4s},
    {"taskcreated", "TaskCreated", 4s},
    {"taskcompleted", "TaskCompleted", 4s},
    {"precompact", "PreCompact", 4s},
    {"sessionend", "SessionEnd", 4s},
};

// Reads standard input until its end, `limit` bytes, or the deadline: a hook whose input never ends
// must not outlive its budget.
bool ReadInput(int fd, size_t limit, SteadyClock::time_point deadline, std::string& out,
               const std::function<void(std::string_view)>& sink = nullptr) {
  char buf[65536];
  size_t total = 0;
  while (total < limit) {
    // The time left is worked out afresh on each pass, so input that trickles in cannot extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the count of milliseconds within an int, which is what poll takes.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    // Never asking for more than the remainder keeps total from passing the limit. Input that
    // reaches the limit ends the loop with true, and what follows is left unread.
    size_t want = std::min(sizeof buf, limit - total);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // An interrupted or not yet ready read goes back through the deadline check rather than
      // failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (sink) {
      // With a sink the bytes are handed over chunk by chunk and out stays as it was; the view is
      // valid only during the call, since buf is reused.
      sink(std::string_view(buf, static_cast<size_t>(n)));
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

// The real caller: one hello and one call on a connection without a reading task, since a hook makes
// exactly one call and every millisecond of it is the agent's or the shell's.
class ClientCaller : public Caller, public ShellCaller {
 public:
  explicit ClientCaller(nodeclient::Raw raw) : raw_(std::move(raw)) {}
  // The seam speaks parsed JSON; the wire speaks the contract's records, in its own encoding.
  base::Result<nlohmann::json> Hook(const base::Context& ctx, const nlohmann::json& params) override {
    nodeapi::WbHookParams p;
    // Parameters that do not fit the record fail here, before anything is sent.
    if (auto s = nodeapi::DecodeValue(params, &p); !s) return base::Fail(s.error().Wrap("hookclient"));
    auto r = nodeclient::CallOnce<nodeapi::method::WbHook>(raw_, ctx, p);
    if (!r) return base::Fail(r.error());
    // With exceptions turned off, a parse failure yields a discarded value instead of a throw.
    return nlohmann::json::parse(nodeapi::Encode(*r), nullptr, false);
  }
  base::Status Shellhook(const base::Context& ctx, const nlohmann::json& params) override {
    nodeapi::WbShellhookParams p;
    if (auto s = nodeapi::DecodeValue(params, &p); !s) return base::Fail(s.error().Wrap("hookclient"));
    auto r = nodeclient::CallOnce<nodeapi::method::WbShellhook>(raw_, ctx, p);
    if (!r) return base::Fail(r.error());
    return {};
  }
  // Drops the connection, so a call has to come before this.
  void Close() override { raw_.conn.reset(); }

 private:
  nodeclient::Raw raw_;
};

base::Result<nodeclient::Raw> ConnectKind(const base::Context& ctx, std::string_view kind,
                                          std::string_view name, std::chrono::milliseconds t) {
  auto o = nodeclient::DefaultOptions(kind, name);
  if (!o) return base::Fail(o.error());
  o->dial_timeout = t;
  return nodeclient::Connect(ctx, *o);
}

base::Result<std::unique_ptr<Caller>> DefaultDial(const base::Context& ctx) {
  auto c = ConnectKind(ctx, "hook", "quivctl-hook", 2000ms);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<Caller>(new ClientCaller(std::move(*c)));
}

base::Result<std::unique_ptr<ShellCaller>> DefaultShellDial(const base::Context& ctx) {
  auto c = ConnectKind(ctx, "shellhook", "quivctl-shellhook", 1000ms);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<ShellCaller>(new ClientCaller(std::move(*c)));
}

// Accepts a whole decimal number from 0 up to the int64_t maximum and writes out only on success.
// "+7" gives 7, while "", "+", "-1", "7x" and a number too large are refused.
bool ParseNonNegative(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars does not take a plus sign, so it is stepped over by hand.
  size_t i = (s[0] == '+') ? 1 : 0;  // Go's strconv.Atoi accepts a leading sign
  if (i == s.size()) return false;
  int64_t v = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (v < 0) return false;
  out = v;
  return true;
}

}  // namespace

const HookWord* EventForSlug(std::string_view word) {
  for (const auto& w : kWords) {
    // The pointer leads into the static table, so it stays valid for the whole program and the
    // caller does not own it.
    if (w.word == word) return &w;
  }
  return nullptr;
}

int Run(std::string_view word, int in_fd, int out_fd, Dialer dial, std::shared_ptr<clock::Clock> clk) {
  try {
    const HookWord* hw = EventForSlug(word);
    if (!hw) return 0;
    if (!dial) dial = DefaultDial;
    if (!clk) clk = clock::Real();
    // The clock starts before the input is read, so reading, dialing and the call all draw on the
    // same total.
    auto overall = SteadyClock::now() + hw->budget + 2s;
    std::string input;
    if (!ReadInput(in_fd, kMaxHookInput, overall, input)) return 0;
    nlohmann::json doc = ParseLenient(input);
    // The raw text can be 32 MiB, so its memory is given back before the document is copied and
    // trimmed.
    input.clear();
    input.shrink_to_fit();
    if (!doc.is_object()) return 0;
    auto sid = doc.find("session_id");
    if (sid == doc.end() || !sid->is_string()) return 0;
    std::string session_id = sid->get<std::string>();
    if (session_id.empty() || session_id.size() > kMaxSessionID) return 0;
    // Set before Prepare so that both added members count towards the document's size. Values the
    // input already had under these names are overwritten.
    doc["quivctl_ts_us"] =
        std::chrono::duration_cast<std::chrono::microseconds>(clk->Now().time_since_epoch()).count();
    doc["hook_event_name"] = hw->event;
    // Output needs the tool's name after the call, when doc has been cleared and the payload moved
    // away.
    std::string tool_name;
    if (auto t = doc.find("tool_name"); t != doc.end() && t->is_string()) tool_name = t->get<std::string>();
    Prepared p = Prepare(doc);
    doc = nullptr;

    auto overall_ctx = base::Context::WithDeadline(base::Context(), overall);
    auto dial_ctx = base::Context::WithTimeout(overall_ctx, 2s);
    auto caller = dial(dial_ctx);
    if (!caller) return 0;
    nlohmann::json params = {
        {"hook", hw->event}, {"session_id", session_id}, {"payload", std::move(p.document)}};
    // Digests and the trimmed flag are sent only when there is something to report; an absent flag
    // means the document was not cut.
    if (p.input_sha256) params["input_sha256"] = *p.input_sha256;
    if (p.response_sha256) params["response_sha256"] = *p.response_sha256;
    if (p.trimmed) params["trimmed"] = true;
    auto call_ctx = base::Context::WithTimeout(overall_ctx, hw->budget);
    auto result = (*caller)->Hook(call_ctx, params);
    (*caller)->Close();
    if (!result) return 0;
    nodeapi::WbHookResult answer;
    if (!nodeapi::DecodeValue(*result, &answer)) return 0;
    if (!answer.decision || answer.decision->empty()) return 0;
    // Declared out here because Output receives a pointer to it. An updated input that is not an
    // object is dropped, but the decision still counts.
    std::optional<nlohmann::json> updated;
    if (!answer.updated_input.empty()) {
      if (auto u = answer.updated_input.Parse(); u.is_object()) updated = std::move(u);
    }
    auto out = Output(hw->event, tool_name, answer.decision->str(), answer.message.value_or(""),
                      updated ? &*updated : nullptr);
    // A failed write is ignored, since the exit status must stay 0 in any case.
    if (out) (void)nodeclient::WriteAll(out_fd, *out + "\n");
    return 0;
  } catch (...) {
    return 0;
  }
}

std::optional<nlohmann::json> ShellParams(const std::vector<std::string>& args, int in_fd,
                                          const EnvReader& env) {
  if (args.empty() || args.size() > kMaxShellArgs) return std::nullopt;
  auto sid = env("QUIVLETS_WB_SID");
  if (!sid || sid->empty() || sid->size() > kMaxSid) return std::nullopt;
  const std::string& event = args[0];
  if (event != "precmd" && event != "preexec") return std::nullopt;
  nlohmann::json params = {{"sid", *sid}, {"event", event}};
  // Only preexec reads standard input; for precmd it is left untouched.
  if (event == "preexec") {
    crypto_hash_sha256_state md;
    crypto_hash_sha256_init(&md);
    size_t total = 0;
    // ReadInput requires a string, but it stays empty because the sink takes the bytes.
    std::string unused;
    // The shell waits on us: the input is bounded by the same 2 s as the rest of the run.
    ReadInput(in_fd, kMaxCommandBytes, SteadyClock::now() + 2s, unused, [&](std::string_view chunk) {
      crypto_hash_sha256_update(&md, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
      total += chunk.size();
    });
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&md, out);
    // Hashing no bytes still gives a valid digest, so the count decides whether there was a
    // command.
    if (total > 0) {
      params["command_sha256"] =
          base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
    }
  }
  // Walks the arguments after the event as pairs of flag and value. In precmd --ms 7 --exit, the
  // last flag has no value and is left out. A pair with a bad value is skipped whole, so the pairs
  // after it stay aligned.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    int64_t v;
    if (!ParseNonNegative(args[i + 1], v)) continue;
    if (args[i] == "--ms") {
      params["duration_ms"] = v;
    } else if (args[i] == "--exit" && v <= 255) {
      // A repeated flag overwrites the earlier value. An exit code above 255 is ignored without
      // ending the run.
      params["exit_code"] = v;
    }
  }
  return params;
}

int RunShell(const std::vector<std::string>& args, int in_fd, ShellDialer dial, EnvReader env) {
  try {
    if (!env) {
      env = [](const char* name) -> std::optional<std::string> {
        // getenv returns null for an unset variable, which must not reach the string constructor.
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      };
    }
    auto params = ShellParams(args, in_fd, env);
    if (!params) return 0;
    if (!dial) dial = DefaultShellDial;
    // Dialing and the call get 1 s each under a 2 s total that starts here, after ShellParams has
    // finished reading.
    auto overall = base::Context::WithTimeout(base::Context(), 2s);
    auto caller = dial(base::Context::WithTimeout(overall, 1s));
    if (!caller) return 0;
    (void)(*caller)->Shellhook(base::Context::WithTimeout(overall, 1s), *params);
    (*caller)->Close();
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace quiv::hookclient
