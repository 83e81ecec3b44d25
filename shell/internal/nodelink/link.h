// The desktop app's one connection to the daemon. One Link carries the app's own calls (ids of the
// link's private form, answered only to their waiters; typed by the contract's traits through
// Caller::Call<M>), the web front end's raw lines (written as the line gate passed them; their
// answers come back as raw lines) and the daemon's events (to the app's dispatch and, as raw lines,
// to the front end). Its reading task reads each line once with the contract's frame reading. It
// says hello as a `face` client through nodeclient, reconnects with back-off and stops for good only
// when the daemon refuses the contract version. Between failed tries it backs off, and it also tries
// at once when the daemon's socket (or its token) appears in the socket's folder, so a daemon that
// starts again is answered as soon as it listens rather than at the next step of the back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/caller.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::nodelink {

using Duration = std::chrono::nanoseconds;

// A text of this many bytes or more is never written.
inline constexpr size_t kMaxFrame = 1 << 20;
inline constexpr auto kWriteDeadline = std::chrono::seconds(5);

inline const base::Error kErrFrameTooLarge = base::Error::Sentinel("nodelink: frame over 1 MiB");

// The configuration of a link; an empty or zero field takes the default shown.
struct Options {
  std::string socket;                                     // required
  std::string token_file;                                 // required; read again at every attempt
  std::string contract;                                   // "0.1.0"
  std::string client_name;                                // "quivlets-node-shell"
  std::string version;                                    // "0.1.0"
  std::string platform;                                   // kept; hello declares this build's platform word
  std::string kind;                                       // "face"
  std::vector<Duration> backoff;                          // 1 s, 2 s, 4 s, 8 s, 16 s, 30 s
  Duration hello_timeout{0};                              // 2 s; with 1 s added, the limit of dial and hello
  std::function<void(const std::string& line)> on_line;   // every line meant for the front end
  std::function<void(const std::string& state)> on_link;  // "up", "down", "fatal:<reason>"
  // Every daemon event: its method and the raw JSON of params.data as the daemon wrote it ("" when
  // absent); hand it to a nodelink::Events to hear it typed.
  std::function<void(const std::string& name, const std::string& data)> on_event;
  // When set, takes on_line's place for each line the link could read, with that reading (an
  // event's method and data, an answer's id), so that a reader routing by it reads the line once.
  std::function<void(const std::string& line, const nodeapi::InboundHead& head)> on_read_line;
  std::function<void(const std::string& text)> logf;  // nothing is logged when empty
  std::shared_ptr<clock::Clock> clock;                // the back-off waits; the system clock when null
};

class Link final : public Caller {
 public:
  // Fills defaults and draws the id prefix; never blocks. Without randomness the program stops.
  static std::unique_ptr<Link> New(Options o);
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the run loop on a thread of the link's own. Once only; refused after Close.
  void Start();
  // The first call stops the loop and the connection and waits for the loop up to 3 s (the
  // thread itself is joined when the link is destroyed). Later calls return at once.
  void Close();

  // The app's own request: `params` is a JSON text (empty: {}). kErrNotReachable while down or
  // when the session ends first; a CallError payload when the daemon refused; the context's error.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override;
  // The typed calls: Call<nodeapi::method::StatusGet>(ctx, {}).
  using Caller::Call;
  // A raw front-end line, trailing CR/LF removed, written as it is.
  base::Status Send(std::string_view line);
  bool Up() const { return up_.load(); }
  std::string Fatal() const;
  // "sh-" + 16 lower-case hex digits + "-".
  const std::string& Prefix() const { return prefix_; }

 private:
  struct Session;
  struct Waiter;
  explicit Link(Options o);

  void Run();
  // One attempt: the reason of a refused hello ("" otherwise), the error of a failed attempt, and
  // whether a session came up.
  struct Outcome {
    std::string reason;
    std::optional<base::Error> err;
    bool came_up = false;
  };
  Outcome RunSession();
  void Dispatch(const std::string& line);
  // A line read, to the front end (on_read_line, else on_line).
  void PassOn(const std::string& line, const nodeapi::InboundHead& head);
  base::Status Write(const std::shared_ptr<Session>& s, std::string_view text);
  void Log(const std::string& text) const;
  void SetFatal(const std::string& reason);
  // Waits d on the clock, or less when the socket appeared meanwhile; false when the link's context
  // ended first.
  bool Wait(Duration d);
  // The folder watch's thread: reads the socket folder's events until Close.
  void Watch();
  // The socket or its token appeared: the wait under way ends now, or the next one is skipped.
  void Poke();

  Options o_;
  std::string prefix_;
  base::Context ctx_;
  mutable std::mutex mu_;  // guards conn_, pending_, fatal_
  std::shared_ptr<Session> conn_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::string fatal_;
  std::atomic<bool> up_{false};
  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  std::thread loop_;
  // The folder watch: an inotify descriptor, an eventfd that Close signals, and its thread.
  int ino_ = -1;
  int wake_ = -1;
  std::thread watch_;
  std::mutex wait_mu_;  // guards waiting_, poked_, quick_
  std::shared_ptr<clock::Alarm> waiting_;
  bool poked_ = false;
  int quick_ = 0;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// The two files the link needs.
struct Paths {
  std::string socket;
  std::string token;
};

// Pure path rules: `os` "darwin" or any other system; `test` picks the test build's folder name.
Paths Resolve(std::string_view os, bool test, std::string_view home, std::string_view tmp,
              std::string_view runtime);
// This machine's paths: the daemon's own folder rules for this build's system, then
// QUIVLETS_NODE_SOCKET (the token moves beside it) and QUIVLETS_NODE_TOKEN_FILE (wins last).
base::Result<Paths> FromEnv(bool test);

}  // namespace quiv::nodelink
