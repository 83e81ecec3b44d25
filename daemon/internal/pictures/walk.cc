// The story walk: one JSON value rewritten so that it carries no picture link. Picture fields lose
// their link and, where the field has a ref counterpart, gain a ref; stray picture links go too.
// Numbers keep the text they were written with, and objects come out with their members sorted.
#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include "internal/base/jsontree.h"
#include "internal/pictures/pictures.h"

namespace quiv::pictures {

namespace {

using base::jsontree::Array;
using base::jsontree::Number;
using base::jsontree::Object;
using base::jsontree::Value;

// The casts to unsigned char matter: isspace and tolower are undefined for negative values, which
// the bytes of UTF-8 text can be.
std::string LowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The size check comes first, since the subtraction would wrap round for a text shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty ref_field means that the field only loses its link and gains nothing.
struct Stem {
  std::string_view stem, ref_field;
};
constexpr Stem kStems[] = {
    {"poster", "posterRef"},
    {"backdrop", "backdropRef"},
    {"logo", "logoRef"},
    {"profile", "profileRef"},
    {"still", "stillRef"},
    {"hero", "heroRef"},
    {"image", "imageRef"},
    {"thumbnail", ""},
    {"thumb", ""},
    {"photo", ""},
    {"cover", ""},
    {"avatar", ""},
    {"icon", ""},
    {"banner", ""},
    {"favicon", ""},
    {"picture", ""},
    {"img", ""},
    {"src", ""},
    {"artwork", ""},
};
constexpr std::string_view kSuffixes[] = {"_url", "url", "_path", "path", "_image", "image", "_link", "link"};
constexpr std::string_view kEndings[] = {".jpg", ".jpeg", ".png", ".gif",  ".webp", ".avif",
                                         ".svg", ".ico",  ".bmp", ".heic", ".tif",  ".tiff"};

// Matches the whole name and points into the static table, so the result outlives the text that
// was searched.
const Stem* FindStem(std::string_view s) {
  for (const auto& st : kStems) {
    if (st.stem == s) return &st;
  }
  return nullptr;
}

struct Field {
  const Stem* stem = nullptr;
  bool placeholder = false;
};

std::string_view DropOneUnderscore(std::string_view s) {
  if (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

// Lowercases the name, turns dashes into underscores, then tries it whole and with each suffix cut
// off. "backdropPath" becomes "backdroppath", loses "path" and gives backdrop. A ref field such as
// "posterRef" matches no stem, so a second walk leaves it alone.
Field StemOf(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) c = c == '-' ? '_' : char(std::tolower((unsigned char)c));
  if (const Stem* s = FindStem(name)) return {s, false};
  for (std::string_view suffix : kSuffixes) {
    // A name that is nothing but a suffix, such as "url", has no stem and is passed over.
    if (name.size() <= suffix.size() || !EndsWith(name, suffix)) continue;
    std::string_view cand = DropOneUnderscore(std::string_view(name).substr(0, name.size() - suffix.size()));
    constexpr std::string_view kPlaceholder = "placeholder";
    // "hero_placeholder_url" is cut to "hero_placeholder", then to "hero_" and "hero", which
    // yields the hero stem marked as a placeholder.
    if (cand.size() > 10 && EndsWith(cand, kPlaceholder)) {
      if (const Stem* s = FindStem(DropOneUnderscore(cand.substr(0, cand.size() - kPlaceholder.size())))) {
        return {s, true};
      }
    }
    if (const Stem* s = FindStem(cand)) return {s, false};
  }
  return {};
}

// Used only for fields already known to hold pictures, so it is wide: an empty text and a bare
// path such as "/abc123.jpg" both count.
bool LooksLikeLink(std::string_view text) {
  const std::string t = LowerTrim(text);
  return t.empty() || t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0 || t.rfind("/", 0) == 0 ||
         t.rfind("data:", 0) == 0;
}

// The result is for judging only. Lowercasing the whole text makes host and ending checks ignore
// case, but it can change the path, so refs are minted from the text as written.
std::optional<egress::Url> ParseLink(std::string_view text) {
  std::string t = LowerTrim(text);
  if (t.rfind("//", 0) == 0) t = "https:" + t;
  if (t.rfind("http://", 0) != 0 && t.rfind("https://", 0) != 0) return std::nullopt;
  auto u = egress::ParseUrl(t);
  if (!u) return std::nullopt;
  return std::move(*u);
}

}  // namespace

class Walker {
 public:
  explicit Walker(Engine& e) : e_(e) {}

  bool OnPictureHost(const egress::Url& u) const {
    const std::string host = u.Hostname();
    const auto& hosts = e_.cfg_.hosts.story_hosts;
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  }

