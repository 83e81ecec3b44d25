// The phone link line's small pieces (the SAS table against the phone's own copy, the relay token's
// expiry, the link key in the secret store, discovery), then the line in a room.
#include "internal/families/workbench/wblink.h"

#include <utf8proc.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/core/doors.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/logring/ring.h"
#include "internal/wblink/store.h"
#include "testing/cloud/relay.h"
#include "testing/cloud/testcloud.h"
#include "testing/phone/phone.h"

namespace quiv::families {
namespace {

TEST(SasTable, DistinctWideSingleCodePointsAndThePhonesOwn) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string e = kSasEmoji[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(e.size(), 4u);
    utf8proc_int32_t cp = 0;
    ASSERT_EQ(utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(e.data()), 4, &cp), 4);
    EXPECT_EQ(utf8proc_charwidth(cp), 2) << "shown as an emoji without a selector";
    EXPECT_TRUE(seen.insert(e).second);
  }
  phonekit::ScriptedPhone phone;
  nlohmann::json t = phone.Call({{"cmd", "sas_table"}});
  ASSERT_EQ(t["table"].size(), 256u) << t.dump();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t["table"][i].get<std::string>(), kSasEmoji[i]) << i;
}

TEST(JwtExpiry, Table) {
  auto jwt = [](const std::string& payload) { return "h." + base::Base64RawUrlEncode(payload) + ".s"; };
  struct Case {
    std::string token;
    std::int64_t want;  // Unix seconds; 0: the zero time
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":1767225600})"), 1767225600},
      {jwt(R"({"exp":1767225600.9})"), 1767225600},
      {jwt(R"({"exp":0})"), 0},
      {jwt(R"({"exp":-5})"), 0},
      {jwt(R"({"exp":"1767225600"})"), 0},
      {jwt(R"({"sub":"u"})"), 0},
      {"h." + base::Base64RawUrlEncode(R"({"exp":1})") + ".s.x", 0},
      {"h.!!!.s", 0},
      {"opaque-token", 0},
  };
  for (const auto& c : cases) {
    auto t = JwtExpiry(c.token);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), c.want)
        << c.token;
  }
}

class MapStore final : public secrets::Store {
 public:
  base::Result<secrets::SecretBytes> Get(std::string_view name) override {
    auto it = items.find(std::string(name));
    if (it == items.end()) return base::Fail(secrets::kErrNotFound);
    return secrets::SecretBytes(it->second);
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    items[std::string(name)] = std::string(value);
    return {};
  }
  base::Status Delete(std::string_view name) override {
    items.erase(std::string(name));
    return {};
  }
  std::map<std::string, std::string> items;
};

TEST(LinkKey, MadeWhenMissingOrOfTheWrongSize) {
  MapStore s;
  auto k = LinkKey(&s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(*LinkKey(&s), *k) << "a good key is kept";
  for (std::size_t n : {31u, 33u}) {
    s.items["wb-link-key"] = std::string(n, 'x');
    auto fresh = LinkKey(&s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_EQ(s.items["wb-link-key"], *fresh);
  }
  EXPECT_EQ(LinkKey(nullptr).error().Text(), "core: no secret store");
}

// Discovery of the relay address on the node's clock: the waits double from 5 s to a cap of 300 s,
// a kick cuts one short, an address the URL rules refuse counts as none, and after shutdown nothing
// happens.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkbenchLinkOptions o;
    o.resolve = [this](const base::Context&) {
      std::lock_guard l(mu_);
      at_.push_back(clk_->Now());
      cv_.notify_all();
      return answer_;
    };
    o.auth = [] { return std::pair<std::string, bool>{"t", true}; };
    o.dir = "/nonexistent";
    line_ = std::make_shared<WbLine>(LineHooks{}, std::move(o), clk_, nullptr);
  }
  void TearDown() override { line_->Shutdown(); }
  bool WaitCalls(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return at_.size() >= n; });
  }
  // Once the discovery's wait is armed, moves the clock to it; then waits for the next ask.
  bool AdvanceUntil(std::size_t n) {
    if (!clk_->WaitForPending(1)) return false;
    clk_->AdvanceToNext();
    return WaitCalls(n);
  }
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<WbLine> line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<clock::Time> at_;
  std::string answer_;
};

