/*
 * Drives the hands family from both of its entrances and checks what comes out on the other side.
 * RPC calls go in through Invoke with a kind of client, and tool calls go in through the sink that
 * the family gave to the scripted road. Results are then read from the road's answers, the
 * recording wire's events, the engine's action log and the ring log. A test sets the fixture's
 * fields first, then calls Enable, and then Resume if its tool calls are to run, as the hands
 * start paused. Tool calls run on a real pool, so tests wait on the road or the wire, or drain the
 * pool, before they look.
 */
#include "internal/families/hands/hands_family.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "internal/hands/writehands/writehands.h"
#include "internal/logring/ring.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/familykit/family_harness.h"
#include "testing/httpd/httpd.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
// Enable hands this token to the family and Witness derives its key from it. Both must use the
// same value, or the witnesses minted here would not match the family's.
constexpr const char* kToken = "test-socket-token";

using Wire2 = RecordingWire;

// A Companion link under the test's hand: it injects calls through the sink and records answers.
class ScriptedRoad : public ToolRoad {
 public:
  // One answer as the family gave it to the link. An empty data means that no data was sent at
  // all, which a cancelled call is checked for.
  struct Sent {
    std::string status, reason;
    std::optional<std::string> data;
  };
  bool Secure() override { return secure; }
  std::string ActiveTurn() override { return turn; }
  // Keeps the turn ids in the order they were aborted. The pause tests also use the length of this
  // list to tell whether the abort came before another step.
  base::Status Abort(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu);
    aborted.push_back(t);
    return {};
  }
  // An answer is counted on entry, then may be parked by Hold, and is recorded once it gets
  // through. The two counts let a test tell "64 calls are stuck in their answer" (sending) from
  // "these calls were answered" (sent).
  base::Status SendToolResult(const std::string& id, const std::string& status, const std::string& reason,
                              const std::optional<std::string>& data) override {
    std::unique_lock<std::mutex> l(mu);
    ++sending;
    cv.notify_all();
    // The wait gives up mu while it blocks, so other pool threads can enter and be counted during
    // a hold. Without that, WaitSending could never see more than one held answer.
    cv.wait(l, [&] { return !hold; });
    sent[id] = Sent{status, reason, data};
    cv.notify_all();
    // Fails after the answer is recorded, so Wait still returns for a call whose send is reported
    // as failed.
    if (fail_send) return base::Fail(kErrNotOwned);
    return {};
  }
  // The family passes its sink here while it is being enabled. Tests deliver tool calls and end
  // turns through it, so sink stays null until Enable has run.
  void TakeSink(std::shared_ptr<ToolSink> s, std::function<std::string()> c) override {
    sink = std::move(s);
    caps = std::move(c);
  }
  // Looked up at the moment of asking, not when the call was delivered. A test can therefore
  // disown a call that is already waiting in the queue.
  bool Owns(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    return disowned.count(id) == 0;
  }
  // Returns at once if the answer is already there, and gives a copy, so the caller needs no lock.
  // After the limit it records a failure and returns the status "none", which matches none of the
  // statuses the tests expect.
  Sent Wait(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu);
    // Bounded only so that a fault fails the test instead of hanging it.
    if (!cv.wait_for(l, limit, [&] { return sent.count(id) > 0; })) {
      ADD_FAILURE() << "no answer for " << id;
      return Sent{"none", "", std::nullopt};
    }
    return sent[id];
  }
  // Holds every answer inside SendToolResult until Release.
  void Hold() {
    // Takes effect for answers that have not yet passed the wait in SendToolResult, so it is
    // called before the calls are delivered.
    std::lock_guard<std::mutex> l(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    // Many pool threads can be parked on this one condition variable, along with the test's own
    // waits. Waking a single waiter could leave the rest stuck.
    cv.notify_all();
  }
  // Waits until n answers have entered SendToolResult; false after the bound.
  bool WaitSending(size_t n) {
    // sending goes up on each entry and never comes down, so n is a total since the road was made,
    // not the number held right now.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return sending >= n; });
  }
  // Counts distinct call ids, because sent is a map. A second answer for the same id would
  // overwrite the first and not bring the count nearer to n.
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return sent.size() >= n; });
  }
  // This flag and the next are atomic because tests flip them without mu while pool threads may be
  // reading them. The plain hold and sending below are touched under mu.
  std::atomic<bool> secure{true};
  std::atomic<bool> fail_send{false};
  bool hold = false;
  size_t sending = 0;
  // The turn the link reports as running. While it is empty a pause has nothing to abort.
  std::string turn;
  std::shared_ptr<ToolSink> sink;
  std::function<std::string()> caps;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Sent> sent;
  std::vector<std::string> aborted;
  std::set<std::string> disowned;  // calls whose answers the link could no longer deliver
};

class HandsFamilyTest : public ::testing::Test {
 protected:
  // Prepares the files, the node, the wire and the road but stops short of the family. That leaves
  // room for a test to set no_hands_, browser_, neighbours_, pause_workbench_ or the road's secure
  // flag before Enable reads them.
  void SetUp() override {
    home_ = dir_.path() + "/home";
    docs_ = home_ + "/Documents";
    std::filesystem::create_directories(docs_);
    hands::PutFile(docs_ + "/a.txt", "hello");
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
    Options o;
    o.clock = clk_;
    o.log = log_;
    node_ = Node::New(o);
    node_->SetDeviceID("laptop");
    wire_ = std::make_shared<Wire2>();
    node_->SetServer(wire_);
    road_ = std::make_shared<ScriptedRoad>();
  }
  // Shuts the family down first and then drains the pool, while fam_ still holds the family for
  // calls that are finishing. Both pointers are tested because a test may end or be skipped
  // without calling Enable.
  void TearDown() override {
    if (fam_) fam_->Shutdown();
    if (exec_) exec_->Drain();
  }

