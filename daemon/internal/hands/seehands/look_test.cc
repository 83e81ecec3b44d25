// The screen look and the clipboard read through the engine on stand-in sources, and the picture
// fitting on real PNG and JPEG bytes: sizes odd and tiny, alpha, headers that declare too much.
#include <zlib.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/clock/manual.h"
#include "internal/hands/oshands/oshands.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/seehands/look.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"

namespace quiv::seehands {
namespace {

using Rgba = std::array<uint8_t, 4>;

// A PNG of w by h whose pixel (x, y) is px(x, y), straight alpha.
std::string MakePng(int w, int h, const std::function<Rgba(int, int)>& px) {
  std::vector<uint8_t> raw(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) std::memcpy(&raw[(size_t(y) * w + x) * 4], px(x, y).data(), 4);
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, raw.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, raw.data(), 0, nullptr)) << img.message;
  out.resize(size);
  return out;
}

// Pixels that do not compress: a picture of them stays large however it is encoded.
Rgba Noise(int x, int y) {
  uint32_t v = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), 255};
}

// The eight-byte signature and an IHDR declaring w by h, with a true CRC, and nothing after.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
  std::string ihdr = "IHDR";
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
  }
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size()));
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(crc >> s));
  return out;
}

Picture Solid(int w, int h, std::array<uint16_t, 4> c) {
  Picture p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.px.insert(p.px.end(), c.begin(), c.end());
  return p;
}

std::array<uint16_t, 4> At(const Picture& p, int x, int y) {
  const uint16_t* s = &p.px[(size_t(y) * p.width + x) * 4];
  return {s[0], s[1], s[2], s[3]};
}

TEST(FitPicture, InputsThatCannotBeUsed) {
  std::string png = MakePng(4, 4, Noise);
  struct Case {
    const char* name;
    std::string bytes;
    std::string mime;
  } cases[] = {
      {"empty", "", "image/png"},
      {"gif", png, "image/gif"},
      {"no mime", png, ""},
      {"png called jpeg", png, "image/jpeg"},
      {"garbage", "not a picture at all", "image/png"},
      {"truncated header", png.substr(0, 20), "image/png"},
      {"zero width", PngHeaderOnly(0, 10), "image/png"},
      // 400 million pixels declared by a file of 33 bytes: refused on the header, nothing allocated.
      {"huge header", PngHeaderOnly(20000, 20000), "image/png"},
      {"jpeg garbage", "\xff\xd8\xff\xe0 and then nothing", "image/jpeg"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(FitPicture(c.bytes, c.mime, kPictureLimit)) << c.name;
  }
  // A header that declares a sound size but pixel data that is cut off fails when it must be decoded.
  std::string big = MakePng(200, 200, Noise);
  EXPECT_FALSE(FitPicture(big.substr(0, big.size() / 2), "image/png", 1000));
}

TEST(FitPicture, WithinTheLimitPassesUnchanged) {
  std::string clear = MakePng(7, 5, [](int x, int) {
    return Rgba{10, 20, 30, static_cast<uint8_t>(x * 30)};
  });
  for (size_t limit : {Base64Length(clear.size()), kPictureLimit}) {
    auto f = FitPicture(clear, "image/png", limit);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->mime, "image/png");
    EXPECT_EQ(f->bytes, clear);
  }
  auto jpeg = EncodeJpeg(Solid(33, 17, {0xffff, 0, 0, 0xffff}), 90);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto same = FitPicture(*jpeg, "image/jpeg", kPictureLimit);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->bytes, *jpeg) << "a JPEG within the limit is not re-encoded";
  EXPECT_EQ(same->mime, "image/jpeg");
  // One character less and it must be re-encoded; no JPEG of it is as small as that PNG.
  EXPECT_FALSE(FitPicture(clear, "image/png", Base64Length(clear.size()) - 1));
}

