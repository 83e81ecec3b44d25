// The router's split of the link's callbacks, over two recording sides: which side hears each call,
// with the edge cases of scopes, chat types, room ids and ids written as numbers; and the router
// made by New over the two real engines, told apart by the events each engine emits.
#include "internal/channels/router.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/engine.h"

namespace quiv::channels {
namespace {

// One side: records every call it hears as "<what> <detail>".
class Side final : public socketlink::Opener, public socketlink::Sink, public socketlink::Policy {
 public:
  explicit Side(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  base::Result<socketlink::Opened> Open(const base::Context&, const socketlink::Pulse& p) override {
    Note("open " + p.message_id);
    socketlink::Opened o;
    o.state = name_;
    return o;
  }
  void OnReceived(const base::Context&, const socketlink::Received& r) override {
    Note("received " + r.pulse.message_id);
  }
  void OnStatus(const socketlink::Status& s) override { Note("status " + s.message_id); }
  void OnTyping(const socketlink::Typing& t) override { Note("typing " + t.chat_id); }
  void Changed(const socketlink::Change& c) override { Note("changed " + c.kind + " " + c.data); }
  void OnFrame(const socketlink::Frame& f) override { Note("frame " + f.type); }
  void State(const socketlink::LinkState& s) override { Note(s.up ? "state up" : "state down"); }
  bool Blocked(const std::string& atom) override {
    Note("blocked " + atom);
    return atom == "13";
  }
  bool Muted(const std::string& scope, const std::string& id) override {
    Note("muted " + scope + " " + id);
    return scope == "dm";
  }

 private:
  void Note(const std::string& s) { log_->push_back(name_ + ": " + s); }
  std::vector<std::string>* log_;
  std::string name_;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto d = std::make_shared<Side>(&log, "dm");
    auto r = std::make_shared<Side>(&log, "rooms");
    Router::DirectSide ds{d, d, d, [this](const std::string& scope, const std::string& id) {
                            log.push_back("dm: gate " + scope + " " + id);
                            return true;
                          }};
    Router::RoomSide rs{r, r, [this](const std::string& id) { return held.count(id) > 0; },
                        [this](const std::string& room) {
                          log.push_back("rooms: gate " + room);
                          return room == "77";
                        },
                        [this](const std::string& room, const std::vector<std::string>& ids) {
                          std::string s = "rooms: read " + room;
                          for (const auto& i : ids) s += " " + i;
                          log.push_back(s);
                        }};
    router = std::make_shared<Router>(std::move(ds), std::move(rs));
  }
  // The one entry the call left, or every entry joined when it left another count.
  std::string Only() {
    std::string all;
    for (const auto& l : log) all += (all.empty() ? "" : " | ") + l;
    log.clear();
    return all;
  }

