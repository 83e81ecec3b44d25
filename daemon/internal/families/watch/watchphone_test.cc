// The watch-live bridge with a real hub on the manual clock, a recording source and fake phone
// channels: what is pushed to which phone, the answers to the phone's watch messages, and the
// checks of a signed approval.
#include "internal/families/watch/watchphone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/clock/manual.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// One object plays both roles: the channel a message arrives on and the channel the bridge pushes
// to. Replies and pushes therefore land in got together, in the order sent.
struct FakePhone : PhoneChannel, watch::Channel {
  explicit FakePhone(std::string d) : device(std::move(d)) {}
  std::string device;
  bool ready = true;
  bool chip_ok = true;
  // Tests sign with this key to get a matching MAC, with another to get "bad_mac", and clear it to
  // act as a channel that has none.
  std::string key = std::string(32, 'k');
  std::vector<json> got;
  std::string Device() override { return device; }
  bool Ready() override { return ready; }
  base::Status Send(std::string_view p) override {
    got.push_back(json::parse(p));
    return {};
  }
  // No real signature is checked: any 64 bytes pass while chip_ok is set. This exercises the
  // bridge's handling of the chip check, not the cryptography.
  bool VerifyChip(std::string_view, std::string_view sig) override { return chip_ok && sig.size() == 64; }
  std::string ActionKey() override { return key; }
  // Picks out one message type, so a test can count pushes without minding the replies and other
  // pushes around them.
  std::vector<json> Of(const std::string& t) {
    std::vector<json> out;
    for (const auto& j : got)
      if (j.value("t", "") == t) out.push_back(j);
    return out;
  }
};

