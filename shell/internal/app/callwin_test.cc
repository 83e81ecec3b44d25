// The call window on the fake shell and the manual clock: the ring hold's table, the reload after
// group calls, the screen hold, the mini strip and the media table.
#include "internal/app/callwin.h"

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "pkg/nodeapi/types.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string Incoming(const std::string& id, const std::string& timeout) {
  return R"({"call_id":")" + id + R"(","state":"ringing")" +
         (timeout.empty() ? "" : ",\"ring_timeout_s\":" + timeout) + "}";
}
std::string State(const std::string& id, const std::string& state) {
  return R"({"call_id":")" + id + R"(","state":")" + state + R"("})";
}

TEST(RingPendingTest, DeadlinesFromTheDaemonsTimeout) {
  struct Row {
    std::string timeout;
    std::chrono::seconds deadline;
  };
  for (const Row& r : std::vector<Row>{{"", 55s}, {"0", 55s}, {"301", 55s}, {"300", 310s}, {"1", 11s}}) {
    auto clk = std::make_shared<clock::ManualClock>();
    RingPending rp(clk);
    rp.OnEvent("call.incoming", Incoming("a", r.timeout));
    clk->Advance(r.deadline - 1ms);
    EXPECT_TRUE(rp.Pending()) << r.timeout;
    clk->Advance(1ms);
    EXPECT_FALSE(rp.Pending()) << r.timeout;
  }
  // Unreadable data and other events change nothing.
  auto clk = std::make_shared<clock::ManualClock>();
  RingPending rp(clk);
  rp.OnEvent("call.incoming", "nope");
  // A member of the wrong type makes the whole event unreadable, for the hold as for every listener.
  rp.OnEvent("call.incoming", Incoming("a", "\"9\""));
  rp.OnEvent("call.incoming", R"({"call_id":""})");
  rp.OnEvent("call.ringing", Incoming("a", ""));
  EXPECT_FALSE(rp.Pending());
  EXPECT_FALSE(rp.Held());
}

TEST(RingPendingTest, TwoRingsAnsweredAndEnded) {
  auto clk = std::make_shared<clock::ManualClock>();
  RingPending rp(clk);
  // Two ring; one ends: the other still pends and the hold stands; when the other runs out, the hold
  // ends at most 5 s after the first one ended.
  rp.OnEvent("call.incoming", Incoming("a", "20"));
  rp.OnEvent("call.incoming", Incoming("b", "20"));
  clk->Advance(2s);
  rp.OnEvent("call.state", State("a", "ended"));
  EXPECT_TRUE(rp.Pending());
  EXPECT_TRUE(rp.Held());
  clk->Advance(28s);  // b's deadline (30 s) passed
  EXPECT_FALSE(rp.Pending());
  EXPECT_FALSE(rp.Held());  // 2 s + 5 s is long over

  // A single ring answered: nothing pends, no hold. Ended instead: held for 5 s more.
  rp.OnEvent("call.incoming", Incoming("c", ""));
  rp.OnEvent("call.state", State("c", "ringing"));
  EXPECT_TRUE(rp.Pending());
  rp.OnEvent("call.state", State("c", "active"));
  EXPECT_FALSE(rp.Pending());
  EXPECT_FALSE(rp.Held());
  rp.OnEvent("call.incoming", Incoming("d", ""));
  rp.OnEvent("call.state", State("d", "ended"));
  EXPECT_FALSE(rp.Pending());
  EXPECT_TRUE(rp.Held());
  clk->Advance(5s - 1ms);
  EXPECT_TRUE(rp.Held());
  clk->Advance(1ms);
  EXPECT_FALSE(rp.Held());
  // Opened clears the hold; Reset clears everything.
  rp.OnEvent("call.incoming", Incoming("e", ""));
  rp.Opened();
  EXPECT_TRUE(rp.Pending());
  EXPECT_FALSE(rp.Held());
  rp.Reset();
  EXPECT_FALSE(rp.Pending());
  // The table is bounded: the 65th ring starts a new one.
  for (int i = 0; i < 64; ++i) rp.OnEvent("call.incoming", Incoming("r" + std::to_string(i), ""));
  rp.OnEvent("call.incoming", Incoming("last", ""));
  for (int i = 0; i < 64; ++i) rp.OnEvent("call.state", State("r" + std::to_string(i), "active"));
  EXPECT_TRUE(rp.Pending());
  rp.OnEvent("call.state", State("last", "active"));
  EXPECT_FALSE(rp.Pending());
}

