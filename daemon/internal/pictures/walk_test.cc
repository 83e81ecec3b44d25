/*
 * Runs small JSON stories through Engine::Walk and checks which members vanish, which turn into
 * refs and which stay as they were. The fixture builds a new engine for each test, with stub
 * callbacks that return errors in place of fetching or processing pictures. Most checks parse the
 * answer first; the encoding test compares the raw text, because parsing would hide the number
 * format and the key order.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/clock/executor.h"
#include "internal/pictures/pictures.h"
#include "internal/pictures/test_hosts.h"

namespace quiv::pictures {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.api_base = "https://api.quivlets.test";
    // Reads the flag at each call, so a test can switch outside pictures off after the engine is
    // built.
    c.outside = [this] { return outside_.load(); };
    // The same number as in the avatar path of the first test, which makes that picture the
    // account's own.
    c.atom = [] { return std::string("42"); };
    c.hosts = TestHosts();
    c.process = [](const base::Context&, std::span<const uint8_t>, int,
                   size_t) -> tl::expected<avatars::Photo, std::string> {
      return tl::unexpected(std::string("unused"));
    };
    c.transport = [](const base::Context&, const egress::Request&) -> base::Result<egress::Response> {
      return base::Fail("unused");
    };
    engine_ = *Engine::New(std::move(c));
  }
  // A refused walk fails the expectation but doesn't stop the test; the "null" fallback keeps the
  // parse from throwing.
  nlohmann::json Walked(const std::string& in) {
    auto out = engine_->Walk(in);
    EXPECT_TRUE(out) << in;
    return nlohmann::json::parse(out.value_or("null"));
  }
  // A ref here is "p", the class letter and "_", followed by 20 more characters, 23 in all.
  static bool IsRef(const nlohmann::json& j, char letter) {
    return j.is_string() && j.get<std::string>().size() == 23 &&
           j.get<std::string>().substr(0, 3) == std::string("p") + letter + "_";
  }
  std::atomic<bool> outside_{true};
  std::shared_ptr<Engine> engine_;
};

TEST_F(WalkTest, PictureFieldsBecomeRefsOrGo) {
  auto j = Walked(R"({"title":"A film","poster_path":"/abc123.jpg","backdropPath":"/backdrop1.jpg",
    "thumbnail":"https://i.ytimg.test/vi/abcdefghijk/hqdefault.jpg","heroUrl":"https://image.tmdb.test/t/p/w780/hero12.png",
    "hero_placeholder_url":"https://image.tmdb.test/t/p/w780/hero12.png","hero_image_url":"plain words",
    "url":"https://news.example/article","link_url":"https://news.example/a.png","avatar":"",
    "own_profile":{"profile_path":"https://storage.quivlets.test/sanctuary/avatars/42/me.jpg"},
    "poster-url":"data:image/png;base64,AAAA","still":"not a link"})");
  EXPECT_FALSE(j.contains("poster_path"));
  // Indexing a missing member adds a null instead of throwing, so an absent ref fails the check
  // cleanly.
  EXPECT_TRUE(IsRef(j["posterRef"], 't')) << j.dump();
  EXPECT_TRUE(IsRef(j["backdropRef"], 't'));
  EXPECT_FALSE(j.contains("thumbnail"));
  // This stem has no ref counterpart, so the link goes and nothing takes its place.
  EXPECT_FALSE(j.contains("thumbnailRef"));
  EXPECT_TRUE(IsRef(j["heroRef"], 't'));
  EXPECT_FALSE(j.contains("hero_placeholder_url"));
  EXPECT_FALSE(j.contains("heroUrl"));
  EXPECT_EQ(j["hero_image_url"], "plain words") << "no picture field";
  EXPECT_EQ(j["url"], "https://news.example/article");
  EXPECT_FALSE(j.contains("link_url")) << "a picture link in any field goes";
  EXPECT_FALSE(j.contains("avatar")) << "an empty text in a picture field counts as a link";
  EXPECT_FALSE(j.contains("poster-url"));
  EXPECT_EQ(j["still"], "not a link");
  EXPECT_EQ(j["own_profile"], nlohmann::json::object())
      << "stories never get refs to the account's own pictures";
  EXPECT_EQ(j["heroRef"], Walked(R"({"hero_url":"https://image.tmdb.test/t/p/w780/hero12.png"})")["heroRef"])
      << "the same link, the same ref";
}

TEST_F(WalkTest, ArraysAndSourceLogos) {
  auto j = Walked(
      R"({"items":["https://news.example/x.jpg","word",{"image_url":"/abc123.png"},["https://cdn.example/img.webp","/kept.webp",3]],
    "sources":["outlet-a","outlet-b"],
    "sourceLogos":{"outlet-a":"/api/news/source-logo?domain=a.example","outlet-b":"https://evil.example/logo.png"}})");
  // Four items went in and the first was a picture link. The size is asserted because the indexes
  // below rely on it.
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0], "word");
  EXPECT_TRUE(IsRef(j["items"][1]["imageRef"], 't'));
  // The full link goes, while the bare path stays, since no field name marks it as a picture.
  EXPECT_EQ(j["items"][2], nlohmann::json::array({"/kept.webp", 3}));
  EXPECT_FALSE(j.contains("sourceLogos"));
  ASSERT_EQ(j["sourceLogoRefs"].size(), 2u);
  EXPECT_TRUE(IsRef(j["sourceLogoRefs"][0], 'a'));
  // The second outlet's logo gets no ref, and null holds its place.
  EXPECT_TRUE(j["sourceLogoRefs"][1].is_null());

  // With no usable logo the list is left out altogether, not returned as [null].
  auto none = Walked(R"({"sources":["a"],"source_logos":{"a":"https://evil.example/logo.png"}})");
  EXPECT_FALSE(none.contains("source_logos"));
  EXPECT_FALSE(none.contains("sourceLogoRefs"));
}

// The path would give a ref with the setting on; with it off the field still goes, which leaves an
// empty object.
TEST_F(WalkTest, OutsidePicturesOffLeavesNoRef) {
  outside_ = false;
  auto j = Walked(R"({"poster_path":"/abc123.jpg"})");
  EXPECT_EQ(j, nlohmann::json::object());
}

TEST_F(WalkTest, TheEncodingKeepsNumbersAndSortsKeys) {
  auto out =
      engine_->Walk(R"( {"b":1.50,"a":[1e5,-0.0,12345678901234567890123],"c":{"z":true,"y":null}} trailing)");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":[1e5,-0.0,12345678901234567890123],"b":1.50,"c":{"y":null,"z":true}})");
  // The escaped letter comes back as plain UTF-8, while the line break has to stay escaped.
  EXPECT_EQ(*engine_->Walk(R"("\u00e9\n")"), "\"\u00e9\\n\"");
  for (std::string bad : {"", "   ", "{", "{\"a\":}", "[1,"}) EXPECT_FALSE(engine_->Walk(bad)) << bad;
  // The brackets balance, so only the depth can cause the refusal. 200 levels fail and 100 pass,
  // which puts the cap somewhere between.
  const std::string deep(200, '[');
  EXPECT_FALSE(engine_->Walk(deep + std::string(200, ']'))) << "nesting past the cap";
  EXPECT_TRUE(engine_->Walk(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace quiv::pictures
