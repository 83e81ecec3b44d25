/*
 * Drives a draft hub through its whole life in memory: drafts come in, are edited or blessed, and
 * leave with an outcome. The hub tests build a Rig, which feeds the hub and records the frames it
 * sends, the events it emits and the releases it asks for. Nothing moves by itself: time-outs fire
 * when a test advances a clock, and a release runs when the test runs the executor. Answers from
 * the far side are played in through Result, and settlements of a release through Settled.
 * Assertions often look at the last frame or event, so the order of the calls within a test
 * matters.
 */
#include "internal/drafts/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/rpc/error.h"

namespace quiv::drafts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The hub over a manual clock, a manual executor for the releases, and recording Send and Emit.
struct Rig {
  // Drives the watchdog, the rephrase time-out and the life of a thought draft.
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  // Drives only the expiry of a hold in these tests. It is apart from `clk` so that a test can
  // move one and show that the other did not.
  std::shared_ptr<clock::ManualClock> real = std::make_shared<clock::ManualClock>();
  // A granted claim queues its release here, which lets a test look at the draft, or change
  // `answer`, before the release runs.
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<logring::CaptureLogger> log = std::make_shared<logring::CaptureLogger>();
  std::vector<json> frames;
  std::vector<std::pair<std::string, json>> events;
  bool link_up = true;
  // `ids` numbers the frame ids from "f1". Taking a draft uses none up, so the first bless in a
  // test is "f1", the id that the config_ack and config_error tests answer to.
  int changed = 0, ids = 0;
  std::vector<std::pair<std::string, bool>> news;
  // The release's answer; the records it was asked with.
  std::function<base::Result<ReleaseResult>()> answer = [] { return ReleaseResult{"queued", ""}; };
  std::vector<Release> released;
  // Declared last, so the Rig lets go of it before the recorders that the hub's callbacks reach
  // through `this`. Those callbacks also mean that a Rig must stay where it was built.
  std::shared_ptr<Hub> hub;

