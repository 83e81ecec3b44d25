/*
 * Drives a Node through its handler table, its direct calls and a recording wire, then checks
 * replies, emitted events and the status JSON. Make builds a node on a manual clock, and CallRaw
 * sends one method through the harness, with the choice of leaving the actions meant for after the
 * reply unrun. Small fake modules note what they hear and add fixed features and status members.
 * Later tests walk the method catalogue and the schema, so a new method is covered without being
 * named, and the last ones exercise the binder and encoded replies without a node.
 */
#include "internal/core/node.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/core/node_testkit.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"
#include "testing/familykit/family_harness.h"

namespace quiv::core {
namespace {

using nlohmann::json;

// Every event the wire carried, as a whole line, passes the contract's schema.
void ExpectEventsConform(RecordingWire& wire) {
  // The wire records just an event's name and data, so the envelope is built here with a constant
  // seq and time. The check is an EXPECT, which lets one run report all the events that do not
  // conform.
  for (const auto& [name, data] : wire.events) {
    json line = {{"jsonrpc", "2.0"},
                 {"method", name},
                 {"params", {{"seq", 1}, {"at", "2026-01-01T00:00:00Z"}, {"data", data}}}};
    auto v = nodeapi::ValidateLine(line.dump());
    EXPECT_TRUE(v) << name << ": " << v.error().Text() << "\n" << data.dump();
  }
}

std::vector<std::string> AllMethods() {
  std::vector<std::string> all;
  for (const auto& info : nodeapi::Methods()) all.emplace_back(info.name);
  return all;
}

class NodeTest : public NodeFixture {
 protected:
  // Each call replaces wire_, so after two calls wire_ belongs to the later node. The list given
  // to Register matters for the refusals: a listed method without a handler answers
  // not_available_yet. The Node's own methods are bound whether listed or not, which is why tests
  // can call notify.prefs.set or auth.phone.start.
  std::shared_ptr<Node> Make(std::optional<std::vector<std::string>> features = std::nullopt) {
    Options o = BaseOptions();
    o.features = std::move(features);
    auto n = Node::New(o);
    wire_ = std::make_shared<RecordingWire>();
    n->SetServer(wire_);
    n->Register({"hello", "node.info", "status.get", "settings.get", "settings.set", "key.state",
                 "key.passkey.unlock", "drafts.bless", "diag.info", "diag.logs.tail", "chat.send",
                 "room.open", "room.presence", "room.close", "presence.set", "talk.model.download",
                 "talk.start", "auth.sign_out", "auth.google.start"});
    return n;
  }

  // Goes through the Node's gate as well as the handler, so a refusal may come from either. The
  // harness looks handlers up in wire_, so n must be the node made last. With run_after false the
  // reply is returned but what the handler queued for after it does not happen, which lets a test
  // look at the moment in between.
  familykit::Answer CallRaw(const std::shared_ptr<Node>& n, const std::string& method,
                            const std::string& params, const std::string& kind = "face",
                            bool run_after = true) {
    familykit::FamilyHarness::Options o;
    o.kind = kind;
    o.peer_verified = false;
    o.run_after = run_after;
    return familykit::FamilyHarness(n, wire_).Call(method, params, o);
  }

  std::shared_ptr<RecordingWire> wire_;
};

// An absent list and an empty one must differ: the first gets the two default names, the second
// advertises none. In the hello the empty list still has to be written as an array, not left out,
// since a client reads the member as one.
TEST_F(NodeTest, FeaturesDefaultAndEmptyList) {
  EXPECT_EQ(Make()->Features(), (std::vector<std::string>{"presence", "diag"}));
  EXPECT_TRUE(Make(std::vector<std::string>{})->Features().empty());
  json hello = json::parse(Make(std::vector<std::string>{})->HelloText({}));
  EXPECT_TRUE(hello["features"].is_array());
  EXPECT_EQ(hello["features"].size(), 0u);
}

// The idle reader is one slot: without one every reader of it hears why; with one, its answer and
// its error pass as they are.
TEST_F(NodeTest, IdleReaderSlot) {
  auto node = Make();
  auto none = node->IdleTime();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "core: no idle reader");
  int reads = 0;
  node->SetIdleReader([&]() -> base::Result<clock::Duration> {
    // The counter picks the answer: the first read gives 61 seconds, the second fails. Both must
    // come back unchanged, so the Node may neither cache the first value nor wrap the error's
    // text.
    if (++reads == 2) return base::Fail("power: no session");
    return std::chrono::seconds(61);
  });
  EXPECT_EQ(*node->IdleTime(), std::chrono::seconds(61));
  auto failed = node->IdleTime();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "power: no session");
}

// The immersive idle watch runs only while the canvas shows or idle is held: one power.idle true at
// 600 s, one false when input returns; a failed read changes nothing; a voice turn counts as input; the
// canvas closing while idle keeps the watch until input returns, and then it stops.
TEST_F(NodeTest, ImmersiveIdleWatch) {
  using namespace std::chrono_literals;
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  // The reader below takes these by reference, so the test changes the reported idle time and its
  // failure between ticks. 700 seconds is already past the 600 second mark, so the first read the
  // watch makes will find the user away.
  std::atomic<int> idle_s{700}, reads{0};
  std::atomic<bool> fail{false};
  n->EnableImmersiveIdle([&]() -> base::Result<clock::Duration> {
    ++reads;
    if (fail) return base::Fail("power: no idle hint");
    return std::chrono::seconds(idle_s.load());
  });
  auto idles = [&] {
    std::vector<bool> out;
    for (auto& e : wire_->Events("power.idle")) out.push_back(e.second["idle"].get<bool>());
    return out;
  };
  // The clock moves one 15 second period at a time, so that each poll gets its own step and can
  // arm the next. k ticks are k times 15 seconds: 2 are 30 seconds, 40 are ten minutes.
  auto ticks = [&](int k) {
    for (int i = 0; i < k; ++i) clk_->Advance(15s);
  };
  ticks(2);
  EXPECT_EQ(reads, 0);  // no canvas: no watch
  CallRaw(n, "room.presence", R"({"window_id":"immersive","room":"canvas","visible":true,"focused":true})");
  // The watch starts with the presence report, not with EnableImmersiveIdle. At 14 seconds nothing
  // has been read yet; the next second completes the first period, 700 is at least 600, and one
  // true goes out. The two ticks after that read 700 again and stay silent because the idle state
  // is already held.
  clk_->Advance(14s);
  EXPECT_TRUE(idles().empty());
  clk_->Advance(1s);
  EXPECT_EQ(idles(), std::vector<bool>{true});
  ticks(2);
  EXPECT_EQ(idles(), std::vector<bool>{true});
  // The reported time drops to 5 while reads fail, so input has in fact returned but cannot be
  // seen. The held state must survive the failed read; the false goes out at the next read that
  // works.
  fail = true;
  idle_s = 5;
  ticks(1);
  EXPECT_EQ(idles(), std::vector<bool>{true});
  fail = false;
  ticks(1);
  EXPECT_EQ(idles(), (std::vector<bool>{true, false}));

  // Idle again, then the canvas closes: the watch runs on until input returns.
  idle_s = 700;
  // This tick finds 700 and holds the idle state again, the third event. Closing the canvas then
  // does not stop the polling, or the false for the returning user would never be sent. The read
  // of 3 sends it, and with no canvas and no idle state left the watch ends.
  ticks(1);
  ASSERT_TRUE(CallRaw(n, "room.close", R"({"window_id":"immersive"})").ok);
  ticks(2);
  idle_s = 3;
  ticks(1);
  EXPECT_EQ(idles(), (std::vector<bool>{true, false, true, false}));
  // Four more periods pass without a single read, which shows that the timer itself is gone and
  // not merely its events.
  const int before = reads;
  ticks(4);
  EXPECT_EQ(reads, before);

  // A voice turn two minutes ago while the idle time says fifteen minutes: not away.
  CallRaw(n, "room.presence", R"({"window_id":"immersive","room":"canvas","visible":true,"focused":true})");
  // The time away is the shorter of the reader's 900 seconds and the time since the voice turn.
  // After 8 ticks that is 120 seconds, so the count stays at 4. After 32 more it is 40 times 15,
  // exactly 600 seconds, and reaching the limit is enough for the fifth event.
  idle_s = 900;
  n->IdleVoice();
  ticks(8);
  EXPECT_EQ(idles().size(), 4u);
  ticks(32);  // ten minutes after the voice turn
  EXPECT_EQ(idles().size(), 5u);
}

// Pins what a node says when no module fills anything in, so a default changed in StatusRecord
// shows up here. The version strings are written out as literals, and a version bump therefore has
// to change this test too.
TEST_F(NodeTest, StatusWithNoFamily) {
  auto n = Make();
  json s = n->Status();
  EXPECT_EQ(s["contract"], "0.2.3");
  EXPECT_EQ(s["daemon_version"], "0.1.0");
  EXPECT_EQ(s["build"], "release");
  EXPECT_EQ(s["network"], "online");
  EXPECT_EQ(s["auth"]["state"], "signed_out");
  EXPECT_EQ(s["droplet"], (json{{"state", "unknown"}, {"secure", false}}));
  EXPECT_EQ(s["talk"]["state"], "idle");
  EXPECT_EQ(s["speak"]["state"], "idle");
  EXPECT_EQ(s["presence"]["face_attached"], false);
  EXPECT_EQ(s["presence"]["declared"], "none");
  EXPECT_EQ(s["presence"]["link"], "closed");
  EXPECT_EQ(s["drafts_pending"], 0);
  EXPECT_EQ(s["queued"], 0);
  // An absent member and an empty one mean different things to a client. With no key family there
  // is no key member at all, and with no window reported the windows list is left out, not sent
  // empty.
  EXPECT_FALSE(s.contains("key"));
  EXPECT_FALSE(s["presence"].contains("windows"));
  json hello = json::parse(n->HelloText({}));
  EXPECT_EQ(hello["daemon"],
            (json{{"version", "0.1.0"}, {"build", "release"}, {"platform", nodeapi::PlatformWord().str()}}));
  EXPECT_FALSE(hello.contains("peer_verified"));
}

