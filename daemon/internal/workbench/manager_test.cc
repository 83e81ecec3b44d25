// The manager on real tmux servers, real bash and git, with the stand-in agent.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/workbench/launch.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/scope.h"
#include "internal/workbench/workbench_test_util.h"
#include "testing/workbench/fixture.h"

namespace quiv::workbench {
namespace {

using testing_wb::Fixture;
namespace fs = std::filesystem;

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(b, i - b));
      b = i + 1;
    }
  }
  return out;
}

std::string PanePid(Manager& m, const std::string& sid) {
  auto rec = m.Get(sid).value();
  auto r = m.RunTmux(rec.tmux_bin, sid, {"display-message", "-p", "-t", "wb", "#{pane_pid}"});
  std::string out = r ? r->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string StatusField(const std::string& pid, const std::string& field) {
  std::istringstream in(ReadAll("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

bool HasFdTo(const std::string& pid, const std::string& target) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (auto* e = readdir(d)) {
    char buf[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) found = true;
  }
  closedir(d);
  return found;
}

Spec AgentSpec(bool seat = false) {
  Spec s;
  s.kind = "claude";
  s.name = "agent";
  s.grant_id = "g1";
  s.seat = seat;
  return s;
}

Spec ShellSpec(std::string name = "shell") {
  Spec s;
  s.kind = "shell";
  s.name = std::move(name);
  s.grant_id = "g1";
  return s;
}

TEST(Manager, AgentLaunchLineEnvironmentAndChildState) {
  Fixture fx;
  setenv("QUIV_DAEMON_MARKER", "leak", 1);
  setenv("TMUX", "/tmp/outer,1,0", 1);
  // A descriptor of the daemon's own that no child may keep, and a mask no child may inherit.
  std::string marker = fx.Root() + "/daemon-lock";
  int fd = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto& m = fx.Open();
  auto seat = m.Start(base::Context(), AgentSpec(true));
  auto laptop = m.Start(base::Context(), AgentSpec(false));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsetenv("QUIV_DAEMON_MARKER");
  unsetenv("TMUX");
  ASSERT_TRUE(seat) << seat.error();
  ASSERT_TRUE(laptop) << laptop.error();
  ASSERT_TRUE(fx.WaitScreen(seat->sid, "agent ready"));
  ASSERT_TRUE(fx.WaitScreen(laptop->sid, "agent ready"));

  EXPECT_EQ(seat->launch_mode, "default");
  EXPECT_EQ(laptop->launch_mode, "");
  EXPECT_EQ(seat->sandbox, "on");
  EXPECT_TRUE(RE2::FullMatch(seat->claude_session_id,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  std::string pid = PanePid(m, seat->sid);
  auto argv = SplitNul(ReadAll("/proc/" + pid + "/cmdline"));
  ASSERT_GE(argv.size(), 6u);
  // The program the search found, by its absolute path: the profile need not list its folder.
  EXPECT_EQ(argv[0], fx.AgentPath());
  char exe[4096];
  ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe);
  EXPECT_EQ(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0), std::string(QUIV_BIN_DIR) + "/wb-agent");
  EXPECT_EQ(argv[1], "--settings");
  auto settings = nlohmann::json::parse(argv[2]);
  EXPECT_EQ(settings["hooks"].size(), 15u);
  EXPECT_EQ(settings["permissions"]["ask"], nlohmann::json({"Bash", "WebFetch"}));
  EXPECT_EQ(argv[3], "--session-id");
  EXPECT_EQ(argv[4], seat->claude_session_id);
  EXPECT_EQ(argv[5], "--permission-mode");
  EXPECT_EQ(argv[6], "default");

  auto largv = SplitNul(ReadAll("/proc/" + PanePid(m, laptop->sid) + "/cmdline"));
  ASSERT_GE(largv.size(), 3u);
  auto lsettings = nlohmann::json::parse(largv[2]);
  std::vector<std::string> keys;
  for (auto& [k, _] : lsettings.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hooks", "permissions", "sandbox"}));
  EXPECT_EQ(lsettings["permissions"],
            nlohmann::json({{"disableAutoMode", "disable"}, {"disableBypassPermissionsMode", "disable"}}));
  EXPECT_EQ(lsettings["sandbox"]["failIfUnavailable"], true);
  EXPECT_EQ(std::find(largv.begin(), largv.end(), "--permission-mode"), largv.end());

  auto env = SplitNul(ReadAll("/proc/" + pid + "/environ"));
  auto has = [&](const std::string& prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("WB_PROFILE_RAN=1")) << "the login profile ran";
  for (const char* v : {"QUIV_DAEMON_MARKER=", "TMUX=", "TMUX_PANE=", "ANTHROPIC_API_KEY=",
                        "ANTHROPIC_AUTH_TOKEN=", "CLAUDE_CODE_OAUTH_TOKEN=", "ANTHROPIC_BASE_URL="}) {
    EXPECT_FALSE(has(v)) << v;
  }

  std::string server = std::to_string(m.Get(seat->sid)->server_pid);
  EXPECT_EQ(StatusField(server, "SigBlk"), "0000000000000000");
  EXPECT_FALSE(HasFdTo(server, marker));
  auto clients = m.RunTmux(seat->tmux_bin, seat->sid, {"list-clients", "-F", "#{client_pid}"});
  ASSERT_TRUE(clients && clients->Ok());
  std::string client = clients->out.substr(0, clients->out.find('\n'));
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(StatusField(client, "SigBlk"), "0000000000000000");
  EXPECT_FALSE(HasFdTo(client, marker));
  close(fd);

  // The login check ran in the background and filed its answer.
  auto ev = [&] {
    for (auto& e : fx.Events()) {
      if (e.kind == "chip" && e.sid == laptop->sid) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !ev(); ++i) fx.WaitState(laptop->sid, "never", std::chrono::milliseconds(100));
  EXPECT_TRUE(ev());
  EXPECT_EQ(m.Get(laptop->sid)->auth, "subscription");
}

TEST(Manager, TypingResizeAndSnapshots) {
  Fixture fx;
  std::mutex mu;
  std::vector<std::string> sent;
  auto cfg = fx.MakeConfig();
  cfg.on_control = [&](const std::string& c) {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(c);
  };
  auto& m = fx.Open(cfg);
  auto rec = m.Start(base::Context(), AgentSpec());
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready"));
  auto q = m.QuietFor("nope");
  EXPECT_FALSE(q.second);
  // A key to a pane in no mode is one command: the mode is known from the attach.
  {
    std::lock_guard<std::mutex> l(mu);
    sent.clear();
  }
  ASSERT_TRUE(m.SendBytes(rec->sid, " "));
  ASSERT_TRUE(m.SendBytes(rec->sid, "\x7f"));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "send-keys -t %0 -H 20");
    EXPECT_EQ(sent[1], "send-keys -t %0 -H 7f");
  }
  // Copy mode entered from outside: tmux's notice reaches the control client before the answer to a
  // command sent after it, and the next typing leaves the mode first.
  ASSERT_TRUE(m.RunTmux(rec->tmux_bin, rec->sid, {"copy-mode", "-t", "wb"}));
  ASSERT_TRUE(m.PaneSize(rec->sid));
  {
    std::lock_guard<std::mutex> l(mu);
    sent.clear();
  }
  std::string text = "print " + std::string(590, 'z') + "END\r";
  ASSERT_EQ(text.size(), 600u);
  ASSERT_TRUE(m.SendBytes(rec->sid, text));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_NE(sent[0].find("#{pane_in_mode}"), std::string::npos);
    EXPECT_NE(sent[1].find("-X cancel"), std::string::npos);
    auto count = [](const std::string& c) { return (c.size() - c.find(" -H ") - 4 + 1) / 3; };
    EXPECT_EQ(count(sent[2]), 256u);
    EXPECT_EQ(count(sent[3]), 256u);
    EXPECT_EQ(count(sent[4]), 88u);
  }
  auto in_mode = m.RunTmux(rec->tmux_bin, rec->sid, {"display-message", "-p", "-t", "wb", "#{pane_in_mode}"});
  ASSERT_TRUE(in_mode);
  EXPECT_EQ(in_mode->out, "0\n") << "the pane left copy mode";
  // The terminal's echo shows the typed line before the agent answers; the answer is the line that
  // starts with the text, and the screen only holds still once it is there.
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "\n" + std::string(590, 'z') + "END"));
  EXPECT_TRUE(m.QuietFor(rec->sid).second);

  struct Size {
    int c, r;
    bool ok;
  } sizes[] = {{2, 1, true},      {500, 300, true}, {1, 1, false},
               {501, 300, false}, {10, 0, false},   {10, 301, false}};
  for (const auto& s : sizes) {
    auto st = m.Resize(rec->sid, s.c, s.r);
    EXPECT_EQ(static_cast<bool>(st), s.ok) << s.c << "x" << s.r;
    if (!s.ok) {
      EXPECT_EQ(st.error().Text(), "workbench: bad size");
    }
  }
  EXPECT_EQ(m.Resize("unknown", 1, 1).error().Text(), "workbench: bad size");
  ASSERT_TRUE(m.Resize(rec->sid, 120, 40));
  // The pane takes the client's new size when tmux next lays the window out: wait for that size
  // rather than trust that the reply to the resize means the screen has it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto size = m.PaneSize(rec->sid);
  while (size && *size != std::make_pair(120, 40) && std::chrono::steady_clock::now() < end) {
    size = m.PaneSize(rec->sid);
  }
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, std::make_pair(120, 40));
  auto screen = m.Snapshot(rec->sid, 0).value();
  EXPECT_EQ(m.Snapshot(rec->sid, 60000).value(), screen);
  EXPECT_EQ(m.Snapshot(rec->sid, -5).value(), screen);
  EXPECT_TRUE(m.ScrollbackTotal(rec->sid).value() > 0);
  auto argv = m.TerminalArgv(rec->sid).value();
  EXPECT_EQ(argv[2], fx.RunDir() + "/tmux/" + rec->sid + ".sock");
}

