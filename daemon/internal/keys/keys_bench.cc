// Box and secret-box throughput of the keys package and of the key holder, each beside the same
// operation done with libsodium directly in the same run, which is the floor to compare against.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "internal/base/random.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"

namespace quiv::keys {
namespace {

// libsodium takes unsigned char pointers while the buffers here are std::string. This only
// reinterprets the pointer, so the string must outlive the call and keep its size.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Keys {
  // Member order matters: initialisers run in declaration order, and the public keys on the next
  // line are computed from these private ones.
  std::string a_priv = base::RandomBytes(32), b_priv = base::RandomBytes(32);
  std::string a_pub = *BoxPublicKey(a_priv), b_pub = *BoxPublicKey(b_priv);
  std::string nonce = base::RandomBytes(24), key = base::RandomBytes(32);
};
// One set of keys for the whole run, built on first use and then read-only, so the package,
// libsodium and holder benchmarks work on identical inputs. Building it calls BoxPublicKey, which
// runs EnsureSodium, so the benchmarks that call libsodium directly need no setup of their own.
const Keys& K() {
  static const Keys k;
  return k;
}

constexpr size_t kMessage = 256;  // a typical direct message body

// Seals from a to b. BoxEasy takes the raw key pair, so each iteration pays for the key agreement
// as well as the encryption, and for a freshly allocated 272-byte result (256 of message, 16 of
// tag).
void BM_BoxSeal_Keys(benchmark::State& state) {
  const std::string msg(kMessage, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(BoxEasy(msg, K().nonce, K().b_pub, K().a_priv));
  state.SetItemsProcessed(state.iterations());
}
void BM_BoxSeal_Sodium(benchmark::State& state) {
  const std::string msg(kMessage, 'm');
  // Allocated once outside the loop and overwritten by each iteration, so the floor holds no
  // allocation; the gap to BM_BoxSeal_Keys therefore includes the cost of returning a new string.
  std::string out(msg.size() + crypto_box_MACBYTES, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()), U(msg), msg.size(),
                                             U(K().nonce), U(K().b_pub), U(K().a_priv)));
    // The return code alone does not show that the output bytes are used; this makes the buffer
    // count as observed too.
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BoxOpen_Keys(benchmark::State& state) {
  // Sealed once with a's private key for b, so b opens it below with a's public key and its own
  // private one. The loop times opening only.
  const std::string box = *BoxEasy(std::string(kMessage, 'm'), K().nonce, K().b_pub, K().a_priv);
  for (auto _ : state) benchmark::DoNotOptimize(BoxOpenEasy(box, K().nonce, K().a_pub, K().b_priv));
  state.SetItemsProcessed(state.iterations());
}
void BM_BoxOpen_Sodium(benchmark::State& state) {
  const std::string box = *BoxEasy(std::string(kMessage, 'm'), K().nonce, K().b_pub, K().a_priv);
  std::string out(kMessage, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), U(box),
                                                  box.size(), U(K().nonce), U(K().a_pub), U(K().b_priv)));
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor for the holder, which keeps the shared key of each peer while unlocked.
void BM_BoxSealAfterNm_Sodium(benchmark::State& state) {
  const std::string msg(kMessage, 'm');
  // The key agreement is done once here, outside the timed loop, which leaves only the symmetric
  // work in each iteration.
  unsigned char k[crypto_box_BEFORENMBYTES];
  if (crypto_box_beforenm(k, U(K().b_pub), U(K().a_priv)) != 0) state.SkipWithError("beforenm");
  std::string out(msg.size() + crypto_box_MACBYTES, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_box_easy_afternm(reinterpret_cast<unsigned char*>(out.data()), U(msg),
                                                     msg.size(), U(K().nonce), k));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BoxOpenAfterNm_Sodium(benchmark::State& state) {
  // Sealed by b for a, yet opened with the key computed from b's public and a's private key: the
  // agreement gives both sides the same shared key, so the direction of the box makes no
  // difference.
  const std::string box = *BoxEasy(std::string(kMessage, 'm'), K().nonce, K().a_pub, K().b_priv);
  unsigned char k[crypto_box_BEFORENMBYTES];
  if (crypto_box_beforenm(k, U(K().b_pub), U(K().a_priv)) != 0) state.SkipWithError("beforenm");
  std::string out(kMessage, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(out.data()),
                                                          U(box), box.size(), U(K().nonce), k));
  }
  state.SetItemsProcessed(state.iterations());
}

