// The Bridge's bound methods over recording callbacks: every method from every window, the answers
// without the callbacks, the argument checks, the face lines (the gate and the group verbs), the
// group keys' door, Bless targets, voice-note ownership and the folder grant.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/app/bridge.h"
#include "internal/app/callwin.h"
#include "internal/app/wiring.h"
#include "internal/clock/manual.h"
#include "internal/keybinder/keybinder.h"
#include "internal/material/material.h"
#include "internal/panelframe/panelframe.h"
#include "internal/shellcopy/shellcopy.h"
#include "internal/updater/updater.h"
#include "internal/voicecap/voicecap.h"
#include "pkg/nodeapi/catalogue.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The Rig's gate and the gate in FolderGrantTest both derive their witness key from this text, so
// no token file is needed. Only the grant case that must find no key reads from a path instead.
constexpr std::string_view kToken = "token-of-the-daemon";
// The one id that Rig's group_is calls a group; any other id counts as a one-to-one call. The
// comparison there is exact, yet the Send table also refuses " GROUP-1 ", so spaces and letter
// case in a page's line must not get a group id past the test.
constexpr const char* kGroup = "group-1";

// A daemon link that records what it is given and answers from two settable fields. Rig,
// SessionTerminalTest and FolderGrantTest share it, so one place decides what a refused daemon
// call looks like.
class ScriptLink final : public FaceLink {
 public:
  // Succeeds whatever the line is, so an error seen from a Send in these tests was made by the
  // Bridge or its gate before the line got here.
  base::Status Send(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    sent.emplace_back(line);
    return {};
  }
  void Start() override {}
  void Close() override {}
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    // The call is recorded before the outcome is chosen, so refused calls are counted too;
    // FolderGrantTest relies on that when it expects four calls after two grants and two refusals.
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::string(method) + " " + std::string(params));
    if (answer) return *answer;
    return base::Fail(error);
  }
  // Guards sent and calls. The tests set answer and error without it, so change those two only
  // while no call is running.
  std::mutex mu;
  Strings sent, calls;
  // While this holds a value the call succeeds with it; after reset() the call fails with `error`
  // instead. The default "{}" is what the GroupCallKeys row of the big table gets back.
  std::optional<std::string> answer = "{}";
  base::Error error{"nodelink: x"};
};

// A Bridge with a real gate and press book, a scripted link and recording callbacks. The callbacks
// capture `this` and the Bridge holds plain pointers to the members, so a Rig has to stay where it
// was built.
class Rig {
 public:
  // Sets the link and the canvas rule but none of the parts. WithoutCallbacks depends on this: a
  // Rig on which Full() was not called is a Bridge whose start-up handed over nothing.
  Rig() : bridge([this](std::string_view l) { logs.emplace_back(l); }) {
    handsgate::Gate::Config gc;
    gc.book = &book;
    gc.key = [] { return nodewitness::Key(kToken); };
    // A wait that returns at once, so whatever the gate sleeps for through this hook costs the
    // tests no time.
    gc.sleep = [](std::chrono::milliseconds) {};
    gate.emplace(std::move(gc));
    bridge.SetLink(&link);
    // The rule asks hold_open each time it is consulted, not once here, so a test can close the
    // canvas's gestures after a target was armed by storing false.
    book.SetRule("immersive", CanvasHoldRule([this] { return hold_open.load(); }));
  }
  // Adds one entry for the next Ask to print. It takes mu, so it must not be called by a thread
  // that already holds it.
  void Rec(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::move(s));
  }
  // Every callback present, each recording its call.
  void Full() {
    // A reference into the Bridge, so each assignment takes effect at once and a test can replace
    // a single callback after Full(). call_rpc is deliberately left unset here, which sends the
    // group key call to the scripted link, where it is recorded.
    BridgeParts& p = bridge.Parts();
    p.hide = [this] { Rec("hide"); };
    p.attach = [this] { Rec("attach"); };
    p.panel_place = [this](const std::string& s) { Rec("place:" + s); };
    p.set_unread = [this](bool b) { Rec("unread:" + std::to_string(b)); };
    p.set_working = [this](bool b) { Rec("working:" + std::to_string(b)); };
    p.panel_pin = [this](bool b) { Rec("pin:" + std::to_string(b)); };
    p.panel_snap = [this] { Rec("snap"); };
    // Callbacks that only answer, such as this one, material and unguard, record nothing. Their
    // rows in the table therefore show the bare answer without " <- ".
    p.panel_state = [] { return std::string(R"({"pinned":true,"detached":false})"); };
    p.material = [] { return std::string(R"({"glass":"g","kind":"k","reduce_transparency":true})"); };
    p.open_mic = [this]() -> base::Status {
      Rec("mic-pane");
      return {};
    };
    p.open_notify = [this]() -> base::Status {
      Rec("notify-pane");
      return {};
    };
    p.open_settings = [this] { Rec("settings"); };
    p.open_rooms = [this](const std::string& r) { Rec("rooms:" + r); };
    p.hide_rooms = [this] { Rec("hide-rooms"); };
    p.close_immersive = [this] { Rec("close-imm"); };
    p.unguard = [] { return std::string("unguarded"); };
    p.hold_open = [this] { return hold_open.load(); };
    p.canvas_shown = [this] { return canvas_shown.load(); };
    p.call_held = [this] { return call_held.load(); };
    p.canvas_opened = [this] { Rec("canvas-opened"); };
    p.open_call = [this] { Rec("open-call"); };
    p.hide_call = [this] { Rec("hide-call"); };
    p.mini_call = [this](bool b) { Rec("mini:" + std::to_string(b)); };
    p.clear_notices = [this](const std::string& k) {
      Rec("clear:" + k);
      // Any count but 0 would do: windows that may not clear notices are answered 0, so 3 proves
      // that the callback's own count came back.
      return 3;
    };
    p.arm_call = [this](const std::string& k, const std::string& c, const std::string& m) -> base::Status {
      Rec("arm:" + k + "/" + c + "/" + m);
      return {};
    };
    p.arm_camera = [this](const std::string& c, bool on) -> base::Status {
      Rec("cam:" + c + "/" + std::to_string(on));
      return {};
    };
    p.disarm_call = [this](const std::string& r) { Rec("disarm:" + r); };
    p.call_asked = [] { return true; };
    p.can_place = [this]() -> base::Status {
      // The sentence reaches the page unchanged, and StartCall has to ask this before it opens the
      // window: with calls_run false the expected text has no "open-call" after it.
      if (!calls_run.load()) return base::Fail("bridge: Calls need GStreamer's WebRTC parts");
      return {};
    };
    p.call_ready = [this] { return call_ready.load(); };
    p.call_mute = [this](const std::string& c, bool on) -> base::Status {
      Rec("mute:" + c + "/" + std::to_string(on));
      // One id is refused after being recorded, so a test can see both that the driver was asked
      // and that its own error text passes through.
      if (c == "gone") return base::Fail("callrtc: no media for that call");
      return {};
    };
    // The age of a kept call start is read from this clock, so it moves only when a test calls
    // Advance and the 30 s limit can be met to the second.
    p.clock = clk;
    // Two separate questions: group_is says the id belongs to a group call, group_holds says that
    // call is also armed now. Clearing `holds` gives an id that is a group's but whose keys are
    // still refused.
    p.group_is = [](const std::string& id) { return id == kGroup; };
    p.group_holds = [this](const std::string& id) { return id == kGroup && holds.load(); };
    // 0 is the one value that lets keys through; the keys test uses both 1 and -1 to show that any
    // other sign refuses.
    p.call_inspect = [this] { return inspect.load(); };
    p.voice = &voice;
    p.notify_perm = [] { return std::string("granted"); };
    p.notify_ask = [this] {
      Rec("ask");
      return std::string("denied");
    };
    p.login = &login;
    p.update = &update;
    // Points into the optional, so the gate must not be emplaced again once Full() has run.
    p.gate = &*gate;
    p.book = &book;
    // Recorded as "emit ...", while reply_to records "to <window> ...". The different words let a
    // row tell an event for every page from a reply meant for one.
    p.emit = [this](std::string_view e, std::string_view t) {
      Rec("emit " + std::string(e) + " " + std::string(t));
    };
    p.reply_to = [this](std::string_view w, std::string_view e, std::string_view t) {
      Rec("to " + std::string(w) + " " + std::string(e) + " " + std::string(t));
    };
    p.grant = [this](const std::string& m, bool s, bool r) {
      Rec("grant:" + m + "/" + std::to_string(s) + "/" + std::to_string(r));
      return std::string("granted");
    };
    p.session_terminal = [this](const std::string& sid) {
      Rec("terminal:" + sid);
      return std::string("ok");
    };
  }
  // The answer as one text: the result or "!" and the error, then the calls it made.
  std::string Ask(std::string_view method, std::string_view args, std::string_view window) {
    // Dispatch runs before either lock is taken, because the callbacks it reaches record through
    // Rec, which locks mu itself; with mu held here the first callback would deadlock.
    auto r = bridge.Dispatch(method, args, window);
    std::string out = r ? *r : "!" + r.error().Text();
    std::lock_guard<std::mutex> l(mu);
    // The first recorded call follows " <- " and later ones a comma, so two calls read "null <-
    // attach,resay". Lines and daemon calls come after them under "sent:" and "rpc:", grouped by
    // kind, so the text shows order within a kind but not between kinds.
    for (size_t i = 0; i < seen.size(); ++i) out += (i == 0 ? " <- " : ",") + seen[i];
    std::lock_guard<std::mutex> l2(link.mu);
    for (const auto& s : link.sent) out += " sent:" + s;
    for (const auto& s : link.calls) out += " rpc:" + s;
    // Emptying the records makes each answer stand alone. It also means that calls made between
    // two Asks, such as a direct CallPageReady() or NoteWindowHid(), appear in the text of the
    // next Ask, and several tests read them that way.
    seen.clear();
    link.sent.clear();
    link.calls.clear();
    return out;
  }

  // A microphone whose two outcomes a test can set: start_refusal is the word NoteStart answers,
  // with "" for a note that began, and stopped is what NoteStop returns.
  class Voice final : public BridgeVoice {
   public:
    explicit Voice(Rig* r) : r_(r) {}
    std::string NoteStart() override {
      r_->Rec("note-start");
      return start_refusal;
    }
    Stopped NoteStop() override {
      r_->Rec("note-stop");
      return stopped;
    }
    void NoteCancel() override { r_->Rec("note-cancel"); }
    // The level callback is dropped, so no mic level is reported in these tests. The empty answer
    // stands for success, which MicTestStart turns into "ok".
    std::string Test(std::function<void(double, bool)>) override {
      r_->Rec("mic-test");
      return "";
    }
    void TestStop() override { r_->Rec("mic-test-stop"); }
    // The devices member is null on purpose: the MicInfo row expects "devices":[] on the page, so
    // the Bridge must turn a missing list into an empty one.
    std::string InfoJSON() override { return R"({"devices":null,"open":false})"; }
    std::string start_refusal;
    // The three bytes "abc" are what the page should get as base64, "YWJj", together with the type
    // and the 1200 ms. The last member false means the recording did not fail.
    Stopped stopped{"audio/mp4", "abc", 1200, "", false};

   private:
    Rig* r_;
  };
  class Login final : public BridgeLogin {
   public:
    explicit Login(Rig* r) : r_(r) {}
    std::string Set(bool on) override {
      r_->Rec("login:" + std::to_string(on));
      return on ? "on" : "off";
    }
    std::string State() override { return "on"; }

   private:
    Rig* r_;
  };
  class Update final : public BridgeUpdate {
   public:
    explicit Update(Rig* r) : r_(r) {}
    base::Status Check() override {
      r_->Rec("check");
      return {};
    }
    base::Status Install(const base::Context&) override {
      r_->Rec("install");
      // Fails by design, so the UpdateInstall row shows that the host's reason reaches the page
      // word for word.
      return base::Fail("update_busy:recording");
    }
    // Recorded because Attach has a second duty: its row expects the attach callback first and
    // then this, so that a page that has just attached hears the update state again.
    void Resay() override { r_->Rec("resay"); }
    base::Status SetAuto(bool on) override {
      r_->Rec("auto:" + std::to_string(on));
      return {};
    }

   private:
    Rig* r_;
  };

  // Guards `seen` alone. Where Ask also needs the link's mutex, it takes this one first.
  std::mutex mu;
  Strings seen, logs;
  // The defaults describe the open path: the canvas accepts gestures but is not shown, no call is
  // held, and the group is armed. A test changes just the flag it is about.
  std::atomic<bool> hold_open{true}, canvas_shown{false}, call_held{false}, holds{true};
  std::atomic<bool> calls_run{true}, call_ready{false};
  // Shared because BridgeParts::clock is a shared_ptr; the Bridge and the test move the same
  // clock.
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::atomic<int> inspect{0};
  ScriptLink link;
  handsgate::Book book;
  std::optional<handsgate::Gate> gate;
  // The three fakes get a pointer to a Rig that is still being built. They only store it here and
  // use it later, when a bound method calls them.
  Voice voice{this};
  Login login{this};
  Update update{this};
  // Declared last so that it is built after, and destroyed before, the link, book, gate and fakes
  // that it points to. Moving it up would leave it with dangling pointers during teardown.
  Bridge bridge;
};