  // With `quivlets` false neither the release nor the switch is set, and the hub then drops
  // thought drafts on arrival.
  explicit Rig(bool quivlets = true) {
    Config c;
    c.clock = clk;
    c.real = real;
    c.log = log;
    c.executor = ex;
    c.emit = [this](std::string_view name, std::string data) {
      // The parse throws on malformed JSON, so an event with broken data fails the test instead of
      // being recorded.
      events.emplace_back(std::string(name), json::parse(data));
    };
    c.send = [this](const std::string& f) -> base::Status {
      // Fails before recording, so `frames` holds just what went out.
      if (!link_up) return base::Fail("gateway: not connected");
      frames.push_back(json::parse(f));
      return {};
    };
    c.changed = [this] { ++changed; };
    c.on_new = [this](const nodeapi::Draft& d, bool mine) { news.emplace_back(d.draft_id, mine); };
    c.new_id = [this] { return "f" + std::to_string(++ids); };
    if (quivlets) {
      c.release = [this](const base::Context&, const Release& r) -> base::Result<ReleaseResult> {
        // Recorded before `answer` runs, since an answer may call back into the hub, as the early
        // settlement does.
        released.push_back(r);
        return answer();
      };
      c.quivlets_on = [] { return true; };
    }
    hub = Hub::New(std::move(c));
  }
  // Feeds in a draft with the recipient field its channel needs. The default body is the one Bless
  // sends by default, so an unedited draft can be blessed by id alone; the default turn is the one
  // the TurnEnded calls name.
  void Take(const std::string& channel, const std::string& id, const std::string& body = "Hello there",
            const std::string& turn = "t1") {
    gateway::RawDraft d;
    d.channel = channel;
    d.draft_id = id;
    d.body = body;
    d.name = "Bo";
    d.identity = "+44 7700 900123";
    d.turn_id = turn;
    d.mine = true;
    if (channel == "whatsapp") d.contact_jid = "447700900123@s.whatsapp.net";
    if (channel == "email") d.to_email = "bo@example.com";
    if (channel == "thought") d.recipient_id = "43";
    // One read, so that a test can tell kept reads (size 1) from cleared ones (empty).
    d.card.reads = {"🙂 warm"};
    hub->NewDraft(d);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // "gone" is the Rig's own word for a draft the hub no longer lists, not a state the hub reports.
  std::string State(const std::string& id) {
    for (const auto& d : hub->List())
      if (d.draft_id == id) return d.state.str();
    return "gone";
  }
  // Uses the shortcut gesture, which needs no held time. The body must equal the text the hub
  // holds now, so after an edit the caller passes the new text.
  std::string Bless(const std::string& id, const std::string& body = "Hello there") {
    auto st = hub->BlessWith(id, body, "shortcut", std::nullopt, "", "");
    return st ? "ok" : st.error().Text();
  }
  // Plays in an answer from the gateway. Most answers name their draft in `data`; config_ack and
  // config_error are matched by `frame_id` instead.
  void Result(const std::string& type, const json& data, const std::string& frame_id = "") {
    hub->Result(type, frame_id, data.dump());
  }
};

std::string Why(const base::Status& st) { return st ? "ok" : st.error().Text(); }

// The cases run in order against one hub, and the last relies on the first having been taken. Ids
// of 256 bytes pass and 257 do not; an empty id and one that is not valid UTF-8 are dropped too.
TEST(DraftsIntake, WhatIsTakenAndWhatIsDropped) {
  Rig rig(false);
  struct Case {
    std::string channel, id, status;
    bool taken;
  } cases[] = {
      {"whatsapp", "w1", "", true},
      {"email", "e1", "pending_approval", true},
      {"email", "e2", "sent", false},
      {"sms", "s1", "", false},
      {"whatsapp", "", "", false},
      {"whatsapp", std::string(257, 'x'), "", false},
      {"whatsapp", std::string(256, 'y'), "", true},
      {"whatsapp", "bad\xff", "", false},
      {"thought", "th1", "", false},  // no direct messages here
      {"whatsapp", "w1", "", false},  // a repeat
  };
  for (const auto& c : cases) {
    // Measured anew for each case, so the check is about this draft alone. Were the list to
    // shrink, the unsigned difference would wrap to a huge number and the check would still fail.
    std::size_t before = rig.hub->List().size();
    // Built by hand because Take has no way to set a status.
    gateway::RawDraft d;
    d.channel = c.channel;
    d.draft_id = c.id;
    d.status = c.status;
    d.body = "x";
    d.contact_jid = "j";
    rig.hub->NewDraft(d);
    EXPECT_EQ(rig.hub->List().size() - before, c.taken ? 1u : 0u) << c.channel << " " << c.id.substr(0, 8);
  }
  EXPECT_TRUE(rig.log->Contains("draft frame with another status dropped"));
  // The three are "w1", "e1" and the id of 256 letters.
  EXPECT_EQ(rig.hub->Count(), 3);
  // A repeat stays dropped after the draft left.
  ASSERT_TRUE(rig.hub->Discard("w1"));
  rig.Take("whatsapp", "w1");
  EXPECT_FALSE(rig.hub->Live("w1"));
}

// The hub holds 100 drafts. The first 100 give events 0 to 99; the next one first pushes out "d0"
// (event 100) and then announces "d100" (event 101), 102 in all. Listeners hear of the departure
// before the arrival, so they too hold no more than 100.
TEST(DraftsIntake, TheHundredAndFirstPushesOutTheOldest) {
  Rig rig;
  for (int i = 0; i < 101; ++i) rig.Take("whatsapp", "d" + std::to_string(i));
  ASSERT_EQ(rig.events.size(), 102u);
  EXPECT_EQ(rig.events[100].first, "draft.gone");
  EXPECT_EQ(rig.events[100].second, json({{"draft_id", "d0"}, {"reason", "turn_ended"}}));
  EXPECT_EQ(rig.events[101].first, "draft.new");
  EXPECT_EQ(rig.hub->Count(), 100);
  // Event 0 announced "d0", so this is the form in which a draft reaches a listener.
  auto d = rig.events[0].second["draft"];
  EXPECT_EQ(d["state"], "pending");
  EXPECT_EQ(d["recipient"]["name"], "Bo");
  EXPECT_EQ(d["edited"], false);
  EXPECT_EQ(d["reads"], json({"🙂 warm"}));
  EXPECT_FALSE(d.dump().find("whatsapp.net") != std::string::npos) << "the contact id stays in the daemon";
  EXPECT_EQ(rig.news.front(), std::make_pair(std::string("d0"), true));
}

// Each refused call breaks one rule and keeps the others, so the error text shows which check
// caught it. The refusals come first, to prove that they leave the drafts free to be blessed
// afterwards.
TEST(DraftsBless, ChecksInOrder) {
  Rig rig;
  rig.Take("whatsapp", "w");
  rig.Take("email", "e");
  rig.Take("whatsapp", "blank", "   ");
  auto bless = [&](const std::string& id, const std::string& body, const std::string& kind,
                   std::optional<std::int64_t> held, const std::string& from = "",
                   const std::string& to = "") {
    return Why(rig.hub->BlessWith(id, body, kind, held, from, to));
  };
  const std::string gesture = "gesture_required: a send needs the atom's own hold or shortcut";
  EXPECT_EQ(bless("nope", "Hello there", "hold", 900), "draft_not_found: no such draft");
  // One millisecond short of the 800 a hold needs; a hold with no time given is refused in the
  // same way.
  EXPECT_EQ(bless("w", "Hello there", "hold", 799), gesture);
  EXPECT_EQ(bless("w", "Hello there", "hold", std::nullopt), gesture);
  EXPECT_EQ(bless("w", "Hello there", "click", 900), gesture);
  EXPECT_EQ(bless("w", "Hello there", "hold", 900, "acc"),
            "invalid params: only an email draft takes a From or a To");
  // Take gives the draft no From accounts, so any id is one it does not offer.
  EXPECT_EQ(bless("e", "Hello there", "hold", 900, "acc"),
            "invalid params: from_account_id is not one this draft offers");
  EXPECT_EQ(bless("e", "Hello there", "hold", 900, "", "eve@example.com"),
            "invalid params: to_address is not one this draft offers");
  // One letter differs. The comparison ensures that what goes out is the text the user saw when
  // blessing it.
  EXPECT_EQ(bless("w", "Hello therf", "hold", 900), "draft_changed: the text blessed is not the text held");
  // The body matches the held text exactly, so it passes the comparison and fails for being blank.
  EXPECT_EQ(bless("blank", "   ", "shortcut", std::nullopt), "invalid params: body is empty");
  EXPECT_TRUE(rig.frames.empty());
  // The three events are the draft.new of each Take.
  EXPECT_TRUE(rig.events.size() == 3u) << "refusals emit nothing";

  // 800 ms passes; an unedited WhatsApp draft goes without its text.
  EXPECT_EQ(bless("w", "Hello there", "hold", 800), "ok");
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0]["data"]["config_type"], "wa_send_draft");
  EXPECT_FALSE(rig.frames[0]["data"].contains("message"));
  EXPECT_EQ(rig.frames[0]["data"]["contact_jid"], "447700900123@s.whatsapp.net");
  EXPECT_EQ(rig.State("w"), "sending");
  // The first bless is still unanswered, so a second one cannot send the message twice.
  EXPECT_EQ(bless("w", "Hello there", "hold", 900), "invalid_state: the draft is busy");
  // An email's To, in any letter case, is its own address.
  EXPECT_EQ(bless("e", "Hello there", "shortcut", std::nullopt, "", " BO@example.com "), "ok");
  EXPECT_EQ(rig.frames[1]["data"]["config_type"], "send_email_draft");
  // The given To is trimmed and compared without regard to case, but the frame carries the address
  // as the draft spells it.
  EXPECT_EQ(rig.frames[1]["data"]["to_email"], "bo@example.com");

  // An edited WhatsApp draft goes with the edited text.
  rig.Take("whatsapp", "w2");
  ASSERT_TRUE(rig.hub->Edit("w2", "Hi there"));
  EXPECT_EQ(bless("w2", "Hi there", "shortcut", std::nullopt), "ok");
  EXPECT_EQ(rig.frames[2]["data"]["message"], "Hi there");
}

