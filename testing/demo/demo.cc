// `make demo`: the app's face for a person who has no account. The test cloud with a demo account
// whose droplet's Companion answers, the daemon's test build signed in to it, the desktop's host on
// a private session bus, and the app's test build on the person's own display ($DISPLAY). Every
// folder the programs write (home, config, cache, runtime, the app's own) is under one temporary
// root; Ctrl-C (SIGINT, SIGTERM or SIGHUP) ends them all and removes the root. Built with the tests
// only: the test builds it starts take test-only flags that the shipped programs do not have.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "pkg/nodeclient/client.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"
#include "testing/desktop/desktop.h"
#include "testing/proc.h"

namespace quiv::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kName = "Demo";
constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// What the Companion says to every message: a streamed reply, as a droplet's would come.
const testcloud::CompanionGateway::Script kReply = {
    {R"({"type":"progress","id":"{id}","data":{"stage":"thinking"}})"},
    {R"({"type":"stream","id":"{id}","data":{"chunk":"Hello! I am the demo Companion. "}})"},
    {R"({"type":"stream","id":"{id}","data":{"chunk":"Everything you see runs on this computer, "}})"},
    {R"({"type":"stream","id":"{id}","data":{"chunk":"against a test cloud that ends with the demo."}})"},
    {R"({"type":"complete","id":"{id}","data":{"text":"Hello! I am the demo Companion. Everything you see )"
     R"(runs on this computer, against a test cloud that ends with the demo."}})"}};

int stop_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &b, 1);
}

// Caught (never ignored or blocked) so that every child, whose handlers exec resets, keeps the
// default: the terminal's Ctrl-C reaches the children too, and each ends on it.
bool CatchStopSignals() {
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  return true;
}

