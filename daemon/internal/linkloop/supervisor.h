// The supervisor of one websocket link, written once for every link of the daemon: the dial loop
// with back-off and jitter under the dial budget, the token refresh after a refused upgrade, the
// handshake deadline, the keep-alive (ping, pong deadline), the session with its write lock, and the
// end of a session with its reason. What the link says on the wire is its own: it implements
// `Protocol`, which the supervisor calls at each step.
//
// States. The supervisor is in one `State` at a time; the link gives the word its status shows for
// each (`Words`), and every change of state is logged once and told to `Protocol::OnState` once.
//
// Threading. The loop runs on a worker of its own (a `Loop`) from Start to Stop, so the link holds
// no worker of the configured executor for its lifetime; the keep-alive and the closing handshake
// run as short tasks of that executor, posted by a timer only when they are due. Every public call
// may come from any task; no lock of the supervisor is held while the protocol runs. Stop returns
// only once the loop, every task and every timer callback of the supervisor has ended. The back-off
// and the budget read `clock`; the bounds of dials, handshakes, writes and pings use `mono`.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/egress/websocket.h"
#include "internal/linkloop/linkloop.h"
#include "internal/logring/logger.h"

namespace quiv::linkloop {

inline const base::Error kErrNotUp = base::Error::Sentinel("linkloop: the link is not up");
// A session that comes up while the link is no longer wanted is closed with this grace.
inline constexpr Duration kUnwantedCloseGrace = std::chrono::seconds(2);
// After a Close whose grace passed, the wait for the cut session's end.
inline constexpr Duration kCutGrace = std::chrono::milliseconds(250);
// A keep-alive went unanswered past its deadline.
inline const base::Error kErrNoPong = base::Error::Sentinel("linkloop: no pong within the deadline");

// The link's connection as the supervisor uses it. `WsConn` is the real one; a test scripts its own.
// The calls keep egress::WebSocket's rules: one Read and one writing call at a time, Drop from
// anywhere.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<egress::WsMessage> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, std::string_view data, bool binary) = 0;
  // A write that does not wait (egress::WebSocket::Enqueue and OnWritten). A connection without a
  // queue of its own writes at once, unbounded, and tells the hook before Enqueue returns.
  virtual base::Status Enqueue(std::string data, bool binary);
  virtual void OnWritten(egress::WrittenHook hook) { written_ = std::move(hook); }
  virtual base::Status Ping(const base::Context& ctx) = 0;
  virtual base::Status Close(const base::Context& ctx, int code, std::string_view reason) = 0;
  virtual void Drop() = 0;
  virtual std::optional<egress::CloseInfo> PeerClose() const = 0;
  virtual bool Tls() const = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;

 protected:
  egress::WrittenHook written_;
};

// An egress websocket as a Conn.
std::shared_ptr<Conn> WsConn(std::shared_ptr<egress::WebSocket> ws);

// What a dial gives: the connection, or the upgrade's HTTP status (0 for none), the head of the
// refusal's body, whether the refusal came over verified TLS, and the error.
struct Dialed {
  std::shared_ptr<Conn> conn;
  int status = 0;
  std::string body;
  bool tls = false;
  std::optional<base::Error> error;
};
using Dialer = std::function<Dialed(const base::Context& ctx, const std::string& url)>;

// What a link's dial of an egress websocket gives: the connection, or the upgrade's HTTP status (0
// for none), the head of the refusal's body, whether the dial went over TLS, and the error.
struct WsDialed {
  std::shared_ptr<egress::WebSocket> conn;
  int status = 0;
  std::string body;
  bool tls = false;
  std::optional<base::Error> error;
};
using WsDialer = std::function<WsDialed(const base::Context& ctx, const std::string& url)>;
// The dial through egress, its websocket's pumps on `ex`, with the extra roots (none when empty)
// and a link's read limit.
WsDialed DialWs(std::shared_ptr<clock::Executor> ex, std::string roots, const base::Context& ctx,
                const std::string& url);
// A link's dial as the supervisor's; `tls_refusals`: a refusal tells whether it came over TLS (a
// link that reads nothing into a refusal's transport says it never does).
Dialer AsDialer(WsDialer dial, bool tls_refusals);

enum class State {
  kClosed,      // no session: not yet dialled, or a session just ended
  kConnecting,  // dialling and waiting for the handshake
  kUp,          // the handshake is done
  kAway,        // waiting out the back-off after a failure
  kResting,     // closed by choice (the link is not wanted)
  kExpired,     // the credentials were refused; nothing is dialled until Resume
};
inline constexpr std::size_t kStates = 6;
// The word the link's status shows for each state, in the order of `State`. An empty word leaves the
// status showing the previous one (a link whose status never says "closed").
using Words = std::array<std::string_view, kStates>;
inline constexpr Words kDefaultWords = {"closed", "connecting", "up", "away", "resting", "expired"};

