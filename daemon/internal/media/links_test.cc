#include "internal/media/links.h"

#include <gtest/gtest.h>

namespace quiv::media {
namespace {

// The first input mixes both shapes, a bare string and an object. The object's thumbnail is given
// with spaces around it to show that it is trimmed, and the bare string must not pick up any of
// the object's details.
TEST(Links, LegacyItems) {
  auto items =
      LegacyItems(R"(["https://a/x.mp4", {"url": "https://a/y.mp4", "thumbnailGsURI": " https://a/t.jpg ",
                              "duration": 2.5}])");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].uri, "https://a/x.mp4");
  EXPECT_EQ(items[0].thumb, "");
  EXPECT_EQ(items[1].uri, "https://a/y.mp4");
  EXPECT_EQ(items[1].thumb, "https://a/t.jpg");
  EXPECT_EQ(items[1].duration_sec, 2.5);

  // A string holding JSON is walked one level deeper.
  items = LegacyItems(R"("[\"gs://b/one\", {\"gsURI\": \"gs://b/two\"}]")");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].uri, "gs://b/two");

  EXPECT_TRUE(LegacyItems("").empty());
  EXPECT_TRUE(LegacyItems("null").empty());
  EXPECT_TRUE(LegacyItems("{not json").empty());
  // Numbers, booleans, null, objects without a known key and blank strings are skipped without
  // spoiling the rest of the array.
  EXPECT_TRUE(LegacyItems("[1, true, null, {\"other\": \"x\"}, \"  \"]").empty());

  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + std::string("\"gs://b/") + std::to_string(i) + "\"";
  // All 40 links are gathered, as that is under the walking bound of 128, and the final cut then
  // leaves 32.
  EXPECT_EQ(LegacyItems(forty + "]").size(), 32u);

  // Deeper than four levels is ignored, and fifty levels cost nothing.
  EXPECT_EQ(LegacyItems(R"([[[["gs://b/deep4"]]]])").size(), 1u);
  // The outer array is depth 0, so the string inside five arrays sits at depth 5, one past the
  // limit.
  EXPECT_TRUE(LegacyItems(R"([[[[["gs://b/deep5"]]]]])").empty());
  EXPECT_TRUE(LegacyItems(std::string(50, '[') + "\"gs://b/x\"" + std::string(50, ']')).empty());
}

TEST(Links, Storage) {
  const Hosts h;
  EXPECT_EQ(StorageGS(h, "https://storage.googleapis.com/bkt/a%20b.jpg").value_or(""), "gs://bkt/a b.jpg");
  EXPECT_EQ(StorageGS(h, "https://bkt.storage.googleapis.com/o/p.jpg").value_or(""), "gs://bkt/o/p.jpg");
  // A bucket with no object is no storage link.
  EXPECT_FALSE(StorageGS(h, "https://storage.googleapis.com/bkt"));
  EXPECT_FALSE(StorageGS(h, "http://storage.googleapis.com/bkt/x"));
  EXPECT_FALSE(StorageGS(h, "https://elsewhere.com/bkt/x"));
  EXPECT_TRUE(
      SameObject(h, " https://storage.googleapis.com/bkt/x ", "https://bkt.storage.googleapis.com/x"));
  EXPECT_FALSE(SameObject(h, "https://storage.googleapis.com/bkt/x", "https://storage.googleapis.com/bkt/y"));

  // The refused rows each differ from an accepted link in a single respect, such as the port,
  // scheme, user or host case, so a failure points at one rule. The "%2e%2e" row needs the check
  // on decoded segments, because the raw text holds no "..".
  struct Case {
    std::string link;
    bool own;
  } cases[] = {
      {"https://storage.googleapis.com/" + h.bucket + "/media/a.jpg", true},
      {"https://firebasestorage.googleapis.com/v0/b/" + h.bucket + "/o/media%2Fa.jpg?alt=media", true},
      {"https://storage.googleapis.com/other-bucket/a.jpg", false},
      {"https://storage.googleapis.com:443/" + h.bucket + "/a.jpg", false},
      {"http://storage.googleapis.com/" + h.bucket + "/a.jpg", false},
      {"https://u@storage.googleapis.com/" + h.bucket + "/a.jpg", false},
      {"https://storage.googleapis.com/" + h.bucket + "/../x/a.jpg", false},
      {"https://storage.googleapis.com/" + h.bucket + "/%2e%2e/a.jpg", false},
      {"https://STORAGE.googleapis.com/" + h.bucket + "/a.jpg", false},
      {"https://evil.com/" + h.bucket + "/a.jpg", false},
  };
  for (const auto& c : cases) {
    auto u = egress::ParseUrl(c.link);
    ASSERT_TRUE(u) << c.link;
    EXPECT_EQ(OwnStorage(h, *u), c.own) << c.link;
  }
}

// Lengths are tested on both sides of the limit: 40 characters give an id, 41 do not. The port is
// refused even as ":443", the https default, and even when empty after the colon.
TEST(Links, GifIDs) {
  const Hosts h;
  struct Case {
    std::string link;
    std::string id;  // "" when refused
  } cases[] = {
      {"https://media.giphy.com/media/abc-DEF_1/giphy.gif", "abc-DEF_1"},
      {"https://media2.giphy.com/media/v1.Y2lk/abc/giphy.webp", "abc"},
      {"  https://i.giphy.com/xyz.webp ", "xyz"},
      {"https://i.giphy.com/media/xyz/200.gif", "xyz"},
      {"https://media.giphy.com/media/abc/giphy.mp4", ""},
      {"https://media.giphy.com/media/abc%20/giphy.gif", ""},
      {"https://media.giphy.com:443/media/abc/giphy.gif", ""},
      {"https://media.giphy.com:/media/abc/giphy.gif", ""},
      {"http://media.giphy.com/media/abc/giphy.gif", ""},
      {"https://giphy.evil.com/media/abc/giphy.gif", ""},
      {"https://media.giphy.com/media/" + std::string(41, 'a') + "/giphy.gif", ""},
      {"https://media.giphy.com/media/" + std::string(40, 'a') + "/giphy.gif", std::string(40, 'a')},
      {"https://media.giphy.com/media/a.b/giphy.gif", ""},
      {"https://media.giphy.com/media/abc/extra/giphy.gif", ""},
      {"https://media.giphy.com/xyz.gif", ""},  // the short form only on the short host
      {"https:media.giphy.com/media/abc/giphy.gif", ""},
      {"https://u@media.giphy.com/media/abc/giphy.gif", ""},
      {"", ""},
  };
  // A refusal gives nullopt, which value_or turns into the "" that the table uses for refused
  // links.
  for (const auto& c : cases) EXPECT_EQ(GifIDOf(h, c.link).value_or(""), c.id) << c.link;
  EXPECT_TRUE(GifFile("giphy.gif"));
  // An extension alone is no file name, because the part before the dot must have at least one
  // character.
  EXPECT_FALSE(GifFile(".gif"));
  EXPECT_FALSE(GifFile("giphy.png"));
}

TEST(Links, UrlForms) {
  auto u = egress::ParseAnyUrl("mailto:someone@example.com?subject=x#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_opaque);
  EXPECT_EQ(u->opaque, "someone@example.com");
  EXPECT_EQ(u->raw_query, "subject=x");
  EXPECT_EQ(u->fragment, "frag");
  auto h = egress::ParseAnyUrl("https://host/a%2Fb/c%20d#top");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->is_opaque);
  EXPECT_EQ(h->fragment, "top");
  // String() keeps the escapes as written and leaves out the fragment.
  EXPECT_EQ(h->String(), "https://host/a%2Fb/c%20d");
  auto segs = h->Segments();
  ASSERT_TRUE(segs);
  // Segments are split before they are unescaped, so "a%2Fb" stays one segment, "a/b", instead of
  // turning into two.
  EXPECT_EQ(*segs, (std::vector<std::string>{"a/b", "c d"}));
  // ParseUrl lets the bad escape through and Segments reports it, which is why OwnStorage has to
  // check for a missing result.
  EXPECT_FALSE(egress::ParseUrl("https://host/%zz")->Segments());
  // An escape needs two hex digits; one cut short fails the whole string.
  EXPECT_FALSE(egress::PathUnescape("%4"));
  EXPECT_FALSE(egress::ParseAnyUrl("no-scheme/path"));
  // A colon inside the fragment is no scheme (found by the links fuzzer: it read past the text).
  for (const char* t : {"x#:", "ab#c:d", "#:"}) EXPECT_FALSE(egress::ParseAnyUrl(t)) << t;
}

}  // namespace
}  // namespace quiv::media
