/*
 * Turns a result bag, JSON text that may itself be wrapped in a JSON string, into finished card
 * texts and a tool list. ReadBag keeps the known keys that fit their limits, Build hands each kept
 * value to one Builder method in a fixed order, and Done gives up the cards together with the
 * tools from ToolsOf. The Builder methods share an id counter, the card list and the Held table,
 * so a card and its row of addresses must use the same id. Small readers turn loosely typed values
 * into checked ones, and an optional field that fails its check is left out while the card stays.
 */
#include "internal/answer/build.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"

namespace quiv::answer {

namespace {

using nlohmann::json;
// A card as it goes out: its keys in the order each kind lists them, never sorted.
using Out = nlohmann::ordered_json;

// Build makes eleven calls that add at most one card each, so this cap leaves room for one more
// kind.
constexpr std::size_t kMaxCards = 12;

// A bag key that is kept and the largest compact encoding, in bytes, its value may have.
struct Limit {
  const char* key;
  std::size_t bytes;
};
// A key absent from this table never reaches Build, so a new card kind needs an entry here as well
// as a call there. The order here does not set the order of the cards.
constexpr Limit kLimits[] = {
    {"tools_used", 4096},          {"tools_failed", 4096},       {"search_sources", 16384},
    {"entertainment_data", 65536}, {"youtube_data", 65536},      {"news_data", 65536},
    {"image_artifacts", 16384},    {"quick_answer_card", 16384}, {"html_artifact", 131072},
    {"screenshot", 4194304},       {"research_report", 65536},   {"search_images", 8192},
    {"vault_brief", 65536},
};

// The kept keys of the bag, each within its limit (measured on its compact encoding).
std::optional<std::map<std::string, json>> ReadBag(std::string_view in) {
  // Size is checked before parsing, so an oversized bag costs no parse.
  if (in.empty() || in.size() > kMaxBag) return std::nullopt;
  std::string_view t = base::TrimSpace(in);
  if (t.empty()) return std::nullopt;
  std::string unwrapped;
  // The bag may arrive encoded twice, as a JSON string whose text is the object. One layer is
  // unwrapped; a string inside that string fails the '{' test below.
  if (t.front() == '"') {
    json s = json::parse(t, nullptr, false);
    if (!s.is_string()) return std::nullopt;
    unwrapped = s.get<std::string>();
    if (unwrapped.size() > kMaxBag) return std::nullopt;
    t = base::TrimSpace(unwrapped);
    if (t.empty()) return std::nullopt;
  }
  // Rejects arrays and bare values before the parser runs. With exceptions turned off, a failed
  // parse gives a discarded value, which the is_object test then refuses.
  if (t.front() != '{') return std::nullopt;
  // A second value after the object, or anything else after it, refuses the whole bag.
  json j = json::parse(t, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, json> bag;
  for (const auto& [key, limit] : kLimits) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // An oversized value drops its own key and leaves the rest of the bag in use. The replace
    // handler keeps dump from throwing on text that is not valid UTF-8.
    if (it->dump(-1, ' ', false, json::error_handler_t::replace).size() > limit) continue;
    bag[key] = std::move(*it);
  }
  return bag;
}

// The pointer leads into o, so it holds only while o lives unchanged. A value that is not an
// object counts as having no fields, which lets callers pass any list entry.
const json* Field(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// A missing key and a value of another type both read as empty text, so callers need a single
// empty test.
std::string Str(const json& o, const char* key) {
  const json* v = Field(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Text meant for display goes through SafeText, which can refuse it; callers must handle the
// missing result.
std::optional<std::string> Safe(const json& o, const char* key, std::size_t limit) {
  const json* v = Field(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return SafeText(v->get<std::string>(), limit);
}

// Accepts a whole number in any of three forms: 7, 7.0 and " 7 " all give 7, while 7.5 and "7a"
// give nothing. Callers apply their own narrower ranges.
std::optional<std::int64_t> AsInt(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n < -2147483648LL || n > 2147483648LL) return std::nullopt;
    return n;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Finite, whole and in range must all hold before the cast below, because casting a double
    // that does not fit the integer type is undefined.
    if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483648.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    std::string s(base::TrimSpace(v->get<std::string>()));
    // Eleven characters hold a sign and ten digits, and keep stoll far from overflow, so it cannot
    // throw once the digits are checked.
    if (s.empty() || s.size() > 11) return std::nullopt;
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    // A lone sign has no digits and would make stoll throw.
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// Infinity and NaN are refused, also when spelled out in a string, since strtod reads both.
std::optional<double> AsFloat(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) {
    double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v->is_string()) {
    std::string s(base::TrimSpace(v->get<std::string>()));
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The number must use up the whole text: "7.1" is read, "7.1/10" stops at the slash and gives
    // nothing.
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Pads to two digits for clock text, so 5 gives "05". Callers pass remainders of 60, which are
// never negative.
std::string Two(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Seconds as "m:ss" below an hour, "h:mm:ss" from one; a string as it is.
std::string DurationText(const json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_number()) return {};
  double d = v->get<double>();
  // Fractions, negative values and anything above 100 hours (360000 seconds) give empty text.
  if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > 360000) return {};
  auto t = static_cast<std::int64_t>(d);
  if (t < 3600) return std::to_string(t / 60) + ":" + Two(t % 60);
  // For 3725 the parts are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, which gives "1:02:05".
  return std::to_string(t / 3600) + ":" + Two(t / 60 % 60) + ":" + Two(t % 60);
}

// The id is pasted into two addresses, so the exact length and narrow alphabet keep it from adding
// a path, query or host part.
bool VideoID(std::string_view id) {
  if (id.size() != 11) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Believes a claimed total only if it is at least the number already in hand and at most 1000.
// With 10 items, a claim of 57 gives 57, while 4, 5000 or no claim gives 10.
std::int64_t CountOf(const json* v, std::int64_t floor) {
  auto n = AsInt(v);
  if (n && *n >= floor && *n <= 1000) return *n;
  return std::min<std::int64_t>(floor, 1000);
}

// Story ids come as numbers or text. Zero, negative, fractional and huge numbers give empty text,
// which IDText then rejects.
std::string StoryText(const json* v) {
  if (!v) return {};
  if (v->is_number()) {
    double d = v->get<double>();
    // Below 1e15 a double holds every whole number exactly, so the digits printed are the digits
    // received.
    if (d > 0 && d < 1e15 && d == std::floor(d)) return std::to_string(static_cast<std::int64_t>(d));
    return {};
  }
  if (v->is_string()) return std::string(base::TrimSpace(v->get<std::string>()));
  return {};
}

bool IDText(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

// The first letter, digit or non-ASCII character of the site, else of the title; "?" without one.
std::string MarkOf(std::string_view site, std::string_view title) {
  for (std::string_view s : {site, title}) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        // The lead byte tells the length of the UTF-8 sequence, so the whole character is copied
        // and not a broken piece of it. substr stops at the end of the text if the sequence is cut
        // short.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return std::string(s.substr(i, n));
      }
      if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    }
  }
  return "?";
}

// "Daily Post + 12 more": the name and the count.
void SplitMore(std::string source, std::string& name, std::optional<std::int64_t>& more) {
  // The full source is the name until each check has passed, so text that only resembles the
  // pattern stays whole.
  name = source;
  const std::string tail = "more";
  if (source.size() < tail.size() || source.compare(source.size() - tail.size(), tail.size(), tail) != 0)
    return;
  std::size_t plus = source.rfind('+');
  if (plus == std::string::npos) return;
  std::string_view mid(source.data() + plus + 1, source.size() - plus - 1 - tail.size());
  std::string_view digits = base::TrimSpace(mid);
  // For "Daily Post + 12 more", mid is " 12 " and digits is "12". A space before "more" is
  // required, so "Post +12more" is left alone, and four digits at most keep stoll in range.
  if (digits.empty() || digits.size() > 4 || mid.size() == digits.size() || !base::IsSpaceRune(mid.back()))
    return;
  for (unsigned char c : digits)
    if (!std::isdigit(c)) return;
  std::int64_t n = std::stoll(std::string(digits));
  name = std::string(base::TrimSpace(std::string_view(source).substr(0, plus)));
  // A count above 1000 is dropped although the tail is already cut: "Post + 2000 more" gives
  // "Post" with no count.
  if (n <= 1000) more = n;
}

// Collects the cards of one bag. It keeps references to the mint and hosts, so both must outlive
// it, and it is spent once Done has moved the cards out.
class Builder {
 public:
  Builder(const Mint& mint, bool saved, const Hosts& hosts)
      : mint_(mint), saved_(saved), hosts_(hosts), held_(std::make_shared<Held>()) {}

  // Without a mint, or without an address, there is no ref, and callers then leave the picture out
  // rather than show the address.
  std::string Ref(const std::string& address) {
    return mint_ && !address.empty() ? mint_(address) : std::string();
  }

  // Builds one card from up to ten titled entries. Entries that fail are skipped and do not use up
  // a place.
  void Watch(const json& v) {
    const json* list = Field(v, "results");
    if (!list || !list->is_array() || list->empty()) return;
    Out items = Out::array();
    int tv = 0, movies = 0;
    for (const auto& e : *list) {
      if (items.size() >= 10) break;
      if (!e.is_object()) continue;
      auto title = Safe(e, "title", 200);
      if (!title) continue;
      Out it = {{"title", *title}};
      if (auto y = AsInt(Field(e, "releaseYear")); y && *y >= 1800 && *y <= 2200) it["year"] = *y;
      std::string type = Lower(Str(e, "type"));
      if (type == "tv" || type == "show" || type == "series" || type == "tv_show" || type == "tv_shows") {
        it["kind"] = "tv";
        ++tv;
      } else if (type == "movie" || type == "movies") {
        it["kind"] = "movie";
        ++movies;
      }
      // Rounded to one decimal: 7.14 becomes 71.4, then 71, then 7.1.
      if (auto r = AsFloat(Field(e, "imdbRating")); r && *r >= 0 && *r <= 10)
        it["rating"] = std::round(*r * 10) / 10;
      if (const json* g = Field(e, "genres"); g && g->is_array()) {
        Out genres = Out::array();
        for (const auto& x : *g) {
          if (genres.size() >= 3) break;
          if (!x.is_string()) continue;
          if (auto t = SafeText(x.get<std::string>(), 40)) genres.push_back(*t);
        }
        if (!genres.empty()) it["genres"] = genres;
      }
      // Whether something was watched is told on live turns only.
      if (const json* w = Field(e, "isWatched"); w && w->is_boolean() && !saved_)
        it["watched"] = w->get<bool>();
      std::string poster = Ref(Str(e, "posterUrl"));
      if (!poster.empty()) it["poster"] = poster;
      if (auto id = AsInt(Field(e, "tmdbId")); id && *id >= 1 && *id <= 2147483647) it["tmdb_id"] = *id;
      items.push_back(std::move(it));
    }
    if (items.empty()) return;
    // The card's label follows the kinds of the kept rows. The list's own type is consulted only
    // if no row had a known kind, and "movies" is the fallback.
    std::string of;
    if (tv > 0 && movies == 0)
      of = "tv";
    else if (tv > 0 && movies > 0)
      of = "mixed";
    else if (movies > 0)
      of = "movies";
    else {
      std::string own = Lower(Str(v, "type"));
      of = own == "tv" || own == "tv_show" || own == "tv_shows" ? "tv" : "movies";
    }
    // The id is drawn after the last early return, so a list that yields nothing uses up no
    // number.
    Put({{"kind", "watch"},
         {"card_id", NextID()},
         {"of", of},
         {"n", CountOf(Field(v, "totalCount"), static_cast<std::int64_t>(items.size()))},
         {"items", items}});
  }

  void Video(const json& v) {
    const json* list = Field(v, "videos");
    if (!list || !list->is_array() || list->empty()) return;
    Out items = Out::array();
    std::vector<std::string> row;
    for (const auto& e : *list) {
      if (items.size() >= 5) break;
      if (!e.is_object()) continue;
      Out it = Out::object();
      if (auto t = Safe(e, "title", 200)) it["title"] = *t;
      if (auto c = Safe(e, "channel", 120)) it["channel"] = *c;
      if (auto d = SafeText(DurationText(Field(e, "duration")), 16)) it["duration"] = *d;
      std::string id = Str(e, "video_id"), addr;
      // A row without a valid id still shows its text, but has no thumbnail and cannot be opened.
      // The address is composed here from the id, and this method holds it for saved turns too.
      if (VideoID(id)) {
        addr = "https://" + hosts_.watch + "/watch?v=" + id;
        std::string thumb = Ref("https://" + hosts_.thumbs + "/vi/" + id + "/hqdefault.jpg");
        if (!thumb.empty()) it["thumb"] = thumb;
        it["openable"] = true;
      }
      if (it.empty()) continue;
      // Pushed even when empty, because a row is found by its position: row and items must grow
      // together.
      row.push_back(addr);
      items.push_back(std::move(it));
    }
    if (items.empty()) return;
    std::string id = NextID();
    Out card = {{"kind", "video"},
                {"card_id", id},
                {"n", CountOf(Field(v, "totalCount"), static_cast<std::int64_t>(items.size()))},
                {"items", items}};
    Row(id, std::move(row));
    Put(card);
  }

  // The picture is the point of this card, so an entry without a minted ref is skipped.
  void Drawn(const json& v) {
    if (!v.is_array()) return;
    Out items = Out::array();
    for (const auto& e : v) {
      if (items.size() >= 4) break;
      if (!e.is_object()) continue;
      std::string picture = Ref(Str(e, "image_url"));
      if (picture.empty()) continue;
      Out it = {{"picture", picture}};
      if (!saved_)
        if (auto c = Safe(e, "caption", 80)) it["caption"] = *c;
      std::string source = Str(e, "source");
      // Only these three values pass; another source is omitted and the picture still shown.
      if (source == "imagined" || source == "my_face" || source == "attached") it["source"] = source;
      if (auto w = AsInt(Field(e, "width")); w && *w >= 1 && *w <= 8192) it["width"] = *w;
      if (auto h = AsInt(Field(e, "height")); h && *h >= 1 && *h <= 8192) it["height"] = *h;
      items.push_back(std::move(it));
    }
    if (items.empty()) return;
    Put({{"kind", "drawn"}, {"card_id", NextID()}, {"items", items}});
  }

  // QuestionOf takes an object with the card under its bag key, so the value is wrapped again. The
  // result is encoded here and not through Put, which is why the cap is tested again, and it draws
  // no number from NextID.
  void Question(const json& bag_value) {
    auto q = QuestionOf(json{{"quick_answer_card", bag_value}});
    if (!q) return;
    if (cards_.size() >= kMaxCards) return;
    cards_.push_back(q->ToJson().dump(-1, ' ', false, json::error_handler_t::replace));
  }

  void Research(const json& v) {
    if (!v.is_object()) return;
    const json* sources = Field(v, "sources");
    // Missing sources are fine and leave a card with topic and summary, but sources of another
    // type, null included, refuse the card.
    if (sources && !sources->is_array()) return;
    auto topic = Safe(v, "topic", 200);
    if (!topic) return;
    std::string id = NextID();
    Out card = {{"kind", "research"}, {"card_id", id}, {"topic", *topic}};
    if (auto s = Safe(v, "summary", 600)) card["summary"] = *s;
    std::string depth = Str(v, "depth");
    if (depth == "quick" || depth == "standard" || depth == "deep") card["depth"] = depth;
    Out items = Out::array();
    std::vector<std::string> row;
    if (sources)
      for (const auto& e : *sources) {
        if (items.size() >= 8) break;
        if (!e.is_object()) continue;
        std::string site = SiteOf(Str(e, "url"));
        auto title = Safe(e, "title", 200);
        // The site stands in for a missing title; with neither, the entry is skipped.
        std::string shown = title ? *title : site;
        if (shown.empty()) continue;
        Out it = {{"title", shown}};
        if (!site.empty()) it["site"] = site;
        std::string addr = Openable(e, "url");
        if (!addr.empty()) it["openable"] = true;
        row.push_back(addr);
        items.push_back(std::move(it));
      }
    card["n"] = CountOf(Field(v, "source_count"), static_cast<std::int64_t>(items.size()));
    if (!items.empty()) card["items"] = items;
    Row(id, std::move(row));
    Put(card);
  }

  void Images(const json& v) {
    // These pictures belong to live turns only, so a saved turn gets no card.
    if (saved_ || !v.is_array() || v.empty()) return;
    Out items = Out::array();
    for (const auto& e : v) {
      if (items.size() >= 6) break;
      if (!e.is_string()) continue;
      auto addr = CheckAddress(e.get<std::string>());
      if (!addr) continue;
      std::string picture = Ref(*addr);
      if (!picture.empty()) items.push_back({{"picture", picture}});
    }
    if (items.empty()) return;
    Put({{"kind", "images"}, {"card_id", NextID()}, {"items", items}});
  }

  void Vault(const json& v) {
    if (saved_ || !v.is_object()) return;
    const json* lines = Field(v, "lines");
    if (!lines || !lines->is_array() || lines->empty()) return;
    // Counts the lines received, usable or not, up to 32. It is also the floor for "found": 40
    // lines with a claim of 50 give n 32 and found 50.
    std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(lines->size()), 32);
    Out sources = Out::array();
    std::set<std::string> seen;
    for (const auto& l : *lines) {
      if (sources.size() >= 6) break;
      std::string src = Str(l, "source");
      bool ok = !src.empty() && src.size() <= 32 && std::all_of(src.begin(), src.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
      });
      // The set keeps each source name once, in order of first appearance. Only the names leave
      // this method, never the text of a line.
      if (ok && seen.insert(src).second) sources.push_back(src);
    }
    if (sources.empty()) return;
    Put({{"kind", "vault"},
         {"card_id", NextID()},
         {"found", CountOf(Field(v, "found"), n)},
         {"n", n},
         {"sources", sources}});
  }

  std::string NextID() { return "c" + std::to_string(++counter_); }
  void Put(const Out& card) {
    if (cards_.size() >= kMaxCards) return;
    cards_.push_back(card.dump(-1, ' ', false, Out::error_handler_t::replace));
  }
  // Files the addresses under the card's id if at least one is present, keeping the empty entries
  // so that positions still match the items.
  void Row(const std::string& id, std::vector<std::string> row) {
    for (const auto& a : row)
      if (!a.empty()) {
        // The loop is walking the vector being moved from, so the return has to follow at once.
        held_->rows[id] = std::move(row);
        return;
      }
  }
  // The address when it may be held for a row of a live turn.
  std::string Openable(const json& o, const char* key) {
    if (saved_) return {};
    auto a = CheckAddress(Str(o, key));
    return a ? *a : std::string();
  }

  void News(const json& v) {
    const json* list = Field(v, "articles");
    if (!list || !list->is_array() || list->empty()) return;
    Out items = Out::array();
    std::vector<std::string> row;
    for (const auto& e : *list) {
      if (items.size() >= 8) break;
      if (!e.is_object()) continue;
      auto title = Safe(e, "title", 300);
      if (!title) continue;
      Out it = {{"title", *title}};
      std::string name;
      std::optional<std::int64_t> more;
      SplitMore(std::string(base::TrimSpace(Str(e, "source"))), name, more);
      if (auto s = SafeText(name, 120)) it["source"] = *s;
      if (more) it["more"] = *more;
      if (auto c = Safe(e, "category", 40)) it["category"] = *c;
      // Parsed and written again, so the time goes out in one format and in whole seconds; a time
      // that does not parse is left out.
      if (auto at = base::ParseRFC3339(std::string(base::TrimSpace(Str(e, "published_at")))))
        it["at"] = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*at));
      if (auto s = Safe(e, "summary", 300)) it["summary"] = *s;
      std::string story = StoryText(Field(e, "story_id"));
      if (IDText(story, 64)) it["story_id"] = story;
      std::string addr = Openable(e, "url");
      if (!addr.empty()) it["openable"] = true;
      row.push_back(addr);
      items.push_back(std::move(it));
    }
    if (items.empty()) return;
    std::string id = NextID();
    Out card = {{"kind", "news"},
                {"card_id", id},
                {"n", CountOf(Field(v, "totalCount"), static_cast<std::int64_t>(items.size()))},
                {"items", items}};
    Row(id, std::move(row));
    Put(card);
  }

