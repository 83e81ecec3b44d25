// The tap's terminal and transcript reads, and the text cuts they share.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/consent/consent.h"
#include "internal/consent/tap.h"

namespace quiv::consent {
namespace {

constexpr size_t kPeekCap = 8192;
constexpr size_t kSearchTail = 4194304;
constexpr size_t kSearchScan = 524288;
constexpr size_t kHitBytes = 200;
constexpr size_t kSummaryCap = 2400;
constexpr int64_t kPatternMem = 1 << 20;

bool TermSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view RTrim(std::string_view s) {
  while (!s.empty() && TermSpace(s.back())) s.remove_suffix(1);
  return s;
}

const RE2& FailurePattern() {
  static const RE2 re(
      "(?i)(^|\\s)(--- FAIL|FAIL\\b|FAILED|panic:|Traceback|error:|Error:|✗|✘|npm "
      "ERR!|fatal:|AssertionError)");
  return re;
}

}  // namespace

std::string CutValid(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  // Step back over a sequence the cut would break.
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(s[lead - 1]);
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < need) end = lead - 1;
  }
  return std::string(s.substr(0, end));
}

std::vector<std::string> NotesOf(const SanitizeStats& s) {
  std::vector<std::string> out;
  if (s.hidden > 0) out.emplace_back("hidden text was removed");
  if (s.clipboard > 0) out.emplace_back("a clipboard write was ignored");
  if (s.links > 0) out.emplace_back("link targets were removed");
  if (s.invisible > 0) out.emplace_back("invisible characters were removed");
  if (s.redactions > 0) out.emplace_back("secrets were redacted");
  return out;
}

std::string OneLine(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && TermSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !TermSpace(text[j])) ++j;
    if (j > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  if (out.size() <= limit) return out;
  return CutValid(out, limit) + "…";
}

std::string LastLines(std::string_view text, int count) {
  std::vector<std::string_view> kept;
  bool blank_run = false;
  for (auto line : SplitLines(text)) {
    line = RTrim(line);
    if (line.empty()) {
      if (kept.empty() || blank_run) continue;
      blank_run = true;
      kept.push_back(line);
      continue;
    }
    blank_run = false;
    kept.push_back(line);
  }
  if (!kept.empty() && kept.back().empty()) kept.pop_back();
  const size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  const size_t from = kept.size() > n ? kept.size() - n : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

std::pair<std::string, bool> CapTail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view tail = text.substr(text.size() - limit);
  size_t nl = tail.find('\n');
  if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return {std::string(tail), true};
}

std::string AroundFailure(std::string_view text, const std::optional<workbench::RunFailure>& failure,
                          int count) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto lines = SplitLines(text);
  long anchor = -1;
  if (failure) {
    for (const auto& name : failure->names) {
      if (name.empty()) continue;
      for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i) {
        if (lines[static_cast<size_t>(i)].find(name) != std::string_view::npos) {
          anchor = i;
          break;
        }
      }
      if (anchor >= 0) break;
    }
  }
  if (anchor < 0) {
    for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i) {
      auto l = lines[static_cast<size_t>(i)];
      if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), FailurePattern())) {
        anchor = i;
        break;
      }
    }
  }
  if (anchor < 0) return std::string(text);
  const long half = count / 2;
  const long from = std::max(0L, anchor - half);
  const long to = std::min(static_cast<long>(lines.size()) - 1, anchor + half);
  std::string out;
  for (long i = from; i <= to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[static_cast<size_t>(i)]);
  }
  return out;
}

