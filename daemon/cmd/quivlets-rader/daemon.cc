#include "daemon.h"

#include <signal.h>
#include <unistd.h>
#include <filesystem>
#include <functional>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contract_catalogue.h"
#include "discovery.h"
#include "filestore.h"
#include "flags.h"
#include "internal/apivell/apivell.h"
#include "internal/audio/capture.h"
#include "internal/audio/player.h"
#include "internal/avatars/photo.h"
#include "internal/base/files.h"
#include "internal/buildid/buildid.h"
#include "internal/childbox/childbox.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/linkproxy.h"
#include "internal/core/node.h"
#include "internal/egress/egress.h"
#include "internal/families/calls/setup.h"
#include "internal/families/companion/setup.h"
#include "internal/families/consent/setup.h"
#include "internal/families/desk/setup.h"
#include "internal/families/devices/setup.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/dm/setup.h"
#include "internal/families/hands/setup.h"
#include "internal/families/health/setup.h"
#include "internal/families/key/key_doors.h"
#include "internal/families/key/setup.h"
#include "internal/families/kit.h"
#include "internal/families/memory/memory_family.h"
#include "internal/families/memory/setup.h"
#include "internal/families/pictures/pictures_family.h"
#include "internal/families/pictures/setup.h"
#include "internal/families/restproxy/setup.h"
#include "internal/families/signin/setup.h"
#include "internal/families/signin/signin_doors.h"
#include "internal/families/stream/setup.h"
#include "internal/families/voice/setup.h"
#include "internal/families/watch/setup.h"
#include "internal/families/workbench/setup.h"
#include "internal/handoff/handoff.h"
#include "internal/handoff/rest.h"
#include "internal/hands/acthand/run.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/writehands/writehands.h"
#include "internal/keys/holder.h"
#include "internal/keystore/choose.h"
#include "internal/logring/output.h"
#include "internal/logring/ring.h"
#include "internal/paths/paths.h"
#include "internal/peerwall/peerwall.h"
#include "internal/peerwall/rpc_verifier.h"
#include "internal/power/power.h"
#include "internal/sttchild/sttchild.h"
#include "internal/wake/wake.h"
#include "sdnotify.h"
#include "sttmodels/table.h"
#ifdef QUIV_TESTBUILD
#include "internal/avatars/test_hosts.h"
#include "internal/media/test_hosts.h"
#include "internal/pictures/test_hosts.h"
#endif
#include "internal/rpc/endpoint.h"
#include "internal/rpc/keeper.h"
#include "internal/rpc/server.h"
#include "internal/secrets/latch.h"
#include "internal/secrets/secrets.h"
#include "internal/session/memory.h"
#include "internal/session/watcher.h"
#include "internal/socketlink/link.h"
#include "internal/store/store.h"
#include "rest.h"

namespace quiv::rader {

namespace {

// The test build's screen reading: the last screen event the Node passed on.
class ScreenFollower : public core::Module {
 public:
  void ScreenLocked() override { locked = true; }
  void ScreenUnlocked() override { locked = false; }
  std::atomic<bool> locked{false};
};

// Only this file is compiled apart for the test build, so only here may the test doors open.
#ifdef QUIV_TESTBUILD
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

constexpr const char* kPrefix = "quivlets-rader: ";

// Test builds only: one more executable path the peer wall accepts as the shell.
constexpr const char* kTestShellPathEnv = "QUIVLETS_RIG_SHELL_PATH";

// The account REST API endpoint: a setting of the deployment, given to the build; empty when the
// build has no Quivlets service set up.
#ifdef QUIV_API_URL
constexpr const char* kApiUrl = QUIV_API_URL;
#else
constexpr const char* kApiUrl = "";
#endif

// The identity service and Google sign-in settings of this deployment (empty: not set up).
#ifndef QUIV_IDENTITY_URL
#define QUIV_IDENTITY_URL ""
#define QUIV_FIREBASE_KEY ""
#define QUIV_GOOGLE_CLIENT_ID ""
#define QUIV_GOOGLE_CLIENT_SECRET ""
#endif

// Test builds only: the program the sign-in opener runs instead of xdg-open.
constexpr const char* kTestOpenBinEnv = "QUIVLETS_RIG_OPEN_BIN";

void Say(const std::string& text) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int Fatal(const std::string& text, int code = kExitFailed) {
  Say(kPrefix + text);
  return code;
}

// One line on standard output, flushed at once: whoever started the daemon may be waiting for it.
void Stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The ready line, {"ok":true,"socket":...,"build":...}: the socket path in JSON string escaping so
// that a path with unusual bytes still gives a line any JSON reader takes.
std::string ReadyLine(const std::string& socket, const std::string& build) {
  auto quote = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "{\"ok\":true,\"socket\":" + quote(socket) + ",\"build\":" + quote(build) + "}\n";
}

std::vector<std::string> Strings(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> out;
  for (const auto& [k, v] : kv) {
    out.push_back(k);
    out.push_back(v);
  }
  return out;
}

// A write to a pipe or socket whose reader is gone fails with EPIPE instead of ending the daemon. A
// handler rather than SIG_IGN, so that the programs the daemon starts begin with the default.
void BrokenPipe(int) {}

// How start-up failed: the line said on standard error, and the exit code.
struct ExitCode {
  int code = kExitFailed;
};

tl::unexpected<base::Error> Failed(std::string text, int code = kExitFailed) {
  return tl::unexpected<base::Error>(base::Error::WithPayload(std::move(text), ExitCode{code}));
}

// The daemon between its start and its stop. Start-up is a row of named steps in one written order;
// each step pushes what undoes it on one stop stack, which the stop runs from the last pushed back.
class Daemon {
 public:
  Daemon(const Flags& flags, std::string build, Notifier notifier)
      : flags_(flags), build_(std::move(build)), notifier_(std::move(notifier)) {}

