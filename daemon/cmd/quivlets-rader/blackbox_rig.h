// The rigs the daemon's black-box family files share: the helpers that start a test cloud, an account,
// a signed-in daemon, a workbench or a scripted phone, each family's helpers in a namespace of their
// own; a file uses the few it needs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_rig.h"
#include "internal/apivell/apivell.h"
#include "internal/base/context.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/consent/consent.h"
#include "internal/egress/egress.h"
#include "internal/egress/websocket.h"
#include "internal/healthread/healthread.h"
#include "internal/wake/model_files.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellwrap.h"
#include "pkg/nodeapi/validate.h"
#include "pkg/nodewitness/nodewitness.h"
#include "test_files.h"
#include "testing/bus/private_bus.h"
#include "testing/callpeer/callpeer.h"
#include "testing/callpeer/member.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/state.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"
#include "testing/die_with_parent.h"
#include "testing/httpd/httpd.h"
#include "testing/phone/phone.h"

// Not every family file uses every helper.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wunused-const-variable"
#pragma clang diagnostic ignored "-Wunneeded-internal-declaration"
#pragma clang diagnostic ignored "-Wunused-member-function"
#endif

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quiv::radertest::AccountSession;
using quiv::radertest::AddAccount;
using quiv::radertest::AnnWithDroplet;
using quiv::radertest::AttachFace;
using quiv::radertest::Base64;
using quiv::radertest::CompanionRig;
using quiv::radertest::Conn;
using quiv::radertest::CopyShell;
using quiv::radertest::Daemon;
using quiv::radertest::DaemonTest;
using quiv::radertest::InstallShell;
using quiv::radertest::kReadAndRun;
using quiv::radertest::kRelease;
using quiv::radertest::kTestBuild;
using quiv::radertest::ReadAll;
using quiv::radertest::Relay;
using quiv::radertest::RemoveTree;
using quiv::radertest::SignedInArgs;
using quiv::radertest::SignedInNode;
using quiv::radertest::StartCloud;
using quiv::radertest::StartDaemon;
using quiv::radertest::TestRoot;
using quiv::radertest::Token;
using quiv::radertest::WaitDroplet;
using quiv::radertest::WriteSession;

// What the test build's secrets file holds of the session: the workbench consent keeps its sealing
// key and generation in the same store, and those outlive every sign-out.
json SessionSecrets(const fs::path& file) {
  json all = json::parse(ReadAll(file));
  all.erase("wb-link-key");
  all.erase("wb-consent-gen");
  return all;
}

// The stand-in shell, started from exe and connected to the daemon's socket; the test speaks through
// conn.
// ---- The key store -------------------------------------------------------------------------------------

// No key.* file anywhere under the daemon's folders: the key never lands in a plain file. A private
// session's keyring daemon may still be removing its own files while the folders are walked: a walk
// that meets a vanished entry is taken again.
std::vector<std::string> KeyFiles(const fs::path& root) {
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind("key.", 0) == 0) found.push_back(it->path().string());
    }
    if (!ec) return found;
    if (attempt == 5) {
      ADD_FAILURE() << "the folders under " << root << " could not be walked: " << ec.message();
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A peer-verified method reaches the Node only from the shell installed at an allowed root-owned path:
// the same program anywhere else, and any other client, is refused before the Node sees the call; and
// the shipped daemon ignores the test build's extra path.
// The opener a click reaches, for the daemon `d` about to start: a stand-in under `root` that records
// its arguments, one a line. The file it writes.
fs::path OpenerStandIn(Daemon& d, const fs::path& root) {
  const fs::path opened = root / "opened.txt";
  const fs::path opener = root / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << opened.string() << "\n";
  fs::permissions(opener, kReadAndRun);
  d.AddEnv("QUIVLETS_RIG_OPEN_BIN=" + opener.string());
  return opened;
}

// A session file holding a signed-in session of atom 77.
fs::path SignedInSessionFile(const fs::path& root) {
  fs::path secrets = root / "secrets.json";
  std::ofstream(secrets) << json{{"session", Base64(R"({"token":"tok-abcdefgh-1234","user_id":"u1",)"
                                                    R"("atom":{"id":"77","name":"Ann"}})")}}
                                .dump();
  return secrets;
}

// A witness for a peer-verified hands call, minted from the socket token as the menu-bar app does.
json HandsWitness(const std::string& token, const std::string& method, const std::string& subject,
                  const std::string& kind, int64_t held_ms, const std::string& digest = "") {
  auto key = quiv::nodewitness::Key(token);
  EXPECT_TRUE(key);
  if (!key) return nullptr;
  return quiv::nodewitness::ToJson(quiv::nodewitness::Mint(*key, method, subject, kind, held_ms, digest,
                                                           std::chrono::system_clock::now()));
}

// A folder grant made through the system dialog, as the menu-bar app reports it; its id, or "".
std::string Grant(Conn& c, const std::string& token, const fs::path& path, const std::string& mode) {
  const std::string subject = quiv::nodewitness::GrantSubject(path.string(), mode, false, false);
  json g = c.Call("hands.grant", {{"path", path.string()},
                                  {"mode", mode},
                                  {"via", "system_dialog"},
                                  {"witness", HandsWitness(token, "hands.grant", subject, "dialog", 0)}});
  EXPECT_TRUE(g.contains("result")) << g.dump();
  return g.contains("result") ? g["result"]["grant"]["grant_id"].get<std::string>() : std::string();
}

// A code project's folder shared read-only through the system dialog, as the menu-bar app reports it;
// the daemon's answer.
template <typename Caller>
json GrantRepo(Caller& c, const std::string& token, const fs::path& path) {
  const std::string subject = quiv::nodewitness::GrantSubject(path.string(), "read", false, true);
  return c.Call("hands.grant", {{"path", path.string()},
                                {"mode", "read"},
                                {"repo", true},
                                {"via", "system_dialog"},
                                {"witness", HandsWitness(token, "hands.grant", subject, "dialog", 0)}});
}

}  // namespace

namespace quiv::rader {
namespace {

// Workbench sessions made on a daemon's folders, as the daemon's own manager would make them (no
// grant reaches the daemon yet), with the real quivctl and the stand-in agent, and the test's ways of
// looking at them from outside: tmux on their sockets and the records file.
class WbOnDaemon {
 public:
  explicit WbOnDaemon(const fs::path& root) : root_(root), probe_(root) {
    fs::create_directories(probe_.SocketDir());
    fs::create_directories(probe_.ConfigDir());
    fs::create_directories(root_ / "repo");
    fs::create_directories(root_ / "tmp");
    records_ = (probe_.ConfigDir() / "workbench-sessions.json").string();
    cfg_.run_dir = probe_.SocketDir().string();
    cfg_.config_dir = probe_.ConfigDir().string();
    cfg_.protected_places = {cfg_.config_dir, cfg_.run_dir};
    cfg_.home = root_.string();
    cfg_.shell = "/bin/bash";
    cfg_.login_path = "/usr/bin:/bin";
    cfg_.claude_bin = std::string(QUIV_BIN_DIR) + "/wb-agent";
    cfg_.quivctl_path = std::string(QUIV_BIN_DIR) + "/quivctl";
    // What the daemon would pass on: the folders quivctl finds the socket and token by.
    cfg_.hook_env = Folders();
    cfg_.grants = std::make_shared<workbench::GrantMap>(std::map<std::string, workbench::Grant>{
        {"g", workbench::Grant{"g", (root_ / "repo").string(), "", false}}});
    cfg_.store = std::make_shared<workbench::FileStore>(records_);
  }
  // Kills the servers and waits for them and their panes' processes to be gone: a shell writes its
  // history into the test's home as it ends, which would race the removal of the test's folder.
  ~WbOnDaemon() {
    std::vector<std::string> pids;
    for (const auto& sid : sids_) {
      std::istringstream in(Tmux(sid, {"display-message", "-p", "-t", "wb", "#{pid} #{pane_pid}"}));
      for (std::string p; in >> p;) pids.push_back(p);
      Tmux(sid, {"kill-server"});
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    for (const auto& p : pids) {
      while (fs::exists("/proc/" + p) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    }
  }
  std::map<std::string, std::string> Folders() const {
    return {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"TMPDIR", (root_ / "tmp").string()}};
  }
  // Starts the sessions with a manager of the test's own, then closes it: they run on, detached.
  std::vector<workbench::Record> Make(const std::vector<workbench::Spec>& specs) {
    std::vector<workbench::Record> out;
    auto m = workbench::Manager::New(cfg_);
    EXPECT_TRUE(m) << m.error();
    if (!m) return out;
    for (const auto& spec : specs) {
      auto r = (*m)->Start(base::Context(), spec);
      EXPECT_TRUE(r) << r.error();
      if (!r) continue;
      out.push_back(*r);
      sids_.push_back(r->sid);
      bin_ = r->tmux_bin;
    }
    (*m)->Close();
    return out;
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
  // Waits for a line on screen that holds `text` and is not the typed line that asked for it.
  bool ScreenHas(const std::string& sid, const std::string& text, const std::string& typed_word = "") {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::string screen;
    while (std::chrono::steady_clock::now() < until) {
      screen = Tmux(sid, {"capture-pane", "-p", "-t", "wb"});
      std::istringstream in(screen);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos &&
            (typed_word.empty() || line.find(typed_word) == std::string::npos))
          return true;
      }
      ::usleep(20000);
    }
    ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen;
    return false;
  }
  workbench::Record Row(const std::string& sid) const {
    auto rows = workbench::DecodeRecords(ReadAll(records_));
    if (rows) {
      for (auto& r : *rows) {
        if (r.sid == sid) return r;
      }
    }
    return workbench::Record{};
  }
  workbench::Record WaitRow(const std::string& sid, const std::function<bool(const workbench::Record&)>& ok) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ok(Row(sid)) && std::chrono::steady_clock::now() < until) ::usleep(20000);
    return Row(sid);
  }
  const workbench::Config& Cfg() const { return cfg_; }
  // A session the daemon started, killed with the others at the end.
  void Adopt(const std::string& sid, const std::string& bin) {
    sids_.push_back(sid);
    if (bin_.empty()) bin_ = bin;
  }
  // The test build's flags for a daemon that serves these sessions: the hook methods need a signed-in
  // account, restored from a session file, and the droplet is pointed at nothing.
  std::vector<std::string> DaemonArgs() const {
    fs::path secrets = root_ / "secrets.json";
    std::string item = R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})";
    std::ofstream(secrets) << json{{"session", Base64(item)}}.dump();
    return {"--wb-tmux",      "/usr/bin/tmux", "--session-file",
            secrets.string(), "--droplet-url", "http://127.0.0.1:9"};
  }

 private:
  fs::path root_;
  Daemon probe_;
  std::string records_, bin_;
  workbench::Config cfg_;
  std::vector<std::string> sids_;
};

