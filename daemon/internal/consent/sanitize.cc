#include "internal/consent/sanitize.h"

#include <utf8proc.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "internal/base/text.h"
#include "internal/consent/scans.h"

namespace quiv::consent {
namespace {

constexpr size_t kStringBound = 8192;

// One code point at s[i]: its value and length, or length 0 for an invalid sequence.
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto* d = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  // The commonest sequences past ASCII are read here; the rest (overlong forms, surrogates, four
  // bytes, faults) are the library's to read.
  switch (base::CommonUtf8Length(d, left)) {
    case 2:
      return {static_cast<char32_t>((d[0] & 0x1F) << 6 | (d[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>((d[0] & 0x0F) << 12 | (d[1] & 0x3F) << 6 | (d[2] & 0x3F)), 3};
    default:
      break;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0, 0};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

// The first flagged byte of a word read from memory (little-endian: its lowest flagged byte).
size_t FirstFlagged(uint64_t flags) {
  static_assert(std::endian::native == std::endian::little);
  return static_cast<size_t>(__builtin_ctzll(flags)) / 8;
}

#if defined(__x86_64__)
// PrintableEnd's whole blocks of 32 bytes: gives where the run ends, or the block it did not reach.
__attribute__((target("avx2"))) size_t PrintableEndAvx2(const unsigned char* d, size_t i, size_t n) {
  const __m256i below = _mm256_set1_epi8(0x1F), del = _mm256_set1_epi8(0x7F);
  for (; i + 32 <= n; i += 32) {
    // As signed bytes, 0x80 and up are negative: under 0x20 too.
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i ok = _mm256_and_si256(_mm256_cmpgt_epi8(v, below), _mm256_cmpgt_epi8(del, v));
    if (auto bad = ~static_cast<uint32_t>(_mm256_movemask_epi8(ok)))
      return i + static_cast<size_t>(__builtin_ctz(bad));
  }
  return i;
}
#endif

// Where the run of printable ASCII (0x20 to 0x7E) starting at i ends; 32 (with AVX2) or eight bytes
// a step.
__attribute__((always_inline)) inline size_t PrintableEnd([[maybe_unused]] bool avx2, const unsigned char* d,
                                                          size_t i, size_t n) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
#if defined(__x86_64__)
  // The first 16 bytes here (SSE2, which every x86-64 has): most runs of agent output end within
  // them, before a call to the wider form would pay for itself.
  if (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i ok =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmpgt_epi8(_mm_set1_epi8(0x7F), v));
    if (const auto bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffff)
      return i + static_cast<size_t>(__builtin_ctz(bad));
    i += 16;
  }
  if (avx2 && i + 32 <= n) {
    i = PrintableEndAvx2(d, i, n);
    if (i + 32 <= n) return i;
  }
#endif
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, d + i, 8);
    // A byte under 0x20, or of 0x7F and up. The subtraction borrows and the add carries only out of
    // a byte that is flagged itself, so the lowest flag is exact.
    if (uint64_t f = (((x - 0x20 * ones) & ~x) | (x + ones) | x) & highs) return i + FirstFlagged(f);
    i += 8;
  }
  while (i < n && d[i] >= 0x20 && d[i] < 0x7F) i++;
  return i;
}

size_t PrintableEnd(const unsigned char* d, size_t i, size_t n) {
  static const bool avx2 = detail::HaveAvx2();
  return PrintableEnd(avx2, d, i, n);
}

// Where the run of ASCII starting at i ends.
size_t AsciiEnd(const unsigned char* d, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, d + i, 8);
    if (uint64_t f = x & 0x8080808080808080ULL) return i + FirstFlagged(f);
    i += 8;
  }
  while (i < n && d[i] < 0x80) i++;
  return i;
}

// A character on the current line; plain data, so a long line costs no allocation per cell.
struct Cell {
  char32_t ch = ' ';
  bool hidden = false;
};

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

class Stripper {
 public:
  // drop_invisible: invisible characters are removed from the text as it is written, and counted.
  Stripper(std::string_view in, SanitizeStats* st, bool drop_invisible = false)
      : in_(in), st_(st), drop_invisible_(drop_invisible) {}

