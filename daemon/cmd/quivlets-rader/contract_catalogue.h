// The local server's view of the contract's method catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rpc/catalogue.h"

namespace quiv::rader {

class ContractCatalogue : public rpc::Catalogue {
 public:
  bool HasMethod(std::string_view method) const override;
  bool KindMay(std::string_view method, std::string_view kind) const override;
  bool IsKnownKind(std::string_view kind) const override;
  std::uint32_t Marks(std::string_view method) const override;
  std::vector<std::string> MethodsWith(std::uint32_t marks) const override;

  // Every method name of the catalogue, in catalogue order.
  std::vector<std::string> Names() const;
};

}  // namespace quiv::rader