  base::Status Start() {
    using Step = base::Status (Daemon::*)();
    static constexpr Step kSteps[] = {&Daemon::Folders,  &Daemon::Logging, &Daemon::Listen, &Daemon::Settings,
                                      &Daemon::MakeNode, &Daemon::Session, &Daemon::Server, &Daemon::Families,
                                      &Daemon::Serve,    &Daemon::Restore, &Daemon::Power};
    for (Step step : kSteps)
      if (auto st = (this->*step)(); !st) return st;
    log_->Info("main", "ready", "socket", dirs_.socket);
    Stdout(ReadyLine(dirs_.socket, build_));
    // After the ready line: the unit's start returns only once the socket answers.
    notifier_.Send("READY=1\nSTATUS=serving on " + dirs_.socket);
    return {};
  }

  // The first SIGINT or SIGTERM (one that came during start-up is already waiting).
  void WaitForStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
  }

  void Stop() {
    notifier_.Send("STOPPING=1");
    log_->Info("main", "stopping");
    while (!stops_.empty()) {
      stopped_.push_back(std::move(stops_.back()));
      stops_.pop_back();
      stopped_.back()();
    }
  }

 private:
  void OnStop(std::function<void()> stop) { stops_.push_back(std::move(stop)); }

  base::Status Folders() {
    paths::Env env = paths::FromEnv();
    env.socket_dir = flags_.Test("socket-dir");
    env.token_file = flags_.Test("token-file");
    env.config_dir = flags_.Test("config-dir");
    auto resolved = paths::Resolve(env);
    if (!resolved) return Failed(resolved.error().Text());
    dirs_ = *resolved;
    return {};
  }

  // The one executor of the daemon's background work, the clock whose timers fire on it, and the
  // logger.
  base::Status Logging() {
    clock::PoolOptions pool;
    // A test's short idle time for the workers, so that a test sees a burst's workers leave within
    // seconds rather than the minute a quiet daemon waits.
    if (const std::string ms = flags_.Test("rig-pool-idle-ms"); !ms.empty()) {
      long long v = 0;
      auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
      if (ec != std::errc() || end != ms.data() + ms.size() || v < 1 || v > 600000)
        return Failed("--rig-pool-idle-ms: a whole number of milliseconds from 1 to 600000");
      pool.idle_exit = std::chrono::milliseconds(v);
    }
    executor_ = std::make_shared<clock::PoolExecutor>(pool);
    real_clock_ = std::make_shared<clock::RealClock>(executor_);
    clk_ = real_clock_;
    // Standard error that nobody reads costs log lines, never serving.
    log_out_ = logring::StderrOutput(clk_);
    log_ = std::make_shared<logring::RingLogger>(clk_, log_out_->AsWriter());
    log_->SetMinLevel("info");
    log_->SetMinLevel(flags_.log_level);
    log_->Info("main", "starting", "version", buildid::kVersion, "build", build_, "label", buildid::kLabel);
    for (const auto& [name, value] : flags_.test) {
      static const std::set<std::string> wired = {"socket-dir",
                                                  "token-file",
                                                  "config-dir",
                                                  "session-file",
                                                  "droplet-url",
                                                  "api-url",
                                                  "wb-tmux",
                                                  "wb-claude-bin",
                                                  "key-file",
                                                  "auth-emulator",
                                                  "google-idp",
                                                  "rig-ca",
                                                  "rig-hosts",
                                                  "socket-url",
                                                  "companion-url",
                                                  "rig-chrome",
                                                  "rig-browser-resolve",
                                                  "models-url",
                                                  "fake-mic",
                                                  "rig-idle",
                                                  "rig-livekit",
                                                  "wb-relay-url",
                                                  "wake-dir",
                                                  "rig-pool-idle-ms",
                                                  "rig-shell-breaker-ms"};
      if (!wired.count(name)) log_->Warn("main", "test flag has no effect in this build yet", "flag", name);
    }
    // Last, with every part that posts stopped and everything its tasks use still alive: no timer fires
    // any more, and the tasks under way finish before their objects go.
    // The keyring's calls first: one that waits on a keyring that never answers would hold the drain.
    keyring_latch_ = secrets::Latch::New();
    OnStop([this] {
      keyring_latch_->Close();
      real_clock_->Stop();
      executor_->Drain();
      // Nothing runs any more: the Node lets go of its families, which hold it in turn.
      if (node_) node_->ReleaseModules();
      log_out_->Flush(std::chrono::seconds(1));
    });
    return {};
  }

  // The single-instance lock, the token and the socket.
  base::Status Listen() {
    auto listened = rpc::Listen(rpc::SocketPaths{dirs_.socket_dir, dirs_.socket, dirs_.token, dirs_.lock});
    if (!listened) {
      if (listened.error().Is(rpc::kErrSocketGone))
        return Failed(
            fmt::format("already running for this user, but its socket is gone; it will be restored "
                        "within {} s",
                        rpc::kSocketBackWithin.count()),
            kExitRunning);
      if (listened.error().Is(rpc::kErrAlreadyRunning))
        return Failed("already running for this user", kExitRunning);
      return Failed(listened.error().Text());
    }
    // From here on every way out closes the endpoint last (its destructor), removing its three files.
    endpoint_ = std::move(*listened);
    OnStop([this] { endpoint_.Close(); });
    return {};
  }

