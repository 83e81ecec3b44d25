// Shared by the dm tests: a key holder over a memory backend, unlocked with a given private key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

// The session of `user` at the test cloud; a refresh issues a new token.
class CloudAuth : public socketlink::Auth {
 public:
  CloudAuth(testcloud::Cloud* c, std::string user) : c_(c), user_(std::move(user)) {
    token_ = c_->state().IssueSession(user_);
  }
  std::optional<socketlink::Creds> GetCreds() override {
    std::lock_guard l(mu_);
    return socketlink::Creds{token_, user_};
  }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override {
    std::lock_guard l(mu_);
    token_ = c_->state().IssueSession(user_);
    return {};
  }

 private:
  testcloud::Cloud* c_;
  std::mutex mu_;
  std::string user_, token_;
};

}  // namespace quiv::dm::testutil
