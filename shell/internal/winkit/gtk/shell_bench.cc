// The app's figures on the real shell under a private Xvfb and session bus:
//   start: from exec of the test build app to the first status.get in which the test build daemon
//     shows the panel declared (QUIVLETS_NODE_OPEN_ON_LAUNCH), median of 3, against the floor of a bare
//     GtkWindow + WebKitWebView showing an empty page of the same asset scheme (this program run with
//     --floor), from exec to its page loaded, the runs interleaved;
//   fan-out: one daemon event line through the link's callbacks (the Router, as the link calls it,
//     from a thread of its own) into "node:rx" of two open pages, until both pages answered, against
//     a raw call of the same delivery function with the same arguments in both pages from the same
//     thread, medians of interleaved rounds.
//   page: status.get as the face sends it, through main.Bridge.Send (gate, witness key source,
//     re-encoding) over the real daemon link, its answer back as "node:rx", timed in the page over
//     200 calls, against the same 200 calls from a plain socket client, 5 interleaved rounds.
//   memory: the panel shown and the rooms window opened, the app's process tree's PSS against one
//     bare window and web view beside it: at most 2.5 times, and at most 250 MB.
// Arguments: --start, --fanout, --page, --memory (all when none is given); --floor, --floor-stay and
// --page-child are this program's own children.
// QUIV_BENCH_DAEMON names the daemon's test build when it is not beside this program's build.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bridge.h"
#include "internal/app/router.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/nodelink/link.h"
#include "internal/winkit/gtk/gtk.h"
#include "pkg/nodeclient/client.h"
#include "testing/bench/pss.h"
#include "testing/desktop/desktop.h"
#include "testing/proc.h"

namespace quiv::winkitgtk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// --- the floor program: a bare window and web view over the same scheme ---

constexpr char kEmptyPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

void ServeEmpty(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(kEmptyPage, sizeof kEmptyPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, s, sizeof kEmptyPage - 1, "text/html");
  g_object_unref(s);
}

int Floor(bool stay = false) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "quivlets", ServeEmpty, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        "quivlets");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 380, 560);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer stay) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::fputs("ready\n", stdout);
                     std::fflush(stdout);
                     if (!stay) gtk_main_quit();
                   }),
                   reinterpret_cast<gpointer>(static_cast<intptr_t>(stay)));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quivlets://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// --- the rig: a display, a bus, the desktop's host and the test build daemon ---

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

struct Rig {
  std::unique_ptr<testing::Xvfb> x;
  std::unique_ptr<testing::SessionBus> bus;
  fs::path root;
  std::vector<std::string> env;  // for every child
  testkit::Proc host, daemon;
  std::string socket;
  std::optional<nodeclient::Raw> cli;
  int id = 0;

  ~Rig() {
    daemon.Stop(SIGTERM);
    host.Stop(SIGTERM);
    if (!root.empty()) fs::remove_all(root);
  }

