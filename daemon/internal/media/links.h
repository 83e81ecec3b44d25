// Which links the media engine follows: plain storage links of older phones (only the account's
// own bucket, https, exact hosts, no port) and GIF links of the GIF service's media hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/url.h"

namespace quiv::media {

// The host names of the link rules: one settings record, so a test build can point them at its
// own hosts.
struct Hosts {
  std::string storage = "storage.googleapis.com";           // path-style and virtual-hosted objects
  std::string download = "firebasestorage.googleapis.com";  // "/v0/b/<bucket>/o/<object>"
  std::string bucket = "quivlets-app.appspot.com";          // the account's own bucket
  std::set<std::string> gif = {"media.giphy.com",  "media0.giphy.com", "media1.giphy.com", "media2.giphy.com",
                               "media3.giphy.com", "media4.giphy.com", "i.giphy.com"};
  std::string gif_short = "i.giphy.com";
};

// ASCII lower case, for host names and type words.
std::string AsciiLower(std::string_view s);
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

struct LegacyItem {
  std::string uri;
  std::string thumb;
  double duration_sec = 0;
};

inline constexpr size_t kMaxLegacyItems = 32;

// The plain links in a message's `uri` member, at most 32, walked at most 4 levels deep.
std::vector<LegacyItem> LegacyItems(std::string_view raw_json);
// "gs://bucket/object" for a storage-host link, path-style or virtual-hosted.
std::optional<std::string> StorageGS(const Hosts& hosts, std::string_view link);
bool SameObject(const Hosts& hosts, std::string_view a, std::string_view b);
bool OwnStorage(const Hosts& hosts, const egress::Url& url);
// The GIF id of a GIF service link.
std::optional<std::string> GifIDOf(const Hosts& hosts, std::string_view link);
bool GifFile(std::string_view segment);

}  // namespace quiv::media
