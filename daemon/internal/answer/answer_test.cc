/*
 * Checks the text and address rules of the answer code and the cards that Build makes from a
 * result bag. The first tests feed single strings or frames to one function and compare the
 * result, often from a table of cases. The Build tests go from a JSON bag to card texts, parse
 * these back where single fields matter, and ask held for the addresses kept outside the cards.
 * Where pictures matter, a counting mint function makes their names predictable.
 */
#include "internal/answer/answer.h"

#include <gtest/gtest.h>

#include "internal/answer/build.h"

namespace quiv::answer {
namespace {

TEST(SafeText, Cases) {
  // Blank runs, be they a zero-width space, newlines or control characters, come out as one space.
  // Limits count characters after cleaning: "abc  def" is first "abc def", so 5 gives "abc d", and
  // 4 gives "abc" once the trailing space is cut. The accented text at 7 keeps 7 characters in 8
  // bytes.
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
  // The address must come back letter for letter: PublicHost lowers the case and drops the final
  // dot only on its own copy.
  const char* ok[] = {"https://example.com", "https://example.com:443/a/b?q=1#frag",
                      "https://a-b.example.org/x", "https://Sub.Example.COM./"};
  for (auto a : ok) EXPECT_EQ(CheckAddress(a), std::optional<std::string>(a)) << a;
  // The rows break different rules: a user name, a port other than 443, an escaped or non-ASCII
  // host, a capital scheme, an IP address, a local suffix, a name without a dot, a numeric last
  // label, a bad label or a forbidden character.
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
  // 14 + 2040 = 2054 bytes, over the limit of 2048; nothing else about this address is refused.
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
  // Comparing the text also fixes the key order and shows that unset fields, such as ends_at and
  // chosen, leave no key.
  EXPECT_EQ(
      q->ToJson().dump(),
      R"({"kind":"question","card_id":"c1","prompt":"Pick one","type":"choice","options":[{"id":"a","label":"Alpha","icon":"*"},{"id":"c","label":"Gamma"}],"free_text":true,"status":"pending"})");

  // In order: one option only, a space in the id, a link in the prompt, an unknown type, an
  // unknown status, JSON that is no object (twice), empty input and cut JSON.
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
  // One byte over 16384, so the size check refuses it before parsing.
  EXPECT_FALSE(ParseQuestion(std::string(16385, ' ')));
}

TEST(ParseQuestion, AnsweredChoices) {
  std::string opts = R"("options":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"}])";
  // From chosen, "zz" is no option and the second "b" is a repeat, which leaves b; from selected,
  // a is added and 3 is dropped. The result keeps the order given, not the order of the options.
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
  // Equality with false needs the value to be set; an empty optional would fail here.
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
  // Links stay in thinking text, unlike in SafeText.
  EXPECT_EQ(Thinking("see https://x.example"), "see https://x.example");
  std::string longer(1300, 'x');
  EXPECT_EQ(Thinking(longer).size(), 1200u);
}

TEST(Build, BagsThatAreRefusedWhole) {
  const std::string ok =
      R"({"search_sources":[{"title":"Tide tables","url":"https://tides.example.org/a"}]})";
  EXPECT_EQ(Build(ok, {}, false).cards.size(), 1u);
  // dump turns the bag into a JSON string literal with its quotes escaped, so Build has to unwrap
  // one layer first.
  EXPECT_EQ(Build(nlohmann::json(ok).dump(), {}, false).cards.size(), 1u) << "a bag sent as a string";
  // Empty, blank, two objects in a row, an array, trailing text and a string that holds no object
  // must each give an empty result, not a partial one.
  for (const std::string& bad : {std::string(), std::string("  "), ok + ok, std::string("[1]"), ok + " x",
                                 std::string(R"("not an object")")}) {
    Cards c = Build(bad, {}, false);
    EXPECT_TRUE(c.cards.empty() && c.tools.empty() && !c.held) << bad.substr(0, 40);
  }
  // A key over its limit gives no card of its kind only.
  std::string big = R"({"search_sources":[{"title":")" + std::string(16400, 'a') +
                    R"("}],"html_artifact":{"title":"Plan"}})";
  Cards c = Build(big, {}, false);
  ASSERT_EQ(c.cards.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(c.cards[0])["kind"], "page");
}

