// The looks of the GUI tests against a plain GTK window on a private display and session bus: the
// accessibility bus finds its button by role and name with the extents X has for it, the screen's
// picture has ink where the button is and none on the empty root, and an XTest key reaches the entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::testing::Query;

TEST(DesktopLook, FindsPicturesAndTypesIntoAPlainGtkWindow) {
#ifndef GTK_TEST_WINDOW
  GTEST_SKIP() << "the GTK test window was not built (libgtk-3-dev)";
#else
  if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
  auto x = quiv::testing::Xvfb::Start("800x600x24");
  ASSERT_TRUE(x) << x.error();
  auto bus = quiv::testing::SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  auto a11y = quiv::testing::Atspi::Connect((*bus)->Address());
  ASSERT_TRUE(a11y) << a11y.error();
  auto& look = **a11y;
  auto input = quiv::testing::Input::Open((*x)->Display());
  ASSERT_TRUE(input) << input.error();

  char tmpl[] = "/tmp/quiv-look-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  quiv::testkit::Proc win;
  ASSERT_TRUE(win.Start(GTK_TEST_WINDOW, {"form", "Look form", "100", "100"},
                        {"DISPLAY=" + (*x)->Display(), "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
                         "GSETTINGS_BACKEND=memory", "PATH=/usr/bin:/bin", "HOME=" + root.string()},
                        root / "window.err"));
  ASSERT_EQ(win.ReadLine(30s), "ready");

  auto button = look.WaitFor({.window = "Look form", .role = "push button", .name = "Send parcel"}, 20s);
  ASSERT_TRUE(button) << look.Dump();
  EXPECT_TRUE(button->showing);
  EXPECT_EQ(button->window, "Look form");
  // Its box lies inside the window's box as X has it.
  auto frame = (*input)->WindowBox("Look form");
  ASSERT_TRUE(frame);
  EXPECT_GE(button->box.x, frame->x);
  EXPECT_GE(button->box.y, frame->y);
  EXPECT_LE(button->box.x + button->box.w, frame->x + frame->w);
  EXPECT_LE(button->box.y + button->box.h, frame->y + frame->h);
  EXPECT_GT(button->box.w, 20);
  // A part of a text: the label. And nothing of a name no element has.
  auto label = look.Find({.window = "Look form", .contains = "Delivery address"});
  ASSERT_TRUE(label) << look.Dump("Look form");
  EXPECT_EQ(label->role, "label");
  EXPECT_FALSE(look.Find({.role = "push button", .name = "Send the parcel"}));
  EXPECT_TRUE(look.WaitGone({.name = "No such thing"}, 1s));
  const auto windows = look.Windows();
  EXPECT_NE(std::find(windows.begin(), windows.end(), "Look form"), windows.end());

  // The picture: the button's label is ink on its face; the bare root beside the window is flat.
  auto shot = quiv::testing::Shot::Take((*x)->Display());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->Width(), 800);
  EXPECT_EQ(shot->Height(), 600);
  EXPECT_GT(shot->Ink(button->box), 0.01);
  EXPECT_EQ(shot->Ink({700, 500, 90, 90}), 0.0);
  EXPECT_EQ(shot->Ink({900, 900, 10, 10}), 0.0);  // off the picture
  const fs::path png = root / "look.png";
  ASSERT_TRUE(shot->SavePng(png.string()));
  std::ifstream f(png, std::ios::binary);
  std::string head(8, '\0');
  f.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  auto part = quiv::testing::Shot::Take((*x)->Display(), button->box);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Width(), button->box.w);
  EXPECT_EQ(part->Ink(button->box), shot->Ink(button->box));

  // XTest: a click in the entry focuses it, typed keys land in its text.
  auto entry = look.Find({.window = "Look form", .contains = "Harbour Road"});
  ASSERT_TRUE(entry) << look.Dump("Look form");
  ASSERT_TRUE((*input)->FocusWindow("Look form"));
  (*input)->Click(entry->box.x + entry->box.w - 4, entry->box.CentreY());
  auto focused = look.WaitFor({.window = "Look form", .contains = "Harbour Road"}, 5s);
  ASSERT_TRUE(focused);
  for (int i = 0; i < 50 && !focused->focused; ++i) {
    std::this_thread::sleep_for(100ms);
    focused = look.Find({.window = "Look form", .contains = "Harbour Road"});
    ASSERT_TRUE(focused);
  }
  EXPECT_TRUE(focused->focused);
  ASSERT_TRUE((*input)->Key("End"));
  ASSERT_TRUE((*input)->Type(" B2"));
  EXPECT_TRUE(look.WaitFor({.window = "Look form", .contains = "Harbour Road B2"}, 10s))
      << look.Dump("Look form");
  EXPECT_FALSE((*input)->Key("NoSuchKeyName"));
  win.Stop(SIGTERM);
  fs::remove_all(root);
#endif
}

}  // namespace
