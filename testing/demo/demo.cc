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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/clock.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/client.h"
#include "testing/callpeer/callphone.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/room_routes.h"
#include "testing/cloud/social.h"
#include "testing/cloud/testcloud.h"
#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/desktop/qr_camera.h"
#include "testing/proc.h"

namespace quiv::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kName = "Demo";
// The demo person's Google account, which "Continue with Google" signs in with.
constexpr const char* kGoogleSub = "104857600000000000077";
constexpr const char* kGoogleEmail = "demo@example.test";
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

// The keys package's known-answer account, which the demo signs in as: its values from the
// package's vectors (hex for keys).
const json& KnownKeys() {
  static const json v = [] {
    std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json");
    return json::parse(in, nullptr, false).value("keyring", json::object());
  }();
  return v;
}
std::string KnownKey(const char* name) {
  const json& v = KnownKeys().contains(name) ? KnownKeys()[name] : json();
  return v.is_string() ? v.get<std::string>() : v.dump();
}
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// UTC "2026-12-18T07:00:00Z" of a moment `ago` before now.
std::string Stamp(std::chrono::seconds ago) {
  const std::time_t t = std::time(nullptr) - ago.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
std::int64_t MillisAgo(std::chrono::seconds ago) {
  return (static_cast<std::int64_t>(std::time(nullptr)) - ago.count()) * 1000;
}
std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One health archive row as the phone files it: the record sealed in a secret box under the
// account's health key, with its nonce.
json SealedHealth(const std::string& type, const json& record, const std::string& key) {
  const std::string plain = record.dump();
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return {{"dataType", type},
          {"encryptedData", base::Base64StdEncode(box)},
          {"iv", base::Base64StdEncode(nonce)},
          {"keyVersion", 1},
          {"source", "healthkit"}};
}

// The demo's people: a conversation each, with a photo of theirs on the profile host.
struct Person {
  const char* atom;
  const char* name;
  const char* photo;                                // a fixture of testing/pictures
  std::vector<std::pair<bool, const char*>> lines;  // (from them, text), oldest first
};
const Person kPeople[] = {
    {"7",
     "Bo",
     "photo.jpg",
     {{true, "Are we still on for the hike on Saturday?"},
      {false, "Yes! Nine at the trailhead."},
      {true, "The trail map: https://example.org/trail"}}},
    {"8",
     "Cy",
     "orient1.jpg",
     {{true, "I finished the book you lent me."}, {true, "The ending! We need to talk about it."}}},
    {"9",
     "Di",
     "grey.jpg",
     {{false, "Happy birthday, Di!"}, {true, "Thank you! Cake is at my place tonight."}}},
};

// The demo's Spaces: members (atom, name) and messages (member, text), oldest first.
struct SpaceSpec {
  const char* id;
  const char* name;
  std::vector<std::pair<const char*, const char*>> members;
  std::vector<std::pair<const char*, const char*>> posts;
};
const SpaceSpec kSpaces[] = {
    {"77",
     "Hiking",
     {{"8", "Cy"}, {"9", "Di"}},
     {{"8", "Trail at nine, meet at the car park."}, {"9", "I'll bring the snacks."}}},
    {"78",
     "Book club",
     {{"7", "Bo"}, {"10", "Ed"}},
     {{"10", "Next month: The Left Hand of Darkness."}, {"7", "Great pick. Thursday at seven?"}}},
};

// A connection to the daemon's socket of one client kind, for the demo's own calls.
class Link {
 public:
  static std::optional<Link> Open(const std::string& socket, const char* kind) {
    auto c =
        nodeclient::Connect(base::Context::WithTimeout(base::Context::Background(), 10s),
                            nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), kind, "demo"));
    if (!c) return std::nullopt;
    return Link(std::move(*c));
  }
  // The answer's line (a "result" or an "error"), null when the daemon did not answer.
  json Call(std::string_view method, json params = json::object()) {
    const int id = ++id_;
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
    if (::write(raw_.conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = raw_.reader->ReadLine(Clock::now() + 10s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) return j;
    }
  }

 private:
  explicit Link(nodeclient::Raw raw) : raw_(std::move(raw)) {}
  nodeclient::Raw raw_;
  int id_ = 0;
};

// The first line a command prints, "" when it fails.
std::string FirstLine(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    if (std::fgets(b, sizeof b, f)) out = b;
    if (::pclose(f) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The desktop's accessibility bus, where a screen reader listens: the one the person's session
// names, else the one their session bus's launcher answers; "" when there is none.
std::string AccessibilityBus() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) return a;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return "";
  // ('unix:path=/run/user/1000/at-spi/bus_0,guid=…',)
  const std::string got = FirstLine(
      "gdbus call --session --timeout 5 --dest org.a11y.Bus --object-path /org/a11y/bus "
      "--method org.a11y.Bus.GetAddress 2>/dev/null");
  const size_t open = got.find('\''), close = got.rfind('\'');
  if (open == std::string::npos || close <= open + 1) return "";
  return got.substr(open + 1, close - open - 1);
}

