// Paint, the sealers and the link sink. The frame opener here is written apart from BoxSealer (its own
// HKDF over HMAC-SHA256), as the phone's would be.
#include <sodium.h>
#include <turbojpeg.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/watch/watch.h"
#include "testing/phone/phone.h"

namespace quiv::watch {
namespace {

// Encodes at 4:4:4 and, by default, quality 95, so a test picture stays close to the pixels given.
// TurboJPEG allocates the output because `out` starts null, so the bytes are copied into the
// string before tjFree releases them. The check is an EXPECT since a fatal ASSERT cannot be used
// in a function that returns a value.
std::string EncodeRGB(const std::vector<unsigned char>& px, int w, int h, int quality = 95) {
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(t, px.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0), 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// Every channel starts at 255, so a dark pixel after Paint can only come from a mask.
std::string White(int w, int h) {
  return EncodeRGB(std::vector<unsigned char>(size_t(w) * h * 3, 255), w, h);
}

// A decoded picture as packed RGB rows without padding. At does no bounds check: x must be below w
// and y below h. For w = 200, At(181, 50) reads index (50 * 200 + 181) * 3 = 30543. One channel is
// enough because the masks and the white ground are grey.
struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  int At(int x, int y) const { return px[(size_t(y) * w + x) * 3]; }  // the red channel
};

Decoded Decode(const std::string& jpeg) {
  Decoded d;
  tjhandle t = tjInitDecompress();
  int ss = 0, cs = 0;
  // The header has to be read first: it fills d.w and d.h, which size the buffer that
  // tjDecompress2 writes into.
  EXPECT_EQ(tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &d.w,
                                &d.h, &ss, &cs),
            0);
  d.px.resize(size_t(d.w) * d.h * 3);
  EXPECT_EQ(tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), d.px.data(),
                          d.w, d.w * 3, d.h, TJPF_RGB, 0),
            0);
  tjDestroy(t);
  return d;
}

// The id and kind are fixed, so cases that use this differ only in their rectangle.
Mask M(double x, double y, double w, double h) { return Mask{"m0", "password", x, y, w, h, ""}; }

TEST(Paint, MasksAreBlackWithOneExtraPixel) {
  // 200 x 100 white; the masks' rectangles come back black, the rest white (JPEG blurs an edge by a
  // pixel or two, so the checks stay two pixels inside and outside of each edge).
  std::string jpeg = White(200, 100);
  struct Case {
    const char* name;
    Mask m;
    // The first case ends at (-0.2 + 0.5) * 200 = 60, and the extra pixel makes it 61. Zero
    // selects the separate checks for the mask at the right edge.
    int black_to;  // columns [0, black_to) of row 50 are black, the rest white
  } cases[] = {
      {"left edge, x = -0.2, w = 0.5: to 30 % plus one", M(-0.2, 0, 0.5, 1), 61},
      {"x beyond the frame is cut", M(0.9, 0.4, 0.5, 0.2), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Paint(jpeg, {c.m}, 90);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->w, 200);
    EXPECT_EQ(p->h, 100);
    Decoded d = Decode(p->jpeg);
    // For black_to = 61 the columns read are 0 and 58, inside the mask, and 63, outside it. The
    // limits 16 and 235 stand in for exact black and white because JPEG is lossy.
    if (c.black_to > 0) {
      EXPECT_LT(d.At(0, 50), 16);
      EXPECT_LT(d.At(c.black_to - 3, 50), 16);
      EXPECT_GT(d.At(c.black_to + 2, 50), 235);
    } else if (c.black_to == 0) {
      // This mask covers rows 40 to 60 before its extra pixel, so row 10 must stay white even
      // where the columns are close. Its right end, 1.4 * 200 = 280, lies past the picture and is
      // cut at 200, so column 195 is still black.
      EXPECT_GT(d.At(170, 10), 235);
      EXPECT_LT(d.At(195, 50), 16);
      EXPECT_LT(d.At(181, 50), 16);  // from 0.9 * 200 - 1
      EXPECT_GT(d.At(176, 50), 235);
    }
  }
}

