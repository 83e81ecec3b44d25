// The phone link over the real relay client and the in-process test relay (loopback TLS), a link on a
// store in a private folder, recording hooks and scripted phones. The link's own timings run on a
// manual clock; the relay client keeps real time.
#include "internal/wblink/link.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/wblink/relay.h"
#include "testing/cloud/relay.h"
#include "testing/cloud/testcloud.h"
#include "testing/phone/phone.h"

namespace quiv::wblink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Gesture tokens as the hands engine keeps them: each for one subject, taken once.
class Tokens final : public Witness {
 public:
  std::string Mint(const std::string& subject) {
    std::lock_guard l(mu_);
    std::string t = "tok-" + std::to_string(++n_);
    open_[t] = subject;
    return t;
  }
  bool Take(const std::string& token, const std::string& subject, bool) override {
    std::lock_guard l(mu_);
    auto it = open_.find(token);
    if (it == open_.end()) return false;
    bool ok = it->second == subject;
    open_.erase(it);
    return ok;
  }

 private:
  std::mutex mu_;
  int n_ = 0;
  std::map<std::string, std::string> open_;
};

// The relay client as the link's sender; `full` makes it answer as a relay whose queue is full.
class RelaySend final : public Sender {
 public:
  explicit RelaySend(std::shared_ptr<Relay> r) : r_(std::move(r)) {}
  base::Status Send(Frame f) override {
    if (full) {
      ++refused;
      return base::Fail(std::string(kErrQueueFull));
    }
    return r_->Send(std::move(f));
  }
  bool Up() const override { return r_->Up(); }

  std::atomic<bool> full{false};
  std::atomic<int> refused{0};

 private:
  std::shared_ptr<Relay> r_;
};

class LinkRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    user_ = cloud_->state().AddAccount({});
    dir_ = fs::temp_directory_path() / ("wblink-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ca_ = (dir_ / "ca.pem").string();
    std::ofstream(ca_) << cloud_->CaPem();
    auto sealer = NewKeySealer(std::string(32, 'k'));
    ASSERT_TRUE(sealer);
    auto st = OpenStore((dir_ / "workbench-link.json").string(), std::move(*sealer));
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    Build();
  }
  void TearDown() override {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
    if (link_) link_->CloseAll("");
    link_.reset();
    relay_.reset();
    cloud_.reset();
    fs::remove_all(dir_);
  }

  void Build() {
    RelayConfig rc;
    rc.url = cloud_->Url("relay", true) + "/ws";
    rc.extra_roots_pem = cloud_->CaPem();
    auto me = store_->LaptopKey();
    ASSERT_TRUE(me);
    rc.device_key = base::Base64RawUrlEncode(wbchan::View(me->Pub));
    rc.executor = exec_;
    const std::string token = cloud_->state().IssueSession(user_);
    rc.auth = [token](const base::Context&) -> Result<RelayToken> {
      RelayToken t;
      t.jwt = keys::SecureBytes::From(token);
      return t;
    };
    rc.on_frame = [this](const Frame& f) {
      if (auto l = std::atomic_load(&link_)) l->HandleFrame(f);
    };
    rc.on_up = [this] {
      if (auto l = std::atomic_load(&link_)) l->RelayUp();
    };
    rc.on_down = [this](std::string_view) {
      if (auto l = std::atomic_load(&link_)) l->RelayDown();
      std::lock_guard l(mu_);
      ++relay_downs_;
      cv_.notify_all();
    };
    auto r = NewRelay(std::move(rc));
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);

    Config lc;
    lc.atom = "77";
    lc.laptop_label = "Desk";
    lc.store = store_;
    lc.witness = tokens_;
    sender_ = std::make_shared<RelaySend>(relay_);
    lc.relay = sender_;
    lc.clock = clk_;
    lc.scope = [this](const std::string&) -> Scope { return drive_ ? "drive" : "watch"; };
    lc.paused = [this] { return paused_.load(); };
    lc.hooks.event = [this](const std::string& name, const json& f) {
      std::lock_guard l(mu_);
      events_.push_back({name, f});
      cv_.notify_all();
    };
    lc.hooks.message = [this](const std::shared_ptr<Channel>&, const std::string& t,
                              const std::string& body) {
      std::lock_guard l(mu_);
      messages_.push_back(json::parse(body));
      (void)t;
      cv_.notify_all();
    };
    lc.hooks.detached = [this](const std::shared_ptr<Channel>&, const std::string& why) {
      std::lock_guard l(mu_);
      detached_.push_back(why);
      cv_.notify_all();
    };
    auto l = Link::New(std::move(lc));
    ASSERT_TRUE(l) << l.error().Text();
    std::atomic_store(&link_, *l);
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::thread([this] { relay_->Run(ctx_); });
    ASSERT_TRUE(Wait([&] { return relay_->Up(); })) << "the relay never came up";
  }

  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mu_);
    while (!pred()) {
      if (cv_.wait_until(l, std::min(until, std::chrono::steady_clock::now() + 20ms)) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until)
        return pred();
    }
    return true;
  }
  std::optional<json> EventNamed(const std::string& name) {
    std::optional<json> out;
    Wait([&] {
      for (auto& [n, f] : events_)
        if (n == name) {
          out = f;
          return true;
        }
      return false;
    });
    return out;
  }

  std::unique_ptr<phonekit::ScriptedPhone> Phone() {
    auto p = std::make_unique<phonekit::ScriptedPhone>(
        std::vector<std::string>{"--relay", cloud_->Url("relay", true) + "/ws", "--ca", ca_, "--token",
                                 cloud_->state().IssueSession(user_)});
    EXPECT_EQ(p->Call({{"cmd", "connect"}})["ok"], true);
    return p;
  }

  // Pairs the phone through the link: open, the phone's handshake and hello, both confirmations.
  json Pair(phonekit::ScriptedPhone& phone, const std::string& label = "Ann") {
    auto [st, err] = link_->PairOpen(tokens_->Mint("wb.pair.open"));
    EXPECT_TRUE(err) << err.error().Text();
    json p =
        phone.Call({{"cmd", "pair"}, {"qr", st.qr}, {"label", label}, {"platform", "ios"}, {"atom", "77"}});
    EXPECT_EQ(p["ok"], true) << p.dump();
    EXPECT_TRUE(Wait([&] { return link_->PairStatus().phase == PairPhase::kSas; }));
    EXPECT_EQ(phone.Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true);
    EXPECT_TRUE(link_->PairConfirm(tokens_->Mint("wb.pair.confirm")));
    json got = phone.Call({{"cmd", "recv"}, {"t", "pair."}, {"timeout", 5}});
    EXPECT_EQ(got["msg"]["t"], "pair.confirmed") << got.dump();
    return p;
  }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::string user_;
  fs::path dir_;
  std::string ca_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{8});
  std::shared_ptr<Store> store_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<RelaySend> sender_;
  std::shared_ptr<Link> link_;
  base::Context ctx_;
  std::thread runner_;
  std::atomic<bool> paused_{false};
  bool drive_ = true;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<json> messages_;
  std::vector<std::string> detached_;
  int relay_downs_ = 0;

  // Attaches the phone afresh (with a new minute of the route's handshake budget) and answers its
  // ready channel, the hooks' records emptied.
  std::shared_ptr<Channel> Attach(phonekit::ScriptedPhone& phone, const std::string& device) {
    clk_->Advance(61s);
    json r = phone.Call({{"cmd", "attach"}, {"scope", "watch"}});
    EXPECT_TRUE(r.contains("ready")) << r.dump();
    std::shared_ptr<Channel> ch;
    EXPECT_TRUE(Wait([&] {
      ch = link_->ChannelOf(device);
      return ch && ch->Ready();
    }));
    std::lock_guard l(mu_);
    messages_.clear();
    detached_.clear();
    return ch;
  }
  // The phone's notes, in the order it opened them, until `n` came or none came for a while.
  std::vector<int> PhoneNotes(phonekit::ScriptedPhone& phone, int n) {
    std::vector<int> got;
    while (static_cast<int>(got.size()) < n) {
      json m = phone.Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 5}});
      if (!m.contains("msg")) break;
      got.push_back(m["msg"]["n"].get<int>());
    }
    // Nothing more (a second copy would be here by now: it travels right behind the first).
    EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 0.3}})["error"], "no answer");
    return got;
  }
};

