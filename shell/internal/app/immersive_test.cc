/*
 * Drives the canvas controller through scripted operations on fakes and compares the full, ordered
 * record of what it did. The fake window, host and hold book write into one shared Trace, so the
 * order between them is tested as well as the calls themselves. ImmersiveRig joins them to a
 * hand-moved clock and timer queue, which makes the grace periods exact without waiting. The last
 * two tests leave the rig and run the canvas, then the whole app, over a fake window shell.
 */
#include "internal/app/immersive.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/app/canvaswin.h"
#include "internal/app/shell.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

using namespace std::chrono_literals;

// Everything the controller does to the world, in one trace.
struct Trace {
  // Holds JSON events, window calls, presence and test results as plain text, so a whole scenario
  // is compared as one vector.
  std::vector<std::string> lines;
  void Add(std::string s) { lines.push_back(std::move(s)); }
};

// Place and Protected leave no trace line; the placed bounds and the protection are plain fields
// that a test reads or sets directly.
class FakeImmWindow final : public ImmWindow {
 public:
  explicit FakeImmWindow(Trace* t) : t_(t) {}
  void Hide() override {
    t_->Add("hide");
    // Minimised stays as it was, while Show resets it as the ImmWindow contract asks.
    state.visible = state.focused = false;
  }
  void Place(const immwin::Rect& b) override { placed = b; }
  Protection Protected() override { return protection; }
  void Show() override {
    t_->Add("show");
    state = {true, true, false};
  }
  ImmState State() override { return state; }
  // Public so that the rig can change it behind the controller's back, the way a system show or
  // hide would.
  ImmState state;
  Protection protection = Protection::kNone;
  immwin::Rect placed;

 private:
  Trace* t_;
};

// Implements ImmLayers too, so the controller's dynamic_cast finds it and chrome changes reach the
// trace.
class FakeImmHost final : public ImmHost, public ImmLayers {
 public:
  explicit FakeImmHost(Trace* t) : t_(t) {}
  std::shared_ptr<ImmWindow> Build(const immwin::Rect&) override {
    w = std::make_shared<FakeImmWindow>(t_);
    // The protection is copied when the window is built, so a test must set it on the host before
    // the first Enter.
    w->protection = protection;
    return w;
  }
  std::vector<immwin::Display> Displays() override { return displays; }
  void Emit(const std::string& json) override { t_->Add(json); }
  std::optional<std::pair<int, int>> Pointer() override { return pointer; }
  void Presence(bool v, bool f, bool m) override {
    // The digits are visible, focused and minimised: "presence 110" is a shown, focused window,
    // and "presence 000" a closed, guarded or idle canvas.
    t_->Add("presence " + std::to_string(v) + std::to_string(f) + std::to_string(m));
  }
  void CallFront() override {}
  void Chrome(bool hidden) override { t_->Add(std::string("chrome ") + (hidden ? "hidden" : "back")); }
  // Two displays side by side, meeting at x = 1024; the first is the primary one.
  std::vector<immwin::Display> displays = {{"0", {0, 0, 1024, 768}, true}, {"1", {1024, 0, 800, 600}, false}};
  // Empty by default, which sends Enter to the primary display.
  std::optional<std::pair<int, int>> pointer;
  Protection protection = Protection::kNone;
  std::shared_ptr<FakeImmWindow> w;

 private:
  Trace* t_;
};

// Implements Canceller as well, so closing the canvas during a prompt reaches Cancel.
class FakeTouch final : public touchid::Seam, public touchid::Canceller {
 public:
  bool Available() override { return available; }
  std::string Evaluate(const std::string& reason) override {
    reasons.push_back(reason);
    // Stands for whatever happens while the prompt is up. It runs on the caller's own thread, so
    // it would deadlock if the controller held a lock across Evaluate.
    if (during) during();
    // Read after during has run, so a close made there turns the answer into "cancelled". The flag
    // is not reset, and a cancelled fake stays so for later prompts.
    return cancelled ? "cancelled" : answer;
  }
  void Cancel() override {
    if (obey_cancel) cancelled = true;
  }
  // False makes Cancel do nothing, as when the answer comes before the cancel can take effect.
  bool obey_cancel = true;
  bool available = true;
  std::string answer = "ok";
  bool cancelled = false;
  std::function<void()> during;
  std::vector<std::string> reasons;
};

