// The rooms window on the fake shell with a scripted motion: room ids, the plain show, and the
// flights (a second show during a growth, the panel summoned meanwhile, put away mid-flight).
#include "internal/app/roomswin.h"

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

class ScriptMotion final : public RoomsMotion {
 public:
  bool Grow(winkit::NativeHandle, winkit::NativeHandle, bool grow, bool card_fade,
            std::function<void(bool)> then, const winmotion::Rect&) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::string(grow ? "grow" : "fade") + (card_fade ? " card-fade" : ""));
    this->then = std::move(then);
    return true;
  }
  bool Reduce() override { return reduce; }
  bool SameScreen(winkit::NativeHandle, winkit::NativeHandle) override { return same; }
  void Settle(winkit::NativeHandle) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back("settle");
  }
  bool Stage(winkit::NativeHandle, winkit::NativeHandle, bool grow, winmotion::Rect& out) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(grow ? "stage grow" : "stage fade");
    out = {1, 2, 3, 4};
    return stage;
  }
  void Land(bool ok) {
    std::function<void(bool)> t;
    {
      std::lock_guard<std::mutex> l(mu);
      t = std::move(then);
    }
    ASSERT_TRUE(t);
    t(ok);
  }
  std::mutex mu;
  Strings seen;
  std::function<void(bool)> then;
  bool reduce = false, same = true, stage = true;
};

class RoomsRig {
 public:
  RoomsRig() {
    RoomsConfig c;
    c.app = &app;
    c.motion = &motion;
    c.emit = [this](std::string_view e, std::string_view t) { Rec(std::string(e) + " " + std::string(t)); };
    c.sink = [this](const std::string& room, bool v, bool f, bool m) {
      Rec("presence " + room + " " + std::to_string(v) + std::to_string(f) + std::to_string(m));
    };
    c.on_hide = [this] { Rec("on-hide"); };
    c.clock = clk;
    c.logf = [this](const std::string& l) { Rec("log " + l); };
    rooms.emplace(std::move(c));
    card.window = [] { return reinterpret_cast<winkit::NativeHandle>(0x1); };
    card.summons = [this] { return summons.load(); };
    card.popover = [this] { return popover.load(); };
    card.hide = [this] { Rec("card hide"); };
    card.settle = [this] { Rec("card settle"); };
  }
  void Rec(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::move(s));
  }
  Strings Take() {
    std::lock_guard<std::mutex> l(mu);
    Strings out = std::move(seen);
    seen.clear();
    return out;
  }
  Strings Has(std::string_view prefix) {
    Strings out;
    for (auto& s : Take())
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }
  testing::FakeApp app;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  ScriptMotion motion;
  ExploreCard card;
  std::atomic<std::int64_t> summons{1};
  std::atomic<bool> popover{true};
  std::mutex mu;
  Strings seen;
  std::optional<RoomsWin> rooms;
};

TEST(RoomsWinTest, IdsAndThePlainShow) {
  EXPECT_TRUE(CleanRoomID(""));
  EXPECT_TRUE(CleanRoomID("companion"));
  EXPECT_TRUE(CleanRoomID("a" + std::string(31, '9')));
  for (const char* bad : {"Companion", "9a", "_a", "a-b", "a b"}) EXPECT_FALSE(CleanRoomID(bad)) << bad;
  EXPECT_FALSE(CleanRoomID("a" + std::string(32, 'b')));

  RoomsRig rig;
  rig.rooms->Show("Companion", nullptr);
  EXPECT_EQ(rig.Take(), (Strings{"log rooms: refused room id \"Companion\""}));
  EXPECT_FALSE(rig.rooms->RoomsShowing());
  // No card: built at the room's route and shown as the shell makes it.
  rig.rooms->Show("companion", nullptr);
  testing::FakeWindow* w = nullptr;
  rig.app.RunSync([&] { w = static_cast<testing::FakeWindow*>(rig.app.FindWindow("rooms")); });
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Options().url, "/#/rooms/companion");
  EXPECT_EQ(w->Options().size, (winkit::Size{1040, 700}));
  EXPECT_TRUE(rig.rooms->RoomsShowing());
  EXPECT_FALSE(rig.rooms->KeyOnCompanion());
  rig.app.RunSync([&] { w->Focus(); });
  EXPECT_TRUE(rig.rooms->KeyOnCompanion());
  rig.app.RunSync([&] { w->SetMinimised(true); });
  EXPECT_FALSE(rig.rooms->RoomsShowing());
  rig.Take();
  // Again: the window is reused, brought up and told the room.
  rig.rooms->Show("", nullptr);
  EXPECT_EQ(rig.Has("node:"), (Strings{"node:rooms-go "}));
  EXPECT_FALSE(rig.rooms->KeyOnCompanion());
  // Closing hides it and reports it gone; the hidden event says so to the pages.
  EXPECT_FALSE(rig.app.UserClose("rooms"));
  rig.app.FireWindow("rooms", winkit::WindowEvent::kHidden);
  Strings after = rig.Take();
  EXPECT_NE(std::find(after.begin(), after.end(), "presence  000"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "node:rooms hidden"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "on-hide"), after.end());
  EXPECT_FALSE(rig.rooms->RoomsShowing());
}

