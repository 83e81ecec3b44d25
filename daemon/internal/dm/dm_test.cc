/*
 * Pins down the pure parts of direct messaging: reading times, fitting lists to a byte budget,
 * ordering ids, the text form of polls, call and share cards, window focus, page cursors and the
 * REST decoders. The tests feed literal input to free functions or small value types and compare
 * exact output, so no engine, link or server is started. Many are tables whose rows sit on both
 * sides of a limit; a change to a limit should show up as one failing row. Where a fast path
 * exists beside a plain one, the test holds the two to the same answer.
 */
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/dm/helpers.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/dm/rest.h"
#include "internal/dm/rules.h"
#include "internal/dm/windows.h"

namespace quiv::dm {
namespace {

// Dereferences the parse result unchecked, so it must be given valid RFC 3339 text.
Time At(std::string_view s) { return *base::ParseRFC3339(s); }

// A whole number above 100000000000 is read as milliseconds, and one up to it as seconds. So
// 100000000001 lands in 1973, while 100000000000 as seconds is beyond what a Time holds and gives
// the fallback. The same range limit explains the pair 9199999999999 and 9200000000000: as
// milliseconds the first is still in 2261, the second is refused. Fractions of a numeric second
// are dropped, but those of a written date are kept.
TEST(Helpers, ParseTime) {
  const Time fb = At("2000-01-01T00:00:00Z");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000.9", "2023-11-14T22:13:20Z"},
      {"\"null\"", "2000-01-01T00:00:00Z"},
      {"", "2000-01-01T00:00:00Z"},
      {"  \"2023-11-14T23:13:20+01:00\" ", "2023-11-14T22:13:20Z"},
      {"2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20.5Z"},
      {"2023-11-14T22:13:20", "2023-11-14T22:13:20Z"},
      {"2023-11-14 23:13:20.25+01", "2023-11-14T22:13:20.25Z"},
      {"2023-11-14 22:13:20", "2023-11-14T22:13:20Z"},
      {"yesterday", "2000-01-01T00:00:00Z"},
      // Whole numbers read without strtod, at the edges of seconds, milliseconds and what a Time
      // holds; longer or signed ones through strtod as before.
      {"9199999999999", "2261-07-15T11:33:19.999Z"},
      {"9200000000000", "2000-01-01T00:00:00Z"},
      {"100000000000", "2000-01-01T00:00:00Z"},
      {"100000000001", "1973-03-03T09:46:40.001Z"},
      {"9199999999", "2261-07-15T11:33:19Z"},
      {"-9199999999", "1678-06-18T12:26:41Z"},
      {"-9200000000", "2000-01-01T00:00:00Z"},
      {"-0", "1970-01-01T00:00:00Z"},
      {"\"1767225600000\"", "2026-01-01T00:00:00Z"},
      {"17672256000000000", "2000-01-01T00:00:00Z"},
      {"000000000000000001767225600000", "2026-01-01T00:00:00Z"},
      {"+1767225600", "2026-01-01T00:00:00Z"},
      {"17-67", "2000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ts(ParseTime(c.in, fb)), c.want) << c.in;
}

// TimeText is Ts(ParseTime) with the fallback asked only when nothing reads: texts already as Ts
// writes them are taken as they are, and every near miss (a day past the month's end, a fraction
// with a trailing zero or ten digits, a lower-case letter, the years at the edges) goes the long way
// to the same answer.
TEST(Helpers, TimeTextIsTsOfParseTime) {
  const Time fb = At("2000-01-01T00:00:00Z");
  std::vector<std::string> texts = {
      "1700000000",
      "1700000000000",
      "1700000000.9",
      "\"null\"",
      "",
      "  \"2023-11-14T23:13:20+01:00\" ",
      "2023-11-14T22:13:20.5Z",
      "2023-11-14T22:13:20",
      "2023-11-14 23:13:20.25+01",
      "yesterday",
      "2023-11-14T22:13:20Z",
      "\"2023-11-14T22:13:20Z\"",
      " 2023-11-14T22:13:20Z ",
      "2024-02-29T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2000-02-29T10:00:00Z",
      "1900-02-29T10:00:00Z",
      "2023-04-31T10:00:00Z",
      "2023-12-31T23:59:59Z",
      "2023-13-01T00:00:00Z",
      "2023-00-01T00:00:00Z",
      "2023-01-00T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T23:60:00Z",
      "2023-11-14T23:59:60Z",
      "2023-11-14t22:13:20Z",
      "2023-11-14T22:13:20z",
      "2023-11-14T22:13:20.50Z",
      "2023-11-14T22:13:20.123456789Z",
      "2023-11-14T22:13:20.1234567891Z",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20.0Z",
      "2023-11-14T22:13:20.000000001Z",
      "1678-01-01T00:00:00Z",
      "1677-12-31T23:59:59Z",
      "2261-12-31T23:59:59.999999999Z",
      "2262-01-01T00:00:00Z",
      "0999-01-01T00:00:00Z",
      "2023-11-14T22:13:20+00:00",
      "2023-11-14 22:13:20Z",
      "2023-11-14T22:13:2aZ",
      "9199999999999",
      "9200000000000",
      "100000000001",
      "-9199999999",
      "-0",
      "000000000000000001767225600000",
      "+1767225600",
  };
  // And a spread of near misses made from one good text, one byte changed at a time.
  const std::string good = "2024-02-29T23:59:59.000000009Z";
  const std::string bytes = "0123456789-T:.Zzt \"+";
  // Thirty positions times twenty bytes give 600 replaced texts, and each step also adds the text
  // with that position removed, which shifts the rest out of its fixed columns.
  for (size_t i = 0; i < good.size(); ++i)
    for (char c : bytes) {
      std::string t = good;
      t[i] = c;
      texts.push_back(t);
      texts.push_back(t.substr(0, i) + t.substr(i + 1));
    }
  for (const auto& t : texts) {
    // Records whether the fallback was called. It must be called exactly when the trimmed text
    // cannot be read; comparing the result alone would not notice a fallback that was asked for
    // needlessly.
    bool asked = false;
    const std::string got = TimeText(t, [&] {
      asked = true;
      return fb;
    });
    EXPECT_EQ(got, Ts(ParseTime(t, fb))) << t;
    EXPECT_EQ(asked, !ReadTimeCore(TimeCore(t)).has_value()) << t;
  }
}

// A list is counted only when a bound of it (six bytes for each byte of text) does not fit: a list
// whose bound is over the budget but whose written text fits keeps every item, and one that does
// not fit keeps exactly the items whose written text fits, escapes counted as written.
TEST(Helpers, FitCountKeepsWhatTheWrittenTextFits) {
  std::vector<nodeapi::ChatMessage> msgs(10);
  // One-digit ids make all ten messages encode to the same length, so a single measured size
  // stands for each of them.
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].message_id = std::to_string(i);
    msgs[i].text = std::string(1000, 'a');
  }
  size_t one = nodeapi::Encode(msgs[0]).size();
  // Two bytes for the brackets, and for each message its own length plus one for a comma. The
  // comma is counted for the last item too, which is why one byte less than this total already
  // drops the count to 9.
  const size_t all = 2 + msgs.size() * (one + 1);
  EXPECT_GT(nodeapi::EncodedSizeBound(msgs[0]) * msgs.size(), all);
  EXPECT_EQ(FitCount(msgs, false, all), 10u);
  EXPECT_EQ(FitCount(msgs, false, all - 1), 9u);
  EXPECT_EQ(FitCount(msgs, true, 2 + 3 * (one + 1)), 3u);
  // A budget of one byte does not even cover the brackets, so nothing is kept.
  EXPECT_EQ(FitCount(msgs, true, 1), 0u);
  // A quote is written as two bytes, so the text part grows from 1000 to 2000 bytes and the size
  // has to be measured again.
  for (auto& m : msgs) m.text = std::string(1000, '"');
  one = nodeapi::Encode(msgs[0]).size();
  EXPECT_EQ(FitCount(msgs, false, 2 + 4 * (one + 1)), 4u);
  EXPECT_EQ(FitCount(msgs, false, 2 + 4 * (one + 1) - 1), 3u);
}

TEST(Helpers, TrimQuotesInPlaceIsTrimQuotes) {
  for (std::string s :
       {"", "\"\"", " \" ", "plain", "\"2026-01-01T00:00:00Z\"", "  \"a b\"  ", "\"x", "y\" "}) {
    std::string in_place = s;
    TrimQuotesInPlace(in_place);
    EXPECT_EQ(in_place, TrimQuotes(s)) << s;
  }
}

// The limit includes the ellipsis, which counts as one character: 100 letters at a limit of 80
// become 79 and the mark, while exactly 80 stay whole. With "abc def" at 5, the four characters
// kept end in a space, which is dropped before the mark is added.
TEST(Helpers, OneLine) {
  EXPECT_EQ(OneLine("a  b\n\nc ", 80), "a b c");
  std::string hundred(100, 'x'), eighty(80, 'y');
  EXPECT_EQ(OneLine(hundred, 80), std::string(79, 'x') + "…");
  EXPECT_EQ(OneLine(eighty, 80), eighty);
  EXPECT_EQ(OneLine("abc def", 5), "abc…");
}

TEST(Helpers, IDsAndStatus) {
  // Two numeric ids compare as numbers, so 9 comes before 10. When one of them is not a number,
  // the bytes decide, and "10" comes before "9x".
  EXPECT_TRUE(IDLess("9", "10"));
  EXPECT_FALSE(IDLess("b", "a"));
  EXPECT_TRUE(IDLess("10", "9x"));
  struct Case {
    std::string id;
    // A server id is ASCII digits that fit a signed 64-bit number: leading zeros pass, full-width
    // digits do not, and the largest value passes while the one after it fails.
    bool server;
  } ids[] = {{"42", true},
             {"007", true},
             {"", false},
             {"-5", false},
             {"4 2", false},
             {"42a", false},
             {"４２", false},
             {"9223372036854775807", true},
             {"9223372036854775808", false}};
  for (const auto& c : ids) EXPECT_EQ(IsServerMessageID(c.id), c.server) << c.id;
  EXPECT_FALSE(IsPathID("0"));
  EXPECT_FALSE(IsPathID(".."));
  EXPECT_EQ(StatusOf("SEEN", true), "read");
  EXPECT_EQ(StatusOf("whatever", true), "sent");
  EXPECT_EQ(StatusOf("", false), "delivered");
}

// The third argument says whether the reaction is added or taken away, the fourth whether it is
// one's own. Two additions give a count of 2 marked as mine; taking away an emoji that is not
// there adds no entry; and taking both away removes the entry instead of leaving it at 0.
TEST(Helpers, ApplyReaction) {
  nodeapi::ChatMessage m;
  ApplyReaction(m, "👍", true, true);
  ApplyReaction(m, "👍", true, false);
  ASSERT_EQ(m.reactions.size(), 1u);
  EXPECT_EQ(m.reactions[0].count, 2);
  EXPECT_TRUE(m.reactions[0].mine);
  ApplyReaction(m, "🎉", false, false);
  EXPECT_EQ(m.reactions.size(), 1u);
  ApplyReaction(m, "👍", false, true);
  ApplyReaction(m, "👍", false, false);
  EXPECT_TRUE(m.reactions.empty());
}

// Ids are read from the raw text of the JSON value, not through a number type, so 23 digits
// survive unrounded and 1e3 stays as written. A null becomes an empty id.
TEST(Helpers, RawJsonKeepsIDs) {
  auto m = Members(R"({"a": 12345678901234567890123, "b": "7", "c": null, "d": 1e3, "e": {"x":[1,2]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(IDOf(RawOf(*m, "a")), "12345678901234567890123");
  EXPECT_EQ(IDOf(RawOf(*m, "b")), "7");
  EXPECT_EQ(IDOf(RawOf(*m, "c")), "");
  EXPECT_EQ(IDOf(RawOf(*m, "d")), "1e3");
  EXPECT_EQ(IDOf(RawOf(*m, "e")), R"({"x":[1,2]})");
  EXPECT_FALSE(Members("{\"a\":1} x"));
  // Seventy levels of nesting are refused, here on their own and below inside an object, where the
  // outer shape is acceptable and the depth alone is the reason.
  EXPECT_FALSE(Members(std::string(70, '[') + std::string(70, ']')));
  std::string deep = "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_FALSE(Members(deep));
}

// The line break in the question becomes a space, the options are trimmed, and "pizza" goes as a
// repeat of "Pizza" when case is ignored. The first spelling is kept, and decoding gives back the
// cleaned poll, not the input.
TEST(Poll, EncodeTheExample) {
  auto b = EncodePollBody("Lunch\ntoday? ", {"Pizza", "pizza", " Sushi ", ""}, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "📊 Poll: Lunch today? — update Quivlets to vote\n○ Pizza\n○ Sushi");
  auto d = DecodePollBody(*b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->question, "Lunch today?");
  EXPECT_EQ(d->options, (std::vector<std::string>{"Pizza", "Sushi"}));
  EXPECT_FALSE(d->multiple);
}

TEST(Poll, Cleaning) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("o" + std::to_string(i));
  auto p = CleanPoll("q", twelve, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->options.size(), 10u);
  // The two spellings differ in case alone, including a letter outside ASCII, so one option
  // remains and the poll cannot be posted.
  auto dup = EncodePollBody("q", {"Ärger", "äRGER"}, false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrPollNotPostable));
  // 199 letters, a space and 50 more make 250 characters. The cut text would end in that space, so
  // the expected question is the 199 letters without it.
  std::string q250 = std::string(199, 'q') + " " + std::string(50, 'r');
  EXPECT_EQ(CleanPoll(q250, {"a", "b"}, false)->question, std::string(199, 'q'));
}