// A chunk of output reaches the session's readers before the watchers of its state are told of it:
// a typed key's echo does not wait for their record reads and timers.
TEST(Manager, OutputReachesItsReadersBeforeTheWatchers) {
  Fixture fx;
  auto& m = fx.Open(fx.MakeConfig());
  auto rec = m.Start(base::Context(), AgentSpec());
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready"));
  const std::string sid = rec->sid, mark = "qv-echo-mark";
  struct Seen {
    std::mutex mu;
    std::string read;
    // For each tap call that finds the mark in the ring's newest bytes: whether the reader had it then.
    std::vector<bool> had;
    std::atomic<bool> live{true};
  };
  auto seen = std::make_shared<Seen>();
  m.ChainTap([seen, sid, mark, mp = &m](const std::string& of) {
    if (of != sid || !seen->live) return;
    auto total = mp->ScrollbackTotal(sid);
    if (!total) return;
    auto tail = mp->ScrollbackSince(sid, *total > 4096 ? *total - 4096 : 0);
    if (!tail || tail->first.find(mark) == std::string::npos) return;
    std::lock_guard<std::mutex> l(seen->mu);
    seen->had.push_back(seen->read.find(mark) != std::string::npos);
  });
  auto cancel = m.Subscribe(sid, [seen](std::string_view bytes) {
    std::lock_guard<std::mutex> l(seen->mu);
    seen->read.append(bytes);
  });
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(m.SendBytes(sid, mark));
  ASSERT_TRUE(fx.WaitScreen(sid, mark));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(seen->mu);
      if (!seen->had.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no output with the mark was tapped";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  seen->live = false;
  m.SetTap(nullptr);
  (*cancel)();
  std::lock_guard<std::mutex> l(seen->mu);
  EXPECT_TRUE(seen->had.front()) << "a watcher heard of the output before its reader had it";
  EXPECT_EQ(std::count(seen->had.begin(), seen->had.end(), false), 0);
}

TEST(Manager, EndsCrashesStopsAndRenames) {
  Fixture fx;
  auto& m = fx.Open();
  auto a = m.Start(base::Context(), AgentSpec());
  auto b = m.Start(base::Context(), AgentSpec());
  auto c = m.Start(base::Context(), ShellSpec());
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(fx.WaitScreen(a->sid, "agent ready"));
  ASSERT_TRUE(fx.WaitScreen(b->sid, "agent ready"));
  ASSERT_TRUE(m.SendBytes(a->sid, "exit 0\r"));
  ASSERT_TRUE(m.SendBytes(b->sid, "exit 2\r"));
  ASSERT_TRUE(fx.WaitState(a->sid, "ended"));
  ASSERT_TRUE(fx.WaitState(b->sid, "crashed"));
  EXPECT_EQ(m.Get(a->sid)->exit_code, 0);
  EXPECT_EQ(m.Get(b->sid)->exit_code, 2);
  EXPECT_TRUE(m.TerminalArgv(b->sid)) << "a crashed pane can still be looked at";
  EXPECT_FALSE(m.TerminalArgv(a->sid));

  ASSERT_TRUE(m.Rename(c->sid, "it's #1"));
  EXPECT_EQ(m.Get(c->sid)->name, "it's #1");
  auto win = m.RunTmux(c->tmux_bin, c->sid, {"display-message", "-p", "-t", "wb", "#{window_name}"});
  EXPECT_EQ(win->out, "it's #1\n");

  m.RunTmux(c->tmux_bin, c->sid, {"kill-server"});
  ASSERT_TRUE(fx.WaitState(c->sid, "ended"));

  auto d = m.Start(base::Context(), ShellSpec());
  ASSERT_TRUE(d);
  size_t before = fx.Events().size();
  ASSERT_TRUE(m.Stop(a->sid));
  EXPECT_EQ(fx.Events().size(), before) << "stopping an ended session emits nothing";
  struct stat st;
  EXPECT_NE(stat((fx.RunDir() + "/tmux/" + a->sid + ".sock").c_str(), &st), 0);
  auto states = [&] {
    std::map<std::string, std::string> out;
    for (auto& r : m.List()) out[r.sid] = r.state;
    return out;
  };
  auto was = states();
  fx.CloseManager();
  auto& m2 = fx.Open();
  std::map<std::string, std::string> now;
  for (auto& r : m2.List()) now[r.sid] = r.state;
  EXPECT_EQ(now, was) << "closing changes no state";
  EXPECT_EQ(m2.Stop("zzzz").error().Text(), "workbench: no such session");
}

// A home whose login profile does not list the agent's folder: the session starts the program the
// search found there, stays up and binds its login; one that dies at once is logged with its status.
TEST(Manager, AgentOnlyInItsInstallFolderStartsByItsPath) {
  Fixture fx;
  fx.WriteFile(fx.Home() + "/.bash_profile", "export WB_PROFILE_RAN=1\n");
  fx.WriteFile(fx.Home() + "/.agent-auth", R"({"loggedIn":true,"authMethod":"api_key_helper"})");
  const std::string agent = std::string(QUIV_BIN_DIR) + "/wb-agent";
  const std::string local_bin = fx.Home() + "/.local/bin/claude";
  const std::string claude_local = fx.Home() + "/.claude/local/claude";
  mkdir((fx.Home() + "/.claude").c_str(), 0700);
  mkdir((fx.Home() + "/.claude/local").c_str(), 0700);
  struct Case {
    const char* where;
    std::string path;
  } cases[] = {{"~/.local/bin", local_bin}, {"~/.claude/local", claude_local}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    unlink(local_bin.c_str());
    unlink(claude_local.c_str());
    ASSERT_EQ(symlink(agent.c_str(), c.path.c_str()), 0);
    auto log = std::make_shared<logring::CaptureLogger>();
    Config cfg = fx.MakeConfig();
    cfg.login_path = "/usr/bin:/bin";
    cfg.log = log;
    auto& m = fx.Open(cfg);
    EXPECT_EQ(m.ClaudeProgram(), c.path);
    auto rec = m.Start(base::Context(), AgentSpec());
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready"));
    EXPECT_EQ(SplitNul(ReadAll("/proc/" + PanePid(m, rec->sid) + "/cmdline"))[0], c.path);
    for (int i = 0; i < 200 && m.Get(rec->sid)->auth == "unknown"; ++i)
      fx.WaitState(rec->sid, "never", std::chrono::milliseconds(100));
    EXPECT_EQ(m.Get(rec->sid)->auth, "api_key");
    EXPECT_EQ(m.Get(rec->sid)->state, kStateRunning);
    EXPECT_TRUE(log->Contains("agent session started sid=" + rec->sid + " program=" + c.path));
    fx.CloseManager();
  }

  // An agent that exits 3 at once: "crashed", its code, and the line that says so. (The helper holds
  // the terminal a moment, as a real agent's children do, so that tmux keeps the exit status.)
  unlink(claude_local.c_str());
  unlink(local_bin.c_str());
  fx.WriteFile(local_bin, "#!/bin/sh\nsleep 0.3 &\nexit 3\n");
  chmod(local_bin.c_str(), 0755);
  auto log = std::make_shared<logring::CaptureLogger>();
  Config cfg = fx.MakeConfig();
  cfg.login_path = "/usr/bin:/bin";
  cfg.log = log;
  auto& m = fx.Open(cfg);
  auto rec = m.Start(base::Context(), AgentSpec());
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(fx.WaitState(rec->sid, "crashed"));
  EXPECT_EQ(m.Get(rec->sid)->exit_code, 3);
  EXPECT_TRUE(log->Contains("session's pane died sid=" + rec->sid + " kind=claude status=3 seconds="))
      << (log->Entries().empty() ? "" : log->Entries().back().msg);
}

// The agent's sandbox runs bwrap and socat: a login PATH without one starts a laptop session honestly
// "off" and says which package to install; a phone start is refused unless the grant opted out.
TEST(Manager, SandboxProgramsOnTheLoginPath) {
  Fixture fx;
  auto folder = [&](const std::string& name, std::vector<std::string> links,
                    std::vector<std::string> plain = {}) {
    std::string dir = fx.Root() + "/" + name;
    mkdir(dir.c_str(), 0700);
    for (const auto& l : links) {
      std::string target = l == "dangling" ? fx.Root() + "/nothing" : "/usr/bin/" + l;
      EXPECT_EQ(symlink(target.c_str(), (dir + "/" + (l == "dangling" ? "bwrap" : l)).c_str()), 0) << l;
    }
    for (const auto& p : plain) fx.WriteFile(dir + "/" + p, "#!/bin/sh\n");  // not executable
    return dir;
  };
  std::string all = folder("all", {"env", "bwrap", "socat"});
  std::string no_socat = folder("nosocat", {"env", "bwrap"});
  std::string flat_bwrap = folder("flatbwrap", {"env", "socat"}, {"bwrap"});
  std::string dangling = folder("dangling", {"env", "socat", "dangling"});
  struct Case {
    std::string path;
    std::string missing;  // empty: none
  } cases[] = {
      {all, ""},
      {no_socat, "socat"},
      {flat_bwrap, "bwrap"},
      {dangling, "bwrap"},
      {"::rel:" + no_socat + ":./" + all, "socat"},
      {no_socat + ":" + all, ""},
  };
  for (const auto& c : cases) {
    auto got = SandboxMissingOn(c.path);
    EXPECT_EQ(got ? got->program : "", c.missing) << c.path;
  }
  EXPECT_EQ(SandboxMissingOn(no_socat)->package, "socat");
  EXPECT_EQ(SandboxMissingOn(flat_bwrap)->package, "bubblewrap");

  auto log = std::make_shared<logring::CaptureLogger>();
  Config cfg = fx.MakeConfig();
  cfg.login_path = no_socat;
  cfg.log = log;
  cfg.grants = std::make_shared<GrantMap>(
      std::map<std::string, Grant>{{"g1", Grant{"g1", fx.Repo(), "subscription", false}},
                                   {"g2", Grant{"g2", fx.Repo(), "subscription", true}}});
  auto& m = fx.Open(cfg);
  auto rec = m.Start(base::Context(), AgentSpec());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->sandbox, "off");
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready"));
  auto argv = SplitNul(ReadAll("/proc/" + PanePid(m, rec->sid) + "/cmdline"));
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(argv[2])["sandbox"], nlohmann::json({{"enabled", false}}));
  EXPECT_TRUE(log->Contains("sid=" + rec->sid + " program=socat package=socat"));
  EXPECT_EQ(log->Count("warn"), 1u);

  Spec phone = AgentSpec();
  phone.created_by = "phone";
  auto refused = m.Start(base::Context(), phone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "workbench: the agent's sandbox needs socat (Debian package socat), which this laptop lacks; "
            "start the session at the laptop");
  phone.grant_id = "g2";
  auto opted = m.Start(base::Context(), phone);
  ASSERT_TRUE(opted) << opted.error();
  EXPECT_EQ(opted->sandbox, "off");
  EXPECT_EQ(log->Count("warn"), 1u) << "an opted-out grant needs no sandbox programs";
  // A phone start has the laptop's permission keys.
  ASSERT_TRUE(fx.WaitScreen(opted->sid, "agent ready"));
  auto pargv = SplitNul(ReadAll("/proc/" + PanePid(m, opted->sid) + "/cmdline"));
  ASSERT_GE(pargv.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(pargv[2])["permissions"], nlohmann::json::parse(argv[2])["permissions"]);
}

