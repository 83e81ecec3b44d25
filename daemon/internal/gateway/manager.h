// The daemon's link to the user's Companion: one websocket to the Companion gateway (on the user's
// droplet or the shared cloud Companion), at most one session at a time, redialled with back-off
// under a dial budget, carrying the user's presence, and handing incoming frames to collaborators.
//
// Threading. The dial loop is one long task on the configured executor from Start to Stop: it
// resolves, dials, waits for the handshake and reads frames. The presence surface and the queries run
// on their callers' tasks and meet the loop under the record's lock, its wake-up and the session's
// cancellation. Lock order: the emit scope's lock before the record's; a session's write lock before
// the record's; the record's lock is never held while writing, waiting or calling out. The loop's
// waits and the failure accounting use `clock`; the bounds of a resolve, a dial, the handshake, a
// write and the close graces use `mono` (a monotonic clock by default).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/egress/websocket.h"
#include "internal/gateway/frames.h"
#include "internal/logring/logger.h"

namespace quiv::gateway {

using Duration = clock::Duration;
using Time = clock::Time;

struct Creds {
  std::string token;
  std::string user_id;
};

struct Resolution {
  std::string state;  // a droplet state word; "connecting" (or any other) when it can be dialled
  std::string endpoint;
  bool cloud = false;  // the shared cloud Companion rather than the user's droplet
};
using Resolver = std::function<base::Result<Resolution>(const base::Context&, const Creds&)>;

class Auth {
 public:
  virtual ~Auth() = default;
  // The signed-in session, without blocking; nullopt while nobody is signed in.
  virtual std::optional<Creds> GetCreds() = 0;
  // The session was found expired; runs on the dial loop's task.
  virtual void Expired() = 0;
  // Renews the token, or fails (with the REST client's session-expired error when it is gone).
  virtual base::Status Refresh(const base::Context& ctx) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const std::string& event, const Json& data) = 0;
};

struct CommsFrame {
  std::string type;
  std::string id;
  std::string data;  // raw JSON
};
class CommsSink {
 public:
  virtual ~CommsSink() = default;
  virtual void OnCommsFrame(const CommsFrame& frame) = 0;
  virtual void CommsLinkUp() = 0;
  virtual bool CommsReply(const std::string& frame_id, bool ok) = 0;
};

struct ToolCall {
  std::string call_id, tool, args, turn_id, turn_origin, origin_device, target_device;
  bool tainted = false;
  std::optional<bool> requested;
};
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  virtual void LinkDown() = 0;
  virtual void OnToolCall(const ToolCall& call) = 0;
};

struct RawDraft {
  std::string channel, draft_id, name, identity, subject, body;
  std::vector<std::string> cc, bcc;
  std::string from_account;
  bool is_reply = false, title_truncated = false;
  std::string contact_jid, to_email, email_id, status;
  Time received_at{};
  std::string turn_id;
  bool mine = false;
  std::string recipient_id;
  std::optional<Group> group;
};
class DraftSink {
 public:
  virtual ~DraftSink() = default;
  virtual void NewDraft(const RawDraft& draft) = 0;
  virtual void Result(const std::string& type, const std::string& id, const std::string& data) = 0;
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual base::Status OpenURI(const base::Context& ctx, const std::string& kind,
                               const std::string& address) = 0;
};

// The durations of the link. When all eleven are zero, all take their defaults (DefaultTiming); a
// Timing with any field set is used as it is.
struct Timing {
  Duration handshake_timeout{0};
  Duration write_timeout{0};
  Duration queue_ttl{0};
  Duration settle_retry{0};
  Duration new_chat_timeout{0};
  Duration abort_grace{0};
  Duration provision_poll{0};
  Duration none_poll{0};
  Duration healthy_after{0};
  Duration dial_window{0};
  Duration thought_retry{0};
  bool AllZero() const;
};
Timing DefaultTiming();

// What a dial gives: the connection, or the HTTP status (0 for none) and the error.
struct DialResult {
  std::shared_ptr<egress::WebSocket> conn;
  int status = 0;
  std::string body;
  std::optional<base::Error> error;
};
using DialFn = std::function<DialResult(const base::Context&, const std::string& url)>;

struct Config {
  std::shared_ptr<clock::Clock> clock;  // default: the real clock
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<Emitter> out;
  std::shared_ptr<DraftSink> drafts;
  std::shared_ptr<CommsSink> comms;
  std::shared_ptr<ToolSink> tools;
  std::function<std::string()> caps;
  std::shared_ptr<Auth> auth;
  Resolver resolver;
  std::string device_id;
  Timing timing;
  std::function<double()> rand;  // in [0, 1); default: uniform
  DialFn dial;                   // default: egress's websocket dial
  std::function<void(const std::string& turn_id)> turn_end;
  std::function<void()> changed;
  std::function<void()> activity;
  std::function<void()> linked;
  std::function<base::Result<std::string>(const base::Context&, const Creds&)> context_blob;
  std::function<void(const std::string& reason)> on_wipe;
  std::function<std::string(const std::string&)> mint;
  std::shared_ptr<LinkOpener> card_opener;
  // The bounds of resolves, dials, handshakes, writes and close graces; default: the real clock,
  // whose timers are measured on the monotonic clock.
  std::shared_ptr<clock::Clock> mono;
  // The dial loop's task and the websockets' pumps; default: the shared default executor.
  std::shared_ptr<clock::Executor> executor;
};