std::vector<int> Upto(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST_F(LinkRig, PairAttachTalkAndRevoke) {
  auto phone = Phone();
  json p = Pair(*phone);
  const std::string device = p["device"];
  auto rec = store_->Get(device);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->epoch, 1u);
  EXPECT_EQ(rec->label, "Ann");
  EXPECT_EQ(rec->platform, "ios");
  auto sas = EventNamed("wb.pair.sas");
  ASSERT_TRUE(sas);
  EXPECT_EQ((*sas)["sas"], p["sas"]);
  ASSERT_TRUE(EventNamed("wb.pair.done"));

  json ready = phone->Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(ready["ready"], "drive") << ready.dump();
  ASSERT_TRUE(Wait([&] { return link_->ChannelOf(device) != nullptr; }));
  auto ch = link_->ChannelOf(device);
  EXPECT_EQ(link_->Devices().at(0).scope, "drive");

  // 1,000 messages each way, once and in order, with an ack every 16 from both sides.
  constexpr int kN = 1000;
  // In windows of 50, within the relay client's queue of 128.
  for (int i = 0; i < kN; i += 50) {
    for (int j = i; j < i + 50; ++j) ASSERT_TRUE(ch->Send(json{{"t", "note"}, {"n", j}}.dump()));
    for (int j = i; j < i + 50; ++j) {
      json m = phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 5}});
      ASSERT_EQ(m["msg"]["n"], j) << m.dump();
    }
  }
  for (int i = 0; i < kN; ++i)
    ASSERT_EQ(phone->Call({{"cmd", "send"}, {"msg", {{"t", "up"}, {"n", i}}}})["ok"], true);
  ASSERT_TRUE(Wait([&] { return messages_.size() >= kN; }, 20s));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(messages_[i]["n"], i);
  // The phone acknowledged every 16 it read: of the 1,000 notes the laptop holds only the last
  // unacknowledged few, beside its own 62 acks the phone has not read yet.
  EXPECT_LT(ch->Buffered().records, 16u + 62u + 2u);
  json ack = phone->Call({{"cmd", "recv"}, {"t", "ack"}, {"timeout", 5}});
  EXPECT_EQ(ack["msg"]["t"], "ack");

  // Revoked: the phone hears a bye, the hooks the detach, the store keeps a tombstone.
  ASSERT_TRUE(link_->Revoke(device));
  json bye = phone->Call({{"cmd", "recv"}, {"t", "bye"}, {"timeout", 5}});
  EXPECT_EQ(bye["msg"]["reason"], "revoked");
  ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
  EXPECT_EQ(detached_.back(), "revoked");
  EXPECT_TRUE(store_->Get(device)->revoked);
  auto revoked = EventNamed("wb.device.revoked");
  ASSERT_TRUE(revoked);
  EXPECT_EQ((*revoked)["by"], "laptop");
  // The revoked phone still completes the handshake; its hello gets "revoked".
  EXPECT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "watch"}})["bye"], "revoked");
}

TEST_F(LinkRig, AttachRefusals) {
  auto phone = Phone();
  json p = Pair(*phone);
  const std::string device = p["device"];
  struct Case {
    const char* name;
    json attach;
    std::function<void()> before;
    std::string want;  // "ready", a bye reason, or "no answer"
  };
  const std::vector<Case> cases = {
      {"aid of 7", {{"aid", "abcdefg"}, {"timeout", 1}}, nullptr, "no answer"},
      {"aid of 65", {{"aid", std::string(65, 'a')}, {"timeout", 1}}, nullptr, "no answer"},
      {"aid with a dot", {{"aid", "abcd.efgh"}, {"timeout", 1}}, nullptr, "no answer"},
      {"a bad chip signature", {{"bad_sig", true}, {"timeout", 1}}, nullptr, "no answer"},
      {"another device in the hello",
       {{"device", std::string(43, 'A')}, {"timeout", 1}},
       nullptr,
       "no answer"},
      {"wrong epoch", {{"epoch", 2}}, nullptr, "refused"},
      {"paused", json::object(), [this] { paused_ = true; }, "paused"},
      {"once more", {{"aid", "repeated-aid-1"}}, [this] { paused_ = false; }, "ready"},
      {"an attach id seen before", {{"aid", "repeated-aid-1"}, {"timeout", 1}}, nullptr, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh minute of the route's handshake budget.
    clk_->Advance(61s);
    if (c.before) c.before();
    json cmd = c.attach;
    cmd["cmd"] = "attach";
    cmd["scope"] = "watch";
    json got = phone->Call(cmd);
    std::string out = got.value("ok", false) ? (got.contains("ready") ? "ready" : got.value("bye", ""))
                                             : got.value("error", "");
    EXPECT_EQ(out, c.want) << got.dump();
  }
  // A sixth attach from one route within a minute gets no answer, even with a new attach id.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(phone->Call({{"cmd", "attach"}, {"scope", "watch"}}).contains("ready"));
  EXPECT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "watch"}, {"timeout", 1}})["error"], "no answer");
  EXPECT_EQ(link_->Channels().size(), 1u);
}

