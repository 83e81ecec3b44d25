/*
 * Runs the capture policy against fake windows with scripted probe answers, then exercises the
 * displaydeny package through fake natives. In the policy tests the rig and its windows write to
 * one trace, so a single comparison covers which calls were made, their order and the exact log
 * text. Everything runs on the calling thread, so the tests need no waiting.
 */
#include "internal/app/displaydeny_main.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/displaydeny/displaydeny.h"

namespace quiv::app {
namespace {

// Records hides and reloads in the rig's trace, which must outlive it. Reload loads nothing: a
// test plays the reloaded page by sending another runtime-ready event.
class FakeDenyWin final : public DenyWin {
 public:
  explicit FakeDenyWin(std::vector<std::string>* t, std::uint64_t id) : t_(t), id_(id) {}
  void Hide() override { t_->push_back("hide " + std::to_string(id_)); }
  std::uint64_t ID() override { return id_; }
  // The fake's own address serves as the handle; the rig's functions ignore it, so being non-null
  // is what counts. Clearing native plays a window that has no native one.
  winkit::NativeHandle NativeWindow() override { return native ? this : nullptr; }
  void Reload() override { t_->push_back("reload " + std::to_string(id_)); }
  bool native = true;

 private:
  std::vector<std::string>* t_;
  std::uint64_t id_;
};

// The policy over a fake: each probe answers the next value of `answers` (none left: never).
struct DenyRig {
  // Shared with the fake windows, which push their own entries between the rig's.
  std::vector<std::string> trace;
  std::deque<int> answers;
  bool held = false;
  int deny_result = 1;
  std::unique_ptr<DisplayDeny> deny;
  // The callbacks capture the rig's address, so a rig has to stay where it was built.
  DenyRig() {
    // on_main and after stay unset, so the policy runs main-thread work in place and a verdict
    // inside the probe call. An event is therefore fully handled when OnEvent returns.
    DisplayDenyConfig c;
    c.deny = [this](winkit::NativeHandle) {
      trace.push_back("deny");
      return deny_result;
    };
    c.permit = [this](winkit::NativeHandle) {
      trace.push_back("permit");
      return 1;
    };
    c.held = [this] { return held; };
    c.probe = [this](winkit::NativeHandle, std::function<void(int)> done) {
      if (answers.empty()) return;  // a probe that never answers
      const int r = answers.front();
      // Taken off the queue before done runs, so each scripted answer is used once, whatever the
      // verdict goes on to do.
      answers.pop_front();
      done(r);
    };
    c.logf = [this](const std::string& l) { trace.push_back(l); };
    deny = std::make_unique<DisplayDeny>(std::move(c));
  }
};

TEST(DisplayDenyPolicy, ReloadOnceThenTheHoldThePanelOrARefusal) {
  struct Row {
    std::string name;
    std::string window;
    bool held;
    std::deque<int> answers;
    std::vector<std::string> want;  // after two runtime-ready checks and two shows
  };
  // Shared by the rooms rows; the panel row spells out its own text because the window name is
  // part of the message.
  const std::string reload =
      "capture: the rooms window's page had getDisplayMedia before the setting reached it; "
      "reloading it once";
  // In the refusal row the first ready event denies, gets 1 and reloads; the second denies, gets 1
  // again and is refused. That gives the first "hide 7", and the two shows give the other two.
  // Where the hold or the panel spares the window, the same shows add nothing.
  const std::vector<Row> rows = {
      {"never had it", "rooms", false, {0, 0}, {"deny", "deny"}},
      {"had it, then not after the reload", "rooms", false, {1, 0}, {"deny", reload, "reload 7", "deny"}},
      {"still has it, the hold on: stays",
       "rooms",
       true,
       {1, 1},
       {"deny", reload, "reload 7", "deny",
        "capture: the rooms window still has getDisplayMedia after a reload (this WebKit does not honour the "
        "setting); every screen request it makes is refused before any picker (the hold)"}},
      {"still has it, no hold, the panel: stays",
       "panel",
       false,
       {1, 1},
       {"deny",
        "capture: the panel window's page had getDisplayMedia before the setting reached it; reloading it "
        "once",
        "reload 7", "deny",
        "capture: the panel window still has getDisplayMedia after a reload and the hold is NOT on: only the "
        "system picker stands in its way; it stays (the app must open)"}},
      {"still has it, no hold, the rooms window: hidden now and at every show",
       "rooms",
       false,
       {1, 1},
       {"deny", reload, "reload 7", "deny",
        "capture: the rooms window still has getDisplayMedia after a reload and the hold is NOT on: refused "
        "(hidden) for this launch",
        "hide 7", "hide 7", "hide 7"}},
      {"a probe that never answers leaves it alone", "rooms", false, {}, {"deny", "deny"}},
      {"an answer that is no number",
       "rooms",
       false,
       {-1},
       {"deny", "capture: cannot tell whether the rooms window's page has getDisplayMedia (-1)", "deny"}},
  };
  for (const auto& r : rows) {
    // A new rig for each row, because the policy remembers reloads and refusals by window ID and
    // all rows use ID 7.
    DenyRig rig;
    rig.held = r.held;
    rig.answers = r.answers;
    auto w = std::make_shared<FakeDenyWin>(&rig.trace, 7);
    rig.deny->OnEvent(r.window, w, winkit::WindowEvent::kRuntimeReady);
    // Stands for the page that comes after the reload; in rows without a reload it is simply a
    // second check.
    rig.deny->OnEvent(r.window, w, winkit::WindowEvent::kRuntimeReady);
    rig.deny->OnEvent(r.window, w, winkit::WindowEvent::kShown);
    rig.deny->OnEvent(r.window, w, winkit::WindowEvent::kShown);
    EXPECT_EQ(rig.trace, r.want) << r.name;
  }
}

TEST(DisplayDenyPolicy, TheCallWindowAndAFailedDeny) {
  DenyRig rig;
  // CallDoc takes a plain reference and keeps nothing, so this window can live on the stack;
  // OnEvent needs a shared pointer.
  FakeDenyWin call(&rig.trace, 3);
  rig.deny->CallDoc(call, true);
  rig.deny->CallDoc(call, false);
  // From here deny reports failure, so the next call leaves both its "deny" entry and the log
  // line. The two calls before it returned 1 and were silent.
  rig.deny_result = -1;
  rig.deny->CallDoc(call, false);
  call.native = false;
  rig.deny->CallDoc(call, false);  // no native window: nothing
  EXPECT_EQ(rig.trace,
            (std::vector<std::string>{"permit", "deny", "deny",
                                      "capture: the call window's screen setting could not be set to "
                                      "false here (-1); the hold still answers every request"}));
  rig.trace.clear();
  // deny_result is still -1 here. The navigation start denies without logging, the ready event
  // denies again and logs the failure, and the probe's 0 then adds nothing.
  rig.answers = {0};
  auto panel = std::make_shared<FakeDenyWin>(&rig.trace, 4);
  rig.deny->OnEvent("panel", panel, winkit::WindowEvent::kNavigationStart);
  rig.deny->OnEvent("panel", panel, winkit::WindowEvent::kRuntimeReady);
  EXPECT_EQ(rig.trace, (std::vector<std::string>{
                           "deny", "deny",
                           "capture: the panel window's screen capture could not be turned off here (-1)"}));
}

// The call window's page, asked at each ready runtime whether it has getDisplayMedia as its rule
// wants: a page that disagrees (the rule reached it late) is reloaded once; one that disagrees again
// is logged and left; a page that agrees makes the next disagreement worth a reload again.
TEST(DisplayDenyPolicy, TheCallWindowPageFollowsItsRule) {
  const std::string lacks_reload =
      "capture: the call window's page lacks getDisplayMedia against its rule (the rule reached it late); "
      "reloading it once";
  const std::string has_reload =
      "capture: the call window's page has getDisplayMedia against its rule (the rule reached it late); "
      "reloading it once";
  struct Row {
    std::string name;
    bool offered;
    std::deque<int> answers;  // one for each ready runtime, three of them
    std::vector<std::string> want;
  };
  // No row expects a "permit" or "deny" entry, since CallReady asks the page without setting the
  // rule. In the row with answers 0, 1, 0 the middle answer agrees and clears the reload mark, so
  // the last 0 reloads again; with 0, 0, 0 the mark stays and the second and third answers are
  // just logged.
  const std::vector<Row> rows = {
      {"offered and present throughout", true, {1, 1, 1}, {}},
      {"withheld and absent throughout", false, {0, 0, 0}, {}},
      {"offered, absent once: one reload", true, {0, 1, 1}, {lacks_reload, "reload 3"}},
      {"offered, absent after the reload too: logged, no second reload",
       true,
       {0, 0, 0},
       {lacks_reload, "reload 3",
        "capture: the call window's page still lacks getDisplayMedia after a reload; it cannot send the "
        "screen until a page load agrees",
        "capture: the call window's page still lacks getDisplayMedia after a reload; it cannot send the "
        "screen until a page load agrees"}},
      {"withheld, present: the hold answers after the reload",
       false,
       {1, 1, 0},
       {has_reload, "reload 3",
        "capture: the call window's page still has getDisplayMedia after a reload; the hold answers its "
        "requests"}},
      {"an agreeing page makes the next disagreement reload again",
       true,
       {0, 1, 0},
       {lacks_reload, "reload 3", lacks_reload, "reload 3"}},
      {"answers that are no verdict leave it alone", true, {-1, 2, -1}, {}},
  };
  for (const auto& r : rows) {
    DenyRig rig;
    rig.answers = r.answers;
    auto call = std::make_shared<FakeDenyWin>(&rig.trace, 3);
    // Each pass consumes one answer, so the three entries of a row line up with three page loads.
    for (int i = 0; i < 3; ++i) rig.deny->CallReady(call, r.offered);
    EXPECT_EQ(rig.trace, r.want) << r.name;
  }
  DenyRig rig;
  rig.answers = {0};
  auto gone = std::make_shared<FakeDenyWin>(&rig.trace, 5);
  gone->native = false;
  rig.deny->CallReady(gone, true);
  EXPECT_TRUE(rig.trace.empty());
  // The answer still being queued shows that the probe was not called at all, which an empty trace
  // alone would not prove.
  EXPECT_EQ(rig.answers.size(), 1u) << "a window without its native one is not asked";
}

TEST(DisplayDenyPackage, ProbesAnswerOnceAndTheHoldDecides) {
  // Without natives: deny is -1 and a probe answers -1 at once, once.
  displaydeny::SetNative(nullptr);
  EXPECT_EQ(displaydeny::Deny(nullptr), -1);
  std::vector<int> got;
  displaydeny::Probe(nullptr, [&](int r) { got.push_back(r); });
  // The callback has already run by this point, so an unanswered probe would show up as an empty
  // list.
  EXPECT_EQ(got, std::vector<int>{-1});
  // A native that answers later: a second answer of the same token is ignored.
  static std::uint64_t last = 0;
  // last is static so that these lambdas can write it without a capture. The probe native just
  // keeps the token, which lets the test choose when the answer arrives.
  static const displaydeny::Natives n{[](void*) { return 1; }, [](void*) { return 0; },
                                      [](void*, std::uint64_t token) { last = token; }};
  displaydeny::SetNative(&n);
  // The address of got is just a convenient non-null handle.
  displaydeny::Probe(&got, [&](int r) { got.push_back(r); });
  displaydeny::Probed(last, 0);
  // Same token with the opposite answer: if it were delivered, got would end in 1 and hold three
  // values.
  displaydeny::Probed(last, 1);
  EXPECT_EQ(got, (std::vector<int>{-1, 0}));
  // The expected results are the three values the policy tells apart: 1 for a page that has the
  // function, 0 for one that lacks it, -1 for no verdict.
  EXPECT_EQ(displaydeny::ProbeResult(true, true, false, 0), 1);
  EXPECT_EQ(displaydeny::ProbeResult(false, false, true, 0), 0);
  EXPECT_EQ(displaydeny::ProbeResult(false, false, false, 0), -1);
  // The natives are state shared by the whole process, so they are taken out again for whatever
  // runs next.
  displaydeny::SetNative(nullptr);

  // The hold: refused without a published decision or for a null window; a shell without a handler
  // answers 0.
  EXPECT_EQ(displaydeny::Hold(nullptr, nullptr), 0);
  EXPECT_FALSE(displaydeny::Decide(&got));
  int mark = 0;
  std::function<bool(displaydeny::NativeHandle)> installed;
  // The first argument is the decision and the second plays the shell, which receives a handler
  // and keeps it. Returning true reports that the handler was taken, and Hold then gives 1.
  EXPECT_EQ(displaydeny::Hold([&](displaydeny::NativeHandle h) { return h == &mark; },
                              [&](std::function<bool(displaydeny::NativeHandle)> d) {
                                installed = std::move(d);
                                return true;
                              }),
            1);
  EXPECT_TRUE(installed(&mark));
  // got is a valid address but not the one the decision accepts, so this refusal comes from the
  // decision and not from a null check.
  EXPECT_FALSE(installed(&got));
  EXPECT_FALSE(installed(nullptr));
  EXPECT_EQ(displaydeny::Hold(nullptr, [](auto) { return false; }), 0);
  // The handler kept from the earlier Hold now refuses the handle it accepted before, so it
  // follows the current decision and not the one in force when it was installed. Dropping that
  // decision also matters because it refers to mark, a local of this test.
  EXPECT_FALSE(installed(&mark));
}

}  // namespace
}  // namespace quiv::app
