// A cache entry sealed and opened, against raw XChaCha20-Poly1305 of the same size.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/keys/primitives.h"
#include "internal/pixcache/format.h"

namespace {

using namespace quiv;

// Each iteration seals a picture and opens the result again. The inputs are built before the timed
// loop, so their cost is not measured.
void BM_EntrySealOpen(benchmark::State& state) {
  const std::string key(32, 's'), name(32, 'a'), picture(size_t(state.range(0)), 'p');
  for (auto _ : state) {
    auto file = pixcache::SealEntry(key, name, 't', 1, 512, 288, picture);
    auto back = pixcache::OpenEntry(key, name, 't', *file);
    benchmark::DoNotOptimize(back);
  }
  // The picture counts once per iteration although it is both sealed and opened: 49152 bytes, not
  // 98304.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_RawAEAD(benchmark::State& state) {
  const std::string key(32, 's'), nonce(24, 'n'), picture(size_t(state.range(0)), 'p');
  for (auto _ : state) {
    auto sealed = keys::AEADSeal(picture, "ad", nonce, key);
    auto back = keys::AEADOpen(*sealed, "ad", nonce, key);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both benchmarks run at 48, 256 and 512 KiB, so their rates compare size by size.
BENCHMARK(BM_EntrySealOpen)->Arg(49152)->Arg(262144)->Arg(524288);
BENCHMARK(BM_RawAEAD)->Arg(49152)->Arg(262144)->Arg(524288);

}  // namespace

BENCHMARK_MAIN();