class Holds final : public ImmHolds {
 public:
  explicit Holds(Trace* t) : t_(t) {}
  void ForgetWindow(const std::string& name) override { t_->Add("forget " + name); }

 private:
  Trace* t_;
};

// The controller on the fake host with a manual clock: `after` timers fire when the test moves time.
struct ImmersiveRig {
  // Declared ahead of host and ctl, which hold pointers to it directly or through the host.
  // Members are destroyed in reverse order, so the controller goes first.
  Trace trace;
  FakeImmHost host{&trace};
  std::vector<std::string> logs;
  // Far from clock::Time{}, the controller's initial entry time, so a canvas not yet entered does
  // not look freshly entered.
  clock::Time now = clock::Time{} + 1000h;
  // Keyed by due time. A multimap keeps two timers due at the same moment and runs them in the
  // order they were added.
  std::multimap<clock::Time, std::function<void()>> timers;
  std::shared_ptr<FakeTouch> touch = std::make_shared<FakeTouch>();
  std::unique_ptr<ImmersiveCtl> ctl;
  ImmersiveRig() {
    ImmConfig c;
    c.host = &host;
    c.logf = [this](const std::string& l) { logs.push_back(l); };
    c.now = [this] { return now; };
    // The delay is turned into an absolute due time here, so later moves of the clock are simply
    // compared with it.
    c.after = [this](std::chrono::milliseconds d, std::function<void()> fn) { timers.emplace(now + d, fn); };
    ctl = std::make_unique<ImmersiveCtl>(std::move(c));
    ctl->SetHolds(std::make_shared<Holds>(&trace));
    ctl->SetOnLeave([this] { trace.Add("leave"); });
  }
  void Advance(std::chrono::milliseconds d) {
    // The clock jumps the whole way before a timer runs, so callbacks see the final time and not
    // their own due time.
    now += d;
    while (!timers.empty() && timers.begin()->first <= now) {
      auto fn = timers.begin()->second;
      // Erased before the call, since the callback may add timers of its own and change what
      // begin() points to.
      timers.erase(timers.begin());
      fn();
    }
  }
  // One operation word of the table.
  void Do(const std::string& op) {
    // Takes the text after the first colon, so "enter:voice" gives "voice".
    auto arg = [&] { return op.substr(op.find(':') + 1); };
    if (op.starts_with("enter:")) {
      ctl->Enter(arg());
    } else if (op.starts_with("toggle:")) {
      ctl->Toggle(arg());
    } else if (op == "close") {
      ctl->Close("hidden");
    } else if (op == "lock" || op == "unlock") {
      ctl->SetLocked(op == "lock");
    } else if (op == "idle" || op == "back") {
      ctl->SetIdle(op == "idle");
    } else if (op.starts_with("lift:")) {
      // The lift runs while the argument is being built, so the event and presence it causes come
      // before its own result line in the trace.
      trace.Add("lift " + arg() + " -> " + (ctl->Lift(arg()) ? "true" : "false"));
    } else if (op.starts_with("power:")) {
      ctl->SetPower(arg());
    } else if (op == "resign") {
      ctl->AppResigned();
    } else if (op == "activate") {
      ctl->AppActivated();
    } else if (op.starts_with("+")) {
      // "+299" moves the clock by 299 ms.
      Advance(std::chrono::milliseconds(std::stoi(op.substr(1))));
    } else if (op == "gone") {
      host.displays.pop_back();
      // Removing the last display and renaming the other means that a canvas opened on "0" no
      // longer finds its display.
      host.displays.front().id = "7";
      ctl->DisplaysChanged();
    } else if (op == "sysshow") {
      // Needs an earlier enter, which builds the window. With a null task the controller closes
      // directly, so the result is in the trace when the call returns.
      host.w->state.visible = true;
      ctl->NativeShown(nullptr);
    } else if (op == "syshide") {
      host.w->state.visible = host.w->state.focused = false;
      ctl->NativeHidden();
    } else if (op == "resay") {
      ctl->Resay();
    } else if (op == "touch") {
      trace.Add("touch -> " + ctl->UnguardWithTouchID());
    } else if (op == "probe") {
      // Puts both answers side by side: the first asks the window, the second uses the state
      // reported last, and they should agree.
      trace.Add(std::string("looking ") + (ctl->LookingAtIt() ? "1" : "0") + " hold " +
                (ctl->HoldOpen() ? "1" : "0"));
    } else {
      // A misspelt operation fails the test instead of being skipped silently.
      FAIL() << "no such operation " << op;
    }
  }
};