TEST(Paint, AMaskWithoutAPlaceBlacksOutTheWholeFrame) {
  std::string jpeg = White(64, 48);
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Mask m;
  } cases[] = {
      {"NaN x (taken as 0, it would leave the field readable)", M(std::nan(""), 0.2, 0.1, 0.5)},
      {"NaN width", M(0.1, 0.1, std::nan(""), 0.2)},
      {"infinite y", M(0.1, inf, 0.2, 0.2)},
      {"zero width", M(0.1, 0.1, 0, 0.2)},
      {"negative height", M(0.1, 0.1, 0.2, -0.3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid small mask goes first, so the bad one must black out the whole picture even when
    // another mask has a usable place.
    auto p = Paint(jpeg, {M(0.5, 0.5, 0.1, 0.1), c.m}, 60);
    ASSERT_TRUE(p);
    Decoded d = Decode(p->jpeg);
    // The brightest value over all pixels and channels decides: a single readable spot fails the
    // case.
    int worst = 0;
    for (unsigned char v : d.px) worst = std::max<int>(worst, v);
    EXPECT_LT(worst, 16);
  }
}

TEST(Paint, QualityOutsideOneToHundredIsSixty) {
  std::vector<unsigned char> px(320 * 240 * 3);
  // A varied pattern is needed because the test compares file sizes: a flat picture would compress
  // to much the same size at any quality.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7919) % 251);
  std::string jpeg = EncodeRGB(px, 320, 240);
  auto q60 = Paint(jpeg, {}, 60), q0 = Paint(jpeg, {}, 0), q101 = Paint(jpeg, {}, 101),
       q15 = Paint(jpeg, {}, 15);
  ASSERT_TRUE(q60 && q0 && q101 && q15);
  // Encoding the same pixels with the same settings gives the same bytes, so equality shows which
  // quality was used. 0 and 101 are the nearest values outside the range.
  EXPECT_EQ(q0->jpeg, q60->jpeg);
  EXPECT_EQ(q101->jpeg, q60->jpeg);
  // Shows that a quality inside the range has an effect; without this, a Paint that ignored the
  // argument would pass the two checks above.
  EXPECT_LT(q15->jpeg.size(), q60->jpeg.size());
}

// A JPEG whose frame header declares another size.
std::string Declared(std::string jpeg, int w, int h) {
  // Looks for a start-of-frame marker, 0xFF followed by 0xC0, 0xC1 or 0xC2. After the marker come
  // two length bytes and one precision byte, so the height sits at i + 5 and the width at i + 7,
  // high byte first: 20000 is written as 0x4E, 0x20. The bound i + 9 keeps these writes inside the
  // string.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    auto b = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (b == 0xC0 || b == 0xC1 || b == 0xC2)) {
      jpeg[i + 5] = char(h >> 8), jpeg[i + 6] = char(h & 0xFF);
      jpeg[i + 7] = char(w >> 8), jpeg[i + 8] = char(w & 0xFF);
      return jpeg;
    }
  }
  // Marks the test as failed but still returns the input, since the function must return a string.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// Resident memory of this process as Linux reports it, in KiB; std::stol skips the blanks before
// the number and stops at the unit. Returns -1 when there is no such line.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Paint, RefusesWhatIsNotAPictureWithoutAllocatingByTheHeader) {
  std::string jpeg = White(16, 16);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a JPEG", "GIF89a and then some bytes that are no picture at all"},
      {"20000 x 20000 declared", Declared(jpeg, 20000, 20000)},
      {"zero width declared", Declared(jpeg, 0, 16)},
      {"truncated header", jpeg.substr(0, 20)},
  };
  // Taken after the inputs are built, so their own memory does not count towards the growth
  // checked after the loop.
  long before = RssKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Paint(c.bytes, {}, 60);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(kErrNotJPEG));
    // The exact text shows that the sentinel comes back without added context, whichever way the
    // bytes are bad.
    EXPECT_EQ(p.error().Text(), "watch: frame is not a JPEG");
  }
  // 20000 x 20000 is 400,000,000 pixels, far over kMaxFramePixels; filling an RGB buffer of that
  // size would take 1,200,000,000 bytes, against the 8 MiB allowed here.
  EXPECT_LT(RssKiB() - before, 8 * 1024);
}

// ---- sealing ----

