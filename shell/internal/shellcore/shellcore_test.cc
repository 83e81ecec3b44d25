/*
 * Drives a real Core through its public calls and checks what reaches the fakes around it: daemon
 * calls, page events, key bindings, the tray, the listener and the canvas. Rig wires them to a
 * manual executor, so work the core queues runs only at RunUntilIdle, and a test can place an
 * event before or after a daemon answer. The fakes record what they are told as short strings, and
 * their Take empties the record, so an expectation covers what happened since the last Take. The
 * last test uses a thread pool instead and checks that presence declarations do not overlap.
 */
#include "internal/shellcore/shellcore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/clock/executor.h"
#include "testing/winkit/fake.h"

namespace quiv::shellcore {
namespace {

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro, Clang through __has_feature. The second test is
// nested rather than joined with &&, because a preprocessor without __has_feature could not parse
// the call even behind a false left side.
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

using nlohmann::json;
using Strings = std::vector<std::string>;

// The app host over the window-shell fake: the tray is set on the main thread, events go to every
// page; what the core asked of the windows is kept in order.
class FakeHost final : public Host, public PanelOpener, public MarkApplier {
 public:
  // Only the raw pointer is kept, so the app must outlive this host. Rig ensures that by declaring
  // app before host.
  explicit FakeHost(testing::FakeApp* app) : app_(app) {
    app_->RunSync([&] { tray_ = app_->NewTray(); });
  }
  void ApplyTray(const std::vector<trayview::Item>& items, const std::string& tooltip, bool dot) override {
    app_->RunSync([&] {
      tray_->SetMenu(winkit::Menu{items, {}});
      tray_->SetTooltip(tooltip);
    });
    // The lock is taken after the main-thread work, so it is not held while that work runs. The
    // counter goes up on each call, even for an identical menu, which lets a test tell an ignored
    // event from one that set the tray again.
    std::lock_guard<std::mutex> l(mu_);
    ++trays_;
    dot_ = dot;
  }
  void EmitFace(const std::string& name, const std::string& payload) override {
    app_->EmitAll(name, payload);
  }
  void Quit() override { Add("quit"); }
  void ShowPanel() override { Add("show-panel"); }
  void ShowRooms(const std::string& room) override { Add("show-rooms " + room); }
  void TogglePanel() override { Add("toggle-panel"); }
  void ShowPanelFor(const std::string& reason) override { Add("show-panel-for " + reason); }
  void ApplyMark(const trayview::Mark& m) override {
    std::lock_guard<std::mutex> l(mu_);
    mark_ = m;
  }

  // The exchange returns the record and leaves an empty one in a single locked step, so nothing
  // added from another thread is lost or seen twice.
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(ops_, {});
  }
  int Trays() {
    std::lock_guard<std::mutex> l(mu_);
    return trays_;
  }
  trayview::Mark LastMark() {
    std::lock_guard<std::mutex> l(mu_);
    return mark_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(std::move(s));
  }
  testing::FakeApp* app_;
  winkit::Tray* tray_ = nullptr;
  std::mutex mu_;
  Strings ops_;
  int trays_ = 0;
  bool dot_ = false;
  trayview::Mark mark_;
};

// The daemon's side: every call is recorded as "method params"; answers come from per-method queues
// (then a default of "{}").
class ScriptedCaller final : public nodelink::Caller {
 public:
  // One of the two is set: Ok fills result and Err fills error. Call relies on this, since it
  // dereferences result unchecked once it has found no error.
  struct Answer {
    std::optional<std::string> result;
    std::optional<base::Error> error;
  };
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override {
    // The lock covers the whole call, so calls_ and deadlines_ grow together and the same index in
    // both means the same call. Recording comes before the answer is looked up, so a call that
    // fails is recorded too.
    std::lock_guard<std::mutex> l(mu_);
    // A call without params is written as the method alone ({} and none are the same request).
    calls_.push_back(params.empty() || params == "{}" ? std::string(method)
                                                      : std::string(method) + " " + std::string(params));
    deadlines_.push_back(ctx.Deadline());
    auto& q = answers_[std::string(method)];
    if (q.empty()) return std::string("{}");
    // A copy, because pop_front destroys the queue's own element before the answer is returned.
    Answer a = q.front();
    if (!sticky_.count(std::string(method))) q.pop_front();
    if (a.error) return base::Fail(*a.error);
    return *a.result;
  }
  void Ok(const std::string& method, std::string result) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[method].push_back({std::move(result), std::nullopt});
  }
  void Err(const std::string& method, base::Error e, bool always = false) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[method].push_back({std::nullopt, std::move(e)});
    if (always) sticky_.insert(method);
  }
  // Clears the deadlines as well, to keep the two lists in step. A test that wants both must use
  // Peek and Deadlines first, as the link-up test does.
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    deadlines_.clear();
    return std::exchange(calls_, {});
  }
  std::vector<std::optional<base::Context::TimePoint>> Deadlines() {
    std::lock_guard<std::mutex> l(mu_);
    return deadlines_;
  }
  Strings Peek() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Strings calls_;
  std::vector<std::optional<base::Context::TimePoint>> deadlines_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::set<std::string> sticky_;
};

// Records what the core wants bound and replies with a status the test chose through Answer. The
// reply holds for later Apply calls until it is replaced.
class ScriptedBinder final : public keybinder::KeyBinder {
 public:
  keybinder::Status Apply(const keybinder::Wanted& w) override {
    std::lock_guard<std::mutex> l(mu_);
    // The order is summon, push to talk, talk style, stop key, canvas key. An empty canvas key
    // prints as "-", while an empty talk style prints as nothing and leaves two spaces in a row,
    // as in "option+shift+v  false".
    ops_.push_back(fmt::format("apply {} {} {} {} {}", w.summon, w.push_to_talk, w.talk_style, w.stop_hands,
                               w.immersive.empty() ? "-" : w.immersive));
    last_ = answer_;
    // With no canvas key asked for there is no outcome to report, so the scripted one is blanked.
    // The node:keys event then has no immersive member, which the link-up test expects.
    if (w.immersive.empty()) last_.immersive.clear();
    return last_;
  }
  keybinder::Status Last() const override {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  void TalkEnded() override { Add("talk-ended"); }
  void CancelTalk() override { Add("cancel-talk"); }
  void Answer(keybinder::Status s) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(s);
  }
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(ops_, {});
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(std::move(s));
  }
  // Mutable because Last is const and still has to lock.
  mutable std::mutex mu_;
  Strings ops_;
  keybinder::Status answer_{"ok", "ok", true, "", "ok", ""};
  keybinder::Status last_;
};

