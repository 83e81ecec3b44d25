// Send alone on a stand-in link: a witnessed line with its finished press in the book (the gate, the
// token file read and the key derived for the witness, the group-verb test, the re-encoding), against
// the floor of nlohmann::json's parse and dump of the same line, in the same run.
//
// The generated dispatch: PanelPin(true) as a page calls it (the arguments read, the method found, the
// answer written) against its handler called directly, both over the real panel control; the ratio
// of the two is the dispatch's cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/app/bridge.h"
#include "internal/app/panelctl.h"
#include "internal/clock/manual.h"

namespace quiv::app {
namespace {

const std::string kLine =
    R"({"jsonrpc":"2.0","id":8,"method":"hands.resume","params":{"note":"from the panel"}})";

class NullLink final : public FaceLink {
 public:
  base::Status Send(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
  void Start() override {}
  void Close() override {}
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view) override {
    return std::string("{}");
  }
};

void BM_BridgeSendWitnessed(benchmark::State& state) {
  const auto token = std::filesystem::temp_directory_path() / "quiv-bridge-bench.token";
  std::ofstream(token) << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  handsgate::Book book;
  (void)book.Arm(
      {.method = "hands.resume", .subject = "resume", .window = "panel", .rect = {16, 72, 300, 48}});
  handsgate::Gate::Config c;
  c.book = &book;
  c.key = handsgate::TokenFileKey(token.string());
  handsgate::Gate gate(c);
  NullLink link;
  Bridge bridge(nullptr);
  bridge.SetLink(&link);
  bridge.Parts().gate = &gate;
  bridge.Parts().book = &book;
  std::this_thread::sleep_for(std::chrono::milliseconds(950));  // the target was there before the press
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    book.Down("panel", now - std::chrono::milliseconds(900), 40, 90);
    book.Up("panel", now, 40, 90);
    auto st = bridge.Send("panel", kLine);
    if (!st) state.SkipWithError("send failed");
  }
  std::filesystem::remove(token);
}
BENCHMARK(BM_BridgeSendWitnessed);

void BM_FloorParseDump(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kLine);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FloorParseDump);

class StillPanel final : public PanelWin {
 public:
  void FadeIn(bool) override {}
  bool Focused() override { return false; }
  panelframe::Rect Frame() override { return {1000, 30, 380, 560}; }
  void Hide() override {}
  bool Lent() override { return false; }
  winkit::NativeHandle Native() override { return this; }
  void Prepare() override {}
  void SetFloating(bool on) override { benchmark::DoNotOptimize(on); }
  void SetMaxSize(std::int64_t, std::int64_t) override {}
  void SetPosition(std::int64_t, std::int64_t) override {}
  void SetSize(std::int64_t, std::int64_t) override {}
  void Settle() override {}
  void Show() override {}
  bool Visible() override { return true; }
};

class StillPlacer final : public TrayPlacer {
 public:
  base::Status Place() override { return {}; }
};

// The Bridge with the panel control behind PanelPin, as the app wires it.
struct PinRig {
  clock::ManualClock clk;
  StillPanel win;
  StillPlacer placer;
  std::unique_ptr<PanelCtl> ctl;
  Bridge bridge{nullptr};
  PinRig() {
    PanelCtlConfig c;
    c.win = &win;
    c.tray = &placer;
    c.screens = [] { return std::vector<panelframe::Rect>{{0, 0, 1920, 1080}}; };
    c.emit = [](std::string_view name, std::string_view json) {
      benchmark::DoNotOptimize(name.data());
      benchmark::DoNotOptimize(json.data());
    };
    c.clock = &clk;
    ctl = std::make_unique<PanelCtl>(std::move(c));
    PanelCtl* pc = ctl.get();
    bridge.Parts().panel_pin = [pc](bool on) { pc->SetPinned(on); };
  }
};

constexpr int kPins = 100000;

void BM_PanelPinDispatched(benchmark::State& state) {
  PinRig rig;
  for (auto _ : state) {
    for (int i = 0; i < kPins; ++i) {
      auto r = rig.bridge.Dispatch("PanelPin", "[true]", "panel");
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_PanelPinDispatched)->Unit(benchmark::kMillisecond);

void BM_PanelPinHandlerDirect(benchmark::State& state) {
  PinRig rig;
  bound::Handler& h = rig.bridge;
  for (auto _ : state) {
    for (int i = 0; i < kPins; ++i) {
      auto st = h.OnPanelPin("panel", true);
      benchmark::DoNotOptimize(st);
    }
  }
}
BENCHMARK(BM_PanelPinHandlerDirect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::app

BENCHMARK_MAIN();
