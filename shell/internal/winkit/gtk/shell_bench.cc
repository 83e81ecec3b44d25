// The app's two figures on the real shell under a private Xvfb and session bus:
//   start: from exec of the test build app to the first status.get in which the test build daemon
//     shows the panel declared (QUIVLETS_NODE_OPEN_ON_LAUNCH), median of 3, against the floor of a bare
//     GtkWindow + WebKitWebView showing an empty page of the same asset scheme (this program run with
//     --floor), from exec to its page loaded, the runs interleaved;
//   fan-out: one daemon event line through the link's callbacks (the Router, as the link calls it,
//     from a thread of its own) into "node:rx" of two open pages, until both pages answered, against
//     a raw evaluate_javascript of the same script in both pages from the same thread, medians of
//     interleaved rounds.
// Arguments: --floor (the floor program itself), --start, --fanout (both when neither is given).
// QUIV_BENCH_DAEMON names the daemon's test build when it is not beside this program's build.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/quivlets-node-shell/router.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/winkit/gtk/gtk.h"
#include "pkg/nodeclient/client.h"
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

// --- the floor program: a bare window and web view over the same scheme ---

constexpr char kEmptyPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

void ServeEmpty(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(kEmptyPage, sizeof kEmptyPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, s, sizeof kEmptyPage - 1, "text/html");
  g_object_unref(s);
}

int Floor() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "quivlets", ServeEmpty, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        "quivlets");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 380, 560);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::fputs("ready\n", stdout);
                     std::fflush(stdout);
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quivlets://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// --- start to ready ---

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

int Start(const std::string& self) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "start: needs root (the app's install folder must be owned by root)\n");
    return 1;
  }
  auto x = testing::Xvfb::Start("1024x768x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "start: no Xvfb or dbus-daemon\n");
    return 1;
  }
  const std::string bin = QUIV_BIN_DIR;
  const char* daemon_env = std::getenv("QUIV_BENCH_DAEMON");
  const std::string daemon_bin = daemon_env && *daemon_env ? daemon_env : bin + "/quivlets-rader-testbuild";
  char tmpl[] = "/tmp/quiv-shell-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path inst = root / "usr" / "bin";
  fs::create_directories(inst);
  for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
  const fs::path shell = inst / "quivlets-node-shell";
  fs::copy_file(bin + "/quivlets-node-shell-testbuild", shell);
  fs::permissions(shell, kReadAndRun);
  std::ofstream(root / "secrets.json")
      << json{{"session",
               base::Base64StdEncode(
                   R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
             .dump();
  fs::create_directories(root / "config" / "Quivlets Node (test)");
  std::ofstream(root / "config" / "Quivlets Node (test)" / "panel-frame.json")
      << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";
  const std::vector<std::string> base = {"HOME=" + root.string(),
                                         "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                         "XDG_CONFIG_HOME=" + (root / "config").string(),
                                         "XDG_CACHE_HOME=" + (root / "cache").string(),
                                         "PATH=/usr/bin:/bin",
                                         "DISPLAY=" + (*x)->Display(),
                                         "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
                                         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  testkit::Proc host, daemon;
  if (!host.Start(bin + "/desktop-host", {}, base, root / "host.err") ||
      host.ReadLine(10s) != R"({"ready":true})") {
    std::fprintf(stderr, "start: desktop-host did not start\n");
    return 1;
  }
  auto denv = base;
  denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  if (!daemon.Start(daemon_bin, {"--session-file", (root / "secrets.json").string()}, denv,
                    root / "daemon.err")) {
    std::fprintf(stderr, "start: the daemon did not start\n");
    return 1;
  }
  auto ready = json::parse(daemon.ReadLine(60s), nullptr, false);
  if (!ready.is_object() || !ready.contains("socket")) {
    std::fprintf(stderr, "start: the daemon is not ready (see %s)\n", (root / "daemon.err").c_str());
    return 1;
  }
  const std::string socket = ready["socket"];
  auto cli =
      nodeclient::Connect(base::Context::WithTimeout(base::Context::Background(), 10s),
                          nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "cli", "bench"));
  if (!cli) {
    std::fprintf(stderr, "start: %s\n", cli.error().Text().c_str());
    return 1;
  }
  int id = 0;
  auto panel_visible = [&]() -> bool {
    const std::string line = json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "status.get"}}.dump() + "\n";
    if (::write(cli->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
      auto l = cli->reader->ReadLine(Clock::now() + 5s);
      if (!l) return false;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id)
        return j["result"]["presence"].value("panel_visible", false) == true;
    }
  };
  auto aenv = base;
  aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket);
  aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
  auto fenv = base;
  fenv.push_back("GDK_BACKEND=x11");

  std::vector<double> apps, floors;
  for (int round = 0; round < 3; ++round) {
    {
      testkit::Proc f;
      const auto t0 = Clock::now();
      if (!f.Start(self, {"--floor"}, fenv, root / "floor.err")) return 1;
      const std::string said = f.ReadLine(30s);
      const auto t1 = Clock::now();
      if (said != "ready") {
        std::fprintf(stderr, "start: the floor program said \"%s\"\n", said.c_str());
        return 1;
      }
      floors.push_back(Ms(t1 - t0));
      f.Wait(10s);
    }
    {
      testkit::Proc app;
      const auto t0 = Clock::now();
      if (!app.Start(shell.string(), {}, aenv, root / "shell.err")) return 1;
      const auto deadline = t0 + 60s;
      bool shown = false;
      while (!(shown = panel_visible()) && Clock::now() < deadline) {
      }
      const auto t1 = Clock::now();
      if (!shown) {
        std::fprintf(stderr, "start: the panel was never declared (see %s)\n", (root / "shell.err").c_str());
        return 1;
      }
      apps.push_back(Ms(t1 - t0));
      app.Stop(SIGTERM);
      // The next start begins with the panel undeclared: the daemon counts it only with its face.
      const auto gone = Clock::now() + 20s;
      while (panel_visible() && Clock::now() < gone) ::usleep(10000);
    }
    std::printf("start round %d: app %.1f ms, floor %.1f ms\n", round + 1, apps.back(), floors.back());
  }
  const double a = Median(apps), f = Median(floors);
  std::printf("start to ready (first status.get with the panel declared): median %.1f ms (3 runs)\n", a);
  std::printf("floor bare GtkWindow + WebKitWebView, empty page of the scheme: median %.1f ms (3 runs)\n", f);
  std::printf("goal floor + 150 ms: %s (%.1f ms over the floor)\n", a <= f + 150 ? "met" : "MISSED", a - f);
  daemon.Stop(SIGTERM);
  host.Stop(SIGTERM);
  fs::remove_all(root);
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

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

