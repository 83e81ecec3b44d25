/*
 * Drives one Hub through a fake Companion link, hand-moved clocks and a capturing logger, so its
 * timers fire when a test advances them. Frames go in through OnCommsFrame, and the effects are
 * read back from the emitted events, the config frames the link took, PairStatus and State. The
 * steps inside a test build on each other: flows, a held QR, folds and heard states carry over
 * from one check to the next, so reordering them changes what is expected.
 */
#include "internal/comms/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"

namespace quiv::comms {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A refused send is not recorded, so the size of frames counts the sends the link accepted.
struct FakeLink : Link {
  bool up = true, secure = true;
  std::set<std::string> features;
  std::vector<json> frames;
  std::string refuse;  // a send error's text
  bool LinkSecure() override { return secure; }
  bool LinkUp() override { return up; }
  bool NodeFeature(const std::string& n) override { return features.count(n) > 0; }
  base::Status SendConfig(const std::string& f) override {
    if (!refuse.empty()) return base::Fail(refuse);
    frames.push_back(json::parse(f));
    return {};
  }
};

// The callbacks given to the hub capture this, so a Rig must stay where it was built. The two
// clocks are separate so that a test can let the hold safety run out without moving the silence,
// expiry or fold timers.
struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualClock> real = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<logring::CaptureLogger> log = std::make_shared<logring::CaptureLogger>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::vector<std::pair<std::string, json>> events;
  std::function<base::Result<nodeapi::CommsState>(const base::Context&)> row;
  std::shared_ptr<Hub> hub;
  Rig() {
    Options o;
    o.clock = clk;
    o.real = real;
    o.log = log;
    o.link = link;
    o.executor = ex;
    o.out = [this](std::string_view e, std::string d) {
      events.emplace_back(std::string(e), json::parse(d));
    };
    // Reads row at each call, so a test can set or swap it after the hub is built; while it is
    // unset, the read fails.
    o.status_row = [this](const base::Context& c) -> base::Result<nodeapi::CommsState> {
      if (!row) return base::Fail("no row");
      return row(c);
    };
    hub = Hub::New(std::move(o));
  }
  // Gives the flow id or the error's text, so one comparison covers both outcomes. The release
  // runs at once, as if the answer had already gone out, which lets held events through.
  std::string Start(const std::string& door, const std::string& phone = "") {
    auto s = hub->PairStart(door, phone);
    if (!s) return s.error().Text();
    if (s->release) s->release();
    return s->progress.flow_id;
  }
  void Frame(const std::string& kind, std::function<void(gateway::CommsFrame&)> fill = {}) {
    gateway::CommsFrame f;
    f.kind = kind;
    if (fill) fill(f);
    hub->OnCommsFrame(f);
  }
  // An error becomes a JSON string, so a refused look-up compares directly with its text.
  json Status(const std::string& id) {
    auto p = hub->PairStatus(id);
    return p ? json::parse(nodeapi::Encode(*p)) : json(p.error().Text());
  }
};

