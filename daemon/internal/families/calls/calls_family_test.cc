#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/calls/calls_rig.h"
#include "internal/families/calls/calls_family.h"
#include "internal/rpc/error.h"

namespace quiv::families {
namespace {

using calls::testrig::Json;
using calls::testrig::Rig;

class CallsFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    family = std::make_shared<CallsFamily>(rig.engine);
    core::Binder b([this](std::string m, rpc::Handler h) { handlers[m] = std::move(h); }, family);
    family->Bind(b);
  }
  struct Answer {
    std::optional<Json> result;
    std::optional<rpc::Error> error;
    std::vector<std::function<void()>> after;
  };
  Answer Call(const std::string& method, const std::string& params) {
    rpc::Call c(base::Context(), method, params, rpc::ClientInfo{});
    auto r = handlers.at(method)(c);
    Answer a;
    a.after = c.TakeAfter();
    if (r) {
      std::string text;
      r->AppendTo(text);
      a.result = Json::parse(text);
    } else
      a.error = rpc::AsError(r.error());
    return a;
  }

  Rig rig;
  std::shared_ptr<CallsFamily> family;
  std::map<std::string, rpc::Handler> handlers;
};

TEST_F(CallsFamilyTest, TheContractDecidesParamsFirst) {
  struct Row {
    std::string method, params;
  } rows[] = {
      {"call.place", R"({"peer_id":"7","media":"Audio"})"},
      {"call.history", R"({"limit":500})"},
      {"call.pins.accept",
       R"({"peer_id":"7","fingerprint":"ABCDEF0123456789","gesture":{"kind":"hold","held_ms":900}})"},
      {"call.note", R"({"word":"Bad Word"})"},
      {"call.note", R"({"word":"ok","fields":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1}})"},
  };
  for (auto& r : rows) {
    auto a = Call(r.method, r.params);
    ASSERT_TRUE(a.error) << r.method << " " << r.params;
    EXPECT_EQ(a.error->code, rpc::kInvalidParams) << r.params;
  }
  EXPECT_EQ(handlers.size(), 12u) << "every one-to-one call method";
}

TEST_F(CallsFamilyTest, EndRepliesBeforeItsEvent) {
  auto id = rig.Placed();
  auto a = Call("call.end", R"({"call_id":")" + id + R"("})");
  ASSERT_TRUE(a.result);
  EXPECT_EQ(*a.result, Json::object());
  auto ended = [&] {
    int n = 0;
    for (auto& e : rig.Events("call.state")) n += e.data["state"] == "ended";
    return n;
  };
  EXPECT_EQ(ended(), 0) << "nothing ended before the reply";
  ASSERT_EQ(a.after.size(), 1u);
  a.after[0]();
  EXPECT_EQ(ended(), 1);
  auto again = Call("call.end", R"({"call_id":")" + id + R"("})");
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message, "call_ended");
}

TEST_F(CallsFamilyTest, TheSlotRefusesWithoutAnEngineAndForwardsFrames) {
  CallsSlot slot;
  auto st = slot.Guard({"call_signal", "", R"({"event":"end","callId":"x"})", 0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(socketlink::kErrNoGuard));
  EXPECT_FALSE(slot.HoldOpen());

  struct Inner : socketlink::Sink {
    int frames = 0, states = 0;
    void Changed(const socketlink::Change&) override {}
    void OnFrame(const socketlink::Frame&) override { ++frames; }
    void OnReceived(const base::Context&, const socketlink::Received&) override {}
    void State(const socketlink::LinkState&) override { ++states; }
    void OnStatus(const socketlink::Status&) override {}
    void OnTyping(const socketlink::Typing&) override {}
  };
  auto inner = std::make_shared<Inner>();
  auto sink = slot.Wrap(inner);
  slot.Store(rig.engine);
  sink->OnFrame({"call_signal", "",
                 R"({"event":"incoming","callId":"aaaaaaaa-0000-4000-8000-000000000001","from":"7"})", 0});
  EXPECT_EQ(inner->frames, 1);
  EXPECT_EQ(rig.Events("call.incoming").size(), 1u) << "the engine heard the ring after the inner sink";
  ASSERT_TRUE(rig.engine->CardShown(base::Context(), "aaaaaaaa-0000-4000-8000-000000000001"));
  EXPECT_TRUE(slot.HoldOpen());
}

}  // namespace
}  // namespace quiv::families
