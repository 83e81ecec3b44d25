// JSON text primitives shared by the frame layer and by any package that writes JSON by hand: a
// compact string writer, an exact validator for raw members, a compactor that makes a raw member
// safe to put on one line, and a string decoder.
//
// Validation is exact: it accepts precisely the JSON texts of RFC 8259 (one value, optionally
// surrounded by white space: space, tab, LF, CR) encoded as UTF-8, and refuses everything else:
// invalid UTF-8 anywhere, a byte-order mark, control characters inside strings, leading zeros,
// "+1", ".5", "1.", NaN, comments, trailing commas, a second value. Escapes of lone surrogates
// ("\ud800") are grammatical JSON and are accepted; decoding turns them into U+FFFD. Nesting deeper
// than kMaxDepth arrays and objects is refused (the limit RFC 8259 allows an implementation to set),
// so that no decoder downstream of us ever meets a document deep enough to exhaust its stack.
//
// Every function here runs in one pass, in time linear in its input, without recursion and without
// building a document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::nodeapi {

// The deepest nesting of arrays and objects any JSON we read or write may have. A value at the top
// level is at depth 0; "[[1]]" has depth 2.
inline constexpr int kMaxDepth = 1000;

// Appends s as a JSON string (with its double quotes), compact and exact:
//   - `"` and `\` are escaped with a backslash;
//   - control characters below U+0020 become \b, \f, \n, \r, \t or \u00xx (lower-case hex);
//   - U+2028 and U+2029 become \u2028 and \u2029 (they end lines in JavaScript);
//   - every invalid UTF-8 sequence (one per maximal invalid subpart) becomes \ufffd;
//   - everything else, "<", ">", "&", DEL and all other non-ASCII characters, is written as is.
// Never fails. This is the spelling of the canonical JSON used for digests, so digests made from
// strings written here agree across programs.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

// Whether text is exactly one JSON value (white space around it allowed), as described above.
bool IsJsonValue(std::string_view text);
// The same check with the fault: "nodeapi: <what> at offset <n>", for example
// "nodeapi: invalid character '}' looking for beginning of value at offset 7",
// "nodeapi: unexpected end of JSON input", "nodeapi: invalid UTF-8 at offset 3",
// "nodeapi: nesting deeper than 1000 levels at offset 1000".
base::Status CheckJsonValue(std::string_view text);

// Appends the one JSON value in `raw` to out, compacted: white space between tokens is dropped, so a
// raw member that came pretty-printed (with line feeds) can never break line framing. Strings and
// numbers are copied byte for byte, except that invalid UTF-8 inside a string is replaced by \ufffd
// (so output never fails on bad bytes a handler let through). Fails, leaving out unchanged, when raw
// is not one JSON value (the grammar and depth rules above); the error reads as CheckJsonValue's.
base::Status AppendCompactJson(std::string& out, std::string_view raw);

// Decodes one JSON string token (with its quotes, nothing around it) to UTF-8. Escapes are
// resolved; a surrogate pair becomes its character and a lone surrogate U+FFFD. Fails on anything
// that is not exactly one valid string token.
base::Result<std::string> DecodeJsonString(std::string_view token);

// Whether s holds nothing but JSON white space (space, tab, LF, CR), or nothing at all.
bool IsJsonBlank(std::string_view s);

}  // namespace quiv::nodeapi
