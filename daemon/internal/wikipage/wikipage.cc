#include "internal/wikipage/wikipage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include <re2/re2.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"

namespace quiv::wikipage {

namespace {

struct Patterns {
  RE2 held_back{
      "^\\s*\\*(\\d+) more lines? (?:is|are) on this atom[’']s device and not here\\. Ask by "
      "name\\.\\*\\s*$"};
  RE2 months{"months-present:\\s*(\\d+)\\s*/\\s*(\\d+)"};
  RE2 mentions{"mentions:\\s*(\\d+)"};
  RE2 first_seen{"first-seen:\\s*(\\d{4}-\\d{2}-\\d{2})"};
  RE2 salience{"salience:\\s*([0-9]+(?:\\.[0-9]+)?)"};
  RE2 meta_line{"(?i)^\\s*[`*]*\\s*(kind|status|salience|months-present|mentions|first-seen)\\s*:"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

constexpr std::string_view kCheck = "\xE2\x9C\x85";  // U+2705

bool IsPageSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return c > 0x7F && utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
  }
}

constexpr bool AsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The length of the page space that begins with a byte past ASCII at s[i], or 0.
[[gnu::noinline]] std::size_t WideSpaceAt(std::string_view s, std::size_t i) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0 || !IsPageSpace(c)) return 0;
  return static_cast<std::size_t>(n);
}

// The length of the page space at s[i], or 0.
inline std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return AsciiSpace(b) ? 1 : 0;
  return WideSpaceAt(s, i);
}

// The end of s less its trailing page space. ASCII is read backwards at once.
std::size_t TrimmedEnd(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!SpaceAt(s, s.size() - 1)) return s.size();
    s.remove_suffix(1);
  }
  // Past a byte that is not ASCII: scan forward, remembering where the last rune that is not space
  // ended.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    utf8proc_int32_t c = 0;
    auto m = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    i += m > 0 ? static_cast<std::size_t>(m) : 1;
    end = i;
  }
  return end;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  s.remove_prefix(b);
  return s.substr(0, TrimmedEnd(s));
}

constexpr std::string_view kAnchor = "<!--a-->";

// Without the anchor that ends the text (page space around it counted with it); s itself when none
// does.
std::string_view RemoveAnchor(std::string_view s) {
  if (s.find(kAnchor) == std::string_view::npos) return s;
  std::string_view t = s.substr(0, TrimmedEnd(s));
  if (t.size() < kAnchor.size() || t.substr(t.size() - kAnchor.size()) != kAnchor) return s;
  t.remove_suffix(kAnchor.size());
  return t.substr(0, TrimmedEnd(t));
}

// Without a leading bullet: page space, "-" or "*", then at least one page space.
std::string_view RemoveBullet(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s, i);
    if (!n) break;
    i += n;
  }
  if (i >= s.size() || (s[i] != '-' && s[i] != '*')) return s;
  std::size_t j = i + 1;
  while (j < s.size()) {
    std::size_t n = SpaceAt(s, j);
    if (!n) break;
    j += n;
  }
  return j > i + 1 ? s.substr(j) : s;
}

// Every run of page space of s as one ASCII space, written over the front of buf (which only grows,
// so the reader's one buffer serves every line); the result is a view into buf. A collapsed text is
// never longer than s.
// The bytes that may begin page space: ASCII white space and every byte past ASCII.
constexpr std::array<bool, 256> kMaySpace = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b >= 0x80 || AsciiSpace(static_cast<unsigned char>(b));
  return t;
}();

std::string_view CollapseInto(std::string_view s, std::string& buf) {
  if (buf.size() < s.size()) buf.resize(std::max(s.size(), 2 * buf.size()));
  char* out = buf.data();
  char* w = out;
  const char* in = s.data();
  for (std::size_t i = 0, n = s.size(); i < n;) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (!kMaySpace[b]) {
      *w++ = static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t sp = b < 0x80 ? 1 : WideSpaceAt(s, i);
    if (!sp) {
      *w++ = static_cast<char>(b);
      ++i;
      continue;
    }
    while (sp) {
      i += sp;
      sp = i < n ? SpaceAt(s, i) : 0;
    }
    *w++ = ' ';
  }
  return std::string_view(out, static_cast<std::size_t>(w - out));
}

// The key of a line's words (anchor and bullet already off, cut at the check mark): collapsed, then
// trimmed, which after the collapse is at most one blank at each end.
std::string_view KeyOfWords(std::string_view s, std::string& buf) {
  std::string_view k = CollapseInto(s, buf);
  if (!k.empty() && k.front() == ' ') k.remove_prefix(1);
  if (!k.empty() && k.back() == ' ') k.remove_suffix(1);
  return k;
}

// The key of a raw line, as a view into buf (which the reader keeps from line to line).
std::string_view KeyInto(std::string_view raw, std::string& buf) {
  std::string_view s = RemoveBullet(RemoveAnchor(raw));
  if (auto at = s.find(kCheck); at != std::string_view::npos) s = s.substr(0, at);
  return KeyOfWords(s, buf);
}