  std::string Run() {
    size_t i = 0, n = in_.size();
    out_.reserve(n);
    const auto* data = reinterpret_cast<const unsigned char*>(in_.data());
    while (i < n) {
      unsigned char b = data[i];
      if (b == 0x1B) {
        i = Escape(i);
        continue;
      }
      if (b >= 0x20 && b < 0x7F) {
        size_t j = PrintableEnd(data, i + 1, n);
        PutRun(in_.substr(i, j - i));
        i = j;
        continue;
      }
      char32_t cp;
      if (b < 0x80) {  // one byte: a control character here
        cp = b;
        i++;
      } else {
        auto [c, len] = Decode(in_, i);
        if (len == 0) {
          i++;
          continue;
        }
        cp = c;
        i += len;
      }
      if (cp == '\r') {
        // A return that ends its line leaves a plain line as it is: no cells are needed.
        if (!(plain_ && i < n && data[i] == '\n')) MoveCursor();
        col_ = 0;
      } else if (cp == '\b') {
        MoveCursor();
        if (col_ > 0) col_--;
      } else if (cp == '\n') {
        EndLine();
        out_ += '\n';
      } else if (cp == '\t') {
        Put(' ');
      } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
        // other control characters are dropped
      } else if (plain_ && !hidden_ && cp >= 0x80) {
        out_.append(in_.data() + i - CodeLength(cp), CodeLength(cp));  // valid: Decode took it whole
        if (IsInvisibleFormat(cp)) invisible_ = true;
      } else {
        if (cp >= 0x80 && !hidden_ && IsInvisibleFormat(cp)) invisible_ = true;
        Put(cp);
      }
    }
    EndLine();
    return std::move(out_);
  }

 private:
  // A run of printable ASCII: while the line is plain (written left to right, nothing hidden, the
  // cursor at its end) it is appended whole; otherwise cell by cell.
  void PutRun(std::string_view run) {
    if (plain_ && !hidden_) {
      out_.append(run);
      return;
    }
    for (char c : run) Put(static_cast<unsigned char>(c));
  }

  static size_t CodeLength(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

  // Leaves the plain form: the line's text (valid UTF-8, written by this class) becomes one cell per
  // code point.
  void Cells() {
    if (!plain_) return;
    plain_ = false;
    std::string_view text(out_.data() + line_start_, out_.size() - line_start_);
    line_.reserve(text.size());
    for (size_t k = 0; k < text.size();) {
      auto b = static_cast<unsigned char>(text[k]);
      if (b < 0x80) {
        line_.push_back(Cell{b, false});
        k++;
        continue;
      }
      auto [cp, len] = Decode(text, k);
      line_.push_back(Cell{cp, false});
      k += len;
    }
    col_ = line_.size();
    out_.resize(line_start_);
  }

  void Put(char32_t ch) {
    Cells();
    if (col_ < line_.size()) {
      Cell& old = line_[col_];
      if (old.ch != ' ' && !old.hidden) st_->overwritten++;
      old.ch = ch;
      old.hidden = hidden_;
    } else {
      line_.push_back(Cell{ch, hidden_});
    }
    col_++;
  }

  // Ends the current line; one that is plain, ends in no blank and holds no invisible character is
  // done as it stands, in line at every line feed. The rest is the line's full close.
  __attribute__((always_inline)) void EndLine() {
    if (plain_ && !invisible_ &&
        (out_.size() <= line_start_ || (out_.back() != ' ' && out_.back() != '\t'))) {
      col_ = 0;
      line_start_ = out_.size() + 1;
      return;
    }
    CloseLine();
  }

  void CloseLine() {
    size_t start = line_start_;
    plain_ = true;
    for (const auto& c : line_) {
      if (c.hidden) {
        if (c.ch != ' ') st_->hidden++;
        out_ += ' ';
      } else {
        AppendUTF8(out_, c.ch);
      }
    }
    while (out_.size() > start && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    // Invisible characters leave the line as it is written, after its trailing blanks were cut (so
    // the line ends as a later pass over the whole text would leave it).
    if (invisible_ && drop_invisible_ && out_.size() > start) DropInvisible(start);
    invisible_ = false;
    line_.clear();
    col_ = 0;
    line_start_ = out_.size() + 1;  // after the line feed the caller writes, or the end
  }

  void MoveCursor() { Cells(); }

  // Removes the invisible characters of out_ from `from` on (valid UTF-8, written by this class).
  void DropInvisible(size_t from) {
    size_t w = from;
    for (size_t r = from; r < out_.size();) {
      auto b = static_cast<unsigned char>(out_[r]);
      size_t len = 1;
      bool drop = false;
      if (b >= 0x80) {
        auto [cp, n] = Decode(out_, r);
        len = n;
        drop = IsInvisibleFormat(cp);
      }
      if (drop) {
        st_->invisible++;
      } else {
        if (w != r) std::memmove(&out_[w], &out_[r], len);
        w += len;
      }
      r += len;
    }
    out_.resize(w);
  }

  // The escape at i; gives where reading resumes.
  size_t Escape(size_t i) {
    size_t n = in_.size();
    if (i + 1 >= n) return n;  // a last escape is dropped
    char c = in_[i + 1];
    if (c == 'P' || c == 'X' || c == '^' || c == '_' || c == ']') {
      size_t body = i + 2, end = std::min(n, body + kStringBound);
      for (size_t j = body; j < end; j++) {
        size_t term = 0;
        if (in_[j] == '\x07')
          term = 1;
        else if (in_[j] == '\x1b' && j + 1 < n && in_[j + 1] == '\\')
          term = 2;
        if (term) {
          if (c == ']') Command(in_.substr(body, j - body));
          return j + term;
        }
      }
      return end;  // no terminator within the bound: the introducer and the bytes searched go
    }
    if (c == '[') {
      size_t j = i + 2;
      while (j < n && in_[j] >= 0x20 && in_[j] <= 0x3F) j++;
      if (j < n && in_[j] >= 0x40 && in_[j] <= 0x7E) {
        if (in_[j] == 'm') {
          Style(in_.substr(i + 2, j - i - 2));
          hidden_ = concealed_ || (fg_.kind != 0 && fg_ == bg_);
        }
        return j + 1;
      }
      return j;
    }
    size_t j = i + 1;
    while (j < n && in_[j] >= 0x20 && in_[j] <= 0x2F) j++;
    if (j < n && in_[j] >= 0x30 && in_[j] <= 0x7E) return j + 1;
    return j;
  }

  void Command(std::string_view body) {
    std::string_view num = body.substr(0, body.find(';'));
    if (num == "8") {
      std::string_view rest = body.substr(0, 2) == "8;" ? body.substr(2) : body;
      if (rest.find(';') != std::string_view::npos && rest.back() != ';') st_->links++;
    } else if (num == "52") {
      st_->clipboard++;
    }
  }

  // A colour as the style sets it: none, one of the numbered palette, or a true colour. Two colours
  // are the same when they name the same entry; a basic colour is the palette's first sixteen.
  struct Colour {
    uint8_t kind = 0;  // 0 none, 1 palette, 2 true colour
    uint64_t a = 0, b = 0, c = 0;
    bool operator==(const Colour&) const = default;
  };

  void Style(std::string_view params) {
    // The commonest code, one or two digits alone, needs no list of parts.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (params.size() == 1 && digit(params[0])) return Code(static_cast<uint64_t>(params[0] - '0'));
    if (params.size() == 2 && digit(params[0]) && digit(params[1])) {
      const auto code = static_cast<uint64_t>((params[0] - '0') * 10 + (params[1] - '0'));
      if (code != 38 && code != 48) return Code(code);
    }
    // The parts read as numbers in one pass (a part that is empty or holds a non-digit is no number),
    // on the stack for any ordinary sequence; the stack's room is left unset (each part is written
    // before it is read), as clearing it cost a quarter of a colour code's reading.
    struct Part {
      uint64_t v;  // 0 for no number
      bool number;
    };
    constexpr size_t kSmall = 32;
    Part small[kSmall];
    std::vector<Part> big;
    size_t np = 0;
    auto push = [&](Part part) __attribute__((always_inline)) {
      if (np < kSmall) {
        small[np++] = part;
        return;
      }
      if (big.empty()) big.assign(small, small + kSmall);
      big.push_back(part);
      np++;
    };
    uint64_t v = 0;
    size_t digits = 0;
    bool number = true, only_separators = true;
    for (char c : params) {
      if (c == ';' || c == ':') {
        push(Part{number && digits ? v : 0, number && digits > 0});
        v = digits = 0;
        number = true;
      } else if (c >= '0' && c <= '9') {
        v = v > 100000000000ULL ? v : v * 10 + static_cast<uint64_t>(c - '0');  // saturates
        digits++;
      } else {
        number = false;
      }
      only_separators &= c == ';' || c == ':';
    }
    if (only_separators) return Reset();  // no parameter at all
    push(Part{number && digits ? v : 0, number && digits > 0});
    const Part* parts = np <= kSmall ? small : big.data();
    auto at = [&](size_t k) -> uint64_t { return k < np ? parts[k].v : 0; };
    for (size_t k = 0; k < np;) {
      if (!parts[k].number) {
        k++;
        continue;
      }
      const uint64_t code = parts[k].v;
      if (code == 38 || code == 48) {
        Colour& key = code == 38 ? fg_ : bg_;
        const bool has = k + 1 < np && parts[k + 1].number;
        const uint64_t sel = has ? parts[k + 1].v : 0;
        if (has && sel == 5) {
          key = Colour{1, at(k + 2), 0, 0};
          k += 3;
        } else if (has && sel == 2) {
          key = Colour{2, at(k + 2), at(k + 3), at(k + 4)};
          k += 5;
        } else {
          k += 2;
        }
        continue;
      }
      Code(code);
      k++;
    }
  }

  // Each colour is set from the constant on its own. Chained (`fg_ = bg_ = Colour{}`), the copy
  // read bg_ back in wider loads than the stores that had just written it, which the processor cannot
  // forward from them: every reset stalled, and that was half the time of reading styles.
  void Reset() {
    concealed_ = false;
    fg_ = Colour{};
    bg_ = Colour{};
  }

  // A code other than a colour's 38 or 48.
  void Code(uint64_t code) {
    if (code == 0) {
      Reset();
    } else if (code == 8) {
      concealed_ = true;
    } else if (code == 28) {
      concealed_ = false;
    } else if (code == 39) {
      fg_ = Colour{};
    } else if (code == 49) {
      bg_ = Colour{};
    } else if (code >= 30 && code <= 37) {
      fg_ = Colour{1, code - 30, 0, 0};
    } else if (code >= 90 && code <= 97) {
      fg_ = Colour{1, code - 82, 0, 0};
    } else if (code >= 40 && code <= 47) {
      bg_ = Colour{1, code - 40, 0, 0};
    } else if (code >= 100 && code <= 107) {
      bg_ = Colour{1, code - 92, 0, 0};
    }
  }

  std::string_view in_;
  SanitizeStats* st_;
  bool drop_invisible_ = false;
  bool invisible_ = false;  // the current line was given an invisible character
  std::string out_;
  std::vector<Cell> line_;
  size_t col_ = 0;
  // The plain form of the current line (see PutRun); line_ is empty while it holds.
  bool plain_ = true;
  size_t line_start_ = 0;  // where the current line begins in out_
  bool concealed_ = false;
  bool hidden_ = false;  // what the style makes of the next character
  Colour fg_, bg_;
};

std::string ValidOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    size_t j = i;
    while (j < s.size() && data[j] < 0x80) j++;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    auto [cp, len] = Decode(s, i);
    if (len == 0) {
      i++;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

}  // namespace

bool IsInvisibleFormat(char32_t c) {
  if (c == '\n') return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) ||
      (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F))
    return true;
  // From U+2070 to U+FDFF Unicode has no format character and no line or paragraph separator: the
  // arrows, symbols, box drawing and East Asian scripts that agent output is full of need no look-up.
  if (c >= 0x2070 && c < 0xFE00) return false;
  if (c > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

namespace {

// The first invisible character at or after i, or the end.
size_t NextInvisible(std::string_view text, size_t i) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    i = AsciiEnd(data, i, text.size());
    if (i >= text.size()) break;
    auto [cp, len] = Decode(text, i);
    if (len == 0) {
      i++;
      continue;
    }
    if (IsInvisibleFormat(cp)) return i;
    i += len;
  }
  return text.size();
}

