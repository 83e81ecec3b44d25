/*
 * Turns the JSON array of a page call into typed slots, and a method's result back into JSON.
 * ReadArgs tries a quick scan that copies nothing and falls back to the full parser; both fill the
 * same slots. Are must confirm the count and kinds before a slot is read, since Text and Truth
 * check neither.
 */
#include "internal/app/boundargs.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace quiv::app::bound {

namespace {

// JSON's four whitespace characters; isspace would also accept others, such as a vertical tab.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The arrays pages send, read without building a document: texts of plain printable ASCII, true,
// false. Anything else (an escape, a number, a nested value, bytes past ASCII) says no, and the full
// reading decides.
bool Args::ReadPlain(std::string_view s) {
  // Over the bytes themselves: every page call passes here.
  const char* p = s.data();
  const char* const end = p + s.size();
  auto ws = [&] {
    while (p < end && Space(*p)) ++p;
  };
  auto word = [&](const char* w, size_t n) {
    // The length is tested first, so memcmp does not read past the end. The position moves on a
    // match alone.
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, w, n) != 0) return false;
    p += n;
    return true;
  };
  ws();
  if (p == end || *p != '[') return false;
  ++p;
  ws();
  n_ = 0;
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      // Tested before a slot is written, so a fifth value cannot overrun the arrays. It also
      // refuses text that ends after a comma.
      if (n_ == kMax || p == end) return false;
      if (word("true", 4)) {
        kind_[n_] = 'b', truth_[n_] = true;
      } else if (word("false", 5)) {
        kind_[n_] = 'b', truth_[n_] = false;
      } else if (*p == '"') {
        const char* start = ++p;
        while (p < end && *p != '"') {
          const auto c = static_cast<unsigned char>(*p);
          if (c < 0x20 || c >= 0x7f || c == '\\') return false;
          ++p;
        }
        if (p == end) return false;
        kind_[n_] = 's';
        text_[n_] = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
      } else {
        return false;
      }
      ++n_;
      ws();
      if (p < end && *p == ',') {
        ++p;
        ws();
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      // Catches a run-on such as "truex", where neither a comma nor a bracket follows the value.
      return false;
    }
  }
  ws();
  return p == end;
}

bool Args::ReadFull(std::string_view s) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto v = nlohmann::json::parse(s, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return false;
  n_ = std::min(v.size(), kMax);
  // Five values give n_ = 4 and many_ = true: reading succeeds, but Are then refuses any kinds.
  many_ = v.size() > kMax;
  decoded_.reserve(kMax);  // the views below stay where they point
  for (size_t i = 0; i < n_; ++i) {
    // Numbers, null and nested values keep this mark, which matches neither s nor b.
    kind_[i] = 'x';
    if (v[i].is_string()) {
      kind_[i] = 's';
      decoded_.push_back(v[i].get<std::string>());
      text_[i] = decoded_.back();
    } else if (v[i].is_boolean()) {
      kind_[i] = 'b';
      truth_[i] = v[i].get<bool>();
    }
  }
  return true;
}

// For example, ["a",true] matches "sb", and an empty array matches "".
bool Args::Are(std::string_view kinds) const {
  if (many_ || kinds.size() != n_) return false;
  for (size_t i = 0; i < n_; ++i)
    if (kind_[i] != kinds[i]) return false;
  return true;
}

bool ReadArgs(std::string_view text, Args* out) { return out->ReadPlain(text) || out->ReadFull(text); }

base::Error BadArgumentsError(std::string_view method) {
  return base::Error("winkit: bad arguments for " + std::string(method));
}

// Appends to out. The dump throws if s is not valid UTF-8.
void WriteText(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

// A whole number keeps its fraction, so 2 is written as 2.0; infinity and NaN become null.
void WriteNumber(std::string& out, double d) { out += nlohmann::json(d).dump(); }

base::Result<std::string> AnswerOf(const base::Status& st) {
  static const std::string kNothing = "null";
  if (!st) return tl::unexpected<base::Error>(st.error());
  return kNothing;
}

base::Result<std::string> AnswerOf(const base::Result<std::string>& r) {
  if (!r) return tl::unexpected<base::Error>(r.error());
  std::string out;
  // The text is quoted even if it holds JSON itself, so the page receives a string and not an
  // object.
  WriteText(out, *r);
  return out;
}

base::Result<std::string> AnswerOf(const base::Result<bool>& r) {
  if (!r) return tl::unexpected<base::Error>(r.error());
  return std::string(*r ? "true" : "false");
}

base::Result<std::string> AnswerOf(const base::Result<int64_t>& r) {
  if (!r) return tl::unexpected<base::Error>(r.error());
  return std::to_string(*r);
}

}  // namespace quiv::app::bound