// The workbench consent from outside: the laptop-witnessed switches through the installed shell, the
// state, the audit and the unlock sheet, presence across sleep, the kill switch releasing a prompt
// held while the screen is locked, and the sealed file judged at each restart.
constexpr const char* kGestureText = "do this at the laptop, with your own hold";

class ConsentOnDaemon {
 public:
  // The session file is written once: it also holds the seal's link key and the file's generation.
  ConsentOnDaemon(const fs::path& root, WbOnDaemon& wb, std::vector<std::string> env = {},
                  const std::vector<std::string>& extra = {})
      : root_(root), shell_(InstallShell(root)), args_(wb.DaemonArgs()), env_(std::move(env)) {
    args_.insert(args_.end(), extra.begin(), extra.end());
  }
  void Start() {
    d_ = std::make_unique<Daemon>(root_);
    d_->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    for (const auto& e : env_) d_->AddEnv(e);
    d_->Start(kTestBuild, args_);
    json ready = d_->Ready();
    ASSERT_TRUE(ready.is_object()) << d_->Stderr();
    token_ = Token(d_->SocketDir());
    face_ = std::make_unique<Relay>(shell_, ready["socket"].get<std::string>());
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    ASSERT_TRUE(face_->conn->Hello(token_, "face").contains("result"));
  }
  void Stop() {
    face_.reset();
    d_->Signal(SIGTERM);
    EXPECT_EQ(d_->Wait(), 0) << d_->Stderr();
    d_.reset();
  }
  json Call(const std::string& method, const json& params = json::object()) {
    return face_->conn->Call(method, params);
  }
  json Hold(const std::string& method, const std::string& subject, int64_t held_ms = 900,
            const std::string& kind = "hold") {
    return HandsWitness(token_, method, subject, kind, held_ms);
  }
  json State() { return Call("wb.state")["result"]; }
  json File() {
    return json::parse(ReadAll(d_ ? d_->ConfigDir() / "workbench-consent.json" : Path()), nullptr, false);
  }
  fs::path Path() const { return Daemon(root_).ConfigDir() / "workbench-consent.json"; }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    json tail = Call("wb.audit.tail", {{"limit", 500}});
    for (const auto& r : tail["result"]["rows"]) out.push_back(r["event"]);
    std::reverse(out.begin(), out.end());
    return out;
  }
  Conn& Face() { return *face_->conn; }
  Daemon& D() { return *d_; }
  const std::string& Tok() const { return token_; }

 private:
  fs::path root_;
  fs::path shell_;
  std::vector<std::string> args_, env_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Relay> face_;
  std::string token_;
};

// Standard base64 decoding, the tests' own.
std::string Unbase64(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The stand-in logind (build/bin/logind-standin) on a private bus: its lines, and commands to it.
class Logind {
 public:
  explicit Logind(const std::string& bus) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string bin = std::string(QUIV_BIN_DIR) + "/logind-standin";
      ::execl(bin.c_str(), bin.c_str(), "--bus", bus.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Logind() {
    ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  void Send(const std::string& cmd) { (void)!::write(to_, (cmd + "\n").data(), cmd.size() + 1); }
  // The next line about an inhibitor of `what` (others are passed over), or null.
  json Next(const std::string& what = "") {
    for (;;) {
      json j = Line();
      if (j.is_null() || what.empty()) return j;
      for (const char* k : {"inhibit", "released"})
        if (j.contains(k) && j[k]["what"] == what) return j;
    }
  }

 private:
  json Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return nullptr;
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

namespace figures {

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value at fraction q of the sorted figures (0.5: the median).
double At(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Starts argv with `input` on its standard input and its output dropped; the process, not yet waited.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

double RunMs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& input) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = Spawn(argv, env, input);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return Ms(std::chrono::steady_clock::now() - t0);
}

}  // namespace figures

}  // namespace
}  // namespace quiv::rader

namespace {
namespace key_e2e {

// The keys package's known-answer account: master key, keyring and keys.
const json& Fixture() {
  static const json v = json::parse(
      ReadAll(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json"))["keyring"];
  return v;
}
std::string F(const char* name) {
  const json& v = Fixture()[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Polls the key state until it reads `want`; the last state read.
std::string WaitKey(Conn& c, const std::string& want, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    json r = c.Call("key.state");
    if (r.contains("result")) got = r["result"]["key"]["state"].get<std::string>();
    if (got == want) return got;
    ::usleep(20000);
  }
  return got;
}

// The test cloud with the fixture's account, and what the daemon is started with against it: a
// session of that account in a session file, a key file, the cloud's CA and its REST API over TLS.
// The fixture's account as the test cloud keeps it: Ada's keys, keyring and generation.
quiv::testcloud::Account FixtureAccount() {
  quiv::testcloud::Account a;
  a.id = F("atom");
  a.first_name = "Ada";
  a.sign_public_key_b64 = Base64(Unhex(F("sign_pub")));
  a.keyring = F("text");
  a.amk_generation = std::stoll(F("gen"));
  a.encryption_key_b64 = Base64(Unhex(F("pub")));
  return a;
}

struct Rig {
  explicit Rig(const fs::path& root) : root(root) {
    cloud = StartCloud();
    if (!cloud) return;
    user = cloud->state().AddAccount(FixtureAccount());
    NewSession();
    std::ofstream(root / "ca.pem") << cloud->CaPem();
    args = {"--socket-dir",   (root / "s").string(),
            "--config-dir",   (root / "c").string(),
            "--session-file", (root / "secrets.json").string(),
            "--key-file",     (root / "key.json").string(),
            "--rig-ca",       (root / "ca.pem").string(),
            "--api-url",      cloud->Url("api", true)};
  }
  // A new session of the account, issued to a device the cloud does not know yet, kept in the
  // session file for the next start.
  void NewSession() {
    token = cloud->state().IssueSession(user, "dev-e2e");
    std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ada"}}}}.dump();
    std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
  }
  json Settings() const { return json::parse(ReadAll(root / "c" / "settings.json"), nullptr, false); }
  size_t Probes() const { return cloud->Requests("api", "/api/wallet/allowance", "GET").size(); }

  fs::path root;
  std::unique_ptr<quiv::testcloud::Cloud> cloud;
  std::string user, token;
  std::vector<std::string> args;
};

// The key-only hand-off through the cloud's phone, to "done". The phone reads the QR text, and its
// own emoji match the laptop's.
void HandOff(Conn& c, quiv::testcloud::Cloud& cloud, Daemon& d) {
  json open = c.Call("key.handoff.open", {{"label", "Desk"}});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  std::string qr = open["result"]["qr"].get<std::string>();
  EXPECT_EQ(qr.size(), 115u);
  auto scan = quiv::testcloud::Phone::Read(qr);
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_EQ(open["result"]["match"]["emoji"], json({scan->emoji[0], scan->emoji[1]}));
  quiv::testcloud::Phone phone(cloud.state());
  ASSERT_TRUE(phone.DepositKeyOnly(
      *scan,
      quiv::testcloud::Phone::Seal(quiv::testcloud::Phone::KeyEnvelope(Unhex(F("amk"))), scan->public_key)));
  std::optional<json> done;
  for (int i = 0; i < 40 && !done; ++i) {
    auto e = c.Event("key.handoff.state", 1s);
    if (e && (*e)["params"]["data"]["state"] == "done") done = e;
  }
  ASSERT_TRUE(done) << d.Stderr();
}
void HandOff(Conn& c, Rig& rig, Daemon& d) { HandOff(c, *rig.cloud, d); }

}  // namespace key_e2e
}  // namespace

namespace {
namespace health_e2e {

// One archive row as the phone files it: the record's JSON sealed in a secret box (tag first) under
// key, with its nonce; key version 1.
json Sealed(const std::string& type, const std::string& source, const json& record, const std::string& key) {
  const std::string plain = record.dump();
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return {{"dataType", type},
          {"encryptedData", Base64(box)},
          {"iv", Base64(nonce)},
          {"keyVersion", 1},
          {"source", source}};
}

std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace health_e2e
}  // namespace

namespace {
namespace key_e2e {

// Waits until the cloud knows the daemon's device as one of the account's (the registration after a
// hand-off runs after "done"); that device's id.
std::string WaitRegistered(Rig& rig) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = rig.Settings().value("device_id", "");
    bool known = rig.cloud->state().With([&](quiv::testcloud::Data& d) {
      auto it = d.devices.find(id);
      return it != d.devices.end() && it->second.user_id == rig.user;
    });
    if (known) return id;
    ::usleep(10000);
  }
  return "";
}

// Kicks the session watcher (a wake does) and waits until the cloud has answered one more probe.
bool Probe(Conn& c, Rig& rig) {
  const size_t before = rig.Probes();
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "wake"}}).contains("result"));
  for (int i = 0; i < 2000 && rig.Probes() == before; ++i) ::usleep(10000);
  return rig.Probes() > before;
}

}  // namespace key_e2e
}  // namespace

