/*
 * Drives a gateway link through its public calls against a scripted gateway on a real socket, and
 * checks the frames it writes, the events it emits and the turns it remembers. Time is injected as
 * two clocks that a test moves by hand: `mono_` carries the event hold and the completion guard,
 * `clk_` the other timers, such as queue expiry, retries and the abort grace. Work on the link's
 * side runs concurrently, so a test first waits for a visible effect (a frame, an event, a history
 * entry, a pending timer) and only then moves a clock or checks an absence. Later fixtures add the
 * control routes, keys, a server-side history and card addresses to the same base.
 */
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <sodium.h>

#include "internal/answer/answer.h"
#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/link_test_util.h"
#include "internal/keys/holder.h"
#include "internal/keys/keyring.h"
#include "testing/keys/memory_backend.h"

namespace quiv::gateway {
namespace {

using nlohmann::json;
using Script = CompanionGateway::Script;

// Keeps each event twice, as a value for checks by key and as the encoded text for checks of
// member order. Both lists are appended in `Keep` under one lock, so the same index in each is the
// same event. The recorder outlives a single manager: a test that resets `m_` and makes another
// goes on counting in the same lists.
class Recorder : public Emitter {
 public:
  void Emit(const std::string& event, const Json& data) override { Keep(event, data, {}); }
  void EmitWithRaw(const std::string& event, const Json& data, const RawMembers& raw) override {
    Keep(event, data, raw);
  }
  // The texts of the events of that name, as a client reads them.
  std::vector<std::string> TextsOf(const std::string& name) {
    // The lock covers the whole scan because events come from the link's threads while the test
    // reads.
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [n, t] : texts_) {
      if (n == name) out.push_back(t);
    }
    return out;
  }
  // Hands out a copy, so that callers can walk the events while new ones arrive.
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Takes no lock of its own: `Events` locks and copies. Holding `mu_` here as well would
  // deadlock, since a std::mutex cannot be locked twice by one thread. `Names` follows the same
  // rule.
  std::vector<Json> Of(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, d] : Events()) {
      if (n == name) out.push_back(d);
    }
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& [n, _] : Events()) out.push_back(n);
    return out;
  }
  // Polls (up to 10 s of real time): what the link does arrives over a real socket.
  bool WaitFor(const std::function<bool()>& pred) {
    // The limit runs on the machine's steady clock, because the injected clocks stand still while
    // a test waits. The predicate runs with no recorder lock held, so it may call `Of`, `Events`
    // or the manager. It is always tried at least once, so a condition that already holds returns
    // without sleeping.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits for at least `n` events since the recorder was made, not `n` new ones. A test that
  // expects a second completion therefore passes 2, and one that needs an exact number compares
  // the size afterwards.
  bool WaitEvent(const std::string& name, std::size_t n = 1) {
    return WaitFor([&] { return Of(name).size() >= n; });
  }

 private:
  // The one place that writes the lists. Encoding happens for every event, whether or not a test
  // later looks at its text, so an event that cannot be encoded shows up in whichever test emits
  // it.
  void Keep(const std::string& event, const Json& data, const RawMembers& raw) {
    std::lock_guard l(mu_);
    texts_.emplace_back(event, EventText(data, raw));  // every event must encode
    events_.emplace_back(event, WithRaw(data, raw));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

// Collects what the link passes on for messaging and mail. `CommsReply` returns false for
// everything, and `Frames` copies under the lock, because the frames are delivered while the test
// is polling.
class FakeComms : public CommsSink {
 public:
  void OnCommsFrame(const CommsFrame& f) override {
    std::lock_guard l(mu);
    frames.push_back(f);
  }
  void CommsLinkUp() override {}
  bool CommsReply(const std::string&, bool) override { return false; }
  std::vector<CommsFrame> Frames() {
    std::lock_guard l(mu);
    return frames;
  }
  std::mutex mu;
  std::vector<CommsFrame> frames;
};

// Collects the tool calls that get past the link's own filtering, so an empty list means that a
// call was dropped earlier. `downs` is atomic because `LinkDown` counts without taking `mu`.
class FakeTools : public ToolSink {
 public:
  void LinkDown() override { ++downs; }
  void OnToolCall(const ToolCall& c) override {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  std::vector<ToolCall> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<ToolCall> calls;
  std::atomic<int> downs{0};
};

// Joins the link fixture with the recording sinks. `cloud_`, `clk_`, `mono_`, `m_`, `log_` and
// `mu_` come from the base; `ended_` is written by a callback of the link and is therefore read
// and written under `mu_`. The sinks are shared pointers, so they keep their contents when a test
// replaces the manager halfway.
class TurnTest : public LinkTest {
 protected:
  // Gives the config with every sink attached. Tests that need more (drafts, keys, a card builder)
  // take this one and add to it before calling `Make`, so the usual sinks stay in place.
  Config TurnConfig() {
    Config cfg = MakeConfig();
    cfg.out = rec_;
    cfg.comms = comms_;
    cfg.tools = tools_;
    cfg.turn_end = [this](const std::string& id) {
      std::lock_guard l(mu_);
      ended_.push_back(id);
    };
    return cfg;
  }
  // The endpoint is set before `Make`, and the call returns only once the link says "connected",
  // so a `Send` after it is sent and not queued. An ASSERT that fails in here leaves only this
  // helper, as gtest defines it; the test body goes on.
  void Up(bool tls = false) {
    endpoint_ = cloud_->Url("companion", tls);
    Make(TurnConfig());
    m_->Open();
    ASSERT_TRUE(WaitState("connected"));
  }
  // Sends a line from the gateway and waits until the link has handled it (a pong follows it in
  // the same message, so the link has dispatched it when the next probe turns up).
  void Push(const std::string& message) { ASSERT_TRUE(gw().Send(message)); }
  // Returns the id of the new turn, or an empty string after recording a failure when the turn was
  // refused. The turn's events are held back from here until `Release` or until two seconds pass
  // on `mono_`; a test that expects events must do one or the other.
  std::string Send(const std::string& text, const std::string& lane = "") {
    auto r = m_->SendWith(text, "typed", {}, lane);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->turn_id : "";
  }
  // The usual sign that a turn has ended: a turn enters the history even while its events are
  // still held, so this works without a `Release`. It asks for 200 turns, which is as many as the
  // link remembers, and is satisfied by `n` or more.
  bool WaitHistory(std::size_t n) {
    return rec_->WaitFor([&] { return m_->History(200, "").first.size() >= n; });
  }
  std::vector<std::string> Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  // Flattens an error into one string so that a check covers its kind and its wording together. A
  // gateway error reads "reason: message", such as "busy: one turn at a time"; anything else gets
  // the prefix "plain: ", so the two kinds cannot be mistaken for each other.
  static std::string Reason(const base::Error& e) {
    const Error* p = e.As<Error>();
    return p ? p->reason + ": " + p->message : "plain: " + e.Text();
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeComms> comms_ = std::make_shared<FakeComms>();
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::vector<std::string> ended_;
};

// ---- turns ----------------------------------------------------------------------------------------

TEST_F(TurnTest, SendHoldsEventsUntilReleaseThenKeepsTheirOrder) {
  // The script answers the next message, with `{id}` replaced by that turn's id. The second chunk
  // carries an empty id on purpose: such a frame counts for the running turn, which is why two
  // chunk events are expected below.
  gw().Play(
      {{R"({"type":"progress","id":"{id}","data":{"stage":"thinking"}})",
        R"({"type":"stream","id":"{id}","data":{"chunk":"Hel"}})"},
       {R"({"type":"stream","id":"","data":{"chunk":"lo"}})",
        R"({"type":"complete","id":"{id}","data":{"text":"Hello!","tokens_used":12,"duration_ms":-5,"served_model":"m1"}})"}});
  Up();
  std::string id = Send("hi");
  ASSERT_TRUE(rec_->WaitFor([&] { return !gw().FramesOf("message").empty(); }));
  // Compares the whole frame, so a member added to or missing from the outgoing message fails
  // here. Parsing the expected text and dumping it again sorts its keys the way the JSON library
  // does, which leaves the order written in the literal without meaning.
  EXPECT_EQ(gw().FramesOf("message")[0].dump(),
            json::parse(R"({"type":"message","id":")" + id +
                        R"(","data":{"text":"hi","voice_mode":false,"conversation_type":"ai_dm"}})")
                .dump());
  // The history entry shows that all four frames were handled, so the empty event list on the next
  // check proves the hold and not merely a slow socket.
  ASSERT_TRUE(WaitHistory(1));
  EXPECT_TRUE(rec_->Events().empty());
  // The held events are handed out inside this call, in the order they arrived; that is why the
  // names are compared at once, without a wait.
  m_->Release(id);
  EXPECT_EQ(rec_->Names(),
            (std::vector<std::string>{"stream.progress", "stream.chunk", "stream.chunk", "stream.complete"}));
  auto done = rec_->Of("stream.complete")[0];
  EXPECT_EQ(done["text"], "Hello!");
  EXPECT_EQ(done["tokens_used"], 12);
  EXPECT_FALSE(done.contains("duration_ms"));  // negative numbers are left out
  EXPECT_EQ(done["served_model"], "m1");
  auto h = m_->History(10, "");
  ASSERT_EQ(h.first.size(), 1u);
  EXPECT_EQ(h.first[0].ToJson()["state"], "complete");
  EXPECT_EQ(h.first[0].ToJson()["user_text"], "hi");
  EXPECT_EQ(h.first[0].ToJson()["origin"], "node");
  EXPECT_EQ(Ended(), std::vector<std::string>{id});
  m_->Release(id);  // a second release does nothing
  EXPECT_EQ(rec_->Events().size(), 4u);
}

TEST_F(TurnTest, TheHoldEndsAfterTwoSecondsOfTheMonotonicClock) {
  gw().Play({{R"({"type":"stream","id":"{id}","data":{"chunk":"a"}})"}});
  Up();
  std::string id = Send("hi");
  // Waiting for the state "streaming" shows that the chunk was taken in. Without it, the check for
  // no events could pass simply because the frame had not arrived yet.
  ASSERT_TRUE(
      rec_->WaitFor([&] { return m_->GetSnapshot().turn && m_->GetSnapshot().turn->state == "streaming"; }));
  EXPECT_TRUE(rec_->Events().empty());
  // Two seconds on `mono_` end the hold without a `Release`, and the held chunk comes out during
  // the advance. After that the turn is no longer held: the chunk pushed next is emitted as it
  // arrives.
  mono_->Advance(2s);
  EXPECT_EQ(rec_->Names(), std::vector<std::string>{"stream.chunk"});
  Push(R"({"type":"stream","id":")" + id + R"(","data":{"chunk":"b"}})");
  ASSERT_TRUE(rec_->WaitEvent("stream.chunk", 2));
}

TEST_F(TurnTest, Refusals) {
  Up();
  EXPECT_EQ(Reason(m_->SendWith("x", "typed", {}, "turbo").error()),
            "invalid_state: that lane is not one the Companion has");
  // No script was played, so this turn gets no answer and stays the running one. That makes the
  // next sends fail as "busy", which is marked retryable.
  Send("one");
  EXPECT_EQ(Reason(m_->SendWith("x", "typed", {}, "").error()), "busy: one turn at a time");
  auto err = m_->SendWith("x", "typed", {}, "").error();
  EXPECT_TRUE(err.As<Error>()->retryable);
  // Not up: three wait in the queue, a fourth is refused.
  m_->Stop();
  m_.reset();
  // The new manager is made but never opened, so a send has no session and goes to the queue. The
  // recorder is shared with the first manager, so the count of three errors below also says that
  // the turn "one", cut off by the stop, added none.
  Make(TurnConfig());
  EXPECT_TRUE(m_->SendWith("q1", "typed", {}, "")->queued);
  EXPECT_TRUE(m_->SendWith("q2", "typed", {}, "")->queued);
  EXPECT_TRUE(m_->SendWith("q3", "typed", {}, "")->queued);
  EXPECT_EQ(Reason(m_->SendWith("q4", "typed", {}, "").error()),
            "droplet_away: the droplet is away and the queue is full");
  EXPECT_EQ(m_->GetSnapshot().queued, 3);
  mono_->Advance(2s);  // the holds end
  // All three turns were queued at the same time on `clk_`, so one step of 300 s expires them
  // together, each with its own error event. The holds had to end first, on the other clock;
  // otherwise the errors would still be held back when they are read.
  clk_->Advance(300s);
  auto errs = rec_->Of("stream.error");
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& e : errs) {
    EXPECT_EQ(e["problem"]["reason"], "droplet_away");
    EXPECT_EQ(e["problem"]["message"], "the droplet stayed away");
    EXPECT_EQ(e["problem"]["retryable"], true);
  }
  EXPECT_EQ(m_->GetSnapshot().queued, 0);
}

// Unlike a link that is merely away, these two states refuse a turn outright instead of queueing
// it: waiting would not help. Each round stops and drops its manager, so that the next one starts
// from the new answer.
TEST_F(TurnTest, ProvisioningAndNoDropletRefuse) {
  for (auto [word, want] :
       {std::pair{"provisioning", "droplet_provisioning: the droplet is being made ready"},
        std::pair{"none", "no_companion: this atom has no droplet"}}) {
    Answer(Resolution{word, "", false});
    Make(TurnConfig());
    m_->Open();
    ASSERT_TRUE(WaitState(word));
    auto sent = m_->SendWith("x", "typed", {}, "");
    ASSERT_FALSE(sent) << "a turn was taken while the droplet is " << word;
    EXPECT_EQ(Reason(sent.error()), want);
    // The lane check comes first.
    EXPECT_EQ(Reason(m_->SendWith("x", "typed", {}, "nope").error()),
              "invalid_state: that lane is not one the Companion has");
    m_->Stop();
    m_.reset();
  }
}

TEST_F(TurnTest, QueuedTurnsStartOneAtATimeAfterTheGuard) {
  // A default script answers each message that has no script of its own, so both queued turns
  // finish as soon as they are sent.
  gw().DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"}});
  Make(TurnConfig());
  std::string a = m_->SendWith("first", "typed", {}, "")->turn_id;
  std::string b = m_->SendWith("second", "voice", {}, "")->turn_id;
  m_->Open();
  // The first turn leaves when the link comes up, and its completion starts the guard. Since
  // `mono_` moves only by hand, the guard cannot run out between this wait and the checks below,
  // and finding one message sent and one turn still queued is no matter of luck.
  ASSERT_TRUE(WaitHistory(1));
  // The second waits for the 100 ms after the first's complete frame.
  EXPECT_EQ(gw().FramesOf("message").size(), 1u);
  EXPECT_EQ(m_->GetSnapshot().queued, 1);
  // Exactly the length of the guard is enough: the flush then takes the next turn from the queue.
  // The order of the ids below shows first in, first out.
  mono_->Advance(100ms);
  ASSERT_TRUE(WaitHistory(2));
  auto msgs = gw().FramesOf("message");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["id"], a);
  EXPECT_EQ(msgs[1]["id"], b);
  EXPECT_EQ(msgs[1]["data"]["voice_mode"], true);
  // The queue timers stopped when the link came up: nothing fails later.
  clk_->Advance(400s);
  EXPECT_TRUE(rec_->Of("stream.error").empty());
}