// A send that fails at once is told to the caller through the returned error, so the draft goes
// back to "pending" and no event repeats the news.
TEST(DraftsBless, LinkDownRestoresAndEmitsNothing) {
  Rig rig;
  rig.Take("whatsapp", "w");
  rig.events.clear();
  rig.link_up = false;
  EXPECT_EQ(rig.Bless("w"), "droplet_away: the Companion is out of reach, so nothing was sent");
  EXPECT_EQ(rig.State("w"), "pending");
  // Longer than the 35 s after which the watchdog fails an unanswered send, which shows that the
  // failed bless left no watchdog running.
  rig.clk->Advance(40s);
  EXPECT_TRUE(rig.events.empty());
  rig.link_up = true;
  // The same draft can be blessed again once the link is back.
  EXPECT_EQ(rig.Bless("w"), "ok");
}

// Runs four drafts to their ends and compares the complete list of events at the close. That also
// proves the silent steps silent: the failure for the unblessed "c" and the acknowledgement of "a"
// would show up as extra entries.
TEST(DraftsOutcomes, SentFailedWatchdogAndElsewhere) {
  Rig rig;
  rig.Take("whatsapp", "a");
  rig.Take("whatsapp", "b");
  rig.Take("whatsapp", "c");
  rig.Take("email", "m");
  rig.events.clear();
  // A failure for a draft not blessed here changes nothing; a sent for it is "sent_elsewhere".
  rig.Result("wa_draft_failed", {{"draft_id", "c"}, {"reason", "x"}});
  EXPECT_EQ(rig.State("c"), "pending");
  rig.Result("wa_draft_sent", {{"draft_id", "c"}});
  // Blessed and confirmed; blessed and refused with a mapped word.
  ASSERT_EQ(rig.Bless("a"), "ok");
  // "f1" is the frame of the bless of "a", the first one sent.
  rig.Result("config_ack", json::object(), "f1");
  EXPECT_EQ(rig.State("a"), "sending") << "an acknowledgement is no success";
  rig.Result("wa_draft_sent", {{"draft_id", "a"}});
  ASSERT_EQ(rig.Bless("b"), "ok");
  // The gateway's word is mapped to a reason of the hub's own, here one that is not retryable. The
  // draft stays listed as "failed".
  rig.Result("wa_draft_failed", {{"draft_id", "b"}, {"reason", "destination_mismatch"}});
  EXPECT_EQ(rig.State("b"), "failed");
  // The watchdog, then a late confirmation of this node's bless.
  ASSERT_EQ(rig.Bless("b"), "ok");
  rig.clk->Advance(35s);
  EXPECT_EQ(rig.State("b"), "failed");
  // The hub still knows that it blessed "b" though the watchdog has failed it, so the event is
  // draft.sent and not draft.gone with "sent_elsewhere".
  rig.Result("wa_draft_sent", {{"draft_id", "b"}});
  // An email whose turn ends while it is sent, and then fails: failed, then gone.
  ASSERT_EQ(rig.Bless("m"), "ok");
  // The turn's end is remembered while the send is in flight and takes effect once the answer is
  // in. Removing the draft now would lose the outcome.
  rig.hub->TurnEnded("t1");
  EXPECT_EQ(rig.State("m"), "sending");
  // No reason is given, so the general "draft_send_failed" is expected, which is retryable.
  rig.Result("email_draft_failed", {{"draft_id", "m"}});
  std::vector<std::pair<std::string, json>> want = {
      {"draft.gone", {{"draft_id", "c"}, {"reason", "sent_elsewhere"}}},
      {"draft.sent", {{"draft_id", "a"}}},
      {"draft.failed",
       {{"draft_id", "b"},
        {"problem",
         {{"reason", "draft_destination_mismatch"},
          {"message", "the recipient on the Companion's copy is not the one blessed"},
          {"retryable", false}}}}},
      {"draft.failed",
       {{"draft_id", "b"},
        {"problem",
         {{"reason", "draft_timeout"},
          {"message", "no answer yet; the draft is still here"},
          {"retryable", true}}}}},
      {"draft.sent", {{"draft_id", "b"}}},
      {"draft.failed",
       {{"draft_id", "m"},
        {"problem",
         {{"reason", "draft_send_failed"},
          {"message", "the send did not go through"},
          {"retryable", true}}}}},
      {"draft.gone", {{"draft_id", "m"}, {"reason", "turn_ended"}}},
  };
  EXPECT_EQ(rig.events, want);
  // "c" and "m" left with draft.gone, "a" and "b" with draft.sent.
  EXPECT_EQ(rig.hub->Count(), 0);
}