TEST(Manager, FolderWithFormatCharacters) {
  Fixture fx;
  std::string odd = fx.Repo() + "/a#(touch x)b";
  mkdir(odd.c_str(), 0700);
  auto& m = fx.Open();
  Spec s = ShellSpec("odd #name");
  s.cwd = "a#(touch x)b";
  auto rec = m.Start(base::Context(), s);
  ASSERT_TRUE(rec) << rec.error();
  auto path =
      m.RunTmux(rec->tmux_bin, rec->sid, {"display-message", "-p", "-t", "wb", "#{pane_current_path}"});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->out, odd + "\n");
  auto win = m.RunTmux(rec->tmux_bin, rec->sid, {"display-message", "-p", "-t", "wb", "#{window_name}"});
  EXPECT_EQ(win->out, "odd #name\n");
  struct stat st;
  for (const auto& p : {fx.Repo() + "/x", odd + "/x", fx.RunDir() + "/tmux/x", fx.Home() + "/x"}) {
    EXPECT_NE(stat(p.c_str(), &st), 0) << p;
  }
}

// Under a user manager each server starts through systemd-run in a scope named after its session; a
// systemd-run that cannot make one leaves tmux started as before, said once however many start.
TEST(Manager, ServersInScopesAndTheFallback) {
  struct Row {
    const char* name;
    bool runner_works;
  } rows[] = {{"systemd-run makes the scope", true}, {"systemd-run fails", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture fx;
    const std::string runner = fx.Home() + "/systemd-run";
    const std::string calls = fx.Home() + "/systemd-run.calls";
    // The stand-in: one line of its argv per call, then the command after "--", or the manager's refusal.
    std::ofstream(runner) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls << "'\n"
                          << (r.runner_works
                                  ? "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n"
                                  : "echo 'Failed to start transient scope unit: Access denied' >&2\n"
                                    "exit 1\n");
    ::chmod(runner.c_str(), 0755);
    Config cfg = fx.MakeConfig();
    cfg.scope_runner = runner;
    std::vector<std::string> warned;
    cfg.warn = [&warned](const std::string& line) { warned.push_back(line); };
    auto& m = fx.Open(cfg);
    auto first = m.Start(base::Context(), ShellSpec("one"));
    ASSERT_TRUE(first) << first.error();
    auto second = m.Start(base::Context(), ShellSpec("two"));
    ASSERT_TRUE(second) << second.error();
    // Both servers answer, whichever way they started.
    for (const auto* rec : {&*first, &*second}) {
      auto win = m.RunTmux(rec->tmux_bin, rec->sid, {"display-message", "-p", "-t", "wb", "#{session_name}"});
      ASSERT_TRUE(win);
      EXPECT_EQ(win->out, "wb\n");
    }
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(calls));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (r.runner_works) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(
          lines[0].rfind("--user --scope --quiet --collect --unit=quivlets-wb-" + UnitEscape(first->sid) +
                             ".scope -- " + first->tmux_bin + " -S " + first->sid + ".sock",
                         0),
          0u)
          << lines[0];
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_EQ(lines.size(), 1u);  // tried once, then the servers start as children
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find("workbench: systemd-run could not start a scope"), std::string::npos)
          << warned[0];
      EXPECT_NE(warned[0].find("Access denied"), std::string::npos) << warned[0];
    }
    m.Stop(first->sid);
    m.Stop(second->sid);
  }
}