namespace {
namespace dm_e2e {

// The testcloud program, driven from outside over its control API as any black-box client would.
class CloudProgram {
 public:
  explicit CloudProgram(const fs::path& root) : root_(root) {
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
  ~CloudProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return addr.is_object() && addr.contains("control"); }
  std::string Url(const char* name) const { return addr.value(name, ""); }

  // A control call: the body goes in a file, so that no text of it meets the shell.
  json Post(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    return json::parse(Shell("curl -s -X POST --data-binary @" + f.string() + " " + Url("control") + path),
                       nullptr, false);
  }
  json Get(const std::string& path) {
    return json::parse(Shell("curl -s '" + Url("control") + path + "'"), nullptr, false);
  }

  json addr;  // the addresses line the program printed

  // The standard output of a shell command.
  static std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// The send_pulse frames the daemon wrote on the social socket, their data parsed.
std::vector<json> SentPulses(CloudProgram& cloud) {
  std::vector<json> out;
  json frames = cloud.Get("/social/frames");
  if (!frames.is_array()) return out;
  for (const auto& f : frames) {
    std::istringstream lines(f.value("text", ""));
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "send_pulse") out.push_back(j["data"]);
    }
  }
  return out;
}

// What the scripted peer `atom` reads in a box the daemon sealed to it ("" when it does not open).
std::string OpenedBy(CloudProgram& cloud, const std::string& atom, const json& content, const json& iv,
                     const json& from) {
  return cloud
      .Post("/dm/open", {{"atom", atom}, {"content", content}, {"iv", iv}, {"sender_public_key", from}})
      .value("text", "");
}

// dm.send with these params answers "sent"; the one send_pulse frame it wrote.
json SentOne(Conn& c, CloudProgram& cloud, const json& params) {
  json sent = c.Call("dm.send", params);
  EXPECT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(sent["result"]["state"], "sent") << sent.dump();
  auto pulses = SentPulses(cloud);
  EXPECT_EQ(pulses.size(), 1u);
  return pulses.empty() ? json() : pulses.back();
}

// dm.received events for that message id among the connection's events, waited for until `n` came.
size_t Received(Conn& c, const std::string& id, size_t n, std::chrono::milliseconds limit = 20s) {
  auto count = [&] {
    size_t k = 0;
    for (const auto& e : c.events) {
      if (e.value("method", "") != "dm.received") continue;
      // By pointer: a const event of another shape has no keys to index into.
      const json m = e.value(json::json_pointer("/params/data/message"), json::object());
      if (m.is_object() && m.value("message_id", "") == id && m.value("decrypt", "") == "ok") ++k;
    }
    return k;
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (count() < n && std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    EXPECT_LT(line->dump().size(), 1u << 20);
    c.events.push_back(*line);
  }
  return count();
}

std::string LinkState(Conn& c) {
  json s = c.Call("status.get")["result"];
  return s.contains("dm_link") ? s["dm_link"].value("state", "") : "";
}

// The test build's arguments against the cloud program, over verified TLS.
std::vector<std::string> CloudArgs(CloudProgram& cloud, const fs::path& root) {
  return {"--socket-dir",   (root / "s").string(),
          "--config-dir",   (root / "c").string(),
          "--session-file", (root / "secrets.json").string(),
          "--key-file",     (root / "key.json").string(),
          "--rig-ca",       (root / "ca.pem").string(),
          "--api-url",      cloud.Url("api_tls"),
          "--socket-url",   cloud.Url("social_tls")};
}

// An account at the testcloud program with the keys fixture's key and a session the daemon restores
// from its session file; the friend "7" and the Companion ("1") have pairs of their own, published.
struct Account {
  std::string atom, token;
  std::vector<std::string> args;  // the daemon's, against this cloud
};
Account MakeAccount(CloudProgram& cloud, const fs::path& root) {
  using namespace key_e2e;
  Account a;
  const std::string atom = F("atom");
  json acct = cloud.Post("/state/account", {{"id", atom},
                                            {"first_name", "Ada"},
                                            {"sign_public_key", Base64(Unhex(F("sign_pub")))},
                                            {"keyring", F("text")},
                                            {"amk_generation", std::stoll(F("gen"))},
                                            {"encryption_key", Base64(Unhex(F("pub")))},
                                            {"session", true},
                                            {"device_id", "dev-e2e"}});
  if (acct.value("id", "") != atom) {
    ADD_FAILURE() << acct.dump();
    return a;
  }
  a.token = acct["token"];
  std::string item =
      json{{"token", a.token}, {"user_id", atom}, {"atom", {{"id", atom}, {"name", "Ada"}}}}.dump();
  std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
  for (const char* peer : {"7", "1"}) {
    if (!cloud.Post("/dm/peer", {{"atom", peer}}).value("ok", false)) {
      ADD_FAILURE() << "no peer " << peer;
      return a;
    }
  }
  a.atom = atom;
  a.args = CloudArgs(cloud, root);
  return a;
}

// The account key handed over by the phone of the cloud, until the daemon's key reads "unlocked".
void UnlockByPhone(Conn& c, CloudProgram& cloud) {
  using namespace key_e2e;
  json open = c.Call("key.handoff.open", {{"label", "Desk"}});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  json approved =
      cloud.Post("/phone/approve", {{"qr", open["result"]["qr"]}, {"amk", Base64(Unhex(F("amk")))}});
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  ASSERT_EQ(WaitKey(c, "unlocked"), "unlocked");
}

// The account of MakeAccount with the catch-up's first run answered with the cloud's cursor only.
// The session's token, or "".
std::string SignedInAccount(CloudProgram& cloud, const fs::path& root) {
  const Account a = MakeAccount(cloud, root);
  if (a.atom.empty()) return "";
  EXPECT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  return a.token;
}

// The testcloud program with MakeAccount's account on it.
struct CloudAccount {
  explicit CloudAccount(const fs::path& root) : cloud(root) {
    if (cloud.ok()) acct = MakeAccount(cloud, root);
  }
  bool ok() const { return cloud.ok() && !acct.atom.empty(); }
  CloudProgram cloud;
  Account acct;
};

// The account key handed over by the cloud's phone, then the message link open.
void UnlockAndLink(Conn& c, CloudProgram& cloud, Daemon& d) {
  ASSERT_NO_FATAL_FAILURE(UnlockByPhone(c, cloud)) << d.Stderr();
  // The presence controller opens the message link for a face that shows its panel.
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  std::string state;
  for (int i = 0; i < 1000 && (state = LinkState(c)) != "open"; ++i) ::usleep(20000);
  ASSERT_EQ(state, "open") << d.Stderr();
}

}  // namespace dm_e2e
}  // namespace