TEST(DraftsOutcomes, ConfigErrorTurnEndAndDiscard) {
  Rig rig;
  rig.Take("email", "m1");
  // The only draft of turn "t2", there to outlive the end of "t1".
  rig.Take("email", "m2", "Hello there", "t2");
  rig.Take("whatsapp", "w");
  rig.events.clear();
  ASSERT_EQ(rig.Bless("w"), "ok");
  // The data names no draft, so a frame id the hub does not know must leave the pending send
  // alone.
  rig.Result("config_error", json::object(), "f-unknown");
  EXPECT_EQ(rig.State("w"), "sending");
  rig.Result("config_error", json::object(), "f1");
  EXPECT_EQ(rig.State("w"), "failed");
  EXPECT_EQ(rig.events.back().second["problem"]["message"], "the Companion could not take the send");
  // A turn end takes its email drafts only.
  rig.hub->TurnEnded("t1");
  EXPECT_EQ(rig.State("m1"), "gone");
  // "w" belongs to "t1" as well and stays because it is no email.
  EXPECT_EQ(rig.State("w"), "failed");
  EXPECT_EQ(rig.State("m2"), "pending");
  // A discard sends cancel_draft; a send in flight refuses it.
  ASSERT_EQ(rig.Bless("w"), "ok");
  // The failed draft was blessed again just above, so it is in flight and a cancel could cross
  // with the send.
  EXPECT_EQ(Why(rig.hub->Discard("w")), "invalid_state: the draft is already on its way");
  EXPECT_EQ(Why(rig.hub->Discard("m2")), "ok");
  EXPECT_EQ(rig.frames.back()["data"], json({{"config_type", "cancel_draft"}, {"draft_id", "m2"}}));
  EXPECT_EQ(rig.events.back(),
            std::make_pair(std::string("draft.gone"), json({{"draft_id", "m2"}, {"reason", "discarded"}})));
}