// The second Publish encodes the same text as the first and stops at the comparison. Attaching a
// face changes face_attached and publishes by itself, so the test makes no third call.
TEST_F(NodeTest, PublishOnlyWhenChanged) {
  auto n = Make();
  n->Publish();
  n->Publish();
  EXPECT_EQ(wire_->Events("status.changed").size(), 1u);
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  EXPECT_EQ(wire_->Events("status.changed").size(), 2u);
  EXPECT_EQ(wire_->Events("status.changed").back().second["presence"]["face_attached"], true);
}

// The first Publish sets the text later ones are compared with; clearing the wire empties the
// recorder but leaves that text in the node. Without it the release would send an event even if
// nothing had changed, and the test would prove less.
TEST_F(NodeTest, HoldsFoldChangesIntoOneEvent) {
  auto n = Make();
  n->Publish();
  wire_->Clear();
  n->Hold();
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  n->HandlePower("wake", nullptr);
  EXPECT_TRUE(wire_->Events("status.changed").empty());
  n->Release();
  ASSERT_EQ(wire_->Events("status.changed").size(), 1u);
  // A release with no hold open still publishes (here: nothing changed, so nothing is sent).
  n->Release();
  EXPECT_EQ(wire_->Events("status.changed").size(), 1u);
}

// The modules' nudges come with each publication that is not held, changed or not; a read of the
// status (status.get, hello) is no publication.
TEST_F(NodeTest, NudgesOnlyOnUnheldPublications) {
  // Counts publications as a module sees them. Publish returns before telling the modules when a
  // hold is open, so the held call adds nothing and the Release that follows takes the count from
  // 2 to 3, again with an unchanged status and no event.
  struct Nudged : Module {
    int n = 0;
    void Published() override { ++n; }
  };
  auto n = Make();
  // Added after Make has registered, which still works for what is tested: the module list is read
  // at the time of each publication. A module that binds methods has to be added before Register.
  auto m = std::make_shared<Nudged>();
  n->AddModule(m);
  n->Publish();
  n->Publish();  // unchanged: no event, still a nudge
  EXPECT_EQ(m->n, 2);
  (void)n->Status();
  (void)n->HelloText({});
  ASSERT_TRUE(CallRaw(n, "status.get", "{}").ok);
  EXPECT_EQ(m->n, 2);
  n->Hold();
  n->Publish();
  EXPECT_EQ(m->n, 2);
  n->Release();
  EXPECT_EQ(m->n, 3);
}

// presence.set opens a hold of its own, and this test closes it by both routes. The first call
// changes nothing a client can see, since a shown panel counts as hidden without a face, so the
// wire stays empty up to the second half.
TEST_F(NodeTest, PresenceSetHoldReleasedAfterReplyOrTimer) {
  auto n = Make();
  n->Publish();
  wire_->Clear();
  // Reply queued: the after action releases the hold.
  auto a = CallRaw(n, "presence.set", R"({"panel_visible":true})");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.result, (json{{"declared", "none"}}));
  // No after action run (reply could not be queued): the 2 s timer releases it.
  n->Hold();  // an unrelated open hold keeps publication back meanwhile
  // Two holds are open after this call, the test's own and the one the call made. Release takes
  // the count from 2 to 1, so the attach below is kept back. Two seconds later the timer drops the
  // last hold and the attached face goes out as one event.
  auto b = CallRaw(n, "presence.set", R"({"panel_visible":false})", "face", /*run_after=*/false);
  ASSERT_TRUE(b.ok);
  n->Release();
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  EXPECT_TRUE(wire_->Events("status.changed").empty());
  clk_->Advance(std::chrono::seconds(2));
  EXPECT_EQ(wire_->Events("status.changed").size(), 1u);
}

// The refusal names the method that was called, so the text is checked whole. key.state has no
// handler in this node, and getting not_signed_in instead of not_available_yet shows that the gate
// answers before the handler is reached. The two reads at the end are open to a signed-out client.
TEST_F(NodeTest, GateSignedOut) {
  auto n = Make();
  auto a = CallRaw(n, "key.state", "");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.code, rpc::kAppError);
  ASSERT_TRUE(a.error.problem);
  EXPECT_EQ(a.error.problem->reason, "not_signed_in");
  EXPECT_EQ(a.error.problem->message, "key.state needs a signed-in sanctuary");
  EXPECT_TRUE(CallRaw(n, "settings.get", "").ok);
  EXPECT_TRUE(CallRaw(n, "status.get", "").ok);
}

TEST_F(NodeTest, SignedOutAllowList) {
  // Methods of one family fall on both sides: talk.mode.get is open while talk.start is not, and
  // notify.prefs.get is open while notify.action is not. The made-up "diagx" guards against a
  // prefix test that forgets the dot and lets in whatever begins with "diag".
  struct Row {
    const char* method;
    bool allowed;
  } rows[] = {{"hello", true},
              {"node.info", true},
              {"hands.pause", true},
              {"auth.google.start", true},
              {"settings.set", true},
              {"talk.mode.get", true},
              {"talk.model.status", true},
              {"notify.prefs.get", true},
              {"diag.sim", true},
              {"talk.start", false},
              {"key.state", false},
              {"session.get", false},
              {"notify.action", false},
              {"room.open", false},
              {"diagx", false}};
  for (const auto& r : rows) EXPECT_EQ(Node::SignedOutAllowed(r.method), r.allowed) << r.method;
}

// A gesture of kind "tap" is present but is not one that proves intent, so the gate refuses it.
// With "hold" the call gets past the gate and is refused by the placeholder for an unbuilt method;
// the changed reason is the proof that it got through.
TEST_F(NodeTest, GestureRequiredForBless) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  auto tap = CallRaw(n, "drafts.bless", R"({"gesture":{"kind":"tap"}})");
  ASSERT_TRUE(tap.error.problem);
  EXPECT_EQ(tap.error.problem->reason, "gesture_required");
  EXPECT_EQ(tap.error.problem->message, "a send needs the atom's own hold or shortcut");
  auto hold = CallRaw(n, "drafts.bless", R"({"gesture":{"kind":"hold"}})");
  ASSERT_TRUE(hold.error.problem);
  EXPECT_EQ(hold.error.problem->reason, "not_available_yet");  // reached the (unbuilt) drafts handler
  // Params that are not JSON, or a gesture that is a plain string and not an object, must read as
  // no gesture instead of throwing. Extra members such as held_ms do not get in the way.
  EXPECT_FALSE(Node::GesturePresent("not json"));
  EXPECT_FALSE(Node::GesturePresent(R"({"gesture":"hold"})"));
  EXPECT_TRUE(Node::GesturePresent(R"({"gesture":{"kind":"shortcut","held_ms":3}})"));
}

// The gate reads the catalogue's G mark, not a list of names: every marked method is refused without
// the atom's hold or shortcut (whatever its params), and no unmarked one is asked for a gesture.
TEST_F(NodeTest, TheGestureMarkGatesEveryMarkedMethod) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  int marked = 0;
  for (const auto& info : nodeapi::Methods()) {
    const std::string method(info.name);
    rpc::ClientInfo ci;
    ci.id = 1;
    ci.kind = "face";
    // Covers params that are missing, empty, unreadable and carrying the wrong kind of gesture.
    // Gate is called directly, so no handler runs and a method without one can be tried as well.
    for (const char* params : {"", "{}", "not json", R"({"gesture":{"kind":"tap"}})"}) {
      rpc::Call bare(rpc::Call::Context{}, method, params, ci);
      auto st = n->Gate(bare);
      if (info.Has(nodeapi::kMarkGesture)) {
        ASSERT_FALSE(st) << method << " " << params;
        EXPECT_EQ(rpc::AsError(st.error()).problem->reason, "gesture_required") << method;
      } else if (!st) {
        EXPECT_NE(rpc::AsError(st.error()).problem->reason, "gesture_required") << method;
      }
    }
    rpc::Call held(rpc::Call::Context{}, method, R"({"gesture":{"kind":"hold","held_ms":900}})", ci);
    if (auto st = n->Gate(held); !st)
      EXPECT_NE(rpc::AsError(st.error()).problem->reason, "gesture_required") << method;
    marked += info.Has(nodeapi::kMarkGesture) ? 1 : 0;
  }
  // Without this lower bound a catalogue that had lost its marks would pass the loop with nothing
  // checked.
  EXPECT_GE(marked, 3) << "drafts.bless, dm.share and key.forget at least";
}

// The node is signed in first, since otherwise the gate's own refusal would hide the one under
// test. The refusal is not retryable: asking again cannot help while the method has no handler.
TEST_F(NodeTest, UnbuiltFamiliesAnswerNotAvailableYet) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  for (const char* m : {"chat.send", "key.passkey.unlock", "key.state"}) {
    auto a = CallRaw(n, m, "{}");
    ASSERT_TRUE(a.error.problem) << m;
    EXPECT_EQ(a.error.code, rpc::kAppError);
    EXPECT_EQ(a.error.message, "not_available_yet");
    EXPECT_EQ(a.error.problem->message, std::string(m) + " is not built in this version");
    EXPECT_FALSE(a.error.problem->retryable);
  }
  // Make lists hello among the methods, yet Register puts neither a handler nor a refusal in the
  // table for it.
  EXPECT_EQ(wire_->handlers.count("hello"), 0u);
}

