#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/avatars/detail_picture.h"
#include "internal/avatars/peak_memory.h"
#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"
#include "internal/base/context.h"

namespace quiv::avatars {
namespace {

using Bytes = std::string;

Bytes Fixture(const std::string& name) {
  std::ifstream f(std::string(QUIV_SOURCE_DIR) + "/testing/pictures/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::span<const uint8_t> Span(const Bytes& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

tl::expected<Photo, std::string> Process(const Bytes& b, int side = 512, size_t cap = 262144) {
  return ProcessTo(Span(b), side, cap);
}

Decoded DecodeOutput(const Photo& p) {
  auto d = p.mime == "image/png" ? DecodePng(Span(p.data)) : DecodeJpeg(Span(p.data));
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? std::move(*d) : Decoded{};
}

struct Rgb {
  int r, g, b;
};
Rgb At(const Decoded& d, int x, int y) {
  const uint8_t* p = d.canvas.px.data() + (size_t(y) * d.canvas.width + x) * 4;
  return {p[0], p[1], p[2]};
}
// JPEG is lossy: a colour is "red" when red is high and the others are low, and so on.
char Name(Rgb c) {
  const bool r = c.r > 160, g = c.g > 160, b = c.b > 160;
  if (r && g && !b) return 'Y';
  if (r && !g && !b) return 'R';
  if (!r && g && !b) return 'G';
  if (!r && !g && b) return 'B';
  return '?';
}

void Be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
}

Bytes PngChunk(const std::string& type, const Bytes& body) {
  Bytes c;
  Be32(c, uint32_t(body.size()));
  c += type + body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  Be32(c, uint32_t(crc));
  return c;
}

// A zlib stream of n zero bytes, made in pieces so the test never holds n bytes.
Bytes DeflatedZeros(size_t n) {
  z_stream z{};
  deflateInit(&z, 9);
  const std::string zeros(1 << 20, '\0');
  Bytes out;
  std::string buf(1 << 16, '\0');
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(zeros.size(), n - done);
    done += k;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(k);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);
  return out;
}

// The GIF's first frame: from its image descriptor (or the extension before it) to the trailer.
std::pair<size_t, size_t> GifFrame(const Bytes& g) {
  size_t i = 13;
  if (uint8_t(g[10]) & 0x80) i += 3u << ((uint8_t(g[10]) & 7) + 1);
  const size_t start = i;
  while (i < g.size() && g[i] != ';') {
    if (g[i] == '!') {
      i += 2;
    } else {
      const uint8_t flags = uint8_t(g[i + 9]);
      i += 10;
      if (flags & 0x80) i += 3u << ((flags & 7) + 1);
      i += 1;  // LZW minimum code size
    }
    while (uint8_t(g[i]) != 0) i += 1 + uint8_t(g[i]);
    ++i;
  }
  return {start, i};
}

using testing::PeakKiB;
using testing::ResetPeak;

TEST(ProcessTo, PixelBoundAndSides) {
  EXPECT_TRUE(WithinPixelBound(4000, 4000));
  EXPECT_FALSE(WithinPixelBound(4001, 4000));
  EXPECT_FALSE(WithinPixelBound(0, 5));
  EXPECT_FALSE(WithinPixelBound(1ull << 40, 1ull << 40));

  auto big = Process(Fixture("big_4000x4000.png"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 512);
  EXPECT_EQ(big->height, 512);
  EXPECT_EQ(Process(Fixture("big_4001x4000.png")).error(), kTooManyPixels);

  struct Case {
    const char* file;
    int w, h;
  } cases[] = {{"tall_10x2000.png", 2, 512}, {"tall_1x2000.png", 1, 512}, {"still.gif", 32, 32}};
  for (const auto& c : cases) {
    auto p = Process(Fixture(c.file));
    ASSERT_TRUE(p) << c.file << ": " << p.error();
    EXPECT_EQ(p->width, c.w) << c.file;
    EXPECT_EQ(p->height, c.h) << c.file;
  }
}

TEST(ProcessTo, OrientationTurnsThePicture) {
  // The source has red, green / blue, yellow quadrants; each row names what lands top left and top
  // right of the output.
  struct Case {
    const char* file;
    int w, h;
    char top_left, top_right;
  } cases[] = {
      {"orient1.jpg", 512, 341, 'R', 'G'},
      {"orient2.jpg", 512, 341, 'G', 'R'},
      {"orient3.jpg", 512, 341, 'Y', 'B'},
      {"orient4.jpg", 512, 341, 'B', 'Y'},
      {"orient5.jpg", 341, 512, 'R', 'B'},
      {"orient6.jpg", 341, 512, 'B', 'R'},
      {"orient7.jpg", 341, 512, 'Y', 'G'},
      {"orient8.jpg", 341, 512, 'G', 'Y'},
      {"orient_le6.jpg", 341, 512, 'B', 'R'},
      // An Orientation of type LONG, or of value 9, says nothing.
      {"orient_long.jpg", 512, 341, 'R', 'G'},
      {"orient_nine.jpg", 512, 341, 'R', 'G'},
  };
  for (const auto& c : cases) {
    auto p = Process(Fixture(c.file));
    ASSERT_TRUE(p) << c.file << ": " << p.error();
    EXPECT_EQ(p->mime, "image/jpeg") << c.file;
    EXPECT_EQ(p->width, c.w) << c.file;
    EXPECT_EQ(p->height, c.h) << c.file;
    const Decoded d = DecodeOutput(*p);
    ASSERT_EQ(d.canvas.width, c.w);
    EXPECT_EQ(Name(At(d, 4, 4)), c.top_left) << c.file;
    EXPECT_EQ(Name(At(d, c.w - 5, 4)), c.top_right) << c.file;
  }
}

TEST(ProcessTo, OrientationReaders) {
  EXPECT_EQ(ExifOrientation(Span(Fixture("orient6.jpg"))), 6);
  EXPECT_EQ(ExifOrientation(Span(Fixture("orient_long.jpg"))), 1);
  EXPECT_EQ(ExifOrientation(Span(Fixture("orient_nine.jpg"))), 1);
  EXPECT_EQ(ExifOrientation(Span(Fixture("still.webp"))), 1);
  // A segment length running past the end, a length under 2, and a scan before any APP1.
  EXPECT_EQ(ExifOrientation(Span(Bytes("\xff\xd8\xff\xe1\xff\xff"
                                       "Exif",
                                       10))),
            1);
  EXPECT_EQ(ExifOrientation(Span(Bytes("\xff\xd8\xff\xe1\x00\x01\x00\x00", 8))), 1);
  Bytes six = Fixture("orient6.jpg");
  const size_t app1 = six.find("\xff\xe1");
  EXPECT_EQ(ExifOrientation(Span(Bytes("\xff\xd8\xff\xda\x00\x02", 6) + six.substr(app1))), 1);
  // Fill bytes and restart markers are stepped over.
  EXPECT_EQ(ExifOrientation(Span(Bytes("\xff\xd8\xff\xff\xff\xd0", 6) + six.substr(app1))), 6);

  const Bytes tiff_head("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
  auto entry = [](uint16_t tag, uint16_t type, uint16_t v) {
    return Bytes{
        char(tag >> 8), char(tag), char(type >> 8), char(type), 0, 0, 0, 1, char(v >> 8), char(v), 0, 0};
  };
  EXPECT_EQ(TiffOrientation(Span(tiff_head + Bytes("\0\x01", 2) + entry(274, 3, 3))), 3);
  EXPECT_EQ(TiffOrientation(Span(tiff_head + Bytes("\0\x02", 2) + entry(1, 3, 3) + entry(274, 3, 8))), 8);
  // The first Orientation ends the search even when it says nothing usable.
  EXPECT_EQ(TiffOrientation(Span(tiff_head + Bytes("\0\x02", 2) + entry(274, 3, 0) + entry(274, 3, 8))), 0);
  // An entry count promising more than is there.
  EXPECT_EQ(TiffOrientation(Span(tiff_head + Bytes("\0\x09", 2) + entry(1, 3, 3))), 0);
  // A directory offset under 8, a wrong magic, and a payload too short.
  EXPECT_EQ(TiffOrientation(Span(Bytes("Exif\0\0MM\0\x2a\0\0\0\x04\0\x01", 16) + entry(274, 3, 3))), 0);
  EXPECT_EQ(TiffOrientation(Span(Bytes("Exif\0\0MM\0\x2b\0\0\0\x08\0\x01", 16) + entry(274, 3, 3))), 0);
  EXPECT_EQ(TiffOrientation(Span(Bytes("Exif\0\0MM\0\x2a\0\0", 12))), 0);
}

TEST(ProcessTo, AlphaChoosesTheFormat) {
  auto semi = Process(Fixture("one_semi.png"));
  ASSERT_TRUE(semi) << semi.error();
  EXPECT_EQ(semi->mime, "image/png");
  const Decoded d = DecodeOutput(*semi);
  EXPECT_EQ(d.canvas.px.data()[(7 * 64 + 5) * 4 + 3], 128);
  EXPECT_EQ(semi->data.find("zTXt"), std::string::npos);
  EXPECT_EQ(semi->data.find("kept out"), std::string::npos);

  struct Case {
    const char* file;
    const char* mime;
  } cases[] = {{"opaque_rgba.png", "image/jpeg"}, {"still.gif", "image/jpeg"},
               {"still.webp", "image/jpeg"},      {"lossless_alpha.webp", "image/png"},
               {"extended.webp", "image/jpeg"},   {"meta.jpg", "image/jpeg"}};
  for (const auto& c : cases) {
    auto p = Process(Fixture(c.file));
    ASSERT_TRUE(p) << c.file << ": " << p.error();
    EXPECT_EQ(p->mime, c.mime) << c.file;
    // Nothing of the source's metadata comes through.
    for (const char* mark : {"Exif", "ICC_PROFILE", "hello", "tEXt", "iCCP", "eXIf"})
      EXPECT_EQ(p->data.find(mark), std::string::npos) << c.file << " " << mark;
  }
}

TEST(ProcessTo, RefusesWhatIsNotAPicture) {
  const Bytes png = Fixture("opaque_rgba.png");
  const Bytes jpeg = Fixture("orient1.jpg");
  const Bytes heic(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  const Bytes cases[] = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>",
      "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n",
      heic,
      "not really a png, whatever its name says",
      "",
      png.substr(0, 8),                     // a signature and no header
      png.substr(0, 40),                    // a header and no pixels
      jpeg.substr(0, jpeg.size() / 2),      // cut in the middle of its data
      Bytes("RIFF\x10\0\0\0WEBPVP8 ", 16),  // a WebP with no frame
      Fixture("animated.webp"),
  };
  for (const auto& c : cases) EXPECT_EQ(Process(c).error(), kNotAPicture) << c.substr(0, 20);
}

TEST(ProcessTo, WebpFrames) {
  const Bytes ext = Fixture("extended.webp");
  EXPECT_TRUE(WebpFrameGuard(Span(ext), 64, 64));
  EXPECT_EQ(WebpFrameGuard(Span(ext), 65, 64).error(), kTooManyPixels);
  EXPECT_EQ(Process(Fixture("extended_mismatch.webp")).error(), kTooManyPixels);
  EXPECT_EQ(WebpFrameGuard(Span(Fixture("animated.webp")), 32, 32).error(), kNotAPicture);
  EXPECT_TRUE(WebpFrameGuard(Span(Fixture("lossless_alpha.webp")), 64, 64));
  // A chunk whose length runs past the file.
  Bytes cut = ext;
  cut[16] = '\xff';
  cut[17] = '\xff';
  EXPECT_EQ(WebpFrameGuard(Span(cut), 64, 64).error(), kNotAPicture);
  // A canvas of 16,384 squared around a tiny frame is refused at the header.
  Bytes huge = ext;
  huge.replace(24, 6, Bytes("\xff\x3f\0\xff\x3f\0", 6));
  EXPECT_EQ(Process(huge).error(), kTooManyPixels);
}

TEST(ProcessTo, HalvesUntilItFits) {
  const Bytes src = Fixture("orient1.jpg");
  auto full = Process(src);
  ASSERT_TRUE(full);
  auto half = Process(src, 512, full->data.size() - 1);
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->width, 256);
  EXPECT_EQ(half->height, 170);
  EXPECT_LE(half->data.size(), full->data.size() - 1);
  // Not even 16 pixels fit.
  EXPECT_EQ(Process(src, 512, 100).error(), kTooManyPixels);
}

// Hostile files: each is answered quickly and without the memory its header or its compression
// promises.
TEST(ProcessTo, BombsCostLittle) {
  const Bytes png = Fixture("opaque_rgba.png");
  const Bytes gif = Fixture("still.gif");
  const Bytes jpeg = Fixture("progressive.jpg");

  // A progressive JPEG repeating a full AC scan thousands of times: each repeat is legal and costs
  // a pass over the picture.
  Bytes scans = jpeg.substr(0, jpeg.size() - 2);
  {
    size_t sos = 0;
    for (size_t i = 2; i + 4 < jpeg.size();) {
      const uint8_t m = uint8_t(jpeg[i + 1]);
      const size_t len = (size_t(uint8_t(jpeg[i + 2])) << 8) | uint8_t(jpeg[i + 3]);
      if (m == 0xda && jpeg[i + 4] == 1 && jpeg[i + 7] == 1 && uint8_t(jpeg[i + 8]) == 63 &&
          (uint8_t(jpeg[i + 9]) >> 4) == 0) {
        sos = i;
        break;
      }
      i += 2 + len;
      if (m == 0xda) {  // the scan's coded data runs to the next marker
        while (i + 1 < jpeg.size() &&
               !(uint8_t(jpeg[i]) == 0xff && jpeg[i + 1] != 0 && (uint8_t(jpeg[i + 1]) & 0xf8) != 0xd0)) {
          ++i;
        }
      }
    }
    ASSERT_NE(sos, 0u);
    const size_t dht = jpeg.rfind("\xff\xc4", sos);
    size_t end = sos + 2 + ((size_t(uint8_t(jpeg[sos + 2])) << 8) | uint8_t(jpeg[sos + 3]));
    while (!(uint8_t(jpeg[end]) == 0xff && jpeg[end + 1] != 0 && (uint8_t(jpeg[end + 1]) & 0xf8) != 0xd0))
      ++end;
    Bytes scan = jpeg.substr(dht, end - dht);
    scan[sos - dht + 9] = 0;  // no successive approximation: a repeat is not a bogus progression
    for (int k = 0; k < 5000; ++k) scans += scan;
    scans += "\xff\xd9";
  }

  Bytes text_bomb = png.substr(0, 33) +
                    PngChunk("zTXt", Bytes("Comment\0\0", 9) + DeflatedZeros(size_t(256) << 20)) +
                    png.substr(33);
  Bytes iccp_bomb = png.substr(0, 33) +
                    PngChunk("iCCP", Bytes("icc\0\0", 5) + DeflatedZeros(size_t(64) << 20)) + png.substr(33);

  const auto [start, stop] = GifFrame(gif);
  Bytes frames = gif.substr(0, stop);
  for (int k = 0; k < 10000; ++k) frames += gif.substr(start, stop - start);
  frames += ";";
  Bytes outside = gif;
  const size_t desc = outside.find(',', start);
  outside[desc + 1] = 4;  // left edge 4 on a 32-wide screen for a 32-wide frame

  Bytes huge_jpeg("\xff\xd8\xff\xc0\x00\x11\x08\xff\xdc\xff\xdc\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
  huge_jpeg += jpeg.substr(2);

  struct Case {
    const char* name;
    const Bytes& bytes;
    bool taken;
    const char* error;
  } cases[] = {
      {"thousands of scans", scans, false, kNotAPicture},
      {"text inflating to 256 MiB", text_bomb, true, ""},
      {"profile inflating to 64 MiB", iccp_bomb, true, ""},
      {"10,000 frames", frames, true, ""},
      {"frame outside its screen", outside, false, kNotAPicture},
      {"65,500 squared", huge_jpeg, false, kTooManyPixels},
  };
  for (const auto& c : cases) {
    const long before = ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    auto p = Process(c.bytes);
    const auto took = std::chrono::steady_clock::now() - t0;
    const long grew = PeakKiB() - before;
    if (c.taken) {
      EXPECT_TRUE(p) << c.name << ": " << (p ? "" : p.error());
    } else {
      EXPECT_EQ(p ? "" : p.error(), c.error) << c.name;
    }
    // Generous for a loaded sanitizer build; the bombs promise gigabytes and minutes.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    if (before > 0) {
      EXPECT_LT(grew, 32 * 1024) << c.name << " grew by KiB";
    }
  }
}

// Processing ends with the fetch it serves: a cancelled or expired scope stops every format, in
// the decoders' own scan and row loops as well as between the steps, while a live one changes nothing.
TEST(ProcessTo, StopsWhenItsFetchEnds) {
  using Decoder = tl::expected<Decoded, std::string> (*)(std::span<const uint8_t>, const base::Context*, Fit);
  struct Case {
    const char* file;
    Decoder decode;
  } cases[] = {
      {"orient1.jpg", DecodeJpeg}, {"progressive.jpg", DecodeJpeg},  {"one_semi.png", DecodePng},
      {"still.gif", DecodeGif},    {"big_4000x4000.png", DecodePng}, {"still.webp", DecodeWebp},
  };
  const base::Context cancelled = base::Context::WithCancel(base::Context());
  cancelled.Cancel();
  const base::Context expired = base::Context::WithDeadline(
      base::Context(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  const base::Context live = base::Context::WithCancel(base::Context());
  for (const auto& c : cases) {
    const Bytes b = Fixture(c.file);
    for (const base::Context* ended : {&cancelled, &expired}) {
      EXPECT_EQ(c.decode(Span(b), ended, {}).error(), kPastDeadline) << c.file;
      EXPECT_EQ(ProcessTo(Span(b), 512, 262144, *ended).error(), kPastDeadline) << c.file;
    }
    // The 16 Mpx picture is here for the wait for a large-picture place; its live path is tested above.
    if (std::string_view(c.file) == "big_4000x4000.png") continue;
    EXPECT_TRUE(c.decode(Span(b), &live, {})) << c.file;
    auto p = ProcessTo(Span(b), 512, 262144, live);
    ASSERT_TRUE(p) << c.file << ": " << p.error();
    EXPECT_EQ(p->data, Process(b)->data) << c.file;
  }
}

// The pictures read reduced (by the DCT scale, the WebP scaler or the box reduction of streamed
// rows) against the same pictures read whole: the output has the same size, form and format and
// differs from the full read by no more than a resampling would (PSNR of at least 38 dB, colour
// weighted by alpha, as what a viewer sees).
double Psnr(const Canvas& a, const Canvas& b) {
  double err = 0;
  const size_t n = size_t(a.width) * a.height;
  const uint8_t *p = a.px.data(), *q = b.px.data();
  for (size_t i = 0; i < 4 * n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double x = k == 3 ? p[i + 3] : p[i + k] * p[i + 3] / 255.0;
      const double y = k == 3 ? q[i + 3] : q[i + k] * q[i + 3] / 255.0;
      err += (x - y) * (x - y);
    }
  }
  err /= 4.0 * double(n);
  return err == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / err);
}

// A PNG of the canvas's pixels compressed fast: the encoder's level 9 takes seconds over the
// benchmark's 4 Mpx picture, and the pixels are what the comparison is about.
Bytes FastPng(const Canvas& c) {
  Bytes raw;
  raw.reserve(size_t(c.height) * (1 + size_t(c.width) * 4));
  for (int y = 0; y < c.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(c.px.data()) + size_t(y) * c.width * 4, size_t(c.width) * 4);
  }
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 1);
  z.resize(n);
  Bytes ihdr;
  Be32(ihdr, uint32_t(c.width));
  Be32(ihdr, uint32_t(c.height));
  ihdr += Bytes("\x08\x06\0\0\0", 5);  // 8 bits, RGBA
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", z) + PngChunk("IEND", "");
}

TEST(ProcessTo, ReducedReadMatchesTheWholeRead) {
  static const Bytes bench_jpeg = testing::DetailedPicture(4000, 4000, false);
  static const Bytes bench_png = FastPng(testing::DetailedCanvas(2000, 2000));
  struct Case {
    std::string name;
    Bytes bytes;
    int side;
  };
  std::vector<Case> cases = {
      {"bench 16 Mpx JPEG", bench_jpeg, 512},
      {"bench 4 Mpx PNG", bench_png, 512},
      {"photo.jpg", Fixture("photo.jpg"), 512},
      {"photo.jpg", Fixture("photo.jpg"), 100},
      {"grey.jpg", Fixture("grey.jpg"), 100},
      {"progressive.jpg", Fixture("progressive.jpg"), 64},
      {"palette.png", Fixture("palette.png"), 100},
      {"one_semi.png", Fixture("one_semi.png"), 16},
      {"rows.gif", Fixture("rows.gif"), 64},
      {"photo.webp", Fixture("photo.webp"), 100},
      {"lossless_alpha.webp", Fixture("lossless_alpha.webp"), 16},
  };
  for (int o = 1; o <= 8; ++o) {
    const std::string f = "orient" + std::to_string(o) + ".jpg";
    cases.push_back({f, Fixture(f), 64});
  }
  const base::Context bg = base::Context::Background();
  for (const auto& c : cases) {
    const std::string at = c.name + " at " + std::to_string(c.side);
    // ProcessTo first: the two prepared reads below hold both large-picture places while they live.
    auto photo = ProcessTo(Span(c.bytes), c.side, 262144);
    ASSERT_TRUE(photo) << at << ": " << photo.error();
    auto reduced = Prepare(Span(c.bytes), c.side, bg, DecodeSize::kReduced);
    auto full = Prepare(Span(c.bytes), c.side, bg, DecodeSize::kFull);
    ASSERT_TRUE(reduced && full) << at;
    // Every case is one the reduced read applies to.
    EXPECT_LT(reduced->decoded.canvas.width, full->decoded.canvas.width) << at;
    EXPECT_EQ(reduced->decoded.source_width, full->decoded.canvas.width) << at;
    EXPECT_EQ(reduced->decoded.source_height, full->decoded.canvas.height) << at;
    EXPECT_EQ(reduced->opaque, full->opaque) << at;
    auto a = Render(*reduced, c.side);
    auto b = Render(*full, c.side);
    ASSERT_TRUE(a && b) << at;
    ASSERT_EQ(a->width, b->width) << at;
    ASSERT_EQ(a->height, b->height) << at;
    EXPECT_EQ(a->form, b->form) << at;
    EXPECT_GE(Psnr(*a, *b), 38.0) << at;
    EXPECT_EQ(photo->width, b->width) << at;
    EXPECT_EQ(photo->height, b->height) << at;
    EXPECT_EQ(photo->mime, full->opaque ? "image/jpeg" : "image/png") << at;
    EXPECT_LE(photo->data.size(), 262144u) << at;
  }
}

// Boxes of 2 by 2 over a 3 by 3 source: a full box, boxes cut by the right and bottom edges, colour
// weighted by alpha and alpha rounded down.
TEST(ProcessTo, BoxReducerAverages) {
  // Row-major RGBA, three pixels a row.
  const uint8_t src[3][12] = {
      {200, 0, 0, 255, 100, 0, 0, 255, /**/ 7, 7, 7, 255},
      {0, 200, 0, 0, 0, 0, 200, 255, /**/ 9, 9, 9, 254},
      {10, 20, 30, 255, 30, 40, 50, 255, /**/ 0, 0, 0, 0},
  };
  Pixels out;
  BoxReducer r;
  ASSERT_TRUE(r.Start(3, 3, 2, 2, &out));
  EXPECT_EQ(r.width(), 2u);
  EXPECT_EQ(r.height(), 2u);
  for (const auto& row : src) {
    memcpy(r.Row(), row, sizeof row);
    r.Push();
  }
  const std::vector<uint8_t> want = {
      // (200,0,0) (100,0,0) (0,0,200) weighted; the transparent green adds nothing; alpha 765 / 4.
      100, 0, 67, 191, 8, 8, 8, 254,
      // The bottom row alone: two pixels, then one transparent pixel.
      20, 30, 40, 255, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), want);
}