// Records key presses only; the other inputs succeed without a trace. Capture fails, so no test
// here gets a picture from it.
struct Src : watch::Source {
  std::vector<std::string> calls;
  base::Result<watch::Shot> Capture(const base::Context&) override {
    return base::Fail("browserhand: no viewport");
  }
  void HandBack() override {}
  void TakeOver() override {}
  base::Status Key(const base::Context&, const std::string& k) override {
    calls.push_back("key:" + k);
    return {};
  }
  base::Status Scroll(const base::Context&, double, double) override { return {}; }
  base::Status Tap(const base::Context&, double, double) override { return {}; }
  base::Status Type(const base::Context&, const std::string&) override { return {}; }
  base::Status TypeMasked(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
};

struct UpSink : watch::Sink {
  base::Status Frame(const std::string&, const watch::Frame&) override { return {}; }
  bool Up() override { return true; }
};

// Hub and bridge refer to each other: the hub's callbacks reach the bridge through bridge_, and
// the bridge holds the hub. SetUp therefore builds the hub first, with callbacks that look bridge_
// up when they run.
class WatchPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch::Config c;
    c.clock = clk_;
    c.executor = ex_;
    c.sink = std::make_shared<UpSink>();
    // Every gate is open, so a refusal seen in a test comes from the bridge or from the state of
    // the task.
    c.gate.workbench_on = [] { return true; };
    c.gate.secure = [] { return true; };
    c.gate.paired = [](const std::string&) { return true; };
    c.gate.phone = [] { return std::pair<bool, std::string>{true, ""}; };
    c.gate.drive_on = [](const std::string&) { return true; };
    c.emit = [this](const std::string& name, const watch::EventData& d) {
      // The check covers events emitted before the bridge exists. The two checkpoint callbacks
      // below go without it because cards are shown only after SetUp.
      if (bridge_) bridge_->Event(name, d);
    };
    c.on_checkpoint = [this](const std::string& id, const hands::Card& card) {
      bridge_->Checkpoint(id, card);
    };
    c.on_checkpoint_gone = [this](const std::string& id, const hands::Card& card, const std::string& why) {
      bridge_->CheckpointGone(id, card, why);
    };
    hub_ = watch::Hub::New(std::move(c));
    WatchPhoneDeps d;
    d.hub = hub_;
    d.channel = [this](const std::string& dev) -> std::shared_ptr<watch::Channel> {
      auto it = phones_.find(dev);
      // A device that was not registered through Phone has no channel, which Push treats as a
      // reason to drop it.
      return it == phones_.end() ? nullptr : it->second;
    };
    d.has_consent = [] { return true; };
    // The device name alone decides: a phone called "unread" can subscribe but gets no pushes.
    d.read_ok = [](const std::string& dev) { return dev != "unread"; };
    d.spend_nonce = [this](const std::string& dev, const std::string& nonce) {
      // A nonce counts once per device and needs 16 characters or more. "short" has 5 and fails
      // just as a repeated one does, so the bridge answers "replayed" to both.
      return nonce.size() >= 16 && spent_.insert(dev + "/" + nonce).second;
    };
    // Read on each call, so a test can switch the engine on after SetUp.
    d.has_hands = [this] { return hands_; };
    // Like the engine, an answer withdraws the card (and so ends the checkpoint) before it returns.
    d.pending = [this] { return pending_; };
    d.approve = [this](const std::string& id, const std::string&) -> base::Status {
      // The hub calls CheckpointGone from inside this, while the bridge's Approve is still waiting
      // for the answer. The reason "answered_phone" comes out only if the phone's mark was set
      // beforehand.
      hub_->CardGone(id, "approved");
      return {};
    };
    d.decline = [this](const std::string& id) {
      hub_->CardGone(id, "declined");
      return true;
    };
    bridge_ = std::make_shared<WatchPhone>(std::move(d));
  }
  void TearDown() override { hub_->Close(); }

  std::shared_ptr<FakePhone> Phone(const std::string& dev) {
    auto p = std::make_shared<FakePhone>(dev);
    phones_[dev] = p;
    return p;
  }
  // Handles a private copy of the bytes, so zeroing done by the bridge can't be seen by the
  // caller; the secret test calls Handle directly for that.
  void Send(FakePhone& p, const json& msg) {
    std::string bytes = msg.dump();
    bridge_->Handle(p, msg.value("t", ""), bytes);
  }
  static hands::Card TaskCard(const std::string& id) {
    hands::Card c;
    c.id = id;
    c.kind = "task";
    c.task = hands::CardTaskInfo{"buy socks", {"shop.example.com"}};
    c.digest = std::string(64, 'a');
    return c;
  }
  // The card names no task, so the task id in the pushed message is the hub's own choice. Its
  // first line equals the title, and phone_approvable is true even for a deletion, to show that
  // the bridge overrides it.
  static hands::Card Checkpoint(const std::string& id, bool del) {
    hands::Card c;
    c.id = id;
    c.kind = "checkpoint";
    c.title = "Pay 12 EUR";
    c.lines = {"Pay 12 EUR", "to shop.example.com", "card ending 42"};
    c.args = {{"host", "shop.example.com"}};
    c.del = del;
    c.phone_approvable = true;
    c.digest = std::string(64, 'c');
    return c;
  }
  // Signs and sends an approval for "cp1" the way a phone would, and returns the last message
  // received. A successful answer pushes "watch.checkpoint.gone" before the reply, so the reply is
  // the last one. Clearing got first keeps an older message from being taken for the answer.
  json Approve(FakePhone& p, const std::string& decision, const std::string& nonce, size_t sig_bytes,
               const std::string& mac_key, const std::string& task = "t1") {
    std::string hash;
    std::string signed_input =
        WatchPhone::ActionMessage("checkpoint", task, "cp1", std::string(64, 'c'), decision, nonce, hash);
    json m = {{"t", "watch.approve"},
              {"id", "a1"},
              {"task_id", task},
              {"ref_kind", "checkpoint"},
              {"ref", "cp1"},
              {"digest", std::string(64, 'c')},
              {"decision", decision},
              {"nonce", nonce},
              {"mac", base::HexEncode(base::HmacSha256(mac_key, signed_input))}};
    // Zero leaves the member out altogether, which Decode reads as an empty signature; 63 gives
    // one that is a byte short.
    if (sig_bytes) m["chip_sig"] = base::HexEncode(std::string(sig_bytes, 's'));
    p.got.clear();
    Send(p, m);
    return p.got.empty() ? json() : p.got.back();
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<watch::Hub> hub_;
  std::shared_ptr<WatchPhone> bridge_;
  std::map<std::string, std::shared_ptr<FakePhone>> phones_;
  // Lasts for the whole test, so approvals meant to get through need nonces of their own.
  std::set<std::string> spent_;
  // Off by default: a well-proved approval then stops at "not_available_yet".
  bool hands_ = false;
  // Stands in for the engine's waiting cards. The fake answers don't remove entries, so a test
  // sets it for each card.
  std::vector<hands::Card> pending_;
};