TEST_F(TurnTest, ASendWithinTheGuardWaitsItOut) {
  gw().DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"}});
  Up();
  Send("one");
  ASSERT_TRUE(WaitHistory(1));
  std::atomic<bool> sent{false};
  Time guard_end = mono_->Now() + 100ms;  // time stands still: the guard began now
  // With the session up, a send that falls within the guard blocks its caller instead of being
  // queued or refused, so it needs a thread of its own.
  std::thread t([&] {
    Send("two");
    sent = true;
  });
  // Returns once something waits on `mono_` for the end of the guard. Moving the clock earlier
  // could slip in before the sender has begun to wait, and then neither the wait nor the check for
  // `sent` would prove anything.
  ASSERT_TRUE(mono_->WaitForDue(guard_end));
  EXPECT_FALSE(sent.load());
  mono_->Advance(100ms);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST_F(TurnTest, ModelPreferenceOncePerLanePerSession) {
  gw().DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"}});
  Up();
  auto prefs = [&] { return gw().FramesOf("config").size(); };
  // Each turn is released as its caller would once answered: a held turn holds the status
  // callbacks too, and the waits below are woken by them.
  m_->Release(Send("a", "pro"));
  ASSERT_TRUE(WaitHistory(1));
  mono_->Advance(100ms);
  m_->Release(Send("b", "pro"));
  ASSERT_TRUE(WaitHistory(2));
  mono_->Advance(100ms);
  // A turn without a lane sends no preference of its own. After three turns there is thus one
  // config frame: "a" sent it, "b" asked for the same lane, and "c" named none.
  m_->Release(Send("c"));
  ASSERT_TRUE(WaitHistory(3));
  EXPECT_EQ(prefs(), 1u);
  EXPECT_EQ(gw().FramesOf("config")[0]["data"]["preference"], "pro");
  // A new session starts without a lane.
  gw().Latest()->Close(1001, "bye");
  ASSERT_TRUE(WaitState("away"));
  ASSERT_TRUE(clk_->WaitForPending(1));  // the back-off's timer
  clk_->Advance(2s);
  ASSERT_TRUE(WaitState("connected"));
  mono_->Advance(100ms);
  m_->Release(Send("d", "pro"));
  ASSERT_TRUE(WaitHistory(4));
  EXPECT_EQ(prefs(), 2u);
  // Walks the frames of both sessions and lets later matches overwrite earlier ones, so `pref_at`
  // ends on the last preference. Counting only these frames, the order is config, a, b, c, config,
  // d: `pref_at` is 4 and `msg_at` is 5. The check for two preferences just before is what makes
  // sure that the last one belongs to "d".
  auto msgs = gw().Frames();
  // The preference goes before the message it is for.
  std::size_t pref_at = 0, msg_at = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto j = json::parse(msgs[i].text);
    if (j["type"] == "config") pref_at = i;
    if (j["type"] == "message" && j["data"]["text"] == "d") msg_at = i;
  }
  EXPECT_LT(pref_at, msg_at);
}

TEST_F(TurnTest, AbortQueuedAndActiveWithGrace) {
  Make(TurnConfig());
  // Never opened, so the turn sits in the queue. Aborting it needs no frame and no grace: it
  // completes at once with empty text and the aborted mark, and the two seconds that follow only
  // end the hold on its events.
  std::string q = m_->SendWith("queued", "typed", {}, "")->turn_id;
  ASSERT_TRUE(m_->Abort(q));
  mono_->Advance(2s);
  auto c = rec_->Of("stream.complete");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], json({{"turn_id", q}, {"text", ""}, {"aborted", true}}));
  m_->Stop();
  m_.reset();

  gw().Play({{R"({"type":"stream","id":"{id}","data":{"chunk":"part"}})"}});
  Up();
  std::string id = Send("long");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitEvent("stream.chunk"));
  ASSERT_TRUE(m_->Abort(id));
  ASSERT_TRUE(m_->Abort(id));  // already aborting: nothing
  // The second abort succeeds but must not write another frame. The count is checked once more at
  // the end of the test, after the grace and the unknown id, when a late duplicate would have
  // shown.
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("abort").size() == 1; }));
  EXPECT_EQ(gw().FramesOf("abort")[0]["data"]["request_id"], id);
  // Text that comes after the abort is discarded, so the final reply stays "part". This holds
  // whether the frame is handled before the grace ends or after the turn has closed.
  Push(R"({"type":"stream","id":")" + id + R"(","data":{"chunk":" dropped"}})");
  // The gateway never answers the abort, so the five-second grace closes the turn here with what
  // had been received. The wait asks for two completions because the first half of the test
  // already left one in the shared recorder.
  clk_->Advance(5s);
  ASSERT_TRUE(rec_->WaitEvent("stream.complete", 2));
  auto done = rec_->Of("stream.complete")[1];
  EXPECT_EQ(done["text"], "part");
  EXPECT_EQ(done["aborted"], true);
  EXPECT_EQ(m_->History(1, "").first[0].state, "aborted");
  EXPECT_EQ(Reason(m_->Abort("nope").error()), "not_found: no such turn of this node");
  EXPECT_EQ(gw().FramesOf("abort").size(), 1u);
}

TEST_F(TurnTest, ACompleteWhileAbortingClosesItAborted) {
  gw().Play({{R"({"type":"stream","id":"{id}","data":{"chunk":"so far"}})"}});
  // Here the gateway answers the abort itself. The reply keeps the text the client had already
  // seen, "so far", and not the "full text" of the late completion; a turn that is being stopped
  // closes as aborted whatever that frame carries.
  gw().On("abort", [](const json& f) -> Script {
    std::string id = f["data"]["request_id"];
    return {{R"({"type":"complete","id":")" + id +
             R"(","data":{"text":"full text","metadata":{"aborted":"TRUE"}}})"}};
  });
  Up();
  std::string id = Send("x");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitEvent("stream.chunk"));
  ASSERT_TRUE(m_->Abort(id));
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  auto done = rec_->Of("stream.complete")[0];
  EXPECT_EQ(done["text"], "so far");
  EXPECT_EQ(done["aborted"], true);
  clk_->Advance(10s);  // the grace timer was stopped
  EXPECT_EQ(rec_->Of("stream.complete").size(), 1u);
}

TEST_F(TurnTest, SettlingGetsOneResendThenFails) {
  // Each message uses up one script in the order played: the first send meets "not_ready", the
  // resend "companion_settling". Neither error has an id, and both still count for the running
  // turn.
  gw().Play({{R"({"type":"error","data":{"code":"not_ready"}})"}});
  gw().Play({{R"({"type":"error","data":{"code":"companion_settling","message":"m"}})"}});
  Up();
  std::string id = Send("x");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("message").size() == 1; }));
  // The pending timer is the resend's. The turn is still alive and silent at this point: no error
  // may reach the client before the second attempt has failed too.
  ASSERT_TRUE(clk_->WaitForPending(1));
  EXPECT_TRUE(rec_->Events().empty());
  clk_->Advance(2s);
  ASSERT_TRUE(rec_->WaitEvent("stream.error"));
  auto msgs = gw().FramesOf("message");
  ASSERT_EQ(msgs.size(), 2u);
  // The resend repeats the same frame with the same id, so it is the same turn to the client and
  // to the gateway. There is one resend for each turn; the second refusal ends it.
  EXPECT_EQ(msgs[0], msgs[1]);
  auto e = rec_->Of("stream.error")[0]["problem"];
  // The message is built from the code. The text the gateway sent along ("m") is not passed on to
  // the client.
  EXPECT_EQ(e, json({{"reason", "companion_settling"},
                     {"message", "gateway code companion_settling"},
                     {"retryable", true}}));
}