// The reduction's ways of summing (plain column sums for opaque rows, box sums for rows with alpha,
// 64-bit sums for boxes too large for 32 bits, very wide rows) against the definition worked out in
// whole numbers: colour times alpha over alpha rounded to nearest (a tie may go either way, the
// reducer rounds through a reciprocal), alpha the mean rounded down and 255 only when every pixel was.
TEST(ProcessTo, BoxReducerSumsEveryWayAlike) {
  enum Alpha { kOpaque, kAny, kSomeRows, kClearOrFull };
  struct Case {
    const char* name;
    uint32_t w, h, fx, fy;
    Alpha alpha;
  } cases[] = {
      {"opaque 2 by 2, cut boxes at the edges", 37, 23, 2, 2, kOpaque},
      {"opaque 5 by 3, a short last band", 101, 40, 5, 3, kOpaque},
      {"alpha everywhere", 64, 30, 3, 2, kAny},
      {"opaque and alpha rows in one band", 90, 61, 4, 4, kSomeRows},
      {"clear and full pixels", 50, 50, 7, 5, kClearOrFull},
      {"boxes of 257 pixels, the most the columns take", 20, 600, 1, 257, kSomeRows},
      {"boxes of 258 pixels", 20, 600, 1, 258, kOpaque},
      {"one row high boxes", 300, 7, 3, 1, kSomeRows},
      {"rows too wide for column sums", (1u << 17) + 3, 3, 2, 2, kSomeRows},
      {"boxes too large for 32-bit sums", 400, 400, 200, 190, kSomeRows},
  };
  for (const auto& c : cases) {
    uint32_t seed = c.w * 7919 + c.h;
    auto next = [&] {
      seed = seed * 1103515245 + 12345;
      return uint8_t(seed >> 16);
    };
    std::vector<uint8_t> src(size_t(c.w) * c.h * 4);
    for (uint32_t y = 0; y < c.h; ++y) {
      const bool opaque_row = c.alpha == kOpaque || (c.alpha == kSomeRows && y % 3 != 1);
      for (size_t i = 0; i < size_t(c.w) * 4; ++i) {
        uint8_t v = next();
        if (i % 4 == 3) v = opaque_row ? 255 : c.alpha == kClearOrFull ? (v & 1 ? 255 : 0) : v;
        src[size_t(y) * c.w * 4 + i] = v;
      }
    }
    Pixels out;
    BoxReducer r;
    ASSERT_TRUE(r.Start(c.w, c.h, c.fx, c.fy, &out)) << c.name;
    for (uint32_t y = 0; y < c.h; ++y) {
      memcpy(r.Row(), src.data() + size_t(y) * c.w * 4, size_t(c.w) * 4);
      r.Push();
    }
    ASSERT_EQ(r.width(), (c.w + c.fx - 1) / c.fx) << c.name;
    ASSERT_EQ(r.height(), (c.h + c.fy - 1) / c.fy) << c.name;
    int wrong = 0;
    for (uint32_t by = 0; by < r.height() && wrong < 3; ++by) {
      for (uint32_t bx = 0; bx < r.width() && wrong < 3; ++bx) {
        uint64_t sum[3] = {0, 0, 0}, a = 0, n = 0;
        for (uint32_t y = by * c.fy; y < std::min(c.h, (by + 1) * c.fy); ++y) {
          for (uint32_t x = bx * c.fx; x < std::min(c.w, (bx + 1) * c.fx); ++x) {
            const uint8_t* p = src.data() + (size_t(y) * c.w + x) * 4;
            for (int k = 0; k < 3; ++k) sum[k] += uint64_t(p[k]) * p[3];
            a += p[3];
            ++n;
          }
        }
        const uint8_t* got = out.data() + (size_t(by) * r.width() + bx) * 4;
        int bad = 0;
        for (int k = 0; k < 3; ++k) {
          const uint64_t want = a == 0 ? 0 : (2 * sum[k] + a) / (2 * a);
          const bool tie = a != 0 && (2 * sum[k] + a) % (2 * a) == 0;
          if (got[k] != want && !(tie && got[k] + 1 == want)) ++bad;
        }
        if (got[3] != (a == 255 * n ? 255 : std::min<uint64_t>(254, a / n))) ++bad;
        EXPECT_EQ(bad, 0) << c.name << ": box " << bx << "," << by;
        wrong += bad;
      }
    }
  }
}