TapResult<PeekResult> Tap::Peek(const std::string& sid, const std::string& mode_in, int lines) {
  const std::string tool = "peek";
  auto rec = Need(sid, tool, 3);
  if (!rec) return tl::unexpected(rec.error());
  if (auto e = DialogOpen(sid, tool)) return tl::unexpected(*e);
  if (lines < 1 || lines > 200) lines = 200;
  std::string mode = mode_in.empty() ? "tail" : mode_in;
  base::Result<std::string> raw = base::Fail("consent: no read");
  if (mode == "tail") {
    raw = cfg_.sessions->Snapshot(sid, lines + 120);
  } else if (mode == "since_event") {
    std::optional<uint64_t> mark;
    {
      std::lock_guard l(mu_);
      if (auto it = marks_.find(sid); it != marks_.end()) mark = it->second;
    }
    bool fallback = !mark;
    if (mark) {
      auto since = cfg_.sessions->ScrollbackSince(sid, *mark);
      if (!since) {
        raw = base::Fail(since.error());
      } else {
        // Bytes are dropped when the ring no longer holds the mark.
        raw = since->second ? since->first : std::string();
        if (raw->empty()) fallback = true;
      }
    }
    if (fallback) raw = cfg_.sessions->Snapshot(sid, lines);
  } else if (mode == "around_failure") {
    raw = cfg_.sessions->Snapshot(sid, 3 * lines + 120);
    if (raw) {
      auto clean = Sanitize(*raw).first;
      auto now = cfg_.sessions->Get(sid);
      raw = AroundFailure(clean, now ? now->failure : std::nullopt, lines);
    }
  } else {
    return tl::unexpected(Refuse(sid, tool, "bad_args", "tail, since_event or around_failure"));
  }
  if (!raw) return tl::unexpected(Refuse(sid, tool, "unknown_session", "that session has no screen"));
  if (auto e = Spend(sid, tool)) return tl::unexpected(*e);
  auto [clean, stats] = Sanitize(*raw);
  auto [text, cut] = CapTail(LastLines(clean, lines), kPeekCap);
  PeekResult out;
  out.sid_hash = SIDHash(sid);
  out.mode = mode;
  out.lines = text.empty() ? 0 : 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  out.bytes = static_cast<int64_t>(text.size());
  out.truncated = cut;
  out.notes = NotesOf(stats);
  out.text = std::move(text);
  Ok(sid, tool, out.bytes);
  return out;
}

TapResult<SearchResult> Tap::Search(const std::string& sid, const std::string& pattern, int max_hits) {
  const std::string tool = "search";
  auto rec = Need(sid, tool, 3);
  if (!rec) return tl::unexpected(rec.error());
  if (auto e = DialogOpen(sid, tool)) return tl::unexpected(*e);
  if (pattern.empty() || pattern.size() > 256)
    return tl::unexpected(Refuse(sid, tool, "bad_pattern", "a pattern of 1 to 256 characters"));
  // The pattern comes from outside: RE2 only (no backtracking), under a memory cap.
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_max_mem(kPatternMem);
  RE2 re(pattern, opt);
  if (!re.ok()) return tl::unexpected(Refuse(sid, tool, "bad_pattern", "that is not a pattern"));
  if (auto e = Spend(sid, tool)) return tl::unexpected(*e);
  auto raw = cfg_.sessions->Snapshot(sid, 5000);
  if (!raw) return tl::unexpected(Refuse(sid, tool, "unknown_session", "that session has no screen"));
  std::string_view tail = *raw;
  if (tail.size() > kSearchTail) tail = tail.substr(tail.size() - kSearchTail);
  auto [clean, stats] = Sanitize(tail);
  std::string_view scan = clean;
  if (scan.size() > kSearchScan) {
    scan = scan.substr(scan.size() - kSearchScan);
    if (size_t nl = scan.find('\n'); nl != std::string_view::npos) scan.remove_prefix(nl + 1);
  }
  if (max_hits < 1 || max_hits > 50) max_hits = 50;
  SearchResult out;
  out.sid_hash = SIDHash(sid);
  int64_t no = 0, bytes = 0;
  for (auto line : SplitLines(scan)) {
    ++no;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) continue;
    if (out.hits.size() >= static_cast<size_t>(max_hits)) {
      out.truncated = true;
      break;
    }
    std::string text = line.size() > kHitBytes ? CutValid(line, kHitBytes) + "…" : std::string(line);
    bytes += static_cast<int64_t>(text.size());
    out.hits.push_back(Hit{no, std::move(text)});
  }
  out.notes = NotesOf(stats);
  Ok(sid, tool, bytes);
  return out;
}

