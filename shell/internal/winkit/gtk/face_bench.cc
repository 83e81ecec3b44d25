// The built face's figures on the real window shell under a private Xvfb and session bus, each
// against its floor in the same run:
//   first view: one window of the shell loads "/" (the built face, its page runtime, a real Bridge over
//     the real daemon link) and, alternately, a blank page of the same scheme in the same web view,
//     from SetURL to the page's "ready" (the face's: after its first view painted; the blank page's:
//     two frames after its load, as the face counts), 15 of each: the medians' difference, goal
//     at most 100 ms;
//   first load: the entry script of the built index.html and every script it imports statically,
//     each gzip -9, goal at most 150 KiB;
//   idle: the CPU time of this process (the UI) and of WebKit's processes in the 10 s after "ready"
//     (each page loaded twice first), the face against the blank page, goal at most 100 ms more.
// QUIV_BENCH_DAEMON names the daemon's test build when it is not beside this program's build.
#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/bridge.h"
#include "internal/app/router.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/nodelink/link.h"
#include "internal/winkit/gtk/gtk.h"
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

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// The blank page: nothing but its own "ready", two frames after it is put in, as the face says its own.
constexpr const char* kBlankName = "bench-blank.html";
constexpr const char* kBlankPage =
    R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Quivlets</title>
</head><body><script>
requestAnimationFrame(() => requestAnimationFrame(() => winkit.send("face:log", "ready")));
</script></body></html>)HTML";

// --- the first load ---

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t GzipSize(const std::string& bytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper, as a server sends it.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

struct FirstLoad {
  std::vector<std::pair<std::string, size_t>> files;  // path under dist, gzip bytes
  size_t total = 0;
  std::string error;
};

// The page's one module script, then each relative specifier a script imports statically ("import ...
// from", a bare "import", "export ... from"); a lazy import() is its own chunk and not counted.
FirstLoad MeasureFirstLoad(const fs::path& dist) {
  FirstLoad out;
  const std::string html = ReadFile(dist / "index.html");
  std::smatch m;
  static const std::regex module_script(R"re(<script\b[^>]*\btype\s*=\s*["']?module["']?[^>]*>)re",
                                        std::regex::icase);
  static const std::regex src_attr(R"re(\bsrc\s*=\s*["']([^"']+)["'])re", std::regex::icase);
  if (!std::regex_search(html, m, module_script)) {
    out.error = "no module script in index.html";
    return out;
  }
  const std::string tag = m.str(0);
  if (!std::regex_search(tag, m, src_attr)) {
    out.error = "the module script has no src";
    return out;
  }
  static const std::regex import_from(
      R"re((?:^|[^\w$.])import\s*(?:[\w$]+\s*,?\s*)?(?:\*\s*as\s+[\w$]+|\{[^}]*\})?\s*(?:from\s*)?["'](\.{1,2}/[^"']+)["'])re");
  static const std::regex export_from(
      R"re((?:^|[^\w$.])export\s*(?:\*(?:\s*as\s+[\w$]+)?|\{[^}]*\})\s*from\s*["'](\.{1,2}/[^"']+)["'])re");
  const fs::path root = fs::weakly_canonical(dist);
  std::vector<fs::path> queue = {fs::weakly_canonical(root / m.str(1))};
  std::set<fs::path> seen;
  while (!queue.empty()) {
    const fs::path file = queue.front();
    queue.erase(queue.begin());
    if (!seen.insert(file).second) continue;
    if (!fs::exists(file)) {
      out.error = file.string() + " is imported but not built";
      return out;
    }
    const std::string code = ReadFile(file);
    const size_t gz = GzipSize(code);
    out.files.emplace_back(fs::relative(file, root).string(), gz);
    out.total += gz;
    for (const auto* re : {&import_from, &export_from})
      for (auto it = std::sregex_iterator(code.begin(), code.end(), *re); it != std::sregex_iterator(); ++it)
        queue.push_back(fs::weakly_canonical(file.parent_path() / (*it)[1].str()));
  }
  return out;
}