namespace {
namespace calls_e2e {

// The frames of one type the daemon wrote on the social socket, parsed in their own key order.
std::vector<ojson> Written(dm_e2e::CloudProgram& cloud, const std::string& type) {
  std::vector<ojson> out;
  json frames = cloud.Get("/social/frames");
  if (!frames.is_array()) return out;
  for (const auto& f : frames) {
    std::istringstream lines(f.value("text", ""));
    for (std::string line; std::getline(lines, line);) {
      auto j = ojson::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
  }
  return out;
}

// Waits until the daemon wrote n frames of that type; how many it wrote.
std::size_t WaitWritten(dm_e2e::CloudProgram& cloud, const std::string& type, std::size_t n,
                        std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while ((got = Written(cloud, type).size()) < n && std::chrono::steady_clock::now() < until) ::usleep(20000);
  return got;
}

// The reply to a request sent raw with that id; events before it are kept.
json ReplyTo(Conn& c, int id, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->contains("id") && (*line)["id"] == id) return *line;
    c.events.push_back(*line);
  }
  return nullptr;
}

// The next call.state event of that call in that state.
std::optional<json> StateOf(Conn& c, const std::string& id, const std::string& state) {
  for (int i = 0; i < 10; ++i) {
    auto e = c.Event("call.state");
    if (!e) return std::nullopt;
    if ((*e)["params"]["data"]["call_id"] == id && (*e)["params"]["data"]["state"] == state) return e;
  }
  return std::nullopt;
}

bool Push(dm_e2e::CloudProgram& cloud, const json& frame) {
  return cloud.Post("/social/push", {{"text", frame.dump()}}).value("ok", false);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace calls_e2e
}  // namespace

namespace {
namespace media_e2e {

constexpr int64_t kChunk = 512 * 1024;

// Bytes that look like a PNG to the sniffer and differ everywhere else, so that a window read from
// the wrong offset shows.
std::string Png(size_t n, unsigned seed) {
  std::string out = "\x89PNG\r\n\x1a\n";
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<char>(x >> 24));
  }
  out.resize(n);
  return out;
}

std::string Unbase64(const json& b64) {
  if (!b64.is_string()) return "?";
  return quiv::base::Base64StdDecode(b64.get<std::string>()).value_or("?");
}

// The value down that path of keys, or null where a step is missing: an answer of another shape
// fails the check that reads it, with the answer in the message, instead of ending the program.
json Field(const json& j, std::initializer_list<const char*> path) {
  const json* at = &j;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

std::string Str(const json& j) { return j.is_string() ? j.get<std::string>() : ""; }

// The test hosts (storage, its virtual hosts, downloads, GIFs) at the cloud program's storage port,
// as "name address:port" lines for --rig-hosts.
fs::path RigHosts(dm_e2e::CloudProgram& cloud, const fs::path& root) {
  const std::string url = cloud.Url("storage_tls");
  const std::string at = url.substr(url.find("://") + 3);
  const fs::path file = root / "hosts.txt";
  std::ofstream out(file, std::ios::trunc);
  for (const char* host : {"storage.test", "quivlets-test.storage.test", "download.test", "gif.test"})
    out << host << " " << at << "\n";
  return file;
}

// The test build's arguments against the cloud program, with the test hosts.
std::vector<std::string> MediaArgs(dm_e2e::CloudProgram& cloud, const fs::path& root) {
  std::vector<std::string> args = dm_e2e::CloudArgs(cloud, root);
  args.insert(args.end(), {"--rig-hosts", RigHosts(cloud, root).string()});
  return args;
}

// A photo friend 7 sends as an older phone does: the object in the account's bucket, the message
// naming its plain storage link. The received message's first media reference.
json ReceivePhoto(Conn& c, dm_e2e::CloudProgram& cloud, const std::string& to, const std::string& message_id,
                  const std::string& bytes) {
  const std::string path = "quivlets-test/media/photo/" + message_id + ".png";
  EXPECT_TRUE(cloud
                  .Post("/storage/object",
                        {{"gs", "gs://" + path}, {"data", Base64(bytes)}, {"content_type", "image/png"}})
                  .value("ok", false));
  EXPECT_TRUE(cloud
                  .Post("/dm/pulse", {{"from", "7"},
                                      {"to", to},
                                      {"text", ""},
                                      {"message_id", message_id},
                                      {"timestamp", "2026-01-01T00:00:02Z"},
                                      {"message_type", "photo"},
                                      {"uri", json::array({"https://storage.test/" + path})}})
                  .value("ok", false));
  EXPECT_EQ(dm_e2e::Received(c, message_id, 1), 1u);
  // Other events (the link's, the key's) come in between and carry no message.
  for (const auto& e : c.events) {
    if (e.value("method", "") != "dm.received") continue;
    const json m = Field(e, {"params", "data", "message"});
    const json media = Field(m, {"media"});
    if (Field(m, {"message_id"}) == message_id && media.is_array() && !media.empty()) return media[0];
  }
  ADD_FAILURE() << "no media in message " << message_id;
  return nullptr;
}

// Opens a media (asking again while it is fetching) and reads it back window by window.
std::string OpenAndRead(Conn& c, const json& media_id) {
  json o;
  for (int i = 0; i < 500; ++i) {
    o = c.Call("media.open", {{"media_id", media_id}});
    if (Field(o, {"result", "state"}) != "fetching") break;
    ::usleep(20000);
  }
  EXPECT_EQ(Field(o, {"result", "state"}), "ready") << o.dump();
  const json window = Field(o, {"result", "chunk_size"});
  if (Field(o, {"result", "state"}) != "ready" || !window.is_number_integer()) return "";
  std::string back;
  for (;;) {
    json r = c.Call("media.read", {{"media_id", media_id}, {"offset", back.size()}, {"length", window}});
    const json data = Field(r, {"result", "data"});
    EXPECT_TRUE(data.is_string()) << r.dump().substr(0, 500);
    if (!data.is_string()) return back;
    EXPECT_LT(r.dump().size(), 1u << 20);
    back += Unbase64(data);
    if (Field(r, {"result", "eof"}) != false) return back;
  }
}

// An upload in 512 KiB chunks, each line under 1 MiB; the finished upload's reference.
json Upload(Conn& c, const std::string& bytes, const std::string& name) {
  json b = c.Call("media.upload.begin",
                  {{"kind", "image"}, {"mime", "image/png"}, {"size", bytes.size()}, {"name", name}});
  const json id = Field(b, {"result", "upload_id"});
  EXPECT_TRUE(id.is_string()) << b.dump();
  if (!id.is_string()) return nullptr;
  EXPECT_EQ(Field(b, {"result", "chunk_size"}), kChunk);
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    json chunk = {{"upload_id", id}, {"offset", off}, {"data", Base64(bytes.substr(off, kChunk))}};
    EXPECT_LT(chunk.dump().size(), 1u << 20);
    json r = c.Call("media.upload.chunk", chunk);
    EXPECT_EQ(Field(r, {"result", "received"}), std::min(bytes.size(), off + kChunk)) << r.dump();
  }
  json e = c.Call("media.upload.end", {{"upload_id", id}});
  const json media = Field(e, {"result", "media"});
  EXPECT_TRUE(media.is_object()) << e.dump();
  return media;
}

// The stored objects of the cloud program, by gs address.
std::map<std::string, json> Objects(dm_e2e::CloudProgram& cloud) {
  std::map<std::string, json> out;
  const json listed = cloud.Get("/storage/objects");
  EXPECT_TRUE(listed.contains("objects")) << listed.dump();
  for (const auto& o : listed.value("objects", json::array())) out[o.value("gs", "")] = o;
  return out;
}

// The size of a secret-stream object of n plain bytes: a header, then 64 KiB pieces with their tags.
size_t SealedSize(size_t n) { return 24 + n + 17 * ((n + 65535) / 65536); }

}  // namespace media_e2e
}  // namespace

