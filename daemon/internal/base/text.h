// Text helpers shared by every package: Go-style quoting, UTF-8 repair and control-character filters.
#pragma once

#include <string>
#include <string_view>

namespace quiv::base {

// Quote renders s as Go's %q (strconv.Quote) does: double quotes, \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for bytes that are not UTF-8, \uNNNN / \UNNNNNNNN for runes that are not printable.
std::string Quote(std::string_view s);

bool IsValidUtf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string ToValidUtf8(std::string_view s);

// Replaces every control character (C0, DEL and C1, also line breaks) with `with`. Invalid UTF-8 is
// repaired first. For values from outside that reach a log line or a terminal.
std::string ReplaceControl(std::string_view s, std::string_view with = " ");

// Decodes one UTF-8 rune at s[i]; returns the rune or -1 for an invalid sequence, and sets len to the
// bytes consumed (at least 1).
int DecodeRune(std::string_view s, size_t i, size_t& len);
// The length of the sequence at d (left bytes on) when it is one of the commonest past ASCII, which
// are valid whatever their continuation bytes hold: two bytes from 0xC2, and three from 0xE1 but for
// 0xED (whose second byte may give a surrogate). 0 for any other: DecodeRune's to judge.
inline size_t CommonUtf8Length(const unsigned char* d, size_t left) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (left >= 2 && d[0] >= 0xC2 && d[0] <= 0xDF && cont(d[1])) return 2;
  if (left >= 3 && d[0] >= 0xE1 && d[0] <= 0xEF && d[0] != 0xED && cont(d[1]) && cont(d[2])) return 3;
  return 0;
}
void AppendRune(std::string& out, int rune);
// Characters as the length rules count them: code points, a byte that is not UTF-8 counting as one.
size_t RuneCount(std::string_view s);

// The deepest nesting of arrays and objects in a JSON text, brackets inside strings not counted. A
// reader of untrusted JSON checks it before parsing, so that no text can drive the parser's recursion.
int JsonDepth(std::string_view json);

// Simple case folding of one character (one character to one, never the full folding that turns
// "ß" into "ss").
int SimpleFold(int r);
// A text with every character simply case-folded; bytes that are not UTF-8 count as U+FFFD.
std::string Fold(std::string_view s);
// The first n code points of s (a byte that is not UTF-8 counting as one).
std::string CutRunes(std::string_view s, size_t n);
// The length of s in UTF-16 code units (a byte that is not UTF-8 counting as one unit).
size_t UTF16Len(std::string_view s);

}  // namespace quiv::base
