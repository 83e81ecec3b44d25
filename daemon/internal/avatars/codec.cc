// The C decoders and encoders, kept in this one file. Each library reports errors by longjmp, so
// the functions that call setjmp are plain: they hold no object with a destructor, and every buffer
// they write into was handed to them by a caller that owns (and wipes) it.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "internal/avatars/picture.h"
#include "internal/base/context.h"

namespace quiv::avatars {
namespace {

// Where a decoder puts its pixels: the callback allocates zeroed storage in the caller's Pixels.
struct Sink {
  // Borrowed from the Decode function that made the sink, which moves it into the result through
  // Finish.
  Pixels* px;
  uint32_t width;
  uint32_t height;
  // True means the decoder can vouch that no pixel is transparent. False means it can't say, not
  // that transparency was found.
  bool says_opaque;
  bool too_many;              // the library read a size past the bound
  const base::Context* stop;  // the fetch's scope: decoding ends when it does
  bool late;
  Fit fit;                // what the caller scales to; {0, 0} for the whole picture
  // Null for JPEG and WebP, whose libraries scale by themselves; PNG and GIF dereference it once
  // they choose to stream.
  BoxReducer* reducer;    // the row-wise reduction, for the formats that stream rows
  // Zero means the canvas has the picture's own size; Finish then falls back to width and height.
  uint32_t source_width;  // the picture's own size, when it differs from the canvas
  uint32_t source_height;
};

Sink MakeSink(Pixels* px, const base::Context* stop, Fit fit, BoxReducer* reducer) {
  return Sink{px, 0, 0, false, false, stop, false, fit, reducer, 0, 0};
}

// Asked between rows and scans, so a slow or hostile picture stops at its fetch's deadline.
bool Late(Sink* s) {
  // A null scope means no deadline. The late flag outlives the failure that follows, which is how
  // Finish can tell a timeout from bad data.
  if (s->stop == nullptr || !s->stop->Done()) return false;
  s->late = true;
  return true;
}

// Null has two causes: too_many is set when the size is over the bound, and stays false when the
// allocation failed.
uint8_t* SinkAlloc(Sink* s, uint32_t w, uint32_t h) {
  if (!WithinPixelBound(w, h)) {
    s->too_many = true;
    return nullptr;
  }
  s->width = w;
  s->height = h;
  return s->px->Allocate(size_t(w) * size_t(h) * 4);
}

// Failure wipes whatever was already decoded, so no partial picture leaves. The reason comes from
// the sink's flags, with late ahead of too_many; anything else, a failed allocation included,
// reads as not a picture.
tl::expected<Decoded, std::string> Finish(bool ok, Sink& s, Pixels& px) {
  if (!ok) {
    px.Wipe();
    return tl::unexpected(std::string(s.late ? kPastDeadline : s.too_many ? kTooManyPixels : kNotAPicture));
  }
  Decoded d;
  d.canvas.width = int(s.width);
  d.canvas.height = int(s.height);
  d.source_width = int(s.source_width != 0 ? s.source_width : s.width);
  d.source_height = int(s.source_height != 0 ? s.source_height : s.height);
  d.canvas.form = PixelForm::kStraight;
  // The pixels change owner here, so the caller's px must not be used after a successful Finish.
  d.canvas.px = std::move(px);
  d.says_opaque = s.says_opaque;
  return d;
}

// ---- JPEG ----

// Progressive files may repeat scans that each cost a pass over the whole picture.
constexpr int kMaxJpegScans = 300;
// libjpeg's own arrays (a progressive file keeps every coefficient) stay under this.
constexpr long kJpegWorkMemory = 160L << 20;

struct JpegErr {
  // Must stay the first member: the callbacks get a pointer to mgr and cast it back to the whole
  // JpegErr.
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  jmp_buf jump;
  // JpegErrors leaves this unset. The decoder fills it in; the encoder doesn't, and installs no
  // progress monitor that would read it.
  Sink* sink;
};

// libjpeg requires that error_exit never returns, so it jumps back to the setjmp of the running
// encode or decode.
extern "C" void JpegErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

extern "C" void JpegEmit(j_common_ptr c, int level) {
  // A warning means corrupt data (a premature end, a bad Huffman code, a bogus progression): refused.
  if (level < 0) longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1);
}

// Silences libjpeg's default, which prints messages to stderr.
extern "C" void JpegOutput(j_common_ptr) {}

extern "C" void JpegProgress(j_common_ptr c) {
  if (c->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    // Scan 301 ends the decode. This check also covers the work inside jpeg_start_decompress,
    // where a progressive file is read scan by scan before the row loop gets to ask about the
    // deadline.
    if (d->input_scan_number > kMaxJpegScans || Late(e->sink)) longjmp(e->jump, 1);
  }
}

void JpegErrors(JpegErr* e) {
  jpeg_std_error(&e->mgr);
  e->mgr.error_exit = JpegErrorExit;
  e->mgr.emit_message = JpegEmit;
  e->mgr.output_message = JpegOutput;
  e->progress.progress_monitor = JpegProgress;
}

bool JpegDecodeC(const uint8_t* data, size_t n, Sink* sink) {
  jpeg_decompress_struct ci;
  JpegErr err;
  JpegErrors(&err);
  err.sink = sink;
  ci.err = &err.mgr;
  // Each later failure in libjpeg lands here. What was noted in the sink survives the jump,
  // because it lives in the caller's frame.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    return false;
  }
  // Creation clears the struct except for err, so err has to be set before this call, and progress
  // and the memory limit after it.
  jpeg_create_decompress(&ci);
  ci.progress = &err.progress;
  ci.mem->max_memory_to_use = kJpegWorkMemory;
  jpeg_mem_src(&ci, data, static_cast<unsigned long>(n));
  if (jpeg_read_header(&ci, TRUE) != JPEG_HEADER_OK) longjmp(err.jump, 1);
  // Four bytes a pixel with alpha filled as 0xff, the layout that the stride and the component
  // check below count on.
  ci.out_color_space = JCS_EXT_RGBA;
  // Judged on the picture's full size, so a huge file is refused even when its scaled output would
  // be small.
  if (!WithinPixelBound(ci.image_width, ci.image_height)) {
    sink->too_many = true;
    longjmp(err.jump, 1);
  }
  sink->source_width = ci.image_width;
  sink->source_height = ci.image_height;
  if (sink->fit.width > 0 && sink->fit.height > 0) {
    // The smallest DCT scale, in eighths, that keeps both sides at their reduced floor.
    const uint32_t keep_w = ReducedSideFloor(ci.image_width, sink->fit.width);
    const uint32_t keep_h = ReducedSideFloor(ci.image_height, sink->fit.height);
    // With a 4000x3000 picture and floors of 600 and 450, m=1 gives 500x375 and fails, and m=2
    // gives 1000x750 and is taken. If no smaller scale will do, the loop ends on m=8, the full
    // size.
    for (unsigned m = 1; m <= 8; ++m) {
      ci.scale_num = m;
      ci.scale_denom = 8;
      jpeg_calc_output_dimensions(&ci);
      if (ci.output_width >= keep_w && ci.output_height >= keep_h) break;
    }
  }
  // Needed when no fit was given: the loop was skipped and the output size is not yet worked out.
  jpeg_calc_output_dimensions(&ci);
  uint8_t* out = SinkAlloc(sink, ci.output_width, ci.output_height);
  if (out == nullptr) longjmp(err.jump, 1);
  jpeg_start_decompress(&ci);
  // The buffer was sized from a prediction. Rows are written only if the started decoder agrees
  // with it, or they would run past the end.
  if (ci.output_width != sink->width || ci.output_height != sink->height || ci.output_components != 4)
    longjmp(err.jump, 1);
  const size_t stride = size_t(sink->width) * 4;
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = out + size_t(ci.output_scanline) * stride;
    if (Late(sink) || jpeg_read_scanlines(&ci, &row, 1) != 1) longjmp(err.jump, 1);
  }
  // This reads on to the end marker, so a file cut off after its last row still raises a warning,
  // and is refused through JpegEmit.
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  sink->says_opaque = true;
  return true;
}

