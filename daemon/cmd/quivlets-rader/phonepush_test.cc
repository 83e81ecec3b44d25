// What a paired phone hears without asking, end to end: the test build signed in at the test cloud,
// two scripted phones paired and attached through the test relay (one driving, one watching), and the
// stand-in agent in a real tmux session in a git repository. Session changes reach both phones; a
// prompt reaches only the driving one, unasked, again after it attached anew, and its end too; the
// transcript items and the changes nudge reach only a phone that read them, and never a channel that
// has gone; a read the phone grants shows on the session as the phone's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/workbench/manager.h"
#include "pkg/nodeapi/validate.h"
#include "pkg/nodewitness/nodewitness.h"
#include "test_files.h"
#include "testing/die_with_parent.h"
#include "testing/phone/phone.h"

namespace quiv::rader {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::radertest::ReadAll;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) out += tbl[(n >> sh) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += std::string{tbl[(n >> 18) & 63], tbl[(n >> 12) & 63]} + "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += std::string{tbl[(n >> 18) & 63], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63]} + "=";
  }
  return out;
}

// The test build with its own folders under root.
class Daemon {
 public:
  explicit Daemon(fs::path root) : root_(std::move(root)) {}
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    std::vector<std::string> env = extra_env;
    env.insert(
        env.end(),
        {"HOME=" + root_.string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
         "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string(),
         "TMPDIR=" + (root_ / "tmp").string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string()});
    fs::create_directories(root_ / "tmp");
    const std::string err = (root_ / "stderr.txt").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(pipefd[1], STDOUT_FILENO);
      int errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(kTestBuild.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kTestBuild.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }
  // The ready line's JSON; null when none came within 60 s.
  json Ready() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + 60s;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return json::parse(line, nullptr, false);
      line.push_back(c);
    }
    return nullptr;
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::usleep(5000);
    }
    return -1;
  }
  std::string Stderr() const { return ReadAll(root_ / "stderr.txt"); }
  fs::path SocketDir() const { return root_ / "run" / "quivlets-node"; }
  fs::path ConfigDir() const { return root_ / "config" / "quivlets-node"; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// One local API connection over a stream; every line the daemon writes is checked against the
// contract.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::optional<json> Read(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = quiv::nodeapi::ValidateLine(line);
        EXPECT_TRUE(v) << (v ? "" : v.error().Text()) << "\n" << line;
        return json::parse(line);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  json Call(const std::string& method, const json& params = json::object()) {
    int id = ++next_id_;
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto got = Read(20s);
      if (!got) return nullptr;
      if (got->contains("id") && (*got)["id"] == id) return *got;
      events_.push_back(*got);
    }
  }
  // The next event of that name, among those kept and then those still to come.
  std::optional<json> Event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].value("method", "") != name) continue;
      json e = events_[i];
      events_.erase(events_.begin() + static_cast<long>(i));
      return e;
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = Read(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!got) return std::nullopt;
      if (got->value("method", "") == name) return *got;
      events_.push_back(*got);
    }
    return std::nullopt;
  }
  // Every event of that name that came so far (after reading what is waiting).
  std::vector<json> Seen(const std::string& name) {
    while (auto got = Read(0ms)) events_.push_back(*got);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.value("method", "") == name) out.push_back(e);
    return out;
  }

 private:
  int fd_ = -1;
  int next_id_ = 0;
  std::string buf_;
  std::vector<json> events_;
};

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// The stand-in shell installed on a root-owned path under root: the face the test build's wall lets
// through to the peer-verified methods.
fs::path InstallShell(const fs::path& root) {
  fs::path inst = root / "usr" / "bin";
  fs::create_directories(inst);
  for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
  fs::copy_file(RADER_SHELL_RELAY, inst / "quivlets-node-shell");
  fs::permissions(inst / "quivlets-node-shell", kReadAndRun);
  return inst / "quivlets-node-shell";
}

