/*
 * Builds short line diffs for display. PreviewDiff splits both texts, has Matcher find the equal
 * blocks, turns the gaps between them into edit codes, and trims those to changed groups with a
 * little context. PassageDiff and PlainLines skip the matching and list lines directly. All three
 * go through Collector, which caps the output and counts the rest. Lines are views into the
 * caller's text, which must stay alive until the result is built.
 */
#include "internal/hands/writehands/diff.h"

#include <algorithm>
#include <unordered_map>

#include "internal/base/text.h"

namespace quiv::writehands {

namespace {

// k lines from a[i] equal k lines from b[j]. Blocks sorts by this order to put them back in text
// order.
struct Block {
  size_t i, j, k;
  bool operator<(const Block& o) const { return std::tie(i, j, k) < std::tie(o.i, o.j, o.k); }
};

// The gestalt matcher over lines. Popular lines of b are left out of the index, so they never start a
// block, but the extension after a block is found compares lines directly and runs over them.
class Matcher {
 public:
  Matcher(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b)
      : a_(a), b_(b), prev_(b.size(), 0), cur_(b.size(), 0) {
    // Positions are added in rising order, which lets Longest stop at the first one past its
    // range.
    for (size_t j = 0; j < b.size(); ++j) index_[b[j]].push_back(j);
    if (b.size() >= 200) {
      // With 200 lines this is 3, so a line occurring four times or more leaves the index. That
      // bounds the work spent on blank lines and braces.
      size_t most = b.size() / 100 + 1;
      for (auto it = index_.begin(); it != index_.end();) {
        it = it->second.size() > most ? index_.erase(it) : std::next(it);
      }
    }
  }

  // Walks the blocks and emits what lies between them as 'r', 'd' or 'i', then the block itself as
  // 'e'. For x,y,z against x,q,z the blocks (0,0,1), (2,2,1), (3,3,0) give e 0-1, r 1-2, e 2-3.
  std::vector<OpCode> Opcodes() {
    std::vector<OpCode> out;
    size_t i = 0, j = 0;
    for (const Block& m : Blocks()) {
      char tag = 0;
      if (i < m.i && j < m.j) {
        tag = 'r';
      } else if (i < m.i) {
        tag = 'd';
      } else if (j < m.j) {
        tag = 'i';
      }
      if (tag) out.push_back(OpCode{tag, i, m.i, j, m.j});
      i = m.i + m.k;
      j = m.j + m.k;
      if (m.k) out.push_back(OpCode{'e', m.i, i, m.j, j});
    }
    return out;
  }

 private:
  // The longest equal block in a[alo,ahi) x b[blo,bhi); among the longest, the one that starts first in
  // a, then first in b.
  Block Longest(size_t alo, size_t ahi, size_t blo, size_t bhi) {
    size_t bi = alo, bj = blo, bk = 0;
    for (size_t i = alo; i < ahi; ++i) {
      auto it = index_.find(a_[i]);
      if (it != index_.end()) {
        for (size_t j : it->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          // prev_[j - 1] is the length of the run ending at the previous line of a and line j - 1
          // of b, so this extends that run by one.
          size_t k = (j > 0 ? prev_[j - 1] : 0) + 1;
          cur_[j] = k;
          cur_set_.push_back(j);
          // A strict comparison keeps the earliest of equally long blocks.
          if (k > bk) {
            bi = i + 1 - k;
            bj = j + 1 - k;
            bk = k;
          }
        }
      }
      // Clears only the slots that were written, not the whole array. After the swap cur_ is all
      // zeros again, as the next line needs.
      for (size_t j : prev_set_) prev_[j] = 0;
      prev_set_.clear();
      std::swap(prev_, cur_);
      std::swap(prev_set_, cur_set_);
    }
    for (size_t j : prev_set_) prev_[j] = 0;
    prev_set_.clear();
    // Takes in neighbouring popular lines that the index lacks. If nothing was found, bk is 0 at
    // (alo, blo), and the forward loop can still match popular lines standing there.
    while (bi > alo && bj > blo && a_[bi - 1] == b_[bj - 1]) {
      --bi;
      --bj;
      ++bk;
    }
    while (bi + bk < ahi && bj + bk < bhi && a_[bi + bk] == b_[bj + bk]) ++bk;
    return Block{bi, bj, bk};
  }

