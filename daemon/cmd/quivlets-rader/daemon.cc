#include "daemon.h"

#include <signal.h>
#include <unistd.h>
#include <filesystem>

#include <atomic>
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

#include "companion.h"
#include "contract_catalogue.h"
#include "discovery.h"
#include "filestore.h"
#include "flags.h"
#include "internal/avatars/photo.h"
#include "internal/base/files.h"
#include "internal/buildid/buildid.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/avatars.h"
#include "internal/core/dm.h"
#include "internal/core/dmlink.h"
#include "internal/core/hands.h"
#include "internal/core/key.h"
#include "internal/core/media.h"
#include "internal/core/node.h"
#include "internal/core/pictures.h"
#include "internal/core/signin.h"
#include "internal/core/workbench.h"
#include "internal/egress/egress.h"
#include "internal/families/calls/setup.h"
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
#include "internal/rpc/endpoint.h"
#include "internal/rpc/keeper.h"
#include "internal/rpc/server.h"
#include "internal/secrets/secrets.h"
#include "internal/session/memory.h"
#include "internal/session/watcher.h"
#include "internal/store/store.h"
#include "keys.h"
#include "rest.h"
#include "signin.h"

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

constexpr const char* kPrefix = "quivlets-noded: ";

// Test builds only: one more executable path the peer wall accepts as the shell.
constexpr const char* kTestShellPathEnv = "QUIVLETS_RIG_SHELL_PATH";

