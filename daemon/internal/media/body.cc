/*
 * Builds and reads the text line that carries a file's name and size at the head of a message
 * body, with an optional caption below it. Encoding cleans the name and rounds the size to a short
 * text; decoding checks the line's shape strictly, then cleans the name again, since the body may
 * come from elsewhere. Names are handled as code points, so a cut never splits a character. The
 * extension lookups are plain scans of constant tables and share no state.
 */
#include "internal/media/body.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace quiv::media {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPage = "\xF0\x9F\x93\x84";  // U+1F4C4
constexpr std::string_view kDot = " \xC2\xB7 ";         // " · "
constexpr size_t kMaxNameRunes = 120;

// Control characters, direction marks, line and paragraph separators, and the embedding, override
// and isolate controls. An override such as U+202E can make a name display in another order than
// it is stored, hiding its real extension.
bool IsMarkRune(int r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x200e || r == 0x200f || (r >= 0x2028 && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool IsSpaceRune(int r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
         r == 0x202f || r == 0x205f || r == 0x3000;
}

std::vector<int> Runes(std::string_view s) {
  std::vector<int> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(base::DecodeRune(s, i, len));
    i += len;
  }
  return out;
}

// Takes the half-open range from..to; the caller keeps to within r.size(), as nothing is checked
// here.
std::string FromRunes(const std::vector<int>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) base::AppendRune(out, r[i]);
  return out;
}

std::vector<int> TrimRunes(std::vector<int> r) {
  size_t a = 0, b = r.size();
  while (a < b && IsSpaceRune(r[a])) ++a;
  while (b > a && IsSpaceRune(r[b - 1])) --b;
  return {r.begin() + a, r.begin() + b};
}

std::string TrimText(std::string_view s) {
  const auto r = TrimRunes(Runes(s));
  return FromRunes(r, 0, r.size());
}

// Empty text is refused, which is what makes IsSizeText turn down "1. KB" and ".5 KB".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "\d+(?:\.\d+)? (?:B|KB|MB|GB)"
bool IsSizeText(std::string_view s) {
  // Splits at the first space, so a second one ends up in the unit and fails the comparison.
  const auto sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  const std::string_view num = s.substr(0, sp), unit = s.substr(sp + 1);
  if (unit != "B" && unit != "KB" && unit != "MB" && unit != "GB") return false;
  const auto dot = num.find('.');
  if (dot == std::string_view::npos) return IsDigits(num);
  return IsDigits(num.substr(0, dot)) && IsDigits(num.substr(dot + 1));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kExtMime = {{
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"key", "application/vnd.apple.keynote"},
    {"zip", "application/zip"},
    {"epub", "application/epub+zip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
}};

// Lower case and without a dot, the form FileExt returns.
constexpr std::array kBlocked = {"apk"sv, "aab"sv, "ipa"sv, "exe"sv, "msi"sv, "bat"sv,
                                 "cmd"sv, "scr"sv, "com"sv, "jar"sv, "vbs"sv};

// The count must match the rows: a spare empty pair would match an empty type and return ""
// instead of ".bin".
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kMimeExt = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/jpg", ".jpg"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/heic", ".heic"},
    {"video/mp4", ".mp4"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/webm", ".webm"},
    {"audio/m4a", ".m4a"},
    {"audio/mp4", ".m4a"},
    {"audio/x-m4a", ".m4a"},
}};

}  // namespace

std::string CleanFileName(std::string_view name) {
  std::vector<int> collapsed;
  bool space = false;
  for (int r : Runes(name)) {
    if (IsMarkRune(r) || IsSpaceRune(r)) {
      space = true;
      continue;
    }
    // A run of marks and spaces is only remembered, and written as one space when a further rune
    // follows. Leading and trailing runs therefore vanish: " a \t b " becomes "a b".
    if (space && !collapsed.empty()) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(r);
  }
  if (collapsed.empty()) return "file";
  if (collapsed.size() <= kMaxNameRunes) return FromRunes(collapsed, 0, collapsed.size());
  const std::string whole = FromRunes(collapsed, 0, collapsed.size());
  const std::string ext = FileExt(whole);
  if (!ext.empty()) {
    // The original spelling of the extension: the runes after the last dot.
    size_t dot = collapsed.size();
    while (dot > 0 && collapsed[dot - 1] != '.') --dot;
    const std::string orig_ext = FromRunes(collapsed, dot, collapsed.size());
    // FileExt returns ASCII only, so its byte length is also its rune count. For "pdf" keep is 120
    // - 1 - 3 = 116, and stem, dot and extension come to 120 at most.
    const size_t keep = kMaxNameRunes - 1 - ext.size();
    std::vector<int> stem(collapsed.begin(), collapsed.begin() + static_cast<long>(keep));
    // The cut may fall just after a space, which would otherwise stand before the dot.
    stem = TrimRunes(std::move(stem));
    return FromRunes(stem, 0, stem.size()) + "." + orig_ext;
  }
  std::vector<int> cut(collapsed.begin(), collapsed.begin() + kMaxNameRunes);
  cut = TrimRunes(std::move(cut));
  return FromRunes(cut, 0, cut.size());
}

