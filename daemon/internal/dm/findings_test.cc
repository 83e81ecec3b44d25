// Inputs the fuzzers found, kept as tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/engine.h"
#include "internal/dm/helpers.h"
#include "pkg/nodeapi/wire.h"
#include "testing/cloud/dm_routes.h"

namespace quiv::dm {
namespace {

using Json = nlohmann::json;

// A pulse that opens but names no other side built a message with an empty thread id, outside the
// contract; it is dropped instead, and the same pulse with its sender builds one that fits.
TEST(FuzzFindings, APulseWithoutAPeerIsDropped) {
  auto me = testutil::NewPair('u');
  testcloud::ScriptedPeer peer("7");
  auto rest = std::make_shared<testutil::FakeREST>();
  rest->keys["42"] = base::Base64StdEncode(me.pub);
  rest->keys["7"] = peer.PublicB64();
  Config c;
  c.holder = testutil::UnlockedHolder(me.priv, 42);
  c.rest = rest;
  c.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
  c.emit = [](std::string_view, const std::string&) {};
  auto engine = Engine::New(std::move(c));
  engine->KeyChanged();
  for (const char* drop : {"sender_id", ""}) {
    Json frame =
        Json::parse(peer.Pulse("42", base::Base64StdEncode(me.pub), "hi", "5001", "2026-01-01T00:00:01Z"));
    if (*drop) frame["data"].erase(drop);
    auto pulse = socketlink::ParsePulse(frame["data"].dump(), "dm", "42");
    ASSERT_TRUE(pulse);
    auto opened = engine->Open(base::Context(), *pulse);
    ASSERT_TRUE(opened);
    auto m = engine->MessageFromReceived(socketlink::Received{*pulse, *opened, false});
    if (*drop) {
      EXPECT_FALSE(m) << "a message with no thread";
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->thread_id, "7");
    EXPECT_TRUE(nodeapi::Check(*m));
  }
  engine->Stop();
}

// Timestamps a Time cannot hold (past 2261, before 1678) overflowed while they were read; they read
// as the fallback now, and the ones it can hold as before.
TEST(FuzzFindings, TimestampsOutOfRangeReadAsTheFallback) {
  const Time fb = Time(std::chrono::seconds(7));
  for (const char* t : {"4637-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "99999999999", "-9999999999",
                        "99999999999999999", "9300000000000000"})
    EXPECT_EQ(ParseTime(t, fb), fb) << t;
  EXPECT_EQ(ParseTime("2026-01-01T00:00:00Z", fb), Time(std::chrono::seconds(1767225600)));
  EXPECT_EQ(ParseTime("1767225600000", fb), Time(std::chrono::seconds(1767225600)));
  EXPECT_EQ(ParseTime("1767225600", fb), Time(std::chrono::seconds(1767225600)));
}

}  // namespace
}  // namespace quiv::dm
