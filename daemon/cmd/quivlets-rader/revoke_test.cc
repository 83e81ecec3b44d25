// Black-box tests of what a paired phone's word is worth once it is gone, and of the phone's name in
// what the laptop keeps: the real test build signed in at the test cloud, its phone link on the test
// relay, the scripted phone paired and attached through the laptop's own methods, the Companion's
// tool calls through the same relay, and the sessions in real tmux servers run by the stand-in agent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/workbench/proc.h"
#include "pkg/nodeapi/validate.h"
#include "pkg/nodewitness/nodewitness.h"
#include "test_files.h"
#include "testing/die_with_parent.h"
#include "testing/phone/phone.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::radertest::ReadAll;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";
const std::string kAgent = std::string(QUIV_BIN_DIR) + "/wb-agent";
constexpr const char* kLabel = "Ann's phone";

// Standard base64 with padding, written here so that the tests stay independent of the daemon's code.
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
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

// One local API connection over an already connected stream; every line read is checked against the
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
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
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
  // A request's reply; events that arrive first are kept.
  json Call(const std::string& method, const json& params = json::object()) {
    int id = ++next_id_;
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto got = Read(15s);
      if (!got) return nullptr;
      if (got->contains("id") && (*got)["id"] == id) return *got;
      events_.push_back(*got);
    }
  }
  // The next event of that name, among those kept and then those still to come.
  std::optional<json> Event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == name) {
        json e = events_[i];
        events_.erase(events_.begin() + static_cast<long>(i));
        return e;
      }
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

 private:
  int fd_ = -1;
  int next_id_ = 0;
  std::string buf_;
  std::vector<json> events_;
};

// The installed stand-in shell between the test and the daemon's socket: a face the peer check
// accepts.
class FaceLink {
 public:
  FaceLink(const fs::path& shell, const std::string& socket) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(sv[1], STDIN_FILENO);
      ::dup2(sv[1], STDOUT_FILENO);
      std::string e = shell.string();
      char* argv[] = {e.data(), const_cast<char*>(socket.c_str()), nullptr};
      char* envp[] = {nullptr};
      ::execve(e.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(sv[1]);
    conn = std::make_unique<Conn>(sv[0]);
  }
  ~FaceLink() {
    conn.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::unique_ptr<Conn> conn;

 private:
  pid_t pid_ = -1;
};

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// The stand-in shell on a path under root every folder of which only root may change.
fs::path InstallShell(const fs::path& root) {
  fs::path inst = root / "usr" / "bin";
  fs::create_directories(inst);
  for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
  fs::copy_file(RADER_SHELL_RELAY, inst / "quivlets-node-shell");
  fs::permissions(inst / "quivlets-node-shell", kReadAndRun);
  return inst / "quivlets-node-shell";
}

// A witness for a peer-verified call, minted from the socket token as the menu-bar app does.
json Witness(const std::string& token, const std::string& method, const std::string& subject,
             const std::string& kind, int64_t held_ms) {
  auto key = quiv::nodewitness::Key(token);
  EXPECT_TRUE(key);
  if (!key) return nullptr;
  return quiv::nodewitness::ToJson(
      quiv::nodewitness::Mint(*key, method, subject, kind, held_ms, "", std::chrono::system_clock::now()));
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
  // The body goes in a file, so that no text of it meets the shell.
  json Post(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    return json::parse(Shell("curl -s -X POST --data-binary @" + f.string() + " " + Url("control") + path),
                       nullptr, false);
  }
  json Get(const std::string& path) {
    return json::parse(Shell("curl -s '" + Url("control") + path + "'"), nullptr, false);
  }
  json addr;

 private:
  static std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return out;
  }
  fs::path root_;
  pid_t pid_ = -1;
};

