// Taking the wake phrase off the front of a wake turn's transcript. The speech-to-text hears the
// phrase as it likes ("Alfa", "Halpha", "vis" for "Jarvis"), so words are compared by their letters,
// their vowel groups and a consonant skeleton rather than by spelling.
#include <vector>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/wake/wake.h"

namespace quiv::wake {

namespace {

// Splits on Unicode white space. The views point into s, so its text must outlive the result;
// start is npos while between words.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
    bool space = base::IsSpaceRune(base::DecodeRune(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Gives an empty string when from is at or past the end, as when a transcript is nothing but the
// wake phrase.
std::string Join(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The letters A to Z and the apostrophe, lower-cased; everything else dropped.
std::string Letters(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || c == '\'')
      out += c;
  }
  return out;
}

bool IsGreeting(std::string_view w) {
  std::string l = Letters(w);
  return l == "hi" || l == "ok" || l == "hay" || l == "hey" || l == "okay" || l == "hello";
}

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Counts runs of vowels, with y as a vowel here although IsVowel leaves it out: "jarvis" has 2.
int VowelGroups(std::string_view w) {
  int n = 0;
  bool in = false;
  for (char c : w) {
    bool v = IsVowel(c) || c == 'y';
    if (v && !in) ++n;
    in = v;
  }
  return n;
}

// Here a is the heard word and b the wanted one. When b starts with a vowel, a must start with a
// vowel or with h and a vowel, so "halpha" can stand for "alpha".
bool ShapeMatches(std::string_view a, std::string_view b) {
  if (VowelGroups(a) != VowelGroups(b)) return false;
  if (b.empty() || !IsVowel(b[0])) return true;
  if (!a.empty() && IsVowel(a[0])) return true;
  return a.size() >= 2 && a[0] == 'h' && IsVowel(a[1]);
}

// Drops white space at both ends, then the punctuation and spaces at the front.
std::string CleanFront(std::string_view s) {
  s = base::TrimSpace(s);
  for (;;) {
    if (s.empty()) break;
    char c = s[0];
    if (c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?' || c == '-' || c == ' ') {
      s.remove_prefix(1);
      continue;
    }
    if (s.substr(0, 3) == "\xE2\x80\x93") {  // en dash
      s.remove_prefix(3);
      continue;
    }
    break;
  }
  return std::string(s);
}

}  // namespace

std::string Collapse(std::string_view phrase) { return Join(Fields(phrase), 0); }

// Expects lower case. "ph" becomes "f" first, then vowels, y and apostrophes go and repeats merge,
// even repeats that had a vowel between them: "alpha" gives "lf", "jarvis" gives "jrvs".
std::string Skeleton(std::string_view lower_word) {
  std::string w;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (lower_word[i] == 'p' && i + 1 < lower_word.size() && lower_word[i + 1] == 'h') {
      w += 'f';
      ++i;
    } else {
      w += lower_word[i];
    }
  }
  std::string out;
  for (char c : w) {
    if (c == '\'' || IsVowel(c) || c == 'y') continue;
    if (!out.empty() && out.back() == c) continue;
    out += c;
  }
  // A final r is dropped unless it is the whole skeleton, so "peter" gives "pt".
  if (out.size() > 1 && out.back() == 'r') out.pop_back();
  return out;
}

// Edit distance that keeps only two rows. The swap after each row leaves the newest in prev, which
// is why the answer is read from there.
std::size_t Lev(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool SameWord(std::string_view heard, std::string_view wanted) {
  std::string a = Letters(heard), b = Letters(wanted);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  if (!ShapeMatches(a, b)) return false;
  std::string sa = Skeleton(a), sb = Skeleton(b);
  // A wanted word made only of vowels has no skeleton to compare, so only the exact match above
  // can accept it.
  if (sb.empty()) return false;
  if (sa == sb || sa == "h" + sb) return true;
  // One edit is allowed only for skeletons of four or more letters: "garvis" gives "grvs", one
  // away from "jrvs". In a two-letter skeleton one edit would change half of it.
  return sb.size() >= 4 && Lev(sa, sb) <= 1;
}

std::string StripPhrase(std::string_view transcript, std::string_view phrase) {
  std::vector<std::string_view> t = Fields(transcript), p = Fields(phrase);
  if (t.empty() || p.empty()) return std::string(transcript);
  // A leading greeting is skipped unless the phrase itself starts with it, so "hey" still counts
  // as the first word of a phrase such as "hey jarvis".
  std::size_t skip = (IsGreeting(t[0]) && !SameWord(t[0], p[0])) ? 1 : 0;
  if (skip >= t.size()) return std::string(transcript);
  if (t.size() >= skip + p.size()) {
    bool all = true;
    for (std::size_t i = 0; i < p.size() && all; ++i) all = SameWord(t[skip + i], p[i]);
    if (all) return CleanFront(Join(t, skip + p.size()));
  }
  // Otherwise the first word may be just the tail of the phrase's last word: "vis" ends "jarvis",
  // so that one word is dropped. It needs at least two letters and must be shorter than the whole
  // word.
  std::string last = Letters(p.back()), first = Letters(t[skip]);
  if (first.size() >= 2 && first.size() < last.size() &&
      last.compare(last.size() - first.size(), first.size(), first) == 0)
    return CleanFront(Join(t, skip + 1));
  return std::string(transcript);
}

bool IsShowMe(std::string_view text) {
  std::string flat;
  for (std::size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r >= 'a' && r <= 'z') {
      flat += static_cast<char>(r);
    } else if (r == ' ' || r == '\t' || r == '\n') {
      flat += ' ';
    } else if (r == '.' || r == ',' || r == '!' || r == '?' || r == ':' || r == ';' || r == '-' ||
               r == 0x2013 || r == 0x2014 || r == '"' || r == '\'' || r == 0x2019) {
      // Punctuation vanishes without leaving a space, so "Show me!" matches but "show-me" becomes
      // "showme" and does not. Any character not handled here, such as a digit, rejects the text.
      continue;
    } else {
      return false;
    }
  }
  return Collapse(flat) == "show me";
}

}  // namespace quiv::wake
