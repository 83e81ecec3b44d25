/*
 * Drives the in-memory shell from the test's own thread, which is not its main thread, so windows
 * are made and shown through RunSync. The first test compares the recorded operations with an
 * expected order and provokes two calls off the main thread to see them reported. The second
 * follows bound services, page events, folder answers and a closing hook.
 */
#include "testing/winkit/fake.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace quiv::testing {
namespace {

TEST(FakeApp, MainThreadRulesAreChecked) {
  FakeApp app;
  winkit::Window* w = nullptr;
  app.RunSync([&] {
    w = app.NewWindow({.name = "panel", .hidden = true});
    // RunSync on the main thread runs inline, never waiting for itself.
    app.RunSync([&] { w->Show(); });
  });
  // A window-event handler runs in a task of its own and may wait for the main thread.
  w->On(winkit::WindowEvent::kShown, [&] { app.RunSync([&] { w->Focus(); }); });
  // The handler runs on this thread, so its RunSync waits here and the focus is recorded before
  // any title is posted.
  app.FireWindow("panel", winkit::WindowEvent::kShown);
  // Posted work runs in order, before a later RunSync returns.
  for (int i = 0; i < 3; ++i) app.Post([&, i] { w->SetTitle(std::to_string(i)); });
  app.Flush();
  EXPECT_EQ(app.Ops(), (std::vector<std::string>{"panel:new", "panel:show", "panel:focus", "panel:title 0",
                                                 "panel:title 1", "panel:title 2"}));
  // Touching a window from another thread fails the test.
  EXPECT_NONFATAL_FAILURE(w->Hide(), "Window::Hide was called off the main thread");
  // The plain macro catches failures of the current thread only, so one raised in a spawned thread
  // needs this form; the join makes it happen before the macro checks.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([&] { app.NewTray(); }).join(),
                                         "App::NewTray was called off the main thread");
}

TEST(FakeApp, PagesServicesDialogsAndClosing) {
  std::vector<std::string> calls;
  winkit::AppOptions opts;
  opts.name = "Quivlets Node (test)";
  opts.services.push_back(
      {"bridge",
       [&]() -> base::Status {
         calls.push_back("start");
         return {};
       },
       [&] { calls.push_back("stop"); },
       [&](std::string_view m, std::string_view a, std::string_view win) -> base::Result<std::string> {
         calls.push_back(fmt::format("{} {} {}", m, a, win));
         return std::string("true");
       }});
  FakeApp app(opts);
  ASSERT_TRUE(app.StartServices());
  EXPECT_EQ(*app.CallBound("bridge", "Ping", "[]", "rooms"), "true");
  // An unknown service gives an error and reaches no callback, so calls gains no entry.
  EXPECT_FALSE(app.CallBound("nope", "Ping", "[]"));
  app.StopServices();
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "Ping [] rooms", "stop"}));

  app.RunSync([&] {
    app.NewWindow({.name = "panel"});
    app.NewWindow({.name = "rooms"});
  });
  app.EmitAll("node:link", "up");
  app.Emit("rooms", "node:menu", "settings");
  app.Emit("call", "node:menu", "lost");  // no such window: nobody
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(app.PageEvents("panel"), (Events{{"node:link", "up"}}));
  EXPECT_EQ(app.PageEvents("rooms"), (Events{{"node:link", "up"}, {"node:menu", "settings"}}));

  std::vector<std::string> sent;
  app.OnPageEvent("face:ready", [&](const winkit::PageEvent& e) { sent.push_back(e.sender + " " + e.data); });
  app.SendFromPage("rooms", "face:ready", "1");
  // No hook is set for this name, so sent keeps its single entry.
  app.SendFromPage("rooms", "other", "x");
  EXPECT_EQ(sent, std::vector<std::string>{"rooms 1"});

  app.AnswerFolder("/home/ada/src");
  EXPECT_EQ(app.ChooseFolder({.title = "Share"}), "/home/ada/src");
  app.AnswerFolder(std::nullopt);
  EXPECT_EQ(app.ChooseFolder({}), std::nullopt);
  EXPECT_EQ(app.FolderDialogs().size(), 2u);

  // The hook captures this by reference, so flipping it changes the next answer: true keeps the
  // window, false lets it close and its name is no longer found.
  bool cancel = true;
  app.RunSync([&] { app.FindWindow("rooms")->OnClosing([&] { return cancel; }); });
  EXPECT_FALSE(app.UserClose("rooms"));
  cancel = false;
  EXPECT_TRUE(app.UserClose("rooms"));
  app.RunSync([&] { EXPECT_EQ(app.FindWindow("rooms"), nullptr); });
}

}  // namespace
}  // namespace quiv::testing
