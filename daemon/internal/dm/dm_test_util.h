// Shared by the dm tests: a key holder over a memory backend, unlocked with a given private key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/dm/dm_cloud_util.h"
#include "internal/dm/dm_fakes.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/socketlink/link.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/keys/memory_backend.h"

namespace quiv::dm::testutil {

using MemBackend = testkeys::MemoryBackend;

// A holder unlocked with `priv` under `atom`.
inline std::shared_ptr<keys::MemoryHolder> UnlockedHolder(const std::string& priv, int64_t atom) {
  auto h = HolderWith(priv, atom);
  EXPECT_TRUE(h);
  return h;
}

}  // namespace quiv::dm::testutil