template <class T>
std::optional<T> Whole(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

using Digest = std::array<unsigned char, 32>;

Digest DigestOf(std::string_view key) {
  Digest d;
  base::Sha256Into(key, d.data());
  return d;
}

// "L" and the digest's first four bytes in lowercase hex.
std::array<char, 9> IdOf(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 9> id;
  id[0] = 'L';
  for (int i = 0; i < 4; ++i) {
    id[1 + 2 * i] = kHex[d[i] >> 4];
    id[2 + 2 * i] = kHex[d[i] & 0xF];
  }
  return id;
}

// How many lines of the page carry each line's key: an open-addressed table over the digests (a
// line's own slot found by its digest's first eight bytes, then compared whole). ids[i] is false for
// an entry without an id, whose count is 0.
std::vector<std::uint32_t> KeyCounts(const std::vector<Digest>& digests, const std::vector<bool>& ids) {
  struct Slot {
    std::uint64_t tag = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  std::size_t cap = 16;
  while (cap < 2 * digests.size()) cap *= 2;
  std::vector<Slot> slots(cap);
  std::vector<std::uint32_t> slot_of(digests.size(), 0);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (!ids[i]) continue;
    std::uint64_t tag;
    std::memcpy(&tag, digests[i].data(), sizeof tag);
    std::size_t at = tag & (cap - 1);
    while (slots[at].count && !(slots[at].tag == tag && digests[slots[at].first] == digests[i]))
      at = (at + 1) & (cap - 1);
    if (!slots[at].count) {
      slots[at].tag = tag;
      slots[at].first = static_cast<std::uint32_t>(i);
    }
    ++slots[at].count;
    slot_of[i] = static_cast<std::uint32_t>(at);
  }
  std::vector<std::uint32_t> counts(digests.size(), 0);
  for (std::size_t i = 0; i < digests.size(); ++i)
    if (ids[i]) counts[i] = slots[slot_of[i]].count;
  return counts;
}

}  // namespace

std::string LineKey(std::string_view raw) {
  std::string buf;
  return std::string(KeyInto(raw, buf));
}

std::string LineID(std::string_view raw) {
  std::string key = LineKey(raw);
  if (key.empty()) return {};
  const auto id = IdOf(DigestOf(key));
  return std::string(id.data(), id.size());
}

std::string Display(std::string_view raw) { return std::string(RemoveBullet(RemoveAnchor(Trim(raw)))); }