// The droplet status as status.get shows it.
struct DropletStatus {
  std::string state;
  std::optional<std::string> since;  // RFC 3339 with offset
  std::optional<std::int64_t> retry_in_ms;
  std::optional<std::string> endpoint;  // scheme, host and port only
  bool secure = false;
  bool cloud = false;
  bool stream_post = false;
  std::optional<std::map<std::string, double>> lane_rates;
  std::optional<std::map<std::string, std::string>> lane_models;
  Json ToJson() const;
};
struct RunningTurn {
  std::string turn_id;
  std::string state;
};
struct Snapshot {
  DropletStatus droplet;
  std::optional<RunningTurn> turn;
  int queued = 0;
};

// The back-off delay after `failures` consecutive failures with jitter x in [0, 1).
Duration Backoff(std::int64_t failures, double x);
// The websocket address of an endpoint; `caps` is added only when not empty.
base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps);
// A loopback host: 127.0.0.0/8, ::1 or "localhost".
bool LoopbackHost(const std::string& host);

class Manager {
 public:
  static std::shared_ptr<Manager> New(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start();
  void Stop();

  // Presence surface.
  void Open();
  void Summon();
  void Resume();
  void Declare(const std::string& word);
  void Close(Duration grace);
  void SetAsleep(bool asleep);
  void SetDeviceID(const std::string& id);

  // Queries.
  bool LinkUp();
  bool LinkOpen();
  bool Busy();
  bool NodeFeature(const std::string& name);
  bool Secure();
  gateway::Snapshot GetSnapshot();

  // Writes one frame on the live session (the outbound check runs first).
  base::Status Write(const std::string& frame);
  // The error text as it may be logged: dial tokens and user parts blanked, secrets scrubbed.
  std::string ScrubErr(const base::Error& err) const;
  std::string ScrubErr(const std::string& text) const;

  explicit Manager(Config cfg);

  struct Session;
  class Scope;

 private:
  friend class Scope;
  using Lock = std::unique_lock<std::mutex>;

  // The emit scope.
  void Changed(Scope& s);
  void ActivityCb(Scope& s);
  bool Holding();
  void EmitTurn(Scope& s, const std::string& turn_id, const std::string& event, const Json& data);
  void SetDropletLocked(Scope& s, const std::string& word);

  // The loop.
  void Run();
  void Wake();
  void WaitKick(Duration delay);
  Duration DialDelayLocked();
  Duration LinkFailedKeep(bool keep);
  Duration Attempt(const Creds& creds);
  base::Result<std::pair<Resolution, Creds>> Resolve(const Creds& creds);
  Duration ResolveFailed(const base::Error& err, bool keep);
  void Expire();
  Duration DialAndServe(std::string token, const std::string& endpoint);
  Duration Serve(std::shared_ptr<egress::WebSocket> conn, bool wss);
  void EndSession(const std::shared_ptr<Session>& s);
  Duration AfterEnd(const std::shared_ptr<Session>& s, bool was_up);
  void Rest();
  void MarkRestingLocked(Scope& s);
  void WriteState(const std::shared_ptr<Session>& s, const std::string& word);
  base::Status WriteSess(const std::shared_ptr<Session>& s, const std::string& frame);
  base::Status WriteLocked(const std::shared_ptr<Session>& s, const std::string& frame);
  std::string DeviceID();
  bool WaitFor(const std::function<bool()>& pred, Duration d);

  // Hooks into turns and dispatch; the turn state is empty until the turns land.
  void FailQueue(Scope& s, const std::string& reason, bool retryable);
  void FailActive(Scope& s, const std::string& reason, bool retryable);
  void FlushQueue(Scope& s);
  void HandleMessage(const std::shared_ptr<Session>& s, const std::string& text);
  void HandleFrame(Scope& s, const std::shared_ptr<Session>& sess, const Frame& f);
  void SyncContext(const std::shared_ptr<Session>& s);

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "gateway", msg, kv...);
  }

  Config cfg_;

  std::mutex dev_mu_;
  std::string dev_;

  std::mutex ev_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool want_ = false;
  std::string declared_;
  bool expired_ = false;
  std::shared_ptr<Session> sess_;
  bool kick_ = false;
  std::string d_state_ = "unknown";
  bool slept_from_none_ = false;
  bool d_wss_ = false;
  std::string d_dev_;
  std::optional<Time> d_since_;
  std::string ctx_state_;
  std::string endpoint_;
  bool cloud_ = false;
  std::optional<Time> retry_at_;
  std::map<std::string, double> lane_rates_;
  std::map<std::string, std::string> lane_models_;
  std::set<std::string> node_features_;
  std::int64_t failures_ = 0;
  std::optional<Time> next_dial_at_;
  std::deque<Time> dials_;
  std::optional<base::Context> dial_cancel_;
  bool refreshed_this_ = false;
  std::set<std::string> plain_warned_;
  std::map<std::string, std::string> owned_;
  std::deque<std::string> owned_fifo_;
  bool started_ = false;
  bool loop_running_ = false;
  int closes_posted_ = 0;  // Close tasks the loop posted that have not ended; Stop waits for them
  base::Context loop_ctx_;

  std::mutex hold_mu_;
  std::map<std::string, std::vector<std::pair<std::string, Json>>> held_turns_;
  bool pend_changed_ = false;
  bool pend_activity_ = false;

 public:
  // For the turns (and tests): hold a turn's events and the status callbacks until it is released.
  void HoldTurn(const std::string& turn_id);
  void ReleaseTurn(const std::string& turn_id);
  // The count of inbound lines that were not frames, for tests and diagnostics.
  std::int64_t Unreadable();

 private:
  std::atomic<std::int64_t> unreadable_{0};
};

}  // namespace quiv::gateway