  // Installs `program` as the app (root-owned, so the daemon's peer wall takes it), starts the host
  // and the daemon, and connects a plain client of our own.
  bool Up(const std::string& program) {
    auto xs = testing::Xvfb::Start("1024x768x24");
    auto bs = testing::SessionBus::Start();
    if (!xs || !bs) return Fail("no Xvfb or dbus-daemon");
    x = std::move(*xs);
    bus = std::move(*bs);
    char tmpl[] = "/tmp/quiv-shell-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path inst = root / "usr" / "bin";
    fs::create_directories(inst);
    for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
    fs::copy_file(program, Shell());
    fs::permissions(Shell(), kReadAndRun);
    std::ofstream(root / "secrets.json")
        << json{{"session",
                 base::Base64StdEncode(
                     R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
               .dump();
    fs::create_directories(root / "config" / "Quivlets Node (test)");
    std::ofstream(root / "config" / "Quivlets Node (test)" / "panel-frame.json")
        << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";
    env = {"HOME=" + root.string(),
           "XDG_RUNTIME_DIR=" + (root / "run").string(),
           "XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_CACHE_HOME=" + (root / "cache").string(),
           "PATH=/usr/bin:/bin",
           "DISPLAY=" + x->Display(),
           "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(),
           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
           "ASAN_OPTIONS=detect_leaks=0",
           "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    const std::string bin = QUIV_BIN_DIR;
    const char* daemon_env = std::getenv("QUIV_BENCH_DAEMON");
    const std::string daemon_bin = daemon_env && *daemon_env ? daemon_env : bin + "/quivlets-rader-testbuild";
    if (!host.Start(bin + "/desktop-host", {}, env, root / "host.err") ||
        host.ReadLine(10s) != R"({"ready":true})")
      return Fail("desktop-host did not start");
    auto denv = env;
    denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + Shell().string());
    if (!daemon.Start(daemon_bin, {"--session-file", (root / "secrets.json").string()}, denv,
                      root / "daemon.err"))
      return Fail("the daemon did not start");
    auto ready = json::parse(daemon.ReadLine(60s), nullptr, false);
    if (!ready.is_object() || !ready.contains("socket")) return Fail("the daemon is not ready");
    socket = ready["socket"];
    env.push_back("QUIVLETS_NODE_SOCKET=" + socket);
    auto c = nodeclient::Connect(
        base::Context::WithTimeout(base::Context::Background(), 10s),
        nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "cli", "bench"));
    if (!c) return Fail(c.error().Text());
    cli.emplace(std::move(*c));
    return true;
  }
  fs::path Shell() const { return root / "usr" / "bin" / "quivlets-node-shell"; }
  bool Fail(const std::string& why) const {
    std::fprintf(stderr, "bench: %s (see %s)\n", why.c_str(), root.c_str());
    return false;
  }
  // One status.get over the plain client: its result, or null.
  json Status() {
    const std::string line = json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "status.get"}}.dump() + "\n";
    if (::write(cli->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = cli->reader->ReadLine(Clock::now() + 5s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) return j.value("result", json());
    }
  }
  bool PanelDeclared() {
    json st = Status();
    return st.is_object() && st["presence"].value("panel_visible", false) == true;
  }
};

// --- start to ready ---

int Start(const std::string& self) {
  Rig rig;
  if (!rig.Up(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild")) return 1;
  auto aenv = rig.env;
  aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
  auto fenv = rig.env;
  fenv.push_back("GDK_BACKEND=x11");
  std::vector<double> apps, floors;
  for (int round = 0; round < 3; ++round) {
    {
      testkit::Proc f;
      const auto t0 = Clock::now();
      if (!f.Start(self, {"--floor"}, fenv, rig.root / "floor.err")) return 1;
      const std::string said = f.ReadLine(30s);
      const auto t1 = Clock::now();
      if (said != "ready") {
        rig.Fail("the floor program said \"" + said + "\"");
        return 1;
      }
      floors.push_back(Ms(t1 - t0));
      f.Wait(10s);
    }
    {
      testkit::Proc app;
      const auto t0 = Clock::now();
      if (!app.Start(rig.Shell().string(), {}, aenv, rig.root / "shell.err")) return 1;
      const auto deadline = t0 + 60s;
      bool shown = false;
      while (!(shown = rig.PanelDeclared()) && Clock::now() < deadline) {
      }
      const auto t1 = Clock::now();
      if (!shown) {
        rig.Fail("the panel was never declared");
        return 1;
      }
      apps.push_back(Ms(t1 - t0));
      app.Stop(SIGTERM);
      // The next start begins with the panel undeclared: the daemon counts it only with its face.
      const auto gone = Clock::now() + 20s;
      while (rig.PanelDeclared() && Clock::now() < gone) ::usleep(10000);
    }
    std::printf("start round %d: app %.1f ms, floor %.1f ms\n", round + 1, apps.back(), floors.back());
  }
  const double a = Median(apps), f = Median(floors);
  std::printf("start to ready (first status.get with the panel declared): median %.1f ms (3 runs)\n", a);
  std::printf("floor bare GtkWindow + WebKitWebView, empty page of the scheme: median %.1f ms (3 runs)\n", f);
  // The first open waits 600 ms on purpose before it shows the panel (the launch wait, kept): the goal
  // counts the start without it.
  constexpr double kLaunchWaitMs = 600;
  std::printf("goal start less the 600 ms launch wait within floor + 150 ms: %s (%.1f ms over the floor)\n",
              a - kLaunchWaitMs <= f + 150 ? "met" : "MISSED", a - kLaunchWaitMs - f);
  return 0;
}

// --- memory: the app's windows against one plain web view ---

double TreePssMiB(pid_t root) { return benchkit::SumMiB(benchkit::TreePss(root)); }

int Processes(pid_t root) {
  int n = 0;
  for (const auto& [pid, ppid] : benchkit::Parents()) n += ppid == root;
  return n;
}

// The panel shown and the rooms window opened from the tray, settled, against one bare window and
// web view showing an empty page, started beside it on the same display: the whole process trees'
// PSS. The web views of the face's windows share one web process.
int Memory(const std::string& self) {
  Rig rig;
  if (!rig.Up(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild")) return 1;
  auto fenv = rig.env;
  fenv.push_back("GDK_BACKEND=x11");
  testkit::Proc floor;
  if (!floor.Start(self, {"--floor-stay"}, fenv, rig.root / "floor.err") || floor.ReadLine(30s) != "ready") {
    rig.Fail("the floor program did not load its page");
    return 1;
  }
  auto aenv = rig.env;
  aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
  const fs::path log = rig.root / "memory-shell.log";
  aenv.push_back("QUIVLETS_NODE_LOG=" + log.string());
  testkit::Proc app;
  if (!app.Start(rig.Shell().string(), {}, aenv, rig.root / "shell.err")) return 1;
  auto logged = [&](const std::string& mark) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::ifstream f(log);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (text.find(mark) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  };
  if (!logged("face: panel: ready")) {
    rig.Fail("the panel was never painted");
    return 1;
  }
  // The rooms window, as a person opens it from the tray's menu.
  rig.host.Write(json{{"click", "Open your rooms\u2026"}}.dump());
  if (!logged("face: rooms: ready")) {
    rig.Fail("the rooms window was never painted");
    return 1;
  }
  // Settled: the pages' first reads answered.
  std::this_thread::sleep_for(5s);
  const double app_mib = TreePssMiB(app.pid), floor_mib = TreePssMiB(floor.pid);
  const int helpers = Processes(app.pid);
  app.Stop(SIGTERM);
  floor.Stop(SIGTERM);
  std::printf(
      "memory: the app with its panel and rooms window %.1f MiB PSS (%d child processes), "
      "one bare web view %.1f MiB\n",
      app_mib, helpers, floor_mib);
  std::printf("goal at most 2.5 x the bare web view: %s (%.2f x)\n",
              app_mib <= 2.5 * floor_mib ? "met" : "MISSED", floor_mib > 0 ? app_mib / floor_mib : 0.0);
  std::printf("goal at most 250 MB: %s (%.1f MB)\n", app_mib * 1.048576 <= 250 ? "met" : "MISSED",
              app_mib * 1.048576);
  return 0;
}

// --- status.get through the page ---

// The page's side: n calls of status.get one after another through main.Bridge.Send, each timed
// until its answer came back as "node:rx", and the median told back.
constexpr const char* kRoundTripPage = R"HTML(<!doctype html><html><body><script>
const waiting = new Map();
let next = 1;
winkit.on("node:rx", (m) => {
  if (typeof m === "string") m = JSON.parse(m);
  const w = m && waiting.get(m.id);
  if (w) { waiting.delete(m.id); w(m); }
});
const rpc = (method) => new Promise((resolve, reject) => {
  const id = "b-" + next++;
  waiting.set(id, resolve);
  winkit.call("main.Bridge.Send", JSON.stringify({ jsonrpc: "2.0", id, method })).catch(reject);
});
winkit.on("bench:go", async (n) => {
  const t = [];
  let bad = 0;
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const m = await rpc("status.get");
    t.push(performance.now() - t0);
    if (!m.result) bad++;
  }
  const mean = (performance.now() - start) / n;
  t.sort((a, b) => a - b);
  winkit.send("bench:result", { median: t[n >> 1], p90: t[Math.floor(n * 0.9)], mean, n, bad });
});
</script></body></html>)HTML";

// The installed copy of this program as the app: a real Bridge (gate with the token file key, press
// book) over a real daemon link, bound as main.Bridge; daemon lines reach the page through the
// Router as the app routes them. "go" on standard input runs one round; each result is one line out.
int PageChild() {
  auto paths = nodelink::FromEnv(true);
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().Text().c_str());
    return 1;
  }
  auto executor = std::make_shared<clock::PoolExecutor>();
  app::Bridge bridge(nullptr);
  handsgate::Book book;
  handsgate::Gate::Config gc;
  gc.book = &book;
  gc.key = handsgate::TokenFileKey(paths->token);
  handsgate::Gate gate(gc);
  bridge.Parts().gate = &gate;
  bridge.Parts().book = &book;
  std::atomic<winkit::App*> app_ptr{nullptr};
  app::RouteConfig rc;
  rc.emit_all = [&app_ptr](std::string_view name, std::string_view data) {
    if (auto* a = app_ptr.load()) a->EmitAll(name, data);
  };
  app::Router router(std::move(rc));
  std::atomic<bool> up{false};
  nodelink::Options lo;
  lo.socket = paths->socket;
  lo.token_file = paths->token;
  lo.platform = "linux";
  lo.on_line = [&router](const std::string& l) { router.OnLine(l); };
  lo.on_event = [&router](const std::string& n, const std::string& d) { router.OnEvent(n, d); };
  lo.on_link = [&up](const std::string& s) { up = s == "up"; };
  auto link = nodelink::Link::New(std::move(lo));
  app::NodeFaceLink face_link(link.get());
  bridge.SetLink(&face_link);
  winkit::AppOptions options;
  options.name = "page bench";
  options.services = {bridge.Service()};
  GtkOptions gtk{"com.quivlets.node.bench.page", executor, {{"index.html", kRoundTripPage}}, ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  app_ptr = &app;
  std::atomic<int> results{0};
  app.OnPageEvent("bench:result", [&](const winkit::PageEvent& e) {
    std::printf("%s\n", e.data.c_str());
    std::fflush(stdout);
    ++results;
  });
  std::atomic<bool> ready{false};
  winkit::WindowOptions o;
  o.name = "panel";
  o.url = "/";
  o.size = {380, 560};
  winkit::Window* w = app.NewWindow(o);
  w->On(winkit::WindowEvent::kRuntimeReady, [&] { ready = true; });
  if (auto st = bridge.ServiceStartup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  if (!Pump([&] { return ready.load() && up.load(); }, 30s)) {
    std::fprintf(stderr, "page bench: the page or the link never came up\n");
    return 1;
  }
  std::atomic<int> gos{0};
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "go") ++gos;
      line.clear();
    }
    eof = true;
  });
  std::printf("ready\n");
  std::fflush(stdout);
  for (int done = 0;;) {
    Pump([&] { return gos.load() > done || eof.load(); }, 120s);
    if (gos.load() <= done) break;
    ++done;
    app.Emit("panel", "bench:go", "200");
    Pump([&] { return results.load() >= done; }, 120s);
  }
  reader.join();
  bridge.ServiceShutdown();
  executor->Drain();
  w->Destroy();
  executor->Drain();
  return 0;
}

