// Rooms as the Node wires them, against the in-process test cloud over loopback TLS: the real social
// link with the router as its opener and sink, the real room REST client over the account API's
// client, a real key holder, and a scripted room whose members wrap its keys with libsodium. Time
// that the engine and the cloud wait on is the test's manual clock; nothing sleeps.
#include <condition_variable>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/channels/engine.h"
#include "internal/clock/executor.h"
#include "internal/core/node_testkit.h"
#include "internal/dm/dm_cloud_util.h"
#include "internal/dm/dm_test_util.h"
#include "internal/egress/egress.h"
#include "internal/families/dm/dm_family.h"
#include "internal/keys/primitives.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/room_routes.h"
#include "testing/cloud/state.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class RoomsThroughTheCloud : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    auto c = testcloud::Cloud::Start({});
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    testcloud::InstallDMRoutes(*cloud_);
    rooms_ = std::make_shared<testcloud::Rooms>(cloud_.get(), clk_);
    rooms_->Install();
    cloud_->state().With([&](testcloud::Data& d) {
      d.accounts["42"].id = "42";
      d.accounts["42"].encryption_key_b64 = base::Base64StdEncode(me_.pub);
    });
    testcloud::RoomSpec s;
    s.id = "77";
    s.name = "Makers";
    s.owner = "8";
    s.user = "42";
    s.members = {{"8", "Bea", "", ""}, {"9", "Cy", "", ""}};
    ASSERT_TRUE(rooms_->Make(s));

    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("node-abcd");
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    egress::Options eo;
    eo.timeout = 15s;
    eo.extra_roots_pem = cloud_->CaPem();
    DMOptions o;
    o.auth = std::make_shared<dm::testutil::CloudAuth>(cloud_.get(), "42");
    o.api_base = cloud_->Url("api", true);
    o.http = std::make_shared<egress::HttpClient>(eo);
    o.socket_url = cloud_->Url("social", true);
    o.extra_roots_pem = cloud_->CaPem();
    o.holder = holder_;
    o.clock = clk_;
    o.executor = exec_;
    o.log = log_;
    auto f = EnableDM(node_, std::move(o));
    ASSERT_TRUE(f && *f) << (f ? "no family" : f.error().Text());
    fam_ = *f;
    ASSERT_TRUE(fam_->Rooms()) << "the account API's client carries rooms";
    node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
    fam_->StartDM();
    ASSERT_TRUE(Until([&] { return node_->Status()["dm_link"]["state"] == "open"; }));
  }
  void TearDown() override {
    if (fam_) fam_->Stop();
    exec_->Drain();
    cloud_.reset();
    NodeFixture::TearDown();
  }

  // Waits (on events, bounded) until the condition holds; each round may move the manual clock.
  bool Until(const std::function<bool()>& pred, const std::function<void()>& step = {}) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      if (step) step();
      std::unique_lock l(wire_->mu);
      wire_->cv.wait_for(l, 5ms);
    }
    return pred();
  }
  // The channel.received event of that message in that decrypt state, once it came.
  std::optional<json> Received(const std::string& id, const std::string& decrypt) {
    for (auto& d : wire_->Of("channel.received"))
      if (d["message"]["message_id"] == id && d["message"]["decrypt"] == decrypt) return d;
    return std::nullopt;
  }
  size_t WrapFetches() { return cloud_->Requests("api", "/auth/channel-key/77").size(); }

  dm::testutil::Pair me_ = dm::testutil::NewPair('u');
  std::shared_ptr<keys::MemoryHolder> holder_ = dm::testutil::UnlockedHolder(me_.priv, 42);
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<testcloud::Rooms> rooms_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<RecordingWire> wire_;
  std::shared_ptr<DMFamily> fam_;
};

// A member's message under a key this laptop does not hold arrives "key_missing" and is kept by the
// link; one key ask goes out; a member answers it with a wrap half a minute later; the room's key
// watch fetches that wrap, the link runs the kept message again, and it opens.
TEST_F(RoomsThroughTheCloud, AMessageUnderAMissingKeyOpensOnceAMemberWrapsIt) {
  rooms_->Answer("77", {testcloud::KeyAnswer::Kind::kAfter, 30s, "8", 0});
  std::string why;
  ASSERT_FALSE(rooms_
                   ->Posted({.room = "77",
                             .member = "8",
                             .text = "the plan for saturday",
                             .epoch = 3,
                             .message_id = "9001",
                             .push = true},
                            &why)
                   .is_null())
      << why;

  ASSERT_TRUE(Until([&] { return Received("9001", "key_missing").has_value(); }))
      << "the room message reached neither engine";
  EXPECT_TRUE(wire_->Of("dm.received").empty()) << "a room pulse went to the direct-message engine";
  EXPECT_EQ(WrapFetches(), 1u) << "the open looked for a wrap once";
  ASSERT_TRUE(Until([&] { return rooms_->Requests().size() == 1; }));
  EXPECT_EQ(rooms_->Requests()[0], (std::pair<std::string, std::string>{"77", "42"}));

  // The watch steps and the member's answer both wait on the manual clock: move it a second at a
  // time until the message opens.
  ASSERT_TRUE(Until([&] { return Received("9001", "ok").has_value(); }, [&] { clk_->Advance(1s); }))
      << "fetched " << WrapFetches() << " times";
  auto opened = *Received("9001", "ok");
  EXPECT_EQ(opened["channel_id"], "77");
  EXPECT_EQ(opened["message"]["text"], "the plan for saturday");
  EXPECT_EQ(opened["message"]["scope"], "channel");
  EXPECT_TRUE(fam_->Rooms()->HaveEpoch("77", 3));
  EXPECT_EQ(rooms_->Requests().size(), 1u) << "one key ask, no more";
  EXPECT_GE(WrapFetches(), 2u);
  // The watch told the faces that the room's key state moved; it tells after the kept message ran
  // again, so the event may follow the open.
  auto told = [&] {
    for (auto& d : wire_->Of("channel.updated"))
      if (d.value("channel_id", "") == "77" && d.value("change", "") == "status") return true;
    return false;
  };
  EXPECT_TRUE(Until(told));
}

}  // namespace
}  // namespace quiv::families