namespace {
namespace media_e2e {

// The process bwrap started: it alone lives in the mount namespace that holds bwrap's file systems.
pid_t BwrapChild(pid_t bwrap) {
  std::istringstream kids(
      ReadAll("/proc/" + std::to_string(bwrap) + "/task/" + std::to_string(bwrap) + "/children"));
  pid_t child = -1;
  kids >> child;
  return child;
}

// Whether bwrap can make a small tmpfs here (it needs user namespaces, which some containers lack).
bool BwrapMakesTmpfs(const fs::path& at) {
  fs::create_directories(at);
  const std::string cmd =
      "/usr/bin/bwrap --dev-bind / / --size 65536 --tmpfs '" + at.string() + "' /bin/true >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A 1 MiB tmpfs mounted in the test's own namespace, taken down again at the end of the test.
struct SmallMount {
  explicit SmallMount(const fs::path& at) : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The names in a folder of that process's mount namespace.
std::vector<std::string> NamesIn(pid_t pid, const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/root" + folder.string(), ec))
    out.push_back(e.path().filename().string());
  EXPECT_FALSE(ec) << ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace media_e2e
}  // namespace

namespace quiv::rader {
namespace {

using quiv::testcloud::CompanionGateway;

// The events of a turn up to its stream.complete, by name.
std::vector<json> TurnEvents(Conn& c, const std::string& turn_id) {
  std::vector<json> out;
  auto until = std::chrono::steady_clock::now() + 10s;
  auto take = [&](const json& e) {
    const std::string name = e.value("method", "");
    if (name.rfind("stream.", 0) != 0 || e["params"]["data"].value("turn_id", "") != turn_id) return false;
    out.push_back(e);
    return name == "stream.complete";
  };
  for (auto it = c.events.begin(); it != c.events.end();) {
    if ((*it).value("method", "").rfind("stream.", 0) == 0 &&
        (*it)["params"]["data"].value("turn_id", "") == turn_id) {
      bool done = take(*it);
      it = c.events.erase(it);
      if (done) return out;
    } else {
      ++it;
    }
  }
  while (std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    if (!take(*line)) {
      if ((*line).value("method", "").rfind("stream.", 0) != 0) c.events.push_back(*line);
      continue;
    }
    break;
  }
  return out;
}

std::vector<std::string> Names(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["method"].get<std::string>());
  return out;
}

// A wake model folder: every file of the listener's list, which the daemon checks (the listener that
// reads them is the shell's).
fs::path WakeBundle(const fs::path& root) {
  fs::path dir = root / "wake";
  for (std::string_view f : wake::kModelFiles) {
    fs::create_directories((dir / std::string(f)).parent_path());
    std::ofstream(dir / std::string(f)) << "model";
  }
  return dir;
}

// Whether a process of this program runs with this text in its command line.
bool Running(const std::string& program, const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = ReadAll(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(program) != std::string::npos && cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

// The child's bare T round trip: frames over pipes to quivlets-stt run directly, in milliseconds.
std::vector<double> BareChildMs(const std::string& model, const std::string& pcm, const fs::path& work,
                                int n) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-stt", w = work.string();
    char* argv[] = {bin.data(), const_cast<char*>("--work"), w.data(), nullptr};
    ::execv(bin.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto frame = [&](char kind, const std::string& payload) {
    std::string f;
    auto len = static_cast<std::uint32_t>(payload.size() + 1);
    for (int sh : {24, 16, 8, 0}) f.push_back(static_cast<char>((len >> sh) & 0xff));
    f.push_back(kind);
    f += payload;
    EXPECT_EQ(::write(in[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  };
  auto answer = [&] {
    unsigned char h[4];
    std::size_t got = 0;
    while (got < 4) got += static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], h + got, 4 - got)));
    std::uint32_t len =
        (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    std::string b(len, '\0');
    got = 0;
    while (got < len)
      got += static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], b.data() + got, len - got)));
    return b;
  };
  answer();
  frame('O', model);
  answer();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    frame('T', pcm);
    answer();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  frame('Q', "");
  ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return ms;
}

// Runs n + 1 talks of these samples from the shell (100 ms chunks, each chunk call timed beside a
// trivial call), each stopped by the face: the time from the stop to the final transcript of the
// last n (the first one starts what the mode needs). Empty when a talk did not go through.
std::vector<double> TalkFigures(Conn& c, Conn& sh, const std::string& pcm, int n,
                                std::vector<double>& chunk_ms, std::vector<double>& floor_ms) {
  std::vector<double> talk_ms;
  for (int t = 0; t <= n; ++t) {
    auto start = std::async(std::launch::async, [&] {
      return c.Call("talk.start", {{"trigger", "button"}}, 60s);
    });
    std::optional<json> asked;
    do asked = sh.Event("talk.capture", 60s);
    while (asked && (*asked)["params"]["data"]["op"] != "start");
    if (!asked) return {};
    const std::string id = (*asked)["params"]["data"]["talk_id"];
    if (!sh.Call("talk.capture.status",
                 {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})
             .contains("result") ||
        !start.get().contains("result"))
      return {};
    int seq = 0;
    for (std::size_t at = 0; at < pcm.size(); at += 3200, ++seq) {
      json params = {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm.substr(at, 3200))}};
      auto t0 = std::chrono::steady_clock::now();
      sh.Call("talk.capture.chunk", params);
      chunk_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      auto f0 = std::chrono::steady_clock::now();
      sh.Call("talk.model.status");
      floor_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    }
    c.events.clear();
    auto t0 = std::chrono::steady_clock::now();
    if (!c.Call("talk.stop", {{"talk_id", id}}).contains("result")) return {};
    for (;;) {
      auto e = c.Event("talk.transcript", 60s);
      if (!e) return {};
      if ((*e)["params"]["data"]["final"] == true) break;
    }
    if (t > 0)
      talk_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (;;) {
      auto e = c.Event("talk.state", 60s);
      if (!e) return {};
      std::string st = (*e)["params"]["data"]["state"];
      if (st == "sent" || st == "failed" || st == "empty") break;
    }
  }
  return talk_ms;
}

// The samples as the cloud worker sends them: a 16 kHz mono 16-bit WAV.
std::string WavOf(const std::string& pcm) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const auto n = static_cast<std::uint32_t>(pcm.size());
  return "RIFF" + le(36 + n, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(n, 4) + pcm;
}

}  // namespace
}  // namespace quiv::rader