TEST_F(TurnTest, ErrorCodesAndQuota) {
  // Each row is one answer to a fresh turn and the problem it must become. "still_thinking" and
  // the spent allowance arrive without an id and still end the running turn, and an unknown code
  // with the turn's id turns into "internal". The last row is a completion whose metadata reports
  // the allowance as spent: the client gets an error instead of a reply.
  struct Case {
    std::string frame, reason, message;
    bool retryable;
  } cases[] = {
      {R"({"type":"error","id":"{id}","data":{"code":"tool_error"}})", "tool_error",
       "gateway code tool_error", false},
      {R"({"type":"error","id":"{id}","data":{"code":"weird"}})", "internal", "gateway code weird", false},
      {R"({"type":"error","data":{"code":"still_thinking"}})", "busy", "gateway code still_thinking", true},
      {R"({"type":"allowance_spent","data":{}})", "quota_exhausted", "the ai allowance is spent", false},
      {R"({"type":"low_balance","id":"{id}","data":{"balance_inr":1.5,"required_inr":4,"model":"big"}})",
       "quota_exhausted", "the wallet allowance is spent", false},
      {R"({"type":"complete","id":"{id}","data":{"text":"x","metadata":{"allowance_spent":true}}})",
       "quota_exhausted", "the ai allowance is spent", false},
  };
  gw().DefaultScript({});
  Up();
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    gw().Play({{c.frame}});
    // Steps over any guard that the turn before may have left. `mono_` does not run by itself, so
    // a `Send` caught in the guard would block on this thread with nobody left to move the clock.
    mono_->Advance(100ms);
    std::string id = Send("x");
    m_->Release(id);
    // The recorder keeps the errors of the earlier rows, so the count to wait for grows by one
    // each round and `back()` is this row's event.
    ASSERT_TRUE(rec_->WaitEvent("stream.error", ++n));
    auto p = rec_->Of("stream.error").back()["problem"];
    EXPECT_EQ(p["reason"], c.reason);
    EXPECT_EQ(p["message"], c.message);
    EXPECT_EQ(p["retryable"], c.retryable);
    if (c.frame.find("low_balance") != std::string::npos) {
      EXPECT_EQ(p["quota"],
                json({{"kind", "wallet"}, {"balance_inr", 1.5}, {"required_inr", 4.0}, {"model", "big"}}));
    }
  }
  // An unknown code without an id is not the turn's: it goes on.
  gw().Play({{R"({"type":"error","data":{"code":"weird"}})"}});
  mono_->Advance(100ms);
  std::string id = Send("x");
  m_->Release(id);
  // Six rows and this turn make seven messages. The completion pushed afterwards proves that the
  // turn is still running, since a closed turn would not emit one.
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("message").size() == std::size(cases) + 1; }));
  Push(R"({"type":"complete","id":")" + id + R"(","data":{"text":"fine"}})");
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_EQ(rec_->Of("stream.error").size(), std::size(cases));
}

TEST_F(TurnTest, NewChatWithAndWithoutAnAck) {
  gw().Play({{R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"}});
  Up();
  Send("x");
  ASSERT_TRUE(WaitHistory(1));
  // No answer: the timeout of the injected clock ends the wait, the history stays.
  std::optional<base::Status> got;
  // `NewChat` blocks until the gateway answers, the time is up or the caller cancels, so it runs
  // on its own thread. `got` is read only after the join.
  std::thread t([&] { got = m_->NewChat(base::Context::Background()); });
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("new_chat").size() == 1; }));
  // The frame is on its way and the timeout is armed once this returns. Advancing before the timer
  // exists would leave the call waiting for good.
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(10s);
  t.join();
  EXPECT_EQ(Reason(got->error()), "droplet_away: the Companion did not answer");
  EXPECT_EQ(m_->History(10, "").first.size(), 1u);
  // The acknowledgement must carry the id of the request it answers, so the handler copies it from
  // the frame. Only an acknowledged new chat empties the history; after the timeout above the one
  // turn was still there.
  gw().On("new_chat", [](const json& f) -> Script {
    return {{R"({"type":"new_chat_ack","id":")" + f["id"].get<std::string>() + R"("})"}};
  });
  EXPECT_TRUE(m_->NewChat(base::Context::Background()));
  EXPECT_TRUE(m_->History(10, "").first.empty());
  // A cancelled caller gets its own error.
  gw().On("new_chat", [](const json&) -> Script { return {}; });
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread c([&] { got = m_->NewChat(ctx); });
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("new_chat").size() == 3; }));
  ctx.Cancel();
  c.join();
  EXPECT_FALSE(*got);
  // The cancellation comes back as the caller's own kind of error, without a gateway reason. A
  // client can thus tell that it gave up itself from a Companion that did not answer.
  EXPECT_EQ(got->error().As<Error>(), nullptr);
}

TEST_F(TurnTest, HistoryPagesAndOtherDevicesTurns) {
  Up();
  std::string frames;
  // None of these ids was sent from here, so all 205 turns count as other devices' turns. They
  // travel as lines of one message and are recorded in that order, from o0 to o204.
  for (int i = 0; i < 205; ++i) {
    frames += (i ? "\n" : "") + std::string(R"({"type":"complete","id":"o)") + std::to_string(i) +
              R"(","data":{"text":"r)" + std::to_string(i) + R"(","duration_ms":3000}})";
  }
  Push(frames);
  ASSERT_TRUE(rec_->WaitEvent("stream.complete", 205));
  // A limit of 0 means the default page of 50, taken from the newest end: the last entry is o204,
  // and `more` says that older ones exist.
  auto [all, more] = m_->History(0, "");
  EXPECT_EQ(all.size(), 50u);
  EXPECT_TRUE(more);
  EXPECT_EQ(all.back().turn_id, "o204");
  auto [full, more2] = m_->History(200, "");
  EXPECT_EQ(full.size(), 200u);
  EXPECT_EQ(full.front().turn_id, "o5");  // the 201st dropped the oldest
  EXPECT_FALSE(more2);
  // The page ends just before the named turn: for o10 and a limit of 3 it is o7, o8 and o9. `more`
  // is true since o5 and o6 are still kept; the full page above reported false because nothing
  // older than o5 remains.
  auto [page, more3] = m_->History(3, "o10");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].turn_id, "o7");
  EXPECT_EQ(page[2].turn_id, "o9");
  EXPECT_TRUE(more3);
  // An id that is not in the record does not give an empty page; the newest turns come back as if
  // no id had been named.
  auto [unknown, _] = m_->History(2, "zz");
  EXPECT_EQ(unknown.back().turn_id, "o204");
  auto rec = full.back().ToJson();
  EXPECT_EQ(rec["origin"], "elsewhere");
  // The start of a turn run elsewhere is not observed here, so it is worked out backwards from its
  // duration: 3000 ms before the finish.
  EXPECT_EQ(base::ParseRFC3339(rec["finished_at"].get<std::string>()).value() -
                base::ParseRFC3339(rec["started_at"].get<std::string>()).value(),
            std::chrono::seconds(3));
  // A second complete for a closed turn emits nothing and tells the hooks again.
  auto before = rec_->Events().size();
  // The end-of-turn callback had run 205 times, once for each turn; the repeat makes it 206.
  // Waiting for that call shows that the frame was handled, so the unchanged event count is a real
  // result.
  Push(R"({"type":"complete","id":"o204","data":{"text":"again"}})");
  ASSERT_TRUE(rec_->WaitFor([&] { return Ended().size() == 206; }));
  EXPECT_EQ(rec_->Events().size(), before);
}

TEST_F(TurnTest, SignedOutDropsQueuedTurnsSilently) {
  Make(TurnConfig());
  m_->SendWith("q", "typed", {}, "");
  m_->SignedOut();
  // Both clocks go past anything that could still fire, two seconds for the hold and more than 300
  // s for the queue expiry. Signing out must have taken the turn and its timer, since no event may
  // appear for it.
  mono_->Advance(2s);
  clk_->Advance(400s);
  EXPECT_TRUE(rec_->Events().empty());
  EXPECT_EQ(m_->GetSnapshot().queued, 0);
  EXPECT_EQ(State(), "unknown");
}

TEST_F(TurnTest, ATurnThatOutlivesSignOutStaysOutOfTheNewHistory) {
  Up();
  std::string id = Send("x");
  // Signing out does not stop the running turn. Its completion still reaches the client that waits
  // for it, but the history now belongs to a new sign-in and must not receive the old turn.
  m_->SignedOut();
  Push(R"({"type":"complete","id":")" + id + R"(","data":{"text":"done"}})");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_TRUE(m_->History(10, "").first.empty());
  EXPECT_EQ(m_->ActiveTurn(), "");
}

TEST_F(TurnTest, TheLinkEndingFailsTheActiveTurn) {
  Up();
  std::string id = Send("x");
  m_->Release(id);
  // The close ends the turn that was under way with a retryable error, and the end-of-turn
  // callback runs for it as for any other ending. It is not put back into the queue.
  gw().Latest()->Close(1011, "gone");
  ASSERT_TRUE(rec_->WaitEvent("stream.error"));
  EXPECT_EQ(rec_->Of("stream.error")[0]["problem"],
            json({{"reason", "droplet_away"}, {"message", "the link ended"}, {"retryable", true}}));
  EXPECT_EQ(Ended(), std::vector<std::string>{id});
}

// ---- dispatch -------------------------------------------------------------------------------------

TEST_F(TurnTest, DispatchOfTurnFrames) {
  Up();
  std::string id = Send("x");
  m_->Release(id);
  // Eight lines, six events. The chunk of the turn "other" is ignored, and the first progress line
  // has reasoning but no stage, so it is only collected. The thinking text is joined as it comes,
  // "hmm" and then "more". In the history the settled "search" line takes the place of its
  // executing one, which leaves two tools from three tool frames. The summary loses its outer
  // spaces, while the chunk " ok" keeps its leading one.
  Push(R"({"type":"stream","id":"other","data":{"chunk":"foreign"}})"
       "\n"
       R"({"type":"progress","id":"","data":{"reasoning":"hmm"}})"
       "\n"
       R"({"type":"tool","id":")" +
       id +
       R"(","data":{"name":"search","status":"executing"}})"
       "\n"
       R"({"type":"tool","id":")" +
       id +
       R"(","data":{"name":"search","status":"done","result":{"summary":" found 3 "}}})"
       "\n"
       R"({"type":"tool","id":")" +
       id +
       R"(","data":{"name":"fetch","status":"error","error":"boom"}})"
       "\n"
       R"({"type":"stream","id":")" +
       id +
       R"(","data":{"chunk":" ok"}})"
       "\n"
       R"({"type":"progress","id":")" +
       id +
       R"(","data":{"stage":"writing","reasoning":"more"}})"
       "\n"
       R"({"type":"complete","id":")" +
       id + R"(","data":{"text":"final"}})");
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_EQ(rec_->Names(), (std::vector<std::string>{"stream.tool", "stream.tool", "stream.tool",
                                                     "stream.chunk", "stream.progress", "stream.complete"}));
  auto tools = rec_->Of("stream.tool");
  EXPECT_EQ(tools[1],
            json({{"turn_id", id}, {"name", "search"}, {"status", "done"}, {"summary", "found 3"}}));
  EXPECT_EQ(tools[2]["error"], "boom");
  auto h = m_->History(1, "").first[0];
  ASSERT_EQ(h.tools.size(), 2u);
  EXPECT_EQ(h.tools[0].status, "done");
  EXPECT_EQ(h.tools[1].name, "fetch");
  EXPECT_EQ(h.thinking, "hmmmore");
  EXPECT_EQ(rec_->Of("stream.complete")[0]["thinking"], "hmmmore");
  EXPECT_EQ(rec_->Of("stream.chunk")[0]["text"], " ok");
}

TEST_F(TurnTest, StreamAppendsFoldIntoOneEventPer250ms) {
  Up();
  std::string frames;
  // Ten appends, one second apart in their own timestamps. The first is emitted at once with a
  // count of 1; the other nine wait for the window to close and go out as one event with the
  // newest timestamp.
  for (int i = 0; i < 10; ++i) {
    frames += (i ? "\n" : "") +
              std::string(R"({"type":"stream_event_added","data":{"timestamp":"2026-01-01T00:00:0)") +
              std::to_string(i) + R"(.5Z"}})";
  }
  // An append whose data is no object is left out of the count: the two events add up to 10, not
  // 11.
  frames +=
      "\n"
      R"({"type":"stream_event_added","data":"x"})";
  Push(frames);
  ASSERT_TRUE(rec_->WaitEvent("stream.appended"));
  ASSERT_TRUE(clk_->WaitForPending(1));
  // The window is 250 ms, so 100 ms must bring nothing and the further 150 ms must close it.
  clk_->Advance(100ms);
  EXPECT_EQ(rec_->Of("stream.appended").size(), 1u);
  clk_->Advance(150ms);
  auto ev = rec_->Of("stream.appended");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], json({{"newest_at", "2026-01-01T00:00:00.5Z"}, {"count", 1}}));
  EXPECT_EQ(ev[1], json({{"newest_at", "2026-01-01T00:00:09.5Z"}, {"count", 9}}));
}