// The person's sound server: the one their session names, else their PulseAudio (or PipeWire's
// PulseAudio) socket; "" when there is none.
std::string SoundServer() {
  if (const char* s = std::getenv("PULSE_SERVER"); s && *s) return s;
  std::vector<fs::path> where;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    where.push_back(fs::path(run) / "pulse" / "native");
  where.push_back(fs::path("/run/user") / std::to_string(::getuid()) / "pulse" / "native");
  for (const fs::path& p : where) {
    std::error_code ec;
    if (fs::is_socket(p, ec)) return "unix:" + p.string();
  }
  return "";
}

class Demo {
 public:
  // `bare`: the account signed in with its key and nothing in it (no people, Spaces, session,
  // draft, pages or health days), the floor the demo's start is measured against.
  explicit Demo(bool bare) : bare_(bare) {}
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
    if (!CatchStopSignals()) {
      std::fprintf(stderr, "demo: cannot catch the stop signals\n");
      return 1;
    }
    if (!Up(display)) {
      if (stop_sig_) {
        std::printf("\ndemo: %s: stopped during the start; removed %s\n", ::strsignal(stop_sig_),
                    shown_root_.c_str());
        return 0;
      }
      return 1;
    }
    Say();
    if (!bare_) PostToTheStream();
    const auto bo_writes = Clock::now() + 8s;
    bool bo_wrote = false;
    for (;;) {
      if (!bo_wrote && !bare_ && Clock::now() >= bo_writes) {
        BoWritesAgain();
        bo_wrote = true;
      }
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
  // A stop asked for while the start waits: the start gives up, and Run says so.
  bool Stopping() { return stop_sig_ != 0 || (stop_sig_ = StopAsked(0ms)) != 0; }

  bool Up(const std::string& display) {
    std::string tmpl = (fs::temp_directory_path() / "quivlets-demo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Fail("cannot make a temporary folder");
    root_ = shown_root_ = tmpl;
    for (const char* d : {"run", "config", "cache", "tmp", "keys"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::permissions(root_ / "keys", fs::perms::owner_all);
    if (sodium_init() < 0) return Fail("libsodium does not start");

    // The desktop's accessibility bus, asked of the person's own session before the private one.
    a11y_ = AccessibilityBus();
    auto bus = testing::SessionBus::Start();
    if (!bus) return Fail(bus.error().Text());
    bus_ = std::move(*bus);

    if (!Seed()) return false;
    if (Stopping()) return Fail("");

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
    // their language; a display without GPU compositing is theirs to say. A screen reader reads
    // the app on the desktop's accessibility bus, not on the private session bus.
    const char* xauth = std::getenv("XAUTHORITY");
    const char* home = std::getenv("HOME");
    if (xauth && *xauth) {
      env.push_back(std::string("XAUTHORITY=") + xauth);
    } else if (home && fs::exists(fs::path(home) / ".Xauthority")) {
      env.push_back("XAUTHORITY=" + (fs::path(home) / ".Xauthority").string());
    }
    if (!a11y_.empty()) env.push_back("AT_SPI_BUS_ADDRESS=" + a11y_);
    // The person's sound server, which the calls play and record on; without one they are silent.
    sound_ = SoundServer();
    if (sound_.empty()) StartSilentSound();
    if (!sound_.empty() || !silent_.empty())
      env.push_back("PULSE_SERVER=" + (sound_.empty() ? silent_ : sound_));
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
    std::ofstream(root_ / "hosts.txt") << testcloud::HostMapText(*cloud_);
    // Signing in again after "Sign out": the cloud's identity service and Google's provider, and the
    // desktop's opener as a browser that follows the sign-in address to the daemon's loopback page.
    const fs::path opener = root_ / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string() << "'\n"
                          << "case \"$1\" in\n  '" << cloud_->Url("oauth", true) << "'/*)\n"
                          << "    exec /usr/bin/curl -s -L --max-time 20 --cacert '"
                          << (root_ / "ca.pem").string() << "' -o '" << (root_ / "signin-page.html").string()
                          << "' \"$1\" ;;\nesac\n";
    fs::permissions(opener, kReadAndRun);
    denv.push_back("QUIVLETS_RIG_OPEN_BIN=" + opener.string());
    denv.push_back("QUIVLETS_NODE_FIREBASE_API_KEY=" + cloud_->config().identity_api_key);
    denv.push_back("QUIVLETS_NODE_GOOGLE_CLIENT_ID=" + cloud_->config().oauth_client_id);
    denv.push_back("QUIVLETS_NODE_GOOGLE_CLIENT_SECRET=" + cloud_->config().oauth_client_secret);
    if (!daemon_.Start(bin + "/quivlets-rader-testbuild",
                       {"--session-file",  (root_ / "secrets.json").string(),
                        "--rig-ca",        (root_ / "ca.pem").string(),
                        "--api-url",       cloud_->Url("api", true),
                        "--key-file",      (root_ / "keys" / "key.json").string(),
                        "--socket-url",    cloud_->Url("social", true),
                        "--rig-hosts",     (root_ / "hosts.txt").string(),
                        "--wb-tmux",       "/usr/bin/tmux",
                        "--wb-claude-bin", bin + "/wb-agent",
                        "--auth-emulator", cloud_->IdentityBase(true),
                        "--google-idp",    cloud_->Url("oauth", true)},
                       denv, root_ / "daemon.err"))
      return Fail("the daemon did not start");
    auto ready = json::parse(daemon_.ReadLine(60s), nullptr, false);
    if (Stopping()) return Fail("");
    if (!ready.is_object() || !ready.contains("socket"))
      return Fail("the daemon is not ready: " + Tail(root_ / "daemon.err"));
    socket_ = ready["socket"];

    // The key, brought over from the phone as a person's first start does, before the panel shows.
    if (!HandOffKey()) return false;
    if (Stopping()) return Fail("");
    if (!bare_) StartSession();

    auto aenv = env;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket_);
    aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root_ / "app.log").string());
    // The friend's phone is on this computer: the call's media stays on its loopback.
    aenv.push_back("QUIVLETS_RIG_CALL_IP=127.0.0.1");
    if (!app_.Start(app, {}, aenv, root_ / "app.err")) return Fail("the app did not start");
    WaitConnected();
    if (Stopping()) return Fail("");
    if (bare_) return true;
    SeedOverTheLink();
    AnswerCalls();
    display_ = display;
    watching_ = std::thread([this] { WatchForCodes(); });
    return true;
  }

  // The cloud with the demo account and everything it holds before the daemon starts.
  bool Seed() {
    // The cloud: an account whose droplet runs, its Companion the cloud's gateway over TLS.
    // The control API is the friend's phone's way to ring and answer, as its own service is.
    testcloud::Config config;
    config.control_api = true;
    auto cloud = testcloud::Cloud::Start(config);
    if (!cloud) return Fail(cloud.error().Text());
    cloud_ = std::move(*cloud);
    if (!KnownKeys().contains("amk")) return Fail("the known account's keys are not readable");
    testcloud::Account account;
    account.first_name = kName;
    account.droplet = {.active = true, .status = "running", .companion = cloud_->Url("companion", true)};
    account.id = KnownKey("atom");
    account.sign_public_key_b64 = base::Base64StdEncode(Unhex(KnownKey("sign_pub")));
    account.keyring = KnownKey("text");
    account.amk_generation = std::stoll(KnownKey("gen"));
    account.encryption_key_b64 = base::Base64StdEncode(Unhex(KnownKey("pub")));
    account.google_sub = kGoogleSub;
    account.email = kGoogleEmail;
    account.masked_email = "d**o@example.test";
    me_ = account.id;
    pub_ = account.encryption_key_b64;

    tables_ = testcloud::InstallDMRoutes(*cloud_);
    extras_ = testcloud::InstallDMRoutesMore(*cloud_, tables_);
    rooms_ = std::make_shared<testcloud::Rooms>(cloud_.get(), clock::Real());
    rooms_->Install();

    const std::string user = cloud_->state().AddAccount(std::move(account));
    const std::string token = cloud_->state().IssueSession(user);
    cloud_->Companion().DefaultScript(kReply);
    // The droplet takes Stream posts and keeps them.
    cloud_->Companion().Greeting({{"lane_rates", json::object()}, {"node_features", {"stream_post"}}});
    cloud_->Companion().On("config:stream_event", [](const json& f) -> testcloud::CompanionGateway::Script {
      return {{json{{"type", "config_ack"}, {"id", f.value("id", "")}}.dump()}};
    });
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    const std::string session =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", kName}}}}.dump();
    std::ofstream(root_ / "secrets.json") << json{{"session", base::Base64StdEncode(session)}}.dump();

    if (!bare_) {
      if (!SeedPeople() || !SeedSpaces()) return false;
      SeedMemoryAndHealth();
      SeedCodeFolder();
      StartFriendsPhone();
    }

    // The app's panel kept open where the person sees it: the tray it would sit under is on the
    // private bus, not on the person's panel.
    fs::create_directories(root_ / "config" / "Quivlets Node (test)");
    std::ofstream(root_ / "config" / "Quivlets Node (test)" / "panel-frame.json")
        << R"({"x":80,"y":80,"w":380,"h":560,"pinned":true,"detached":true})";
    return true;
  }

  // Three people, each a conversation sealed to the account's key and a photo.
  bool SeedPeople() {
    auto& pics = testcloud::PicturesOf(*cloud_);
    json friends = json::array();
    std::lock_guard<std::mutex> l(tables_->mu);
    tables_->keep_sends = true;
    int n = 0;
    for (const Person& p : kPeople) {
      // The friend who can be called holds the key their phone holds.
      std::string secret;
      if (&p == &kPeople[0]) {
        secret.assign(crypto_box_SECRETKEYBYTES, '\0');
        randombytes_buf(secret.data(), secret.size());
        friend_secret_ = secret;
      }
      auto peer = std::make_unique<testcloud::ScriptedPeer>(p.atom, secret);
      peer->Publish(*cloud_);
      const std::string photo = Slurp(fs::path(QUIV_SOURCE_DIR) / "testing" / "pictures" / p.photo);
      if (photo.empty()) return Fail(std::string("the photo ") + p.photo + " is not readable");
      const std::string host = testcloud::PictureHosts::kProfile[0];
      // The profile host is asked for its 512 px size whatever size the link names.
      pics.Put("https://" + host + "/a/" + p.name + "=s512-c", {photo, "image/jpeg"});
      json f = testcloud::FriendRow(p.atom, "accepted", false);
      f["avatar_image"] = "https://" + host + "/a/" + p.name + "=s96-c";
      f["nickname"] = p.name;
      friends.push_back(f);
      auto& rows = tables_->history[p.atom];
      const int count = static_cast<int>(p.lines.size());
      int unread = 0;
      std::string last_text, last_id;
      std::int64_t last_ms = 0;
      for (int i = 0; i < count; ++i) {
        const auto ago = std::chrono::seconds((3 - n) * 3600 + (count - i) * 120);
        const std::string id = std::to_string(5000 + n * 100 + i);
        const auto& [theirs, text] = p.lines[static_cast<size_t>(i)];
        json row = peer->Row(me_, pub_, text, id, Stamp(ago));
        if (!theirs) {
          // The account's own message: the same box, with the sender the account.
          row["sender_id"] = me_;
          row["recipient_id"] = p.atom;
          row["senderPublicKey"] = pub_;
          unread = 0;
        } else {
          ++unread;
        }
        rows.push_back(row);
        last_text = text;
        last_id = id;
        last_ms = MillisAgo(ago);
      }
      json conv = testcloud::ConversationRow(*peer, me_, pub_, p.name, unread, last_text, last_id, last_ms);
      conv["avatar_url"] = f["avatar_image"];
      tables_->conversations.push_back(std::move(conv));
      peers_.push_back(std::move(peer));
      ++n;
    }
    // Yesterday's call with Bo, answered, in the call history.
    cloud_->Social().SetCallHistory({{{"id", "3f1c9a52-7d4e-4b8a-9c61-2e5f0a7b8d90"},
                                      {"peerUserId", std::stoi(kPeople[0].atom)},
                                      {"initiatorId", me_},
                                      {"callType", "audio"},
                                      {"status", "ended"},
                                      {"startedAt", Stamp(std::chrono::seconds(86400))},
                                      {"answeredAt", Stamp(std::chrono::seconds(86395))},
                                      {"endedAt", Stamp(std::chrono::seconds(86400 - 260))}}},
                                    false);
    std::lock_guard<std::mutex> x(extras_->mu);
    extras_->friends = friends;
    return true;
  }

  // Two Spaces, their keys left for the account by a member, with messages under them.
  bool SeedSpaces() {
    for (const SpaceSpec& sp : kSpaces) {
      testcloud::RoomSpec spec;
      spec.id = sp.id;
      spec.name = sp.name;
      spec.owner = sp.members.front().first;
      spec.user = me_;
      for (const auto& [atom, name] : sp.members) spec.members.push_back({atom, name, "", ""});
      spec.last_ms = MillisAgo(std::chrono::seconds(600));
      if (!rooms_->Make(spec)) return Fail(std::string("the Space ") + sp.name + " was not made");
      if (std::string why = rooms_->Wrap(sp.id, sp.members.front().first, me_, 0); !why.empty())
        return Fail(std::string("the Space ") + sp.name + "'s key: " + why);
      int i = 0;
      for (const auto& [member, text] : sp.posts) {
        std::string why;
        const auto ago = std::chrono::seconds(1800 - i * 300);
        if (rooms_
                ->Posted({.room = sp.id,
                          .member = member,
                          .text = text,
                          .epoch = 3,
                          .message_id = std::to_string(6000 + std::stoi(sp.id) * 10 + i),
                          .timestamp = Stamp(ago)},
                         &why)
                .is_null())
          return Fail(std::string("a message of ") + sp.name + ": " + why);
        ++i;
      }
    }
    return true;
  }

  // The droplet's Memory pages and a week of the phone's health days.
  void SeedMemoryAndHealth() {
    const std::string key = Unhex(KnownKey("health"));
    const std::time_t now = std::time(nullptr);
    json records = json::array();
    for (int day = 0; day < 7; ++day) {
      const std::time_t at = now - static_cast<std::time_t>(day) * 86400;
      const double ms = static_cast<double>(at) * 1000;
      records.push_back(SealedHealth(
          "steps", {{"date", LocalDate(at)}, {"samples", {{{"v", 6200 + (day * 1370) % 5000}}}}}, key));
      records.push_back(SealedHealth(
          "heart_rate",
          {{"date", LocalDate(at)},
           {"samples", {{{"v", 58 + day}, {"ts", ms - 7200000}}, {{"v", 96 - day}, {"ts", ms - 3600000}}}}},
          key));
    }
    cloud_->state().With([&](testcloud::Data& d) {
      d.health_records = records;
      d.wiki_pages["entities/demo"] = {
          "# Demo\n## Likes\n- long walks on Saturdays\n- tea, no sugar\n## Plans\n- hike with Bo at nine\n",
          "active", 2};
      d.wiki_pages["entities/bo"] = {"# Bo\n- a friend from the hiking club\n- brings the trail maps\n",
                                     "active", 1};
      d.wiki_pages["entities/book-club"] = {
          "# Book club\n- meets on Thursdays at seven\n- next: The Left Hand of Darkness\n", "active", 1};
    });
  }

  // A folder shared for code, a repository with one commit, as a person shares one from the
  // chooser (the daemon reads its grants file at its start).
  void SeedCodeFolder() {
    code_ = root_ / "code" / "demo";
    fs::create_directories(code_);
    std::ofstream(code_ / "README.md") << "# demo\nA folder the Workbench's session runs in.\n";
    std::ofstream(code_ / "hello.py") << "print('hello from the demo')\n";
    const std::string git = "cd '" + code_.string() + "' && HOME='" + root_.string() +
                            "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=Demo -c user.email=demo@example.org "
                            "-c init.defaultBranch=main ";
    [[maybe_unused]] int rc =
        std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm 'first commit'").c_str());
    const fs::path cfg = root_ / "config" / "quivlets-node";
    fs::create_directories(cfg);
    fs::permissions(cfg, fs::perms::owner_all);
    const std::string real = fs::canonical(code_).string();
    json grants = {{"version", 1},
                   {"grants",
                    {{{"id", "g-demo"},
                      {"path", real},
                      {"realpath", real},
                      {"mode", "read_write"},
                      {"search", false},
                      {"repo", true},
                      {"added_at", Stamp(std::chrono::seconds(86400))}}}}};
    std::ofstream(cfg / "hands-grants.json") << grants.dump(2) << "\n";
    fs::permissions(cfg / "hands-grants.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The phone's side of the key's hand-off: it reads the code the daemon made, seals the known
  // key to it and deposits it; the daemon then holds the key unlocked.
  bool HandOffKey() {
    auto face = Link::Open(socket_, "face");
    if (!face) return Fail("cannot reach the daemon's socket");
    json open = face->Call(nodeapi::method::KeyHandoffOpen::kName, {{"label", "Demo"}});
    if (!open.contains("result")) return Fail("the key's hand-off did not open: " + open.dump());
    auto scan = testcloud::Phone::Read(open["result"].value("qr", ""));
    if (!scan) return Fail("the phone cannot read the hand-off's code: " + scan.error().Text());
    testcloud::Phone phone(cloud_->state());
    if (!phone.DepositKeyOnly(
            *scan,
            testcloud::Phone::Seal(testcloud::Phone::KeyEnvelope(Unhex(KnownKey("amk"))), scan->public_key)))
      return Fail("the phone could not leave the key");
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !Stopping()) {
      json k = face->Call(nodeapi::method::KeyState::kName);
      key_ = k.contains("result") ? k["result"]["key"].value("state", "") : "";
      if (key_ == "unlocked") return true;
      StopAsked(50ms) ? void(stop_sig_ = SIGINT) : void();
    }
    if (Stopping()) return Fail("");
    return Fail("the key did not unlock (" + key_ + "): " + Tail(root_ / "daemon.err"));
  }

  // A session of the stand-in coding agent in the shared folder.
  void StartSession() {
    auto face = Link::Open(socket_, "face");
    if (!face) return;
    json made = face->Call(nodeapi::method::WbSessionNew::kName,
                           {{"kind", "claude"}, {"cwd", fs::canonical(code_).string()}, {"name", "demo"}});
    if (made.contains("result")) {
      session_ = made["result"]["session"].value("name", "demo");
      // The agent's session starts as a person's does when they type into it: its start hook then
      // tells the daemon it is up, and the Workbench watches it.
      const std::string sid = made["result"]["session"].value("sid", "");
      json attached =
          face->Call(nodeapi::method::WbAttach::kName, {{"sid", sid}, {"cols", 120}, {"rows", 40}});
      if (attached.contains("result")) {
        const std::string attach = attached["result"].value("attach_id", "");
        face->Call(nodeapi::method::WbInput::kName,
                   {{"attach_id", attach}, {"text", "hook-start"}, {"submit", true}});
        face->Call(nodeapi::method::WbDetach::kName, {{"attach_id", attach}});
      }
    } else {
      session_why_ =
          made.is_null() ? "the daemon did not answer" : made.value("error", json::object()).dump();
    }
  }

  // What comes over the Companion's link once it is up: a draft of the Companion's, waiting.
  void SeedOverTheLink() {
    cloud_->Companion().Send(
        R"({"type":"wa_draft","data":{"draft_id":"demo-wa-1","contact_name":"Bo","display_identity":"+44 7700 900123","contact_jid":"447700900123@s.whatsapp.net","message":"See you at the trailhead at nine!","status":"pending_approval"}})");
  }

  // A thought in the Stream, once the Companion says it takes posts (after the start: the person
  // sees it when they open the Stream).
  void PostToTheStream() {
    if (auto face = Link::Open(socket_, "face")) {
      for (int i = 0; i < 50 && !Stopping(); ++i) {
        json st = face->Call(nodeapi::method::StatusGet::kName);
        if (st.contains("result") && st["result"].contains("droplet") &&
            st["result"]["droplet"].value("stream_post", false))
          break;
        StopAsked(200ms) ? void(stop_sig_ = SIGINT) : void();
      }
      face->Call(nodeapi::method::StreamPost::kName,
                 {{"text", "A walk by the river before breakfast."}, {"via", "typed"}});
    }
  }

  // A message from Bo while the person looks: pushed over the social socket and kept in the
  // conversation's history, as the service keeps it.
  void BoWritesAgain() {
    const std::string text = "Can you bring water for the hike?", id = "5099", at = Stamp(0s);
    {
      std::lock_guard<std::mutex> l(tables_->mu);
      tables_->history[kPeople[0].atom].push_back(peers_[0]->Row(me_, pub_, text, id, at));
    }
    cloud_->Social().Push(peers_[0]->Pulse(me_, pub_, text, id, at));
  }

  // The demo's phone: it looks at the screen as a phone's camera does and answers each code the app
  // shows a few seconds after it appears: the key's hand-off with the account's key, "add this
  // computer" with a new session and the key. A code it cannot read is said once.
  void WatchForCodes() {
    testing::QrCamera camera;
    if (!camera.Ready()) return;
    std::map<std::string, Clock::time_point> seen;  // a code's text -> when it first showed
    std::set<std::string> done;
    while (!stop_phone_) {
      std::this_thread::sleep_for(700ms);
      // Whoever signs in with Google here is the demo person.
      cloud_->state().With([](testcloud::Data& d) {
        d.next_google = {};
        d.next_google.sub = kGoogleSub;
        d.next_google.email = kGoogleEmail;
        d.next_google.name = kName;
        d.next_google.given_name = kName;
        d.next_google.family_name = "";
      });
      auto shot = testing::Shot::Take(display_);
      if (!shot) continue;
      for (const std::string& text : camera.Read(*shot)) {
        if (done.count(text) || !(text.starts_with("ZVK-HANDOFF.") || text.starts_with("ZVK-ADD."))) continue;
        auto [at, fresh] = seen.emplace(text, Clock::now());
        if (fresh || Clock::now() - at->second < 3s) continue;
        done.insert(text);
        Answer(text);
      }
    }
  }
  void Answer(const std::string& text) {
    auto scan = testcloud::Phone::Read(text);
    if (!scan) {
      std::printf("demo: the phone cannot read the code on the screen (%s); press \"Show a new code\"\n",
                  scan.error().Text().c_str());
      return;
    }
    testcloud::Phone phone(cloud_->state());
    const std::string key =
        testcloud::Phone::Seal(testcloud::Phone::KeyEnvelope(Unhex(KnownKey("amk"))), scan->public_key);
    bool ok = false;
    if (scan->head == "ZVK-HANDOFF") {
      ok = phone.DepositKeyOnly(*scan, key);
    } else {
      const std::string token = cloud_->state().IssueSession(me_);
      ok = phone.ApproveAdd(
          *scan,
          testcloud::Phone::Seal(testcloud::Phone::SessionText(token, json(me_).dump()), scan->public_key),
          key);
    }
    std::printf("demo: the phone %s the code on the screen (%s)\n", ok ? "approved" : "could not approve",
                scan->head == "ZVK-HANDOFF" ? "the account key" : "this computer added");
  }

  // Without the person's sound server a call would end for want of a microphone and speaker: a
  // private PulseAudio with one null sink (its monitor the microphone) lets it connect, silent.
  void StartSilentSound() {
    const fs::path dir = root_ / "pulse";
    fs::create_directories(dir / "run");
    const std::vector<std::string> penv = {"HOME=" + dir.string(),
                                           "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                           "XDG_CONFIG_HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    if (!fs::exists("/usr/bin/pulseaudio") ||
        !pulse_.Start(
            "/usr/bin/pulseaudio",
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--enable-memfd=no", "--use-pid-file=no",
             "--load=module-native-protocol-unix socket=" + (dir / "native").string() + " auth-anonymous=1",
             "--load=module-null-sink sink_name=silence rate=48000 channels=1"},
            penv, dir / "pulse.log"))
      return;
    auto env = penv;
    env.push_back("PULSE_SERVER=unix:" + (dir / "native").string());
    for (int i = 0; i < 50; ++i) {
      testkit::Proc p;
      if (p.Start("/usr/bin/pactl", {"set-default-sink", "silence"}, env, dir / "pactl.log") &&
          p.Wait(5s) == 0) {
        testkit::Proc q;
        if (q.Start("/usr/bin/pactl", {"set-default-source", "silence.monitor"}, env, dir / "pactl.log"))
          q.Wait(5s);
        silent_ = "unix:" + (dir / "native").string();
        return;
      }
      ::usleep(100000);
    }
  }

  // The friend's phone (the call phone, on GStreamer), which answers every call placed to them
  // and plays its tone, and hangs up when the person does.
  // Its phone starts while the rest does (GStreamer takes a moment to load).
  void StartFriendsPhone() {
    std::string hex;
    for (unsigned char c : friend_secret_) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    phone_ = std::make_shared<callpeer::CallPhone>(std::vector<std::string>{
        "--control", cloud_->Url("control"), "--atom", kPeople[0].atom, "--device", "phone-7", "--laptop",
        me_, "--laptop-pub", pub_, "--hz", "660", "--key", hex, "--name", kPeople[0].name});
  }
  // Once it is ready, it answers.
  void AnswerCalls() {
    if (!phone_) return;
    auto phone = phone_;
    json ready = phone->Ready();
    if (!ready.value("ok", false)) {
      call_why_ = ready.value("error", ready.dump());
      return;
    }
    phone_ok_ = true;
    answering_ = std::thread([this, phone] {
      while (!stop_phone_) {
        if (!phone->Call({{"cmd", "expect"}}).value("ok", false)) return;
        bool answered = false;
        while (!stop_phone_ && !answered)
          answered = phone->Call({{"cmd", "answer"}, {"timeout_ms", 500}}).value("ok", false);
        while (!stop_phone_ && answered &&
               !phone->Call({{"cmd", "wait"}, {"for", "ended"}, {"timeout_ms", 500}}).value("ok", false)) {
        }
      }
    });
  }

  // Until the daemon counts the app's panel and has reached the Companion (or a minute passed:
  // the demo goes on all the same, and says what it saw).
  void WaitConnected() {
    auto cli = Link::Open(socket_, "cli");
    if (!cli) {
      droplet_ = "unknown (the socket did not answer)";
      return;
    }
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      // Run's loop says why it stops.
      if (!Running(app_) || Stopping()) return;
      json j = cli->Call(nodeapi::method::StatusGet::kName);
      if (j.is_null()) return;
      const json r = j.value("result", json::object());
      droplet_ = r.contains("droplet") ? r["droplet"].value("state", "?") : "?";
      panel_ = r.contains("presence") && r["presence"].value("panel_visible", false);
      if (droplet_ == "connected" && panel_) return;
      if ((stop_sig_ = StopAsked(200ms)) != 0) return;
    }
  }

  void SayWhatItMade() const {
    std::string people, spaces;
    for (const Person& p : kPeople) people += std::string(people.empty() ? "" : ", ") + p.name;
    for (const SpaceSpec& s : kSpaces) {
      spaces += std::string(spaces.empty() ? "" : "; ") + s.name + " (with ";
      for (size_t i = 0; i < s.members.size(); ++i)
        spaces += std::string(i ? " and " : "") + s.members[i].second;
      spaces += ")";
    }
    std::printf("  people          %s, each with a photo and messages (Bo writes again a few seconds in)\n",
                people.c_str());
    std::printf("  spaces          %s\n", spaces.c_str());
    std::printf(
        "  companion       a WhatsApp draft to Bo, three Memory pages, a week of health days, a Stream "
        "post\n");
    if (!session_.empty()) {
      const fs::path quivlets = fs::path(QUIV_BIN_DIR) / "quivlets";
      std::printf(
          "  workbench       session \"%s\" (the stand-in coding agent) in %s; join it in a terminal:\n"
          "                  HOME=%s XDG_RUNTIME_DIR=%s %s attach %s\n",
          session_.c_str(), code_.c_str(), root_.c_str(), (root_ / "run").c_str(),
          fs::exists(quivlets) ? quivlets.c_str() : "quivlets", session_.c_str());
    } else {
      std::printf("  workbench       no session: %s\n", session_why_.c_str());
    }
    if (phone_ok_)
      std::printf(
          "  calls           call %s from their conversation: their phone answers and plays a tone;\n"
          "                  yesterday's call with them is in the history\n",
          kPeople[0].name);
    else
      std::printf("  calls           %s's phone did not start (%s): calls ring unanswered\n", kPeople[0].name,
                  call_why_.c_str());
    if (sound_.empty())
      std::printf(
          "  sound           no sound server on this desktop (PULSE_SERVER, or a PulseAudio or PipeWire\n"
          "                  socket): calls connect but are silent\n");
    else
      std::printf("  sound           %s\n", sound_.c_str());
    if (testing::QrCamera().Ready())
      std::printf(
          "  signing in      after Sign out, \"Continue with Google\" signs in as %s; the demo's phone\n"
          "                  reads each code the app shows and approves it a few seconds later\n",
          kGoogleEmail);
    else
      std::printf(
          "  signing in      libzbar.so.0 is not installed: the demo's phone cannot read the app's codes\n");
  }

  void Say() const {
    std::printf(
        "demo: the face of Quivlets Node, with a demo account (\"%s\") on a test cloud of this computer\n"
        "  test cloud      %s (the Companion answers every message)\n"
        "  daemon          test build, signed in, key %s, pid %d, socket %s\n"
        "  app             test build on display %s, pid %d; panel %s, Companion %s\n"
        "  desktop host    pid %d, on a private session bus\n",
        kName, cloud_->Url("api", true).c_str(), key_.c_str(), daemon_.pid, socket_.c_str(),
        std::getenv("DISPLAY"), app_.pid, panel_ ? "shown" : "not shown yet", droplet_.c_str(), host_.pid);
    if (bare_)
      std::printf(
          "  bare            nothing in the account: no people, Spaces, session, draft, pages or health\n");
    if (!bare_) SayWhatItMade();
    if (a11y_.empty())
      std::printf(
          "  accessibility   no accessibility bus on this desktop: a screen reader cannot read the app\n");
    else
      std::printf("  accessibility   the desktop's bus %s (a screen reader reads the app)\n", a11y_.c_str());
    std::printf(
        "  folders         %s (home, config, cache, runtime and the app's; logs: app.log, app.err, "
        "daemon.err)\n",
        shown_root_.c_str());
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
    stop_phone_ = true;
    if (answering_.joinable()) answering_.join();
    if (watching_.joinable()) watching_.join();
    phone_.reset();
    End(app_);
    End(daemon_);
    End(host_);
    End(pulse_);
    bus_.reset();
    rooms_.reset();
    cloud_.reset();
    if (!root_.empty()) {
      // The sessions' tmux servers outlive the daemon that started them; they end with their folder.
      KillTmux();
      std::error_code ec;
      // A helper of the session (the keyring's daemon) may still be taking its own files away.
      for (int i = 0; i < 100 && (fs::remove_all(root_, ec), ec); ++i) ::usleep(20000);
      root_.clear();
    }
  }

  // Every tmux server whose socket lies under the root.
  void KillTmux() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_socket(ec)) continue;
      const std::string s = it->path().string();
      if (s.find("tmux") == std::string::npos && s.find("wb") == std::string::npos) continue;
      const std::string cmd = "/usr/bin/tmux -S '" + s + "' kill-server >/dev/null 2>&1";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }

  bool Fail(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "demo: %s\n", why.c_str());
    Down();
    return false;
  }

  fs::path root_, code_;
  std::string shown_root_;
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<testcloud::DMTables> tables_;
  std::shared_ptr<testcloud::DMExtras> extras_;
  std::shared_ptr<testcloud::Rooms> rooms_;
  std::vector<std::unique_ptr<testcloud::ScriptedPeer>> peers_;
  std::string me_, pub_;
  std::string friend_secret_;
  std::string sound_;
  bool phone_ok_ = false;
  std::string call_why_;
  std::atomic<bool> stop_phone_{false};
  std::shared_ptr<callpeer::CallPhone> phone_;
  std::thread answering_, watching_;
  std::string display_;
  testkit::Proc host_, daemon_, app_, pulse_;
  std::string silent_;  // the private silent sound server, when the person has none
  std::string socket_;
  std::string a11y_;
  std::string key_ = "none";
  std::string session_, session_why_ = "not started";
  std::string droplet_ = "not reached yet";
  bool panel_ = false;
  bool verified_refused_ = false;
  int stop_sig_ = 0;  // a stop asked for while the start was waited for
  const bool bare_;
};

}  // namespace
}  // namespace quiv::demo

int main(int argc, char** argv) {
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "Usage: %s [--bare]\nShows the app's face on $DISPLAY with a demo account on a test cloud; Ctrl-C "
          "ends it.\n  --bare  the account signed in with its key and nothing in it (the benchmark's "
          "floor)\n",
          argv[0]);
      return 0;
    }
    if (a == "--bare") {
      bare = true;
      continue;
    }
    std::fprintf(stderr, "demo: unknown argument \"%s\" (see --help)\n", a.c_str());
    return 2;
  }
  // Written line by line so that `make demo | tee` shows each line as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quiv::demo::Demo demo(bare);
  return demo.Run();
}