namespace quiv::rader {
namespace {

// The least relay of our own to measure the daemon's path against: one websocket message read, one
// line written to a Unix socket.
class MinimalRelay {
 public:
  MinimalRelay(const std::string& url) {
    auto ws = quiv::egress::WebSocket::Dial(quiv::base::Context::Background(), url, {});
    if (!ws || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return;
    ws_ = std::move(*ws);
    pump_ = std::thread([this] {
      for (;;) {
        auto m = ws_->Read(quiv::base::Context::Background());
        if (!m) return;
        std::string line = m->data + "\n";
        if (::send(sv_[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  }
  ~MinimalRelay() {
    if (ws_) ws_->Drop();
    if (pump_.joinable()) pump_.join();
    for (int fd : sv_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ws_ != nullptr; }
  void Write(const std::string& text) { (void)ws_->Write(quiv::base::Context::Background(), text); }
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{sv_[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(sv_[0], b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  std::unique_ptr<quiv::egress::WebSocket> ws_;
  int sv_[2] = {-1, -1};
  std::thread pump_;
  std::string buf_;
};

double MedianOf(std::vector<double> v) { return figures::At(std::move(v), 0.5); }

}  // namespace
}  // namespace quiv::rader

namespace {
namespace pictures_e2e {

using key_e2e::Rig;

std::string Fixture(const char* name) {
  return ReadAll(fs::path(QUIV_SOURCE_DIR) / "testing" / "pictures" / name);
}

// The standard base64 alphabet decoded (the tests' own, like Base64 above).
std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(tbl, ch);
    if (ch == '=' || at == nullptr || ch == '\0') break;
    acc = (acc << 6) | uint32_t(at - tbl);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The process's peak resident size in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace pictures_e2e
}  // namespace

namespace quiv::rader {
namespace {

// The result the daemon wrote on the link for a laptop tool call (an empty object until it comes,
// within `limit`).
json ToolResult(CompanionGateway& gw, const std::string& call_id, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    // WaitUntil holds the gateway's lock while it asks, so the frames are polled here.
    for (const auto& f : gw.FramesOf("config")) {
      const json data = f.value("data", json::object());
      if (data.value("config_type", "") == "client_tool_result" && data.value("call_id", "") == call_id)
        return data.value("result", json::object());
    }
    ::usleep(20000);
  } while (std::chrono::steady_clock::now() < until);
  return json::object();
}

namespace watch_e2e {

// The fields of the watched page, in fractions of the viewport: each is placed in viewport units, so
// its place in every frame is known whatever size the headless window has.
struct Rect {
  double x, y, w, h;
  json ToJson() const { return json::array({x, y, w, h}); }
  json Center() const { return {{"fx", x + w / 2}, {"fy", y + h / 2}}; }
};
constexpr Rect kPassword{0.05, 0.05, 0.40, 0.15}, kCode{0.55, 0.05, 0.40, 0.15},
    kQuery{0.05, 0.30, 0.40, 0.15}, kGo{0.55, 0.30, 0.40, 0.15}, kDelete{0.05, 0.55, 0.40, 0.15},
    kBackground{0.55, 0.55, 0.40, 0.15};

// White fields with large text on a light grey page, so that a field showing through a mask is bright;
// "Go" turns the page green and the delete button (which the phone may not press) red; what was
// typed is mirrored into the page's text, the secret fields by their length only.
std::string Page() {
  auto at = [](const Rect& r) {
    return "left:" + std::to_string(int(r.x * 100)) + "vw;top:" + std::to_string(int(r.y * 100)) +
           "vh;width:" + std::to_string(int(r.w * 100)) + "vw;height:" + std::to_string(int(r.h * 100)) +
           "vh";
  };
  return "<!doctype html><meta charset=utf-8><title>Sign in</title><style>"
         "body{margin:0;background:#ddd;height:100vh;overflow:hidden}"
         "input,button{position:absolute;box-sizing:border-box;border:0;font-size:40px;background:#fff}"
         "</style><body>"
         "<input type=password id=pw style='" +
         at(kPassword) + "'><input autocomplete=one-time-code id=otp style='" + at(kCode) +
         "'><input id=q style='" + at(kQuery) + "'><button id=go style='" + at(kGo) +
         "'>Go</button><button id=del style='" + at(kDelete) +
         "'>Delete account</button><p id=echo style='position:absolute;left:5vw;top:80vh;margin:0'>ready</p>"
         "<script>const $ = (id) => document.getElementById(id);"
         "const show = () => { $('echo').textContent = 'typed ' + $('q').value + ' pw ' + "
         "$('pw').value.length"
         " + ' otp ' + $('otp').value.length; };"
         "for (const id of ['q', 'pw', 'otp']) $(id).addEventListener('input', show);"
         "$('q').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('echo').textContent += "
         "' entered'; });"
         "$('go').onclick = () => { document.body.style.background = '#0a0'; };"
         "$('del').onclick = (e) => { e.preventDefault(); document.body.style.background = '#a00'; };"
         "</script>";
}

// The test build with the rig's headless Chromium, a Companion link and the phone relay of one test
// cloud, and the installed shell as the face; phones are paired and attached through the laptop's own
// methods, and the Companion's browser task is asked for over its link.
class WatchRig {
 public:
  explicit WatchRig(const fs::path& root) : root_(root), rig_(root) {}

  void Up() {
    ASSERT_TRUE(rig_.cloud);
    auto served = quiv::testing::Httpd::Start();
    ASSERT_TRUE(served) << served.error().Text();
    site_ = std::move(*served);
    site_->Page("/", "text/html", Page());
    fs::create_directories(root_ / "tmp");
    shell_ = InstallShell(root_);
    relay_ = rig_.cloud->Url("relay", true) + "/ws";
    std::vector<std::string> args = rig_.Args();
    args.insert(args.end(),
                {"--rig-chrome", "/usr/bin/chromium", "--rig-browser-resolve", "shop.example.test=127.0.0.1",
                 "--wb-tmux", "/usr/bin/tmux", "--wb-relay-url", relay_});
    d_ = std::make_unique<Daemon>(root_);
    d_->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    d_->Start(kTestBuild, args);
    json ready = d_->Ready();
    ASSERT_TRUE(ready.is_object()) << d_->Stderr();
    const std::string socket = ready["socket"].get<std::string>();
    token_ = Token(fs::path(socket).parent_path());
    face_ = std::make_unique<Relay>(shell_, socket);
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    ASSERT_TRUE(C().Hello(token_, "face").contains("result"));
  }

  // A new phone, paired (its yes first, then the laptop's hold, which switches phone use on) and
  // attached with the drive scope; its device id in `device`.
  void Pair(std::unique_ptr<quiv::phonekit::ScriptedPhone>& phone, std::string& device) {
    json open = C().Call("wb.pair.open", {{"witness", Hold("wb.pair.open", "pair")}});
    ASSERT_TRUE(open.contains("result")) << open.dump() << d_->Stderr();
    const std::string pair_id = open["result"]["pair_id"];
    phone = std::make_unique<quiv::phonekit::ScriptedPhone>(
        std::vector<std::string>{"--relay", relay_, "--ca", (root_ / "ca.pem").string(), "--token",
                                 rig_.cloud->state().IssueSession(rig_.user)});
    ASSERT_EQ(phone->Call({{"cmd", "connect"}})["ok"], true);
    json paired = phone->Call({{"cmd", "pair"},
                               {"qr", open["result"]["qr"]},
                               {"label", "Ann's phone"},
                               {"platform", "android"},
                               {"atom", rig_.user}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    ASSERT_TRUE(C().Event("wb.pair.sas"));
    ASSERT_EQ(phone->Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true);
    json confirmed;
    for (int i = 0; i < 50 && !confirmed.contains("result"); ++i) {
      if (i > 0) ::usleep(100000);
      confirmed =
          C().Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", Hold("wb.pair.confirm", pair_id)}});
    }
    ASSERT_TRUE(confirmed.contains("result")) << confirmed.dump();
    ASSERT_EQ(phone->Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 5}})["ok"], true);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (C().Call("wb.state")["result"]["enabled"] != true && std::chrono::steady_clock::now() < until)
      ::usleep(20000);
    ASSERT_EQ(C().Call("wb.state")["result"]["enabled"], true);
    ASSERT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "drive"}})["ready"], "drive") << d_->Stderr();
    device = paired["device"];
  }

  // The Companion link up and encrypted, and the hands resumed.
  void Secure() {
    ASSERT_TRUE(C().Call("presence.set", {{"panel_visible", true}}).contains("result"));
    ASSERT_TRUE(rig_.gw().WaitPeers(1)) << d_->Stderr();
    ASSERT_EQ(WaitDroplet(C(), "connected")["secure"], true);
    ASSERT_TRUE(C().Call("hands.resume", {{"witness", Hold("hands.resume", "resume")}}).contains("result"));
    laptop_ = C().Call("session.get")["result"].value("device_id", "");
    ASSERT_FALSE(laptop_.empty());
  }

  // One Companion tool call over the link, and its answer.
  void Call(const std::string& id, const std::string& tool, const json& a) {
    const json frame = {{"type", "client_tool_call"},
                        {"id", "turn-watch-phone"},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", tool},
                          {"turn_id", "turn-watch-phone"},
                          {"turn_origin", "app_ws"},
                          {"origin_device", laptop_},
                          {"target_device", laptop_},
                          {"args", a}}}};
    EXPECT_TRUE(rig_.gw().Send(frame.dump()));
  }
  json Result(const std::string& id, std::chrono::seconds limit = 120s) {
    return ToolResult(rig_.gw(), id, limit);
  }

  // The Companion asks for a browser task on the test site; its card, as the laptop is asked.
  void Ask(const std::string& id, json& card) {
    C().events.clear();
    Call(id, "laptop_browser_task", {{"goal", "sign in"}, {"hosts", {"shop.example.test"}}});
    auto asked = C().Event("hands.approval_request", 30s);
    ASSERT_TRUE(asked) << d_->Stderr();
    card = (*asked)["params"]["data"]["card"];
  }
  // The card approved with the laptop's hold; the task started and its tab on the test page.
  void Run(const std::string& id, const json& card, std::string& task) {
    const std::string card_id = card["card_id"], digest = card["digest"];
    json approved = C().Call(
        "hands.approve", {{"card_id", card_id},
                          {"digest", digest},
                          {"witness", HandsWitness(token_, "hands.approve", card_id, "hold", 900, digest)}});
    ASSERT_TRUE(approved.contains("result")) << approved.dump();
    json started = Result(id, 180s);
    ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d_->Stderr();
    task = started["data"].value("task_id", "");
    ASSERT_EQ(task, card_id);
    Call(id + "-open", "laptop_browser_open",
         {{"task_id", task}, {"url", "http://shop.example.test:" + std::to_string(site_->Port()) + "/"}});
    ASSERT_EQ(Result(id + "-open").value("status", ""), "ok") << d_->Stderr();
  }

  void Stop() {
    face_.reset();
    d_->Signal(SIGTERM);
    EXPECT_EQ(d_->Wait(60s), 0) << d_->Stderr();
  }

  json Hold(const std::string& method, const std::string& subject) {
    return HandsWitness(token_, method, subject, "hold", 900);
  }
  Conn& C() { return *face_->conn; }
  Daemon& D() { return *d_; }
  CompanionGateway& Gw() { return rig_.gw(); }

 private:
  fs::path root_;
  CompanionRig rig_;
  std::unique_ptr<quiv::testing::Httpd> site_;
  fs::path shell_;
  std::string relay_, token_, laptop_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Relay> face_;
};

// The "watch.frame"s of a task that a phone got, with the probes of the page's fields unless `probe`
// is false.
json Frames(quiv::phonekit::ScriptedPhone& phone, const std::string& task, int count, bool ack,
            double timeout, bool probe = true) {
  json cmd = {{"cmd", "watch_frames"}, {"task_id", task}, {"count", count},
              {"timeout", timeout},    {"ack", ack},      {"jpeg", false}};
  if (probe) cmd["probe"] = {kPassword.ToJson(), kCode.ToJson(), kQuery.ToJson(), kBackground.ToJson()};
  json r = phone.Call(cmd);
  EXPECT_EQ(r["ok"], true) << r.dump();
  return r.value("frames", json::array());
}

}  // namespace watch_e2e

// The browser hand's wall by address, in a network and mount namespace of the test's own: a hosts file
// there sends approved names to this machine (127.0.0.1), a private network (10.0.0.1) and the cloud
// metadata address (169.254.169.254), all served by a local page holding a secret on port 80. Each such
// task is refused at its start, a name that comes to answer locally after the start is refused at
// the navigation, the page is never reached, and the action log says why without naming the hosts;
// the rig's test site still opens and reads.
void BrowserWallScenario(const fs::path& root, const fs::path& hosts_file) {
  auto secret = quiv::testing::Httpd::Start("0.0.0.0", 80);
  ASSERT_TRUE(secret) << secret.error().Text();
  (*secret)->Page("/", "text/html", "<!doctype html><title>Admin</title><p>TOP-SECRET-42</p>");
  auto site = quiv::testing::Httpd::Start();
  ASSERT_TRUE(site) << site.error().Text();
  (*site)->Page("/", "text/html", "<!doctype html><title>Socks</title><h1>Wool socks</h1>");
  CompanionRig rig(root);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root);
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(),
              {"--rig-chrome", "/usr/bin/chromium", "--rig-browser-resolve", "shop.example.test=127.0.0.1"});
  Daemon d(root);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(c, "connected")["secure"], true);
  ASSERT_TRUE(
      c.Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}})
          .contains("result"));
  const std::string device = c.Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  const std::string turn = "turn-wall";
  auto call = [&](const std::string& id, const std::string& tool, const json& a) {
    const json frame = {{"type", "client_tool_call"},
                        {"id", turn},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", tool},
                          {"turn_id", turn},
                          {"turn_origin", "app_ws"},
                          {"origin_device", device},
                          {"target_device", device},
                          {"args", a}}}};
    EXPECT_TRUE(gw.Send(frame.dump()));
    return ToolResult(gw, id, 180s);
  };
  // A task for these hosts, approved at the laptop; its answer.
  auto task = [&](const std::string& id, const std::vector<std::string>& hosts) {
    c.events.clear();
    const json frame = {{"type", "client_tool_call"},
                        {"id", turn},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", "laptop_browser_task"},
                          {"turn_id", turn},
                          {"turn_origin", "app_ws"},
                          {"origin_device", device},
                          {"target_device", device},
                          {"args", {{"goal", "look around"}, {"hosts", hosts}}}}}};
    EXPECT_TRUE(gw.Send(frame.dump()));
    auto asked = c.Event("hands.approval_request", 30s);
    if (!asked) {
      ADD_FAILURE() << "no card for " << id << d.Stderr();
      return json::object();
    }
    const json card = (*asked)["params"]["data"]["card"];
    const std::string card_id = card["card_id"], digest = card["digest"];
    json approved = c.Call("hands.approve",
                           {{"card_id", card_id},
                            {"digest", digest},
                            {"witness", HandsWitness(token, "hands.approve", card_id, "hold", 900, digest)}});
    EXPECT_TRUE(approved.contains("result")) << approved.dump();
    return ToolResult(gw, id, 180s);
  };

  int n = 0;
  for (const char* name : {"evil.example.test", "ten.example.test", "metadata.example.test"}) {
    json r = task("w" + std::to_string(++n), {name});
    EXPECT_EQ(r.value("status", ""), "refused") << name << " " << r.dump();
    EXPECT_EQ(r.value("reason", ""), "host_blocked") << name << " " << r.dump();
  }
  json started = task("w-ok", {"shop.example.test", "late.example.test"});
  ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d.Stderr();
  const std::string task_id = started["data"].value("task_id", "");
  json opened = call(
      "w-open", "laptop_browser_open",
      {{"task_id", task_id}, {"url", "http://shop.example.test:" + std::to_string((*site)->Port()) + "/"}});
  EXPECT_EQ(opened.value("status", ""), "ok") << opened.dump();
  json read = call("w-read", "laptop_browser_read", {{"task_id", task_id}});
  EXPECT_THAT(read.value("data", json::object()).value("text", ""), ::testing::HasSubstr("Wool socks"));
  // The approved name's answer moves to this machine after the start.
  std::ofstream(hosts_file, std::ios::trunc) << "127.0.0.1 localhost\n127.0.0.1 late.example.test\n";
  json late =
      call("w-late", "laptop_browser_open", {{"task_id", task_id}, {"url", "http://late.example.test/"}});
  EXPECT_EQ(late.value("status", ""), "refused") << late.dump();
  EXPECT_EQ(late.value("reason", ""), "host_blocked") << late.dump();

  EXPECT_TRUE((*secret)->Hits().empty()) << (*secret)->Hits().front().host;
  int blocked = 0;
  std::istringstream lines(ReadAll(root / "c" / "hands-audit.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"host_blocked\"") == std::string::npos) continue;
    ++blocked;
    EXPECT_EQ(line.find("example.test"), std::string::npos) << line;
  }
  EXPECT_EQ(blocked, 4);
  face.conn.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
}

}  // namespace
}  // namespace quiv::rader