TEST_F(WatchPhoneTest, ListSubscribesAndAnswersOnlyWithAnID) {
  auto p = Phone("dev-a");
  // Without an id this still subscribes the phone; only the reply is left out.
  Send(*p, {{"t", "watch.list"}});
  EXPECT_TRUE(p->got.empty());
  Send(*p, {{"t", "watch.list"}, {"id", "1"}});
  ASSERT_EQ(p->got.size(), 1u);
  EXPECT_EQ(p->got[0], (json{{"t", "wb.reply"},
                             {"id", "1"},
                             {"ok", true},
                             {"result", {{"tasks", json::array()}, {"checkpoints", json::array()}}}}));
  Send(*p, {{"t", "watch.ask"}, {"id", "2"}});
  EXPECT_EQ(p->got.back()["error"]["code"], "phone_see_only");
  Send(*p, {{"t", "watch.stop"}, {"id", "3"}, {"task_id", "nope"}});
  EXPECT_EQ(p->got.back()["error"]["code"], "not_found");
  Send(*p, {{"t", "watch.stop"}, {"task_id", "nope"}});  // refused, and still no answer
  // Three answers so far: the list, the refused ask and the first stop.
  EXPECT_EQ(p->got.size(), 3u);
  std::string junk = "{\"t\":\"watch.list\",\"id\":7}";  // an id of the wrong type: undecodable
  bridge_->Handle(*p, "watch.list", junk);
  EXPECT_EQ(p->got.size(), 3u);

  // Subscribed: the hub's tasks are pushed, and a running task with a tab is watched at once.
  hub_->CardShown(TaskCard("t1"));
  auto pushed = p->Of("watch.task");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["task"], (json{{"task_id", "t1"},
                                     {"goal", "buy socks"},
                                     {"sites", {"shop.example.com"}},
                                     {"state", "card"},
                                     {"origin", "laptop"},
                                     {"digest", std::string(64, 'a')},
                                     {"phone_approvable", false}}));
  // The task still waits on its card, and a task in that state isn't viewed.
  EXPECT_FALSE(hub_->Viewing("t1", "dev-a"));
  hub_->CardGone("t1", "approved");
  EXPECT_FALSE(hub_->Viewing("t1", "dev-a"));  // no tab yet
  // Attaching the source makes the task ready, and the bridge then starts the view for the phone
  // that listed earlier.
  bridge_->Attached("t1", std::make_shared<Src>());
  EXPECT_TRUE(hub_->Viewing("t1", "dev-a"));
}

TEST_F(WatchPhoneTest, APhoneWithoutAReadyChannelIsDroppedAndAnUnreadOneSkipped) {
  auto a = Phone("dev-a"), u = Phone("unread");
  Send(*a, {{"t", "watch.list"}});
  Send(*u, {{"t", "watch.list"}});
  hub_->CardShown(TaskCard("t1"));
  EXPECT_EQ(a->Of("watch.task").size(), 1u);
  EXPECT_TRUE(u->got.empty());  // its reading window is closed
  // The caption that follows finds the channel not ready, and that push removes the phone from the
  // subscribers. Being ready again for "step two" doesn't bring it back.
  a->ready = false;
  hub_->Caption("t1", "step one", 1);
  a->ready = true;
  hub_->Caption("t1", "step two", 2);
  EXPECT_TRUE(a->Of("watch.caption").empty());  // dropped: it must list again
  Send(*a, {{"t", "watch.list"}});
  hub_->Caption("t1", "step three", 3);
  // Only the caption after the second list arrives; the two missed ones are not sent later.
  EXPECT_EQ(a->Of("watch.caption"),
            (std::vector<json>{{{"t", "watch.caption"}, {"task_id", "t1"}, {"text", "step three"}}}));
}