  void Sources(const json& v) {
    if (!v.is_array() || v.empty()) return;
    Out items = Out::array();
    std::vector<std::string> row;
    for (const auto& e : v) {
      if (items.size() >= 8) break;
      if (!e.is_object()) continue;
      std::string site = SiteOf(Str(e, "url"));
      auto title = Safe(e, "title", 200);
      std::string shown = title ? *title : site;
      if (shown.empty()) continue;
      Out it = {{"title", shown}};
      if (!site.empty()) it["site"] = site;
      // shown is never empty here, so the mark can fall back on the title when there is no site.
      it["mark"] = MarkOf(site, shown);
      std::string addr = Openable(e, "url");
      if (!addr.empty()) it["openable"] = true;
      row.push_back(addr);
      items.push_back(std::move(it));
    }
    if (items.empty()) return;
    std::string id = NextID();
    Out card = {
        {"kind", "sources"}, {"card_id", id}, {"n", std::min<std::size_t>(v.size(), 1000)}, {"items", items}};
    Row(id, std::move(row));
    Put(card);
  }

  // The card only announces the page: an object without a title still makes one, and no other
  // field of the value is read.
  void Page(const json& v) {
    if (!v.is_object()) return;
    Out card = {{"kind", "page"}, {"card_id", NextID()}};
    if (auto t = Safe(v, "title", 200)) card["title"] = *t;
    Put(card);
  }

