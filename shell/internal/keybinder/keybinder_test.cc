/*
 * Runs the binder over the real hotkey core, with a scripted native side in place of the display
 * server and a fake app as the main thread. Settings go in through Apply; what comes out is
 * checked as status JSON, as the list of grabs that reached the native side, and as log lines. Key
 * events are offered straight to the core by id, and their handlers run once the manual executor
 * is told to run. The accelerator rendering is checked separately from a table.
 */
#include "internal/keybinder/keybinder.h"

#include <gtest/gtest.h>

#include "internal/clock/executor.h"
#include "testing/winkit/fake.h"

namespace quiv::keybinder {
namespace {

// The display server's side: refuses the accelerators it is told to, and insists on the main thread.
class ServerNative final : public hotkey::Native {
 public:
  // Both pointers are borrowed, so the app and the grabs list must outlive this object's use of
  // them.
  ServerNative(testing::FakeApp* app, std::set<std::string> refuse, std::vector<std::string>* grabs)
      : app_(app), refuse_(std::move(refuse)), grabs_(grabs) {}
  // The event callback is dropped because the tests feed key events through Core::Offer.
  void Attach(std::function<bool(std::int64_t, bool)>) override {}
  base::Status Install() override { return {}; }
  base::Status Grab(std::string_view accel, const hotkey::Accelerator&, std::int64_t) override {
    EXPECT_TRUE(app_->OnMainThread()) << "a key grabbed off the main thread";
    // Recorded before the refusal check, so the list shows attempts, refused ones included.
    grabs_->push_back(std::string(accel));
    // Matches the text as Grab receives it: refusing "control+k" still accepts "ctrl+k".
    if (refuse_.count(std::string(accel)))
      return base::Failf("hotkey: XGrabKey({}) refused: the key is taken", accel);
    return {};
  }
  void Ungrab(std::int64_t) override { EXPECT_TRUE(app_->OnMainThread()); }
  // With releases supported the "hold" style can work as such: letting the talk key go ends the
  // talk.
  bool SupportsRelease() override { return true; }