// The first call writes its value but its after actions are left out, so the client has its reply
// and no event exists yet. This is the order a client relies on: the reply before
// settings.changed.
TEST_F(NodeTest, SettingsSetEmitsAfterReply) {
  auto n = Make();
  wire_->Clear();
  auto a = CallRaw(n, "settings.set", R"({"patch":{"read_aloud":true}})", "face", false);
  ASSERT_TRUE(a.ok) << a.error.Text();
  EXPECT_EQ(a.result["read_aloud"], true);
  EXPECT_TRUE(wire_->Events("settings.changed").empty());
  auto b = CallRaw(n, "settings.set", R"({"patch":{"launch_at_login":true}})");
  ASSERT_TRUE(b.ok);
  auto ev = wire_->Events("settings.changed");
  ASSERT_EQ(ev.size(), 1u);
  // The event carries the whole settings, equal to the reply, not just the member that was
  // patched. The status check then sees read_aloud from the first call, which shows that the value
  // was stored even though its event was never sent.
  EXPECT_EQ(ev[0].second, b.result);
  EXPECT_EQ(wire_->Events("status.changed").back().second["speak"]["read_aloud"], true);
  EXPECT_EQ(CallRaw(n, "settings.get", "").result, b.result);
}

// Three different stages refuse here. The local voice mode is well formed but no readiness check
// has been set, so it fails with a reason a client can show. The unknown word, the wrong type and
// the patch that is no object are all faults in the params.
TEST_F(NodeTest, SettingsSetRefusals) {
  auto n = Make();
  auto local = CallRaw(n, "settings.set", R"({"patch":{"voice_mode":"local"}})");
  ASSERT_TRUE(local.error.problem);
  EXPECT_EQ(local.error.problem->reason, "model_missing");
  EXPECT_EQ(local.error.problem->message, "the local model is not on this machine");
  auto bad = CallRaw(n, "settings.set", R"({"patch":{"talk_style":"sideways"}})");
  EXPECT_EQ(bad.error.code, rpc::kInvalidParams);
  // A word the contract does not know is refused by its check, before the store.
  EXPECT_EQ(bad.error.message, "invalid params: patch.talk_style: unknown word \"sideways\"");
  auto typed = CallRaw(n, "settings.set", R"({"patch":{"read_aloud":"yes"}})");
  EXPECT_EQ(typed.error.code, rpc::kInvalidParams);
  auto none = CallRaw(n, "settings.set", R"({"patch":5})");
  EXPECT_EQ(none.error.code, rpc::kInvalidParams);
}

// StoreErr is static, so no node is needed. The first case gets the code for invalid params and
// carries no problem record; the other two become application errors whose problem keeps the
// store's text. The prefix "invalid params: " is added by the conversion, not by the store.
TEST_F(NodeTest, StoreErrMapping) {
  auto inv =
      rpc::AsError(Node::StoreErr(base::Error("store: hotkeys.summon: bad").Mark(store::kErrInvalidValue)));
  EXPECT_EQ(inv.code, rpc::kInvalidParams);
  EXPECT_EQ(inv.message, "invalid params: store: hotkeys.summon: bad");
  EXPECT_FALSE(inv.problem);
  auto full = rpc::AsError(Node::StoreErr(base::Error("store: write: no space").Mark(store::kErrDiskFull)));
  EXPECT_EQ(full.code, rpc::kAppError);
  ASSERT_TRUE(full.problem);
  EXPECT_EQ(full.problem->reason, "disk_full");
  EXPECT_EQ(full.problem->message, "store: write: no space");
  EXPECT_TRUE(full.problem->retryable);
  auto other = rpc::AsError(Node::StoreErr(base::Error("store: boom")));
  ASSERT_TRUE(other.problem);
  EXPECT_EQ(other.problem->reason, "internal");
  EXPECT_TRUE(other.problem->retryable);
}

// Without a window the room opens in the shared "rooms" window; with "new" it gets a fresh id,
// "w-" and twelve hex digits, so the test matches a pattern and not a value. Names the gate has no
// rule for, such as settings_x, are let through.
TEST_F(NodeTest, RoomOpenAndGate) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  wire_->Clear();
  auto main = CallRaw(n, "room.open", R"({"room":"settings_x"})");
  ASSERT_TRUE(main.ok);
  EXPECT_EQ(main.result, (json{{"window_id", "rooms"}, {"room", "settings_x"}}));
  // A room outside the contract's pattern is refused before any gate.
  EXPECT_EQ(CallRaw(n, "room.open", R"({"room":"settings-x"})").error.code, rpc::kInvalidParams);
  // Taken before the second room is opened, so one event is expected: the refused "settings-x"
  // must not have sent any.
  auto nav = wire_->Events("room.navigate");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].second["source"], "shell");
  auto fresh = CallRaw(n, "room.open", R"({"room":"anything","window":"new"})");
  ASSERT_TRUE(fresh.ok);
  EXPECT_THAT(fresh.result["window_id"].get<std::string>(), ::testing::MatchesRegex("w-[0-9a-f]{12}"));
  // With no module added nothing earns the "rooms" feature, and circle is answered as not found.
  // RoomGateWithALink opens the same room once a module does earn it.
  auto gated = CallRaw(n, "room.open", R"({"room":"circle"})");
  ASSERT_TRUE(gated.error.problem);
  EXPECT_EQ(gated.error.problem->reason, "not_found");
  EXPECT_EQ(gated.error.problem->message, "this laptop does not carry the circle room");
}

// The panel reports itself like a window but must not turn up in the status as one. Of the two
// real windows, b is reported first and a second, yet a is listed first, because the status sorts
// by id.
TEST_F(NodeTest, RoomPresencePanelLeavesControllerAlone) {
  auto n = Make();
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  auto p = CallRaw(n, "room.presence",
                   R"({"window_id":"panel","room":"companion","visible":true,"focused":true})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.result["declared"], "none");
  EXPECT_FALSE(n->Status()["presence"].contains("windows"));
  auto w = CallRaw(n, "room.presence",
                   R"({"window_id":"b","room":"circle","visible":true,"focused":false,"minimized":true})");
  ASSERT_TRUE(w.ok);
  CallRaw(n, "room.presence", R"({"window_id":"a","room":"news","visible":true,"focused":true})");
  json wins = n->Status()["presence"]["windows"];
  ASSERT_EQ(wins.size(), 2u);
  EXPECT_EQ(wins[0]["window_id"], "a");
  // The report said visible and minimized together; a minimized window counts as not visible, so
  // false is stored.
  EXPECT_EQ(wins[1], (json{{"window_id", "b"}, {"room", "circle"}, {"visible", false}, {"focused", false}}));
  // The last face leaving forgets every window.
  n->Detach(rpc::ClientInfo{7, "face", "", "", "", false});
  EXPECT_FALSE(n->Status()["presence"].contains("windows"));
}

// Without the voice family the talk methods are not built, and the local voice mode asks the seam the
// family sets.
TEST_F(NodeTest, VoiceWithoutItsFamily) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  // Both calls carry valid params, so the refusal is about the missing handler and not about what
  // was sent.
  for (auto [method, params] :
       {std::pair{"talk.start", R"({"trigger":"cli"})"},
        std::pair{"talk.model.download",
                  R"({"model_id":"stt-en-us","consent":{"granted":true,"size_bytes":9}})"}}) {
    auto a = CallRaw(n, method, params);
    ASSERT_TRUE(a.error.problem) << method;
    EXPECT_EQ(a.error.problem->reason, "not_available_yet") << method;
  }
  int asked = 0;
  // Captured by reference, so clearing it later turns the same seam from refusing to agreeing. The
  // family's own text has to reach the client unchanged, in place of the default "the local model
  // is not on this machine".
  base::Status answer = rpc::Fail("model_missing", "the local model is damaged");
  n->SetLocalReady([&]() -> base::Status {
    ++asked;
    return answer;
  });
  auto refused = CallRaw(n, "settings.set", R"({"patch":{"voice_mode":"local"}})");
  ASSERT_TRUE(refused.error.problem);
  EXPECT_EQ(refused.error.problem->message, "the local model is damaged");
  answer = {};
  auto set = CallRaw(n, "settings.set", R"({"patch":{"voice_mode":"local"}})");
  ASSERT_TRUE(set.ok) << set.error.Text();
  EXPECT_EQ(set.result["voice_mode"], "local");
  // One question per attempt: the answer is asked for anew and not remembered, because a model may
  // be installed or damaged between two calls.
  EXPECT_EQ(asked, 2);
}

TEST_F(NodeTest, DiagInfoAndLogsTail) {
  auto n = Make();
  // 61.5 seconds of uptime are reported as 61, since the cast to seconds drops the fraction.
  clk_->Advance(std::chrono::milliseconds(61500));
  json info = CallRaw(n, "diag.info", "").result;
  EXPECT_EQ(info["uptime_s"], 61);
  EXPECT_EQ(info["build_tags"], json::array());
  EXPECT_EQ(info["socket_path"], "/tmp/x/node.sock");
  // No override is set in the options, and the member is then left out, where build_tags is sent
  // as an empty array.
  EXPECT_FALSE(info.contains("droplet_override"));
  EXPECT_FALSE(info.contains("os_version"));
  // 150 info lines and one warning make 151, more than the default of 100 that the first call
  // gets. Asking for level warn skips the info lines, so one line comes back although five were
  // asked for.
  for (int i = 0; i < 150; ++i) log_->Info("test", "line", "i", i);
  log_->Warn("test", "careful");
  EXPECT_EQ(CallRaw(n, "diag.logs.tail", "").result["lines"].size(), 100u);
  json warn = CallRaw(n, "diag.logs.tail", R"({"lines":5,"level":"warn"})").result["lines"];
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["msg"], "careful");
  EXPECT_EQ(warn[0]["module"], "test");
  EXPECT_EQ(CallRaw(n, "diag.logs.tail", R"({"lines":"x"})").error.code, rpc::kInvalidParams);
}