// Windows line endings and blank lines between options are accepted, and the box marker means
// several answers. Refused are fewer than two options, more than ten, the two markers mixed in one
// poll, an empty option, and a first line without its closing words.
TEST(Poll, DecodeRefusals) {
  const std::string head = "📊 Poll: Q — update Quivlets to vote";
  EXPECT_TRUE(DecodePollBody(head + "\r\n☐ a\r\n\r\n☐ b"));
  EXPECT_TRUE(DecodePollBody(head + "\r\n☐ a\r\n\r\n☐ b")->multiple);
  std::string eleven = head;
  for (int i = 0; i < 11; ++i) eleven += "\n○ x" + std::to_string(i);
  const std::string bad[] = {head + "\n○ a",      eleven,
                             head + "\n○ a\n☐ b", head + "\n○ a\n○ ",
                             head + "\n○ a\n   ", "📊 Poll: Q\n○ a\n○ b"};
  for (const auto& b : bad) EXPECT_FALSE(DecodePollBody(b)) << b;
}

TEST(Kinds, KindOf) {
  struct Case {
    std::string in, want;
  } cases[] = {{"PHOTO", "image"}, {"Audio", "voice"},     {"ai", "text"},          {"sticker", "unknown"},
               {"", "text"},       {"call_event", "call"}, {"news_share", "share"}, {"document", "file"}};
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.in), c.want) << c.in;
}

