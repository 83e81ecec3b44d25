#include "internal/media/links.h"

#include <nlohmann/json.hpp>

#include "internal/media/http.h"

namespace quiv::media {
namespace {

using Json = nlohmann::json;

constexpr int kMaxLegacyDepth = 4;
constexpr size_t kMaxGifLink = 2048;

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void Walk(const Json& v, int depth, std::vector<LegacyItem>& out);

// Text that opens with a bracket or brace is tried as JSON and walked one level deeper. If the
// parse fails, it falls through and is kept as a plain link.
void WalkString(std::string_view text, int depth, std::vector<LegacyItem>& out) {
  const std::string_view t = Trim(text);
  if (t.empty()) return;
  if (t.front() == '[' || t.front() == '{') {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // instead of a throw.
    Json inner = Json::parse(t, nullptr, false);
    if (!inner.is_discarded()) {
      Walk(inner, depth + 1, out);
      return;
    }
  }
  out.push_back(LegacyItem{std::string(t), {}, 0});
}

void Walk(const Json& v, int depth, std::vector<LegacyItem>& out) {
  // Walking stops once 128 (32 * 4) items have gathered; LegacyItems later cuts the list to 32.
  // Depth starts at 0, so a string inside four arrays arrives at depth 4 and is kept, while one
  // inside five is dropped.
  if (depth > kMaxLegacyDepth || out.size() >= kMaxLegacyItems * 4) return;
  if (v.is_array()) {
    for (const auto& e : v) Walk(e, depth + 1, out);
  } else if (v.is_string()) {
    WalkString(v.get_ref<const std::string&>(), depth, out);
  } else if (v.is_object()) {
    // The order of the keys is their priority: the first one holding a non-blank string wins and
    // the rest are not read, so an object that names its file under two keys does not yield it
    // twice.
    for (const char* key : {"gsURI", "gs_uri", "uri", "url", "signedUrl", "downloadUrl"}) {
      auto it = v.find(key);
      if (it == v.end() || !it->is_string() || Trim(it->get_ref<const std::string&>()).empty()) continue;
      // Collected apart from `out` so that the object's thumbnail and duration can reach only its
      // own link. They are applied when exactly one link came out and it has neither yet; with
      // several there is no telling which one they describe.
      std::vector<LegacyItem> found;
      WalkString(it->get_ref<const std::string&>(), depth + 1, found);
      if (found.size() == 1 && found[0].thumb.empty() && found[0].duration_sec == 0) {
        auto th = v.find("thumbnailGsURI");
        if (th != v.end() && th->is_string())
          found[0].thumb = std::string(Trim(th->get_ref<const std::string&>()));
        auto du = v.find("duration");
        if (du != v.end() && du->is_number() && du->get<double>() > 0)
          found[0].duration_sec = du->get<double>();
      }
      out.insert(out.end(), found.begin(), found.end());
      return;
    }
  }
}

bool IsGifIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The result has at least one piece, since "" gives one empty piece; GifIDOf relies on this when
// it reads segs[0]. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::vector<LegacyItem> LegacyItems(std::string_view raw_json) {
  std::vector<LegacyItem> out;
  const std::string_view t = Trim(raw_json);
  if (t.empty() || t == "null") return out;
  Json v = Json::parse(t, nullptr, false);
  // Unlike in WalkString, text that does not parse gives no items here, so a bare link without
  // JSON quotes is dropped.
  if (v.is_discarded()) return out;
  Walk(v, 0, out);
  if (out.size() > kMaxLegacyItems) out.resize(kMaxLegacyItems);
  return out;
}

std::optional<std::string> StorageGS(const Hosts& hosts, std::string_view link) {
  auto u = egress::ParseUrl(link);
  if (!u || u->scheme != "https") return std::nullopt;
  const std::string host = AsciiLower(u->Hostname());
  std::string_view path = u->path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (host == hosts.storage) {
    const auto slash = path.find('/');
    // Checked on the path before unescaping, so "%2F" cannot stand in for the slash between bucket
    // and object. "bkt", "/x" and "bkt/" fail alike, each lacking a bucket or an object.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) return std::nullopt;
    auto rest = egress::PathUnescape(path);
    if (!rest) return std::nullopt;
    return "gs://" + *rest;
  }
  // The leading dot ties the match to a label boundary, and the strict size test leaves a
  // non-empty bucket: "bkt.storage.googleapis.com" gives "bkt".
  const std::string suffix = "." + hosts.storage;
  if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    auto rest = egress::PathUnescape(path);
    if (!rest || rest->empty()) return std::nullopt;
    return "gs://" + host.substr(0, host.size() - suffix.size()) + "/" + *rest;
  }
  return std::nullopt;
}

