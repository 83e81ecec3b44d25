// What the tests of the families over the social link share.
#pragma once

#include <optional>

#include "internal/socketlink/link.h"

namespace quiv::families {

// The social link's credentials for atom 42, never refreshed: for families whose link never dials.
class StaticAuth : public socketlink::Auth {
 public:
  std::optional<socketlink::Creds> GetCreds() override { return socketlink::Creds{"tok", "42"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }
};

}  // namespace quiv::families