// A row without a result expects the body to be refused as a whole. Seconds are rounded to whole
// ones: 172800.4 gives 172800, while 0.4 gives no duration. A missed call loses its duration even
// when one was sent.
TEST(Kinds, DecodeCall) {
  struct Case {
    std::string body;
    std::optional<std::string> result;
    std::optional<int64_t> duration;
    std::string media = "audio";
  } cases[] = {
      {R"({"result":"CANCELLED"})", "canceled", std::nullopt},
      {R"({"kind":"video","result":"ended"})", std::nullopt, std::nullopt},
      {R"({"result":"ended","durationSec":172800.4,"callType":"VIDEO"})", "ended", 172800, "video"},
      {R"({"result":"ended","durationSec":0.4})", "ended", std::nullopt},
      {R"({"result":"missed","durationSec":30})", "missed", std::nullopt},
      {R"({"result":"exploded"})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeCall(c.body);
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->result.str(), *c.result);
    EXPECT_EQ(got->duration_s, c.duration) << c.body;
    EXPECT_EQ(got->media.str(), c.media);
  }
}

TEST(Kinds, DecodeShare) {
  std::string items;
  for (int i = 0; i < 12; ++i)
    items += std::string(i ? "," : "") + R"({"title":"T)" + std::to_string(i) + R"(","type":"movie"})";
  std::string meta = R"({"entertainment_share":{"items":[)" + items + "]}}";
  // Twelve items are sent but the card keeps ten; the text is compared with the line generated for
  // all twelve, so it is recognised and does not become a note.
  auto card = DecodeShare("entertainment_share", meta, "Shared 12 titles", true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->items.size(), 10u);
  EXPECT_FALSE(card->note) << "the generated line counts all twelve titles";
  // a metadata string that holds the object reads the same
  nlohmann::json asString = meta;
  EXPECT_TRUE(DecodeShare("entertainment_share", asString.dump(), "", false));
  // The book is left out, and a series and a film together make the kind "mixed". The year 1799 is
  // refused on its own: the item stays, without a year.
  auto mixed =
      DecodeShare("entertainment_share",
                  R"({"entertainment_share":{"items":[{"title":"A","type":"tv"},{"title":"B","type":"book"},)"
                  R"({"title":"C","type":"movie","releaseYear":1799}]}})",
                  "", false);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->kind.str(), "mixed");
  EXPECT_EQ(mixed->items.size(), 2u);
  EXPECT_FALSE(mixed->items[1].year);
  // The generated opening naming the title and year is taken off, then the dash, the quotes and
  // the spaces around them, which leaves the sender's own words.
  auto note =
      DecodeShare("entertainment_share",
                  R"({"entertainment_share":{"items":[{"title":"Dune","type":"movie","releaseYear":2021}]}})",
                  "Check out Dune (2021) - \" so good \"", true);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->note, "so good");
  auto news = DecodeShare("news_share", R"({"news_share":{"items":[{"title":"X"}]}})", "my words", true);
  ASSERT_TRUE(news);
  EXPECT_FALSE(news->note);
}