  // Builds the options from the fixture's fields as they are now, so a neighbour callback set on
  // the fixture afterwards has no effect. The assertion leaves this helper and not the calling
  // test, which would go on with a null fam_.
  void Enable() {
    HandsOptions ho;
    ho.dir = home_ + "/.config/quivlets";
    ho.home = home_;
    ho.token = kToken;
    ho.road = road_;
    ho.clock = clk_;
    ho.log = log_;
    // The pool is given kHandsRunning as its size. The queue tests rely on this: once that many
    // answers are held, no further call can start.
    exec_ = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{kHandsRunning});
    ho.executor = exec_;
    ho.browser = browser_;
    ho.neighbours = neighbours_;
    ho.pause_workbench = pause_workbench_;
    // Registers the file reading hand, then the writing hand, and stops at the first failure. With
    // no_hands_ set it reports success without registering any, which is how a family with a
    // secure link but no hands is made.
    ho.register_hands = [this](hands::Engine* eng) -> base::Status {
      if (no_hands_) return {};
      if (auto st = seehands::Register(eng); !st) return st;
      writehands::Deps d;
      // The write hand works on the engine's own grants, so a folder added through
      // Engine()->Grants() counts for it too.
      d.grants = eng->Grants();
      d.clock = clk_;
      return writehands::Register(eng, d);
    };
    auto f = EnableHands(node_, std::move(ho));
    ASSERT_TRUE(f) << f.error().Text();
    fam_ = *f;
    node_->Register({"hands.list", "hands.grant", "hands.grant.update", "hands.revoke", "hands.index.refresh",
                     "hands.permission.check", "hands.pause", "hands.resume", "hands.approve",
                     "hands.decline", "hands.audit.tail", "hands.browser.open"});
  }

  // Takes the work queued to follow the reply and drops it without running it. A "hands.paused"
  // event belongs to that work, so a test that wants to see it must use CallThenAfter.
  familykit::Answer Call(const std::string& method, const json& params, const std::string& kind = "face") {
    return Invoke(method, params, kind, [this](rpc::Call& call) {
      // What follows the reply: nothing of it may be out before.
      after_count_ = call.TakeAfter().size();
      last_after_.clear();
    });
  }
  // Calls and then runs what follows the reply, telling how many events were out before.
  familykit::Answer CallThenAfter(const std::string& method, const json& params, size_t* events_before,
                                  const std::string& kind = "face") {
    // The count covers all "hands.paused" events since SetUp, not just this call's. It is 0 for
    // the first pause of a test and 1 or more for later ones.
    return Invoke(method, params, kind, [this, events_before](rpc::Call& call) {
      *events_before = wire_->Of("hands.paused").size();
      for (auto& f : call.TakeAfter()) f();
    });
  }
  // One call by a verified client; `then` runs on the call once its reply is read.
  familykit::Answer Invoke(const std::string& method, const json& params, const std::string& kind,
                           const std::function<void(rpc::Call&)>& then) {
    // Each call gets a fresh harness with its gate and schema check switched off, all sharing the
    // fixture's wire. The kind is what the family sees as the caller, and it can change the
    // outcome, as with the reason given for a pause.
    familykit::FamilyHarness::Options o;
    o.kind = kind;
    o.gate = false;
    o.check_schema = false;
    return familykit::FamilyHarness(nullptr, wire_).Call(method, params.dump(), o, then);
  }

  // Mints a proof of a person's gesture, bound to one method, one subject and, for a card, its
  // digest. The time comes from the same clock the family uses. The tests pass 900 ms for a "hold"
  // and 0 for a "dialog" or a "shortcut", which are not held.
  json Witness(const std::string& method, const std::string& subject, const std::string& kind,
               int64_t held_ms, const std::string& digest = "") {
    auto key = nodewitness::Key(kToken);
    return nodewitness::ToJson(nodewitness::Mint(*key, method, subject, kind, held_ms, digest, clk_->Now()));
  }

  // Turns the hands on with a held gesture and also runs what follows the reply, so the matching
  // "hands.paused" event with paused false reaches the wire.
  void Resume() {
    size_t before = 0;
    auto r =
        CallThenAfter("hands.resume", {{"witness", Witness("hands.resume", "resume", "hold", 900)}}, &before);
    ASSERT_TRUE(r.ok) << r.error.Text();
  }

  // Each call gets a turn of its own, so "r1" runs in "turn-r1". A turn that has read a file is
  // tainted and its later calls need a card, so sharing one turn would make later reads depend on
  // earlier ones. Both devices carry the id SetUp gave the node.
  ToolCall Tool(const std::string& id, const std::string& tool, json args, bool tainted = false) {
    ToolCall c;
    c.call_id = id;
    c.tool = tool;
    c.args = args.dump();
    c.turn_id = "turn-" + id;
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    c.tainted = tainted;
    return c;
  }

  // Declared first and so destroyed last: the directory outlives the family, the pool and the log
  // below it.
  hands::TestDir dir_;
  std::string home_, docs_;
  // One real clock serves the node, the log, the family, the write hand and the witnesses, so the
  // times they compare come from one source.
  std::shared_ptr<clock::Clock> clk_ = clock::Real();
  std::shared_ptr<logring::RingLogger> log_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<Wire2> wire_;
  std::shared_ptr<ScriptedRoad> road_;
  std::shared_ptr<clock::PoolExecutor> exec_;
  std::shared_ptr<HandsFamily> fam_;
  bool no_hands_ = false;  // Enable registers no hand at all
  // Null unless a test fills it in, and the family then reports its browser as "none".
  std::shared_ptr<browserhand::ControllerConfig> browser_;
  HandsNeighbours neighbours_;
  std::function<void(const std::string&)> pause_workbench_;
  size_t after_count_ = 0;
  std::vector<std::function<void()>> last_after_;
};

TEST_F(HandsFamilyTest, NoRoadNoFamily) {
  HandsOptions ho;
  ho.dir = home_ + "/.config/quivlets";
  ho.home = home_;
  ho.token = kToken;
  ho.tools = std::make_shared<ToolProxy>();
  // The options are passed by copy here, where Enable moves them, because ho.tools is used again
  // below.
  auto f = EnableHands(node_, ho);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "core: hands need the droplet link");
  // A call before any family is dropped without an answer.
  ho.tools->Deliver(Tool("early", "laptop_files_list", {{"path", docs_}}));
  EXPECT_TRUE(road_->sent.empty());
}

