// The rooms family through the Node's handler table and the typed binder: the room engine made
// beside the direct-message engine only when a room client can be had, the feature the Spaces room
// asks for, each channels.* method reaching the room engine with its refusals unchanged, a send
// sealed with the room's key, and channels.link.open over the room's words at the rate it shares
// with dm.link.open.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/executor.h"
#include "internal/core/node_testkit.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/dm_test_util.h"
#include "internal/egress/egress.h"
#include "internal/families/channels/channels_family.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/dm/dm_testkit.h"
#include "internal/hands/acthand/run.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The social link as both engines see it, with the typing calls kept: a room's typing says room.
class TypingLink : public dm::testutil::FakeLink {
 public:
  void Typing(const std::string& chat, bool room, bool on) override {
    std::lock_guard l(mu);
    typing.push_back(chat + (room ? " room " : " thread ") + (on ? "on" : "off"));
  }
  std::vector<std::string> typing;
};

class Opener : public acthand::FileOpener {
 public:
  base::Status OpenFile(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Status OpenURI(const base::Context&, const std::string&, const std::string& link) override {
    opened.push_back(link);
    return {};
  }
  base::Status Reveal(const base::Context&, const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> opened;
};

const char* const kRoomMethods[] = {
    "channels.list",   "channels.members", "channels.thread.set", "channels.link.open", "channels.history",
    "channels.send",   "channels.edit",    "channels.delete",     "channels.react",     "channels.read",
    "channels.typing", "channels.search",  "channels.poll.vote"};

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class ChannelsFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("node-abcd");
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    rest_->keys["42"] = base::Base64StdEncode(me_.pub);
    rooms_rest_->own_pub = keys::EncodeB64(me_.pub);
    holder_ = dm::testutil::UnlockedHolder(me_.priv, 42);
    DMOptions o;
    o.auth = std::make_shared<StaticAuth>();
    o.rest = rest_;
    o.channels_rest = rooms_rest_;
    o.opener = opener_;
    o.socket_url = "wss://127.0.0.1:9/social";  // the link is never started here
    o.holder = holder_;
    o.clock = clk_;
    o.executor = exec_;
    o.log = log_;
    auto f = EnableDM(node_, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(*f);
    fam_ = *f;
    ASSERT_TRUE(fam_->Rooms());
    fam_->Engine()->SetLink(link_);
    fam_->Rooms()->SetLink(link_);
    std::vector<std::string> catalogue(std::begin(kRoomMethods), std::end(kRoomMethods));
    catalogue.push_back("dm.link.open");
    node_->Register(catalogue);
    node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
    fam_->Engine()->KeyChanged();
    fam_->Rooms()->KeyChanged();
  }
  void TearDown() override {
    if (fam_) fam_->Stop();
    exec_->Drain();
    NodeFixture::TearDown();
  }

  // The answer's text, or the error as "code message | reason message ...".
  std::string Call(const std::string& method, const json& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    return familykit::FamilyHarness(node_, wire_).Call(method, params, o).Shown();
  }
  static std::string RoomKey(int epoch) { return std::string(32, static_cast<char>('a' + epoch)); }
  // Room 77's key of that epoch reaches this laptop through the server's wrap.
  void GiveKey(int epoch) { rooms_rest_->SetWrap("77", member_.WrapOf(RoomKey(epoch), epoch, me_.pub)); }
  static nodeapi::ChatMessage Held(const std::string& scope, const std::string& thread, const std::string& id,
                                   const std::string& text) {
    nodeapi::ChatMessage m;
    m.scope = scope;
    m.message_id = id;
    m.thread_id = thread;
    m.at = "2026-01-01T00:00:01Z";
    m.kind = "text";
    m.status = "sent";
    m.decrypt = "ok";
    m.text = text;
    m.from.atom_id = "8";
    return m;
  }

  dm::testutil::Pair me_ = dm::testutil::NewPair('u');
  channels::testutil::KeyMember member_;
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Node> node_;
  std::shared_ptr<RecordingWire> wire_;
  std::shared_ptr<dm::testutil::FakeREST> rest_ = std::make_shared<dm::testutil::FakeREST>();
  std::shared_ptr<channels::testutil::FakeREST> rooms_rest_ =
      std::make_shared<channels::testutil::FakeREST>();
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::shared_ptr<TypingLink> link_ = std::make_shared<TypingLink>();
  std::shared_ptr<Opener> opener_ = std::make_shared<Opener>();
  std::shared_ptr<DMFamily> fam_;
};

// Rooms exist only where their client does: given, or made over the account API's own
// direct-message client. A stand-in direct-message client of another kind gives no rooms, and then
// the Spaces room is not carried and every channels.* method answers the not-built refusal.
TEST_F(ChannelsFamilyTest, RoomsOnlyWithARoomClient) {
  struct Case {
    std::string name;
    bool own_client, room_client, rooms;
  } cases[] = {
      {"the account API's client", true, false, true},
      {"a room client given", false, true, true},
      {"a stand-in client only", false, false, false},
  };
  for (const auto& c : cases) {
    auto node = Node::New(BaseOptions());
    node->SetDeviceID("node-abcd");
    auto wire = std::make_shared<RecordingWire>();
    node->SetServer(wire);
    DMOptions o;
    o.auth = std::make_shared<StaticAuth>();
    o.socket_url = "wss://127.0.0.1:9/social";
    o.clock = clk_;
    o.executor = exec_;
    if (c.own_client) {
      o.api_base = "https://127.0.0.1:9";
      o.http = egress::Client(1s);
    } else {
      o.rest = rest_;
    }
    if (c.room_client) o.channels_rest = rooms_rest_;
    auto f = EnableDM(node, std::move(o));
    ASSERT_TRUE(f && *f) << c.name;
    EXPECT_EQ(static_cast<bool>((*f)->Rooms()), c.rooms) << c.name;
    EXPECT_EQ(Has(node->Features(), "channels"), c.rooms) << c.name;
    EXPECT_TRUE(Has(node->Features(), "dm")) << c.name;
    node->Register({"channels.list", "channels.send"});
    auto call = [&](const std::string& method, const std::string& params) {
      familykit::FamilyHarness::Options o;
      o.gate = false;
      return familykit::FamilyHarness(node, wire).Call(method, params, o).Shown();
    };
    std::string gate = call("room.open", R"({"room":"spaces"})");
    if (c.rooms) {
      EXPECT_NE(gate.find(R"("room":"spaces")"), std::string::npos) << c.name << " " << gate;
      // The family's own handler answers, not the placeholder of a method nothing serves.
      EXPECT_EQ(call("channels.list", "{}").find("is not built in this version"), std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(gate, "-32000 not_found | not_found this laptop does not carry the spaces room") << c.name;
      EXPECT_EQ(call("channels.list", "{}"),
                "-32000 not_available_yet | not_available_yet channels.list is not built in this version")
          << c.name;
    }
    (*f)->Stop();
  }
}

TEST_F(ChannelsFamilyTest, EveryRoomMethodIsBound) {
  auto built = node_->Built();
  for (const char* m : kRoomMethods) EXPECT_TRUE(Has(built, m)) << m;
  EXPECT_TRUE(Has(node_->Features(), "channels"));
}

// Each method decodes its params and makes its one room-engine call; the engine's answer, or its
// refusal, comes back as it is. Faults of the params are told by the binder before the engine.
TEST_F(ChannelsFamilyTest, EachMethodReachesTheRoomEngine) {
  rooms_rest_->members_error = dm::kErrRefused;  // the service says the room is not the user's
  const std::string not_open = "-32000 not_found | not_found that thought is not open here";
  struct Case {
    std::string method;
    json params;
    std::string out;  // "-32602": any invalid-params answer
  } cases[] = {
      {"channels.list", json::object(), R"({"channels":[]})"},
      {"channels.members",
       {{"channel_id", "77"}},
       "-32000 not_found | not_found that room is not one of yours"},
      {"channels.members", json::object(), "-32602"},
      {"channels.thread.set",
       {{"thread_id", "77"}, {"muted", true}},
       "-32000 not_found | not_found that room is not one of yours"},
      {"channels.history", {{"channel_id", "77"}}, R"({"messages":[],"more":false})"},
      {"channels.history", {{"channel_id", "77"}, {"limit", 0}}, "-32602"},
      {"channels.send", {{"channel_id", "77"}, {"client_id", "c-1"}, {"text", "  "}}, "-32602"},
      {"channels.edit", {{"message_id", "5"}, {"text", "x"}}, not_open},
      {"channels.delete", {{"message_id", "5"}, {"scope", "me"}}, not_open},
      {"channels.delete", {{"message_id", "5"}, {"scope", "all"}}, "-32602"},
      {"channels.react", {{"message_id", "5"}, {"emoji", "👍"}, {"on", true}}, not_open},
      {"channels.read",
       {{"channel_id", "77"}, {"message_ids", {"5"}}, {"window_id", "w"}},
       "-32000 invalid_state | invalid_state that window is not on screen and focused"},
      {"channels.typing", {{"channel_id", "77"}, {"on", true}}, "{}"},
      {"channels.search", {{"query", "x"}}, R"({"hits":[],"more":false})"},
      {"channels.search", json::object(), "-32602"},
      {"channels.poll.vote",
       {{"message_id", "5"}, {"option_ids", {"0"}}},
       "-32000 not_found | not_found that poll is not open here"},
  };
  for (const auto& c : cases) {
    std::string out = Call(c.method, c.params);
    if (c.out == "-32602") {
      EXPECT_TRUE(out.starts_with("-32602 invalid params: "))
          << c.method << " " << c.params.dump() << " -> " << out;
    } else {
      EXPECT_EQ(out, c.out) << c.method << " " << c.params.dump();
    }
  }
  // The typing went out as a room's, through the room engine.
  EXPECT_EQ(link_->typing, (std::vector<std::string>{"77 room on"}));
  EXPECT_EQ(link_->Sent(), 0u);
}

// A send is sealed once with the room's highest key held, carries the room and no Companion copy,
// and answers the engine's record; the same client id again sends nothing more.
TEST_F(ChannelsFamilyTest, SendSealsWithTheRoomKey) {
  // No wrap on the server: the retryable no_key, and one key ask to the members.
  auto none = Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-0"}, {"text", "hello"}});
  EXPECT_TRUE(none.starts_with("-32000 no_key | no_key ")) << none;
  EXPECT_TRUE(none.find("retryable") != std::string::npos) << none;
  EXPECT_EQ(link_->Sent(), 0u);

  GiveKey(2);
  clk_->Advance(10s);  // past the send's wrap freshness
  auto ok = json::parse(
      Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-1"}, {"text", "hello"}}), nullptr, false);
  ASSERT_TRUE(ok.is_object()) << ok;
  EXPECT_EQ(ok["client_id"], "c-1");
  EXPECT_EQ(ok["state"], "sent");
  EXPECT_EQ(ok["message_id"], "1000");
  ASSERT_EQ(link_->Sent(), 1u);
  const socketlink::SendPulse p = link_->sent[0];
  EXPECT_EQ(p.channel_id, "77");
  EXPECT_EQ(p.enc_version, 2);
  EXPECT_TRUE(p.recipient_id.empty());
  EXPECT_TRUE(p.ai_content.empty());
  auto opened = keys::SecretboxOpen(*keys::DecodeB64(p.sealed), *keys::DecodeB64(p.iv), RoomKey(2));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->str(), "hello");

  auto again = json::parse(
      Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-1"}, {"text", "hello"}}), nullptr, false);
  EXPECT_EQ(again["message_id"], "1000");
  EXPECT_EQ(link_->Sent(), 1u);
}

// The words come from the room engine's held message; the rate is one for both families.
TEST_F(ChannelsFamilyTest, LinkOpenOverTheRoomsWordsSharesTheRate) {
  fam_->Rooms()->PutIn(false, Held("channel", "77", "501", "look at https://example.com/room now"));
  fam_->Engine()->Put(Held("dm", "7", "601", "and https://example.com/thought"));
  auto open = [&](const std::string& method, const std::string& scope, const std::string& id,
                  const std::string& url) {
    json p = {{scope == "7" ? "thread_id" : "channel_id", scope},
              {"message_id", id},
              {"url", url},
              {"click", {{"kind", "click"}}}};
    return Call(method, p);
  };
  const std::string not_in =
      "-32000 link_not_in_thought | link_not_in_thought that address is not in that thought";
  EXPECT_EQ(open("channels.link.open", "77", "501", "https://example.com/other"), not_in);
  EXPECT_EQ(open("channels.link.open", "77", "502", "https://example.com/room"), not_in) << "not held";
  EXPECT_EQ(open("channels.link.open", "78", "501", "https://example.com/room"), not_in) << "another room";
  EXPECT_EQ(open("channels.link.open", "77", "501", "https://example.com/room"), "{}");
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://example.com/room"}));
  // At once, the thought's link waits for the same rate.
  auto fast = open("dm.link.open", "7", "601", "https://example.com/thought");
  EXPECT_TRUE(fast.starts_with("-32000 rate_limited | rate_limited too many links opened too fast retryable"))
      << fast;
  clk_->Advance(1s);
  EXPECT_EQ(open("dm.link.open", "7", "601", "https://example.com/thought"), "{}");
  EXPECT_EQ(opener_->opened.size(), 2u);

  // Locked, the room's words are not read.
  holder_->Lock();
  fam_->Rooms()->KeyChanged();
  clk_->Advance(1s);
  EXPECT_EQ(open("channels.link.open", "77", "501", "https://example.com/room"),
            "-32000 key_locked | key_locked the key is locked");
  EXPECT_EQ(opener_->opened.size(), 2u);
}

// A sign-out forgets what the rooms held.
TEST_F(ChannelsFamilyTest, SignOutForgetsTheRooms) {
  fam_->Rooms()->PutIn(false, Held("channel", "77", "501", "words"));
  ASSERT_TRUE(fam_->Rooms()->Owns("501"));
  node_->SignOut();
  EXPECT_FALSE(fam_->Rooms()->Owns("501"));
}

}  // namespace
}  // namespace quiv::families
