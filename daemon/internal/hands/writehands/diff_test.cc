// The change preview: the preview's cases line by line, and the line matcher against Python's own
// sequence matcher over a few hundred random pairs.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/hands/testdir.h"
#include "internal/hands/writehands/diff.h"
#include "testing/vectors/vector_script.h"

namespace quiv::writehands {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Flattens the records to (op, text) pairs, so that a whole preview can be compared with a literal
// list in one expectation.
Lines Of(const std::vector<hands::DiffLine>& d) {
  Lines out;
  for (const auto& l : d) out.emplace_back(l.op, l.text);
  return out;
}

// Both ends are included and each line ends in a line feed. Numbered(1, 100, "fifty", 50) gives
// 100 lines with the 50th replaced; the default at of -1 matches no line of these tests.
std::string Numbered(int from, int to, const std::string& changed_at = "", int at = -1) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i == at ? changed_at : "line " + std::to_string(i)) + "\n";
  return s;
}

TEST(Preview, AppendAndNewFile) {
  EXPECT_EQ(Of(PreviewDiff("", "a\nb\nc\n")), (Lines{{"+", "a"}, {"+", "b"}, {"+", "c"}}));
  auto d = PreviewDiff("", Numbered(1, 100));
  // 40 rows are shown and one "~" row follows, whose text is the count left out: 100 - 40 = 60.
  ASSERT_EQ(d.size(), 41u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(d[i].op, "+");
  EXPECT_EQ(d[40].op, "~");
  EXPECT_EQ(d[40].text, "60");
}

TEST(Preview, OneChangeInTheMiddleShowsTwoLinesOfContext) {
  auto d = PreviewDiff(Numbered(1, 100), Numbered(1, 100, "fifty", 50));
  EXPECT_EQ(Of(d), (Lines{{" ", "line 48"},
                          {" ", "line 49"},
                          {"-", "line 50"},
                          {"+", "fifty"},
                          {" ", "line 51"},
                          {" ", "line 52"}}));
}

TEST(Preview, TwoChangesApartMakeTwoHunksWithASeparator) {
  std::string b = Numbered(1, 100);
  // The 8 characters replaced include the line feed, so the new text brings its own and the number
  // of lines stays 100.
  b.replace(b.find("line 30\n"), 8, "thirty\n");
  b.replace(b.find("line 40\n"), 8, "forty\n");
  auto d = PreviewDiff(Numbered(1, 100), b);
  // Each hunk is 2 lines of context, the removed line, the added line and 2 more of context, so 6
  // + 1 separator + 6 = 13. The separator is row 6, the second hunk starts at row 7, and its
  // change is at rows 9 and 10.
  ASSERT_EQ(d.size(), 13u);
  EXPECT_EQ(d[6].op, " ");
  EXPECT_EQ(d[6].text, "\u2026");
  EXPECT_EQ(d[9].text, "line 40");
  EXPECT_EQ(d[10].text, "forty");

  // The separators count towards the 40: 20 changes 10 lines apart make 20 hunks of 6 lines.
  std::string many = Numbered(1, 200);
  for (int i = 10; i <= 200; i += 10) {
    auto at = many.find("line " + std::to_string(i) + "\n");
    // Only the five characters before the number change, so both texts keep 200 lines and each
    // tenth one differs.
    many.replace(at, 5, "LINE ");
  }
  auto m = PreviewDiff(Numbered(1, 200), many);
  ASSERT_EQ(m.size(), 41u);
  EXPECT_EQ(m[6].text, "\u2026");
  EXPECT_EQ(m[40].op, "~");
}

TEST(Preview, EmptyWhenSameLinesOrTooLong) {
  EXPECT_TRUE(PreviewDiff("a\nb\n", "a\nb").empty());  // the same lines
  EXPECT_TRUE(PreviewDiff("", "").empty());
  // The limit holds for each side on its own and is inclusive: 4,001 lines on either side give
  // nothing, while 4,000 are still compared.
  EXPECT_TRUE(PreviewDiff(Numbered(1, 4001), "x\n").empty());
  EXPECT_TRUE(PreviewDiff("x\n", Numbered(1, 4001)).empty());
  EXPECT_FALSE(PreviewDiff(Numbered(1, 4000), "x\n").empty());
}

TEST(Preview, LinesAreSplitAndShownAsTheCardNeeds) {
  // An empty text has no lines, but a lone line feed is one empty line. Empty lines in the middle
  // are kept; only the piece after a final line feed goes.
  EXPECT_EQ(SplitLines("").size(), 0u);
  EXPECT_EQ(SplitLines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitLines("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(ShowLine("dos\r\r"), "dos");
  std::string wide;
  // This character takes two bytes in UTF-8, so a cut counted in bytes would stop after 100 of
  // them. Exactly 200 characters must come back whole, without the ellipsis.
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u00e9";
  EXPECT_EQ(ShowLine(wide), want + "\u2026");
  EXPECT_EQ(ShowLine(want), want);
  auto d = PreviewDiff("", "a\r\n" + wide + "\n");
  EXPECT_EQ(Of(d), (Lines{{"+", "a"}, {"+", want + "\u2026"}}));
}

TEST(Preview, PassageAndPlainLines) {
  EXPECT_EQ(Of(PassageDiff("a\nb", "c")), (Lines{{"-", "a"}, {"-", "b"}, {"+", "c"}}));
  // No matching is done for passages: two identical ones still give 30 removals and then 30
  // additions. Of these 60 rows 40 are shown, so row 29 is the last removal, row 30 the first
  // addition, and 20 are left over.
  auto p = PassageDiff(Numbered(1, 30), Numbered(1, 30));
  ASSERT_EQ(p.size(), 41u);
  EXPECT_EQ(p[29].op, "-");
  EXPECT_EQ(p[30].op, "+");
  EXPECT_EQ(p[40].text, "20");
  // Exactly 40 lines fit without a count row; the 41st line brings in the "~" row.
  auto forty = PlainLines(Numbered(1, 40));
  EXPECT_EQ(forty.size(), 40u);
  EXPECT_EQ(forty.back().op, " ");
  auto more = PlainLines(Numbered(1, 41));
  ASSERT_EQ(more.size(), 41u);
  EXPECT_EQ(more.back().op, "~");
  EXPECT_EQ(more.back().text, "1");
}

TEST(Matcher, PopularLinesOfALongSideAnchorNothing) {
  // 300 new lines of which "x" is most: "x" cannot anchor, so the one shared rare line is the match.
  std::vector<std::string> b(300, "x");
  b[150] = "rare";
  std::vector<std::string> a = {"x", "rare", "x"};
  // The views point into the strings of a and b, so both vectors must stay alive and unmodified
  // while the matcher works.
  std::vector<std::string_view> av(a.begin(), a.end()), bv(b.begin(), b.end());
  auto g = GroupedOpcodes(av, bv, 2);
  ASSERT_FALSE(g.empty());
  bool matched_rare = false;
  for (const auto& group : g) {
    for (const auto& op : group) {
      // The equal step may be wider than the rare line, taking in equal neighbours; it only has to
      // cover a[1] and b[150] together.
      if (op.tag == 'e' && op.i1 <= 1 && op.i2 > 1) matched_rare = op.j1 <= 150 && op.j2 > 150;
    }
  }
  EXPECT_TRUE(matched_rare);
}

TEST(Matcher, AgreesWithPythonsSequenceMatcher) {
  // The fixed seed makes a failing pair come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20261215);
  // Draws from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs;
  for (int c = 0; c < 400; ++c) {
    // One pair in eight is big, so that sides of 200 lines or more, where the rule on common lines
    // applies, are covered too. The small alphabet makes lines repeat, which gives the matcher
    // ties to settle.
    bool big = c % 8 == 0;
    size_t alphabet = 2 + pick(big ? 40 : 8);
    size_t na = pick(big ? 600 : 30), nb;
    std::vector<std::string> a, b;
    for (size_t i = 0; i < na; ++i) a.push_back("l" + std::to_string(pick(alphabet)));
    if (c % 3 == 0) {
      b = a;  // an edit of a: a few lines changed, dropped or added
      // At most five edits. The loop stops when b runs empty, because pick needs something to
      // choose from. Lines written here begin with "n" and so never equal a line of a.
      for (size_t k = pick(6); k > 0 && !b.empty(); --k) {
        size_t at = pick(b.size());
        switch (pick(3)) {
          case 0:
            b[at] = "n" + std::to_string(pick(alphabet));
            break;
          case 1:
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), "n" + std::to_string(pick(alphabet)));
        }
      }
    } else {
      nb = big ? 200 + pick(400) : pick(30);
      for (size_t i = 0; i < nb; ++i) b.push_back("l" + std::to_string(pick(alphabet)));
    }
    pairs.emplace_back(std::move(a), std::move(b));
  }
  hands::TestDir dir;
  std::string file = dir / "pairs.json";
  nlohmann::json in = nlohmann::json::array();
  for (const auto& [a, b] : pairs) in.push_back(nlohmann::json::array({a, b}));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script reads it.
  std::ofstream(file) << in.dump();
  auto out = testvec::RunVectorScript(
      std::string(QUIV_SOURCE_DIR) + "/daemon/internal/hands/writehands/diff_vectors.py", {file});
  ASSERT_TRUE(out) << "the vector script did not run";
  auto want = nlohmann::json::parse(*out);
  ASSERT_EQ(want.size(), pairs.size());
  for (size_t c = 0; c < pairs.size(); ++c) {
    std::vector<std::string_view> av(pairs[c].first.begin(), pairs[c].first.end());
    std::vector<std::string_view> bv(pairs[c].second.begin(), pairs[c].second.end());
    nlohmann::json got = nlohmann::json::array();
    for (const auto& g : GroupedOpcodes(av, bv, 2)) {
      nlohmann::json group = nlohmann::json::array();
      // The tag goes in as a one-character string, because the JSON library would store a plain
      // char as a number and the comparison would fail.
      for (const auto& op : g) group.push_back({std::string(1, op.tag), op.i1, op.i2, op.j1, op.j2});
      got.push_back(group);
    }
    ASSERT_EQ(got, want[c]) << "pair " << c << " of " << pairs[c].first.size() << " and "
                            << pairs[c].second.size() << " lines";
  }
}

}  // namespace
}  // namespace quiv::writehands