TEST(FitPicture, OverTheLimitBecomesJpegOnWhite) {
  // Left half fully transparent (its colour must not show), right half opaque noise.
  std::string png = MakePng(301, 97, [](int x, int y) { return x < 150 ? Rgba{200, 0, 0, 0} : Noise(x, y); });
  const size_t limit = 6000;
  ASSERT_GT(Base64Length(png.size()), limit);
  auto f = FitPicture(png, "image/png", limit);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->mime, "image/jpeg");
  EXPECT_LE(Base64Length(f->bytes.size()), limit);
  auto back = DecodePicture(f->bytes, "image/jpeg");
  ASSERT_TRUE(back) << back.error();
  // Each round halves: 301x97 -> 150x48 -> 75x24 -> ...
  int w = 301, h = 97;  // each round halves, rounding down
  while (w > back->width) w /= 2, h /= 2;
  EXPECT_EQ(back->width, w);
  EXPECT_EQ(back->height, h);
  EXPECT_LT(w, 301);
  auto left = At(*back, 1, back->height / 2);
  for (int c = 0; c < 3; ++c) EXPECT_GT(left[c], 0xf000) << "channel " << c << " not white";
  EXPECT_EQ(left[3], 0xffff);

  auto jpeg = EncodeJpeg(Flatten(*DecodePicture(MakePng(120, 80, Noise), "image/png")), 95);
  ASSERT_TRUE(jpeg);
  auto smaller = FitPicture(*jpeg, "image/jpeg", Base64Length(jpeg->size()) / 2);
  ASSERT_TRUE(smaller) << smaller.error();
  EXPECT_EQ(smaller->mime, "image/jpeg");

  // No JPEG is this small: eight encodings, then the refusal.
  auto never = FitPicture(png, "image/png", 16);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().Text().find("will not fit"), std::string::npos) << never.error();
}

TEST(FitPicture, HalvingAndFlattening) {
  // The 2x2 blocks of premultiplied colour: transparent white and opaque red average to half-covered
  // red, not pink.
  std::string two = MakePng(2, 1, [](int x, int) {
    return x == 0 ? Rgba{255, 0, 0, 255} : Rgba{255, 255, 255, 0};
  });
  auto p = DecodePicture(two, "image/png");
  ASSERT_TRUE(p) << p.error();
  Picture h = Halve(*p);
  ASSERT_EQ(h.width, 1);
  ASSERT_EQ(h.height, 1);
  EXPECT_EQ(At(h, 0, 0), (std::array<uint16_t, 4>{0x7fff, 0, 0, 0x7fff}));
  auto flat = At(Flatten(h), 0, 0);
  EXPECT_EQ(flat, (std::array<uint16_t, 4>{0xffff, 0x8000, 0x8000, 0xffff}));

  struct Size {
    int w, h, hw, hh;
  } sizes[] = {{1, 1, 1, 1}, {1, 7, 1, 3}, {2, 2, 1, 1}, {5, 3, 2, 1}, {4000, 1, 2000, 1}};
  for (const auto& s : sizes) {
    Picture q = Halve(Solid(s.w, s.h, {100, 200, 300, 400}));
    EXPECT_EQ(q.width, s.hw) << s.w << "x" << s.h;
    EXPECT_EQ(q.height, s.hh) << s.w << "x" << s.h;
    EXPECT_EQ(q.px.size(), size_t(s.hw) * s.hh * 4);
    EXPECT_EQ(At(q, s.hw - 1, s.hh - 1), (std::array<uint16_t, 4>{100, 200, 300, 400}));
  }

  // The odd last column is never read: a 3x2 whose third column is bright halves to the first two.
  Picture odd = Solid(3, 2, {0, 0, 0, 0xffff});
  for (int y = 0; y < 2; ++y) odd.px[(size_t(y) * 3 + 2) * 4] = 0xffff;
  EXPECT_EQ(At(Halve(odd), 0, 0), (std::array<uint16_t, 4>{0, 0, 0, 0xffff}));
  // A 1-pixel-wide source: the block's right column lies outside and is not counted.
  Picture thin{1, 2, {0xffff, 0, 0, 0xffff, 0, 0, 0, 0xffff}};
  EXPECT_EQ(At(Halve(thin), 0, 0), (std::array<uint16_t, 4>{0x7fff, 0, 0, 0xffff}));
}

