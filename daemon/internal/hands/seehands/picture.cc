// Picture fitting for the screen look, over libpng's simplified interface and libjpeg-turbo.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "internal/hands/seehands/look.h"

namespace quiv::seehands {

namespace {

// Checks, decodes and shrinks a PNG or JPEG until its Base64 form fits a limit. FitPicture reads
// the header first, returns the bytes unchanged if they fit already, and otherwise decodes them,
// then flattens, encodes and halves in rounds. Both decoders hand 8-bit straight RGBA to
// FromStraight, so later steps see one layout: premultiplied 16-bit RGBA, four values a pixel. The
// JPEG paths share JpegErr, which turns a fatal library error into a long jump and keeps its text
// for the caller.
struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
};

base::Status CheckSize(const Header& h) {
  if (h.width == 0 || h.height == 0) return base::Fail("seehands: picture without pixels");
  // The product is taken in 64 bits because 32 would wrap: 65536 by 65536 would come out as 0 and
  // pass.
  if (uint64_t{h.width} * h.height > kMaxPicturePixels)
    return base::Fail("seehands: picture too large to decode");
  return {};
}

// Straight 8-bit RGBA to premultiplied 16-bit.
Picture FromStraight(const uint8_t* rgba, uint32_t w, uint32_t h) {
  Picture p;
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  size_t n = size_t{w} * h;
  p.px.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    // Multiplying by 257 stretches 0..255 exactly onto 0..65535, since 255 * 257 = 65535.
    uint32_t a = rgba[i * 4 + 3] * 257u;
    // The largest product is 65535 * 65535 = 4294836225, which still fits in 32 bits. A full
    // channel of 255 under alpha 128 becomes 65535 * 32896 / 65535 = 32896, so no colour value
    // exceeds its alpha; Flatten depends on that.
    for (int c = 0; c < 3; ++c) p.px[i * 4 + c] = static_cast<uint16_t>(rgba[i * 4 + c] * 257u * a / 0xffff);
    p.px[i * 4 + 3] = static_cast<uint16_t>(a);
  }
  return p;
}

base::Result<Picture> DecodePng(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng checks this field and refuses the image if it doesn't match; the rest of the struct
  // must start as zeros.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Fail("seehands: png header: " + why);
  }
  if (auto st = CheckSize({img.width, img.height}); !st) {
    png_image_free(&img);
    return base::Fail(st.error());
  }
  // Set after the header read, which fills in the file's own format. PNG_IMAGE_SIZE below is
  // computed from it, and libpng converts palette, grey and 16-bit files to it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return base::Fail("seehands: png: " + why);
  }
  // No png_image_free is needed here, as png_image_finish_read releases the reader's state itself.
  return FromStraight(buf.data(), img.width, img.height);
}

// The manager must stay the first member: SeeJpegExit gets only a pointer to it and casts that
// back to the whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg expects this handler not to return. The text is formatted before the jump, while the
// library object still holds the error's details.
extern "C" void SeeJpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  c->err->format_message(c, e->message);
  longjmp(e->jump, 1);
}

extern "C" void SeeJpegQuiet(j_common_ptr) {}

void UseErrors(JpegErr& e) {
  // Fills the whole table with defaults, so the two overrides must follow it. The default
  // error_exit would end the process, and the default output_message would print to stderr.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = SeeJpegExit;
  e.mgr.output_message = SeeJpegQuiet;
  e.message[0] = '\0';
}

// Everything the library touches is made before setjmp, so a long jump skips no destructor.
bool JpegDecodeC(const uint8_t* data, size_t n, std::vector<uint8_t>& rgba, Header& h, JpegErr& err) {
  jpeg_decompress_struct d;
  d.err = &err.mgr;
  UseErrors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(n));
  jpeg_read_header(&d, TRUE);
  h = {d.image_width, d.image_height};
  // Checked between the header and the start of decompression, before memory for the pixels is
  // taken.
  if (!CheckSize(h)) {
    std::snprintf(err.message, sizeof err.message, "picture too large to decode");
    jpeg_destroy_decompress(&d);
    return false;
  }
  // libjpeg-turbo's extended colour space writes four bytes a pixel with alpha 255, so
  // FromStraight leaves the colours at full strength.
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  rgba.resize(size_t{d.output_width} * d.output_height * 4);
  // The library advances output_scanline itself, and the row pointer is worked out from it on each
  // turn.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = rgba.data() + size_t{d.output_scanline} * d.output_width * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