 private:
  testing::FakeApp* app_;
  std::set<std::string> refuse_;
  std::vector<std::string>* grabs_;
};

// Wires one binder to its own core, app and recorders. The callbacks capture this, so a Rig has to
// stay where it was built.
struct Rig {
  explicit Rig(std::set<std::string> refuse = {}, bool with_stop = true, bool with_imm = true) {
    auto core =
        std::make_shared<hotkey::Core>(std::make_unique<ServerNative>(&app, std::move(refuse), &grabs), ex);
    reg = core;
    Actions act;
    act.summon = [this] { calls.push_back("summon"); };
    act.talk_start = [this] { calls.push_back("talk_start"); };
    act.talk_stop = [this] { calls.push_back("talk_stop"); };
    // Without this action the binder skips the stop key even when the settings ask for it.
    if (with_stop) act.stop_hands = [this] { calls.push_back("stop_hands"); };
    if (with_imm) act.immersive = [this] { calls.push_back("immersive"); };
    binder = std::make_unique<Binder>(
        reg, act, [this](const std::function<void()>& fn) { app.RunSync(fn); },
        [this](const std::string& line) { log.push_back(line); });
  }
  // The keys are given back on the main thread, as at quit.
  ~Rig() { binder->Close(); }
  // Declared first and so destroyed last, because ServerNative keeps a raw pointer to it for the
  // main-thread checks.
  testing::FakeApp app;
  // Holds handler calls back until RunUntilIdle, which makes the order of calls repeatable.
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<hotkey::Registrar> reg;
  std::vector<std::string> grabs, calls, log;
  std::unique_ptr<Binder> binder;
};

// Before the first Apply the two main keys are printed as empty strings, while the optional ones
// are left out.
TEST(Binder, BeforeAnyApply) {
  Rig rig;
  EXPECT_EQ(rig.binder->Last().JSON(), R"({"summon":"","push_to_talk":"","release":false})");
  rig.binder->TalkEnded();  // no talk yet: nothing happens
  rig.binder->CancelTalk();
  EXPECT_TRUE(rig.calls.empty());
}

TEST(Binder, ApplyStatusTable) {
  // In each row, grabs lists the accelerators expected to reach the native side, in order. One
  // that is turned down earlier, such as an empty summon key, is missing from it.
  struct Row {
    const char* what;
    Wanted want;
    std::set<std::string> refuse;
    bool with_stop;
    std::string json;
    std::vector<std::string> grabs;
  };
  // Two spellings of one key can fail at different places. "Cmd + K" after "cmd+k" is turned down
  // before any grab, so only one grab is listed; "control+k" after "ctrl+k" does reach the native
  // side and is refused there, and the parsed comparison then names the summon key as the reason.
  const std::vector<Row> rows = {
      {"every key accepted",
       {"option+space", "option+shift+v", "hold", true, "option+shift+space"},
       {},
       true,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"stop_hands":"ok","immersive":"ok"})",
       {"option+space", "option+shift+v", "option+escape", "option+shift+space"}},
      {"an empty summon key is invalid",
       {"", "option+shift+v", "toggle", false, ""},
       {},
       true,
       R"({"summon":"invalid","push_to_talk":"ok","release":true})",
       {"option+shift+v"}},
      {"the same key twice: the second fails",
       {"cmd+k", "Cmd + K", "toggle", false, ""},
       {},
       true,
       R"({"summon":"ok","push_to_talk":"failed","release":true})",
       {"cmd+k"}},
      {"a canvas key refused that equals the talk key in another order",
       {"option+space", "shift+cmd+space", "toggle", false, "cmd+shift+space"},
       {"cmd+shift+space"},
       true,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"immersive":"failed","immersive_why":"same_as_talk"})",
       {"option+space", "shift+cmd+space", "cmd+shift+space"}},
      {"a canvas key refused that equals the summon key",
       {"ctrl+k", "option+shift+v", "toggle", false, "control+k"},
       {"control+k"},
       true,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"immersive":"failed","immersive_why":"same_as_summon"})",
       {"ctrl+k", "option+shift+v", "control+k"}},
      {"a canvas key taken by another app",
       {"option+space", "option+shift+v", "toggle", false, "ctrl+shift+i"},
       {"ctrl+shift+i"},
       true,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"immersive":"failed"})",
       {"option+space", "option+shift+v", "ctrl+shift+i"}},
      {"stop wanted without a stop action: not registered, still a collision",
       {"option+space", "option+shift+v", "toggle", true, "alt+escape"},
       {"alt+escape"},
       false,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"immersive":"failed","immersive_why":"same_as_stop"})",
       {"option+space", "option+shift+v", "alt+escape"}},
      {"the stop key refused by the window manager",
       {"option+space", "option+shift+v", "toggle", true, ""},
       {"option+escape"},
       true,
       R"({"summon":"ok","push_to_talk":"ok","release":true,"stop_hands":"failed"})",
       {"option+space", "option+shift+v", "option+escape"}},
  };
  for (const auto& r : rows) {
    // A fresh rig for each row keeps grabs and registered keys from leaking into the next one.
    Rig rig(r.refuse, r.with_stop);
    Status st = rig.binder->Apply(r.want);
    EXPECT_EQ(st.JSON(), r.json) << r.what;
    EXPECT_EQ(rig.binder->Last(), st) << r.what;
    EXPECT_EQ(rig.grabs, r.grabs) << r.what;
  }
}