  base::Status Settings() {
    auto opened = store::Store::Open(dirs_.config_dir, [clk = clk_] { return clk->Now(); });
    if (!opened) {
      if (opened.error().Is(store::kErrNewerBuild))
        return Failed(
            fmt::format(
                "your settings were saved by a newer Quivlets Node. Update this one, or move {} aside.",
                paths::Join({dirs_.config_dir, store::kFileName})),
            kExitNewerSettings);
      return Failed(opened.error().Text());
    }
    settings_ = std::shared_ptr<store::Store>(std::move(*opened));
    settings_->CleanStale();
    if (!settings_->SetAsideAs().empty())
      log_->Warn("main", "the settings file could not be read; it was set aside and the defaults apply",
                 "file", settings_->SetAsideAs());
    log_->AddSecret(endpoint_.Token());
    return {};
  }

  // The Node, with the presence controller's view of the links, its picture cache (switched off in
  // this release: start-up only removes one an earlier build left), the file opener and this laptop's
  // device id.
  base::Status MakeNode() {
    core::Options opts;
    opts.clock = clk_;
    opts.executor = executor_;
    opts.store = settings_;
    opts.log = log_;
    opts.socket_path = dirs_.socket;
    opts.droplet_override = flags_.Test("droplet-url");
    opts.build = build_;
    if (kTestBuild) opts.build_tags = {"simrig"};
    links_ = std::make_shared<core::LinkProxy>(executor_);
    opts.links = links_;
    node_ = core::Node::New(opts);
    weak_node_ = node_;
    if (!dirs_.cache_dir.empty()) {
      std::error_code abs_err;
      auto pictures_dir = std::filesystem::absolute(paths::Join({dirs_.cache_dir, "pictures"}), abs_err);
      if (!abs_err)
        picture_cache_ =
            families::EnablePictureCache(node_, pictures_dir.lexically_normal().string(), false, log_);
    }
    // The file opener: the desktop's opener, run by argv. A test build's stand-in for xdg-open opens
    // files too, and shows folders itself, so that no test reaches the desktop's file manager.
    std::string stand_in;
    acthand::ArgvOpener::ShowItems show;
    if (auto bin = GetEnv(kTestOpenBinEnv); kTestBuild && bin && !bin->empty()) {
      stand_in = *bin;
      show = [](const base::Context&, const std::string&) {
        return base::Status(base::Fail("no file manager"));
      };
    }
    opener_ = std::make_shared<acthand::ArgvOpener>(std::make_shared<acthand::ExecRunner>(nullptr, clk_),
                                                    stand_in, std::move(show));
    // This laptop's device id, made on first use by the settings store.
    if (auto id = settings_->DeviceID()) {
      node_->SetDeviceID(*id);
    } else {
      log_->Warn("keys", "the device id could not be read", "err", id.error());
    }
    return {};
  }