  std::vector<std::string> log;
  std::set<std::string> held;
  std::shared_ptr<Router> router;
};

TEST_F(RouterTest, PulsesStatusesAndTypingGoByScope) {
  struct Case {
    std::string scope;
    const char* side;
  } pulses[] = {{"channel", "rooms"}, {"Channel", "dm"}, {"CHANNEL", "dm"},
                {" channel", "dm"},   {"dm", "dm"},      {"", "dm"}};
  for (const auto& c : pulses) {
    socketlink::Pulse p;
    p.message_id = "5";
    p.scope = c.scope;
    auto o = router->Open({}, p);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->state, c.side) << "[" << c.scope << "]";
    EXPECT_EQ(Only(), std::string(c.side) + ": open 5");
    router->OnReceived({}, socketlink::Received{p, *o, false});
    EXPECT_EQ(Only(), std::string(c.side) + ": received 5") << "[" << c.scope << "]";
    socketlink::Typing t;
    t.scope = c.scope;
    t.chat_id = "77";
    router->OnTyping(t);
    EXPECT_EQ(Only(), std::string(c.side) + ": typing 77") << "[" << c.scope << "]";
  }
  // Statuses go by chat type ignoring letter case, and only the whole word.
  struct Status {
    const char* chat_type;
    const char* side;
  } statuses[] = {{"channel", "rooms"},
                  {"Channel", "rooms"},
                  {"CHANNEL", "rooms"},
                  {"channels", "dm"},
                  {" channel", "dm"},
                  {"OneToOne", "dm"},
                  {"", "dm"}};
  for (const auto& c : statuses) {
    socketlink::Status s;
    s.message_id = "9";
    s.chat_type = c.chat_type;
    router->OnStatus(s);
    EXPECT_EQ(Only(), std::string(c.side) + ": status 9") << "[" << c.chat_type << "]";
  }
}

TEST_F(RouterTest, ChangesGoToRoomsOnlyWhenTheyNameARoomMessage) {
  held = {"600"};
  struct Case {
    const char* data;
    const char* side;
  } cases[] = {
      {R"({"message_id":"5","channel_id":"77"})", "rooms"},
      {R"({"messageId":"5","channel_id":77})", "rooms"},    // the other id key, a room id as a number
      {R"({"message_id":42,"channel_id":"77"})", "rooms"},  // an id as a JSON number
      {R"({"message_id":"5","channel_id":"0"})", "dm"},     // "0" names no room
      {R"({"message_id":"5","channel_id":0})", "dm"},
      {R"({"message_id":"600","channel_id":"0"})", "rooms"},  // held by the room engine
      {R"({"message_id":600})", "rooms"},
      {R"({"message_id":"5"})", "dm"},
      {R"({"channel_id":"77"})", "dm"},  // a room but no message
      {R"({"message_id":null,"messageId":"","channel_id":"77"})", "dm"},
      {R"({"message_id":"","messageId":600})", "rooms"},
      {R"({"message_id":"5","channel_id":null})", "dm"},
      {R"(not json)", "dm"},
      {R"(["message_id","5"])", "dm"},
      {R"()", "dm"},
  };
  for (const auto& c : cases) {
    router->Changed(socketlink::Change{"pulse_deleted", c.data});
    // The change goes on with its kind and data unchanged.
    EXPECT_EQ(Only(), std::string(c.side) + ": changed pulse_deleted " + c.data) << c.data;
  }
}

TEST_F(RouterTest, RoomReadsElsewhereAndOtherFrames) {
  struct Case {
    const char* type;
    const char* data;
    const char* want;
  } cases[] = {
      {"conversation_read", R"({"chat_type":"channel","target_id":77,"read_message_ids":[5,"6"]})",
       "rooms: read 77 5 6"},
      {"conversation_read", R"({"chat_type":" Channel ","target_id":"77","read_message_ids":[]})",
       "rooms: read 77"},
      {"conversation_read", R"({"chat_type":"channel","read_message_ids":[5]})",
       "dm: frame conversation_read"},
      {"conversation_read", R"({"chat_type":"dm","target_id":"7"})", "dm: frame conversation_read"},
      {"conversation_read", R"({"target_id":"7"})", "dm: frame conversation_read"},
      {"conversation_read", "not json", "dm: frame conversation_read"},
      {"users", R"({"chat_type":"channel","target_id":77})", "dm: frame users"},
  };
  for (const auto& c : cases) {
    router->OnFrame(socketlink::Frame{c.type, "", c.data, 0});
    EXPECT_EQ(Only(), c.want) << c.data;
  }
}

TEST_F(RouterTest, StatePolicyAndReadGate) {
  socketlink::LinkState up;
  up.up = true;
  router->State(up);
  EXPECT_EQ(Only(), "dm: state up | rooms: state up");  // the direct engine first

  EXPECT_TRUE(router->Blocked("13"));
  EXPECT_EQ(Only(), "dm: blocked 13");
  // Rooms are asked of the direct side too, which mutes only direct threads.
  EXPECT_FALSE(router->Muted("channel", "77"));
  EXPECT_EQ(Only(), "dm: muted channel 77");
  EXPECT_TRUE(router->Muted("dm", "7"));
  Only();

  EXPECT_TRUE(router->ReadGate("channel", "77"));
  EXPECT_EQ(Only(), "rooms: gate 77");
  EXPECT_FALSE(router->ReadGate("channel", "78"));
  Only();
  EXPECT_TRUE(router->ReadGate("Channel", "77"));
  EXPECT_EQ(Only(), "dm: gate Channel 77");
  EXPECT_TRUE(router->ReadGate("dm", "7"));
  EXPECT_EQ(Only(), "dm: gate dm 7");
}

// New over the real engines: each engine's own event shows which one heard the call.
class RouterOverTheEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.push_back(std::string(name) + " " + nlohmann::json::parse(data).value("message_id", ""));
    };
    auto self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
    dm_rest->keys["42"] = base::Base64StdEncode(me.pub);
    dm_rest->keys["7"] = base::Base64StdEncode(peer.pub);
    dm::Config dc;
    dc.clock = clk;
    dc.executor = exec;
    dc.holder = holder;
    dc.rest = dm_rest;
    dc.self = self;
    dc.emit = emit;
    direct = dm::Engine::New(std::move(dc));
    Config rc;
    rc.clock = clk;
    rc.executor = exec;
    rc.holder = holder;
    rc.rest = room_rest;
    rc.self = self;
    rc.emit = emit;
    rooms = Engine::New(std::move(rc));
    direct->KeyChanged();
    rooms->KeyChanged();
    exec->RunUntilIdle();
    room_rest->SetWrap("77", member.WrapOf(RoomKey(), 2, me.pub));
    router = Router::New(direct, rooms);
  }
  void TearDown() override {
    rooms->Stop();
    direct->Stop();
    exec->RunUntilIdle();
  }
  static std::string RoomKey() { return std::string(32, 'k'); }
  socketlink::Pulse RoomPulse(const std::string& scope, const std::string& id) {
    socketlink::Pulse p;
    p.scope = scope;
    p.message_id = id;
    p.sender_id = "8";
    p.sender_name = "Bea";
    p.channel_id = "77";
    auto [content, iv] = testutil::SealRoom("room words " + id, RoomKey());
    p.sealed = content;
    p.iv = iv;
    p.enc_version = 2;
    p.message_type = "text";
    p.timestamp = "2026-01-01T00:00:05Z";
    return p;
  }
  socketlink::Pulse DirectPulse(const std::string& id) {
    std::string nonce(24, 'd');
    socketlink::Pulse p;
    p.scope = "dm";
    p.message_id = id;
    p.sender_id = "7";
    p.recipient_id = "42";
    p.sealed = base::Base64StdEncode(*keys::BoxEasy("direct words", nonce, me.pub, peer.priv));
    p.iv = base::Base64StdEncode(nonce);
    p.sender_public_key = base::Base64StdEncode(peer.pub);
    p.timestamp = "2026-01-01T00:00:06Z";
    p.source = "live";
    return p;
  }
  // Opens and hands over the pulse as the link does (an opening error hands it over "failed");
  // the opened state.
  std::string Deliver(const socketlink::Pulse& p) {
    auto r = router->Open(base::Context(), p);
    socketlink::Opened o;
    if (r)
      o = *r;
    else
      o.state = "failed";
    router->OnReceived(base::Context(), {p, o, false});
    return o.state;
  }
  std::vector<std::string> Take() {
    exec->RunUntilIdle();
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  dm::testutil::Pair me = dm::testutil::NewPair('u'), peer = dm::testutil::NewPair('p');
  std::shared_ptr<keys::MemoryHolder> holder = dm::testutil::HolderWith(me.priv, 42);
  std::shared_ptr<dm::testutil::FakeREST> dm_rest = std::make_shared<dm::testutil::FakeREST>();
  std::shared_ptr<testutil::FakeREST> room_rest = std::make_shared<testutil::FakeREST>();
  testutil::KeyMember member;
  std::shared_ptr<dm::Engine> direct;
  std::shared_ptr<Engine> rooms;
  std::shared_ptr<Router> router;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(RouterOverTheEngines, EachCallReachesTheEngineThatOwnsIt) {
  ASSERT_TRUE(holder);
  // A room pulse opens with the room's key in the room engine and is told as a room message.
  EXPECT_EQ(Deliver(RoomPulse("channel", "501")), "ok");
  EXPECT_EQ(Take(), (std::vector<std::string>{"channel.received "}));
  EXPECT_TRUE(rooms->Owns("501"));
  // Scope "Channel" is not the rooms': the direct engine has it, and cannot open a room body.
  EXPECT_NE(Deliver(RoomPulse("Channel", "502")), "ok");
  for (const auto& e : Take()) EXPECT_EQ(e.rfind("dm.", 0), 0u) << e;
  EXPECT_FALSE(rooms->Owns("502"));
  // A direct pulse opens in the direct engine.
  EXPECT_EQ(Deliver(DirectPulse("601")), "ok");
  EXPECT_EQ(Take(), (std::vector<std::string>{"dm.received "}));
  EXPECT_FALSE(rooms->Owns("601"));

  // A status for the room message, with the chat type in capitals; the change of a message the
  // room engine holds, with room id "0"; room typing.
  socketlink::Status st;
  st.message_id = "501";
  st.chat_id = "77";
  st.chat_type = "CHANNEL";
  st.status = "delivered";
  router->OnStatus(st);
  EXPECT_EQ(Take(), (std::vector<std::string>{"channel.updated 501"}));
  router->Changed({"pulse_deleted", R"({"message_id":501,"channel_id":"0"})"});
  EXPECT_EQ(Take(), (std::vector<std::string>{"channel.updated 501"}));
  EXPECT_FALSE(rooms->Find("501").has_value() && rooms->Find("501")->second.text.has_value());
  router->OnTyping({"channel", "8", "77", true, "Bea"});
  EXPECT_EQ(Take(), (std::vector<std::string>{"channel.typing "}));

  // Rooms are never muted for the link, whatever their own mute set says.
  EXPECT_FALSE(router->Muted("channel", "77"));
}

}  // namespace
}  // namespace quiv::channels
