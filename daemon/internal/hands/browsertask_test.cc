// Browser plans and their steps on the manual clock: the host rule, each refusal in its order, the
// plan and checkpoint cards with their lifetimes, and the rows they leave.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"
#include "internal/clock/manual.h"
#include "internal/hands/engine.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"

namespace quiv::hands {
namespace {

using namespace std::chrono_literals;

// Atomic because a test may flip it while the engine reads it on a step's thread.
struct Link1 : Link {
  std::atomic<bool> secure{true};
  bool Secure() override { return secure; }
};

// Reports ready with no reason given, so the phone-asked plans below do not depend on a real phone
// browser.
struct Phone1 : PhoneBrowser {
  std::pair<bool, std::string> Ready() override { return {true, ""}; }
};

// An empty want means the host must be refused. The two long names sit on either side of the
// limit: 253 characters pass and 254 do not. The last shared-suffix rows show that only the bare
// suffix is refused, not a name below it.
TEST(NormHost, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Shop.Example.COM ", "shop.example.com"},
      {"a..b.com", ""},
      {"-a.com", ""},
      {"a.com-", ""},
      {"a_b.com", ""},
      {"a.b.c", ""},
      {"example.c0m", ""},
      {"10.0.0.1", ""},
      {"localhost", ""},
      {"printer.local", ""},
      {"nas.home", ""},
      {"box.lan", ""},
      {"wiki.internal", ""},
      {std::string(250, 'a') + ".com", ""},
      {std::string(249, 'a') + ".com", std::string(249, 'a') + ".com"},
      {"co.uk", ""},
      {"s3.amazonaws.com", ""},
      {"github.io", ""},
      {"shop.co.uk", "shop.co.uk"},
      {"bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [h, ok] = NormHost(c.in);
    // A refusal must also hand back an empty string, so a caller that forgets the flag does not
    // get a half-checked host.
    EXPECT_EQ(ok, !c.want.empty()) << c.in;
    EXPECT_EQ(h, c.want) << c.in;
  }
}

TEST(NormHost, TheSharedSuffixesAreThirtySix) {
  int n = 0;
  // Written out again by hand, so a suffix dropped from the code fails here by name. n counts this
  // list and not the set in the code, so a suffix added there has to be added here too.
  for (std::string s : {"co.uk",           "org.uk",        "ac.uk",       "gov.uk",       "me.uk",
                        "com.au",          "net.au",        "org.au",      "co.in",        "net.in",
                        "org.in",          "co.jp",         "ne.jp",       "or.jp",        "com.br",
                        "com.cn",          "com.mx",        "co.nz",       "co.za",        "co.kr",
                        "com.sg",          "com.hk",        "com.tr",      "com.ar",       "co.id",
                        "github.io",       "netlify.app",   "vercel.app",  "pages.dev",    "web.app",
                        "firebaseapp.com", "herokuapp.com", "appspot.com", "blogspot.com", "cloudfront.net",
                        "s3.amazonaws.com"}) {
    EXPECT_TRUE(IsSharedSuffix(s)) << s;
    ++n;
  }
  EXPECT_EQ(n, 36);
  EXPECT_FALSE(IsSharedSuffix("example.com"));
}

// A real engine in a scratch directory, with a secure link, a ready phone and a clock that the
// tests move by hand. Calls that raise a card block until it is answered or the clock passes its
// expiry, so tests run them on a second thread, wait for the card, act on it and join before
// reading the result.
class BrowserTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home/ada";
    std::filesystem::create_directories(home_);
    Config cfg;
    cfg.dir = home_ + "/.config/quivlets";
    cfg.home = home_;
    cfg.device_id = "laptop";
    cfg.clock = clk_;
    cfg.link = link_;
    cfg.surface = cards_;
    cfg.phone_browser = std::make_shared<Phone1>();
    cfg.phone_acting = true;
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
    // Each test body starts from an engine resumed with a fresh witness, the same way approvals
    // are made in Bless.
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));
  }

  // Each call gets a new id, "c1", "c2" and so on. The id also names the card, so WaitFor(c.id)
  // finds the right one.
  Call TaskCall(std::string turn = "t1", std::string origin_dev = "laptop") {
    Call c;
    c.id = "c" + std::to_string(++next_);
    c.tool = "laptop_browser_task";
    c.turn_id = std::move(turn);
    c.turn_origin = "app_ws";
    c.origin_device = std::move(origin_dev);
    c.target_device = "laptop";
    return c;
  }

  // The witness is issued for this card's id and the card's own digest is handed back, so the
  // approval fits only what was shown. A failed ASSERT here leaves the helper, not the test that
  // called it.
  void Bless(const Card& c, const std::string& kind = "shortcut", int64_t held = 0) {
    auto w = engine_->IssueWitness(c.id, kind, held);
    ASSERT_TRUE(w);
    ASSERT_TRUE(engine_->Approve(c.id, c.digest, "laptop", *w));
  }

  // Starts a plan on a thread, approves its card and returns the task.
  std::shared_ptr<Task> Approved(std::vector<std::string> hosts = {"shop.example.test"},
                                 std::string origin_dev = "laptop") {
    Call c = TaskCall("t1", origin_dev);
    std::pair<std::shared_ptr<Task>, Result> out;
    // The lambda writes out from the other thread; it is read only after the join.
    std::thread th([&] { out = engine_->StartBrowserTask({}, c, "buy socks", hosts); });
    Card card = cards_->WaitFor(c.id);
    if (origin_dev == "laptop") {
      Bless(card);
    } else {
      // An approval from the phone carries no witness, only the digest and the device.
      EXPECT_TRUE(engine_->Approve(card.id, card.digest, "phone", ""));
    }
    th.join();
    EXPECT_EQ(out.second.status, "ok") << out.second.reason;
    return out.first;
  }

  // Tests that index the result or take its last row rely on the log coming back oldest first. A
  // log that can not be read marks the test failed and gives an empty list.
  std::vector<Row> Rows(const std::string& kind) {
    std::vector<Row> out;
    auto all = engine_->AuditLog()->Recent(0);
    if (!all) {
      ADD_FAILURE() << all.error();
      return out;
    }
    for (auto& r : *all) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  // A step body that succeeds and returns "done". runs is held by pointer, so the counter must
  // outlive the step; counting shows whether the body ran at all and not just what was reported.
  static Task::StepRun Ok(int* runs = nullptr) {
    return [runs](const base::Context&, Output& out) {
      if (runs) ++*runs;
      out.data = "done";
      return base::Status{};
    };
  }

  TestDir root_;
  std::string home_;
  int next_ = 0;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Link1> link_ = std::make_shared<Link1>();
  std::shared_ptr<WaitingSurface> cards_ = std::make_shared<WaitingSurface>();
  // Declared last and so destroyed first, while the directory, clock, link and card surface it was
  // given still exist.
  std::unique_ptr<Engine> engine_;
};

