// The looks of the GUI tests against a plain GTK window on a private display and session bus: the
// accessibility bus finds its button by role and name with the extents X has for it, the screen's
// picture has ink where the button is and none on the empty root, and an XTest key reaches the entry;
// and each private session bus has an accessibility bus of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"
#include "testing/tmptree.h"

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
  quiv::testkit::RemoveWhenTestEnds(root);  // after the window that the test started has ended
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

// What `dbus-send` prints for a call on the bus at `address` ("" when the call fails).
std::string Ask(const std::string& address, const std::string& call) {
  const std::string cmd = "dbus-send --bus='" + address + "' --print-reply=literal " + call + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return "";
  const size_t b = out.find_first_not_of(" \n"), e = out.find_last_not_of(" \n");
  return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

// Two tests side by side each reach their own accessibility bus, and one that ends does not take
// the other's away.
TEST(DesktopLook, EachSessionBusHasAnAccessibilityBusOfItsOwn) {
  const std::string get_address = "--dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress";
  const std::string ping = "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId";
  auto first = quiv::testing::SessionBus::Start();
  ASSERT_TRUE(first) << first.error();
  auto second = quiv::testing::SessionBus::Start();
  ASSERT_TRUE(second) << second.error();
  const std::string a11y_first = Ask((*first)->Address(), get_address);
  if (a11y_first.empty()) GTEST_SKIP() << "no accessibility bus launcher (at-spi2-core)";
  const std::string a11y_second = Ask((*second)->Address(), get_address);
  ASSERT_FALSE(a11y_second.empty());
  // Apart by where they listen, not only by their ids.
  EXPECT_NE(a11y_first.substr(0, a11y_first.find(',')), a11y_second.substr(0, a11y_second.find(',')));
  ASSERT_FALSE(Ask(a11y_first, ping).empty()) << a11y_first;
  ASSERT_FALSE(Ask(a11y_second, ping).empty()) << a11y_second;

  // The first test's buses go (its launcher follows its session bus); the second's still answers.
  first->reset();
  for (int i = 0; i < 100 && !Ask(a11y_first, ping).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Ask(a11y_first, ping).empty()) << a11y_first;
  EXPECT_FALSE(Ask(a11y_second, ping).empty()) << a11y_second;
}

}  // namespace
