#include "internal/wikipage/wikipage.h"

#include <charconv>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"

namespace quiv::wikipage {

namespace {

// The white space of pages: ASCII white space, every Unicode space separator, U+FEFF, U+2028, U+2029
// and the vertical tab.
#define QUIV_W "[\\s\\p{Zs}\\x{FEFF}\\x{2028}\\x{2029}\\v]"

struct Patterns {
  RE2 anchor{QUIV_W "*<!--a-->" QUIV_W "*$"};
  RE2 bullet{"^" QUIV_W "*[-*]" QUIV_W "+"};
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

// The length of the page space at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0 || !IsPageSpace(c)) return 0;
  return static_cast<std::size_t>(n);
}

std::string_view Trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  s.remove_prefix(b);
  // From the end: ASCII is read backwards at once; past a byte that is not ASCII, scan forward,
  // remembering where the last rune that is not space ended.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!SpaceAt(s, s.size() - 1)) return s;
    s.remove_suffix(1);
  }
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
  return s.substr(0, end);
}

// The patterns run only where their fixed text can match: most lines hold no anchor and no bullet.
std::string RemoveAnchor(std::string s) {
  if (s.find("<!--a-->") != std::string::npos) RE2::Replace(&s, P().anchor, "");
  return s;
}
std::string RemoveBullet(std::string s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s, i);
    if (!n) break;
    i += n;
  }
  if (i < s.size() && (s[i] == '-' || s[i] == '*')) RE2::Replace(&s, P().bullet, "");
  return s;
}

// Every run of page space as one ASCII space.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = SpaceAt(s, i);
    if (!n) {
      out += s[i++];
      continue;
    }
    while (n) {
      i += n;
      n = i < s.size() ? SpaceAt(s, i) : 0;
    }
    out += ' ';
  }
  return out;
}

template <class T>
std::optional<T> Whole(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string IdOfKey(const std::string& key) {
  const std::string d = base::Sha256(key);
  return fmt::format("L{:02x}{:02x}{:02x}{:02x}", static_cast<unsigned char>(d[0]),
                     static_cast<unsigned char>(d[1]), static_cast<unsigned char>(d[2]),
                     static_cast<unsigned char>(d[3]));
}

}  // namespace

std::string LineKey(std::string_view raw) {
  std::string s = RemoveBullet(RemoveAnchor(std::string(raw)));
  if (auto at = s.find(kCheck); at != std::string::npos) s.resize(at);
  s = CollapseSpace(s);
  return std::string(Trim(s));
}

std::string LineID(std::string_view raw) {
  std::string key = LineKey(raw);
  if (key.empty()) return {};
  return IdOfKey(key);
}

std::string Display(std::string_view raw) { return RemoveBullet(RemoveAnchor(std::string(Trim(raw)))); }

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

Page Parse(std::string_view body) {
  Page page;
  std::string meta;
  bool meta_any = false, title_seen = false;
  std::unordered_map<std::string, int> counts;
  std::vector<std::string> keys;  // one per listed entry; empty for headings and lines without id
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
    std::string n;
    if (t.front() == '*' && RE2::FullMatch(rp, P().held_back, &n)) {
      if (auto v = Whole<std::int64_t>(n)) {
        page.held_back = *v > INT64_MAX - page.held_back ? INT64_MAX : page.held_back + *v;
      }
      continue;
    }
    if (t.front() == '#') {
      if (!title_seen && t.substr(0, 2) == "# ") {
        title_seen = true;
        continue;
      }
      std::string_view words = t;
      while (!words.empty() && words.front() == '#') words.remove_prefix(1);
      Line h;
      h.Kind = "head";
      h.Text = std::string(Trim(words));
      page.lines.push_back(std::move(h));
      keys.emplace_back();
      continue;
    }
    if (t.substr(0, 3) == "|--") continue;
    Line l;
    l.Kind = "line";
    // The id is the line's less its trailing carriage returns, so a line written with CRLF keeps the
    // id it has without (a lone bullet before the CR would otherwise take the CR as its blank).
    std::string_view r = raw;
    while (!r.empty() && r.back() == '\r') r.remove_suffix(1);
    l.Text = Display(raw);
    std::string key = LineKey(r);
    if (!key.empty()) {
      l.LineID = IdOfKey(key);
      ++counts[key];
    }
    l.Raw = std::string(r);
    l.Closed = raw.find(kCheck) != std::string_view::npos;
    page.lines.push_back(std::move(l));
    keys.push_back(std::move(key));
  }
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    Line& l = page.lines[i];
    l.Editable = l.Kind == "line" && !l.LineID.empty() && counts[keys[i]] == 1;
  }
  if (meta_any) page.meta = readMeta(meta);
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