TEST_F(BrowserTaskTest, StartRefusalsInTheirOrder) {
  std::vector<std::string> forty, forty_one;
  for (int i = 0; i < 41; ++i) forty_one.push_back(fmt::format("h{}.example.com", i));
  // The first 40 names, h0 to h39: the largest list allowed, one short of the list that is
  // refused.
  forty.assign(forty_one.begin(), forty_one.end() - 1);
  auto wrong_tool = TaskCall();
  wrong_tool.tool = "laptop_browser_open";
  auto no_turn = TaskCall("");
  std::string goal2001(2001, 'x');
  struct Case {
    // Some rows carry two faults to pin the order. An empty goal with no hosts must say
    // empty_allowlist, which proves the host list is judged before the goal.
    Call call;
    std::string goal;
    std::vector<std::string> hosts;
    std::string want;
  } cases[] = {
      {wrong_tool, "g", {"a.com"}, "unknown_tool"},
      {no_turn, "g", {"a.com"}, "invalid_call"},
      {TaskCall(), "", {"a.com", "bad_host"}, "bad_args"},
      {TaskCall(), "", {}, "empty_allowlist"},
      {TaskCall(), "  \n", {"a.com"}, "bad_args"},
      {TaskCall(), goal2001, {"a.com"}, "bad_args"},
      {TaskCall(), "g", forty_one, "bad_args"},
  };
  for (auto& c : cases) {
    auto [task, r] = engine_->StartBrowserTask({}, c.call, c.goal, c.hosts);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(r.status, "refused");
    EXPECT_EQ(r.reason, c.want) << c.call.id;
    EXPECT_EQ(r.call_id, c.call.id);
  }
  // One row for each refusal, the last with all 41 hosts counted, and no card shown for any of
  // them.
  EXPECT_EQ(Rows("task").size(), std::size(cases));
  EXPECT_EQ(Rows("task").back().objects, 41);
  EXPECT_TRUE(cards_->shown.empty());

  // 40 hosts and a goal of 2000 code points (each of two bytes) reach the card; it expires at 45 s.
  std::string goal;
  // 4000 bytes but 2000 code points, so this fails if the limit is ever counted in bytes.
  for (int i = 0; i < 2000; ++i) goal += "\xC3\xA9";
  auto c = TaskCall();
  Result r;
  std::thread th([&] { r = engine_->StartBrowserTask({}, c, goal, forty).second; });
  Card card = cards_->WaitFor(c.id);
  EXPECT_EQ(card.kind, "task");
  EXPECT_EQ(card.title, "Browse for you");
  EXPECT_EQ(card.copy_key, "node.hands.card.browser_task");
  // The summary stops at 20 sites and 300 code points, although the plan has 40 and 2000.
  EXPECT_EQ(card.task->sites.size(), 20u);
  EXPECT_EQ(base::RuneCount(card.task->goal), 300u);
  EXPECT_EQ(card.expires_at - clk_->Now(), 45s);
  EXPECT_EQ(card.need, "bless");
  EXPECT_TRUE(card.plan);
  EXPECT_EQ(card.lines.back(), "Deleting waits for your hold at the laptop.");
  // Two closing sentences follow the sites, so the third line from the end is the last host. That
  // shows the lines are not cut at 20.
  EXPECT_EQ(card.lines[card.lines.size() - 3], "\xE2\x80\xA2 h39.example.com");
  EXPECT_FALSE(card.items.empty());
  // Adding the char '\0' keeps the NUL in the string; in a string literal it would end the text.
  std::string plan = c.id + '\0' + goal + '\0';
  for (size_t i = 0; i < forty.size(); ++i) plan += (i ? "," : "") + forty[i];
  EXPECT_EQ(card.digest, base::Sha256Hex(plan));
  clk_->Advance(44s);
  EXPECT_EQ(cards_->shown.size(), 1u);
  clk_->Advance(1s);
  th.join();
  EXPECT_EQ(r.status, "unconfirmed");
  EXPECT_EQ(r.reason, "expired");
  EXPECT_EQ(r.card_id, c.id);
}