TEST(Manager, StartRefusalsLeaveNothing) {
  Fixture fx;
  std::string outside = fx.Root() + "/elsewhere";
  mkdir(outside.c_str(), 0700);
  symlink(outside.c_str(), (fx.Repo() + "/link").c_str());
  auto cfg = fx.MakeConfig();
  cfg.grants = std::make_shared<GrantMap>(
      std::map<std::string, Grant>{{"g1", Grant{"g1", fx.Repo(), "", false}},
                                   {"phone", Grant{"phone", fx.Repo(), "", false}},
                                   {"api", Grant{"api", fx.Repo(), "api_key", false}},
                                   {"gone", Grant{"gone", fx.Root() + "/missing", "", false}}});
  auto& m = fx.Open(cfg);
  struct Case {
    Spec spec;
    std::string err;
  };
  auto with = [](Spec s, auto f) {
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {with(ShellSpec(), [](Spec& s) { s.kind = "vim"; }), "workbench: unknown session kind"},
      {with(ShellSpec(), [](Spec& s) { s.name = "a\x07"; }), "workbench: bad session name"},
      {with(ShellSpec(), [](Spec& s) { s.grant_id = "nope"; }), "workbench: no such repo grant"},
      {with(ShellSpec(), [](Spec& s) { s.cwd = ".."; }), "workbench: that folder is outside the repo grant"},
      {with(ShellSpec(), [](Spec& s) { s.cwd = "link"; }),
       "workbench: that folder is outside the repo grant"},
      {with(ShellSpec(), [](Spec& s) { s.resume_claude_id = "6f1c7a2e-3b4d-4c5e-9f60-718293a4b5c6"; }),
       "workbench: that session cannot be resumed"},
      {with(AgentSpec(), [](Spec& s) { s.resume_claude_id = "6f1c7a2e-3b4d-9c5e-9f60-718293a4b5c6"; }),
       "workbench: that session cannot be resumed"},
      {with(AgentSpec(),
            [](Spec& s) {
              s.grant_id = "phone";
              s.created_by = "phone";
            }),
       "workbench: the repo grant records no expected login; start it at the laptop first"},
      {with(AgentSpec(),
            [](Spec& s) {
              s.grant_id = "api";
              s.created_by = "phone";
            }),
       "workbench: this repo expects api_key but claude would run on subscription"},
      {with(ShellSpec(),
            [](Spec& s) {
              s.worktree = true;
              s.cwd = "";
              s.grant_id = "g1";
              s.name = "x";
            }),
       ""},
  };
  cases.pop_back();
  for (auto& c : cases) {
    auto r = m.Start(base::Context(), c.spec);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto gone = m.Start(base::Context(), with(ShellSpec(), [](Spec& s) { s.grant_id = "gone"; }));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text().rfind("workbench: repo grant folder: ", 0), 0u) << gone.error();
  EXPECT_TRUE(m.List().empty());
  DIR* d = opendir((fx.RunDir() + "/tmux").c_str());
  std::vector<std::string> left;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "wb.conf") left.push_back(n);
  }
  closedir(d);
  EXPECT_TRUE(left.empty());

  Config no_quivctl = fx.MakeConfig();
  no_quivctl.quivctl_path.clear();
  fx.CloseManager();
  auto& m2 = fx.Open(no_quivctl);
  EXPECT_EQ(m2.Start(base::Context(), AgentSpec()).error().Text(), "workbench: QuivctlPath is not set");
  fx.CloseManager();
  Config no_claude = fx.MakeConfig();
  no_claude.claude_bin = fx.Root() + "/none/claude";
  auto& m3 = fx.Open(no_claude);
  EXPECT_EQ(m3.Start(base::Context(), AgentSpec()).error().Text(),
            "workbench: claude was not found on this laptop");
  fx.CloseManager();
  Config dup = fx.MakeConfig();
  dup.new_id = [] { return std::string("same1234"); };
  auto& m4 = fx.Open(dup);
  ASSERT_TRUE(m4.Start(base::Context(), ShellSpec()));
  EXPECT_EQ(m4.Start(base::Context(), ShellSpec()).error().Text(), "workbench: session id in use");
  fx.CloseManager();
  Config bad = fx.MakeConfig();
  bad.new_id = [] { return std::string(".."); };
  auto& m5 = fx.Open(bad);
  EXPECT_EQ(m5.Start(base::Context(), ShellSpec()).error().Text(), "workbench: bad session id");
}