TEST_F(LinkRig, ThirdPhoneIsBusyAndTheSamePhoneReplaces) {
  auto a = Phone(), b = Phone(), c = Phone();
  Pair(*a, "A");
  Pair(*b, "B");
  Pair(*c, "C");
  EXPECT_EQ(a->Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch");
  EXPECT_EQ(b->Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch");
  EXPECT_EQ(c->Call({{"cmd", "attach"}, {"scope", "watch"}})["bye"], "busy");
  // The same phone again: the new channel is admitted, the old one closes "replaced".
  EXPECT_EQ(a->Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch");
  ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
  EXPECT_EQ(detached_.back(), "replaced");
  EXPECT_EQ(link_->Channels().size(), 2u);
  // Pausing "all" closes every channel "paused"; "hands" closes none.
  Frame pause;
  pause.t = "node.pause";
  pause.scope = "hands";
  link_->HandleFrame(pause);
  EXPECT_EQ(link_->Channels().size(), 2u);
  pause.scope = "all";
  link_->HandleFrame(pause);
  EXPECT_TRUE(link_->Channels().empty());
}

TEST_F(LinkRig, PairingWindowsAndCancel) {
  // The 120 s window of the QR passes with nothing sent to anyone.
  auto [st, err] = link_->PairOpen(tokens_->Mint("wb.pair.open"));
  ASSERT_TRUE(err);
  EXPECT_EQ(link_->PairOpen(tokens_->Mint("wb.pair.open")).second.error().Text(), kErrPairOpen);
  clk_->Advance(121s);
  EXPECT_EQ(link_->PairStatus().phase, PairPhase::kFailed);
  EXPECT_EQ(link_->PairStatus().reason, "psk_expired");
  // A gesture for another subject is refused.
  EXPECT_EQ(link_->PairOpen(tokens_->Mint("wb.pair.confirm")).second.error().Text(), kErrGesture);

  // Cancelled after the handshake: the phone gets the sealed denial.
  auto phone = Phone();
  auto [st2, err2] = link_->PairOpen(tokens_->Mint("wb.pair.open"));
  ASSERT_TRUE(err2);
  EXPECT_EQ(phone->Call({{"cmd", "pair"}, {"qr", st2.qr}, {"label", "x"}, {"atom", "77"}})["ok"], true);
  ASSERT_TRUE(Wait([&] { return link_->PairStatus().phase == PairPhase::kSas; }));
  EXPECT_EQ(link_->PairConfirm(tokens_->Mint("wb.pair.open")).error().Text(), kErrGesture);
  link_->PairCancel();
  json got = phone->Call({{"cmd", "recv"}, {"t", "pair."}, {"timeout", 5}});
  EXPECT_EQ(got["msg"], json({{"t", "pair.denied"}})) << got.dump();
  EXPECT_EQ(link_->PairStatus().reason, "cancelled");

  // No confirmation within 180 s of the hello fails with "timeout".
  auto [st3, err3] = link_->PairOpen(tokens_->Mint("wb.pair.open"));
  ASSERT_TRUE(err3);
  EXPECT_EQ(phone->Call({{"cmd", "pair"}, {"qr", st3.qr}, {"label", "x"}, {"atom", "77"}})["ok"], true);
  ASSERT_TRUE(Wait([&] { return link_->PairStatus().phase == PairPhase::kSas; }));
  clk_->Advance(181s);
  EXPECT_EQ(link_->PairStatus().reason, "timeout");
}

TEST_F(LinkRig, EightLivePairingsAndAMessageOneOfTheWrongSize) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clk_->Now().time_since_epoch()).count();
  for (int i = 0; i < 8; ++i) {
    Pairing p;
    p.device = "dev" + std::to_string(i);
    p.confirmed_at = p.paired_at = now;
    p.epoch = 1;
    ASSERT_TRUE(store_->Put(p));
  }
  EXPECT_EQ(link_->PairOpen(tokens_->Mint("wb.pair.open")).second.error().Text(), kErrTooMany);
  ASSERT_TRUE(link_->Revoke("dev0"));
  auto [st, err] = link_->PairOpen(tokens_->Mint("wb.pair.open"));
  ASSERT_TRUE(err) << err.error().Text();
  // Messages 1 of 47 and 49 bytes are ignored and the window stays open for the real one.
  auto phone = Phone();
  for (int n : {47, 49})
    ASSERT_EQ(
        phone->Call(
            {{"cmd", "raw"},
             {"frame",
              {{"t", "wb.relay"}, {"k", "pair"}, {"ct", base::Base64StdEncode(std::string(n, 'x'))}}}})["ok"],
        true);
  EXPECT_EQ(phone->Call({{"cmd", "pair"}, {"qr", st.qr}, {"label", "x"}, {"atom", "77"}})["ok"], true);
  EXPECT_TRUE(Wait([&] { return link_->PairStatus().phase == PairPhase::kSas; }));
}

TEST_F(LinkRig, RepairingRaisesTheEpochAndReplaces) {
  auto phone = Phone();
  json p = Pair(*phone);
  EXPECT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch");
  Pair(*phone);
  EXPECT_EQ(store_->Get(p["device"].get<std::string>())->epoch, 2u);
  ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
  EXPECT_EQ(detached_.back(), "replaced");
}

TEST_F(LinkRig, RelayCutResendsInOrderAndAnOverflowIsUnreachable) {
  auto phone = Phone();
  json p = Pair(*phone);
  ASSERT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch");
  auto ch = link_->ChannelOf(p["device"]);
  ASSERT_TRUE(ch);
  // Cut: what is sent meanwhile waits, and goes out once, in order, when the relay is back.
  ASSERT_TRUE(cloud_->Relay().Cut("laptop"));
  ASSERT_TRUE(Wait([&] { return !relay_->Up(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch->Send(json{{"t", "note"}, {"n", i}}.dump()));
  ASSERT_TRUE(Wait([&] { return relay_->Up(); }, 20s));
  for (int i = 0; i < 100; ++i) {
    json m = phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 10}});
    ASSERT_EQ(m["msg"]["n"], i) << m.dump();
  }
  EXPECT_EQ(phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 0.3}})["error"], "no answer");
  // 600 records while down overflow the buffer of 512: once the relay is back the channel ends
  // "unreachable" rather than skip a record.
  ASSERT_TRUE(cloud_->Relay().Cut("laptop"));
  ASSERT_TRUE(Wait([&] { return !relay_->Up(); }));
  for (int i = 0; i < 600; ++i) (void)ch->Send(json{{"t", "note"}, {"n", i}}.dump());
  EXPECT_EQ(ch->Buffered().records, kMaxBuffered);
  ASSERT_TRUE(Wait([&] { return !detached_.empty(); }, 20s));
  EXPECT_EQ(detached_.back(), "unreachable");
}