  std::vector<Block> Blocks() {
    std::vector<Block> found;
    struct Range {
      size_t alo, ahi, blo, bhi;
    };
    // An explicit stack instead of recursion, so depth is no concern; the order in which blocks
    // are found is settled by the sort.
    std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
    while (!queue.empty()) {
      Range r = queue.back();
      queue.pop_back();
      Block m = Longest(r.alo, r.ahi, r.blo, r.bhi);
      if (!m.k) continue;
      found.push_back(m);
      if (r.alo < m.i && r.blo < m.j) queue.push_back(Range{r.alo, m.i, r.blo, m.j});
      if (m.i + m.k < r.ahi && m.j + m.k < r.bhi) queue.push_back(Range{m.i + m.k, r.ahi, m.j + m.k, r.bhi});
    }
    std::sort(found.begin(), found.end());
    std::vector<Block> out;
    Block run{0, 0, 0};
    for (const Block& m : found) {
      // Joins blocks that touch in both texts: (0,0,2) and (2,2,3) become (0,0,5).
      if (run.i + run.k == m.i && run.j + run.k == m.j) {
        run.k += m.k;
      } else {
        if (run.k) out.push_back(run);
        run = m;
      }
    }
    if (run.k) out.push_back(run);
    // The empty block at both ends makes Opcodes emit a change that follows the last equal line.
    out.push_back(Block{a_.size(), b_.size(), 0});
    return out;
  }

  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  std::unordered_map<std::string_view, std::vector<size_t>> index_;
  std::vector<size_t> prev_, cur_;
  std::vector<size_t> prev_set_, cur_set_;
};

struct Collector {
  std::vector<hands::DiffLine> out;
  size_t count = 0;
  void Add(const char* op, std::string_view text) {
    ++count;
    if (out.size() < kPreviewLines) out.push_back(hands::DiffLine{op, ShowLine(text)});
  }
  std::vector<hands::DiffLine> Done() {
    // The last line carries the number of lines left out: 10 added with room for 6 ends in "~" and
    // "4". Done moves the lines out, so call it once.
    if (count > out.size()) out.push_back(hands::DiffLine{"~", std::to_string(count - out.size())});
    return std::move(out);
  }
};

}  // namespace

// A final newline adds no empty line, so "a" and "a\n" split alike, while "a\n\nb" gives three
// lines. A '\r' stays in the line and counts when comparing.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      if (i < text.size()) out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

std::string ShowLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t runes = 0, i = 0;
  while (i < line.size()) {
    // Tested before decoding the next rune, so a line of exactly kShowRunes stays whole and a cut
    // never splits a rune.
    if (runes == kShowRunes) return std::string(line.substr(0, i)) + "\u2026";
    size_t len = 1;
    base::DecodeRune(line, i, len);
    i += len;
    ++runes;
  }
  return std::string(line);
}

std::vector<std::vector<OpCode>> GroupedOpcodes(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b, size_t n) {
  std::vector<OpCode> codes = Matcher(a, b).Opcodes();
  if (codes.empty()) codes.push_back(OpCode{'e', 0, 1, 0, 1});
  if (codes.front().tag == 'e') {
    OpCode& c = codes.front();
    // Keeps the last n lines of a leading equal run: 0-10 with n = 2 becomes 8-10.
    c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    OpCode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<OpCode>> groups;
  std::vector<OpCode> group;
  for (OpCode c : codes) {
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      group.push_back(OpCode{'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(std::move(group));
  return groups;
}

std::vector<hands::DiffLine> PreviewDiff(std::string_view old_text, std::string_view new_text) {
  auto a = SplitLines(old_text);
  auto b = SplitLines(new_text);
  // Too many lines gives an empty result, the same as texts without differences.
  if (a.size() > kMatchLines || b.size() > kMatchLines) return {};
  auto groups = GroupedOpcodes(a, b, 2);
  if (groups.empty()) return {};
  Collector c;
  for (size_t g = 0; g < groups.size(); ++g) {
    // The separator between groups counts towards the preview limit too.
    if (g > 0) c.Add(" ", "\u2026");
    for (const OpCode& op : groups[g]) {
      if (op.tag == 'e') {
        for (size_t i = op.i1; i < op.i2; ++i) c.Add(" ", a[i]);
        continue;
      }
      // A replacement prints its old lines first, then its new ones.
      if (op.tag == 'd' || op.tag == 'r') {
        for (size_t i = op.i1; i < op.i2; ++i) c.Add("-", a[i]);
      }
      if (op.tag == 'i' || op.tag == 'r') {
        for (size_t j = op.j1; j < op.j2; ++j) c.Add("+", b[j]);
      }
    }
  }
  return c.Done();
}

// Old lines come first, so when the limit is reached the new lines are cut before them.
std::vector<hands::DiffLine> PassageDiff(std::string_view old_passage, std::string_view new_passage) {
  Collector c;
  for (auto l : SplitLines(old_passage)) c.Add("-", l);
  for (auto l : SplitLines(new_passage)) c.Add("+", l);
  return c.Done();
}

std::vector<hands::DiffLine> PlainLines(std::string_view text) {
  Collector c;
  for (auto l : SplitLines(text)) c.Add(" ", l);
  return c.Done();
}

}  // namespace quiv::writehands
