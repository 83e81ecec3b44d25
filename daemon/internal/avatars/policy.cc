/*
 * Decides whether a photo link may be fetched, and derives an accepted link's short name and
 * download address. Policy::Check parses the link, refuses it at the first rule it breaks, and
 * matches host and path against the policy's own hosts last. Version and FetchURL work on the
 * parsed link and share IsProfilePhoto and SizeSuffix, so the suffix left out of the name is the
 * one rewritten for the download.
 */
#include "internal/avatars/policy.h"

#include <arpa/inet.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"

namespace quiv::avatars {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Any colon counts as an address, which also catches forms inet_pton rejects, such as an IPv6
// literal with a zone.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1 ||
         host.find(':') != std::string::npos;
}

// Expects a lowercased host, since capitals fail the label check. An empty label refuses leading,
// doubled and trailing dots.
bool CleanHost(const std::string& host) {
  if (host.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty() || label.substr(0, 4) == "xn--") return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The length of a trailing "=s<digits>" or "=s<digits>-c", and whether it had the "-c".
size_t SizeSuffix(std::string_view path, bool* crop) {
  std::string_view p = path;
  *crop = p.size() >= 2 && p.substr(p.size() - 2) == "-c";
  if (*crop) p.remove_suffix(2);
  size_t digits = 0;
  while (digits < p.size() && p[p.size() - 1 - digits] >= '0' && p[p.size() - 1 - digits] <= '9') ++digits;
  // For "/a/x=s96-c" the "-c" is already cut, two digits are counted and "=s" precedes them, so
  // the result is 6. On 0, crop may still be true and means nothing.
  if (digits == 0 || p.size() < digits + 2 || p.substr(p.size() - digits - 2, 2) != "=s") return 0;
  return digits + 2 + (*crop ? 2 : 0);
}

std::string Hex16(std::string_view data) { return base::Sha256Hex(data).substr(0, 16); }

}  // namespace

bool Policy::IsProfilePhoto(const egress::Url& u) const {
  const std::string host = Lower(u.Hostname());
  bool known = false;
  for (const auto& h : hosts.profile) known = known || host == h;
  return known && (HasPrefix(u.path, "/a/") || HasPrefix(u.path, "/a-/"));
}

base::Result<egress::Url> Policy::Check(std::string_view link) const {
  const base::Error refused = kErrLinkRefused;
  auto parsed = egress::ParseAnyUrl(link);
  if (!parsed) return tl::unexpected(refused);
  const egress::Url& u = *parsed;
  // An empty fragment leaves u.fragment empty, so the raw text is searched for '#' as well.
  if (u.host.empty() || u.is_opaque || !u.userinfo.empty() || !u.fragment.empty() ||
      link.find('#') != std::string_view::npos) {
    return tl::unexpected(refused);
  }
  const std::string host = Lower(u.Hostname());
  // Must precede the https, port and IP rules, which would refuse a loopback link.
  if (hook && host == "127.0.0.1" && (u.scheme == "http" || u.scheme == "https") && hook(host)) return u;
  if (u.scheme != "https" || u.host.find(':') != std::string::npos) return tl::unexpected(refused);
  if (IsIP(host) || !CleanHost(host)) return tl::unexpected(refused);
  if (u.path.find('\\') != std::string::npos) return tl::unexpected(refused);
  auto segments = u.Segments();
  if (!segments) return tl::unexpected(refused);
  for (const auto& s : *segments) {
    if (s == "." || s == ".." || s.find('\\') != std::string::npos) return tl::unexpected(refused);
  }
  // The raw path too: a segment that unescapes to a dot or two must not pass as something else.
  if (u.path.find("/./") != std::string::npos || u.path.find("/../") != std::string::npos) {
    return tl::unexpected(refused);
  }
  // The slash after the bucket keeps a longer name that merely starts with it from matching.
  if (host == hosts.storage && HasPrefix(u.path, "/" + hosts.bucket + "/")) return u;
  if (host == hosts.download && HasPrefix(u.path, "/v0/b/" + hosts.bucket + "/o/")) return u;
  if (IsProfilePhoto(u)) return u;
  return tl::unexpected(refused);
}

std::string Version(const Policy& policy, const egress::Url& u) {
  std::string path = u.path;
  if (policy.IsProfilePhoto(u)) {
    bool crop;
    // "/a/x=s96-c" and "/a/x=s512" both shrink to "/a/x" and so share one version.
    path.resize(path.size() - SizeSuffix(path, &crop));
  }
  return Hex16(Lower(u.scheme) + "://" + Lower(u.host) + path);
}

std::string FullKey(std::string_view link) { return Hex16(link); }

std::string FetchURL(const Policy& policy, const egress::Url& u) {
  bool crop = false;
  const size_t n = policy.IsProfilePhoto(u) ? SizeSuffix(u.path, &crop) : 0;
  // Without a suffix the link is fetched unchanged; no size is added.
  if (n == 0) return u.String();
  egress::Url out = u;
  out.path.resize(out.path.size() - n);
  out.path += crop ? "=s512-c" : "=s512";
  return out.String();
}

}  // namespace quiv::avatars