TEST_F(TurnTest, CommsFrames) {
  Up();
  // Eight frames go in and six reach the sink. The status without "enabled" and the empty QR code
  // are dropped. Of a phone number only the last two digits are kept, counted without the spaces:
  // "+91 98 7 6" gives "76", and a lone "5" gives nothing. A negative expiry counts as none, and a
  // mail change is passed on even when its data cannot be read.
  Push(R"({"type":"wa_paired","data":{"phone":"+91 98 7 6"}})"
       "\n"
       R"({"type":"wa_paired","data":{"phone":"5"}})"
       "\n"
       R"({"type":"wa_status","data":{"paired":true}})"
       "\n"
       R"({"type":"wa_status","data":{"enabled":true,"paired":true,"phone":"x","line":"connected"}})"
       "\n"
       R"({"type":"wa_qr","data":{"qr_code":""}})"
       "\n"
       R"({"type":"wa_pair_code","data":{"code":"AB-12","expires_in_s":-3}})"
       "\n"
       R"({"type":"mail_changed","data":"junk"})"
       "\n"
       R"({"type":"connector_status","data":{"connector":"gmail","status":"ok"}})");
  ASSERT_TRUE(rec_->WaitFor([&] { return comms_->Frames().size() >= 6; }));
  auto f = comms_->Frames();
  EXPECT_EQ(f[0].kind, "wa_paired");
  EXPECT_EQ(f[0].last_digits, "76");
  EXPECT_EQ(f[1].last_digits, "");
  EXPECT_EQ(f[2].kind, "wa_status");
  EXPECT_TRUE(f[2].enabled && f[2].paired && f[2].has_phone);
  EXPECT_EQ(f[3].kind, "wa_pair_code");
  EXPECT_EQ(f[3].code, "AB-12");
  EXPECT_FALSE(f[3].has_expiry);
  EXPECT_EQ(f[4].kind, "mail_changed");
  EXPECT_EQ(f[5].connector, "gmail");
}

// ---- laptop tool calls ----------------------------------------------------------------------------

TEST_F(TurnTest, ToolCallsAndTheirAnswers) {
  Up();
  // Of these three calls only the first reaches the sink: the second names a tool outside the
  // laptop's set and the third has unreadable data. A call that was dropped is not remembered
  // either, which is why answering "c2" fails below.
  Push(
      R"({"type":"client_tool_call","id":"turn-9","data":{"call_id":"c1","tool_name":"laptop_files_search","args":{"q":1},"device_id":"dev-1","tainted":true}})"
      "\n"
      R"({"type":"client_tool_call","id":"t","data":{"call_id":"c2","tool_name":"workbench_peek"}})"
      "\n"
      R"({"type":"client_tool_call","id":"t","data":"unreadable"})");
  ASSERT_TRUE(rec_->WaitFor([&] { return tools_->Calls().size() == 1; }));
  // The turn id comes from the frame and need not be a turn of this node. The arguments are handed
  // on as text, and the taint mark must survive, because the sink has only this record to go by.
  auto c = tools_->Calls()[0];
  EXPECT_EQ(c.turn_id, "turn-9");
  EXPECT_EQ(c.target_device, "dev-1");
  EXPECT_EQ(c.args, R"({"q":1})");
  EXPECT_TRUE(c.tainted);
  // Data needs the encrypted link; a refusal does not.
  EXPECT_EQ(m_->SendToolResult("c1", "ok", "", json::object()).error().Text(),
            "gateway: the encrypted link is not up");
  // The answer refused just before did not use up the call: "c1" can still be denied over the same
  // plain link, because a refusal carries no data.
  EXPECT_TRUE(m_->SendToolResult("c1", "denied", "", std::nullopt));
  EXPECT_EQ(m_->SendToolResult("c2", "denied", "", std::nullopt).error().Text(),
            "gateway: that call is not this node's");
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("config").size() == 1; }));
  EXPECT_EQ(gw().FramesOf("config")[0]["data"], json({{"call_id", "c1"},
                                                      {"config_type", "client_tool_result"},
                                                      {"error", "denied"},
                                                      {"result", {{"status", "denied"}}},
                                                      {"success", false}}));
  // The 1,025th call forgets the first.
  std::string many;
  // Sends k0 to k1024, which is 1025 calls where 1024 are remembered. "k0" therefore falls out and
  // "k1" is the oldest that can still be answered. The sink has then seen 1026, counting the first
  // call of the test.
  for (int i = 0; i < 1025; ++i) {
    many += (i ? "\n" : "") + std::string(R"({"type":"client_tool_call","id":"t","data":{"call_id":"k)") +
            std::to_string(i) + R"(","tool_name":"laptop_x"}})";
  }
  Push(many);
  ASSERT_TRUE(rec_->WaitFor([&] { return tools_->Calls().size() == 1026; }));
  EXPECT_EQ(m_->SendToolResult("k0", "denied", "", std::nullopt).error().Text(),
            "gateway: that call is not this node's");
  EXPECT_TRUE(m_->SendToolResult("k1", "denied", "", std::nullopt));
}

TEST_F(TurnTest, ToolCallsOnTheCloudLinkAreDropped) {
  // The resolution now says that the link goes through the cloud and not straight to the droplet.
  // On such a link tool calls are neither delivered nor remembered.
  Answer(Resolution{"connecting", cloud_->Url("companion", true), true});
  Up(true);
  Push(R"({"type":"client_tool_call","id":"t","data":{"call_id":"c1","tool_name":"laptop_files_search"}})"
       "\n"
       R"({"type":"stream_event_added","data":{}})");
  // The append was pushed behind the tool call in the same message, so its event shows that the
  // call has already been handled. That makes the empty list of calls conclusive.
  ASSERT_TRUE(rec_->WaitEvent("stream.appended"));
  EXPECT_TRUE(tools_->Calls().empty());
  EXPECT_EQ(m_->SendToolResult("c1", "denied", "", std::nullopt).error().Text(),
            "gateway: that call is not this node's");
}

TEST_F(TurnTest, ToolResultWithDataOverWss) {
  Up(true);
  Push(R"({"type":"client_tool_call","id":"t","data":{"call_id":"c1","tool_name":"laptop_files_search"}})");
  ASSERT_TRUE(rec_->WaitFor([&] { return tools_->Calls().size() == 1; }));
  // The same "ok" answer with data that a plain link refuses goes out here, because this session
  // is encrypted. A success carries its data inside the result and has no "error" member.
  ASSERT_TRUE(m_->SendToolResult("c1", "ok", "", json{{"files", 2}}));
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("config").size() == 1; }));
  auto d = gw().FramesOf("config")[0]["data"];
  EXPECT_EQ(d["success"], true);
  EXPECT_FALSE(d.contains("error"));
  EXPECT_EQ(d["result"]["data"]["files"], 2);
}

TEST(SendCard, Table) {
  auto c = ParseSendCard(R"({"reads":["the thread", ")" + std::string(41, 'r') +
                             R"(", "see https://x", "ok1", "ok2", "ok3"],
    "suggestions":[{"id":"s.1","emoji":"x","label":"Shorter","instruction":"make it short"},
                   {"id":"s2","emoji":"y","label":"Run JAVASCRIPT:x","instruction":"i"},
                   {"id":"bad id","emoji":"y","label":"L","instruction":"i"}],
    "from_accounts":[{"id":"a1","address":"me@x.example","label":"Me","provider":"gmail","reason":""}],
    "from_account_id":"a1",
    "to_alternatives":[{"address":"bob@x.example","label":"Bob"}]})",
                         true);
  // Three of the six reads survive. The 41-character line is too long, the one with a link is
  // dropped, and "ok3" comes after the limit of three. Entries that fail are left out before
  // counting, so they do not use up a place.
  EXPECT_EQ(c.reads, (std::vector<std::string>{"the thread", "ok1", "ok2"}));
  // One suggestion remains: the script scheme in the second label is found whatever its case, and
  // the third id contains a space. The rest of the card is still used.
  ASSERT_EQ(c.suggestions.size(), 1u);
  EXPECT_EQ(c.suggestions[0].id, "s.1");
  ASSERT_EQ(c.from_accounts.size(), 1u);
  EXPECT_EQ(c.from_account_id, "a1");
  // An empty reason is read as no reason, so a client does not get a blank line to show.
  EXPECT_FALSE(c.from_accounts[0].reason);
  EXPECT_TRUE(c.to_alternatives.empty());  // a single alternative is no choice
  // The chosen account failed its checks: no accounts at all.
  c = ParseSendCard(
      R"({"from_accounts":[{"id":"a1","address":"m"},{"id":"a2","address":"me@x"}],"from_account_id":"a1",
    "to_alternatives":[{"address":"b@x"},{"address":"c@x","reason":"cc'd"}]})",
      true);
  // The second account would have passed, but the chosen one, "a1", has no proper address. Keeping
  // the list would leave the card with a choice that is not in it, so accounts and choice go
  // together. The alternatives are judged separately and stay.
  EXPECT_TRUE(c.from_accounts.empty());
  EXPECT_EQ(c.from_account_id, "");
  ASSERT_EQ(c.to_alternatives.size(), 2u);
  EXPECT_EQ(c.to_alternatives[1].reason, "cc'd");
  // Without the mail flag only reads and suggestions are read; each key stands alone.
  c = ParseSendCard(R"({"reads":7,"suggestions":[{"id":"s","emoji":"e","label":"l","instruction":"i"}],
    "to_alternatives":[{"address":"b@x"},{"address":"c@x"}]})",
                    false);
  // "reads" is a number here and is skipped without harm to the suggestions. The alternatives are
  // well formed and still ignored, because the mail flag is off.
  EXPECT_TRUE(c.reads.empty());
  EXPECT_EQ(c.suggestions.size(), 1u);
  EXPECT_TRUE(c.to_alternatives.empty());
  EXPECT_TRUE(ParseSendCard("not json", true).reads.empty());
}

// ---- drafts ---------------------------------------------------------------------------------------