// A target that the panel may arm, used as the base that other tests alter one member at a time.
// It covers x 16 to 316 and y 72 to 120, so the press at (20, 80) in the witness test lands inside
// it.
const std::string kPanelTarget =
    R"({"window":"panel","method":"hands.resume","subject":"resume","x":16,"y":72,"w":300,"h":48,"shortcut":true})";

TEST(BridgeTable, EveryMethodFromEveryWindow) {
  // Send takes one string that is itself JSON text, hence the two layers of quoting: an argument
  // array around an escaped line.
  const std::string in_call = R"(["{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status.get\"}"])";
  // The members come out in a different order from the one they went in, because the gate encodes
  // the line anew and does not forward the page's own text.
  const std::string sent = R"(null sent:{"id":1,"jsonrpc":"2.0","method":"status.get"})";
  const std::string not_this = "!bridge: not this window";
  const std::string unplaced = "!bridge: not a place a Bless can be given";
  struct Row {
    std::string method, args;
    // One expected answer per calling window, in the order of the `windows` array below the table;
    // the two must be changed together.
    std::array<std::string, 5> want;  // panel, rooms, call, immersive, no window
  };
  auto all = [](const std::string& s) { return std::array<std::string, 5>{s, s, s, s, s}; };
  // The outer quotes are there because the daemon's "{}" is returned as a JSON string, not as an
  // object. The rpc part shows that the keys were asked of the daemon exactly once.
  const std::string keys = R"("{}" rpc:call.group.keys {"call_id":"group-1","join":true})";
  const std::string no_keys = "!bridge: only the call window gets a group call's keys";
  const std::string frame = R"("{\"pinned\":true,\"detached\":false}")";
  const std::string material = R"("{\"glass\":\"g\",\"kind\":\"k\",\"reduce_transparency\":true}")";
  const std::string only_canvas = "!bridge: only the canvas closes the canvas";
  const std::string media_only = "!bridge: only the call window opens the camera and microphone";
  const std::string camera_only = "!bridge: only the call window opens the camera";
  const std::string only_call_mutes = "!bridge: only the call window mutes a call";
  const std::string no_mic = R"("mic_unavailable")";
  const std::string no_note = R"("{\"fault\":\"mic_unavailable\"}")";
  const std::string note = R"("{\"data\":\"YWJj\",\"mime\":\"audio/mp4\",\"ms\":1200}" <- note-stop)";
  // Three kinds of refusal appear here. "!" starts an error the page sees, a word such as
  // "wrong_window" is a normal result, and a bare "null" without " <- " means that the call
  // succeeded but nothing was done, as for SetCallWindowMini from any window but the call's.
  const std::vector<Row> rows = {
      {"Send", in_call, all(sent)},
      {"GroupCallKeys", R"(["group-1",true])", {no_keys, no_keys, keys, no_keys, no_keys}},
      {"GroupCallsReady", "[]", {"false", "false", "true", "false", "false"}},
      {"ArmBless", json::array({kPanelTarget}).dump(), {"null", unplaced, unplaced, unplaced, "null"}},
      {"DisarmBless", R"(["panel","hands.resume","resume"])", all("null")},
      {"BlessMode",
       "[]",
       {R"("hold+shortcut")", R"("hold+shortcut")", R"("none")", R"("hold")", R"("hold+shortcut")"}},
      {"GrantFolder",
       R"(["read",true,false])",
       {R"("granted" <- grant:read/1/0)", R"("granted" <- grant:read/1/0)", R"("refused:wrong_window")",
        R"("refused:wrong_window")", R"("granted" <- grant:read/1/0)"}},
      {"HidePanel", "[]", all("null <- hide")},
      {"PanelPin", "[true]", all("null <- pin:1")},
      {"PanelSnap", "[]", all("null <- snap")},
      {"PanelFrame", "[]", all(frame)},
      {"Material", "[]", all(material)},
      {"OpenRooms", R"(["companion"])", all("null <- rooms:companion")},
      {"HideRooms", "[]", all("null <- hide-rooms")},
      {"CloseImmersive",
       "[]",
       {only_canvas, only_canvas, only_canvas, "null <- close-imm", "null <- close-imm"}},
      {"UnguardWithTouchID",
       "[]",
       {R"("not_guarded")", R"("not_guarded")", R"("not_guarded")", R"("unguarded")", R"("unguarded")"}},
      {"OpenCallWindow",
       "[]",
       {"null <- open-call", "null <- open-call", "null <- open-call", "null <- canvas-opened,open-call",
        "null <- open-call"}},
      {"HideCallWindow", "[]", all("null <- hide-call")},
      {"SetCallWindowMini", "[true]", {"null", "null", "null <- mini:1", "null", "null"}},
      {"ClearNotices", R"(["hands"])", {"3 <- clear:hands", "3 <- clear:hands", "0", "0", "0"}},
      {"ArmCallMedia",
       R"(["placed","c-1","audio"])",
       {media_only, media_only, "null <- arm:placed/c-1/audio", media_only, media_only}},
      {"SetCallCamera",
       R"(["c-1",true])",
       {camera_only, camera_only, "null <- cam:c-1/1", camera_only, camera_only}},
      {"DisarmCallMedia", R"(["paused"])", {"null", "null", "null <- disarm:paused", "null", "null"}},
      {"CallMediaAsked", "[]", all("true")},
      {"VoiceNoteStart",
       "[]",
       {R"("ok" <- note-start)", R"("ok" <- note-start)", no_mic, no_mic, R"("ok" <- note-start)"}},
      {"VoiceNoteStop", "[]", {note, note, no_note, no_note, note}},
      {"VoiceNoteCancel",
       "[]",
       {"null <- note-cancel", "null <- note-cancel", "null", "null", "null <- note-cancel"}},
      {"PanelPlace",
       R"(["wiki"])",
       {"null <- place:wiki", not_this, not_this, not_this, "null <- place:wiki"}},
      {"SetUnread", "[true]", {"null <- unread:1", not_this, not_this, not_this, "null <- unread:1"}},
      {"SetWorking", "[false]", {"null <- working:0", not_this, not_this, not_this, "null <- working:0"}},
      {"MicInfo", "[]", all(R"("{\"devices\":[],\"open\":false}")")},
      {"MicTestStart", "[]", {R"("ok" <- mic-test)", no_mic, no_mic, no_mic, R"("ok" <- mic-test)"}},
      {"MicTestStop", "[]", {"null <- mic-test-stop", "null", "null", "null", "null <- mic-test-stop"}},
      {"OpenNotifySettings", "[]", all("null <- notify-pane")},
      {"OpenSettings", "[]", {not_this, "null <- settings", not_this, not_this, "null <- settings"}},
      {"OpenMicSettings", "[]", all("null <- mic-pane")},
      {"NotifyPermission", "[]", all(R"("granted")")},
      {"RequestNotifyPermission", "[]", all(R"("denied" <- ask)")},
      {"LoginState", "[]", all(R"("on")")},
      {"SetLoginItem", "[false]", all(R"("off" <- login:0)")},
      {"Attach", "[]", all("null <- attach,resay")},
      {"UpdateCheck", "[]", {"null <- check", not_this, not_this, not_this, not_this}},
      {"UpdateInstall", "[]", {"!update_busy:recording <- install", not_this, not_this, not_this, not_this}},
      {"UpdateAuto", "[true]", {"null <- auto:1", not_this, not_this, not_this, not_this}},
      {"StartCall",
       R"(["42","audio","Ada"])",
       {"null <- open-call", "null <- open-call", not_this, not_this, "null <- open-call"}},
      {"SetCallMute",
       R"(["c-1",true])",
       {only_call_mutes, only_call_mutes, "null <- mute:c-1/1", only_call_mutes, only_call_mutes}},
      {"OpenSessionTerminal",
       R"(["s-1"])",
       {R"("ok" <- terminal:s-1)", R"("ok" <- terminal:s-1)", R"("wrong_window")", R"("wrong_window")",
        R"("ok" <- terminal:s-1)"}},
  };
  // The empty name is a call that carries no window. It passes many of the window tests, but not
  // those for the update methods or the call window's own, so it needs its own column.
  const std::array<std::string, 5> windows = {"panel", "rooms", "call", "immersive", ""};
  std::set<std::string_view> covered;
  for (const auto& row : rows) {
    // The set holds views into the row's strings. That works because `rows` is const and outlives
    // the set.
    covered.insert(row.method);
    for (size_t i = 0; i < windows.size(); ++i) {
      Rig rig;  // every cell from a fresh bridge, so no state leaks between them
      rig.Full();
      EXPECT_EQ(rig.Ask(row.method, row.args, windows[i]), row.want[i])
          << row.method << " from \"" << windows[i] << "\"";
    }
  }
  // The three checks together make the table and the definition equal: 47 different names here, 47
  // bound methods, and each of those in the set. A method added to the definition fails here until
  // it has a row.
  EXPECT_EQ(covered.size(), 47u);
  EXPECT_EQ(BridgeMethods().size(), 47u);
  for (auto m : BridgeMethods()) EXPECT_TRUE(covered.contains(m)) << m;
}

// What each method answers when its callback is absent. Actions the user would miss fail with a
// sentence, questions get a neutral value such as "none" or false, and HidePanel and Attach simply
// succeed.
TEST(BridgeTable, WithoutCallbacks) {
  struct Row {
    std::string method, args, window, want;
  };
  // The link is present in these rows, so the Send row shows that a missing gate alone stops a
  // face line: nothing is passed on unread.
  const std::vector<Row> rows = {
      {"Send", R"(["{\"id\":1,\"method\":\"status.get\"}"])", "panel",
       "!bridge: no gate, so no face line is sent"},
      {"GroupCallKeys", R"(["g",false])", "call", "!bridge: no group call is armed for that id"},
      {"GroupCallsReady", "[]", "call", "false"},
      {"ArmBless", json::array({kPanelTarget}).dump(), "panel", "!bridge: no native gestures here"},
      {"BlessMode", "[]", "panel", R"("none")"},
      {"BlessMode", "[]", "immersive", R"("none")"},
      {"GrantFolder", R"(["read",false,false])", "panel", R"("refused:not_available_yet")"},
      {"PanelFrame", "[]", "panel", R"("{\"pinned\":false,\"detached\":false}")"},
      {"Material", "[]", "panel", R"("{\"glass\":\"\",\"kind\":\"none\",\"reduce_transparency\":false}")"},
      {"OpenRooms", R"([""])", "panel", "!bridge: no rooms window"},
      {"CloseImmersive", "[]", "immersive", "!bridge: no canvas in this build"},
      {"UnguardWithTouchID", "[]", "immersive", R"("unavailable")"},
      {"OpenCallWindow", "[]", "panel", "!bridge: no call window"},
      {"ClearNotices", R"(["x"])", "panel", "0"},
      {"ArmCallMedia", R"(["a","b","c"])", "call", "!bridge: no call media gate"},
      {"SetCallCamera", R"(["b",false])", "call", "!bridge: no call media gate"},
      {"CallMediaAsked", "[]", "call", "false"},
      {"StartCall", R"(["1","audio",""])", "panel", "!bridge: no call window"},
      {"SetCallMute", R"(["c",false])", "call", "!bridge: no call media"},
      {"VoiceNoteStart", "[]", "panel", R"("mic_unavailable")"},
      {"VoiceNoteStop", "[]", "panel", R"("{\"fault\":\"mic_unavailable\"}")"},
      {"MicInfo", "[]", "panel", R"("{\"devices\":[]}")"},
      {"MicTestStart", "[]", "panel", R"("mic_unavailable")"},
      {"OpenNotifySettings", "[]", "panel", "!bridge: no settings page to open"},
      {"OpenSettings", "[]", "rooms", "!bridge: no settings sheet to open"},
      {"OpenMicSettings", "[]", "panel", "!bridge: no settings opener"},
      {"NotifyPermission", "[]", "panel", R"("undetermined")"},
      {"RequestNotifyPermission", "[]", "panel", R"("undetermined")"},
      {"LoginState", "[]", "panel", R"("unsupported")"},
      {"SetLoginItem", "[true]", "panel", R"("unsupported")"},
      {"UpdateCheck", "[]", "panel", "!update_off"},
      {"UpdateInstall", "[]", "panel", "!update_off"},
      {"UpdateAuto", "[false]", "panel", "!update_off"},
      {"HidePanel", "[]", "panel", "null"},
      {"Attach", "[]", "panel", "null"},
      {"OpenSessionTerminal", R"(["s-1"])", "rooms", R"("not_available_yet")"},
  };
  for (const auto& row : rows) {
    // No Full() here; the Bridge keeps its empty parts.
    Rig rig;
    EXPECT_EQ(rig.Ask(row.method, row.args, row.window), row.want) << row.method;
  }
  // Without a link, a face line is not sent.
  Rig rig;
  // The reverse case: every callback and the gate are present and only the link is gone, so the
  // answer is the link's own error and not the gate's.
  rig.Full();
  rig.bridge.SetLink(nullptr);
  EXPECT_EQ(rig.Ask("Send", R"(["{}"])", "panel"), "!nodelink: the daemon is not reachable");
}

TEST(BridgeTable, ArgumentsAndIdsAreCheckedFirst) {
  struct Row {
    std::string method, args, want;
  };
  // In the refused rows no callback appears after the error, which proves that the check came
  // first. The room id limit is met on both sides: "a" and 31 more letters make 32 and pass, one
  // more is refused, and an empty id is allowed through.
  const std::vector<Row> rows = {
      {"Send", "[]", "!winkit: bad arguments for Send"},
      {"Send", "[1]", "!winkit: bad arguments for Send"},
      {"Send", R"(["a","b"])", "!winkit: bad arguments for Send"},
      {"GroupCallKeys", R"(["g","true"])", "!winkit: bad arguments for GroupCallKeys"},
      {"GrantFolder", R"(["read",true])", "!winkit: bad arguments for GrantFolder"},
      {"PanelPin", "[1]", "!winkit: bad arguments for PanelPin"},
      {"HidePanel", "[null]", "!winkit: bad arguments for HidePanel"},
      {"HidePanel", "{}", "!winkit: bad arguments for HidePanel"},
      {"HidePanel", "not json", "!winkit: bad arguments for HidePanel"},
      {"Nope", "[]", "!winkit: no such method main.Bridge.Nope"},
      // Room ids, places and modes are checked before any callback runs.
      {"OpenRooms", R"(["Companion"])", "!bridge: not a room id"},
      {"OpenRooms", R"(["1abc"])", "!bridge: not a room id"},
      {"OpenRooms", json::array({"a" + std::string(32, 'b')}).dump(), "!bridge: not a room id"},
      {"OpenRooms", json::array({"a" + std::string(31, 'b')}).dump(),
       "null <- rooms:a" + std::string(31, 'b')},
      {"OpenRooms", R"([""])", "null <- rooms:"},
      {"PanelPlace", R"(["w"])", "!bridge: not a place"},
      {"PanelPlace", R"(["Wiki"])", "!bridge: not a place"},
      {"PanelPlace", R"(["companion"])", "null <- place:companion"},
      {"GrantFolder", R"(["write",false,false])", R"("refused:invalid_params")"},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask(row.method, row.args, "panel"), row.want) << row.method << " " << row.args;
  }
}

// The generated dispatch refuses with the app's own words: arguments of a wrong kind or count for
// every bound method, a method the bridge does not have, a window the method does not list (a name
// no window has among them); arguments the quick reading leaves to the full one read the same.
TEST(BridgeDispatch, WrongKindsUnknownMethodsAndWindows) {
  // Each bound method gets six bad argument lists: five arguments where no method takes more than
  // three, an object, two nulls, a nested list, cut-off text and an object in place of the list.
  // All come from the panel, so methods closed to the panel show that the arguments are tested
  // before the window.
  for (std::string_view m : BridgeMethods()) {
    Rig rig;
    rig.Full();
    const std::string name(m);
    for (const char* args : {R"([1,2,3,4,5])", R"([{"a":1}])", R"([null,null])", "[[]]", "[", "{}"})
      EXPECT_EQ(rig.Ask(name, args, "panel"), "!winkit: bad arguments for " + name) << name << " " << args;
  }
  struct Row {
    std::string method, args, window, want;
  };
  // Method and window names are compared exactly: "panelpin", "PanelPinned" and the window "Call"
  // match nothing. A window that is not listed gets whatever refusal the definition gives that
  // method, which may be an error, a word, 0, false or null.
  const std::vector<Row> rows = {
      {"PanelPin", R"(["true"])", "panel", "!winkit: bad arguments for PanelPin"},
      {"SetCallMute", R"(["c-1","true"])", "call", "!winkit: bad arguments for SetCallMute"},
      {"GrantFolder", R"([true,false,false])", "panel", "!winkit: bad arguments for GrantFolder"},
      {"DisarmBless", R"(["panel","hands.resume"])", "panel", "!winkit: bad arguments for DisarmBless"},
      {"panelpin", "[true]", "panel", "!winkit: no such method main.Bridge.panelpin"},
      {"PanelPinned", "[true]", "panel", "!winkit: no such method main.Bridge.PanelPinned"},
      {"", "[]", "panel", "!winkit: no such method main.Bridge."},
      {"SetUnread", "[true]", "side", "!bridge: not this window"},
      {"UpdateAuto", "[true]", "rooms", "!bridge: not this window"},
      {"UpdateAuto", "[true]", "", "!bridge: not this window"},
      {"GroupCallKeys", R"(["group-1",false])", "Call",
       "!bridge: only the call window gets a group call's keys"},
      {"ClearNotices", R"(["hands"])", "call", "0"},
      {"GroupCallsReady", "[]", "panel", "false"},
      {"SetCallWindowMini", "[false]", "panel", "null"},
      {"VoiceNoteStop", "[]", "call", R"("{\"fault\":\"mic_unavailable\"}")"},
      {"OpenSessionTerminal", R"(["s-1"])", "immersive", R"("wrong_window")"},
      // Escapes, bytes past ASCII and spacing: the full reading decides, with the same answers.
      {"PanelPlace", R"(["w\u0069ki"])", "panel", "null <- place:wiki"},
      {"OpenRooms", " [ \"companion\" ] ", "panel", "null <- rooms:companion"},
      {"OpenRooms", R"(["caf\u00e9"])", "panel", "!bridge: not a room id"},
      {"PanelPin", "[ true ]", "panel", "null <- pin:1"},
      {"PanelPin", "[true,]", "panel", "!winkit: bad arguments for PanelPin"},
      {"PanelPin", "[true] x", "panel", "!winkit: bad arguments for PanelPin"},
      {"DisarmCallMedia", "[\"a\\\"b\"]", "call", "null <- disarm:a\"b"},
      {"ArmCallMedia", "[\"placed\",\"c\xc3\xa9\",\"audio\"]", "call", "null <- arm:placed/c\xc3\xa9/audio"},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask(row.method, row.args, row.window), row.want)
        << row.method << " " << row.args << " from \"" << row.window << "\"";
  }
}

// The records' encoders write the members the definition gives, in its order, optional ones only when
// set; the answers built from them are today's texts.
TEST(BridgeDispatch, RecordEncoders) {
  // Both members are written although they are false, because the page counts on them. Optional
  // members behave differently: the empty MicInfo on the next line writes only its device list.
  EXPECT_EQ(bound::EncodeJson(bound::PanelFrame{}), R"({"pinned":false,"detached":false})");
  EXPECT_EQ(bound::EncodeJson(bound::MicInfo{}), R"({"devices":[]})");
  bound::MicInfo mic;
  mic.devices = {{"u-1", "Desk \"mic\""}};
  // The C++ member has a trailing underscore because `default` is a keyword; on the wire it is
  // plain "default", as the expected text shows.
  mic.default_ = bound::MicDevice{"u-1", "Desk"};
  mic.open = true;
  EXPECT_EQ(
      bound::EncodeJson(mic),
      R"({"devices":[{"uid":"u-1","name":"Desk \"mic\""}],"default":{"uid":"u-1","name":"Desk"},"open":true})");
  // The type is left unset and must be missing from the output altogether, not written as an empty
  // string.
  bound::VoiceNote note;
  note.data = "YWJj";
  note.ms = 1200;
  EXPECT_EQ(bound::EncodeJson(note), R"({"data":"YWJj","ms":1200})");
  bound::MicLevel level{0.5, true};
  EXPECT_EQ(bound::EncodeJson(level), R"({"level":0.5,"done":true})");
  EXPECT_EQ(bound::EncodeJson(bound::CallStart{"video", "Ada", "42"}),
            R"({"media":"video","name":"Ada","peer_id":"42"})");
  // The same count is expected of ShellEventNames() in the PageEventGuard test at the end, so a
  // new event changes both numbers.
  EXPECT_EQ(bound::EventNames().size(), 22u);
  EXPECT_EQ(bound::event::kPanelFrame, "node:panel-frame");
  EXPECT_EQ(bound::event::kRx, "node:rx");
}

