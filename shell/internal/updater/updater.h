// The desktop app's own update machinery: the Controller's state machine that the panel and the tray
// show, the Coordinator that stops the daemon's unit and the hands helper around an install and
// restores them after (across the relaunch, through a marker file), the busy sources that hold an
// install while the user is at work, and the cleaned payloads of "node:update" and "node:updated".
// The package manager's glue (upkit) reports into the Controller; the app's entry joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/caller.h"

namespace quiv::updater {

using Time = clock::Time;
using Duration = std::chrono::nanoseconds;
using Logf = std::function<void(std::string_view)>;

// ---- Busy sources and payloads ----

struct StatusBusy {
  bool workbench = false;
  bool hands = false;
};

// The busy parts of a `status.get` result; anything that does not parse is free.
StatusBusy ParseStatusBusy(std::string_view result);
StatusBusy ParseStatusBusy(const nodeapi::Status& st);

// Asks the daemon `status.get` at most once per TTL; questions are serialised.
class StatusReader {
 public:
  struct Config {
    nodelink::Caller* link = nullptr;  // none: never busy
    Duration timeout = std::chrono::milliseconds(1500);
    Duration ttl = std::chrono::seconds(1);
    std::shared_ptr<clock::Clock> clock;  // the system clock when null
  };
  explicit StatusReader(Config c);
  StatusBusy Read();

 private:
  Config c_;
  std::mutex mu_;
  bool asked_ = false;
  Time at_{};
  StatusBusy last_;
};

struct Sources {
  std::function<bool()> call;
  std::function<bool()> recording;
  std::function<StatusBusy()> status;
  // "call", "recording", "workbench", "hands" or empty, first that holds.
  std::string Reason() const;
};

// x.y.z of at most 32 bytes, else empty.
std::string SafeVersion(std::string_view v);
// The lower-case host of an https (or http://127.0.0.1) address, else empty.
std::string SafeHost(std::string_view address);
// Release notes fit for the panel: valid UTF-8, LF line ends, no control or format characters, at
// most 1,200 characters, trimmed.
std::string SafeNotes(std::string_view text);
// SafeNotes of the first 4,800 bytes of a regular file (never through a link); empty on any error.
std::string ReadNotes(const std::string& path);
// {"version","notes"}, or empty when the version is not a clean x.y.z.
std::string UpdatedJSON(std::string_view version, std::string_view notes);

// ---- Coordinator ----

// The daemon's unit as the coordinator sees it.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual base::Status Register() = 0;
  virtual bool Registered() = 0;  // enabled (or awaiting approval)
  virtual base::Status Unregister() = 0;
};

// The unit's running process. The coordinator's Helper must be one too: the daemon is stopped by
// stopping its process, never by unregistering it.
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

inline const base::Error kErrNotKeeper =
    base::Error::Sentinel("update: the helper is not a Keeper; refusing to stop it by unregistering");
inline const base::Error kErrNoSuchProcess = base::Error::Sentinel("update: no such process");

struct Marker {
  std::string from_version;
  bool helper_was_registered = false;
  Time at{};
};

struct Outcome {
  bool resumed = false;
  std::string from;
  std::string now;
  bool updated = false;
  bool helper_restored = false;
};

class Coordinator {
 public:
  struct Config {
    std::string marker_path;
    std::string version;
    std::shared_ptr<Helper> helper;  // also a Keeper
    std::function<base::Status(const base::Context&)> gone;
    std::function<base::Status(const base::Context&)> stop_hands;
    std::function<std::string()> busy;
    Logf logf;
    std::shared_ptr<clock::Clock> clock;
  };
  explicit Coordinator(Config c);

  base::Status Prepare(const base::Context& ctx);
  std::pair<Outcome, base::Status> Resume(const base::Context& ctx);
  std::pair<Outcome, base::Status> Abort(const base::Context& ctx) { return Resume(ctx); }
  std::pair<bool, base::Status> CycleIfStale(const base::Context& ctx, Time started, Time changed);

 private:
  base::Status PrepareLocked(const base::Context& ctx);
  std::pair<Outcome, base::Status> ResumeLocked(const base::Context& ctx);
  void Log(std::string_view line) const {
    if (c_.logf) c_.logf(line);
  }

  Config c_;
  std::mutex mu_;
};

// The marker file: absent is nullopt; unreadable or not JSON is an error.
base::Result<std::optional<Marker>> ReadMarker(const std::string& path);
// Written by temporary file and rename, the folder 0700 and the file 0600.
base::Status WriteMarker(const std::string& path, const Marker& m);