// Removes invisible characters in place of a copy: text is given back as it was when it has none.
int64_t RemoveInvisibleIn(std::string& text) {
  size_t first = NextInvisible(text, 0);
  if (first == text.size()) return 0;
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, first);
  int64_t n = 0;
  for (size_t i = first; i < text.size();) {
    auto [cp, len] = Decode(text, i);  // an invisible character: whole
    n++;
    i += len;
    size_t next = NextInvisible(text, i);
    out.append(text, i, next - i);
    i = next;
  }
  text = std::move(out);
  return n;
}

}  // namespace

std::pair<std::string, int64_t> RemoveInvisible(std::string_view text) {
  std::string out(text);
  int64_t n = RemoveInvisibleIn(out);
  return {std::move(out), n};
}

std::string StripTerminal(std::string_view text, SanitizeStats* stats) {
  SanitizeStats local;
  return Stripper(text, stats ? stats : &local).Run();
}

std::pair<std::string, SanitizeStats> Sanitize(std::string_view text) {
  SanitizeStats st;
  // One reading of the text: the screen's text with the invisible characters left out as it is
  // written (valid UTF-8 by construction: whole code points only), then the redaction over it.
  std::string s = Stripper(text, &st, /*drop_invisible=*/true).Run();
  auto [red, kinds] = RedactOwned(std::move(s));
  st.kinds = std::move(kinds);
  st.redactions = static_cast<int64_t>(st.kinds.size());
  // Every step keeps the text valid; the check stays as the last guard, and copies only on a fault.
  if (!base::IsValidUtf8(red)) red = ValidOnly(red);
  return {std::move(red), std::move(st)};
}

size_t detail::PrintableEnd(Scan scan, const unsigned char* d, size_t i, size_t n) {
  return consent::PrintableEnd(scan != Scan::kPlain, d, i, n);
}

}  // namespace quiv::consent