// Walks a rewrite through refusal, an unusable answer, success and silence. An unusable or missing
// answer costs the user nothing: the held text stays.
TEST(DraftsRephrase, RewritesAndTheirFailures) {
  Rig rig;
  rig.Take("whatsapp", "w");
  rig.Take("thought", "th");
  rig.events.clear();
  EXPECT_EQ(Why(rig.hub->Rephrase("th", "warmer")),
            "not_available_yet: a thought draft is edited by hand for now");
  EXPECT_EQ(Why(rig.hub->Rephrase("w", "  ")), "invalid params: instruction is empty or too long");
  EXPECT_EQ(Why(rig.hub->Rephrase("w", std::string(201, 'a'))),
            "invalid params: instruction is empty or too long");
  // The instruction is trimmed before it is sent.
  EXPECT_EQ(Why(rig.hub->Rephrase("w", " warmer ")), "ok");
  EXPECT_EQ(rig.frames.back()["data"]["instruction"], "warmer");
  EXPECT_EQ(rig.State("w"), "rephrasing");
  // A body of 20001 letters is over the limit and is treated like an empty one, hence the wording
  // of the message. The draft returns to "pending" with its old text.
  rig.Result("draft_rewritten", {{"draft_id", "w"}, {"body", std::string(20001, 'a')}});
  EXPECT_EQ(rig.events.back().second["problem"]["message"], "the rewrite came back empty");
  EXPECT_EQ(rig.State("w"), "pending");
  // A good rewrite without reads clears them; the original text stays.
  ASSERT_EQ(Why(rig.hub->Rephrase("w", "warmer")), "ok");
  rig.Result("draft_rewritten", {{"draft_id", "w"}, {"body", "Hello, dear"}});
  EXPECT_EQ(rig.events.back(), std::make_pair(std::string("draft.rewritten"),
                                              json({{"draft_id", "w"}, {"body", "Hello, dear"}})));
  // "w" was taken before "th", so it is first in the list.
  auto d = rig.hub->List()[0];
  EXPECT_TRUE(d.reads.empty());
  EXPECT_EQ(d.original_body, "Hello there");
  // A rewrite counts as an edit, just as a change by hand does.
  EXPECT_TRUE(d.edited);
  // The time-out, only for the frame it was armed for.
  ASSERT_EQ(Why(rig.hub->Rephrase("w", "shorter")), "ok");
  // The clock has stood still since the first rephrase, so a time-out left over from the answered
  // ones would fall due now as well.
  rig.clk->Advance(10s);
  EXPECT_EQ(rig.events.back().second["problem"]["message"], "no rewrite came back in time");
  // Edits: the same body keeps the reads, a changed one clears them.
  rig.Take("whatsapp", "w3");
  EXPECT_EQ(rig.hub->Edit("w3", "Hello there")->reads.size(), 1u);
  EXPECT_TRUE(rig.hub->Edit("w3", "Hello")->reads.empty());
  EXPECT_EQ(rig.hub->Edit("w3", " ").error().Text(), "invalid params: body is empty");
}

