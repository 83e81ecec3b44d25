// The building blocks every generated contract record uses: raw JSON members, text types that keep
// words they do not know, the decoding modes and the JSON writer. Light on purpose: every package
// includes it through types.h.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace quiv::nodeapi {

// A member carried undecoded: compact JSON text, empty when absent. Relayed byte for byte.
struct RawJson {
  std::string text;

  bool empty() const { return text.empty(); }
  // The compact encoding of a parsed value.
  static RawJson Of(const nlohmann::json& value);
  // Parses the text (an empty text is `{}`); never throws, a broken text gives a discarded value.
  nlohmann::json Parse() const;

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// A text type: one word of a closed list on the wire, kept as text in memory so that a word from a
// newer peer survives decoding and re-encoding. Known() says whether this build knows the word.
template <class Derived>
class Text {
 public:
  Text() = default;
  Text(std::string_view word) : word_(word) {}        // NOLINT: constants convert implicitly
  Text(const char* word) : word_(word) {}             // NOLINT
  Text(std::string word) : word_(std::move(word)) {}  // NOLINT

  const std::string& str() const { return word_; }
  bool empty() const { return word_.empty(); }
  bool Known() const { return Derived::IsKnown(word_); }

  friend bool operator==(const Text& a, const Text& b) { return a.word_ == b.word_; }
  friend bool operator==(const Text& a, std::string_view b) { return a.word_ == b; }
  friend bool operator==(const Text& a, const char* b) { return a.word_ == b; }
  friend auto operator<=>(const Text& a, const Text& b) { return a.word_ <=> b.word_; }

 private:
  std::string word_;
};

// How strictly a decoder treats absent members. Unknown members are ignored and unknown words kept
// in both modes; a member of the wrong JSON type is always a fault.
enum class DecodeMode {
  // Readers of results and events: an absent member keeps its empty value.
  kLenient,
  // Requests: an absent required member is a fault naming it ("client.kind is required"), except
  // the proof members (witness, gesture, click), which stay unset so that the handler answers
  // gesture_required itself.
  kParams,
};

// Appends compact JSON to a string. Object members are separated by Key(); list elements by Sep().
// With redact, the generated encoders write "[redacted]" for secret members (the text form for logs).
// A counting writer (Counting()) writes nothing and only adds up the length the same calls would
// write: EncodedSize without building the text. A bounding writer (Bounding()) adds up a length
// never below it without looking into the texts (six bytes for each byte of a text, the most one
// escape takes): EncodedSizeBound.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out, bool redact = false) : out_(out), redact_(redact) {}
  static JsonWriter Counting() { return JsonWriter(nullptr, false); }
  static JsonWriter Bounding() {
    JsonWriter w(nullptr, false);
    w.bound_ = true;
    return w;
  }

  void BeginObject() {
    Put('{');
    first_ = true;
  }
  void EndObject() {
    Put('}');
    first_ = false;
  }
  void BeginArray() { Put('['); }
  void EndArray() {
    Put(']');
    first_ = false;
  }
  void Sep() { Put(','); }
  void Key(std::string_view key) {
    if (!first_) Put(',');
    first_ = false;
    String(key);
    Put(':');
  }
  // A member name that needs no escaping, given with its separator as `,"name":` (the generated
  // encoders' own names): one append instead of an escaping pass over the name.
  // (Inlined into the generated encoders: a bounding writer, asked for every message of a page, then
  // adds up a record with no call for each member.)
  [[gnu::always_inline]] void PlainKey(std::string_view comma_quoted) {
    Append(first_ ? comma_quoted.substr(1) : comma_quoted);
    first_ = false;
  }
  // Writes a JSON string; invalid UTF-8 is written as U+FFFD, control characters escaped.
  [[gnu::always_inline]] void String(std::string_view s) {
    if (bound_) {
      count_ += 6 * s.size() + 2;
      return;
    }
    WriteString(s);
  }
  void Int(std::int64_t v);
  // Shortest text that reads back as the same double; a value that is not finite is written as 0.
  void Number(double v);
  void Bool(bool v) { Append(v ? "true" : "false"); }
  void Null() { Append("null"); }
  // Writes raw JSON text as it is, or if_empty when it is empty.
  void Raw(std::string_view json, std::string_view if_empty) {
    if (!json.empty()) carried_raw_ = true;
    Append(json.empty() ? if_empty : json);
    first_ = false;
  }
  void Redacted() { String("[redacted]"); }

  bool redact() const { return redact_; }
  // The string written to; null for a counting writer.
  std::string* out() { return out_; }
  // The bytes a counting (or bounding) writer has counted.
  size_t counted() const { return count_; }
  // Whether a raw member's text went out as it was given. Only such text can be anything but valid
  // compact JSON: everything else is the writer's own.
  bool carried_raw() const { return carried_raw_; }

 private:
  void WriteString(std::string_view s);
  void Put(char c) {
    if (out_)
      out_->push_back(c);
    else
      ++count_;
  }
  void Append(std::string_view s) {
    if (out_)
      out_->append(s);
    else
      count_ += s.size();
  }

  std::string* out_;
  bool redact_;
  bool bound_ = false;
  bool first_ = true;
  bool carried_raw_ = false;
  size_t count_ = 0;
};

// A generated record of the contract.
template <class T>
concept ContractRecord = requires {
  typename T::IsContractRecord;
};

// The functions of every record, instantiated once for each in the generated sources:
//   Encode       the contract's JSON: required lists as [], required maps as {}, optional members only
//                when set, maps in byte order of their keys (equal records give equal bytes);
//   LogText      the same with secret members as "[redacted]", for logs;
//   EncodedSize  the length of Encode's text;
//   EncodedSizeBound  a length never below it, found without reading the texts;
//   Decode       reads JSON text (blank text reads as {}); DecodeValue reads a parsed value. Unknown
//                members are ignored and unknown words kept; see DecodeMode for absent members;
//   Check        lengths, patterns, ranges, closed words and the record's rules.
// Fault texts name the member ("client.kind is required") and carry no package prefix, since they
// follow "invalid params: " on the wire.
template <ContractRecord T>
void Encode(JsonWriter& w, const T& v);
template <ContractRecord T>
std::string Encode(const T& v);
template <ContractRecord T>
std::string LogText(const T& v);
template <ContractRecord T>
size_t EncodedSize(const T& v);
template <ContractRecord T>
size_t EncodedSizeBound(const T& v);
template <ContractRecord T>
base::Status DecodeValue(const nlohmann::json& j, T* out, DecodeMode mode = DecodeMode::kLenient);
template <ContractRecord T>
base::Status Decode(std::string_view text, T* out, DecodeMode mode = DecodeMode::kLenient);
template <ContractRecord T>
base::Status Check(const T& v);

}  // namespace quiv::nodeapi
