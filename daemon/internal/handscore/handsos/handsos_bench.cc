// The picture a look returns: a 3,136 x 1,960 capture scaled to 1,568 and encoded, beside the floor
// of encoding the already sized picture.
#include <benchmark/benchmark.h>

#include "internal/handscore/handsos/handsos.h"

namespace quiv::handsos {
namespace {

// Something like a window: flat panels, text-like stripes and a gradient.
Rgb Capture(int w, int h) {
  Rgb p{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &p.px[(size_t(y) * w + x) * 3];
      bool text = (y / 12) % 3 == 0 && (x / 5) % 4 != 0 && x > w / 4;
      d[0] = text ? 20 : static_cast<uint8_t>(230 - x * 40 / w);
      d[1] = text ? 20 : static_cast<uint8_t>(235 - y * 30 / h);
      d[2] = text ? 30 : 245;
    }
  return p;
}

void BM_JpegScaledFromCapture(benchmark::State& state) {
  Rgb big = Capture(3136, 1960);
  for (auto _ : state) {
    auto j = Jpeg(big, 1568);
    if (!j) state.SkipWithError("no jpeg");
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_JpegScaledFromCapture)->Unit(benchmark::kMillisecond);

void BM_JpegOfSizedPicture_Floor(benchmark::State& state) {
  Rgb sized = Capture(1568, 980);
  for (auto _ : state) {
    auto j = Jpeg(sized, 1568);
    if (!j) state.SkipWithError("no jpeg");
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_JpegOfSizedPicture_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::handsos

BENCHMARK_MAIN();
