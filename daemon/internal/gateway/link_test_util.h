// The link's test fixture: a manager dialling the test Companion gateway over loopback, with a
// manual clock, a counting monotonic clock and a capturing logger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/apivell/apivell.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/gateway/manager.h"
#include "internal/logring/capture.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"

namespace quiv::gateway {

using namespace std::chrono_literals;
using testcloud::CompanionGateway;

// A manual clock that also counts the timers ever armed on it, so that a test can wait for one
// particular timer (the Nth) rather than for any pending one: a timer armed earlier and not yet
// stopped would otherwise pass for it.
class CountingClock : public clock::ManualClock {
 public:
  std::shared_ptr<clock::Timer> AfterFunc(Duration d, std::function<void()> f) override {
    auto t = ManualClock::AfterFunc(d, std::move(f));
    std::lock_guard l(mu_);
    ++armed_;
    cv_.notify_all();
    return t;
  }
  int Armed() {
    std::lock_guard l(mu_);
    return armed_;
  }
  // Waits (up to 10 s of real time) until n timers have been armed in all.
  bool WaitForArmed(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return armed_ >= n; });
  }
  // Waits (up to 10 s of real time) until the earliest pending timer is due at `t`, looked at again
  // at every arming. Unlike a count read beforehand, it cannot be met by a timer that was already
  // pending but not yet counted.
  bool WaitForDue(Time t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return NextDue() == t; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int armed_ = 0;
};

class FakeAuth : public Auth {
 public:
  explicit FakeAuth(testcloud::Cloud* cloud) : cloud_(cloud) { token_ = Issue(); }
  std::optional<Creds> GetCreds() override {
    std::lock_guard l(mu_);
    if (token_.empty()) return std::nullopt;
    return Creds{token_, "u1"};
  }
  void Expired() override {
    std::lock_guard l(mu_);
    ++expired_;
    cv_.notify_all();
  }
  bool WaitExpiries(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return expired_ >= n; });
  }
  base::Status Refresh(const base::Context&) override {
    std::lock_guard l(mu_);
    ++refreshes_;
    if (refresh_fails_) return base::Fail(apivell::kErrSessionExpired);
    token_ = Issue();
    return {};
  }
  std::string Issue() { return cloud_->state().IssueSession("u1", ""); }
  std::string Token() {
    std::lock_guard l(mu_);
    return token_;
  }
  void SetToken(std::string t) {
    std::lock_guard l(mu_);
    token_ = std::move(t);
  }
  int Expiries() {
    std::lock_guard l(mu_);
    return expired_;
  }
  int Refreshes() {
    std::lock_guard l(mu_);
    return refreshes_;
  }

 private:
  testcloud::Cloud* cloud_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  int expired_ = 0, refreshes_ = 0;
  bool refresh_fails_ = false;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start(cloud_config_);
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    ASSERT_TRUE(egress::SetReplacementRoots(cloud_->CaPem()));
    auth_ = std::make_shared<FakeAuth>(cloud_.get());
    endpoint_ = cloud_->Url("companion", false);
  }

  void TearDown() override {
    if (m_) m_->Stop();
    m_.reset();
    EXPECT_TRUE(gw().Violations().empty()) << gw().Violations().front();
    for (const auto& e : log_->Entries()) {
      for (const auto& t : tokens_) EXPECT_EQ(e.msg.find(t), std::string::npos) << e.msg;
    }
    (void)egress::SetReplacementRoots(std::nullopt);
  }

  CompanionGateway& gw() { return cloud_->Companion(); }

  Config MakeConfig() {
    Config cfg;
    cfg.clock = clk_;
    cfg.mono = mono_;
    cfg.executor = exec_;
    cfg.log = log_;
    cfg.auth = auth_;
    cfg.device_id = "dev-1";
    cfg.rand = [] { return 0.0; };
    cfg.resolver = [this](const base::Context&, const Creds& c) -> base::Result<Resolution> {
      std::lock_guard l(mu_);
      tokens_.push_back(c.token);
      ++resolves_;
      if (resolve_error_) return base::Fail(*resolve_error_);
      return resolution_ ? *resolution_ : Resolution{"connecting", endpoint_, false};
    };
    cfg.changed = [this] {
      std::lock_guard l(mu_);
      ++changes_;
      cv_.notify_all();
    };
    return cfg;
  }

  void Make(Config cfg) {
    m_ = Manager::New(std::move(cfg));
    m_->Start();
  }
  void Make() { Make(MakeConfig()); }

  // Waits (up to 10 s of real time) until the link's state is `word`.
  bool WaitState(const std::string& word) {
    return WaitFor([&] { return State() == word; });
  }
  std::string State() { return m_->GetSnapshot().droplet.state; }
  // Waits until the gateway holds the session and the link waits for its greeting: the resolve's
  // bound, the dial's, then the greeting's (the server sees the peer while the dial's is still
  // armed, so waiting for any pending timer could advance before the greeting's exists).
  bool WaitAwaitingGreeting() {
    return gw().WaitPeers(1) && mono_->WaitForArmed(3) && m_->LinkOpen() && !m_->LinkUp();
  }
  // Waits (up to 10 s of real time) for a predicate, looked at again at every status change. The
  // count of changes is taken before each look, so a change that lands while the predicate runs
  // (outside the lock) still ends the wait that follows it.
  bool WaitFor(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    std::unique_lock l(mu_);
    for (;;) {
      int seen = changes_;
      l.unlock();
      bool ok = pred();
      l.lock();
      if (ok) return true;
      if (!cv_.wait_until(l, until, [&] { return changes_ != seen; })) return false;
    }
  }
  // What the resolver answers from now on (the loop calls it on its own task).
  void Answer(std::optional<Resolution> r, std::optional<base::Error> err = std::nullopt) {
    std::lock_guard l(mu_);
    resolution_ = std::move(r);
    resolve_error_ = std::move(err);
  }
  std::size_t Dials() { return cloud_->Requests("companion", "/ws", "GET").size(); }

  std::shared_ptr<CountingClock> clk_ = std::make_shared<CountingClock>();
  std::shared_ptr<CountingClock> mono_ = std::make_shared<CountingClock>();
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<logring::CaptureLogger> log_ = std::make_shared<logring::CaptureLogger>();
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  int resolves_ = 0;
  std::vector<std::string> tokens_;
  std::optional<base::Error> resolve_error_;
  std::optional<Resolution> resolution_;
  testcloud::Config cloud_config_;
  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<FakeAuth> auth_;
  std::string endpoint_;
  std::shared_ptr<Manager> m_;
};

}  // namespace quiv::gateway