TEST_F(LinkRig, ExpiryIsAnnouncedOnceAndAgainAfterAReconfirm) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  auto expired = [&] {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& [name, f] : events_) n += name == "wb.device.revoked" && f["by"] == "expired";
    return n;
  };
  clk_->Advance(std::chrono::seconds(wbchan::kPairingLife));
  link_->Sweep();
  EXPECT_EQ(expired(), 0) << "live at exactly 30 days";
  clk_->Advance(1s);
  link_->Sweep();
  link_->Sweep();
  EXPECT_EQ(expired(), 1);
  EXPECT_TRUE(link_->Devices().at(0).expired);
  EXPECT_EQ(link_->Reconfirm(tokens_->Mint("wb.devices.reconfirm:other"), device).error().Text(),
            kErrGesture);
  ASSERT_TRUE(link_->Reconfirm(tokens_->Mint("wb.devices.reconfirm:" + device), device));
  link_->Sweep();
  EXPECT_FALSE(link_->Devices().at(0).expired);
  clk_->Advance(std::chrono::seconds(wbchan::kPairingLife + 1));
  link_->Sweep();
  EXPECT_EQ(expired(), 2);
  // A relay's revoke of a device it does not know changes nothing.
  Frame f;
  f.t = "wb.revoke";
  f.device = "nobody";
  link_->HandleFrame(f);
  EXPECT_EQ(store_->List().size(), 1u);
  EXPECT_FALSE(store_->Get(device)->revoked);
}

// The relay's faults on the way, each for one record. A duplicate is dropped quietly by either side.
// A record held back toward the phone makes it drop what comes ahead of it until its resume, which
// has the laptop send the rest again; toward the laptop, a record ahead of its sequence ends the
// channel "error". In no case is a message delivered twice.
TEST_F(LinkRig, RelayFaultsNeverDeliverTwice) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  struct Case {
    std::string dir, action;
    std::vector<int> want;  // the notes delivered, in order
    std::string closed;     // the channel's end, or "" when it stays
  };
  constexpr int kN = 10;
  const std::vector<Case> cases = {
      {"to_laptop", "duplicate", Upto(kN), ""},
      {"to_phone", "duplicate", Upto(kN), ""},
      {"to_phone", "reorder", Upto(kN), ""},
      {"to_laptop", "reorder", {}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.action);
    auto ch = Attach(*phone, device);
    ASSERT_TRUE(ch);
    cloud_->Relay().Fault(c.dir, c.action, 1);
    std::vector<int> got;
    if (c.dir == "to_laptop") {
      for (int i = 0; i < kN; ++i)
        ASSERT_EQ(phone->Call({{"cmd", "send"}, {"msg", {{"t", "note"}, {"n", i}}}})["ok"], true);
      if (c.closed.empty()) {
        ASSERT_TRUE(Wait([&] { return messages_.size() >= static_cast<std::size_t>(kN); }));
        // A last note behind the others: any second copy would have come before it.
        ASSERT_EQ(phone->Call({{"cmd", "send"}, {"msg", {{"t", "note"}, {"n", kN}}}})["ok"], true);
        ASSERT_TRUE(Wait([&] { return messages_.size() > static_cast<std::size_t>(kN); }));
      } else {
        ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
      }
      std::lock_guard l(mu_);
      for (const auto& m : messages_)
        if (m["n"] != kN) got.push_back(m["n"].get<int>());
    } else {
      for (int i = 0; i < kN; ++i) ASSERT_TRUE(ch->Send(json{{"t", "note"}, {"n", i}}.dump()));
      if (c.action == "reorder") {
        // The held record came right behind the next one: the phone opened the first note only.
        json first = phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 5}});
        ASSERT_EQ(first["msg"]["n"], 0) << first.dump();
        got.push_back(0);
        ASSERT_EQ(phone->Call({{"cmd", "resume"}})["ok"], true);
        for (int n : PhoneNotes(*phone, kN - 1)) got.push_back(n);
      } else {
        got = PhoneNotes(*phone, kN);
      }
    }
    EXPECT_EQ(got, c.want);
    std::lock_guard l(mu_);
    if (c.closed.empty()) {
      EXPECT_TRUE(ch->Ready());
      EXPECT_TRUE(detached_.empty());
    } else {
      ASSERT_FALSE(detached_.empty());
      EXPECT_EQ(detached_.back(), c.closed);
    }
  }
}

