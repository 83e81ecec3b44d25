// A key store that lives in memory, for tests and benchmarks that need a real key holder without the
// user's keyring. Failures can be switched on to exercise the holder's error paths.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/keys/errors.h"
#include "internal/keys/holder.h"

namespace quiv::testkeys {

class MemoryBackend : public keys::Backend {
 public:
  base::Status Erase() override {
    std::lock_guard lk(m);
    if (erase_fails) return base::Fail(keys::kErrStoreUnavailable);
    stored.reset();
    return {};
  }
  base::Result<keys::StoredKey> Read() override {
    std::lock_guard lk(m);
    if (!stored) return base::Fail(keys::kErrNothingStored);
    return keys::StoredKey{stored->atom, stored->record.Clone()};
  }
  base::Status Write(int64_t atom, const keys::Record& record) override {
    std::lock_guard lk(m);
    if (write_fails) return base::Fail(keys::kErrStoreUnavailable);
    stored = keys::StoredKey{atom, record.Clone()};
    return {};
  }

  std::mutex m;
  std::optional<keys::StoredKey> stored;
  bool write_fails = false, erase_fails = false;
};

}  // namespace quiv::testkeys