TEST_F(WatchPhoneTest, CheckpointsArePushedAndTheirEndTellsWhoAnswered) {
  auto p = Phone("dev-a");
  p->chip_ok = true;
  hands_ = true;
  Send(*p, {{"t", "watch.list"}});
  // Each row gives an outcome, whether the card is a deletion, whether the phone answers it, and
  // the reason expected. Deletions come only with answered false, since the phone can't answer
  // them.
  struct Case {
    std::string outcome;
    bool del, answered;
    std::string reason;
  } cases[] = {
      {"expired", true, false, "refused"},           {"expired", false, false, "timed_out"},
      {"approved", false, true, "answered_phone"},   {"approved", true, false, "held_laptop"},
      {"approved", false, false, "approved_laptop"}, {"declined", false, true, "answered_phone"},
      {"declined", false, false, "refused"},         {"killed", false, false, "stopped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + (c.del ? " delete" : "") + (c.answered ? " answered" : ""));
    // A new task for each case keeps the nonces distinct, as they contain its name:
    // "nonce-t1-0123456789abc" is 22 characters long and passes the length check.
    std::string task = "t" + std::to_string(++n);
    hub_->CardShown(TaskCard(task));
    // Approving the task's card sets it running, so that the checkpoint shown next has a task to
    // belong to.
    hub_->CardGone(task, "approved");
    p->got.clear();
    auto card = Checkpoint("cp1", c.del);
    // The bridge looks the card up here as well as in the hub, so an approval needs it in both.
    pending_ = {card};
    hub_->CardShown(card);
    auto cp = p->Of("watch.checkpoint");
    ASSERT_EQ(cp.size(), 1u);
    EXPECT_EQ(cp[0]["task_id"], task);
    EXPECT_EQ(cp[0]["checkpoint"]["kind"], c.del ? "delete" : "binding");
    EXPECT_EQ(cp[0]["checkpoint"]["phone_approvable"], !c.del);
    EXPECT_EQ(cp[0]["checkpoint"]["site"], "shop.example.com");
    EXPECT_EQ(cp[0]["checkpoint"]["detail"], "to shop.example.com card ending 42");
    if (c.answered) {
      json r = Approve(*p, c.outcome == "approved" ? "allow" : "deny", "nonce-" + task + "-0123456789abc", 64,
                       p->key, task);
      EXPECT_EQ(r, (json{{"t", "wb.reply"}, {"id", "a1"}, {"ok", true}, {"result", json::object()}}));
    } else {
      // The refused "deny" must leave no mark behind: the end that follows still has to read
      // "held_laptop" or "refused", not "answered_phone".
      if (c.del)
        EXPECT_EQ(Approve(*p, "deny", "nonce-d" + task + "-0123456789", 0, p->key, task)["error"]["code"],
                  "needs_laptop");
      hub_->CardGone("cp1", c.outcome);
    }
    auto gone = p->Of("watch.checkpoint.gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(
        gone[0],
        (json{{"t", "watch.checkpoint.gone"}, {"task_id", task}, {"cp_id", "cp1"}, {"reason", c.reason}}));
    // Ends the task so that the next case's checkpoint can't be put down to this one.
    hub_->End(task, "done");
  }
  // Unknown references are not found.
  hub_->CardShown(TaskCard("t9"));
  hub_->CardGone("t9", "approved");
  // pending_ still holds "cp1" from the last case, so "not_found" comes from the hub's lookup of
  // the reference, not from a missing engine card.
  EXPECT_EQ(Approve(*p, "deny", "nonce-unknown-0123456789", 0, p->key, "t9")["error"]["code"], "not_found");
}

TEST_F(WatchPhoneTest, ApprovalsAreProvedBeforeAnythingIsAsked) {
  auto p = Phone("dev-a");
  const std::string nonce = "n-0123456789abcdef";
  // The order of the rows matters, because the first five share one nonce. The ones before "deny"
  // fail ahead of the nonce check and leave it unspent; "deny" spends it, and the next row then
  // gets "replayed".
  struct Case {
    const char* name;
    std::string decision, nonce;
    size_t sig;
    std::string key;
    std::string want;
  } cases[] = {
      {"a MAC under another key", "deny", nonce, 0, std::string(32, 'x'), "bad_mac"},
      {"allow with a 63-byte chip signature", "allow", nonce, 63, p->key, "face_required"},
      {"allow without a chip signature", "allow", nonce, 0, p->key, "face_required"},
      {"an unknown decision", "maybe", nonce, 0, p->key, "bad_input"},
      // A deny needs no signature; with no hands at all it ends there, its nonce spent.
      {"deny", "deny", nonce, 0, p->key, "not_available_yet"},
      {"the same approval twice", "deny", nonce, 0, p->key, "replayed"},
      {"a short nonce", "deny", "short", 0, p->key, "replayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Approve(*p, c.decision, c.nonce, c.sig, c.key)["error"]["code"], c.want);
  }
  // With no key on the channel the answer comes before the MAC is compared, so the empty key used
  // for signing has no effect.
  p->key.clear();
  EXPECT_EQ(Approve(*p, "deny", "n-fedcba9876543210", 0, "")["error"]["code"], "not_available_yet");
  // "plan" is not a known kind of reference, and this is refused before the missing MAC and nonce
  // matter.
  Send(*p, {{"t", "watch.approve"}, {"id", "b"}, {"ref_kind", "plan"}, {"ref", "x"}, {"task_id", "t"}});
  EXPECT_EQ(p->got.back()["error"]["code"], "bad_input");
  // The signed input, byte for byte.
  EXPECT_EQ(WatchPhone::ActionMessage("card", "t1", "r", "d", "allow", "n", ""),
            "quivlets-wa1\nwatch\ncard\nt1\nr\nd\nallow\nn\n");
}

TEST_F(WatchPhoneTest, InputGoesToTheHubAndSecretsAreWiped) {
  auto p = Phone("dev-a");
  Send(*p, {{"t", "watch.list"}});
  auto src = std::make_shared<Src>();
  hub_->CardShown(TaskCard("t1"));
  hub_->CardGone("t1", "approved");
  bridge_->Attached("t1", src);
  // The keys below reach the source only through the hub, so the phone takes the task over first.
  Send(*p, {{"t", "watch.takeover"}, {"id", "1"}, {"task_id", "t1"}});
  EXPECT_EQ(p->got.back(), (json{{"t", "wb.reply"}, {"id", "1"}, {"ok", true}, {"result", json::object()}}));
  for (const char* word : {"F5", "enter", "a", "Tab"})
    Send(*p, {{"t", "watch.key"}, {"task_id", "t1"}, {"key", word}});
  // Only the exact lower-case "enter" is translated. "F5", "a" and even "Tab" arrive as empty key
  // names, so the phone can't name a key outside the short list.
  EXPECT_THAT(src->calls, ::testing::ElementsAre("key:", "key:Enter", "key:", "key:"));
  std::string bytes =
      json{{"t", "watch.secret"}, {"id", "2"}, {"task_id", "t1"}, {"field_id", "m0"}, {"value", "271828"}}
          .dump();
  // Called directly, since the zeros have to show in this very string. The length stays the same:
  // the bytes are overwritten, not cut off.
  bridge_->Handle(*p, "watch.secret", bytes);
  EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
  EXPECT_EQ(p->got.back()["error"]["code"], "invalid_state");  // never handed over
  Send(*p, {{"t", "watch.handback"}, {"id", "3"}, {"task_id", "t1"}});
  EXPECT_EQ(p->got.back()["ok"], true);
  // The first handback ended the take-over, so a second one has nothing to end.
  Send(*p, {{"t", "watch.handback"}, {"id", "4"}, {"task_id", "t1"}});
  EXPECT_EQ(p->got.back()["error"]["code"], "invalid_state");
  // Looks through everything the phone received during the test, replies and pushes alike, for the
  // secret it sent.
  for (const auto& j : p->got) EXPECT_EQ(j.dump().find("271828"), std::string::npos);
}

}  // namespace
}  // namespace quiv::families