// While a hold is open, events are queued and drafts are still taken. The queue is let go, in
// order of arrival, when the last hold ends. Running one release function twice must count once;
// otherwise r1 alone would end both holds.
TEST(DraftsHolds, EventsWaitForTheLastHoldAndAHoldEndsByItself) {
  Rig rig;
  auto r1 = rig.hub->Hold();
  auto r2 = rig.hub->Hold();
  rig.Take("whatsapp", "a");
  rig.Take("whatsapp", "b");
  EXPECT_TRUE(rig.events.empty());
  r1();
  r1();  // a second run does nothing
  EXPECT_TRUE(rig.events.empty());
  r2();
  EXPECT_EQ(rig.Names(), (std::vector<std::string>{"draft.new", "draft.new"}));
  EXPECT_EQ(rig.events[0].second["draft"]["draft_id"], "a");
  // A forgotten hold ends after 2 s of real time; the skewable clock does not end it.
  auto forgotten = rig.hub->Hold();
  rig.Take("whatsapp", "c");
  // Five times the length of a hold, but on the wrong clock, so the event for "c" stays queued.
  rig.clk->Advance(10s);
  EXPECT_EQ(rig.events.size(), 2u);
  rig.real->Advance(2s);
  EXPECT_EQ(rig.events.size(), 3u);
  // The hold has already expired, so its late release must change nothing.
  forgotten();
  rig.hub->Clear();
  EXPECT_EQ(rig.hub->Count(), 0);
  EXPECT_EQ(rig.events.size(), 3u) << "a clear emits nothing";
}

// A thought draft goes out in steps: the bless sends draft_claim, a granted claim queues the
// release, and the release answers "sent", "queued" or an error. "queued" waits for Settled. The
// outcome is then reported back with send_thought_draft.
TEST(DraftsThought, ClaimReleaseSettleAndReport) {
  Rig rig;
  // An early settlement is applied once, when the call returns.
  rig.Take("thought", "t-early", "Hello there");
  ASSERT_EQ(rig.Bless("t-early"), "ok");
  EXPECT_EQ(rig.frames.back()["data"], json({{"config_type", "draft_claim"}, {"draft_id", "t-early"}}));
  rig.Result("draft_claim_result", {{"draft_id", "t-early"}, {"granted", true}});
  // The claim is granted but the release has not run yet; from here on a discard comes too late.
  EXPECT_EQ(Why(rig.hub->Discard("t-early")), "invalid_state: the draft is already on its way");
  rig.answer = [&]() -> base::Result<ReleaseResult> {
    // Settles the draft from inside the release call, before the hub has seen the answer "queued".
    // The hub must therefore accept a call while a release is under way and keep the settlement
    // until the call returns.
    rig.hub->Settled("t-early", "m1", true);
    return ReleaseResult{"queued", ""};
  };
  rig.ex->RunUntilIdle();
  ASSERT_EQ(rig.released.size(), 1u);
  EXPECT_EQ(rig.released[0].peer_id, "43");
  // The draft's id serves as the client id, and Settled finds the draft by it.
  EXPECT_EQ(rig.released[0].client_id, "t-early");
  // The same settlement again, which must find nothing left to do.
  rig.hub->Settled("t-early", "m1", true);
  EXPECT_EQ(rig.State("t-early"), "gone");
  // The exact comparison also shows that an unedited text is not sent back: there is no "message"
  // key.
  EXPECT_EQ(rig.frames.back()["data"], json({{"config_type", "send_thought_draft"},
                                             {"draft_id", "t-early"},
                                             {"recipient_id", "43"},
                                             {"status", "sent"},
                                             {"message_id", "m1"}}));

  // "sent" at once, for an edited draft: its text goes back; a later settlement does nothing.
  rig.Take("thought", "t-now");
  ASSERT_TRUE(rig.hub->Edit("t-now", "Hi!"));
  ASSERT_EQ(rig.Bless("t-now", "Hi!"), "ok");
  rig.Result("draft_claim_result", {{"draft_id", "t-now"}, {"granted", true}});
  rig.answer = [] { return ReleaseResult{"sent", "m2"}; };
  rig.ex->RunUntilIdle();
  EXPECT_EQ(rig.frames.back()["data"]["message"], "Hi!");
  std::size_t frames = rig.frames.size();
  // The draft has already left as sent, so a later failure must not produce a second,
  // contradicting report.
  rig.hub->Settled("t-now", "m2", false);
  EXPECT_EQ(rig.frames.size(), frames);

  // Refusals: "offline" is reported, "blocked" is not; both keep the problem.
  for (std::string reason : {"offline", "blocked"}) {
    std::string id = "t-" + reason;
    rig.Take("thought", id);
    ASSERT_EQ(rig.Bless(id), "ok");
    rig.Result("draft_claim_result", {{"draft_id", id}, {"granted", true}});
    // `reason` is captured by value because the answer stays in the Rig after this pass of the
    // loop ends.
    rig.answer = [reason]() -> base::Result<ReleaseResult> { return rpc::Fail(reason, "refused " + reason); };
    // Taken after the claim frame went out, so the difference counts the report alone.
    std::size_t before = rig.frames.size();
    rig.ex->RunUntilIdle();
    EXPECT_EQ(rig.State(id), "failed");
    EXPECT_EQ(rig.events.back().second["problem"]["reason"], reason);
    EXPECT_EQ(rig.frames.size() - before, reason == "offline" ? 1u : 0u) << reason;
    // The report carries the general word "send_failed"; the real reason stays in the local event.
    if (reason == "offline") EXPECT_EQ(rig.frames.back()["data"]["error"], "send_failed");
  }

  // A claim refused: failed, then gone.
  rig.Take("thought", "t-no");
  ASSERT_EQ(rig.Bless("t-no"), "ok");
  rig.events.clear();
  rig.Result("draft_claim_result", {{"draft_id", "t-no"}, {"granted", false}});
  EXPECT_EQ(rig.Names(), (std::vector<std::string>{"draft.failed", "draft.gone"}));
  EXPECT_EQ(rig.events[0].second["problem"]["reason"], "draft_claimed_elsewhere");
  EXPECT_EQ(rig.events[1].second["reason"], "sent_elsewhere");
}