// Clients of kind "cli" must not count as faces when they come or when they go: the cli leaving in
// the middle would otherwise clear the flag while the face is still there.
TEST_F(NodeTest, FaceCounting) {
  auto n = Make();
  n->Attach(rpc::ClientInfo{1, "cli", "", "", "", false});
  EXPECT_EQ(n->Status()["presence"]["face_attached"], false);
  n->Attach(rpc::ClientInfo{2, "face", "", "", "", false});
  EXPECT_EQ(n->Status()["presence"]["face_attached"], true);
  n->Detach(rpc::ClientInfo{1, "cli", "", "", "", false});
  EXPECT_EQ(n->Status()["presence"]["face_attached"], true);
  n->Detach(rpc::ClientInfo{2, "face", "", "", "", false});
  // The same face leaves twice. Were the count to fall to -1, the next attach would bring it to 0
  // and face_attached would stay false; it has to stop at 0.
  n->Detach(rpc::ClientInfo{2, "face", "", "", "", false});
  EXPECT_EQ(n->Status()["presence"]["face_attached"], false);
  n->Attach(rpc::ClientInfo{3, "face", "", "", "", false});
  EXPECT_EQ(n->Status()["presence"]["face_attached"], true);  // not held below zero
  // The panel shows only with a face attached.
  CallRaw(n, "presence.set", R"({"panel_visible":true})");
  EXPECT_EQ(n->Status()["presence"]["panel_visible"], true);
  n->Detach(rpc::ClientInfo{3, "face", "", "", "", false});
  // No call hid the panel. Its status falls with the last face, because a panel counts as visible
  // only while somebody is attached to show it.
  EXPECT_EQ(n->Status()["presence"]["panel_visible"], false);
}

// Counts acknowledgements that may arrive on another thread, as the sleep path's can when its work
// runs on an executor. The functions given out hold a plain pointer to this object, so it must
// outlive the last acknowledgement.
class Acks {
 public:
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits for at least n, so a late waiter is not caught out by an acknowledgement that came
  // early. The ten seconds bound a failing run; a passing one returns as soon as the count is
  // reached.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Sleep is waited for because its acknowledgement depends on other work, while wake is checked
// straight after the call. One each for sleep, wake, lock and unlock gives 4, and the unknown
// "lid_open" adds nothing.
TEST_F(NodeTest, SleepAndWake) {
  auto n = Make();
  Acks acks;
  n->HandlePower("sleep", acks.Fn());
  EXPECT_TRUE(acks.WaitFor(1));
  EXPECT_EQ(n->Status()["presence"]["asleep"], true);
  n->HandlePower("wake", acks.Fn());
  EXPECT_EQ(acks.Count(), 2);
  EXPECT_EQ(n->Status()["presence"]["asleep"], false);
  n->HandlePower("screen_lock", acks.Fn());
  n->HandlePower("screen_unlock", acks.Fn());
  n->HandlePower("lid_open", acks.Fn());
  EXPECT_EQ(acks.Count(), 4);  // an unknown kind is not acknowledged
  auto lines = log_->Tail(10, "");
  std::vector<std::string> msgs;
  for (auto& l : lines) msgs.push_back(l.msg);
  // Three lines for five events: neither the unlock nor the unknown kind leaves one, and the lines
  // come oldest first.
  EXPECT_THAT(msgs, ::testing::ElementsAre("going to sleep", "woke", "screen locked"));
}

// The hook keeps its done callback and does not call it, so the machine's sleep must stay
// unacknowledged until the test calls it. The second call to held is there because a hook that
// reports twice must not be counted for another hook that has not finished.
TEST_F(NodeTest, SleepWaitsForEveryHook) {
  auto n = Make();
  std::mutex mu;
  std::function<void()> held;
  std::condition_variable cv;
  n->AddSleepHook([&](std::function<void()> done) {
    std::lock_guard<std::mutex> l(mu);
    held = done;
    cv.notify_all();
  });
  Acks acks;
  n->HandlePower("sleep", acks.Fn());
  {
    std::unique_lock<std::mutex> l(mu);
    // The hook may run on another thread, so the test first waits until the callback has been
    // handed over; checking the count before that would prove nothing.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held != nullptr; }));
  }
  EXPECT_EQ(acks.Count(), 0);
  held();
  held();  // a second done changes nothing
  EXPECT_TRUE(acks.WaitFor(1));
  EXPECT_EQ(acks.Count(), 1);
}

// Test modules standing in for the families: each records what the Node told it.
class FakeCompanion : public Module {
 public:
  void AddFeatures(std::vector<std::string>& f) override {
    f.push_back("chat");
    f.push_back("answer_cards");
  }
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override {
    // A module may correct what the Node wrote before it: the presence controller can say open
    // while this link is down, and the status then has to say closed.
    if (s.presence.link && *s.presence.link == "open" && !up) s.presence.link = "closed";
    if (facts.auth_state != "signed_in") return;
    s.droplet.state = "connected";
    s.droplet.secure = true;
    nodeapi::StatusTurn t;
    t.turn_id = "t1";
    t.state = "streaming";
    s.turn = t;
    s.queued = 2;
  }
  std::optional<LinkFacts> Link() override { return LinkFacts{state, secure, cloud}; }
  void Wake() override { ++wakes; }
  void Sleep(std::function<void()> done) override {
    ++sleeps;
    done();
  }
  void SignedOut(SignOutKind) override { ++signed_out; }
  void SignedIn(const SignInChange&) override { ++resumes; }
  bool up = false, secure = true, cloud = false;
  std::string state = "ready";
  int wakes = 0, sleeps = 0, signed_out = 0, resumes = 0;
};

class FakeKeys : public Module {
 public:
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override {
    // A key is shown to a signed-in user, with one exception: the wiped state is shown to anyone,
    // so that a user who was signed out by the wipe can still learn of it.
    if (facts.auth_state != "signed_in" && state != "wiped") return;
    nodeapi::KeyState k;
    k.state = state;
    s.key = k;
  }
  std::optional<std::string> KeyStateWord() override { return state; }
  void Touched() override { ++touches; }
  void KeyLocked(std::string_view reason) override { locks.emplace_back(reason); }
  std::string state = "unlocked";
  int touches = 0;
  std::vector<std::string> locks;
};

// Its status member is set whatever the facts say, which lets a test tell a member hidden by
// sign-out from one that is always shown.
class FakeNotifier : public Module {
 public:
  void AddFeatures(std::vector<std::string>& f) override { f.push_back("notify"); }
  void AddStatus(nodeapi::Status& s, const StatusFacts&) override { s.notify_pending = 3; }
  void PanelShown() override { ++shown; }
  void FaceAttached(const rpc::ClientInfo&) override { ++faces; }
  int shown = 0, faces = 0;
};

// Keeps the id of each face that attaches, as a family would that repeats a ringing call to a
// newcomer. It counts locks alone; an unlock leaves key_changed as it is.
class FakeCalls : public Module {
 public:
  void AddFeatures(std::vector<std::string>& f) override {
    for (const char* n : {"calls", "group_calls", "call_screen_send"}) f.emplace_back(n);
  }
  void AddStatus(nodeapi::Status& s, const StatusFacts&) override {
    nodeapi::StatusCall c;
    c.call_id = "0b7e1f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    c.state = "ringing";
    s.call = c;
  }
  void FaceAttached(const rpc::ClientInfo& c) override { replayed.push_back(c.id); }
  void KeyLocked(std::string_view) override { ++key_changed; }
  std::vector<std::uint64_t> replayed;
  int key_changed = 0;
};

// Families present only as features.
class FakeFeatures : public Module {
 public:
  explicit FakeFeatures(std::vector<std::string> names) : names_(std::move(names)) {}
  void AddFeatures(std::vector<std::string>& f) override { f.insert(f.end(), names_.begin(), names_.end()); }

