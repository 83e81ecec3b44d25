#include "internal/answer/answer.h"

#include <gtest/gtest.h>

namespace quiv::answer {
namespace {

TEST(SafeText, Cases) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"two\u200Bwords", 80, "two words"},
      {"  \t\u00AD\u2028 ", 80, std::nullopt},
      {"", 80, std::nullopt},
      {"see http://x.example", 80, std::nullopt},
      {"a://b", 80, std::nullopt},
      {"run JaVaScRiPt:alert(1)", 80, std::nullopt},
      {"abc  def", 5, "abc d"},
      {"abc  def", 4, "abc"},
      {"  lead\n\ntrail  ", 80, "lead trail"},
      {"\xff\xfe", 80, std::nullopt},
      {"h\u00e9llo w\u00f6rld", 7, "h\u00e9llo w"},
      {"ctl\x01\x7f\xc2\x85mid", 80, "ctl mid"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeText(c.in, c.limit), c.want) << c.in;
  // A blank inside "://" becomes a space, which is no link any more.
  EXPECT_EQ(SafeText(":\u200B//", 80), ": //");
}

TEST(CheckAddress, Cases) {
  const char* ok[] = {"https://example.com", "https://example.com:443/a/b?q=1#frag",
                      "https://a-b.example.org/x", "https://Sub.Example.COM./"};
  for (auto a : ok) EXPECT_EQ(CheckAddress(a), std::optional<std::string>(a)) << a;
  const char* bad[] = {"https://user@example.com/",
                       "https://example.com:8443/",
                       "https://ex%61mple.com/",
                       "https://ex\u00e4mple.com/",
                       "https://example.com/a b",
                       "HTTPS://example.com/",
                       "https://93.184.216.34/",
                       "https://printer.local/",
                       "https://db.internal/",
                       "https://intranet/",
                       "https://example.123/",
                       "http://example.com/",
                       "https://example.com\\@evil.com",
                       "https://[::1]/",
                       "https://host.0x10/",
                       "https://-bad.example.com/",
                       "https://a..example.com/",
                       "",
                       "https://localhost/",
                       "https://x.localhost/",
                       "https://ex\u200Bample.com/"};
  for (auto a : bad) EXPECT_EQ(CheckAddress(a), std::nullopt) << a;
  EXPECT_EQ(CheckAddress("https://e.com/" + std::string(2040, 'a')), std::nullopt);
}

TEST(SiteOf, Cases) {
  EXPECT_EQ(SiteOf("https://www.Example.COM:8443/path"), "example.com");
  EXPECT_EQ(SiteOf("  ftp://files.example.org./x "), "files.example.org");
  EXPECT_EQ(SiteOf("example.com/path"), "");
  EXPECT_EQ(SiteOf("https://ex%41mple.com/"), "");
  EXPECT_EQ(SiteOf("https://user@site.example/"), "site.example");
}

TEST(ParseQuestion, ReadsAndRefuses) {
  auto q = ParseQuestion(R"({"cardId":" c1 ","prompt":"Pick\u200Bone","type":"CHOICE","status":"Pending",
    "options":[{"id":"a","label":"Alpha","icon":"*"},{"id":"a","label":"Again"},{"id":"b ","label":"Trail"},
               {"id":"c","label":"Gamma"},7],"allowFreeText":true})");
  ASSERT_TRUE(q);
  EXPECT_EQ(
      q->ToJson().dump(),
      R"({"kind":"question","card_id":"c1","prompt":"Pick one","type":"choice","options":[{"id":"a","label":"Alpha","icon":"*"},{"id":"c","label":"Gamma"}],"free_text":true,"status":"pending"})");

  const char* refused[] = {
      R"({"card_id":"c1","prompt":"p","type":"choice","status":"pending","options":[{"id":"a","label":"A"}]})",
      R"({"card_id":"c 1","prompt":"p","type":"choice","status":"pending","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})",
      R"({"card_id":"c1","prompt":"http://x","type":"choice","status":"pending","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})",
      R"({"card_id":"c1","prompt":"p","type":"poll","status":"pending","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})",
      R"({"card_id":"c1","prompt":"p","type":"choice","status":"open","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})",
      "null",
      "[]",
      "",
      "{"};
  for (auto r : refused) EXPECT_FALSE(ParseQuestion(r)) << r;
  EXPECT_FALSE(ParseQuestion(std::string(16385, ' ')));
}

TEST(ParseQuestion, AnsweredChoices) {
  std::string opts = R"("options":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"}])";
  auto q = ParseQuestion(R"({"card_id":"k","prompt":"p","type":"multi","status":"answered",)" + opts +
                         R"(,"chosen":["zz","b","b"],"selected":["a",3],"label":"  B and A "})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->chosen, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(q->label, "B and A");
  q = ParseQuestion(R"({"card_id":"k","prompt":"p","type":"choice","status":"answered",)" + opts +
                    R"(,"choice":"c"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->chosen, (std::vector<std::string>{"c"}));
  // A pending question taken from a result bag cannot be answered any more.
  auto bag = nlohmann::json::parse(R"({"quick_answer_card":{"card_id":"k","prompt":"p","type":"choice",
    "status":"pending",)" + opts + "}}");
  auto b = QuestionOf(bag);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->answerable, false);
  EXPECT_FALSE(QuestionOf(nlohmann::json::parse(R"({"quick_answer_card":null})")));
}

TEST(Thinking, Cases) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "line " + std::to_string(i) + "\r\n\n";
  std::string want;
  for (int i = 0; i < 12; ++i) want += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(Thinking(twenty), want);
  EXPECT_EQ(Thinking("   \n \t \n"), "");
  EXPECT_EQ(Thinking("ok\xff"), "");
  EXPECT_EQ(Thinking("see https://x.example"), "see https://x.example");
  std::string longer(1300, 'x');
  EXPECT_EQ(Thinking(longer).size(), 1200u);
}

}  // namespace
}  // namespace quiv::answer