// The relay down for ten minutes keeps a ready channel; one second more and the sweep ends it "lost"
// (no bye: nothing could carry it).
TEST_F(LinkRig, RelayDownPastTenMinutesIsLost) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  auto ch = Attach(*phone, device);
  ASSERT_TRUE(ch);
  cloud_->Relay().Refuse(503, 1000);
  const int downs = relay_downs_;
  ASSERT_TRUE(cloud_->Relay().Cut("laptop"));
  ASSERT_TRUE(Wait([&] { return relay_downs_ > downs; }));
  clk_->Advance(kLostAfter);
  link_->Sweep();
  EXPECT_TRUE(ch->Ready());
  clk_->Advance(1s);
  link_->Sweep();
  ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
  std::lock_guard l(mu_);
  EXPECT_EQ(detached_, std::vector<std::string>{"lost"});
  EXPECT_FALSE(ch->Ready());
  EXPECT_TRUE(link_->Channels().empty());
}

// While the relay's queue refuses, a channel keeps its records and arms one retry timer however many
// it sends; the retry after 500 ms sends them all, once and in order.
TEST_F(LinkRig, AFullRelayQueueArmsOneRetry) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  auto ch = Attach(*phone, device);
  ASSERT_TRUE(ch);
  const std::size_t timers = clk_->Pending();
  const std::size_t held = ch->Buffered().records;
  sender_->full = true;
  for (int i = 0; i < 20; ++i) (void)ch->Send(json{{"t", "note"}, {"n", i}}.dump());
  EXPECT_EQ(sender_->refused, 20);
  EXPECT_EQ(clk_->Pending(), timers + 1);
  EXPECT_EQ(ch->Buffered().records, held + 20);
  // Still full at the retry: it sends nothing and arms the next one, still one.
  clk_->Advance(kRetryWait);
  EXPECT_EQ(sender_->refused, 21);
  EXPECT_EQ(clk_->Pending(), timers + 1);
  sender_->full = false;
  clk_->Advance(kRetryWait);
  EXPECT_EQ(clk_->Pending(), timers);
  EXPECT_EQ(PhoneNotes(*phone, 20), Upto(20));
}

// The laptop's sending chain is rekeyed before the first data record once 1,048,576 bytes were sealed
// on it, and once 600 s passed since its last rekey; the phone follows each rekey and opens every
// record.
TEST_F(LinkRig, TheChannelRekeysOnBytesAndTime) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  auto ch = Attach(*phone, device);
  ASSERT_TRUE(ch);
  auto epoch = [&] {
    json c = phone->Call({{"cmd", "chan"}});
    EXPECT_EQ(c["ok"], true) << c.dump();
    return c["recv_epoch"].get<int>();
  };
  ASSERT_EQ(epoch(), 0);
  // Records of 65,536 bytes: sixteen of them make 1 MiB, with the ready record before them.
  const auto big = [](int n) {
    json m = {{"t", "note"}, {"n", n}, {"p", ""}};
    const std::size_t body = 65536 - 29;
    m["p"] = std::string(body - m.dump().size(), 'p');
    return m.dump();
  };
  ASSERT_EQ(big(0).size(), 65536u - 29u);
  int n = 0;
  struct Step {
    const char* name;
    std::chrono::seconds wait;
    int notes;
    bool large;
    int epoch_after;
  };
  const std::vector<Step> steps = {
      {"15 of 64 KiB", 0s, 15, true, 0},
      {"the 16th, past 1 MiB with the ready record", 0s, 1, true, 0},
      {"the 17th", 0s, 1, true, 1},
      {"599 s later", 599s, 1, false, 1},
      {"600 s after the rekey", 1s, 1, false, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clk_->Advance(s.wait);
    const int first = n;
    for (int i = 0; i < s.notes; ++i, ++n)
      ASSERT_TRUE(ch->Send(s.large ? big(n) : json{{"t", "note"}, {"n", n}}.dump()));
    for (int i = first; i < n; ++i) {
      json m = phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 5}});
      ASSERT_EQ(m["msg"]["n"], i) << m.dump().substr(0, 200);
    }
    EXPECT_EQ(epoch(), s.epoch_after);
  }
}