TEST(Clean, NamesFromTheSource) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += i % 10 == 0 ? "\t" : i % 7 == 0 ? "\n" : "é";
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  Mail\x01\x7f", 120, "Mail"},
      {"a\tb\nc\rd", 120, "a b c d"},
      {"\t\n\x1f ", 120, ""},
      {"abc\xff", 120, "abc\xef\xbf\xbd"},
      {"ééé", 5, "éé"},
      {"ab é", 4, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, c.limit), c.want) << c.in;
  std::string cleaned = Clean(title, kTitleLimit);
  EXPECT_LE(cleaned.size(), kTitleLimit);
  EXPECT_TRUE(base::IsValidUtf8(cleaned));
  EXPECT_EQ(cleaned.find_first_of("\t\n"), std::string::npos);
  EXPECT_NE(cleaned.front(), ' ');
  EXPECT_NE(cleaned.back(), ' ');
}

struct StandInScreen : Screen {
  base::Result<Look> answer;
  base::Result<Look> LookAt(const base::Context&) override { return answer; }
};

struct StandInClipboard : Clipboard {
  base::Result<Clip> answer;
  base::Result<Clip> Read(const base::Context&) override { return answer; }
};

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = root_ / "home/ada";
    hands::Config cfg = hands::LaptopConfig(home, clk_);
    cfg.surface = surface_;
    auto e = hands::Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
    ASSERT_TRUE(Register(engine_.get(), screen_, clipboard_));
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));
  }

  hands::Call MakeCall(const std::string& tool) {
    hands::Call c;
    c.id = "c" + std::to_string(++next_);
    c.tool = tool;
    c.args = "{}";
    c.turn_id = "turn-" + c.id;
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    return c;
  }

  hands::Result Looked(base::Result<Look> answer) {
    screen_->answer = std::move(answer);
    return engine_->Handle({}, MakeCall("laptop_screen_look"));
  }

  // The clipboard asks for a tap first; the card is approved as soon as it shows.
  hands::Result ReadClip(base::Result<Clip> answer) {
    clipboard_->answer = std::move(answer);
    hands::Call c = MakeCall("laptop_clipboard_read");
    hands::Result r;
    std::thread t([&] { r = engine_->Handle({}, c); });
    hands::Card card = surface_->Wait();
    auto tok = engine_->IssueWitness(card.id, "tap", 0);
    EXPECT_TRUE(engine_->Approve(card.id, card.digest, "laptop", *tok));
    t.join();
    return r;
  }

  hands::TestDir root_;
  int next_ = 0;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<hands::WaitingSurface> surface_ = std::make_shared<hands::WaitingSurface>();
  std::shared_ptr<StandInScreen> screen_ = std::make_shared<StandInScreen>();
  std::shared_ptr<StandInClipboard> clipboard_ = std::make_shared<StandInClipboard>();
  std::unique_ptr<hands::Engine> engine_;
};

TEST_F(LookTest, RegisterOffersEachToolOnlyWithItsSource) {
  EXPECT_EQ(engine_->Registered(), 5);
  struct Case {
    bool screen, clip;
    int want;
  } cases[] = {{false, false, 3}, {true, false, 4}, {false, true, 4}};
  int n = 0;
  for (const auto& c : cases) {
    auto e = hands::Engine::New(hands::LaptopConfig(root_ / ("other" + std::to_string(++n)), clk_));
    ASSERT_TRUE(e) << e.error();
    std::shared_ptr<Screen> s = c.screen ? screen_ : nullptr;
    std::shared_ptr<Clipboard> k = c.clip ? clipboard_ : nullptr;
    ASSERT_TRUE(Register(e->get(), s, k));
    EXPECT_EQ((*e)->Registered(), c.want);
  }
  EXPECT_FALSE(Register(nullptr, screen_, clipboard_));
}

