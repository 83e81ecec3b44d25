// The room's shapes and folder resolution: what a face is shown of a session and a held prompt, and
// which granted code folder a session starts in.
#include "internal/families/workbench/wbroom.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"

namespace quiv::families {
namespace {

namespace fs = std::filesystem;

TEST(WbShapes, SessionAndApproval) {
  workbench::Record r;
  r.sid = "s1";
  r.name = "Shell";
  r.kind = "shell";
  r.created_by = "quivctl";
  r.state = "running";
  r.needs = "permission";  // not shown unless the session waits
  r.source = "poll";       // not one of the three words
  auto s = WbSessionOf(r);
  EXPECT_EQ(s.state.str(), "working");
  EXPECT_FALSE(s.needs);
  EXPECT_FALSE(s.source);
  EXPECT_EQ(s.auth.str(), "unknown");
  EXPECT_EQ(s.sandbox.str(), "on");
  r.state = "needs_you";
  r.pending_id = "p1";
  r.source = "hook";
  s = WbSessionOf(r);
  EXPECT_EQ(s.needs->str(), "permission");
  EXPECT_EQ(s.pending_id, "p1");
  EXPECT_EQ(s.source->str(), "hook");

  workbench::Approval a;
  a.pending_id = "p1";
  a.sid = "s1";
  a.needs = "question";
  // 62 ASCII bytes, then a two-byte character across the 64th and 65th bytes, then more.
  a.tool_name = std::string(63, 't') + "\xc3\xa9" + "xxxxx";
  ASSERT_EQ(a.tool_name.size(), 70u);
  a.preview = std::string(2100, 'p');
  a.title = "Which one?";
  a.choices = {{1, "one", ""}, {2, "two", "the second"}};
  auto w = WbApprovalOf(a);
  EXPECT_EQ(w.tool_name->size(), 63u);
  EXPECT_EQ(w.preview.size(), 2000u);
  // Choices without the digest they are checked against are not offered, nor their title.
  EXPECT_FALSE(w.title);
  EXPECT_TRUE(w.choices.empty());
  EXPECT_FALSE(w.choices_digest);
  a.choices_digest = std::string(64, 'c');
  w = WbApprovalOf(a);
  EXPECT_EQ(w.title, "Which one?");
  ASSERT_EQ(w.choices.size(), 2u);
  EXPECT_FALSE(w.choices[0].detail);
  EXPECT_EQ(w.choices[1].detail, "the second");

  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"answered_laptop", "answered_laptop"},
                                                        {"timed_out", "timed_out"},
                                                        {"session_ended", "session_ended"},
                                                        {"released", "killed"},
                                                        {"", "killed"}})
    EXPECT_EQ(GoneReason(in), out) << in;
  EXPECT_EQ(WbTS(base::Time{} + std::chrono::milliseconds(1500)), "1970-01-01T00:00:01Z");
}

class FolderResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("wbroom-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"a/b/c", "x", "outside"}) fs::create_directories(root / d);
    fs::create_symlink(root / "a/b/c", root / "into-grant");
    fs::create_symlink(root / "outside", root / "a/b/escape");
    grants = {Grant("g-a", root / "a"), Grant("g-b", root / "a/b"), Grant("g-x", root / "x")};
    hands::Grant plain = Grant("g-plain", root / "outside");
    plain.repo = false;  // a folder shared for the hands only
    grants.push_back(plain);
  }
  void TearDown() override { fs::remove_all(root); }
  static hands::Grant Grant(const std::string& id, const fs::path& p) {
    hands::Grant g;
    g.id = id;
    g.path = p.string();
    g.real_path = fs::canonical(p).string();
    g.repo = true;
    return g;
  }
  fs::path root;
  std::vector<hands::Grant> grants;
};

TEST_F(FolderResolution, TheDeepestCodeFolderWins) {
  struct Case {
    std::string cwd, wanted;
    std::string grant;  // empty: refused
    std::string why;    // the refusal's text
    std::string folder = "a/b/c";
  } cases[] = {
      {(root / "a/b/c").string(), "", "g-b", ""},
      {(root / "a/b/c").string(), "g-a", "g-a", ""},
      {(root / "a/b/c").string(), "g-x", "",
       "grant_required: that folder was not shared as a code folder at this laptop"},
      {(root / "a").string(), "", "g-a", "", "a"},
      {(root / "into-grant").string(), "", "g-b", ""},
      {(root / "a/b/../b/c/").string(), "", "g-b", ""},
      {(root / "a/b/escape").string(), "", "",
       "grant_required: that folder was not shared as a code folder at this laptop"},
      {(root / "outside").string(), "", "",
       "grant_required: that folder was not shared as a code folder at this laptop"},
      {(root / "a/missing").string(), "", "",
       "grant_required: that folder was not shared as a code folder at this laptop"},
      {"a/b", "", "", "invalid params: cwd must be an absolute folder"},
  };
  for (const auto& tc : cases) {
    auto r = ResolveFolder(grants, tc.cwd, tc.wanted);
    if (tc.grant.empty()) {
      ASSERT_FALSE(r) << tc.cwd;
      EXPECT_EQ(r.error().Text(), tc.why) << tc.cwd;
      continue;
    }
    ASSERT_TRUE(r) << tc.cwd << ": " << r.error().Text();
    EXPECT_EQ(r->first, tc.grant) << tc.cwd;
    EXPECT_EQ(r->second, (fs::canonical(root) / tc.folder).string()) << tc.cwd;
  }
  // A grant folder swapped for a link is resolved again, and the link does not widen the grant.
  ASSERT_TRUE(ResolveFolder(grants, (root / "x").string(), ""));
  fs::remove_all(root / "x");
  fs::create_symlink(root / "outside", root / "x");
  EXPECT_FALSE(ResolveFolder(grants, (root / "outside").string(), ""));
  EXPECT_FALSE(ResolveFolder(grants, (root / "x").string(), ""));
}

