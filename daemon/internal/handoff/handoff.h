// The hand-off service: brings the account master key from the user's phone to this laptop, through
// one of two doors. The key-only door serves a laptop already signed in; the add door ("Add this
// laptop") takes a session and then the key through one flow, before the laptop has a session. A
// flow opens a mailbox at the cloud, shows a QR text for the phone, polls the mailbox on the injected
// clock until the phone leaves a sealed box for the flow's one-time key pair, opens it, proves the key
// against the cloud and installs the key record in the holder. The same service is the door through
// which the rest of the daemon checks, unlocks, locks and forgets the held key, so that every change
// of the key passes the same checks and ends in one Changed call.
//
// Locks: install_mu_ (installing and forgetting) before mu_ (flows, progress, flags), never the other
// way round. mu_ is never held while the holder, the cloud or a callback runs; Emit and Changed are
// always called without it.
//
// Tasks: one polling task per live flow (at most one live flow) and short tasks that delete
// mailboxes, all on the injected executor. Cancel and Close wait for the flow's task and must not be
// called from it; the destructor closes and waits for every task.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::handoff {

using Clock = std::chrono::system_clock;

// A refusal of an operation, which the Node turns into a local API problem.
struct Failure {
  std::string reason;
  std::string message;
  bool retryable = false;
  nodeapi::Problem Problem() const;
};
// The error of a Failure: its text is "<reason>: <message>", its payload the Failure.
base::Error MakeFailure(std::string reason, std::string message, bool retryable = false);
// The Failure an error carries, or null.
const Failure* AsFailure(const base::Error& e);

inline const base::Error kErrNotHandoffCode = base::Error::Sentinel("handoff: not a hand-off code");

// ---- What the service needs of the cloud --------------------------------------------------------

struct KeysState {
  std::string sign_public_key;         // raw bytes
  std::optional<std::string> keyring;  // as the cloud keeps it
  std::int64_t amk_generation = 0;
};
struct KeyDirectory {
  bool found = false;
  std::string public_key;
};
struct Mailbox {
  std::string id;
  base::Time expires{};  // zero when the cloud gave none
};
struct Taken {
  std::string sealed;
  bool waiting = false;
  base::Time expires{};
};