struct JpegOut {
  unsigned char* buf;
  unsigned long size;
};

// Expects w * h * 4 bytes of tightly packed rows. The output buffer comes from malloc and is the
// caller's to free.
bool JpegEncodeC(const uint8_t* px, int w, int h, int quality, JpegOut* out) {
  jpeg_compress_struct ci;
  JpegErr err;
  JpegErrors(&err);
  ci.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&ci);
    return false;
  }
  jpeg_create_compress(&ci);
  // buf comes in null, so libjpeg allocates and grows the output itself. The final pointer and
  // size are stored by jpeg_finish_compress, so they mean nothing before it.
  jpeg_mem_dest(&ci, &out->buf, &out->size);
  ci.image_width = JDIMENSION(w);
  ci.image_height = JDIMENSION(h);
  ci.input_components = 4;
  // The alpha byte is skipped, not blended: a transparent pixel is written with whatever colour
  // its other three bytes hold.
  ci.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < ci.image_height) {
    // The cast only satisfies libjpeg's signature; the compressor reads the row and doesn't change
    // it.
    JSAMPROW row = const_cast<uint8_t*>(px) + size_t(ci.next_scanline) * size_t(w) * 4;
    jpeg_write_scanlines(&ci, &row, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  return true;
}

// ---- PNG ----

constexpr png_alloc_size_t kPngChunkMax = 1 << 20;
// Caps how many ancillary chunks libpng will keep for one picture, as the limit above caps the
// size of each.
constexpr png_uint_32 kPngChunkCache = 64;

struct PngRead {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// libpng requires that an error handler never returns. The message is dropped, so the short texts
// given to png_error in this code don't reach the caller.
extern "C" void PngError(png_structp p, png_const_charp) { png_longjmp(p, 1); }
extern "C" void PngWarning(png_structp, png_const_charp) {}

// libpng's own row buffers hold pixels too: they come zeroed and are zeroed before they go back.
extern "C" png_voidp PngAlloc(png_structp, png_alloc_size_t n) { return ZeroingAlloc(n); }
extern "C" void PngFree(png_structp, png_voidp p) { ZeroingFree(p); }

extern "C" void PngReadFn(png_structp p, png_bytep out, size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(p));
  // at never passes size, so the subtraction can't wrap, whereas at + n might. With 10 bytes left,
  // a request for 11 fails without copying anything.
  if (n > r->size - r->at) png_error(p, "cut");
  memcpy(out, r->data + r->at, n);
  r->at += n;
}

// Every ancillary chunk libpng knows except tRNS (which carries transparency) is dropped unread,
// so no compressed text or profile is inflated.
const png_byte kIgnoredChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

bool PngDecodeC(const uint8_t* data, size_t n, Sink* sink) {
  PngRead rd{data, n, 0};
  png_structp p = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning, nullptr,
                                           PngAlloc, PngFree);
  if (p == nullptr) return false;
  png_infop info = png_create_info_struct(p);
  // Volatile because it changes after setjmp and is read after a jump back; a plain local would
  // have an indeterminate value there. Starting at null makes the free below harmless when the
  // error comes before the malloc.
  png_bytep* volatile rows = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(p))) {
    free(rows);
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  // These limit each side on its own, early in the header. WithinPixelBound judges the two sides
  // together later on.
  png_set_user_limits(p, kPixelBound, kPixelBound);
  png_set_chunk_malloc_max(p, kPngChunkMax);
  png_set_chunk_cache_max(p, kPngChunkCache);
  // With a count of zero this sets the default for chunks libpng doesn't know; the next call names
  // the known ones to drop.
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // Each entry is four letters and a NUL, and the last NUL is the literal's own terminator: 17
  // names make 85 bytes, and 85 / 5 = 17.
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, int(sizeof(kIgnoredChunks) / 5));
  png_set_read_fn(p, &rd, PngReadFn);
  png_read_info(p, info);
  const png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  const int type = png_get_color_type(p, info);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  // From here to the filler, every colour type is brought to 8-bit RGBA. A 16-bit grey picture
  // without tRNS is cut to 8 bits, spread to three channels and given 0xff alpha; a palette with
  // tRNS gets its alpha from the expansion, so it takes no filler.
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  // One pass for a plain file, seven for an interlaced one. Like the transforms, it must be asked
  // for before png_read_update_info.
  const int passes = png_set_interlace_handling(p);
  png_read_update_info(p, info);
  // Every row below is written into w * 4 bytes, so any other row length has to stop here.
  if (png_get_rowbytes(p, info) != size_t(w) * 4) png_error(p, "form");
  // type and trns were read before the transforms; afterwards every picture would seem to have
  // alpha.
  sink->says_opaque = !(type & PNG_COLOR_MASK_ALPHA) && !trns;
  const uint32_t fx = BoxFactor(w, sink->fit.width), fy = BoxFactor(h, sink->fit.height);
  // An interlaced picture comes back to the same rows in later passes, so it can't stream and
  // takes the full canvas below.
  if (passes == 1 && sink->fit.width > 0 && sink->fit.height > 0 && (fx > 1 || fy > 1)) {
    // Rows stream through the reduction: one source row and the reduced canvas are all we hold.
    if (!WithinPixelBound(w, h)) {
      sink->too_many = true;
      png_error(p, "size");
    }
    BoxReducer* r = sink->reducer;
    // Start allocates the reduced canvas in px, so this path doesn't go through SinkAlloc and has
    // to check the bound and fill in the sink's sizes itself.
    if (!r->Start(w, h, fx, fy, sink->px)) png_error(p, "memory");
    sink->source_width = w;
    sink->source_height = h;
    sink->width = r->width();
    sink->height = r->height();
    for (png_uint_32 y = 0; y < h; ++y) {
      if (Late(sink)) png_error(p, "late");
      // Each source row is decoded into the reducer's row and then pushed, exactly h times and in
      // order from the top.
      png_read_row(p, r->Row(), nullptr);
      r->Push();
    }
    // Every box of opaque rows is opaque: no need to look at the canvas again.
    sink->says_opaque = sink->says_opaque || r->opaque();
    // png_read_end is not called on either path, so whatever follows the last row isn't looked at.
    png_destroy_read_struct(&p, &info, nullptr);
    return true;
  }
  uint8_t* out = SinkAlloc(sink, w, h);
  if (out == nullptr) png_error(p, "size");
  // Holds only pointers into the canvas. It is malloc'd because a jump out of libpng would skip a
  // container's destructor.
  rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * h));
  if (rows == nullptr) png_error(p, "memory");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out + size_t(y) * size_t(w) * 4;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) {
      if (Late(sink)) png_error(p, "late");
      // In an interlaced picture each pass fills in some of the pixels and leaves the others, so a
      // row must keep what earlier passes put there.
      png_read_row(p, rows[y], nullptr);
    }
  }
  free(rows);
  // Cleared so that the handler above could not free it a second time.
  rows = nullptr;
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

