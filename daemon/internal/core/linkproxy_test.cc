/*
 * Checks the proxy against two fake links that write their calls to one shared log. The log gives
 * the order of calls across both sides and lets one side's close block until the other's has
 * begun, which is how overlap is proved without measuring time. The cases cover absent sides,
 * fan-out order, parallel closes and the plain close used when nothing more is offered.
 */
#include "internal/core/linkproxy.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace quiv::core {
namespace {

using std::chrono::seconds;

// One side of the proxy, recording its calls under a name shared by both sides.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  // The predicate is tested before the first wait, so a call logged earlier counts at once. After
  // 10 seconds without it the result is false, which turns a would-be deadlock into a test
  // failure.
  bool WaitFor(const std::string& c) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(10),
                       [&] { return std::find(calls.begin(), calls.end(), c) != calls.end(); });
  }
};

class Side : public presence::Link {
 public:
  Side(std::string name, std::shared_ptr<Log> log, bool extras)
      : n_(std::move(name)), log_(std::move(log)), extras_(extras) {}
  bool Busy() override { return busy; }
  void Close(clock::Duration) override {
    // The call is logged before waiting; if it came after, two sides waiting for each other would
    // both time out.
    log_->Add(n_ + " Close");
    if (wait_for_other) ASSERT_TRUE(log_->WaitFor(*wait_for_other));
  }
  void Declare(const std::string& w) override { log_->Add(n_ + " Declare " + w); }
  bool LinkOpen() override { return open; }
  void Open() override { log_->Add(n_ + " Open"); }
  void Summon() override { log_->Add(n_ + " Summon"); }
  bool Offers(Extra) override { return extras_; }
  void CloseHidden(clock::Duration) override {
    log_->Add(n_ + " CloseHidden");
    if (wait_for_other) ASSERT_TRUE(log_->WaitFor(*wait_for_other));
  }
  void PollOnce() override { log_->Add(n_ + " PollOnce"); }
  void CatchUpOnce() override { log_->Add(n_ + " CatchUpOnce"); }

  bool busy = false, open = false;
  std::optional<std::string> wait_for_other;  // a close that returns only once the other side's began

 private:
  std::string n_;
  std::shared_ptr<Log> log_;
  bool extras_;
};

struct ProxyTest : ::testing::Test {
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  LinkProxy proxy{ex};
};

TEST_F(ProxyTest, AbsentSidesAreSkipped) {
  EXPECT_FALSE(proxy.Busy());
  EXPECT_FALSE(proxy.LinkOpen());
  EXPECT_FALSE(proxy.Offers(presence::Link::Extra::kPollOnce));
  proxy.Open();
  // With no side set, both closes return without touching the executor.
  proxy.Close(seconds(2));
  proxy.CloseHidden(seconds(2));
  proxy.PollOnce();
  EXPECT_TRUE(log->calls.empty());

  // The Companion side alone: it answers Busy and LinkOpen, and has no poll or catch-up.
  auto comp = std::make_shared<Side>("companion", log, false);
  proxy.SetCompanion(comp);
  comp->busy = true;
  EXPECT_TRUE(proxy.Busy());
  EXPECT_FALSE(proxy.LinkOpen());
  proxy.PollOnce();
  proxy.CatchUpOnce();
  proxy.CloseHidden(seconds(2));
  // The one entry shows that the hidden close reached the Companion side as a plain Close, and
  // that the poll and catch-up were dropped.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"companion Close"}));
}

TEST_F(ProxyTest, FanOutInOrderAndEitherSideCounts) {
  auto comp = std::make_shared<Side>("companion", log, false);
  auto soc = std::make_shared<Side>("social", log, true);
  proxy.SetCompanion(comp);
  proxy.SetSocial(soc);
  proxy.Open();
  proxy.Summon();
  proxy.Declare("active");
  proxy.PollOnce();
  proxy.CatchUpOnce();
  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"companion Open", "social Open", "companion Summon", "social Summon",
                                      "companion Declare active", "social Declare active", "social PollOnce",
                                      "social CatchUpOnce"}));
  EXPECT_FALSE(proxy.Busy());
  // The Companion side is still not busy here, so a true answer can only come from the social
  // side.
  soc->busy = true;
  EXPECT_TRUE(proxy.Busy());
  soc->open = true;
  EXPECT_TRUE(proxy.LinkOpen());
  EXPECT_TRUE(proxy.Offers(presence::Link::Extra::kCloseHidden));
}

TEST_F(ProxyTest, ClosesRunInParallel) {
  auto comp = std::make_shared<Side>("companion", log, false);
  auto soc = std::make_shared<Side>("social", log, true);
  proxy.SetCompanion(comp);
  proxy.SetSocial(soc);
  // Each close returns only once the other has begun: sequential closes would never finish.
  comp->wait_for_other = "social CloseHidden";
  // Only the social side offers the hidden close, so the Companion side is expected to log a plain
  // Close in the same round.
  soc->wait_for_other = "companion Close";
  proxy.CloseHidden(seconds(2));
  EXPECT_EQ(log->calls.size(), 2u);
  // The second round waits for "companion Close" again; a leftover entry from the first would
  // satisfy that wait at once and prove nothing.
  log->calls.clear();
  soc->wait_for_other = "companion Close";
  comp->wait_for_other = "social Close";
  proxy.Close(seconds(2));
  EXPECT_EQ(log->calls.size(), 2u);
}

// Both sides refuse the extras, so a hidden close must end as Close on each.
TEST_F(ProxyTest, HiddenCloseFallsBackToCloseWithoutTheSocialOffer) {
  auto comp = std::make_shared<Side>("companion", log, false);
  auto soc = std::make_shared<Side>("social", log, false);
  proxy.SetCompanion(comp);
  proxy.SetSocial(soc);
  proxy.CloseHidden(seconds(2));
  // The closes run on different threads and may log in either order, so the calls are sorted
  // before comparing.
  std::sort(log->calls.begin(), log->calls.end());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"companion Close", "social Close"}));
}

}  // namespace
}  // namespace quiv::core
