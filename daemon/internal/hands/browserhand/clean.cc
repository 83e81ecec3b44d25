// The one cleaner of page text and addresses that the browser hand returns to the Companion.
#include <utf8proc.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/hands/browserhand/session.h"

namespace quiv::browserhand {

namespace {

// The tests cover negative results from the decoder, U+FFFD, the control ranges up to 0x1F and
// 0x7F to 0x9F, and Unicode format characters such as zero-width joiners and direction marks.
bool Dropped(int r) {
  return r < 0 || r == 0xFFFD || r <= 0x1F || (r >= 0x7F && r <= 0x9F) ||
         utf8proc_category(r) == UTF8PROC_CATEGORY_CF;
}

}  // namespace

// A run of spaces is only remembered in pending and written as one space before the next kept
// character, so leading and trailing space vanishes. The limit of 200 counts characters, not
// bytes, and leaves out the escaping backslashes.
std::string Clean(std::string_view text) {
  std::string out;
  size_t written = 0;
  bool pending = false;
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    // Must come before Dropped, which would swallow control characters that count as space and
    // join the words around them.
    if (r >= 0 && base::IsSpaceRune(r)) {
      pending = true;
      continue;
    }
    if (Dropped(r)) continue;
    if (pending && written > 0) {
      out.push_back(' ');
      ++written;
    }
    pending = false;
    // The joining space can itself be the 200th character; the text then ends there and r is not
    // written.
    if (written >= 200) {
      out += "\xE2\x80\xA6";
      return out;
    }
    if (r == '"' || r == '\\') out.push_back('\\');
    base::AppendRune(out, r);
    if (++written >= 200) {
      out += "\xE2\x80\xA6";
      return out;
    }
  }
  return out;
}

// Unlike Clean, this removes spaces altogether. The limit is 300 bytes, applied before the
// removal, so the result can be shorter.
std::string CleanURL(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  std::string cut;
  if (s.size() > 300) {
    // The cut falls on a character boundary, so the answer stays valid UTF-8.
    size_t end = 0;
    for (size_t i = 0, len = 1; i < s.size(); i += len) {
      base::DecodeRune(s, i, len);
      if (i + len > 300) break;
      end = i + len;
    }
    cut = std::string(s.substr(0, end)) + "\xE2\x80\xA6";
  } else {
    cut = std::string(s);
  }
  std::string out;
  for (size_t i = 0, len = 1; i < cut.size(); i += len) {
    int r = base::DecodeRune(cut, i, len);
    if ((r >= 0 && base::IsSpaceRune(r)) || Dropped(r)) continue;
    out.append(cut, i, len);
  }
  return out;
}

// Falls back to the lowercased scheme: with no host, "DATA:text/html" has its colon at 4 and gives
// "data:".
std::string HostForNote(std::string_view url) {
  if (std::string h = HostOf(url); !h.empty()) return h;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon >= 1 && colon <= 19) {
    std::string s(url.substr(0, colon));
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s + ":";
  }
  return "";
}

}  // namespace quiv::browserhand
