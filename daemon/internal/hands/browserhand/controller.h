// The one browser the hands may drive: a browser task call becomes an approved plan and a running
// Chrome session; later steps go to that session; the task ends when the user ends it, its turn is
// over, it has been idle for 10 minutes, a newer task supersedes it, or its browser died.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/hands/browserhand/hostcheck.h"
#include "internal/hands/browserhand/session.h"
#include "internal/hands/engine.h"

namespace quiv::browserhand {

inline constexpr auto kIdleLimit = std::chrono::minutes(10);

inline const base::Error kErrTaskRunning = base::Error::Sentinel("browserhand: task_running");
inline const base::Error kErrPaused = base::Error::Sentinel("browserhand: paused");

struct ControllerConfig {
  hands::Engine* engine = nullptr;
  std::string state_dir;
  std::string chrome_path;
  bool headless = false;
  bool no_sandbox = false;
  bool no_dns_wall = false;
  bool no_proxy_wall = false;
  std::map<std::string, std::string> resolve;
  // Where the allowed hosts are looked up before a start and at each navigation; the system's when
  // unset.
  HostResolver resolver;
  std::vector<std::string> extra_flags;
  std::function<std::string()> active_turn;
  std::function<void(const std::string& task_id, const std::string& reason)> on_end;
  std::function<void()> on_change;
  // Told why a browser would not start; the caller only sees hand_failed.
  std::function<void(const std::string& why)> on_launch_failed;
  std::shared_ptr<clock::Clock> clock;        // the idle timer; the real clock when unset
  std::shared_ptr<clock::Executor> executor;  // callbacks and closing sessions; the default when unset
};

class Controller {
 public:
  explicit Controller(ControllerConfig cfg);
  ~Controller();

  std::pair<std::shared_ptr<Session>, hands::Result> HandleTask(const base::Context& ctx,
                                                                const hands::Call& call);
  std::pair<std::shared_ptr<Session>, hands::Result> Start(const base::Context& ctx, const hands::Call& call,
                                                           const std::string& goal,
                                                           const std::vector<std::string>& hosts);
  hands::Result Follow(const base::Context& ctx, const std::string& verb, const hands::Call& call);
  void EndForTurn(const std::string& turn);
  void End(const std::string& task_id);
  bool Busy();
  bool WaitClosed(std::chrono::milliseconds d);
  base::Status OpenLogin(const std::string& url);
  // The sign-in window's process id while one is recorded, else 0.
  int LoginPid();

 private:
  struct Running {
    std::shared_ptr<hands::Task> task;
    std::string node_turn;
    std::shared_ptr<Session> sess;
    std::function<void()> unregister;
    std::shared_ptr<clock::Timer> idle;
  };
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void Close() {
      std::lock_guard<std::mutex> l(mu);
      closed = true;
      cv.notify_all();
    }
  };
  struct Login {
    int pid = 0;
    std::function<void()> unregister;
  };

  void Settle(std::chrono::milliseconds d);
  std::shared_ptr<Running> ActiveLocked();
  std::shared_ptr<Running> DetachLocked(const std::string& reason);
  std::function<void()> RetireLocked();
  bool EndIf(const std::string& reason, const std::function<bool(const Running&)>& pred);
  void EndTask(const std::string& id, const std::string& reason);
  hands::Result Refuse(const std::string& call_id, const std::string& reason);
  void Changed();
  void ArmIdleLocked(const std::shared_ptr<Running>& r);
  void Audit(const hands::Row& row);

  ControllerConfig cfg_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<clock::Executor> ex_;
  std::mutex mu_;
  bool starting_ = false;
  std::shared_ptr<Running> cur_;
  std::shared_ptr<Login> login_;
  std::vector<std::shared_ptr<Signal>> retiring_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quiv::browserhand