// Every registration is turned down as unsupported. The stop key is wanted but has no action here,
// so it is absent from the JSON instead of being reported as unsupported.
TEST(Binder, UnsupportedSessionAndLogLines) {
  testing::FakeApp app;
  std::vector<std::string> log;
  Actions act;
  act.summon = [] {};
  act.immersive = [] {};
  Binder b(
      std::shared_ptr<hotkey::Registrar>(hotkey::NewUnsupported()), act,
      [&](const std::function<void()>& fn) { app.RunSync(fn); },
      [&](const std::string& l) { log.push_back(l); });
  Status st = b.Apply({"option+space", "option+shift+v", "hold", true, "option+shift+space"});
  EXPECT_EQ(
      st.JSON(),
      R"({"summon":"unsupported","push_to_talk":"unsupported","release":false,"immersive":"unsupported"})");
  // The canvas line comes first and gives no reason, since a collision is looked up only for
  // "failed". The "hold" style settles on toggle because no release can be heard.
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          "keys: canvas option+shift+space unsupported",
          "keys: summon option+space NOT registered: hotkey: not supported on this platform; talk "
          "option+shift+v NOT registered: hotkey: not supported on this platform (style hold, settled on "
          "toggle, release heard=false)",
      }));
}

TEST(Binder, KeysReachTheActionsAndTheTalkIsRenewedByEveryApply) {
  Rig rig;
  // The cast holds because Rig builds its registrar as a hotkey::Core; Offer is not reached
  // through the base pointer.
  auto* core = static_cast<hotkey::Core*>(rig.reg.get());
  rig.binder->Apply({"option+space", "option+shift+v", "hold", true, "option+shift+space"});
  // Ids in order of registration: summon 9001, talk 9002, stop 9003, canvas 9004.
  core->Offer(9001, true);
  core->Offer(9001, false);  // the summon key has no release action
  core->Offer(9002, true);
  // In hold style this release is what produces talk_stop.
  core->Offer(9002, false);
  core->Offer(9003, true);
  core->Offer(9004, true);
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.calls,
            (std::vector<std::string>{"summon", "talk_start", "talk_stop", "stop_hands", "immersive"}));

  rig.calls.clear();
  core->Offer(9002, true);
  rig.ex->RunUntilIdle();
  rig.binder->CancelTalk();  // a running talk is stopped once
  rig.binder->CancelTalk();
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"talk_start", "talk_stop"}));

  // A talk running at a new Apply is not carried over: the new talk key starts afresh.
  rig.calls.clear();
  core->Offer(9002, true);
  rig.ex->RunUntilIdle();
  rig.binder->Apply({"option+space", "option+shift+v", "toggle", false, ""});
  // Reaches the new, idle talk, so no talk_stop is recorded for the one that was running.
  rig.binder->CancelTalk();
  // Ids go on counting across Apply: the second summon key took 9005, so the talk key is 9006.
  core->Offer(9006, true);  // the new talk key
  rig.ex->RunUntilIdle();
  // Puts the toggle back to idle, so the next press starts a talk; without this call that press
  // would stop the running one.
  rig.binder->TalkEnded();
  core->Offer(9006, true);
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"talk_start", "talk_start", "talk_start"}));
}

// Covers modifier order, aliases, repeats and broken input. For "+++" all four parts are empty, so
// nothing is shown and there is no trailing plus to remove. The "\xff" row passes a byte above 127
// through the lower-casing.
TEST(Display, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"control+alt+shift+command+space", "darwin", "\u2303\u2325\u21e7\u2318Space"},
      {"control+alt+shift+command+space", "linux", "Ctrl+Alt+Shift+Super+Space"},
      {"meta+k", "darwin", "\u2318K"},
      {"cmd+shift+k", "darwin", "\u21e7\u2318K"},
      {"shift+cmd+k", "linux", "Shift+Super+K"},
      {"option+space", "linux", "Alt+Space"},
      {"opt+escape", "darwin", "\u2325Escape"},
      {"OPTION+Return", "linux", "Alt+Return"},
      {"hyper+shift+shift+k", "linux", "Shift+K"},  // unknown words are not shown, repeats once
      {"k", "linux", "K"},
      {"cmd+", "linux", "Super"},
      {"", "darwin", ""},
      {"+++", "linux", ""},
      {"\xff+\x01+k", "darwin", "K"},
  };
  for (const auto& [accel, platform, want] : rows)
    EXPECT_EQ(Display(accel, platform), want) << accel << " " << platform;
}

}  // namespace
}  // namespace quiv::keybinder