TEST(Build, CardsRowsAndTheirAddresses) {
  // The json delimiter is needed because the alert(1) address contains a closing bracket and a
  // quote, which would end a plain raw string.
  const std::string bag = R"json({
    "news_data": {"totalCount": 40, "articles": [
      {"title": "Harbour opens", "source": "Daily Post + 12 more", "url": "https://news.example.com/h",
       "published_at": "2026-01-02T03:04:05.5+01:00", "story_id": 991},
      {"title": "Bad link", "url": "javascript:alert(1)"},
      {"title": "Plain http", "url": "http://news.example.com/p"}]},
    "search_sources": [{"title": "tide", "url": "https://www.tides.example.org/x"}, {"url": "https://1.2.3.4/"}],
    "screenshot": {"title": "Shot", "url": "https://shots.example.net:8443/s"},
    "tools_used": ["web_search", "news", "web_search"], "tools_failed": ["news"]})json";
  Cards c = Build(bag, {}, false);
  ASSERT_EQ(c.cards.size(), 3u);
  auto news = nlohmann::json::parse(c.cards[0]);
  EXPECT_EQ(news["card_id"], "c1");
  EXPECT_EQ(news["n"], 40);
  EXPECT_EQ(news["items"][0]["source"], "Daily Post");
  EXPECT_EQ(news["items"][0]["more"], 12);
  // The time is moved to UTC and loses its fraction: 03:04:05.5 at +01:00 is 02:04:05Z.
  EXPECT_EQ(news["items"][0]["at"], "2026-01-02T02:04:05Z");
  EXPECT_EQ(news["items"][0]["story_id"], "991");
  EXPECT_EQ(news["items"][0]["openable"], true);
  // Rows whose address is refused stay on the card, just without openable.
  EXPECT_FALSE(news["items"][1].contains("openable"));
  EXPECT_FALSE(news["items"][2].contains("openable"));
  auto sources = nlohmann::json::parse(c.cards[1]);
  EXPECT_EQ(sources["card_id"], "c2");
  EXPECT_EQ(sources["items"][0]["mark"], "T");
  auto shot = nlohmann::json::parse(c.cards[2]);
  EXPECT_FALSE(shot.contains("openable")) << "port 8443 is refused";
  EXPECT_EQ(c.cards[0].find("https://"), std::string::npos) << "no card carries a link";
  ASSERT_TRUE(c.held);
  EXPECT_EQ(c.held->Address("c1", 0), "https://news.example.com/h");
  // Row 1 of c1 had the javascript: address, and index 16 equals kMaxRow, so neither gives an
  // address.
  EXPECT_FALSE(c.held->Address("c1", 1));
  EXPECT_FALSE(c.held->Address("c1", 16));
  // web_search is listed twice but expected once, at its first place; news is also in
  // tools_failed, so its status is error.
  ASSERT_EQ(c.tools.size(), 2u);
  EXPECT_EQ(c.tools[0].name, "web_search");
  EXPECT_EQ(c.tools[0].status, "done");
  EXPECT_EQ(c.tools[1].name, "news");
  EXPECT_EQ(c.tools[1].status, "error");
  // Saved: no row opens.
  Cards saved = Build(bag, {}, true);
  EXPECT_FALSE(saved.held);
  EXPECT_FALSE(nlohmann::json::parse(saved.cards[0])["items"][0].contains("openable"));
}