TEST_F(BrowserTaskTest, ApprovedPlanStepsAndTheirRefusals) {
  // Mixed case on purpose: the task must hold the lower-case form.
  auto task = Approved({"Shop.Example.test"});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Hosts(), std::vector<std::string>{"shop.example.test"});
  EXPECT_TRUE(task->Alive());
  auto rows = Rows("task");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "ok");
  EXPECT_EQ(rows[0].approval, "bless");

  int runs = 0;
  // A subdomain of the approved site, covered by the plan without a card.
  Result r = task->Step({}, "s1", "click", "www.shop.example.test", "", Ok(&runs));
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.approval, "plan");
  EXPECT_EQ(r.data, "done");
  EXPECT_EQ(runs, 1);

  // Three ways to be malformed: no id, an unknown kind, and a detail one code point too long. The
  // id "s2" is used again on purpose to show that these refusals do not spend it.
  EXPECT_EQ(task->Step({}, "", "click", "shop.example.test", "", Ok()).reason, "bad_args");
  EXPECT_EQ(task->Step({}, "s2", "fly", "shop.example.test", "", Ok()).reason, "bad_args");
  EXPECT_EQ(task->Step({}, "s2", "click", "shop.example.test", std::string(2001, 'd'), Ok()).reason,
            "bad_args");
  // bad_args remembered nothing; outside_plan remembers the id.
  EXPECT_EQ(task->Step({}, "s2", "click", "evilshop.example.test", "", Ok()).reason, "outside_plan");
  EXPECT_EQ(task->Step({}, "s2", "click", "shop.example.test", "", Ok()).reason, "replayed");
  EXPECT_EQ(task->Step({}, "s1", "click", "shop.example.test", "", Ok()).reason, "replayed");
  link_->secure = false;
  EXPECT_EQ(task->Step({}, "s3", "click", "shop.example.test", "", Ok()).reason, "insecure_link");
  link_->secure = true;
  EXPECT_EQ(task->Step({}, "s4", "read", "shop.example.test", "",
                       [](const base::Context&, Output&) { return base::Status(base::Fail("boom")); })
                .reason,
            "hand_failed");
  // A body that throws must look the same to the caller as one that returns an error.
  EXPECT_EQ(task->Step({}, "s5", "read", "shop.example.test", "",
                       [](const base::Context&, Output&) -> base::Status { throw 1; })
                .reason,
            "hand_failed");

  // A pay step asks; its card names the host and waits its full 60 s.
  Result pay;
  std::thread th([&] { pay = task->Step({}, "s6", "pay", "shop.example.test", "Total 12 EUR", Ok(&runs)); });
  Card card = cards_->WaitFor("s6");
  EXPECT_EQ(card.title, "Pay");
  EXPECT_EQ(card.lines[0], "Pay on shop.example.test.");
  EXPECT_EQ(card.lines[1], "Total 12 EUR");
  EXPECT_EQ(card.copy_key, "node.hands.card.step_pay");
  EXPECT_EQ(card.args.at("host"), "shop.example.test");
  EXPECT_EQ(card.expires_at - clk_->Now(), 60s);
  // One second short of the expiry, so the approval still counts.
  clk_->Advance(59s);
  Bless(card);
  th.join();
  EXPECT_EQ(pay.status, "ok");
  EXPECT_EQ(pay.approval, "bless");
  // The click made it 1 and the approved payment makes it 2, so no refused step ran its body.
  EXPECT_EQ(runs, 2);

  Result again;
  std::thread th2([&] { again = task->Step({}, "s7", "send", "shop.example.test", "", Ok()); });
  cards_->WaitFor("s7");
  clk_->Advance(60s);
  th2.join();
  EXPECT_EQ(again.status, "unconfirmed");
  EXPECT_EQ(again.reason, "expired");

  auto steps = Rows("task_step");
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0].approval, "plan");
  EXPECT_EQ(steps[0].outcome, "ok");
  // A begin row is written just before the body runs, so the two failed bodies count. Refused
  // steps and the expired "s7" never got that far.
  EXPECT_EQ(Rows("begin").size(), 4u);  // s1, s4, s5, s6
  task->End();
  // Ending a task twice must do no harm.
  task->End();
  EXPECT_FALSE(task->Alive());
  EXPECT_EQ(task->Step({}, "s8", "click", "shop.example.test", "", Ok()).reason, "paused");
}