namespace quiv::rader {
namespace {

using quiv::testcloud::Scripted;

// The cloud's request log of one service without websocket entries, paths under a prefix.
std::vector<quiv::testcloud::LogEntry> Http(quiv::testcloud::Cloud& cloud, const std::string& service,
                                            const std::string& under = "/") {
  std::vector<quiv::testcloud::LogEntry> out;
  for (auto& e : cloud.Log())
    if (e.service == service && !e.websocket && e.method != "FRAME" && e.path.rfind(under, 0) == 0)
      out.push_back(e);
  return out;
}

namespace phone_e2e {

using dm_e2e::CloudProgram;

// The relay's connections of one role.
std::vector<json> RelayConns(CloudProgram& cloud, const std::string& role) {
  std::vector<json> out;
  json all = cloud.Get("/relay/conns");
  for (const auto& c : all.value("conns", json::array()))
    if (c.value("role", "") == role) out.push_back(c);
  return out;
}

// A scripted phone with a session of its own, not yet connected.
std::unique_ptr<quiv::phonekit::ScriptedPhone> NewPhone(CloudProgram& cloud, const fs::path& root,
                                                        const std::string& relay) {
  const std::string token = cloud.Post("/state/session", {{"user_id", "77"}})["token"];
  return std::make_unique<quiv::phonekit::ScriptedPhone>(
      std::vector<std::string>{"--relay", relay, "--ca", (root / "ca.pem").string(), "--token", token});
}

// Ann's account (77) at the test cloud and a session of hers it knows: the session's token.
void AnnAtTheCloud(CloudProgram& cloud, std::string& token) {
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  json acct = cloud.Post("/state/account", {{"id", "77"}, {"first_name", "Ann"}, {"session", true}});
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  token = acct["token"];
}

// The daemon's flags that point the phone link at the test relay and the account's calls at the test
// cloud, then `more`.
std::vector<std::string> RelayFlags(CloudProgram& cloud, const fs::path& root, const std::string& relay,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> flags{"--wb-relay-url",           relay,       "--rig-ca",
                                 (root / "ca.pem").string(), "--api-url", cloud.Url("api_tls")};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// The session the daemon restores at its start: Ann's, with her token.
void SeedAnnsSession(const fs::path& root, const std::string& token) {
  const std::string item =
      json{{"token", token}, {"user_id", "77"}, {"atom", {{"id", "77"}, {"name", "Ann"}}}}.dump();
  std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
}

// A daemon signed in as Ann, her session one the test cloud knows, its phone link pointed at the
// test relay; with the workbench sessions asked for and the flags given after the relay's.
struct AnnsNode {
  explicit AnnsNode(const fs::path& root) : root(root), cloud(root) {}
  void Start(const std::vector<workbench::Spec>& specs = {}, std::vector<std::string> more = {}) {
    ASSERT_NO_FATAL_FAILURE(AnnAtTheCloud(cloud, token));
    relay = cloud.Url("relay_tls") + "/ws";
    wb = std::make_unique<WbOnDaemon>(root);
    if (!specs.empty()) {
      made = wb->Make(specs);
      ASSERT_EQ(made.size(), specs.size());
    }
    c = std::make_unique<ConsentOnDaemon>(root, *wb, std::vector<std::string>{},
                                          RelayFlags(cloud, root, relay, std::move(more)));
    SeedAnnsSession(root, token);
    ASSERT_NO_FATAL_FAILURE(c->Start());
  }

  fs::path root;
  CloudProgram cloud;
  std::string token, relay;
  std::unique_ptr<WbOnDaemon> wb;
  std::vector<workbench::Record> made;
  std::unique_ptr<ConsentOnDaemon> c;
};

}  // namespace phone_e2e

namespace phone_e2e {

// One more phone (made here when none is given) paired through the test relay and the daemon's
// methods: the phone's yes first, then the laptop's hold. The phone stays connected to the relay.
void PairOne(ConsentOnDaemon& c, CloudProgram& cloud, const fs::path& root, const std::string& relay,
             const std::string& label, std::unique_ptr<quiv::phonekit::ScriptedPhone>& phone,
             std::string& device) {
  json open = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(open.contains("result")) << label << ": " << open.dump() << c.D().Stderr();
  const std::string pair_id = open["result"]["pair_id"];
  if (!phone) phone = NewPhone(cloud, root, relay);
  ASSERT_EQ(phone->Call({{"cmd", "connect"}})["ok"], true) << label;
  json paired = phone->Call({{"cmd", "pair"},
                             {"qr", open["result"]["qr"]},
                             {"label", label},
                             {"platform", "android"},
                             {"atom", "77"}});
  ASSERT_EQ(paired["ok"], true) << label << ": " << paired.dump();
  device = paired["device"];
  ASSERT_TRUE(c.Face().Event("wb.pair.sas")) << label;
  ASSERT_EQ(phone->Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true) << label;
  json confirmed;
  for (int i = 0; i < 50; ++i) {
    confirmed =
        c.Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", c.Hold("wb.pair.confirm", pair_id)}});
    if (confirmed.contains("result")) break;
    ::usleep(100000);
  }
  ASSERT_TRUE(confirmed.contains("result")) << label << ": " << confirmed.dump();
  EXPECT_EQ(confirmed["result"]["device"]["device_id"], device) << label;
  ASSERT_EQ(phone->Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 10}})["ok"], true) << label;
}

// A daemon with workbench sessions and the scripted phone paired as the pairing test pairs it (the
// phone's yes first, then the laptop's hold), phone use switched on, attached with the drive scope.
struct PhoneRig : AnnsNode {
  using AnnsNode::AnnsNode;
  void Up(const std::vector<workbench::Spec>& specs) {
    ASSERT_NO_FATAL_FAILURE(Start(specs));
    ASSERT_NO_FATAL_FAILURE(PairOne(*c, cloud, root, relay, "Ann's phone", phone, device));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (c->State()["enabled"] != true && std::chrono::steady_clock::now() < until) ::usleep(20000);
    ASSERT_EQ(c->State()["enabled"], true);
    json ready = phone->Call({{"cmd", "attach"}, {"scope", "drive"}});
    ASSERT_EQ(ready["ready"], "drive") << ready.dump() << c->D().Stderr();
  }
  void Send(const json& msg) { ASSERT_EQ(phone->Call({{"cmd", "send"}, {"msg", msg}})["ok"], true); }
  // The next message of type t (or, for "x.", of a type that starts with it); null when none came.
  json Recv(const std::string& t, double timeout = 5) {
    json r = phone->Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}});
    return r.value("msg", json());
  }

  std::unique_ptr<quiv::phonekit::ScriptedPhone> phone;
  std::string device;
};

}  // namespace phone_e2e

