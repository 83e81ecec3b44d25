/*
 * Turns a terminal screen into the choices a card can show, and accepts them only when they agree
 * with what the card expects. ScreenLines cleans the text, LastList finds the lowest numbered
 * list, and ReadChoices hands the lines to the plan or the question reader. Any doubt gives a
 * result with ok false and nothing in it, not a partial one. LiveListOnScreen uses the same two
 * steps to tell whether a dialog is open. No state is kept between calls.
 */
#include "internal/workbench/choices.h"

#include <algorithm>

#include <re2/re2.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"
#include "internal/workbench/preview.h"
#include "internal/workbench/runner.h"

namespace quiv::workbench {

namespace {

constexpr size_t kMaxOptions = 8;
constexpr size_t kMaxLabel = 120;
constexpr size_t kMaxTitle = 300;
constexpr size_t kMaxDetail = 200;
constexpr size_t kPlanLines = 40;
constexpr size_t kCancelLines = 12;
constexpr size_t kQuestionSearch = 80;
constexpr size_t kQuestionAbove = 12;
constexpr size_t kTitleAbove = 4;
constexpr std::string_view kMark = "\xe2\x9d\xaf";  // ❯

// Longer than max code points: the first max - 1 and an ellipsis.
std::string Limit(std::string text, size_t max) {
  if (base::RuneCount(text) <= max) return text;
  size_t keep = max - 1, i = 0;
  for (size_t k = 0; k < keep && i < text.size(); ++k) {
    size_t len = 1;
    // Steps by the byte length of each character, so the cut does not fall inside a multi-byte
    // one.
    base::DecodeRune(text, i, len);
    i += len;
  }
  text.resize(i);
  return text + "\xe2\x80\xa6";
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Space, tab, no-break space and the agent's box borders.
std::string_view TrimBorders(std::string_view s) {
  static constexpr std::string_view kCuts[] = {" ", "\t", "\xc2\xa0", "\xe2\x94\x82", "\xe2\x94\x83", "|"};
  // Repeats until a whole pass removes nothing, because borders and spaces alternate: "│ ❯ 1. Yes
  // │" loses the bars in one pass and the spaces in the next, leaving "❯ 1. Yes".
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (auto c : kCuts) {
      if (s.size() >= c.size() && s.substr(0, c.size()) == c) {
        s.remove_prefix(c.size());
        more = true;
      }
      if (s.size() >= c.size() && s.substr(s.size() - c.size()) == c) {
        s.remove_suffix(c.size());
        more = true;
      }
    }
  }
  return s;
}

// True for an empty line too, so the title search steps over blank rows as well as drawn rules.
bool RuleOrEmpty(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '-') {
      ++i;
    } else if (s.substr(i, 3) == "\xe2\x94\x80" || s.substr(i, 3) == "\xe2\x94\x81") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

ChoiceRead Fail() { return {}; }

ChoiceRead ReadPlan(const std::vector<std::string>& lines, bool auto_allowed) {
  size_t count = lines.size();
  size_t from = count > kPlanLines ? count - kPlanLines : 0;
  auto [list, cursor] = LastList(lines, from, count);
  if (list.empty() || !cursor) return Fail();
  std::string title;
  size_t first = list.front().line;
  for (size_t k = 1; k <= kTitleAbove && first >= from + k; ++k) {
    const std::string& l = lines[first - k];
    if (!RuleOrEmpty(l)) {
      title = l;
      break;
    }
  }
  std::string lower = AsciiLower(Collapse(title));
  // Both tests are needed, as a dialog that is not about a plan may end with the same question.
  if (title.empty() || !EndsWith(lower, "would you like to proceed?") ||
      lower.find("plan") == std::string::npos)
    return Fail();
  ChoiceRead out;
  for (const auto& it : list) {
    // Options not offered are left out but the rest keep their screen numbers, so the result may
    // hold 1 and 3 without 2. Do not use the position in the vector as the number.
    if (it.n > static_cast<int>(kMaxOptions) || !PlanOffered(it.text, auto_allowed)) continue;
    std::string label = ChoiceText(it.text);
    if (base::RuneCount(label) > kMaxLabel) return Fail();
    out.choices.push_back({it.n, std::move(label), ""});
  }
  if (out.choices.empty()) return Fail();
  out.title = Limit(ChoiceText(title), kMaxTitle);
  out.ok = true;
  return out;
}

ChoiceRead ReadQuestion(const std::vector<std::string>& lines, const ChoiceAsk& ask) {
  size_t count = lines.size();
  size_t low = count > kCancelLines ? count - kCancelLines : 0;
  std::optional<size_t> cancel;
  // Searches upwards for the lowest hint within the last 12 lines. Counting i one above the index
  // lets the loop end at zero without wrapping.
  for (size_t i = count; i > low; --i) {
    // The agent has written the hint in both letter cases ("Esc to cancel", "esc to cancel").
    if (AsciiLower(lines[i - 1]).find("esc to cancel") != std::string::npos) {
      cancel = i - 1;
      break;
    }
  }
  if (!cancel) return Fail();
  size_t from = *cancel > kQuestionSearch ? *cancel - kQuestionSearch : 0;
  // The end is exclusive, so the hint line and whatever is below it are not part of the list.
  auto [list, cursor] = LastList(lines, from, *cancel);
  // More items on the screen than in the ask are accepted; the extra ones are ignored. A true
  // cursor also means the list is not empty, which the front() below relies on.
  if (!cursor || list.size() < ask.opts.size()) return Fail();
  size_t first = list.front().line;
  std::string above;
  // Rows are joined with nothing between them and both sides go through Squash, so a question
  // wrapped over several rows is compared as one text.
  for (size_t i = first > kQuestionAbove ? first - kQuestionAbove : 0; i < first; ++i) above += lines[i];
  if (Squash(above).find(Squash(ask.question)) == std::string::npos) return Fail();
  ChoiceRead out;
  for (size_t i = 0; i < ask.opts.size(); ++i) {
    const auto& it = list[i];
    // The first options must be numbered 1, 2, 3 and so on, in the order of the ask, with the same
    // label. One mismatch refuses the whole read, since a number paired with the wrong label would
    // select something else.
    if (it.n != static_cast<int>(i + 1) || it.text != Collapse(ask.opts[i].label)) return Fail();
    out.choices.push_back(
        {it.n, ChoiceText(ask.opts[i].label), Limit(ChoiceText(ask.opts[i].detail), kMaxDetail)});
  }
  out.title = Limit(ChoiceText(ask.question), kMaxTitle);
  out.ok = true;
  return out;
}

}  // namespace

std::optional<ChoiceAsk> QuestionAsk(const nlohmann::json& input) {
  const auto& qs = JsonMember(input, "questions");
  if (!qs.is_array() || qs.size() != 1 || !qs[0].is_object()) return std::nullopt;
  const auto& q = qs[0];
  // Only a missing multiSelect or a literal false passes; null or the text "false" is refused.
  if (auto it = q.find("multiSelect"); it != q.end() && !(it->is_boolean() && !it->get<bool>()))
    return std::nullopt;
  std::string question = JsonStr(q, "question");
  const auto& opts = JsonMember(q, "options");
  if (Collapse(question).empty() || !opts.is_array() || opts.empty() || opts.size() > kMaxOptions)
    return std::nullopt;
  ChoiceAsk ask{"question", question, {}};
  for (const auto& o : opts) {
    std::string label = JsonStr(o, "label");
    std::string text = ChoiceText(label);
    if (text.empty() || base::RuneCount(text) > kMaxLabel) return std::nullopt;
    // The limits are tested on the visible form but the label is kept as given, because
    // ReadQuestion compares its collapsed form with the screen.
    ask.opts.push_back({label, JsonStr(o, "description")});
  }
  return ask;
}

std::string ChoiceText(std::string_view text) { return Visible(Collapse(text)); }

std::string ChoicesDigest(std::string_view needs, std::string_view title,
                          const std::vector<Choice>& choices) {
  // The order of the fields and the newline after each are part of the digest. An empty detail
  // still adds its newline, so leaving it out for plan options would change their digests.
  std::string in(kChoicesLabel);
  in.append(needs).append("\n").append(title).append("\n");
  for (const auto& c : choices) {
    in.append(std::to_string(c.n)).append("\n").append(c.label).append("\n").append(c.detail).append("\n");
  }
  return base::Sha256Hex(in);
}

std::vector<std::string> ScreenLines(std::string_view screen) {
  static const RE2 kCSI("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  static const RE2 kOSC("\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)");
  std::string s(screen);
  // Whole sequences must go before the single escape bytes below. If the escape were removed
  // first, "\x1b[1mYes" would no longer match and would leave "[1mYes".
  RE2::GlobalReplace(&s, kCSI, "");
  RE2::GlobalReplace(&s, kOSC, "");
  std::erase_if(s, [](char c) { return c == '\x1b' || c == '\r'; });
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string_view l =
        std::string_view(s).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    lines.emplace_back(TrimBorders(l));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::pair<std::vector<ScreenItem>, bool> LastList(const std::vector<std::string>& lines, size_t from,
                                                  size_t to) {
  // One digit from 1 to 9 right before the dot, so "10. x" is not an option line.
  static const RE2 kOption("(\xe2\x9d\xaf\\s*)?([1-9])\\.\\s+(\\S.*)");
  std::vector<ScreenItem> found;
  to = std::min(to, lines.size());
  for (size_t i = from; i < to; ++i) {
    std::string mark, num, text;
    if (!RE2::FullMatch(lines[i], kOption, &mark, &num, &text)) continue;
    found.push_back({i, num[0] - '0', Collapse(text), !mark.empty()});
  }
  size_t start = found.size();
  // Starts from the last "1.", so of items numbered 1 2 3 1 2 only the final two are kept. With no
  // "1." start stays at the end and the list is empty.
  for (size_t k = found.size(); k > 0; --k) {
    if (found[k - 1].n == 1) {
      start = k - 1;
      break;
    }
  }
  std::vector<ScreenItem> list;
  bool cursor = false;
  for (size_t k = start; k < found.size(); ++k) {
    // An item out of sequence is skipped and does not end the list: 1, 2, 5, 3 gives 1, 2, 3. A
    // mark on a skipped line does not count as the cursor.
    if (!list.empty() && found[k].n != list.back().n + 1) continue;
    cursor = cursor || found[k].cursor;
    list.push_back(std::move(found[k]));
  }
  return {std::move(list), cursor};
}

// The whole text must match, apart from letter case and spacing, so an option with new wording is
// not offered until it is added here.
bool PlanOffered(std::string_view text, bool auto_allowed) {
  std::string t = AsciiLower(Collapse(text));
  if (t == "yes, manually approve edits" || t == "yes, auto-accept edits" ||
      t == "yes, and auto-accept edits")
    return true;
  return auto_allowed && (t == "yes, and use auto mode" || t == "yes, use auto mode");
}

ChoiceRead ReadChoices(std::string_view screen, const std::optional<ChoiceAsk>& ask, bool auto_allowed) {
  if (!ask) return Fail();
  auto lines = ScreenLines(screen);
  if (ask->needs == "plan") return ReadPlan(lines, auto_allowed);
  if (ask->needs == "question") return ReadQuestion(lines, *ask);
  return Fail();
}

bool LiveListOnScreen(std::string_view screen) {
  auto lines = ScreenLines(screen);
  size_t count = lines.size();
  auto [list, cursor] = LastList(lines, count > kPlanLines ? count - kPlanLines : 0, count);
  if (!cursor || list.size() < 2) return false;
  // A mark that begins a line below the last item means the selection is elsewhere, so the list is
  // not live. Lines are already trimmed of borders, which lets the test look at the first bytes
  // only.
  for (size_t i = list.back().line + 1; i < count; ++i) {
    if (lines[i].compare(0, kMark.size(), kMark) == 0) return false;
  }
  return true;
}

}  // namespace quiv::workbench