TEST(CommsPairing, QRDoorAndItsTimers) {
  Rig rig;
  std::string id = rig.Start("qr");
  // "wa-" and 12 more characters.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 3), "wa-");
  ASSERT_EQ(rig.link->frames.size(), 1u);
  EXPECT_EQ(rig.link->frames[0]["data"], json({{"config_type", "wa_pair"}}));
  EXPECT_EQ(rig.events.back().second["state"], "starting");
  // Asked again on the same door: the same flow, nothing sent, no event.
  std::size_t events = rig.events.size();
  EXPECT_EQ(rig.Start("qr"), id);
  EXPECT_EQ(rig.link->frames.size(), 1u);
  EXPECT_EQ(rig.events.size(), events);
  // A QR too long is dropped; a good one shows, with the first QR's 60 s life.
  rig.Frame("wa_qr", [](auto& f) { f.qr = std::string(1025, 'q'); });
  EXPECT_EQ(rig.Status(id)["state"], "starting");
  rig.Frame("wa_qr", [](auto& f) { f.qr = "QR-ONE"; });
  json st = rig.Status(id);
  EXPECT_EQ(st["qr"], "QR-ONE");
  EXPECT_TRUE(st.contains("expires_at"));
  EXPECT_FALSE(rig.events.back().second.contains("qr")) << "events never carry the QR";
  EXPECT_EQ(rig.events.back().second["state"], "qr");
  // No fresh QR: it ends 60 s + 10 s after the QR, "handoff_expired".
  rig.clk->Advance(69s);
  // The 35 s silence limit is long past here, so the QR's arrival must have stopped that timer.
  // The next step lands exactly on 70 s, which already counts as expired.
  EXPECT_EQ(rig.Status(id)["state"], "qr");
  rig.clk->Advance(1s);
  st = rig.Status(id);
  EXPECT_EQ(st["state"], "ended");
  EXPECT_EQ(st["problem"]["reason"], "handoff_expired");
  // A config error for the old flow's frame changes nothing of the new one.
  std::string old_frame = rig.link->frames[0]["id"];
  std::string id2 = rig.Start("qr");
  EXPECT_NE(id2, id);
  // True means the hub still knows the frame id as its own, although the flow it was sent for has
  // ended.
  EXPECT_TRUE(rig.hub->CommsReply(old_frame, false));
  EXPECT_EQ(rig.Status(id2)["state"], "starting");
  // Silence: 35 s without an answer ends it.
  rig.clk->Advance(35s);
  EXPECT_EQ(rig.Status(id2)["problem"]["reason"], "whatsapp_unavailable");
  // The hub keeps one flow: id2 can still be read after its end, but the flow it replaced is
  // unknown.
  EXPECT_EQ(rig.Status(id), "flow_not_found: no such pairing on this laptop");
}

TEST(CommsPairing, CodeDoorSecretsAndSwitching) {
  Rig rig;
  std::string id = rig.Start("qr");
  rig.Frame("wa_qr", [](auto& f) { f.qr = "QR-ONE"; });
  // To the code door: the QR is held aside; the three phone forms are scrubbed.
  EXPECT_EQ(rig.Start("code", "+44 7700 900123"), id);
  EXPECT_EQ(rig.link->frames.back()["data"]["phone"], "+44 7700 900123");
  // The number as typed, its digits alone, and plus with digits. All three end in 900123, so one
  // search covers them.
  rig.log->Log("info", "t", "line", "a", "+44 7700 900123", "b", "447700900123", "c", "+447700900123");
  EXPECT_FALSE(rig.log->Contains("900123"));
  rig.Frame("wa_pair_code", [](auto& f) { f.code = "abcd-1234"; });
  EXPECT_EQ(rig.Status(id)["state"], "starting") << "a code of another form is dropped";
  rig.Frame("wa_pair_code", [](auto& f) {
    f.code = "ABCD-1234";
    f.has_expiry = true;
    f.expires_in_s = 120;
  });
  EXPECT_EQ(rig.Status(id)["code"], "ABCD-1234");
  rig.Frame("wa_pair_code_failed", [](auto& f) { f.reason = "invalid_phone"; });
  json st = rig.Status(id);
  // A failed code request leaves the pairing open with a problem beside it, and the frame's
  // "invalid_phone" is reported as "phone_invalid".
  EXPECT_EQ(st["state"], "code");
  EXPECT_EQ(st["problem"]["reason"], "phone_invalid");
  // Back to the QR door within the held QR's life: the QR again, nothing sent.
  std::size_t sent = rig.link->frames.size();
  EXPECT_EQ(rig.Start("qr"), id);
  EXPECT_EQ(rig.link->frames.size(), sent);
  EXPECT_EQ(rig.Status(id)["qr"], "QR-ONE");
  // Linked: the digits, and the secrets dropped.
  rig.Frame("wa_paired", [](auto& f) { f.last_digits = "23"; });
  st = rig.Status(id);
  EXPECT_EQ(st["state"], "linked");
  EXPECT_EQ(st["last_digits"], "23");
  rig.log->Log("info", "t", "after", "n", "447700900123");
  // The same digits were scrubbed while the pairing ran, so finding them now shows that the
  // scrubbing ended with it.
  EXPECT_TRUE(rig.log->Contains("447700900123"));
  EXPECT_TRUE(rig.hub->PairCancel(id));
  EXPECT_EQ(rig.Status(id), "flow_not_found: no such pairing on this laptop");
}

