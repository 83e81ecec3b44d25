#include <benchmark/benchmark.h>

#include "internal/clock/clock.h"
#include "internal/logring/ring.h"

namespace quiv::logring {
namespace {

void BM_BelowLevel(benchmark::State& state) {
  RingLogger log(clock::Real(), nullptr);
  for (auto _ : state) log.Debug("rpc", "frame", "method", "status.get", "bytes", 128);
}
BENCHMARK(BM_BelowLevel);

void BM_PlainLine(benchmark::State& state) {
  RingLogger log(clock::Real(), nullptr);
  log.AddSecret("s0ck3t-t0k3n-1234567890");
  for (auto _ : state) log.Info("rpc", "client connected", "kind", "cli", "pid", 4242, "conn", 17);
}
BENCHMARK(BM_PlainLine);

void BM_ScrubbedLine(benchmark::State& state) {
  RingLogger log(clock::Real(), nullptr);
  log.AddSecret("s0ck3t-t0k3n-1234567890");
  const std::string msg =
      "dial failed: GET https://api.example.com/v1/x?token=abcdef&x=1 Authorization: Bearer abcdefgh12345678 "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefghijk";
  for (auto _ : state) log.Warn("link", msg, "err", "s0ck3t-t0k3n-1234567890", "text", "hello");
}
BENCHMARK(BM_ScrubbedLine);

}  // namespace
}  // namespace quiv::logring

BENCHMARK_MAIN();
