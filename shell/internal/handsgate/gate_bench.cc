// A witnessed line through the gate with its press already in the book (one book scan, one token
// read and one MAC) against the same line for a method the gate does not witness, in the same run.
// The press is put in the book inside the timed loop, as the monitor would before each approval.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"

namespace quiv::handsgate {
namespace {

struct Rig {
  std::filesystem::path token = std::filesystem::temp_directory_path() / "quiv-gate-bench.token";
  Book book;
  std::unique_ptr<Gate> gate;
  Rig() {
    std::ofstream(token) << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    Rule r;
    for (const auto& c : WitnessedCalls()) r.methods.emplace(c.method);
    book.SetRule("panel", r);
    book.SetPointer(true);
    (void)book.Arm(
        {.method = "hands.resume", .subject = "resume", .window = "panel", .rect = {16, 72, 300, 48}});
    Gate::Config c;
    c.book = &book;
    c.key = TokenFileKey(token.string());  // as the app does: the token file read for every witness
    gate = std::make_unique<Gate>(c);
    // A press counts only when it began after its button appeared: the presses below begin 900 ms
    // before they end, so the target must have been there that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(950));
  }
  ~Rig() { std::filesystem::remove(token); }
};

void BM_GateWitnessedLine(benchmark::State& state) {
  Rig rig;
  const std::string line =
      R"({"jsonrpc":"2.0","id":8,"method":"hands.resume","params":{"note":"from the panel"}})";
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    rig.book.Down("panel", now - std::chrono::milliseconds(900), 40, 90);
    rig.book.Up("panel", now, 40, 90);
    auto v = rig.gate->Outgoing(line);
    if (!v.witnessed) state.SkipWithError("no witness");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GateWitnessedLine);

void BM_GateFloorUnwitnessedLine(benchmark::State& state) {
  Rig rig;
  const std::string line =
      R"({"jsonrpc":"2.0","id":8,"method":"hands.status","params":{"note":"from the panel"}})";
  for (auto _ : state) {
    auto v = rig.gate->Outgoing(line);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GateFloorUnwitnessedLine);

}  // namespace
}  // namespace quiv::handsgate

BENCHMARK_MAIN();