// Compared as exact text, so the key order matters, and a false flag must be absent rather than
// written as false.
const std::string kKey = R"({"state":"shown","entry":"key","power":"ac","touchid":true})";
const std::string kKeyG = R"({"state":"shown","entry":"key","guarded":true,"power":"ac","touchid":true})";
const std::string kVoice = R"({"state":"shown","entry":"voice","guarded":true,"power":"ac","touchid":true})";
const std::string kHidden = R"({"state":"hidden"})";
// (The rig's Touch ID seam is available, so every shown event says so.)
// What an Enter does around its shown event: the holds are forgotten, then the window is shown
// over the hidden chrome, then presence.
std::vector<std::string> Entered(const std::string& event, const std::string& presence) {
  // Fits an entry made while the chrome is in place. A second enter over a shown canvas has no
  // "chrome hidden" line, and its row spells the steps out.
  return {"forget immersive", event, "show", "chrome hidden", presence};
}
// The page is told before the window hides, and the leave callback comes last.
std::vector<std::string> Closed(const std::string& event, bool leave = true) {
  std::vector<std::string> v = {"forget immersive", event, "hide", "chrome back", "presence 000"};
  if (leave) v.push_back("leave");
  return v;
}
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds the operation words of a row to a fresh rig and expects exactly the listed trace, so an
// extra, missing or reordered call fails. Where an operation should do nothing, the row simply
// lists no line for it, as with "idle" before the first enter.
TEST(Canvas, OperationTable) {
  struct Row {
    std::string name;
    std::vector<std::string> ops;
    std::vector<std::string> want;
    // Runs after the Touch ID fake is installed and before the first operation, so it can replace
    // the seam or change the host.
    std::function<void(ImmersiveRig&)> setup = nullptr;
  };
  // In the row that resigns 200 ms after Enter, the timer is due 300 ms later: +299 leaves the
  // canvas up and +1 closes it. In the next row the first timer comes due at 500 ms, when the
  // second entry is 200 ms old, and is ignored because the entry number has changed from 1 to 2.
  const std::vector<Row> rows = {
      {"voice raises the guard and a key keeps it; guarded counts as not looked at",
       {"enter:voice", "probe", "enter:key", "close", "enter:tray"},
       Cat({Entered(kVoice, "presence 000"),
            {"looking 0 hold 0"},
            {"forget immersive", kKeyG, "show", "presence 000"},
            Closed(kHidden),
            Entered(R"({"state":"shown","entry":"tray","power":"ac","touchid":true})", "presence 110")})},
      {"idle raises the guard and forgets the holds; back keeps the guard; a key lifts it",
       {"idle", "enter:key", "probe", "idle", "back", "lift:rooms", "lift:immersive", "lift:immersive"},
       Cat({Entered(kKey, "presence 110"),
            {"looking 1 hold 1", "forget immersive",
             R"({"state":"shown","entry":"key","guarded":true,"idle":true,"power":"ac","touchid":true})",
             "presence 000", kKeyG, "presence 000", "lift rooms -> false", kKey, "presence 110",
             "lift immersive -> true", "lift immersive -> false"}})},
      {"entering from closed clears idle, entering again keeps it",
       {"enter:key", "idle", "enter:tray"},
       Cat({Entered(kKey, "presence 110"),
            {"forget immersive",
             R"({"state":"shown","entry":"key","guarded":true,"idle":true,"power":"ac","touchid":true})",
             "presence 000", "forget immersive",
             R"({"state":"shown","entry":"tray","guarded":true,"idle":true,"power":"ac","touchid":true})",
             "show", "presence 000"}})},
      {"a Touch ID ok after the canvas closed and was entered again by voice leaves the guard up",
       {"enter:voice", "touch", "probe"},
       Cat({Entered(kVoice, "presence 000"),
            Closed(kHidden),
            Entered(kVoice, "presence 000"),
            {"touch -> not_guarded", "looking 0 hold 0"}}),
       [](ImmersiveRig& r) {
         // Without this the close would make the answer "cancelled", and the generation check
         // under test would not be reached.
         r.touch->obey_cancel = false;  // the prompt's answer was on its way already
         // The close and the new entry take the generation from 1 to 3 during the prompt, so its
         // ok comes too late and the new guard stays.
         r.touch->during = [&r] {
           r.ctl->Close("hidden");
           r.ctl->Enter("voice");
         };
       }},
      {"a Touch ID ok lifts the guard; a second call while the prompt is up is busy",
       {"enter:voice", "touch"},
       Cat({Entered(kVoice, "presence 000"),
            {"touch -> busy", R"({"state":"shown","entry":"voice","power":"ac","touchid":true})",
             "presence 110", "touch -> ok"}}),
       [](ImmersiveRig& r) {
         // The inner call finds the first prompt still up and answers busy without evaluating
         // again, so there is no endless recursion.
         r.touch->during = [&r] { r.trace.Add("touch -> " + r.ctl->UnguardWithTouchID()); };
       }},
      {"closing while the prompt is up cancels it",
       {"enter:voice", "touch"},
       Cat({Entered(kVoice, "presence 000"), Closed(kHidden), {"touch -> cancelled"}}),
       [](ImmersiveRig& r) { r.touch->during = [&r] { r.ctl->Close("hidden"); }; }},
      {"without Touch ID every unguard is unavailable",
       {"enter:voice", "touch"},
       Cat({Entered(R"({"state":"shown","entry":"voice","guarded":true,"power":"ac"})", "presence 000"),
            {"touch -> unavailable"}}),
       [](ImmersiveRig& r) { r.ctl->SetTouchID(std::make_shared<touchid::Real>()); }},
      {"resigning 200 ms after Enter steps aside 300 ms later",
       {"enter:key", "+200", "resign", "+299", "+1"},
       Cat({Entered(kKey, "presence 110"), Closed(kHidden)})},
      {"an earlier entry's grace timer leaves the canvas entered since to its own grace",
       {"enter:key", "+200", "resign", "close", "+100", "enter:tray", "resign", "+200", "probe", "+300"},
       Cat({Entered(kKey, "presence 110"),
            Closed(kHidden),
            Entered(R"({"state":"shown","entry":"tray","power":"ac","touchid":true})", "presence 110"),
            {"looking 1 hold 1"},
            Closed(kHidden)})},
      {"a reactivation within the grace keeps the canvas",
       {"enter:key", "+200", "resign", "+100", "activate", "+400"},
       Entered(kKey, "presence 110")},
      {"resigning long after Enter steps aside at once",
       {"enter:key", "+600", "resign"},
       Cat({Entered(kKey, "presence 110"), Closed(kHidden)})},
      {"locked: closes with locked, refuses to open and says locked",
       {"enter:key", "lock", "enter:key", "resay"},
       Cat({Entered(kKey, "presence 110"), Closed(R"({"state":"locked"})"), {R"({"state":"locked"})"}})},
      {"a display that goes closes the canvas",
       {"enter:key", "gone"},
       Cat({Entered(kKey, "presence 110"), Closed(kHidden)})},
      {"a window shown while closed is hidden again, without the leave callback",
       {"enter:key", "close", "sysshow"},
       Cat({Entered(kKey, "presence 110"),
            Closed(kHidden),
            {"forget immersive", kHidden, "hide", "presence 000"}})},
      {"toggle hides a shown canvas; a system hide, then toggle, enters again",
       {"enter:key", "toggle:key", "enter:key", "syshide", "toggle:tray"},
       Cat({Entered(kKey, "presence 110"),
            Closed(kHidden),
            Entered(kKey, "presence 110"),
            {"forget immersive", kHidden, "chrome back", "presence 000", "leave", "forget immersive",
             R"({"state":"shown","entry":"tray","power":"ac","touchid":true})", "show", "chrome hidden",
             "presence 110"}})},
      {"power while closed is kept for the next shown event; while open it is told at once",
       {"power:battery", "resay", "enter:key", "power:low_power", "power:low_power"},
       Cat({Entered(R"({"state":"shown","entry":"key","power":"battery","touchid":true})", "presence 110"),
            {R"({"state":"shown","entry":"key","power":"low_power","touchid":true})"}})},
      {"no display: nothing opens",
       {"enter:key", "resay"},
       {},
       [](ImmersiveRig& r) { r.host.displays.clear(); }},
      {"a window that reads exposed is never shown",
       {"enter:key"},
       {"forget immersive"},
       [](ImmersiveRig& r) { r.host.protection = Protection::kExposed; }},
  };
  // A new rig for every row keeps windows, timers and guard state from leaking into the next one.
  for (const auto& row : rows) {
    ImmersiveRig rig;
    rig.ctl->SetTouchID(rig.touch);
    if (row.setup) row.setup(rig);
    for (const auto& op : row.ops) rig.Do(op);
    std::ostringstream got;
    for (const auto& l : rig.trace.lines) got << "\n  " << l;
    // The vectors decide the result; the joined text is there to show the actual trace one line at
    // a time when a row fails.
    EXPECT_EQ(rig.trace.lines, row.want) << row.name << ":" << got.str();
  }
}

