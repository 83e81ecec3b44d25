/*
 * Pins the link rules from the bottom up: first the address check, the word search and the pace on
 * their own, then LinkOpen as a whole. The whole-path tests share a fixture with a hand-moved
 * clock, one known message and an opener that records its calls, and compare each answer as one
 * line of text. Time passes only when a test moves the clock, so waits can be checked to the
 * millisecond.
 */
#include "internal/families/links/linkrules.h"

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/hands/acthand/run.h"
#include "internal/rpc/error.h"

namespace quiv::families {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LinkRules, Allowed) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // Each refused row differs from an ordinary web address in one respect, so a failure, printed
  // with its address, points at the rule that changed.
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://news.example.org:8080/x", true},
      {"https://93.184.216.34/", false},  // an IP address
      {"https://[2001:db8::1]/", false},  // an IPv6 literal
      {"https://intranet/", false},       // no dot
      {"https://printer.lan/", false},    // a local name
      {"https://box.home.arpa/", false},
      {"mailto:someone@example.com", false},     // the link check accepts it, opening does not
      {"https://ex\xef\xac\x81le.com/", false},  // "fi" ligature: changes under NFKC
      {"https://user:pw@example.com/", false},
      {"https://exa mple.com/", false},
      {"ftp://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkAllowed(c.address), c.allowed) << c.address;
}

