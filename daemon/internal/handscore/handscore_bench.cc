// The trash check of 100 paths beside the floor of 100 lstat calls on the same paths (what the
// trash tool itself does first for each).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "internal/handscore/handscore.h"

namespace quiv::handscore {
namespace {

std::vector<std::string> Paths() {
  std::vector<std::string> p;
  for (int i = 0; i < 100; ++i)
    p.push_back("/home/ann/Documents/projects/report-" + std::to_string(i) + ".txt");
  return p;
}

void BM_ValidateTrash100(benchmark::State& state) {
  Json args = {{"paths", Paths()}};
  for (auto _ : state) {
    auto r = Validate::Trash(args, "/home/ann");
    if (!r || r->size() != 100) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateTrash100);

void BM_Lstat100_Floor(benchmark::State& state) {
  auto paths = Paths();
  for (auto _ : state) {
    for (const auto& p : paths) {
      struct stat st {};
      benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
    }
  }
}
BENCHMARK(BM_Lstat100_Floor);

}  // namespace
}  // namespace quiv::handscore

BENCHMARK_MAIN();