 private:
  std::vector<std::string> names_;
};

// "notify" comes from two modules and is listed once, where the fixed table puts it. The two
// default names stand ahead of it all because the option names are placed before the earned ones
// and take no part in the sort.
TEST_F(NodeTest, FeaturesFollowTheFamiliesInOrder) {
  auto n = Make();
  n->AddModule(std::make_shared<FakeCompanion>());
  n->AddModule(
      std::make_shared<FakeFeatures>(std::vector<std::string>{"keys", "rooms", "devices", "notify"}));
  n->AddModule(std::make_shared<FakeNotifier>());  // "notify" earned twice: advertised once
  n->AddModule(std::make_shared<FakeCalls>());
  EXPECT_EQ(n->Features(),
            (std::vector<std::string>{"presence", "diag", "chat", "answer_cards", "keys", "rooms", "devices",
                                      "notify", "calls", "group_calls", "call_screen_send"}));
  // The entry's steps may register the families in another order: the list does not change.
  auto m = Make();
  // The same four modules in reverse, compared with the first node's list and not with a second
  // literal, so the two orders cannot drift apart unnoticed.
  m->AddModule(std::make_shared<FakeCalls>());
  m->AddModule(std::make_shared<FakeNotifier>());
  m->AddModule(
      std::make_shared<FakeFeatures>(std::vector<std::string>{"keys", "rooms", "devices", "notify"}));
  m->AddModule(std::make_shared<FakeCompanion>());
  EXPECT_EQ(m->Features(), n->Features());
}

// The whole list, for a node signed out or in, with the voice family or without it, whatever order
// the families join in: the daemon's start-up order, its reverse, and one with the workbench and the
// voice family first. Each family adds its names in its own order (the voice family "wake" last).
TEST_F(NodeTest, FeaturesInOneOrderWhateverTheFamiliesOrder) {
  using Names = std::vector<std::string>;
  struct Family {
    const char* name;
    Names names;
  };
  const std::vector<Family> startup = {
      {"key", {"keys", "add_laptop"}},
      {"pictures", {"pictures"}},
      {"companion", {"chat", "answer_cards"}},
      {"stream", {"stream_post"}},
      {"hands", {"hands"}},
      {"dm", {"dm", "channels", "media", "avatars"}},
      {"calls", {"calls", "group_calls", "call_upgrade", "call_screen_send"}},
      {"drafts", {"drafts.email", "drafts.whatsapp"}},
      {"notify", {"notify"}},
      {"voice", {"talk.sarvam", "speak", "talk.local", "wake"}},
      {"restproxy", {"rooms", "devices"}},
      {"comms", {"comms"}},
      {"health", {"health"}},
      {"memory", {"memory_edit"}},
      {"workbench", {"workbench"}},
      {"watch", {"watch_live"}},
  };
  std::vector<Family> reversed(startup.rbegin(), startup.rend());
  // The partition is stable, so voice and workbench move to the front in that order and the other
  // families keep theirs. This puts "wake" and "speak" among the first names earned, where the
  // sort has the most to move.
  std::vector<Family> late_first = startup;
  std::stable_partition(late_first.begin(), late_first.end(), [](const Family& f) {
    return std::string_view(f.name) == "workbench" || std::string_view(f.name) == "voice";
  });
  // The 2 default names followed by the 29 of the order table. A feature added to the table
  // belongs here too, at the same place, and in the family that earns it above.
  const Names all = {"presence",     "diag",         "chat",
                     "answer_cards", "keys",         "add_laptop",
                     "rooms",        "comms",        "devices",
                     "health",       "drafts.email", "drafts.whatsapp",
                     "notify",       "hands",        "watch_live",
                     "wake",         "memory_edit",  "stream_post",
                     "dm",           "channels",     "media",
                     "avatars",      "pictures",     "calls",
                     "group_calls",  "call_upgrade", "call_screen_send",
                     "workbench",    "talk.sarvam",  "speak",
                     "talk.local"};
  // Derived from the full list by dropping the four voice names, which leaves 27. The rest must
  // keep their places when a family is missing.
  Names without_voice;
  for (const auto& n : all)
    if (n != "wake" && n != "talk.sarvam" && n != "speak" && n != "talk.local") without_voice.push_back(n);
  struct Case {
    const char* label;
    bool signed_in, voice;
    const Names& want;
  } cases[] = {
      {"signed out, everything", false, true, all},
      {"signed in, no voice family", true, false, without_voice},
      {"signed in, everything", true, true, all},
  };
  // Three family orders times three cases make nine nodes, each made afresh since a module cannot
  // be taken out again. The sign-in state must have no effect on the list.
  for (const auto& order : {startup, reversed, late_first}) {
    for (const auto& c : cases) {
      auto n = Make();
      for (const auto& f : order)
        if (c.voice || std::string_view(f.name) != "voice")
          n->AddModule(std::make_shared<FakeFeatures>(f.names));
      if (c.signed_in) n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
      EXPECT_EQ(n->Features(), c.want) << c.label << ", first family " << order.front().name;
    }
  }
}

// Companion and key members depend on the sign-in, notifier and call members do not, so the
// signed-out status holds some of them and not others. The companion's fixed values show that a
// module's part replaces the defaults the Node wrote.
TEST_F(NodeTest, StatusWithFamilies) {
  auto n = Make();
  auto companion = std::make_shared<FakeCompanion>();
  auto keys = std::make_shared<FakeKeys>();
  n->AddModule(companion);
  n->AddModule(keys);
  n->AddModule(std::make_shared<FakeNotifier>());
  n->AddModule(std::make_shared<FakeCalls>());
  json s = n->Status();
  // Signed out: the link's snapshot is not shown, nor an unlocked key.
  EXPECT_EQ(s["droplet"], (json{{"state", "unknown"}, {"secure", false}}));
  EXPECT_FALSE(s.contains("turn"));
  EXPECT_FALSE(s.contains("key"));
  EXPECT_EQ(s["notify_pending"], 3);
  EXPECT_EQ(s["call"], (json{{"call_id", "0b7e1f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b"}, {"state", "ringing"}}));
  keys->state = "wiped";
  EXPECT_EQ(n->Status()["key"]["state"], "wiped");  // a wiped key shows even signed out
  keys->state = "unlocked";
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  // The sign-in reaches a module as an event of its own, one time, and not merely through the
  // status facts.
  EXPECT_EQ(companion->resumes, 1);
  s = n->Status();
  EXPECT_EQ(s["droplet"]["state"], "connected");
  EXPECT_EQ(s["turn"]["turn_id"], "t1");
  EXPECT_EQ(s["queued"], 2);
  EXPECT_EQ(s["key"]["state"], "unlocked");
  // Status and presence reads never touch the key's idle timer; other signed-in calls do.
  CallRaw(n, "status.get", "");
  CallRaw(n, "diag.info", "");
  CallRaw(n, "presence.set", R"({"panel_visible":false})");
  // Apps poll these three methods, and if polling counted as use the key would never lock for
  // idleness. settings.get stands for a call that a user's action causes, and it touches the key
  // once.
  EXPECT_EQ(keys->touches, 0);
  CallRaw(n, "settings.get", "");
  EXPECT_EQ(keys->touches, 1);
}

// Sleep locks the key and so does the screen lock, each with its own reason, and both reach the
// calls module too: two locks, count 2. Unlocking the screen and waking add no lock and open
// nothing.
TEST_F(NodeTest, PowerReachesTheFamilies) {
  auto n = Make();
  auto companion = std::make_shared<FakeCompanion>();
  auto keys = std::make_shared<FakeKeys>();
  auto calls = std::make_shared<FakeCalls>();
  auto notifier = std::make_shared<FakeNotifier>();
  n->AddModule(companion);
  n->AddModule(keys);
  n->AddModule(calls);
  n->AddModule(notifier);
  Acks acks;
  // The acknowledgement is waited for before the counters are read, because sleep hooks may run on
  // another thread.
  n->HandlePower("sleep", acks.Fn());
  ASSERT_TRUE(acks.WaitFor(1));
  EXPECT_EQ(companion->sleeps, 1);
  n->HandlePower("screen_lock", acks.Fn());
  EXPECT_EQ(keys->locks, (std::vector<std::string>{"sleep", "screen_lock"}));
  EXPECT_EQ(calls->key_changed, 2);
  n->HandlePower("screen_unlock", acks.Fn());
  EXPECT_EQ(keys->locks.size(), 2u);  // an unlocked screen does not open the key by itself
  n->HandlePower("wake", acks.Fn());
  EXPECT_EQ(companion->wakes, 1);
  // Attaching hands the client on to the modules with its id, so that a family can send that face
  // alone what it missed. The panel being shown is a separate event, sent when presence.set
  // reports it.
  n->Attach(rpc::ClientInfo{9, "face", "", "", "", false});
  EXPECT_EQ(notifier->faces, 1);
  EXPECT_EQ(calls->replayed, (std::vector<std::uint64_t>{9}));
  CallRaw(n, "presence.set", R"({"panel_visible":true})");
  EXPECT_EQ(notifier->shown, 1);
}

// A lock of the key on sleep or screen lock is news to the calls engine even where this build holds
// no key view; and a workbench room earns the workbench feature.
TEST_F(NodeTest, CallsHearOfKeyLocksAndWorkbenchFeature) {
  class Room : public Module {
   public:
    void AddFeatures(std::vector<std::string>& f) override { f.push_back("workbench"); }
    // Takes the client whatever its kind. Face counting ignores a cli client, but a module may
    // hold things for it that have to be let go when it leaves.
    void ClientGone(const rpc::ClientInfo& c, bool) override { dropped.push_back(c.id); }
    std::vector<std::uint64_t> dropped;
  };
  auto n = Make(std::vector<std::string>{});
  auto calls = std::make_shared<FakeCalls>();
  auto room = std::make_shared<Room>();
  n->AddModule(calls);
  n->AddModule(room);
  Acks acks;
  // Two of the four events lock the key, sleep and screen_lock. The count of 2 is reached without
  // a key module, so the Node itself sends the word on.
  n->HandlePower("sleep", acks.Fn());
  ASSERT_TRUE(acks.WaitFor(1));
  n->HandlePower("screen_lock", acks.Fn());
  n->HandlePower("screen_unlock", acks.Fn());
  n->HandlePower("wake", acks.Fn());
  EXPECT_EQ(calls->key_changed, 2);
  auto features = n->Features();
  EXPECT_THAT(features, ::testing::Contains("workbench"));
  // A cli client leaving still drops its workbench attachments.
  n->Detach(rpc::ClientInfo{5, "cli", "", "", "", false});
  EXPECT_EQ(room->dropped, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(n->Status()["presence"]["face_attached"], false);
}

TEST_F(NodeTest, RoomGateWithALink) {
  auto n = Make();
  auto companion = std::make_shared<FakeCompanion>();
  auto keys = std::make_shared<FakeKeys>();
  n->AddModule(companion);
  n->AddModule(keys);
  n->AddModule(std::make_shared<FakeFeatures>(std::vector<std::string>{"rooms", "devices"}));
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  // One row sets the link's state, its security and route and the key's state, then names the
  // refusal expected, with an empty reason for a room that opens. Reading the fakes at call time
  // lets one node serve all the rows.
  struct Row {
    std::string room, state;
    bool secure, cloud;
    std::string key, reason;
  } rows[] = {
      {"circle", "ready", false, false, "locked", ""},
      {"agents", "none", true, false, "unlocked", "needs_companion"},
      {"agents", "ready", true, true, "unlocked", "needs_companion"},
      {"whispers", "ready", false, true, "unlocked", ""},
      {"connectors", "ready", false, false, "unlocked", "insecure_link"},
      {"postbox", "ready", true, false, "locked", "key_locked"},
      {"postbox", "ready", true, false, "mismatch", "key_locked"},
      {"postbox", "ready", true, false, "unlocked", ""},
      {"devices", "ready", false, false, "locked", ""},
      {"health", "ready", true, false, "none", "not_found"},
      {"not_a_room", "none", false, false, "locked", ""},
  };
  for (const auto& r : rows) {
    companion->state = r.state;
    companion->secure = r.secure;
    companion->cloud = r.cloud;
    keys->state = r.key;
    auto a = CallRaw(n, "room.open", json{{"room", r.room}}.dump());
    if (r.reason.empty()) {
      EXPECT_TRUE(a.ok) << r.room << " " << a.error.Text();
    } else {
      ASSERT_TRUE(a.error.problem) << r.room;
      EXPECT_EQ(a.error.problem->reason, r.reason) << r.room;
    }
  }
}

// Preferences are part of the settings, so a change goes out as settings.changed with the whole
// record, the preferences under "notifications". A client that follows that one event needs no
// other for them.
TEST_F(NodeTest, NotifyPrefsAndVoiceModes) {
  auto n = Make();
  wire_->Clear();
  auto prefs = CallRaw(n, "notify.prefs.set", R"({"draft_ready":false})");
  ASSERT_TRUE(prefs.ok) << prefs.error.Text();
  EXPECT_EQ(prefs.result["draft_ready"], false);
  EXPECT_EQ(CallRaw(n, "notify.prefs.get", "").result, prefs.result);
  auto ev = wire_->Events("settings.changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["notifications"]["draft_ready"], false);
  EXPECT_EQ(CallRaw(n, "notify.prefs.set", R"({"dm":"no"})").error.code, rpc::kInvalidParams);
}

// The window is first seen in the status, so that its absence after the close means something. The
// reply is an empty object, not null, and an id is required: there is no reading of the call that
// closes all windows.
TEST_F(NodeTest, RoomClose) {
  auto n = Make();
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  CallRaw(n, "room.presence", R"({"window_id":"w-1","room":"news","visible":true,"focused":true})");
  ASSERT_TRUE(n->Status()["presence"].contains("windows"));
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  auto a = CallRaw(n, "room.close", R"({"window_id":"w-1"})");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.result, json::object());
  EXPECT_FALSE(n->Status()["presence"].contains("windows"));
  EXPECT_EQ(CallRaw(n, "room.close", "{}").error.code, rpc::kInvalidParams);
}

TEST_F(NodeTest, SignInTransitions) {
  auto n = Make();
  int kicks = 0, takes = 0;
  // Fills the first two hooks, take and kick, and leaves the rest empty. With no generation hook a
  // report cannot be stale, so the calls below that name no generation always count.
  n->SetSession(SessionHooks{[&] { ++takes; }, [&] { ++kicks; }});
  n->SignInWith(Atom{"42", "Ann", std::string("https://a/x.png")}, "flow-1",
                Landing{"Ann's place", "a***@x.com", true});
  json s = n->Status();
  EXPECT_EQ(s["auth"]["state"], "signed_in");
  EXPECT_EQ(s["auth"]["atom"], (json{{"id", "42"}, {"name", "Ann"}, {"avatar_url", "https://a/x.png"}}));
  EXPECT_EQ(s["auth"]["landing"]["name"], "Ann's place");
  auto ev = wire_->Events("auth.changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["flow_id"], "flow-1");
  // Signing in asks the watcher to check the session once; it does not take the session, which is
  // still needed.
  EXPECT_EQ(kicks, 1);
  // Expiry keeps the atom, so a client can say who has to sign in again, but hides the landing and
  // drops the link's snapshot. The stored session is taken once, since it is of no more use.
  // Ending the session goes further and removes the atom as well.
  n->SessionExpired();
  s = n->Status();
  EXPECT_EQ(s["auth"]["state"], "expired");
  EXPECT_TRUE(s["auth"].contains("atom"));
  EXPECT_FALSE(s["auth"].contains("landing"));
  EXPECT_EQ(s["droplet"]["state"], "unknown");
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(wire_->Events("auth.changed").back().second["problem"]["reason"], "session_expired");
  n->SessionEnded();
  EXPECT_EQ(n->Status()["auth"], (json{{"state", "signed_out"}}));
  EXPECT_EQ(wire_->Events("auth.changed").back().second["problem"]["message"], "the session was ended");
  // A failed attempt is news about one flow and not a change of state: the event says failed while
  // AuthState stays signed_out.
  n->FailSignIn("f2", rpc::Problem{"offline", "can't reach Quivlets", true, {}, {}, {}});
  EXPECT_EQ(wire_->Events("auth.changed").back().second["state"], "failed");
  EXPECT_EQ(n->AuthState(), "signed_out");
}

TEST_F(NodeTest, SignOutWithoutService) {
  auto n = Make();
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  wire_->Clear();
  // Without its after actions the call replies but nothing is announced, so the client always has
  // the reply before the sign-out takes effect. session_ended is false because no service was
  // there to end the session elsewhere.
  auto a = CallRaw(n, "auth.sign_out", "", "face", false);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.result, (json{{"session_ended", false}}));
  EXPECT_TRUE(wire_->Events("auth.changed").empty());
  CallRaw(n, "auth.sign_out", "");
  auto ev = wire_->Events("auth.changed");
  ASSERT_EQ(ev.size(), 1u);
  // A sign-out the user asked for carries no problem and no flow id. That absence is how a client
  // tells it from a session that was ended for the user.
  EXPECT_EQ(ev[0].second, (json{{"state", "signed_out"}}));
  auto g = CallRaw(n, "auth.google.start", "{}");
  ASSERT_TRUE(g.error.problem);
  EXPECT_EQ(g.error.problem->reason, "sign_in_unavailable");
  EXPECT_EQ(g.error.problem->message, "sign-in is not wired in this build");
}

// Without a sign-in service every sign-in start refuses, but only after its params decode; no flow can
// be cancelled.
TEST_F(NodeTest, SignInDoorWithoutService) {
  auto n = Make();
  // Each fault changes one thing in params that are otherwise accepted: a number for a string, a
  // string for a flag, an array for the object. Params are decoded before the missing service is
  // noticed, so a faulty call says so even where the method could not work anyway.
  struct Row {
    const char* method;
    const char* params;
    int code;
    const char* reason;  // for -32000
  } rows[] = {
      {"auth.phone.start", R"({"phone_number":"+15550100"})", rpc::kAppError, "sign_in_unavailable"},
      {"auth.phone.start", "", rpc::kInvalidParams, ""},  // the contract requires phone_number
      {"auth.phone.start", R"({"phone_number":15550100})", rpc::kInvalidParams, ""},
      {"auth.phone.verify", R"({"flow_id":"f1","code":"123456"})", rpc::kAppError, "sign_in_unavailable"},
      {"auth.phone.verify", R"({"flow_id":"f1","code":123456})", rpc::kInvalidParams, ""},
      {"auth.phone.verify", R"({"flow_id":true,"code":"1234"})", rpc::kInvalidParams, ""},
      {"auth.google.start", R"({"signin_only":true})", rpc::kAppError, "sign_in_unavailable"},
      {"auth.google.start", R"({"signin_only":"yes"})", rpc::kInvalidParams, ""},
      {"auth.google.start", "[1]", rpc::kInvalidParams, ""},
      {"auth.cancel", R"({"flow_id":"f1"})", rpc::kAppError, "flow_not_found"},
      {"auth.cancel", R"({"flow_id":1})", rpc::kInvalidParams, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params);
    auto a = CallRaw(n, r.method, r.params);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error.code, r.code);
    // Invalid params carry no problem record, so the loop checks the prefix and goes on; reading
    // the reason below would dereference nothing.
    if (r.code != rpc::kAppError) {
      EXPECT_THAT(a.error.message, ::testing::StartsWith("invalid params: "));
      continue;
    }
    ASSERT_TRUE(a.error.problem);
    EXPECT_EQ(a.error.problem->reason, r.reason);
    EXPECT_EQ(a.error.problem->message, std::string(r.reason) == "flow_not_found"
                                            ? "no such sign-in"
                                            : "sign-in is not wired in this build");
    EXPECT_FALSE(a.error.problem->retryable);
  }
  // The session methods and the simulator are not served by this door: they are the catalogue's
  // not-built refusals.
  n->Register({"session.get", "session.refresh", "diag.sim"});
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  for (const char* m : {"session.get", "session.refresh", "diag.sim"}) {
    auto a = CallRaw(n, m, R"({"action":"sleep"})");
    ASSERT_TRUE(a.error.problem) << m;
    EXPECT_EQ(a.error.problem->reason, "not_available_yet") << m;
  }
}

// No log, executor or wire is given. Publish returns when there is no wire and events are dropped
// the same way, but the sign-in itself still has to take effect, because start-up may restore a
// session before the server is there.
TEST_F(NodeTest, NoServerNoPublication) {
  Options o;
  o.clock = clk_;
  o.store = store_;
  auto n = Node::New(o);
  n->Publish();  // must not crash without a server
  n->SignInWith(Atom{"1", "x", std::nullopt}, "", std::nullopt);
  EXPECT_EQ(n->AuthState(), "signed_in");
}

}  // namespace
}  // namespace quiv::core

