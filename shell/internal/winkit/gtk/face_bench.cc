// The built face's figures on the real window shell under a private Xvfb, each against its floor in
// the same run:
//   first view: the panel's window loads "/" (the face as the app embeds it) until the face says
//     "ready" (its first view painted), against a blank page of the same scheme in the same web view
//     that says its own "ready" two frames after it was put in, as the face does; 15 of each,
//     interleaved, medians: the face at most 100 ms over the blank page;
//   first load: the page's entry script and every script it imports statically, each compressed
//     with gzip -9, summed: at most 150 KiB (the face's tools/budget.mjs counts the same files);
//   idle: CPU time (utime + stime) of this process and of WebKit's processes over the 10 s after
//     "ready", the face against the blank page, 3 of each, interleaved, medians: at most 100 ms more.
// The window's page has the app's Bridge without a daemon link: the face's calls are refused at
// once, as while the daemon is away, so the figures are the face's own.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "internal/app/app.h"
#include "internal/app/bridge.h"
#include "internal/clock/executor.h"
#include "internal/winkit/gtk/gtk.h"
#include "testing/desktop/desktop.h"

namespace quiv::app {
// The built face (embed.cmake), as the app's program links it.
std::map<std::string, std::string, std::less<>> EmbeddedFace();
}  // namespace quiv::app

namespace quiv::winkitgtk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kFirstViewOverMs = 100;
constexpr double kFirstLoadKiB = 150;
constexpr double kIdleOverMs = 100;
constexpr int kViews = 15;
constexpr int kIdleRounds = 3;
constexpr auto kIdleFor = 10s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// The main loop run for `d` with no source of the bench's own waking it meanwhile.
void Idle(std::chrono::milliseconds d) {
  bool over = false;
  g_timeout_add(
      static_cast<guint>(d.count()),
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

// --- first load ---

// gzip at level 9 with zlib's default memory level and strategy, as Node's gzipSync makes it (Node's
// own copy of zlib packs a little differently: tools/budget.mjs may say some 0.5 % more).
size_t Gzip9(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return rc == Z_STREAM_END ? n : 0;
}

// "a/b/../c.js" against the folder of `from`, within the tree; "" when it leaves it.
std::string Resolve(const std::string& from, const std::string& spec) {
  fs::path p = (fs::path(from).parent_path() / spec).lexically_normal();
  const std::string s = p.generic_string();
  return s.starts_with("..") || s.starts_with("/") ? "" : s;
}

struct Loaded {
  std::vector<std::pair<std::string, size_t>> files;  // path under the tree, gzip bytes
  size_t total = 0;
  std::string error;
};

// The page's one module script and what it imports statically (`import ... from "./x.js"`, `import
// "./x.js"`, `export ... from "./x.js"`); an `import("./x.js")` is a lazy chunk and is not followed.
Loaded FirstLoad(const Assets& face) {
  Loaded l;
  auto page = face.find("index.html");
  if (page == face.end()) return {.error = "no index.html in the face"};
  static const std::regex kModule(R"(<script\b[^>]*\btype\s*=\s*["']?module["']?[^>]*>)", std::regex::icase);
  static const std::regex kSrc(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  std::vector<std::string> entries;
  for (std::sregex_iterator it(page->second.begin(), page->second.end(), kModule), end; it != end; ++it) {
    std::smatch src;
    const std::string tag = it->str();
    if (std::regex_search(tag, src, kSrc)) entries.push_back(src[1]);
  }
  if (entries.size() != 1)
    return {.error = "the page has " + std::to_string(entries.size()) + " module scripts"};
  static const std::regex kImport(
      R"((?:^|[^\w$.])import\s*(?:[\w$]+\s*,?\s*)?(?:\*\s*as\s+[\w$]+|\{[^}]*\})?\s*(?:from\s*)?["'](\.{1,2}/[^"']+)["'])");
  static const std::regex kExport(
      R"((?:^|[^\w$.])export\s*(?:\*(?:\s*as\s+[\w$]+)?|\{[^}]*\})\s*from\s*["'](\.{1,2}/[^"']+)["'])");
  std::vector<std::string> queue{Resolve("index.html", entries[0])};
  std::set<std::string> seen;
  while (!queue.empty()) {
    const std::string file = queue.front();
    queue.erase(queue.begin());
    if (file.empty()) return {.error = "a script outside the face is imported"};
    if (!seen.insert(file).second) continue;
    auto it = face.find(file);
    if (it == face.end()) return {.error = file + " is imported but not in the face"};
    const size_t gz = Gzip9(it->second);
    l.files.emplace_back(file, gz);
    l.total += gz;
    for (const std::regex* re : {&kImport, &kExport})
      for (std::sregex_iterator m(it->second.begin(), it->second.end(), *re), end; m != end; ++m)
        queue.push_back(Resolve(file, (*m)[1]));
  }
  return l;
}

// --- CPU time ---

// utime + stime of one process in ms, and its command name; false when it is gone.
bool CpuOf(pid_t pid, double* ms, std::string* comm, pid_t* ppid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  if (comm) *comm = s.substr(open + 1, close - open - 1);
  // After the name: state, ppid, then fields 5..13, utime (14) and stime (15).
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size() && fields.size() < 13) {
    const size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    at = sp == std::string::npos ? s.size() : sp + 1;
  }
  if (fields.size() < 13) return false;
  if (ppid) *ppid = static_cast<pid_t>(std::atoll(fields[1].c_str()));
  static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  *ms = static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) * tick_ms;
  return true;
}