// One attachment's output: a burst gathered for the window, cut into numbered chunks; a client that
// is gone ends the batch and later output is dropped without a word.
TEST(OutputBatchTest, BurstsAreCutAndNumberedAndALostClientEndsThem) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::pair<size_t, std::uint64_t>> sent;
  bool deliver = true;
  int lost = 0;
  auto b = std::make_shared<OutputBatch>(
      clk, 1000,
      [&](std::string_view chunk, std::uint64_t seq) {
        sent.emplace_back(chunk.size(), seq);
        return deliver;
      },
      [&] { lost++; });
  b->Feed(std::string(150000, 'a'));
  b->Feed(std::string(50000, 'b'));
  clk->Advance(std::chrono::milliseconds(19));
  EXPECT_TRUE(sent.empty()) << "sent before the window closed";
  clk->Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(size_t{98304}, std::uint64_t{1000 + 98304}));
  EXPECT_EQ(sent[1], std::make_pair(size_t{98304}, std::uint64_t{1000 + 2 * 98304}));
  EXPECT_EQ(sent[2], std::make_pair(size_t{3392}, std::uint64_t{1000 + 200000}));

  // The next window starts with the next piece; a failed send ends the batch once.
  sent.clear();
  deliver = false;
  b->Feed("x");
  clk->Advance(std::chrono::milliseconds(20));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, 1000u + 200001u);
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(b->Closed());
  b->Feed("y");
  clk->Advance(std::chrono::milliseconds(40));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(lost, 1);
}

// A typed key's echo leaves at once, once per key; bursts nobody typed for, output long after a key and
// what follows the echo keep the window; seq rises through every case.
TEST(OutputBatchTest, AnEchoAfterAKeyLeavesAtOnceAndBurstsKeepTheWindow) {
  using std::chrono::milliseconds;
  struct Step {
    enum { kKey, kFeed, kAdvance, kNow } what;
    size_t bytes = 0;                         // kFeed
    milliseconds by{0};                       // kAdvance
    std::vector<size_t> want_sent_by_then{};  // kAdvance, kNow: chunk sizes sent in all so far
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  auto key = [] { return Step{Step::kKey}; };
  auto feed = [](size_t n) { return Step{Step::kFeed, n}; };
  auto at = [](int ms, std::vector<size_t> sent) { return Step{Step::kAdvance, 0, milliseconds(ms), sent}; };
  // What was sent with the clock not moved and no timer run: an echo leaves from the Feed itself.
  auto now = [](std::vector<size_t> sent) { return Step{Step::kNow, 0, milliseconds(0), sent}; };
  const std::vector<Case> cases = {
      {"a key then one byte", {key(), feed(1), now({1})}},
      {"a burst nobody typed for",
       {feed(150000), feed(50000), at(0, {}), at(19, {}), at(1, {98304, 98304, 3392})}},
      {"a key then a burst",
       {key(), feed(10), now({10}), feed(150000), feed(50000), at(0, {10}), at(19, {10}),
        at(1, {10, 98304, 98304, 3392})}},
      {"output 600 ms after a key", {key(), at(600, {}), feed(5), now({}), at(0, {}), at(20, {5})}},
      {"one early flush per key",
       {key(), feed(1), now({1}), feed(2), at(0, {1}), at(20, {1, 2}), key(), feed(3), now({1, 2, 3})}},
      {"a key while a window is open", {feed(4), at(5, {}), key(), feed(1), now({5}), at(40, {5})}},
      {"a flush since the key", {feed(4), key(), at(20, {4}), feed(1), at(0, {4}), at(20, {4, 1})}},
  };
  for (const auto& tc : cases) {
    auto clk = std::make_shared<clock::ManualClock>();
    std::vector<size_t> sent;
    std::uint64_t last_seq = 7, fed = 0;
    auto b = std::make_shared<OutputBatch>(
        clk, 7,
        [&](std::string_view chunk, std::uint64_t seq) {
          EXPECT_EQ(seq, last_seq + chunk.size()) << tc.name;
          last_seq = seq;
          sent.push_back(chunk.size());
          return true;
        },
        nullptr);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const auto& st = tc.steps[i];
      switch (st.what) {
        case Step::kKey:
          b->Typed();
          break;
        case Step::kFeed:
          b->Feed(std::string(st.bytes, 'x'));
          fed += st.bytes;
          break;
        case Step::kAdvance:
          clk->Advance(st.by);
          EXPECT_EQ(sent, st.want_sent_by_then) << tc.name << ", step " << i;
          break;
        case Step::kNow:
          EXPECT_EQ(sent, st.want_sent_by_then) << tc.name << ", step " << i;
          break;
      }
    }
    EXPECT_EQ(last_seq, 7 + fed) << tc.name;
  }
}

// A key that did not reach the terminal (refused, or held for a prompt) brings no early flush.
TEST(OutputBatchTest, AnUntypedKeyBringsNoEarlyFlush) {
  auto clk = std::make_shared<clock::ManualClock>();
  int sent = 0;
  auto b = std::make_shared<OutputBatch>(
      clk, 0, [&](std::string_view, std::uint64_t) { return ++sent, true; }, nullptr);
  b->Typed();
  b->Untyped();
  b->Feed("x");
  clk->Advance(std::chrono::milliseconds(0));
  EXPECT_EQ(sent, 0);
  clk->Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace quiv::families