TEST(Draft, Reader) {
  Time at = Time{} + 1000s;
  auto wa = ParseDraft("wa_draft", R"({"draft_id":"d1","contact_name":"Bo","verified_name":"","message":"hi",
    "display_identity":"+1 555","contact_jid":"1555@s","status":"pending","title_truncated":true,
    "is_group":true,"group_name":"  Team  ","group_size":12.5,
    "reads":["the chat"],"to_alternatives":[{"address":"b@x"},{"address":"c@x"}]})",
                       at);
  ASSERT_TRUE(wa);
  EXPECT_EQ(wa->channel, "whatsapp");
  EXPECT_EQ(wa->name, "Bo");  // the verified name is empty: the contact name
  EXPECT_EQ(wa->identity, "+1 555");
  EXPECT_EQ(wa->body, "hi");
  EXPECT_EQ(wa->contact_jid, "1555@s");
  EXPECT_EQ(wa->status, "pending");
  EXPECT_TRUE(wa->title_truncated);
  EXPECT_EQ(wa->received_at, at);
  ASSERT_TRUE(wa->group);
  // The name loses its outer spaces, and a size of 12.5 is left out instead of rounded; the group
  // itself remains.
  EXPECT_EQ(wa->group->name, "Team");
  EXPECT_FALSE(wa->group->size);  // not a whole number
  EXPECT_EQ(wa->card.reads, std::vector<std::string>{"the chat"});
  EXPECT_TRUE(wa->card.to_alternatives.empty());  // read for mail only
  EXPECT_TRUE(wa->turn_id.empty());

  auto mail = ParseDraft("email_draft", R"({"draft_id":"d2","recipient_name":"Ann","to_email":"ann@x",
    "subject":"Re: plan","body":"Fine.","cc":"a@x; b@x,,","bcc":["c@x",4,"d@x, e@x"],"from_account":"acc1",
    "is_reply":true,"email_id":"m-9","message":"ignored","contact_jid":"ignored",
    "to_alternatives":[{"address":"ann@x"},{"address":"ann@y","reason":"work"}]})",
                         at);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->channel, "email");
  EXPECT_EQ(mail->name, "Ann");
  EXPECT_EQ(mail->identity, "ann@x");
  EXPECT_EQ(mail->to_email, "ann@x");
  EXPECT_EQ(mail->subject, "Re: plan");
  EXPECT_EQ(mail->body, "Fine.");
  // A list of addresses may come as one string, split at commas and semicolons with empty pieces
  // dropped, or as an array. In the array the number 4 is skipped, and "d@x, e@x" is split again,
  // which gives three addresses.
  EXPECT_EQ(mail->cc, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(mail->bcc, (std::vector<std::string>{"c@x", "d@x", "e@x"}));
  EXPECT_EQ(mail->from_account, "acc1");
  EXPECT_TRUE(mail->is_reply);
  EXPECT_EQ(mail->email_id, "m-9");
  // A mail draft reads only the members of its own kind: the "message" and "contact_jid" in the
  // data must not slip into the body or the contact.
  EXPECT_TRUE(mail->contact_jid.empty());
  EXPECT_FALSE(mail->group);
  EXPECT_EQ(mail->card.to_alternatives.size(), 2u);

  auto thought = ParseDraft(
      "thought_draft",
      R"({"draft_id":"d3","client_send":true,"recipient_id":" 0042 ","recipient_name":"Cy","message":"m"})",
      at);
  ASSERT_TRUE(thought);
  EXPECT_EQ(thought->channel, "thought");
  // The recipient id is brought to one form, without spaces and leading zeros, so " 0042 " becomes
  // "42" and equal recipients compare equal.
  EXPECT_EQ(thought->recipient_id, "42");
  EXPECT_EQ(thought->name, "Cy");
  EXPECT_EQ(thought->body, "m");

  // Each row breaks one rule that makes a whole draft unusable: a missing, empty or non-string id,
  // a member of the wrong type, data that is no object, or a thought without `client_send` or with
  // an id that is no positive number. This is stricter than a card, where a bad member is merely
  // left out.
  struct Refused {
    const char* type;
    const char* data;
  } refused[] = {
      {"wa_draft", R"({"message":"no id"})"},
      {"wa_draft", R"({"draft_id":""})"},
      {"wa_draft", R"({"draft_id":7})"},
      {"email_draft", R"({"draft_id":"d","is_reply":"yes"})"},
      {"email_draft", R"({"draft_id":"d","subject":["x"]})"},
      {"email_draft", "not json"},
      {"email_draft", "[]"},
      {"thought_draft", R"({"draft_id":"d","recipient_id":42})"},  // the node may not send it
      {"thought_draft", R"({"draft_id":"d","client_send":true,"recipient_id":"4a"})"},
      {"thought_draft", R"({"draft_id":"d","client_send":true,"recipient_id":0})"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ParseDraft(c.type, c.data, at)) << c.type << " " << c.data;
}

// Collects the drafts that pass the reader and the check for repeats. A draft is kept as handed
// over, with its turn and its `mine` mark already filled in.
class FakeDrafts : public DraftSink {
 public:
  void NewDraft(const RawDraft& d) override {
    std::lock_guard l(mu);
    drafts.push_back(d);
  }
  void Result(const std::string& type, const std::string& id, const std::string&) override {
    std::lock_guard l(mu);
    results.push_back(type + " " + id);
  }
  std::vector<RawDraft> Drafts() {
    std::lock_guard l(mu);
    return drafts;
  }
  std::mutex mu;
  std::vector<RawDraft> drafts;
  std::vector<std::string> results;
};

TEST_F(TurnTest, DraftsReachTheSinkOnceTiedToTheirTurn) {
  auto drafts = std::make_shared<FakeDrafts>();
  endpoint_ = cloud_->Url("companion", false);
  Config cfg = TurnConfig();
  cfg.drafts = drafts;
  Make(std::move(cfg));
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  std::string id = Send("write to Ann");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitFor([&] { return !gw().FramesOf("message").empty(); }));
  // No tool has run yet: a mail draft belongs to the active turn.
  Push(R"({"type":"email_draft","data":{"draft_id":"e1","to_email":"ann@x","body":"b"}})");
  ASSERT_TRUE(rec_->WaitFor([&] { return drafts->Drafts().size() == 1; }));
  EXPECT_EQ(drafts->Drafts()[0].turn_id, id);
  EXPECT_TRUE(drafts->Drafts()[0].mine);
  // The first draft also moves the running turn to "awaiting_approval". The state is polled, since
  // the draft can reach the sink a moment before the snapshot shows it.
  ASSERT_TRUE(rec_->WaitFor([&] {
    auto t = m_->GetSnapshot().turn;
    return t && t->state == "awaiting_approval";
  }));
  // A tool of another device's turn, then a messaging draft: it goes with that turn, not ours. The
  // repeated draft, the unreadable one and the refused thought draft never reach the sink.
  Push(R"({"type":"tool","id":"t-other","data":{"name":"draft_message","status":"executing"}})"
       "\n"
       R"({"type":"wa_draft","data":{"draft_id":"w1","contact_name":"Bo","message":"hey"}})"
       "\n"
       R"({"type":"wa_draft","data":{"draft_id":"w1","contact_name":"Bo","message":"hey again"}})"
       "\n"
       R"({"type":"wa_draft","data":{"draft_id":17}})"
       "\n"
       R"({"type":"thought_draft","data":{"draft_id":"t1","recipient_id":"5"}})"
       "\n"
       R"({"type":"email_draft","data":{"draft_id":"e1","body":"repeat"}})"
       "\n"
       R"({"type":"thought_draft","data":{"draft_id":"t2","client_send":true,"recipient_id":"5"}})");
  // The three are "e1", "w1" and "t2". The frames are handled in order, so once "t2", pushed last,
  // has arrived, all those before it have had their chance.
  ASSERT_TRUE(rec_->WaitFor([&] { return drafts->Drafts().size() == 3; }));
  auto got = drafts->Drafts();
  EXPECT_EQ(got[1].draft_id, "w1");
  EXPECT_EQ(got[1].body, "hey");
  EXPECT_EQ(got[1].turn_id, "t-other");
  EXPECT_FALSE(got[1].mine);
  EXPECT_EQ(got[2].draft_id, "t2");
  EXPECT_EQ(got[2].channel, "thought");
  // Two frames were dropped as unusable: the draft whose id is the number 17, and the thought
  // without `client_send`. The repeats of "w1" and "e1" are skipped without this log line and do
  // not count here.
  int dropped = 0;
  for (const auto& e : log_->Entries()) dropped += e.msg.find("draft dropped") != std::string::npos;
  EXPECT_EQ(dropped, 2);
}

// ---- scripts that wait ----------------------------------------------------------------------------

TEST_F(TurnTest, AHeldScriptGoesOnWhenTheTestSaysSo) {
  // The hold stops the script until `Continue` is called. The test can so look at a turn halfway
  // through its reply, without relying on timing.
  gw().Play({{R"({"type":"stream","id":"{id}","data":{"chunk":"a"}})"},
             {CompanionGateway::kHold},
             {R"({"type":"complete","id":"{id}","data":{"text":"a"}})"}});
  Up();
  std::string id = Send("x");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitEvent("stream.chunk"));
  EXPECT_TRUE(rec_->Of("stream.complete").empty());
  EXPECT_EQ(m_->ActiveTurn(), id);
  // `Continue` returns how many held scripts it let go on: one here, and none at the end of the
  // test, when nothing is held any more.
  EXPECT_EQ(gw().Continue(), 1);
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_EQ(rec_->Of("stream.complete")[0]["turn_id"], id);
  EXPECT_EQ(gw().Continue(), 0);
}

// ---- the control routes ---------------------------------------------------------------------------

// The gateway driven from outside, as a black-box test drives the testcloud program.
class ControlTest : public TurnTest {
 protected:
  // gtest runs the constructor before `SetUp`, so the flag is in place for whatever `SetUp` makes
  // from this config.
  ControlTest() { cloud_config_.control_api = true; }
  // Posts a JSON body and returns the parsed answer. A request that fails gives null after
  // recording the failure, and an answer that is not JSON gives the library's discarded value
  // instead of throwing; a test that reads members should expect either only after a failure was
  // reported.
  Json Post(const std::string& path, const Json& body) {
    egress::Request req;
    req.method = "POST";
    req.url = cloud_->Url("control") + path;
    req.body = body.dump();
    auto r = egress::Client(10s)->Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return Json::parse(r->body, nullptr, false);
  }
};

TEST_F(ControlTest, RoutesGreetLateSendAndClose) {
  Post("/companion/greet", {{"data", {{"lane_rates", {{"pro", 3}}}, {"node_features", {"f1"}}}},
                            {"after", {R"({"type":"x_after"})"}},
                            {"late", true}});
  Make();
  m_->Open();
  ASSERT_TRUE(WaitAwaitingGreeting());  // the greeting is held
  Post("/companion/greet-now", Json::object());
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(m_->GetSnapshot().droplet.lane_rates->at("pro"), 3);
  // The unknown frame sent after the greeting is logged and ignored. The next step sends one more
  // such frame, and the count of two shows that it came through the same session.
  ASSERT_TRUE(rec_->WaitFor([&] { return log_->Contains("frame ignored"); }));
  Post("/companion/send", {{"text", R"({"type":"x_sent"})"}});
  ASSERT_TRUE(rec_->WaitFor([&] {
    int n = 0;
    for (const auto& e : log_->Entries()) n += e.msg.find("frame ignored") != std::string::npos;
    return n == 2;
  }));
  auto report = Post("/companion/report", Json::object());
  EXPECT_EQ(report["sessions"].size(), 1u);
  EXPECT_TRUE(report["violations"].empty());
  // A close from the gateway: the link goes away.
  Post("/companion/close", {{"code", 4000}, {"reason", "bye"}});
  ASSERT_TRUE(WaitState("away"));
  ASSERT_TRUE(gw().WaitEnded(1));
  // Upgrades and frames show in the request log, the token masked.
  auto log = cloud_->Requests("companion", "/ws");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].ToJson().dump().find(auth_->Token()), std::string::npos);
}

