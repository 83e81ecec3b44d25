#include "internal/app/boundargs.h"

#include <nlohmann/json.hpp>

namespace quiv::app::bound {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The arrays pages send, read without building a document: texts of plain printable ASCII, true,
// false. Anything else (an escape, a number, a nested value, bytes past ASCII) says no, and the full
// reading decides.
bool ReadPlain(std::string_view s, Args::One* v, size_t max, size_t* n) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && Space(s[i])) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  ws();
  *n = 0;
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (*n == max || i >= s.size()) return false;
      Args::One& one = v[*n];
      if (s.compare(i, 4, "true") == 0) {
        one.kind = 'b', one.truth = true, i += 4;
      } else if (s.compare(i, 5, "false") == 0) {
        one.kind = 'b', one.truth = false, i += 5;
      } else if (s[i] == '"') {
        const size_t start = ++i;
        while (i < s.size() && s[i] != '"') {
          const auto c = static_cast<unsigned char>(s[i]);
          if (c < 0x20 || c >= 0x7f || c == '\\') return false;
          ++i;
        }
        if (i >= s.size()) return false;
        one.kind = 's';
        one.text.assign(s.data() + start, i - start);
        ++i;
      } else {
        return false;
      }
      ++*n;
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        ws();
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  return i == s.size();
}

}  // namespace

bool Args::Are(std::string_view kinds) const {
  if (many_ || kinds.size() != n_) return false;
  for (size_t i = 0; i < n_; ++i)
    if (v_[i].kind != kinds[i]) return false;
  return true;
}

bool ReadArgs(std::string_view text, Args* out) {
  if (ReadPlain(text, out->v_.data(), Args::kMax, &out->n_)) return true;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return false;
  out->n_ = std::min(v.size(), Args::kMax);
  out->many_ = v.size() > Args::kMax;
  for (size_t i = 0; i < out->n_; ++i) {
    Args::One& one = out->v_[i];
    one = {};
    if (v[i].is_string()) {
      one.kind = 's';
      one.text = v[i].get<std::string>();
    } else if (v[i].is_boolean()) {
      one.kind = 'b';
      one.truth = v[i].get<bool>();
    }
  }
  return true;
}

base::Error BadArgumentsError(std::string_view method) {
  return base::Error("winkit: bad arguments for " + std::string(method));
}

void WriteText(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

void WriteNumber(std::string& out, double d) { out += nlohmann::json(d).dump(); }

base::Result<std::string> AnswerOf(const base::Status& st) {
  if (!st) return tl::unexpected<base::Error>(st.error());
  return std::string("null");
}

base::Result<std::string> AnswerOf(const base::Result<std::string>& r) {
  if (!r) return tl::unexpected<base::Error>(r.error());
  std::string out;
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