TEST(Manager, Worktrees) {
  Fixture fx;
  auto& m = fx.Open();
  Spec s = ShellSpec("My Fix");
  s.worktree = true;
  auto sh = m.Start(base::Context(), s);
  ASSERT_TRUE(sh) << sh.error();
  std::string want = fx.Repo() + "/.claude/worktrees/my-fix-" + sh->sid.substr(0, 4);
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(fx.Repo().c_str(), real));
  want = std::string(real) + "/.claude/worktrees/my-fix-" + sh->sid.substr(0, 4);
  EXPECT_EQ(sh->worktree, want);
  EXPECT_EQ(sh->branch, "wb/my-fix-" + sh->sid.substr(0, 4));
  struct stat st;
  EXPECT_EQ(stat((want + "/README").c_str(), &st), 0);
  Spec a = AgentSpec();
  a.name = "My Fix";
  a.worktree = true;
  auto ag = m.Start(base::Context(), a);
  ASSERT_TRUE(ag) << ag.error();
  EXPECT_EQ(ag->branch, "worktree-my-fix-" + ag->sid.substr(0, 4));
  EXPECT_TRUE(fx.WaitScreen(ag->sid, "agent ready"));
  EXPECT_EQ(stat((ag->worktree + "/README").c_str(), &st), 0) << "the agent made its worktree";
  // A linked .claude that leads out of the repository is refused.
  Fixture fx2;
  std::string out = fx2.Root() + "/out";
  mkdir(out.c_str(), 0700);
  symlink(out.c_str(), (fx2.Repo() + "/.claude").c_str());
  auto& m2 = fx2.Open();
  auto bad = m2.Start(base::Context(), s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "workbench: the worktree folder leads outside the repository");
  Spec nogit = s;
  nogit.grant_id = "g2";
  (void)nogit;
}

TEST(Manager, RecordsPruneOnSave) {
  Fixture fx;
  auto store = std::make_shared<MemStore>();
  std::vector<Record> rows;
  auto t0 = base::ParseRFC3339("2026-01-01T00:00:00Z").value();
  Record live;
  live.sid = "live0000";
  live.kind = "shell";
  live.state = "working";
  live.since = t0;
  rows.push_back(live);
  for (int i = 0; i < 51; ++i) {
    Record r;
    r.sid = fmt::format("end{:04d}", i);
    r.kind = "shell";
    r.state = "ended";
    r.since = t0 + std::chrono::seconds(10 + i);
    rows.push_back(r);
  }
  ASSERT_TRUE(store->Save(rows));
  auto cfg = fx.MakeConfig();
  cfg.store = store;
  auto& m = fx.Open(cfg);
  ASSERT_TRUE(m.Update("live0000", [](Record&) {}));
  auto saved = store->Load().value();
  EXPECT_EQ(saved.size(), 51u);
  EXPECT_EQ(saved.front().sid, "live0000");
  EXPECT_FALSE(m.Get("end0000"));
  auto ev = fx.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, "removed");
  EXPECT_EQ(ev.back().sid, "end0000");

  // 50 ended and 3 crashed: the three oldest of the 53 go, whatever their state.
  rows.clear();
  for (int i = 0; i < 53; ++i) {
    Record r;
    r.sid = fmt::format("fin{:04d}", i);
    r.kind = "shell";
    r.state = i == 0 || i == 2 || i == 40 ? "crashed" : "ended";
    r.since = t0 + std::chrono::seconds(i);
    rows.push_back(r);
  }
  auto store2 = std::make_shared<MemStore>();
  ASSERT_TRUE(store2->Save(rows));
  fx.CloseManager();
  cfg.store = store2;
  auto& m2 = fx.Open(cfg);
  ASSERT_TRUE(m2.Update("fin0040", [](Record&) {}));
  auto kept = store2->Load().value();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().sid, "fin0003");
}