// This process (the UI process) and every WebKit process it started (web and network), by pid.
std::map<pid_t, double> Cpu() {
  std::map<pid_t, double> out;
  double self = 0;
  if (CpuOf(::getpid(), &self, nullptr, nullptr)) out[::getpid()] = self;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    double ms = 0;
    std::string comm;
    pid_t ppid = 0;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (CpuOf(pid, &ms, &comm, &ppid) && ppid == ::getpid() && comm.starts_with("WebKit")) out[pid] = ms;
  }
  return out;
}

// CPU spent between two readings; a process that came meanwhile counts from nothing.
double Spent(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [pid, ms] : after) {
    auto b = before.find(pid);
    sum += ms - (b == before.end() ? 0 : b->second);
  }
  return sum;
}

// --- the run ---

constexpr const char* kBlankPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quivlets</title></head><body><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => winkit.send(\"face:log\", \"ready\")));"
    "</script></body></html>";

int Run() {
  Assets face = app::EmbeddedFace();
  if (!face.count("index.html")) {
    std::printf("no face in this build (QUIV_SHELL_FACE is OFF): nothing to measure\n");
    return 0;
  }
  int rc = 0;
  const Loaded load = FirstLoad(face);
  if (!load.error.empty()) {
    std::fprintf(stderr, "bench_face: first load: %s\n", load.error.c_str());
    rc = 1;
  } else {
    for (const auto& [file, gz] : load.files)
      std::printf("  %s: %.1f KiB gzip\n", file.c_str(), static_cast<double>(gz) / 1024);
    const double kib = static_cast<double>(load.total) / 1024;
    std::printf("first load (entry script and its static imports, gzip -9): %.1f KiB\n", kib);
    std::printf("floor %.0f KiB: %s (%.1f KiB under)\n", kFirstLoadKiB,
                kib <= kFirstLoadKiB ? "met" : "MISSED", kFirstLoadKiB - kib);
  }

  auto x = testing::Xvfb::Start("1024x768x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "bench_face: no Xvfb or dbus-daemon\n");
    return 1;
  }
  ::setenv("DISPLAY", (*x)->Display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // As the app's rigs run it on Xvfb: software GL compositing would add its own frames to both pages.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  face.emplace("blank.html", kBlankPage);
  auto executor = std::make_shared<clock::PoolExecutor>();
  app::Bridge bridge(nullptr);
  winkit::AppOptions options;
  options.name = "face bench";
  options.services = {bridge.Service()};
  GtkOptions gtk{"com.quivlets.node.bench.face", executor, std::move(face), ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "bench_face: %s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  std::mutex mu;
  int readies = 0;
  Clock::time_point ready_at;
  app.OnPageEvent("face:log", [&](const winkit::PageEvent& e) {
    if (e.data != "\"ready\"") return;
    std::lock_guard<std::mutex> l(mu);
    ++readies;
    ready_at = Clock::now();
  });
  winkit::WindowOptions o = app::PanelOptions("linux", 380, 560);
  o.url = "/blank.html";
  o.hidden = false;
  winkit::Window* w = app.NewWindow(o);
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return readies;
  };
  // One load until its "ready": the time from SetURL, or a negative number when it never came.
  auto view = [&](const char* url) -> double {
    const int before = count();
    const auto t0 = Clock::now();
    w->SetURL(url);
    if (!Pump([&] { return count() > before; }, 30s)) return -1;
    std::lock_guard<std::mutex> l(mu);
    return Ms(ready_at - t0);
  };
  bool ok = Pump([&] { return count() > 0; }, 30s);  // the web process starts with the first page
  const double cold = ok ? view("/") : -1;
  std::vector<double> faces, blanks;
  for (int i = 0; ok && i < kViews; ++i) {
    const double b = view("/blank.html"), f = view("/");
    ok = b >= 0 && f >= 0;
    blanks.push_back(b);
    faces.push_back(f);
  }
  if (!ok) {
    std::fprintf(stderr, "bench_face: a page never said \"ready\"\n");
    rc = 1;
  } else {
    const double f = Median(faces), b = Median(blanks);
    std::printf(
        "first view (SetURL to \"ready\"): face median %.1f ms, blank page median %.1f ms (%d each, "
        "interleaved; the first face load, not counted: %.1f ms)\n",
        f, b, kViews, cold);
    std::printf("face - blank %.1f ms; floor %.0f ms: %s\n", f - b, kFirstViewOverMs,
                f - b <= kFirstViewOverMs ? "met" : "MISSED");

    std::vector<double> face_idle, blank_idle;
    for (int i = 0; ok && i < kIdleRounds; ++i) {
      for (auto* into : {&face_idle, &blank_idle}) {
        if (view(into == &face_idle ? "/" : "/blank.html") < 0) {
          ok = false;
          break;
        }
        const auto before = Cpu();
        Idle(kIdleFor);
        into->push_back(Spent(before, Cpu()));
      }
    }
    if (!ok) {
      std::fprintf(stderr, "bench_face: a page never said \"ready\" for the idle rounds\n");
      rc = 1;
    } else {
      const double f = Median(face_idle), b = Median(blank_idle);
      std::printf(
          "idle %lld s after \"ready\", CPU of this process and WebKit's: face median %.0f ms, blank "
          "page median %.0f ms (%d each, interleaved)\n",
          static_cast<long long>(kIdleFor.count()), f, b, kIdleRounds);
      std::printf("face - blank %.0f ms; floor %.0f ms: %s\n", f - b, kIdleOverMs,
                  f - b <= kIdleOverMs ? "met" : "MISSED");
    }
  }
  executor->Drain();
  w->Destroy();
  executor->Drain();
  return rc;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main() { return quiv::winkitgtk::Run(); }
