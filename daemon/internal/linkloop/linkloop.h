// The parts every websocket link of the daemon shares, written once: the back-off after failed dials
// with its jitter, the dial budget, the random sources, and the link's loop, which runs on an
// executor of its own (so a link never holds a worker of the shared pool for its lifetime) and
// waits for a kick or a timer of the injected clock.
//
// Threading. `DialBudget` is a plain record, guarded by its owner's lock. `Loop` guards itself; its
// waits take no lock of the owner's, so a kick may come from under the owner's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/logring/logger.h"

namespace quiv::linkloop {

using Duration = clock::Duration;
using Time = clock::Time;
using namespace std::chrono_literals;

// The wait after the first failure, doubled after each further one up to the ceiling.
inline constexpr Duration kBackoffFirst = 1s;
inline constexpr Duration kBackoffCeiling = 60s;
// A wait grows by up to this share of itself, at random, so that links do not dial in step.
inline constexpr double kBackoffJitter = 0.5;
// The largest message a link's session reads.
inline constexpr std::size_t kReadLimit = 4u << 20;
// While dials fail, at most this many go in one dial window.
inline constexpr std::size_t kDialsPerWindow = 10;
inline constexpr Duration kDialWindow = 300s;
// The bound of a dial and then of its handshake, each; of one write; and how long a session must
// have lasted for the back-off to start again from its first wait.
inline constexpr Duration kHandshakeTimeout = 10s;
inline constexpr Duration kWriteTimeout = 5s;
inline constexpr Duration kHealthyAfter = 30s;

// The bounds a link's supervisor keeps: of a dial and then of its handshake, of one write, the
// session length that counts as healthy, and the dial window. A link's own timing carries them; all
// zero stands for "not set".
struct Bounds {
  Duration handshake_timeout{0};
  Duration write_timeout{0};
  Duration healthy_after{0};
  Duration dial_window{0};
  bool AllZero() const;
};
inline constexpr Bounds kDefaultBounds{kHandshakeTimeout, kWriteTimeout, kHealthyAfter, kDialWindow};

// The signed-in session a link dials with.
struct Creds {
  std::string token;
  std::string user_id;
};

// Where a link takes the signed-in session from, and tells when it found it expired.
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

// The back-off after `failures` consecutive failures with jitter x in [0, 1): 1 s, 2 s, 4 s … up to
// 60 s, each grown by up to half, never past 60 s.
Duration Backoff(std::int64_t failures, double x);
// A number in [0, 1) from a shared generator.
double UniformRand();
// A version-4 UUID from the system's cryptographic random source.
std::string NewID();
// A loopback host, where a link may go unencrypted: 127.0.0.0/8, ::1 (bracketed or not) or
// "localhost", in any case.
bool LoopbackHost(const std::string& host);

// What a link's config says of its clocks, its tasks, its randomness and its log; a link's Config
// is one. `clock`: the waits and the failure accounting; `mono`: the bounds of resolves, dials,
// handshakes, writes and close graces; `executor`: the link's tasks and the websockets' pumps.
struct Sources {
  std::shared_ptr<clock::Clock> clock;        // default: the real clock
  std::shared_ptr<clock::Clock> mono;         // default: the real clock (its timers are monotonic)
  std::shared_ptr<clock::Executor> executor;  // default: the shared default executor
  std::function<double()> rand;               // in [0, 1); default: UniformRand
  std::shared_ptr<logring::Logger> log;
};

// A link's config with the real clocks, the shared executor and the shared random source where it
// left them out.
inline void DefaultSources(Sources& cfg) {
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.mono) cfg.mono = clock::Real();
  if (!cfg.executor) cfg.executor = clock::DefaultExecutor();
  if (!cfg.rand) cfg.rand = UniformRand;
}

// The dial record of one link: the failures since the last healthy session, when the next dial may
// go, and the dials of the last window.
class DialBudget {
 public:
  explicit DialBudget(Duration window = kDialWindow) : window_(window) {}
  void SetWindow(Duration window) { window_ = window; }

  // The wait before the next dial: until the back-off ends, and while dials fail, until the oldest
  // of the window's last dials leaves it. Zero: dial now.
  Duration Delay(Time now);
  // Notes a dial made now.
  void Dialed(Time now);
  // One more failure: the next dial waits for the back-off from now, which is returned.
  Duration Failed(Time now, double x);
  // A healthy session or a chosen close: the back-off starts again from the first wait.
  void Reset() { failures_ = 0; }
  // The next dial need not wait for the back-off (a summons, a resumption).
  void Hurry() { next_dial_at_.reset(); }

  std::int64_t Failures() const { return failures_; }
  std::optional<Time> NextDialAt() const { return next_dial_at_; }

 private:
  void Forget(Time now);

  Duration window_;
  std::int64_t failures_ = 0;
  std::optional<Time> next_dial_at_;
  std::deque<Time> dials_;
};

// The tasks a link posts to its executor and waits for before its Stop returns: each counts until it
// has ended and what it held has gone. A task the executor refuses runs its `refused` part (if any)
// on the caller's thread and counts off. Guards itself; its lock is taken last and never held while a
// task runs, and a task may outlive the Tasks that posted it.
class Tasks {
 public:
  Tasks() : core_(std::make_shared<Core>()) {}
  void Post(clock::Executor& ex, std::function<void()> fn, std::function<void()> refused = nullptr);
  // Returns once no task is under way.
  void Wait();

 private:
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<Core> core_;
};

// A link's loop: one body run on the loop's own single worker from Start until it returns, with its
// context, its kicks and its waits.
class Loop {
 public:
  explicit Loop(std::shared_ptr<clock::Clock> clock);
  // Stops the loop.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `body` once on the loop's worker; it is to return once `Context()` is done. Only the first
  // Start runs a body; a Start after Stop runs none. False: no body runs.
  bool Start(std::function<void()> body);
  // Ends the loop: cancels its context, ends every wait, and returns once the body has returned, so
  // nothing of the loop runs after. Called from the body itself it only cancels.
  void Stop();
  // Cancelled by Stop; the parent of the loop's dials and sessions.
  base::Context Context() const;
  bool Running() const;

  // Wakes the current or next wait.
  void Kick();
  // Forgets the kicks sent so far.
  void ClearKick();
  // Blocks until a kick (which it takes), `delay` on the clock when one is given, or Stop.
  void Wait(std::optional<Duration> delay);

 private:
  // Shared with the wait timers, which may fire after the loop is gone.
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, stopped = false, running = false, kick = false;
  };
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<clock::PoolExecutor> exec_;
  std::shared_ptr<Core> core_;
  base::Context ctx_;
};

}  // namespace quiv::linkloop
