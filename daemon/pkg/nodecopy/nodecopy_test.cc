/*
 * Checks that placeholders are filled or left standing, that unknown ids give nullopt, and that
 * the table has the expected rows and wording. The expected texts are exact copies, so rewording a
 * row means changing them here as well.
 */
#include <gtest/gtest.h>

#include "pkg/nodecopy/nodecopy.h"

namespace quiv::nodecopy {
namespace {

TEST(Render, FillsNamedValues) {
  EXPECT_EQ(Render("node.hands.caption.open", {{"host", "example.com"}}), "Opening example.com");
  EXPECT_EQ(Render("node.hands.caption.open"), "Opening {host}");
  // A value whose name the text does not use is ignored.
  EXPECT_EQ(Render("node.hands.caption.open", {{"name", "x"}}), "Opening {host}");
  EXPECT_EQ(Render("node.notify.reply_failed.locked", {{"name", "Ana"}}),
            "Your reply to Ana did not send because your key is locked. Open Quivlets to unlock it.");
  EXPECT_EQ(Render("node.notify.draft_ready", {{"recipient", "Bo"}}), "A draft to Bo is ready to bless.");
  // The preview itself contains {name} and a value for name is given, yet it stays literal because
  // inserted text is not scanned.
  EXPECT_EQ(Render("node.notify.companion_reply", {{"preview", "hi {name}"}, {"name", "Ana"}}), "hi {name}");
  EXPECT_EQ(Render("node.notify.app"), "Quivlets");
}

TEST(Render, UnknownIdIsNotFound) {
  EXPECT_EQ(Render("node.notify.nope"), std::nullopt);
  EXPECT_EQ(Render(""), std::nullopt);
}

// The daemon runs on a Linux machine: none of its texts names the Mac.
TEST(Table, NoTextSpeaksOfTheMac) {
  for (const auto& [id, text] : Table()) {
    for (std::string_view word : {"Mac", "macOS", "System Settings"})
      EXPECT_EQ(text.find(word), std::string_view::npos) << id << ": " << text;
  }
  EXPECT_EQ(Render("node.notify.reply_failed.offline", {{"name", "Ana"}}),
            "Your reply to Ana did not send: this computer is offline. Write it again when you are back.");
}

TEST(Table, HoldsEveryRow) {
  // Adding or removing a row means changing this count; two rows with the same id would count
  // once.
  EXPECT_EQ(Table().size(), 29u);
  EXPECT_EQ(Lookup("node.notify.reply_failed.someone"), "them");
  EXPECT_EQ(Lookup("node.notify.wb_needs_you"), "A session on your laptop needs you.");
  EXPECT_EQ(Lookup("node.hands.caption.openNoHost"), "Opening a page");
}

}  // namespace
}  // namespace quiv::nodecopy