  // The session's parts: the secret store, the test build's trust and hosts, the cloud REST client,
  // the session memory and its watcher, the sign-in service, the account key's store and holder, and
  // the hand-off service over them.
  base::Status Session() {
    // A test build never touches the user's keyring: it keeps secrets in --session-file, or has none.
    std::shared_ptr<secrets::Store> secret_store;
    if (kTestBuild) {
      std::string file = flags_.Test("session-file");
      if (!file.empty())
        secret_store = std::make_shared<FileStore>(file);
      else
        secret_store = std::make_shared<secrets::Unavailable>();
    } else {
      secret_store = secrets::OS(buildid::KeychainService, {executor_, clk_, keyring_latch_});
    }

    // The test CA, trusted alone from here on, so that the test build's calls go over verified TLS.
    if (kTestBuild && !flags_.Test("rig-ca").empty()) {
      auto read = base::ReadFile(flags_.Test("rig-ca"));
      if (!read) return Failed("--rig-ca: " + read.error().Text());
      if (auto st = egress::SetReplacementRoots(*read); !st) return Failed("--rig-ca: " + st.error().Text());
    }

    // The test hosts: names that links must carry exactly (https, no port) dialled at loopback ports,
    // with TLS still checking the name against the test CA.
    if (kTestBuild && !flags_.Test("rig-hosts").empty()) {
      auto read = base::ReadFile(flags_.Test("rig-hosts"));
      if (!read) return Failed("--rig-hosts: " + read.error().Text());
      auto map = egress::ParseHostMap(*read);
      if (!map) return Failed("--rig-hosts: " + map.error().Text());
      egress::SetHostMap(std::move(*map));
    }

    // The cloud REST client on the REST API endpoint (a test build may point it at a test cloud).
    api_url_ = kApiUrl;
    apivell::Options api_opts;
    api_opts.add_secret = [log = log_](std::string_view s) { log->AddSecret(s); };
    api_opts.executor = executor_;
    if (kTestBuild && !flags_.Test("api-url").empty()) {
      api_url_ = flags_.Test("api-url");
      if (api_url_.rfind("http://127.0.0.1:", 0) == 0) api_opts.trusted_test_origin = api_url_;
    }
    api_ = std::make_shared<apivell::Client>(api_url_, egress::Client(std::chrono::seconds(15)), api_opts);
    // Said once at every start, so a log shows which service this daemon signs in to.
    if (api_url_.empty())
      log_->Warn("main", "this build has no Quivlets service set up; signing in is not possible");
    else
      log_->Info("main", "Quivlets service", "url", api_url_);
    std::shared_ptr<session::Api> rest = std::make_shared<ApivellRest>(api_);

    // The session memory and its watcher.
    secrets_ = secret_store;
    memory_ = session::Memory::New(rest, clk_, secret_store, executor_);
    std::weak_ptr<core::Node> weak_node = weak_node_;
    memory_->OnExpired([weak_node](std::uint64_t gen) {
      if (auto n = weak_node.lock()) n->SessionExpired(gen);
    });
    watcher_ = session::Watcher::New(
        memory_, clk_, rest,
        [weak_node](std::uint64_t gen) {
          if (auto n = weak_node.lock()) n->SessionEnded(gen);
        },
        [log = log_](const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
          auto texts = Strings(kv);
          log->LogKV("info", "session", msg, texts);
        },
        executor_);

    // The sign-in service, with the Node as its sink; its door is the sign-in family.
    auth::Config auth_cfg;
    auth_cfg.api = api_;
    auth_cfg.sess = memory_;
    auth_cfg.sink = std::make_shared<families::NodeSink>(weak_node);
    auth_cfg.log = log_;
    // The sign-in window runs on the Node's simulated clock, which the test rig can move.
    auth_cfg.clock = kTestBuild ? node_->SimClock() : clk_;
    auth_cfg.firebase.base = QUIV_IDENTITY_URL;
    auth_cfg.firebase.key = EnvOr("QUIVLETS_NODE_FIREBASE_API_KEY", QUIV_FIREBASE_KEY, GetEnv);
    auth_cfg.firebase.http = egress::Client(std::chrono::seconds(20));
    auth_cfg.phone = false;
    auth_cfg.google.client_id = EnvOr("QUIVLETS_NODE_GOOGLE_CLIENT_ID", QUIV_GOOGLE_CLIENT_ID, GetEnv);
    auth_cfg.google.client_secret =
        EnvOr("QUIVLETS_NODE_GOOGLE_CLIENT_SECRET", QUIV_GOOGLE_CLIENT_SECRET, GetEnv);
    std::string open_bin;
    if (kTestBuild) {
      if (!flags_.Test("auth-emulator").empty()) auth_cfg.firebase.base = flags_.Test("auth-emulator");
      if (std::string idp = flags_.Test("google-idp"); !idp.empty()) {
        auth_cfg.google.auth_url = idp + "/authorize";
        auth_cfg.google.token_url = idp + "/token";
      }
      if (auto bin = GetEnv(kTestOpenBinEnv); bin && !bin->empty()) open_bin = *bin;
    }
    auth_cfg.opener = std::make_shared<auth::System>(open_bin, executor_);
    auth_cfg.timing =
        auth::Timing{std::chrono::seconds(300), std::chrono::seconds(300), std::chrono::seconds(8)};
    auth_cfg.executor = executor_;
    auth_cfg.no_service = api_url_.empty();
    signin_ = auth::Service::New(auth_cfg);

    core::SessionHooks hooks;
    // A session taken here (the cloud ended it, it expired, or a sign-in finished during a sign-out)
    // is ended on the server too, quietly.
    auto end_quietly = [rest, executor = executor_](std::string token) {
      if (token.empty()) return;
      executor->Post([rest, token = std::move(token)] {
        (void)rest->Logout(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(8)),
                           token);
      });
    };
    auto memory = memory_;
    hooks.take = [memory, end_quietly] { end_quietly(memory->Take().first); };
    hooks.generation = [memory] { return memory->Generation(); };
    hooks.take_if = [memory, end_quietly](std::uint64_t generation) {
      auto taken = memory->TakeIf(generation);
      if (!taken) return false;
      end_quietly(std::move(taken->first));
      return true;
    };
    hooks.kick = [watcher = watcher_] { watcher->Kick(); };
    hooks.info = [memory](const std::string& device_id) -> std::optional<nodeapi::Session> {
      auto info = memory->GetInfo(device_id);
      if (!info) return std::nullopt;
      nodeapi::Session s;
      s.atom = nodeapi::Atom{info->atom.id, info->atom.name, info->atom.avatar_url};
      s.device_id = info->device_id;
      s.token_expires_at = info->token_expires_at;
      s.refreshed_at = info->refreshed_at;
      return s;
    };
    hooks.refresh = [memory](const base::Context& ctx) {
      auto st = memory->Refresh(ctx);
      if (st) return core::Refreshed::kOk;
      if (st.error().Is(session::kErrSessionExpired)) return core::Refreshed::kExpired;
      if (st.error().Is(session::kErrSignedOut)) return core::Refreshed::kSignedOut;
      return core::Refreshed::kFailed;
    };

    // The account key's store, and the key holder over it (kept for the key family). A test build
    // never touches the user's keyring: its key lives in --key-file, or it has no key store at all.
    if (kTestBuild) {
      if (std::string file = flags_.Test("key-file"); !file.empty()) {
        key_store_ = {keystore::StoreVault(std::make_shared<FileStore>(file),
                                           std::string(keystore::kStoreRigFile), clk_),
                      "the test build's key file (--key-file)"};
      } else {
        key_store_ = {keystore::StoreVault(std::make_shared<secrets::Unavailable>(),
                                           std::string(keystore::kStoreFake), clk_),
                      "no key store in a test build without --key-file"};
      }
    } else {
      keystore::ChooseOptions key_opts;
      key_opts.config_dir = dirs_.config_dir;
      key_opts.service = std::string(buildid::KeychainService);
      key_opts.helper = keystore::FindHelper(ProgramPath());
      key_opts.clock = clk_;
      key_opts.executor = executor_;
      // One latch for every reader of the keyring: a silent keyring costs the first of them one bound
      // and the others nothing until it answers again.
      key_opts.latch = keyring_latch_;
      key_opts.logf = [log = log_](std::string_view line) { log->Info("keys", line); };
      key_store_ = keystore::ChooseVault(key_opts);
    }
    log_->Info("keys", "key store chosen", "store", key_store_.vault->Store(), "why", key_store_.why);
    keys::MemoryHolderOptions holder_opts;
    holder_opts.probe_wait = std::chrono::milliseconds(150);
    holder_opts.now = [clk = clk_] { return clk->Now(); };
    holder_opts.executor = executor_;
    key_holder_ = std::make_shared<keys::MemoryHolder>(key_store_.vault, holder_opts);