TEST_F(ControlTest, RefusalsAndScriptsThroughTheRoutes) {
  // The first dial is refused once with status 500, so the link goes away and waits on its
  // back-off timer. One second on `clk_` brings the second dial, which is why `Dials` must be 2.
  Post("/companion/refuse", {{"status", 500}, {"body", "down"}, {"times", 1}});
  // In this route an array is a step of several frames, a plain string a step of one, and "{hold}"
  // stops the script until the continue route is called. The first two events therefore arrive,
  // and the completion does not.
  Post("/companion/play", {{"script",
                            {Json::array({R"({"type":"stream","id":"{id}","data":{"chunk":"a"}})",
                                          R"({"type":"progress","id":"{id}","data":{"stage":"writing"}})"}),
                             "{hold}", R"({"type":"complete","id":"{id}","data":{"text":"done"}})"}}});
  Post("/companion/on", {{"type", "new_chat"}, {"script", {R"({"type":"new_chat_ack","id":"{id}"})"}}});
  Make(TurnConfig());
  m_->Open();
  ASSERT_TRUE(WaitState("away"));
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(Dials(), 2u);
  std::string id = Send("x");
  m_->Release(id);
  ASSERT_TRUE(rec_->WaitEvent("stream.progress"));
  EXPECT_EQ(rec_->Names(), (std::vector<std::string>{"stream.chunk", "stream.progress"}));
  EXPECT_EQ(Post("/companion/continue", Json::object())["continued"], 1);
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_EQ(rec_->Of("stream.complete")[0]["text"], "done");
  EXPECT_TRUE(m_->NewChat(base::Context::Background()));
  // Sent by hand instead of through `Post`, which expects status 200. The body has a script but no
  // frame type to attach it to, and that must be answered with 400.
  egress::Request req{"POST", cloud_->Url("control") + "/companion/on", {}, R"({"script":[]})"};
  auto bad = egress::Client(10s)->Do(base::Context::Background(), req);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// ---- question cards -------------------------------------------------------------------------------

TEST_F(TurnTest, QuestionCardsAnsweredAndRefused) {
  Up();
  std::string id = Send("x");
  m_->Release(id);
  std::string card =
      R"({"type":"quick_answer_card","data":{"card_id":"q1","prompt":"Which?","type":"choice","status":"pending","options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}]}})";
  // The card frame has no turn id. The executing tool line before it marks the turn that asks the
  // question, and the card is tied to that turn; the other way round there would be no mark to go
  // by.
  Push(R"({"type":"tool","id":")" + id +
       R"(","data":{"name":"quick_answer_card","status":"executing"}})"
       "\n" +
       card + "\n" + card);
  ASSERT_TRUE(rec_->WaitEvent("stream.card"));
  auto ev = rec_->Of("stream.card");
  ASSERT_EQ(ev.size(), 1u);  // a second pending frame changes nothing
  EXPECT_EQ(ev[0]["card"]["answerable"], true);
  EXPECT_EQ(ev[0]["card"]["ends_at"], "2026-01-01T00:00:15Z");
  // The card reaches the clients with its keys in the question card's order.
  const std::string options = R"("options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}])";
  EXPECT_EQ(rec_->TextsOf("stream.card")[0],
            R"({"card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" + options +
                R"(,"status":"pending","ends_at":"2026-01-01T00:00:15Z","answerable":true},"turn_id":")" +
                id + R"("})");
  // These three answers are refused before anything is sent, and they do not use up the card: the
  // next valid answer still goes out. The config count of 1 further down depends on that.
  EXPECT_EQ(Reason(m_->AnswerCard(id, "nope", "a", {}, "", false).error()),
            "not_found: no such question card of that turn");
  EXPECT_EQ(m_->AnswerCard(id, "q1", "zz", {}, "", false).error().Text(),
            "invalid params: that choice is not an option of the card");
  EXPECT_EQ(m_->AnswerCard(id, "q1", "", {}, "free", false).error().Text(),
            "invalid params: the card takes no free text");
  // An error reply puts the card back, an acknowledgement keeps the answer on its way.
  gw().On("config:answer_quick_card", [](const json& f) -> Script {
    return {{R"({"type":"config_error","id":")" + f["id"].get<std::string>() + R"("})"}};
  });
  ASSERT_TRUE(m_->AnswerCard(id, "q1", "a", {}, "", false));
  // The frame must have been seen before the handler is replaced. Otherwise the first answer could
  // meet the acknowledging handler, and the way back after an error would not be tested.
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("config").size() == 1; }));
  gw().On("config:answer_quick_card", [](const json& f) -> Script {
    return {{R"({"type":"config_ack","id":")" + f["id"].get<std::string>() + R"("})"}};
  });
  // Until the error reply is handled the card counts as being answered and refuses, so the answer
  // is tried again and again. The first success ends the polling, which is why exactly one more
  // config frame follows.
  ASSERT_TRUE(rec_->WaitFor([&] { return static_cast<bool>(m_->AnswerCard(id, "q1", "b", {}, "", false)); }));
  ASSERT_TRUE(rec_->WaitFor([&] { return gw().FramesOf("config").size() == 2; }));
  EXPECT_EQ(gw().FramesOf("config")[1]["data"]["choice"], "b");
  EXPECT_EQ(gw().FramesOf("config")[1]["data"]["label"], "Beta");
  // The acknowledgement does not settle the card. It keeps the answer "b" on its way, and a second
  // answer is refused until the tool's result arrives.
  ASSERT_TRUE(rec_->WaitFor([&] {
    return Reason(m_->AnswerCard(id, "q1", "a", {}, "", false).error()) ==
           "invalid_state: an answer is already on its way";
  }));
  // The tool frame settles the card.
  Push(
      R"({"type":"tool","id":")" + id +
      R"(","data":{"name":"quick_answer_card","status":"done","result":{"card_id":"q1","status":"ANSWERED","choice":"b","label":"Beta"}}})");
  ASSERT_TRUE(rec_->WaitEvent("stream.card", 2));
  auto settled = rec_->Of("stream.card")[1]["card"];
  // The status is brought to lower case ("ANSWERED" in the frame), the single choice becomes a
  // list, and the end time goes because nothing is left to wait for.
  EXPECT_EQ(settled["status"], "answered");
  EXPECT_EQ(settled["chosen"], json({"b"}));
  EXPECT_FALSE(settled.contains("ends_at"));
  EXPECT_EQ(rec_->TextsOf("stream.card")[1],
            R"({"card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" + options +
                R"(,"status":"answered","chosen":["b"],"label":"Beta"},"turn_id":")" + id + R"("})");
  EXPECT_EQ(Reason(m_->AnswerCard(id, "q1", "a", {}, "", false).error()),
            "invalid_state: the card is settled");
  // A question card exists under this id but holds no addresses, so opening it is refused like an
  // unknown card.
  EXPECT_EQ(Reason(m_->OpenCard(base::Context::Background(), id, "q1", 0).error()),
            "not_found: nothing to open there");
}

TEST_F(TurnTest, QuestionCardOfAnotherDevicesTurnIsNotAnswerable) {
  Up();
  std::string id = Send("x");
  m_->Release(id);
  Push(
      R"({"type":"tool","id":"elsewhere-1","data":{"name":"quick_answer_card","status":"executing"}})"
      "\n"
      R"({"type":"quick_answer_card","data":{"card_id":"q2","prompt":"P","type":"confirm","status":"pending","options":[{"id":"y","label":"Yes"},{"id":"n","label":"No"}]}})");
  ASSERT_TRUE(rec_->WaitEvent("stream.card"));
  // The mark names a turn that this node does not run. The card is still shown to the clients, but
  // as not answerable, and `AnswerCard` refuses by the same rule, so a client that ignores the
  // flag gets no further.
  EXPECT_EQ(rec_->Of("stream.card")[0]["card"]["answerable"], false);
  EXPECT_EQ(Reason(m_->AnswerCard("elsewhere-1", "q2", "y", {}, "", false).error()),
            "invalid_state: this laptop is not running that turn");
}

// ---- context key ----------------------------------------------------------------------------------

using MemBackend = testkeys::MemoryBackend;

json Fixture() {
  std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/testing/cloud/testdata/context_fixture.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Builds a keyring record from the hex fields of the fixture. Without the context key the record
// is otherwise complete, which gives the "missing" state, as opposed to "locked".
keys::Record FixtureRecord(const json& fx, bool with_context) {
  auto bytes = [&](const char* k) {
    return keys::SecureBytes::From(*base::HexDecode(fx[k].get<std::string>()));
  };
  keys::Record r;
  r.private_key = bytes("private_key");
  r.public_key = bytes("public_key");
  if (with_context) r.context_key = bytes("context_key");
  r.health_key = bytes("health_key");
  r.created = "2026-01-01T00:00:00Z";
  return r;
}

// A capturing logger that holds the task writing the first line containing `needle` until let go
// (at most 10 s of real time), so that a test can act while that task stands at that line.
class GateLogger : public logring::CaptureLogger {
 public:
  explicit GateLogger(std::string needle) : needle_(std::move(needle)) {}
  void LogKV(std::string_view level, std::string_view module, std::string_view msg,
             std::span<const std::string> kv) override {
    // The line is captured before the gate is looked at, so it is already among the entries while
    // its writer is held.
    CaptureLogger::LogKV(level, module, msg, kv);
    if (msg.find(needle_) == std::string_view::npos) return;
    std::unique_lock l(gmu_);
    // Only the first matching line is held; later ones pass, even while the gate is closed.
    // Without this, a second run that logs the same line would be stopped as well.
    if (std::exchange(used_, true)) return;
    held_ = true;
    gcv_.notify_all();
    // Waiting gives up `gmu_`, which lets `WaitHeld` and `Open` take it. `open_` stays true once
    // set, so an `Open` that comes before the wait is not lost.
    gcv_.wait_for(l, 10s, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock l(gmu_);
    return gcv_.wait_for(l, 10s, [&] { return held_; });
  }
  void Open() {
    std::lock_guard l(gmu_);
    open_ = true;
    gcv_.notify_all();
  }

 private:
  std::string needle_;
  std::mutex gmu_;
  std::condition_variable gcv_;
  bool used_ = false, held_ = false, open_ = false;
};

// Adds a key holder in memory and records the wipes the link asks for. `blob_` and `wipes_` are
// shared with callbacks of the link and are read there under `mu_`; a test sets the blob before it
// brings the link up.
class ContextTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    fx_ = Fixture();
    keys::MemoryHolderOptions o;
    o.probe_wait = std::chrono::milliseconds(0);
    holder_ = std::make_shared<keys::MemoryHolder>(std::make_shared<MemBackend>(), o);
  }
  void Install(bool with_context = true) {
    ASSERT_TRUE(holder_->Install(7, FixtureRecord(fx_, with_context)));
  }
  // The keys are given to the manager before `Open`, so the first session already finds them.
  // `tls` chooses between the plain and the encrypted endpoint, and that decides whether the
  // context key may be sent at all.
  void UpWithKeys(bool tls) {
    endpoint_ = cloud_->Url("companion", tls);
    Config cfg = TurnConfig();
    cfg.context_blob = [this](const base::Context&, const Creds&) -> base::Result<std::string> {
      std::lock_guard l(mu_);
      return blob_;
    };
    cfg.on_wipe = [this](const std::string& why) {
      std::lock_guard l(mu_);
      wipes_.push_back(why);
      cv_.notify_all();
    };
    Make(std::move(cfg));
    m_->SetKeys(holder_);
    m_->Open();
    ASSERT_TRUE(WaitState("connected"));
  }
  // Filters by `config_type`, because preferences, tool results, card answers and key frames all
  // travel as "config" frames.
  std::vector<json> Configs(const std::string& type) {
    std::vector<json> out;
    for (const auto& f : gw().FramesOf("config")) {
      if (f["data"]["config_type"] == type) out.push_back(f);
    }
    return out;
  }
  bool WaitCtx(const std::string& word) {
    return rec_->WaitFor([&] { return m_->ContextState() == word; });
  }

  json fx_;
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::string blob_;
  std::vector<std::string> wipes_;
};

TEST_F(ContextTest, OverWsTheKeyIsHeldBack) {
  Install();
  UpWithKeys(false);
  ASSERT_TRUE(WaitCtx("needs_wss"));
  EXPECT_TRUE(Configs("context_key").empty());
  // Looks through the recorded frames for the key's text itself, and not just for the frame type,
  // so the key may not travel inside any other frame either.
  for (const auto& e : cloud_->Requests("companion", "/ws", "FRAME"))
    EXPECT_EQ(e.body.find(fx_["context_key_b64"].get<std::string>()), std::string::npos);
  EXPECT_EQ(
      m_->SendStreamEventID("sp-1", {{"source", "s"}, {"type", "t"}, {"dedupe_key", "d1"}}).error().Text(),
      "gateway: frame not on the outbound allowlist: this needs the encrypted link");
  EXPECT_TRUE(m_->SendStreamEventID("sp-1", {{"source", "s"}, {"type", "t"}, {"dedupe_key", "d1"}})
                  .error()
                  .Is(kErrNotAllowed));
}

