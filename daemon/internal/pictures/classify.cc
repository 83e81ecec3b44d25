// Which class a picture link falls in, and the link and key it is fetched and remembered by. Only
// the exact hosts of a class qualify: https, no port, no user information, no IP literal (the API
// base, a configured address, is the one exception), no escapes in the path.
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/pictures/pictures.h"

namespace quiv::pictures {

namespace {

constexpr size_t kMaxLink = 2048;

// Each pattern is compiled once, on first use, and then shared by later calls.
const RE2& BareFile() {
  static const RE2 re("^/[A-Za-z0-9_-]{6,80}\\.(jpg|jpeg|png)$");
  return re;
}
const RE2& MoviePath() {
  static const RE2 re("^/t/p/(w[0-9]{2,4}|h[0-9]{2,4}|original)/[A-Za-z0-9_-]{6,80}\\.(jpg|jpeg|png)$");
  return re;
}
const RE2& VideoPath() {
  // The name takes exactly eleven characters, and only this one thumbnail file is accepted.
  static const RE2 re("^/vi/[A-Za-z0-9_-]{11}/hqdefault\\.jpg$");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a host already in lower case, since capitals fail the character test. Labels starting
// with "xn--", the encoded form of international names, are refused.
bool GoodHost(std::string_view host) {
  if (host.empty()) return false;
  size_t start = 0;
  // The test is <= so that a trailing dot is caught: "a.com." leaves an empty last label and is
  // refused, as are a leading dot and two in a row.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.substr(0, 4) == "xn--") return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// A host whose last label is all digits is an IPv4 literal in one of its many spellings.
bool LooksLikeIP(std::string_view host) {
  // Without a dot the whole host is the last label, so a plain number such as "2130706433" counts
  // as an address too.
  const size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool GoodPath(const egress::Url& u) {
  if (u.path.find('%') != std::string::npos || u.path.find('\\') != std::string::npos) return false;
  auto segs = u.Segments();
  if (!segs) return false;
  // Dot segments are refused rather than resolved, so the path compared with a prefix below names
  // the place that is fetched.
  return std::none_of(segs->begin(), segs->end(), [](const std::string& s) { return s == "." || s == ".."; });
}

}  // namespace

Hosts DefaultHosts() {
  Hosts h;
  h.movie_images = "image.tmdb.org";
  h.video_thumbs = "i.ytimg.com";
  h.object_storage = "storage.googleapis.com";
  h.bucket = "quivlets-sanctuary";
  h.story_hosts = {"i.ytimg.com", "i9.ytimg.com", "yt3.ggpht.com", "yt3.googleusercontent.com",
                   "image.tmdb.org"};
  return h;
}

// Yields the class letter, the link to fetch and the key, or nullopt when no class fits. Shape
// checks run first and the host then picks the class; a known host with a wrong path is refused on
// the spot.
std::optional<Classified> Engine::Classify(std::string_view raw) const {
  std::string_view link = TrimSpace(raw);
  if (link.empty() || link.size() > kMaxLink) return std::nullopt;
  const Hosts& hosts = cfg_.hosts;
  if (RE2::FullMatch(re2::StringPiece(link.data(), link.size()), BareFile())) {
    std::string full = "https://" + hosts.movie_images + "/t/p/w500" + std::string(link);
    return Classified{'t', full, full};
  }
  std::string text(link);
  // One leading slash means a path on the API base. Two start a host name, so such a link goes to
  // the parser unchanged.
  if (link.front() == '/' && (link.size() < 2 || link[1] != '/')) {
    if (!api_base_) return std::nullopt;
    auto resolved = egress::ResolveReference(*api_base_, link);
    if (!resolved) return std::nullopt;
    text = resolved->String();
  }
  auto parsed = egress::ParseAnyUrl(text);
  if (!parsed) return std::nullopt;
  egress::Url u = std::move(*parsed);
  if (u.is_opaque || u.host.empty() || !u.userinfo.empty() || !u.fragment.empty()) return std::nullopt;
  if (text.find('#') != std::string::npos) return std::nullopt;  // even an empty fragment
  const std::string hostname = Lower(u.Hostname());
  if (!GoodHost(hostname) || !GoodPath(u)) return std::nullopt;
  const std::string port = u.Port();
  // The host is written back in lower case, so links that differ only in its capitals share one
  // key.
  u.host = port.empty() ? hostname : hostname + ":" + port;
  // The API base is compared separately further down, which is why a port or an IP address does
  // not end the search here.
  const bool https_no_port = u.scheme == "https" && port.empty() && !LooksLikeIP(hostname);

  if (https_no_port && hostname == hosts.movie_images) {
    if (u.has_query || !RE2::FullMatch(u.path, MoviePath())) return std::nullopt;
    std::string w = u.String();
    return Classified{'t', w, w};
  }
  if (https_no_port && hostname == hosts.video_thumbs) {
    if (u.has_query || !RE2::FullMatch(u.path, VideoPath())) return std::nullopt;
    std::string w = u.String();
    return Classified{'y', w, w};
  }
  // An unset bucket or an empty AtomID() switches this class off; otherwise the prefix would
  // contain an empty segment.
  if (https_no_port && hostname == hosts.object_storage && !hosts.bucket.empty()) {
    const std::string atom = AtomID();
    if (!atom.empty()) {
      const std::string prefix = "/" + hosts.bucket + "/avatars/" + atom + "/";
      // The path must be longer than the prefix, so the folder itself does not qualify. The
      // trailing '/' keeps an id from matching a longer one that begins with it.
      if (u.path.size() > prefix.size() && u.path.compare(0, prefix.size(), prefix) == 0) {
        // The key is built from the path alone: links to the same object with different queries
        // are remembered as one, while the fetch keeps its query.
        return Classified{'c', u.String(), "c:" + u.path};
      }
    }
  }
  // Scheme and host, port included, must equal the configured base, and only the one path below is
  // accepted on it.
  if (api_base_ && u.scheme == api_base_->scheme && Lower(u.host) == Lower(api_base_->host)) {
    if (u.path != "/api/news/source-logo") return std::nullopt;
    std::string w = u.String();
    return Classified{'a', w, w};
  }
  // With no news host configured this class is off, and the link falls through to nullopt.
  if (!news_host_.empty() && https_no_port && hostname == news_host_) {
    std::string w = u.String();
    return Classified{'n', w, w};
  }
  return std::nullopt;
}

}  // namespace quiv::pictures