// Stands in for the listener. The tests set on and paused directly; Pause and Resume are only
// recorded and do not change them, so a test that needs a paused listener must set the flag
// itself.
class FakeWake final : public WakeControl {
 public:
  std::pair<bool, bool> Enabled() override {
    std::lock_guard<std::mutex> l(mu_);
    return {on, paused};
  }
  void KeyTalk() override { Add("key-talk"); }
  void Pause(const std::string& reason) override { Add("pause " + reason); }
  void Resume() override { Add("resume"); }
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(ops_, {});
  }
  bool on = true;
  bool paused = false;

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(std::move(s));
  }
  std::mutex mu_;
  Strings ops_;
};

// One object plays all four canvas interfaces. Enter, Toggle and Close are recorded but leave open
// as it was; the test sets it by hand to choose what IsOpen tells the core.
class FakeCanvas final : public Immersive,
                         public ImmersiveCloser,
                         public ImmersiveIdle,
                         public ImmersiveProbe {
 public:
  void Enter(const std::string& entry) override { Add("enter " + entry); }
  void Toggle(const std::string& entry) override { Add("toggle " + entry); }
  void Close(const std::string& reason) override { Add("close " + reason); }
  void SetIdle(bool idle) override { Add(fmt::format("idle {}", idle)); }
  bool IsOpen() override { return open.load(); }
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(ops_, {});
  }
  // Atomic because IsOpen reads it without the lock, possibly from a pool thread.
  std::atomic<bool> open{false};

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(std::move(s));
  }
  std::mutex mu_;
  Strings ops_;
};

// The hands record in this status is what makes the core want the stop key. kSignedOut has none,
// so moving between the two turns the stop key on and off when there is no listener.
const char* kSignedIn =
    R"({"auth":{"state":"signed_in"},"droplet":{"state":"connected"},"drafts_pending":0,"hands":{"paused":false,"grants":1}})";
const char* kSignedOut = R"({"auth":{"state":"signed_out"},"droplet":{"state":"none"},"drafts_pending":0})";

// Member order matters. The host's constructor uses app, so app comes first, and core comes after
// app, host and caller, so it is destroyed before the things its Config points to.
struct Rig {
  explicit Rig(std::shared_ptr<clock::Executor> executor = nullptr)
      : ex(std::make_shared<clock::ManualExecutor>()), host(&app) {
    Config cfg;
    cfg.host = &host;
    cfg.call = &caller;
    cfg.executor = executor ? executor : ex;
    // Locked because a log line may come from whichever thread runs the core's work, while a test
    // reads the list.
    cfg.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(log_mu);
      log.push_back(line);
    };
    core = std::make_unique<Core>(cfg);
    binder = std::make_shared<ScriptedBinder>();
    core->SetBinder(binder);
    core->SetFeatures([this](const Strings& f) {
      std::lock_guard<std::mutex> l(log_mu);
      features.push_back(f);
    });
  }
  // Link up with a signed-in status, the link-up task run, everything taken.
  void Up(const std::string& status = kSignedIn, const std::string& features = R"({"features":["hands"]})") {
    // The answers must be queued before the tasks run. settings.get has none and gets the default
    // "{}", which names no hotkeys and so leaves the keys as they are.
    caller.Ok("node.info", features);
    caller.Ok("status.get", status);
    core->OnLink("up");
    ex->RunUntilIdle();
    TakeAll();
  }
  // Drops what the setup caused, so a test's first expectation starts from nothing. The features
  // list is not cleared: tests look at its last entry or at the whole history.
  void TakeAll() {
    caller.Take();
    binder->Take();
    host.Take();
    wake->Take();
    canvas->Take();
    // The app keeps its full list of broadcasts, so what is forgotten here is a position in it.
    // With 5 broadcasts so far, the next Face call starts at index 5.
    face_seen = app.Broadcasts().size();
    std::lock_guard<std::mutex> l(log_mu);
    log.clear();
  }
  // Page events since the last TakeAll / Face call, as "name payload".
  Strings Face() {
    auto all = app.Broadcasts();
    Strings out;
    for (size_t i = face_seen; i < all.size(); ++i) out.push_back(all[i].first + " " + all[i].second);
    face_seen = all.size();
    return out;
  }
  Strings Log() {
    std::lock_guard<std::mutex> l(log_mu);
    return std::exchange(log, {});
  }
  std::string Tooltip() { return app.TrayTooltip(); }
  std::string ItemLabel(const std::string& id) {
    for (const auto& it : app.TrayMenu()) {
      if (it.id == id) return it.hidden ? "<hidden>" : it.label;
    }
    return "<none>";
  }

  testing::FakeApp app;
  std::shared_ptr<clock::ManualExecutor> ex;
  FakeHost host;
  ScriptedCaller caller;
  std::shared_ptr<ScriptedBinder> binder;
  std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
  std::shared_ptr<FakeCanvas> canvas = std::make_shared<FakeCanvas>();
  std::unique_ptr<Core> core;
  std::mutex log_mu;
  Strings log;
  std::vector<Strings> features;
  size_t face_seen = 0;
};