TEST(CallReloaderTest, ReasonsBusyAndHidden) {
  auto clk = std::make_shared<clock::ManualClock>();
  Strings urls;
  bool busy = false;
  CallReloader rel({.reload = [&](const std::string& u) { urls.push_back(u); },
                    .after = callmedia::AfterOn(clk),
                    .busy = [&] { return busy; }});
  // Ended with a reason: at once, the reason and the counter in the address.
  rel.Ended("g", "hangup");
  EXPECT_EQ(urls, (Strings{"/?ended=hangup&r=1#/call"}));
  // A reason outside the list: at once, the counter alone.
  rel.Ended("g", "<script>");
  EXPECT_EQ(urls.back(), "/?r=2#/call");
  EXPECT_EQ(clk->Pending(), 0u);
  // Busy (a ring, live media): tried again every 3 s.
  busy = true;
  rel.Ended("g", "missed");
  EXPECT_EQ(urls.size(), 2u);
  clk->Advance(3s);
  clk->Advance(3s);
  EXPECT_EQ(urls.size(), 2u);
  busy = false;
  clk->Advance(3s);
  EXPECT_EQ(urls.back(), "/?ended=missed&r=3#/call");
  // Disarmed: 3 s later, only a disarm reason shown.
  rel.Disarmed("g", "paused");
  clk->Advance(3s - 1ms);
  EXPECT_EQ(urls.size(), 3u);
  clk->Advance(1ms);
  EXPECT_EQ(urls.back(), "/?ended=paused&r=4#/call");
  rel.Disarmed("g", "hangup");
  clk->Advance(3s);
  EXPECT_EQ(urls.back(), "/?r=5#/call");
  // A new schedule replaces the pending one; hiding the window reloads at once.
  rel.Disarmed("g", "media_denied");
  rel.Disarmed("g", "key_locked");
  rel.Hidden();
  EXPECT_EQ(urls.back(), "/?ended=key_locked&r=6#/call");
  clk->Advance(10s);
  rel.Hidden();
  EXPECT_EQ(urls.size(), 6u);
  EXPECT_EQ(ReloadURL("ended", 1), "/?r=1#/call");
}

// Every end reason of the contract reaches a reloaded call page, named by the generated list; a
// word the contract does not know is left out.
TEST(CallReloaderTest, EveryContractEndReasonIsTold) {
  ASSERT_FALSE(nodeapi::CallEndReason::Words().empty());
  uint64_t n = 0;
  for (std::string_view word : nodeapi::CallEndReason::Words()) {
    SCOPED_TRACE(std::string(word));
    EXPECT_TRUE(EndReason(word));
    ++n;
    EXPECT_EQ(ReloadURL(word, n), "/?ended=" + std::string(word) + "&r=" + std::to_string(n) + "#/call");
    auto clk = std::make_shared<clock::ManualClock>();
    Strings urls;
    CallReloader rel({.reload = [&](const std::string& u) { urls.push_back(u); },
                      .after = callmedia::AfterOn(clk),
                      .busy = [] { return false; }});
    rel.Ended("c", word);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "/?ended=" + std::string(word) + "&r=1#/call");
  }
  for (std::string_view word : {"", "ended", "hung_up", "HANGUP"}) EXPECT_FALSE(EndReason(word)) << word;
}

TEST(ScreenHoldTest, OnlyTheArmedCallWindowWithTheFeature) {
  Strings logs;
  ScreenHold h([&](const std::string& l) { logs.push_back(l); });
  int call = 0, panel = 0;
  h.SetCall(&call);
  h.SetFeatures({"call_screen_send_x"});
  EXPECT_TRUE(logs.empty());
  h.SetFeatures({"x", "call_screen_send"});
  h.SetFeatures({"call_screen_send"});
  EXPECT_EQ(logs,
            (Strings{"capture: call_screen_send is offered: the call window may share a screen while a call "
                     "is armed"}));
  h.SetArmed(true);
  EXPECT_FALSE(h.Decide(&panel));
  EXPECT_FALSE(h.Decide(nullptr));
  EXPECT_TRUE(h.Decide(&call));
  h.SetArmed(false);
  EXPECT_FALSE(h.Decide(&call));
  EXPECT_EQ(logs[1], "capture: a screen request from a window that may never share a screen was refused");
  EXPECT_EQ(logs[3],
            "capture: a screen request from the call window goes on to the system picker (a call is armed, "
            "call_screen_send offered)");
  EXPECT_EQ(logs[4],
            "capture: a screen request from the call window was refused (armed false, call_screen_send "
            "offered true)");
  h.SetFeatures({});
  EXPECT_EQ(logs.back(), "capture: call_screen_send is not offered: no window may share a screen");
}

