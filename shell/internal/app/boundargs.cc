#include "internal/app/boundargs.h"

#include <nlohmann/json.hpp>

namespace quiv::app::bound {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The arrays pages send, read without building a document: texts of plain printable ASCII, true,
// false. Anything else (an escape, a number, a nested value, bytes past ASCII) says no, and the full
// reading decides.
bool Args::ReadPlain(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && Space(s[i])) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  ws();
  n_ = 0;
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (n_ == kMax || i >= s.size()) return false;
      if (s.compare(i, 4, "true") == 0) {
        kind_[n_] = 'b', truth_[n_] = true, i += 4;
      } else if (s.compare(i, 5, "false") == 0) {
        kind_[n_] = 'b', truth_[n_] = false, i += 5;
      } else if (s[i] == '"') {
        const size_t start = ++i;
        while (i < s.size() && s[i] != '"') {
          const auto c = static_cast<unsigned char>(s[i]);
          if (c < 0x20 || c >= 0x7f || c == '\\') return false;
          ++i;
        }
        if (i >= s.size()) return false;
        kind_[n_] = 's';
        text_[n_] = s.substr(start, i - start);
        ++i;
      } else {
        return false;
      }
      ++n_;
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

bool Args::ReadFull(std::string_view s) {
  auto v = nlohmann::json::parse(s, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return false;
  n_ = std::min(v.size(), kMax);
  many_ = v.size() > kMax;
  decoded_.reserve(kMax);  // the views below stay where they point
  for (size_t i = 0; i < n_; ++i) {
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