// Follows one link from Start to "down". Start alone binds the default keys and shows the
// searching tooltip; the link-up then reads features, status and settings, in that order, before
// it declares the panel.
TEST(Core, LinkUpReadsInOrderUnderOneDeadlineAndDeclares) {
  Rig rig;
  rig.core->Start();
  EXPECT_EQ(rig.binder->Take(), Strings{"apply option+space option+shift+v toggle false -"});
  EXPECT_EQ(rig.Face(), Strings{R"(node:keys {"summon":"ok","push_to_talk":"ok","release":true})"});
  EXPECT_EQ(rig.Tooltip(), "Finding your Companion\u2026");

  rig.caller.Ok("node.info", R"({"features":["hands","wb"],"other":1})");
  rig.caller.Ok("status.get", kSignedIn);
  rig.caller.Ok(
      "settings.get",
      R"({"hotkeys":{"summon":"ctrl+space","push_to_talk":"ctrl+shift+v","immersive":""},"talk_style":"hold","notifications":{"quiet_today":true}})");
  // Taken before OnLink, so it bounds the deadline from below: a five-second limit set later
  // cannot end before this time plus five seconds. The check at 4900 ms leaves 100 ms of slack.
  auto before = std::chrono::steady_clock::now();
  rig.core->OnLink("up");
  EXPECT_TRUE(rig.caller.Peek().empty());  // nothing is called on the link's task
  // The page hears of the link at once, before any of the queued reads has run.
  EXPECT_EQ(rig.Face(), Strings{"node:link up"});
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.caller.Peek(),
            (Strings{"node.info", "status.get", "settings.get", R"(presence.set {"panel_visible":false})"}));
  auto d = rig.caller.Deadlines();
  // An assert, because the next lines index the list and would read past its end if a call were
  // missing.
  ASSERT_EQ(d.size(), 4u);
  ASSERT_TRUE(d[0]);
  // Equal time points show that the three reads share one limit. With a fresh five seconds for
  // each read, the time points would differ and a slow daemon could hold the link-up for fifteen.
  EXPECT_EQ(d[0], d[1]);
  EXPECT_EQ(d[1], d[2]);
  EXPECT_GT(*d[0], before + std::chrono::milliseconds(4900));
  EXPECT_LE(*d[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(rig.features, (std::vector<Strings>{{"hands", "wb"}}));
  EXPECT_EQ(rig.Tooltip(), "Your Companion is here");
  EXPECT_EQ(rig.ItemLabel("hands"), "Pause hands");
  // The label follows the summon key from the settings, no longer the default option+space.
  EXPECT_EQ(rig.ItemLabel("open"), "Open Companion (Ctrl+Space)");
  // The status (hands offered: the stop key) and then the settings re-apply the keys; the empty canvas
  // key became the default, and the canvas key is offered only with a canvas.
  EXPECT_EQ(rig.binder->Take(), (Strings{"apply option+space option+shift+v toggle true -",
                                         "apply ctrl+space ctrl+shift+v hold true -"}));
  EXPECT_EQ(rig.Face(), (Strings{R"(node:keys {"summon":"ok","push_to_talk":"ok","release":true})",
                                 R"(node:keys {"summon":"ok","push_to_talk":"ok","release":true})"}));

  rig.caller.Take();
  rig.core->OnLink("down");
  EXPECT_EQ(rig.Face(), Strings{"node:link down"});
  EXPECT_EQ(rig.binder->Take(), Strings{"talk-ended"});
  // An empty list is handed out on "down", so features of the lost daemon do not stay switched on.
  EXPECT_EQ(rig.features.back(), Strings{});
  EXPECT_EQ(rig.Tooltip(), "Finding your Companion\u2026");  // the old signed-in status is not shown
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.caller.Take().empty());  // nothing is read on "down"
}

// Gives the three reads three kinds of failure: an unreachable daemon, another error and a result
// that is not JSON. The later steps still run, and presence is declared at the end.
TEST(Core, LinkUpStepsRunWhateverTheOneBeforeGave) {
  Rig rig;
  rig.caller.Err("node.info", nodelink::kErrNotReachable);
  rig.caller.Err("status.get", base::Error("nodelink: boom"));
  rig.caller.Ok("settings.get", "not json");
  rig.core->OnLink("up");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.caller.Take(),
            (Strings{"node.info", "status.get", "settings.get", R"(presence.set {"panel_visible":false})"}));
  // Two lines for three bad answers: a call that fails is logged, while settings text that does
  // not parse is passed over without a line.
  EXPECT_EQ(rig.Log(), (Strings{"shell: node.info: nodelink: the daemon is not reachable",
                                "shell: status.get: nodelink: boom"}));
  // The braces mean a vector holding one empty list, so the callback must have run exactly once,
  // with no features, and not have been skipped because of the error.
  EXPECT_EQ(rig.features, (std::vector<Strings>{{}}));
  // Features that do not parse are an empty list too.
  rig.caller.Ok("node.info", R"({"features":"hands"})");
  rig.core->OnLink("up");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.features.back(), Strings{});
}

// Starts from a status that differs from the defaults, with the Companion away and two drafts, so
// a bad message that reset or half changed the state would show in the tray.
TEST(Core, BadDaemonDataChangesNothing) {
  Rig rig;
  rig.core->Start();
  rig.Up(R"({"auth":{"state":"signed_in"},"droplet":{"state":"away"},"drafts_pending":2})");
  ASSERT_EQ(rig.Tooltip(), "Your Companion is out of reach");
  const int trays = rig.host.Trays();
  // Texts that are not JSON, JSON that is not an object, and objects with one member of the wrong
  // type. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit count, and the last
  // entry opens 4096 arrays without closing one.
  const Strings statuses = {
      "",
      "null",
      "[]",
      "\"x\"",
      "{",
      R"({"auth":"signed_in"})",
      R"({"drafts_pending":"3"})",
      R"({"drafts_pending":1.5})",
      R"({"drafts_pending":18446744073709551615})",
      R"({"droplet":{"state":7}})",
      R"({"hands":{"paused":"yes"}})",
      R"({"hands":[]})",
      std::string(4096, '['),
  };
  for (const auto& s : statuses) rig.core->OnEvent("status.changed", s);
  // These mostly pair a bad or missing part with good ones. A reader that took the good parts as
  // it went would bind ctrl+k or set the tray again, so one bad member has to reject the whole
  // message.
  const Strings settings = {
      "",
      "null",
      R"({"hotkeys":{"summon":"","push_to_talk":"ctrl+v"},"notifications":{"quiet_today":true}})",
      R"({"hotkeys":{"summon":"ctrl+k","push_to_talk":""},"notifications":{"quiet_today":true}})",
      R"({"notifications":{"quiet_today":true}})",
      R"({"hotkeys":{"summon":"ctrl+k","push_to_talk":"ctrl+v"},"notifications":{"quiet_today":"yes"}})",
      R"({"hotkeys":{"summon":"ctrl+k","push_to_talk":"ctrl+v"},"talk_style":1})",
  };
  for (const auto& s : settings) rig.core->OnEvent("settings.changed", s);
  for (const auto& s : Strings{"", "[]", R"({"talk_id":5,"state":"listening"})", R"({"state":["sent"]})"}) {
    rig.core->OnEvent("talk.state", s);
  }
  rig.core->OnEvent("power.idle", R"({"idle":"yes"})");
  rig.core->OnEvent("immersive.open", R"({"entry":1})");
  rig.core->OnEvent("unknown.event", "{}");
  rig.ex->RunUntilIdle();
  // An unchanged count shows that no rejected message set the tray again, which the labels alone
  // could not prove.
  EXPECT_EQ(rig.host.Trays(), trays);
  EXPECT_TRUE(rig.binder->Take().empty());
  EXPECT_TRUE(rig.caller.Take().empty());
  EXPECT_EQ(rig.ItemLabel("quiet"), "Quiet today");
  EXPECT_EQ(rig.ItemLabel("drafts"), "2 drafts are ready to bless");

  // Unknown members, nulls and absent ones are fine.
  rig.core->OnEvent("status.changed",
                    R"({"auth":{"state":"signed_in","atom":{}},"droplet":null,"extra":[1]})");
  // A good status replaces the earlier one and is not merged into it: drafts_pending is absent
  // here, so the two drafts from before are gone and the item is hidden.
  EXPECT_EQ(rig.Tooltip(), "Finding your Companion\u2026");
  EXPECT_EQ(rig.ItemLabel("drafts"), "<hidden>");
}

