// The group key paths, each beside its floor in the same run: the frame keys of a full room (12
// senders: HKDF with the label, then base64) against 12 raw HKDF-SHA256 derivations of the same
// sizes; a rotation's rows for 11 recipients against 11 raw crypto_box_easy of the same payload.
// Pin it to one CPU for stable figures: taskset -c 3 bench/bench_calls_group.
#include <sodium.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/calls/envelope.h"
#include "internal/calls/rows.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;

// Both halves of each pair use this call id and master input, so a change here moves the measured
// path and its floor together.
const std::string kCall = "cccccccc-0000-4000-8000-000000000003";
const std::string kMk(32, '\x33');

// Yields "4200" to "4211". Every id has four characters, so each sender's label has the same
// length and costs the same to hash.
std::vector<std::string> Senders() {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(std::to_string(4200 + i));
  return ids;
}

// One iteration derives all 12 keys, so divide the reported time by 12 for one sender. The ids are
// built before the loop and stay out of the timing.
void FrameKeys12(benchmark::State& st) {
  auto ids = Senders();
  for (auto _ : st) {
    for (auto& id : ids) {
      auto k = calls::FrameKey(kMk, kCall, id);
      benchmark::DoNotOptimize(k->str());
    }
  }
}
BENCHMARK(FrameKeys12);

void RawHkdf12(benchmark::State& st) {
  auto ids = Senders();
  for (auto _ : st) {
    for (auto& id : ids) {
      // The label is joined inside the timed loop, so the floor includes that string building as
      // well as the HKDF; 32 is the output length in bytes.
      auto k = keys::HkdfSha256(kMk, kCall, "quivlets-frame-v1:" + id, 32);
      benchmark::DoNotOptimize(k);
    }
  }
}
BENCHMARK(RawHkdf12);

std::shared_ptr<keys::MemoryHolder> Holder() {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  keys::Record r;
  std::string priv(32, 'm');
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  // Stops the run if the keys are not installed, so SealRows11 never times a holder without them.
  // The id 42 must match the "42" passed to SealRows.
  if (!h->Install(42, r)) std::abort();
  return h;
}

std::vector<calls::WrapTarget> Targets() {
  std::vector<calls::WrapTarget> t;
  for (int i = 0; i < 11; ++i) {
    // Private keys run from 32 bytes of 'a' (id 50) to 32 of 'k' (id 60), so recipients are
    // distinct and none shares the sender's 'm' key.
    std::string priv(32, static_cast<char>('a' + i));
    t.push_back(calls::WrapTarget{std::to_string(50 + i), static_cast<std::uint64_t>(50 + i),
                                  *keys::BoxPublicKey(priv)});
  }
  return t;
}

void SealRows11(benchmark::State& st) {
  auto h = Holder();
  auto targets = Targets();
  auto rand = calls::SystemRand();
  for (auto _ : st) {
    auto rows = calls::SealRows(h.get(), rand, kMk, kCall, "42", 7, targets);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(SealRows11);

void RawBox11(benchmark::State& st) {
  auto targets = Targets();
  std::string priv(32, 'm');
  // Built once, for recipient "50", and sealed to all 11, so building payloads is not part of the
  // floor. Call, number 7 and sender "42" match SealRows11.
  auto payload = calls::MediaPayload(kMk, kCall, 7, "50", "42");
  // crypto_box_easy writes the message plus a MAC, so the buffer needs those extra bytes; it is
  // reused to keep allocation out of the loop.
  std::string ct(payload.size() + crypto_box_MACBYTES, '\0');
  unsigned char nonce[crypto_box_NONCEBYTES];
  for (auto _ : st) {
    for (auto& t : targets) {
      // A fresh nonce for each box counts towards the floor.
      randombytes_buf(nonce, sizeof nonce);
      crypto_box_easy(reinterpret_cast<unsigned char*>(ct.data()),
                      reinterpret_cast<const unsigned char*>(payload.chars()), payload.size(), nonce,
                      reinterpret_cast<const unsigned char*>(t.pub.data()),
                      reinterpret_cast<const unsigned char*>(priv.data()));
      benchmark::DoNotOptimize(ct);
    }
  }
}
BENCHMARK(RawBox11);

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before the benchmarks use it. A result of 1 means it already
  // was, so only negative values are failures.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