bool SameObject(const Hosts& hosts, std::string_view a, std::string_view b) {
  std::string x(Trim(a)), y(Trim(b));
  if (x == y) return true;
  if (auto g = StorageGS(hosts, x)) x = *g;
  if (auto g = StorageGS(hosts, y)) y = *g;
  return x == y;
}

bool OwnStorage(const Hosts& hosts, const egress::Url& u) {
  if (u.scheme != "https" || !u.userinfo.empty() || !u.Port().empty()) return false;
  if (u.path.find('\\') != std::string::npos) return false;
  for (std::string_view seg : Split(u.path, '/')) {
    if (seg == "." || seg == "..") return false;
  }
  // Escaped dot segments climb as surely as plain ones once a server unescapes them.
  auto segs = u.Segments();
  if (!segs) return false;
  for (const auto& seg : *segs) {
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos) {
      return false;
    }
  }
  const std::string_view path = u.path;
  // The slash after the bucket keeps a longer bucket name with the same beginning from matching.
  if (u.host == hosts.storage) return path.rfind("/" + hosts.bucket + "/", 0) == 0;
  if (u.host == hosts.download) return path.rfind("/v0/b/" + hosts.bucket + "/o/", 0) == 0;
  return false;
}

bool GifFile(std::string_view segment) {
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = segment.substr(dot), stem = segment.substr(0, dot);
  if (ext != ".gif" && ext != ".webp") return false;
  if (stem.empty() || stem.size() > 40) return false;
  for (char c : stem) {
    if (!IsGifIDChar(c)) return false;
  }
  return true;
}

std::optional<std::string> GifIDOf(const Hosts& hosts, std::string_view link) {
  const std::string_view t = Trim(link);
  if (t.empty() || t.size() > kMaxGifLink) return std::nullopt;
  // With escapes refused outright, the path segments below can be compared as they stand, with no
  // decoding step.
  if (t.find_first_of(" \t\r\n\\%") != std::string_view::npos) return std::nullopt;
  auto u = egress::ParseAnyUrl(t);
  if (!u || u->is_opaque || u->scheme != "https" || !u->userinfo.empty() || !u->Port().empty())
    return std::nullopt;
  if (u->host.find(':') != std::string::npos) return std::nullopt;  // "host:" with an empty port
  if (hosts.gif.count(u->host) == 0) return std::nullopt;
  std::string_view path = u->path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto segs = Split(path, '/');
  if (segs[0] == "media") {
    size_t i = 1;
    // An optional "v1." segment shifts the id by one: "media/v1.Y2lk/abc/giphy.webp" has 4
    // segments and i = 2, leaving exactly the id "abc" and the file. "media/abc/extra/giphy.gif"
    // leaves 3 and is refused.
    if (segs.size() > 1 && segs[1].size() > 2 && segs[1].substr(0, 3) == "v1.") ++i;
    if (segs.size() - i != 2) return std::nullopt;
    const std::string_view id = segs[i];
    if (!IsGifID(id) || !GifFile(segs[i + 1])) return std::nullopt;
    return std::string(id);
  }
  if (u->host == hosts.gif_short && segs.size() == 1) {
    const std::string_view seg = segs[0];
    for (std::string_view ext : {std::string_view(".gif"), std::string_view(".webp")}) {
      // "xyz.webp" less its 5-character ending gives the id "xyz"; the strict size test rules out
      // an empty one.
      if (seg.size() > ext.size() && seg.substr(seg.size() - ext.size()) == ext) {
        const std::string_view id = seg.substr(0, seg.size() - ext.size());
        if (IsGifID(id)) return std::string(id);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quiv::media