// The payloads other packages write for the pages are the records the definition gives: a member
// renamed, dropped or of another kind on either side fails here, naming it.
TEST(BridgeDispatch, OtherWritersFitTheDefinition) {
  // The values are chosen to fill the optional members as well, since a member that is left out of
  // the text could not be compared with the definition.
  panelframe::State frame;
  frame.pinned = true;
  voicecap::Info mic;
  mic.devices = {{"u-1", "Desk"}, {"u-2", "Headset"}};
  mic.default_device = voicecap::Device{"u-1", "Desk"};
  mic.chosen = "u-2";
  mic.fell_back = true;
  mic.fell_back_why = "gone";
  // Two samples, because one cannot show everything: the first leaves the three reason texts
  // empty, the second fills each of them with a different word.
  keybinder::Status keys{"ok", "unsupported", true, "", "", ""};
  keybinder::Status all_keys{"ok", "ok", false, "failed", "invalid", "same_as_summon"};
  struct Row {
    std::string what;
    base::Status fits;
  };
  // Each row runs its check while the list is built and stores only the outcome; the loop below
  // then reports the rows that failed, with the error that names the member.
  const std::vector<Row> rows = {
      {"panel frame", bound::Fits<bound::PanelFrame>(frame.FaceJSON())},
      {"material", bound::Fits<bound::Material>(material::Attrs{"g", "k", true}.JSON())},
      {"microphone, none", bound::Fits<bound::MicInfo>(voicecap::Info{}.JSON())},
      {"microphone", bound::Fits<bound::MicInfo>(mic.JSON())},
      {"keys", bound::Fits<bound::KeysStatus>(keys.JSON())},
      {"every key", bound::Fits<bound::KeysStatus>(all_keys.JSON())},
      {"updated", bound::Fits<bound::UpdatedNote>(updater::UpdatedJSON("1.2.3", "Faster."))},
      {"the app's own voice note", bound::Fits<bound::VoiceNote>(bound::EncodeJson(bound::VoiceNote{}))},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.fits) << row.what << ": " << row.fits.error().Text();
  // And what does not fit is named.
  struct Bad {
    std::string json, error;
  };
  // One fault per row: a member missing, one too many, one of the wrong type, a list in place of
  // the object, and cut-off text. The error has to name the record and, where there is one, the
  // member, since that text is all a maintainer gets when two writers drift apart.
  const std::vector<Bad> bad = {
      {R"({"pinned":true})", "bridge: PanelFrame.detached is missing"},
      {R"({"pinned":true,"detached":false,"floating":true})",
       "bridge: PanelFrame has a member the definition does not: floating"},
      {R"({"pinned":"yes","detached":false})",
       "bridge: PanelFrame.pinned is not as the definition gives it: \"yes\""},
      {"[]", "bridge: PanelFrame is not an object"},
      {"{", "bridge: PanelFrame is no JSON"},
  };
  for (const auto& b : bad) {
    auto st = bound::Fits<bound::PanelFrame>(b.json);
    ASSERT_FALSE(st) << b.json;
    EXPECT_EQ(st.error().Text(), b.error);
  }
  // The path goes down into lists by index: devices.0.name is the name of the first device.
  EXPECT_EQ(bound::Fits<bound::MicInfo>(R"({"devices":[{"uid":"u"}]})").error().Text(),
            "bridge: MicInfo.devices.0.name is missing");
  // "sleeping" is a string like any valid state, so this fails on the value and not on the type:
  // the definition lists the words that are allowed.
  EXPECT_EQ(bound::Fits<bound::UpdateState>(R"({"state":"sleeping"})").error().Text(),
            "bridge: UpdateState.state is not as the definition gives it: \"sleeping\"");
  EXPECT_TRUE(bound::Fits<bound::UpdateState>(R"({"state":"idle","auto":true,"checked":1700000000})"));
}

