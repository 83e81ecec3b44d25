// What the server needs to know of the contract's method catalogue, behind an interface so that tests
// can serve tiny tables. ContractCatalogue() (contract_catalogue.h) answers from the contract package.
#pragma once

#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiv::rpc {

class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // Whether the method is one of the catalogue's names (else -32601 "method not found").
  virtual bool HasMethod(std::string_view method) const = 0;
  // The kinds the contract's per-method kind table names for this method, or nullptr when the table
  // has no row for it (then the server's default rules apply: hook and shellhook may not call it,
  // cli only by the cli rule, face and test may).
  virtual const std::vector<std::string>* KindsFor(std::string_view method) const = 0;
  // Whether the method is accepted only from a verified peer (the code-signed menu-bar app).
  virtual bool NeedsVerifiedPeer(std::string_view method) const = 0;
};

// A catalogue from plain tables, for tests and tools.
class TableCatalogue : public Catalogue {
 public:
  TableCatalogue() = default;
  TableCatalogue& Methods(std::initializer_list<std::string_view> names);
  TableCatalogue& Kinds(std::string_view method, std::initializer_list<std::string_view> kinds);
  TableCatalogue& VerifiedOnly(std::initializer_list<std::string_view> names);

  bool HasMethod(std::string_view method) const override;
  const std::vector<std::string>* KindsFor(std::string_view method) const override;
  bool NeedsVerifiedPeer(std::string_view method) const override;

 private:
  std::set<std::string, std::less<>> methods_;
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds_;
  std::set<std::string, std::less<>> verified_;
};

}  // namespace quiv::rpc
