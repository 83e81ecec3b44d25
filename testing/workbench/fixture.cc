/*
 * Builds a throwaway home, git repository and run folder under one temporary root, then opens a
 * manager on them. Events and terminal output both go through Notify, which bumps a counter under
 * mu_; the two wait methods sleep on that counter and look again when it moves. Teardown closes
 * the manager, kills leftover tmux servers and removes the root, in that order.
 */
#include "testing/workbench/fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "internal/workbench/proc.h"

namespace quiv::testing_wb {

namespace {
// A TMPDIR of 39 characters is still used and gives a root of 39 + 12 = 51; at 40 or more, or
// unset, the root is under /tmp with 16.
std::string MustTemp() {
  const char* t = std::getenv("TMPDIR");
  // Unix socket paths are short: keep the root near /tmp.
  std::string tmpl = std::string(t && std::string(t).size() < 40 ? t : "/tmp") + "/wbfx.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}
}  // namespace

Fixture::Fixture() {
  root_ = MustTemp();
  home_ = root_ + "/home";
  repo_ = root_ + "/repo";
  run_dir_ = root_ + "/run";
  config_dir_ = root_ + "/config";
  // Parents come before children, since mkdir makes one level at a time.
  for (const auto& d : {home_, home_ + "/.local", home_ + "/.local/bin", home_ + "/.config", repo_, run_dir_,
                        config_dir_, root_ + "/bin"}) {
    mkdir(d.c_str(), 0700);
  }
  std::string agent = std::string(QUIV_BIN_DIR) + "/wb-agent";
  symlink(agent.c_str(), (home_ + "/.local/bin/claude").c_str());
  quivctl_ = root_ + "/bin/quivctl";
  WriteFile(quivctl_, "#!/bin/sh\nexit 0\n");
  // A file made through ofstream has no execute bit, so the script could not be started without
  // this.
  chmod(quivctl_.c_str(), 0755);
  // The profile exports what the agent must never see, and the marker the tests look for. It does not
  // put ~/.local/bin on PATH, as many users' profiles do not: the agent is started by the path found.
  WriteFile(home_ + "/.bash_profile",
            "export ANTHROPIC_API_KEY=sk-profile\nexport ANTHROPIC_BASE_URL=http://x\n"
            "export CLAUDE_CODE_OAUTH_TOKEN=t\nexport ANTHROPIC_AUTH_TOKEN=t\nexport WB_PROFILE_RAN=1\n");
  WriteFile(home_ + "/.agent-auth", "{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1"};
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    workbench::ProcSpec spec{argv, env, repo_, false, true, true};
    auto r = workbench::Run(spec, std::chrono::seconds(20));
    if (!r || !r->Ok()) throw std::runtime_error("git failed");
  };
  git({"init", "-q"});
  WriteFile(repo_ + "/README", "hello\n");
  mkdir((repo_ + "/sub").c_str(), 0700);
  mkdir((repo_ + "/sub/dir").c_str(), 0700);
  git({"add", "README"});
  git({"commit", "-q", "-m", "first"});
}

// The sockets under the root are how leftover servers are found, so the folder must go last.
Fixture::~Fixture() {
  CloseManager();
  KillAllServers();
  RunOut({"/bin/rm", "-rf", root_});
}

std::string Fixture::AgentPath() const { return home_ + "/.local/bin/claude"; }

void Fixture::WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// The exit status is not looked at, and a run that gives no result yields an empty string, just
// like a program that prints nothing.
std::string Fixture::RunOut(const std::vector<std::string>& argv, const std::string& dir) {
  workbench::ProcSpec spec{argv, {"PATH=/usr/bin:/bin", "HOME=" + home_}, dir, false, true, true};
  auto r = workbench::Run(spec, std::chrono::seconds(20));
  return r ? r->out : std::string();
}

// Each call makes a new store on the same file path, so a manager opened later in the same fixture
// is pointed at the same sessions file.
workbench::Config Fixture::MakeConfig() {
  workbench::Config c;
  c.run_dir = run_dir_;
  c.config_dir = config_dir_;
  c.protected_places = {config_dir_, run_dir_};
  c.home = home_;
  c.shell = "/bin/bash";
  c.user = "tester";
  c.quivctl_path = quivctl_;
  c.grants = std::make_shared<workbench::GrantMap>(
      std::map<std::string, workbench::Grant>{{"g1", workbench::Grant{"g1", repo_, "", false}}});
  c.store = std::make_shared<workbench::FileStore>(config_dir_ + "/workbench-sessions.json");
  return c;
}

// Takes mu_ itself, so a caller must not hold it.
void Fixture::Notify() {
  std::lock_guard<std::mutex> l(mu_);
  ++output_seen_;
  cv_.notify_all();
}

// The caller's own on_event still runs, first and without mu_ held. The event is stored before the
// counter moves, so a woken waiter finds it in Events(). The returned reference is good until the
// next Open or CloseManager.
workbench::Manager& Fixture::Open(workbench::Config cfg) {
  auto prev = cfg.on_event;
  cfg.on_event = [this, prev](const workbench::Event& e) {
    if (prev) prev(e);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
    }
    Notify();
  };
  auto m = workbench::Manager::New(std::move(cfg));
  if (!m) throw std::runtime_error(m.error().Text());
  mgr_ = std::move(*m);
  mgr_->SetTap([this](const std::string&) { Notify(); });
  return *mgr_;
}

void Fixture::CloseManager() {
  if (mgr_) mgr_->Close();
  mgr_.reset();
}

bool Fixture::WaitScreen(const std::string& sid, const std::string& text,
                         std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Read before the snapshot: output that arrives between the snapshot and the wait makes the
    // counter differ, so the wait ends at once instead of missing it.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen = output_seen_;
    }
    auto screen = mgr_->Snapshot(sid, 0);
    if (screen && screen->find(text) != std::string::npos) return true;
    std::unique_lock<std::mutex> l(mu_);
    // Woken by output or an event; the bound only covers a change tmux draws without output.
    if (!cv_.wait_until(l, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                        [&] { return output_seen_ != seen; }) &&
        std::chrono::steady_clock::now() >= end) {
      // Reached only when the counter stood still and the deadline has passed; a quiet 200 ms
      // slice alone just leads to another snapshot.
      return false;
    }
  }
}

// Unlike WaitScreen there is no periodic look, so a new state is noticed before the deadline only
// if an event or output comes with it.
bool Fixture::WaitState(const std::string& sid, const std::string& state,
                        std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen = output_seen_;
    }
    auto rec = mgr_->Get(sid);
    if (rec && rec->state == state) return true;
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_until(l, end, [&] { return output_seen_ != seen; })) return false;
  }
}

std::vector<workbench::Event> Fixture::Events() {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

// Does nothing when the tmux folder does not exist. Names are collected first, so the folder is
// not being read while servers shut down.
void Fixture::KillAllServers() {
  std::string dir = run_dir_ + "/tmux";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> socks;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    // "a.sock" has 6 characters and matches from position 1; a bare ".sock" is skipped.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) socks.push_back(dir + "/" + n);
  }
  closedir(d);
  for (const auto& s : socks) RunOut({"/usr/bin/tmux", "-S", s, "kill-server"});
}

}  // namespace quiv::testing_wb
