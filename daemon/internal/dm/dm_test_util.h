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
#include "internal/socketlink/link.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/keys/memory_backend.h"

namespace quiv::dm::testutil {

using MemBackend = testkeys::MemoryBackend;

// A key pair from a fill byte.
struct Pair {
  std::string priv, pub;
};
inline Pair NewPair(char fill) {
  Pair p;
  p.priv = std::string(32, fill);
  p.pub = *keys::BoxPublicKey(p.priv);
  return p;
}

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
