// Text recognition with tesseract and the JPEG of a capture: scaled with the Mitchell filter in
// sRGB, encoded by libjpeg-turbo at quality 82. The heavy headers stay in this one file.
#include <dirent.h>

#include <cstdio>

#include <jpeglib.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <map>

#include "internal/handscore/handsos/handsos.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

// The recognizer's OpenMP runtime, when it has one: no parallel region is made active, so each call
// recognises on its own thread alone. Its team would otherwise wait at every barrier for threads the
// busy machine does not schedule (a window's text took twenty times longer under load), and the
// helper's calls already run side by side.
extern "C" void omp_set_max_active_levels(int) __attribute__((weak));

namespace quiv::handsos {

namespace {

// A capture carries no resolution of its own, so ReadText hands the recognizer this one to work
// out font sizes from.
constexpr int kScreenDpi = 96;

constexpr int kJpegQuality = 82;

// A non-empty argument wins, then a non-empty TESSDATA_PREFIX, then the fixed folder. Installed
// and ReadText both resolve the folder here, so the models that are listed are the ones the
// recognizer is started with.
std::string DataPath(const std::string& tessdata) {
  if (!tessdata.empty()) return tessdata;
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// ISO 639-2 (tesseract's names) to the two-letter codes the tools report.
const std::map<std::string, std::string>& LanguageCodes() {
  // Built once, on the first call. Both Chinese models map to "zh", which is why TwoLetter has to
  // drop duplicates.
  static const std::map<std::string, std::string> table = {
      {"ara", "ar"}, {"ben", "bn"}, {"chi_sim", "zh"}, {"chi_tra", "zh"}, {"ces", "cs"}, {"dan", "da"},
      {"deu", "de"}, {"ell", "el"}, {"eng", "en"},     {"fin", "fi"},     {"fra", "fr"}, {"guj", "gu"},
      {"heb", "he"}, {"hin", "hi"}, {"hun", "hu"},     {"ita", "it"},     {"jpn", "ja"}, {"kan", "kn"},
      {"kor", "ko"}, {"mal", "ml"}, {"mar", "mr"},     {"nld", "nl"},     {"nor", "no"}, {"pan", "pa"},
      {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"},     {"rus", "ru"},     {"spa", "es"}, {"swe", "sv"},
      {"tam", "ta"}, {"tel", "te"}, {"tha", "th"},     {"tur", "tr"},     {"ukr", "uk"}, {"vie", "vi"}};
  return table;
}

// The installed models by tesseract's names, sorted.
std::vector<std::string> Installed(const std::string& tessdata) {
  std::vector<std::string> out;
  std::string dir = DataPath(tessdata);
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as one without models: SupportedScripts then reports
  // nothing and ReadText refuses.
  if (!d) return out;
  constexpr std::string_view kExt = ".traineddata";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The strict comparison leaves out a file named just ".traineddata", which would give an empty
    // language. "eng.traineddata" has 15 characters, and cutting the 12 of the extension leaves
    // "eng".
    if (name.size() > kExt.size() && name.substr(name.size() - kExt.size()) == kExt) {
      std::string lang(name.substr(0, name.size() - kExt.size()));
      // The osd model detects orientation and script; it is no language to read text in.
      if (lang != "osd") out.push_back(std::move(lang));
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the language string that ReadText joins the same from
  // call to call.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order of the input, drops models the table does not know and reports a code once:
// chi_sim, chi_tra, eng gives zh, en.
std::vector<std::string> TwoLetter(const std::vector<std::string>& langs) {
  std::vector<std::string> out;
  for (const auto& l : langs) {
    auto it = LanguageCodes().find(l);
    if (it != LanguageCodes().end() && std::find(out.begin(), out.end(), it->second) == out.end())
      out.push_back(it->second);
  }
  return out;
}

// mgr has to stay the first member: libjpeg hands back a pointer to it, which OnJpegError casts to
// the whole struct to reach the jump buffer.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process. The
// jump goes back to the setjmp in EncodeRgb instead.
void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1); }

// Kept apart from the C++ objects of its caller: longjmp must not cross a destructor.
bool EncodeRgb(const uint8_t* rgb, int w, int h, unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct c{};
  JpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  // Armed before the first library call that can fail. It yields 0 on the way in and 1 after a
  // jump; since c starts zeroed, destroying it is fine even when its creation failed.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // Jpeg passes a null buffer and size 0, so the library allocates the output with malloc and the
  // caller has to free it.
  jpeg_mem_dest(&c, buf, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults are chosen from in_color_space, so the input fields come first; the quality comes
  // after, or the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kJpegQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Rows are packed without padding: with w = 100, row 2 starts at byte 600.
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * size_t(w) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

std::vector<std::string> SupportedScripts(const std::string& tessdata) {
  return TwoLetter(Installed(tessdata));
}

tl::expected<OcrRead, ToolError> ReadText(const Rgb& picture, int64_t max_bytes,
                                          const std::string& tessdata) {
  auto failed = [] { return handscore::Refuse("ocr_failed", "the picture could not be read"); };
  std::vector<std::string> langs = Installed(tessdata);
  // Checked before the picture's size, so a missing model is a failure even for an empty picture,
  // while an empty picture with models present is a success without text.
  if (langs.empty()) return failed();
  std::string joined_langs;
  // Tesseract takes several languages joined by a plus sign, such as "deu+eng".
  for (const auto& l : langs) joined_langs += (joined_langs.empty() ? "" : "+") + l;
  OcrRead out;
  if (picture.width <= 0 || picture.height <= 0) return out;
  std::string path = DataPath(tessdata);
  // The symbol is weak: its address is null when no OpenMP runtime is loaded, and calling it then
  // would crash.
  if (omp_set_max_active_levels) omp_set_max_active_levels(0);
  TessBaseAPI* api = TessBaseAPICreate();
  if (!api) return failed();
  // Ends and deletes the engine on each return below. The result iterator points into the engine's
  // data, so it is deleted before this runs.
  struct Done {
    TessBaseAPI* api;
    ~Done() {
      TessBaseAPIEnd(api);
      TessBaseAPIDelete(api);
    }
  } done{api};
  if (TessBaseAPIInit3(api, path.c_str(), joined_langs.c_str()) != 0) return failed();
  TessBaseAPISetPageSegMode(api, tesseract::PSM_AUTO);
  TessBaseAPISetImage(api, picture.px.data(), picture.width, picture.height, 3, picture.width * 3);
  TessBaseAPISetSourceResolution(api, kScreenDpi);  // a capture of the screen, not a scan
  if (TessBaseAPIRecognize(api, nullptr) != 0) return failed();
  std::string text;
  if (TessResultIterator* it = TessBaseAPIGetIterator(api)) {
    {
      do {
        char* line = TessResultIteratorGetUTF8Text(it, tesseract::RIL_TEXTLINE);
        if (line) {
          std::string s(line);
          TessDeleteText(line);
          while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
          if (!s.empty()) text += (text.empty() ? "" : "\n") + s;
        }
      } while (TessResultIteratorNext(it, tesseract::RIL_TEXTLINE));
    }
    TessResultIteratorDelete(it);
  }
  // Measured in bytes before the cut; a text of exactly max_bytes is whole.
  out.truncated = static_cast<int64_t>(text.size()) > max_bytes;
  out.text = handscore::TruncateUTF8(text, max_bytes);
  // These are the installed languages the recognizer was given, not the ones found in the text.
  out.languages = TwoLetter(langs);
  return out;
}

// Fits the longer edge to max_edge, keeps the proportions and never enlarges. 3000x2000 with
// max_edge 1500 has factor 0.5 and becomes 1500x1000.
std::pair<int, int> FitSize(int width, int height, int max_edge) {
  int longer = std::max(width, height);
  if (max_edge >= longer) return {width, height};
  double factor = static_cast<double>(max_edge) / static_cast<double>(longer);
  // The cast rounds down, so a thin picture could lose an edge: 4000x3 at max_edge 1000 gives a
  // height of 0.75, cut to 0 and raised to 1.
  int w = std::max(1, static_cast<int>(static_cast<double>(width) * factor));
  int h = std::max(1, static_cast<int>(static_cast<double>(height) * factor));
  return {w, h};
}

Rgb Resize(const Rgb& picture, int width, int height) {
  Rgb out;
  out.width = width;
  out.height = height;
  out.px.resize(size_t(width) * size_t(height) * 3);
  // A stride of 0 means packed rows, on both sides. The sRGB setting makes the filter average in
  // linear light, and the clamped edge repeats the border pixels.
  stbir_resize_uint8_generic(picture.px.data(), picture.width, picture.height, 0, out.px.data(), width,
                             height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_SRGB, nullptr);
  return out;
}

std::optional<std::string> Jpeg(const Rgb& picture, int max_edge) {
  // EncodeRgb and Resize compute their reads from width and height alone, so the buffer must hold
  // exactly three bytes for each pixel.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.px.size() != size_t(picture.width) * size_t(picture.height) * 3)
    return std::nullopt;
  auto [w, h] = FitSize(picture.width, picture.height, max_edge);
  Rgb sized;
  // Points at the caller's picture unless scaling is needed, which spares a copy; sized is
  // declared outside the branch so that it outlives the encoding.
  const Rgb* src = &picture;
  if (w != picture.width || h != picture.height) {
    sized = Resize(picture, w, h);
    src = &sized;
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool ok = EncodeRgb(src->px.data(), src->width, src->height, &buf, &size);
  std::optional<std::string> out;
  if (ok && buf) out.emplace(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace quiv::handsos
