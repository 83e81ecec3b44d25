/*
 * Holds the event builders and their text steps to exact strings, mostly through tables of input
 * and expected output. Thought and MirrorSent are called with times made from fixed milliseconds,
 * so the expected timestamps and dedupe keys can be written as constants. Non-ASCII text appears
 * as UTF-8 byte escapes, and a literal is split where the next letter could be read as one more
 * hex digit. JsStringify is checked against values built here and against a vector file that must
 * be present in the source tree.
 */
#include "internal/stream/shapes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quiv::stream {
namespace {

// U+2026: three bytes in UTF-8 but one UTF-16 unit, so a headline cut to 77 units is 78 long with
// it.
const std::string kEll = "\xE2\x80\xA6";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two code units

Time At(int64_t ms) { return base::FromUnixMillis(ms); }

// With 76 letters in front, the emoji takes units 77 and 78, so the cut after 77 splits its pair
// and the lone half turns into U+FFFD. With 75 in front it takes units 76 and 77 and survives
// whole. U+3000 collapses like a space.
TEST(Shapes, HeadlineCountsUTF16UnitsAndCutsPairsToReplacement) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"80 units stay whole", std::string(80, 'a'), std::string(80, 'a')},
      {"81 units cut to 77 and the ellipsis", std::string(81, 'a'), std::string(77, 'a') + kEll},
      {"white space runs collapse",
       " a \t\n b\xE3\x80\x80"
       "c  ",
       "a b c"},
      {"an emoji at units 77-78 becomes U+FFFD", std::string(76, 'a') + kEmoji + std::string(10, 'b'),
       std::string(76, 'a') + "\xEF\xBF\xBD" + kEll},
      {"an emoji that fits stays", std::string(75, 'a') + kEmoji + std::string(10, 'b'),
       std::string(75, 'a') + kEmoji + kEll},
      {"U+0085 is not JavaScript space",
       "a\xC2\x85"
       "b",
       "a\xC2\x85"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Headline(c.in), c.want) << c.name;
}

// The surface argument chooses the type, while the payload says "laptop" even for "voice". The
// final newline stays in the transcript: white space decides whether there is an event but is not
// trimmed from it.
TEST(Shapes, ThoughtEventAndPayloadAreTheDropletsBytes) {
  auto ev = Thought(
      "a <b> & c\xE2\x80\xA8"
      "d \"q\"\n",
      "voice", "node-abc", At(1700000000123));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "voice_journal");
  EXPECT_EQ(ev->dedupe_key, "reflect:laptop:node-abc:1700000000123");
  EXPECT_EQ(ev->timestamp, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ev->payload,
            "{\"transcript\":\"a <b> & c\xE2\x80\xA8"
            "d \\\"q\\\"\\n\",\"surface\":\"laptop\","
            "\"captured_at\":\"2023-11-14T22:13:20.123Z\"}");
  EXPECT_EQ(JsStringify(EventJson(*ev)).find("link_ref"), std::string::npos);
  EXPECT_EQ(Thought("x", "typed", "node-a", At(1))->type, "voice_capture");
  // U+2028 and U+FEFF count as white space too, so nothing is left to record.
  EXPECT_FALSE(Thought(" \t\xE2\x80\xA8\xEF\xBB\xBF", "typed", "node-a", At(1)));
}

TEST(Shapes, JsStringifyEscapesOnlyWhatJavaScriptDoes) {
  Json j = Json::object();
  // The length is given so that exactly these seven bytes go in. DEL and the slash must come out
  // raw.
  j["s"] = std::string("\x01\x1f\x7f\b\t/\\", 7);
  j["n"] = -3;
  j["a"] = Json::array({true, nullptr});
  EXPECT_EQ(JsStringify(j), "{\"s\":\"\\u0001\\u001f\x7f\\b\\t/\\\\\",\"n\":-3,\"a\":[true,null]}");
  EXPECT_EQ(JsStringify(Json::binary({1, 2})), "{}");
}