TEST_F(Discovery, BacksOffToFiveMinutesAndAKickCutsAWait) {
  const auto start = clk_->Now();
  line_->Bind("77");
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_EQ(line_->State(), "off");
  std::vector<std::int64_t> gaps;
  for (std::size_t n = 2; n <= 9; ++n) {
    ASSERT_TRUE(AdvanceUntil(n)) << n;
    std::lock_guard l(mu_);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(at_[n - 1] - at_[n - 2]).count());
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  // A kick asks at once.
  const std::size_t before = at_.size();
  EXPECT_TRUE(line_->AskNow());
  ASSERT_TRUE(WaitCalls(before + 1));
  (void)start;
  // The same atom again changes nothing; shutdown ends the discovery and every later bind.
  line_->Bind("77");
  line_->Shutdown();
  EXPECT_FALSE(line_->AskNow());
  line_->Bind("78");
  const std::size_t after = at_.size();
  clk_->Advance(std::chrono::minutes(10));
  std::lock_guard l(mu_);
  EXPECT_EQ(at_.size(), after);
}

// The line in a room, on the in-process test relay over loopback: what a sign-in, a moved relay
// address, a pairing store of another account and an unreadable secret store do to it.
class SecretsThatFail final : public secrets::Store {
 public:
  base::Result<secrets::SecretBytes> Get(std::string_view) override {
    return base::Fail("secrets: the keyring is locked");
  }
  base::Status Set(std::string_view name, std::string_view) override {
    sets.push_back(std::string(name));
    return {};
  }
  base::Status Delete(std::string_view) override { return {}; }
  std::vector<std::string> sets;
};

