// Draft labels: what a person should know about a text before releasing it into a session, judged
// against what the session's terminal showed lately.
#include <re2/re2.h>
#include <utf8proc.h>

#include <set>

#include "internal/consent/tap.h"

namespace quiv::consent {
namespace {

// Compiled once; RE2 needs no backtracking whatever the draft holds.
struct LabelPatterns {
  RE2 link{"(?i)\\b[a-z][a-z0-9+.-]{1,15}://|\\bwww\\.[a-z0-9-]+\\.|\\b(?:javascript|data|file|mailto|tel):"};
  RE2 shell_run{"[;&|$`<>(){}\\\\!]{3,}"};
  RE2 shell_construct{"\\$\\(|`[^`]+`|\\|\\s*(?:sh|bash|zsh)\\b|&&|\\|\\||\\bcurl\\b[^\\n]*\\|"};
  RE2 long_run{"([A-Za-z0-9+/_-]{24,}={0,2})"};
  RE2 hex_run{"\\b[0-9a-fA-F]{32,}\\b"};
  RE2 word{"([a-z0-9_./~-]+)"};
};
const LabelPatterns& LabelRes() {
  static const LabelPatterns p;
  return p;
}

bool CodedRun(std::string_view m) {
  bool up = false, low = false, digit = false, sym = false;
  for (char c : m) {
    up |= c >= 'A' && c <= 'Z';
    low |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
    sym |= c == '+' || c == '/' || c == '=';
  }
  return (up && low && digit) || (low && digit && sym);
}

bool HiddenChars(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (c == '\n') continue;
    if (c < 0x20 && c != '\t' && c != '\r') return true;
    if (IsInvisibleFormat(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& w, size_t from, size_t n) {
  std::string out;
  for (size_t i = from; i < from + n; ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::string low(text);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> out;
  re2::StringPiece in(low);
  std::string w;
  while (RE2::FindAndConsume(&in, LabelRes().word, &w)) out.push_back(w);
  return out;
}

bool Overlaps(std::string_view draft, std::string_view recent) {
  auto dw = Words(draft);
  if (dw.empty()) return false;
  auto rw = Words(recent);
  if (dw.size() < 4) {
    const std::string phrase = Join(dw, 0, dw.size());
    if (phrase.size() < 12) return false;
    return Join(rw, 0, rw.size()).find(phrase) != std::string::npos;
  }
  if (rw.size() < 4) return false;
  std::set<std::string> runs;
  for (size_t i = 0; i + 4 <= rw.size(); ++i) runs.insert(Join(rw, i, 4));
  for (size_t i = 0; i + 4 <= dw.size(); ++i)
    if (runs.count(Join(dw, i, 4))) return true;
  return false;
}

std::vector<std::string> DraftLabels(std::string_view draft, std::string_view recent) {
  std::vector<std::string> out;
  const re2::StringPiece d(draft.data(), draft.size());
  if (!recent.empty() && Overlaps(draft, recent)) out.emplace_back("overlaps_terminal");
  if (RE2::PartialMatch(d, LabelRes().link)) out.emplace_back("has_link");
  if (RE2::PartialMatch(d, LabelRes().shell_run) || RE2::PartialMatch(d, LabelRes().shell_construct))
    out.emplace_back("shell_chars");
  bool coded = RE2::PartialMatch(d, LabelRes().hex_run);
  if (!coded) {
    re2::StringPiece in = d;
    re2::StringPiece m;
    while (!coded && RE2::FindAndConsume(&in, LabelRes().long_run, &m))
      coded = CodedRun(std::string_view(m.data(), m.size()));
  }
  if (coded) out.emplace_back("coded_blob");
  if (HiddenChars(draft)) out.emplace_back("hidden_chars");
  std::string_view trimmed = draft;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed.find('\n') != std::string_view::npos) out.emplace_back("multi_line");
  return out;
}

std::string Tap::RecentTerminalText(const std::string& sid) {
  if (sid.empty()) return "";
  std::string out;
  if (auto snap = cfg_.sessions->Snapshot(sid, 300)) out = Sanitize(*snap).first;
  if (cfg_.machine) {
    auto items = cfg_.machine->Items(sid).first;
    const size_t from = items.size() > 12 ? items.size() - 12 : 0;
    for (size_t i = from; i < items.size(); ++i) {
      if (items[i].kind != "tool_result") continue;
      out.push_back('\n');
      out += Sanitize(items[i].text).first;
    }
  }
  return out;
}

std::vector<std::string> Tap::LabelsFor(const std::string& sid, std::string_view draft) {
  return DraftLabels(draft, RecentTerminalText(sid));
}

}  // namespace quiv::consent
