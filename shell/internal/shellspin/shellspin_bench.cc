// One 36-frame set drawn, beside the floor of a plain loop that writes 36 x 1,936 alpha values, each
// from one hypot.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "internal/shellspin/frames.h"

namespace {

void BM_FrameSet(benchmark::State& state) {
  for (auto _ : state) {
    auto set = quiv::shellspin::TurnFrames(state.range(0) != 0, std::nullopt);
    benchmark::DoNotOptimize(set.data());
  }
}
BENCHMARK(BM_FrameSet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state) {
  std::vector<unsigned char> out(36 * 1936);
  for (auto _ : state) {
    for (int f = 0; f < 36; ++f) {
      for (int p = 0; p < 1936; ++p) {
        const double d = std::hypot(p % 44 + 0.5 - 22 + f * 1e-3, p / 44 + 0.5 - 22);
        out[f * 1936 + p] = static_cast<unsigned char>(std::lround(std::fabs(d - 17.5) < 1.5 ? 255 : 0));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