// The bad-input table on the reduced paths: each is refused or taken as the whole read would be.
TEST(ProcessTo, ReducedPathsTakeBadInputAsTheWholeReadDoes) {
  const Bytes photo = Fixture("photo.jpg"), png = Fixture("palette.png"), gif = Fixture("rows.gif");
  const Bytes webp = Fixture("photo.webp");
  auto with_height = [&](uint32_t h) {
    Bytes ihdr = png.substr(16, 13);
    for (int k = 0; k < 4; ++k) ihdr[4 + k] = char(h >> (24 - 8 * k));
    return png.substr(0, 8) + PngChunk("IHDR", ihdr) + png.substr(33);
  };
  auto grey_bits = [](uint32_t w, uint32_t h) {
    Bytes ihdr;
    Be32(ihdr, w);
    Be32(ihdr, h);
    ihdr += Bytes("\x01\0\0\0\0", 5);  // one bit a pixel, grey
    return Bytes("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
           PngChunk("IDAT", DeflatedZeros(size_t(h) * (1 + (w + 7) / 8))) + PngChunk("IEND", "");
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int side;
    const char* error;  // empty: taken, as w by h
    int w, h;
    bool compare_full;
  } cases[] = {
      {"JPEG cut in its data", photo.substr(0, photo.size() / 2), 64, kNotAPicture, 0, 0, true},
      {"JPEG cut near its end", photo.substr(0, photo.size() - 200), 64, kNotAPicture, 0, 0, true},
      {"CMYK JPEG", Fixture("cmyk.jpg"), 16, kNotAPicture, 0, 0, true},
      {"PNG cut in its rows", png.substr(0, png.size() / 2), 100, kNotAPicture, 0, 0, true},
      {"PNG claiming twice its rows", with_height(640), 100, kNotAPicture, 0, 0, true},
      {"PNG claiming half its rows", with_height(160), 100, "", 100, 33, true},
      {"GIF cut in its rows", gif.substr(0, gif.size() / 2), 64, kNotAPicture, 0, 0, true},
      {"WebP cut", webp.substr(0, webp.size() / 2), 100, kNotAPicture, 0, 0, true},
      {"1 by 16,000,000", grey_bits(1, 16'000'000), 512, "", 1, 512, false},
      {"16,000,000 by 1", grey_bits(16'000'000, 1), 512, "", 512, 1, false},
  };
  const base::Context bg = base::Context::Background();
  for (const auto& c : cases) {
    const long before = ResetPeak();
    auto p = ProcessTo(Span(c.bytes), c.side, 262144);
    const long grew = PeakKiB() - before;
    if (*c.error != 0) {
      EXPECT_EQ(p ? "" : p.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << p.error();
      EXPECT_EQ(p->width, c.w) << c.name;
      EXPECT_EQ(p->height, c.h) << c.name;
    }
    if (std::string_view(c.name) == "1 by 16,000,000" && before > 0) {
      EXPECT_LT(grew, 16 * 1024) << "a tall picture is read a row at a time; grew by KiB";
    }
    if (c.compare_full) {
      auto full = Prepare(Span(c.bytes), c.side, bg, DecodeSize::kFull);
      EXPECT_EQ(full ? "" : full.error(), p ? "" : p.error()) << c.name;
    }
  }
}

TEST(ProcessTo, InternalSteps) {
  int w, h;
  struct Case {
    int w, h, s, ow, oh;
  } fits[] = {{10, 2000, 512, 2, 512},   {1, 2000, 512, 1, 512},   {600, 400, 512, 512, 341},
              {300, 300, 512, 300, 300}, {1000, 1000, 16, 16, 16}, {2000, 1, 512, 512, 1}};
  for (const auto& c : fits) {
    FitSide(c.w, c.h, c.s, &w, &h);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
  }
  // orient8 on a 3 by 2 canvas whose pixels are numbered; other forms are left alone.
  auto numbered = [](PixelForm form) {
    Canvas c;
    c.width = 3;
    c.height = 2;
    c.form = form;
    auto* p = reinterpret_cast<uint32_t*>(c.px.Allocate(24));
    for (uint32_t i = 0; i < 6; ++i) p[i] = i;
    return c;
  };
  auto pixels = [](const Canvas& c) {
    std::vector<uint32_t> v(size_t(c.width) * c.height);
    memcpy(v.data(), c.px.data(), v.size() * 4);
    return v;
  };
  const std::vector<uint32_t> want[9] = {{},
                                         {0, 1, 2, 3, 4, 5},
                                         {2, 1, 0, 5, 4, 3},
                                         {5, 4, 3, 2, 1, 0},
                                         {3, 4, 5, 0, 1, 2},
                                         {0, 3, 1, 4, 2, 5},
                                         {3, 0, 4, 1, 5, 2},
                                         {5, 2, 4, 1, 3, 0},
                                         {2, 5, 1, 4, 0, 3}};
  for (int o = 1; o <= 8; ++o) {
    Canvas out = Orient8(numbered(PixelForm::kStraight), o);
    EXPECT_EQ(pixels(out), want[o]) << o;
    EXPECT_EQ(out.width, o >= 5 ? 2 : 3) << o;
  }
  EXPECT_EQ(pixels(Orient8(numbered(PixelForm::kStraight), 9)), want[1]);
  EXPECT_EQ(pixels(Orient8(numbered(PixelForm::kOther), 6)), want[1]);
  Canvas c = numbered(PixelForm::kPremultiplied);
  WipePixels(c);
  EXPECT_EQ(c.px.data(), nullptr);
}

}  // namespace
}  // namespace quiv::avatars