// Why a session ended.
enum class End {
  kStopped,      // Stop
  kChosen,       // Close, or the link stopped wanting the session
  kDropped,      // the peer closed it, the connection broke, or Cut
  kNoHandshake,  // the handshake failed or did not come within its deadline
  kRefused,      // the protocol refused the handshake or its first writes
  kNoPong,       // a ping went unanswered past its deadline
  kExpired,      // the protocol found the credentials refused
};
std::string_view EndWord(End e);

struct Ended {
  End reason = End::kDropped;
  bool was_up = false;
  std::optional<base::Error> error;  // of the read, handshake, write or ping that ended it
};

// The greeting that ends a handshake: the first frame of type `type` among a message's frames, read
// by `take`; the frames after it in the same message are held for when the session is up. True once
// the greeting came (`got` carries it from one message to the next).
template <class Frame, class Take>
bool Greet(std::vector<Frame>& frames, std::string_view type, bool& got, std::vector<Frame>& held,
           Take&& take) {
  for (auto& f : frames) {
    if (got) {
      held.push_back(std::move(f));
    } else if (f.type == type) {
      got = true;
      take(f);
    }
  }
  return got;
}

class Supervisor;

// One session: the connection from a successful dial to its end. Shared with the protocol; its
// writes hold the session's write lock, so frames never interleave.
class Session {
 public:
  Session(std::shared_ptr<Conn> conn, std::string url, bool tls, Time since, base::Context ctx,
          std::shared_ptr<clock::Clock> mono, Duration write_timeout);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes one message under the write lock, bounded by the write timeout.
  base::Status Write(std::string_view data, bool binary = false);
  // For a protocol that checks or records something together with its write: the lock, then
  // WriteLocked while holding it.
  std::unique_lock<std::mutex> WriteLock() { return std::unique_lock<std::mutex>(wmu_); }
  base::Status WriteLocked(std::string_view data, bool binary = false);
  base::Status Ping(const base::Context& ctx) { return conn_->Ping(ctx); }
  // Ends the session as a failure (kDropped) from any task.
  void Cut();

  // Cancelled when the session ends.
  const base::Context& Context() const { return ctx_; }
  const std::string& Url() const { return url_; }
  // The dial went over wss:// (and, for the peer's close, whether the connection is TLS).
  bool Secure() const { return secure_; }
  Time Since() const { return since_; }
  bool Up() const;
  // The link chose to end it (Close, or a change of device that must redial).
  bool Closing() const;
  Conn& Connection() { return *conn_; }

 private:
  friend class Supervisor;
  std::shared_ptr<Conn> conn_;
  std::string url_;
  bool secure_;
  Time since_;
  base::Context ctx_;
  std::shared_ptr<clock::Clock> mono_;
  Duration write_timeout_;
  std::mutex wmu_;
  mutable std::mutex mu_;
  bool up_ = false, closing_ = false, done_ = false;
  // Handshake done, the protocol's OnUp under way; and a Close waiting for it to be up.
  bool rising_ = false, closer_waits_ = false;
  // Set by whoever cut the session for a reason of its own (a lost pong, an expiry).
  std::optional<End> cut_for_;
  std::optional<base::Error> cut_err_;
  std::condition_variable done_cv_;
};
using SessionPtr = std::shared_ptr<Session>;

// What the protocol answers to a step.
enum class Verdict {
  kGoOn,    // the step is fine (or: leave the decision to the supervisor)
  kMore,    // the handshake needs another message
  kFail,    // a failure: end or give up the dial, back off
  kExpire,  // the credentials are refused: expire the link
  kRest,    // end by choice: no back-off
};

// How a token refresh went.
enum class Refreshed {
  kRenewed,  // dial again at once with the new credentials
  kExpired,  // the session cannot be renewed
  kFailed,   // the refresh itself failed (the network): back off
};

