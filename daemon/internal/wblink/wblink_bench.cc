// Reading a relay frame beside its floor, in the same run: DecodeFrame of a 64 KiB wb.relay frame
// against one strict base64 decoding of the same ct.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "internal/wblink/frames.h"

namespace quiv::wblink {
namespace {

std::string RelayText() {
  Frame f;
  f.t = "wb.relay";
  f.to = "ph-1";
  f.k = "data";
  f.ct = std::string(kMaxCT, '\x5a');
  std::string text = *EncodeFrame(f);
  return text.substr(0, 1) + R"("from":"ph-1",)" + text.substr(1);
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string text = RelayText();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFrame(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxCT));
}

void BM_DecodeFrame_Floor(benchmark::State& state) {
  const std::string text = RelayText();
  const auto at = text.find(R"("ct":")") + 6;
  const std::string ct = text.substr(at, text.find('"', at) - at);
  for (auto _ : state) {
    std::string out(ct.size() / 4 * 3, '\0');
    std::size_t n = 0;
    benchmark::DoNotOptimize(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                               ct.data(), ct.size(), nullptr, &n, nullptr,
                                               sodium_base64_VARIANT_ORIGINAL));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxCT));
}

BENCHMARK(BM_DecodeFrame);
BENCHMARK(BM_DecodeFrame_Floor);

}  // namespace
}  // namespace quiv::wblink

BENCHMARK_MAIN();