namespace quiv::core {
namespace {

// Every result the Node builds conforms to the contract's schema.
TEST_F(NodeTest, ResultsConformToTheContract) {
  auto n = Make();
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  CallRaw(n, "room.presence", R"({"window_id":"w-1","room":"news","visible":true,"focused":true})");
  // The first round has no modules and no account, the second has both, with an avatar and an
  // unconfirmed landing. Optional members are thus checked when left out and when filled in.
  // Modules join in the second round alone, so they are added once.
  for (int signed_in = 0; signed_in < 2; ++signed_in) {
    if (signed_in) {
      n->AddModule(std::make_shared<FakeCompanion>());
      n->AddModule(std::make_shared<FakeNotifier>());
      n->AddModule(std::make_shared<FakeCalls>());
      n->SignInWith(Atom{"42", "Ann", std::string("https://x/a.png")}, "fl-1",
                    Landing{"Ann's", "a***@x.com", false});
    }
    struct Row {
      const char* method;
      const char* params;
    } rows[] = {
        {"node.info", ""},
        {"status.get", ""},
        {"settings.get", ""},
        {"diag.info", ""},
        {"diag.logs.tail", R"({"lines":3})"},
        {"presence.set", R"({"panel_visible":true})"},
        {"room.open", R"({"room":"xyz","window":"new"})"},
        {"notify.prefs.get", ""},
    };
    log_->Info("test", "a line");
    for (const auto& r : rows) {
      // room.open needs a signed-in account; in the first round it would be refused and there
      // would be no result to check.
      if (!signed_in && std::string(r.method) == "room.open") continue;
      auto a = CallRaw(n, r.method, r.params);
      ASSERT_TRUE(a.ok) << r.method << ": " << a.error.Text();
      auto v = nodeapi::ValidateResult(r.method, a.result.dump());
      EXPECT_TRUE(v) << r.method << (signed_in ? " (signed in)" : "") << ": " << v.error().Text() << "\n"
                     << a.result.dump();
    }
  }
  ExpectEventsConform(*wire_);
}

}  // namespace
}  // namespace quiv::core