// True when the program file changed more than 2 s after the daemon started.
bool Stale(Time started, Time changed);
// The file's status-change time.
base::Result<Time> BinaryChangedAt(const std::string& path);
// Sends SIGTERM to every process (but this one) running the program at `path` and waits up to `wait`
// for them to end.
base::Status StopProcessesAt(const base::Context& ctx, const std::string& path, Duration wait);
// The pids running the program at `path` (same file, or its replaced "(deleted)" copy); not ours.
std::vector<int> ProcessesAt(const std::string& path);
// Waits (up to 10 s, or the context) until nobody answers on the socket.
base::Status GoneProbe(const base::Context& ctx, const std::string& socket_path);

class Runner {
 public:
  Runner(Coordinator* coord, Duration prepare_for) : coord_(coord), prepare_for_(prepare_for) {}
  base::Status BeforeInstall();
  std::pair<Outcome, base::Status> Aborted(std::string_view reason);
  bool Installing() const { return installing_.load(); }

 private:
  Coordinator* coord_;
  Duration prepare_for_;
  std::atomic<bool> installing_{false};
};

// ---- Controller ----

struct Snapshot {
  std::string state;
  std::string version;
  std::string busy;
  std::string why;
};

struct BusyReason {
  std::string reason;
};
// "update: not now, <reason>", carrying the reason as its payload.
base::Error BusyError(std::string_view reason);
inline const base::Error kErrNothingReady = base::Error::Sentinel("update: nothing is ready to install");

class Controller {
 public:
  struct Config {
    Coordinator* coord = nullptr;
    std::function<std::string()> busy;
    std::function<void()> trigger;
    Duration prepare_for = std::chrono::seconds(10);
    Duration settle = std::chrono::seconds(20);
    Duration poll_every = std::chrono::seconds(15);
    std::string host;
    std::string current;
    std::function<bool()> automatic;  // none: the payload has no "auto"
    std::function<Time()> last_check;
    std::string wait_file;
    std::shared_ptr<clock::Clock> clock;  // timers and now; the system clock when null
    Logf logf;
  };
  using Listener = std::function<void(const Snapshot&)>;

  explicit Controller(Config c);
  ~Controller();

  Snapshot Get() const;
  std::function<void()> Subscribe(Listener l);
  void Resay();
  std::string BusyNow();
  bool Mark();
  std::string StateJSON();

  void Checking();
  void Downloading(std::string_view version);
  void ReadyStaged(std::string_view version, bool critical, bool feed_signed, bool staged);
  void Ready(std::string_view version, bool critical, bool feed_signed) {
    ReadyStaged(version, critical, feed_signed, true);
  }
  void Rejected();
  void Ended(std::string_view error_text);
  void BeforeInstall();
  bool GateRelaunch(std::function<void()> release);
  void Idle();
  void Off();
  void Failed();
  void Asked();
  void NotAsked();
  base::Status InstallNow(const base::Context& ctx);
  void QuitRefused();

 private:
  bool GuardedLocked() const;
  std::string ReadyWordLocked() const { return critical_ ? "required" : "ready"; }
  Snapshot SnapLocked() const;
  void Set(const std::string& state, const std::string& version);
  void Tell(const Snapshot& s, std::map<int, Listener> ls);
  void Guarded(const std::string& state, const std::string& version);
  void FailedBy(const std::string& why);
  std::string BusyRaw();
  void RefreshBusy();
  void StartPoll();
  void PollTick();
  void ArmWatch();
  void ArmWatchUnlessArmed();
  void StopWatch();
  void FinishDeferred();
  bool ReleasePostponed();
  void NoteWaiting(const std::string& version);
  void RunnerRestore(std::string_view reason);
  Runner* TheRunner();
  Time Now() { return c_.clock->Now(); }
  void Log(std::string_view line) const {
    if (c_.logf) c_.logf(line);
  }

  Config c_;
  mutable std::mutex mu_;
  std::unique_ptr<Runner> run_;
  std::string state_, version_;
  bool critical_ = false, staged_ = false;
  std::string busy_, why_;
  bool asked_ = false, rejected_ = false;
  Time checked_{};
  std::map<int, Listener> subs_;
  int next_sub_ = 0;
  std::shared_ptr<clock::Timer> watch_, poll_;
  std::string wait_version_;
  Time wait_since_{};
  bool marked_ = false, prepared_ = false, deferred_ = false;
  std::function<void()> postponed_;
};

}  // namespace quiv::updater
