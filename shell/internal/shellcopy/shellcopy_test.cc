/*
 * Checks the table as a whole, by its size and by words no text may contain, and then the way T
 * fills placeholders. Several texts are compared word for word, so rewording one of those means
 * changing it here too.
 */
#include "internal/shellcopy/shellcopy.h"

#include <gtest/gtest.h>

namespace quiv::shellcopy {
namespace {

TEST(ShellCopy, TableHoldsEveryEntryWithTheRealEllipsis) {
  // Adding or removing a key means changing this number.
  EXPECT_EQ(Size(), 79u);
  EXPECT_TRUE(Has("notify.dm"));
  EXPECT_FALSE(Has("notify.nothing"));
  EXPECT_FALSE(Has(""));
  // One character U+2026, not three dots.
  EXPECT_EQ(T("menu.rooms"), "Open your rooms\u2026");
  EXPECT_EQ(T("menu.quit"), "Quit Quivlets");
}

// The app runs on a Linux desktop: no text names the Mac or its places, and the texts that did say
// them say this computer's.
TEST(ShellCopy, NoTextSpeaksOfTheMac) {
  const auto all = Entries();
  // Equal only while no key appears twice, since Size counts the map's distinct keys and Entries
  // lists the whole array.
  ASSERT_EQ(all.size(), Size());
  for (const auto& [key, text] : all) {
    // Matches are case-sensitive and may lie inside a longer word, so "Machine" would fail on
    // "Mac" while "dock" would pass.
    for (std::string_view word : {"Mac", "macOS", "System Settings", "Login Items", "Applications", "Finder",
                                  "menu bar", "menu-bar", "Dock", "Touch ID"})
      EXPECT_EQ(text.find(word), std::string_view::npos) << key << ": " << text;
  }
  EXPECT_EQ(T("notify.reply_failed.offline", {"name", "Ada"}),
            "Your reply to Ada did not send: this computer is offline. Write it again when you are back.");
  EXPECT_EQ(T("notify.reply_failed.signed_out", {"name", "Ada"}),
            "Your reply to Ada did not send: you are signed out on this computer.");
  EXPECT_EQ(T("set.login_approval"),
            "One more step: allow Quivlets Node to open at login in your desktop's settings.");
  EXPECT_EQ(T("update.firstrun_move_title"), "Install Quivlets Node");
}

TEST(ShellCopy, PlaceholdersTable) {
  struct Row {
    const char* what;
    std::string key;
    // A vector, so that rows can have any number of arguments, odd counts and none included.
    std::vector<std::string_view> args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"unknown key comes back whatever the arguments", "menu.nothing", {"n", "3"}, "menu.nothing"},
      {"filled", "menu.drafts.many", {"n", "12"}, "12 drafts are ready to bless"},
      {"no arguments leave the placeholder", "menu.drafts.many", {}, "{n} drafts are ready to bless"},
      {"a last unpaired argument is ignored", "menu.drafts.many", {"n"}, "{n} drafts are ready to bless"},
      {"a name not in the text changes nothing",
       "notify.dm",
       {"who", "Ada"},
       "A thought arrived from {name}."},
      {"a value holding a later pair's placeholder is filled again",
       "notify.draft_ready",
       {"recipient", "{name}", "name", "Ada"},
       "A draft to Ada is ready to bless."},
      {"an earlier pair's placeholder in a value stays",
       "notify.draft_ready",
       {"name", "Ada", "recipient", "{name}"},
       "A draft to {name} is ready to bless."},
      {"every occurrence, literally",
       "update.updated",
       {"version", "{version}{version}"},
       "Updated to {version}{version}"},
      {"an empty name is no placeholder of the text", "notify.app", {"", "x"}, "Quivlets"},
  };
  for (const auto& r : rows) {
    // Goes straight to the span overload; the brace lists in the tests above use the other one.
    // The row's description names the case that failed.
    EXPECT_EQ(T(r.key, std::span<const std::string_view>(r.args)), r.want) << r.what;
  }
}

}  // namespace
}  // namespace quiv::shellcopy