// --- CPU time ---

struct ProcStat {
  int ppid = 0;
  std::string comm;
  long ticks = 0;  // user + system
};

std::optional<ProcStat> ReadStat(int pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // After the name: state (3), ppid (4) ... utime (14), stime (15); f[0] is field 3.
  if (f.size() < 13) return std::nullopt;
  st.ppid = std::atoi(f[1].c_str());
  st.ticks = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
  return st;
}

// This process and every WebKit process below it (the web and network processes), in ms of CPU;
// `count` gets how many WebKit processes there were.
double UiAndWebCpuMs(int* count = nullptr) {
  const int self = ::getpid();
  std::map<int, ProcStat> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      if (auto st = ReadStat(pid)) all[pid] = *st;
    }
    ::closedir(d);
  }
  auto below = [&](int pid) {
    for (int p = pid, hops = 0; p > 1 && hops < 16; ++hops) {
      auto it = all.find(p);
      if (it == all.end()) return false;
      if (it->second.ppid == self) return true;
      p = it->second.ppid;
    }
    return false;
  };
  long ticks = all.count(self) ? all[self].ticks : 0;
  int web = 0;
  for (const auto& [pid, st] : all) {
    if (pid != self && st.comm.rfind("WebKit", 0) == 0 && below(pid)) {
      ticks += st.ticks;
      ++web;
    }
  }
  if (count) *count = web;
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// --- the rig: a display, a bus and the daemon's test build, then the shell in this process ---

