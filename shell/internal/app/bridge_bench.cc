// Send alone on a stand-in link: a witnessed line with its finished press in the book (the gate, the
// token file read and the key derived for the witness, the group-verb test, the re-encoding), against
// the floor of nlohmann::json's parse and dump of the same line, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/app/bridge.h"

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

}  // namespace
}  // namespace quiv::app

BENCHMARK_MAIN();
