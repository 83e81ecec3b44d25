#include "internal/rpc/catalogue.h"

namespace quiv::rpc {

TableCatalogue& TableCatalogue::Methods(std::initializer_list<std::string_view> names) {
  for (auto n : names) methods_.emplace(n);
  return *this;
}

TableCatalogue& TableCatalogue::Kinds(std::string_view method,
                                      std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> ks(kinds.begin(), kinds.end());
  for (auto& [m, v] : kinds_) {
    if (m == method) {
      v = std::move(ks);
      return *this;
    }
  }
  kinds_.emplace_back(std::string(method), std::move(ks));
  return *this;
}

TableCatalogue& TableCatalogue::VerifiedOnly(std::initializer_list<std::string_view> names) {
  for (auto n : names) verified_.emplace(n);
  return *this;
}

bool TableCatalogue::HasMethod(std::string_view method) const {
  return methods_.find(method) != methods_.end();
}

const std::vector<std::string>* TableCatalogue::KindsFor(std::string_view method) const {
  for (auto& [m, v] : kinds_)
    if (m == method) return &v;
  return nullptr;
}

bool TableCatalogue::NeedsVerifiedPeer(std::string_view method) const {
  return verified_.find(method) != verified_.end();
}

}  // namespace quiv::rpc