    // The hand-off service over the holder, with the add-this-laptop door. In the test build it and
    // the key view run on the Node's simulated clock, which the test rig can move.
    key_clock_ = kTestBuild ? node_->SimClock() : clk_;
    auto handoff_api = std::make_shared<handoff::RestAPI>(api_);
    handoff::AddOptions add;
    add.api = handoff_api;
    add.open = [memory](const std::string& token, const std::string& user_id,
                        const nodeapi::Atom& atom) -> base::Status {
      auto opened = memory->Open(token, user_id, session::Atom{atom.id, atom.name, atom.avatar_url});
      if (!opened) return base::Fail(opened.error());
      return {};
    };
    add.signed_in = [weak_node](const nodeapi::Atom& atom, const std::string& flow_id, std::uint64_t gen) {
      if (auto n = weak_node.lock())
        n->SignInFlow(core::Atom{atom.id, atom.name, atom.avatar_url}, flow_id, gen);
    };
    add.secret = [log = log_](std::string_view s) { log->AddSecret(s); };
    add.device_id = [weak_node] {
      auto n = weak_node.lock();
      return n ? n->DeviceID() : std::string();
    };
    add.rotate = [weak_node]() -> base::Result<std::string> {
      auto n = weak_node.lock();
      if (!n) return base::Fail("core: stopping");
      return n->RotateDeviceID("register_refused");
    };
    add.default_label = [settings = settings_] { return settings->Settings().device_label.value_or(""); };
    add.landing = [weak_node] {
      auto n = weak_node.lock();
      return n && n->LandingOpen();
    };
    add.generation = [memory] { return memory->Generation(); };
    handoff::Options handoff_opts;
    handoff_opts.api = handoff_api;
    handoff_opts.session = std::make_shared<families::SessionDoor>(memory);
    handoff_opts.holder = key_holder_;
    handoff_opts.clock = key_clock_;
    handoff_opts.executor = executor_;
    handoff_opts.add = std::move(add);
    handoff_ = std::make_shared<handoff::Service>(std::move(handoff_opts));

    // A heal or reconnect may be waiting out a retry against an unreachable cloud when the daemon
    // stops; the stop cancels this scope so that no such wait outlives the clock it waits on.
    hooks.handoff_close = [handoff = handoff_] { handoff->Close(); };
    hooks.heal_device = [handoff = handoff_, stopping = stopping_] {
      handoff->HealDevice(base::Context::WithTimeout(stopping, std::chrono::seconds(8)));
    };
    hooks.reconnect = [handoff = handoff_, stopping = stopping_] {
      handoff->Reconnect(base::Context::WithTimeout(stopping, std::chrono::seconds(8)));
    };
    node_->SetSession(std::move(hooks));
    return {};
  }

  // The local server, made before the families so that it closes after them; it serves once they
  // are bound. Only the installed menu-bar app counts as a verified peer.
  base::Status Server() {
    // A test build may allow one more path, so that black-box tests can install a shell of their own
    // in a root-owned folder of theirs; the shipped daemon never reads it.
    peerwall::Policy wall_policy = peerwall::DefaultPolicy();
    if (kTestBuild) {
      if (const char* extra = ::getenv(kTestShellPathEnv); extra && *extra) {
        wall_policy.shell_paths.emplace_back(extra);
        log_->Info("peerwall", "test shell path allowed", "path", extra);
      }
    }
    // No refusal hook: every client that is not the shell (each hook call among them) is refused,
    // and a log line for each would only bury the ones that matter.
    auto wall = peerwall::New(std::move(wall_policy));

    catalogue_ = std::make_shared<ContractCatalogue>();
    std::weak_ptr<core::Node> weak_node = weak_node_;
    rpc::Config cfg;
    cfg.clock = clk_;
    cfg.log = log_;
    cfg.token = endpoint_.Token();
    cfg.catalogue = catalogue_;
    cfg.hello = [weak_node](const rpc::ClientInfo& c) {
      auto n = weak_node.lock();
      return n ? n->HelloText(c) : std::string("{}");
    };
    cfg.gate = [weak_node](const rpc::Call& c) -> base::Status {
      auto n = weak_node.lock();
      if (!n) return base::Fail("core: stopping");
      return n->Gate(c);
    };
    cfg.on_attach = [weak_node](const rpc::ClientInfo& c) {
      if (auto n = weak_node.lock()) n->Attach(c);
    };
    cfg.on_detach = [weak_node](const rpc::ClientInfo& c) {
      if (auto n = weak_node.lock()) n->Detach(c);
    };
    cfg.verifier = std::make_shared<peerwall::RpcVerifier>(wall);
    cfg.trust_peer = [](const rpc::ClientInfo&, std::string_view) { return false; };
    server_ = std::make_shared<rpc::Server>(cfg);
    OnStop([this] {
      server_->Close();
      if (serve_.joinable()) serve_.join();
      // The families' handlers hold their engines, some of which hold what holds the server: let go
      // of them here, so that the daemon's objects go with it at the end of the stop.
      server_->DropHandlers();
    });
    return {};
  }