std::string HumanFileSize(int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  static constexpr std::array kUnits = {"KB"sv, "MB"sv, "GB"sv};
  double v = double(size) / 1024;
  size_t u = 0;
  // Stops at GB, the last unit, so larger sizes just get a larger number: 2^41 bytes gives "2048
  // GB".
  while (v >= 1024 && u + 1 < kUnits.size()) {
    v /= 1024;
    ++u;
  }
  std::string num;
  if (v >= 100) {
    num = std::to_string(static_cast<long long>(std::round(v)));
  } else {
    // Works in whole tenths and leaves out a zero one: 1536 bytes is 1.5 KB, so 15 gives "1.5",
    // while 1048576 bytes gives 10 and "1 MB".
    const double tenths = std::round(v * 10);
    const auto t = static_cast<long long>(tenths);
    num = std::to_string(t / 10);
    if (t % 10 != 0) num += "." + std::to_string(t % 10);
  }
  return num + " " + std::string(kUnits[u]);
}

int64_t ParseFileSize(std::string_view text) {
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos) return 0;
  const std::string num(text.substr(0, sp));
  const std::string_view unit = text.substr(sp + 1);
  // Lets only digits and dots reach strtod, which would also accept signs, exponents, hex and
  // "inf". The end check below then refuses "1.2.3".
  if (num.empty() || num.find_first_not_of("0123456789.") != std::string::npos) return 0;
  char* end = nullptr;
  const double v = std::strtod(num.c_str(), &end);
  if (end != num.c_str() + num.size() || !(v >= 0)) return 0;
  double mult = 0;
  if (unit == "B") mult = 1;
  if (unit == "KB") mult = 1024;
  if (unit == "MB") mult = 1048576;
  if (unit == "GB") mult = 1073741824;
  const double bytes = v * mult;
  // Checked before the cast, as converting a double outside the int64_t range is undefined. "1024
  // GB" is exactly the limit and passes; "1025 GB" gives 0.
  if (mult == 0 || bytes > 1099511627776.0) return 0;
  return static_cast<int64_t>(std::round(bytes));
}

std::string FileExt(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  // No extension for a name without a dot, one whose only dot leads (".profile"), or one ending in
  // a dot. Only the part after the last slash counts, so "dir.d/file" has none either.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
  std::string ext(base.substr(dot + 1));
  if (ext.size() > 10) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

// Compares exactly, so pass what FileExt returns: "EXE" or ".exe" would not match.
bool IsBlockedExt(std::string_view ext) {
  for (auto b : kBlocked) {
    if (b == ext) return true;
  }
  return false;
}

std::string MimeForExt(std::string_view ext) {
  for (const auto& [e, m] : kExtMime) {
    if (e == ext) return std::string(m);
  }
  return {};
}

std::string ExtForMime(std::string_view mime) {
  for (const auto& [m, e] : kMimeExt) {
    if (m == mime) return std::string(e);
  }
  return ".bin";
}

std::string EncodeFileBody(std::string_view name, int64_t size, std::string_view caption) {
  std::string out(kPage);
  out += ' ';
  // The cleaned name holds no line feed, so the first one in the body is the one before the
  // caption.
  out += CleanFileName(name);
  out += kDot;
  out += HumanFileSize(size);
  const std::string cap = TrimText(caption);
  if (!cap.empty()) {
    out += '\n';
    out += cap;
  }
  return out;
}

FileLine DecodeFileBodySize(std::string_view body) {
  const auto nl = body.find('\n');
  std::string_view line = body.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FileLine none;
  if (line.substr(0, kPage.size()) != kPage || line.size() < kPage.size() + 1 || line[kPage.size()] != ' ') {
    return none;
  }
  const std::string_view rest = line.substr(kPage.size() + 1);
  // The last separator counts, because a name may contain one itself: "a · b.pdf · 2 KB" gives the
  // name "a · b.pdf".
  const auto sep = rest.rfind(kDot);
  if (sep == std::string_view::npos || sep == 0) return none;
  const std::string_view name = rest.substr(0, sep), size = rest.substr(sep + kDot.size());
  // IsSizeText is needed beside ParseFileSize, whose 0 can mean either "0 B" or text it refused. A
  // well-formed size above the limit still makes a file line, with size 0.
  if (!IsSizeText(size) || TrimRunes(Runes(name)).empty()) return none;
  FileLine out;
  out.ok = true;
  out.name = CleanFileName(name);
  out.size = ParseFileSize(size);
  // Everything after the first line feed is the caption; later line feeds inside it stay, and only
  // its ends are trimmed.
  if (nl != std::string_view::npos) out.caption = TrimText(body.substr(nl + 1));
  return out;
}

}  // namespace quiv::media