TEST(Canvas, DisplayChoiceAndTheOneUnprotectedLine) {
  ImmersiveRig rig;
  // Set before the first Enter because the window takes its protection when built. An
  // unprotectable window still opens, unlike an exposed one.
  rig.host.protection = Protection::kUnprotectable;
  // The pointer on the second display's left edge; the right edge belongs to the next one.
  rig.host.pointer = std::make_pair(1024, 10);
  rig.ctl->Enter("tray");
  ASSERT_TRUE(rig.host.w);
  EXPECT_EQ(rig.host.w->placed, (immwin::Rect{1024, 0, 800, 600}));
  rig.ctl->Close("hidden");
  // The last point of the first display, one to the left of the edge tried above.
  rig.host.pointer = std::make_pair(1023, 767);
  rig.ctl->Enter("key");
  EXPECT_EQ(rig.host.w->placed, (immwin::Rect{0, 0, 1024, 768}));
  rig.ctl->Close("hidden");
  // Unknown pointer: the primary one, wherever it is listed.
  rig.host.pointer.reset();
  // The primary display is listed second, so falling back to the first in the list would give the
  // wrong bounds.
  rig.host.displays = {{"3", {-800, 0, 800, 600}, false}, {"4", {0, 0, 640, 480}, true}};
  rig.ctl->Enter("key");
  EXPECT_EQ(rig.host.w->placed, (immwin::Rect{0, 0, 640, 480}));
  int unprotected = 0;
  for (const auto& l : rig.logs) unprotected += l.starts_with("canvas: this display server cannot keep");
  // Three entries on one controller log the notice once, because it remembers having said it.
  EXPECT_EQ(unprotected, 1);
  EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(), "canvas: shown on display 4 (key)"), rig.logs.end());
}