TEST(Kinds, ApplyKindAndQuotes) {
  nodeapi::ChatMessage m;
  m.kind = "call";
  m.text = "x";
  // The empty object is no readable call, so the kind set beforehand falls back to "unknown" and
  // the old text is cleared instead of being shown as if it were a message.
  ApplyKind(m, "call_event", "", "{}", false);
  EXPECT_EQ(m.kind.str(), "unknown");
  EXPECT_FALSE(m.text);
  // A caption that is a bare link, or that only repeats the second argument once trimmed, comes
  // out empty.
  EXPECT_EQ(GifCaption("https://x/y.gif", "z"), "");
  EXPECT_EQ(GifCaption(" g ", "g"), "");
  EXPECT_EQ(GifCaption(" hi ", "g"), "hi");
  // The same link is a preview when the quoted message is text, but not when it is an image.
  auto textLink = QuoteView(nlohmann::json{{"message_type", "text"}, {"content", "https://a.b"}}, nullptr);
  EXPECT_EQ(textLink.preview, "https://a.b");
  auto imageLink = QuoteView(nlohmann::json{{"message_type", "image"}, {"content", "https://a.b"}}, nullptr);
  EXPECT_EQ(imageLink.preview, "");
  EXPECT_EQ(imageLink.kind, "image");
  nodeapi::ChatMessageShare sc{"news", {{"Title one"}}, std::nullopt};
  EXPECT_EQ(ShareWords(sc), "Title one\n");
}