// Each kind's card exactly as it goes out, byte for byte: its keys and its rows' keys in the order the
// kind lists them, every optional key present.
TEST(Build, EachKindInItsKeyOrder) {
  struct Case {
    const char* kind;
    const char* bag;
    const char* want;
  } cases[] = {
      {"watch",
       R"({"entertainment_data":{"totalCount":3,"results":[{"tmdbId":438631,"posterUrl":"https://img.example.org/d.jpg",
         "isWatched":true,"genres":["Sci-Fi","Drama"],"imdbRating":7.46,"type":"movie","releaseYear":2021,"title":"Dune"}]}})",
       R"({"kind":"watch","card_id":"c1","of":"movies","n":3,"items":[{"title":"Dune","year":2021,"kind":"movie",)"
       R"("rating":7.5,"genres":["Sci-Fi","Drama"],"watched":true,"poster":"pic1","tmdb_id":438631}]})"},
      {"video",
       R"({"youtube_data":{"totalCount":1,"videos":[{"video_id":"abcdefghijk","duration":125,"channel":"Sea Skills",
         "title":"Knots"}]}})",
       R"({"kind":"video","card_id":"c1","n":1,"items":[{"title":"Knots","channel":"Sea Skills","duration":"2:05",)"
       R"("thumb":"pic1","openable":true}]})"},
      {"news",
       R"({"news_data":{"totalCount":40,"articles":[{"url":"https://news.example.com/h","story_id":991,
         "summary":"The new harbour opened.","published_at":"2026-01-02T03:04:05.5+01:00","category":"Local",
         "source":"Daily Post + 12 more","title":"Harbour opens"}]}})",
       R"({"kind":"news","card_id":"c1","n":40,"items":[{"title":"Harbour opens","source":"Daily Post","more":12,)"
       R"("category":"Local","at":"2026-01-02T02:04:05Z","summary":"The new harbour opened.","story_id":"991",)"
       R"("openable":true}]})"},
      {"drawn",
       R"({"image_artifacts":[{"height":768,"width":1024,"source":"imagined","caption":"A boat",
         "image_url":"https://made.example/1.png"}]})",
       R"({"kind":"drawn","card_id":"c1","items":[{"picture":"pic1","caption":"A boat","source":"imagined",)"
       R"("width":1024,"height":768}]})"},
      {"sources", R"({"search_sources":[{"url":"https://www.tides.example.org/a","title":"Tide tables"}]})",
       R"({"kind":"sources","card_id":"c1","n":1,"items":[{"title":"Tide tables","site":"tides.example.org",)"
       R"("mark":"T","openable":true}]})"},
      {"page", R"({"html_artifact":{"title":"Plan","html":"<p>x</p>"}})",
       R"({"kind":"page","card_id":"c1","title":"Plan"})"},
      {"research",
       R"({"research_report":{"sources":[{"url":"https://tides.example.org/a","title":"Tide tables"}],
         "source_count":5,"depth":"deep","summary":"Two a day.","topic":"Tides"}})",
       R"({"kind":"research","card_id":"c1","topic":"Tides","summary":"Two a day.","depth":"deep","n":5,)"
       R"("items":[{"title":"Tide tables","site":"tides.example.org","openable":true}]})"},
      {"screenshot", R"({"screenshot":{"url":"https://shots.example.net/s","title":"Shot"}})",
       R"({"kind":"screenshot","card_id":"c1","title":"Shot","site":"shots.example.net","openable":true})"},
      {"images", R"({"search_images":["https://img.example.org/a.jpg"]})",
       R"({"kind":"images","card_id":"c1","items":[{"picture":"pic1"}]})"},
      {"vault", R"({"vault_brief":{"lines":[{"source":"mail"},{"source":"calendar"}],"found":9}})",
       R"({"kind":"vault","card_id":"c1","found":9,"n":2,"sources":["mail","calendar"]})"},
  };
  for (const auto& c : cases) {
    // The counter starts anew for each kind, so the first picture is pic1 in every expected text
    // that has one.
    int minted = 0;
    Mint mint = [&](const std::string&) { return "pic" + std::to_string(++minted); };
    Cards got = Build(c.bag, mint, false);
    // A failure stops the whole test, not just this row, since cards[0] must exist for the next
    // check.
    ASSERT_EQ(got.cards.size(), 1u) << c.kind;
    // Text is compared, since parsing into nlohmann::json would sort the keys and hide a wrong
    // order. Some values change on the way: a rating of 7.46 becomes 7.5, and 125 seconds become
    // 2:05.
    EXPECT_EQ(got.cards[0], c.want) << c.kind;
  }
}

