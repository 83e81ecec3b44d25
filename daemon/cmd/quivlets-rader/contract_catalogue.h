// The local server's view of the contract's method catalogue.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/rpc/catalogue.h"

namespace quiv::rader {

class ContractCatalogue : public rpc::Catalogue {
 public:
  ContractCatalogue();
  bool HasMethod(std::string_view method) const override;
  const std::vector<std::string>* KindsFor(std::string_view method) const override;
  bool NeedsVerifiedPeer(std::string_view method) const override;

  // Every method name of the catalogue, in catalogue order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> restricted_;
};

}  // namespace quiv::rader
