/*
 * Builds a method table through chained setters and answers lookups from it. Each setter that
 * takes a method name reaches its row through RowOf, so naming a method is enough to list it. The
 * queries combine a row with the default and known kinds when asked, so changing those sets also
 * affects methods listed earlier.
 */
#include "internal/rpc/catalogue.h"

namespace quiv::rpc {

// A first mention enters the name in both order_ and rows_; MethodsWith relies on the two holding
// the same names.
TableCatalogue::Row& TableCatalogue::RowOf(std::string_view method) {
  auto it = rows_.find(method);
  if (it != rows_.end()) return it->second;
  order_.emplace_back(method);
  return rows_.emplace(std::string(method), Row{}).first->second;
}

TableCatalogue& TableCatalogue::Methods(std::initializer_list<std::string_view> names) {
  for (auto n : names) RowOf(n);
  return *this;
}

TableCatalogue& TableCatalogue::Kinds(std::string_view method,
                                      std::initializer_list<std::string_view> kinds) {
  Row& r = RowOf(method);
  // Keeps an empty list meaning no kinds, rather than a fall back to the defaults.
  r.replaced = true;
  r.kinds = {kinds.begin(), kinds.end()};
  return *this;
}

TableCatalogue& TableCatalogue::Allow(std::string_view kind,
                                      std::initializer_list<std::string_view> methods) {
  for (auto m : methods) RowOf(m).added.emplace(kind);
  return *this;
}

TableCatalogue& TableCatalogue::DefaultKinds(std::initializer_list<std::string_view> kinds) {
  default_kinds_ = {kinds.begin(), kinds.end()};
  return *this;
}

TableCatalogue& TableCatalogue::KnownKinds(std::initializer_list<std::string_view> kinds) {
  known_kinds_ = {kinds.begin(), kinds.end()};
  return *this;
}

TableCatalogue& TableCatalogue::Mark(std::uint32_t marks, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) RowOf(m).marks |= marks;
  return *this;
}

TableCatalogue& TableCatalogue::VerifiedOnly(std::initializer_list<std::string_view> names) {
  return Mark(kMarkPeerVerified, names);
}

bool TableCatalogue::HasMethod(std::string_view method) const { return rows_.find(method) != rows_.end(); }

bool TableCatalogue::KindMay(std::string_view method, std::string_view kind) const {
  auto it = rows_.find(method);
  // An unknown kind is refused even if Allow or Kinds names it.
  if (it == rows_.end() || !IsKnownKind(kind)) return false;
  const Row& r = it->second;
  if (r.added.find(kind) != r.added.end()) return true;
  const auto& base = r.replaced ? r.kinds : default_kinds_;
  return base.find(kind) != base.end();
}

bool TableCatalogue::IsKnownKind(std::string_view kind) const {
  return known_kinds_.find(kind) != known_kinds_.end();
}

std::uint32_t TableCatalogue::Marks(std::string_view method) const {
  auto it = rows_.find(method);
  return it == rows_.end() ? 0 : it->second.marks;
}

std::vector<std::string> TableCatalogue::MethodsWith(std::uint32_t marks) const {
  std::vector<std::string> out;
  // One shared bit is enough; a mask of 0 matches nothing.
  for (const auto& m : order_)
    if ((rows_.find(m)->second.marks & marks) != 0) out.push_back(m);
  return out;
}

}  // namespace quiv::rpc