// The vectors were written by JavaScript's own JSON.stringify (testing/stream/make_vectors.js).
TEST(Shapes, JsStringifyMatchesJavaScriptsVectors) {
  std::ifstream f(std::string(QUIV_SOURCE_DIR) + "/testing/stream/jsstringify.json");
  ASSERT_TRUE(f) << "the vector file is missing";
  Json all = Json::parse(f);
  // A vector file cut down to an empty array would otherwise pass, as the loop would not run.
  ASSERT_GE(all.size(), 10u);
  for (const auto& v : all) {
    EXPECT_EQ(JsStringify(v["input"]), v["output"].get<std::string>()) << v["output"];
    // And the round trip: what it writes parses back to the same value.
    EXPECT_EQ(Json::parse(JsStringify(v["input"])), v["input"]);
  }
}

TEST(Shapes, SentMessageMirror) {
  // Friend 9 is listed twice and the first entry must win; friend 7 has just a username to fall
  // back on.
  std::vector<Friend> friends = {
      {7, "", "", "sam", "", ""}, {9, "Bee", "", "b", "", ""}, {9, "Other", "", "", "", ""}};
  Time now = At(1700000000000);
  // The person's own id is "5" in these calls, so thread "5" below is a message to oneself and
  // gives no event.
  auto sum = [&](std::string_view id, std::string_view thread, std::string_view text, Time sent = Time{}) {
    auto e = MirrorSent(id, thread, text, sent, "5", friends, now);
    return e ? e->summary : std::string("<none>");
  };
  EXPECT_EQ(sum("10", "7", "hi"), "you sent to sam \xE2\x80\x94 hi");
  EXPECT_EQ(sum("10", "9", "one\n\n\r\ntwo\n"), "you sent to Bee \xE2\x80\x94 one / two");
  EXPECT_EQ(sum("10", "42", "yo"), "you sent to user 42 \xE2\x80\x94 yo");
  EXPECT_EQ(sum("10", "1", "to the companion"), "<none>");
  EXPECT_EQ(sum("10", "5", "to myself"), "<none>");
  EXPECT_EQ(sum("10", "7", " \n\t "), "<none>");
  EXPECT_EQ(sum("0", "7", "x"), "<none>");
  EXPECT_EQ(sum("1x", "7", "x"), "<none>");
  EXPECT_EQ(sum("10", "7", std::string(240, 'z')), "you sent to sam \xE2\x80\x94 " + std::string(240, 'z'));
  // 240 units pass whole. These 242 come out as 239 letters and the ellipsis, with no space left
  // before the mark.
  EXPECT_EQ(sum("10", "7", std::string(239, 'z') + " zz"),
            "you sent to sam \xE2\x80\x94 " + std::string(239, 'z') + kEll);

  auto e = MirrorSent("10", "7", "four", Time{}, "5", friends, now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->salience, 25);
  EXPECT_EQ(e->timestamp, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(e->link_ref, "msg:10");
  EXPECT_EQ(e->dedupe_key, "dm:10");
  EXPECT_EQ(
      e->payload,
      "{\"sender_id\":5,\"sender_name\":\"you\",\"conversation_id\":\"5_7\",\"conversation_kind\":\"dm\","
      "\"message_type\":\"text\",\"from_me\":true,\"edited\":false}");
  // Four characters score 25 and five score 55, so these two texts sit on either side of the step.
  EXPECT_EQ(MirrorSent("10", "7", "fives", At(1234), "5", friends, now)->salience, 55);
  EXPECT_EQ(MirrorSent("10", "7", "fives", At(1234), "5", friends, now)->timestamp,
            "1970-01-01T00:00:01.234Z");
}

TEST(Shapes, DisplayNameOrder) {
  EXPECT_EQ(DisplayName({1, "Nick", "Name", "user", "F", "L"}), "Nick");
  EXPECT_EQ(DisplayName({1, "", "Name", "user", "F", "L"}), "Name");
  EXPECT_EQ(DisplayName({1, "", "", "user", "", "L"}), "L");
  EXPECT_EQ(DisplayName({1, "", "", "user", "F", "L"}), "F L");
  EXPECT_EQ(DisplayName({1, "", "", "user", "", ""}), "user");
  // The friend is found but has no name at all, so the result is the same as for an unknown id.
  EXPECT_EQ(ResolveName(3, MirrorLookup{1, {{3, "", "", "", "", ""}}, {}}), "user 3");
}

}  // namespace
}  // namespace quiv::stream