  void Screenshot(const json& v) {
    if (!v.is_object()) return;
    auto title = Safe(v, "title", 200);
    auto addr = CheckAddress(Str(v, "url"));
    // The site is taken from the checked address, so a refused address shows no site and the title
    // must carry the card.
    std::string site = addr ? SiteOf(*addr) : std::string();
    if (!title && site.empty()) return;
    std::string id = NextID();
    Out card = {{"kind", "screenshot"}, {"card_id", id}};
    if (title) card["title"] = *title;
    if (!site.empty()) card["site"] = site;
    if (addr && !saved_) {
      card["openable"] = true;
      // A single picture has a single row, at position 0.
      Row(id, {*addr});
    }
    Put(card);
  }

  Cards Done(std::vector<Tool> tools) {
    Cards out;
    out.cards = std::move(cards_);
    out.tools = std::move(tools);
    // Handing over the table only when it holds something keeps the null promise of Cards::held.
    if (held_->Any()) out.held = held_;
    return out;
  }

 private:
  const Mint& mint_;
  bool saved_;
  const Hosts& hosts_;
  int counter_ = 0;
  std::vector<std::string> cards_;
  std::shared_ptr<Held> held_;
};

// Failures are read first, so a name in both lists is reported once, as an error. Used [a, b] with
// failed [b] gives a done, then b error.
std::vector<Tool> ToolsOf(const std::map<std::string, json>& bag) {
  auto names = [&](const char* key) {
    std::vector<std::string> out;
    auto it = bag.find(key);
    if (it == bag.end() || !it->second.is_array()) return out;
    for (const auto& v : it->second) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
    return out;
  };
  std::vector<Tool> failed, used;
  std::set<std::string> seen;
  for (const auto& n : names("tools_failed")) {
    auto s = SafeText(n, 64);
    // The name enters seen before the cap is tested, so a failure past the 32nd is not listed as
    // done later.
    if (!s || !seen.insert(*s).second || failed.size() >= 32) continue;
    failed.push_back({*s, "error"});
  }
  for (const auto& n : names("tools_used")) {
    auto s = SafeText(n, 64);
    if (!s || !seen.insert(*s).second || used.size() >= 32) continue;
    used.push_back({*s, "done"});
  }
  used.insert(used.end(), failed.begin(), failed.end());
  return used;
}

}  // namespace

