#include "contract_catalogue.h"

#include "pkg/nodeapi/catalogue.h"

namespace quiv::rader {

ContractCatalogue::ContractCatalogue() {
  for (const auto& m : nodeapi::Methods()) {
    auto kinds = nodeapi::RestrictedKinds(m.name);
    if (kinds.empty()) continue;
    auto& v = restricted_[std::string(m.name)];
    for (auto k : kinds) v.emplace_back(k);
  }
}

bool ContractCatalogue::HasMethod(std::string_view method) const {
  return nodeapi::FindMethod(method) != nullptr;
}

const std::vector<std::string>* ContractCatalogue::KindsFor(std::string_view method) const {
  auto it = restricted_.find(method);
  return it == restricted_.end() ? nullptr : &it->second;
}

bool ContractCatalogue::NeedsVerifiedPeer(std::string_view method) const {
  return nodeapi::IsPeerVerified(method);
}

std::vector<std::string> ContractCatalogue::Names() const {
  std::vector<std::string> out;
  for (const auto& m : nodeapi::Methods()) out.emplace_back(m.name);
  return out;
}

}  // namespace quiv::rader