// What a link says on the wire. Every call but KeepAlive and OnState runs on the supervisor's loop.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // The address of the next dial, with the current credentials in it. Nothing: no credentials yet
  // (the loop waits for a kick). An error: the address is not usable, a failure.
  virtual base::Result<std::optional<std::string>> Url(const base::Context& ctx) = 0;
  // Url gave no address while the link is wanted: how long until the loop looks again (zero: at the
  // next kick). A link that must ask somewhere for its address polls this way.
  virtual Duration NothingToDial() { return Duration{0}; }
  // A refused upgrade, before the supervisor's own reading of it (401 refreshes once, then expires;
  // 403 expires; anything else is a failure). kGoOn leaves it to that reading.
  virtual Verdict OnRefused(const Dialed& refusal) {
    (void)refusal;
    return Verdict::kGoOn;
  }
  // Renews the credentials after a 401. At most once per round of dials until a session comes up.
  virtual Refreshed Refresh(const base::Context& ctx) {
    (void)ctx;
    return Refreshed::kExpired;
  }
  // Whether the loop may dial: the link has its credentials. False: wait for a kick.
  virtual bool Ready() { return true; }
  // A refusal answered older credentials than the current ones: then it is a failure, never an
  // expiry, so that a newer session does not end for an older token's answer.
  virtual bool Stale() { return false; }
  // A new session, before its first read (the supervisor has set its read limit).
  virtual void OnSession(const SessionPtr& s) { (void)s; }
  // Each message read before the handshake is done: kMore reads another; kGoOn: the handshake is
  // done (the protocol keeps what else the message held); kFail, kExpire or kRest end the session.
  virtual Verdict OnHandshake(const SessionPtr& s, const egress::WsMessage& m) = 0;
  // The handshake is done: the first writes. kGoOn: the session is up. The others end it.
  virtual Verdict OnUp(const SessionPtr& s) {
    (void)s;
    return Verdict::kGoOn;
  }
  // The session is up and the state says so: what the link starts with it (the frames that came
  // with the handshake, a catch-up). Then the supervisor reads.
  virtual void OnLive(const SessionPtr& s) { (void)s; }
  // Each message once the session is up.
  virtual void OnFrames(const SessionPtr& s, const egress::WsMessage& m) = 0;
  // Runs each keep-alive period on the executor, bounded by the pong deadline through ctx. A
  // failure ends the session with kNoPong. By default: a websocket ping.
  virtual base::Status KeepAlive(const SessionPtr& s, const base::Context& ctx) { return s->Ping(ctx); }
  // The session ended, once. kExpire expires the link (a wipe order in the close, say); kGoOn lets
  // the supervisor decide: by choice rest, after a healthy session start the back-off again, else
  // back off.
  virtual Verdict OnEnd(const SessionPtr& s, const Ended& e) {
    (void)s;
    (void)e;
    return Verdict::kGoOn;
  }
  // After OnEnd, once the state and the back-off show the end: the link's last clean-up of the
  // session (waiting for its own tasks of the session, say). Close waits for it.
  virtual void AfterEnd(const SessionPtr& s) { (void)s; }
  // Before the closing handshake of Close, with the session up: the link's last words. A Close that
  // comes while OnUp runs waits for the session to be up and says them then; the session shows
  // Closing from the Close's start, so that OnLive can leave out what would follow them.
  virtual void OnClosing(const SessionPtr& s) { (void)s; }
  // Errors as the log may show them (the token out of an address, say).
  virtual std::string Scrub(std::string_view text) { return std::string(text); }
  // Each change of state, once, with its reason ("failed", "backoff", "hidden", "dropped",
  // "expired" or ""). From any task, never under the supervisor's lock.
  virtual void OnState(State state, std::string_view reason) {
    (void)state;
    (void)reason;
  }
};

// The bounds (Bounds) start at their defaults: the dial, then the handshake, each bounded by
// handshake_timeout; a session of healthy_after starts the back-off again.
// A protocol that dials with the signed-in session of an Auth: ready once the Auth has credentials;
// a refusal is stale when the token the last dial carried is no longer the current one; errors are
// scrubbed as the link's log may show them.
class SignedIn : public Protocol {
 public:
  bool Ready() override { return auth_ && auth_->GetCreds().has_value(); }
  bool Stale() override {
    auto now = auth_ ? auth_->GetCreds() : std::nullopt;
    return now && now->token != DialedToken();
  }
  std::string Scrub(std::string_view text) override { return scrub_(text); }

 protected:
  SignedIn(std::shared_ptr<Auth> auth, std::function<std::string(std::string_view)> scrub)
      : auth_(std::move(auth)), scrub_(std::move(scrub)) {}
  // The token the last dial carried.
  virtual std::string DialedToken() = 0;

 private:
  std::shared_ptr<Auth> auth_;
  std::function<std::string(std::string_view)> scrub_;
};

