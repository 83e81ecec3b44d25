// A workbench on real tmux for tests: a private HOME and XDG tree, a git repository, the stand-in
// agent installed as "claude" in the home's ".local/bin", and a manager whose servers live under the
// fixture's own folder. Waits are on screen text or a record's state with a deadline, never a fixed
// sleep, and every tmux server the fixture's folders hold is killed at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/workbench/manager.h"

namespace quiv::testing_wb {

class Fixture {
 public:
  Fixture();
  ~Fixture();

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  const std::string& Repo() const { return repo_; }
  const std::string& RunDir() const { return run_dir_; }
  const std::string& ConfigDir() const { return config_dir_; }
  const std::string& Quivctl() const { return quivctl_; }
  std::string AgentPath() const;

  // A configuration on the fixture's folders: bash as the login shell, the grant "g1" on the repo.
  workbench::Config MakeConfig();
  // Builds the manager (events recorded).
  workbench::Manager& Open(workbench::Config cfg);
  workbench::Manager& Open() { return Open(MakeConfig()); }
  workbench::Manager* M() { return mgr_.get(); }
  void CloseManager();

  bool WaitScreen(const std::string& sid, const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool WaitState(const std::string& sid, const std::string& state,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<workbench::Event> Events();
  void WriteFile(const std::string& path, const std::string& text);
  // Runs a program to the end and gives its output (tests' own helper).
  std::string RunOut(const std::vector<std::string>& argv, const std::string& dir = "");
  // Kills every server the fixture's tmux folder holds.
  void KillAllServers();

 private:
  void Notify();

  std::string root_, home_, repo_, run_dir_, config_dir_, quivctl_;
  std::unique_ptr<workbench::Manager> mgr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<workbench::Event> events_;
  uint64_t output_seen_ = 0;
};

}  // namespace quiv::testing_wb
