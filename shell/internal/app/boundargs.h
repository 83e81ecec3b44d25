// What the generated dispatch of the Bridge (bridge_gen.h) stands on: the reading of a page call's
// arguments, the answers' JSON, and the two errors every page call may get.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::app::bound {

// The JSON text of a record `R`, as a bound method answers it (the page gets it as a string).
template <class R>
struct JsonOf {
  std::string text;
};

// A page call's arguments: a JSON array of texts and truth values (at most four; anything else a
// method never takes, so it only has to fail the kinds test). A text is a view into the call's own
// text when it needs no decoding, else into the arguments' own copy.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Whether the arguments are exactly these kinds, one letter each: s a text, b a truth value.
  bool Are(std::string_view kinds) const;
  std::string Text(size_t i) const { return std::string(text_[i]); }
  bool Truth(size_t i) const { return truth_[i]; }

 private:
  friend bool ReadArgs(std::string_view, Args*);
  static constexpr size_t kMax = 4;
  bool ReadPlain(std::string_view s);
  bool ReadFull(std::string_view s);

  char kind_[kMax] = {};  // s, b, or x for any other value
  bool truth_[kMax] = {};
  std::string_view text_[kMax];
  std::vector<std::string> decoded_;  // the texts that needed decoding
  size_t n_ = 0;
  bool many_ = false;  // more than kMax values
};

// Reads `text` as a JSON array into `out`; false when it is not one (nlohmann's reading decides every
// text the quick reading of plain arrays does not). `text` outlives `out`.
bool ReadArgs(std::string_view text, Args* out);

base::Error BadArgumentsError(std::string_view method);
inline tl::unexpected<base::Error> BadArguments(std::string_view method) {
  return tl::unexpected<base::Error>(BadArgumentsError(method));
}
inline tl::unexpected<base::Error> NoSuchMethod(std::string_view method) {
  return base::Fail("winkit: no such method main.Bridge." + std::string(method));
}

// A text as a JSON string, as nlohmann writes it.
void WriteText(std::string& out, std::string_view s);
void WriteNumber(std::string& out, double d);

// The JSON of an answer: null for nothing, a string for a word or a record's text, true/false, a count.
base::Result<std::string> AnswerOf(const base::Status& st);
base::Result<std::string> AnswerOf(const base::Result<std::string>& r);
base::Result<std::string> AnswerOf(const base::Result<bool>& r);
base::Result<std::string> AnswerOf(const base::Result<int64_t>& r);
template <class R>
base::Result<std::string> AnswerOf(const base::Result<JsonOf<R>>& r) {
  if (!r) return tl::unexpected<base::Error>(r.error());
  std::string out;
  WriteText(out, r->text);
  return out;
}

}  // namespace quiv::app::bound