std::optional<Meta> readMeta(std::string_view text) {
  Meta m;
  bool any = false;
  re2::StringPiece in(text.data(), text.size());
  std::string a, b;
  if (RE2::PartialMatch(in, P().months, &a, &b)) {
    auto here = Whole<std::int64_t>(a), span = Whole<std::int64_t>(b);
    if (here && span) {
      m.MonthsHere = here;
      m.MonthsSpan = span;
      any = true;
    }
  }
  if (RE2::PartialMatch(in, P().mentions, &a)) {
    if (auto v = Whole<std::int64_t>(a)) {
      m.Mentions = v;
      any = true;
    }
  }
  if (RE2::PartialMatch(in, P().first_seen, &a)) {
    m.FirstSeen = a;
    any = true;
  }
  if (RE2::PartialMatch(in, P().salience, &a)) {
    if (auto v = Whole<double>(a)) {
      m.Salience = v;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return m;
}

namespace {

// The lines of a body, at most: one more than its line feeds.
std::size_t LineCount(std::string_view body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
}

// The reader both forms share: every shown line goes to put(LineView) in page order, then
// mark(i, editable) for each line that was put. Meta and the held-back count are the page's.
template <class Put, class Mark>
void ReadPage(std::string_view body, std::size_t guess, std::int64_t& held_back,
              std::optional<Meta>& meta_out, Put put, Mark mark) {
  std::string meta;
  bool meta_any = false, title_seen = false;
  // Lines are told apart by their key's digest: two keys with one SHA-256 do not occur.
  std::vector<Digest> keys;  // one per listed entry
  std::vector<bool> ids;     // whether that entry has an id
  std::string buf;
  keys.reserve(guess);
  ids.reserve(guess);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    std::string_view raw =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    re2::StringPiece rp(raw.data(), raw.size());
    if (raw.find(':') != std::string_view::npos && RE2::PartialMatch(rp, P().meta_line)) {
      if (meta_any) meta += '\n';
      meta.append(raw);
      meta_any = true;
      continue;
    }
    std::string_view t = Trim(raw);
    if (t.empty() || t.substr(0, 4) == "<!--") continue;
    if (t.front() == '*') {
      std::string n;
      if (RE2::FullMatch(rp, P().held_back, &n)) {
        if (auto v = Whole<std::int64_t>(n)) {
          held_back = *v > INT64_MAX - held_back ? INT64_MAX : held_back + *v;
        }
        continue;
      }
    }
    if (t.front() == '#') {
      if (!title_seen && t.substr(0, 2) == "# ") {
        title_seen = true;
        continue;
      }
      std::string_view words = t;
      while (!words.empty() && words.front() == '#') words.remove_prefix(1);
      LineView h;
      h.head = true;
      h.text = Trim(words);
      put(h);
      keys.emplace_back();
      ids.push_back(false);
      continue;
    }
    if (t.substr(0, 3) == "|--") continue;
    LineView l;
    // The id is the line's less its trailing carriage returns, so a line written with CRLF keeps the
    // id it has without (a lone bullet before the CR would otherwise take the CR as its blank).
    std::string_view r = raw;
    while (!r.empty() && r.back() == '\r') r.remove_suffix(1);
    // What is shown: the trimmed line less its anchor and bullet (Display, on the trim already made).
    // r is t with page space around it, so an anchor that ends t ends r at the same byte: it is
    // looked for once.
    const std::string_view shown = RemoveAnchor(t);
    const std::string_view unanchored =
        shown.size() == t.size()
            ? r
            : r.substr(0, static_cast<std::size_t>(shown.data() + shown.size() - r.data()));
    l.text = RemoveBullet(shown);
    // The key: the words before the first check mark, which the line's closed mark looks for too.
    const std::size_t check = raw.find(kCheck);
    std::string_view words = RemoveBullet(unanchored);
    if (check != std::string_view::npos) {
      const char* at = raw.data() + check;
      if (at >= words.data())
        words = words.substr(0, std::min(words.size(), static_cast<std::size_t>(at - words.data())));
      else if (auto in = words.find(kCheck); in != std::string_view::npos)
        words = words.substr(0, in);
    }
    std::string_view key = KeyOfWords(words, buf);
    keys.push_back(key.empty() ? Digest{} : DigestOf(key));
    ids.push_back(!key.empty());
    if (!key.empty()) {
      l.has_id = true;
      l.id = IdOf(keys.back());
    }
    l.raw = r;
    l.closed = check != std::string_view::npos;
    put(l);
  }
  // Headings have no id, so only lines can be editable.
  const std::vector<std::uint32_t> counts = KeyCounts(keys, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) mark(i, ids[i] && counts[i] == 1);
  if (meta_any) meta_out = readMeta(meta);
}

}  // namespace

PageView ParseView(std::string_view body) {
  PageView page;
  const std::size_t guess = LineCount(body);
  page.lines.reserve(guess);
  ReadPage(
      body, guess, page.held_back, page.meta, [&](const LineView& l) { page.lines.push_back(l); },
      [&](std::size_t i, bool editable) { page.lines[i].editable = editable; });
  return page;
}

// The lines copied out as they are read, with no page of views between.
Page Parse(std::string_view body) {
  Page page;
  const std::size_t guess = LineCount(body);
  page.lines.reserve(guess);
  ReadPage(
      body, guess, page.held_back, page.meta,
      [&](const LineView& l) {
        page.lines.push_back(Line{std::string(l.Id()), std::string(l.head ? "head" : "line"),
                                  std::string(l.text), std::string(l.raw), l.closed, false});
      },
      [&](std::size_t i, bool editable) { page.lines[i].Editable = editable; });
  return page;
}

std::pair<std::string, bool> ValidPageID(std::string_view id) {
  if (id == "concepts/threads") return {std::string(id), true};
  std::string_view slug;
  if (id.substr(0, 9) == "entities/") {
    slug = id.substr(9);
  } else if (id.substr(0, 7) == "people/") {
    slug = id.substr(7);
  } else {
    return {{}, false};
  }
  if (slug.size() >= 3 && slug.substr(slug.size() - 3) == ".md") slug.remove_suffix(3);
  if (slug.empty() || slug.size() > 64 || slug.front() == '-' || slug.front() == '_') return {{}, false};
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return {{}, false};
  }
  return {"entities/" + std::string(slug), true};
}

base::jsontree::Value LineValue(const Line& line) {
  namespace jt = base::jsontree;
  jt::Object o;
  if (line.Closed) o["closed"] = jt::Value{true};
  o["editable"] = jt::Value{line.Editable};
  o["kind"] = jt::Value{line.Kind};
  if (!line.LineID.empty()) o["line_id"] = jt::Value{line.LineID};
  o["text"] = jt::Value{line.Text};
  return jt::Value{std::move(o)};
}

base::jsontree::Value MetaValue(const Meta& m) {
  namespace jt = base::jsontree;
  auto whole = [](std::int64_t v) { return jt::Value{jt::Number{std::to_string(v)}}; };
  jt::Object o;
  if (m.FirstSeen) o["first_seen"] = jt::Value{*m.FirstSeen};
  if (m.Mentions) o["mentions"] = whole(*m.Mentions);
  if (m.MonthsHere) o["months_here"] = whole(*m.MonthsHere);
  if (m.MonthsSpan) o["months_span"] = whole(*m.MonthsSpan);
  // The shortest text that reads back as the same float.
  if (m.Salience) o["salience"] = jt::Value{jt::Number{nlohmann::json(*m.Salience).dump()}};
  return jt::Value{std::move(o)};
}

std::string LineJson(const Line& line) { return base::jsontree::Write(LineValue(line)); }

std::string MetaJson(const Meta& m) { return base::jsontree::Write(MetaValue(m)); }

}  // namespace quiv::wikipage