TEST_F(LookTest, TextLooks) {
  std::string title(300, 'x');
  for (size_t i = 0; i < title.size(); i += 7) title[i] = i % 2 ? '\t' : '\n';
  title.replace(198, 2, "é");  // the cut at 200 bytes would split it
  Look look{"text", "hello screen", false, "", "", "  Editor\x7f ", "\t" + title, {"small font"}};
  hands::Result r = Looked(look);
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["looked"], true);
  EXPECT_EQ(r.data["mode"], "text");
  EXPECT_EQ(r.data["text"], "hello screen");
  EXPECT_EQ(r.data["truncated"], false);
  EXPECT_EQ(r.data["app"], "Editor");
  std::string got = r.data["window_title"];
  EXPECT_LE(got.size(), kTitleLimit);
  EXPECT_TRUE(base::IsValidUtf8(got));
  EXPECT_EQ(got.find_first_of("\t\n"), std::string::npos);
  EXPECT_NE(got.front(), ' ');
  EXPECT_EQ(r.data["picture_because"], nlohmann::json::array({"small font"}));

  Look bare{"ocr", std::string(kLookTextLimit + 1000, 'a') + "é", false, "", "", "\x01\x02", "", {}};
  r = Looked(bare);
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["mode"], "ocr");
  EXPECT_EQ(r.data["truncated"], true);
  EXPECT_EQ(r.data["text"].get<std::string>().size(), kLookTextLimit);
  EXPECT_FALSE(r.data.contains("app")) << "a name of control characters only is left out";
  EXPECT_FALSE(r.data.contains("window_title"));
  EXPECT_FALSE(r.data.contains("picture_because"));

  // The source's own cut is kept; text that is not UTF-8 still answers.
  r = Looked(Look{"text", "ab\xff\xfe", true});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["truncated"], true);
  EXPECT_TRUE(base::IsValidUtf8(r.data["text"].get<std::string>()));
}