TEST(BridgeSend, TheGateAndTheGroupVerbs) {
  Rig rig;
  rig.Full();
  // The reply a refused line gets, built for id 7, so the rows that share it must send "id":7. The
  // id goes back as it came, which is how the page matches the refusal to its request.
  const std::string refusal = [](std::string id) {
    return R"({"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted","message":"refused by the shell","retryable":false}},"id":)" +
           id + R"(,"jsonrpc":"2.0"})";
  }("7");
  struct Row {
    std::string window, line, want;
  };
  // A refusal normally goes to the page as a reply while Send itself succeeds. The call.accept row
  // without an id has nothing to reply to, so there Send fails instead. A call_id that is a number
  // is refused as well, since it cannot be shown to be a one-to-one call.
  const std::vector<Row> rows = {
      // The gate's refusals go to the calling page only, and Send succeeds.
      {"rooms", R"({"id":7,"method":"x","extra":1})", "null <- to rooms node:rx " + refusal},
      {"panel", R"({"id":"sh-0123456789abcdef-1","method":"status.get"})",
       R"(null <- to panel node:rx {"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted","message":"refused by the shell","retryable":false}},"id":"sh-0123456789abcdef-1","jsonrpc":"2.0"})"},
      {"panel", "[1]", "!bridge: that is not a JSON-RPC request"},
      {"panel", "{", "!bridge: that is not a JSON-RPC request"},
      // A page's own witness, in any letter case, is removed.
      {"panel", R"({"id":2,"method":"hands.resume","params":{"WitNess":{"kind":"hold"}}})",
       R"(null sent:{"id":2,"method":"hands.resume","params":{}})"},
      // One-to-one calls pass from any window; a group call's verbs only from the call window.
      {"panel", R"({"id":3,"method":"call.end","params":{"call_id":"one-1"}})",
       R"(null sent:{"id":3,"method":"call.end","params":{"call_id":"one-1"}})"},
      {"panel", R"({"id":7,"method":"call.end","params":{"call_id":" GROUP-1 "}})",
       "null <- to panel node:rx " + refusal},
      {"call", R"({"id":4,"method":"call.end","params":{"call_id":"group-1"}})",
       R"(null sent:{"id":4,"method":"call.end","params":{"call_id":"group-1"}})"},
      // A verb's name written with escapes is the same verb.
      {"panel", R"({"id":7,"method":"call.\u0065nd","params":{"call_id":"group-1"}})",
       "null <- to panel node:rx " + refusal},
      {"panel", R"({"method":"call.accept","params":{"call_id":"group-1"}})",
       "!bridge: only the call window sends a group call's verbs"},
      {"panel", R"({"id":7,"method":"call.accept","params":{"call_id":5}})",
       "null <- to panel node:rx " + refusal},
      {"rooms", R"({"id":7,"method":"call.group.roster","params":{}})",
       "null <- to rooms node:rx " + refusal},
      {"call", R"({"id":5,"method":"call.group.roster"})",
       R"(null sent:{"id":5,"method":"call.group.roster"})"},
  };
  // One Rig serves all rows, unlike in the big table. The log check at the end of the test needs
  // this, as it looks for a line written by an earlier row.
  for (const auto& row : rows) {
    EXPECT_EQ(rig.Ask("Send", json::array({row.line}).dump(), row.window), row.want) << row.line;
  }
  // A line over 1 MiB fails before anything reads it.
  EXPECT_EQ(rig.Ask("Send", json::array({std::string(1 << 20, ' ') + "{}"}).dump(), "panel"),
            "!nodelink: frame over 1 MiB");
  // The group-verb test alone, on a line the gate would not pass as JSON: its text decides.
  EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                      "bridge: refused call.group.roster from a window that is not the call window"),
            rig.logs.end());
}

