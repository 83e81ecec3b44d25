/*
 * Handles UTF-8 text that may be malformed: checking, repairing, quoting, case folding, cutting
 * and measuring it. Nearly all of it steps through the text with DecodeRune, which reports a
 * character or a malformed run together with the bytes to skip, so the functions agree on where
 * each piece ends. JsonDepth stands apart and scans plain bytes, since JSON's brackets, quotes and
 * backslashes are ASCII.
 */
#include "internal/base/text.h"

#include <utf8proc.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quiv::base {

// Needs i < s.size(), as the first byte is read unchecked. Returns the code point, or -1 for
// malformed input; len is at least 1 either way, so callers' loops move on. E2 82 AC gives 0x20AC
// with len 3, while E2 82 41 gives -1 with len 2, leaving the "A" to be read next.
int DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  int need;
  int rune;
  // Bounds for the second byte, narrowed after some lead bytes: E0 and F0 would otherwise allow
  // overlong forms, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    rune = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    rune = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The text ends inside the character; len covers just the bytes that are left.
    if (static_cast<size_t>(k) >= n) {
      len = k;
      return -1;
    }
    unsigned char b = p[k];
    if (b < lo || b > hi) {
      len = k;
      return -1;
    }
    // Only the second byte has special bounds; later ones take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
    rune = (rune << 6) | (b & 0x3F);
  }
  len = need + 1;
  return rune;
}

// A malformed run counts as one, just as ToValidUtf8 turns it into one U+FFFD.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len, ++n) DecodeRune(s, i, len);
  return n;
}

void AppendRune(std::string& out, int r) {
  // Surrogates and values out of range have no UTF-8 form, so out stays valid whatever r is.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// At the top of each round i stands at the start of a character: the word steps pass over ASCII
// only, and the others skip whole characters.
bool IsValidUtf8(std::string_view s) {
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");
  for (size_t i = 0; i < s.size();) {
    // Texts are mostly ASCII: 32 bytes without a high bit are passed over at once, and in a word
    // that has one, the bytes before it.
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighs) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= s.size()) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      if ((v & kHighs) == 0) {
        i += 8;
        continue;
      }
      // The lowest set bit belongs to the first non-ASCII byte. With two ASCII bytes before it
      // that is bit 23, and 23 / 8 = 2 bytes are skipped; i then stands on a lead or stray byte
      // for the checks below.
      i += static_cast<size_t>(__builtin_ctzll(v & kHighs)) / 8;
    } else if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 means the quick check did not settle it, and DecodeRune has the last word.
    if (size_t quick = CommonUtf8Length(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i)) {
      i += quick;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Works on decoded characters, not bytes: the second byte of a longer character may lie in 0x80 to
// 0x9F and must not be taken for a control character. An empty `with` drops the controls;
// malformed runs become U+FFFD regardless.
std::string ReplaceControl(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      out.append("\xEF\xBF\xBD");
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      out.append(with);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {
bool IsPrintRune(int r) {
  if (r == ' ') return true;
  auto cat = utf8proc_category(r);
  switch (cat) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    if (r < 0) {
      for (size_t k = 0; k < len; ++k) {
        out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k])));
      }
      i += len;
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        if (r < 0x80 && r >= 0x20 && r != 0x7F) {
          out.push_back(static_cast<char>(r));
        } else if (r >= 0x80 && IsPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out.append(fmt::format("\\x{:02x}", r));
        } else if (r < 0x10000) {
          out.append(fmt::format("\\u{:04x}", r));
        } else {
          out.append(fmt::format("\\U{:08x}", r));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Finds the deepest nesting without parsing, skipping brackets inside strings: {"a":"[[","b":[1]}
// gives 2. It does not check that the text is JSON or that brackets match in kind.
int JsonDepth(std::string_view json) {
  int d = 0, most = 0;
  bool in_str = false, esc = false;
  for (char c : json) {
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++d > most) most = d;
    } else if (c == '}' || c == ']') {
      --d;
    }
  }
  return most;
}

// utf8proc carries the full folding; where that gives one character it is the simple one, and the
// characters whose full folding is longer fold simply to their lower case, but for the four below.
int SimpleFold(int r) {
  switch (r) {
    case 0x0130:  // capital I with dot folds only in full and Turkic folding
      return r;
    // Lower casing leaves this and the next two unchanged, so they would not match their partners:
    // U+FB05 and U+FB06, for example, both fold in full to "st".
    case 0x1FD3:
      return 0x0390;
    case 0x1FE3:
      return 0x03B0;
    case 0xFB05:
      return 0xFB06;
    default:
      break;
  }
  utf8proc_int32_t buf[4];
  int last = 0;
  auto n = utf8proc_decompose_char(r, buf, 4, UTF8PROC_CASEFOLD, &last);
  // A longer folding is not used: sharp s (U+00DF) would give "ss", so it takes the lower-case
  // path and stays itself.
  if (n == 1) return buf[0];
  return utf8proc_tolower(r);
}

// The result is valid UTF-8 but may differ in length from s: the Kelvin sign U+212A, three bytes,
// becomes a one-byte k. Offsets in one do not fit the other.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    AppendRune(out, r < 0 ? 0xFFFD : SimpleFold(r));
    i += len;
  }
  return out;
}

// n counts characters, not bytes, so none is split. A malformed run counts as one and is kept as
// it is; a text with fewer than n comes back whole.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

size_t UTF16Len(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = DecodeRune(s, i, len);
    // Characters above U+FFFF take a surrogate pair in UTF-16. A malformed run, with r = -1,
    // counts 1, the same as the U+FFFD that would replace it.
    n += r > 0xFFFF ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace quiv::base