Cards Build(std::string_view raw, const Mint& mint, bool saved, const Hosts& hosts) {
  auto bag = ReadBag(raw);
  if (!bag) return {};
  Builder b(mint, saved, hosts);
  // Points into the bag, which stays alive and unchanged until the cards are built.
  auto at = [&](const char* key) -> const json* {
    auto it = bag->find(key);
    return it == bag->end() ? nullptr : &it->second;
  };
  // The order of these calls is the order of the cards and of their ids.
  if (auto* v = at("entertainment_data")) b.Watch(*v);
  if (auto* v = at("youtube_data")) b.Video(*v);
  if (auto* v = at("news_data")) b.News(*v);
  if (auto* v = at("image_artifacts")) b.Drawn(*v);
  if (auto* v = at("quick_answer_card")) b.Question(*v);
  if (auto* v = at("search_sources")) b.Sources(*v);
  if (auto* v = at("html_artifact")) b.Page(*v);
  if (auto* v = at("research_report")) b.Research(*v);
  if (auto* v = at("screenshot")) b.Screenshot(*v);
  if (auto* v = at("search_images")) b.Images(*v);
  if (auto* v = at("vault_brief")) b.Vault(*v);
  return b.Done(ToolsOf(*bag));
}

}  // namespace quiv::answer