// The installed shell as a child relaying one connection to the daemon's socket.
struct Face {
  Face(const fs::path& exe, const std::string& socket) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(sv[1], STDIN_FILENO);
      ::dup2(sv[1], STDOUT_FILENO);
      std::string e = exe.string();
      char* argv[] = {e.data(), const_cast<char*>(socket.c_str()), nullptr};
      char* envp[] = {nullptr};
      ::execve(e.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(sv[1]);
    conn = std::make_unique<Conn>(sv[0]);
  }
  ~Face() {
    conn.reset();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  std::unique_ptr<Conn> conn;
};

// A witness of the user's hold at the laptop, minted from the socket token as the menu-bar app does.
json Witness(const std::string& token, const std::string& method, const std::string& subject,
             const std::string& kind = "hold", int64_t held_ms = 900, const std::string& digest = "") {
  auto key = quiv::nodewitness::Key(token);
  EXPECT_TRUE(key);
  if (!key) return nullptr;
  return quiv::nodewitness::ToJson(quiv::nodewitness::Mint(*key, method, subject, kind, held_ms, digest,
                                                           std::chrono::system_clock::now()));
}

// The testcloud program, driven over its control API.
class Cloud {
 public:
  explicit Cloud(const fs::path& root) : root_(root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
    const std::string ca = (root / "ca.pem").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(bin.c_str(), bin.c_str(), "--ca-file", ca.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    addr = json::parse(line, nullptr, false);
  }
  ~Cloud() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return addr.is_object() && addr.contains("control"); }
  std::string Url(const char* name) const { return addr.value(name, ""); }
  json Post(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    std::string out;
    const std::string cmd = "curl -s -X POST --data-binary @" + f.string() + " " + Url("control") + path;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return json::parse(out, nullptr, false);
  }

  json addr;

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// The agent's session, made on the daemon's folders with a manager of the test's own (closed again,
// so that the daemon takes it back at its start), and typed into through tmux from outside.
class Sessions {
 public:
  explicit Sessions(const fs::path& root) : root_(root), probe_(root) {
    fs::create_directories(probe_.SocketDir());
    fs::create_directories(probe_.ConfigDir());
    fs::create_directories(root_ / "repo");
    cfg_.run_dir = probe_.SocketDir().string();
    cfg_.config_dir = probe_.ConfigDir().string();
    cfg_.protected_places = {cfg_.config_dir, cfg_.run_dir};
    cfg_.home = root_.string();
    cfg_.shell = "/bin/bash";
    cfg_.login_path = "/usr/bin:/bin";
    cfg_.claude_bin = std::string(QUIV_BIN_DIR) + "/wb-agent";
    cfg_.quivctl_path = std::string(QUIV_BIN_DIR) + "/quivctl";
    cfg_.hook_env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                     {"XDG_CONFIG_HOME", (root_ / "config").string()},
                     {"TMPDIR", (root_ / "tmp").string()}};
    cfg_.grants = std::make_shared<workbench::GrantMap>(std::map<std::string, workbench::Grant>{
        {"g", workbench::Grant{"g", (root_ / "repo").string(), "", false}}});
    cfg_.store =
        std::make_shared<workbench::FileStore>((probe_.ConfigDir() / "workbench-sessions.json").string());
  }
  ~Sessions() {
    std::vector<std::string> pids;
    for (const auto& sid : sids_) {
      std::istringstream in(Tmux(sid, {"display-message", "-p", "-t", "wb", "#{pid} #{pane_pid}"}));
      for (std::string p; in >> p;) pids.push_back(p);
      Tmux(sid, {"kill-server"});
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    for (const auto& p : pids)
      while (fs::exists("/proc/" + p) && std::chrono::steady_clock::now() < until) ::usleep(10000);
  }
  std::string Make(const workbench::Spec& spec) {
    auto m = workbench::Manager::New(cfg_);
    EXPECT_TRUE(m) << m.error();
    if (!m) return "";
    auto r = (*m)->Start(base::Context(), spec);
    EXPECT_TRUE(r) << r.error();
    (*m)->Close();
    if (!r) return "";
    sids_.push_back(r->sid);
    bin_ = r->tmux_bin;
    return r->sid;
  }
  std::string Tmux(const std::string& sid, std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_, "-S", (probe_.SocketDir() / "tmux" / (sid + ".sock")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = workbench::Run(workbench::ProcSpec{argv, {"PATH=/usr/bin:/bin"}}, 10s);
    return r ? r->out : std::string();
  }
  void Type(const std::string& sid, const std::string& line) {
    Tmux(sid, {"send-keys", "-t", "wb", "-l", line});
    Tmux(sid, {"send-keys", "-t", "wb", "Enter"});
  }
  bool ScreenHas(const std::string& sid, const std::string& text) {
    std::string screen;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      screen = Tmux(sid, {"capture-pane", "-p", "-t", "wb"});
      std::istringstream in(screen);
      for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return true;
      ::usleep(20000);
    }
    ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen;
    return false;
  }

 private:
  fs::path root_;
  Daemon probe_;
  workbench::Config cfg_;
  std::string bin_;
  std::vector<std::string> sids_;
};

// One scripted phone with a session of its own at the test cloud.
struct Phone {
  std::unique_ptr<quiv::phonekit::ScriptedPhone> p;
  std::string device;