struct PngOut {
  uint8_t* buf;
  size_t size;
  size_t cap;
};

// Appends to the growing buffer. From empty, 8 bytes make cap max(0, 8) = 8; 25 more make it
// max(16, 33) = 33, so one large write fits even when doubling isn't enough.
extern "C" void PngWriteFn(png_structp p, png_bytep in, size_t n) {
  auto* o = static_cast<PngOut*>(png_get_io_ptr(p));
  if (n > o->cap - o->size) {
    size_t cap = std::max(o->cap * 2, o->size + n);
    auto* b = static_cast<uint8_t*>(realloc(o->buf, cap));
    // A failed realloc leaves the old block valid and still in o->buf, where EncodePng frees it.
    if (b == nullptr) png_error(p, "memory");
    o->buf = b;
    o->cap = cap;
  }
  memcpy(o->buf + o->size, in, n);
  o->size += n;
}

extern "C" void PngFlushFn(png_structp) {}

bool PngEncodeC(const uint8_t* px, int w, int h, PngOut* out) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (p == nullptr) return false;
  png_infop info = png_create_info_struct(p);
  if (info == nullptr || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, out, PngWriteFn, PngFlushFn);
  // The strongest zlib level: the smallest file, for the most time.
  png_set_compression_level(p, 9);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) png_write_row(p, px + size_t(y) * size_t(w) * 4);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