namespace quiv::core {
namespace {

namespace m = nodeapi::method;

// A family added in a test alone: it binds a method, earns a feature, fills a status member and hears
// the lifecycle in order, with no edit to the Node.
class LifecycleModule : public Module {
 public:
  void Bind(Binder& b) override {
    b.Bind<m::KeyState>([this](rpc::Call&, m::KeyState::Params&) -> Out<m::KeyState> {
      seen.push_back("key.state");
      nodeapi::KeyStateResult r;
      r.key.state = "locked";
      return r;
    });
  }
  void AddFeatures(std::vector<std::string>& f) override { f.push_back("keys"); }
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override {
    s.drafts_pending = facts.auth_state == "signed_in" ? 4 : 0;
  }
  void SignedIn(const SignInChange& c) override { seen.push_back("signed_in " + c.atom_id); }
  void SignedOut(SignOutKind) override { seen.push_back("signed_out"); }
  void KeyLocked(std::string_view reason) override { seen.push_back("key_locked " + std::string(reason)); }
  // Keeps the callback and does not call it, so the test decides when this module's sleep work is
  // finished. The move matters little here, but the callback must be called in the end or the
  // sleep is never acknowledged.
  void Sleep(std::function<void()> done) override {
    seen.push_back("sleep");
    sleep_done = std::move(done);
  }
  void Wake() override { seen.push_back("wake"); }
  void Stop() override { seen.push_back("stop"); }
  std::vector<std::string> seen;
  std::function<void()> sleep_done;
};

// The key family's word reaches every other module, in their order, and not the one that told it; a
// word before the handler table is filled reaches nobody (the families are still being added).
TEST_F(NodeTest, KeyTurnedReachesTheOtherModules) {
  struct Heard : Module {
    void KeyLocked(std::string_view reason) override { words.push_back("locked " + std::string(reason)); }
    void KeyUnlocked() override { words.push_back("unlocked"); }
    std::vector<std::string> words;
  };
  // Made without the fixture's helper, which would fill the handler table at once; the time before
  // that is what this test needs.
  auto n = Node::New(BaseOptions());
  n->SetServer(std::make_shared<RecordingWire>());
  auto teller = std::make_shared<Heard>();
  auto a = std::make_shared<Heard>();
  auto b = std::make_shared<Heard>();
  n->AddModule(teller);
  n->AddModule(a);
  // Dropped for a, not kept for later. The same word after Register is therefore the first one a
  // hears, and b, added in between, ends with the same list.
  n->KeyTurned(teller.get(), true);
  EXPECT_TRUE(a->words.empty()) << "before the table is filled";
  n->AddModule(b);
  n->Register({"status.get"});
  n->KeyTurned(teller.get(), true);
  n->KeyTurned(teller.get(), false, "idle");
  EXPECT_TRUE(teller->words.empty());
  EXPECT_EQ(a->words, (std::vector<std::string>{"unlocked", "locked idle"}));
  EXPECT_EQ(b->words, a->words);
}

TEST_F(NodeTest, AModuleTakesPartWithoutTouchingTheNode) {
  Options o;
  o.clock = clk_;
  o.store = store_;
  o.log = log_;
  // Nothing queued on this executor runs until the test says so, which makes the order of steps
  // certain and lets the test look between them.
  auto exec = std::make_shared<clock::ManualExecutor>();
  o.executor = exec;
  auto n = Node::New(o);
  auto mod = std::make_shared<LifecycleModule>();
  n->AddModule(mod);
  wire_ = std::make_shared<RecordingWire>();
  n->SetServer(wire_);
  n->Register({"hello", "key.state", "chat.send"});
  EXPECT_THAT(n->Built(), ::testing::Contains("key.state"));
  EXPECT_THAT(n->Built(), ::testing::Not(::testing::Contains("chat.send")));
  EXPECT_THAT(n->Features(), ::testing::ElementsAre("presence", "diag", "keys"));

  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  // SignInWith only queues the transition when there is an executor. Without this run the status
  // below would still be built signed out and drafts_pending would be 0.
  exec->RunUntilIdle();  // the transitions run on the executor
  EXPECT_EQ(n->Status()["drafts_pending"], 4);
  auto a = CallRaw(n, "key.state", "{}");
  ASSERT_TRUE(a.ok) << a.error.Text();
  EXPECT_EQ(a.result["key"]["state"], "locked");

  int acked = 0;
  n->HandlePower("sleep", [&] { ++acked; });
  exec->RunUntilIdle();
  // The executor is empty and the sleep is still not acknowledged, because the module holds its
  // callback. Calling it acknowledges at once, on the calling thread, with no further run of the
  // executor.
  EXPECT_EQ(acked, 0);  // the module has not finished its sleep work
  ASSERT_TRUE(mod->sleep_done);
  mod->sleep_done();
  EXPECT_EQ(acked, 1);
  n->HandlePower("wake", nullptr);
  n->SignOut();
  exec->RunUntilIdle();
  n->Shutdown();
  // The order is part of the contract with a module: it hears that the key is locked before it is
  // told to sleep, and its stop comes last, after the sign-out.
  EXPECT_THAT(mod->seen, ::testing::ElementsAre("signed_in 42", "key.state", "key_locked sleep", "sleep",
                                                "wake", "signed_out", "stop"));
}

// A settings write stuck in its fsync does not hold back a status build or a settings read.
TEST_F(NodeTest, StatusDoesNotWaitForASettingsWrite) {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false;
  store::Options so;
  so.config_dir = (dir_ / "blocking").string();
  so.clock = clk_;
  // Blocks inside the file write, the slowest part of a settings change, until the test lets go.
  // release stays true afterwards, so later writes pass straight through to the real function.
  so.write_file = [&](const std::string& path, std::string_view data) -> base::Status {
    {
      std::unique_lock<std::mutex> l(mu);
      writing = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return base::WriteFileAtomic(path, data);
  };
  auto st = store::Store::Open(so);
  ASSERT_TRUE(st) << st.error().Text();
  // Has to come before Make, since a node takes its store from the options it is created with.
  store_ = std::shared_ptr<store::Store>(std::move(*st));
  auto n = Make();
  std::thread writer([&] { CallRaw(n, "settings.set", R"({"patch":{"read_aloud":true}})"); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Makes sure the writer is really inside the write. A status built earlier would pass without
    // having met the case being tested.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return writing; }));
  }
  // Built on a thread of its own so that a wait can be bounded: if the status did block on the
  // store, the test would fail after ten seconds and not hang.
  auto built = std::async(std::launch::async, [&] { return n->Status(); });
  bool in_time = built.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    // Let go before the result is asserted. The writer could otherwise not be joined and a failure
    // would leave the test stuck.
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  writer.join();
  ASSERT_TRUE(in_time) << "the status build waited for the settings write";
  // The status was finished while the write was held, so it shows the old value: a change becomes
  // visible after it has reached the disk.
  EXPECT_EQ(built.get()["speak"]["read_aloud"], false);  // the write had not landed yet
  EXPECT_EQ(n->Status()["speak"]["read_aloud"], true);
}

// Valid params for the Node's own methods that need any; the loops below start from them.
const std::map<std::string, std::string>& BaseParams() {
  static const std::map<std::string, std::string> rows = {
      {"presence.set", R"({"panel_visible":true})"},
      {"room.presence", R"({"window_id":"w-1","room":"news","visible":true,"focused":false})"},
      {"room.open", R"({"room":"news","params":{"a":"b"},"window":"new"})"},
      {"room.close", R"({"window_id":"w-1"})"},
      {"settings.set", R"({"patch":{"read_aloud":true,"device_label":"desk"}})"},
      {"notify.prefs.set", R"({"draft_ready":false})"},
      {"talk.mode.set", R"({"mode":"sarvam"})"},
      {"talk.model.download", R"({"model_id":"stt-en-us","consent":{"granted":true,"size_bytes":10}})"},
      {"diag.logs.tail", R"({"lines":3,"level":"info"})"},
      {"auth.phone.start", R"({"phone_number":"+15550100"})"},
      {"auth.phone.verify", R"({"flow_id":"f1","code":"123456"})"},
      {"auth.cancel", R"({"flow_id":"f1"})"},
  };
  return rows;
}

// The member schemas of a method's params, with references followed.
json Resolve(const json& defs, json s) {
  // Follows at most 8 references, so a schema that refers to itself ends the loop and not the
  // test. The name is what follows the last slash: "#/$defs/Room" looks up "Room".
  for (int i = 0; i < 8 && s.is_object() && s.contains("$ref"); ++i) {
    std::string ref = s["$ref"];
    s = defs[ref.substr(ref.rfind('/') + 1)];
  }
  return s;
}

// Values that break one member's schema: a wrong type, one character too many, one entry too many and a
// value outside its pattern.
std::vector<json> Breakers(const json& defs, const json& member) {
  json s = Resolve(defs, member);
  std::vector<json> out;
  std::string type = s.value("type", "");
  if (type == "string") out.push_back(42);
  if (type == "integer" || type == "number" || type == "boolean") out.push_back("x");
  if (type == "object" || type == "array") out.push_back(7);
  // One past the limit in each case: with maxLength 64 this is 65 characters, and the loop for
  // maxProperties runs up to and including the limit, giving one entry too many. A member without
  // limits gets the wrong-type value alone.
  if (s.contains("maxLength")) out.push_back(std::string(s["maxLength"].get<size_t>() + 1, 'a'));
  if (s.contains("maxProperties")) {
    json o = json::object();
    for (size_t i = 0; i <= s["maxProperties"].get<size_t>(); ++i) o["k" + std::to_string(i)] = "v";
    out.push_back(o);
  }
  if (s.contains("maxItems"))
    out.push_back(json(std::vector<std::string>(s["maxItems"].get<size_t>() + 1, "a")));
  if (s.contains("pattern")) out.push_back("Not A Valid Value!");
  if (s.contains("maximum")) out.push_back(s["maximum"].get<double>() + 1);
  if (s.contains("minimum")) out.push_back(s["minimum"].get<double>() - 1);
  return out;
}

TEST_F(NodeTest, ParamsTheContractRefusesAreInvalidParams) {
  auto n = Make();
  // Widens the table to the whole catalogue, so each method but hello has either a handler or the
  // refusal, and the lookup below cannot miss.
  n->Register(AllMethods());
  auto built = n->Built();
  std::set<std::string> is_built(built.begin(), built.end());
  json schema = json::parse(nodeapi::SchemaText());
  const json& defs = schema["$defs"];
  int tried = 0, tried_built = 0;
  for (const auto& info : nodeapi::Methods()) {
    const std::string method(info.name);
    if (method == "hello") continue;
    json params = Resolve(defs, defs[method + ".params"]);
    if (!params.contains("properties")) continue;
    json base = json::object();
    if (auto it = BaseParams().find(method); it != BaseParams().end()) base = json::parse(it->second);
    for (const auto& [member, sub] : params["properties"].items()) {
      for (const json& bad : Breakers(defs, sub)) {
        json p = base;
        // One member is broken in params that are otherwise valid, so the refusal can have no
        // other cause. Members of unbuilt methods have no base, which does not matter: their
        // refusal does not depend on the params.
        p[member] = bad;
        std::string text = p.dump();
        // A breaker can be valid after all, for instance when a schema's pattern accepts the odd
        // text. The validator has the last word on what counts as a fault.
        if (nodeapi::ValidateParams(method, text)) continue;  // not a fault after all
        rpc::ClientInfo ci{1, "face", "", "", "", false};
        rpc::Call call(rpc::Call::Context{}, method, text, ci);
        // The handler is called directly and not through the gate. The node is signed out here,
        // and the gate would refuse many methods before their params were ever decoded.
        auto r = wire_->handlers.at(method)(call);
        ASSERT_FALSE(r) << method << " took " << text;
        rpc::Error e = rpc::AsError(r.error());
        ++tried;
        if (!is_built.count(method)) {
          // The catalogue's refusal.
          ASSERT_TRUE(e.problem) << method;
          EXPECT_EQ(e.problem->message, method + " is not built in this version") << text;
          EXPECT_EQ(e.message, "not_available_yet") << method << " " << text;
        } else {
          ++tried_built;
          EXPECT_EQ(e.code, rpc::kInvalidParams) << method << " " << text << ": " << e.Text();
          EXPECT_THAT(e.message, ::testing::StartsWith("invalid params: ")) << method;
        }
      }
    }
  }
  // Lower bounds against an empty pass: a schema that parses but no longer matches the names used
  // here would yield no breakers, and the loops would succeed without trying anything.
  EXPECT_GT(tried, 500);
  EXPECT_GT(tried_built, 20);
}

// Every reply and event of the Node's own handlers passes the contract's schema, signed out and in.
TEST_F(NodeTest, EveryBuiltReplyAndEventConforms) {
  auto n = Make();
  n->Register(AllMethods());
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  log_->Info("test", "a line");
  for (int signed_in = 0; signed_in < 2; ++signed_in) {
    if (signed_in)
      n->SignInWith(Atom{"42", "Ann", std::nullopt}, "fl-1", Landing{"Ann's", "a***@x.com", false});
    for (const auto& method : n->Built()) {
      std::string params = "{}";
      if (auto it = BaseParams().find(method); it != BaseParams().end()) params = it->second;
      // A row that has gone out of date would turn its method's call into a refusal, which the
      // loop skips in silence. This check makes it a failure.
      ASSERT_TRUE(nodeapi::ValidateParams(method, params)) << method << ": the table's params are invalid";
      auto a = CallRaw(n, method, params);
      if (!a.ok) continue;  // refusals are checked on the wire by the server
      auto v = nodeapi::ValidateResult(method, a.result.dump());
      EXPECT_TRUE(v) << method << ": " << v.error().Text() << "\n" << a.result.dump();
    }
  }
  // A sign-out asked for by the Node's owner and not by a client, so that its event is among those
  // checked at the end.
  n->SignOut();
  ASSERT_FALSE(wire_->events.empty());
  ExpectEventsConform(*wire_);
}

// Every built method that takes a gesture or a witness refuses a call without one; a family that forgot
// its check fails here.
TEST_F(NodeTest, BuiltProofMethodsRefuseWithoutAProof) {
  auto n = Make();
  n->Register(AllMethods());
  n->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  for (const auto& method : n->Built()) {
    // The check follows the catalogue's marks, so a method newly marked is included by itself;
    // what it needs from the author is a row of params that is valid apart from the proof. A
    // missing witness is answered with the same reason as a missing gesture.
    const nodeapi::MethodInfo* info = nodeapi::FindMethod(method);
    ASSERT_NE(info, nullptr);
    if (!info->Has(nodeapi::kMarkGesture) && !info->Has(nodeapi::kMarkWitness)) continue;
    auto it = BaseParams().find(method);
    ASSERT_NE(it, BaseParams().end()) << method << " needs a row of valid params without its proof";
    auto a = CallRaw(n, method, it->second);
    ASSERT_TRUE(a.error.problem) << method;
    EXPECT_EQ(a.error.problem->reason, "gesture_required") << method;
  }
}

}  // namespace
}  // namespace quiv::core

namespace quiv::core {
namespace {

// A family's named member as the handler: the binder holds the family for the call, and a family
// that is gone answers "the node is stopping" without its handler running.
TEST(BinderTest, AMemberHandlerHoldsItsFamily) {
  namespace m = nodeapi::method;
  struct Family {
    Out<m::DiagInfo> Info(rpc::Call&, m::DiagInfo::Params&) {
      ++calls;
      nodeapi::DiagInfoResult r;
      r.build = "test";
      return r;
    }
    int calls = 0;
  };
  std::map<std::string, rpc::Handler> table;
  auto keep = std::make_shared<int>(0);
  // The binder writes through the function it is given, so a plain map can serve as the handler
  // table and no Node or server is needed.
  Binder b([&](std::string method, rpc::Handler h) { table[method] = std::move(h); }, keep);
  auto family = std::make_shared<Family>();
  // Bound through a weak pointer: the table alone must not keep a family alive. While a call runs
  // the binder holds it strongly, so the member function cannot lose its object halfway.
  b.Bind<m::DiagInfo>(std::weak_ptr<Family>(family), &Family::Info);
  ASSERT_TRUE(b.Bound().count("diag.info"));
  rpc::Call call(rpc::Call::Context{}, "diag.info", "{}", rpc::ClientInfo{});
  auto r = table.at("diag.info")(call);
  ASSERT_TRUE(r);
  std::string text;
  r->AppendTo(text);
  EXPECT_EQ(nlohmann::json::parse(text)["build"], "test");
  EXPECT_EQ(family->calls, 1);
  // Drops the one strong owner. The table entry is still there, and calling it must give an error
  // and not reach the freed object. The error is compared in its shown form with one made the same
  // way, so code, reason and text all have to agree.
  family.reset();
  auto gone = table.at("diag.info")(call);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ShownError(gone.error()), ShownError(rpc::MakeFail("internal", "the node is stopping").ToBase()));
}

// A record's reply goes out as its encoder wrote it, unscanned, unless it carries a raw member's
// text: only that can be other than valid compact JSON, and it is checked and compacted as before.
TEST(BinderTest, AnEncodedReplyIsScannedOnlyForItsRawText) {
  nodeapi::DiagInfoResult plain;
  plain.build = "test";
  plain.socket_path = "/run/\xff\"q\"";  // the writer's own escapes and its U+FFFD
  // Puts the text in unread: whether it is JSON is found out when the reply is appended. That is
  // why the broken case can be built here like the others and fails later.
  auto with_raw = [](std::string text) {
    nodeapi::WbHookResult r;
    r.updated_input = nodeapi::RawJson{std::move(text)};
    return r;
  };
  struct Case {
    const char* name;
    rpc::Reply reply;
    bool encodable;
    std::string sent;  // when encodable
  };
  // The first and last cases must come out exactly as the encoder wrote them. The second shows the
  // raw text compacted, its spaces gone, and the third must be refused as a whole, since one
  // broken member would make the entire reply unreadable.
  const Case cases[] = {
      {"plain record", EncodedReply(plain), true, nodeapi::Encode(plain)},
      {"raw member, compacted", EncodedReply(with_raw(R"({ "a" : 1 })")), true,
       R"({"updated_input":{"a":1}})"},
      {"raw member, broken", EncodedReply(with_raw("{not json")), false, ""},
      {"raw member left empty", EncodedReply(nodeapi::WbHookResult{}), true,
       nodeapi::Encode(nodeapi::WbHookResult{})},
  };
  for (const auto& c : cases) {
    std::string out;
    // When AppendTo returns false the text in out is not looked at; a caller has to go by the
    // return value.
    EXPECT_EQ(c.reply.AppendTo(out), c.encodable) << c.name;
    if (!c.encodable) continue;
    EXPECT_EQ(out, c.sent) << c.name;
    EXPECT_TRUE(nlohmann::json::accept(out)) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace quiv::core