// The signal that asked to stop, waiting at most `limit`; 0 when none came.
int StopAsked(std::chrono::milliseconds limit) {
  pollfd p{stop_pipe[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
  unsigned char b = 0;
  return ::read(stop_pipe[0], &b, 1) == 1 ? b : 0;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The last lines of a child's error file, for a message that says why it ended.
std::string Tail(const fs::path& p, size_t lines = 12) {
  const std::string all = Slurp(p);
  size_t from = all.size();
  for (size_t n = 0; from > 0; --from)
    if (all[from - 1] == '\n' && from != all.size() && ++n == lines) break;
  return all.substr(from);
}

// True while the child runs (an ended one is left unreaped for Ended).
bool Running(const testkit::Proc& p) {
  if (p.pid <= 0) return false;
  siginfo_t si{};
  return ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

// A child ended on its own: its status text, and the child forgotten (it is reaped here).
std::optional<std::string> Ended(testkit::Proc& p) {
  if (p.pid <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(p.pid, &st, WNOHANG) != p.pid) return std::nullopt;
  p.pid = -1;
  return WIFEXITED(st) ? "exited with " + std::to_string(WEXITSTATUS(st))
                       : "ended by signal " + std::to_string(WTERMSIG(st));
}

// SIGTERM, then SIGKILL when it has not ended after `limit`.
void End(testkit::Proc& p, std::chrono::seconds limit = 10s) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGTERM);
  p.Wait(limit);
}

class Demo {
 public:
  ~Demo() { Down(); }

  int Run() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      std::fprintf(
          stderr,
          "demo: no display: $DISPLAY is not set. Run it from a desktop session, or on a virtual one:\n"
          "  Xvfb :77 & DISPLAY=:77 make demo\n");
      return 2;
    }
    if (!CatchStopSignals() || !Up(display)) {
      if (root_.empty() && shown_root_.empty()) std::fprintf(stderr, "demo: cannot catch the stop signals\n");
      return 1;
    }
    Say();
    for (;;) {
      if (int sig = stop_sig_ ? stop_sig_ : StopAsked(500ms)) {
        std::printf("\ndemo: %s: stopping\n", ::strsignal(sig));
        break;
      }
      if (auto why = Ended(app_)) {
        std::printf("demo: the app %s; stopping\n%s", why->c_str(), Tail(root_ / "app.err").c_str());
        break;
      }
      if (auto why = Ended(daemon_)) {
        std::printf("demo: the daemon %s; stopping\n%s", why->c_str(), Tail(root_ / "daemon.err").c_str());
        break;
      }
    }
    Down();
    std::printf("demo: stopped; removed %s\n", shown_root_.c_str());
    return 0;
  }

 private:
  bool Up(const std::string& display) {
    std::string tmpl = (fs::temp_directory_path() / "quivlets-demo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Fail("cannot make a temporary folder");
    root_ = shown_root_ = tmpl;
    for (const char* d : {"run", "config", "cache", "tmp"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);

    auto bus = testing::SessionBus::Start();
    if (!bus) return Fail(bus.error().Text());
    bus_ = std::move(*bus);

    // The cloud: an account whose droplet runs, its Companion the cloud's gateway over TLS.
    auto cloud = testcloud::Cloud::Start();
    if (!cloud) return Fail(cloud.error().Text());
    cloud_ = std::move(*cloud);
    testcloud::Account account;
    account.first_name = kName;
    account.droplet = {.active = true, .status = "running", .companion = cloud_->Url("companion", true)};
    const std::string user = cloud_->state().AddAccount(std::move(account));
    const std::string token = cloud_->state().IssueSession(user);
    cloud_->Companion().DefaultScript(kReply);
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    const std::string session =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", kName}}}}.dump();
    std::ofstream(root_ / "secrets.json") << json{{"session", base::Base64StdEncode(session)}}.dump();

    // The app's panel kept open where the person sees it: the tray it would sit under is on the
    // private bus, not on the person's panel.
    fs::create_directories(root_ / "config" / "Quivlets Node (test)");
    std::ofstream(root_ / "config" / "Quivlets Node (test)" / "panel-frame.json")
        << R"({"x":80,"y":80,"w":380,"h":560,"pinned":true,"detached":true})";

    std::vector<std::string> env = {"HOME=" + root_.string(),
                                    "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "TMPDIR=" + (root_ / "tmp").string(),
                                    "PATH=/usr/bin:/bin",
                                    "DISPLAY=" + display,
                                    "GDK_BACKEND=x11",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
                                    "ASAN_OPTIONS=detect_leaks=0"};
    // The person's display needs its key (under the real home, which the children do not see), and
    // their language; a display without GPU compositing is theirs to say.
    const char* xauth = std::getenv("XAUTHORITY");
    const char* home = std::getenv("HOME");
    if (xauth && *xauth) {
      env.push_back(std::string("XAUTHORITY=") + xauth);
    } else if (home && fs::exists(fs::path(home) / ".Xauthority")) {
      env.push_back("XAUTHORITY=" + (fs::path(home) / ".Xauthority").string());
    }
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "WEBKIT_DISABLE_COMPOSITING_MODE"})
      if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);

    const std::string bin = QUIV_BIN_DIR;
    if (!host_.Start(bin + "/desktop-host", {}, env, root_ / "host.err") ||
        host_.ReadLine(10s) != R"({"ready":true})")
      return Fail("the desktop's host did not start: " + Tail(root_ / "host.err"));

    // The daemon's wall lets the app's witnessed calls (hands, approvals) through only from a copy
    // that root installed; anyone else runs the build's own and those calls are refused.
    std::string app = bin + "/quivlets-node-shell-testbuild";
    auto denv = env;
    if (::geteuid() == 0) {
      const fs::path inst = root_ / "usr" / "bin";
      fs::create_directories(inst);
      for (fs::path p = inst; p != root_.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
      fs::copy_file(app, inst / "quivlets-node-shell");
      fs::permissions(inst / "quivlets-node-shell", kReadAndRun);
      app = (inst / "quivlets-node-shell").string();
      denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + app);
    } else {
      verified_refused_ = true;
    }
    if (!daemon_.Start(bin + "/quivlets-rader-testbuild",
                       {"--session-file", (root_ / "secrets.json").string(), "--rig-ca",
                        (root_ / "ca.pem").string(), "--api-url", cloud_->Url("api", true)},
                       denv, root_ / "daemon.err"))
      return Fail("the daemon did not start");
    auto ready = json::parse(daemon_.ReadLine(60s), nullptr, false);
    if (!ready.is_object() || !ready.contains("socket"))
      return Fail("the daemon is not ready: " + Tail(root_ / "daemon.err"));
    socket_ = ready["socket"];

    auto aenv = env;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket_);
    aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root_ / "app.log").string());
    if (!app_.Start(app, {}, aenv, root_ / "app.err")) return Fail("the app did not start");
    WaitConnected();
    return true;
  }

  // Until the daemon counts the app's panel and has reached the Companion (or a minute passed:
  // the demo goes on all the same, and says what it saw).
  void WaitConnected() {
    auto cli = nodeclient::Connect(
        base::Context::WithTimeout(base::Context::Background(), 10s),
        nodeclient::OptionsForDir(fs::path(socket_).parent_path().string(), "cli", "demo"));
    if (!cli) {
      droplet_ = "unknown (" + cli.error().Text() + ")";
      return;
    }
    const auto deadline = Clock::now() + 60s;
    for (int id = 1; Clock::now() < deadline; ++id) {
      // Run's loop says why it stops.
      if (!Running(app_) || (stop_sig_ = StopAsked(200ms)) != 0) return;
      const std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "status.get"}}.dump() + "\n";
      if (::write(cli->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
      for (;;) {
        auto l = cli->reader->ReadLine(Clock::now() + 5s);
        if (!l) return;
        auto j = json::parse(*l, nullptr, false);
        if (!j.is_object() || j.value("id", 0) != id) continue;
        const json r = j.value("result", json::object());
        droplet_ = r.contains("droplet") ? r["droplet"].value("state", "?") : "?";
        panel_ = r.contains("presence") && r["presence"].value("panel_visible", false);
        break;
      }
      if (droplet_ == "connected" && panel_) return;
    }
  }

  void Say() const {
    std::printf(
        "demo: the face of Quivlets Node, with a demo account (\"%s\") on a test cloud of this computer\n"
        "  test cloud      %s (the Companion answers every message)\n"
        "  daemon          test build, signed in, pid %d, socket %s\n"
        "  app             test build on display %s, pid %d; panel %s, Companion %s\n"
        "  desktop host    pid %d, on a private session bus\n"
        "  folders         %s (home, config, cache, runtime and the app's; logs: app.log, app.err, "
        "daemon.err)\n",
        kName, cloud_->Url("api", true).c_str(), daemon_.pid, socket_.c_str(), std::getenv("DISPLAY"),
        app_.pid, panel_ ? "shown" : "not shown yet", droplet_.c_str(), host_.pid, shown_root_.c_str());
    if (verified_refused_)
      std::printf(
          "  note            the app runs from the build folder, not from a copy root installed, so the\n"
          "                  daemon refuses its witnessed actions (resuming hands, approvals, sharing a\n"
          "                  folder); the rest of the face works. Run it as root for those.\n");
    std::printf("Stop with Ctrl-C (or kill -TERM %d): every program ends and the folder is removed.\n",
                static_cast<int>(::getpid()));
    std::fflush(stdout);
  }

  void Down() {
    End(app_);
    End(daemon_);
    End(host_);
    bus_.reset();
    cloud_.reset();
    if (!root_.empty()) {
      std::error_code ec;
      // A helper of the session (the keyring's daemon) may still be taking its own files away.
      for (int i = 0; i < 100 && (fs::remove_all(root_, ec), ec); ++i) ::usleep(20000);
      root_.clear();
    }
  }

  bool Fail(const std::string& why) {
    std::fprintf(stderr, "demo: %s\n", why.c_str());
    Down();
    return false;
  }

  fs::path root_;
  std::string shown_root_;
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<testcloud::Cloud> cloud_;
  testkit::Proc host_, daemon_, app_;
  std::string socket_;
  std::string droplet_ = "not reached yet";
  bool panel_ = false;
  bool verified_refused_ = false;
  int stop_sig_ = 0;  // a stop asked for while the start was waited for
};

}  // namespace
}  // namespace quiv::demo

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "Usage: %s\nShows the app's face on $DISPLAY with a demo account on a test cloud; Ctrl-C ends "
          "it.\n",
          argv[0]);
      return 0;
    }
    std::fprintf(stderr, "demo: unknown argument \"%s\" (see --help)\n", a.c_str());
    return 2;
  }
  // Written line by line so that `make demo | tee` shows each line as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quiv::demo::Demo demo;
  return demo.Run();
}