TEST(CommsPairing, RefusedSendsLeaveNoFlowAndHoldsEndByThemselves) {
  Rig rig;
  // The hub picks its refusal from the send error's text, so the wording of these two strings
  // matters.
  rig.link->refuse = "gateway: not allowed: this needs the encrypted link";
  EXPECT_EQ(rig.Start("qr"), "insecure_link: pairing needs the encrypted link");
  rig.link->refuse = "gateway: not connected";
  EXPECT_EQ(rig.Start("qr"), "droplet_away: the Companion link is not up");
  EXPECT_TRUE(rig.events.empty());
  rig.link->refuse.clear();
  // Calls PairStart directly because Start would release the hold at once.
  auto s = rig.hub->PairStart("qr", "");
  ASSERT_TRUE(s);
  rig.Frame("wa_qr", [](auto& f) { f.qr = "Q"; });
  EXPECT_TRUE(rig.events.empty()) << "held until the answer is out";
  rig.real->Advance(2s);
  // The start and the QR both fell within the hold, yet one event comes out, with the latest
  // state.
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].second["state"], "qr");
  // A release that comes after the safety has already run must not send the event again.
  s->release();
  EXPECT_EQ(rig.events.size(), 1u);
}

// The rows pin the lenient parts of the reading. 03:04:05.678+01:00 becomes 02:04:05Z, in UTC with
// the fraction dropped; an unknown line word also drops "here"; a mailbox without a state still
// counts, giving 3 with 1 to sign in; and 12 entries are reported as 10.
TEST(CommsState, FromStatusTable) {
  struct Case {
    std::string body, out;
  } cases[] = {
      {"[]", "comms: not a status"},
      {"{}", "comms: not a status"},
      {R"({"whatsapp":{"line":"linked","here":true,"since":"2026-01-02T03:04:05.678+01:00"}})",
       R"({"at":"","mail":{"state":"unknown"},"whatsapp":{"here":true,"since":"2026-01-02T02:04:05Z","state":"linked"}})"},
      {R"({"whatsapp":{"line":"weird","here":true}})",
       R"({"at":"","mail":{"state":"unknown"},"whatsapp":{"state":"unknown"}})"},
      {R"({"mail":{"state":"linked","mailboxes":[{"state":"ok"},{"state":"needs_sign_in"},{}]}})",
       R"({"at":"","mail":{"mailboxes":3,"needs_sign_in":1,"state":"linked"},"whatsapp":{"state":"unknown"}})"},
      {R"({"mail":{"state":"linked","mailboxes":[1,2,3,4,5,6,7,8,9,10,11,12]}})",
       R"({"at":"","mail":{"mailboxes":10,"needs_sign_in":0,"state":"linked"},"whatsapp":{"state":"unknown"}})"},
  };
  for (const auto& c : cases) {
    auto s = FromStatus(c.body);
    // Parsing and dumping again sorts the keys, so the expected texts are in alphabetical order
    // whatever order Encode writes.
    std::string got = s ? json::parse(nodeapi::Encode(*s)).dump() : s.error().Text();
    EXPECT_EQ(got, c.out) << c.body;
  }
}