TEST_F(ContextTest, OverWssTheKeyThenTheContextGoOutOnce) {
  Install();
  blob_ = fx_["blob"];
  UpWithKeys(true);
  ASSERT_TRUE(WaitCtx("synced"));
  // "synced" is this side's word once the frame is written; the gateway may read it a moment later.
  for (int i = 0; i < 5000 && Configs("context_sync").empty(); ++i) std::this_thread::sleep_for(1ms);
  // Works on the raw text so that the member order can be compared as well. The search finds every
  // frame that mentions the context key, and there must be one.
  auto raw = [&] {
    std::vector<std::string> out;
    for (const auto& f : gw().Frames()) {
      if (f.text.find("context_key") != std::string::npos) out.push_back(f.text);
    }
    return out;
  }();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], R"({"type":"config","id":"ctx-key","data":{"config_type":"context_key","key":")" +
                        fx_["context_key_b64"].get<std::string>() + "\"}}");
  auto sync = Configs("context_sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["id"], "ctx-sync");
  // What goes out is the fixture's "context", not the "blob" that the server callback gave: the
  // link has opened it with the key in between.
  EXPECT_EQ(sync[0]["data"]["blob"], fx_["context"]);
  // A second run for the same generation sends nothing.
  m_->KeysChanged();
  // A stream event is refused on a plain link but passes here. Its arrival also serves as a marker
  // that the session went on working after the repeated `KeysChanged`, before the key frames are
  // counted again.
  EXPECT_TRUE(m_->SendStreamEventID("sp-2", {{"source", "s"}, {"type", "t"}, {"dedupe_key", "d1"}}));
  ASSERT_TRUE(rec_->WaitFor([&] { return Configs("stream_event").size() == 1; }));
  EXPECT_EQ(Configs("context_key").size(), 1u);
  // A new generation (locked, then unlocked) sends it again on the same session.
  holder_->Lock();
  m_->KeysChanged();
  ASSERT_TRUE(WaitCtx("locked"));
  // Unlocking yields the same key under a new generation. The link goes by the generation and not
  // by the session, so the key frame is sent a second time without a reconnect.
  ASSERT_TRUE(holder_->Unlock());
  // One call is enough, even when the run of the lock is still ending.
  m_->KeysChanged();
  ASSERT_TRUE(rec_->WaitFor([&] { return Configs("context_key").size() == 2; }));
}

TEST_F(ContextTest, ClosedSanctuaryWipesOnceAndNoBlob) {
  Install();
  // The gateway answers the key with both a "closed" acknowledgement and an error under the same
  // id. The first settles the matter: there must be one wipe, and the error may not replace the
  // state "closed".
  gw().On("config:context_key", [](const json&) -> Script {
    return {{R"({"type":"config_ack","id":"ctx-key","data":{"config_type":"context_key","status":"closed"}})",
             R"({"type":"config_error","id":"ctx-key"})"}};
  });
  UpWithKeys(true);
  {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return !wipes_.empty(); }));
    EXPECT_EQ(wipes_, std::vector<std::string>{"closed_sanctuary"});
  }
  ASSERT_TRUE(WaitCtx("closed"));
  m_->Stop();
  m_.reset();
  // The handler now answers nothing, so the second manager is not closed again and gets as far as
  // asking for the blob.
  gw().On("config:context_key", [](const json&) -> Script { return {}; });
  UpWithKeys(true);  // the server has no blob
  ASSERT_TRUE(WaitCtx("no_blob"));
}

TEST_F(ContextTest, AClosedAnswerOnAPlainSessionIsIgnored) {
  Install();
  UpWithKeys(false);
  ASSERT_TRUE(WaitCtx("needs_wss"));
  Push(R"({"type":"config_ack","id":"ctx-key","data":{"config_type":"context_key","status":"closed"}})"
       "\n"
       R"({"type":"stream_event_added","data":{}})");
  // The append follows the acknowledgement in the same message, so at this point the
  // acknowledgement has been handled. A plain session never sent the key, so an answer to it means
  // nothing there and must not cause a wipe.
  ASSERT_TRUE(rec_->WaitEvent("stream.appended"));
  EXPECT_EQ(m_->ContextState(), "needs_wss");
  std::lock_guard l(mu_);
  EXPECT_TRUE(wipes_.empty());
}

TEST_F(ContextTest, LockedThenMissing) {
  // The keyring is open but has no context key, which is "missing". Once the holder is locked the
  // link can no longer tell, and the state becomes "locked"; in neither case is a key frame sent.
  Install(false);
  UpWithKeys(true);
  ASSERT_TRUE(WaitCtx("missing"));
  holder_->Lock();
  m_->KeysChanged();
  ASSERT_TRUE(WaitCtx("locked"));
  EXPECT_TRUE(Configs("context_key").empty());
}

TEST_F(ContextTest, AKeyChangeWhileARunEndsIsNotLost) {
  // The run that found no key is held right after saying so, past its last look at the holder; the
  // lock and its KeysChanged come while it is still under way.
  auto gate = std::make_shared<GateLogger>("no context key in this keyring");
  // The gate has to be in place before `UpWithKeys` makes the manager, because the first run of
  // the key work, started by the connection, is the one to be held.
  log_ = gate;
  Install(false);
  UpWithKeys(true);
  ASSERT_TRUE(gate->WaitHeld());
  EXPECT_EQ(m_->ContextState(), "missing");
  // Lock, then `KeysChanged`, then let the run go: the change arrives while the old run is still
  // busy. It must be remembered and followed by another run, or the state would stay "missing"
  // with nothing left to correct it.
  holder_->Lock();
  m_->KeysChanged();
  gate->Open();
  ASSERT_TRUE(WaitCtx("locked"));
}

TEST_F(TurnTest, StreamEventWithoutASession) {
  Make(TurnConfig());
  EXPECT_EQ(
      m_->SendStreamEventID("sp-1", {{"source", "s"}, {"type", "t"}, {"dedupe_key", "d1"}}).error().Text(),
      "gateway: the link is not up");
}

// ---- the merged history ---------------------------------------------------------------------------

class FakePast : public Past {
 public:
  std::string AtomID() override { return "7"; }
  bool Keyed() override { return keyed; }
  bool Unlocked() override { return unlocked; }
  // Notes the question before it fails or answers, so `asked` shows how the link paged even when
  // the page was refused.
  base::Result<PageResult> Page(const base::Context&, int limit, const std::string& before) override {
    std::lock_guard l(mu);
    asked.emplace_back(limit, before);
    if (page_fails) return base::Fail("past: down");
    return page;
  }
  // Counts attempts, not successes: the pair is stored before the failure is decided. A success
  // returns the server's id for the prompt, "m-" and the turn id, which the history test looks for
  // as the paging position.
  base::Result<std::string> Save(const base::Context&, const std::string& id,
                                 const std::string& text) override {
    std::lock_guard l(mu);
    saves.emplace_back(id, text);
    if (save_fails) return base::Fail("past: no");
    return "m-" + id;
  }
  std::mutex mu;
  bool keyed = true, unlocked = true, page_fails = false, save_fails = false;
  PageResult page;
  std::vector<std::pair<int, std::string>> asked;
  std::vector<std::pair<std::string, std::string>> saves;
};

// A turn as the server's page gives it, with the prefix "srv_" before the message id and with
// origin "elsewhere", even when it was this laptop that ran it. Matching it with the local copy is
// the link's work.
Turn ServerTurn(const std::string& mid, const std::string& user, const std::string& reply,
                const std::string& at) {
  Turn t;
  t.turn_id = "srv_" + mid;
  t.origin = "elsewhere";
  t.user_text = user;
  t.reply_text = reply;
  t.state = "complete";
  t.started_at = at;
  return t;
}

TEST_F(TurnTest, HistoryMergesTheServersPage) {
  auto past = std::make_shared<FakePast>();
  gw().DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"answer"}})"}});
  Up();
  m_->SetPast(past);
  std::string saved = Send("saved prompt");
  ASSERT_TRUE(WaitHistory(1));
  ASSERT_TRUE(rec_->WaitFor([&] {
    std::lock_guard l(past->mu);
    return past->saves.size() == 1;
  }));
  // The save lands on the executor; wait until the link pages from the prompt's server id.
  ASSERT_TRUE(rec_->WaitFor([&] {
    (void)m_->HistoryCtx(base::Context::Background(), 10, saved);
    std::lock_guard l(past->mu);
    return !past->asked.empty() && past->asked.back().second == "m-" + saved;
  }));
  // From here saves fail, so the next turn never learns a server id. It can then be paired with
  // the server's copy only by what it says.
  past->save_fails = true;
  mono_->Advance(100ms);
  Send("unsaved");
  ASSERT_TRUE(WaitHistory(2));
  // Another device's turn whose reply the server also holds.
  Push(R"({"type":"complete","id":"dev2-turn","data":{"text":"from phone"}})");
  ASSERT_TRUE(WaitHistory(3));
  {
    std::lock_guard l(past->mu);
    // Three server copies of three local turns, each paired in its own way: the first by the saved
    // message id, the second by the phone's reply, the third by prompt and reply, as it has no id.
    // Six records must therefore come out as three.
    past->page.turns = {ServerTurn("m-" + saved, "saved prompt", "answer", "2026-01-01T00:00:00Z"),
                        ServerTurn("p1", "phone asked", "from phone", "2026-01-01T00:00:00Z"),
                        ServerTurn("p2", "unsaved", "answer", "2026-01-01T00:00:00Z")};
    past->page.more = false;
  }
  auto [turns, more] = m_->HistoryCtx(base::Context::Background(), 0, "");
  // This laptop's copies stand in for the server's; the phone's echo is hidden.
  ASSERT_EQ(turns.size(), 3u);
  // For the two turns of this laptop the local record wins. For the phone's turn the server's copy
  // is kept, since it knows the prompt, which the local one does not.
  EXPECT_EQ(turns[0].turn_id, saved);
  EXPECT_EQ(turns[1].turn_id, "srv_p1");
  EXPECT_EQ(turns[2].origin, "node");
  EXPECT_EQ(*turns[2].user_text, "unsaved");
  EXPECT_FALSE(more);
  // A failing page falls back to this laptop's record; a locked key gives an empty page.
  past->page_fails = true;
  EXPECT_EQ(m_->HistoryCtx(base::Context::Background(), 10, "").first.size(), 3u);
  past->unlocked = false;
  EXPECT_TRUE(m_->HistoryCtx(base::Context::Background(), 10, "").first.empty());
  past->keyed = false;
  EXPECT_EQ(m_->HistoryCtx(base::Context::Background(), 10, "").first.size(), 3u);
}