TEST(Manager, UnreadableRecordsStopTheManager) {
  Fixture fx;
  std::string path = fx.ConfigDir() + "/workbench-sessions.json";
  fx.WriteFile(path, "{broken");
  auto m = Manager::New(fx.MakeConfig());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find(path), std::string::npos) << m.error();
  EXPECT_EQ(ReadAll(path), "{broken");
  // A stored id that would make a path outside the run folder is skipped.
  fx.WriteFile(path, R"([{"sid":"..","kind":"shell","state":"running","since":"2026-01-01T00:00:00Z"}])");
  std::vector<std::string> warned;
  auto cfg = fx.MakeConfig();
  cfg.warn = [&](const std::string& l) { warned.push_back(l); };
  auto& mgr = fx.Open(cfg);
  EXPECT_TRUE(mgr.List().empty());
  ASSERT_EQ(warned.size(), 1u);
}

// Processes whose working folder is dir (the login query's shell runs in the home).
size_t ProcessesIn(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char buf[4096];
    ssize_t len = readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), buf, sizeof buf);
    if (len > 0 && std::string(buf, static_cast<size_t>(len)) == dir) n++;
  }
  closedir(d);
  return n;
}

// Waits (bounded) until a process runs in dir.
bool ProcessStartsIn(const std::string& dir) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessesIn(dir) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ProcessesIn(dir) > 0;
}

// Waits (bounded) until no process runs in dir: a group killed without waiting for it is gone only
// once the kernel has ended each of its processes, which a loaded machine may take a moment to do.
bool NoProcessLeftIn(const std::string& dir) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessesIn(dir) > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ProcessesIn(dir) == 0;
}

// The login shell is asked while construction goes on: a profile that sleeps is still asleep when the
// manager is made; a shell session started at once waits for the answer and its server has the
// profile's PATH; a close while the profile runs ends the shell's whole group and leaves nothing.
TEST(Manager, LoginPathAskedWhileConstructionGoesOn) {
  Fixture fx;
  const std::string marker = fx.Home() + "/profile-ran";
  fx.WriteFile(fx.Home() + "/.bash_profile",
               "sleep 3\nexport PATH=\"/opt/from-profile:$HOME/.local/bin:$PATH\"\ntouch '" + marker + "'\n");
  auto cfg = fx.MakeConfig();
  cfg.login_path.clear();
  std::vector<std::string> warned;
  cfg.warn = [&](const std::string& l) { warned.push_back(l); };
  auto& m = fx.Open(cfg);
  EXPECT_FALSE(fs::exists(marker)) << "construction waited for the login profile";
  EXPECT_TRUE(ProcessStartsIn(fx.Home())) << "the login shell is not running";
  auto rec = m.Start(base::Context(), ShellSpec());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_TRUE(fs::exists(marker)) << "the session's server started before the login shell answered";
  auto path = m.RunTmux(rec->tmux_bin, rec->sid, {"show-environment", "-g", "PATH"});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->out.rfind("PATH=/opt/from-profile:", 0), 0u) << path->out;
  EXPECT_TRUE(warned.empty());
  fx.CloseManager();
  fx.KillAllServers();

  fs::remove(marker);
  fx.Open(cfg);
  ASSERT_TRUE(ProcessStartsIn(fx.Home())) << "the login shell is not running";
  fx.CloseManager();
  EXPECT_TRUE(NoProcessLeftIn(fx.Home())) << "the login shell's group outlived the close";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(warned.empty()) << "a close is no failure to read the PATH: " << warned[0];
}

TEST(Manager, LoginPathMarkers) {
  Fixture fx;
  struct Case {
    std::string name, script, want;
    bool logged;
  } cases[] = {
      {"greeting", "#!/bin/sh\necho hello; printf '__WB_PATH__/a:/b__WB_PATH__'; echo bye\n", "/a:/b", false},
      {"one marker", "#!/bin/sh\nprintf '__WB_PATH__/a:/b'\n", "", false},
      {"line feed", "#!/bin/sh\nprintf '__WB_PATH__/a\\n/b__WB_PATH__'\n", "", false},
      {"empty", "#!/bin/sh\nprintf '__WB_PATH____WB_PATH__'\n", "", false},
      {"fails", "#!/bin/sh\nexit 3\n", "", true},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "", true},
  };
  const std::string fallback = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
  for (const auto& c : cases) {
    std::string sh = fx.Root() + "/bin/fake-shell";
    fx.WriteFile(sh, c.script);
    chmod(sh.c_str(), 0755);
    auto cfg = fx.MakeConfig();
    cfg.shell = sh;
    cfg.claude_bin = "/no/claude";
    std::vector<std::string> warned;
    cfg.warn = [&](const std::string& l) { warned.push_back(l); };
    auto& m = fx.Open(cfg);
    EXPECT_EQ(m.LoginPath(), c.want.empty() ? fallback : c.want) << c.name;
    EXPECT_EQ(warned.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged && !warned.empty()) {
      EXPECT_EQ(warned[0].rfind("workbench: login PATH not read (", 0), 0u) << warned[0];
    }
    fx.CloseManager();
  }
  auto cfg = fx.MakeConfig();
  cfg.login_path = "/given";
  cfg.hook_env = {{"XDG_RUNTIME_DIR", "/xdg"}, {"TMPDIR", ""}, {"OTHER", "x"}};
  auto& m = fx.Open(cfg);
  EXPECT_EQ(m.LoginPath(), "/given:" + fx.Home() + "/.local/bin");
  auto env = m.Env();
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env.back(), "XDG_RUNTIME_DIR=/xdg");
}

