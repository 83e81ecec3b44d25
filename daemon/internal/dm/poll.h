// A poll travels as the sealed text of an ordinary message: a head line with the question that tells
// an older app to update, then one line per option behind a mark that says whether several options
// may be chosen. This is the text form both ways and the cleaning before a poll is posted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::dm {

inline const base::Error kErrPollNotPostable = base::Error::Sentinel("dm: the poll cannot be posted");

struct PollBody {
  std::string question;
  std::vector<std::string> options;
  bool multiple = false;
};

// Unicode white space and U+FEFF.
bool JsSpace(int rune);
std::string PollOneLine(std::string_view text);
std::string PollClip(std::string_view text, size_t limit);
// The question made one line and clipped to 200, options one line, clipped to 80, blanks and case
// duplicates skipped, at most 10; fewer than 2 fail.
std::optional<PollBody> CleanPoll(std::string_view question, const std::vector<std::string>& options,
                                  bool multiple);
base::Result<std::string> EncodePollBody(std::string_view question, const std::vector<std::string>& options,
                                         bool multiple);
std::optional<PollBody> DecodePollBody(std::string_view text);

}  // namespace quiv::dm
