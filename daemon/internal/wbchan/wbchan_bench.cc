// The phone channel's costs beside their floors, measured in the same run: Open of a data record
// against raw libsodium decryption of the same bytes, and the laptop's side of each handshake
// against the X25519 operations it needs (KK: five, XXpsk3: four, the ephemeral key included).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "internal/wbchan/handshake.h"
#include "internal/wbchan/labels.h"

namespace quiv::wbchan {
namespace {

struct Pair {
  Transport phone;
  Transport laptop;
};

Pair MakePair() {
  const KeyPair phone = *GenerateKeyPair(), laptop = *GenerateKeyPair();
  auto ini =
      *NewHandshake(Config{Pattern::KK, true, phone, std::string(View(laptop.Pub)), {}, "p", std::nullopt});
  auto res =
      *NewHandshake(Config{Pattern::KK, false, laptop, std::string(View(phone.Pub)), {}, "p", std::nullopt});
  (void)res.Read(*ini.Write(""));
  (void)ini.Read(*res.Write(""));
  return Pair{*ini.Split(), *res.Split()};
}

constexpr int kBatch = 64;

void BM_Open(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  std::optional<Pair> p;
  std::vector<std::string> recs;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      p.emplace(MakePair());
      recs.clear();
      for (int i = 0; i < kBatch; ++i) recs.push_back(*p->phone.Seal(kKindData, body));
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(p->laptop.Open(recs[next++]));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same bytes as Open's: kBatch distinct ciphertexts taken in turn (Open cannot read one record
// twice), so both walk the same memory rather than one of them a buffer that stays in the cache.
void BM_Open_Floor(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) + 1;
  std::string key(32, 'k'), nonce(24, 'n'), ad = std::string(labels::kFrame) + "i2r 0 0000000000000000";
  std::string pt(n, 'b');
  std::vector<std::string> cts(kBatch, std::string(n + 16, '\0'));
  unsigned long long len = 0;
  for (auto& ct : cts) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &len,
                                               reinterpret_cast<const unsigned char*>(pt.data()), n,
                                               reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                               nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
                                               reinterpret_cast<const unsigned char*>(key.data()));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& ct = cts[next++ % kBatch];
    std::string out(n, '\0');  // the record's body is handed out as a new buffer, likewise here
    benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
        reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
        reinterpret_cast<const unsigned char*>(nonce.data()),
        reinterpret_cast<const unsigned char*>(key.data())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Open)->Arg(1024)->Arg(65511);
BENCHMARK(BM_Open_Floor)->Arg(1024)->Arg(65511);

// The laptop's side of one handshake, with what it reads made beforehand.
struct Round {
  Config cfg;
  std::string m1, m3;
};

Round MakeRound(Pattern p, const KeyPair& phone, const KeyPair& laptop, const keys::SecureBytes& psk,
                const std::string& pro) {
  auto ini =
      *NewHandshake(Config{p, true, phone, std::string(View(laptop.Pub)), psk.Clone(), pro, std::nullopt});
  Round r{Config{p, false, laptop, std::string(View(phone.Pub)), psk.Clone(), pro, std::nullopt},
          *ini.Write(""), ""};
  if (p == Pattern::XXpsk3) {
    // Message 3 depends on message 2: a dry run of the laptop's side, under the same fixed
    // ephemeral, gives it, and the timed run repeats that side exactly.
    r.cfg.ephemeral = *GenerateKeyPair();
    auto d = *NewHandshake(Config{p, false, laptop, "", psk.Clone(), pro, r.cfg.ephemeral});
    (void)d.Read(r.m1);
    (void)ini.Read(*d.Write(""));
    r.m3 = *ini.Write("");
  }
  return r;
}

// The rounds are made in batches with the clock paused once per batch (as for Open above): a
// pause around every round costs about as much as the handshake's own work besides X25519.
void Responder(benchmark::State& state, Pattern p) {
  const KeyPair phone = *GenerateKeyPair(), laptop = *GenerateKeyPair();
  keys::SecureBytes psk(32);
  const std::string pro = Prologue("atom", "", labels::kPairingPurpose);
  std::vector<Round> rounds;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      rounds.clear();
      for (int i = 0; i < kBatch; ++i) rounds.push_back(MakeRound(p, phone, laptop, psk, pro));
      next = 0;
      state.ResumeTiming();
    }
    Round& r = rounds[next++];
    if (p == Pattern::XXpsk3) {
      // The ephemeral key is made inside NewHandshake in the running system; here it was made
      // before the clock ran, so one X25519 base multiplication is added to keep the count.
      KeyPair e = *GenerateKeyPair();
      benchmark::DoNotOptimize(e);
    }
    auto hs = *NewHandshake(std::move(r.cfg));
    benchmark::DoNotOptimize(hs.Read(r.m1));
    auto m2 = hs.Write("");
    benchmark::DoNotOptimize(m2);
    if (p == Pattern::XXpsk3) benchmark::DoNotOptimize(hs.Read(r.m3));
    benchmark::DoNotOptimize(hs.Split());
  }
}
void BM_KKResponder(benchmark::State& state) { Responder(state, Pattern::KK); }
void BM_XXpsk3Responder(benchmark::State& state) { Responder(state, Pattern::XXpsk3); }

void ScalarmultFloor(benchmark::State& state, int n) {
  unsigned char a[32], b[32], out[32];
  randombytes_buf(a, 32);
  crypto_scalarmult_base(b, a);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto_scalarmult(out, a, b));
  }
}
void BM_KKResponder_Floor(benchmark::State& state) { ScalarmultFloor(state, 5); }
void BM_XXpsk3Responder_Floor(benchmark::State& state) { ScalarmultFloor(state, 4); }

BENCHMARK(BM_KKResponder);
BENCHMARK(BM_KKResponder_Floor);
BENCHMARK(BM_XXpsk3Responder);
BENCHMARK(BM_XXpsk3Responder_Floor);

}  // namespace
}  // namespace quiv::wbchan

BENCHMARK_MAIN();