  // Judges a text without help from its field name, so it is narrower than LooksLikeLink: a bare
  // path such as "/kept.webp" has no host and does not count.
  bool IsPictureLink(std::string_view text) const {
    const std::string t = LowerTrim(text);
    if (t.rfind("data:image", 0) == 0) return true;
    auto u = ParseLink(text);
    if (!u) return false;
    if (OnPictureHost(*u)) return true;
    for (auto ending : kEndings) {
      if (EndsWith(u->path, ending)) return true;
    }
    if (e_.api_base_) {
      // Only the base's host needs lowering here, as ParseLink has already lowered the other.
      std::string a = e_.api_base_->host, b = u->host;
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (a == b && u->path == "/api/news/source-logo") return true;
    }
    return false;
  }

  // The answer lines up with the sources by position: with a ref for the first of two outlets
  // only, it is [ref, null]. When no logo gets a ref there is no list at all.
  std::optional<Value> SourceLogoRefs(const Object& logos, const Array* sources) {
    if (sources == nullptr) return std::nullopt;
    Array out;
    bool any = false;
    for (const auto& s : *sources) {
      const auto* name = std::get_if<std::string>(&s.v);
      if (name && !name->empty()) {
        if (auto it = logos.find(*name); it != logos.end()) {
          if (const auto* link = std::get_if<std::string>(&it->second.v)) {
            std::string ref = e_.MintForStory(*link);
            if (!ref.empty()) {
              out.push_back(Value{std::move(ref)});
              any = true;
              continue;
            }
          }
        }
      }
      out.push_back(Value{nullptr});
    }
    if (!any) return std::nullopt;
    return Value{std::move(out)};
  }

  // Judges the texts inside objects and arrays, so a root that is a bare string comes back
  // unchanged.
  void Rewrite(Value& v) {
    if (auto* o = std::get_if<Object>(&v.v)) {
      // The names are copied first because the loop erases and adds members as it goes.
      std::vector<std::string> names;
      for (const auto& [k, _] : *o) names.push_back(k);
      // A copy taken before any member is rewritten, so the logos are matched against the list as
      // it came in.
      std::optional<Array> sources;
      if (auto it = o->find("sources"); it != o->end()) {
        if (const auto* a = std::get_if<Array>(&it->second.v)) sources = *a;
      }
      for (const auto& name : names) {
        auto it = o->find(name);
        if (it == o->end()) continue;
        const std::string lower = LowerTrim(name);
        // The logos member goes whatever it holds; only an object can leave refs behind.
        if (lower == "sourcelogos" || lower == "source_logos") {
          Value val = std::move(it->second);
          o->erase(it);
          if (const auto* logos = std::get_if<Object>(&val.v)) {
            if (auto refs = SourceLogoRefs(*logos, sources ? &*sources : nullptr))
              (*o)["sourceLogoRefs"] = std::move(*refs);
          }
          continue;
        }
        if (const auto* s = std::get_if<std::string>(&it->second.v)) {
          const Field f = StemOf(name);
          if (f.stem && LooksLikeLink(*s)) {
            // Copied because erasing the member destroys the text that s points to.
            const std::string link = *s;
            o->erase(it);
            // A placeholder is dropped without a ref, so it can't replace the one made from the
            // real picture. Where two members share a stem, the later one that mints a ref wins.
            if (!f.placeholder && !f.stem->ref_field.empty()) {
              std::string ref = e_.MintForStory(link);
              if (!ref.empty()) (*o)[std::string(f.stem->ref_field)] = Value{std::move(ref)};
            }
          } else if (IsPictureLink(*s)) {
            o->erase(it);
          }
          continue;
        }
        Rewrite(it->second);
      }
    } else if (auto* a = std::get_if<Array>(&v.v)) {
      // Dropped links leave no gap, so later elements move down.
      Array kept;
      for (auto& e : *a) {
        if (const auto* s = std::get_if<std::string>(&e.v)) {
          if (IsPictureLink(*s)) continue;
        } else {
          Rewrite(e);
        }
        kept.push_back(std::move(e));
      }
      *a = std::move(kept);
    }
  }

 private:
  Engine& e_;
};

// Gives an empty text when the link isn't recognised or has the letter 'c'; the caller then drops
// the field without a replacement.
std::string Engine::MintForStory(std::string_view link) {
  auto c = Classify(link);
  if (!c || c->letter == 'c') return {};
  return Mint(link);
}

base::Result<std::string> Engine::Walk(std::string_view json) {
  // Text after the first value is ignored.
  auto read = base::jsontree::Read(json, false);
  if (!read) return base::Fail("pictures: the answer is not readable JSON");
  Value root = std::move(*read);
  Walker(*this).Rewrite(root);
  return base::jsontree::Write(root);
}

}  // namespace quiv::pictures