TEST_F(LookTest, PictureLooks) {
  std::string clear = MakePng(9, 3, [](int x, int) { return Rgba{0, 0, 255, static_cast<uint8_t>(x * 20)}; });
  hands::Result r = Looked(Look{"picture", "", false, clear, "image/png", "", "", {"diagram"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["image"]["mime"], "image/png");
  EXPECT_EQ(r.data["image"]["data"], base::Base64StdEncode(clear));
  EXPECT_FALSE(r.data.contains("text"));

  // Over 900,000 Base64 characters: a 700x450 picture of noise is about 0.9 MB of PNG.
  std::string big = MakePng(700, 450, Noise);
  ASSERT_GT(Base64Length(big.size()), kPictureLimit);
  r = Looked(Look{"picture", "", false, big, "image/png"});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["image"]["mime"], "image/jpeg");
  auto data = base::Base64StdDecode(r.data["image"]["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_LE(r.data["image"]["data"].get<std::string>().size(), kPictureLimit);
  EXPECT_TRUE(DecodePicture(*data, "image/jpeg"));

  for (const auto& [bytes, mime] : {std::pair<std::string, std::string>{"", "image/png"},
                                    {clear, "image/webp"},
                                    {PngHeaderOnly(20000, 20000), "image/png"},
                                    {"junk", "image/jpeg"}}) {
    r = Looked(Look{"picture", "", false, bytes, mime, "App", "Title"});
    ASSERT_EQ(r.status, "ok") << r.reason;
    EXPECT_EQ(r.data, (nlohmann::json{{"looked", false}, {"reason", "picture_unusable"}})) << mime;
  }
}

TEST_F(LookTest, RefusalsAndFailuresOfTheScreen) {
  struct Case {
    base::Error err;
    const char* reason;  // null: the call fails
  } cases[] = {
      {kErrPickerClosed, "picker_closed"},
      {kErrLookNotAllowed.Wrap("portal"), "not_allowed"},
      {kErrNoWayToLook.Wrap("capture").Wrap("screen"), "unavailable"},
      {base::Error("seehands: the picker was closed"), nullptr},  // same words, not the same error
      {base::Error("screen: the capture program died"), nullptr},
  };
  for (const auto& c : cases) {
    hands::Result r = Looked(base::Fail(c.err));
    if (c.reason) {
      EXPECT_EQ(r.status, "ok") << c.err;
      EXPECT_EQ(r.data, (nlohmann::json{{"looked", false}, {"reason", c.reason}})) << c.err;
    } else {
      EXPECT_EQ(r.status, "failed") << c.err;
      EXPECT_EQ(r.reason, "hand_failed") << c.err;
    }
  }
  hands::Result r = Looked(Look{"video"});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "hand_failed");
}

TEST_F(LookTest, ClipboardTexts) {
  struct Case {
    const char* name;
    Clip clip;
    nlohmann::json want;
  } cases[] = {
      {"plain", {"copied words"}, {{"read", true}, {"text", "copied words"}, {"truncated", false}}},
      {"kept untrimmed with controls",
       {"  a\tb\x01\n"},
       {{"read", true}, {"text", "  a\tb\x01\n"}, {"truncated", false}}},
      {"source cut", {"part", true}, {{"read", true}, {"text", "part"}, {"truncated", true}}},
      {"empty", {""}, {{"read", false}, {"empty", true}}},
      {"white space only", {" \t\n\u3000 "}, {{"read", false}, {"empty", true}}},
  };
  for (const auto& c : cases) {
    hands::Result r = ReadClip(c.clip);
    ASSERT_EQ(r.status, "ok") << c.name << ": " << r.reason;
    EXPECT_EQ(r.data, c.want) << c.name;
  }

  std::string long_text = std::string(300000 - 1, 'z');
  long_text.replace(kLookTextLimit - 1, 2, "é");
  hands::Result r = ReadClip(Clip{long_text});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["truncated"], true);
  std::string got = r.data["text"];
  EXPECT_EQ(got.size(), kLookTextLimit - 1) << "the cut never splits a character";
  EXPECT_TRUE(base::IsValidUtf8(got));

  r = ReadClip(Clip{"\xc3\x28 bytes"});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_TRUE(base::IsValidUtf8(r.data["text"].get<std::string>()));
}

TEST_F(LookTest, RefusalsAndFailuresOfTheClipboard) {
  struct Case {
    base::Error err;
    nlohmann::json want;  // null: the call fails
  } cases[] = {
      {oshands::kErrClipboardConcealed, {{"read", false}, {"skipped", "concealed"}}},
      {oshands::kErrClipboardEmpty.Wrap("wl-paste"), {{"read", false}, {"empty", true}}},
      {oshands::kErrUnsupported, {{"read", false}, {"reason", "unavailable"}}},
      {oshands::kErrClipboardDenied.Wrap("x"), {{"read", false}, {"reason", "unavailable"}}},
      {oshands::kErrDeclined, {{"read", false}, {"reason", "unavailable"}}},
      {oshands::kErrTimeout, nullptr},
      {base::Error("clipboard: reader exited 2"), nullptr},
  };
  for (const auto& c : cases) {
    hands::Result r = ReadClip(base::Fail(c.err));
    if (!c.want.is_null()) {
      EXPECT_EQ(r.status, "ok") << c.err;
      EXPECT_EQ(r.data, c.want) << c.err;
    } else {
      EXPECT_EQ(r.status, "failed") << c.err;
      EXPECT_EQ(r.reason, "hand_failed") << c.err;
    }
  }
}

}  // namespace
}  // namespace quiv::seehands