TEST_F(TurnTest, SaveRetriesThenWarnsOnce) {
  auto past = std::make_shared<FakePast>();
  past->save_fails = true;
  Up();
  m_->SetPast(past);
  Send("x");
  auto saves = [&] {
    std::lock_guard l(past->mu);
    return past->saves.size();
  };
  ASSERT_TRUE(rec_->WaitFor([&] { return saves() == 1; }));
  // Waits of 2, 10 and 50 seconds follow the first failure, which makes four attempts in all. Each
  // round waits for the pending timer before moving the clock, because the timer is set only after
  // the attempt before it has failed.
  for (auto [wait, n] : {std::pair{2s, 2u}, std::pair{10s, 3u}, std::pair{50s, 4u}}) {
    ASSERT_TRUE(clk_->WaitForPending(1));
    clk_->Advance(wait);
    ASSERT_TRUE(rec_->WaitFor([&, n = n] { return saves() == n; }));
  }
  // The line carries its pairs after the text, and is written once the fourth save has answered.
  auto warned = [&] {
    int n = 0;
    for (const auto& e : log_->Entries())
      n += e.msg.starts_with("a thought did not reach the server; this laptop keeps the turn");
    return n;
  };
  // Writing a log line is no status change, so the recorder is not woken by it: look again briefly.
  for (int i = 0; i < 5000 && warned() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(warned(), 1);
  // Far beyond the longest wait: no fifth attempt and no second warning may follow once the link
  // has given up.
  clk_->Advance(300s);
  EXPECT_EQ(saves(), 4u);
  EXPECT_EQ(warned(), 1);
}

// ---- card addresses -------------------------------------------------------------------------------

// A stand-in for the desk's builder: the metadata's "rows" (card id → addresses) become one card and
// one address row each, its "tools" the tool lines; everything else gives nothing.
class TestBuilder : public CardBuilder {
 public:
  Built Build(const std::string& metadata, const std::function<std::string(const std::string&)>&,
              bool saved) override {
    {
      std::lock_guard l(mu);
      calls.emplace_back(metadata, saved);
    }
    Built b;
    // Parses without exceptions; text that is no JSON gives a discarded value, which is not an
    // object, and so an empty result.
    auto j = json::parse(metadata, nullptr, false);
    if (!j.is_object()) return b;
    auto held = std::make_shared<answer::Held>();
    // Kept in a variable of its own because `items()` only refers to the object. Called on the
    // temporary that `value` returns, it would leave the loop reading a destroyed one.
    const json rows = j.value("rows", json::object());
    for (const auto& [card, row] : rows.items()) {
      // The text puts "kind" before "card_id", which is not alphabetical. A test can so tell
      // whether the card went through as written or was sorted on the way.
      b.cards.push_back(R"({"kind":"sources","card_id":")" + card + R"("})");
      // A braced list of one address reads as that address.
      held->rows[card] = row.is_string() ? std::vector<std::string>{row.get<std::string>()}
                                         : row.get<std::vector<std::string>>();
    }
    for (const auto& t : j.value("tools", json::array())) b.tools.push_back({t.get<std::string>(), "done"});
    b.held = held;  // the link drops a book without an address
    return b;
  }
  std::size_t Calls() {
    std::lock_guard l(mu);
    return calls.size();
  }
  bool Saved(std::size_t i) {
    std::lock_guard l(mu);
    return calls.at(i).second;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> calls;
};

class FakeOpener : public LinkOpener {
 public:
  // Records the address before it reports a failure, so an attempt that fails is still seen in
  // `Opened`.
  base::Status OpenURI(const base::Context&, const std::string& kind, const std::string& address) override {
    std::lock_guard l(mu);
    opened.emplace_back(kind, address);
    if (fail) return base::Fail("opener: no desktop");
    return {};
  }
  std::vector<std::pair<std::string, std::string>> Opened() {
    std::lock_guard l(mu);
    return opened;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> opened;
};

std::string Completed(const std::string& id, const json& meta) {
  return json{{"type", "complete"}, {"id", id}, {"data", {{"text", "done"}, {"metadata", meta}}}}.dump();
}

class CardLinkTest : public TurnTest {
 protected:
  void UpWith(std::shared_ptr<LinkOpener> opener) {
    Config cfg = TurnConfig();
    cfg.card_builder = builder_;
    cfg.card_opener = std::move(opener);
    Make(cfg);
    m_->Open();
    ASSERT_TRUE(WaitState("connected"));
  }
  // Turns the outcome of an open into one string, with the wait included when the error is
  // retryable. One comparison then covers the reason, the wording and the milliseconds.
  std::string Open(const std::string& turn, const std::string& card, int item) {
    auto st = m_->OpenCard(base::Context::Background(), turn, card, item);
    if (st) return "ok";
    const Error* e = st.error().As<Error>();
    if (!e) return "plain: " + st.error().Text();
    std::string out = e->reason + ": " + e->message;
    if (e->retryable) out += " (retry in " + std::to_string(e->retry_after_ms) + " ms)";
    return out;
  }
  std::shared_ptr<TestBuilder> builder_ = std::make_shared<TestBuilder>();
};

TEST_F(CardLinkTest, AddressesOfACompletedTurnOpenAtTheirPace) {
  auto opener = std::make_shared<FakeOpener>();
  UpWith(opener);
  std::string id = Send("find it");
  m_->Release(id);
  // Of the three addresses only the first can be opened: the second is empty and the third is not
  // https. Each item keeps its own index, so a row that cannot be opened does not shift the
  // others.
  const json rows = {{"rows", {{"c1", {"https://example.com/a", "", "http://example.com/plain"}}}},
                     {"tools", {"web_search"}}};
  Push(Completed(id, rows));
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_EQ(rec_->Of("stream.complete")[0]["cards"], json::array({{{"kind", "sources"}, {"card_id", "c1"}}}));
  // The card reaches the clients as the builder wrote it, its keys in its own order.
  ASSERT_EQ(rec_->TextsOf("stream.complete").size(), 1u);
  EXPECT_NE(rec_->TextsOf("stream.complete")[0].find(R"("cards":[{"kind":"sources","card_id":"c1"}])"),
            std::string::npos)
      << rec_->TextsOf("stream.complete")[0];
  EXPECT_FALSE(builder_->Saved(0));  // a live turn is never a saved one
  // Rows that hold nothing to open refuse before the pace is asked.
  for (auto [card, item] :
       std::vector<std::pair<std::string, int>>{{"c1", 1}, {"c1", 2}, {"c1", 3}, {"c2", 0}})
    EXPECT_EQ(Open(id, card, item), "not_found: nothing to open there") << card << item;
  EXPECT_EQ(Open("no-such-turn", "c1", 0), "not_found: nothing to open there");
  EXPECT_EQ(Open(id, "c1", 0), "ok");
  EXPECT_EQ(opener->Opened(),
            (std::vector<std::pair<std::string, std::string>>{{"", "https://example.com/a"}}));
  // Opens are at least a second apart: 300 ms after the first, 700 ms are left. The refused calls
  // before it did not count, or the first open itself would have been refused.
  clk_->Advance(300ms);
  EXPECT_EQ(Open(id, "c1", 0), "rate_limited: too many links opened (retry in 700 ms)");
  clk_->Advance(700ms);
  // Ten within a minute; the eleventh waits until the first is a minute old.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Open(id, "c1", 0), "ok") << i;
    clk_->Advance(1s);
  }
  // The opens so far were at 0 s and at 1 to 9 s, and the clock now stands at 10 s. The first
  // leaves the minute at 60 s, hence 50000 ms. The next two steps test that edge to the
  // millisecond.
  EXPECT_EQ(Open(id, "c1", 0), "rate_limited: too many links opened (retry in 50000 ms)");
  clk_->Advance(50s - 1ms);
  EXPECT_EQ(Open(id, "c1", 0), "rate_limited: too many links opened (retry in 1 ms)");
  clk_->Advance(1ms);
  // A failed open counts all the same.
  opener->fail = true;
  EXPECT_EQ(Open(id, "c1", 0), "not_available_yet: the system could not open the link");
  EXPECT_EQ(Open(id, "c1", 0), "rate_limited: too many links opened (retry in 1000 ms)");
  opener->fail = false;
  clk_->Advance(1s);

  // Another device's turn keeps its rows too, and its tool lines land in the history; an aborted
  // turn builds nothing.
  const auto built = builder_->Calls();
  Push(Completed("dev2-turn", {{"rows", {{"c7", {"https://example.org/x"}}}}, {"tools", {"news"}}}) + "\n" +
       Completed("dev2-aborted", {{"aborted", true}, {"rows", {{"c8", {"https://example.org/y"}}}}}));
  ASSERT_TRUE(rec_->WaitEvent("stream.complete", 3));
  // One build for two completions: the aborted turn never reaches the builder and so has no rows
  // to open.
  EXPECT_EQ(builder_->Calls(), built + 1);
  EXPECT_EQ(rec_->Of("stream.complete")[1]["tools"][0]["name"], "news");
  EXPECT_EQ(Open("dev2-turn", "c7", 0), "ok");
  EXPECT_EQ(Open("dev2-aborted", "c8", 0), "not_found: nothing to open there");

  // 201 turns with rows: the oldest one's go.
  std::string many;
  // With the first turn and "dev2-turn" these 199 make 201 turns with rows. One more than the 200
  // that are kept pushes out the oldest, which is the first turn; "dev2-turn" is next in line and
  // still opens. The aborted turn takes no place.
  for (int i = 0; i < 199; ++i)
    many +=
        (i ? "\n" : "") + Completed("o" + std::to_string(i), {{"rows", {{"c", {"https://example.net/"}}}}});
  Push(many);
  // 202 completions: one for the first turn, two from the other device, and these 199.
  ASSERT_TRUE(rec_->WaitEvent("stream.complete", 202));
  clk_->Advance(1s);
  EXPECT_EQ(Open(id, "c1", 0), "not_found: nothing to open there");
  EXPECT_EQ(Open("dev2-turn", "c7", 0), "ok");
  // Sign-out drops every row.
  m_->SignedOut();
  clk_->Advance(1s);
  EXPECT_EQ(Open("dev2-turn", "c7", 0), "not_found: nothing to open there");
}

class HeldPast : public FakePast, public PastHeld {
 public:
  // Knows the rows of a single turn and gives null for any other id. The class is a past and a
  // source of rows at once, so the one object passed to `SetPast` serves both purposes.
  std::shared_ptr<const answer::Held> HeldFor(const std::string& turn_id) override {
    if (turn_id != "srv_saved") return nullptr;
    auto h = std::make_shared<answer::Held>();
    h->rows["c9"] = {"https://example.com/saved"};
    return h;
  }
};

TEST_F(CardLinkTest, ServerCopiesOpenTheRowsOfTheirLocalTurnAndThePastKeepsItsOwn) {
  UpWith(nullptr);  // no opener on this machine
  auto past = std::make_shared<HeldPast>();
  m_->SetPast(past);
  Push(Completed("dev2-turn", {{"rows", {{"c1", {"https://example.com/a"}}}}}));
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  // The rows are found (the refusal is the opener's, not "nothing to open there").
  EXPECT_EQ(Open("dev2-turn", "c1", 0), "not_available_yet: this machine cannot open a link");
  // The server's id is unknown until a history page has shown which local turn it belongs to; the
  // same call succeeds in finding its rows further down.
  EXPECT_EQ(Open("srv_p1", "c1", 0), "not_found: nothing to open there");
  {
    std::lock_guard l(past->mu);
    past->page.turns = {ServerTurn("p1", "phone asked", "done", base::FormatRFC3339(clk_->Now()))};
  }
  // Reading the page does more than return it: the server's turn is paired with the local one by
  // its reply, "done", and from then on its id leads to the local rows. The cards are copied over
  // for the same reason.
  auto [turns, more] = m_->HistoryCtx(base::Context::Background(), 0, "");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].turn_id, "srv_p1");
  ASSERT_FALSE(turns[0].cards.empty());  // the server copy carries the local turn's cards
  // Steps past the one-second spacing between opens, so that an answer below cannot be a refusal
  // for pace.
  clk_->Advance(1s);
  EXPECT_EQ(Open("srv_p1", "c1", 0), "not_available_yet: this machine cannot open a link");
  // A turn the link holds nothing of is asked of the past.
  clk_->Advance(1s);
  EXPECT_EQ(Open("srv_saved", "c9", 0), "not_available_yet: this machine cannot open a link");
  // Once the server copy no longer pairs with the local turn, its alias goes.
  {
    std::lock_guard l(past->mu);
    // Same id, but the reply no longer matches the local turn. The next page must take the old
    // pairing back, or the server's turn would go on opening addresses that belong to a different
    // answer.
    past->page.turns = {ServerTurn("p1", "phone asked", "another reply", base::FormatRFC3339(clk_->Now()))};
  }
  (void)m_->HistoryCtx(base::Context::Background(), 0, "");
  clk_->Advance(1s);
  EXPECT_EQ(Open("srv_p1", "c1", 0), "not_found: nothing to open there");
}

TEST_F(CardLinkTest, WithoutABuilderNoCardsAndNothingToOpen) {
  // Without a builder the metadata of a completion is not turned into cards, and no rows are kept.
  // The turn itself completes as usual, and opening is refused as "not_found" although an opener
  // is present.
  builder_ = nullptr;
  UpWith(std::make_shared<FakeOpener>());
  Push(Completed("dev2-turn", {{"rows", {{"c1", {"https://example.com/a"}}}}}));
  ASSERT_TRUE(rec_->WaitEvent("stream.complete"));
  EXPECT_FALSE(rec_->Of("stream.complete")[0].contains("cards"));
  EXPECT_EQ(Open("dev2-turn", "c1", 0), "not_found: nothing to open there");
}

}  // namespace
}  // namespace quiv::gateway