TEST(Core, TalkIdOfAnyLengthIsSentBackAsItCame) {
  Rig rig;
  rig.Up();
  // 64 << 10 is 65536 bytes of x, followed by a non-ASCII letter, a quote and a backslash. The
  // length would show up a fixed buffer, the tail an id pasted into the request without JSON
  // escaping.
  const std::string id = std::string(64 << 10, 'x') + "\u00e9\"\\";
  // The core takes over a talk that the daemon reports as listening, so the key press below stops
  // it instead of starting another.
  rig.core->OnEvent("talk.state", json{{"talk_id", id}, {"state", "listening"}}.dump());
  rig.core->Actions().talk_start();
  rig.ex->RunUntilIdle();
  auto calls = rig.caller.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "talk.stop " + json({{"talk_id", id}}).dump());
}

// The talk key against the daemon's talk turns: each row is a sequence of steps and the daemon calls
// and page events it must produce. Steps: press / release (the talk key's two actions), cancel
// (CancelTalk), run (the queued tasks: the daemon answers), down / up (the link), and "state <id>
// <word>" (a talk.state event).
TEST(Core, TalkKeyStateTable) {
  // Calls and face list the full expected output, so an empty list demands that nothing was sent.
  struct Row {
    const char* what;
    Strings answers;  // talk.start answers in order: an id, "{}", or "err:<reason>" / "err:unreachable"
    Strings steps;
    Strings calls;
    Strings face;  // node:talk events
  };
  // A press queues talk.start, and the id is known only after "run". In "press, release, run" the
  // release finds no id yet, so it is remembered, and talk.stop for t1 follows once t1 arrives; a
  // cancel in the same gap wins over the stop. With "press, release, press" the second press drops
  // the remembered stop: two starts go out, t1 is not stopped, and the last release stops t2. A
  // link that goes down forgets both the held id and a remembered stop.
  const std::vector<Row> rows = {
      {"press starts, press again stops",
       {"t1"},
       {"press", "run", "press", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.stop {"talk_id":"t1"})"},
       {}},
      {"release stops",
       {"t1"},
       {"press", "run", "release", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.stop {"talk_id":"t1"})"},
       {}},
      {"released before the answer: stopped when the id arrives",
       {"t1"},
       {"press", "release", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.stop {"talk_id":"t1"})"},
       {}},
      {"cancelled before the answer: cancelled when the id arrives",
       {"t1"},
       {"press", "release", "cancel", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.cancel {"talk_id":"t1"})"},
       {}},
      {"cancel while talking",
       {"t1"},
       {"press", "run", "cancel", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.cancel {"talk_id":"t1"})"},
       {}},
      {"cancel while idle calls nothing", {}, {"cancel", "run"}, {}, {}},
      {"release while idle calls nothing", {}, {"release", "run"}, {}, {}},
      {"a daemon refusal",
       {"err:busy"},
       {"press", "run", "release", "run"},
       {R"(talk.start {"trigger":"hotkey"})"},
       {R"(node:talk {"error":"busy"})"}},
      {"the daemon out of reach",
       {"err:unreachable"},
       {"press", "run"},
       {R"(talk.start {"trigger":"hotkey"})"},
       {R"(node:talk {"error":"droplet_away"})"}},
      {"a refusal without a reason",
       {"err:"},
       {"press", "run"},
       {R"(talk.start {"trigger":"hotkey"})"},
       {R"(node:talk {"error":"internal"})"}},
      {"an empty answer holds no talk",
       {"{}"},
       {"press", "run", "release", "run"},
       {R"(talk.start {"trigger":"hotkey"})"},
       {}},
      {"a second press while starting starts another and clears the asks",
       {"t1", "t2"},
       {"press", "release", "press", "run", "release", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.start {"trigger":"hotkey"})",
        R"(talk.stop {"talk_id":"t2"})"},
       {}},
      {"link down forgets the talk: the next press starts",
       {"t1", "t2"},
       {"press", "run", "down", "up", "press", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.start {"trigger":"hotkey"})"},
       {}},
      {"link down while starting drops the stop ask",
       {"t1"},
       {"press", "release", "down", "run"},
       {R"(talk.start {"trigger":"hotkey"})"},
       {}},
      {"a talk the face started is stopped by the key",
       {},
       {"state t9 listening", "press", "run"},
       {R"(talk.stop {"talk_id":"t9"})"},
       {}},
      {"another talk's end leaves the held one",
       {"t1"},
       {"press", "run", "state t2 sent", "press", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.stop {"talk_id":"t1"})"},
       {}},
      {"the held talk's end frees the key",
       {"t1", "t2"},
       {"press", "run", "state t1 sent", "press", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.start {"trigger":"hotkey"})"},
       {}},
      {"listening for another talk while one is held changes nothing",
       {"t1"},
       {"press", "run", "state t5 listening", "press", "run"},
       {R"(talk.start {"trigger":"hotkey"})", R"(talk.stop {"talk_id":"t1"})"},
       {}},
  };
  // A new Rig for each row, because a held talk id or an unused answer would otherwise leak into
  // the next row.
  for (const auto& r : rows) {
    Rig rig;
    rig.core->SetWake(rig.wake);
    rig.Up();
    for (const auto& a : r.answers) {
      // rfind with position 0 matches only at the start, so this asks whether the text begins with
      // "err:". An id such as t1 becomes {"talk_id":"t1"}, while "{}" goes out as it stands.
      if (a.rfind("err:", 0) != 0) {
        rig.caller.Ok("talk.start", a == "{}" ? a : json{{"talk_id", a}}.dump());
      } else if (a == "err:unreachable") {
        rig.caller.Err("talk.start", nodelink::kErrNotReachable);
      } else {
        // The reason is what follows the four characters of "err:": "err:busy" gives "busy", and
        // "err:" gives an empty reason, which the page must see as "internal".
        rig.caller.Err("talk.start", nodelink::CallError{-32000, a.substr(4)}.ToError());
      }
    }
    for (const auto& s : r.steps) {
      if (s == "press") rig.core->Actions().talk_start();
      if (s == "release") rig.core->Actions().talk_stop();
      if (s == "cancel") rig.core->CancelTalk();
      if (s == "run") rig.ex->RunUntilIdle();
      // Unlike "up", this step does not run the queue. In "link down while starting" the answer t1
      // therefore arrives after the link was lost, which is the case that row is about.
      if (s == "down") rig.core->OnLink("down");
      if (s == "up") {
        rig.core->OnLink("up");
        rig.ex->RunUntilIdle();
      }
      if (s.rfind("state ", 0) == 0) {
        // For "state t9 listening" the six characters of "state " are cut, the space is then at
        // index 2, and the id is "t9" and the word "listening".
        auto words = s.substr(6);
        auto sp = words.find(' ');
        rig.core->OnEvent("talk.state",
                          json{{"talk_id", words.substr(0, sp)}, {"state", words.substr(sp + 1)}}.dump());
      }
    }
    // Only talk traffic is compared. The "up" and "down" steps also cause link-up reads, presence
    // calls and node:link events, which other tests cover.
    Strings talk_calls, talk_face;
    for (const auto& c : rig.caller.Take()) {
      if (c.rfind("talk.", 0) == 0) talk_calls.push_back(c);
    }
    for (const auto& f : rig.Face()) {
      if (f.rfind("node:talk ", 0) == 0) talk_face.push_back(f);
    }
    EXPECT_EQ(talk_calls, r.calls) << r.what;
    EXPECT_EQ(talk_face, r.face) << r.what;
  }
}