  void Send(const json& msg) {
    ASSERT_EQ(p->Call({{"cmd", "send"}, {"msg", msg}})["ok"], true) << msg.dump();
  }
  // The next message of type t that came (those of other types stay queued); null when none came.
  json Recv(const std::string& t, double timeout = 10) {
    return p->Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  }
  // The answer to a read, by its id.
  json Ask(const json& msg) {
    Send(msg);
    for (int i = 0; i < 8; ++i) {
      json m = Recv("wb.reply");
      if (m.is_null() || m["id"] == msg["id"]) return m;
    }
    return nullptr;
  }
  // Everything that is queued or arrives within timeout, of any type.
  std::vector<json> All(double timeout) {
    json r = p->Call({{"cmd", "recv_all"}, {"timeout", timeout}});
    return r.value("msgs", json::array()).get<std::vector<json>>();
  }
};

bool Has(const std::vector<json>& msgs, const std::string& t) {
  for (const auto& m : msgs)
    if (m.value("t", "") == t) return true;
  return false;
}

class PhonePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the terminal servers' socket paths below it must fit a socket address.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("pp-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      ::usleep(10000);
    }
  }

  // Ann's account at the test cloud, her session restored by the test build, the phone link pointed
  // at the test relay, the agent's session taken back at start; a face through the installed shell.
  void Up() {
    ASSERT_TRUE(cloud_->ok()) << cloud_->addr.dump();
    json acct = cloud_->Post("/state/account", {{"id", "77"}, {"first_name", "Ann"}, {"session", true}});
    ASSERT_TRUE(acct.contains("token")) << acct.dump();
    relay_ = cloud_->Url("relay_tls") + "/ws";
    agent_ = sessions_->Make(workbench::Spec{"claude", "agent", "g"});
    ASSERT_FALSE(agent_.empty());
    const std::string item =
        json{{"token", acct["token"]}, {"user_id", "77"}, {"atom", {{"id", "77"}, {"name", "Ann"}}}}.dump();
    std::ofstream(root_ / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
    const fs::path shell = InstallShell(root_);
    daemon_ = std::make_unique<Daemon>(root_);
    daemon_->Start({"--wb-tmux", "/usr/bin/tmux", "--session-file", (root_ / "secrets.json").string(),
                    "--droplet-url", "http://127.0.0.1:9", "--wb-relay-url", relay_, "--rig-ca",
                    (root_ / "ca.pem").string(), "--api-url", cloud_->Url("api_tls")},
                   {"QUIVLETS_RIG_SHELL_PATH=" + shell.string()});
    json ready = daemon_->Ready();
    ASSERT_TRUE(ready.is_object()) << daemon_->Stderr();
    token_ = ReadAll(daemon_->SocketDir() / "node.token");
    if (!token_.empty() && token_.back() == '\n') token_.pop_back();
    face_ = std::make_unique<Face>(shell, ready["socket"].get<std::string>());
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    json hello =
        Call("hello",
             {{"token", token_},
              {"contract", "0.2.3"},
              {"client",
               {{"kind", "face"}, {"name", "phonepush_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
    ASSERT_TRUE(hello.contains("result")) << hello.dump();
  }

  json Call(const std::string& method, const json& params = json::object()) {
    return face_->conn->Call(method, params);
  }
  Conn& FaceConn() { return *face_->conn; }

  // Pairs one more phone through the laptop's methods (the phone's yes, then the laptop's hold) and
  // attaches it in the scope asked for; the first confirmation switches phone use on.
  void PairAndAttach(Phone& ph, const std::string& label, const std::string& scope) {
    const std::string token = cloud_->Post("/state/session", {{"user_id", "77"}})["token"];
    ph.p = std::make_unique<quiv::phonekit::ScriptedPhone>(
        std::vector<std::string>{"--relay", relay_, "--ca", (root_ / "ca.pem").string(), "--token", token});
    json open = Call("wb.pair.open", {{"witness", Witness(token_, "wb.pair.open", "pair")}});
    ASSERT_TRUE(open.contains("result")) << open.dump() << daemon_->Stderr();
    const std::string pair_id = open["result"]["pair_id"];
    ASSERT_EQ(ph.p->Call({{"cmd", "connect"}})["ok"], true);
    json paired = ph.p->Call({{"cmd", "pair"},
                              {"qr", open["result"]["qr"]},
                              {"label", label},
                              {"platform", "android"},
                              {"atom", "77"}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    ph.device = paired["device"];
    ASSERT_TRUE(FaceConn().Event("wb.pair.sas"));
    ASSERT_EQ(ph.p->Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true);
    json confirmed;
    for (int i = 0; i < 50 && !confirmed.contains("result"); ++i) {
      confirmed = Call("wb.pair.confirm",
                       {{"pair_id", pair_id}, {"witness", Witness(token_, "wb.pair.confirm", pair_id)}});
      if (!confirmed.contains("result")) ::usleep(100000);
    }
    ASSERT_TRUE(confirmed.contains("result")) << confirmed.dump();
    ASSERT_EQ(ph.p->Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 10}})["ok"], true);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         Call("wb.state")["result"]["enabled"] != true && std::chrono::steady_clock::now() < until;)
      ::usleep(20000);
    ASSERT_EQ(Call("wb.state")["result"]["enabled"], true);
    ASSERT_NO_FATAL_FAILURE(Attach(ph, scope));
  }
  void Attach(Phone& ph, const std::string& scope) {
    json ready = ph.p->Call({{"cmd", "attach"}, {"scope", scope}, {"timeout", 10}});
    ASSERT_EQ(ready["ready"], scope) << ready.dump() << daemon_->Stderr();
  }
  void Git(const std::string& args) {
    const std::string cmd =
        "cd '" + (root_ / "repo").string() + "' && HOME='" + root_.string() +
        "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args +
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  }

  fs::path root_;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Face> face_;
  std::string relay_, token_, agent_;
};

TEST_F(PhonePushTest, PromptsSessionsTranscriptAndChangesReachThePhonesUnasked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  cloud_ = std::make_unique<Cloud>(root_);
  sessions_ = std::make_unique<Sessions>(root_);
  ASSERT_NO_FATAL_FAILURE(Up());
  Phone drive, watch;
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(drive, "Ann's phone", "drive"));
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(watch, "Ann's tablet", "watch"));
  ASSERT_NO_FATAL_FAILURE(Git("init -q"));
  std::ofstream(root_ / "repo" / "keep.txt") << "one\n";
  ASSERT_NO_FATAL_FAILURE(Git("add -A"));
  ASSERT_NO_FATAL_FAILURE(Git("commit -qm base"));
  ASSERT_TRUE(sessions_->ScreenHas(agent_, "agent ready"));

  // A session change reaches both phones, driving or watching, without their asking.
  sessions_->Type(agent_, "hook-start");
  ASSERT_TRUE(sessions_->ScreenHas(agent_, "agent: started"));
  for (Phone* ph : {&drive, &watch}) {
    json st = ph->Recv("wb.session.state");
    ASSERT_TRUE(st.is_object()) << ph->device;
    EXPECT_EQ(st["session"]["sid"], agent_) << st.dump();
    EXPECT_EQ(st["session"]["kind"], "claude");
  }

  // The driving phone reads the transcript to its end and the changes: from then on it hears each
  // new item and, a second after a tool's result, that the changes may have moved.
  json tr = drive.Ask({{"t", "wb.transcript.get"}, {"id", "t1"}, {"sid", agent_}});
  ASSERT_EQ(tr["ok"], true) << tr.dump();
  EXPECT_EQ(tr["result"]["has_more"], false);
  json ch = drive.Ask({{"t", "wb.changes.get"}, {"id", "c1"}, {"sid", agent_}});
  ASSERT_EQ(ch["ok"], true) << ch.dump();
  EXPECT_EQ(ch["result"]["files"], json::array());
  sessions_->Type(agent_, "prompt fix the build");
  ASSERT_TRUE(sessions_->ScreenHas(agent_, "agent: prompt taken"));
  json items = drive.Recv("wb.transcript.items");
  ASSERT_TRUE(items.is_object()) << "no transcript push";
  EXPECT_EQ(items["sid"], agent_);
  ASSERT_EQ(items["items"].size(), 1u) << items.dump();
  EXPECT_EQ(items["items"][0]["k"], "message");
  EXPECT_EQ(items["items"][0]["role"], "user");
  EXPECT_EQ(items["items"][0]["text"], "fix the build");
  const int64_t first = items["items"][0]["seq"];

  // A file changes under a tool the person allows at the terminal: the tool's card (for the phone,
  // not held) reaches the driving phone only, never the face; its use and result follow on in the
  // transcript; then one nudge.
  std::ofstream(root_ / "repo" / "keep.txt") << "one\ntwo\n";
  sessions_->Type(agent_, R"(tool Edit {"file_path":"keep.txt"} {"ok":true})");
  json card = drive.Recv("wb.needs_you");
  ASSERT_TRUE(card.is_object()) << "no card for the phone";
  EXPECT_EQ(card["approval"]["sid"], agent_);
  EXPECT_EQ(card["approval"]["tool_name"], "Edit");
  ASSERT_TRUE(sessions_->ScreenHas(agent_, "Allow Edit?"));
  sessions_->Type(agent_, "1");
  ASSERT_TRUE(sessions_->ScreenHas(agent_, "agent: tool done"));
  json gone = drive.Recv("wb.needs_you.gone");
  ASSERT_TRUE(gone.is_object()) << "the card's end did not reach the phone";
  EXPECT_EQ(gone["pending_id"], card["approval"]["pending_id"]);
  std::vector<std::string> kinds;
  int64_t last = first;
  for (int i = 0; i < 2; ++i) {
    json more = drive.Recv("wb.transcript.items");
    ASSERT_TRUE(more.is_object()) << "item " << i;
    EXPECT_EQ(more["items"][0]["seq"], last + 1) << more.dump();
    last = more["items"][0]["seq"];
    kinds.push_back(more["items"][0]["k"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_use", "tool_result"}));
  json changed = drive.Recv("wb.changes.changed");
  ASSERT_TRUE(changed.is_object()) << "no changes nudge";
  EXPECT_EQ(changed, json({{"t", "wb.changes.changed"}, {"sid", agent_}}));
  ch = drive.Ask({{"t", "wb.changes.get"}, {"id", "c2"}, {"sid", agent_}});
  ASSERT_EQ(ch["result"]["files"].size(), 1u) << ch.dump();
  EXPECT_EQ(ch["result"]["files"][0]["path"], "keep.txt");
  EXPECT_EQ(FaceConn().Seen("wb.needs_you").size(), 0u) << "the face heard a prompt that is not held";
  // The watching phone read nothing and drives nothing: by now it would have had all of it.
  std::vector<json> heard = watch.All(0.5);
  for (const char* t : {"wb.transcript.items", "wb.changes.changed", "wb.needs_you", "wb.needs_you.gone"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached the watching phone";

  // Now the watching phone reads too; the screen locks and the next prompt is held: it reaches the
  // driving phone within the turn that held it, as it reaches the face.
  json wtr = watch.Ask({{"t", "wb.transcript.get"}, {"id", "w1"}, {"sid", agent_}});
  ASSERT_EQ(wtr["ok"], true) << wtr.dump();
  json wch = watch.Ask({{"t", "wb.changes.get"}, {"id", "w2"}, {"sid", agent_}});
  ASSERT_EQ(wch["ok"], true) << wch.dump();
  ASSERT_TRUE(Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  sessions_->Type(agent_, R"(tool Bash {"command":"ls"} {"ok":true})");
  auto held = FaceConn().Event("wb.needs_you");
  ASSERT_TRUE(held) << daemon_->Stderr();
  const json face_card = (*held)["params"]["data"]["approval"];
  const std::string pid = face_card["pending_id"], digest = face_card["digest"];
  json pushed;
  for (int i = 0; i < 4 && (pushed.is_null() || pushed["approval"]["pending_id"] != pid); ++i)
    pushed = drive.Recv("wb.needs_you");
  ASSERT_TRUE(pushed.is_object()) << "the held prompt did not reach the phone";
  EXPECT_EQ(pushed["approval"], face_card) << "the phone's card is the face's";

  // The driving phone goes and attaches again: the held prompt is sent to it again at once, and its
  // old channel's subscriptions are gone with it.
  drive.Send({{"t", "bye"}});
  ASSERT_TRUE(FaceConn().Event("wb.remote.detached"));
  ASSERT_NO_FATAL_FAILURE(Attach(drive, "drive"));
  json again = drive.Recv("wb.needs_you");
  ASSERT_TRUE(again.is_object()) << "no replay after the new attach";
  EXPECT_EQ(again["approval"]["pending_id"], pid);

  // Allowed at the laptop: the card's end reaches the driving phone; the tool's result follows on in
  // the watching phone's transcript and then its changes nudge; the driving phone, whose new channel
  // read nothing, hears neither.
  ASSERT_TRUE(Call("wb.approve", {{"pending_id", pid},
                                  {"digest", digest},
                                  {"witness", Witness(token_, "wb.approve", pid, "hold", 900, digest)}})
                  .contains("result"));
  json end = drive.Recv("wb.needs_you.gone");
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(
      end,
      json(
          {{"t", "wb.needs_you.gone"}, {"pending_id", pid}, {"sid", agent_}, {"reason", "answered_laptop"}}));
  json witem = watch.Recv("wb.transcript.items");
  ASSERT_TRUE(witem.is_object()) << "no transcript push to the watching phone";
  EXPECT_EQ(watch.Recv("wb.changes.changed"), json({{"t", "wb.changes.changed"}, {"sid", agent_}}));
  heard = drive.All(0.5);
  for (const char* t : {"wb.transcript.items", "wb.transcript.reset", "wb.changes.changed"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached a channel that read nothing";
  heard = watch.All(0.5);
  for (const char* t : {"wb.needs_you", "wb.needs_you.gone"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached the watching phone";
  ASSERT_TRUE(Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));

  // The Companion asks to read the agent and the driving phone grants it: the session shows the read
  // as one the phone opened.
  const std::string hash = quiv::base::Sha256Hex(std::string("wb-sid", 6) + '\0' + agent_).substr(0, 16);
  json call = {{"t", "client_tool_call"},
               {"call_id", "wbtool_ask"},
               {"tool_name", "workbench_watch_request"},
               {"args", {{"sid", hash}, {"level", "L2"}, {"ttl_minutes", 30}}},
               {"args_sha256", "sha-wbtool_ask"}};
  ASSERT_EQ(cloud_->Post("/relay/send", {{"to", "laptop"}, {"frame", call}}).value("ok", false), true);
  json ask = drive.Recv("wb.read.ask");
  ASSERT_TRUE(ask.is_object()) << "no read ask on the phone";
  json open = Call("wb.sessions.list")["result"]["sessions"][0];
  EXPECT_FALSE(open.contains("read_open")) << open.dump();
  drive.p->Call({{"cmd", "grant"}, {"ask", ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 600}});
  json granted = drive.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump();
  open = Call("wb.sessions.list")["result"]["sessions"][0];
  EXPECT_EQ(open["sid"], agent_);
  EXPECT_EQ(open["read_open"]["level"], "L2") << open.dump();
  EXPECT_EQ(open["read_open"]["from_phone"], true) << open.dump();
  EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Stderr();
}

}  // namespace
}  // namespace quiv::rader