TEST_F(HandsFamilyTest, StartsPausedWithFourUnknownPermissions) {
  Enable();
  auto st = node_->Status()["hands"];
  // The object is compared whole, so any key added to an idle family's status fails here. The
  // "busy" key that the browser test reads must therefore be absent now.
  EXPECT_EQ(st, (json{{"paused", true},
                      {"pause_reason", "restart"},
                      {"grants", 0},
                      {"pending_cards", 0},
                      {"link_secure", true},
                      {"browser", "none"}}));
  auto features = node_->Features();
  EXPECT_NE(std::find(features.begin(), features.end(), "hands"), features.end());
  EXPECT_EQ(road_->caps(), "hands,phone_see");

  auto list = Call("hands.list", json::object());
  ASSERT_TRUE(list.ok) << list.error.Text();
  ASSERT_EQ(list.result["permissions"].size(), 4u);
  for (const auto& p : list.result["permissions"]) EXPECT_EQ(p["state"], "unknown");
  EXPECT_EQ(list.result["state"]["hands_on"], true);
  EXPECT_EQ(list.result["state"]["pause_reason"], "restart");

  auto check = Call("hands.permission.check", {{"permission", "automation"}});
  EXPECT_EQ(check.error.message, "hands_paused");
  // The hands are still paused, yet this answers "not_available_yet" and not "hands_paused":
  // resuming would not help the caller. The browser call below does the same when no browser is
  // configured.
  auto index = Call("hands.index.refresh", {{"grant_id", "g-1"}});
  EXPECT_EQ(index.error.message, "not_available_yet");
  EXPECT_EQ(index.error.problem->message, "hands.index.refresh is not built in this version");
  auto browser = Call("hands.browser.open", json::object());
  EXPECT_EQ(browser.error.message, "not_available_yet");
  // Declining is not refused for the pause. The answer is about the card, which does not exist.
  EXPECT_EQ(Call("hands.decline", {{"card_id", "c-none"}}).error.problem->message,
            "that is no longer waiting");
}

TEST_F(HandsFamilyTest, PauseEventFollowsTheReplyWithItsReason) {
  Enable();
  // Starts at a value that no check expects, so the comparison with 0 fails if the callback never
  // ran.
  size_t before = 9;
  // With no reason in the parameters the caller's kind decides it: "cli" is told as "quivctl" and
  // "face" as "stop_button". A reason that is given wins, as "esc" does below.
  auto cli = CallThenAfter("hands.pause", json::object(), &before, "cli");
  ASSERT_TRUE(cli.ok);
  EXPECT_EQ(cli.result, (json{{"paused", true}}));
  EXPECT_EQ(before, 0u);
  auto ev = wire_->Of("hands.paused");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (json{{"paused", true}, {"reason", "quivctl"}, {"scope", "hands"}}));
  CallThenAfter("hands.pause", json::object(), &before, "face");
  EXPECT_EQ(wire_->Of("hands.paused").back()["reason"], "stop_button");
  // Set only for the third pause. The two before it found an empty turn, so the list of aborted
  // turns must hold "t-9" alone.
  road_->turn = "t-9";
  CallThenAfter("hands.pause", {{"reason", "esc"}, {"scope", "all"}}, &before, "face");
  EXPECT_EQ(wire_->Of("hands.paused").back()["reason"], "esc");
  EXPECT_EQ(road_->aborted, std::vector<std::string>{"t-9"});

  Resume();
  auto resumed = wire_->Of("hands.paused").back();
  // Resuming is announced with the same event name and paused set to false. Its reason is "other"
  // whatever the last pause said.
  EXPECT_EQ(resumed, (json{{"paused", false}, {"reason", "other"}, {"scope", "hands"}}));
  EXPECT_EQ(node_->Status()["hands"]["paused"], false);
  EXPECT_FALSE(node_->Status()["hands"].contains("pause_reason"));
  // A stale or missing witness is refused through the hands' wording.
  auto bad = Call("hands.resume", json::object());
  EXPECT_EQ(bad.error.message, "gesture_required");
  // A result of 0 from this rfind means the text starts with the prefix. The detail after it is
  // left open.
  EXPECT_EQ(bad.error.problem->message.rfind("hands: gesture_required: ", 0), 0u)
      << bad.error.problem->message;
}

// The kill switch reaches its neighbours in one order: the watched tasks, the Companion's turn, the
// voice (set by the voice family after the hands were made, replacing the options' own), then the
// workbench for scope "all"; the pause event follows the reply.
TEST_F(HandsFamilyTest, PauseReachesTheNeighboursInOrder) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(what);
  };
  neighbours_.watch_stop_all = [&](const std::string& reason) { note("watch:" + reason); };
  neighbours_.voice_stop = [&] { note("options' voice"); };
  pause_workbench_ = [&](const std::string& reason) { note("workbench:" + reason); };
  Enable();
  // The note carries two counts that the order list alone could not show. "1 aborted, 0 announced"
  // proves that the turn was aborted before the voice stopped and that the pause event was not yet
  // out.
  fam_->SetVoiceStop([&] {
    note("voice:" + std::to_string(road_->aborted.size()) + " aborted, " +
         std::to_string(wire_->Of("hands.paused").size()) + " announced");
  });
  // Left in place for both pauses, so the second one aborts "t-1" again. That is why the later
  // note says "2 aborted, 1 announced", the 1 being the first pause's event.
  road_->turn = "t-1";
  size_t before = 9;
  ASSERT_TRUE(CallThenAfter("hands.pause", {{"reason", "esc"}, {"scope", "all"}}, &before, "face").ok);
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(order, (std::vector<std::string>{"watch:esc", "voice:1 aborted, 0 announced", "workbench:esc"}));
  EXPECT_EQ(wire_->Of("hands.paused").size(), 1u);
  // Scope "hands" leaves the workbench alone; the voice still stops.
  order.clear();
  ASSERT_TRUE(CallThenAfter("hands.pause", json::object(), &before, "face").ok);
  // With no reason given the watched tasks hear "stop_everything", while the event for the same
  // kind of pause says "stop_button". An explicit "esc" reaches the watch unchanged.
  EXPECT_EQ(order, (std::vector<std::string>{"watch:stop_everything", "voice:2 aborted, 1 announced"}));
}