WebKitWebView* ViewOf(winkit::Window* w) {
  auto* win = static_cast<GtkWidget*>(w->Native());
  GtkWidget* child = GTK_IS_BIN(win) ? gtk_bin_get_child(GTK_BIN(win)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

struct RawEval {
  WebKitWebView* views[2];
  std::string script;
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
  shellmain::RouteConfig rc;
  rc.emit_all = [&app](std::string_view name, std::string_view data) { app.EmitAll(name, data); };
  shellmain::Router router(std::move(rc));
  RawEval raw{{ViewOf(wins[0]), ViewOf(wins[1])}, DispatchScript("node:rx", kEventLine)};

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
            webkit_web_view_evaluate_javascript(v, r->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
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
  std::printf("floor raw evaluate_javascript of the same script in both pages: median %.3f ms\n", f);
  std::printf("ratio %.2f (goal at most 2: %s); 9 rounds of 50, interleaved\n", a / f,
              a <= 2 * f ? "met" : "MISSED");
  executor->Drain();
  for (auto* w : wins) w->Destroy();
  executor->Drain();
  link_thread->Drain();
  return 0;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main(int argc, char** argv) {
  bool start = false, fanout = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--floor") return quiv::winkitgtk::Floor();
    if (a == "--start") start = true;
    if (a == "--fanout") fanout = true;
  }
  if (!start && !fanout) start = fanout = true;
  int rc = 0;
  if (fanout) rc |= quiv::winkitgtk::Fanout();
  if (start) rc |= quiv::winkitgtk::Start(std::filesystem::read_symlink("/proc/self/exe").string());
  return rc;
}