// The whole path of a press: arm a target, press and release inside it, then send the matching
// call, which leaves with a witness the page did not write.
TEST(BridgeSend, APressOnTheArmedTargetIsWitnessed) {
  Rig rig;
  rig.Full();
  ASSERT_EQ(rig.Ask("ArmBless", json::array({kPanelTarget}).dump(), "panel"), "null");
  const auto t = std::chrono::steady_clock::now();
  // Down and up are 950 ms apart, from 1000 ms ago to 50 ms ago, which is why held_ms is expected
  // to be at least 900.
  rig.book.Down("panel", t - 1000ms, 20, 80);
  rig.book.Up("panel", t - 50ms, 20, 80);
  std::string out = rig.Ask("Send", R"(["{\"id\":9,\"method\":\"hands.resume\",\"params\":{}}"])", "panel");
  // "null sent:" is ten characters long, so the text from index 10 on is the line the link
  // received. It is parsed and checked member by member because the witness varies from run to
  // run.
  ASSERT_EQ(out.substr(0, 10), "null sent:") << out;
  auto line = json::parse(out.substr(10));
  const auto& w = line.at("params").at("witness");
  EXPECT_EQ(w.at("kind"), "hold");
  EXPECT_EQ(w.at("for_call"), "hands.resume");
  EXPECT_GE(w.at("held_ms").get<int>(), 900);
  // The press is spent: the same line again goes without a witness.
  out = rig.Ask("Send", R"(["{\"id\":10,\"method\":\"hands.resume\",\"params\":{}}"])", "panel");
  EXPECT_EQ(out, R"(null sent:{"id":10,"method":"hands.resume","params":{}})");
}

