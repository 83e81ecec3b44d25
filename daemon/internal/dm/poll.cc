/*
 * Cleans a poll, writes it as message text and reads such text back. EncodePollBody runs
 * everything through CleanPoll, which repairs, flattens, clips and deduplicates. DecodePollBody
 * takes the text line by line and rejects the whole poll on a wrong head, a mixed mark or a blank
 * option, but it neither clips nor looks for duplicates. Lengths for clipping count runes, while
 * the prefix and suffix checks count bytes.
 */
#include "internal/dm/poll.h"

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::dm {

namespace {

constexpr std::string_view kHead = "📊 Poll: ";
constexpr std::string_view kTail = " — update Quivlets to vote";
constexpr std::string_view kBox = "☐ ";
constexpr std::string_view kCircle = "○ ";

// One pass moves begin over the leading spaces and sets end behind the last rune that is not a
// space, so " a b " gives begin 1, end 4 and "a b". Text of spaces alone leaves end at 0 and
// returns an empty view.
std::string_view TrimJs(std::string_view s) {
  size_t begin = 0, end = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    bool space = JsSpace(base::DecodeRune(s, i, len));
    if (space && i == begin) begin = i + len;
    if (!space) end = i + len;
  }
  return end <= begin ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace

bool JsSpace(int rune) { return rune == 0xFEFF || base::IsSpaceRune(rune); }

std::string PollOneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    // A space is only noted here and written before the next visible rune, so runs shrink to one
    // and trailing space is dropped: " a \n b " becomes "a b".
    if (JsSpace(r)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(i, len));
  }
  return out;
}

std::string PollClip(std::string_view text, size_t limit) {
  if (base::RuneCount(text) <= limit) return std::string(text);
  // The cut can fall right behind a space, so the result is trimmed again.
  return std::string(TrimJs(base::CutRunes(text, limit)));
}

std::optional<PollBody> CleanPoll(std::string_view question, const std::vector<std::string>& options,
                                  bool multiple) {
  PollBody p;
  p.multiple = multiple;
  p.question = PollClip(PollOneLine(base::ToValidUtf8(question)), 200);
  if (p.question.empty()) return std::nullopt;
  std::vector<std::string> folded;
  for (const auto& o : options) {
    // The cap counts kept options, so blanks and duplicates take no place.
    if (p.options.size() >= 10) break;
    std::string c = PollClip(PollOneLine(base::ToValidUtf8(o)), 80);
    if (c.empty()) continue;
    // Folding follows clipping, so options that differ only after rune 80 are duplicates too.
    std::string f = base::Fold(c);
    bool dup = false;
    for (const auto& x : folded) dup = dup || x == f;
    if (dup) continue;
    folded.push_back(f);
    p.options.push_back(std::move(c));
  }
  if (p.options.size() < 2) return std::nullopt;
  return p;
}

base::Result<std::string> EncodePollBody(std::string_view question, const std::vector<std::string>& options,
                                         bool multiple) {
  auto p = CleanPoll(question, options, multiple);
  if (!p) return base::Fail(kErrPollNotPostable);
  std::string out = std::string(kHead) + p->question + std::string(kTail);
  // Cleaning has turned line breaks into spaces, so each option fills exactly one line.
  for (const auto& o : p->options) out += "\n" + std::string(multiple ? kBox : kCircle) + o;
  return out;
}

std::optional<PollBody> DecodePollBody(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string_view head = lines[0];
  // The head takes 11 bytes and the tail 28, so 40 is the shortest line with a question. The check
  // also keeps the subtractions below from wrapping.
  if (head.size() < 40 || head.substr(0, kHead.size()) != kHead ||
      head.substr(head.size() - kTail.size()) != kTail)
    return std::nullopt;
  PollBody p;
  p.question = std::string(TrimJs(head.substr(kHead.size(), head.size() - kHead.size() - kTail.size())));
  std::vector<std::string_view> opts;
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) opts.push_back(lines[i]);
  if (opts.size() < 2 || opts.size() > 10 || p.question.empty()) return std::nullopt;
  // The first option's mark decides for the whole poll, and a later line with the other mark fails
  // it.
  std::string_view mark = opts[0].substr(0, kBox.size()) == kBox ? kBox : kCircle;
  p.multiple = mark == kBox;
  for (auto o : opts) {
    if (o.substr(0, mark.size()) != mark) return std::nullopt;
    std::string_view rest = TrimJs(o.substr(mark.size()));
    if (rest.empty()) return std::nullopt;
    p.options.emplace_back(rest);
  }
  return p;
}

}  // namespace quiv::dm