std::string DeviceKey(unsigned char sk[32]) {
  // The secret half goes into the caller's `sk` for Open to use later; the returned device id is
  // the public half, 32 bytes as 43 characters of unpadded base64url.
  unsigned char pk[32];
  randombytes_buf(sk, 32);
  crypto_scalarmult_base(pk, sk);
  return base::Base64RawUrlEncode(std::string(reinterpret_cast<char*>(pk), 32));
}

// The phone's side: RFC 5869 with HMAC-SHA256, one block.
std::string HkdfOneBlock(const std::string& ikm, const std::string& salt, std::string_view info) {
  // Extract step: the salt is the HMAC key and the input key material is the message. Swapping
  // them would give another key.
  std::string prk = base::HmacSha256(salt, ikm);
  std::string t(info);
  // Expand step: the counter byte of the first block follows the info, with no previous block
  // before it. One block is 32 bytes, exactly the XChaCha20-Poly1305 key size, so no second block
  // is needed.
  t.push_back('\x01');
  return base::HmacSha256(prk, t);
}

std::optional<std::string> Open(const unsigned char sk[32], const std::string& device,
                                const std::string& task, int64_t seq, const std::string& sealed) {
  // 72 bytes is a sealed empty frame: ephemeral public key, nonce and tag. The check also keeps
  // `ct.size() - 16` below from wrapping around.
  if (sealed.size() < 32 + 24 + 16) return std::nullopt;
  std::string eph = sealed.substr(0, 32), nonce = sealed.substr(32, 24), ct = sealed.substr(56);
  unsigned char shared[32];
  if (crypto_scalarmult(shared, sk, reinterpret_cast<const unsigned char*>(eph.data())) != 0)
    return std::nullopt;
  // The salt is the ephemeral public key followed by the device's raw public key, so the derived
  // key depends on both. `device` must be valid base64url, as the decoded result is used
  // unchecked.
  std::string key = HkdfOneBlock(std::string(reinterpret_cast<char*>(shared), 32),
                                 eph + *base::Base64RawUrlDecode(device), "quivlets-watch-frame-1");
  // For task "call_7" and seq 3 this is "quivlets-watch-frame-1|call_7|3". Neither value travels
  // in the sealed bytes, so a wrong one shows up only as a failed tag. The label is spelled out
  // instead of taken from kFrameLabel, so changing that constant alone makes the opening fail.
  std::string ad = "quivlets-watch-frame-1|" + task + "|" + std::to_string(seq);
  std::string plain(ct.size() - 16, '\0');
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                 reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 reinterpret_cast<const unsigned char*>(nonce.data()),
                                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return plain;
}

TEST(BoxSealer, ThePhoneOpensItsFrameAndOnlyUnderItsTaskAndSeq) {
  // libsodium returns 1 when it was already initialised, so another test having run first is not
  // an error.
  ASSERT_GE(sodium_init(), 0);
  unsigned char sk[32];
  std::string device = DeviceKey(sk);
  BoxSealer s;
  std::string plain = "\xFF\xD8 a frame \xFF\xD9";
  auto a = s.Seal(device, "call_7", 3, plain);
  auto b = s.Seal(device, "call_7", 3, plain);
  ASSERT_TRUE(a && b);
  // The plaintext is 13 bytes, so the sealed frame is 32 + 24 + 13 + 16 = 85.
  EXPECT_EQ(a->size(), 32 + 24 + plain.size() + 16);
  EXPECT_NE(*a, *b);  // a fresh key and nonce each time
  // The first 56 bytes are the ephemeral public key and the nonce.
  EXPECT_NE(a->substr(0, 56), b->substr(0, 56));
  EXPECT_EQ(Open(sk, device, "call_7", 3, *a), plain);
  EXPECT_EQ(Open(sk, device, "call_8", 3, *a), std::nullopt);
  EXPECT_EQ(Open(sk, device, "call_7", 4, *a), std::nullopt);
}

