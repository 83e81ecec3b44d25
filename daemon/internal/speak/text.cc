// The text steps of reading aloud: Markdown out, then chunks that a speech request takes. Code points
// come from utf8proc; white space is Unicode's.
#include <utf8proc.h>

#include <cmath>

#include "internal/base/unicode_space.h"
#include "internal/speak/speak.h"

namespace quiv::speak {

namespace {

// Turns Markdown into speakable text, splits that text into pieces of limited length, and measures
// how loud a stretch of audio is. Plain works on bytes, line by line. Chunks decodes to code
// points, so its cuts cannot fall inside a UTF-8 sequence, and encodes each piece again;
// LastBoundary finds its cuts, with the kind of boundary passed in as a test. Level stands apart
// and reads only 16-bit samples.
std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that is not UTF-8 reads as the replacement character
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string Encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  utf8proc_uint8_t buf[4];
  for (std::size_t i = from; i < to; ++i) {
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cps[i]), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

bool IsSpace(char32_t cp) { return base::IsSpaceRune(static_cast<int>(cp)); }

void EraseAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      out += s[i++];
    }
  }
  s.swap(out);
}

}  // namespace

std::string Plain(std::string_view text) {
  std::string out;
  bool fenced = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // The fence lines are dropped with the code between them. A fence that is not closed drops
    // everything to the end of the text.
    if (base::TrimSpace(line).substr(0, 3) == "```") {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == '#' || line[lead] == '>' || line[lead] == ' ')) ++lead;
    out.append(line.substr(lead));
    out += '\n';
  }
  // Single underscores are not in the list, so snake_case stays whole while "**bold**" becomes
  // "bold".
  for (std::string_view mark : {"**", "__", "`", "*"}) EraseAll(out, mark);
  return std::string(base::TrimSpace(out));
}

bool IsSentenceEnd(char32_t cp) {
  return cp == U'\n' || cp == U'!' || cp == U'.' || cp == U'?' || cp == 0x0964 || cp == 0x2026;
}

// Searches backwards and returns the index of the match itself, or -1. White space must follow a
// match unless it is a newline or the last point, so "3.14" is not cut at its dot. Index 0 is not
// tried, and limit must be at least 1 because the subtraction is unsigned.
long LastBoundary(const std::vector<char32_t>& cps, std::size_t limit, bool (*test)(char32_t)) {
  if (cps.empty()) return -1;
  std::size_t top = std::min(limit, cps.size()) - 1;
  for (std::size_t i = top; i >= 1; --i) {
    if (!test(cps[i])) continue;
    if (i == cps.size() - 1 || IsSpace(cps[i + 1]) || cps[i] == U'\n') return static_cast<long>(i);
  }
  return -1;
}

std::vector<std::string> Chunks(std::string_view text) {
  std::vector<std::string> out;
  std::vector<char32_t> rest = Decode(base::TrimSpace(text));
  while (!rest.empty()) {
    if (rest.size() <= kChunkPoints) {
      std::string last(base::TrimSpace(Encode(rest, 0, rest.size())));
      if (!last.empty()) out.push_back(std::move(last));
      break;
    }
    long cut = LastBoundary(rest, kChunkPoints, &IsSentenceEnd);
    if (cut < 0) cut = LastBoundary(rest, kChunkPoints, &IsSpace);
    // With no boundary found the cut is hard: 2,500 unbroken points give chunks of 2,000 and 500.
    // Each round removes at least two points, so the loop ends.
    if (cut < 0) cut = static_cast<long>(kChunkPoints) - 1;
    std::size_t end = static_cast<std::size_t>(cut) + 1;
    std::string chunk(base::TrimSpace(Encode(rest, 0, end)));
    if (!chunk.empty()) out.push_back(std::move(chunk));
    rest.erase(rest.begin(), rest.begin() + static_cast<long>(end));
  }
  return out;
}

// Root mean square of the 50 ms before elapsed_s: at rate 24000 and 1.0 s, samples 22800 to 23999.
// Only end is clamped to the audio, so past its end the window shrinks and then gives 0.
double Level(const std::vector<std::int16_t>& pcm, int rate, double elapsed_s) {
  if (rate <= 0) return 0;
  auto pos = static_cast<long long>(elapsed_s * rate);
  long long end = std::clamp<long long>(pos, 0, static_cast<long long>(pcm.size()));
  long long start = std::max<long long>(0, pos - rate / 20);
  if (start >= end) return 0;
  double sum = 0;
  for (long long i = start; i < end; ++i) {
    double v = pcm[static_cast<std::size_t>(i)] / 32768.0;
    sum += v * v;
  }
  return std::min(1.0, std::sqrt(sum / static_cast<double>(end - start)));
}

}  // namespace quiv::speak