TEST(RoomsWinTest, FlightsOutOfThePanel) {
  RoomsRig rig;
  // First open with the card: built out of sight, staged, and grown once the page is up.
  rig.rooms->Show("alpha", &rig.card);
  testing::FakeWindow* w = nullptr;
  rig.app.RunSync([&] { w = static_cast<testing::FakeWindow*>(rig.app.FindWindow("rooms")); });
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Options().hidden);
  rig.app.FireWindow("rooms", winkit::WindowEvent::kRuntimeReady);
  {
    std::lock_guard<std::mutex> l(rig.motion.mu);
    EXPECT_EQ(rig.motion.seen, (Strings{"stage grow", "grow card-fade"}));
  }
  // A second show during the growth only changes the room; the landing carries it.
  rig.rooms->Show("beta", &rig.card);
  rig.Take();
  rig.motion.Land(true);
  EXPECT_EQ(rig.Has("node:"), (Strings{"node:rooms-go beta"}));
  EXPECT_TRUE(rig.rooms->RoomsShowing());

  // Put away, then again from the panel: the card is hidden on landing (a popover).
  rig.rooms->Hide();
  rig.Take();
  rig.rooms->Show("gamma", &rig.card);
  rig.motion.Land(true);
  Strings s = rig.Take();
  EXPECT_NE(std::find(s.begin(), s.end(), "card hide"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(),
                      "log rooms: window shown on \"gamma\" (the card summoned meanwhile keeps "
                      "the focus: false)"),
            s.end());

  // The panel summoned meanwhile: it stays, and the rooms window lands without the focus.
  rig.rooms->Hide();
  rig.app.RunSync([&] { w->Hide(); });
  rig.Take();
  rig.rooms->Show("delta", &rig.card);
  rig.summons = 2;
  rig.app.ClearOps();
  rig.motion.Land(true);
  s = rig.Take();
  EXPECT_EQ(std::find(s.begin(), s.end(), "card hide"), s.end());
  EXPECT_EQ(rig.app.Ops(), Strings{});  // not shown, not focused
  EXPECT_NE(std::find(s.begin(), s.end(),
                      "log rooms: window shown on \"delta\" (the card summoned meanwhile keeps "
                      "the focus: true)"),
            s.end());

  // Put away mid-flight: the landing shows nothing and settles the card.
  rig.rooms->Hide();
  rig.Take();
  rig.popover = true;
  rig.rooms->Show("eps", &rig.card);
  rig.rooms->Hide();
  rig.app.ClearOps();
  rig.motion.Land(true);
  s = rig.Take();
  EXPECT_NE(std::find(s.begin(), s.end(), "card settle"), s.end());
  EXPECT_EQ(rig.app.Ops(), Strings{});

  // Reduced motion: a fade; staging that fails shows the window at once without the card.
  rig.motion.reduce = true;
  rig.rooms->Show("zeta", &rig.card);
  {
    std::lock_guard<std::mutex> l(rig.motion.mu);
    EXPECT_EQ(rig.motion.seen.back(), "fade card-fade");
  }
  rig.motion.Land(true);
  rig.rooms->Hide();
  rig.motion.stage = false;
  rig.Take();
  rig.rooms->Show("eta", &rig.card);
  EXPECT_TRUE(rig.rooms->RoomsShowing());
  s = rig.Take();
  EXPECT_EQ(std::find(s.begin(), s.end(), "card hide"), s.end());
}

TEST(RoomsWinTest, AFirstPageLateGetsAFade) {
  RoomsRig rig;
  rig.rooms->Show("alpha", &rig.card);
  rig.clk->Advance(250ms);
  {
    std::lock_guard<std::mutex> l(rig.motion.mu);
    EXPECT_EQ(rig.motion.seen, (Strings{"stage grow", "fade card-fade"}));
  }
  // The late ready mark starts nothing more.
  rig.app.FireWindow("rooms", winkit::WindowEvent::kRuntimeReady);
  std::lock_guard<std::mutex> l(rig.motion.mu);
  EXPECT_EQ(rig.motion.seen.size(), 2u);
}

TEST(LookViewTest, AllFiveAreAskedInOrder) {
  Strings asked;
  auto probe = [&](std::string name, bool v) {
    return [&asked, name, v] {
      asked.push_back(name);
      return v;
    };
  };
  LookView lv{probe("pv", true), probe("pf", true), probe("pc", false), probe("rc", false),
              probe("cl", true)};
  EXPECT_TRUE(lv.Looking());
  EXPECT_EQ(asked, (Strings{"pv", "pf", "pc", "rc", "cl"}));
  LookView none;
  EXPECT_FALSE(none.Looking());
  LookView panel{probe("pv", true), probe("pf", true), probe("pc", true), nullptr, nullptr};
  EXPECT_TRUE(panel.Looking());
}

}  // namespace
}  // namespace quiv::app