TEST_F(HandsFamilyTest, GrantsWidenWithAWitnessOnly) {
  Enable();
  // The subject ties the witness to this path and mode and to both flags being off. It has to be
  // built from the same values as the request that carries it.
  std::string subject = nodewitness::GrantSubject(docs_, "read", false, false);
  auto g = Call("hands.grant", {{"path", docs_},
                                {"mode", "read"},
                                {"via", "system_dialog"},
                                {"witness", Witness("hands.grant", subject, "dialog", 0)}});
  ASSERT_TRUE(g.ok) << g.error.Text();
  std::string id = g.result["grant"]["grant_id"];
  EXPECT_EQ(g.result["grant"]["mode"], "read");
  EXPECT_EQ(g.result["grant"]["index"]["state"], "none");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.config/quivlets/hands-grants.json"));
  auto lines = fam_->Engine()->AuditLog()->Recent(10);
  ASSERT_TRUE(lines);
  bool control = false;
  // Searches the recent rows for the control row naming this grant, so other rows written around
  // it do not matter.
  for (const auto& r : *lines)
    control = control || (r.kind == "control" && r.tool == "grant" && r.grant == id);
  EXPECT_TRUE(control);

  // Without its witness the same grant is refused.
  EXPECT_EQ(Call("hands.grant", {{"path", docs_}, {"mode", "read"}, {"via", "system_dialog"}}).error.message,
            "gesture_required");
  // Widening needs a gesture and narrowing does not. Going to "read_write" or turning search on is
  // refused without a witness, while setting repo alone or going back to "read" passes without
  // one.
  auto widen = Call("hands.grant.update", {{"grant_id", id}, {"mode", "read_write"}});
  EXPECT_EQ(widen.error.message, "gesture_required");
  auto search = Call("hands.grant.update", {{"grant_id", id}, {"search", true}});
  EXPECT_EQ(search.error.message, "gesture_required");
  auto repo = Call("hands.grant.update", {{"grant_id", id}, {"repo", true}});
  ASSERT_TRUE(repo.ok) << repo.error.Text();
  EXPECT_EQ(repo.result["grant"]["repo"], true);
  // For an update the witness's subject is the grant's id, not its path and mode as when the grant
  // was made.
  auto ok = Call("hands.grant.update", {{"grant_id", id},
                                        {"mode", "read_write"},
                                        {"witness", Witness("hands.grant.update", id, "hold", 900)}});
  ASSERT_TRUE(ok.ok) << ok.error.Text();
  EXPECT_EQ(ok.result["grant"]["mode"], "read_write");
  auto narrow = Call("hands.grant.update", {{"grant_id", id}, {"mode", "read"}});
  ASSERT_TRUE(narrow.ok) << narrow.error.Text();
  EXPECT_EQ(Call("hands.grant.update", {{"grant_id", "g-0000000000000000"}, {"repo", true}}).error.message,
            "not_found");

  // A "before" of the contract's time shape that names no time reads as no bound.
  auto tail = Call("hands.audit.tail", {{"before", "2026-13-45T99:99:99Z"}});
  ASSERT_TRUE(tail.ok) << tail.error.Text();
  // The log does hold the grant's control row by now, but ToAuditRow gives nothing for such a row,
  // as Records shows. The page is therefore empty even without a time bound.
  EXPECT_TRUE(tail.result["rows"].empty()) << tail.result;
  // A wrong type is a decoding fault, and a "before" outside the contract's time shape a fault of its
  // bounds, told as for every method before the handler runs.
  for (const json& params : {json{{"limit", "ten"}}, json{{"before", 12345}}, json{{"limit", 1.5}},
                             json{{"before", json::array()}}, json{{"before", "not a time"}},
                             json{{"before", "Bad Value!"}}, json{{"limit", 0}}, json{{"limit", 9999}}}) {
    auto bad = Call("hands.audit.tail", params);
    ASSERT_FALSE(bad.ok) << params;
    EXPECT_EQ(bad.error.code, rpc::kInvalidParams) << params;
  }
  // The accepted side of the bounds: 1 and 500 pass where 0 and 9999 were refused just above.
  for (const json& params : {json{{"limit", 1}}, json{{"limit", 500}, {"before", "2026-01-01T00:00:00Z"}}}) {
    auto ok = Call("hands.audit.tail", params);
    EXPECT_TRUE(ok.ok) << params << " " << ok.error.Text();
  }

  auto rv = Call("hands.revoke", {{"grant_id", id}});
  ASSERT_TRUE(rv.ok);
  // The grant had no index, its state being "none", so there was nothing to wipe. Revoking it a
  // second time finds no grant.
  EXPECT_EQ(rv.result, (json{{"wiped_index", false}}));
  EXPECT_EQ(Call("hands.revoke", {{"grant_id", id}}).error.message, "not_found");
}

TEST_F(HandsFamilyTest, PhoneViewAndAuditOverTheFamily) {
  // An empty family pointer still yields a callable function, which answers with an error when it
  // is called.
  EXPECT_EQ(PhoneHandsView({})().error().Text(), "families: hands are not wired");
  EXPECT_EQ(PhoneHandsAudit({})(10, std::nullopt).error().Text(), "families: hands are not wired");
  no_hands_ = true;
  Enable();
  // A secure link alone does not offer hands: none is registered.
  auto view = PhoneHandsView(fam_)();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->state.link_secure);
  EXPECT_FALSE(view->state.hands_on);

  // Older end rows, then 12 end rows, then 5 begin rows as the newest: the limit counts only what the
  // phone sees.
  auto* log = fam_->Engine()->AuditLog();
  auto at = clk_->Now();
  // Rows 0 to 14 are "end" and rows 15 to 19 are "begin", one second apart. The newest ten rows of
  // any kind would be 10 to 19, with only five ends among them. A page of ten must reach back to
  // rows 5 to 14, and rows 0 to 4 left behind make more true.
  for (int i = 0; i < 20; ++i) {
    hands::Row r;
    r.ts = at + std::chrono::seconds(i);
    r.kind = i < 15 ? "end" : "begin";
    r.call = "c" + std::to_string(i);
    r.tool = "read_file";
    r.grant = "g" + std::to_string(i);
    r.outcome = "ok";
    ASSERT_TRUE(log->AppendRow(r));
  }
  auto page = PhoneHandsAudit(fam_)(10, std::nullopt);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->rows.size(), 10u);
  EXPECT_TRUE(page->more);
  std::set<std::string> grants;
  for (const auto& r : page->rows) grants.insert(r.grant_id.value_or(""));
  for (int i = 5; i < 15; ++i) EXPECT_TRUE(grants.count("g" + std::to_string(i))) << i;
}