// The first two steps differ only in the last field: true there takes the focus away, and leaving
// it unset keeps it.
TEST(Windows, FocusRules) {
  WindowSet w;
  w.Set({"a", "", true, true, true});
  EXPECT_FALSE(w.Focused("a"));
  w.Set({"a", "", true, true, std::nullopt});
  EXPECT_TRUE(w.Focused("a"));
  w.SetThread("a", "7");
  w.SetThread("b", "7");
  EXPECT_TRUE(w.FocusedOn("7"));
  w.Set({"immersive", "", true, true, std::nullopt});
  w.SetThread("immersive", "8");
  EXPECT_TRUE(w.FocusedOn("8"));
  // Turning the third field off and on again forgets the window's thread, so "8" has to be set
  // anew before it counts as focused.
  w.Set({"immersive", "", false, true, std::nullopt});
  w.Set({"immersive", "", true, true, std::nullopt});
  EXPECT_FALSE(w.FocusedOn("8"));
  w.SetThread("a", "");
  w.Close("b");
  EXPECT_FALSE(w.FocusedOn("7"));
}

TEST(Edges, NoteLookupAndLimits) {
  PageEdges e;
  nodeapi::ChatMessage tmp;
  tmp.message_id = "client-1";
  tmp.at = "t1";
  // The id "client-1" is not one the server gave, so the page leaves no edge for its time.
  e.NotePage("th", {tmp});
  EXPECT_EQ(e.Lookup("th", "t1"), "");
  e.Note("th", "a", "1");
  e.Note("th", "a", "2");
  EXPECT_EQ(e.Lookup("th", "a"), "2");
  // With "th" already noted, these 64 make 65 threads, one too many. The oldest is forgotten and
  // "t0" stays.
  for (int i = 0; i < 64; ++i) e.Note("t" + std::to_string(i), "x", "5");  // the 65th thread
  EXPECT_EQ(e.Lookup("th", "a"), "");
  EXPECT_EQ(e.Lookup("t0", "x"), "5");
  std::vector<Held> held = {{"1", At("2026-01-01T10:00:00Z")},
                            {"2", At("2026-01-01T10:05:00Z")},
                            {"3", At("2026-01-01T10:10:00Z")}};
  // A time held exactly gives that message's id. Before the first or after the last held message
  // the list cannot tell, and the cursor is empty.
  EXPECT_EQ(CursorFromHeld(held, At("2026-01-01T10:05:00Z")), "2");
  EXPECT_EQ(CursorFromHeld(held, At("2026-01-01T09:59:00Z")), "");
  EXPECT_EQ(CursorFromHeld(held, At("2026-01-01T10:20:00Z")), "");
}