int Run() {
  const fs::path dist = QUIV_FACE_BUILT;
  if (!fs::exists(dist / "index.html")) {
    std::fprintf(stderr, "bench: no built face in %s\n", dist.c_str());
    return 1;
  }
  auto x = testing::Xvfb::Start("1024x768x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "bench: no Xvfb or dbus-daemon\n");
    return 1;
  }
  char tmpl[] = "/tmp/quiv-face-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  std::ofstream(root / "secrets.json")
      << json{{"session",
               base::Base64StdEncode(
                   R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
             .dump();
  const std::vector<std::string> env = {"HOME=" + root.string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        "PATH=/usr/bin:/bin",
                                        "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                        "ASAN_OPTIONS=detect_leaks=0"};
  const char* daemon_env = std::getenv("QUIV_BENCH_DAEMON");
  const std::string daemon_bin =
      daemon_env && *daemon_env ? daemon_env : std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";
  testkit::Proc daemon;
  if (!daemon.Start(daemon_bin, {"--session-file", (root / "secrets.json").string()}, env,
                    root / "daemon.err")) {
    std::fprintf(stderr, "bench: the daemon did not start\n");
    return 1;
  }
  auto ready = json::parse(daemon.ReadLine(60s), nullptr, false);
  if (!ready.is_object() || !ready.contains("socket")) {
    std::fprintf(stderr, "bench: the daemon is not ready:\n%s\n", ReadFile(root / "daemon.err").c_str());
    return 1;
  }
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  ::setenv("DISPLAY", (*x)->Display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("QUIVLETS_NODE_SOCKET", ready["socket"].get<std::string>().c_str(), 1);

  // The face's files as the app embeds them, and the blank page beside them.
  Assets assets;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) assets[fs::relative(e.path(), dist).string()] = ReadFile(e.path());
  assets[kBlankName] = kBlankPage;

  // A real Bridge (gate, press book) over a real daemon link, bound as main.Bridge, the daemon's
  // lines reaching the page through the Router as the app routes them.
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
  options.name = "face bench";
  options.services = {bridge.Service()};
  GtkOptions gtk{"com.quivlets.node.bench.face", executor, std::move(assets), ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  app_ptr = &app;
  std::atomic<int> readies{0};
  app.OnPageEvent("face:log", [&](const winkit::PageEvent& e) {
    if (e.data == "\"ready\"") ++readies;
  });
  if (auto st = bridge.ServiceStartup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  winkit::WindowOptions o;
  o.name = "panel";
  o.url = "/";
  o.size = {380, 560};
  winkit::Window* w = app.NewWindow(o);
  if (!Pump([&] { return readies.load() > 0 && up.load(); }, 60s)) {
    std::fprintf(stderr, "bench: the face never said ready, or the link never came up\n");
    return 1;
  }
  // One load of each: a page's first one pays for caches that every later load finds warm.
  auto load = [&](const std::string& url) -> double {
    const int before = readies.load();
    const auto t0 = Clock::now();
    w->SetURL(url);
    if (!Pump([&] { return readies.load() > before; }, 30s)) return -1;
    return Ms(Clock::now() - t0);
  };
  const std::string blank = std::string("/") + kBlankName;
  if (load(blank) < 0 || load("/") < 0) {
    std::fprintf(stderr, "bench: a page never said ready\n");
    return 1;
  }
  std::vector<double> faces, blanks;
  for (int i = 0; i < 15; ++i) {
    const double b = load(blank), f = load("/");
    if (b < 0 || f < 0) {
      std::fprintf(stderr, "bench: a page never said ready (round %d)\n", i + 1);
      return 1;
    }
    blanks.push_back(b);
    faces.push_back(f);
  }
  const double fm = Median(faces), bm = Median(blanks);
  std::printf("first view: SetURL to \"ready\", the built face: median %.1f ms (15)\n", fm);
  std::printf("floor a blank page of the same scheme in the same web view: median %.1f ms (15)\n", bm);
  std::printf("goal floor + 100 ms: %s (%.1f ms over the floor)\n", fm - bm <= 100 ? "met" : "MISSED",
              fm - bm);

  const FirstLoad fl = MeasureFirstLoad(dist);
  if (!fl.error.empty()) {
    std::fprintf(stderr, "bench: first load: %s\n", fl.error.c_str());
    return 1;
  }
  for (const auto& [file, gz] : fl.files) std::printf("  %s: %.1f KiB gzip -9\n", file.c_str(), gz / 1024.0);
  const double kib = static_cast<double>(fl.total) / 1024.0;
  std::printf("first load: entry script and its static imports, %zu files, %.1f KiB gzip -9\n",
              fl.files.size(), kib);
  std::printf("goal at most 150 KiB: %s (%.1f KiB to spare)\n", kib <= 150 ? "met" : "MISSED", 150 - kib);

  // Idle: each page loaded, then the 10 s after its "ready", the main loop running throughout.
  int web_processes = 0;
  auto idle = [&](const std::string& url) -> double {
    // Loaded twice: the window then holds what the page's own previous load left to tear down, the
    // same for either page, not what the other page left.
    if (load(url) < 0 || load(url) < 0) return -1;
    const double c0 = UiAndWebCpuMs(&web_processes);
    // The loop runs with no timer of ours: only what the pages and the app schedule wakes it.
    bool over = false;
    g_timeout_add(
        10000,
        +[](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
    return UiAndWebCpuMs() - c0;
  };
  const double blank_idle = idle(blank), face_idle = idle("/");
  if (blank_idle < 0 || face_idle < 0) {
    std::fprintf(stderr, "bench: a page never said ready for the idle run\n");
    return 1;
  }
  std::printf("idle: CPU of the UI and web processes in the 10 s after \"ready\", the built face: %.0f ms\n",
              face_idle);
  std::printf("floor the blank page, the same 10 s: %.0f ms (this process and %d WebKit processes)\n",
              blank_idle, web_processes);
  std::printf("goal floor + 100 ms: %s (%.0f ms over the floor)\n",
              face_idle - blank_idle <= 100 ? "met" : "MISSED", face_idle - blank_idle);

  bridge.ServiceShutdown();
  executor->Drain();
  w->Destroy();
  executor->Drain();
  daemon.Stop(SIGTERM);
  return 0;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main() { return quiv::winkitgtk::Run(); }