struct SupervisorConfig : Bounds {
  SupervisorConfig() : Bounds(kDefaultBounds) {}
  std::string name;  // for the log: "socket-vell", "Companion", "relay"
  std::shared_ptr<logring::Logger> log;
  std::string log_component = "linkloop";
  Words words = kDefaultWords;
  std::shared_ptr<clock::Clock> clock;        // back-off and budget; default real
  std::shared_ptr<clock::Clock> mono;         // bounds; default real
  std::shared_ptr<clock::Executor> executor;  // keep-alive and close tasks; default shared pool
  Dialer dial;                                // required
  std::function<double()> rand;               // in [0, 1); default UniformRand
  Duration ping_every{0};                     // zero: no keep-alive
  Duration ping_timeout{0};
  std::size_t read_limit = kReadLimit;
};

// A supervisor's config from its link's: the name and log component, the log, the clocks, the
// executor, the random source and the bounds of the link's timing (the link adds its dial).
template <class Config>
SupervisorConfig SupervisorFor(std::string name, std::string component, const Config& cfg) {
  const Sources& src = cfg;
  SupervisorConfig sc;
  sc.name = std::move(name);
  sc.log_component = std::move(component);
  sc.log = src.log;
  sc.clock = src.clock;
  sc.mono = src.mono;
  sc.executor = src.executor;
  sc.rand = src.rand;
  static_cast<Bounds&>(sc) = cfg.timing;
  return sc;
}

class Supervisor {
 public:
  // The protocol must outlive the supervisor (a link holds both, the supervisor last-made).
  Supervisor(SupervisorConfig cfg, Protocol* protocol);
  // Stops.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void Start();
  // Ends the loop and the session (End::kStopped); when it returns nothing of the supervisor runs.
  void Stop();

  // The link is wanted: dial when the budget allows.
  void Open();
  // Wanted now: skip the back-off (not the budget).
  void Summon();
  // After an expiry, with fresh credentials: start again from the first back-off, a refresh allowed.
  void Resume();
  // Look again: credentials may have come.
  void Kick();
  // Not wanted: a dial under way is given up; an open session gets the protocol's last words, a
  // closing handshake bounded by half the grace, and ends as kChosen; returns once it ended or the
  // grace passed (then the connection is cut). Without a session the state becomes kResting.
  void Close(Duration grace);
  // Ends the session by choice and dials again at once (the device id changed, say).
  void Redial();
  // Expires the link from the protocol's side (it ends the session, if any, as kExpired).
  void Expire();
  // Ends the current session as a failure.
  void Cut();

  State GetState() const;
  // The word of the state the status shows (the last non-empty word).
  std::string Word() const;
  // While away: when the next dial may go.
  std::optional<Time> RetryAt() const;
  bool Wanted() const;
  bool Expired() const;
  bool Started() const;
  // The current session (up or still in its handshake); null when none.
  SessionPtr Current() const;
  // The current session once up; null otherwise.
  SessionPtr UpSession() const;
  // Writes to the session that is up.
  base::Status Write(std::string_view data, bool binary = false);
  std::int64_t Failures() const;

 private:
  void Run();
  Duration Attempt();
  Duration Serve(std::shared_ptr<Conn> conn, const std::string& url);
  Duration Finish(const SessionPtr& s, Ended e);
  Duration Failed();
  void SetState(State st, std::string_view reason);
  void DoExpire();
  void ArmPing(const SessionPtr& s);
  void PingOnce(const SessionPtr& s);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, cfg_.log_component, msg, kv...);
  }
  void Spawn(std::function<void()> fn);
  void Wait(Duration delay);
  bool WaitDone(const SessionPtr& s, Duration d);
  // Waits (up to d on the monotonic clock) until pred holds; pred runs under the session's lock.
  bool WaitSession(const SessionPtr& s, Duration d, const std::function<bool()>& pred);

  SupervisorConfig cfg_;
  Protocol* proto_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kClosed;
  std::string word_;
  bool want_ = false, expired_ = false, started_ = false, stopping_ = false, refreshed_ = false;
  bool loop_running_ = false;
  Tasks tasks_;
  DialBudget budget_;
  std::optional<Time> retry_at_;
  std::optional<base::Context> dial_cancel_;
  SessionPtr sess_;
  // Keeps the timer callbacks from touching the supervisor once it has stopped.
  struct Alive {
    std::mutex mu;
    Supervisor* self = nullptr;
  };
  std::shared_ptr<Alive> alive_;
  std::shared_ptr<clock::Timer> ping_timer_;
};

}  // namespace quiv::linkloop