TEST(Manager, RecoverAfterRestart) {
  Fixture fx;
  auto clk = std::make_shared<clock::ManualClock>(base::ParseRFC3339("2026-03-01T00:00:00Z").value());
  auto cfg = fx.MakeConfig();
  cfg.clock = clk;
  auto& m = fx.Open(cfg);
  auto done = m.Start(base::Context(), AgentSpec());
  auto quiet_trust = m.Start(base::Context(), AgentSpec());
  auto dies = m.Start(base::Context(), AgentSpec());
  auto needs = m.Start(base::Context(), AgentSpec());
  auto ended_live = m.Start(base::Context(), ShellSpec());
  auto gone = m.Start(base::Context(), ShellSpec());
  auto seat = m.Start(base::Context(), AgentSpec(true));
  for (auto* r : {&done, &quiet_trust, &dies, &needs, &ended_live, &gone, &seat})
    ASSERT_TRUE(*r) << r->error();
  for (auto* r : {&done, &quiet_trust, &dies, &needs, &seat})
    ASSERT_TRUE(fx.WaitScreen((*r)->sid, "agent ready"));
  ASSERT_TRUE(m.SendBytes(quiet_trust->sid, "trust\r"));
  ASSERT_TRUE(fx.WaitScreen(quiet_trust->sid, "trust the files"));
  auto set = [&](const std::string& sid, std::string state, std::string needs_what = "") {
    ASSERT_TRUE(m.Update(sid, [&](Record& r) {
      r.state = state;
      r.needs = needs_what;
      r.watched = true;
    }));
  };
  set(done->sid, "done");
  set(quiet_trust->sid, "review");
  set(needs->sid, "needs_you", "permission");
  set(ended_live->sid, "ended");
  fx.CloseManager();
  // While the daemon is away: one agent exits, one server is killed.
  auto sock = [&](const std::string& sid) { return fx.RunDir() + "/tmux/" + sid + ".sock"; };
  fx.RunOut({dies->tmux_bin, "-S", sock(dies->sid), "send-keys", "-t", "wb", "exit 0", "Enter"});
  fx.RunOut({gone->tmux_bin, "-S", sock(gone->sid), "kill-server"});

  auto& m2 = fx.Open(cfg);
  // Wait for the pane to report dead before recovering.
  for (int i = 0; i < 100; ++i) {
    auto r = m2.RunTmux(dies->tmux_bin, dies->sid, {"display-message", "-p", "-t", "wb", "#{pane_dead}"});
    if (r && r->out == "1\n") break;
    fx.WaitState(dies->sid, "never", std::chrono::milliseconds(50));
  }
  auto dropped = m2.KeepSeats(nullptr);
  EXPECT_EQ(dropped, std::vector<std::string>{seat->sid});
  EXPECT_FALSE(m2.Get(seat->sid)->seat);
  auto [back, lost] = m2.Recover();
  EXPECT_EQ(lost, std::vector<std::string>{gone->sid});
  EXPECT_EQ(back.size(), 6u);
  EXPECT_EQ(m2.Get(gone->sid)->state, "ended");
  EXPECT_EQ(m2.Get(dies->sid)->state, "ended");
  EXPECT_EQ(m2.Get(dies->sid)->exit_code, 0);
  EXPECT_EQ(m2.Get(needs->sid)->state, "running");
  EXPECT_EQ(m2.Get(needs->sid)->needs, "");
  EXPECT_EQ(m2.Get(ended_live->sid)->state, "running");
  EXPECT_EQ(m2.Get(done->sid)->state, "running");
  clk->Advance(std::chrono::seconds(3));
  EXPECT_EQ(m2.Get(done->sid)->state, "done");
  EXPECT_EQ(m2.Get(done->sid)->source, "tmux");
  EXPECT_EQ(m2.Get(done->sid)->confidence, "low");
  EXPECT_EQ(m2.Get(quiet_trust->sid)->state, "running") << "a trust question stays on screen";
}

// Sessions nobody is attached to ask tmux nothing: no ticker, no command. The kernel's word on a
// pane's end brings the check (the poll's clock never moves here), a killed server is seen by the
// control client's end, and an attached reader brings back the poll every interval.
TEST(Manager, IdleSessionsAskNothingAndStillSeeTheirEnd) {
  Fixture fx;
  auto cfg = fx.MakeConfig();
  auto poll = std::make_shared<clock::ManualClock>();
  cfg.poll_clock = poll;
  std::mutex mu;
  std::vector<std::string> sent;
  cfg.on_control = [&](const std::string& c) {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(c);
  };
  auto taken = [&] {
    std::lock_guard<std::mutex> l(mu);
    auto out = sent;
    sent.clear();
    return out;
  };
  auto& m = fx.Open(cfg);
  std::vector<std::string> sids;
  for (int i = 0; i < 10; ++i) {
    auto r = m.Start(base::Context(), ShellSpec("idle" + std::to_string(i)));
    ASSERT_TRUE(r) << i << ": " << r.error();
    sids.push_back(r->sid);
  }
  for (size_t i = 0; i < sids.size(); ++i)
    ASSERT_TRUE(m.SendBytes(sids[i], "echo up-$((" + std::to_string(i) + "+100))\r"));
  for (size_t i = 0; i < sids.size(); ++i)
    ASSERT_TRUE(fx.WaitScreen(sids[i], "up-" + std::to_string(i + 100)));
  taken();
  EXPECT_EQ(poll->Pending(), 0u) << "a ticker runs for a session nobody is attached to";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(taken(), std::vector<std::string>{}) << "control commands while every session is idle";

  // A reader attached: the poll's command every interval; gone: the ticker ends after its next tick.
  auto unsub = m.Subscribe(sids[0], [](std::string_view) {});
  ASSERT_TRUE(unsub);
  EXPECT_EQ(poll->Pending(), 1u);
  auto poll_once = [&] {
    poll->Advance(std::chrono::milliseconds(500));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> got;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      got = taken();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  };
  for (int i = 0; i < 3; ++i) {
    auto got = poll_once();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_NE(got[0].find("#{pane_dead} #{pane_dead_status}"), std::string::npos);
    ASSERT_TRUE(poll->WaitForPending(1)) << "the next tick is armed";
  }
  (*unsub)();
  ASSERT_EQ(poll_once().size(), 1u);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (poll->Pending() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(poll->Pending(), 0u) << "the ticker ended with the last reader";

  // Nobody attached, the poll's clock still: shells' exits, a shell killed by a signal and a killed
  // server are seen. Six shells end at once: on a loaded machine tmux now and then misses one's
  // signal and marks its pane dead with no status, until the manager nudges it to reap. Every exit
  // gives the shell's own code; a signal's end has none.
  const std::vector<size_t> exiting = {1, 5, 6, 7, 8, 9};
  for (size_t i : exiting) ASSERT_TRUE(m.SendBytes(sids[i], "exit 3\r"));
  ASSERT_TRUE(m.SendBytes(sids[4], "kill -KILL $$\r"));
  for (size_t i : exiting) {
    ASSERT_TRUE(fx.WaitState(sids[i], "crashed")) << i;
    EXPECT_EQ(m.Get(sids[i])->exit_code, std::optional<int>(3)) << i;
  }
  ASSERT_TRUE(fx.WaitState(sids[4], "crashed"));
  EXPECT_EQ(m.Get(sids[4])->exit_code, std::nullopt);
  auto rec = m.Get(sids[2]).value();
  ASSERT_TRUE(m.RunTmux(rec.tmux_bin, rec.sid, {"kill-server"}));
  ASSERT_TRUE(fx.WaitState(sids[2], "ended"));
  EXPECT_EQ(m.Get(sids[3])->state, "running") << "the others go on";
}

// One loop reads every control client: many more live sessions than the executor has workers still
// attach, answer, show what is typed and report their ends, and closing leaves no reader running.
TEST(Manager, MoreSessionsThanWorkers) {
  auto pool = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{3, std::chrono::minutes(1)});
  Fixture fx;
  auto cfg = fx.MakeConfig();
  cfg.executor = pool;
  auto& m = fx.Open(cfg);
  std::vector<std::string> sids;
  for (int i = 0; i < 12; ++i) {
    auto r = m.Start(base::Context(), ShellSpec("s" + std::to_string(i)));
    ASSERT_TRUE(r) << i << ": " << r.error();
    sids.push_back(r->sid);
  }
  for (size_t i = 0; i < sids.size(); ++i) {
    ASSERT_TRUE(m.SendBytes(sids[i], "echo mark-$((" + std::to_string(i) + "*7))\r"));
  }
  for (size_t i = 0; i < sids.size(); ++i) {
    EXPECT_TRUE(fx.WaitScreen(sids[i], "mark-" + std::to_string(i * 7))) << i;
  }
  ASSERT_TRUE(m.SendBytes(sids[5], "exit 3\r"));
  EXPECT_TRUE(fx.WaitState(sids[5], "crashed"));
  ASSERT_TRUE(m.Stop(sids[6]));
  EXPECT_EQ(m.Get(sids[6])->state, "ended");
  fx.CloseManager();
  // Detached, not ended: the servers still run, and a manager on the same pool takes them back.
  auto& m2 = fx.Open(cfg);
  auto [back, lost] = m2.Recover();
  EXPECT_EQ(back.size(), 11u) << "the crashed pane's server still runs";
  for (const auto& sid : back) EXPECT_TRUE(m2.Snapshot(sid, 0)) << sid;
  fx.CloseManager();
  pool->Drain();
}

