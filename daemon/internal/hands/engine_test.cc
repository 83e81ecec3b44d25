// The engine end to end with hands of the test's own: the gate in its order, the windows, cards that
// wait, expire and are approved by gestures of each worth, the kill switch, and many calls at once.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/hands/engine.h"
#include "internal/hands/testdir.h"

namespace quiv::hands {
namespace {

using namespace std::chrono_literals;

// Drives the engine through its public methods, with a fake link, phone, surface and busy counter
// that the fixture passes in through Config and keeps pointers to, so a test can flip a fake or
// read what it recorded while the engine runs. A call that needs a card blocks inside Handle, so
// tests run it on a thread: start, wait for Show, answer or cancel the card, join, then read the
// Result. A new engine is paused, so a test that wants a hand to run resumes it first with a
// witness. Cards and witnesses age by a manual clock that tests advance by hand. The waits have no
// time limit, so a card that is not shown or not ended hangs the run.
struct FakeLink : Link {
  std::atomic<bool> secure{true};
  bool Secure() override { return secure; }
};

// Not ready until a test says so. The word comes back in either state, and the gate table expects
// "phone_browser_unavailable" as the refusal's reason, so this word must not turn up there.
struct FakePhone : PhoneBrowser {
  std::atomic<bool> ready{false};
  std::pair<bool, std::string> Ready() override { return {ready.load(), "pair_workbench"}; }
};

// Counts flips between idle and busy. Each flip to busy must be matched by one back to idle, so an
// even count means the engine came to rest.
struct CountingBusy : OnBusy {
  std::atomic<int> changes{0};
  void Changed() override { ++changes; }
};

// Records the cards shown and dropped; a test waits for a card to appear.
struct RecordingSurface : Surface {
  // Guards both lists, which calls on several threads write. The taint test also takes it from
  // outside to wait for a card or a finished call in one go, so no engine call that may reach Show
  // or Drop can be made while holding it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Card> shown;
  std::vector<std::pair<std::string, std::string>> dropped;
  void Show(const Card& c) override {
    std::lock_guard<std::mutex> l(mu);
    shown.push_back(c);
    cv.notify_all();
  }
  // Wakes nobody, unlike Show: tests read `dropped` after joining the call rather than waiting on
  // it.
  void Drop(const std::string& id, const std::string& outcome) override {
    std::lock_guard<std::mutex> l(mu);
    dropped.emplace_back(id, outcome);
  }
  // Works because a card carries the id of its call. The predicate looks before it sleeps, so a
  // card shown earlier returns at once, and the copy is taken under the lock because a later Show
  // may move the vector's storage.
  Card WaitShown(const std::string& id) {
    std::unique_lock<std::mutex> l(mu);
    Card found;
    cv.wait(l, [&] {
      for (const auto& c : shown) {
        if (c.id == id) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// A hand whose declaration and run the test writes.
struct FakeHand : Hand {
  // Must be set before a call reaches the hand, since Prepare calls it unchecked; an empty `run`
  // counts as success with no output. Neither is locked, so a test swaps them only between calls,
  // after joining the last one.
  std::function<base::Result<Prepared>(const Call&, const Env&)> prepare;
  std::function<base::Status(const base::Context&, const Job&, Output&)> run;
  // Atomic because one hand can serve many calls at once.
  std::atomic<int> prepares{0}, runs{0};
  base::Result<Prepared> Prepare(const base::Context&, const Call& call, const Env& env) override {
    ++prepares;
    return prepare(call, env);
  }
  base::Status Run(const base::Context& ctx, const Job& job, Output& out) override {
    ++runs;
    return run ? run(ctx, job, out) : base::Status{};
  }
};

// Builds a hand whose declaration is `kind` plus whatever `more` adds. The kind has to fit the
// tool it is registered for, or the engine answers "class_mismatch". An approved call is declared
// twice and compared, so `more` must fill in the same values each time unless a test wants
// "changed".
std::shared_ptr<FakeHand> Declaring(std::string kind, std::function<void(Prepared&)> more = nullptr) {
  auto h = std::make_shared<FakeHand>();
  h->prepare = [kind, more](const Call&, const Env&) -> base::Result<Prepared> {
    Prepared p;
    p.kind = kind;
    if (more) more(p);
    return p;
  };
  h->run = [](const base::Context&, const Job&, Output& out) {
    out.data = {{"ok", true}};
    out.objects = 1;
    return base::Status{};
  };
  return h;
}

class EngineTest : public ::testing::Test {
 protected:
  // A zero lifetime selects the engine's default, which the expiry test pins at 60 s.
  void SetUp() override { Build(0s); }

  // Also called in mid-test to get an engine with another card lifetime; by then the calls on the
  // old one must be joined. The new engine is paused, and holds none of the hands registered on
  // the old.
  void Build(clock::Duration ttl) {
    // The old engine goes first, so that two engines are not open on the same folder at once.
    engine_.reset();
    home_ = root_ / "home/ada";
    std::filesystem::create_directories(home_ + "/Documents");
    Config cfg;
    cfg.dir = home_ + "/.config/quivlets";
    cfg.home = home_;
    cfg.device_id = "laptop";
    cfg.clock = clk_;
    cfg.link = link_;
    cfg.surface = surface_;
    cfg.phone_browser = phone_;
    cfg.phone_acting = true;
    cfg.on_busy = busy_;
    cfg.card_ttl = ttl;
    auto e = Engine::New(cfg);
    // A fatal check leaves only this function, so after a failure here engine_ stays null.
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
  }

  // Takes the same road as a user: a witness issued for the subject "resume" and spent at once. A
  // plain tap is enough.
  void Resume() {
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(t);
    ASSERT_TRUE(engine_->Resume(*t));
  }

  // Makes a call the gate lets through: from this laptop, to this laptop, under a fresh id so that
  // it is not taken for a replay. Calls share the turn "t1" unless told otherwise, so taint raised
  // by one would reach the next. The counter is a plain int, so make calls on the test's thread.
  Call MakeCall(std::string tool, std::string turn = "t1") {
    Call c;
    c.id = "c" + std::to_string(++next_id_);
    c.tool = std::move(tool);
    c.args = "{}";
    c.turn_id = std::move(turn);
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    return c;
  }

  // Handles the call on a thread of its own (it may wait for its card).
  std::thread Start(Call c, Result* out, base::Context ctx = base::Context()) {
    // The call and context are copied, but `out` is written through when Handle returns. The
    // Result must outlive the thread and may be read only after the join, and the thread must be
    // joined before it leaves scope, or its destructor ends the process.
    return std::thread([this, c, out, ctx] { *out = engine_->Handle(ctx, c); });
  }

  // Gives back an empty string on success, else the reason word, whether the witness or the
  // approval was refused. Each use issues a new token bound to the card's id, so a failed try does
  // not spoil the next.
  std::string Approve(const Card& card, const std::string& kind, int64_t held, std::string digest = "") {
    auto t = engine_->IssueWitness(card.id, kind, held);
    if (!t) return ReasonOf(t.error());
    auto st = engine_->Approve(card.id, digest.empty() ? card.digest : digest, "laptop", *t);
    return st ? "" : ReasonOf(st.error());
  }

  // Asks for 0 rows to mean no limit: the many-calls test gets all 200 of its rows back this way.
  // Tests index the result and call back() on it, so they rely on oldest-first order.
  std::vector<Row> Rows(const std::string& kind) {
    std::vector<Row> out;
    auto all = engine_->AuditLog()->Recent(0);
    for (auto& r : *all) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  TestDir root_;
  std::string home_;
  int next_id_ = 0;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<FakePhone> phone_ = std::make_shared<FakePhone>();
  std::shared_ptr<CountingBusy> busy_ = std::make_shared<CountingBusy>();
  std::shared_ptr<RecordingSurface> surface_ = std::make_shared<RecordingSurface>();
  // Declared last, so it is destroyed first, while the folder and the fakes are still there.
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, ConstructionNeedsFoldersAndRegistrationNeedsATableRow) {
  EXPECT_EQ(Engine::New(Config{}).error().Text(), "hands: Dir and Home are required");
  EXPECT_EQ(engine_->Register("laptop_fly", Declaring("x")).error().Text(),
            "hands: \"laptop_fly\" is not in the class table");
  ASSERT_TRUE(engine_->Register("laptop_files_list", Declaring("file_list")));
  // Registering a tool again replaces its hand, so the count stays 1. The tests that swap
  // declarations rest on this.
  ASSERT_TRUE(engine_->Register("laptop_files_list", Declaring("file_list")));
  EXPECT_EQ(engine_->Registered(), 1);
  EXPECT_TRUE(engine_->Paused());
}

// Finds the order of the checks by sending calls that break two rules at once and seeing which
// reason wins: an empty id beats the pause, the pause beats an unknown tool, and an insecure link
// beats the pause.
TEST_F(EngineTest, TheGateInItsOrder) {
  ASSERT_TRUE(engine_->Register("laptop_files_list", Declaring("file_list")));
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  auto c = MakeCall("laptop_files_list");
  c.id.clear();
  EXPECT_EQ(engine_->Handle({}, c).reason, "invalid_call");
  // Refused "paused", then "replayed" after the resume: the id entered the window first.
  auto early = MakeCall("laptop_files_list");
  EXPECT_EQ(engine_->Handle({}, early).reason, "paused");
  auto unknown = MakeCall("laptop_fly");
  EXPECT_EQ(engine_->Handle({}, unknown).reason, "paused");
  link_->secure = false;
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_list")).reason, "insecure_link");
  link_->secure = true;
  Resume();
  EXPECT_EQ(engine_->Handle({}, early).reason, "replayed");
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_fly")).reason, "unknown_tool");

  // One row per refusal, each with a fresh id so that "replayed" cannot get in the way.
  // "laptop_fly" from the phone shows the device check winning over "unknown_tool". "laptop_open"
  // from the phone is refused though phone_acting is on, while a listing from the phone runs.
  // "laptop_screen_look" has a table row but no hand, hence "no_hand" and not "unknown_tool".
  struct Case {
    std::string tool, origin, origin_dev, target, want;
  } cases[] = {
      {"laptop_files_list", "app_ws", "laptop", "phone-9", "wrong_device"},
      {"laptop_files_list", "app_ws", "", "laptop", "origin_unknown"},
      {"laptop_files_list", "", "laptop", "laptop", "origin_unknown"},
      {"laptop_files_list", "radio", "laptop", "laptop", "origin_unknown"},
      {"laptop_files_list", "whisper", "laptop", "laptop", "origin_refused"},
      {"laptop_files_list", "automation", "laptop", "laptop", "origin_refused"},
      {"laptop_fly", "app_ws", "phone", "laptop", "origin_other_device"},
      {"laptop_open", "app_ws", "phone", "laptop", "phone_see_only"},
      {"laptop_browser_task", "app_ws", "phone", "laptop", "phone_browser_unavailable"},
      {"laptop_browser_open", "app_ws", "laptop", "laptop", "bad_args"},
      {"laptop_screen_look", "app_ws", "laptop", "laptop", "no_hand"},
      {"laptop_files_list", "app_ws", "phone", "laptop", "ok"},
  };
  for (const auto& k : cases) {
    auto call = MakeCall(k.tool);
    call.turn_origin = k.origin;
    call.origin_device = k.origin_dev;
    call.target_device = k.target;
    Result r = engine_->Handle({}, call);
    EXPECT_EQ(r.status == "ok" ? "ok" : r.reason, k.want) << k.tool << " " << k.origin;
  }
  // A phone may drive a browser task when that is allowed: the gate passes, the single road refuses.
  phone_->ready = true;
  auto task = MakeCall("laptop_browser_task");
  task.origin_device = "phone";
  EXPECT_EQ(engine_->Admit(task), "");
  // Admit has already put the id in the replay window, so without a new one Handle would say
  // "replayed".
  task.id += "b";
  EXPECT_EQ(engine_->Handle({}, task).reason, "bad_args");

  auto silent = MakeCall("desktop_thing");
  Result s = engine_->Handle({}, silent);
  EXPECT_TRUE(s.silent);
  auto rows = Rows("hand");
  for (const auto& r : rows) EXPECT_NE(r.call, silent.id);
  ASSERT_GE(rows.size(), 3u);
  // Row 0 is the call with the empty id and row 1 the early one, so refused calls leave rows too.
  // The log holds "unknown" in place of the name the caller sent.
  EXPECT_EQ(rows[2].tool, "unknown");  // unknown tool while paused
  EXPECT_EQ(rows[2].reason, "paused");
  // The gate compares with the id set now, not the one from Config, so a call still aimed at
  // "laptop" no longer matches.
  engine_->SetDeviceID("other");
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_list")).reason, "wrong_device");
}

// No hand is registered, yet Admit passes the call: "no_hand" is found later, in Handle.
TEST_F(EngineTest, ReplayWindowForgetsAfter4096NewerIds) {
  Resume();
  auto first = MakeCall("laptop_files_list");
  EXPECT_EQ(engine_->Admit(first), "");
  // With `first` and 4095 newer ids the window is exactly full at 4096, so `first` is still
  // remembered. The next new id pushes it out. The refused replay in between must not renew its
  // place, or it would outlast that push.
  for (size_t i = 0; i < kReplayWindow - 1; ++i) engine_->Admit(MakeCall("laptop_files_list"));
  EXPECT_EQ(engine_->Admit(first), "replayed");
  engine_->Admit(MakeCall("laptop_files_list"));
  EXPECT_EQ(engine_->Admit(first), "");
}

TEST_F(EngineTest, EvaluateReasons) {
  Resume();
  auto docs = engine_->Grants()->Add(home_ + "/Documents", "read-write", false);
  ASSERT_TRUE(docs);
  // Read once for the whole test; the clock is not advanced here, so the dated folder cannot
  // change underneath it.
  std::string today = engine_->WriteDir();
  auto add = [&](const std::string& tool, std::function<void(Prepared&)> more, std::string kind) {
    ASSERT_TRUE(engine_->Register(tool, Declaring(kind, more)));
  };
  // Each row replaces the tool's hand with one declaration that should be refused before any card
  // is shown; one that got as far as a card would block the loop, since nobody answers here.
  struct Case {
    std::string tool, kind;
    std::function<void(Prepared&)> more;
    bool tainted;
    std::string want;
  } cases[] = {
      {"laptop_files_read", "file_list", nullptr, false, "class_mismatch"},
      {"laptop_files_read", "file_read", [](Prepared& p) { p.paths = {{"/nope/x"}}; }, false,
       "outside_grant"},
      {"laptop_files_read", "file_read",
       [&](Prepared& p) {
         // The flag set here is the one the write rows set, so a read tool that declares it is
         // outside its class. The path itself lies inside the grant, which rules out
         // "outside_grant" as the cause.
         p.paths = {{home_ + "/Documents/x", true}};
       },
       false, "class_mismatch"},
      {"laptop_files_read", "file_read", [&](Prepared& p) { p.paths = {{home_ + "/Documents/../x"}}; }, false,
       "dotdot"},
      {"laptop_files_search", "file_search",
       [&](Prepared& p) {
         p.paths = {{home_ + "/Documents"}};
         p.search_index = true;
       },
       false, "search_not_granted"},
      {"laptop_index_build", "index", nullptr, false, "search_not_granted"},
      {"laptop_files_write", "file_write",
       [&](Prepared& p) {
         // Directly under the granted folder and in a tainted turn. The same kind of write inside
         // the dated folder gets as far as a card below.
         p.paths = {{home_ + "/Documents/new.txt", true}};
       },
       true, "subfolder_required"},
      {"laptop_files_trash", "file_trash", nullptr, false, "bad_args"},
      {"laptop_files_trash", "file_trash", [&](Prepared& p) { p.paths = {{home_ + "/Documents/a"}}; }, false,
       "class_mismatch"},
      {"laptop_open", "open",
       [](Prepared& p) {
         p.targets = {{"", "", "", "chrome://inspect"}};
       },
       false, "denied_target"},
      {"laptop_open", "open", [](Prepared& p) { p.text = std::string(2001, 'x'); }, false, "bad_args"},
      {"laptop_open", "open", [](Prepared& p) { p.text = std::string(201, '\n'); }, false, "bad_args"},
      {"laptop_files_read", "file_read",
       [&](Prepared& p) { p.paths.resize(401, PathUse{home_ + "/Documents/a"}); }, false, "bad_args"},
  };
  // The tainted row uses a turn of its own, because taint stays with a turn and would otherwise
  // reach the rows after it in "t1".
  for (const auto& k : cases) {
    add(k.tool, k.more, k.kind);
    auto call = MakeCall(k.tool, k.tainted ? "tainted-turn" : "t1");
    call.server_tainted = k.tainted;
    EXPECT_EQ(engine_->Handle({}, call).reason, k.want) << k.tool << " " << k.want;
  }
  // Inside the dated folder, or a path given up as a source, a tainted write gets as far as its card.
  for (auto more : std::vector<std::function<void(Prepared&)>>{
           [&](Prepared& p) {
             p.paths = {{home_ + "/Documents/" + today + "/new.txt", true, true}};
           },
           [&](Prepared& p) {
             p.paths = {{home_ + "/Documents/old.txt", true, false, true}};
           }}) {
    add("laptop_files_write", more, "file_write");
    auto call = MakeCall("laptop_files_write", "tainted-turn");
    Result r;
    std::thread t = Start(call, &r);
    Card card = surface_->WaitShown(call.id);
    EXPECT_EQ(card.need, "bless");
    EXPECT_TRUE(card.tainted);
    EXPECT_FALSE(card.reason.empty());
    // Declined as soon as Show is seen, so the engine has to file a card as waiting before it
    // shows it.
    ASSERT_TRUE(engine_->Decline(call.id));
    t.join();
    EXPECT_EQ(r.status, "declined");
    EXPECT_EQ(r.card_id, call.id);
  }
  EXPECT_FALSE(engine_->Decline("no-such-card"));
}

TEST_F(EngineTest, HandErrorsAtTheEdge) {
  Resume();
  auto h = Declaring("file_list");
  ASSERT_TRUE(engine_->Register("laptop_files_list", h));
  // The first three rows break Prepare and the other five break Run. A throw of either kind,
  // std::exception or a bare int, must become an answer and not escape Handle. An error without a
  // reason word is answered "bad_args" from Prepare or "hand_failed" from Run, so its text does
  // not become the reason. A refusal from Run comes out as "failed", since the run had begun,
  // except that the reason "changed" gives the status "changed".
  struct Case {
    std::function<base::Result<Prepared>(const Call&, const Env&)> prepare;
    std::function<base::Status(const base::Context&, const Job&, Output&)> run;
    std::string status, reason;
  } cases[] = {
      {[](const Call&, const Env&) -> base::Result<Prepared> { throw std::runtime_error("boom"); }, nullptr,
       "refused", "bad_args"},
      {[](const Call&, const Env&) -> base::Result<Prepared> { return base::Fail("secret detail"); }, nullptr,
       "refused", "bad_args"},
      {[](const Call&, const Env&) -> base::Result<Prepared> { return base::Fail(Refuse("not_here", "x")); },
       nullptr, "refused", "not_here"},
      {nullptr, [](const base::Context&, const Job&, Output&) -> base::Status { throw 7; }, "failed",
       "hand_failed"},
      {nullptr,
       [](const base::Context&, const Job&, Output&) { return base::Status(base::Fail("disk says no")); },
       "failed", "hand_failed"},
      {nullptr,
       [](const base::Context&, const Job&, Output&) {
         return base::Status(base::Fail(Fail("changed", "gone")));
       },
       "changed", "gone"},
      {nullptr,
       [](const base::Context&, const Job&, Output&) {
         return base::Status(base::Fail(Refuse("changed", "x")));
       },
       "changed", "changed"},
      {nullptr,
       [](const base::Context&, const Job&, Output&) {
         return base::Status(base::Fail(Refuse("too_big", "x")));
       },
       "failed", "too_big"},
  };
  // Rows that test Run leave `prepare` empty and need the good declaration put back, since an
  // earlier row has overwritten it.
  auto keep_prepare = h->prepare;
  for (const auto& k : cases) {
    h->prepare = k.prepare ? k.prepare : keep_prepare;
    h->run = k.run;
    Result r = engine_->Handle({}, MakeCall("laptop_files_list"));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.reason, k.reason);
  }
  // Every call left one "hand" row; the runs each left a "begin" row before.
  EXPECT_EQ(Rows("hand").size(), std::size(cases));
  // Eight calls less the three that ended in Prepare.
  EXPECT_EQ(Rows("begin").size(), 5u);
}

TEST_F(EngineTest, TaintRaisesThroughOutputAndTheTurnWindowForgets) {
  Resume();
  auto h = Declaring("file_list");
  ASSERT_TRUE(engine_->Register("laptop_files_list", h));
  auto tainting = Declaring("file_read");
  // Nothing about the call is tainted beforehand; the flag in the output taints turn "T" for the
  // calls that follow.
  tainting->run = [](const base::Context&, const Job&, Output& out) {
    out.tainting = true;
    return base::Status{};
  };
  ASSERT_TRUE(engine_->Register("laptop_files_read", tainting));
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_read", "T")).status, "ok");
  // Whether a call in the turn waits for a card (declined at once) or runs straight through.
  auto needs_card = [&](const std::string& turn) {
    auto call = MakeCall("laptop_files_list", turn);
    Result r;
    bool finished = false;
    std::thread t([&] {
      // Handle runs before the lock is taken, because Show needs the same mutex to record the
      // card.
      Result got = engine_->Handle({}, call);
      std::lock_guard<std::mutex> l(surface_->mu);
      r = got;
      finished = true;
      surface_->cv.notify_all();
    });
    bool card;
    {
      std::unique_lock<std::mutex> l(surface_->mu);
      // One condition covers both endings, so the test does not have to know beforehand which will
      // come.
      surface_->cv.wait(l, [&] { return finished || !surface_->shown.empty(); });
      card = !surface_->shown.empty();
      // Emptied so that the next use does not take this card for its own.
      surface_->shown.clear();
    }
    // Outside the lock, since ending a card leads to Drop, which takes the same mutex.
    if (card) engine_->Decline(call.id);
    t.join();
    EXPECT_EQ(r.status, card ? "declined" : "ok");
    return card;
  };
  EXPECT_TRUE(needs_card("T"));
  // Turn "T" and 511 new ones fill the window of 512, so "T" is still known and still tainted. One
  // more turn pushes it out and its taint goes with it. The uses of "T" on the way do not renew
  // its place: the window goes by first arrival, not last use.
  for (size_t i = 0; i < kTurnWindow - 1; ++i)
    engine_->Handle({}, MakeCall("laptop_files_list", fmt::format("n{}", i)));
  EXPECT_TRUE(needs_card("T"));
  engine_->Handle({}, MakeCall("laptop_files_list", "one-more"));
  EXPECT_FALSE(needs_card("T"));
}

TEST_F(EngineTest, CardsExpireOnTheEngineClock) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  auto call = MakeCall("laptop_open");
  Result r;
  std::thread t = Start(call, &r);
  Card card = surface_->WaitShown(call.id);
  EXPECT_EQ(card.kind, "single");
  EXPECT_EQ(card.expires_at, clk_->Now() + 60s);
  EXPECT_FALSE(card.phone_approvable);
  // At 59 s the card still waits; the further second reaches 60 s and must fire the timer, or the
  // join would hang.
  clk_->Advance(59s);
  EXPECT_EQ(engine_->Pending().size(), 1u);
  clk_->Advance(1s);
  t.join();
  EXPECT_EQ(r.status, "unconfirmed");
  EXPECT_EQ(r.reason, "expired");
  // A good gesture that comes too late is told "expired", not that the gesture was wrong.
  EXPECT_EQ(Approve(card, "shortcut", 0), "expired");
  EXPECT_EQ(surface_->dropped.back(), (std::pair<std::string, std::string>{call.id, "expired"}));

  Card task;
  task.kind = "task";
  // 60 s less 15 s is 45 s, which is at least 30 s, so the cut applies. With a lifetime of 30 s
  // the cut would leave 15 s, so the full 30 s stands.
  EXPECT_EQ(engine_->CardTTL(task), 45s);
  Build(30s);
  EXPECT_EQ(engine_->CardTTL(task), 30s);
  // A negative lifetime falls back to the default just as zero does.
  Build(-5s);
  EXPECT_EQ(engine_->CardTTL(Card{}), 60s);
}

TEST_F(EngineTest, ApprovalLevels) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_clipboard_read", Declaring("clipboard_read")));
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  ASSERT_TRUE(engine_->Register("laptop_paste", Declaring("paste", [](Prepared& p) { p.trashes = 1; })));
  // The last try of each row must succeed, or the join below waits for ever. A hold counts as
  // "held" from 800 ms and as no more than a tap at 799 ms. A shortcut is worth "bless", which is
  // less than "held".
  struct Case {
    std::string tool, need;
    std::vector<std::tuple<std::string, int64_t, std::string>> tries;  // gesture, held ms, refusal
    std::string by;
  } cases[] = {
      {"laptop_clipboard_read", "tap", {{"hold", 799, ""}}, "tap"},
      {"laptop_clipboard_read", "tap", {{"tap", 0, ""}}, "tap"},
      {"laptop_open",
       "bless",
       {{"hold", 799, "gesture_required"}, {"tap", 0, "gesture_required"}, {"shortcut", 0, ""}},
       "bless"},
      {"laptop_open", "bless", {{"hold", 800, ""}}, "held"},
      {"laptop_paste",
       "held",
       {{"shortcut", 0, "hold_required"}, {"hold", 799, "hold_required"}, {"hold", 800, ""}},
       "held"},
  };
  for (const auto& k : cases) {
    auto call = MakeCall(k.tool);
    Result r;
    std::thread t = Start(call, &r);
    Card card = surface_->WaitShown(call.id);
    EXPECT_EQ(card.need, k.need);
    for (const auto& [gesture, held, want] : k.tries) {
      EXPECT_EQ(Approve(card, gesture, held), want) << k.tool << " " << gesture << " " << held;
    }
    t.join();
    EXPECT_EQ(r.status, "ok") << k.tool;
    // What is recorded is the worth of the gesture given, not what the card asked for: a "bless"
    // card answered with an 800 ms hold says "held".
    EXPECT_EQ(r.approval, k.by);
    EXPECT_EQ(r.card_id, call.id);
    EXPECT_EQ(Rows("hand").back().approval, k.by);
  }
}

TEST_F(EngineTest, ApprovalRefusalsLeaveTheCardWaiting) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  auto a = MakeCall("laptop_open");
  auto b = MakeCall("laptop_open");
  Result ra, rb;
  std::thread ta = Start(a, &ra), tb = Start(b, &rb);
  Card ca = surface_->WaitShown(a.id), cb = surface_->WaitShown(b.id);

  // A token for another card is refused and spent.
  auto tok = engine_->IssueWitness(a.id, "shortcut", 0);
  ASSERT_TRUE(tok);
  EXPECT_EQ(ReasonOf(engine_->Approve(b.id, cb.digest, "laptop", *tok).error()), "gesture_required");
  // The right card this time, but the token was used up by the wrong one a line earlier.
  EXPECT_EQ(ReasonOf(engine_->Approve(a.id, ca.digest, "laptop", *tok).error()), "gesture_required");
  EXPECT_EQ(ReasonOf(engine_->Approve(a.id, ca.digest, "phone", "").error()), "phone_cannot_approve");
  EXPECT_EQ(ReasonOf(engine_->Approve(a.id, ca.digest, "notify_action", "").error()), "not_a_bless");
  EXPECT_EQ(ReasonOf(engine_->Approve(a.id, ca.digest, "someone", "").error()), "gesture_required");
  // The gesture is good and fresh, so the refusal comes from the digest alone: a gesture approves
  // the content the user saw, not merely the id.
  auto stale =
      engine_->Approve(a.id, std::string(64, '0'), "laptop", *engine_->IssueWitness(a.id, "shortcut", 0));
  EXPECT_EQ(stale.error().Text(), "changed: the card you saw is not the card waiting");
  EXPECT_EQ(engine_->Pending().size(), 2u);
  EXPECT_EQ(Approve(ca, "shortcut", 0), "");
  // The first approval took the card out of the waiting set, so a second finds nothing to approve.
  EXPECT_EQ(Approve(ca, "shortcut", 0), "expired");
  engine_->Cancel(b.id);
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, "ok");
  EXPECT_EQ(rb.status, "cancelled");
  EXPECT_EQ(rb.card_id, b.id);
}

TEST_F(EngineTest, ASecondDeclarationThatChangesOrNeedsMoreIsChanged) {
  Resume();
  auto h = Declaring("open");
  ASSERT_TRUE(engine_->Register("laptop_open", h));
  struct Case {
    std::function<void(Prepared&, int)> decl;  // given the number of the Prepare (1, 2)
    std::string status;
  } cases[] = {
      {[](Prepared& p, int n) { p.text = n == 1 ? "a" : "b"; }, "changed"},
      {[](Prepared& p, int n) { p.trashes = n == 1 ? 0 : 1; }, "changed"},
      {[](Prepared&, int) {}, "ok"},
  };
  for (const auto& k : cases) {
    // Counts the declarations of one call: the first makes the card, the second comes after the
    // approval. A new counter for each row keeps them apart.
    auto n = std::make_shared<int>(0);
    h->prepare = [&, n](const Call&, const Env&) -> base::Result<Prepared> {
      Prepared p;
      p.kind = "open";
      k.decl(p, ++*n);
      return p;
    };
    auto call = MakeCall("laptop_open");
    Result r;
    std::thread t = Start(call, &r);
    Card card = surface_->WaitShown(call.id);
    // A hold of 900 ms is the strongest gesture there is, so "changed" cannot come from too weak
    // an approval. Even a user who held must be asked about what the hand now declares.
    EXPECT_EQ(Approve(card, "hold", 900), "");
    t.join();
    EXPECT_EQ(r.status, k.status);
  }
}

TEST_F(EngineTest, WitnessesExpireAreBoundedAndTakeChecksTheHold) {
  auto t = engine_->IssueWitness("resume", "tap", 0);
  // One nanosecond past the 15 s life of a witness.
  clk_->Advance(15s + 1ns);
  EXPECT_EQ(ReasonOf(engine_->Resume(*t).error()), "gesture_required");
  EXPECT_EQ(ReasonOf(engine_->IssueWitness("", "tap", 0).error()), "gesture_required");
  EXPECT_EQ(engine_->IssueWitness("x", "wink", 0).error().Text(), "gesture_required: unknown gesture");
  // Witnesses can be issued while the engine is paused, as they must be for Resume to work. The
  // 65th open one is refused; once 16 s have passed, the old ones no longer count against the
  // limit.
  for (size_t i = 0; i < kMaxWitnesses; ++i) ASSERT_TRUE(engine_->IssueWitness("s", "tap", 0));
  EXPECT_EQ(engine_->IssueWitness("s", "tap", 0).error().Text(), "gesture_required: too many open gestures");
  clk_->Advance(16s);
  auto shortcut = engine_->IssueWitness("wb.resume", "shortcut", 0);
  ASSERT_TRUE(shortcut);
  EXPECT_FALSE(engine_->Take(*shortcut, "wb.resume", true));
  EXPECT_FALSE(engine_->Take(*shortcut, "wb.resume", false));  // spent
  auto hold = engine_->IssueWitness("wb.resume", "hold", 800);
  EXPECT_TRUE(engine_->Take(*hold, "wb.resume", true));
  // A strong gesture made for something else does not resume the engine: the subject has to match.
  auto card_token = engine_->IssueWitness("c9", "hold", 900);
  EXPECT_EQ(ReasonOf(engine_->Resume(*card_token).error()), "gesture_required");

  EXPECT_TRUE(engine_->Paused());
  Resume();
  Resume();  // not paused: succeeds, no second row
  EXPECT_EQ(Rows("control").size(), 1u);
  EXPECT_EQ(Rows("control")[0].tool, "resume");
  EXPECT_EQ(Rows("control")[0].outcome, "resumed");
}

TEST_F(EngineTest, KillSwitch) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  auto running = Declaring("file_list");
  std::atomic<bool> in_run{false};
  running->run = [&](const base::Context& ctx, const Job&, Output&) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Declared after the mutex, condition and flag its callback uses, so it is destroyed before
    // them.
    auto reg = ctx.OnCancel([&] {
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    // Set once the callback is in place, so the test cannot pause before the hand is able to hear
    // it.
    in_run = true;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
    return base::Status(base::Fail("interrupted"));
  };
  ASSERT_TRUE(engine_->Register("laptop_files_list", running));
  std::vector<std::string> order;
  std::mutex order_mu;
  auto killer = [&](std::string n) {
    return [&, n] {
      std::lock_guard<std::mutex> l(order_mu);
      order.push_back(n);
    };
  };
  engine_->RegisterKiller("browser", killer("a"));
  // Shares its name with the killer before it. Removal goes by registration and not by name, so
  // "a" stays, and calling the remover twice does no more than once.
  auto drop_b = engine_->RegisterKiller("browser", killer("b"));
  engine_->RegisterKiller("browser-login", killer("c"));
  drop_b();
  drop_b();
  // A bare task has a null e_; the halt can still end it, because marking it ended does not go
  // through the engine.
  auto task = std::make_shared<Task>();
  engine_->FileTask("task-1", task);

  auto card_call = MakeCall("laptop_open");
  auto run_call = MakeCall("laptop_files_list");
  Result rc, rr;
  std::thread tc = Start(card_call, &rc), tr = Start(run_call, &rr);
  // Pausing waits until one call sits at its card and the other is inside its hand, so that both
  // kinds of waiting are put to the test.
  surface_->WaitShown(card_call.id);
  while (!in_run) std::this_thread::yield();
  EXPECT_TRUE(engine_->Busy());
  engine_->Pause("stop_button", "stop_button");
  tc.join();
  tr.join();
  EXPECT_EQ(rc.status, "cancelled");
  // The hand returned a plain error, which would be "hand_failed" in normal running; after a halt
  // the answer is "cancelled" instead.
  EXPECT_EQ(rr.status, "cancelled");
  EXPECT_EQ(rr.reason, "cancelled");
  EXPECT_TRUE(task->Ended());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(engine_->Paused());
  EXPECT_FALSE(engine_->Busy());
  // Already paused, so no second control row is written, yet both remaining killers run again: 2 +
  // 2 = 4.
  engine_->Pause("quivctl", "");
  auto pauses = Rows("control");
  ASSERT_EQ(pauses.size(), 2u);  // resume, then one pause
  EXPECT_EQ(pauses[1].tool, "pause");
  EXPECT_EQ(pauses[1].reason, "stop_button");
  EXPECT_EQ(order.size(), 4u);  // the second pause still ran the killers

  // The link-down halt cancels the waiting card and leaves the engine running.
  Resume();
  auto again = MakeCall("laptop_open");
  Result ra;
  std::thread ta = Start(again, &ra);
  surface_->WaitShown(again.id);
  engine_->Cancel();
  ta.join();
  EXPECT_EQ(ra.status, "cancelled");
  EXPECT_FALSE(engine_->Paused());
  EXPECT_EQ(busy_->changes % 2, 0);
}

TEST_F(EngineTest, ACancelledContextEndsTheWait) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  // Start copies the context, so this relies on copies sharing one cancellation.
  auto ctx = base::Context::WithCancel(base::Context());
  auto call = MakeCall("laptop_open");
  Result r;
  std::thread t = Start(call, &r, ctx);
  surface_->WaitShown(call.id);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_TRUE(engine_->Pending().empty());
  engine_->Drain(2s);
}

// A hand may act only once its "begin" row is written. When that fails the call ends before Run,
// and the engine pauses itself rather than go on unlogged.
TEST_F(EngineTest, AFailedBeginRowStopsTheCallAndPauses) {
  Resume();
  auto h = Declaring("file_list");
  ASSERT_TRUE(engine_->Register("laptop_files_list", h));
  std::string path = engine_->AuditLog()->Path();
  ASSERT_TRUE(engine_->Close());
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // no file can open here
  Result r = engine_->Handle({}, MakeCall("laptop_files_list"));
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_EQ(r.reason, "audit_failed");
  EXPECT_EQ(h->runs, 0);
  EXPECT_TRUE(engine_->Paused());
}

TEST_F(EngineTest, ManyCallsAtOnceEachGetOneResultAndOneRow) {
  Resume();
  ASSERT_TRUE(engine_->Register("laptop_files_list", Declaring("file_list")));
  ASSERT_TRUE(engine_->Register("laptop_open", Declaring("open")));
  constexpr int kCalls = 200;
  std::vector<Call> calls;
  // Made up front on one thread because MakeCall's counter is not atomic. Even calls run straight
  // through and odd ones need a card.
  for (int i = 0; i < kCalls; ++i) calls.push_back(MakeCall(i % 2 ? "laptop_open" : "laptop_files_list"));
  // Sized beforehand, so each caller writes a slot of its own and needs no lock.
  std::vector<Result> results(kCalls);
  std::atomic<bool> stop{false};
  // Approvers and decliners answer whatever waits; one pause comes midway.
  std::vector<std::thread> answerers;
  for (int w = 0; w < 4; ++w) {
    answerers.emplace_back([&, w] {
      while (!stop) {
        // Pending returns a copy, so a card may be gone by the time it is answered. Workers 1 and
        // 3 decline while 0 and 2 approve, and the losers' errors are ignored on purpose.
        for (const auto& c : engine_->Pending()) {
          if (w % 2) {
            engine_->Decline(c.id);
          } else if (auto tok = engine_->IssueWitness(c.id, "shortcut", 0)) {
            engine_->Approve(c.id, c.digest, "laptop", *tok);
          }
        }
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { results[i] = engine_->Handle({}, calls[i]); });
    // Nothing resumes the engine after this, so calls that arrive later are refused "paused". How
    // many end each way depends on timing, which is why the checks below ask for one status and
    // one row, not for a given outcome.
    if (i == kCalls / 2) engine_->Pause("stop_button", "stop_button");
  }
  for (auto& t : callers) t.join();
  // Only after the callers are joined: the clock stands still here, so a waiting card would not
  // expire by itself if the answerers left early.
  stop = true;
  for (auto& t : answerers) t.join();
  std::map<std::string, int> rows;
  for (const auto& r : Rows("hand")) ++rows[r.call];
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(results[i].call_id, calls[i].id);
    EXPECT_FALSE(results[i].status.empty());
    EXPECT_EQ(rows[calls[i].id], 1) << calls[i].id;
  }
  // The lookups above would have added any missing id with a count of 0 and failed there; the size
  // shows that no row belongs to some other call.
  EXPECT_EQ(rows.size(), static_cast<size_t>(kCalls));
  EXPECT_FALSE(engine_->Busy());
  EXPECT_TRUE(engine_->Pending().empty());
}

}  // namespace
}  // namespace quiv::hands
