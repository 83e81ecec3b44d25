// The cost of the see hands' road: an untainted read through the whole engine, one Resolve, and a
// search over a folder of 5,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/clock/manual.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/testkit.h"

namespace quiv::seehands {
namespace {

// A temporary home with one 4 KiB file and a folder of 5,000 small ones, plus an engine that is
// resumed and has Documents granted for reading and search.
struct Rig {
  std::string root, home, docs;
  std::unique_ptr<hands::Engine> engine;
  int next = 0;

  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hands-bench-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl, so the buffer must be writable. The canonical form
    // removes links from the temporary path, so the granted path is the real one.
    root = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
    home = root + "/home/ada";
    docs = home + "/Documents";
    std::filesystem::create_directories(docs + "/many");
    std::ofstream(docs + "/small.txt") << std::string(4096, 'a');
    for (int i = 0; i < 5000; ++i) {
      std::ofstream(docs + "/many/f" + std::to_string(i) + ".txt") << "line one\nline two\n";
    }
    hands::Config cfg = hands::LaptopConfig(home, std::make_shared<clock::ManualClock>());
    engine = std::move(*hands::Engine::New(cfg));
    (void)Register(engine.get());
    (void)engine->Resume(*engine->IssueWitness("resume", "tap", 0));
    (void)engine->Grants()->Add(docs, "read", true);
  }
  ~Rig() { std::filesystem::remove_all(root); }

  hands::Call MakeCall(const std::string& tool, const nlohmann::json& args) {
    hands::Call c;
    c.id = "c" + std::to_string(++next);
    c.tool = tool;
    c.args = args.dump();
    // Each call has a turn of its own, so taint from one result does not reach the next call's
    // turn.
    c.turn_id = "turn-" + c.id;
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    return c;
  }
};

// Built on first use and shared. Each benchmark fetches it before its timing loop, so the setup is
// not measured.
Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

// Sorts a copy and takes the element at 0.99 * (n - 1), rounded down: for 2000 repetitions that is
// index 1979. The list must not be empty.
double P99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<size_t>(0.99 * static_cast<double>(s.size() - 1))];
}

void BM_HandleRead4KiB(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto r = rig.engine->Handle({}, rig.MakeCall("laptop_files_read", {{"path", rig.docs + "/small.txt"}}));
    // A refused call returns early and would look fast, so it is reported as an error instead of a
    // timing.
    if (r.status != "ok") state.SkipWithError(r.reason.c_str());
    benchmark::DoNotOptimize(r);
  }
}
// One call per repetition, so the statistics are over single calls.
BENCHMARK(BM_HandleRead4KiB)
    ->Iterations(1)
    ->Repetitions(2000)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", P99);

void BM_Resolve(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto r = rig.engine->Grants()->Resolve(rig.docs + "/many/f42.txt", false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Resolve);

void BM_Search5000(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    // The query occurs in no name and no text, so no file ends early on a match and each one is
    // read to its end.
    auto r = rig.engine->Handle(
        {}, rig.MakeCall("laptop_files_search", {{"query", "absent"}, {"path", rig.docs + "/many"}}));
    // The count equals kMaxVisited, the most one walk can visit. A lower count means the walk was
    // cut short, for example by its deadline, and the timing would be worthless.
    if (r.status != "ok" || r.data["scanned"] != 5000) state.SkipWithError("search did not scan 5,000 files");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Search5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::seehands

BENCHMARK_MAIN();
