// Which photo links the daemon may fetch, and the names it gives them. A signed photo link is a
// bearer credential: clients only ever see its version (AvatarV), never the link.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/url.h"

namespace quiv::avatars {

inline const base::Error kErrLinkRefused = base::Error::Sentinel("avatars: that link may not be fetched");

// The places photos are fetched from: one settings record, so a test build can name its own hosts.
struct PhotoHosts {
  std::string storage = "storage.googleapis.com";           // "/<bucket>/..."
  std::string download = "firebasestorage.googleapis.com";  // "/v0/b/<bucket>/o/..."
  std::string bucket = "quivlets-app.appspot.com";
  std::vector<std::string> profile = {"lh3.googleusercontent.com", "lh4.googleusercontent.com",
                                      "lh5.googleusercontent.com", "lh6.googleusercontent.com"};
};

struct Policy {
  PhotoHosts hosts;
  // Lets a link to 127.0.0.1 through when it accepts the host; the daemon sets none.
  std::function<bool(std::string_view host)> hook;

  // The parsed link, or kErrLinkRefused whatever the reason.
  base::Result<egress::Url> Check(std::string_view link) const;
  // Whether a parsed link is one of the profile-photo hosts' "/a/" or "/a-/" photos.
  bool IsProfilePhoto(const egress::Url& u) const;
};

// 16 hex digits naming a photo whatever its signature: scheme, host and path (a profile photo's size
// suffix removed), without the query.
std::string Version(const Policy& policy, const egress::Url& u);
// 16 hex digits of the whole link, query included: the negative cache's key.
std::string FullKey(std::string_view link);
// The link to download: a profile photo's size suffix becomes "=s512" (keeping "-c").
std::string FetchURL(const Policy& policy, const egress::Url& u);

}  // namespace quiv::avatars