// The scripted phone, with its own X25519, HKDF and XChaCha20-Poly1305, opens a frame sealed to its
// static key, and refuses the same frame shown under another task or seq.
TEST(BoxSealer, TheScriptedPhoneOpensItsFrameOnlyUnderItsTaskAndSeq) {
  phonekit::ScriptedPhone phone;
  nlohmann::json keys = phone.Call({{"cmd", "keys"}});
  ASSERT_EQ(keys["ok"], true) << keys.dump();
  const std::string device = keys["device"];
  const std::string plain = "\xFF\xD8 a frame for the phone \xFF\xD9";
  auto sealed = BoxSealer().Seal(device, "call_7", 3, plain);
  ASSERT_TRUE(sealed) << sealed.error();
  // Sealed bytes are arbitrary binary and cannot go into a JSON string as they are, so they are
  // sent as base64url; the opened plaintext comes back in hex.
  const std::string data = base::Base64RawUrlEncode(*sealed);
  struct Case {
    const char* task;
    int seq;
    bool opens;
  } cases[] = {{"call_7", 3, true}, {"call_8", 3, false}, {"call_7", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " " + std::to_string(c.seq));
    nlohmann::json r = phone.Call({{"cmd", "box_open"}, {"data", data}, {"task_id", c.task}, {"seq", c.seq}});
    ASSERT_EQ(r["ok"], c.opens) << r.dump();
    if (c.opens) EXPECT_EQ(phonekit::Unhex(r["plain"].get<std::string>()), plain);
  }
}

TEST(BoxSealer, RefusesWhatIsNotADeviceKey) {
  BoxSealer s;
  std::string zeros(32, '\0');
  struct Case {
    const char* name;
    // Each entry breaks one rule. Bytes of 0xfb encode to "+/v7" in the standard alphabet, where
    // base64url has "-_v7", so that case differs from a valid id only in its characters; the 31
    // and 33 byte ones decode well and fail on length.
    std::string device;
  } cases[] = {
      {"padded", base::Base64UrlEncode(std::string(32, 'k'))},
      {"standard alphabet", base::Base64RawStdEncode(std::string(32, '\xfb'))},
      {"31 bytes", base::Base64RawUrlEncode(std::string(31, 'k'))},
      {"33 bytes", base::Base64RawUrlEncode(std::string(33, 'k'))},
      {"empty", ""},
      {"the all-zero point (shared value zero)", base::Base64RawUrlEncode(zeros)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Seal(c.device, "t", 1, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNotDeviceKey));
  }
}

TEST(ChannelSealer, PassesTheFrameUnchanged) {
  ChannelSealer s;
  EXPECT_EQ(*s.Seal("any", "t", 1, "abc"), "abc");
  EXPECT_EQ(*s.Seal("any", "t", 1, ""), "");
}

// ---- delivery ----

struct RecChannel : Channel {
  bool ready = true;
  // How many messages are recorded before Send starts to fail; -1 never matches. A failed message
  // is not recorded.
  int fail_at = -1;
  std::vector<std::string> sent;
  bool Ready() override { return ready; }
  base::Status Send(std::string_view p) override {
    if (int(sent.size()) == fail_at) return base::Fail("channel: closed");
    sent.emplace_back(p);
    return {};
  }
};

// The sealed bytes whose standard base64 has exactly n characters (n a multiple of 4).
std::string SealedOfChars(size_t n) { return std::string(n / 4 * 3, 'z'); }

