// The dial-to-ready figure of a link, for the link benchmarks: each iteration dials one link against
// the test cloud and is timed by hand from Open to ready; the median and p99 of the run are counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace quiv::benchkit {

// `dial` starts a link, opens it, waits for it to be ready and stops it; it returns the time from
// Open to ready in milliseconds, or nothing when the link never came up (the run then ends with an
// error).
inline void TimeDials(benchmark::State& state, const std::function<std::optional<double>()>& dial) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto took = dial();
    if (!took) {
      state.SkipWithError("no connection");
      break;
    }
    state.SetIterationTime(*took / 1000.0);
    ms.push_back(*took);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The milliseconds since t0 on the steady clock.
inline double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A dial benchmark's runs: over plain loopback (tls 0) and loopback TLS (tls 1), 200 dials each.
inline void DialRuns(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->ArgName("tls")->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace quiv::benchkit