TEST(BridgeKeys, TheDoorBeforeAndAfterTheDaemonCall) {
  Rig rig;
  rig.Full();
  const std::string args = R"(["group-1",false])";
  // The id is armed and the window is the right one, so only the inspection answer can cause this
  // refusal.
  rig.inspect = 1;
  EXPECT_EQ(rig.Ask("GroupCallKeys", args, "call"),
            "!bridge: the call window can be inspected, so it gets no keys");
  rig.inspect = 0;
  rig.holds = false;
  EXPECT_EQ(rig.Ask("GroupCallKeys", args, "call"), "!bridge: no group call is armed for that id");
  EXPECT_EQ(rig.Ask("GroupCallKeys", R"(["one-1",false])", "call"),
            "!bridge: no group call is armed for that id");
  rig.holds = true;
  // The window turns inspectable while the daemon answers: no keys.
  rig.bridge.Parts().call_rpc = [&](const base::Context&, std::string_view,
                                    std::string_view) -> base::Result<std::string> {
    // The first check has already passed with 0 when this runs, so only a second check after the
    // daemon's answer can catch the change. Without it the "secret" text would go back to the
    // window.
    rig.inspect = -1;
    return std::string(R"({"k":"secret"})");
  };
  EXPECT_EQ(rig.Ask("GroupCallKeys", args, "call"),
            "!bridge: the call window can be inspected, so it gets no keys");
  // Refusals: a reason word is shown, anything else collapses.
  rig.inspect = 0;
  // Installs a daemon call that fails with the given error and asks for the keys. The error is
  // captured by value because the callback stays in the Bridge after this helper has returned.
  auto refuse = [&](base::Error e) {
    rig.bridge.Parts().call_rpc = [e](const base::Context&, std::string_view,
                                      std::string_view) -> base::Result<std::string> {
      return base::Fail(e);
    };
    return rig.Ask("GroupCallKeys", args, "call");
  };
  // Only a reason shaped like a word is repeated to the page: "not_in_call" is, "Not A Word"
  // becomes "failed", and so does an error without a reason. The error for an unreachable daemon
  // passes unchanged.
  EXPECT_EQ(refuse(nodelink::CallError{-32000, "not_in_call"}.ToError()), "!bridge: group keys: not_in_call");
  EXPECT_EQ(refuse(nodelink::CallError{-32000, "Not A Word"}.ToError()), "!bridge: group keys: failed");
  EXPECT_EQ(refuse(nodelink::kErrNotReachable), "!nodelink: the daemon is not reachable");
  EXPECT_EQ(refuse(base::Error("something")), "!bridge: group keys: failed");
  // Without call_rpc the link's Call is used.
  rig.bridge.Parts().call_rpc = nullptr;
  rig.link.answer = R"({"k":1})";
  EXPECT_EQ(rig.Ask("GroupCallKeys", args, "call"),
            R"("{\"k\":1}" rpc:call.group.keys {"call_id":"group-1","join":false})");
}

TEST(BridgeBless, TargetsAndModes) {
  Rig rig;
  rig.Full();
  // Wraps the target twice, as a page does: the target becomes JSON text, and that text is the
  // single string in the argument list.
  auto arm = [&](json t, std::string window) {
    return rig.Ask("ArmBless", json::array({t.dump()}).dump(), window);
  };
  json panel = json::parse(kPanelTarget);
  const std::string no = "!bridge: not a place a Bless can be given";
  // The target says "panel" but comes from the rooms window. The calling window's name is not
  // taken from the message, so the two must agree.
  EXPECT_EQ(arm(panel, "rooms"), no);
  json rooms = panel;
  rooms["window"] = "rooms";
  EXPECT_EQ(arm(rooms, "rooms"), "null");
  json odd = panel;
  odd["method"] = "status.get";
  EXPECT_EQ(arm(odd, "panel"), no);
  // Each entry spoils one member of a good target: a negative width, a height one over the limit
  // of 10,000, an endless number, or a member of the wrong type.
  for (const char* bad : {R"({"w":-1})", R"({"h":10001})", R"({"x":1e999})", R"({"w":"1"})",
                          R"({"shortcut":1})", R"({"window":5})"}) {
    json t = panel;
    // nlohmann::json cannot represent 1e999 and rejects that entry, so it would make parse throw.
    // The test parse without exceptions finds this out and merges an empty object instead.
    t.update(json::parse(bad, nullptr, false).is_discarded() ? json::object() : json::parse(bad));
    // The endless number cannot be carried by a json value, so this case is sent as hand-written
    // text to reach the Bridge's own reading.
    if (std::string(bad).find("1e999") != std::string::npos) {
      EXPECT_EQ(
          rig.Ask("ArmBless",
                  json::array(
                      {std::string(R"({"window":"panel","method":"hands.resume","x":1e999,"w":1,"h":1})")})
                      .dump(),
                  "panel"),
          no);
      continue;
    }
    EXPECT_EQ(arm(t, "panel"), no) << bad;
  }
  EXPECT_EQ(rig.Ask("ArmBless", R"(["[1,2]"])", "panel"), no);
  EXPECT_EQ(rig.Ask("ArmBless", R"(["nope"])", "panel"), no);
  // The canvas: its two methods only, from itself, while it holds a gesture open.
  json imm = panel;
  imm["window"] = "immersive";
  // The method is one the panel may arm, which shows that the canvas has a narrower list of its
  // own.
  EXPECT_EQ(arm(imm, "immersive"), no);  // hands.resume is not a canvas method
  imm["method"] = "hands.approve";
  imm["subject"] = "p-1";
  EXPECT_EQ(arm(imm, "panel"), no);
  EXPECT_EQ(arm(imm, "immersive"), "null");
  rig.hold_open = false;  // a ring pending closes the canvas's gestures
  EXPECT_EQ(arm(imm, "immersive"), no);
  EXPECT_EQ(rig.Ask("BlessMode", "[]", "immersive"), R"("none")");
  // Without a pointer the hold is no longer possible, so the panel's mode drops from
  // "hold+shortcut" to "shortcut" alone.
  rig.book.SetPointer(false);
  EXPECT_EQ(rig.Ask("BlessMode", "[]", "panel"), R"("shortcut")");
}

// The Bless is given for exactly the catalogue's witnessed methods (the table of calls a press
// witnesses) that a face may call, in the panel and the rooms window; the canvas takes its two, both
// among them, and no other. Every method of the catalogue is tried.
TEST(BridgeBless, ExactlyTheCatalogueWitnessedFaceMethods) {
  Rig rig;
  rig.Full();
  std::set<std::string> want;
  for (const auto& w : nodeapi::WitnessedCalls()) {
    const nodeapi::MethodInfo* m = nodeapi::FindMethod(w.method);
    ASSERT_NE(m, nullptr) << w.method;
    EXPECT_TRUE(m->Has(nodeapi::kMarkWitness)) << w.method;
    // A witnessed method counts only if a face may call it. One that is reserved for other callers
    // must be refused as a target, and the set comparison at the end would show it as an extra.
    if ((m->kinds & nodeapi::kKindFace) != 0) want.emplace(w.method);
  }
  ASSERT_FALSE(want.empty());
  const std::set<std::string> canvas = {std::string(nodeapi::method::HandsApprove::kName),
                                        std::string(nodeapi::method::WbApprove::kName)};
  // Checks the expectation itself: if one of the canvas's two methods lost its witness mark in the
  // catalogue, this names it before the larger comparison fails.
  for (const auto& c : canvas) EXPECT_TRUE(want.contains(c)) << c;
  const std::string no = "!bridge: not a place a Bless can be given";
  std::set<std::string> panel_took, rooms_took, canvas_took;
  for (const auto& m : nodeapi::Methods()) {
    const std::string name(m.name);
    for (const char* window : {"panel", "rooms", "immersive"}) {
      json t = json::parse(kPanelTarget);
      t["window"] = window;
      t["method"] = name;
      t["subject"] = "s-1";
      std::string got = rig.Ask("ArmBless", json::array({t.dump()}).dump(), window);
      // Any third answer, such as an argument error, means the probe itself is broken. Without
      // this stop it would be counted as a refusal and hide the cause.
      ASSERT_TRUE(got == "null" || got == no) << name << " " << window << ": " << got;
      if (got != "null") continue;
      (std::string(window) == "panel"   ? panel_took
       : std::string(window) == "rooms" ? rooms_took
                                        : canvas_took)
          .insert(name);
      // The target is taken back at once, with the same window, method and subject, so that no
      // accepted target is still in the book when the next method is tried.
      rig.Ask("DisarmBless", json::array({window, name, "s-1"}).dump(), window);
    }
  }
  // Sets are compared, not counts, so both a missing method and one too many fail, and the output
  // shows which.
  EXPECT_EQ(panel_took, want);
  EXPECT_EQ(rooms_took, want);
  EXPECT_EQ(canvas_took, canvas);
}

TEST(BridgeNotes, OwnedByTheWindowThatStartedIt) {
  Rig rig;
  rig.Full();
  EXPECT_EQ(rig.Ask("VoiceNoteStart", "[]", "panel"), R"("ok" <- note-start)");
  EXPECT_TRUE(rig.bridge.NoteRecording());
  // The answer has no "note-start" after it: the microphone is not even asked while another window
  // owns the note. The stop and the cancel from the rooms window are turned away in the same
  // manner.
  EXPECT_EQ(rig.Ask("VoiceNoteStart", "[]", "rooms"), R"("mic_unavailable")");
  EXPECT_EQ(rig.Ask("VoiceNoteStop", "[]", "rooms"), R"("{\"fault\":\"mic_unavailable\"}")");
  EXPECT_EQ(rig.Ask("VoiceNoteCancel", "[]", "rooms"), "null");
  // "companion" after no place is no change; any other place is, and so is the way back.
  EXPECT_EQ(rig.Ask("PanelPlace", R"(["companion"])", "panel"), "null <- place:companion");
  // The cancel comes before the place callback, so the recording has ended by the time the panel
  // hears of its new place.
  EXPECT_EQ(rig.Ask("PanelPlace", R"(["wiki"])", "panel"), "null <- note-cancel,place:wiki");
  EXPECT_FALSE(rig.bridge.NoteRecording());
  EXPECT_EQ(rig.Ask("VoiceNoteStart", "[]", "panel"), R"("ok" <- note-start)");
  // The same place that counted as no change earlier now ends the note, because this note was
  // started while the panel was at "wiki".
  EXPECT_EQ(rig.Ask("PanelPlace", R"(["companion"])", "panel"), "null <- note-cancel,place:companion");
  // The owner's window hides: the note is cancelled; another window's hiding changes nothing.
  EXPECT_EQ(rig.Ask("VoiceNoteStart", "[]", "rooms"), R"("ok" <- note-start)");
  // Neither call goes through Ask, so their effect shows up in the next one. The single
  // "note-cancel" there comes from the rooms window, the owner; the panel's call left no trace.
  rig.bridge.NoteWindowHid("panel");
  rig.bridge.NoteWindowHid("rooms");
  // With no owner left, a stop from the panel is still handed to the voice service and returns
  // what it says.
  EXPECT_EQ(rig.Ask("VoiceNoteStop", "[]", "panel"),
            R"("{\"data\":\"YWJj\",\"mime\":\"audio/mp4\",\"ms\":1200}" <- note-cancel,note-stop)");
  // A refused start gives the note back; a failed stop answers its reason.
  rig.voice.start_refusal = "mic_denied";
  // The refusal word reaches the page, and ownership must be given up again. Otherwise
  // NoteRecording() would stay true and later notes would be turned away for good.
  EXPECT_EQ(rig.Ask("VoiceNoteStart", "[]", "panel"), R"("mic_denied" <- note-start)");
  EXPECT_FALSE(rig.bridge.NoteRecording());
  // Failed without a reason: the page still needs a word, so the Bridge fills in
  // "mic_unavailable". With "too_short" set, that word is used instead.
  rig.voice.stopped = {"", "", 0, "", true};
  EXPECT_EQ(rig.Ask("VoiceNoteStop", "[]", "panel"), R"("{\"fault\":\"mic_unavailable\"}" <- note-stop)");
  rig.voice.stopped = {"", "", 0, "too_short", true};
  EXPECT_EQ(rig.Ask("VoiceNoteStop", "[]", "panel"), R"("{\"fault\":\"too_short\"}" <- note-stop)");
}

TEST(BridgeGrant, OneAtATimeAndTheCallWindowRules) {
  Rig rig;
  rig.Full();
  // `entered` tells the test that the first grant is inside its callback, and `release` lets it
  // finish. Between the two the grant lock is certainly held, without any sleeping.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  rig.bridge.Parts().grant = [&](const std::string&, bool, bool) {
    // A promise can be fulfilled only once, so a second grant that got this far would throw here.
    entered.set_value();
    released.wait();
    return std::string("granted");
  };
  std::string first;
  // Calls Dispatch directly instead of Ask, since Ask prints and empties the records that the main
  // thread's Ask uses at the same time.
  std::thread t(
      [&] { first = *rig.bridge.Dispatch("GrantFolder", R"(["read_write",false,true])", "panel"); });
  entered.get_future().wait();
  // This has to return while the first grant is still blocked. If the Bridge waited for the lock
  // the test would hang, because the release comes only afterwards.
  EXPECT_EQ(rig.Ask("GrantFolder", R"(["read",false,false])", "rooms"), R"("cancelled")");
  release.set_value();
  t.join();
  EXPECT_EQ(first, R"("granted")");
  // Both the mode and the window are wrong here, and the window's refusal wins; otherwise the
  // answer would be "refused:invalid_params".
  EXPECT_EQ(rig.Ask("GrantFolder", R"(["write",false,false])", "call"), R"("refused:wrong_window")");
}

TEST(BridgeCall, OpeningOverTheCanvas) {
  Rig rig;
  rig.Full();
  // While the canvas is shown, a page such as the panel cannot bring the call window up over it:
  // the call succeeds but does nothing. The call window itself still can, until call_held is set
  // as well.
  rig.canvas_shown = true;
  EXPECT_EQ(rig.Ask("OpenCallWindow", "[]", "panel"), "null");
  EXPECT_EQ(rig.Ask("OpenCallWindow", "[]", "call"), "null <- open-call");
  rig.call_held = true;
  EXPECT_EQ(rig.Ask("OpenCallWindow", "[]", "call"), "null");
  // The canvas may open it even now; canvas_opened runs first, so that side learns of the opening
  // before the window appears.
  EXPECT_EQ(rig.Ask("OpenCallWindow", "[]", "immersive"), "null <- canvas-opened,open-call");
}

// A call handed to the call window: what is checked before anything opens, the one intent that
// reaches the call page once (at once when it is up, else when its runtime is ready), its 30 s life,
// and the mute's refusals.
TEST(BridgeCall, StartCallAndMute) {
  const std::string unplaced = "!bridge: not a call to place";
  struct Row {
    std::string args, want;
  };
  // Peer ids are decimal digits without a leading zero, 20 at most: the fifth row has 21. The
  // media word must be an exact "audio" or "video", and a name of 121 characters is one too long.
  // None of these rows may show "open-call".
  const std::vector<Row> refused = {
      {R"(["0","audio","Ada"])", unplaced},
      {R"(["012","audio","Ada"])", unplaced},
      {R"(["12a","audio","Ada"])", unplaced},
      {R"(["","audio","Ada"])", unplaced},
      {R"(["123456789012345678901","audio","Ada"])", unplaced},
      {R"(["12","screen","Ada"])", unplaced},
      {R"(["12","Audio","Ada"])", unplaced},
      {json::array({"12", "audio", std::string(121, 'a')}).dump(), unplaced},
      {R"(["12",true,"Ada"])", "!winkit: bad arguments for StartCall"},
      {R"(["12","audio"])", "!winkit: bad arguments for StartCall"},
  };
  for (const auto& row : refused) {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask("StartCall", row.args, "panel"), row.want) << row.args;
  }
  // The longest id and name pass; a name is counted in characters, markup is only text.
  {
    Rig rig;
    rig.Full();
    std::string name;
    // Each of these letters takes two bytes in UTF-8, so the name is 240 bytes but 120 characters.
    // It passes where 121 plain letters were refused, which proves that bytes are not what is
    // counted.
    for (int i = 0; i < 120; ++i) name += "\u00e9";
    EXPECT_EQ(rig.Ask("StartCall", "[\"12345678901234567890\",\"video\",\"" + name + "\"]", "rooms"),
              "null <- open-call");
    EXPECT_EQ(rig.Ask("StartCall", R"(["7","audio","<b>Bo</b>"])", ""), "null <- open-call");
    rig.calls_run = false;
    EXPECT_EQ(rig.Ask("StartCall", R"(["7","audio","Bo"])", "panel"),
              "!bridge: Calls need GStreamer's WebRTC parts");
  }
  // The page not up yet: the intent waits for its runtime, reaches it once, and the newest wins.
  {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask("StartCall", R"(["7","audio","Bo"])", "panel"), "null <- open-call");
    EXPECT_EQ(rig.Ask("StartCall", R"(["8","audio","<i>Cy</i>"])", "rooms"), "null <- open-call");
    // Exactly 30 s is still fresh; the block with 31 s shows the other side of the limit.
    rig.clk->Advance(30s);
    rig.bridge.CallPageReady();
    // The second call must find nothing, since the first took the intent. Only one node:call-start
    // appears below, and it carries peer 8, the newer of the two.
    rig.bridge.CallPageReady();
    EXPECT_EQ(
        rig.Ask("HideCallWindow", "[]", "call"),
        R"(null <- to call node:call-start {"media":"audio","name":"<i>Cy</i>","peer_id":"8"},hide-call)");
  }
  // The page already up: at once.
  {
    Rig rig;
    rig.Full();
    // With the runtime up, the event is sent within StartCall, after the window is opened, so
    // nothing is left for CallPageReady() to deliver.
    rig.call_ready = true;
    EXPECT_EQ(rig.Ask("StartCall", R"(["9","video","Di"])", "panel"),
              R"(null <- open-call,to call node:call-start {"media":"video","name":"Di","peer_id":"9"})");
    rig.bridge.CallPageReady();
    EXPECT_EQ(rig.Ask("HideCallWindow", "[]", "call"), "null <- hide-call");
  }
  // A stale intent is dropped, never placed by a page that comes up later.
  {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask("StartCall", R"(["7","audio","Bo"])", "panel"), "null <- open-call");
    rig.clk->Advance(31s);
    rig.bridge.CallPageReady();
    // HideCallWindow is asked only to print what was recorded; no node:call-start comes before
    // "hide-call", so the lapsed call was not placed.
    EXPECT_EQ(rig.Ask("HideCallWindow", "[]", "call"), "null <- hide-call");
    EXPECT_EQ(rig.logs.back(), "bridge: a call to place lapsed before the call window was ready");
  }
  // The mute: the driver's own error passes through.
  {
    Rig rig;
    rig.Full();
    EXPECT_EQ(rig.Ask("SetCallMute", R"(["gone",false])", "call"),
              "!callrtc: no media for that call <- mute:gone/0");
    EXPECT_EQ(rig.Ask("SetCallMute", R"(["c-1"])", "call"), "!winkit: bad arguments for SetCallMute");
  }
}

// The session terminal against a scripted link: which terminal program runs the daemon's command
// line, and every answer word.
TEST(SessionTerminalTest, TerminalsAndAnswers) {
  const std::string argv = R"({"argv":["/usr/bin/tmux","-S","/run/wb/s-1","attach","-t","s-1"]})";
  // The same words as in the daemon's answer above, as a list; what the terminal is started with
  // must be these, unchanged and in order, after its own flag.
  const Strings tail = {"/usr/bin/tmux", "-S", "/run/wb/s-1", "attach", "-t", "s-1"};
  // Puts the terminal's own flag in front of the daemon's command, giving the argument list
  // expected of start.
  auto with = [](const std::string& flag, const Strings& rest) {
    Strings out{flag};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  struct Row {
    std::string name;
    std::set<std::string> installed;
    std::optional<std::string> answer;  // the daemon's result; nullopt: it refuses with `reason`
    std::string reason;
    bool starts = true;
    std::string want;
    std::string program;  // the terminal started, "" for none
    Strings args;
  };
  const std::vector<Row> rows = {
      {"Debian's alternative first",
       {"x-terminal-emulator", "gnome-terminal", "xterm"},
       argv,
       "",
       true,
       "ok",
       "/usr/bin/x-terminal-emulator",
       with("-e", tail)},
      {"GNOME's terminal takes its arguments after --",
       {"gnome-terminal", "konsole"},
       argv,
       "",
       true,
       "ok",
       "/usr/bin/gnome-terminal",
       with("--", tail)},
      {"then Plasma's", {"konsole", "xterm"}, argv, "", true, "ok", "/usr/bin/konsole", with("-e", tail)},
      {"xterm last", {"xterm"}, argv, "", true, "ok", "/usr/bin/xterm", with("-e", tail)},
      {"no terminal at all: the daemon is not asked", {}, argv, "", true, "no_terminal", "", {}},
      {"the daemon's reason", {"xterm"}, std::nullopt, "not_found", true, "not_found", "", {}},
      {"no reason (no answer)", {"xterm"}, std::nullopt, "", true, "internal", "", {}},
      {"a relative program", {"xterm"}, R"({"argv":["tmux","attach"]})", "", true, "internal", "", {}},
      {"no argv", {"xterm"}, R"({"argv":[]})", "", true, "internal", "", {}},
      {"an argument that is no text",
       {"xterm"},
       R"({"argv":["/usr/bin/tmux",3]})",
       "",
       true,
       "internal",
       "",
       {}},
      {"a terminal that will not start",
       {"xterm"},
       argv,
       "",
       false,
       "internal",
       "/usr/bin/xterm",
       with("-e", tail)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptLink link;
    link.answer = row.answer;
    if (!row.answer) {
      // Two ways for the daemon to fail: a call error with a reason word, which is the answer, and
      // a plain error without one, which must become "internal".
      link.error = row.reason.empty() ? base::Error("context deadline exceeded")
                                      : nodelink::CallError{-32000, row.reason}.ToError();
    }
    std::string started;
    Strings started_args;
    Strings logs;
    SessionTerminal st;
    st.link = &link;
    // Finds only what the row lists as installed and answers an empty path for the rest, so the
    // order in which the programs are preferred decides which one is used.
    st.find = [&](std::string_view name) {
      return row.installed.contains(std::string(name)) ? "/usr/bin/" + std::string(name) : std::string();
    };
    st.start = [&](const std::string& program, const std::vector<std::string>& args) -> base::Status {
      // Recorded before the failure is returned, so the row for a terminal that will not start can
      // still check which command was tried.
      started = program;
      started_args = args;
      if (!row.starts) return base::Fail("syssettings: start xterm: no such file");
      return {};
    };
    st.log = [&](std::string_view l) { logs.emplace_back(l); };
    EXPECT_EQ(st("s-1"), row.want);
    EXPECT_EQ(started, row.program);
    EXPECT_EQ(started_args, row.args);
    // The terminal is looked for first, so without one the daemon is not asked. In the other rows
    // it is asked exactly once, even where its answer cannot be used.
    if (row.installed.empty()) {
      EXPECT_TRUE(link.calls.empty());
    } else {
      EXPECT_EQ(link.calls, Strings{R"(wb.session.terminal {"sid":"s-1"})"});
    }
    // The command line is never logged (it names the session's socket).
    for (const auto& l : logs) EXPECT_EQ(l.find("/run/wb"), std::string::npos) << l;
  }
}

// The rings a late call page hears again: each ringing call's data as a "node:rx" event line, 16
// at most (the oldest goes), each until its call moves on, the cloud's ring timer and 10 s pass, or
// the link goes down.
TEST(BridgeCall, RingReplayKeepsWhatTheRingHoldKeeps) {
  // A manual clock, so that the end of a ring can be tested to the second.
  auto clk = std::make_shared<clock::ManualClock>();
  RingReplay replay(clk);
  auto ring = [](const std::string& id, int timeout) {
    return json{{"call_id", id},
                {"from", {{"atom_id", "42"}, {"name", "<b>Ada</b>"}}},
                {"media", "audio"},
                {"ring_timeout_s", timeout}}
        .dump();
  };
  auto state = [](const std::string& id, const std::string& s) {
    return json{{"call_id", id}, {"state", s}, {"role", "callee"}}.dump();
  };
  replay.OnEvent("call.incoming", ring("c1", 30));
  replay.OnEvent("call.incoming", ring("c2", 60));
  // Neither this event nor the broken data on the next line may add a ring or disturb the two
  // already kept.
  replay.OnEvent("status.changed", R"({"call_id":"c3"})");
  replay.OnEvent("call.incoming", "not json");
  Strings lines = replay.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto line = json::parse(lines[0]);
  EXPECT_EQ(line["jsonrpc"], "2.0");
  EXPECT_EQ(line["method"], "call.incoming");
  EXPECT_EQ(line["params"]["data"], json::parse(ring("c1", 30)));
  // Without an id the line is a notification, so the page will not take it for the answer to one
  // of its requests.
  EXPECT_FALSE(line.contains("id"));
  // A ringing state keeps the ring; a connecting one (answered here or elsewhere) ends it.
  replay.OnEvent("call.state", state("c1", "ringing"));
  replay.OnEvent("call.state", state("c2", "connecting"));
  EXPECT_EQ(replay.Lines().size(), 1u);
  // The ring timer and 10 s.
  clk->Advance(39s);
  EXPECT_EQ(replay.Lines().size(), 1u);
  clk->Advance(1s);
  EXPECT_TRUE(replay.Lines().empty());
  // 16 at most, the oldest dropped; a ring told twice is kept once.
  for (int i = 0; i < 20; ++i) replay.OnEvent("call.incoming", ring("r" + std::to_string(i), 45));
  // Tells the newest ring a second time while the list is full. If it were added instead of
  // recognised, r4 would be pushed out and the first id below would be r5.
  replay.OnEvent("call.incoming", ring("r19", 45));
  lines = replay.Lines();
  ASSERT_EQ(lines.size(), 16u);
  // Twenty rings, r0 to r19, with room for 16: r0 to r3 have gone, and the rest keep the order in
  // which they came.
  EXPECT_EQ(json::parse(lines.front())["params"]["data"]["call_id"], "r4");
  EXPECT_EQ(json::parse(lines.back())["params"]["data"]["call_id"], "r19");
  replay.Reset();
  EXPECT_TRUE(replay.Lines().empty());
}

// The folder grant against a scripted link: its params and its results.
TEST(FolderGrantTest, ResultsAndParams) {
  handsgate::Book book;
  handsgate::Gate::Config gc;
  gc.book = &book;
  gc.key = [] { return nodewitness::Key(kToken); };
  handsgate::Gate gate(std::move(gc));
  ScriptLink link;
  Strings logs;
  // What the dialog will return: a path, an empty path, or nothing when the user closes it.
  std::optional<std::string> picked = "/home/ada/src";
  winkit::FolderDialog asked;
  FolderGrant g;
  g.choose = [&](const winkit::FolderDialog& d) {
    asked = d;
    return picked;
  };
  g.gate = &gate;
  g.link = &link;
  g.log = [&](std::string_view l) { logs.emplace_back(l); };

  EXPECT_EQ(g("read", false, false), "granted");
  ASSERT_EQ(link.calls.size(), 1u);
  // The link records "method params" as one text, so the method name and the space are cut off
  // before parsing.
  auto params = json::parse(link.calls[0].substr(std::string("hands.grant ").size()));
  EXPECT_EQ(params.at("path"), "/home/ada/src");
  EXPECT_EQ(params.at("mode"), "read");
  EXPECT_EQ(params.at("via"), "system_dialog");
  // Flags that are false are left out of the request, not sent as false; the second grant, with
  // both set, shows them present.
  EXPECT_FALSE(params.contains("search"));
  EXPECT_FALSE(params.contains("repo"));
  EXPECT_EQ(params.at("witness").at("kind"), "dialog");
  EXPECT_EQ(params.at("witness").at("for_call"), "hands.grant");
  EXPECT_EQ(asked.message, shellcopy::T("hands.pick.message_read"));
  EXPECT_EQ(asked.title, shellcopy::T("hands.pick.title"));
  EXPECT_EQ(asked.button, shellcopy::T("hands.pick.button"));

  EXPECT_EQ(g("read_write", true, true), "granted");
  params = json::parse(link.calls[1].substr(std::string("hands.grant ").size()));
  EXPECT_EQ(params.at("search"), true);
  EXPECT_EQ(params.at("repo"), true);
  EXPECT_EQ(asked.message, shellcopy::T("hands.pick.message_write"));

  link.answer.reset();
  link.error = nodelink::CallError{-32000, "path_outside_home"}.ToError();
  EXPECT_EQ(g("read", false, false), "refused:path_outside_home");
  // An error without a reason word becomes "refused:droplet_away" for the page, while the log line
  // checked below keeps the real text.
  link.error = base::Error("context deadline exceeded");
  EXPECT_EQ(g("read", false, false), "refused:droplet_away");
  EXPECT_EQ(logs.back(), "hands: grant (read) refused: context deadline exceeded");

  picked = "";
  EXPECT_EQ(g("read", false, false), "cancelled");
  // An empty path and no path at all both mean that the user picked nothing. The count of four
  // below, two grants and two refusals, shows that neither reached the daemon.
  picked.reset();
  EXPECT_EQ(g("read", false, false), "cancelled");
  EXPECT_EQ(link.calls.size(), 4u);

  // No witness key (the token file unreadable): refused, the error named and the token never.
  picked = "/tmp/x";
  handsgate::Gate::Config bc;
  bc.book = &book;
  bc.key = handsgate::TokenFileKey("/nonexistent/node.token");
  // A gate that cannot get its key: the token path does not exist. The grant must stop here, since
  // without a witness nothing tells the daemon that the user chose the folder.
  handsgate::Gate blind(std::move(bc));
  g.gate = &blind;
  EXPECT_EQ(g("read", false, false), "refused:internal");
  // rfind with position 0 matches only at the start, so this tests a prefix; the rest of the
  // message depends on the system.
  EXPECT_EQ(logs.back().rfind("hands: no witness for the grant: handsgate: token", 0), 0u) << logs.back();
  // Still four: the request was given up before the daemon was called.
  EXPECT_EQ(link.calls.size(), 4u);
}

#ifdef QUIV_FACE_BUILT
// Returns an empty string when the file cannot be opened, so the checks below for non-empty text
// also prove that the file exists.
std::string FaceFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The built page holds the policy and loads one module script and one stylesheet of its own, nothing
// inline. (Its bridge and event tables are generated from bridge.def with the app's own.)
TEST(FaceContract, BuiltPagePolicy) {
  const std::string dist = QUIV_FACE_BUILT;
  const std::string html = FaceFile(dist + "/index.html");
  ASSERT_FALSE(html.empty()) << "the face is not built in " << dist;
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Quivlets</title>"), std::string::npos);
  // The matches refer to the searched text and do not copy it, so that text must outlive their
  // use. The same object is reused below, and each path is read before the next search replaces
  // it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      html, m, std::regex(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)">)re")));
  // The whole policy has to match, so an added source or directive fails. The one part that may
  // vary is a single wss host, with or without a port, in connect-src.
  EXPECT_TRUE(std::regex_match(
      m[1].str(),
      std::regex("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                 "media-src 'self' blob:; connect-src 'self'( wss://[A-Za-z0-9.-]+(:[0-9]+)?)?; "
                 "base-uri 'none'; form-action 'none'")))
      << m[1];
  // One script, a module of its own with nothing inline; one stylesheet of its own; both in the build.
  Strings scripts, sheets;
  // [\s\S] is used because a dot does not match a line break here, and the lazy *? stops at the
  // first closing tag, so that two scripts are not read as one.
  static const std::regex script(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str(), "") << "an inline script";
    scripts.push_back((*it)[1]);
  }
  static const std::regex sheet(R"re(<link\b[^>]*\brel="stylesheet"[^>]*>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), sheet); it != std::sregex_iterator(); ++it)
    sheets.push_back((*it)[0]);
  ASSERT_EQ(scripts.size(), 1u) << html;
  ASSERT_EQ(sheets.size(), 1u) << html;
  ASSERT_TRUE(
      std::regex_search(scripts[0], m, std::regex(R"re(\btype="module".*\bsrc="\./(assets/[\w.-]+\.js)")re")))
      << scripts[0];
  EXPECT_FALSE(FaceFile(dist + "/" + m[1].str()).empty()) << m[1];
  ASSERT_TRUE(std::regex_search(sheets[0], m, std::regex(R"re(\bhref="\./(assets/[\w.-]+\.css)")re")))
      << sheets[0];
  EXPECT_FALSE(FaceFile(dist + "/" + m[1].str()).empty()) << m[1];
  // No source maps ship, nor a comment pointing at one.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    EXPECT_NE(e.path().extension(), ".map") << e.path();
    // The walk also yields directories, which must not be opened as files. Regular files of every
    // type are searched, not only the scripts.
    if (e.is_regular_file())
      EXPECT_EQ(FaceFile(e.path()).find("sourceMappingURL"), std::string::npos) << e.path();
  }
}
#endif

// Pages must not be able to pose as the app: an event under a reserved name is cancelled when a
// page sends it but still goes out when the app does.
TEST(PageEventGuard, ReservedNamesAreCancelledFromPages) {
  testing::FakeApp app;
  Strings logs;
  std::mutex mu;
  // Guarded by a mutex because the hooks are called by the window shell, which need not do so on
  // the test's thread.
  auto log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  GuardShellEvents(
      [&app](std::string_view n, std::function<void(const winkit::PageEvent&)> fn) {
        app.OnPageEvent(n, std::move(fn));
      },
      log);
  ASSERT_EQ(ShellEventNames().size(), 22u);
  app.SendFromPage("panel", "node:rx", R"("{\"id\":1,\"result\":{}}")");
  app.SendFromPage("rooms", "node:call", R"("shown")");
  // Sent like the two before it, but no cancel line is expected for this name below: the guard
  // acts on the listed names, not on everything that begins with "node:".
  app.SendFromPage("panel", "node:imm-frame", R"("1")");
  // The app's own event reaches every page.
  app.EmitAll("node:call", "shown");
  // Lets queued events finish; reading the log or the broadcasts earlier could miss some.
  app.Flush();
  EXPECT_EQ(logs, (Strings{"events: 22 node:* events are the shell's alone",
                           "events: cancelled node:rx sent from the \"panel\" webview",
                           "events: cancelled node:call sent from the \"rooms\" webview"}));
  // Just the app's own event is here; the page's node:call from the rooms window left no
  // broadcast.
  EXPECT_EQ(app.Broadcasts(), (std::vector<std::pair<std::string, std::string>>{{"node:call", "shown"}}));
  logs.clear();  // every hook ran on this thread
  // Without a hook point nothing can be cancelled. The function must still return normally and say
  // so in the log.
  GuardShellEvents(nullptr, log);
  EXPECT_EQ(
      logs,
      (Strings{"events: no hook point in this winkit; the face's own check of node:* senders stands alone"}));
}

}  // namespace
}  // namespace quiv::app
