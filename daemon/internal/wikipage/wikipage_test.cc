/*
 * These tests feed small page bodies to Parse and compare what comes back: which lines are listed,
 * their kinds and ids, the held-back count and the meta block. Bodies hold the awkward forms a
 * page can have, such as carriage returns, bullets, done marks and table rules, so a change to the
 * patterns shows up as a changed list. LineKey, the JSON forms and ValidPageID are checked
 * directly beside them.
 */
#include "internal/wikipage/wikipage.h"

#include <gtest/gtest.h>

#include "internal/base/digest.h"

namespace quiv::wikipage {
namespace {

// Joins kind and text, so a single vector comparison checks order, kind and the absence of dropped
// lines. A heading with no words shows as "head:".
std::vector<std::string> Shown(const Page& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines) out.push_back(l.Kind + ":" + l.Text);
  return out;
}

// The title is the first "# " heading wherever it stands: "# Ann" is dropped even below "## Work",
// while the later "# Notes" is listed as a heading.
TEST(WikiPage, TitleAndHeadings) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"title first",
       "# Ann\n## Work\nworks at X\n# Notes\n",
       {"head:Work", "line:works at X", "head:Notes"}},
      {"a heading before the title", "## Work\n# Ann\n#x\n#\n", {"head:Work", "head:x", "head:"}},
      {"comments, blanks and table rules", "<!-- c -->\n\n   \n|---|---|\n| a | b |\n", {"line:| a | b |"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(Parse(c.body)), c.want) << c.name;
}

TEST(WikiPage, LineIdsAndEditable) {
  // The first two lines share the key "likes tea", since the bullet, the doubled space and
  // everything from the mark on do not count. An id that names two lines cannot tell them apart,
  // so neither is editable.
  auto p = Parse("- likes  tea\n* likes tea ✅ done 2024\nlikes coffee <!--a-->\n- ✅\nlikes coffee\r\nsolo\n");
  ASSERT_EQ(p.lines.size(), 6u);
  const auto& a = p.lines[0];
  const auto& b = p.lines[1];
  EXPECT_EQ(a.LineID, "L" + base::Sha256Hex("likes tea").substr(0, 8));
  EXPECT_EQ(a.LineID, b.LineID);
  EXPECT_FALSE(a.Editable);
  EXPECT_FALSE(b.Editable);
  EXPECT_FALSE(a.Closed);
  EXPECT_TRUE(b.Closed);
  EXPECT_EQ(b.Text, "likes tea ✅ done 2024");
  EXPECT_EQ(a.Text, "likes  tea") << "inner spacing stays in the display form";
  EXPECT_EQ(p.lines[2].Text, "likes coffee");
  EXPECT_EQ(p.lines[2].LineID, p.lines[4].LineID) << "an anchor mark and a carriage return change no id";
  EXPECT_EQ(p.lines[4].Raw, "likes coffee");
  auto crlf = Parse("-\r\n-\n");
  ASSERT_EQ(crlf.lines.size(), 2u);
  EXPECT_EQ(crlf.lines[0].LineID, crlf.lines[1].LineID) << "a lone bullet before a CR keeps its id";
  EXPECT_FALSE(crlf.lines[0].LineID.empty());
  EXPECT_EQ(p.lines[3].LineID, "") << "only a bullet and the mark";
  EXPECT_FALSE(p.lines[3].Editable);
  EXPECT_TRUE(p.lines[5].Editable);
  EXPECT_EQ(LineJson(p.lines[5]),
            R"({"editable":true,"kind":"line","line_id":")" + p.lines[5].LineID + R"(","text":"solo"})");
  // Position 1 is right after the opening brace: keys are sorted, and "closed" appears only when
  // true, as the JSON of "solo" above shows.
  EXPECT_EQ(LineJson(p.lines[1]).find("\"closed\":true"), 1u);
  // Unicode space separators count as space in keys.
  EXPECT_EQ(LineKey("\xE2\x80\x83-\xC2\xA0likes\xE3\x80\x80tea\xE2\x80\xA8"), "likes tea");
}

TEST(WikiPage, HeldBackAndMeta) {
  auto p = Parse(
      "*3 more lines are on this atom's device and not here. Ask by name.*\n"
      "  *1 more line is on this atom’s device and not here. Ask by name.*  \n"
      "mentions: 4\nMentions: 5\n**salience: 0.75**\nmonths-present: 3 / 12\n`first-seen: "
      "2024-01-02\nkept\n");
  // Both notices count, 3 + 1, in the singular and the plural and with either apostrophe. For a
  // repeated field the first value wins, so Mentions is 4, yet the second line is still kept off
  // the list.
  EXPECT_EQ(p.held_back, 4);
  EXPECT_EQ(Shown(p), std::vector<std::string>{"line:kept"});
  ASSERT_TRUE(p.meta);
  EXPECT_EQ(p.meta->Mentions, 4);
  EXPECT_EQ(p.meta->MonthsHere, 3);
  EXPECT_EQ(p.meta->MonthsSpan, 12);
  EXPECT_EQ(p.meta->FirstSeen, "2024-01-02");
  EXPECT_EQ(MetaJson(*p.meta),
            R"({"first_seen":"2024-01-02","mentions":4,"months_here":3,"months_span":12,"salience":0.75})");
  // A value the patterns do not read right after the colon gives no field, yet its line stays out of
  // the list; only a kind line gives no meta at all.
  auto bold = Parse("**salience:** 0.75\nx\n");
  EXPECT_FALSE(bold.meta);
  EXPECT_EQ(Shown(bold), std::vector<std::string>{"line:x"});
  EXPECT_FALSE(Parse("kind: person\nstatus: live\nx\n").meta);
  EXPECT_EQ(Shown(Parse("kind: person\nx\n")), std::vector<std::string>{"line:x"});
}

TEST(WikiPage, PageIds) {
  struct Case {
    const char* id;
    const char* want;  // "" = invalid
  } cases[] = {
      {"people/ann.md", "entities/ann"},
      {"entities/ann", "entities/ann"},
      {"entities/ann.md", "entities/ann"},
      {"entities/a_b-9", "entities/a_b-9"},
      {"concepts/threads", "concepts/threads"},
      {"entities/Ann", ""},
      {"entities/-ann", ""},
      {"entities/_ann", ""},
      {"entities/.md", ""},
      {"people/", ""},
      {"concepts/threads.md", ""},
      {"notes/x", ""},
      {"entities/a/b", ""},
  };
  for (const auto& c : cases) {
    auto [id, ok] = ValidPageID(c.id);
    EXPECT_EQ(id, c.want) << c.id;
    EXPECT_EQ(ok, *c.want != 0) << c.id;
  }
  // The limit of 64 characters is on the name after the slash, not on the whole id.
  EXPECT_TRUE(ValidPageID("entities/" + std::string(64, 'a')).second);
  EXPECT_FALSE(ValidPageID("entities/" + std::string(65, 'a')).second);
}

}  // namespace
}  // namespace quiv::wikipage