TEST_F(HandsFamilyTest, ApproveNeedsTheEncryptedLinkFirst) {
  // Neither call has a witness and no such card exists, so the order of the checks shows: the link
  // is judged before the pause. With the link secure again the same request gets "hands_paused".
  road_->secure = false;
  Enable();
  auto a = Call("hands.approve", {{"card_id", "c-1"}, {"digest", std::string(64, 'a')}});
  EXPECT_EQ(a.error.message, "insecure_link");
  road_->secure = true;
  EXPECT_EQ(Call("hands.approve", {{"card_id", "c-1"}, {"digest", std::string(64, 'a')}}).error.message,
            "hands_paused");
}

TEST_F(HandsFamilyTest, TheRoadOfToolCalls) {
  Enable();
  // The grant goes straight into the engine, so it needs no witness. The engine's word for the
  // mode is "read-write", while the RPC spells it "read_write".
  ASSERT_TRUE(fam_->Engine()->Grants()->Add(docs_, "read-write", false));
  Resume();

  // A read has no card: answered "ok" with "hands.done".
  road_->sink->Deliver(Tool("r1", "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  auto read = road_->Wait("r1");
  EXPECT_EQ(read.status, "ok") << read.reason;
  ASSERT_TRUE(read.data);
  auto done = wire_->WaitFor("hands.done");
  EXPECT_EQ(done["outcome"], "ok");
  EXPECT_EQ(done["class"], "see");
  EXPECT_FALSE(done.contains("card_id"));

  // A write raises a card; approved, it runs.
  road_->sink->Deliver(Tool("w1", "laptop_files_write", {{"path", docs_ + "/b.txt"}, {"content", "new"}}));
  auto req = wire_->WaitFor("hands.approval_request");
  auto card = req["card"];
  // The digest is given twice, in the request and inside the witness, and the witness names the
  // card as its subject. The approval is thus bound to the card as it was shown.
  auto ap = Call("hands.approve", {{"card_id", card["card_id"]},
                                   {"digest", card["digest"]},
                                   {"witness", Witness("hands.approve", card["card_id"], "shortcut", 0,
                                                       card["digest"].get<std::string>())}});
  ASSERT_TRUE(ap.ok) << ap.error.Text();
  EXPECT_EQ(ap.result["state"], "approved");
  auto write = road_->Wait("w1");
  EXPECT_EQ(write.status, "ok") << write.reason;
  EXPECT_EQ(hands::GetFile(docs_ + "/b.txt"), "new");

  // Declined: "declined", no "hands.done" for it.
  size_t dones = wire_->Of("hands.done").size();
  road_->sink->Deliver(Tool("w2", "laptop_files_write", {{"path", docs_ + "/c.txt"}, {"content", "x"}}));
  // The number is the event's place since the test began, not since the last wait. Adding an
  // earlier call that raises a card would shift each later number.
  auto req2 = wire_->WaitFor("hands.approval_request", 2);
  ASSERT_TRUE(Call("hands.decline", {{"card_id", req2["card"]["card_id"]}}).ok);
  EXPECT_EQ(road_->Wait("w2").status, "declined");
  EXPECT_EQ(wire_->Of("hands.done").size(), dones);
  // The first card to go was the approved w1's, so the second is w2's.
  EXPECT_EQ(wire_->WaitFor("hands.card_gone", 2)["reason"], "declined");

  // A pause while a card waits: the card goes as "killed", the call "cancelled", done "killed".
  road_->sink->Deliver(Tool("w3", "laptop_files_write", {{"path", docs_ + "/d.txt"}, {"content", "x"}}));
  auto req3 = wire_->WaitFor("hands.approval_request", 3);
  size_t before = 0;
  CallThenAfter("hands.pause", json::object(), &before);
  auto w3 = road_->Wait("w3");
  EXPECT_EQ(w3.status, "cancelled");
  EXPECT_FALSE(w3.data);
  EXPECT_EQ(wire_->WaitFor("hands.card_gone", 3)["reason"], "killed");
  // The third "hands.done" is w3's: r1 and w1 had one each and the declined w2 had none. The card
  // id below confirms that it belongs to the killed card.
  auto killed = wire_->WaitFor("hands.done", 3);
  EXPECT_EQ(killed["outcome"], "killed");
  EXPECT_EQ(killed["card_id"], req3["card"]["card_id"]);
  // Paused hands refuse tool calls, so they are turned on again before the next steps.
  Resume();

  // A browser tool without a browser: refused "no_browser", audited.
  road_->sink->Deliver(Tool("b1", "laptop_browser_open", {{"task_id", "t"}, {"url", "https://a.com"}}));
  auto b1 = road_->Wait("b1");
  EXPECT_EQ(b1.status, "refused");
  EXPECT_EQ(b1.reason, "no_browser");
  auto rows = fam_->Engine()->AuditLog()->Recent(5);
  ASSERT_TRUE(rows);
  // The newest row is the last one, and it must be the refusal that was just made.
  EXPECT_EQ(rows->back().kind, "browser_refusal");

  // A tool without the prefix is not the hands': nothing is sent for it (checked once all ran).
  road_->sink->Deliver(Tool("x1", "files_read", {{"path", docs_ + "/a.txt"}}));

  // An answer that cannot leave is logged with its kind.
  road_->fail_send = true;
  road_->sink->Deliver(Tool("r2", "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  road_->Wait("r2");
  // Draining gives x1 its chance to have been answered and lets the log line for r2 be written. It
  // also ends the pool's work, so sent can be read without the lock. TearDown drains again, so
  // Drain has to stand a second call.
  exec_->Drain();
  EXPECT_EQ(road_->sent.count("x1"), 0u);
  bool logged = false;
  for (const auto& l : log_->Tail(50, ""))
    logged = logged || (l.msg.find("the answer did not leave") != std::string::npos &&
                        l.msg.find("not_owned") != std::string::npos);
  EXPECT_TRUE(logged);
}

// A flood of calls: 64 run at once, the next 1,024 wait their turn, and one more is dropped with a
// warning and never answered; every call kept is answered once the road takes answers again.
TEST_F(HandsFamilyTest, FloodKeepsTheBoundedQueue) {
  Enable();
  // The hands are never resumed here, so each call is refused and needs no grant. A refusal is an
  // answer too, and is held in SendToolResult like any other.
  road_->Hold();
  auto id = [](size_t i) { return "f" + std::to_string(i); };
  for (size_t i = 0; i < kHandsRunning; ++i)
    road_->sink->Deliver(Tool(id(i), "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  // Every running place is taken by a call held in its answer, so nothing below can start.
  ASSERT_TRUE(road_->WaitSending(kHandsRunning));
  // 64 running and 1,024 queued make 1,088 calls that are kept, f0 to f1087. The loop below runs
  // up to and including total, so f1088 is the one too many.
  const size_t total = kHandsRunning + kHandsQueued;
  for (size_t i = kHandsRunning; i <= total; ++i)
    road_->sink->Deliver(Tool(id(i), "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  bool warned = false;
  for (const auto& l : log_->Tail(50, ""))
    warned = warned || (l.msg.find("too many tool calls at once") != std::string::npos &&
                        l.msg.find(id(total)) != std::string::npos);
  // Checked while the road is still held, as the drop and its warning belong to the delivery and
  // do not wait for a place to come free.
  EXPECT_TRUE(warned);
  road_->Release();
  ASSERT_TRUE(road_->WaitSent(total));
  exec_->Drain();
  std::lock_guard<std::mutex> l(road_->mu);
  EXPECT_EQ(road_->sent.size(), total);
  EXPECT_EQ(road_->sent.count(id(total)), 0u);
  EXPECT_EQ(road_->sent.count(id(total - 1)), 1u);
  // Paused hands refuse each call; the flood changes no answer.
  for (const auto& [call, sent] : road_->sent) ASSERT_EQ(sent.status, "refused") << call;
}

// A waiting call whose id the link has since let go of never runs: its answer could not be
// delivered. It is refused in the action log instead; the owned calls around it run and are answered.
TEST_F(HandsFamilyTest, QueuedCallsTheLinkNoLongerOwnsNeverRun) {
  Enable();
  road_->Hold();
  auto id = [](size_t i) { return "q" + std::to_string(i); };
  // 64 running and 40 queued make 104 calls. Of the queued ones, q64 to q93 are disowned and q94
  // to q103 stay owned, which leaves 74 answers to expect.
  const size_t total = kHandsRunning + 40;
  for (size_t i = 0; i < kHandsRunning; ++i)
    road_->sink->Deliver(Tool(id(i), "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  ASSERT_TRUE(road_->WaitSending(kHandsRunning));
  for (size_t i = kHandsRunning; i < total; ++i)
    road_->sink->Deliver(Tool(id(i), "laptop_files_read", {{"path", docs_ + "/a.txt"}}));
  {
    // Done after the calls are queued and before the road is released. The calls were owned when
    // they arrived, so what is tested is the look at ownership just before a call runs. The lock
    // is needed because pool threads read the set in Owns.
    std::lock_guard<std::mutex> l(road_->mu);
    for (size_t i = kHandsRunning; i < kHandsRunning + 30; ++i) road_->disowned.insert(id(i));
  }
  road_->Release();
  ASSERT_TRUE(road_->WaitSent(total - 30));
  exec_->Drain();
  {
    std::lock_guard<std::mutex> l(road_->mu);
    EXPECT_EQ(road_->sent.size(), total - 30);
    for (const auto& gone : road_->disowned) EXPECT_EQ(road_->sent.count(gone), 0u) << gone;
    EXPECT_EQ(road_->sent.count(id(total - 1)), 1u);
  }
  // Asked with 0, the log must give back enough for all 30 refusals to be found among the rows of
  // 104 calls.
  auto rows = fam_->Engine()->AuditLog()->Recent(0);
  ASSERT_TRUE(rows);
  size_t refused = 0, ran_unowned = 0;
  for (const auto& r : *rows) {
    // Skips the rows of calls that were still owned. For the others a "not_owned" refusal is what
    // is wanted, and a row of kind "hand" would mean that the call ran after all.
    if (!road_->disowned.count(r.call)) continue;
    if (r.reason == "not_owned" && r.outcome == "refused")
      ++refused;
    else if (r.kind == "hand")
      ++ran_unowned;
  }
  EXPECT_EQ(refused, 30u);
  EXPECT_EQ(ran_unowned, 0u);
}

// Calls the family's converters directly, so neither Enable nor Resume is needed. The inputs are
// deliberately uneven, to show the defaults and the values that get replaced.
TEST_F(HandsFamilyTest, Records) {
  hands::Card c;
  c.id = "c-1";
  c.kind = "odd";
  c.tool = "laptop_files_trash";
  c.cls = "WRITE";
  c.del = true;
  c.need = "held";
  c.tainted = true;
  c.phone_approvable = true;
  c.items = {{"node.hands.card.x", {}}};
  c.expires_at = base::FromUnixSeconds(1767225600);
  auto card = HandsFamily::ToCard(c);
  // The unknown kind "odd" falls back to "single", and the class comes out in lower case. The
  // origin, which the card left unset, becomes "laptop".
  EXPECT_EQ(card.kind, "single");
  EXPECT_EQ(card.class_, "write");
  EXPECT_TRUE(card.held_required);
  // The card goes in with phone_approvable true and comes out with false. It is held, tainted and
  // a delete at once, so this check does not tell which of these decides.
  EXPECT_FALSE(card.phone_approvable);
  EXPECT_EQ(card.taint_reason->str(), "outside_text");
  EXPECT_EQ(card.origin, "laptop");
  EXPECT_EQ(card.expires_at, "2026-01-01T00:00:00Z");

  // One engine row and what the audit view should make of it. An empty want_outcome means that the
  // row is not shown at all, and the other two wishes are then not looked at.
  struct RowCase {
    std::string kind, outcome, reason, approval, origin, via;
    std::optional<std::string> want_outcome, want_origin, want_by;
  };
  // Control and begin rows give nothing. "cancelled" is shown as "killed", the reason "expired"
  // wins over the outcome "unconfirmed", and an unknown outcome becomes "refused". An empty
  // approval reads as "none", while the unknown word "bless" counts as "laptop".
  const std::vector<RowCase> rows = {
      {"control", "granted", "", "", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"begin", "", "", "", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"call", "cancelled", "", "tap", "app_ws", "", "killed", "laptop", "laptop"},
      {"call", "unconfirmed", "expired", "", "app_ws", "phone", "expired", "other", "none"},
      {"call", "unconfirmed", "", "phone", "x", "", "unconfirmed", "phone_watch_live", "phone"},
      {"call", "weird", "", "bless", "", "", "refused", "other", "laptop"},
  };
  for (const auto& rc : rows) {
    hands::Row r;
    r.kind = rc.kind;
    r.outcome = rc.outcome;
    r.reason = rc.reason;
    r.approval = rc.approval;
    r.origin = rc.origin;
    r.via = rc.via;
    r.ts = base::FromUnixSeconds(1767225600) + std::chrono::milliseconds(250);
    auto a = HandsFamily::ToAuditRow(r);
    ASSERT_EQ(a.has_value(), rc.want_outcome.has_value()) << rc.kind << rc.outcome;
    // Rows that are not shown have no value to look into. The check above has already confirmed
    // that this was expected.
    if (!a) continue;
    EXPECT_EQ(a->outcome.str(), *rc.want_outcome);
    EXPECT_EQ(a->origin.str(), *rc.want_origin);
    EXPECT_EQ(a->approved_by.str(), *rc.want_by);
    EXPECT_EQ(a->class_, "act");
    // The 250 ms added above appear as ".25", without the trailing zero.
    EXPECT_EQ(a->at, "2026-01-01T00:00:00.25Z");
  }

  // Engine codes are turned into the contract's words, and a refusal with an unknown code becomes
  // "internal". An error that is not a refusal has no reason at all, which differs from
  // "internal".
  EXPECT_EQ(HandsFamily::ReasonOf(hands::Refuse("hold_required", "x")), "held_required");
  EXPECT_EQ(HandsFamily::ReasonOf(hands::Refuse("changed", "x")), "card_changed");
  EXPECT_EQ(HandsFamily::ReasonOf(hands::Refuse("whatever", "x")), "internal");
  EXPECT_EQ(HandsFamily::ReasonOf(base::Error("plain")), std::nullopt);
  // The short message carries the contract's word "card_expired", while the problem text keeps the
  // engine's own code and wording.
  auto f = rpc::AsError(HandsFamily::HandsFail(hands::Refuse("expired", "that card is no longer waiting")));
  EXPECT_EQ(f.message, "card_expired");
  EXPECT_EQ(f.problem->message, "hands: expired: that card is no longer waiting");
  EXPECT_EQ(HandsFamily::ErrKind(base::Error(kErrLinkNotUp)), "insecure");
  EXPECT_EQ(HandsFamily::ErrKind(base::Error("gateway: write failed")), "link");

  NeverConnectedRoad never;
  EXPECT_FALSE(never.Secure());
  EXPECT_EQ(never.SendToolResult("c", "ok", "", std::nullopt).error().Text(),
            "gateway: the encrypted link is not up");
}

TEST(HandsBrowserAnswers, PictureCaptionAndEndTables) {
  // The picture's Base64 bound: exactly the bound is sent, one more is "failed"/"too_large".
  for (size_t n : {size_t{4}, kMaxBrowserPicture, kMaxBrowserPicture + 1}) {
    hands::Result r;
    r.status = "ok";
    r.data = json{{"mime", "image/png"}, {"png", std::string(n, 'A')}};
    // PictureAnswer rewrites the result in place. A picture within the bound moves from "png" to
    // image.data, and one character more clears the data and turns the "ok" into a failure. The
    // size is that of the Base64 text, not of the picture's bytes.
    bool sent = HandsFamily::PictureAnswer(r);
    EXPECT_EQ(sent, n <= kMaxBrowserPicture) << n;
    if (sent) {
      EXPECT_EQ(r.status, "ok");
      EXPECT_EQ(r.data["image"]["mime"], "image/png");
      EXPECT_EQ(r.data["image"]["data"].get<std::string>().size(), n);
    } else {
      EXPECT_EQ(r.status, "failed");
      EXPECT_EQ(r.reason, "too_large");
      EXPECT_TRUE(r.data.is_null());
    }
  }
  hands::Result plain;
  plain.status = "ok";
  plain.data = json{{"url", "https://a.test/"}};
  // A result without a picture passes through unchanged and still counts as fit to send.
  EXPECT_TRUE(HandsFamily::PictureAnswer(plain));
  EXPECT_EQ(plain.data, (json{{"url", "https://a.test/"}}));

  // An empty want means that the step gets no caption.
  struct Case {
    std::string verb, status, reason, args;
    std::optional<std::string> want;
  };
  // An opened page is captioned by its host alone, so "shop.example.test:8443/a?b" loses its port,
  // path and query. A url that cannot be read, or is not a string, gives the general "Opening a
  // page". Only "ok" and "outside_plan" lead to words here, and "end" stays silent in both cases.
  const std::vector<Case> cases = {
      {"read", "ok", "", "{}", "Reading the page"},
      {"type", "ok", "", "{}", "Typing into a field"},
      {"click", "ok", "", "{}", "Pressing something on the page"},
      {"scroll", "ok", "", "{}", "Scrolling"},
      {"screenshot", "ok", "", "{}", "Looking at the page"},
      {"open", "ok", "", R"({"url": "https://shop.example.test:8443/a?b"})", "Opening shop.example.test"},
      {"open", "ok", "", R"({"url": "not a url"})", "Opening a page"},
      {"open", "ok", "", R"({"url": 7})", "Opening a page"},
      {"open", "refused", "outside_plan", R"({"url": "https://x.test/"})",
       "That was outside what you allowed. Nothing was done."},
      {"click", "refused", "outside_plan", "{}", "That was outside what you allowed. Nothing was done."},
      {"click", "refused", "stale_ref", "{}", std::nullopt},
      {"read", "failed", "hand_failed", "{}", std::nullopt},
      {"end", "ok", "", "{}", std::nullopt},
      {"end", "refused", "outside_plan", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    hands::Result r;
    r.status = c.status;
    r.reason = c.reason;
    EXPECT_EQ(HandsFamily::Caption(c.verb, r, c.args), c.want) << c.verb << " " << c.status << " " << c.args;
  }

  // Maps the browser's ways of ending to the words the watch uses. "turn_over" becomes "done",
  // which the browser test below sees once its turn has ended.
  EXPECT_EQ(HandsFamily::WatchEndReason("idle"), "timeout");
  EXPECT_EQ(HandsFamily::WatchEndReason("stopped"), "stop_everything");
  EXPECT_EQ(HandsFamily::WatchEndReason("superseded"), "stopped_laptop");
  EXPECT_EQ(HandsFamily::WatchEndReason("turn_over"), "done");
  EXPECT_EQ(HandsFamily::WatchEndReason("end"), "done");
}

// The family with a real headless Chromium: the status, the sign-in window while paused, a task that
// answers its id and note after the plan is approved, steps that run and are captioned, a picture as
// the Companion gets it, and the task ended when its turn is over.
TEST_F(HandsFamilyTest, BrowserTaskThroughTheFamily) {
  const std::string chrome = "/usr/bin/chromium";
  // Skips before anything is started. TearDown still runs and copes, as there is no family or pool
  // yet.
  if (::access(chrome.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  auto served = testing::Httpd::Start();
  ASSERT_TRUE(served) << served.error();
  auto server = std::move(*served);
  server->Page("/", "text/html",
               "<!doctype html><meta charset=utf-8><title>Socks</title><h1>Wool socks</h1>"
               "<p>Warm and soft.</p>");
  // The page is served on this machine but addressed by a host name, which browser_->resolve maps
  // to the loopback address. The card and the captions can then be checked against a site name.
  const std::string base = "http://shop.example.test:" + std::to_string(server->Port());

  browser_ = std::make_shared<browserhand::ControllerConfig>();
  browser_->chrome_path = chrome;
  browser_->headless = true;
  // Chromium does not start with its sandbox when run as root, so the sandbox is turned off in
  // that case and kept otherwise.
  browser_->no_sandbox = ::geteuid() == 0;
  browser_->resolve = {{"shop.example.test", "127.0.0.1"}};
  browser_->extra_flags = {"--disable-gpu"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> captions, ends;
  neighbours_.watch_caption = [&](const std::string& id, const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    captions.emplace_back(id, text);
  };
  neighbours_.watch_end = [&](const std::string& id, const std::string& reason) {
    std::lock_guard<std::mutex> l(mu);
    ends.emplace_back(id, reason);
    cv.notify_all();
  };
  Enable();
  EXPECT_EQ(node_->Status()["hands"]["browser"], "ready");
  // With a browser configured the pause is now the obstacle, where the family without one answered
  // "not_available_yet".
  auto paused = Call("hands.browser.open", json::object());
  ASSERT_FALSE(paused.ok);
  EXPECT_EQ(paused.error.message, "hands_paused");
  EXPECT_EQ(paused.error.problem->message, "turn hands on to open the Companion's browser");
  Resume();
  // Sent after Resume, so that the refusal is about the address: an ftp url is a parameter error.
  auto bad = Call("hands.browser.open", {{"url", "ftp://a.test/"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.code, rpc::kInvalidParams);

  const std::string turn = "turn-browser";
  // Puts all calls into one turn, replacing the turn of its own that Tool gives each call. The
  // task has to belong to the turn that TurnEnded names at the end.
  auto call = [&](const std::string& id, const std::string& tool, json args) {
    ToolCall c = Tool(id, tool, std::move(args));
    c.turn_id = turn;
    road_->sink->Deliver(c);
  };
  call("t1", "laptop_browser_task", {{"goal", "look at socks"}, {"hosts", {"shop.example.test"}}});
  auto req = wire_->WaitFor("hands.approval_request");
  const std::string card = req["card"]["card_id"];
  const std::string digest = req["card"]["digest"];
  // A browser task's card is its own kind (goal and sites), not a plan of listed calls.
  EXPECT_EQ(req["card"]["kind"], "task");
  EXPECT_EQ(req["card"]["task"], (json{{"goal", "look at socks"}, {"sites", {"shop.example.test"}}}));
  // This card is approved with a 900 ms hold, where the single write above took a "shortcut".
  auto ok = Call("hands.approve", {{"card_id", card},
                                   {"digest", digest},
                                   {"witness", Witness("hands.approve", card, "hold", 900, digest)}});
  ASSERT_TRUE(ok.ok) << ok.error.Text();
  // The task is answered after its approval, with the browser started on the way, so it gets far
  // longer than the usual 30 seconds.
  auto started = road_->Wait("t1", std::chrono::seconds(180));
  ASSERT_EQ(started.status, "ok") << started.reason;
  ASSERT_TRUE(started.data);
  json data = json::parse(*started.data);
  ASSERT_TRUE(data["task_id"].is_string()) << data.dump();
  const std::string task = data["task_id"];
  EXPECT_EQ(
      data["note"],
      "The atom blessed this task. Use the browser tools with this task_id; end it when the goal is done.");

  call("s1", "laptop_browser_open", {{"task_id", task}, {"url", base + "/"}});
  auto opened = road_->Wait("s1", std::chrono::seconds(120));
  EXPECT_EQ(opened.status, "ok") << opened.reason;
  call("s2", "laptop_browser_read", {{"task_id", task}});
  auto read = road_->Wait("s2", std::chrono::seconds(120));
  ASSERT_EQ(read.status, "ok") << read.reason;
  EXPECT_NE(json::parse(*read.data)["text"].get<std::string>().find("Wool socks"), std::string::npos);
  call("s3", "laptop_browser_screenshot", {{"task_id", task}});
  auto shot = road_->Wait("s3", std::chrono::seconds(120));
  ASSERT_EQ(shot.status, "ok") << shot.reason;
  json image = json::parse(*shot.data)["image"];
  EXPECT_EQ(image["mime"], "image/png");
  EXPECT_EQ(image["data"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u) << "a PNG in Base64";
  {
    std::lock_guard<std::mutex> l(mu);
    // Compared whole and in order, with one caption for each step and none for starting the task.
    // The captions must be in place by the time the last step's answer has arrived.
    EXPECT_EQ(captions, (std::vector<std::pair<std::string, std::string>>{{task, "Opening shop.example.test"},
                                                                          {task, "Reading the page"},
                                                                          {task, "Looking at the page"}}));
  }
  // The key may be missing from the status, so it is read with false as the default.
  EXPECT_TRUE(node_->Status()["hands"].value("busy", false));

  // The turn is over: the task ends, and the watch hears "done".
  road_->sink->TurnEnded(turn);
  {
    std::unique_lock<std::mutex> l(mu);
    // The end is waited for, as it need not have been told by the time TurnEnded returns. The
    // bound keeps a missing end from hanging the test.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0], (std::pair<std::string, std::string>{task, "done"}));
  }
  // The task's id is of no use once the task has ended, even to a call from the same turn.
  call("s4", "laptop_browser_read", {{"task_id", task}});
  EXPECT_EQ(road_->Wait("s4").reason, "unknown_card");
}

}  // namespace
}  // namespace quiv::families