  // The families, in the one order that carries the rules between them: the sign-in door, then the
  // key (whose lock the notices after it follow), the pictures engine before the Companion link that
  // mints its refs, the workbench consent before the hands that pause through it, the hands on the
  // Companion's road, the calls' hooks on the social link before the direct messages (with the
  // rooms, the media and the photos) build it and the calls engine over it after them, the REST
  // proxy over the engines its guards and walk read, the health and Memory families over the proxy,
  // and the workbench last, so that its events follow the Node's own. Each setup finds what it needs
  // in the kit; a new family is one more line here.
  base::Status Families() {
    if (auto st = FillKit(); !st) return st;
    using SetUp = base::Status (*)(families::Kit&);
    static constexpr SetUp kFamilies[] = {
        families::SetUpSignIn,    families::SetUpKey,       families::SetUpPictures,
        families::SetUpCompanion, families::SetUpStream,    families::SetUpConsent,
        families::SetUpHands,     families::SetUpCallHooks, families::SetUpDirectMessages,
        families::SetUpCalls,     families::SetUpDesk,      families::SetUpVoice,
        families::SetUpRestProxy, families::SetUpDevices,   families::SetUpComms,
        families::SetUpHealth,    families::SetUpMemory,    families::SetUpWorkbench,
        families::SetUpWatch,
    };
    for (SetUp setup : kFamilies)
      if (auto st = setup(kit_); !st)
        return Failed(st.error().Text(), st.error().As<families::LinkRefusal>() ? kExitUsage : kExitFailed);
    return {};
  }

  // What the families are handed, the test build's choices among it.
  base::Status FillKit() {
    families::Kit& k = kit_;
    k.node = node_;
    k.clock = clk_;
    k.rig_clock = key_clock_;
    k.executor = executor_;
    k.log = log_;
    k.settings = settings_;
    k.config_dir = dirs_.config_dir;
    k.cache_dir = dirs_.cache_dir;
    k.socket_dir = dirs_.socket_dir;
    k.token_file = dirs_.token;
    k.token = endpoint_.Token();
    k.api_url = api_url_;
    k.api = api_;
    k.memory = memory_;
    k.signin = signin_;
    k.key_holder = key_holder_;
    k.key_vault = key_store_.vault;
    k.handoff = handoff_;
    k.secrets = secrets_;
    k.opener = opener_;
    k.links = links_;
    k.picture_cache = picture_cache_;
    k.on_stop = [this](std::function<void()> stop) { OnStop(std::move(stop)); };
    k.emit_to = [server = server_](std::uint64_t client, std::string_view event, std::string json) {
      return server->EmitTo(client, event, rpc::Reply::Raw(std::move(json)));
    };
    k.test_build = kTestBuild;
    // The test build's screen reading follows the last screen event it was given (its diag.sim
    // actions), unlocked at start, so that no test depends on the machine's own session.
    if (kTestBuild) {
      auto screen = std::make_shared<ScreenFollower>();
      node_->AddModule(screen);
      k.screen_locked = [screen]() -> std::optional<bool> { return screen->locked.load(); };
    } else {
      k.screen_locked = []() -> std::optional<bool> {
        auto [locked, known] = power::ScreenLocked();
        if (!known) return std::nullopt;
        return locked;
      };
    }
    // The input idle time: the session's idle hint; a test build reads only its rig file, never the
    // machine's own session, and without the flag has no reader.
    if (!kTestBuild) {
      node_->EnableImmersiveIdle([] { return power::IdleTime(); });
    } else if (auto path = flags_.Test("rig-idle"); !path.empty()) {
      node_->EnableImmersiveIdle([path] { return ReadRigIdle(path); });
    }
    k.display_asleep = []() -> std::optional<bool> {
      auto [asleep, known] = power::DisplayAsleep();
      if (!known) return std::nullopt;
      return asleep;
    };
    k.droplet_override = flags_.Test("droplet-url");
    k.cloud_companion = QUIV_COMPANION_URL;
    if (kTestBuild && !flags_.Test("companion-url").empty()) k.cloud_companion = flags_.Test("companion-url");
    k.social_url = socketlink::DefaultEndpoint();
    if (kTestBuild && !flags_.Test("socket-url").empty()) k.social_url = flags_.Test("socket-url");
    // Group calls hand out rooms only on the media server this laptop joins; a test build may name
    // the rig's.
    if (kTestBuild) k.livekit_origin = flags_.Test("rig-livekit");
    // The browser hand: Chrome or Chromium where the finder sees one. A test build drives only the
    // rig's program (headless, no sandbox, no GPU), never a browser the machine happens to have.
    if (!kTestBuild) {
      k.browser = BrowserConfig(EnvOr("HOME", "", GetEnv), dirs_.config_dir);
    } else if (!flags_.Test("rig-chrome").empty()) {
      k.browser = std::make_shared<browserhand::ControllerConfig>();
      k.browser->state_dir = dirs_.config_dir;
      k.browser->chrome_path = flags_.Test("rig-chrome");
      k.browser->headless = true;
      k.browser->no_sandbox = true;
      k.browser->extra_flags = {"--disable-gpu"};
      auto resolve = ParseResolvePairs(flags_.Test("rig-browser-resolve"));
      if (!resolve) return Failed("--rig-browser-resolve: " + resolve.error().Text());
      k.browser->resolve = std::move(*resolve);
    }
    FillVoice(k);
    k.quivctl = FindQuivctl(ProgramPath());
    if (!k.quivctl.empty()) log_->Debug("main", "quivctl found", "path", k.quivctl);
    if (kTestBuild) {
      k.wb_tmux = flags_.Test("wb-tmux");
      k.wb_claude_bin = flags_.Test("wb-claude-bin");
      // A test's own bound for a shell hook's report before the shell stops reporting for a while: a
      // machine saturated by a whole suite may take longer than a person's 600 ms to start quivctl.
      if (const std::string ms = flags_.Test("rig-shell-breaker-ms"); !ms.empty()) {
        int v = 0;
        auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
        if (ec != std::errc() || end != ms.data() + ms.size() || v < 1 || v > 600000)
          return Failed("--rig-shell-breaker-ms: a whole number of milliseconds from 1 to 600000");
        k.wb_shell_breaker_ms = v;
      }
    }
    // The phone link's relay: the account's node host from the droplet status; the test build's
    // --wb-relay-url names the test relay instead, and only there may it be plain ws on loopback.
    k.wb_allow_plain_loopback = kTestBuild;
    if (kTestBuild && !flags_.Test("wb-relay-url").empty()) {
      k.wb_relay_url = flags_.Test("wb-relay-url");
    } else if (std::string_view(QUIV_NODE_DOMAIN).size() > 0) {
      k.wb_resolve = [api = api_, memory = memory_](const base::Context& ctx) -> std::string {
        auto creds = memory->GetCreds();
        if (!creds || creds->token.empty()) return "";
        auto st = api->GetDropletStatus(ctx, creds->token, creds->user_id);
        if (!st) return "";
        return apivell::RelayURL(*st, QUIV_NODE_DOMAIN);
      };
    }
#ifdef QUIV_TESTBUILD
    // Only the test build's entry names the test hosts; the release program carries none of them.
    k.picture_hosts = pictures::TestHosts();
    if (!flags_.Test("rig-hosts").empty()) {
      k.media_hosts = media::TestHosts();
      k.photo_hosts = avatars::TestHosts();
    }
#endif
    return {};
  }