// Stores nothing: Write and Erase report success without acting and Read reports that nothing is
// stored. The holder can thus be filled through Install with no disk or key store in the
// measurements.
class MemBackend final : public Backend {
 public:
  Status Erase() override { return {}; }
  Result<StoredKey> Read() override { return base::Fail(kErrNothingStored); }
  Status Write(int64_t, const Record&) override { return {}; }
};

// One holder for all the holder benchmarks, filled with a's key pair by the static initialiser,
// which runs once even when several threads arrive together. It is never deleted, so no destructor
// runs at exit.
MemoryHolder& Holder() {
  static MemoryHolder* h = [] {
    auto* holder = new MemoryHolder(std::make_shared<MemBackend>());
    Record r;
    r.private_key = SecureBytes::LockedFrom(K().a_priv);
    r.public_key = SecureBytes::LockedFrom(K().a_pub);
    // Only the size is given for this key; the benchmarks here call just BoxSeal and BoxOpen,
    // which work with the box key pair.
    r.health_key = SecureBytes::Locked(32);
    r.created = "bench";
    (void)holder->Install(1, r);
    return holder;
  }();
  return *h;
}

void BM_HolderBoxSeal(benchmark::State& state) {
  const std::string msg(kMessage, 'm');
  MemoryHolder& h = Holder();
  for (auto _ : state) benchmark::DoNotOptimize(h.BoxSeal(msg, K().nonce, K().b_pub));
  state.SetItemsProcessed(state.iterations());
}
void BM_HolderBoxOpen(benchmark::State& state) {
  // The holder has a's private key, so the box has to come from b; it is opened with b's public
  // key as the peer.
  const std::string box = *BoxEasy(std::string(kMessage, 'm'), K().nonce, K().a_pub, K().b_priv);
  MemoryHolder& h = Holder();
  for (auto _ : state) benchmark::DoNotOptimize(h.BoxOpen(box, K().nonce, K().b_pub));
  state.SetItemsProcessed(state.iterations());
}

void BM_SecretboxSeal_Keys(benchmark::State& state) {
  // The message size comes from the Arg values at registration, unlike the box benchmarks with
  // their fixed kMessage.
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(SecretboxEasy(msg, K().nonce, K().key));
  // Counts message bytes only, without the 16-byte tag, so the rate compares directly with the
  // libsodium one, which counts the same way.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretboxSeal_Sodium(benchmark::State& state) {
  const std::string msg(static_cast<size_t>(state.range(0)), 'm');
  std::string out(msg.size() + crypto_secretbox_MACBYTES, '\0');
  for (auto _ : state) {
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()), U(msg), msg.size(), U(K().nonce),
                          U(K().key));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretboxOpen_Keys(benchmark::State& state) {
  // Built once per run at the requested size; for an argument of 65536 the box is 65552 bytes and
  // opens back to 65536.
  const std::string box =
      *SecretboxEasy(std::string(static_cast<size_t>(state.range(0)), 'm'), K().nonce, K().key);
  for (auto _ : state) benchmark::DoNotOptimize(SecretboxOpen(box, K().nonce, K().key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretboxOpen_Sodium(benchmark::State& state) {
  const std::string box =
      *SecretboxEasy(std::string(static_cast<size_t>(state.range(0)), 'm'), K().nonce, K().key);
  std::string out(static_cast<size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), U(box),
                                                        box.size(), U(K().nonce), U(K().key)));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BoxSeal_Keys);
BENCHMARK(BM_BoxSeal_Sodium);
BENCHMARK(BM_BoxOpen_Keys);
BENCHMARK(BM_BoxOpen_Sodium);
BENCHMARK(BM_BoxSealAfterNm_Sodium);
BENCHMARK(BM_BoxOpenAfterNm_Sodium);
BENCHMARK(BM_HolderBoxSeal);
// Four threads seal through the same holder at once, so against the single-threaded run above this
// shows what sharing it costs.
BENCHMARK(BM_HolderBoxSeal)->Threads(4);
BENCHMARK(BM_HolderBoxOpen);
// Messages of 1024, 65536 and 1048576 bytes: the small one shows the fixed cost per call, the
// large ones the cost per byte.
BENCHMARK(BM_SecretboxSeal_Keys)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_SecretboxSeal_Sodium)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_SecretboxOpen_Keys)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_SecretboxOpen_Sodium)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quiv::keys

BENCHMARK_MAIN();
