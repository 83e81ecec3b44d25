// Shared by the dm tests: a key holder over a memory backend, unlocked with a given private key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace quiv::dm::testutil {

using MemBackend = testkeys::MemoryBackend;

// A holder unlocked with `priv` under `atom`.
inline std::shared_ptr<keys::MemoryHolder> UnlockedHolder(const std::string& priv, int64_t atom) {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<MemBackend>());
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(h->Install(atom, r));
  return h;
}

}  // namespace quiv::dm::testutil
