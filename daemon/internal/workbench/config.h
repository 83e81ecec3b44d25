// The session manager's configuration, its defaults, repository grants and the agent program's
// location and login status helpers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/logring/logger.h"
#include "internal/workbench/records.h"

namespace quiv::workbench {

inline const base::Error kErrNoTmux =
    base::Error::Sentinel("workbench: no tmux found (set TmuxSource, or install tmux)");
inline const base::Error kErrNoSession = base::Error::Sentinel("workbench: no such session");

struct Grant {
  std::string id;
  std::string repo;
  std::string expected_login;
  bool sandbox_opt_out = false;
};

class Grants {
 public:
  virtual ~Grants() = default;
  virtual std::optional<Grant> Lookup(const std::string& id) const = 0;
};

class GrantMap final : public Grants {
 public:
  GrantMap() = default;
  explicit GrantMap(std::map<std::string, Grant> grants) : grants_(std::move(grants)) {}
  std::optional<Grant> Lookup(const std::string& id) const override;

 private:
  std::map<std::string, Grant> grants_;
};

struct LoginMismatch {
  std::string expected, got;
};
inline const base::Error kErrLoginMismatch = base::Error::Sentinel("workbench: login mismatch");
base::Error LoginMismatchError(const std::string& expected, const std::string& got);

struct Config {
  std::string run_dir;
  std::string config_dir;
  std::vector<std::string> protected_places;
  std::string home;
  std::string shell;
  std::string login_path;
  std::string lang;
  std::string user;
  std::string tmux_source;
  std::string claude_bin;
  std::string quivctl_path;
  // The systemd-run that starts each tmux server in a scope of its own (ScopeRunner); empty: the
  // servers are the daemon's children.
  std::string scope_runner;
  std::shared_ptr<Grants> grants;
  std::shared_ptr<Store> store;
  std::shared_ptr<clock::Clock> clock;
  // Real time for the pane liveness poll (the manager's clock may be simulated).
  std::shared_ptr<clock::Clock> poll_clock;
  // Where the control clients' readers and the background checks run.
  std::shared_ptr<clock::Executor> executor;
  std::function<std::string()> new_id;
  std::function<void(const Event&)> on_event;
  std::function<void(const std::vector<std::string>&)> on_exec;
  std::map<std::string, std::string> hook_env;
  int shell_breaker_ms = 0;
  std::chrono::nanoseconds watch_timeout{0};
  std::function<bool()> auto_seat;
  std::function<bool(const std::string&)> auto_sealed;
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds recover_settle{0};
  int64_t ring_bytes = 0;
  // Lines that go to standard error outside the log ring (the login PATH fallback, a failed save);
  // the default writes them with the local date and time in front.
  std::function<void(const std::string&)> warn;
  // The daemon's log: agent session starts, pane deaths, a sandbox gone off for a missing program.
  // Unset: those lines are not written.
  std::shared_ptr<logring::Logger> log;
  // Tests only (the daemon leaves it unset): every control command the manager sends.
  std::function<void(const std::string&)> on_control;

  base::Status WithDefaults();
};

std::vector<std::string> ClaudeInstallDirs(const std::string& home);
std::string WithClaudeDirs(const std::string& path, const std::string& home);
// The login kind from `claude auth status` output: "api_key", "subscription" or "unknown".
std::string ParseAuth(std::string_view output, bool succeeded);
// "2006/01/02 15:04:05 " in local time, for lines written straight to standard error.
std::string LocalStamp();

}  // namespace quiv::workbench
