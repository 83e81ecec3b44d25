// What the acting hands check before they open anything for the user: whether a link may open and
// the facts its approval card shows, whether a host is on the user's own machine or network, and
// whether a file may be handed to the system's default application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/hands/records.h"

namespace quiv::acthand {

inline constexpr size_t kMaxLinkChars = 2000;

struct LinkCheck {
  std::string scheme;      // "http", "https" or "mailto"
  std::string ascii_host;  // lower case, non-ASCII labels in Punycode; empty for a mail link
  std::string host;        // as written, without the port; empty for a mail link
  hands::Prepared prep;    // only its notes
};

// Refuses with a hands::Refusal ("bad_args", "bad_link", "scheme_not_allowed",
// "link_has_credentials"); on success the card notes in order.
base::Result<LinkCheck> CheckLink(std::string_view link);
// The rest of a mailto link (after "mailto:").
base::Result<LinkCheck> CheckMailto(std::string_view rest);
// The addresses of one mail field or address part: percent-decoded, split at commas, each name@site.
base::Result<std::vector<std::string>> SplitAddrs(std::string_view text);

// Control and format characters and bytes that are not UTF-8 become U+FFFD.
std::string SanitizeLine(std::string_view text);
// Lower case, every label with a character above U+007F as "xn--" and its Punycode.
std::string PunyHost(std::string_view host);
// The Punycode of one label (RFC 3492, the standard parameters); empty when it would overflow.
std::string PunyEncode(std::string_view label);
// A host that is a number in a short form (not a dotted quad, not IPv6).
bool OddNumericHost(std::string_view host);
bool IsLocalHost(std::string_view host);

// Refusal "not_openable" when the path may not be opened with its default application.
base::Status CheckOpenable(const std::string& path);
// The file names its own application in an extended attribute (failures other than "none" say yes).
bool HasOpenWith(const std::string& path);

}  // namespace quiv::acthand