TEST_F(BrowserTaskTest, PhoneAskedDeleteExpiresToNeedsLaptopAndMatchers) {
  auto task = Approved({"shop.example.test"}, "phone-1");
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->PhoneAsked());
  Result del;
  std::thread th([&] { del = task->Step({}, "d1", "delete", "shop.example.test", "", Ok()); });
  Card card = cards_->WaitFor("d1");
  EXPECT_FALSE(card.phone_approvable);
  EXPECT_EQ(card.need, "held");
  EXPECT_TRUE(card.del);
  // The right digest is not enough: a delete can not be approved from the phone. The card goes on
  // waiting and only the clock ends it.
  EXPECT_FALSE(engine_->Approve("d1", card.digest, "phone", ""));
  clk_->Advance(60s);
  th.join();
  EXPECT_EQ(del.reason, "delete_needs_laptop");
  EXPECT_EQ(del.card_id, "d1");

  Call step = TaskCall("t1", "phone-1");
  EXPECT_TRUE(task->Accepts(step));
  // The laptop may carry on with a plan the phone asked for.
  step.origin_device = "laptop";
  EXPECT_TRUE(task->Accepts(step));
  step.turn_id = "t2";
  EXPECT_FALSE(task->Accepts(step));
  step.turn_id = "t1";
  // Another phone may not, even in the right turn.
  step.origin_device = "phone-2";
  EXPECT_FALSE(task->Accepts(step));
  // An end call may come from a different turn, here "t9", but not from the phone that asked.
  Call end = TaskCall("t9");
  EXPECT_TRUE(task->AcceptsEnd(end));
  end.origin_device = "phone-1";
  EXPECT_FALSE(task->AcceptsEnd(end));
  EXPECT_TRUE(engine_->AttendedHere(TaskCall()));
  EXPECT_FALSE(engine_->AttendedHere(TaskCall("t1", "phone-1")));
}

// A step already waiting on its card comes back as cancelled, while one started after the pause is
// refused as paused. The two statuses tell a caller whether the step had got under way.
TEST_F(BrowserTaskTest, TheKillSwitchEndsTasksAndWaitingSteps) {
  auto task = Approved();
  Result r;
  std::thread th([&] { r = task->Step({}, "k1", "submit", "shop.example.test", "", Ok()); });
  cards_->WaitFor("k1");
  engine_->Pause("stop_button", "stop_button");
  th.join();
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_FALSE(task->Alive());
  EXPECT_EQ(task->Step({}, "k2", "click", "shop.example.test", "", Ok()).reason, "paused");
  EXPECT_FALSE(engine_->AttendedHere(TaskCall()));
}

}  // namespace
}  // namespace quiv::hands
