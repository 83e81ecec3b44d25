/*
 * Gives errors an identity apart from their text: a sentinel draws a number, wrapping copies it
 * along, and Is looks for it again, so a longer text does not hide the cause. PathError builds
 * plain errors, which carry no number until Mark adds one.
 */
#include "internal/base/error.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

namespace quiv::base {

namespace {
// Constant-initialised, so sentinels built during the start-up of other source files can already
// draw from it.
std::atomic<std::uint64_t> next_sentinel_id{1};
}

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.ids_.push_back(next_sentinel_id.fetch_add(1));
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e(*this);
  std::string text;
  text.reserve(prefix.size() + 2 + text_.size());
  text.append(prefix).append(": ").append(text_);
  e.text_ = std::move(text);
  return e;
}

Error Error::Mark(const Error& sentinel) const {
  Error e(*this);
  e.ids_.insert(e.ids_.end(), sentinel.ids_.begin(), sentinel.ids_.end());
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // A plain error has no number to look for, so only an equal text matches.
  if (sentinel.ids_.empty()) return text_ == sentinel.text_;
  return std::any_of(sentinel.ids_.begin(), sentinel.ids_.end(),
                     [&](std::uint64_t id) { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
}

std::string ErrnoText(int err) {
  // strerror's texts are capitalised ("No such file or directory"); Go's are not.
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace quiv::base
