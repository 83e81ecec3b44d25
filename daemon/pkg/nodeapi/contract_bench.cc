// Decoding and encoding of a typical request's params and of the status snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"

namespace quiv::nodeapi {
namespace {

// The text is shared by the three hello benchmarks, so their times refer to the same input and can
// be compared.
const char kHelloParams[] =
    R"({"token":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCd","contract":"0.2.3",)"
    R"("client":{"kind":"face","name":"quivlets-node-shell","version":"1.4.2","platform":"linux"}})";

// Maps, lists and optional records are filled in, so that encoding and decoding walk nested data
// and not mostly absent members.
Status TypicalStatus() {
  Status s;
  s.contract = "0.2.3";
  s.daemon_version = "0.2.3";
  s.build = Build::kRelease;
  s.network = StatusNetwork::kOnline;
  s.auth.state = StatusAuthState::kSignedIn;
  s.auth.atom = Atom{"4821", "Asha", std::nullopt};
  s.droplet.state = DropletState::kConnected;
  s.droplet.since = "2026-12-15T04:00:00Z";
  s.droplet.secure = true;
  s.droplet.endpoint = "wss://droplet.example.net/gateway";
  s.droplet.lane_rates = {{"fast", 0.05}, {"deep", 1.25}};
  s.droplet.lane_models = {{"fast", "small-2"}, {"deep", "large-5"}};
  s.presence.panel_visible = true;
  s.presence.declared = StatusPresenceDeclared::kActive;
  s.presence.face_attached = true;
  s.presence.windows.push_back({"w1", "calls", true, false});
  s.talk.state = StatusTalkState::kIdle;
  s.talk.mode = VoiceMode::kSarvam;
  s.speak.state = StatusSpeakState::kIdle;
  s.drafts_pending = 1;
  KeyState k;
  k.state = KeyStateName::kUnlocked;
  k.has_context_key = true;
  k.fingerprint = "0123456789abcdef";
  k.store = KeyStore::kSecretService;
  k.unlock_methods = {KeyUnlockMethod::kDevice, KeyUnlockMethod::kPassphrase};
  s.key = k;
  s.dm_link = StatusDmLink{StatusDmLinkState::kOpen, "node-0123456789abcdef", std::nullopt, std::nullopt};
  s.hands = StatusHands{false, std::nullopt, 2, 0, true, StatusHandsBrowser::kReady, std::nullopt};
  return s;
}

// The record is made inside the loop, so its construction and destruction are part of the measured
// time. DoNotOptimize keeps the compiler from dropping a result that nobody reads.
void BM_DecodeHelloParams(benchmark::State& state) {
  for (auto _ : state) {
    HelloParams p;
    auto s = Decode(kHelloParams, &p, DecodeMode::kParams);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeHelloParams);

// This is the loop above with Check() added. The difference between the two times is the cost of
// the check.
void BM_DecodeAndCheckHelloParams(benchmark::State& state) {
  for (auto _ : state) {
    HelloParams p;
    auto s = Decode(kHelloParams, &p, DecodeMode::kParams);
    auto c = Check(p);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecodeAndCheckHelloParams);

// Decoding happens once, before the loop, so only Encode() is timed.
void BM_EncodeHelloParams(benchmark::State& state) {
  HelloParams p;
  (void)Decode(kHelloParams, &p);
  for (auto _ : state) benchmark::DoNotOptimize(Encode(p));
}
BENCHMARK(BM_EncodeHelloParams);

void BM_EncodeStatus(benchmark::State& state) {
  Status s = TypicalStatus();
  size_t bytes = 0;
  for (auto _ : state) {
    // The sizes are summed from the real output and reported once after the loop, which lets the
    // library give a rate in bytes per second.
    std::string out = Encode(s);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeStatus);

// The input is produced by Encode() before timing starts. It stays the same length, so the byte
// count is iterations times that length.
void BM_DecodeStatus(benchmark::State& state) {
  std::string text = Encode(TypicalStatus());
  for (auto _ : state) {
    Status s;
    auto r = Decode(text, &s);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStatus);

void BM_ValidateStatusResult(benchmark::State& state) {
  std::string text = Encode(TypicalStatus());
  (void)ValidateResult("status.get", text);  // compile once outside the loop
  // Each pass takes the JSON text and not a record, so parsing it is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(ValidateResult("status.get", text));
}
BENCHMARK(BM_ValidateStatusResult);

}  // namespace
}  // namespace quiv::nodeapi

// The macro defines main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