// The test build signed in as Ann (account 77 at the test cloud), its phone link on the test relay,
// the stand-in agent as its "claude", a face through the installed shell, and the scripted phone
// paired as kLabel and attached with the drive scope. The tmux servers of the sessions it starts are
// killed when the test ends.
class Node {
 public:
  explicit Node(const fs::path& root) : root_(root), cloud_(root) {}
  ~Node() {
    std::vector<std::string> pids;
    for (const auto& sid : sids_) {
      std::istringstream in(Tmux(sid, {"display-message", "-p", "-t", "wb", "#{pid} #{pane_pid}"}));
      for (std::string p; in >> p;) pids.push_back(p);
      Tmux(sid, {"kill-server"});
    }
    face_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    // A shell writes its history into the test's home as it ends, which would race the removal.
    auto until = std::chrono::steady_clock::now() + 10s;
    for (const auto& p : pids)
      while (fs::exists("/proc/" + p) && std::chrono::steady_clock::now() < until) ::usleep(10000);
  }

  void Up() {
    ASSERT_TRUE(cloud_.ok()) << cloud_.addr.dump();
    json acct = cloud_.Post("/state/account", {{"id", "77"}, {"first_name", "Ann"}, {"session", true}});
    ASSERT_TRUE(acct.contains("token")) << acct.dump();
    const std::string item =
        json{{"token", acct["token"]}, {"user_id", "77"}, {"atom", {{"id", "77"}, {"name", "Ann"}}}}.dump();
    std::ofstream(root_ / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
    // What the stand-in agent answers to "auth status": the laptop's agent login.
    std::ofstream(root_ / ".agent-auth") << R"({"loggedIn":true,"authMethod":"claude.ai"})";
    fs::create_directories(root_ / "repo");
    const std::string relay = cloud_.Url("relay_tls") + "/ws";
    ASSERT_NO_FATAL_FAILURE(
        StartDaemon({"--wb-tmux", "/usr/bin/tmux", "--session-file", (root_ / "secrets.json").string(),
                     "--droplet-url", "http://127.0.0.1:9", "--wb-claude-bin", kAgent, "--wb-relay-url",
                     relay, "--rig-ca", (root_ / "ca.pem").string(), "--api-url", cloud_.Url("api_tls")}));
    const std::string token = cloud_.Post("/state/session", {{"user_id", "77"}})["token"];
    phone_ = std::make_unique<quiv::phonekit::ScriptedPhone>(
        std::vector<std::string>{"--relay", relay, "--ca", (root_ / "ca.pem").string(), "--token", token});
    ASSERT_NO_FATAL_FAILURE(PairAndAttach());
  }

  json Call(const std::string& method, const json& params = json::object()) {
    return face_->conn->Call(method, params);
  }
  json Hold(const std::string& method, const std::string& subject) {
    return Witness(token_, method, subject, "hold", 900);
  }
  Conn& Face() { return *face_->conn; }
  quiv::phonekit::ScriptedPhone& Phone() { return *phone_; }
  const std::string& Device() const { return device_; }
  std::string Stderr() { return ReadAll(root_ / "stderr.txt"); }

  // The next phone message of type t; null when none came in time.
  json Recv(const std::string& t, double timeout = 10) {
    return Phone().Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  }

  // The repo folder shared as a code folder through the system dialog: its grant id.
  std::string ShareRepo() {
    const std::string repo = (root_ / "repo").string();
    json g =
        Call("hands.grant",
             {{"path", repo},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", Witness(token_, "hands.grant",
                                  quiv::nodewitness::GrantSubject(repo, "read", false, true), "dialog", 0)}});
    EXPECT_TRUE(g.contains("result")) << g.dump();
    return g.contains("result") ? g["result"]["grant"]["grant_id"].get<std::string>() : std::string();
  }

  // A session started at the laptop in the repo folder, its server known to the test: its id.
  std::string NewSession(const json& params) {
    json p = params;
    p["cwd"] = (root_ / "repo").string();
    json made = Call("wb.session.new", p);
    EXPECT_TRUE(made.contains("result")) << made.dump() << Stderr();
    if (!made.contains("result")) return "";
    const std::string sid = made["result"]["session"]["sid"];
    Adopt(sid);
    return sid;
  }
  // A session the daemon started, killed with the others at the end.
  void Adopt(const std::string& sid) {
    json term = Call("wb.session.terminal", {{"sid", sid}});
    ASSERT_TRUE(term.contains("result")) << term.dump();
    if (bin_.empty()) bin_ = term["result"]["argv"][0];
    sids_.push_back(sid);
  }
  std::string Tmux(const std::string& sid, std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_, "-S",
                                     (root_ / "run" / "quivlets-node" / "tmux" / (sid + ".sock")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = quiv::workbench::Run(quiv::workbench::ProcSpec{argv, {"PATH=/usr/bin:/bin"}}, 10s);
    return r ? r->out : std::string();
  }
  // Waits (up to 20 s, for a real process) for a line on screen holding `text`.
  bool ScreenHas(const std::string& sid, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::string screen;
    while (std::chrono::steady_clock::now() < until) {
      screen = Tmux(sid, {"capture-pane", "-p", "-t", "wb"});
      if (screen.find(text) != std::string::npos) return true;
      ::usleep(20000);
    }
    ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen;
    return false;
  }
  // The session's row as the laptop lists it; null when it is not listed.
  json Row(const std::string& sid) {
    const json list = Call("wb.sessions.list");
    for (const auto& s : list["result"]["sessions"])
      if (s["sid"] == sid) return s;
    return nullptr;
  }

  // One Companion tool call through the relay, and its answer, waited for up to 10 s.
  std::optional<json> Tool(const std::string& call_id, const std::string& tool, const json& args) {
    json f = {{"t", "client_tool_call"},
              {"call_id", call_id},
              {"tool_name", tool},
              {"args", args},
              {"args_sha256", "sha-" + call_id},
              // Drafts are taken only from a turn the person started in the app.
              {"turn_origin", "app_ws"}};
    json sent = cloud_.Post("/relay/send", {{"to", "laptop"}, {"frame", f}});
    EXPECT_EQ(sent.value("ok", false), true) << sent.dump();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& fr : LaptopFrames())
        if (fr.value("t", "") == "client_tool_result" && fr.value("call_id", "") == call_id) return fr;
      ::usleep(50000);
    }
    return std::nullopt;
  }

  // The audit rows as the laptop shows them, oldest first.
  std::vector<json> Audit() {
    std::vector<json> out;
    const json tail = Call("wb.audit.tail", {{"limit", 500}});
    for (const auto& r : tail["result"]["rows"]) out.push_back(r);
    std::reverse(out.begin(), out.end());
    return out;
  }

  void Stop() {
    face_.reset();
    ::kill(pid_, SIGTERM);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) ::usleep(5000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Stderr();
    pid_ = -1;
  }

 private:
  void StartDaemon(const std::vector<std::string>& args) {
    const fs::path shell = InstallShell(root_);
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    fs::create_directories(root_ / "tmp");
    std::vector<std::string> env = {
        "QUIVLETS_RIG_SHELL_PATH=" + shell.string(),
        "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TMPDIR=" + (root_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
        // No system bus: no sleep and wake events, whatever machine runs the test.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
    };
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
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(kTestBuild.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
    // The ready line names the socket.
    std::string line;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) break;
      line.append(b, static_cast<size_t>(n));
    }
    json ready = json::parse(line.substr(0, line.find('\n')), nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << line << Stderr();
    const std::string socket = ready["socket"];
    token_ = ReadAll(fs::path(socket).parent_path() / "node.token");
    if (!token_.empty() && token_.back() == '\n') token_.pop_back();
    face_ = std::make_unique<FaceLink>(shell, socket);
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    json hello =
        Call("hello",
             {{"token", token_},
              {"contract", "0.2.3"},
              {"client",
               {{"kind", "face"}, {"name", "revoke_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
    ASSERT_TRUE(hello.contains("result")) << hello.dump();
  }

  // Pairs the scripted phone through the laptop's own methods (the confirming hold switches phone use
  // on) and attaches it with the drive scope.
  void PairAndAttach() {
    json open = Call("wb.pair.open", {{"witness", Hold("wb.pair.open", "pair")}});
    ASSERT_TRUE(open.contains("result")) << open.dump() << Stderr();
    const std::string pair_id = open["result"]["pair_id"];
    ASSERT_EQ(Phone().Call({{"cmd", "connect"}})["ok"], true);
    json paired = Phone().Call({{"cmd", "pair"},
                                {"qr", open["result"]["qr"]},
                                {"label", kLabel},
                                {"platform", "android"},
                                {"atom", "77"}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    device_ = paired["device"];
    ASSERT_TRUE(Face().Event("wb.pair.sas"));
    Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", Hold("wb.pair.confirm", pair_id)}});
    ASSERT_EQ(Phone().Call({{"cmd", "pair_sas"}, {"ok", true}, {"timeout", 5}})["ok"], true);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (Call("wb.state")["result"]["enabled"] != true && std::chrono::steady_clock::now() < until)
      ::usleep(20000);
    ASSERT_EQ(Call("wb.state")["result"]["enabled"], true);
    json ready = Phone().Call({{"cmd", "attach"}, {"scope", "drive"}});
    ASSERT_EQ(ready["ready"], "drive") << ready.dump() << Stderr();
  }

  // Every frame the laptop sent to the relay, parsed, oldest first.
  std::vector<json> LaptopFrames() {
    std::set<json> laptops;
    for (const auto& c : cloud_.Get("/relay/conns").value("conns", json::array()))
      if (c.value("role", "") == "laptop") laptops.insert(c["conn"]);
    std::vector<json> out;
    for (const auto& f : cloud_.Get("/relay/frames").value("frames", json::array())) {
      if (f.value("dir", "") != "in" || !laptops.count(f["conn"])) continue;
      json j = json::parse(f.value("text", ""), nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  fs::path root_;
  Cloud cloud_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string token_, device_, bin_;
  std::unique_ptr<FaceLink> face_;
  std::unique_ptr<quiv::phonekit::ScriptedPhone> phone_;
  std::vector<std::string> sids_;
};

// The 16-hex pseudonym the Companion knows a session by: SHA-256 of "wb-sid", a zero byte and the id.
std::string SidHash(const std::string& sid) {
  return quiv::base::Sha256Hex(std::string("wb-sid", 6) + '\0' + sid).substr(0, 16);
}

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    // Short: the sessions' tmux sockets live under it, and a socket's path has at most 107 bytes.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("rv-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      ::usleep(10000);
    }
    ADD_FAILURE() << "could not remove " << root_ << ": " << ec.message();
  }
  fs::path root_;
};

// A read the phone granted ends with the phone: revoked at the laptop, the next Companion read of
// that session is refused as ungranted, while the laptop's own watch of another session stays (and
// keeps the Companion's link up). Before that, an ask for a session that then ends is withdrawn at
// once with "unknown_session", not left listed until it lapses.
TEST_F(RevokeTest, RevokedPhonesReadsEndAndGoneSessionsAsksAreWithdrawn) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  ASSERT_FALSE(node.ShareRepo().empty());
  const std::string agent = node.NewSession({{"kind", "claude"}});
  const std::string doomed = node.NewSession({{"kind", "claude"}});
  const std::string shell = node.NewSession({{"kind", "shell"}});
  ASSERT_FALSE(agent.empty() || doomed.empty() || shell.empty());
  ASSERT_TRUE(node.ScreenHas(agent, "agent ready"));
  json lap = node.Call(
      "wb.watch.set",
      {{"sid", shell}, {"level", "L2"}, {"ttl_s", 3600}, {"witness", node.Hold("wb.watch.set", shell)}});
  ASSERT_TRUE(lap.contains("result")) << lap.dump();

  // An ask for a session that ends: the phone hears it withdrawn as soon as the session is stopped.
  auto asked = node.Tool("wbtool_ask_doomed", "workbench_watch_request",
                         {{"sid", SidHash(doomed)}, {"level", "L1"}, {"ttl_minutes", 30}});
  ASSERT_TRUE(asked) << node.Stderr();
  ASSERT_TRUE((*asked)["result"].contains("ask_id")) << asked->dump();
  const std::string doomed_ask = (*asked)["result"]["ask_id"];
  json card = node.Recv("wb.read.ask");
  ASSERT_EQ(card["ask"]["ask_id"], doomed_ask) << card.dump();
  ASSERT_TRUE(node.Call("wb.session.stop", {{"sid", doomed}}).contains("result"));
  EXPECT_EQ(node.Recv("wb.read.ask.gone"),
            json({{"t", "wb.read.ask.gone"}, {"ask_id", doomed_ask}, {"reason", "unknown_session"}}))
      << node.Stderr();

  // An L2 read of the agent granted from the phone: the Companion reads the screen.
  auto ask = node.Tool("wbtool_ask", "workbench_watch_request",
                       {{"sid", SidHash(agent)}, {"level", "L2"}, {"ttl_minutes", 30}});
  ASSERT_TRUE(ask);
  ASSERT_TRUE((*ask)["result"].contains("ask_id")) << ask->dump();
  json read_ask = node.Recv("wb.read.ask");
  ASSERT_EQ(read_ask["ask"]["ask_id"], (*ask)["result"]["ask_id"]) << read_ask.dump();
  node.Phone().Call({{"cmd", "grant"}, {"ask", read_ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 600}});
  json granted = node.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump() << node.Stderr();
  auto peek = node.Tool("wbtool_peek1", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(peek);
  EXPECT_EQ((*peek)["success"], true) << peek->dump();
  EXPECT_EQ(node.Row(agent)["read_open"]["level"], "L2");

  // Revoked at the laptop: the phone's grant ends with it, the laptop's own watch stays.
  EXPECT_EQ(node.Call("wb.devices.revoke", {{"device_id", node.Device()}})["result"], json::object());
  auto after = node.Tool("wbtool_peek2", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(after) << "the laptop's watch keeps the Companion's link up\n" << node.Stderr();
  EXPECT_EQ(*after, json({{"t", "client_tool_result"},
                          {"call_id", "wbtool_peek2"},
                          {"success", false},
                          {"error", "not_granted"}}));
  EXPECT_FALSE(node.Row(agent).contains("read_open")) << node.Row(agent).dump();
  std::string revoked_as;
  for (const auto& r : node.Audit())
    if (r.value("event", "") == "revoke") revoked_as = r.value("device_label", "");
  EXPECT_EQ(revoked_as, kLabel) << "the revoke row names the phone that was revoked";
  auto own = node.Tool("wbtool_peek3", "workbench_peek", {{"sid", SidHash(shell)}});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["success"], true) << own->dump();
  node.Stop();
}

// A pairing that runs out does what a revoke does: a read its phone granted an hour before the end
// of its thirty days, for two hours, ends with the pairing, not an hour later. A seat session keeps
// the Companion's link up throughout; the node's clock is the test build's simulated one.
TEST_F(RevokeTest, ExpiredPairingEndsTheReadItsPhoneGranted) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  ASSERT_FALSE(node.ShareRepo().empty());
  const std::string agent = node.NewSession({{"kind", "claude"}});
  const std::string keep = node.NewSession({{"kind", "claude"}, {"seat", true}});
  ASSERT_FALSE(agent.empty() || keep.empty());
  ASSERT_TRUE(node.ScreenHas(agent, "agent ready"));
  auto advance = [&](int64_t s) {
    ASSERT_TRUE(node.Call("diag.sim", {{"action", "advance_clock"}, {"seconds", s}}).contains("result"));
  };
  ASSERT_NO_FATAL_FAILURE(advance(2592000 - 3600));
  json again = node.Phone().Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(again["ready"], "drive") << again.dump() << node.Stderr();

  auto ask = node.Tool("wbtool_ask", "workbench_watch_request",
                       {{"sid", SidHash(agent)}, {"level", "L2"}, {"ttl_minutes", 120}});
  ASSERT_TRUE(ask) << node.Stderr();
  json read_ask = node.Recv("wb.read.ask");
  ASSERT_TRUE(read_ask.is_object()) << node.Stderr();
  node.Phone().Call({{"cmd", "grant"}, {"ask", read_ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 7200}});
  json granted = node.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump() << node.Stderr();
  auto peek = node.Tool("wbtool_peek1", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(peek);
  EXPECT_EQ((*peek)["success"], true) << peek->dump();

  // A minute past the thirty days the link's sweep finds the pairing expired.
  ASSERT_NO_FATAL_FAILURE(advance(3661));
  json bye = node.Recv("bye");
  EXPECT_EQ(bye.value("reason", ""), "expired") << bye.dump() << node.Stderr();
  auto after = node.Tool("wbtool_peek2", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(after) << "the seat session keeps the Companion's link up\n" << node.Stderr();
  EXPECT_EQ((*after)["error"], "not_granted") << after->dump();
  EXPECT_FALSE(node.Row(agent).contains("read_open")) << node.Row(agent).dump();
  node.Stop();
}

// A "start a session" card the Companion drafted and the phone released starts the agent in its own
// tmux server, on the agent login the laptop's own session of that folder runs on; the rows the
// laptop keeps of the phone's attach and of that start name the phone by its paired label.
TEST_F(RevokeTest, ReleasedStartDraftStartsTheSessionAndRowsNameThePhone) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  // Each row of the phone's doing names it by its label, never by the bare word.
  auto labels = [&node] {
    std::map<std::string, std::string> out;  // event/actor -> the last such row's label
    for (const auto& r : node.Audit())
      if (r.contains("device_label"))
        out[r.value("event", "") + "/" + r.value("actor", "")] = r["device_label"];
    return out;
  };
  auto paired = labels();
  EXPECT_EQ(paired["pair/laptop"], kLabel);
  EXPECT_EQ(paired["attach/phone"], kLabel);
  ASSERT_FALSE(node.ShareRepo().empty());
  // The laptop's own agent session of the folder, once its login is known.
  const std::string own = node.NewSession({{"kind", "claude"}});
  ASSERT_FALSE(own.empty());
  json row;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       ::usleep(50000)) {
    row = node.Row(own);
    if (row.value("auth", "") == "subscription") break;
  }
  ASSERT_EQ(row.value("auth", ""), "subscription") << row.dump() << node.Stderr();

  auto drafted = node.Tool("wbtool_start", "workbench_start_session", {{"repo", "repo"}});
  ASSERT_TRUE(drafted) << node.Stderr();
  ASSERT_EQ((*drafted)["success"], true) << drafted->dump();
  json card = node.Recv("wb.draft");
  ASSERT_EQ(card["draft"]["draft_id"], (*drafted)["result"]["draft_id"]) << card.dump();
  node.Phone().Call({{"cmd", "release"}, {"draft", card["draft"]}, {"id", "rel-start"}});
  json reply = node.Recv("wb.reply", 20);
  ASSERT_EQ(reply["ok"], true) << reply.dump() << node.Stderr();
  EXPECT_EQ(reply["result"]["status"], "ok");
  const std::string started = reply["result"].value("sid", "");
  ASSERT_FALSE(started.empty()) << reply.dump();
  ASSERT_NO_FATAL_FAILURE(node.Adopt(started));
  EXPECT_TRUE(node.ScreenHas(started, "agent ready")) << "the agent runs in the session's own server";
  json made = node.Row(started);
  EXPECT_EQ(made["created_by"], "phone") << made.dump();
  EXPECT_EQ(made["seat"], true);
  EXPECT_EQ(made["auth"], "subscription");

  auto all = labels();
  EXPECT_EQ(all["session_start/companion_release"], kLabel);
  for (const auto& [what, label] : all) EXPECT_EQ(label, kLabel) << what;
  node.Stop();
}

}  // namespace