  // Voice: the model table the build made (the test build's starts with the fixtures' model), where
  // models are published, and the speech child beside the daemon, run in the sandbox over the model
  // file the store verified.
  void FillVoice(families::Kit& k) {
    const auto& rows = kTestBuild ? std::span<const sttmodels::Row>(sttmodels::kTest)
                                  : std::span<const sttmodels::Row>(sttmodels::kRelease);
    for (const auto& r : rows)
      k.model_specs.push_back({std::string(r.id), std::string(r.file), r.size, std::string(r.sha256)});
    k.models_url = QUIV_MODELS_URL;
    // The archive an installation carries (the build tree lays it out the same way), copied on
    // consent with no network; the test build's --models-url points at a test server instead.
    if (const std::string program = ProgramPath();
        !program.empty() && (!kTestBuild || flags_.Test("models-url").empty())) {
      const std::filesystem::path bundled =
          std::filesystem::path(program).parent_path().parent_path() / "share" / "quivlets-node" / "models";
      std::error_code ec;
      if (std::filesystem::is_directory(bundled, ec))
        k.models_bundled_dir = bundled.lexically_normal().string();
    }
    // The test build's real-device path: an ALSA capture (the "file" plugin in the tests) in place
    // of the shell's microphone.
    if (kTestBuild && !flags_.Test("fake-mic").empty())
      k.voice_capture = std::make_shared<audio::Capture>(flags_.Test("fake-mic"));
    if (kTestBuild && !flags_.Test("models-url").empty()) k.models_url = flags_.Test("models-url");
    // The wake model beside the executable, where the package installs it; the test build's
    // --wake-dir names a folder of its own.
    k.wake_dir = wake::FindBundle(ProgramPath());
    // Replies are read aloud on the default output device (the tests' .asoundrc names a file
    // sink); alsa-lib's own messages go to the log instead of standard error.
    std::shared_ptr<logring::RingLogger> log = log_;
    audio::RouteAlsaLog([log](std::string_view msg) { log->Info("audio", "alsa", "msg", std::string(msg)); });
    k.speaker_out = std::make_shared<audio::Speaker>("default");
    if (kTestBuild && !flags_.Test("wake-dir").empty()) k.wake_dir = flags_.Test("wake-dir");
    // A variable naming a program to run is a door for the tests alone.
    std::string bin = sttchild::FindBin(ProgramPath(), kTestBuild);
    if (!bin.empty()) log_->Debug("main", "speech child found", "path", bin);
    k.local_available = [bin] { return !bin.empty() && childbox::Check(); };
    if (bin.empty()) return;
    sttchild::Config base;
    base.bin = bin;
    base.dir = dirs_.config_dir;
    base.socket_dir = paths::Join({dirs_.socket_dir, "stt"});
    base.extra_walls = {dirs_.socket_dir};
    if (!dirs_.cache_dir.empty()) base.extra_walls.push_back(dirs_.cache_dir);
    base.clock = clk_;
    base.executor = executor_;
    base.log = log_;
    k.open_local = [base](const std::string& path) -> base::Result<std::shared_ptr<talk::LocalEngine>> {
      sttchild::Config c = base;
      c.read_files = {path};
      auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
      auto child = sttchild::Start(ctx, c);
      if (!child) return base::Fail(child.error());
      if (auto st = (*child)->OpenModel(ctx, path); !st) {
        (*child)->Close();
        return base::Fail(st.error());
      }
      return std::shared_ptr<talk::LocalEngine>(*child);
    };
  }