TEST(Core, TalkKeyTellsTheListenerThePanelAndTheBinder) {
  Rig rig;
  rig.core->SetWake(rig.wake);
  rig.Up();
  rig.caller.Ok("talk.start", R"({"talk_id":"t1"})");
  rig.core->Actions().talk_start();
  // Checked before the queue runs: the listener and the panel are told on the key press itself and
  // do not wait for the daemon to accept the talk.
  EXPECT_EQ(rig.wake->Take(), Strings{"key-talk"});
  EXPECT_EQ(rig.host.Take(), Strings{"show-panel-for talk"});
  rig.ex->RunUntilIdle();
  rig.core->Actions().talk_start();  // talking: the listener is not told again
  EXPECT_TRUE(rig.wake->Take().empty());
  rig.ex->RunUntilIdle();
  // The daemon reports the end; the binder's talk key is told, except while a start is in flight or
  // the talk goes on.
  rig.binder->Take();
  rig.core->OnEvent("talk.state", R"({"talk_id":"t1","state":"transcribing"})");
  // "transcribing" is not an end, so the binder hears nothing; "sent" below is one, and it does.
  EXPECT_TRUE(rig.binder->Take().empty());
  rig.core->OnEvent("talk.state", R"({"talk_id":"t1","state":"sent"})");
  EXPECT_EQ(rig.binder->Take(), Strings{"talk-ended"});
  // The queue is not run after this press, so the start is still in flight when the end of t7
  // arrives. Telling the binder then would end the key press that is just starting a talk.
  rig.core->Actions().talk_start();
  rig.core->OnEvent("talk.state", R"({"talk_id":"t7","state":"failed"})");
  EXPECT_TRUE(rig.binder->Take().empty());
  // A failed stop is logged; the held id is dropped all the same.
  rig.caller.Ok("talk.start", R"({"talk_id":"t3"})");
  // The answer can be queued after the press because talk.start is called only now, when its task
  // runs. From here t3 is the held talk.
  rig.ex->RunUntilIdle();
  rig.caller.Err("talk.stop", base::Error("nodelink: gone"));
  rig.core->Actions().talk_stop();
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.Log(), Strings{"shell: talk.stop: nodelink: gone"});
  rig.caller.Take();
  // With t3 already dropped, this release has nothing to stop and must make no call.
  rig.core->Actions().talk_stop();
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.caller.Take().empty());
  // Hiding the panel cancels the talk key.
  rig.core->PanelVisible(false);
  EXPECT_EQ(rig.binder->Take(), Strings{"talk-ended"});
}

// Covers when paused hands also pause the listener, and that signing out closes the canvas once.
TEST(Core, StatusRulesForTheListenerAndTheCanvas) {
  struct Row {
    const char* what;
    bool running_first;  // a status with running hands was read on this link first
    std::string reason;  // the pause reason of the next status ("-": none)
    bool paused;
  };
  // Two conditions must both hold: the pause has the reason "tray" or no reason, and a status with
  // running hands came earlier on this link. The last row fails the second, since its first status
  // was already paused.
  const std::vector<Row> rows = {
      {"paused from the tray", true, "tray", true},
      {"paused without a reason", true, "-", true},
      {"paused for a restart", true, "restart", false},
      {"paused for another reason", true, "other", false},
      {"paused with no running hands seen on this link", false, "tray", false},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.core->SetWake(rig.wake);
    rig.Up(r.running_first
               ? kSignedIn
               : R"({"auth":{"state":"signed_in"},"droplet":{"state":"connected"},"hands":{"paused":true}})");
    // Built from the signed-in status, so the paused flag and the reason are the only differences
    // from what the core last read.
    json st = json::parse(kSignedIn);
    st["hands"]["paused"] = true;
    if (r.reason != "-") st["hands"]["pause_reason"] = r.reason;
    rig.core->OnEvent("status.changed", st.dump());
    EXPECT_EQ(rig.wake->Take(), r.paused ? Strings{"pause user"} : Strings{}) << r.what;
  }
  // A running status read on an earlier link does not count.
  Rig rig;
  rig.core->SetWake(rig.wake);
  rig.Up();
  // The link loss is what forgets the running hands. The same paused status right after Up would
  // have paused the listener.
  rig.core->OnLink("down");
  rig.core->OnEvent("status.changed",
                    R"({"auth":{"state":"signed_in"},"hands":{"paused":true,"pause_reason":"tray"}})");
  EXPECT_TRUE(rig.wake->Take().empty());

  // Signing out closes the canvas, in a task.
  rig.core->SetImmersive(rig.canvas, true);
  rig.Up();
  rig.core->OnEvent("status.changed", kSignedOut);
  EXPECT_TRUE(rig.canvas->Take().empty());
  rig.ex->RunUntilIdle();
  // The close waits for the queue, so the status event itself does not call into the canvas.
  EXPECT_EQ(rig.canvas->Take(), Strings{"close hidden"});
  // Closing hangs on the change from signed in to signed out. Repeating the signed-out status is
  // no change, so a canvas is not closed again.
  rig.core->OnEvent("status.changed", kSignedOut);  // not a sign-out again
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.canvas->Take().empty());
}

