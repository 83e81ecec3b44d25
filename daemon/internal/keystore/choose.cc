/*
 * Assembles a vault from a sealer, a blob, a label and a clock. ChooseVault falls through to the
 * keyring when no helper is named, the probe fails or it reports no enclave. The keyring blob is
 * nested, SecretBlob in TimeoutBlob in Chain, so a hang first becomes a time-out error and then an
 * attention word.
 */
#include "internal/keystore/choose.h"

namespace quiv::keystore {

namespace {

// The closure shares ownership of the clock, so the clock lives as long as the vault's copy of it.
std::function<base::Time()> NowOf(const std::shared_ptr<clock::Clock>& clk) {
  return [clk] { return clk->Now(); };
}

}  // namespace

Choice ChooseVault(const ChooseOptions& o) {
  auto clk = o.clock ? o.clock : clock::Real();
  auto executor = o.executor ? o.executor : clock::DefaultExecutor();
  if (!o.helper.empty()) {
    auto sealer = std::make_shared<HelperSealer>();
    sealer->bin = o.helper;
    sealer->logf = o.logf;
    sealer->clock = clk;
    if (auto probe = sealer->Probe(); probe && probe->enclave) {
      Vault::Options v;
      v.sealer = sealer;
      v.blob = std::make_shared<FileBlob>(o.config_dir + "/" + std::string(kEnclaveFile));
      v.label = std::string(kStoreEnclave);
      v.now = NowOf(clk);
      return Choice{std::make_shared<Vault>(std::move(v)),
                    probe->presence
                        ? "Secure Enclave wrap, userPresence can be asked for (the wrap logs whether it took)"
                        : "Secure Enclave wrap, WITHOUT userPresence (sealed to this Mac only)"};
    }
  }
  // Settled before the keyring is built because both secrets::OS and the TimeoutBlob take it.
  auto latch = o.latch ? o.latch : secrets::ProcessLatch();
  auto keyring =
      o.keyring ? o.keyring : std::shared_ptr<secrets::Store>(secrets::OS(o.service, {executor, clk, latch}));
  TimeoutBlob::Options bound{kKeyringBound, clk, executor};
  bound.latch = latch;
  auto bounded = std::make_shared<TimeoutBlob>(std::make_shared<SecretBlob>(keyring), std::move(bound));
  Vault::Options v;
  v.sealer = std::make_shared<Plain>();
  v.blob = std::make_shared<Chain>(bounded, std::make_shared<EmptyBlob>(), Chain::Options{clk, {}});
  v.label = std::string(kStoreSecretService);
  v.now = NowOf(clk);
  return Choice{std::make_shared<Vault>(std::move(v)),
                "Secret Service login collection with a 4 s bound (no key-wrap helper)"};
}

std::shared_ptr<Vault> StoreVault(std::shared_ptr<secrets::Store> store, std::string label,
                                  std::shared_ptr<clock::Clock> clock) {
  auto clk = clock ? clock : clock::Real();
  Vault::Options v;
  v.sealer = std::make_shared<Plain>();
  // With neither TimeoutBlob nor Chain around it, a slow store holds up the caller for as long as
  // it takes.
  v.blob = std::make_shared<SecretBlob>(std::move(store));
  v.label = std::move(label);
  v.now = NowOf(clk);
  return std::make_shared<Vault>(std::move(v));
}

}  // namespace quiv::keystore