int ThroughPage(const std::string& self) {
  Rig rig;
  if (!rig.Up(self)) return 1;
  testkit::Proc child;
  if (!child.Start(rig.Shell().string(), {"--page-child"}, rig.env, rig.root / "page.err")) return 1;
  if (child.ReadLine(60s) != "ready") {
    rig.Fail("the page bench did not come up");
    return 1;
  }
  // The page's clock counts whole milliseconds (WebKit coarsens performance.now), so the mean of the
  // 200 calls, from one clock reading before and after, is the figure of resolution.
  std::vector<double> pages, floors, page_means, floor_means;
  for (int round = 0; round < 5; ++round) {
    std::vector<double> f;
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      if (!rig.Status().is_object()) {
        rig.Fail("status.get failed");
        return 1;
      }
      f.push_back(Ms(Clock::now() - t0));
    }
    floors.push_back(Median(f));
    floor_means.push_back(Ms(Clock::now() - start) / 200);
    child.Write("go");
    auto r = json::parse(child.ReadLine(120s), nullptr, false);
    if (!r.is_object() || r.value("bad", 1) != 0) {
      rig.Fail("the page's round failed: " + r.dump());
      return 1;
    }
    pages.push_back(r["median"].get<double>());
    page_means.push_back(r["mean"].get<double>());
    std::printf(
        "round %d: page median %.3f ms (p90 %.3f, mean %.3f), plain client median %.3f ms (mean %.3f)\n",
        round + 1, pages.back(), r["p90"].get<double>(), page_means.back(), floors.back(),
        floor_means.back());
  }
  child.Wait(20s);
  const double a = Median(pages), f = Median(floors);
  std::printf("status.get through Bridge.Send and node:rx, measured in the page: median %.3f ms\n", a);
  std::printf("floor the same calls from a plain socket client: median %.3f ms\n", f);
  std::printf("goal floor + 1 ms: %s (%.3f ms over the floor); 5 rounds of 200, interleaved\n",
              a <= f + 1 ? "met" : "MISSED", a - f);
  const double am = Median(page_means), fm = Median(floor_means);
  std::printf("means (the page's clock counts whole ms): page %.3f ms, plain client %.3f ms, %.3f ms over\n",
              am, fm, am - fm);
  return 0;
}