// The account REST API endpoint: a setting of the deployment, given to the build.
#ifdef QUIV_API_URL
constexpr const char* kApiUrl = QUIV_API_URL;
#else
constexpr const char* kApiUrl = "https://api.quivlets.invalid";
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

  // 1. The command line.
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

  // 2. The version line, and nothing else.
  if (flags.version) {
    Stdout(fmt::format("quivlets-noded {} ({}, {})\n", buildid::kVersion, build, buildid::kLabel));
    return kExitOK;
  }

  // 3. The folders.
  paths::Env env = paths::FromEnv();
  env.socket_dir = flags.Test("socket-dir");
  env.token_file = flags.Test("token-file");
  env.config_dir = flags.Test("config-dir");
  auto resolved = paths::Resolve(env);
  if (!resolved) return Fatal(resolved.error().Text());
  const paths::Paths dirs = *resolved;

  // 4. The one executor of the daemon's background work, the clock whose timers fire on it, and the
  // logger.
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto real_clock = std::make_shared<clock::RealClock>(executor);
  std::shared_ptr<clock::Clock> clk = real_clock;
  // Standard error that nobody reads costs log lines, never serving.
  auto log_out = logring::StderrOutput(clk);
  auto log = std::make_shared<logring::RingLogger>(clk, log_out->AsWriter());
  log->SetMinLevel("info");
  log->SetMinLevel(flags.log_level);
  log->Info("main", "starting", "version", buildid::kVersion, "build", build, "label", buildid::kLabel);
  for (const auto& [name, value] : flags.test) {
    static const std::set<std::string> wired = {
        "socket-dir", "token-file",    "config-dir",    "session-file",  "droplet-url",        "api-url",
        "wb-tmux",    "wb-claude-bin", "key-file",      "auth-emulator", "google-idp",         "rig-ca",
        "rig-hosts",  "socket-url",    "companion-url", "rig-chrome",    "rig-browser-resolve"};
    if (!wired.count(name)) log->Warn("main", "test flag has no effect in this build yet", "flag", name);
  }

  // 5. The single-instance lock, the token and the socket.
  auto listened = rpc::Listen(rpc::SocketPaths{dirs.socket_dir, dirs.socket, dirs.token, dirs.lock});
  if (!listened) {
    if (listened.error().Is(rpc::kErrSocketGone))
      return Fatal(fmt::format("already running for this user, but its socket is gone; it will be restored "
                               "within {} s",
                               rpc::kSocketBackWithin.count()),
                   kExitRunning);
    if (listened.error().Is(rpc::kErrAlreadyRunning))
      return Fatal("already running for this user", kExitRunning);
    return Fatal(listened.error().Text());
  }
  // From here on every way out closes the endpoint last (its destructor), removing its three files.
  rpc::Endpoint endpoint = std::move(*listened);

  // 6. The settings file.
  auto opened = store::Store::Open(dirs.config_dir, [clk] { return clk->Now(); });
  if (!opened) {
    if (opened.error().Is(store::kErrNewerBuild))
      return Fatal(
          fmt::format("your settings were saved by a newer Quivlets Node. Update this one, or move {} aside.",
                      paths::Join({dirs.config_dir, store::kFileName})),
          kExitNewerSettings);
    return Fatal(opened.error().Text());
  }
  std::shared_ptr<store::Store> settings(std::move(*opened));
  settings->CleanStale();
  if (!settings->SetAsideAs().empty())
    log->Warn("main", "the settings file could not be read; it was set aside and the defaults apply", "file",
              settings->SetAsideAs());
  log->AddSecret(endpoint.Token());

  // 7. The Node, with its picture cache (switched off in this release: start-up only removes one an
  // earlier build left) and its file opener (with the hands).
  core::Options opts;
  opts.clock = clk;
  opts.executor = executor;
  opts.store = settings;
  opts.log = log;
  opts.socket_path = dirs.socket;
  opts.droplet_override = flags.Test("droplet-url");
  opts.build = build;
  if (kTestBuild) opts.build_tags = {"simrig"};
  auto node = core::Node::New(opts);
  if (!dirs.cache_dir.empty()) {
    std::error_code abs_err;
    auto pictures_dir = std::filesystem::absolute(paths::Join({dirs.cache_dir, "pictures"}), abs_err);
    if (!abs_err) core::EnablePictureCache(node, pictures_dir.lexically_normal().string(), false, log);
  }
  // 8. The file opener: the desktop's opener, run by argv. A test build's stand-in for xdg-open
  // opens files too, and shows folders itself, so that no test reaches the desktop's file manager.
  {
    std::string stand_in;
    acthand::ArgvOpener::ShowItems show;
    if (auto bin = GetEnv(kTestOpenBinEnv); kTestBuild && bin && !bin->empty()) {
      stand_in = *bin;
      show = [](const base::Context&, const std::string&) {
        return base::Status(base::Fail("no file manager"));
      };
    }
    node->SetFileOpener(std::make_shared<acthand::ArgvOpener>(
        std::make_shared<acthand::ExecRunner>(nullptr, clk), stand_in, std::move(show)));
  }
  // This laptop's device id, made on first use by the settings store.
  if (auto id = settings->DeviceID()) {
    node->SetDeviceID(*id);
  } else {
    log->Warn("keys", "the device id could not be read", "err", id.error());
  }

  // 10. The sign-in parts: the secret store. A test build never touches the user's keyring: it keeps
  // secrets in --session-file, or has none.
  std::shared_ptr<secrets::Store> secret_store;
  if (kTestBuild) {
    std::string file = flags.Test("session-file");
    if (!file.empty())
      secret_store = std::make_shared<FileStore>(file);
    else
      secret_store = std::make_shared<secrets::Unavailable>();
  } else {
    secret_store = secrets::OS(buildid::KeychainService, executor);
  }

  // The test CA, trusted alone from here on, so that the test build's calls go over verified TLS.
  if (kTestBuild && !flags.Test("rig-ca").empty()) {
    std::string pem;
    if (auto read = base::ReadFile(flags.Test("rig-ca")); !read) {
      return Fatal("--rig-ca: " + read.error().Text());
    } else {
      pem = std::move(*read);
    }
    if (auto st = egress::SetReplacementRoots(pem); !st) return Fatal("--rig-ca: " + st.error().Text());
  }

  // The test hosts: names that links must carry exactly (https, no port) dialled at loopback ports,
  // with TLS still checking the name against the test CA.
  if (kTestBuild && !flags.Test("rig-hosts").empty()) {
    auto read = base::ReadFile(flags.Test("rig-hosts"));
    if (!read) return Fatal("--rig-hosts: " + read.error().Text());
    auto map = egress::ParseHostMap(*read);
    if (!map) return Fatal("--rig-hosts: " + map.error().Text());
    egress::SetHostMap(std::move(*map));
  }

  // 11. The cloud REST client on the REST API endpoint (a test build may point it at a test cloud).
  std::string api_url = kApiUrl;
  apivell::Options api_opts;
  api_opts.add_secret = [log](std::string_view s) { log->AddSecret(s); };
  api_opts.executor = executor;
  if (kTestBuild && !flags.Test("api-url").empty()) {
    api_url = flags.Test("api-url");
    if (api_url.rfind("http://127.0.0.1:", 0) == 0) api_opts.trusted_test_origin = api_url;
  }
  auto api = std::make_shared<apivell::Client>(api_url, egress::Client(std::chrono::seconds(15)), api_opts);
  std::shared_ptr<session::Api> rest = std::make_shared<ApivellRest>(api);

  // 12. The session memory and its watcher.
  auto memory = session::Memory::New(rest, clk, secret_store, executor);
  std::weak_ptr<core::Node> weak_node = node;
  memory->OnExpired([weak_node](std::uint64_t gen) {
    if (auto n = weak_node.lock()) n->SessionExpired(gen);
  });
  auto watcher = session::Watcher::New(
      memory, clk, rest,
      [weak_node](std::uint64_t gen) {
        if (auto n = weak_node.lock()) n->SessionEnded(gen);
      },
      [log](const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
        auto texts = Strings(kv);
        log->LogKV("info", "session", msg, texts);
      },
      executor);

  // 13. The sign-in service, with the Node as its sink; its door is the sign-in family.
  auth::Config auth_cfg;
  auth_cfg.api = api;
  auth_cfg.sess = memory;
  auth_cfg.sink = std::make_shared<NodeSink>(weak_node);
  auth_cfg.log = log;
  // The sign-in window runs on the Node's simulated clock, which the test rig can move.
  auth_cfg.clock = kTestBuild ? node->SimClock() : clk;
  auth_cfg.firebase.base = QUIV_IDENTITY_URL;
  auth_cfg.firebase.key = EnvOr("QUIVLETS_NODE_FIREBASE_API_KEY", QUIV_FIREBASE_KEY, GetEnv);
  auth_cfg.firebase.http = egress::Client(std::chrono::seconds(20));
  auth_cfg.phone = false;
  auth_cfg.google.client_id = EnvOr("QUIVLETS_NODE_GOOGLE_CLIENT_ID", QUIV_GOOGLE_CLIENT_ID, GetEnv);
  auth_cfg.google.client_secret =
      EnvOr("QUIVLETS_NODE_GOOGLE_CLIENT_SECRET", QUIV_GOOGLE_CLIENT_SECRET, GetEnv);
  std::string open_bin;
  if (kTestBuild) {
    if (!flags.Test("auth-emulator").empty()) auth_cfg.firebase.base = flags.Test("auth-emulator");
    if (std::string idp = flags.Test("google-idp"); !idp.empty()) {
      auth_cfg.google.auth_url = idp + "/authorize";
      auth_cfg.google.token_url = idp + "/token";
    }
    if (auto bin = GetEnv(kTestOpenBinEnv); bin && !bin->empty()) open_bin = *bin;
  }
  auth_cfg.opener = std::make_shared<auth::System>(open_bin, executor);
  auth_cfg.timing =
      auth::Timing{std::chrono::seconds(300), std::chrono::seconds(300), std::chrono::seconds(8)};
  auth_cfg.executor = executor;
  auto signin = auth::Service::New(auth_cfg);

  core::SessionHooks hooks;
  // A session taken here (the cloud ended it, it expired, or a sign-in finished during a sign-out)
  // is ended on the server too, quietly.
  auto end_quietly = [rest, executor](std::string token) {
    if (token.empty()) return;
    executor->Post([rest, token = std::move(token)] {
      (void)rest->Logout(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(8)),
                         token);
    });
  };
  hooks.take = [memory, end_quietly] { end_quietly(memory->Take().first); };
  hooks.generation = [memory] { return memory->Generation(); };
  hooks.take_if = [memory, end_quietly](std::uint64_t generation) {
    auto taken = memory->TakeIf(generation);
    if (!taken) return false;
    end_quietly(std::move(taken->first));
    return true;
  };
  hooks.kick = [watcher] { watcher->Kick(); };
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

  // 14. The account key's store, and the key holder over it (kept for the key family). A test build
  // never touches the user's keyring: its key lives in --key-file, or it has no key store at all.
  keystore::Choice key_store;
  if (kTestBuild) {
    if (std::string file = flags.Test("key-file"); !file.empty()) {
      key_store = {
          keystore::StoreVault(std::make_shared<FileStore>(file), std::string(keystore::kStoreRigFile), clk),
          "the test build's key file (--key-file)"};
    } else {
      key_store = {keystore::StoreVault(std::make_shared<secrets::Unavailable>(),
                                        std::string(keystore::kStoreFake), clk),
                   "no key store in a test build without --key-file"};
    }
  } else {
    keystore::ChooseOptions key_opts;
    key_opts.config_dir = dirs.config_dir;
    key_opts.service = std::string(buildid::KeychainService);
    key_opts.helper = keystore::FindHelper(ProgramPath());
    key_opts.clock = clk;
    key_opts.executor = executor;
    key_opts.logf = [log](std::string_view line) { log->Info("keys", line); };
    key_store = keystore::ChooseVault(key_opts);
  }
  log->Info("keys", "key store chosen", "store", key_store.vault->Store(), "why", key_store.why);
  keys::MemoryHolderOptions holder_opts;
  holder_opts.probe_wait = std::chrono::milliseconds(150);
  holder_opts.now = [clk] { return clk->Now(); };
  holder_opts.executor = executor;
  auto key_holder = std::make_shared<keys::MemoryHolder>(key_store.vault, holder_opts);

  // The hand-off service over the holder, with the add-this-laptop door. In the test build it and the
  // key view run on the Node's simulated clock, which the test rig can move.
  std::shared_ptr<clock::Clock> key_clock = kTestBuild ? node->SimClock() : clk;
  auto handoff_api = std::make_shared<handoff::RestAPI>(api);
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
  add.secret = [log](std::string_view s) { log->AddSecret(s); };
  add.device_id = [weak_node] {
    auto n = weak_node.lock();
    return n ? n->DeviceID() : std::string();
  };
  add.rotate = [weak_node]() -> base::Result<std::string> {
    auto n = weak_node.lock();
    if (!n) return base::Fail("core: stopping");
    return n->RotateDeviceID("register_refused");
  };
  add.default_label = [settings] { return settings->Settings().device_label.value_or(""); };
  add.landing = [weak_node] {
    auto n = weak_node.lock();
    return n && n->LandingOpen();
  };
  add.generation = [memory] { return memory->Generation(); };
  handoff::Options handoff_opts;
  handoff_opts.api = handoff_api;
  handoff_opts.session = std::make_shared<SessionDoor>(memory);
  handoff_opts.holder = key_holder;
  handoff_opts.clock = key_clock;
  handoff_opts.executor = executor;
  handoff_opts.add = std::move(add);
  auto handoff_svc = std::make_shared<handoff::Service>(std::move(handoff_opts));

  // A heal or reconnect may be waiting out a retry against an unreachable cloud when the daemon
  // stops; the stop cancels this scope so that no such wait outlives the clock it waits on.
  auto stopping = base::Context::WithCancel(base::Context::Background());
  hooks.handoff_close = [handoff_svc] { handoff_svc->Close(); };
  hooks.heal_device = [handoff_svc, stopping] {
    handoff_svc->HealDevice(base::Context::WithTimeout(stopping, std::chrono::seconds(8)));
  };
  hooks.reconnect = [handoff_svc, stopping] {
    handoff_svc->Reconnect(base::Context::WithTimeout(stopping, std::chrono::seconds(8)));
  };
  node->SetSession(std::move(hooks));
  auto handoff_cancel = [handoff_svc](const std::string& flow_id) -> base::Status {
    auto st = handoff_svc->Cancel(base::Context::Background(), flow_id);
    if (st) return {};
    if (const handoff::Failure* f = handoff::AsFailure(st.error()))
      return base::Fail(core::MakeSignInFault({f->reason, f->message, f->retryable, {}}));
    return base::Fail(st.error());
  };
  node->AddModule(std::make_shared<core::SignInFamily>(
      weak_node, std::make_shared<AuthAdapter>(signin, handoff_cancel), kTestBuild));

  // The key family. The test build's screen reading follows the last screen event it was given (its
  // diag.sim actions), unlocked at start, so that no test depends on the machine's own session.
  core::KeyOptions key_opts;
  key_opts.holder = std::make_shared<HolderDoor>(key_holder, key_store.vault);
  key_opts.handoff = std::make_shared<HandoffDoor>(handoff_svc);
  key_opts.store_name = key_store.vault->Label();
  key_opts.idle_lock = std::chrono::minutes(30);
  if (kTestBuild) {
    auto screen = std::make_shared<ScreenFollower>();
    node->AddModule(screen);
    key_opts.screen_locked = [screen]() -> std::optional<bool> { return screen->locked.load(); };
  } else {
    key_opts.screen_locked = []() -> std::optional<bool> {
      auto [locked, known] = power::ScreenLocked();
      if (!known) return std::nullopt;
      return locked;
    };
  }
  key_opts.display_asleep = []() -> std::optional<bool> {
    auto [asleep, known] = power::DisplayAsleep();
    if (!known) return std::nullopt;
    return asleep;
  };
  key_opts.marker_path = paths::Join({dirs.config_dir, "key.manual-lock"});
  key_opts.clock = key_clock;
  key_opts.executor = executor;
  key_opts.store = settings;
  key_opts.log = log;
  auto key_family = std::make_shared<core::KeyFamily>(weak_node, std::move(key_opts));
  node->AddModule(key_family);
  key_family->EnableKeys();
  std::weak_ptr<core::KeyFamily> weak_keys = key_family;
  api->OnWipe([weak_keys](std::string reason) {
    if (auto k = weak_keys.lock()) k->WipeKeyAsync(reason);
  });
  key_family->EnableAutoOpen();

  // The pictures engine, before the Companion link that mints its refs. Every picture it fetches is
  // re-encoded by the one processor outside pictures take.
  node->SetPictureProcessor([](const base::Context& fetch, std::span<const uint8_t> b, int side, size_t cap) {
    return avatars::ProcessTo(b, side, cap, fetch);
  });
  core::PicturesOptions pic_opts;
  pic_opts.api_base = api_url;
  pic_opts.holder = key_holder;
  pic_opts.store = settings;
  if (kTestBuild) pic_opts.hosts = pictures::TestHosts();
  pic_opts.clock = clk;
  pic_opts.executor = executor;
  pic_opts.log = log;
  auto pictures_family = core::EnablePictures(node, std::move(pic_opts));
  std::function<std::string(const std::string&)> mint;
  if (pictures_family)
    mint = [eng = pictures_family->engine()](const std::string& link) { return eng->Mint(link); };

  // 15. The Companion link: built now, started once the server serves.
  std::string cloud_companion = QUIV_COMPANION_URL;
  if (kTestBuild && !flags.Test("companion-url").empty()) cloud_companion = flags.Test("companion-url");
  auto droplet = EnableCompanion(
      node, CompanionSetup{memory, api, flags.Test("droplet-url"), cloud_companion, log, executor,
                           [weak_keys](const std::string& reason) {
                             if (auto k = weak_keys.lock()) k->WipeKeyAsync(reason);
                           },
                           mint});
  if (!droplet) return Fatal(droplet.error().Text());

  // 16-28. The families join here as their subsystems land.
  std::string quivctl = FindQuivctl(ProgramPath());
  if (!quivctl.empty()) log->Debug("main", "quivctl found", "path", quivctl);

  // 24. The hands: paused until the user resumes them, with the see and then the write hands; their
  // road is the Companion link. A tool call may wait a card's whole life, so the calls run on an
  // executor of their own.
  auto hands_executor = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{core::kHandsRunning});
  {
    core::HandsOptions ho;
    ho.dir = dirs.config_dir;
    ho.token = endpoint.Token();
    ho.protected_places = {dirs.socket_dir, dirs.token};
    ho.road = *droplet;
    ho.clock = clk;
    ho.executor = hands_executor;
    ho.log = log;
    // The browser hand: Chrome or Chromium where the finder sees one. A test build drives only the
    // rig's program (headless, no sandbox, no GPU), never a browser the machine happens to have.
    if (!kTestBuild) {
      ho.browser = BrowserConfig(EnvOr("HOME", "", GetEnv), dirs.config_dir);
    } else if (!flags.Test("rig-chrome").empty()) {
      ho.browser = std::make_shared<browserhand::ControllerConfig>();
      ho.browser->state_dir = dirs.config_dir;
      ho.browser->chrome_path = flags.Test("rig-chrome");
      ho.browser->headless = true;
      ho.browser->no_sandbox = true;
      ho.browser->extra_flags = {"--disable-gpu"};
      auto resolve = ParseResolvePairs(flags.Test("rig-browser-resolve"));
      if (!resolve) return Fatal("--rig-browser-resolve: " + resolve.error().Text());
      ho.browser->resolve = std::move(*resolve);
    }
    ho.register_hands = [clk](hands::Engine* eng) -> base::Status {
      if (auto st = seehands::Register(eng); !st) return st;
      writehands::Deps deps;
      deps.grants = eng->Grants();
      deps.clock = clk;
      return writehands::Register(eng, deps);
    };
    // The engine's errors name the hands already ("hands: grants file unreadable: ...").
    if (auto enabled = core::EnableHands(node, std::move(ho)); !enabled) return Fatal(enabled.error().Text());
  }

  // 25. Direct messages: the engine and the social link over the session, started with the links.
  std::shared_ptr<core::DMFamily> dm_family;
  {
    core::DMOptions dmo;
    dmo.auth = std::make_shared<core::SocketAuth>(memory);
    dmo.api_base = api_url;
    dmo.http = egress::Client(std::chrono::seconds(15));
    dmo.socket_url = socketlink::DefaultEndpoint();
    if (kTestBuild && !flags.Test("socket-url").empty()) dmo.socket_url = flags.Test("socket-url");
    dmo.holder = key_holder;
    dmo.store = settings;
    dmo.clock = clk;
    dmo.executor = executor;
    dmo.log = log;
    dmo.plain_loopback_wipes = kTestBuild;
    dmo.companion = (*droplet)->Manager();
    dmo.mint = mint;
    dmo.on_wipe = [weak_keys](const std::string& reason) {
      if (auto k = weak_keys.lock()) k->WipeKeyAsync(reason);
    };
    // The media engine, made with the engine: attachments in memory over the account API and the
    // storage service, also carried by the Companion chat's turns.
    dmo.media = std::make_shared<core::MediaOptions>();
    dmo.media->session = memory;
    dmo.media->client = media::DoerOf(egress::Client(std::chrono::seconds(15)));
    dmo.media->companion = *droplet;
    if (kTestBuild && !flags.Test("rig-hosts").empty()) {
      dmo.media->hosts.storage = "storage.test";
      dmo.media->hosts.download = "download.test";
      dmo.media->hosts.bucket = "quivlets-test";
      dmo.media->hosts.gif = {"gif.test"};
      dmo.media->hosts.gif_short = "gif.test";
    }
    // People's photos, fetched from storage and re-encoded before any client sees them; the
    // direct-message engine names them by version and starts the engine with its own.
    core::AvatarOptions ao;
    ao.api_base = api_url;
    ao.session = memory;
    ao.holder = key_holder;
    ao.clock = clk;
    ao.executor = executor;
    ao.log = log;
    if (kTestBuild && !flags.Test("rig-hosts").empty()) {
      ao.hosts.storage = "storage.test";
      ao.hosts.download = "download.test";
      ao.hosts.bucket = "quivlets-test";
      ao.hosts.profile = {"lh3.photos.test", "lh4.photos.test", "lh5.photos.test", "lh6.photos.test"};
    }
    dmo.avatars = core::EnableAvatars(node, std::move(ao));
    auto calls_slot = families::CallsInto(dmo);
    auto enabled = core::EnableDM(node, std::move(dmo));
    if (!enabled) return Fatal(enabled.error().Text());
    dm_family = *enabled;
    // Calls ride the social link the direct-message family built; the pins live in the config folder.
    auto calls = families::SetupCalls(
        node, calls_slot, dm_family,
        {dirs.config_dir, api_url, std::make_shared<core::SocketAuth>(memory),
         egress::Client(std::chrono::seconds(20)), key_holder, settings, clk, executor, log});
    if (!calls) return Fatal(calls.error().Text());
  }

  // 26. The workbench: the session manager on the daemon's folders, stored sessions recovered.
  core::WorkbenchInputs wb_in;
  wb_in.config_dir = dirs.config_dir;
  wb_in.socket_dir = dirs.socket_dir;
  wb_in.token_file = dirs.token;
  wb_in.cache_dir = dirs.cache_dir;
  wb_in.quivctl = quivctl;
  wb_in.clock = kTestBuild ? node->SimClock() : clk;
  wb_in.executor = executor;
  wb_in.log = log;
  if (kTestBuild) {
    wb_in.tmux_source = flags.Test("wb-tmux");
    wb_in.claude_bin = flags.Test("wb-claude-bin");
  }
  std::unique_ptr<workbench::Manager> workbench_mgr = core::StartWorkbench(wb_in);
  // The shell hooks chain behind the manager's own callbacks; wb.shellhook exists only with them.
  std::shared_ptr<workbench::ShellHooks> shell_hooks;
  // The hook machine right after the manager (its events follow the Node's own), seeded with what
  // was recovered; wb.hook exists only with it.
  std::shared_ptr<workbench::Machine> hook_machine;
  if (workbench_mgr) {
    hook_machine = core::StartHookMachine(*workbench_mgr);
    node->AddModule(std::make_shared<core::HookFamily>(hook_machine, log));
    shell_hooks = std::make_shared<workbench::ShellHooks>(workbench_mgr.get(), wb_in.clock);
    shell_hooks->Attach(*workbench_mgr);
    node->AddModule(std::make_shared<core::ShellHookFamily>(shell_hooks));
  }

  // 29. The peer wall: only the installed menu-bar app counts as a verified peer.
  // A test build may allow one more path, so that black-box tests can install a shell of their own in a
  // root-owned folder of theirs; the shipped daemon never reads it.
  peerwall::Policy wall_policy = peerwall::DefaultPolicy();
  if (kTestBuild) {
    if (const char* extra = ::getenv(kTestShellPathEnv); extra && *extra) {
      wall_policy.shell_paths.emplace_back(extra);
      log->Info("peerwall", "test shell path allowed", "path", extra);
    }
  }
  // No refusal hook: every client that is not the shell (each hook call among them) is refused, and a
  // log line for each would only bury the ones that matter.
  auto wall = peerwall::New(std::move(wall_policy));

  // 30. The local server.
  auto catalogue = std::make_shared<ContractCatalogue>();
  rpc::Config cfg;
  cfg.clock = clk;
  cfg.log = log;
  cfg.token = endpoint.Token();
  cfg.catalogue = catalogue;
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
  auto server = std::make_shared<rpc::Server>(cfg);
  node->SetServer(std::make_shared<core::ServerWire>(server));
  node->Register(catalogue->Names());

  // 31. The accept loop.
  std::thread serve([server, log, fd = endpoint.Listener()] {
    if (auto st = server->Serve(fd); !st) log->Error("main", "serve ended", "err", st.error());
  });
  // A removed socket is bound again within a few seconds.
  auto keeper = rpc::SocketKeeper::Start(endpoint, *server, {clk, log});

  // 32. The links.
  (*droplet)->Start();
  if (dm_family) dm_family->StartDM();

  // 33. The saved session.
  auto restored = memory->Restore();
  if (restored) {
    log->AddSecret(memory->Token());
    node->SignInRestored(core::Atom{restored->id, restored->name, restored->avatar_url});
    log->Info("main", "session restored", "atom", restored->id);
  } else if (!restored.error().Is(secrets::kErrNotFound)) {
    log->Warn("main", "the secret store is unavailable; staying signed out", "err", "keychain_unavailable");
  }

  // 34. The session watcher.
  watcher->Start();

  // 35. Power events, handed to the Node one at a time in arrival order.
  std::unique_ptr<power::Source> power_source;
  std::thread power_task;
  if (auto src = power::New(power::Options{"", clk}); !src) {
    log->Warn("power", "no sleep/wake events on this machine", "err", src.error());
  } else {
    power_source = std::move(*src);
    power_task = std::thread([events = power_source->Events(), weak_node] {
      while (auto ev = events->Next()) {
        auto n = weak_node.lock();
        if (!n) {
          ev->Ack();
          continue;
        }
        n->HandlePower(ev->Kind(), [e = *ev] { e.Ack(); });
      }
    });
  }

  // 36. Ready.
  log->Info("main", "ready", "socket", dirs.socket);
  Stdout(ReadyLine(dirs.socket, build));

  // 37. The first SIGINT or SIGTERM (one that came during start-up is already waiting).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }

  log->Info("main", "stopping");
  watcher->Stop();
  signin->CancelAll();
  stopping.Cancel();
  handoff_svc->Close();
  node->Shutdown();
  keeper->Stop();
  // Sessions outlive the daemon: detach them (their servers keep running) before the server closes.
  // The machine first: every held hook returns at once, without a decision, so none delays the stop.
  if (hook_machine) hook_machine->Close();
  if (shell_hooks) shell_hooks->Close();
  if (workbench_mgr) workbench_mgr->Close();
  server->Close();
  serve.join();
  hands_executor->Drain();
  if (power_source) {
    power_source->Close();
    if (power_task.joinable()) power_task.join();
  }
  endpoint.Close();
  // Last, with every part that posts stopped and everything its tasks use still alive: no timer fires
  // any more, and the tasks under way finish before their objects go.
  real_clock->Stop();
  executor->Drain();
  log_out->Flush(std::chrono::seconds(1));
  return kExitOK;
}

}  // namespace quiv::rader
