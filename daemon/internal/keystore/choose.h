// Which vault the daemon keeps its key in, chosen once at start-up: a key-wrap helper that probes
// with a hardware key gives the helper vault over the file "key.enclave"; otherwise the key lives in
// the Secret Service login collection, each call bounded to 4 s, with nothing kept in a file when the
// keyring is locked or silent (the key stays out of the clear; the attention word tells the user).
// On Linux any process of the same user can read that item while the collection is unlocked: there is
// no per-program access list (see blob.h).
#pragma once

#include <memory>
#include <string>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/keystore/helper.h"
#include "internal/keystore/vault.h"
#include "internal/secrets/latch.h"
#include "internal/secrets/secrets.h"

namespace quiv::keystore {

inline constexpr std::string_view kEnclaveFile = "key.enclave";
inline constexpr std::chrono::seconds kKeyringBound = secrets::kCallBound;

struct ChooseOptions {
  std::string config_dir;
  std::string service;                        // the keyring items' service
  std::string helper;                         // FindHelper's answer; empty: none
  std::shared_ptr<clock::Clock> clock;        // the real clock when null
  std::shared_ptr<clock::Executor> executor;  // the default executor when null
  Logf logf;
  // The keyring; secrets::OS(service) on this executor, clock and latch when null.
  std::shared_ptr<secrets::Store> keyring;
  // The keyring's hang latch, shared with the daemon's other readers of the keyring;
  // secrets::ProcessLatch() when null.
  std::shared_ptr<secrets::Latch> latch;
};

struct Choice {
  std::shared_ptr<Vault> vault;
  std::string why;  // one line: what was chosen and why
};

// Never fails.
Choice ChooseVault(const ChooseOptions& options);

// A vault whose item is kept by `store` under the account "keyring", sealed plain, reporting `label`
// (the test build's "rig_file" file store, and its "fake" store that keeps nothing).
std::shared_ptr<Vault> StoreVault(std::shared_ptr<secrets::Store> store, std::string label,
                                  std::shared_ptr<clock::Clock> clock = nullptr);

}  // namespace quiv::keystore
