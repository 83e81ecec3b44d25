// The router's split of the link's callbacks, over two recording sides: which side hears each call,
// with the edge cases of scopes, chat types, room ids and ids written as numbers.
#include "internal/channels/router.h"

#include <set>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quiv::channels
