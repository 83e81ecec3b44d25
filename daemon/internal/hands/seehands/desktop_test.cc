// The desktop clipboard against stand-in wl-paste and xclip programs (shell scripts that answer from
// files beside them), since the build machine has no display server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/hands/oshands/oshands.h"
#include "internal/hands/seehands/desktop.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"

namespace quiv::seehands {
namespace {

// Records its arguments, then answers --list-types / -target TARGETS from "types" (or says nothing
// is copied when there is none) and a read from "text", exiting with "code" when that file exists.
constexpr const char* kStandIn = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/args"
if [ -f "$here/code" ]; then echo "stand-in: broken" >&2; exit "$(cat "$here/code")"; fi
case "$*" in
  *--list-types*|*TARGETS*)
    if [ -f "$here/types" ]; then cat "$here/types"; else echo "Nothing is copied" >&2; exit 1; fi ;;
  *) cat "$here/text" ;;
esac
)sh";

class DesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"wl-paste", "xclip"}) {
      hands::PutFile(dir_ / name, kStandIn);
      ASSERT_EQ(::chmod((dir_ / name).c_str(), 0755), 0);
    }
  }
  DesktopClipboardConfig Wayland() {
    DesktopClipboardConfig c;
    c.wayland_display = "wayland-0";
    c.x_display = ":0";
    c.wl_paste = dir_ / "wl-paste";
    c.xclip = dir_ / "xclip";
    c.env = {"PATH=/usr/bin:/bin"};
    return c;
  }
  void Offer(const std::string& types, const std::string& text) {
    hands::PutFile(dir_ / "types", types);
    hands::PutFile(dir_ / "text", text);
  }
  std::string Args() { return hands::GetFile(dir_ / "args"); }

  hands::TestDir dir_;
};

TEST_F(DesktopClipboardTest, WaylandReadsTheTextTypeUnlessConcealed) {
  Offer("image/png\nTEXT\ntext/plain;charset=utf-8\n", "copied\twords\n");
  auto clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->text, "copied\twords\n");
  EXPECT_FALSE(clip->truncated);
  EXPECT_EQ(Args(), "--list-types\n--no-newline --type text/plain;charset=utf-8\n");

  // A password manager's copy: the types say so and the secret itself is never asked for.
  std::filesystem::remove(dir_ / "args");
  Offer("text/plain\nx-kde-passwordManagerHint\n", "hunter2");
  clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_FALSE(clip);
  EXPECT_TRUE(clip.error().Is(oshands::kErrClipboardConcealed)) << clip.error();
  EXPECT_EQ(Args(), "--list-types\n");
}

TEST_F(DesktopClipboardTest, X11ReadsUtf8String) {
  DesktopClipboardConfig c = Wayland();
  c.wayland_display.clear();
  Offer("TARGETS\nSTRING\nUTF8_STRING\r\n", "é");
  auto clip = DesktopClipboard(c).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->text, "é");
  EXPECT_EQ(Args(), "-selection clipboard -o -target TARGETS\n-selection clipboard -o -target UTF8_STRING\n");
}

TEST_F(DesktopClipboardTest, LongClipsAreCutAndRefusalsAreRecognised) {
  Offer("text/plain\n", std::string(300000, 'a'));
  auto clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->truncated);
  EXPECT_LE(clip->text.size(), kLookTextLimit + 1);
  EXPECT_GE(clip->text.size(), kLookTextLimit);

  struct Case {
    const char* name;
    std::function<void(DesktopClipboardConfig&)> set;
    const base::Error* want;  // null: a plain failure
  } cases[] = {
      {"nothing copied", [&](auto&) { std::filesystem::remove(dir_ / "types"); },
       &oshands::kErrClipboardEmpty},
      {"no text type", [&](auto&) { Offer("image/png\n", "\x89PNG"); }, &oshands::kErrClipboardEmpty},
      {"no program", [&](auto& c) { c.wl_paste = dir_ / "missing"; }, &oshands::kErrUnsupported},
      {"no display", [&](auto& c) { c.wayland_display = c.x_display = ""; }, &oshands::kErrUnsupported},
      {"program fails", [&](auto&) { hands::PutFile(dir_ / "code", "3"); }, nullptr},
  };
  for (const auto& c : cases) {
    Offer("text/plain\n", "x");
    std::filesystem::remove(dir_ / "code");
    DesktopClipboardConfig cfg = Wayland();
    c.set(cfg);
    auto got = DesktopClipboard(cfg).Read({});
    ASSERT_FALSE(got) << c.name;
    for (const auto* e :
         {&oshands::kErrClipboardEmpty, &oshands::kErrUnsupported, &oshands::kErrClipboardConcealed}) {
      EXPECT_EQ(got.error().Is(*e), e == c.want) << c.name << ": " << got.error();
    }
  }
}

TEST(DesktopClipboardTypes, TextTypeChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DesktopClipboard::TextType(V{"STRING", "text/plain", "text/plain;charset=utf-8"}),
            "text/plain;charset=utf-8");
  EXPECT_EQ(DesktopClipboard::TextType(V{"STRING", "UTF8_STRING"}), "UTF8_STRING");
  EXPECT_EQ(DesktopClipboard::TextType(V{"text/html", "image/png"}), "");
  EXPECT_EQ(DesktopClipboard::TextType(V{}), "");
}

}  // namespace
}  // namespace quiv::seehands