// ---- GIF ----

struct GifRead {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// At the end of the data this returns a short count instead of an error; giflib takes that as a
// failed read, and its own call then fails.
extern "C" int GifReadFn(GifFileType* g, GifByteType* out, int n) {
  auto* r = static_cast<GifRead*>(g->UserData);
  const size_t k = std::min<size_t>(size_t(n), r->size - r->at);
  memcpy(out, r->data + r->at, k);
  r->at += k;
  return int(k);
}

// Records are read up to the first image only: a file of ten thousand frames costs one.
bool GifDecodeInto(GifFileType* g, Sink* sink, uint8_t* line) {
  // No palette index equals -1, so without a transparent key nothing matches it.
  int transparent = -1;
  for (;;) {
    GifRecordType rec;
    if (DGifGetRecordType(g, &rec) != GIF_OK) return false;
    if (rec == TERMINATE_RECORD_TYPE) return false;
    if (rec == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g, &code, &ext) != GIF_OK) return false;
      // ext[0] is the block's length and ext[1] its flags, whose lowest bit says that ext[4] names
      // a transparent index. The length is tested first, so ext[4] is read only when it is there.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1))
        transparent = ext[4];
      // The remaining sub-blocks have to be read up to the null, or the next record would be
      // looked for in the middle of this one.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) return false;
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return false;
    const GifImageDesc& d = g->Image;
    const long sw = g->SWidth, sh = g->SHeight;
    // The frame must lie wholly within the screen, since paint does no clipping: Left 90 with
    // Width 20 on a screen 100 wide would write into the next row. The width limit keeps a line
    // within the 65536 bytes of line.
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 || d.Left + d.Width > sw ||
        d.Top + d.Height > sh || d.Width > 65535) {
      return false;
    }
    // The frame's own palette wins over the screen's.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (map == nullptr) return false;
    // The four interlace passes. A frame 10 rows high arrives as rows 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    // One screen row from the frame's next line: transparent outside the frame and at its key.
    auto paint = [&](uint8_t* row) {
      for (int x = 0; x < d.Width; ++x) {
        const int i = line[x];
        // An index beyond the palette must not be looked up. Skipping leaves the pixel as it was,
        // so paint relies on rows that start zeroed.
        if (i == transparent || i >= map->ColorCount) continue;  // left transparent
        row[4 * x] = map->Colors[i].Red;
        row[4 * x + 1] = map->Colors[i].Green;
        row[4 * x + 2] = map->Colors[i].Blue;
        row[4 * x + 3] = 0xff;
      }
    };
    // Taken from the screen, not the frame, because the canvas is the whole screen.
    const uint32_t fx = BoxFactor(uint32_t(sw), sink->fit.width),
                   fy = BoxFactor(uint32_t(sh), sink->fit.height);
    if (!d.Interlace && sink->fit.width > 0 && sink->fit.height > 0 && (fx > 1 || fy > 1)) {
      // Rows stream through the reduction, top to bottom of the screen.
      if (!WithinPixelBound(uint32_t(sw), uint32_t(sh))) {
        sink->too_many = true;
        return false;
      }
      BoxReducer* r = sink->reducer;
      if (!r->Start(uint32_t(sw), uint32_t(sh), fx, fy, sink->px)) return false;
      sink->source_width = uint32_t(sw);
      sink->source_height = uint32_t(sh);
      sink->width = r->width();
      sink->height = r->height();
      const size_t stride = size_t(sw) * 4;
      // Walks screen rows and takes a line from the file only inside the frame. With Top 20 and
      // Height 50 on a screen 100 high, rows 0 to 19 and 70 to 99 are pushed blank.
      for (long y = 0; y < sh; ++y) {
        if (Late(sink)) return false;
        uint8_t* row = r->Row();
        // Clears what the previous row may have left, since paint doesn't touch transparent pixels
        // or those beside the frame.
        memset(row, 0, stride);
        if (y >= d.Top && y < d.Top + d.Height) {
          if (DGifGetLine(g, line, d.Width) != GIF_OK) return false;
          paint(row + size_t(d.Left) * 4);
        }
        r->Push();
      }
      sink->says_opaque = r->opaque();
      return true;
    }
    // The storage comes zeroed, so everything the frame doesn't paint stays transparent.
    // says_opaque is left false on this path, as nothing here checks the pixels.
    uint8_t* out = SinkAlloc(sink, uint32_t(sw), uint32_t(sh));
    if (out == nullptr) return false;
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      for (int y = start; y < d.Height; y += step) {
        if (Late(sink) || DGifGetLine(g, line, d.Width) != GIF_OK) return false;
        paint(out + (size_t(d.Top + y) * size_t(sw) + size_t(d.Left)) * 4);
      }
    }
    return true;
  }
}

}  // namespace