bool JpegEncodeC(const uint8_t* rgb, int w, int h, int quality, unsigned char** out, unsigned long* size,
                 JpegErr& err) {
  jpeg_compress_struct c;
  c.err = &err.mgr;
  UseErrors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // With *out null, the library allocates the buffer and grows it as needed; after success the
  // caller owns it.
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Must follow the input colour space, from which the defaults are derived, and precede the
  // quality, which it would otherwise reset.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + size_t{c.next_scanline} * static_cast<size_t>(w) * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

base::Result<Picture> DecodeJpeg(std::string_view bytes) {
  std::vector<uint8_t> rgba;
  Header h;
  JpegErr err;
  if (!JpegDecodeC(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rgba, h, err)) {
    return base::Fail(std::string("seehands: jpeg: ") + err.message);
  }
  return FromStraight(rgba.data(), h.width, h.height);
}

// The header alone, so nothing is decoded for a picture that fits or that is too large.
base::Status ReadHeader(std::string_view bytes, std::string_view mime) {
  if (mime == "image/png") {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
      std::string why = img.message;
      png_image_free(&img);
      return base::Fail("seehands: png header: " + why);
    }
    Header h{img.width, img.height};
    png_image_free(&img);
    return CheckSize(h);
  }
  // Any type other than PNG is read as JPEG here, so FitPicture rejects other types before
  // calling.
  JpegErr err;
  UseErrors(err);
  jpeg_decompress_struct d;
  d.err = &err.mgr;
  Header h;
  // The lambda keeps setjmp and the calls that may jump back to it in one live frame; both
  // outcomes then share the single destroy below.
  bool ok = [&]() -> bool {
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    h = {d.image_width, d.image_height};
    return true;
  }();
  jpeg_destroy_decompress(&d);
  if (!ok) return base::Fail(std::string("seehands: jpeg header: ") + err.message);
  return CheckSize(h);
}

}  // namespace

base::Result<Picture> DecodePicture(std::string_view bytes, std::string_view mime) {
  if (mime == "image/png") return DecodePng(bytes);
  if (mime == "image/jpeg") return DecodeJpeg(bytes);
  return base::Fail("seehands: unsupported picture type");
}

Picture Flatten(const Picture& p) {
  Picture out;
  out.width = p.width;
  out.height = p.height;
  out.px.resize(p.px.size());
  for (size_t i = 0; i + 3 < p.px.size(); i += 4) {
    uint32_t under = 0xffffu - p.px[i + 3];  // what of the white shows through
    // Because colours are premultiplied, laying them over white is one addition, and it can't
    // overflow while colour is at most alpha. Black at alpha 32896 gives 0 + 32639, a mid grey.
    for (int c = 0; c < 3; ++c) out.px[i + c] = static_cast<uint16_t>(p.px[i + c] + under);
    out.px[i + 3] = 0xffff;
  }
  return out;
}

// Averages blocks of two by two pixels. Premultiplied values make the plain average right, as a
// transparent pixel adds no colour of its own. An odd last column or row is dropped: 5 wide
// becomes 2, from columns 0 to 3.
Picture Halve(const Picture& p) {
  Picture out;
  out.width = std::max(1, p.width / 2);
  out.height = std::max(1, p.height / 2);
  out.px.resize(size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      uint32_t sum[4] = {0, 0, 0, 0};
      uint32_t n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int sx = 2 * x + dx, sy = 2 * y + dy;
          // Happens only when a side is 1 pixel long. A 1 by 4 picture becomes 1 by 2, each pixel
          // averaging n = 2 samples.
          if (sx >= p.width || sy >= p.height) continue;
          const uint16_t* s = &p.px[(size_t(sy) * p.width + sx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += s[c];
          ++n;
        }
      }
      uint16_t* d = &out.px[(size_t(y) * out.width + x) * 4];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint16_t>(sum[c] / n);
    }
  }
  return out;
}

base::Result<std::string> EncodeJpeg(const Picture& opaque, int quality) {
  std::vector<uint8_t> rgb(size_t(opaque.width) * opaque.height * 3);
  for (size_t i = 0, j = 0; i + 3 < opaque.px.size(); i += 4, j += 3) {
    // The high byte undoes the stretch by 257: 200 * 257 = 51400, and 51400 >> 8 = 200. Alpha is
    // dropped, so the picture must have been flattened.
    for (int c = 0; c < 3; ++c) rgb[j + c] = static_cast<uint8_t>(opaque.px[i + c] >> 8);
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegErr err;
  bool ok = JpegEncodeC(rgb.data(), opaque.width, opaque.height, quality, &buf, &size, err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return base::Fail(std::string("seehands: jpeg encoding: ") + err.message);
  return out;
}

base::Result<Fitted> FitPicture(std::string_view bytes, std::string_view mime, size_t limit) {
  if (bytes.empty()) return base::Fail("seehands: empty picture");
  if (mime != "image/png" && mime != "image/jpeg") return base::Fail("seehands: unsupported picture type");
  if (auto st = ReadHeader(bytes, mime); !st) return base::Fail(st.error());
  // The limit applies to the Base64 text, not the raw bytes. A picture that fits keeps its own
  // type, so a PNG stays a PNG.
  if (Base64Length(bytes.size()) <= limit) return Fitted{std::string(bytes), std::string(mime)};
  auto current = DecodePicture(bytes, mime);
  if (!current) return base::Fail(current.error());
  Picture p = std::move(*current);
  for (int round = 0; round < kMaxEncodings; ++round) {
    // The first round encodes at full size. Flattening works on a copy, so p keeps its alpha for
    // the next halving.
    auto jpeg = EncodeJpeg(Flatten(p), kLookJpegQuality);
    if (!jpeg) return base::Fail(jpeg.error());
    if (Base64Length(jpeg->size()) <= limit) return Fitted{std::move(*jpeg), "image/jpeg"};
    p = Halve(p);
  }
  return base::Fail("seehands: picture will not fit");
}

}  // namespace quiv::seehands
