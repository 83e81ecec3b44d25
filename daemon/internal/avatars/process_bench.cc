// ProcessTo at card size (512 px, 256 KiB) against a plain full decode of the same file by the same
// library, for a 16 Mpx JPEG and a 4 Mpx PNG. Each run also reports the peak resident memory it
// added (VmHWM after a reset), in MiB.
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/avatars/peak_memory.h"
#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"

namespace quiv::avatars {
namespace {

using testing::PeakKiB;
using testing::ResetPeak;

// A picture with detail everywhere, so neither encoder has an easy time.
std::string Make(int w, int h, bool png) {
  Canvas c;
  c.width = w;
  c.height = h;
  uint8_t* p = c.px.Allocate(size_t(w) * h * 4);
  uint32_t x = 12345;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    x = x * 1103515245 + 12345;
    const int row = int(i / w), col = int(i % w);
    p[4 * i] = uint8_t(col * 255 / w);
    p[4 * i + 1] = uint8_t(row * 255 / h);
    p[4 * i + 2] = uint8_t((x >> 16) & 0x3f);
    p[4 * i + 3] = 0xff;
  }
  return png ? *EncodePng(c) : *EncodeJpeg(c, 90);
}

const std::string& Jpeg16() {
  static const std::string b = Make(4000, 4000, false);
  return b;
}
const std::string& Png4() {
  static const std::string b = Make(2000, 2000, true);
  return b;
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <bool kProcess, bool kPng>
void Run(benchmark::State& state) {
  const std::string& b = kPng ? Png4() : Jpeg16();
  long grew = 0;
  for (auto _ : state) {
    const long before = ResetPeak();
    if constexpr (kProcess) {
      auto p = ProcessTo(Span(b), 512, 262144);
      if (!p) state.SkipWithError(p.error().c_str());
      benchmark::DoNotOptimize(p);
    } else {
      auto d = kPng ? DecodePng(Span(b)) : DecodeJpeg(Span(b));
      if (!d) state.SkipWithError(d.error().c_str());
      benchmark::DoNotOptimize(d);
    }
    grew = std::max(grew, PeakKiB() - before);
  }
  state.counters["peak_MiB"] = double(grew) / 1024;
  state.counters["file_KiB"] = double(b.size()) / 1024;
}

BENCHMARK(Run<true, false>)->Name("ProcessTo/jpeg_16Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Run<false, false>)->Name("Decode/jpeg_16Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Run<true, true>)->Name("ProcessTo/png_4Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Run<false, true>)->Name("Decode/png_4Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quiv::avatars

BENCHMARK_MAIN();