// --- event fan-out ---

constexpr const char* kFanPage = R"HTML(<!doctype html><html><body><script>
winkit.on("node:rx", (d) => winkit.send("ack", 1));
</script></body></html>)HTML";

const std::string kEventLine =
    R"({"jsonrpc":"2.0","method":"status.changed","params":{"data":{"link":"up","presence":{"panel_visible":true,)"
    R"("declared":"active","asleep":false},"hands":{"paused":false,"grants":2,"pending_cards":1},)"
    R"("note":"a line of the size the daemon sends, with text \u00e9 and numbers 12345"}}})";

WebKitWebView* ViewOf(winkit::Window* w) {
  auto* win = static_cast<GtkWidget*>(w->Native());
  GtkWidget* child = GTK_IS_BIN(win) ? gtk_bin_get_child(GTK_BIN(win)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

struct RawEval {
  WebKitWebView* views[2];
  GVariant* args;
};

int Fanout() {
  auto x = testing::Xvfb::Start("1024x768x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "fanout: no Xvfb or dbus-daemon\n");
    return 1;
  }
  ::setenv("DISPLAY", (*x)->Display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto link_thread = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{.max_workers = 1});
  winkit::AppOptions options;
  options.name = "fan-out bench";
  GtkOptions gtk{"com.quivlets.node.bench.fanout", executor, {{"index.html", kFanPage}}, ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  std::mutex mu;
  int acks = 0, want = 0;
  Clock::time_point last;
  app.OnPageEvent("ack", [&](const winkit::PageEvent&) {
    std::lock_guard<std::mutex> l(mu);
    if (++acks == want) last = Clock::now();
  });
  std::atomic<int> ready{0};
  std::vector<winkit::Window*> wins;
  for (const char* name : {"panel", "rooms"}) {
    winkit::WindowOptions o;
    o.name = name;
    o.url = "/";
    o.size = {380, 560};
    winkit::Window* w = app.NewWindow(o);
    w->On(winkit::WindowEvent::kRuntimeReady, [&] { ++ready; });
    wins.push_back(w);
  }
  if (!Pump([&] { return ready.load() >= 2; }, 30s)) {
    std::fprintf(stderr, "fanout: the pages never became ready\n");
    return 1;
  }
  app::RouteConfig rc;
  rc.emit_all = [&app](std::string_view name, std::string_view data) { app.EmitAll(name, data); };
  app::Router router(std::move(rc));
  // The floor's arguments are made once: the delivery itself, without the app's part in it.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string("node:rx"));
  g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(kEventLine.c_str()));
  RawEval raw{{ViewOf(wins[0]), ViewOf(wins[1])}, g_variant_ref_sink(g_variant_builder_end(&args))};

  // One delivery: `send` runs on the link's thread at t0; the time is until the second page answered.
  auto once = [&](const std::function<void()>& send) -> double {
    Clock::time_point t0;
    {
      std::lock_guard<std::mutex> l(mu);
      want = acks + 2;
    }
    link_thread->Post([&] {
      t0 = Clock::now();
      send();
    });
    Pump([&] {
      std::lock_guard<std::mutex> l(mu);
      return acks >= want;
    });
    std::lock_guard<std::mutex> l(mu);
    return Ms(last - t0);
  };
  auto through_router = [&] {
    const json frame = json::parse(kEventLine);
    router.OnEvent(frame["method"], frame["params"]["data"].dump());
    router.OnLine(kEventLine);
  };
  auto floor = [&] {
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          auto* r = static_cast<RawEval*>(p);
          for (WebKitWebView* v : r->views)
            webkit_web_view_call_async_javascript_function(v, kDeliverBody, -1, r->args, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        &raw);
  };
  for (int i = 0; i < 20; ++i) {  // warm both paths
    once(through_router);
    once(floor);
  }
  std::vector<double> app_rounds, floor_rounds;
  for (int round = 0; round < 9; ++round) {
    std::vector<double> a, f;
    for (int i = 0; i < 50; ++i) {
      a.push_back(once(through_router));
      f.push_back(once(floor));
    }
    app_rounds.push_back(Median(a));
    floor_rounds.push_back(Median(f));
  }
  const double a = Median(app_rounds), f = Median(floor_rounds);
  std::printf("fan-out: one event line through the Router into node:rx of two pages: median %.3f ms\n", a);
  std::printf("floor raw call of the same delivery in both pages: median %.3f ms\n", f);
  std::printf("ratio %.2f (goal at most 2: %s); 9 rounds of 50, interleaved\n", a / f,
              a <= 2 * f ? "met" : "MISSED");
  executor->Drain();
  for (auto* w : wins) w->Destroy();
  executor->Drain();
  link_thread->Drain();
  g_variant_unref(raw.args);
  return 0;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main(int argc, char** argv) {
  bool start = false, fanout = false, page = false, memory = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--floor") return quiv::winkitgtk::Floor();
    if (a == "--floor-stay") return quiv::winkitgtk::Floor(true);
    if (a == "--page-child") return quiv::winkitgtk::PageChild();
    if (a == "--start") start = true;
    if (a == "--fanout") fanout = true;
    if (a == "--page") page = true;
    if (a == "--memory") memory = true;
  }
  if (!start && !fanout && !page && !memory) start = fanout = page = memory = true;
  if ((start || page || memory) && ::geteuid() != 0) {
    std::fprintf(stderr,
                 "bench: --start, --page and --memory need root (the app's install folder must be "
                 "owned by root)\n");
    return 1;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int rc = 0;
  // The fan-out runs last: its display goes while this process's GTK still holds it.
  if (start) rc |= quiv::winkitgtk::Start(self);
  if (memory) rc |= quiv::winkitgtk::Memory(self);
  if (page) rc |= quiv::winkitgtk::ThroughPage(self);
  if (fanout) rc |= quiv::winkitgtk::Fanout();
  return rc;
}
