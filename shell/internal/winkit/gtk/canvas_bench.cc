// The canvas's hot path on the real shell under a private Xvfb: Enter (as the hot key calls it) until
// the page hears "shown", median of 10 enter/close cycles, against the floor of one gtk_widget_show
// and evaluate_javascript round trip of the same page in the same run; and capture denial's deny +
// probe of one web view, median of 10.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/app/canvaswin.h"
#include "internal/clock/executor.h"
#include "internal/displaydeny/displaydeny.h"
#include "internal/winkit/gtk/gtk.h"
#include "testing/desktop/desktop.h"

namespace quiv::winkitgtk {
namespace {

using Clock = std::chrono::steady_clock;

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kCanvasPage = R"HTML(<!doctype html><html><body><script>
winkit.on("node:immersive", (d) => winkit.send("imm", d.state));
winkit.on("ping", () => winkit.send("pong", 1));
</script></body></html>)HTML";

int Run() {
  auto x = testing::Xvfb::Start("1024x768x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "no Xvfb or dbus-daemon\n");
    return 1;
  }
  ::setenv("DISPLAY", (*x)->Display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  auto executor = std::make_shared<clock::PoolExecutor>();
  winkit::AppOptions options;
  options.name = "canvas bench";
  GtkOptions gtk{"com.quivlets.node.bench.canvas", executor, {{"index.html", kCanvasPage}}, ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  std::atomic<int> shown{0}, pongs{0};
  app.OnPageEvent("imm", [&](const winkit::PageEvent& e) {
    if (e.data == "\"shown\"") ++shown;
  });
  app.OnPageEvent("pong", [&](const winkit::PageEvent&) { ++pongs; });

  // The floor: a hidden window of the same page, shown, then a script round trip.
  winkit::WindowOptions o;
  o.name = "floor";
  o.url = "/";
  o.size = {1024, 768};
  o.frameless = true;
  o.hidden = true;
  winkit::Window* floor = app.NewWindow(o);
  std::atomic<bool> ready{false};
  floor->On(winkit::WindowEvent::kRuntimeReady, [&] { ready = true; });
  Pump([&] { return ready.load(); });
  std::vector<double> floors;
  for (int i = 0; i < 10; ++i) {
    const int before = pongs;
    const auto t0 = Clock::now();
    floor->Show();
    app.Emit("floor", "ping", "1");
    Pump([&] { return pongs > before; });
    floors.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    floor->Hide();
    Pump([] { return false; }, std::chrono::milliseconds(20));
  }

  // The canvas: its window is built by the first Enter, outside the measured cycles.
  app::ImmHostConfig hc;
  hc.app = &app;
  hc.natives = ImmNatives();
  hc.task = [executor](std::function<void()> fn) { executor->Post(std::move(fn)); };
  app::ImmersiveWin canvas(
      hc, [] { return clock::Time{}; }, nullptr);
  canvas.Enter("key");
  Pump([&] { return shown > 0; });
  canvas.Close("hidden");
  Pump([] { return false; }, std::chrono::milliseconds(100));
  std::vector<double> enters;
  for (int i = 0; i < 10; ++i) {
    const int before = shown;
    const auto t0 = Clock::now();
    canvas.Enter("key");
    Pump([&] { return shown > before; });
    enters.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    canvas.Close("hidden");
    Pump([] { return false; }, std::chrono::milliseconds(20));
  }

  // Deny and probe of one web view.
  displaydeny::SetNative(DenyNatives());
  std::vector<double> probes;
  for (int i = 0; i < 10; ++i) {
    int got = -2;
    const auto t0 = Clock::now();
    displaydeny::Deny(floor->Native());
    displaydeny::Probe(floor->Native(), [&](int r) { got = r; });
    Pump([&] { return got != -2; });
    probes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double f = Median(floors), e = Median(enters);
  std::printf("canvas Enter -> shown in the page: median %.2f ms (10 cycles)\n", e);
  std::printf("floor gtk_widget_show + evaluate_javascript round trip: median %.2f ms\n", f);
  std::printf("goal floor + 30 ms: %s (%.2f ms over the floor)\n", e <= f + 30 ? "met" : "MISSED", e - f);
  std::printf("capture deny + probe of one web view: median %.2f ms (10)\n", Median(probes));
  displaydeny::SetNative(nullptr);
  executor->Drain();
  floor->Destroy();
  if (auto* w = app.FindWindow("immersive")) w->Destroy();
  executor->Drain();
  return 0;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main() { return quiv::winkitgtk::Run(); }
