// ss1 sealing and opening of a 64 MiB object, against libsodium's secret stream driven directly in
// the same run over 64 KiB pieces into a buffer made and touched before the timing, after
// sodium_init (the cipher's own speed: without it libsodium runs its portable code). The
// chunk-at-a-time forms (what uploads and downloads use) and the into-a-buffer calls write into such a
// buffer too; the whole-object calls also take theirs each round: the mapping the last sealed or
// opened object gave back, or with "cold" a new one, whose pages the kernel must zero before the
// cipher writes them (a first seal or opening in a process, or one after the kernel took them back).
//
// A run repeats every benchmark and interleaves the repetitions in a random order, then reports
// each one's median: a subject and its floor then share whatever else the machine is doing, where
// one after the other a busy spell can land on either. Flags on the command line override these.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/envelope/ss1.h"
#include "internal/keys/secure.h"

namespace {

using namespace quiv::envelope;

constexpr size_t kSize = 64u << 20;
const std::string& Plain() {
  static const std::string p(kSize, 'p');
  return p;
}
const std::string kKey(32, 'k');
const std::string kHeader(24, 'h');

// libsodium picks its fastest implementations in sodium_init; the floors drive it directly, so
// they call it first (the project's code does on its own).
const bool kSodium = sodium_init() >= 0;

void SetRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_SS1Seal(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = SS1SealWithHeader(Plain(), kKey, kHeader);
    benchmark::DoNotOptimize(sealed->data());
  }
  SetRate(state);
}

void BM_SS1SealCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    quiv::keys::ReleaseIdleBulk();
    state.ResumeTiming();
    auto sealed = SS1SealWithHeader(Plain(), kKey, kHeader);
    benchmark::DoNotOptimize(sealed->data());
  }
  SetRate(state);
}

// Not a floor: what BM_SS1SealCold pays each round beyond the cipher, the same fresh sealed-object
// buffer with each of its pages brought in by one write. The kernel's zeroing of the pages is most of
// it.
void BM_FreshObject(benchmark::State& state) {
  const size_t n = SS1CipherSize(kSize);
  for (auto _ : state) {
    state.PauseTiming();
    quiv::keys::ReleaseIdleBulk();
    state.ResumeTiming();
    auto out = quiv::keys::SealedObject::ForOverwrite(n);
    for (size_t i = 0; i < n; i += 4096) out.data()[i] = 1;
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

void BM_SS1SealInto(benchmark::State& state) {
  std::string out(SS1CipherSize(kSize), '\0');
  for (auto _ : state) {
    auto n = SS1SealInto(Plain(), kKey, kHeader, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
    if (!n) state.SkipWithError("did not seal");
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

void BM_RawPush(benchmark::State& state) {
  if (!kSodium) state.SkipWithError("no libsodium");
  const std::string& p = Plain();
  std::string out(SS1CipherSize(kSize), '\0');
  for (auto _ : state) {
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    crypto_secretstream_xchacha20poly1305_state st;
    std::memcpy(o, kHeader.data(), 24);
    crypto_secretstream_xchacha20poly1305_init_pull(&st, o,
                                                    reinterpret_cast<const unsigned char*>(kKey.data()));
    o += 24;
    for (size_t off = 0; off < kSize; off += kSS1Chunk) {
      const size_t n = std::min(kSS1Chunk, kSize - off);
      crypto_secretstream_xchacha20poly1305_push(&st, o, nullptr,
                                                 reinterpret_cast<const unsigned char*>(p.data()) + off, n,
                                                 nullptr, 0, off + n == kSize ? 3 : 0);
      o += n + 17;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

const std::string& Sealed() {
  static const std::string s = SS1SealWithHeader(Plain(), kKey, kHeader)->str();
  return s;
}

void BM_SS1Open(benchmark::State& state) {
  const std::string& s = Sealed();
  for (auto _ : state) {
    auto plain = SS1Open(s, kKey);
    if (!plain) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(plain->data());
  }
  SetRate(state);
}

void BM_SS1OpenCold(benchmark::State& state) {
  const std::string& s = Sealed();
  for (auto _ : state) {
    state.PauseTiming();
    quiv::keys::ReleaseIdleBulk();
    state.ResumeTiming();
    auto plain = SS1Open(s, kKey);
    if (!plain) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(plain->data());
  }
  SetRate(state);
}

void BM_SS1OpenInto(benchmark::State& state) {
  const std::string& s = Sealed();
  std::string out(kSize, '\0');
  for (auto _ : state) {
    auto n = SS1OpenInto(s, kKey, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
    if (!n) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

void BM_RawPull(benchmark::State& state) {
  if (!kSodium) state.SkipWithError("no libsodium");
  const std::string& s = Sealed();
  std::string out(kSize, '\0');
  for (auto _ : state) {
    crypto_secretstream_xchacha20poly1305_state st;
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    crypto_secretstream_xchacha20poly1305_init_pull(&st, in,
                                                    reinterpret_cast<const unsigned char*>(kKey.data()));
    size_t off = 24, w = 0;
    while (off < s.size()) {
      const size_t n = std::min(kSS1MaxChunk, s.size() - off);
      unsigned long long mlen = 0;
      unsigned char tag = 0;
      if (crypto_secretstream_xchacha20poly1305_pull(&st, reinterpret_cast<unsigned char*>(out.data()) + w,
                                                     &mlen, &tag, in + off, n, nullptr, 0) != 0) {
        state.SkipWithError("did not open");
        break;
      }
      off += n;
      w += mlen;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

void BM_SS1Writer(benchmark::State& state) {
  const std::string& p = Plain();
  std::string out(SS1CipherSize(kSize), '\0');
  for (auto _ : state) {
    SS1Writer w;
    if (!w.BeginWithHeader(kKey, kHeader)) state.SkipWithError("no stream");
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(o, kHeader.data(), 24);
    o += 24;
    for (size_t off = 0; off < kSize; off += kSS1Chunk) {
      const size_t n = std::min(kSS1Chunk, kSize - off);
      if (!w.Push(std::string_view(p).substr(off, n), off + n == kSize, o)) state.SkipWithError("push");
      o += n + kSS1Overhead;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

void BM_SS1Reader(benchmark::State& state) {
  const std::string& s = Sealed();
  std::string out(kSize, '\0');
  for (auto _ : state) {
    SS1Reader r;
    if (!r.Begin(kKey, std::string_view(s).substr(0, 24))) state.SkipWithError("no stream");
    size_t off = 24, w = 0;
    while (off < s.size()) {
      const size_t n = std::min(kSS1MaxChunk, s.size() - off);
      auto got = r.Pull(std::string_view(s).substr(off, n), reinterpret_cast<uint8_t*>(out.data()) + w);
      if (!got) {
        state.SkipWithError("did not open");
        break;
      }
      off += n;
      w += *got;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

BENCHMARK(BM_RawPush)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1Seal)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1SealCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FreshObject)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1SealInto)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1Writer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawPull)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1Open)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1OpenCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1OpenInto)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SS1Reader)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=7";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args = {argv[0], interleave.data(), repetitions.data(), aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
