// The Stream and Memory rooms in the real app, black-box: a thought typed into the Stream goes to the
// Companion and reads "Kept" once its gateway takes it; a Memory line added on Ann's page is saved by
// a real 900 ms hold, and a 200 ms press before it sends nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::testcloud::CompanionGateway;
using quiv::testing::Query;

// The request log builds up from launch, so OpsPosted is a running total: the test expects 0 after
// the short press and exactly 1 after the long one.
class MemoryEndToEnd : public quiv::apptest::FaceRig {
 protected:
  size_t OpsPosted() { return cloud_->Requests("companion", "/api/wiki/ops", "POST").size(); }
};

TEST_F(MemoryEndToEnd, APersonPostsAThoughtAndSavesAMemoryLineWithAHold) {
  // A fatal failure inside a helper returns only from that helper, so the wrapper is needed here
  // to end the test. The page text seeded below holds the "Likes" heading and the "likes tea" line
  // looked for later.
  ASSERT_NO_FATAL_FAILURE(Launch({.cloud = [](quiv::testcloud::Cloud& c) {
    c.state().With([](quiv::testcloud::Data& d) {
      d.wiki_pages["entities/ann"] = {"# Ann\n## Likes\n- likes tea\n- plays chess ✅\n", "active", 3};
    });
    // The greeting has to name "stream_post": the Stream part waits until status.get reports that
    // flag, and would run out its 90 s without it.
    c.Companion().Greeting({{"lane_rates", json::object()}, {"node_features", {"stream_post"}}});
    c.Companion().On("config:stream_event", [](const json&) -> CompanionGateway::Script {
      return {{R"({"type":"config_ack","id":"{{id}}"})"}};
    });
  }}));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Rooms"})) << Why(kRoomsWindow);
  // The box may not be there yet, so b is tested before its size is read, and polling goes on
  // until the window measures 1040 by 700.
  ASSERT_TRUE(Until([&] {
    auto b = input_->WindowBox(kRoomsWindow);
    return b && b->w == 1040 && b->h == 700;
  }));

  {
    SCOPED_TRACE("a thought posted to the Stream is kept");
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Stream"}))
        << Why(kRoomsWindow);
    // The box shows once the Companion's link is up and it said it takes posts; on a busy machine
    // the link may still be coming up.
    ASSERT_TRUE(Until(
        [&] {
          // An answer without a result, or with the flag absent, counts as not ready and is asked
          // for again instead of failing the test.
          json st = Call("status.get");
          return st.contains("result") && st["result"]["droplet"].value("stream_post", false);
        },
        90s))
        << Call("status.get").dump();
    const Query box{.window = kRoomsWindow, .name = "Put a thought in your Stream"};
    ASSERT_NO_FATAL_FAILURE(TypeInto(box, "a walk by the river", true));
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "a walk by the river"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Kept"}, 30s)) << Why(kRoomsWindow);
    bool sent = false;
    // Other config frames may have been sent too, so every one is looked at; the type and the
    // typed text must be found in the same frame to count.
    for (const auto& f : Gw().FramesOf("config"))
      sent |= f["data"].value("config_type", "") == "stream_event" &&
              f.dump().find("a walk by the river") != std::string::npos;
    EXPECT_TRUE(sent);
    EXPECT_GE(Shoot("memory-01-stream-kept", WindowOf(kRoomsWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("Ann's page: a line added, a short press sends nothing, a 900 ms hold saves it");
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Memory"}))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .contains = "Ann"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "heading", .name = "Likes"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "likes tea"})) << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Add a line"}))
        << Why(kRoomsWindow);
    const Query line{.window = kRoomsWindow, .name = "New line"};
    // Type and Key name no target, so the keys go wherever the focus is. Without this check a
    // missed focus would show up only later, as a missing save button.
    ASSERT_TRUE(Focused(line)) << "\"Add a line\" gives the new box the focus\n" << Why(kRoomsWindow);
    ASSERT_TRUE(input_->Type("walks dogs"));
    ASSERT_TRUE(input_->Key("Return"));
    const Query save{.window = kRoomsWindow, .role = "push button", .name = "Hold to save"};
    ASSERT_TRUE(Wait(save)) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("memory-02-page-with-change", WindowOf(kRoomsWindow)), kPaintedInk);

    ASSERT_TRUE(HoldOn(save, 200ms));
    // Gives a wrongly sent batch time to reach the cloud. Counting right after the press could
    // read 0 merely because the request was still on its way.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(OpsPosted(), 0u) << "a 200 ms press sent the batch";
    // Find looks just once, since the button should never have gone away.
    EXPECT_TRUE(look_->Find(save)) << "the batch is still waiting for its hold\n" << Why(kRoomsWindow);

    ASSERT_TRUE(HoldOn(save, 900ms));
    // Polls for exactly one post. A second one arriving after this has passed is caught by the
    // size check on posts below.
    EXPECT_TRUE(Until([&] { return OpsPosted() == 1; }, 20s)) << Why(kRoomsWindow);
    EXPECT_TRUE(look_->WaitGone(save, 10s)) << Why(kRoomsWindow);
    // Either wording passes. The second wait is tried only when the first has failed, so 1 s is
    // enough after the 20 s already spent.
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Waiting for your phone"}, 20s) ||
                Wait({.window = kRoomsWindow, .contains = "Sent"}, 1s))
        << Why(kRoomsWindow);
    const auto posts = cloud_->Requests("companion", "/api/wiki/ops", "POST");
    // Must be fatal, because the next line indexes posts[0].
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("walks dogs"), std::string::npos) << posts[0].body;
    EXPECT_GE(Shoot("memory-03-line-saved", WindowOf(kRoomsWindow)), kPaintedInk);
  }
}

}  // namespace