// The canvas key depends on two things, whether the canvas is open and whether the user is signed
// in: signed out it can close an open canvas but not open a closed one.
TEST(Core, CanvasEntryStopKeyAndIdle) {
  Rig rig;
  rig.core->SetImmersive(rig.canvas, true);
  rig.core->Start();
  rig.Up(kSignedOut);
  // The actions are fetched once and used to the end, through later status changes, so they must
  // act on the core's current state and not on a copy made here.
  auto act = rig.core->Actions();
  // Closed and signed out: the panel shows for "summon".
  act.immersive();
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.host.Take(), Strings{"show-panel-for summon"});
  EXPECT_TRUE(rig.canvas->Take().empty());
  // Open and signed out: the key closes it.
  rig.canvas->open = true;
  act.immersive();
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.canvas->Take(), Strings{"toggle key"});
  rig.canvas->open = false;
  rig.core->OnEvent("status.changed", kSignedIn);
  act.immersive();
  rig.core->MenuClick("immersive");
  rig.core->OnEvent("immersive.open", R"({"entry":"voice"})");
  rig.core->OnEvent("immersive.open", R"({"entry":"tray"})");
  rig.core->OnEvent("power.idle", R"({"idle":true})");
  rig.ex->RunUntilIdle();
  // Idle was sent last but comes first, because it reaches the canvas directly while the other
  // three wait in the queue. The event with the entry "tray" adds nothing: the one "enter tray"
  // comes from the menu click, and the event opens the canvas for "voice".
  EXPECT_EQ(rig.canvas->Take(), (Strings{"idle true", "toggle key", "enter tray", "enter voice"}));

  // The stop key: the hands are paused when offered; the listener when there is one.
  rig.TakeAll();
  act.stop_hands();
  rig.ex->RunUntilIdle();
  // No listener is set yet, so the stop key only pauses the hands, with "esc" as the reason.
  EXPECT_EQ(rig.caller.Take(), Strings{R"(hands.pause {"reason":"esc"})"});
  rig.core->SetWake(rig.wake);
  // Without a hands record there is nothing for the daemon to pause, so the same key now reaches
  // the listener alone.
  rig.core->OnEvent("status.changed", kSignedOut);  // no hands record
  act.stop_hands();
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.caller.Take().empty());
  EXPECT_EQ(rig.wake->Take(), Strings{"pause esc"});
  act.summon();
  // Read without running the queue: summon toggles the panel straight from the key.
  EXPECT_EQ(rig.host.Take(), Strings{"toggle-panel"});
}

TEST(Core, KeysAreAppliedOnlyWhenWhatIsWantedChanges) {
  Rig rig;
  rig.core->SetImmersive(rig.canvas, true);  // before Start: nothing applied yet
  rig.core->WakeChanged();
  EXPECT_TRUE(rig.binder->Take().empty());
  // The other keys are accepted and the canvas key fails for a reason. Both must reach the page,
  // and the menu must not offer a key that does not work.
  rig.binder->Answer({"ok", "ok", true, "", "failed", "same_as_summon"});
  rig.core->Start();
  // No settings have been read, so the canvas key is the default option+shift+space, and the stop
  // key is false with neither hands nor a listener.
  EXPECT_EQ(rig.binder->Take(), Strings{"apply option+space option+shift+v toggle false option+shift+space"});
  EXPECT_EQ(
      rig.Face(),
      Strings{
          R"(node:keys {"summon":"ok","push_to_talk":"ok","release":true,"immersive":"failed","immersive_why":"same_as_summon"})"});
  EXPECT_EQ(rig.ItemLabel("immersive"), "<hidden>");
  rig.Up(kSignedOut);  // the same keys: not applied again
  // The link-up read a status and settings, but neither changed the wanted set, so there is no
  // second Apply that would bind the same keys afresh.
  EXPECT_TRUE(rig.binder->Take().empty());
  // The canvas key accepted: the menu shows it.
  rig.binder->Answer({"ok", "ok", true, "", "ok", ""});
  rig.core->OnEvent(
      "settings.changed",
      R"({"hotkeys":{"summon":"option+space","push_to_talk":"option+shift+v","immersive":"ctrl+shift+i"}})");
  // The two spaces are an empty talk style: this settings message has none, and the core passes
  // that on instead of keeping "toggle".
  EXPECT_EQ(rig.binder->Take(), Strings{"apply option+space option+shift+v  false ctrl+shift+i"});
  rig.core->OnEvent("status.changed", kSignedIn);
  EXPECT_EQ(rig.ItemLabel("immersive"), "Enter the canvas (Ctrl+Shift+I)");
  // The stop key follows the hands and the listener.
  EXPECT_EQ(rig.binder->Take(), Strings{"apply option+space option+shift+v  true ctrl+shift+i"});
  rig.core->OnEvent("status.changed", kSignedOut);
  rig.core->SetWake(rig.wake);
  rig.core->WakeChanged();
  // Two changes, two applies: signing out takes the hands away and the stop key with them, then
  // the new listener brings it back.
  EXPECT_EQ(rig.binder->Take(), (Strings{"apply option+space option+shift+v  false ctrl+shift+i",
                                         "apply option+space option+shift+v  true ctrl+shift+i"}));
  // The canvas key switched off blanks it.
  rig.core->SetImmersive(rig.canvas, false);
  // The stop key stays true, since the listener is still there; only the canvas key goes.
  EXPECT_EQ(rig.binder->Take(), Strings{"apply option+space option+shift+v  true -"});
  EXPECT_EQ(rig.ItemLabel("open"), "Open Companion (Alt+Space)");
  // A session without global keys: the menu shows none.
  rig.binder->Answer({"unsupported", "unsupported", false, "unsupported", "unsupported", ""});
  // Offering the canvas again changes the wanted set. That is what forces an Apply and so picks up
  // the new answer; setting the answer alone would change nothing.
  rig.core->SetImmersive(rig.canvas, true);
  EXPECT_EQ(rig.ItemLabel("open"), "Open Companion");
}

