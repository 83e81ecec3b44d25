// Shared by the dm tests and benchmarks that run against the in-process test cloud: the social link's
// credentials as a session of the cloud's own.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "internal/socketlink/link.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"

namespace quiv::dm::testutil {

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