TEST(Build, WatchVideoDrawnAndVault) {
  std::vector<std::string> minted;
  Mint mint = [&](const std::string& a) {
    minted.push_back(a);
    return "pic" + std::to_string(minted.size());
  };
  nlohmann::json films = nlohmann::json::array();
  // Twelve films against an expected ten rows; only the first has the year 1799, which must be
  // left out.
  for (int i = 0; i < 12; ++i)
    films.push_back({{"title", "Film " + std::to_string(i)},
                     {"type", "movie"},
                     {"imdbRating", "7.46"},
                     {"releaseYear", i == 0 ? 1799 : 2001},
                     {"posterUrl", "https://img.example.org/p.jpg"}});
  nlohmann::json bag = {
      {"entertainment_data", {{"results", films}, {"totalCount", 4000}}},
      {"youtube_data",
       {{"videos",
         {{{"title", "A"}, {"duration", 59}, {"video_id", "abcdefghijk"}},
          {{"duration", 3600}},
          {{"duration", 90.5}},
          {{"video_id", "short"}}}}}},
      {"image_artifacts",
       {{{"image_url", "https://made.example/1.png"}, {"caption", "c"}, {"source", "imagined"}}}},
      {"vault_brief",
       {{"found", 3}, {"lines", {{{"source", "mail"}}, {{"source", "mail"}}, {{"source", "Bad!"}}}}}}};
  Cards c = Build(bag.dump(), mint, false);
  ASSERT_EQ(c.cards.size(), 4u);
  auto watch = nlohmann::json::parse(c.cards[0]);
  EXPECT_EQ(watch["of"], "movies");
  EXPECT_EQ(watch["n"], 10);
  EXPECT_EQ(watch["items"].size(), 10u);
  EXPECT_EQ(watch["items"][0]["rating"], 7.5);
  EXPECT_FALSE(watch["items"][0].contains("year"));
  EXPECT_EQ(watch["items"][0]["poster"], "pic1");
  auto video = nlohmann::json::parse(c.cards[1]);
  // Of the four videos, the one of 90.5 seconds and the one with a short id get no row; the
  // untitled one of 3600 seconds keeps its own.
  ASSERT_EQ(video["items"].size(), 2u) << video.dump();
  EXPECT_EQ(video["items"][0]["duration"], "0:59");
  EXPECT_EQ(video["items"][0]["openable"], true);
  EXPECT_EQ(video["items"][1]["duration"], "1:00:00");
  // The bag gives only a video_id; this address is built from it.
  EXPECT_EQ(c.held->Address(video["card_id"].get<std::string>(), 0),
            "https://www.youtube.com/watch?v=abcdefghijk");
  EXPECT_NE(std::find(minted.begin(), minted.end(), "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg"),
            minted.end());
  auto drawn = nlohmann::json::parse(c.cards[2]);
  EXPECT_EQ(drawn["items"][0]["caption"], "c");
  auto vault = nlohmann::json::parse(c.cards[3]);
  // The repeated mail is named once and "Bad!" is left out, while n stays 3, the number of lines.
  EXPECT_EQ(vault["sources"], nlohmann::json({"mail"}));
  EXPECT_EQ(vault["n"], 3);
  EXPECT_EQ(vault["found"], 3);
  // Saved: no captions, no vault; videos still open.
  Cards saved = Build(bag.dump(), mint, true);
  ASSERT_EQ(saved.cards.size(), 3u);
  EXPECT_FALSE(nlohmann::json::parse(saved.cards[2])["items"][0].contains("caption"));
  EXPECT_TRUE(saved.held);
}

}  // namespace
}  // namespace quiv::answer