// The canvas window over the fake shell: its options, and a system close that only hides it.
TEST(Canvas, TheShellWindowKeepsItsObjectOnAClose) {
  testing::FakeApp app;
  // The usable screen is second in the list, and the log line checked at the end calls it display
  // 1, its position counted from 0.
  app.SetScreens({{"a", {0, 0, 0, 0}, {}, 1, false}, {"b", {0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true}});
  std::mutex mu;  // window events log from the shell's tasks
  std::vector<std::string> logs;
  ImmHostConfig hc;
  hc.app = &app;
  hc.logf = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(l);
  };
  ImmersiveWin canvas(
      hc, [] { return clock::Time{}; }, nullptr);
  canvas.Enter("tray");
  winkit::Window* w = nullptr;
  app.RunSync([&] { w = app.FindWindow("immersive"); });
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(canvas.IsOpen());
  auto o = ImmersiveOptions({0, 0, 1280, 800});
  EXPECT_EQ(o.url, "/#/immersive");
  // Hidden at first matters to Enter, which reads the protection back before it shows the window.
  EXPECT_TRUE(o.frameless && o.hidden && o.always_on_top && o.content_protection);
  EXPECT_EQ(o.background, (winkit::Colour{7, 11, 24, 255}));
  // The close is cancelled: the same object serves the next Enter.
  EXPECT_FALSE(app.UserClose("immersive"));
  app.Flush();
  EXPECT_FALSE(canvas.IsOpen());
  // The same pointer shows that the window was kept, not destroyed and built again.
  app.RunSync([&] { EXPECT_EQ(app.FindWindow("immersive"), w); });
  canvas.Enter("key");
  EXPECT_TRUE(canvas.IsOpen());
  app.RunSync([&] { EXPECT_EQ(app.FindWindow("immersive"), w); });
  canvas.Close("hidden");
  app.Flush();
  // The shell's screen list stands in without natives: the screen of no size is left out.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "canvas: shown on display 1 (key)"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "canvas: sharing_type=-1 mode=borderless"), logs.end());
}

