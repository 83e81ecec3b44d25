// The app's side of the update controller: the update host that tells the pages every state change
// ("node:update"), repeats the "node:updated" note to pages that attach later and turns the pages'
// requests into controller calls with the short words the pages know; and the start-up checks
// around the daemon: the test that an old daemon is gone and the restart of a daemon that is older
// than its installed program.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/caller.h"
#include "internal/updater/updater.h"

namespace quiv::updatehost {

using Logf = std::function<void(std::string_view)>;

// The words the pages get back.
inline const base::Error kErrOff = base::Error::Sentinel("update_off");
inline const base::Error kErrNotNow = base::Error::Sentinel("update_not_now");
inline const base::Error kErrFailed = base::Error::Sentinel("update_failed");

class Host {
 public:
  struct Config {
    updater::Controller* ctl = nullptr;
    std::function<base::Status()> check;         // asks the glue to check now; none: "update_off"
    std::function<base::Status(bool)> set_auto;  // none: "update_off"
    std::function<void(std::string_view name, std::string_view json)> emit;  // to every page
    std::function<void()> tray;                                              // refreshes the tray menu
    std::function<void(std::function<void()>)> task;  // runs the tray refresh in a task of its own
  };
  explicit Host(Config c) : c_(std::move(c)) {}

  // Subscribes to the controller: every change goes out as "node:update", then the tray refreshes in
  // a task of its own. Answers the unsubscribe function.
  std::function<void()> Start();
  // Keeps and sends "node:updated" (nothing when the version is empty or unsafe).
  void SetUpdated(std::string_view version, std::string_view notes);
  // "node:update" again, then the kept "node:updated" when there is one (a page attached).
  void Resay();
  base::Status Check();
  base::Status Install(const base::Context& ctx);
  base::Status SetAuto(bool on);

 private:
  bool Off() const;
  void Emit(std::string_view name, std::string_view json) const {
    if (c_.emit) c_.emit(name, json);
  }

  Config c_;
  std::mutex mu_;  // guards updated_
  std::string updated_;
};

// The gone test: nobody answers on the socket any more (a refused connection is gone at once), within
// the earlier of the context's deadline and `limit`; else "still answering on <socket>".
base::Status Gone(const base::Context& ctx, const std::string& socket, std::chrono::milliseconds limit);

// Restarts the daemon when it is older than its program file: asks `diag.info` (3 s each, up to 30
// tries 2 s apart on the clock), takes its uptime and hands the coordinator both times. Each step
// runs on the executor; nothing blocks between tries.
class StaleCycle : public std::enable_shared_from_this<StaleCycle> {
 public:
  struct Config {
    std::string program;  // the daemon's program file; empty: no check
    nodelink::Caller* call = nullptr;
    updater::Coordinator* coord = nullptr;
    std::shared_ptr<clock::Clock> clock;
    std::function<void(std::function<void()>)> task;
    std::function<base::Result<clock::Time>(const std::string&)> changed_at = updater::BinaryChangedAt;
    Logf logf;
    int tries = 30;
    std::chrono::milliseconds wait{3000};
    std::chrono::milliseconds between{2000};
    std::function<void()> done;  // after the check ended, whichever way
  };
  static std::shared_ptr<StaleCycle> New(Config c) {
    return std::shared_ptr<StaleCycle>(new StaleCycle(std::move(c)));
  }
  void Run();

 private:
  explicit StaleCycle(Config c) : c_(std::move(c)) {}
  void Try(int n, clock::Time changed);
  void Finish();
  void Log(std::string_view l) const {
    if (c_.logf) c_.logf(l);
  }
  Config c_;
  std::shared_ptr<clock::Timer> timer_;
  std::mutex mu_;
};

// The uptime in whole seconds of a `diag.info` result; none when it does not parse, is negative or
// is over ten years.
std::optional<long long> UptimeOf(std::string_view result);
std::optional<long long> UptimeOf(const nodeapi::DiagInfoResult& info);

}  // namespace quiv::updatehost
