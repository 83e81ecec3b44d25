// The one-pass JSON scanner behind json_text.h and frame.h; private to the package.
//
// A Scanner walks a text from left to right and never backs up. Value() checks one whole value
// without recursion (an explicit stack of container kinds, bounded by kMaxDepth); when an output
// buffer is given it also appends the value compacted, repairing invalid UTF-8 inside strings
// instead of refusing it. The frame readers use String() and Value() to walk an object's members and
// keep the exact span of each raw member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/nodeapi/json_text.h"

namespace quiv::nodeapi::internal {

class Scanner {
 public:
  // With out == nullptr the scanner only validates (strict UTF-8); with out it compacts into it.
  explicit Scanner(std::string_view text, std::string* out = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool AtEnd() const { return p_ >= end_; }
  char Peek() const { return *p_; }  // only when !AtEnd()
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const char* Pos() const { return p_; }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // One value at the current position (no white space skipped before or after). `depth` is the
  // number of containers that already enclose it.
  bool Value(int depth);
  // One string token at the current position, which must be '"'. `escaped` tells whether it held a
  // backslash (so a caller can skip decoding plain tokens).
  bool String(bool* escaped = nullptr);
  // Consumes `c` (after white space) or fails with "invalid character ... <context>".
  bool Expect(char c, const char* context);
  // After the top-level value: only white space may follow.
  bool End();

  // Sets a fault at the current position: "invalid character 'x' <context>" or, at the end of the
  // text, "unexpected end of JSON input".
  bool Bad(const char* context);
  bool Eof();

  bool Failed() const { return what_ != nullptr; }
  // "nodeapi: <what> at offset <n>" (or "nodeapi: unexpected end of JSON input").
  std::string FaultText() const;
  // The same without the "nodeapi: " prefix, for callers that name the member first.
  std::string FaultDetail() const;

 private:
  bool Number();
  bool Literal(std::string_view word);
  bool BadUtf8();
  bool TooDeep();
  void Emit(char c) {
    if (out_) out_->push_back(c);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string* out_;

  const char* what_ = nullptr;  // fault context, nullptr while fine
  std::size_t fault_at_ = 0;
  int fault_char_ = -1;  // the offending byte, -1 for faults without one
};

// Length of the valid UTF-8 sequence at p (2 to 4 bytes, p[0] >= 0x80), or 0 if it is invalid.
std::size_t Utf8SequenceLength(const char* p, const char* end);
// Bytes of the maximal invalid subpart at p (at least 1), the unit one U+FFFD replaces.
std::size_t InvalidSubpartLength(const char* p, const char* end);

// Decodes the body of a string token already validated by Scanner::String (the bytes between the
// quotes) and appends the text to out.
void AppendDecodedString(std::string& out, std::string_view body);

// Parses an integer JSON number token (no fraction or exponent) that fits in 64 bits.
bool ParseInt64Token(std::string_view token, int64_t& value);
// Whether a validated JSON number token lies within the range of a double (underflow allowed).
bool NumberFitsDouble(std::string_view token);

}  // namespace quiv::nodeapi::internal