// The whole app over the fake shell: the test build's switch opens the canvas 4 s after start, the
// page's "Leave" (CloseImmersive) closes it, the material is this desktop's, and a page's screen
// request goes to the screen hold through capture denial's hold.
TEST(Canvas, TheAppOpensItAtStartAndThePageClosesIt) {
  testing::FakeApp app;
  app.SetScreens({{"only", {0, 0, 1280, 800}, {0, 0, 1280, 760}, 1, true}});
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto clk = std::make_shared<clock::ManualClock>();
  std::mutex mu;
  std::vector<std::string> logs;
  ShellDeps d;
  // Locked because lines may be logged from the pool while the test is reading them.
  d.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  d.env = [](const char* name) -> const char* {
    // One variable is set and the rest read as unset, so the environment of the machine running
    // the test has no influence.
    return std::string_view(name) == "QUIVLETS_NODE_IMMERSIVE_AT_START" ? "1" : nullptr;
  };
  d.executor = executor;
  d.clock = clk;
  d.assets = {{"index.html", "placeholder"}};
  Shell shell(d);
  app.RunSync([&] { shell.Build(app); });
  // Matches a complete log line, so a line that merely contains the text does not count.
  auto has = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  };
  // An absence is being tested, so this text has to follow the app's wording exactly to mean
  // anything.
  EXPECT_FALSE(
      has("capture: the screen hold is NOT on (0): screen requests are left to the system picker and the "
          "screen setting"));
  // At 3 s there must be no window yet; the further second reaches the 4 s mark and opens it.
  clk->Advance(std::chrono::seconds(3));
  app.Flush();
  app.RunSync([&] { EXPECT_EQ(app.FindWindow("immersive"), nullptr); });
  clk->Advance(std::chrono::seconds(1));
  app.Flush();
  EXPECT_TRUE(has("canvas: opening at start (test build)"));
  EXPECT_TRUE(has("canvas: shown on display 0 (key)"));
  // Used again after the close, which works because closing the canvas hides the window and keeps
  // the object.
  winkit::Window* w = nullptr;
  app.RunSync([&] { w = app.FindWindow("immersive"); });
  ASSERT_NE(w, nullptr);
  bool visible = false;
  app.RunSync([&] { visible = w->Visible(); });
  EXPECT_TRUE(visible);
  const winkit::BoundService bridge = shell.TheBridge().Service();
  // The material's JSON text, handed to the page as one text.
  EXPECT_EQ(bridge.call("Material", "[]", "immersive").value(),
            R"("{\"glass\":\"\",\"kind\":\"none\",\"reduce_transparency\":false}")");
  // The canvas was entered by key and is not guarded, yet the answer is unavailable, since the
  // seam is checked before the guard.
  EXPECT_EQ(bridge.call("UnguardWithTouchID", "[]", "immersive").value(), R"("unavailable")");
  ASSERT_TRUE(bridge.call("CloseImmersive", "[]", "immersive"));
  EXPECT_TRUE(has("canvas: closed (hidden)"));
  app.RunSync([&] { visible = w->Visible(); });
  EXPECT_FALSE(visible);
  // No page may share a screen here (no call is armed, nothing offered).
  EXPECT_FALSE(app.ScreenRequest(w));
  EXPECT_TRUE(has("capture: a screen request from a window that may never share a screen was refused"));
  // The log callback holds references to mu and logs, so the shell is finished and the pool
  // drained before those locals go out of scope.
  app.StopServices();
  shell.Finish();
  executor->Drain();
}

}  // namespace
}  // namespace quiv::app
