// mpDecode of a 16 MiB packed payload (a record map of heart-rate rows, each a small map) against a
// plain memchr pass over the same bytes, the floor of any reading of them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "internal/healthread/healthread.h"

namespace {

std::string Be(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// {"date": "2026-03-03", "samples": [{"ts": <u64>, "v": <f64>, "src": "watch"}, ...]} of 16 MiB.
const std::string& Payload() {
  static const std::string p = [] {
    std::string row;
    std::string rows;
    std::size_t n = 0;
    while (rows.size() < (16u << 20) - 64) {
      rows += "\x83\xa2ts\xcf" + Be(1700000000000ull + n, 8) + "\xa1v\xcb" + Be(0x4050000000000000ull, 8) +
              "\xa3src\xa5watch";
      ++n;
    }
    return std::string(
               "\x82\xa4"
               "date\xaa"
               "2026-03-03\xa7samples\xdd") +
           Be(n, 4) + rows;
  }();
  return p;
}

void BM_MpDecode(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    auto v = quiv::healthread::mpDecode(p);
    if (!v) state.SkipWithError("does not decode");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

void BM_MemchrFloor(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    std::size_t hits = 0;
    const char* at = p.data();
    const char* end = p.data() + p.size();
    while ((at = static_cast<const char*>(std::memchr(at, '\xa1', static_cast<std::size_t>(end - at)))) !=
           nullptr) {
      ++hits;
      ++at;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

BENCHMARK(BM_MpDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