// The phone's resume: from its receive sequence the laptop sends again what the phone did not take;
// a resume from further than the laptop has sent ends the channel "unreachable" with a bye; a resume
// whose body is not 8 bytes ends it "error".
TEST_F(LinkRig, PhoneResumes) {
  auto phone = Phone();
  const std::string device = Pair(*phone)["device"];
  auto ch = Attach(*phone, device);
  ASSERT_TRUE(ch);
  // Dropped on the way to the phone: the phone sees a gap only at the next record, and resumes.
  cloud_->Relay().Fault("to_phone", "drop", 3);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ch->Send(json{{"t", "note"}, {"n", i}}.dump()));
  EXPECT_EQ(phone->Call({{"cmd", "recv"}, {"t", "note"}, {"timeout", 0.5}})["error"], "no answer");
  ASSERT_EQ(phone->Call({{"cmd", "resume"}})["ok"], true);
  EXPECT_EQ(PhoneNotes(*phone, 6), Upto(6));
  EXPECT_TRUE(ch->Ready());

  struct Case {
    const char* name;
    std::string body;  // the resume record's body
    std::string closed;
    bool bye;
  };
  auto be64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
  };
  const std::vector<Case> cases = {
      {"ahead of what was sent", be64(1000), "unreachable", true},
      {"a body of 7 bytes", std::string(7, '\0'), "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch = Attach(*phone, device);
    ASSERT_TRUE(ch);
    json sealed = phone->Call({{"cmd", "seal"}, {"kind", 2}, {"body", base::HexEncode(c.body)}});
    ASSERT_EQ(sealed["ok"], true) << sealed.dump();
    auto rec = base::HexDecode(sealed["hex"].get<std::string>());
    ASSERT_TRUE(rec);
    json raw = {{"t", "wb.relay"}, {"k", "data"}, {"ct", base::Base64StdEncode(*rec)}};
    ASSERT_EQ(phone->Call({{"cmd", "raw"}, {"frame", raw}})["ok"], true);
    ASSERT_TRUE(Wait([&] { return !detached_.empty(); }));
    EXPECT_EQ(detached_.back(), c.closed);
    json bye = phone->Call({{"cmd", "recv"}, {"t", "bye"}, {"timeout", c.bye ? 5 : 0.3}});
    if (c.bye) {
      EXPECT_EQ(bye["msg"]["reason"], c.closed) << bye.dump();
    } else {
      EXPECT_EQ(bye["error"], "no answer");
    }
  }
}