TEST(CommsState, FramesNudgesAndTheQuery) {
  Rig rig;
  auto wa = [&](bool enabled, bool paired, bool phone, const std::string& line = "") {
    rig.Frame("wa_status", [&](auto& f) {
      f.enabled = enabled;
      f.paired = paired;
      f.has_phone = phone;
      f.line = line;
    });
    return json::parse(nodeapi::Encode(rig.hub->State(base::Context::Background())))["whatsapp"];
  };
  EXPECT_EQ(wa(false, false, false), json({{"state", "not_offered"}}));
  EXPECT_EQ(wa(true, false, true, "connecting")["state"], "connecting");
  // The same frame gives "line_down" two checks further on, once a paired frame has been seen, so
  // the order of these checks matters.
  EXPECT_EQ(wa(true, false, true)["state"], "connecting");
  EXPECT_EQ(wa(true, true, true)["state"], "linked");
  EXPECT_EQ(wa(true, false, true), json({{"state", "line_down"}, {"can_send", false}, {"live", false}}));
  rig.Frame("connector_status", [](auto& f) {
    f.connector = "outlook";
    f.status = "connected";
  });
  rig.Frame("connector_status", [](auto& f) {
    f.connector = "google";
    f.status = "auth_error";
  });
  // One mailbox that needs a sign-in outweighs another that is connected.
  EXPECT_EQ(rig.hub->State(base::Context::Background()).mail.state, "needs_sign_in");
  // Nudges: the first at once, the next folded into one a second later with its own time.
  rig.link->features = {"wa_live"};
  rig.events.clear();
  rig.Frame("wa_chat_changed");
  rig.clk->Advance(300ms);
  rig.Frame("wa_chat_changed");
  ASSERT_EQ(rig.events.size(), 1u);
  // 300 ms + 700 ms: the fold's second runs from the first nudge, not from the one being held.
  rig.clk->Advance(700ms);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1].second["source"], "whatsapp");
  rig.link->features = {"mail_live"};
  rig.Frame("wa_chat_changed");
  rig.Frame("mail_changed");
  EXPECT_EQ(rig.events.back().second["source"], "mail");
  // The clock has not moved since the last WhatsApp nudge, so the mail nudge going out at once
  // shows that each source folds on its own.
  EXPECT_EQ(rig.events.size(), 3u);
  // A link-up publishes once and forgets what was heard; one query frame for the connection.
  rig.hub->CommsLinkUp();
  EXPECT_EQ(rig.events.back().first, "comms.state");
  // A caller whose context ended does not wait; the query stays for the connection.
  auto gone = base::Context::WithCancel(base::Context::Background());
  gone.Cancel();
  rig.hub->State(gone);
  rig.hub->State(gone);
  // Both calls share one query. The list was not cleared before, so this also shows that the
  // earlier State calls, made after a wa_status frame, sent none.
  ASSERT_EQ(rig.link->frames.size(), 1u);
  EXPECT_EQ(rig.link->frames[0]["data"]["config_type"], "wa_status");
  EXPECT_TRUE(rig.hub->CommsReply(rig.link->frames[0]["id"], true));
  // The reply has resolved the query, so this caller, whose context does not end, is answered
  // without a second frame.
  rig.hub->State(base::Context::Background());
  EXPECT_EQ(rig.link->frames.size(), 1u);
  // The status row, when the Companion offers it, comes first.
  rig.link->features = {"comms_status"};
  rig.row = [](const base::Context&) { return FromStatus(R"({"whatsapp":{"line":"banned"}})"); };
  EXPECT_EQ(rig.hub->State(base::Context::Background()).whatsapp.state, "banned");
  rig.row = [](const base::Context&) { return FromStatus("[]"); };
  // A row that cannot be read leaves the last good state in place and is only logged.
  EXPECT_EQ(rig.hub->State(base::Context::Background()).whatsapp.state, "banned");
  EXPECT_TRUE(rig.log->Contains("status not read"));
}

}  // namespace
}  // namespace quiv::comms