// The key-only door's routes (all under the session token).
class API {
 public:
  virtual ~API() = default;
  virtual base::Status CancelHandoff(const base::Context& ctx, const std::string& token,
                                     const std::string& id) = 0;
  virtual base::Result<KeyDirectory> EncryptionKey(const base::Context& ctx, const std::string& token,
                                                   const std::string& user_id) = 0;
  virtual base::Result<KeysState> GetKeysState(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Result<Mailbox> OpenHandoff(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Result<Taken> TakeHandoff(const base::Context& ctx, const std::string& token,
                                          const std::string& id) = 0;
};

struct DeviceMailbox {
  std::string id;
  base::Time expires{};
  std::chrono::seconds ttl{0};
};
struct DeviceTaken {
  std::string session;  // sealed; empty when not there
  std::string key;      // sealed; empty when not there
  bool done = false;
  bool waiting = false;
  bool approved = false;
  bool key_deposited = false;
  bool session_taken = false;
  base::Time expires{};
};
struct Profile {
  std::string name;
  std::string avatar_url;
};

// The add door's routes: the mailbox needs no session.
class DoorAPI {
 public:
  virtual ~DoorAPI() = default;
  virtual base::Status CancelDeviceHandoff(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<DeviceMailbox> OpenDeviceHandoff(const base::Context& ctx, const std::string& eph_pub,
                                                        const std::string& label,
                                                        const std::string& atom_id) = 0;
  virtual base::Status RegisterDevice(const base::Context& ctx, const std::string& token,
                                      const std::string& device_id, const std::string& label,
                                      const std::string& platform) = 0;
  virtual base::Result<DeviceTaken> TakeDeviceHandoff(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<Profile> UserProfile(const base::Context& ctx, const std::string& token,
                                            const std::string& user_id) = 0;
};

// The current cloud session.
class Session {
 public:
  virtual ~Session() = default;
  virtual nodeapi::Atom Atom() = 0;  // id empty when signed out
  virtual base::Status Refresh(const base::Context& ctx) = 0;
  virtual std::string Token() = 0;  // empty when signed out
};

// ---- Configuration -------------------------------------------------------------------------------

struct AddOptions {
  std::shared_ptr<DoorAPI> api;
  // Stores the new session and makes it current.
  std::function<base::Status(const std::string& token, const std::string& user_id, const nodeapi::Atom&)>
      open;
  // Tells the Node it is signed in as that atom through this flow, with the session generation the
  // check before it saw.
  std::function<void(const nodeapi::Atom&, const std::string& flow_id, std::uint64_t generation)> signed_in;
  // Keeps a secret out of every log line.
  std::function<void(std::string_view)> secret;
  std::function<std::string()> device_id;
  std::function<base::Result<std::string>()> rotate;
  std::function<std::string()> default_label;
  // True while a sign-in landing waits for the user's confirmation.
  std::function<bool()> landing;
  // The sign-in generation now; a flow that sees it change between its check and Open or SignedIn
  // ends quietly (a sign-out or another sign-in overtook it).
  std::function<std::uint64_t()> generation;
  std::chrono::seconds session_ttl{0};
};

struct Options {
  std::shared_ptr<API> api;
  std::shared_ptr<Session> session;
  std::shared_ptr<keys::Holder> holder;
  std::function<void(const nodeapi::HandoffProgress&)> emit;
  std::function<void()> changed;
  std::chrono::nanoseconds poll_every{0};   // 2 s
  int proof_tries = 0;                      // 3
  std::chrono::nanoseconds proof_retry{0};  // 1 s
  std::chrono::nanoseconds mailbox_ttl{0};  // 600 s
  std::shared_ptr<clock::Clock> clock;      // the system clock
  std::shared_ptr<clock::Executor> executor;
  std::optional<AddOptions> add;
};

struct OpenResult {
  std::string flow_id;
  std::string qr;
  std::string label;
  std::array<std::string, 2> emoji;
  base::Time expires_at{};
  std::int64_t expires_in = 0;
};

// Verdicts of Verify.
enum class Verdict : int { kMatches = 0, kMismatch = 1, kUnknown = 2 };

// ---- QR text and match emoji (shared with the phone's scanner) ---------------------------------------

inline constexpr std::string_view kHeadAdd = "ZVK-ADD";
inline constexpr std::string_view kHeadKeyOnly = "ZVK-HANDOFF";

base::Result<std::string> FormatQR(std::string_view head, std::string_view mailbox_id,
                                   std::string_view public_key);
struct ParsedQR {
  std::string head;
  std::string mailbox_id;
  std::string public_key;  // 32 raw bytes
};
// Reads a QR text back as the phone does; kErrNotHandoffCode for anything else.
base::Result<ParsedQR> ParseQR(std::string_view text);
std::array<std::string, 2> MatchEmoji(std::string_view public_key);
// Trimmed of white space and cut to 40 code points.
std::string CleanLabel(std::string_view text);

// The session box's plaintext: {"v":1,"token":...,"user_id":...}.
struct SessionBox {
  std::string token;
  std::int64_t user_id = 0;
};
// Reads it; none unless v is 1, the token is not empty and user_id a base-10 int64 above 0 (a JSON
// integer or a string of digits; fractions, exponents and overflow are refused).
std::optional<SessionBox> ReadSessionBox(std::string_view plaintext);
// A user id text (white space and surrounding quotes trimmed) as a positive base-10 int64.
std::optional<std::int64_t> ParseUserID(std::string_view text);

// ---- The service ------------------------------------------------------------------------------

struct Flow;

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Bind(std::function<void(const nodeapi::HandoffProgress&)> emit, std::function<void()> changed);
  bool HasAdd() const { return o_.add.has_value(); }

  base::Result<OpenResult> OpenKeyOnly(const base::Context& ctx, const std::string& label);
  base::Result<OpenResult> OpenAddLaptop(const base::Context& ctx, const std::string& label);
  base::Result<nodeapi::HandoffProgress> Status(const std::string& flow_id);
  base::Result<nodeapi::HandoffProgress> TakeNow(const std::string& flow_id);
  base::Status Cancel(const base::Context& ctx, const std::string& flow_id);
  void Close();
  bool Mismatch();

  // The key's checks and changes.
  base::Result<Verdict> Verify(const base::Context& ctx);
  base::Status UnlockIf(const base::Context& ctx, const std::function<bool()>* gate);
  void Reconnect(const base::Context& ctx);
  base::Status Lock();
  base::Status Forget();
  void HealDevice(const base::Context& ctx);

  // Tests: waits until no task of the service runs (polling tasks and mailbox deletions).
  void WaitIdle();
  // Tests: polls made so far by every flow, and a wait (bounded by 10 s of real time) for n of them.
  std::uint64_t Polls();
  bool WaitPolls(std::uint64_t n);

 private:
  enum class Poll { kStop, kGoOn };
  static bool Ended(const nodeapi::HandoffState& s);
  std::int64_t SecondsLeft(base::Time expires);
  base::Status RefreshOrExpired(const base::Context& ctx);

  base::Status StoreReady();
  base::Result<std::pair<std::string, nodeapi::Atom>> Creds();
  // Runs a call with the session's token; an unauthorized answer refreshes the session once and runs
  // the call again, and a refresh that fails answers "session expired".
  template <class T, class F>
  base::Result<T> WithToken(const base::Context& ctx, F&& call) {
    base::Result<T> r = call(o_.session->Token());
    if (r || !IsUnauthorized(r.error())) return r;
    if (auto refreshed = RefreshOrExpired(ctx); !refreshed) return base::Fail(refreshed.error());
    return call(o_.session->Token());
  }
  base::Status WithTokenStatus(const base::Context& ctx,
                               const std::function<base::Status(const std::string&)>& call);
  static bool IsUnauthorized(const base::Error& e);

  OpenResult Answer(const Flow& f);
  void Start(const std::shared_ptr<Flow>& f);
  void Run(const std::shared_ptr<Flow>& f);
  Poll PollOnce(const std::shared_ptr<Flow>& f);
  Poll PollAdd(const std::shared_ptr<Flow>& f);
  void NoteWaiting(const std::shared_ptr<Flow>& f, const DeviceTaken& t);
  bool TakeSession(const std::shared_ptr<Flow>& f, std::string_view sealed);
  Poll TakeKey(const std::shared_ptr<Flow>& f, std::string_view sealed);
  Poll Settle(const std::shared_ptr<Flow>& f, std::string_view sealed);
  void Refuse(const std::shared_ptr<Flow>& f, const Failure& failure, std::string_view ak_sign,
              std::string_view keyring, std::string_view public_key);
  void Install(const std::shared_ptr<Flow>& f, std::int64_t atom_id, const nodeapi::Atom& atom,
               keys::Record& record);
  bool SameKeyHeld(std::int64_t atom_id, const keys::Record& record);
  void FinishAdded(const std::shared_ptr<Flow>& f);
  void Finish(const std::shared_ptr<Flow>& f, std::string_view state, std::optional<Failure> problem,
              bool delete_mailbox);
  void Publish(const std::shared_ptr<Flow>& f);
  nodeapi::HandoffProgress SnapshotLocked(const Flow& f);
  // Waits for a span of the injected clock; false when the flow's context ended first.
  bool Pause(const std::shared_ptr<Flow>& f, std::chrono::nanoseconds d);
  void WaitDone(const std::shared_ptr<Flow>& f);

  struct Registered {
    bool settled = false;
    bool refused = false;
  };
  Registered TryRegisterOutcome(const base::Context& ctx, std::string label);
  void RegisterDeviceAfterInstall(const std::shared_ptr<Flow>& f);
  void RetryRegister(const base::Context& ctx);

  // Posts a task counted by WaitIdle and the destructor; `dropped` runs instead when the executor
  // drops it.
  void Go(std::function<void()> task, std::function<void()> dropped = nullptr);
  void Emit(const nodeapi::HandoffProgress& p);
  void Changed();
  base::Time Now() { return o_.clock->Now(); }

  Options o_;
  std::mutex install_mu_;  // before mu_
  std::mutex mu_;          // guards everything below
  std::shared_ptr<Flow> cur_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;
  bool mismatch_ = false;
  std::optional<std::string> pending_;  // the label of a registration waiting for a reconnect
  std::string healed_id_;
  bool healing_ = false;
  int tasks_ = 0;
  std::uint64_t polls_ = 0;
  std::condition_variable idle_cv_;
};

}  // namespace quiv::handoff