TEST(Core, MenuAndTheFaceBeforeItAttaches) {
  Rig rig;
  rig.core->SetWake(rig.wake);
  int updates = 0;
  rig.core->SetUpdates([&] { ++updates; });
  rig.Up();
  // No page is attached yet, so menu choices are held back. Four clicks leave one event after
  // Attach, the last choice: "settings" replaces the earlier "sign-out".
  rig.core->MenuClick("settings");
  rig.core->MenuClick("settings");
  rig.core->MenuClick("sign-out");
  rig.core->MenuClick("settings");
  EXPECT_EQ(rig.Face(), Strings{});
  rig.core->PanelVisible(true);
  // Discards the event for the panel change, so the list below is what Attach itself sends. A page
  // that comes late gets the current link, panel and keys first and the held menu choice last.
  rig.Face();
  rig.core->Attach();
  EXPECT_EQ(rig.Face(), (Strings{"node:link up", "node:panel shown",
                                 R"(node:keys {"summon":"ok","push_to_talk":"ok","release":true})",
                                 "node:menu settings"}));
  rig.core->MenuClick("sign-out");  // attached: at once
  EXPECT_EQ(rig.Face(), Strings{"node:menu sign_out"});
  rig.core->Attach();
  // The three are link, panel and keys, with no menu event: the held choice was cleared when it
  // was first delivered.
  EXPECT_EQ(rig.Face().size(), 3u);  // nothing pending any more

  rig.ex->RunUntilIdle();
  // The queue runs first, so that the presence calls caused by PanelVisible are made and thrown
  // away here and do not mix with the calls the menu causes.
  rig.TakeAll();
  // "status", "sep-a" and "nope" are clicked as well and must do nothing; the lists below have no
  // entry for them.
  for (const char* id :
       {"open", "rooms", "drafts", "hands", "wake", "updates", "quit", "status", "sep-a", "nope"}) {
    rig.core->MenuClick(id);
  }
  // The fake does not change this flag on Pause, so it is set by hand to make the second click on
  // the same item a resume.
  rig.wake->paused = true;
  rig.core->MenuClick("wake");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.host.Take(), (Strings{"show-panel-for summon", "show-rooms ", "show-panel-for drafts",
                                      "show-panel-for settings", "quit"}));
  EXPECT_EQ(rig.wake->Take(), (Strings{"pause user", "resume"}));
  // "Check for updates…" checks and shows the panel's update line.
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(rig.Face(), Strings{"node:menu updates"});
  EXPECT_EQ(rig.caller.Take(), Strings{R"(hands.pause {"reason":"tray"})"});

  // Quiet today: a failure changes nothing; success flips it.
  rig.caller.Err("notify.prefs.set", base::Error("nodelink: nope"));
  rig.core->MenuClick("quiet");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.Log(), Strings{"shell: quiet today: nodelink: nope"});
  rig.core->MenuClick("quiet");
  rig.ex->RunUntilIdle();
  // Both calls ask for true: the first failed, so the setting stayed off and the second click asks
  // for the same change. Had the core flipped it early, the second call would say false.
  EXPECT_EQ(rig.caller.Take(), (Strings{R"(notify.prefs.set {"quiet_today":true})",
                                        R"(notify.prefs.set {"quiet_today":true})"}));
  for (const auto& it : rig.app.TrayMenu()) {
    if (it.id == "quiet") {
      EXPECT_TRUE(it.checked);
    }
  }
  // Failed hands pause is logged.
  rig.caller.Err("hands.pause", base::Error("nodelink: no"));
  rig.core->PauseHands("tray");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.Log(), Strings{"shell: hands.pause(tray): nodelink: no"});
  // Marks and the unread flag; a closed core leaves the tray alone.
  rig.core->SetUnread(true);
  EXPECT_TRUE(rig.host.LastMark().unread);
  const int trays = rig.host.Trays();
  rig.core->SetUnread(true);
  // Setting the flag to the value it already has does not touch the tray.
  EXPECT_EQ(rig.host.Trays(), trays);
  rig.core->Close();
  // This is a real change, from true to false, so only the closed core can explain that the tray
  // count stays the same.
  rig.core->SetUnread(false);
  EXPECT_EQ(rig.host.Trays(), trays);
}

// Window presence, checked as the exact list of daemon calls.
TEST(Core, PresenceDeclarations) {
  // Only one Rig for the whole test, because later steps build on the windows and places declared
  // earlier.
  Rig rig;
  // Link down: three panel changes send nothing; after the link-up one of each.
  rig.core->PanelVisible(true);
  rig.core->PanelVisible(false);
  rig.core->PanelVisible(true);
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.caller.Take().empty());
  // The three changes while down were merged, not queued: what goes out is the latest state, panel
  // visible, once.
  rig.core->OnLink("up");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          "node.info", "status.get", "settings.get", R"(presence.set {"panel_visible":true})",
          R"(room.presence {"focused":false,"minimized":false,"room":"companion","visible":true,"window_id":"panel"})"}));

  // Focused while hidden is not focused; a minimised window is never focused.
  rig.core->PanelVisible(false);
  // The panel is hidden, so this focus must not show in the declaration. The rooms call below has
  // an empty room, which is sent as "home", and its focus is dropped because the window is
  // minimised.
  rig.core->PanelFocus(true);
  rig.core->RoomsPresence("", true, true, true);
  rig.ex->RunUntilIdle();
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          R"(presence.set {"panel_visible":false})",
          R"(room.presence {"focused":false,"minimized":false,"room":"companion","visible":false,"window_id":"panel"})",
          R"(room.presence {"focused":false,"minimized":true,"room":"home","visible":true,"window_id":"rooms"})"}));

  // Show then hide quickly: the first run sends the value current when it copied; nothing is left.
  rig.core->PanelVisible(true);
  rig.core->PanelVisible(false);
  rig.ex->RunUntilIdle();
  // One pair of calls for two changes. It is sent even though the daemon was last told false as
  // well, so a change is owed by having happened, not by its value differing.
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          R"(presence.set {"panel_visible":false})",
          R"(room.presence {"focused":false,"minimized":false,"room":"companion","visible":false,"window_id":"panel"})"}));

  // A failing "rooms" does not stop "immersive"; the next run sends it again.
  rig.caller.Err("room.presence", base::Error("nodelink: refused"));
  rig.core->RoomsPresence("r1", true, true, false);
  rig.core->ImmersivePresence(true, true, false);
  rig.ex->RunUntilIdle();  // the first run sends both, the second what is still owed
  // The first run tries rooms, which fails, and goes on to immersive, which succeeds. The second
  // run owes only rooms, so r1 appears twice and immersive once.
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          R"(room.presence {"focused":true,"minimized":false,"room":"r1","visible":true,"window_id":"rooms"})",
          R"(room.presence {"focused":true,"minimized":false,"room":"immersive","visible":true,"window_id":"immersive"})",
          R"(room.presence {"focused":true,"minimized":false,"room":"r1","visible":true,"window_id":"rooms"})"}));
  // The numbers in the log explain the retry: "rooms" has changed twice, first as "home" and now
  // as r1, and only the first was accepted, hence seq:2 and sent:1.
  EXPECT_EQ(rig.Log(),
            Strings{"shell: room.presence(rooms {room:r1 visible:true focused:true minimised:false seq:2 "
                    "sent:1}): nodelink: refused"});

  // Place changes record the panel only when the place moves; "" is "companion".
  rig.core->PanelPlace("companion");
  rig.core->PanelPlace("");
  EXPECT_TRUE(rig.core->PanelOnCompanion());
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.caller.Take().size(), 1u);  // the first call stores "companion" and records
  rig.core->PanelPlace("companion");
  rig.core->PanelPlace("");
  // The two calls before name the place already stored, as "" stands for "companion". This one
  // moves it, and the declaration carries room-7 while the panel is still hidden.
  rig.core->PanelPlace("room-7");
  EXPECT_FALSE(rig.core->PanelOnCompanion());
  rig.ex->RunUntilIdle();
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          R"(room.presence {"focused":false,"minimized":false,"room":"room-7","visible":false,"window_id":"panel"})"}));

  // Down then up: the panel and every known window are declared again, in the order they appeared.
  rig.core->OnLink("down");
  // Nothing changed since the last run, so these calls come from the new link alone: a daemon that
  // has just come up must be told the whole state again.
  rig.core->OnLink("up");
  rig.ex->RunUntilIdle();
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          "node.info", "status.get", "settings.get", R"(presence.set {"panel_visible":false})",
          R"(room.presence {"focused":false,"minimized":false,"room":"room-7","visible":false,"window_id":"panel"})",
          R"(room.presence {"focused":true,"minimized":false,"room":"r1","visible":true,"window_id":"rooms"})",
          R"(room.presence {"focused":true,"minimized":false,"room":"immersive","visible":true,"window_id":"immersive"})"}));
  // A failing presence.set is logged and sent again by the next run.
  rig.caller.Err("presence.set", base::Error("nodelink: x"));
  rig.core->PanelVisible(true);
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.Log(), Strings{"shell: presence.set(true): nodelink: x"});
  rig.caller.Take();
  // The failure queues no retry of its own. The owed presence.set goes out with the run that this
  // unrelated window change starts, and goes ahead of it.
  rig.core->ImmersivePresence(false, false, false);
  rig.ex->RunUntilIdle();
  EXPECT_EQ(
      rig.caller.Take(),
      (Strings{
          R"(presence.set {"panel_visible":true})",
          R"(room.presence {"focused":false,"minimized":false,"room":"immersive","visible":false,"window_id":"immersive"})"}));
}