namespace phone_e2e {

// Pairs the scripted phone through the laptop's own methods and attaches it in the drive scope; the
// confirming hold switches phone use on. The phone's device id in `device`, when asked for.
void PairAndAttach(CloudProgram& cloud, ConsentOnDaemon& c, quiv::phonekit::ScriptedPhone& phone,
                   std::string* device = nullptr) {
  json open = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(open.contains("result")) << open.dump() << c.D().Stderr();
  const std::string pair_id = open["result"]["pair_id"];
  ASSERT_EQ(phone.Call({{"cmd", "connect"}})["ok"], true);
  json paired = phone.Call({{"cmd", "pair"},
                            {"qr", open["result"]["qr"]},
                            {"label", "Ann's phone"},
                            {"platform", "android"},
                            {"atom", "77"}});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  if (device) *device = paired["device"];
  ASSERT_TRUE(c.Face().Event("wb.pair.sas"));
  c.Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", c.Hold("wb.pair.confirm", pair_id)}});
  ASSERT_EQ(phone.Call({{"cmd", "pair_sas"}, {"ok", true}, {"timeout", 5}})["ok"], true);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (c.State()["enabled"] != true && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["enabled"], true);
  json ready = phone.Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(ready["ready"], "drive") << ready.dump() << c.D().Stderr();
  (void)cloud;
}

// Every frame the laptop sent to the relay, parsed, oldest first.
std::vector<json> LaptopFrames(CloudProgram& cloud) {
  std::set<json> laptops;
  for (const auto& l : RelayConns(cloud, "laptop")) laptops.insert(l["conn"]);
  std::vector<json> out;
  for (const auto& f : cloud.Get("/relay/frames").value("frames", json::array())) {
    if (f.value("dir", "") != "in" || !laptops.count(f["conn"])) continue;
    json j = json::parse(f.value("text", ""), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The answer to one tool call, waited for up to 10 s.
std::optional<json> AnswerTo(CloudProgram& cloud, const std::string& call_id) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& f : LaptopFrames(cloud))
      if (f.value("t", "") == "client_tool_result" && f.value("call_id", "") == call_id) return f;
    ::usleep(50000);
  }
  return std::nullopt;
}

// The 16-hex pseudonym the Companion knows a session by: SHA-256 of "wb-sid", a zero byte and the id.
std::string SidHash(const std::string& sid) {
  return quiv::base::Sha256Hex(std::string("wb-sid", 6) + '\0' + sid).substr(0, 16);
}

json ToolCall(const std::string& id, const std::string& tool, const json& args) {
  json f = {{"t", "client_tool_call"},
            {"call_id", id},
            {"tool_name", tool},
            {"args", args},
            {"args_sha256", "sha-" + id}};
  // Drafts are taken only from a turn the person started in the app.
  if (tool.find("draft") != std::string::npos) f["turn_origin"] = "app_ws";
  return f;
}

}  // namespace phone_e2e

namespace wiki_e2e {

json Append(const std::string& id, const std::string& text, const std::string& page = "people/ann") {
  return {{"op_id", id}, {"kind", "append"}, {"page_id", page}, {"base_version", 3}, {"text", text}};
}
json OnLine(const std::string& id, const std::string& kind, const std::string& line_text) {
  // A line's id as the page reader names it: "L" and the first four bytes of its words' SHA-256.
  return {{"op_id", id},
          {"kind", kind},
          {"page_id", "entities/ann"},
          {"line_id", "L" + quiv::base::Sha256Hex(line_text).substr(0, 8)},
          {"base_version", 0}};
}
// The next wiki.op_result events until `want` holds op id -> state for each op named.
bool AwaitOps(Conn& c, std::map<std::string, std::string> want) {
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!want.empty() && std::chrono::steady_clock::now() < until) {
    auto e = c.Event("wiki.op_result", 2s);
    if (!e) continue;
    const json& data = (*e)["params"]["data"];
    auto it = want.find(data.value("op_id", ""));
    if (it != want.end() && it->second == data.value("state", "")) want.erase(it);
  }
  return want.empty();
}

}  // namespace wiki_e2e

}  // namespace
}  // namespace quiv::rader

#pragma GCC diagnostic pop
