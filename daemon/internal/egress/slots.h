// Package-private: reading the replacement roots slot, checking PEM texts, and the statuses that
// redirect (the HTTP client and the websocket dial follow the same ones).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quiv::egress {

std::shared_ptr<const std::string> ReplacementRoots();
int CountPemCertificates(std::string_view pem);

inline bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace quiv::egress