// Many stored sessions recovered at once, on a pool smaller than the fan-out: every outcome of the
// table shows up, the lists and the events come in the map's order as one pass would give them, and
// each reattached session answers what is typed into it.
TEST(Manager, RecoverManySessionsAtOnce) {
  auto pool = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{4, std::chrono::minutes(1)});
  Fixture fx;
  auto cfg = fx.MakeConfig();
  cfg.executor = pool;
  // The watch and settle timers wait on a clock of the test's: no later event mixes with Recover's.
  cfg.clock = std::make_shared<clock::ManualClock>(base::ParseRFC3339("2026-03-01T00:00:00Z").value());
  auto& m = fx.Open(cfg);
  // Shells 0-7: 0-2 lose their server while "running", 3 while already "ended"; agents 8-11 stay.
  // (A pane that died is the same step for one session; RecoverAfterRestart covers it.)
  std::vector<Record> recs;
  for (int i = 0; i < 12; ++i) {
    auto r = i < 8 ? m.Start(base::Context(), ShellSpec("s" + std::to_string(i)))
                   : m.Start(base::Context(), AgentSpec());
    ASSERT_TRUE(r) << i << ": " << r.error();
    recs.push_back(*r);
  }
  for (int i = 8; i < 12; ++i) ASSERT_TRUE(fx.WaitScreen(recs[i].sid, "agent ready")) << i;
  ASSERT_TRUE(m.Update(recs[3].sid, [](Record& r) { r.state = "ended"; }));
  fx.CloseManager();
  auto sock = [&](const std::string& sid) { return fx.RunDir() + "/tmux/" + sid + ".sock"; };
  for (int i = 0; i < 4; ++i) fx.RunOut({recs[i].tmux_bin, "-S", sock(recs[i].sid), "kill-server"});
  auto& m2 = fx.Open(cfg);

  std::map<std::string, int> index;  // sid -> i; the map's order is the order of sids
  for (int i = 0; i < 12; ++i) index[recs[i].sid] = i;
  std::vector<std::string> want_back, want_lost;
  std::vector<std::pair<std::string, std::string>> want_events;
  for (auto& [sid, i] : index) {
    if (i < 3) {
      want_lost.push_back(sid);
      want_events.push_back({sid, "ended"});
    } else if (i >= 4) {
      want_back.push_back(sid);
    }
  }
  size_t before = fx.Events().size();
  auto [back, lost] = m2.Recover();
  EXPECT_EQ(back, want_back);
  EXPECT_EQ(lost, want_lost);
  std::vector<std::pair<std::string, std::string>> events;
  auto all = fx.Events();
  for (size_t k = before; k < all.size(); ++k) {
    const auto& e = all[k];
    if (e.kind == "state") events.push_back({e.sid, e.state});
  }
  EXPECT_EQ(events, want_events);
  for (int i = 0; i < 12; ++i) {
    auto rec = m2.Get(recs[i].sid);
    ASSERT_TRUE(rec);
    const char* want = i < 4 ? "ended" : "running";
    EXPECT_EQ(rec->state, want) << i;
  }
  // The saved file agrees with memory.
  auto rows = DecodeRecords(ReadAll(fx.ConfigDir() + "/workbench-sessions.json"));
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.state, m2.Get(r.sid)->state) << index[r.sid];
  for (int i : {4, 5, 6, 7, 8, 9, 10, 11}) {
    const std::string word =
        i < 8 ? "echo back-$((" + std::to_string(i) + "*3))\r" : "print back-" + std::to_string(i * 3) + "\r";
    ASSERT_TRUE(m2.SendBytes(recs[i].sid, word));
    EXPECT_TRUE(fx.WaitScreen(recs[i].sid, "back-" + std::to_string(i * 3))) << i;
  }
  fx.CloseManager();
  pool->Drain();
}

}  // namespace
}  // namespace quiv::workbench