// A thought draft lives 300 s, but its end is put off while a release is in flight. "idle" shows
// the plain expiry, "busy" the delayed one, and "other" a draft that another node sent.
TEST(DraftsThought, LifeAndSentElsewhere) {
  Rig rig;
  rig.Take("thought", "idle");
  rig.Take("thought", "busy");
  rig.Take("thought", "other");
  ASSERT_EQ(rig.Bless("busy"), "ok");
  rig.Result("draft_claim_result", {{"draft_id", "busy"}, {"granted", true}});
  // The default answer is "queued", so "busy" stays in flight until it is settled.
  rig.ex->RunUntilIdle();  // queued: waits for its settlement
  rig.Result("thought_draft_sent", {{"draft_id", "busy"}});
  EXPECT_EQ(rig.State("busy"), "sending") << "this node's own release is not sent elsewhere";
  rig.Result("thought_draft_sent", {{"draft_id", "other"}});
  EXPECT_EQ(rig.State("other"), "gone");
  rig.clk->Advance(300s);
  EXPECT_EQ(rig.State("idle"), "gone");
  EXPECT_EQ(rig.State("busy"), "sending");
  // 600 s have now passed, twice the life, and the draft is still waiting for its settlement.
  rig.clk->Advance(300s);
  EXPECT_EQ(rig.State("busy"), "sending");
  rig.hub->Settled("busy", "m9", false);
  EXPECT_EQ(rig.State("busy"), "failed");
  EXPECT_EQ(rig.frames.back()["data"]["status"], "failed");
  // Once failed, the draft is no longer in flight and can expire: it failed at 600 s and is gone
  // by 900 s.
  rig.clk->Advance(300s);
  EXPECT_EQ(rig.State("busy"), "gone");
}

// A UUID is 32 hex digits and 4 hyphens. Index 14 holds the version digit and index 19 the
// variant, whose top bits 10 leave 8, 9, a or b; the check expects lower case.
TEST(DraftsIDs, NewUUIDIsVersionFour) {
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, NewUUID());
}

}  // namespace
}  // namespace quiv::drafts