TEST(LinkSink, SplitsAFrameIntoAtMostFourParts) {
  struct Case {
    const char* name;
    size_t chars;  // base64 characters of the sealed frame
    size_t parts;  // 0: refused as too big
  } cases[] = {
      {"exactly one part", 40960, 1},
      {"one more character", 40964, 2},  // base64 comes in fours: 40,961 characters cannot be written
      {"exactly four parts", 163840, 4},
      {"five parts", 163844, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<RecChannel>();
    LinkSink sink;
    sink.channels = [ch](const std::string&) { return ch; };
    Frame f;
    // The quote in the id would break the message's JSON if it were not escaped.
    f.task_id = "call_\"1";
    f.seq = 9;
    f.w = 1280;
    f.h = 800;
    f.sealed = base::Base64RawUrlEncode(SealedOfChars(c.chars));
    auto st = sink.Frame("dev", f);
    if (c.parts == 0) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrFrameTooBig));
      // The size must be judged before the first send, or the phone would get parts of a frame
      // that can never be completed.
      EXPECT_TRUE(ch->sent.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(ch->sent.size(), c.parts);
    std::string joined;
    for (size_t i = 0; i < ch->sent.size(); ++i) {
      auto j = nlohmann::json::parse(ch->sent[i]);
      EXPECT_EQ(j["t"], "watch.frame");
      EXPECT_EQ(j["task_id"], "call_\"1");
      EXPECT_EQ(j["seq"], 9);
      EXPECT_LE(j["data"].get<std::string>().size(), kFramePartChars);
      // A frame that fits one message carries neither "part" nor "parts"; in a split frame "part"
      // counts from zero.
      EXPECT_EQ(j.contains("part"), c.parts > 1);
      if (c.parts > 1) {
        EXPECT_EQ(j["part"], i);
        EXPECT_EQ(j["parts"], c.parts);
      }
      joined += j["data"].get<std::string>();
    }
    EXPECT_EQ(joined.size(), c.chars);
    // The parts are slices of one base64 string, so they are joined in order before decoding.
    EXPECT_EQ(*base::Base64StdDecode(joined), SealedOfChars(c.chars));
  }
  // The keys in their order, compact.
  auto parts = FrameParts("t1", 2, 3, 4, "ab");
  ASSERT_TRUE(parts);
  // Two bytes encode with padding, "YWI=", which shows the standard padded form on the wire
  // although Frame takes unpadded base64url.
  EXPECT_EQ((*parts)[0], R"({"data":"YWI=","h":4,"seq":2,"t":"watch.frame","task_id":"t1","w":3})");
  auto split = FrameParts("t1", 2, 3, 4, SealedOfChars(40964));
  EXPECT_THAT((*split)[1], testing::StartsWith(R"({"data":")"));
  EXPECT_THAT(
      (*split)[1],
      testing::EndsWith(R"(","h":4,"part":1,"parts":2,"seq":2,"t":"watch.frame","task_id":"t1","w":3})"));
}

TEST(LinkSink, RefusesWithoutAReadyChannelOrAnOpenReadingWindow) {
  auto ch = std::make_shared<RecChannel>();
  Frame f;
  f.task_id = "t";
  f.seq = 1;
  f.w = f.h = 1;
  f.sealed = base::Base64RawUrlEncode("abc");
  struct Case {
    const char* name;
    std::function<void(LinkSink&)> set;
    const base::Error* want;
    // What Has must answer in the same state. A closed reading window refuses the frame but leaves
    // the phone present, so the stream has no reason to drop its viewer.
    bool has;
  } cases[] = {
      {"no channels at all", [](LinkSink& s) { s.channels = nullptr; }, &kErrNoReadyChannel, false},
      {"relay down", [](LinkSink& s) { s.up_fn = [] { return false; }; }, &kErrNoReadyChannel, false},
      {"no channel for the phone",
       [](LinkSink& s) { s.channels = [](const std::string&) { return std::shared_ptr<Channel>(); }; },
       &kErrNoReadyChannel, false},
      {"channel not ready", [&](LinkSink&) { ch->ready = false; }, &kErrNoReadyChannel, false},
      {"reading window closed", [](LinkSink& s) { s.allow = [](const std::string&) { return false; }; },
       &kErrReadWindowClosed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel is shared by all cases and one of them makes it not ready, so it is reset each
    // time.
    ch->ready = true;
    ch->sent.clear();
    LinkSink sink;
    sink.channels = [ch](const std::string&) { return ch; };
    // Applied over a working sink, so the refusal comes from the one thing the case changes.
    c.set(sink);
    auto st = sink.Frame("dev", f);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error();
    EXPECT_TRUE(ch->sent.empty());
    EXPECT_EQ(sink.Has("dev"), c.has);
  }
  // A send that fails stops the parts that follow it.
  ch->ready = true;
  ch->fail_at = 1;
  LinkSink sink;
  sink.channels = [ch](const std::string&) { return ch; };
  // 100000 characters need three parts. The first is recorded and the second fails, so Frame
  // reports the failure with one message sent.
  f.sealed = base::Base64RawUrlEncode(SealedOfChars(100000));
  EXPECT_FALSE(sink.Frame("dev", f));
  EXPECT_EQ(ch->sent.size(), 1u);
  f.sealed = "not base64url!";
  // Sending works again, so the failure below comes from decoding `sealed` and not from the
  // channel.
  ch->fail_at = -1;
  EXPECT_FALSE(sink.Frame("dev", f));
}

}  // namespace
}  // namespace quiv::watch