TEST(CallWinTest, BuiltOnceHiddenOnCloseMiniAndMedia) {
  testing::FakeApp app;
  auto clk = std::make_shared<clock::ManualClock>();
  Strings logs;
  ScreenHold hold(nullptr);
  bool busy = false;
  CallWin cw({.app = &app,
              .busy = [&] { return busy; },
              .after = callmedia::AfterOn(clk),
              .hold = &hold,
              .logf = [&](const std::string& l) { logs.push_back(l); }});
  EXPECT_EQ(cw.Inspectable(), -1);
  cw.Hide();
  cw.SetMini(true);
  cw.Allow(true);  // before the window: the table is taken at build
  cw.Show();
  testing::FakeWindow* w = nullptr;
  app.RunSync([&] { w = static_cast<testing::FakeWindow*>(app.FindWindow("call")); });
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Options().name, "call");
  EXPECT_TRUE(w->Options().always_on_top);
  EXPECT_EQ(w->Options().size, (winkit::Size{420, 640}));
  EXPECT_EQ(w->Options().url, "/#/call");
  EXPECT_EQ(w->Options().media[0].microphone, winkit::Decision::kAllow);
  EXPECT_EQ(cw.Inspectable(), 0);  // turned off at build, an app page
  app.RunSync([&] { w->SetPageURL("quivlets://localhost@evil/#/call"); });
  EXPECT_EQ(cw.Inspectable(), -1);
  app.RunSync([&] { w->SetPageURL("https://example.com/"); });
  EXPECT_EQ(cw.Inspectable(), -1);
  app.RunSync([&] { w->SetInspectable(true); });
  EXPECT_EQ(cw.Inspectable(), 1);
  EXPECT_TRUE(hold.Decide(nullptr) == false);

  // Closing only hides, and says so to every page.
  EXPECT_FALSE(app.UserClose("call"));
  app.Flush();
  EXPECT_EQ(app.Broadcasts().back(), (std::pair<std::string, std::string>{"node:call", "closed"}));
  app.ClearOps();
  cw.Show();
  EXPECT_EQ(app.Ops(), (Strings{"call:unminimise", "call:show", "call:focus"}));

  // Mini on, a resize, mini off: back to the size before, never under the minimum's defaults.
  app.ClearOps();
  cw.SetMini(true);
  cw.SetMini(true);
  app.RunSync([&] { w->SetBounds({5, 6, 300, 400}); });
  cw.SetMini(false);
  EXPECT_EQ(app.Ops(), (Strings{"call:min 320x112", "call:bounds 0,0 320x112", "call:bounds 5,6 300x400",
                                "call:min 320x480", "call:bounds 5,6 420x640"}));
  app.ClearOps();
  app.RunSync([&] { w->SetBounds({0, 0, 500, 700}); });
  cw.SetMini(true);
  cw.SetMini(false);
  EXPECT_EQ(app.Ops().back(), "call:bounds 0,0 500x700");

  // The media table follows the gate's switches; the camera alone does not arm the screen hold.
  app.ClearOps();
  cw.Camera(true);
  cw.Allow(false);
  EXPECT_EQ(app.Ops(), (Strings{"call:media [] mic allow cam allow", "call:media [] mic deny cam allow"}));
  EXPECT_EQ(logs.back(), "call: microphone denied for the call window");

  // A reload after a group call sets the window's address; hiding reloads a pending one at once.
  app.ClearOps();
  cw.GroupEnded("g", "hangup");
  cw.GroupDisarmed("g", "paused");
  cw.Hide();
  app.FireWindow("call", winkit::WindowEvent::kHidden);
  EXPECT_EQ(app.Ops(),
            (Strings{"call:url /?ended=hangup&r=1#/call", "call:hide", "call:url /?ended=paused&r=2#/call"}));
  EXPECT_EQ(clk->Pending(), 0u);
}

}  // namespace
}  // namespace quiv::app
