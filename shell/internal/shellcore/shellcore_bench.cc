// A daemon status event through the core to the tray, against the floor of parsing the same status
// text alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "internal/shellcore/shellcore.h"

namespace quiv::shellcore {
namespace {

// A full status as the daemon sends it in status.changed.
const std::string kStatus =
    R"({"contract":"0.1.0","daemon_version":"0.2.3","build":"release","network":"online","auth":{"state":"signed_in","atom":{"atom_id":"a-4f1c9e","handle":"ada"}},"droplet":{"state":"connected","since":"2026-12-16T16:30:00Z","endpoint":"wss://droplet.example/link","secure":true,"cloud":false,"stream_post":true,"companion_mode":{"mode":"awake"},"lane_rates":{"fast":0.4,"deep":2.5},"lane_models":{"fast":"m-small","deep":"m-large"}},"presence":{"panel_visible":true,"asleep":false,"face_attached":true,"declared":"active","link":"open","windows":[{"window_id":"rooms","room":"home","visible":true,"focused":false}]},"talk":{"state":"idle","mode":"push"},"speak":{"state":"idle","read_aloud":false},"drafts_pending":3,"notify_pending":0,"queued":0,"dm_link":{"state":"open","device_id":"node-4f1c9e"},"hands":{"paused":false,"grants":2,"pending_cards":0,"link_secure":true,"browser":"ready","busy":false}})";

// Keeps the last tray it was given, so the timed loop can read the items and the end of the run
// can check the tooltip. Copying the items and strings is part of the measured time.
class TrayHost final : public Host {
 public:
  void ApplyTray(const std::vector<trayview::Item>& items, const std::string& tooltip, bool dot) override {
    items_ = items;
    tooltip_ = tooltip;
    dot_ = dot;
  }
  void EmitFace(const std::string&, const std::string&) override {}
  void Quit() override {}
  void ShowPanel() override {}
  void ShowRooms(const std::string&) override {}
  void TogglePanel() override {}
  std::vector<trayview::Item> items_;
  std::string tooltip_;
  bool dot_ = false;
};

// Answers each call at once with an empty object, so no waiting on a daemon enters the setup.
class Quiet final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view) override {
    return std::string("{}");
  }
};

// Gives the same answer to each Apply, so the outcome of binding the keys cannot vary between
// passes.
class SameKeys final : public keybinder::KeyBinder {
 public:
  keybinder::Status Apply(const keybinder::Wanted&) override { return {"ok", "ok", true, "ok", "", ""}; }
  keybinder::Status Last() const override { return {}; }
  void TalkEnded() override {}
  void CancelTalk() override {}
};

void BM_StatusEventToTray(benchmark::State& state) {
  TrayHost host;
  Quiet call;
  auto ex = std::make_shared<clock::ManualExecutor>();
  Config cfg;
  cfg.host = &host;
  cfg.call = &call;
  cfg.executor = ex;
  Core core(cfg);
  core.SetBinder(std::make_shared<SameKeys>());
  core.Start();
  core.OnLink("up");
  core.OnEvent("status.changed", kStatus);
  // Tasks queued by the link-up run only here, on the manual executor. Draining them before the
  // loop keeps them out of the timing, and the loop then times just what OnEvent does on this
  // thread.
  ex->RunUntilIdle();
  for (auto _ : state) {
    core.OnEvent("status.changed", kStatus);
    benchmark::DoNotOptimize(host.items_.data());
  }
  // This tooltip is what a signed-in, connected status gives. Without the check, a status text the
  // core rejects would yield a fast but meaningless time.
  if (host.tooltip_ != "Your Companion is here") state.SkipWithError("the tray did not follow the status");
}
BENCHMARK(BM_StatusEventToTray)->Repetitions(9)->ReportAggregatesOnly(true);

// Parses the same text into a JSON tree and drops it, so the gap to BM_StatusEventToTray shows
// what the core adds on top of a parse.
void BM_ParseStatusFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kStatus);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ParseStatusFloor)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quiv::shellcore

BENCHMARK_MAIN();