TEST(Rest, DecodersKeepIDsAndRefuseJunk) {
  auto h = DecodeHistory(
      R"({"messages":[{"message_id":123456789012345678901,"sender_id":"5","timestamp":"2026-01-01T00:00:00Z",)"
      R"("is_encrypted":true,"iv":"aa","message":"bb","encryption_version":2}],"pagination":{"hasMoreBefore":true}})");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->rows.size(), 1u);
  EXPECT_EQ(h->rows[0].message_id, "123456789012345678901");
  EXPECT_EQ(h->rows[0].enc_version, 2);
  EXPECT_TRUE(h->has_more);
  EXPECT_FALSE(DecodeHistory(R"({"messages":[{"message_id":1},)"));
  // The group row is left out without failing the page, so one conversation remains and its target
  // becomes the peer id.
  auto c = DecodeConversations(
      R"({"conversations":[{"conversation_type":"group","target_id":1},{"conversation_type":"1:1","target_id":2,)"
      R"("display_name":"Bo"}]})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->conversations.size(), 1u);
  EXPECT_EQ(c->conversations[0].peer_id, "2");
  auto t = DecodeTally(R"({"poll":{"counts":{"0":3},"mine":[0],"closed":true}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->counts["0"], 3);
}

}  // namespace
}  // namespace quiv::dm