// Four threads send status events, panel events, key presses and link flaps on the real pool; the
// declarations must never overlap.
class OverlapCaller final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view method, std::string_view) override {
    if (method == "presence.set" || method == "room.presence") {
      // fetch_add returns the count from before the add, so anything but 0 means another thread is
      // inside a declaration now. The flag is only set and not reset, so a single overlap at any
      // time fails the test.
      if (in_decl_.fetch_add(1) != 0) overlap_ = true;
      for (int i = 0; i < 20; ++i) std::this_thread::yield();  // widen the window an overlap would hit
      in_decl_.fetch_sub(1);
    }
    ++calls_;
    if (method == "talk.start") return std::string(R"({"talk_id":"t"})");
    return std::string("{}");
  }
  std::atomic<int> in_decl_{0};
  std::atomic<bool> overlap_{false};
  std::atomic<long> calls_{0};
};

// The result of each event depends on thread timing, so the test checks what must hold in every
// order: declarations do not overlap and the daemon was called. Under ThreadSanitizer it also
// looks for data races.
TEST(Core, ConcurrentEventsOnThePool) {
  auto pool = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{4, std::chrono::seconds(5)});
  testing::FakeApp app;
  FakeHost host(&app);
  OverlapCaller caller;
  auto binder = std::make_shared<ScriptedBinder>();
  Config cfg;
  cfg.host = &host;
  cfg.call = &caller;
  cfg.executor = pool;
  // Created after host and caller and therefore destroyed before them, since it holds pointers to
  // both.
  auto core = std::make_unique<Core>(cfg);
  core->SetBinder(binder);
  auto canvas = std::make_shared<FakeCanvas>();
  core->SetImmersive(canvas, true);
  core->Start();
  // ThreadSanitizer slows code down several times, so it gets a longer span to reach a useful
  // number of interleavings.
  const auto span = kUnderTsan ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(250);
  const auto end = std::chrono::steady_clock::now() + span;
  auto until = [&](auto fn) {
    // fn is copied because it is a parameter and is gone when until returns, while the thread goes
    // on. The reference to end is fine: the threads are joined before that local goes out of
    // scope.
    return std::thread([&, fn] {
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) fn(i);
    });
  };
  std::vector<std::thread> threads;
  // Alternating the two statuses makes each event a real change, with sign-outs that close the
  // canvas and a stop key that comes and goes.
  threads.push_back(until([&](int i) { core->OnEvent("status.changed", i % 2 ? kSignedIn : kSignedOut); }));
  threads.push_back(until([&](int i) {
    // The steps 2, 3 and 4 are out of phase, so the panel's visible, focused and place values meet
    // in varying combinations. At i = 8 it is visible, unfocused and in "room".
    core->PanelVisible(i % 2 == 0);
    core->PanelFocus(i % 3 == 0);
    core->PanelPlace(i % 4 ? "companion" : "room");
    core->RoomsPresence("r", i % 2, true, false);
  }));
  threads.push_back(until([&](int i) {
    auto a = core->Actions();
    // One of start, stop and cancel on each pass, and every seventh pass the canvas key too, so
    // talk asks often land while a start is still in flight.
    if (i % 3 == 0) a.talk_start();
    if (i % 3 == 1) a.talk_stop();
    if (i % 3 == 2) core->CancelTalk();
    if (i % 7 == 0) a.immersive();
  }));
  // The first pass sends "down", later ones alternate. Each "up" makes the core owe all its
  // declarations again, which is when two runs are most likely to meet.
  threads.push_back(until([&](int i) { core->OnLink(i % 2 ? "up" : "down"); }));
  // The joins come before Drain, so no thread can queue more work while the pool is being emptied.
  // After Drain the flag and the counter are final.
  for (auto& t : threads) t.join();
  pool->Drain();
  EXPECT_FALSE(caller.overlap_.load());
  // Without this, a run in which the core called nothing would pass the overlap check for no
  // reason.
  EXPECT_GT(caller.calls_.load(), 0);
}

}  // namespace
}  // namespace quiv::shellcore