class LineInRoom : public ::testing::Test {
 public:  // the cases' steps reach the rig
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    const std::string user = cloud_->state().AddAccount({});
    token_ = cloud_->state().IssueSession(user);
    const std::string ws = cloud_->Url("relay", false);
    ASSERT_EQ(ws.rfind("ws://127.0.0.1:", 0), 0u) << ws;
    url_ = ws + "/ws";
    moved_url_ = "ws://localhost:" + ws.substr(std::string("ws://127.0.0.1:").size()) + "/ws";
    char tmpl[] = "/tmp/wbline.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/config", "/run", "/home", "/hands"})
      std::filesystem::create_directories(dir_ + d);
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
    core::Options no;
    no.clock = clk_;
    no.log = log_;
    node_ = core::Node::New(no);
    node_->SetServer(std::make_shared<core::RecordingWire>());
    HandsOptions ho;
    ho.dir = dir_ + "/hands";
    ho.home = dir_ + "/home";
    ho.token = "line-test-token";
    ho.road = std::make_shared<core::NeverConnectedRoad>();
    ho.clock = clk_;
    ho.log = log_;
    auto hf = EnableHands(node_, std::move(ho));
    ASSERT_TRUE(hf) << hf.error().Text();
    hands_ = *hf;
  }
  void TearDown() override {
    if (room_) room_->Shutdown();
    room_.reset();
    if (hands_) hands_->Stop();
    hands_.reset();
    node_.reset();
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A room without its terminal manager (the forced tmux is missing), so the reduced responder
  // answers the phones, and its line on the given secret store.
  void Open(std::shared_ptr<secrets::Store> store) {
    WorkbenchOptions o;
    o.dir = dir_ + "/config";
    o.run_dir = dir_ + "/run";
    o.tmux_source = dir_ + "/no-tmux";
    o.node = node_;
    o.hands = hands_;
    o.secrets = store;
    // The room and its line on real time: the relay's close handshake runs on it.
    o.clock = clock::Real();
    o.log = log_;
    auto r = Room::Enable(std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    room_ = *r;
    WorkbenchLinkOptions lo;
    lo.resolve = [this](const base::Context&) {
      std::lock_guard l(mu_);
      return answer_;
    };
    lo.allow_plain_loopback = true;
    // The address is asked again every 200 ms here, so a move is seen at once.
    lo.poll = std::chrono::milliseconds(50);
    lo.resolve_every = std::chrono::milliseconds(200);
    lo.auth = [this] { return std::pair<std::string, bool>{token_, true}; };
    lo.dir = dir_ + "/config";
    lo.secrets = std::move(store);
    ASSERT_TRUE(room_->EnableWorkbenchLink(std::move(lo)));
    ASSERT_TRUE(room_->Line());
  }
  void SignIn(const std::string& atom) { room_->SignedIn(core::SignInChange{atom, false, false}); }
  void Answer(const std::string& url) {
    std::lock_guard l(mu_);
    answer_ = url;
  }
  static bool Until(const std::function<bool()>& ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::vector<nlohmann::json> Laptops() {
    std::vector<nlohmann::json> out;
    for (const auto& c : cloud_->Relay().Conns())
      if (c.value("role", "") == "laptop") out.push_back(c);
    return out;
  }
  // The one open laptop connection, once there is exactly one.
  std::optional<nlohmann::json> OpenLaptop() {
    std::optional<nlohmann::json> one;
    if (!Until([&] {
          std::vector<nlohmann::json> open;
          for (auto& c : Laptops())
            if (c.value("open", false)) open.push_back(c);
          if (open.size() == 1) one = open[0];
          return open.size() == 1;
        }))
      return std::nullopt;
    return one;
  }
  std::string WarnLines() {
    std::string out;
    for (const auto& l : log_->Tail(500, "warn")) out += l.module + ": " + l.msg + "\n";
    return out;
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::unique_ptr<testcloud::Cloud> cloud_;
  std::string token_, url_, moved_url_, dir_;
  std::shared_ptr<logring::RingLogger> log_;
  std::shared_ptr<core::Node> node_;
  std::shared_ptr<HandsFamily> hands_;
  std::shared_ptr<Room> room_;
  std::mutex mu_;
  std::string answer_;
};

// A running line, held up at the relay, then an event: the laptop's relay connection closes with the
// event's reason, and what follows is the event's own. Sign-in with the bound atom changes nothing.
TEST_F(LineInRoom, AtomChangeAndMovedRelayCloseWithTheirReasons) {
  struct Case {
    std::string what;
    std::function<void(LineInRoom&)> act;
    std::string reason;
    bool relinks;      // a new link on the new address, which a hold takes to the relay again
    std::string warn;  // else the line stays off with this warn line
  };
  const std::vector<Case> cases = {
      {"another atom signs in", [](LineInRoom& t) { t.SignIn("88"); }, "atom_changed", false,
       "the pairing store belongs to another sanctuary"},
      {"the droplet names another relay address", [](LineInRoom& t) { t.Answer(t.moved_url_); },
       "relay_moved", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->Relay().Reset();
    Answer(url_);
    ASSERT_NO_FATAL_FAILURE(Open(std::make_shared<MapStore>()));
    SignIn("77");
    ASSERT_TRUE(Until([&] { return room_->Line()->Cur() != nullptr; })) << WarnLines();
    auto first = room_->Line()->Cur();
    EXPECT_EQ(room_->Line()->Atom(), "77");
    room_->Line()->Hold(true);
    auto before = OpenLaptop();
    ASSERT_TRUE(before) << nlohmann::json(Laptops()).dump();
    SignIn("77");
    EXPECT_EQ(room_->Line()->Cur(), first);
    EXPECT_EQ(OpenLaptop().value_or(nlohmann::json())["conn"], (*before)["conn"]);

    c.act(*this);
    ASSERT_TRUE(Until([&] {
      for (auto& l : Laptops())
        if (l["conn"] == (*before)["conn"]) return !l.value("open", true);
      return false;
    }));
    for (auto& l : Laptops())
      if (l["conn"] == (*before)["conn"]) EXPECT_EQ(l.value("close_reason", ""), c.reason) << l.dump();
    if (c.relinks) {
      ASSERT_TRUE(Until([&] {
        auto cur = room_->Line()->Cur();
        return cur && cur != first;
      }));
      EXPECT_EQ(room_->Line()->Atom(), "77");
      room_->Line()->Hold(true);
      auto after = OpenLaptop();
      ASSERT_TRUE(after);
      EXPECT_NE((*after)["conn"], (*before)["conn"]);
      EXPECT_EQ(WarnLines(), "");
    } else {
      ASSERT_TRUE(Until([&] { return WarnLines().find(c.warn) != std::string::npos; })) << WarnLines();
      EXPECT_EQ(room_->Line()->Cur(), nullptr);
      EXPECT_EQ(room_->RelayWord(), "off");
      EXPECT_FALSE(OpenLaptop().has_value());
    }
    room_->Shutdown();
    room_.reset();
    std::filesystem::remove_all(dir_ + "/config");
    std::filesystem::create_directories(dir_ + "/config");
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
  }
}

// A hold let go with nothing else needing the relay stops the run, and the relay sees why; each later
// hold runs the relay again on a connection of its own.
TEST_F(LineInRoom, EveryHoldRunsTheRelayAgain) {
  Answer(url_);
  ASSERT_NO_FATAL_FAILURE(Open(std::make_shared<MapStore>()));
  SignIn("77");
  ASSERT_TRUE(Until([&] { return room_->Line()->Cur() != nullptr; })) << WarnLines();
  std::set<std::string> conns;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    room_->Line()->Hold(true);
    auto up = OpenLaptop();
    ASSERT_TRUE(up) << nlohmann::json(Laptops()).dump();
    EXPECT_TRUE(conns.insert((*up)["conn"].dump()).second);
    EXPECT_TRUE(room_->Line()->Held());
    room_->Line()->Hold(false);
    EXPECT_FALSE(room_->Line()->Held());
    ASSERT_TRUE(Until([&] {
      for (auto& l : Laptops())
        if (l["conn"] == (*up)["conn"]) return !l.value("open", true);
      return false;
    }));
    for (auto& l : Laptops())
      if (l["conn"] == (*up)["conn"])
        EXPECT_EQ(l.value("close_reason", ""), "no phone paired and no read grant") << l.dump();
  }
}

// The line stays off, with its warn line, when the pairing store belongs to another account and when
// the secret store cannot be read; an unreadable store never gets a new key written over it.
TEST_F(LineInRoom, StaysOffOnAForeignStoreOrAnUnreadableKeychain) {
  struct Case {
    std::string what;
    std::function<std::shared_ptr<secrets::Store>(LineInRoom&)> store;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"a pairing store of another atom",
       [](LineInRoom& t) -> std::shared_ptr<secrets::Store> {
         auto s = std::make_shared<MapStore>();
         auto key = LinkKey(s.get());
         EXPECT_TRUE(key);
         auto sealer = wblink::NewKeySealer(*key);
         EXPECT_TRUE(sealer);
         auto st =
             wblink::OpenStore(t.dir_ + "/config/" + std::string(wblink::kStoreFile), std::move(*sealer));
         EXPECT_TRUE(st);
         EXPECT_TRUE((*st)->BindAtom("88"));
         return s;
       },
       "the pairing store belongs to another sanctuary"},
      {"a secret store that cannot be read",
       [](LineInRoom&) -> std::shared_ptr<secrets::Store> { return std::make_shared<SecretsThatFail>(); },
       "keychain_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = c.store(*this);
    ASSERT_NO_FATAL_FAILURE(Open(store));
    Answer(url_);
    SignIn("77");
    ASSERT_TRUE(Until([&] { return WarnLines().find(c.warn) != std::string::npos; })) << WarnLines();
    EXPECT_EQ(room_->Line()->Cur(), nullptr);
    EXPECT_EQ(room_->Line()->Paired(), 0);
    EXPECT_EQ(room_->RelayWord(), "off");
    room_->Line()->Hold(true);
    EXPECT_EQ(room_->RelayWord(), "off");
    EXPECT_TRUE(Laptops().empty());
    if (auto* failing = dynamic_cast<SecretsThatFail*>(store.get())) EXPECT_TRUE(failing->sets.empty());
    room_->Shutdown();
    room_.reset();
    std::filesystem::remove_all(dir_ + "/config");
    std::filesystem::create_directories(dir_ + "/config");
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
  }
}

}  // namespace
}  // namespace quiv::families
