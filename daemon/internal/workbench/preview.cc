/*
 * Turns tool calls and free text into strings a person can read without hidden characters, and
 * into digests for comparing them. Previews, short texts and notes go through Visible first and
 * are cut afterwards, so their limits count bytes of the escaped form and CutAt works on valid
 * UTF-8. Digest takes the canonical input or a supplied hash instead of the preview. Squash,
 * Collapse and TextSum normalize whitespace, each to a different degree. The functions share no
 * state.
 */
#include "internal/workbench/preview.h"

#include <sodium/crypto_hash_sha256.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include "internal/hookclient/canonical.h"

namespace quiv::workbench {

namespace {

// The length of a valid UTF-8 sequence at p (and its code point), or 0 when the byte there starts
// none: overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t DecodeOne(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads s[i] unchecked, so callers must keep i below s.size().
  unsigned char c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // in bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80. On a 0 return cp may hold a
  // partial value, so callers test the length first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool Hidden(char32_t cp) {
  // C1 controls have category Cc, which the lookup at the end does not test.
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E || cp == 0x2060 || cp == 0xFEFF) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
    return true;
  // Variation selectors are nonspacing marks, so the category test alone would miss them.
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0000 && cp <= 0xE007F)) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool WhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string Field(const nlohmann::json& input, const char* key) {
  // A missing key, a non-string value and a non-object input all give an empty string, so callers
  // need no checks of their own.
  if (!input.is_object()) return "";
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string HexSHA256(std::string_view bytes) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(64);
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// The result can outgrow the input: a zero-width space takes 3 bytes and becomes the 8 of
// <U+200B>.
std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = DecodeOne(text, i, cp);
    if (n == 0) {
      out += "<invalid>";
      // Skips one byte only, so decoding can pick up again at the very next valid character.
      ++i;
      continue;
    }
    if (cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
    } else if (cp < 0x20) {
      // Maps a control to its visible picture: ESC, 0x1B, becomes U+241B. A carriage return is
      // replaced too, as only newline and tab pass unchanged.
      AppendUTF8(out, 0x2400 + cp);
    } else if (cp == 0x7F) {
      AppendUTF8(out, 0x2421);
    } else if (cp >= 0x80 && Hidden(cp)) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Backs up while the byte at n is a continuation byte, so no character is split: for the two bytes
// C3 A9 and n = 1 it returns 0.
size_t CutAt(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The limit excludes the ellipsis, which adds 3 bytes in UTF-8, so a cut result can reach n + 3
// bytes.
std::string ShortText(std::string_view text, size_t n) {
  std::string v = Visible(text);
  if (v.size() <= n) return v;
  v.resize(CutAt(v, n));
  return v + "…";
}

std::string PreviewSource(std::string_view tool, const nlohmann::json& input) {
  if (tool == "Bash") {
    // An empty or missing command falls through to the canonical JSON at the end.
    if (auto c = Field(input, "command"); !c.empty()) return c;
  } else if (tool == "Edit" || tool == "MultiEdit") {
    return "edit " + Field(input, "file_path") + "\n" + Field(input, "old_string") + "\n->\n" +
           Field(input, "new_string");
  } else if (tool == "Read" || tool == "NotebookEdit") {
    return std::string(tool) + " " + Field(input, "file_path");
  } else if (tool == "Write") {
    return "write " + Field(input, "file_path") + "\n" + Field(input, "content");
  } else if (tool == "WebFetch") {
    return "fetch " + Field(input, "url");
  } else if (tool == "ExitPlanMode") {
    return Field(input, "plan");
  }
  return hookclient::Canonical(input);
}

Preview RenderPreview(std::string_view tool, const nlohmann::json& input) {
  Preview p;
  p.text = Visible(PreviewSource(tool, input));
  p.full_len = static_cast<int64_t>(p.text.size());
  if (p.text.size() > 2000) {
    p.text.resize(CutAt(p.text, 2000));
    // Counts the bytes left out: 2500 ASCII bytes give 500, or 501 if a character straddling byte
    // 2000 moves the cut to 1999.
    p.more = p.full_len - static_cast<int64_t>(p.text.size());
  }
  return p;
}

std::string Digest(std::string_view tool, const nlohmann::json& input, std::string_view input_sha256) {
  std::string x;
  bool trimmed = false;
  // The _trimmed flag counts only when a hash came with the input and the flag is a boolean true;
  // otherwise the input itself is digested.
  if (!input_sha256.empty() && input.is_object()) {
    auto it = input.find("_trimmed");
    trimmed = it != input.end() && it->is_boolean() && it->get<bool>();
  }
  x = trimmed ? std::string(input_sha256) : hookclient::Canonical(input);
  std::string text(tool);
  // The NUL keeps tool and payload apart, so "ab" with "c" differs from "a" with "bc".
  text += '\0';
  text += x;
  return hookclient::SHA256(nlohmann::json(text));
}

// Removes whitespace entirely, while invalid bytes are copied as they are. Zero-width characters
// stay, since WhiteSpace does not list them.
std::string Squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = DecodeOne(text, i, cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (!WhiteSpace(cp)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = DecodeOne(text, i, cp);
    if (n != 0 && WhiteSpace(cp)) {
      // Leading whitespace sets no gap, and a trailing gap is never written, so "  a \t b "
      // becomes "a b".
      gap = !out.empty();
      i += n;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    if (n == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string SanitizeNote(std::string_view note) {
  std::string v = Visible(note);
  if (v.size() <= 500) return v;
  // 497 bytes plus three dots keep the result within 500.
  v.resize(CutAt(v, 497));
  return v + "...";
}

std::string TextSum(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // Line breaks go everywhere, not just at the ends, so "ab\r\ncd" and "abcd" hash alike. Doing
    // this before trimming also exposes blanks that stood before a final newline; inner spaces
    // still count.
    if (c != '\r' && c != '\n') s += c;
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return HexSHA256(std::string_view(s).substr(b, e - b));
}

}  // namespace quiv::workbench