// The figures: attach to "ready", one-way 1 KiB messages with acknowledgements, and a full buffer's
// memory, each beside its floor from the same run. Run by hand (--gtest_also_run_disabled_tests).
TEST_F(LinkRig, DISABLED_Figures) {
  auto phone = Phone();
  json p = Pair(*phone);
  const std::string device = p["device"];
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The floors: a plain echo on a laptop socket of its own (the newest, so the relay hands it the
  // phone's frames while it is up), and the same frames forwarded to a phone that only reads.
  std::string route;
  std::shared_ptr<Relay> echo;
  std::mutex emu;
  base::Context ectx;
  std::thread erun;
  auto open_laptops = [&] {
    int n = 0;
    for (const auto& c : cloud_->Relay().Conns()) n += c["role"] == "laptop" && c["open"] == true;
    return n;
  };
  auto echo_up = [&] {
    RelayConfig rc;
    rc.url = cloud_->Url("relay", true) + "/ws";
    rc.extra_roots_pem = cloud_->CaPem();
    rc.device_key = "echo";
    rc.executor = exec_;
    const std::string token = cloud_->state().IssueSession(user_);
    rc.auth = [token](const base::Context&) -> Result<RelayToken> {
      RelayToken t;
      t.jwt = keys::SecureBytes::From(token);
      return t;
    };
    rc.on_frame = [&](const Frame& f) {
      if (f.t != "wb.relay" || f.k != "data") return;
      std::lock_guard l(emu);
      route = f.from;
      Frame back;
      back.t = "wb.relay";
      back.to = f.from;
      back.k = "data";
      back.ct = f.ct;
      (void)echo->Send(std::move(back));
    };
    auto r = NewRelay(std::move(rc));
    ASSERT_TRUE(r);
    echo = std::move(*r);
    ectx = base::Context::WithCancel(base::Context::Background());
    erun = std::thread([&, e = echo, c = ectx] { e->Run(c); });
    ASSERT_TRUE(Wait([&] { return echo->Up(); }));
    ASSERT_TRUE(Wait([&] { return open_laptops() == 2; }));
  };
  auto echo_down = [&] {
    ectx.Cancel();
    erun.join();
    ASSERT_TRUE(Wait([&] { return open_laptops() == 1; }));
  };
  // Attaches and the echo's round trips in turns, ten of each a round, so that both see the same
  // load on the machine.
  std::vector<double> attach, own, laptop, rtt, first, second;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 10; ++i) {
      clk_->Advance(61s);  // a fresh handshake budget for the route
      json r = phone->Call({{"cmd", "attach"}, {"scope", "watch"}});
      ASSERT_TRUE(r.contains("ready")) << r.dump();
      attach.push_back(r["ms"].get<double>());
      own.push_back(r["own_ms"].get<double>());
      laptop.push_back(r["ms"].get<double>() - r["own_ms"].get<double>());
      first.push_back(r["answer_ms"].get<double>());
      second.push_back(r["ms"].get<double>() - r["answer_ms"].get<double>());
    }
    echo_up();
    json pings = phone->Call({{"cmd", "ping"}, {"n", 11}});
    ASSERT_EQ(pings["ok"], true) << pings.dump();
    auto ms = pings["ms"].get<std::vector<double>>();
    rtt.insert(rtt.end(), ms.begin() + 1, ms.end());
    echo_down();
  }
  // The phone attached last, after the echo left: its channel is the link's again.
  clk_->Advance(61s);
  ASSERT_TRUE(phone->Call({{"cmd", "attach"}, {"scope", "watch"}}).contains("ready"));
  auto ch = link_->ChannelOf(device);
  ASSERT_TRUE(ch);

  // One-way 1 KiB messages, paced by the phone's acknowledgements (a window of 100 records).
  constexpr int kN = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kN; ++i) {
      const double ts =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      json m = {{"t", "bulk"}, {"ts", ts}, {"pad", std::string(1000, 'x')}};
      (void)ch->Send(m.dump());
      while (ch->Buffered().records > 100) {
        std::this_thread::sleep_for(200us);
        clk_->Advance(500ms);  // the retry of a record the relay's queue refused
      }
    }
    for (int i = 0; i < 200 && ch->Buffered().records > 0; ++i) {
      std::this_thread::sleep_for(1ms);
      clk_->Advance(500ms);
    }
  });
  json flow = phone->Call({{"cmd", "drain"}, {"n", kN}, {"t", "bulk"}});
  sender.join();
  ASSERT_EQ(flow["got"], kN) << flow.dump();

  echo_up();
  // Five X25519 multiplications, as the laptop's side of an attach does them.
  unsigned char sk[32], pk[32], out[32];
  randombytes_buf(sk, sizeof sk);
  crypto_scalarmult_base(pk, sk);
  std::vector<double> dh;
  for (int i = 0; i < 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 5; ++k) (void)crypto_scalarmult(out, sk, pk);
    dh.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double attach_floor = 2 * median(rtt) + median(dh);
  // The phone's frames reach the echo now: one round trip tells it the phone's route.
  ASSERT_EQ(phone->Call({{"cmd", "ping"}, {"n", 1}})["ok"], true);

  std::string to;
  {
    std::lock_guard l(emu);
    to = route;
  }
  std::thread raw([&] {
    for (int i = 0; i < kN; ++i) {
      Frame f;
      f.t = "wb.relay";
      f.to = to;
      f.k = "data";
      f.ct = std::string(1024 + 29, 'r');
      while (!echo->Send(f)) std::this_thread::sleep_for(100us);
    }
  });
  json floor = phone->Call({{"cmd", "drain"}, {"n", kN}, {"raw", true}});
  raw.join();
  ectx.Cancel();
  erun.join();

  // A full buffer: the relay gone, 512 records of 1 KiB held for the phone.
  ctx_.Cancel();
  runner_.join();
  ASSERT_TRUE(Wait([&] { return !relay_->Up(); }));
  for (int i = 0; i < 600; ++i) (void)ch->Send(json{{"t", "held"}, {"pad", std::string(1000, 'y')}}.dump());
  auto held = ch->Buffered();

  std::printf(
      "attach to ready: median %.2f ms over 50; floor %.2f ms (2 x echo round trip %.2f ms + 5 x "
      "scalarmult %.3f ms); ratio %.2f (at most 1.5)\n",
      median(attach), attach_floor, median(rtt), median(dh), median(attach) / attach_floor);
  std::printf(
      "  of which the scripted phone's own work (its handshake, signature and hello) median %.2f ms; "
      "the attach without it median %.2f ms, ratio %.2f\n",
      median(own), median(laptop), median(laptop) / attach_floor);
  std::printf("  message 1 to the laptop's answer median %.2f ms; that answer to ready median %.2f ms\n",
              median(first), median(second));
  std::printf(
      "1 KiB one-way: %.0f msg/s (latency p50 %.2f ms, p99 %.2f ms); floor %.0f frames/s; ratio %.2f "
      "(at least 0.7)\n",
      flow["per_s"].get<double>(), flow["p50_ms"].get<double>(), flow["p99_ms"].get<double>(),
      floor["per_s"].get<double>(), flow["per_s"].get<double>() / floor["per_s"].get<double>());
  std::printf("full buffer: %zu records, %zu bytes of records, %zu bytes held; ratio %.3f (at most 1.2)\n",
              held.records, held.bytes, held.footprint, double(held.footprint) / double(held.bytes));
}

TEST(CleanLabel, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Ann's phone", "Ann's phone"},
      {"  Ann  ", "Ann"},
      {"   ", "A phone"},
      {"", "A phone"},
      {"A\x07"
       "B\x1b"
       "C",
       "ABC"},
      {"An\u200bn\u202e", "Ann"},
      {"\xc2\x85"
       "Ann",
       "Ann"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLabel(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quiv::wblink