  // The handler table, the accept loop, and the keeper that binds a removed socket again within a
  // few seconds. The Node shuts down first of what serves.
  base::Status Serve() {
    node_->SetServer(std::make_shared<core::ServerWire>(server_));
    node_->Register(catalogue_->Names());
    serve_ = std::thread([server = server_, log = log_, fd = endpoint_.Listener()] {
      if (auto st = server->Serve(fd); !st) log->Error("main", "serve ended", "err", st.error());
    });
    keeper_ = rpc::SocketKeeper::Start(endpoint_, *server_, {clk_, log_});
    OnStop([this] { keeper_->Stop(); });
    OnStop([this] { node_->Shutdown(); });
    return {};
  }

  // The links, the saved session and the session watcher. The session's parts go quiet first.
  base::Status Restore() {
    if (kit_.memory_edits) kit_.memory_edits->StartMemory();
    kit_.companion->Start();
    if (kit_.dm) kit_.dm->StartDM();
    auto restored = memory_->Restore();
    if (restored) {
      log_->AddSecret(memory_->Token());
      node_->SignInRestored(core::Atom{restored->id, restored->name, restored->avatar_url});
      log_->Info("main", "session restored", "atom", restored->id);
    } else if (!restored.error().Is(secrets::kErrNotFound)) {
      log_->Warn("main", "the secret store is unavailable; staying signed out", "err",
                 "keychain_unavailable");
    }
    watcher_->Start();
    OnStop([this] {
      signin_->CancelAll();
      stopping_.Cancel();
      handoff_->Close();
    });
    OnStop([this] { watcher_->Stop(); });
    return {};
  }

  // Power events, handed to the Node one at a time in arrival order.
  base::Status Power() {
    auto src = power::New(power::Options{"", clk_});
    if (!src) {
      log_->Warn("power", "no sleep/wake events on this machine", "err", src.error());
      return {};
    }
    power_source_ = std::move(*src);
    power_task_ = std::thread([events = power_source_->Events(), weak_node = weak_node_] {
      while (auto ev = events->Next()) {
        auto n = weak_node.lock();
        if (!n) {
          ev->Ack();
          continue;
        }
        n->HandlePower(ev->Kind(), [e = *ev] { e.Ack(); });
      }
    });
    OnStop([this] {
      power_source_->Close();
      if (power_task_.joinable()) power_task_.join();
    });
    return {};
  }

  const Flags& flags_;
  const std::string build_;
  const Notifier notifier_;
  std::vector<std::function<void()>> stops_;
  // The actions run, kept: what one holds stays alive until the daemon goes, as a later one may reach it.
  std::vector<std::function<void()>> stopped_;
  paths::Paths dirs_;
  std::shared_ptr<clock::PoolExecutor> executor_;
  std::shared_ptr<clock::RealClock> real_clock_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<logring::Output> log_out_;
  std::shared_ptr<logring::RingLogger> log_;
  rpc::Endpoint endpoint_;
  std::shared_ptr<store::Store> settings_;
  std::shared_ptr<core::LinkProxy> links_;
  std::shared_ptr<core::Node> node_;
  std::weak_ptr<core::Node> weak_node_;
  std::shared_ptr<pixcache::Cache> picture_cache_;
  std::shared_ptr<acthand::FileOpener> opener_;
  std::string api_url_;
  std::shared_ptr<apivell::Client> api_;
  std::shared_ptr<secrets::Latch> keyring_latch_;
  std::shared_ptr<secrets::Store> secrets_;
  std::shared_ptr<session::Memory> memory_;
  std::shared_ptr<session::Watcher> watcher_;
  std::shared_ptr<auth::Service> signin_;
  keystore::Choice key_store_;
  std::shared_ptr<keys::MemoryHolder> key_holder_;
  std::shared_ptr<clock::Clock> key_clock_;
  std::shared_ptr<handoff::Service> handoff_;
  base::Context stopping_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<rpc::Server> server_;
  std::shared_ptr<ContractCatalogue> catalogue_;
  std::thread serve_;
  families::Kit kit_;
  std::shared_ptr<rpc::SocketKeeper> keeper_;
  std::unique_ptr<power::Source> power_source_;
  std::thread power_task_;
};

}  // namespace

void HoldStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Run(int argc, char** argv) {
  struct sigaction pipe_action {};
  pipe_action.sa_handler = BrokenPipe;
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseArgs(args, kTestBuild);
  if (parsed.kind == ParseOutcome::kHelp) {
    Say(parsed.parser_text);
    return kExitUsage;
  }
  if (parsed.kind == ParseOutcome::kError) {
    if (!parsed.parser_text.empty()) Say(parsed.parser_text);
    return Fatal(parsed.error, kExitUsage);
  }
  const Flags& flags = parsed.flags;
  const std::string build = kTestBuild ? "test" : std::string(buildid::kBuild);
  // The version line, and nothing else.
  if (flags.version) {
    Stdout(fmt::format("quivlets-rader {} ({}, {})\n", buildid::kVersion, build, buildid::kLabel));
    return kExitOK;
  }

  Daemon daemon(flags, build, Notifier::FromEnv());
  if (auto st = daemon.Start(); !st) {
    const ExitCode* code = st.error().As<ExitCode>();
    return Fatal(st.error().Text(), code ? code->code : kExitFailed);
  }
  daemon.WaitForStop();
  daemon.Stop();
  return kExitOK;
}

}  // namespace quiv::rader