tl::expected<Decoded, std::string> DecodeJpeg(std::span<const uint8_t> b, const base::Context* stop,
                                              Fit fit) {
  Pixels px;
  Sink s = MakeSink(&px, stop, fit, nullptr);
  const bool ok = JpegDecodeC(b.data(), b.size(), &s);
  return Finish(ok, s, px);
}

tl::expected<Decoded, std::string> DecodePng(std::span<const uint8_t> b, const base::Context* stop, Fit fit) {
  Pixels px;
  // Lives here and not in PngDecodeC, where a jump would pass over its destructor.
  BoxReducer reducer;
  Sink s = MakeSink(&px, stop, fit, &reducer);
  const bool ok = PngDecodeC(b.data(), b.size(), &s);
  return Finish(ok, s, px);
}

tl::expected<Decoded, std::string> DecodeGif(std::span<const uint8_t> b, const base::Context* stop, Fit fit) {
  Pixels px;
  BoxReducer reducer;
  Sink s = MakeSink(&px, stop, fit, &reducer);
  GifRead rd{b.data(), b.size(), 0};
  int err = 0;
  GifFileType* g = DGifOpen(&rd, GifReadFn, &err);
  if (g == nullptr) return tl::unexpected(std::string(kNotAPicture));
  // One byte of palette index for each pixel of a line. It is held in Pixels because it carries
  // picture content too.
  Pixels line;
  // giflib reports errors by return value, so GifDecodeInto can return from anywhere and leave
  // closing g to the line below.
  bool ok = line.Allocate(65536) != nullptr && GifDecodeInto(g, &s, line.data());
  DGifCloseFile(g, &err);
  return Finish(ok, s, px);
}