TEST(LinkRules, InWords) {
  const std::string a = "https://example.com/x";
  struct Case {
    std::string words;
    bool found;
  };
  // The rows cover both edges of the address: what may stand directly before it, and what may
  // follow before the next space or the end.
  const Case cases[] = {
      {a, true},
      {"see " + a, true},
      {"see " + a + ".", true},
      {"(" + a + ")", true},
      {"\"" + a + "\", he said", true},
      {"[" + a + "]).", true},
      {"see " + a + "y", false},            // followed by a letter
      {"see " + a + ")y", false},           // a closing bracket, then a letter
      {"seehttps://example.com/x", false},  // inside a longer word
      {"x" + a + " and " + a + "!", true},  // the second occurrence counts
      {"nothing here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkInWords(c.words, a), c.found) << c.words;
  // An empty address would be found at position 0 of any text, so it has to be refused before the
  // search.
  EXPECT_FALSE(LinkInWords("anything", ""));
}

TEST(LinkRules, Pace) {
  LinkPace pace;
  clock::ManualClock clk;
  EXPECT_TRUE(pace.Take(clk.Now()).granted);
  clk.Advance(milliseconds(400));
  auto t = pace.Take(clk.Now());
  EXPECT_FALSE(t.granted);
  EXPECT_EQ(t.wait, milliseconds(600));
  // The time of the first grant, from which the 60 s window is measured below.
  auto first = clk.Now() - milliseconds(400);
  // Nine more grants, at 1.4 s to 9.4 s after the first, fill the window to ten.
  for (int i = 1; i < 10; i++) {
    clk.Advance(seconds(1));
    EXPECT_TRUE(pace.Take(clk.Now()).granted) << i;
  }
  // Two seconds clear the one-second gap, so the refusal at 11.4 s can come only from the full
  // window; the wait is 48.6 s.
  clk.Advance(seconds(2));
  t = pace.Take(clk.Now());
  EXPECT_FALSE(t.granted);  // the eleventh within 60 s
  EXPECT_EQ(t.wait, seconds(60) - (clk.Now() - first));
  clk.Set(first + seconds(60));
  EXPECT_TRUE(pace.Take(clk.Now()).granted);  // the oldest is 60 s old: dropped
}

// Stands in for the system opener. OpenURI records the call before it fails, so a failed attempt
// is listed too.
class FakeOpener : public acthand::FileOpener {
 public:
  base::Status OpenFile(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Status OpenURI(const base::Context&, const std::string& kind, const std::string& link) override {
    opened.push_back(kind + "|" + link);
    if (fail) return base::Fail("oshands: no");
    return {};
  }
  base::Status Reveal(const base::Context&, const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> opened;
  bool fail = false;
};

struct LinkOpenTest : ::testing::Test {
  // Must stay above words, whose initializer reads it: members are initialized in the order they
  // are declared.
  const std::string url = "https://example.com/x";
  clock::ManualClock clk;
  LinkPace pace;
  FakeOpener opener;
  std::string words = "look at " + url + ".";
  std::optional<base::Error> source_err;
  // Knows the single message t1/m1 and answers nullopt for others. It reads source_err and words
  // at each call, so a test can change them between openings.
  TextSource source = [this](const base::Context&, const std::string& scope,
                             const std::string& msg) -> base::Result<std::optional<std::string>> {
    if (source_err) return tl::unexpected(*source_err);
    if (scope != "t1" || msg != "m1") return std::optional<std::string>{};
    return std::optional<std::string>(words);
  };

  // The answer as "code reason message retry", or "ok".
  std::string Open(LinkOpenRequest r, bool with_source = true, bool with_opener = true) {
    // An empty TextSource tests false, which is how LinkOpen sees that no words can be had.
    auto st = LinkOpen(base::Context::Background(), with_source ? source : TextSource{}, r, pace, clk,
                       with_opener ? &opener : nullptr);
    if (st) return "ok";
    rpc::Error err = rpc::AsError(st.error());
    const rpc::Error* e = &err;
    std::string out = std::to_string(e->code) + " " + e->message;
    // Only refusals with a reason carry a problem; for invalid params the text ends after the
    // message.
    if (e->problem) {
      out += " | " + e->problem->reason + " " + e->problem->message +
             (e->problem->retryable ? " retryable" : "");
      if (e->problem->retry_after_ms) out += " " + std::to_string(*e->problem->retry_after_ms);
    }
    return out;
  }
  LinkOpenRequest Req(std::string u, std::string kind = "click") {
    return {"t1", "m1", std::move(u), std::move(kind)};
  }
};

// Each request breaks a rule later in LinkOpen's order than the one before, or breaks two at once
// to show which is answered first. The clock stands still throughout, so a refusal that used up a
// turn would make the final opening fail.
TEST_F(LinkOpenTest, RefusalsInOrder) {
  EXPECT_EQ(Open(Req("not even checked", "hover")), "-32602 invalid params: opening a link needs a click");
  const std::string need = "-32602 invalid params: a thread, a thought and an address are required";
  EXPECT_EQ(Open(Req("")), need);
  // The prefix is 20 characters, so 1,981 more make 2,001, one past the limit.
  EXPECT_EQ(Open(Req("https://example.com/" + std::string(1981, 'a'))), need);  // 2,001 characters
  std::string wide;
  for (int i = 0; i < 2000; i++) wide += "\xc3\xa9";  // 2,000 characters, 4,000 bytes: fine on length
  // It is refused further on, as it is no web address; the point is that the length check let it
  // through.
  EXPECT_NE(Open(Req(wide)), need);
  std::string bytes = "https://example.com/";
  while (bytes.size() < 8001) bytes += "\xe2\x82\xac";
  // 20 bytes and 2,661 three-byte characters make 8,003, cut here to 8,001: one byte past the
  // limit, which is tested before the characters are counted.
  EXPECT_EQ(Open(Req(bytes.substr(0, 8001))), need);
  EXPECT_EQ(Open({"", "m1", url, "key"}), need);
  EXPECT_EQ(Open(Req(url), false),
            "-32000 not_available_yet | not_available_yet quivlets are not available here");
  source_err = rpc::MakeFail("key_locked", "the key is locked").ToBase();
  // The key comes before the address rules.
  EXPECT_EQ(Open(Req("https://10.0.0.1/")), "-32000 key_locked | key_locked the key is locked");
  source_err.reset();
  EXPECT_EQ(Open(Req("https://printer.lan/")),
            "-32000 link_not_allowed | link_not_allowed that address does not open from here");
  EXPECT_EQ(Open({"t1", "other", url, "click"}),
            "-32000 link_not_in_thought | link_not_in_thought that address is not in that thought");
  // An allowed address, and the start of the one in the message, but there an x follows it, so it
  // is not a whole word.
  EXPECT_EQ(Open(Req("https://example.com/")),
            "-32000 link_not_in_thought | link_not_in_thought that address is not in that thought");
  EXPECT_TRUE(opener.opened.empty());
  // None of the refusals used the pace.
  EXPECT_EQ(Open(Req(url)), "ok");
  // Nothing stands before the bar because LinkOpen passes an empty kind.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"|" + url}));
}

TEST_F(LinkOpenTest, PaceAndOpenerFaults) {
  EXPECT_EQ(Open(Req(url)), "ok");
  clk.Advance(milliseconds(400));
  // 600 ms of the one-second gap remain, plus the one that LinkOpen adds.
  EXPECT_EQ(Open(Req(url)),
            "-32000 rate_limited | rate_limited too many links opened too fast retryable 601");
  // Now 1.4 s after the first grant. The refusal at 0.4 s was not recorded, so the pace grants
  // this turn and the absent opener is what refuses.
  clk.Advance(seconds(1));
  EXPECT_EQ(Open(Req(url), true, false),
            "-32000 not_available_yet | not_available_yet opening a link is not available here");
  clk.Advance(seconds(1));
  opener.fail = true;
  EXPECT_EQ(Open(Req(url)), "-32000 not_available_yet | not_available_yet the system could not open it");
  // Both granted turns counted although nothing opened.
  clk.Advance(milliseconds(500));
  // Only 0.5 s have passed since the failed opening at 2.4 s, so the gap still holds.
  EXPECT_NE(Open(Req(url)).find("rate_limited"), std::string::npos);
}

}  // namespace
}  // namespace quiv::families