TapResult<DiffstatResult> Tap::Diffstat(const std::string& sid) {
  const std::string tool = "diffstat";
  auto rec = Need(sid, tool, 2);
  if (!rec) return tl::unexpected(rec.error());
  const std::string dir = rec->worktree.empty() ? rec->cwd : rec->worktree;
  if (auto e = Spend(sid, tool)) return tl::unexpected(*e);
  DiffstatResult out;
  out.sid_hash = SIDHash(sid);
  if (cfg_.git) {
    auto diff = cfg_.git(dir, {"diff", "--numstat", "--no-ext-diff", "--no-textconv", "HEAD", "--"});
    if (!diff) diff = cfg_.git(dir, {"diff", "--numstat", "--no-ext-diff", "--no-textconv", "--"});
    if (diff) {
      for (auto line : SplitLines(*diff)) {
        size_t t1 = line.find('\t');
        if (t1 == std::string_view::npos) continue;
        size_t t2 = line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos || line.find('\t', t2 + 1) != std::string_view::npos) continue;
        auto num = [](std::string_view f) -> int64_t {
          if (f.empty() || f.size() > 18) return 0;
          int64_t v = 0;
          for (char c : f) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + (c - '0');
          }
          return v;
        };
        const int64_t add = num(line.substr(0, t1)), del = num(line.substr(t1 + 1, t2 - t1 - 1));
        out.insertions += add;
        out.deletions += del;
        ++out.changed;
        if (out.files.size() < 50) {
          out.files.push_back(FileStat{OneLine(Sanitize(line.substr(t2 + 1)).first, 200), add, del});
        } else {
          out.truncated = true;
        }
      }
    }
    if (auto others = cfg_.git(dir, {"ls-files", "--others", "--exclude-standard"})) {
      std::string_view o = *others;
      while (!o.empty() && TermSpace(o.front())) o.remove_prefix(1);
      o = RTrim(o);
      if (!o.empty()) out.untracked = 1 + static_cast<int64_t>(std::count(o.begin(), o.end(), '\n'));
    }
  }
  Ok(sid, tool, static_cast<int64_t>(out.files.size()));
  return out;
}

TapResult<TapSummary> Tap::Summarize(const std::string& sid, base::Time since, bool charge) {
  const std::string tool = charge ? "summarize" : "digest";
  auto rec = Need(sid, tool, 2);
  if (!rec) return tl::unexpected(rec.error());
  if (charge) {
    if (auto e = Spend(sid, tool)) return tl::unexpected(*e);
  }
  std::vector<workbench::Item> items;
  if (cfg_.machine) items = cfg_.machine->Items(sid).first;
  SanitizeStats counts;
  std::vector<std::string> said;
  std::map<std::string, int> ran;
  int failed = 0;
  for (const auto& it : items) {
    if (since != base::Time{} && it.at != base::Time{} && it.at < since) continue;
    if (it.kind == "message" && it.role == "assistant" && !it.sidechain) {
      auto [clean, st] = Sanitize(it.text);
      counts.invisible += st.invisible;
      counts.redactions += st.redactions;
      if (auto line = OneLine(clean, 300); !line.empty()) said.push_back(std::move(line));
    } else if (it.kind == "tool_proposed") {
      ++ran[ToolWord(it.tool)];
    } else if (it.kind == "tool_result" && it.is_error) {
      ++failed;
    }
  }
  std::string text = "State: " + L0Of(*rec).state + ".";
  if (!ran.empty()) {
    text += " Ran:";
    for (const auto& [name, n] : ran) text += " " + name + "×" + std::to_string(n);
    text += ".";
  }
  if (failed > 0) text += " " + std::to_string(failed) + " tool calls failed.";
  if (rec->failure)
    text += " Last red run: " + OneLine(Sanitize(rec->failure->runner).first, 40) + ", " +
            std::to_string(rec->failure->count) + ".";
  for (auto it = said.rbegin(); it != said.rend(); ++it) {
    if (text.size() + 3 + it->size() > kSummaryCap) break;
    text += "\n- " + *it;
  }
  if (text.size() > kSummaryCap) text = CutValid(text, kSummaryCap);
  TapSummary out;
  out.sid_hash = SIDHash(sid);
  out.tokens = static_cast<int64_t>((text.size() + 3) / 4);
  out.notes = NotesOf(counts);
  out.text = std::move(text);
  Ok(sid, tool, static_cast<int64_t>(out.text.size()));
  return out;
}

}  // namespace quiv::consent