tl::expected<Decoded, std::string> DecodeWebp(std::span<const uint8_t> b, const base::Context* stop,
                                              Fit fit) {
  Pixels px;
  Sink s = MakeSink(&px, stop, fit, nullptr);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return tl::unexpected(std::string(kNotAPicture));
  // An alias into config: WebPGetFeatures fills in config.input directly.
  WebPBitstreamFeatures& f = config.input;
  // One call decodes the whole frame (its size already checked against the bound): the deadline is
  // asked before and after it.
  bool ok = !Late(&s) && WebPGetFeatures(b.data(), b.size(), &f) == VP8_STATUS_OK && !f.has_animation &&
            f.width > 0 && f.height > 0;
  uint32_t w = ok ? uint32_t(f.width) : 0, h = ok ? uint32_t(f.height) : 0;
  if (ok && fit.width > 0 && fit.height > 0) {
    // The library's scaler averages the whole frame down; each side keeps its reduced floor.
    w = ReducedSideFloor(w, fit.width);
    h = ReducedSideFloor(h, fit.height);
    // When both floors equal the frame's size there is nothing to scale, and the source size stays
    // 0 for Finish to fill in.
    if (w < uint32_t(f.width) || h < uint32_t(f.height)) {
      config.options.use_scaling = 1;
      config.options.scaled_width = int(w);
      config.options.scaled_height = int(h);
      s.source_width = uint32_t(f.width);
      s.source_height = uint32_t(f.height);
    }
  }
  ok = ok && WithinPixelBound(uint32_t(f.width), uint32_t(f.height));
  uint8_t* out = ok ? SinkAlloc(&s, w, h) : nullptr;
  if (out != nullptr) {
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into px and doesn't own that memory, so WebPFreeDecBuffer leaves it
    // alone. The stride and size tell it where the buffer ends.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out;
    config.output.u.RGBA.stride = int(w * 4);
    config.output.u.RGBA.size = px.size();
  }
  // A frame that finishes after the deadline is thrown away, though it decoded well; Finish then
  // wipes it.
  ok = out != nullptr && WebPDecode(b.data(), b.size(), &config) == VP8_STATUS_OK && !Late(&s) &&
       config.output.width == int(w) && config.output.height == int(h);
  WebPFreeDecBuffer(&config.output);
  s.says_opaque = ok && !f.has_alpha;
  return Finish(ok, s, px);
}

tl::expected<std::string, std::string> EncodeJpeg(const Canvas& c, int quality) {
  JpegOut out{nullptr, 0};
  const bool ok = JpegEncodeC(c.px.data(), c.width, c.height, quality, &out);
  // Built here, not in JpegEncodeC, because a string in a function that calls setjmp could be
  // jumped over and leak.
  std::string s;
  if (ok) s.assign(reinterpret_cast<const char*>(out.buf), out.size);
  free(out.buf);
  if (!ok) return tl::unexpected(std::string("avatars: the JPEG encoder failed"));
  return s;
}

tl::expected<std::string, std::string> EncodePng(const Canvas& c) {
  PngOut out{nullptr, 0, 0};
  const bool ok = PngEncodeC(c.px.data(), c.width, c.height, &out);
  std::string s;
  if (ok) s.assign(reinterpret_cast<const char*>(out.buf), out.size);
  // Runs on both outcomes: a failed encode may leave partial output, and freeing null does nothing
  // if no byte was written.
  free(out.buf);
  if (!ok) return tl::unexpected(std::string("avatars: the PNG encoder failed"));
  return s;
}

}  // namespace quiv::avatars
