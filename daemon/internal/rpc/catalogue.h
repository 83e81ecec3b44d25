// What the server needs to know of the contract's method catalogue, behind an interface so that tests
// can serve tiny tables. ContractCatalogue() (contract_catalogue.h) answers from the contract package.
//
// The server keeps no policy of its own: which kinds may call a method, which methods need a
// verified peer and which run on a task of their own all come from here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quiv::rpc {

// Marks of a method. The bits are the contract's (the daemon's adapter checks that they agree), so
// that rpc need not depend on the whole contract.
enum Mark : std::uint32_t {
  kMarkPeerVerified = 1 << 0,  // only from a peer that passed the code-signature check
  kMarkShellOrigin = 1 << 1,   // made by the menu-bar app itself, never by its web front end
  kMarkSignedOut = 1 << 2,     // allowed while no account is signed in
  kMarkStream = 1 << 3,        // a stream of frequent calls on the connection's own proof
  kMarkWitness = 1 << 4,       // params carry a `witness`
  kMarkGesture = 1 << 5,       // params carry a `gesture`
  kMarkClick = 1 << 6,         // params carry a `click`
  kMarkLongRunning = 1 << 7,   // handled on a task of its own, not on the connection's reading task
  kMarkLinkRefuse = 1 << 8,    // refused while the Companion link is plain
  kMarkLinkQueue = 1 << 9,     // accepted; what it sends waits for a protected link
  kMarkLinkClassA = 1 << 10,   // routes of class A refused on a plain link
};
inline constexpr std::uint32_t kAllMarks = (1u << 11) - 1;

class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // Whether the method is one of the catalogue's names (else -32601 "method not found").
  virtual bool HasMethod(std::string_view method) const = 0;
  // Whether a client of the kind may call the method; false for a method or kind the catalogue
  // does not know.
  virtual bool KindMay(std::string_view method, std::string_view kind) const = 0;
  // Whether the word is one of the client kinds a hello may declare.
  virtual bool IsKnownKind(std::string_view kind) const = 0;
  // The method's Mark bits; 0 for a method the catalogue does not know.
  virtual std::uint32_t Marks(std::string_view method) const = 0;
  // Every method that carries any of the bits, in catalogue order.
  virtual std::vector<std::string> MethodsWith(std::uint32_t marks) const = 0;

  // Whether the method is accepted only from a verified peer (the code-signed menu-bar app).
  bool NeedsVerifiedPeer(std::string_view method) const { return (Marks(method) & kMarkPeerVerified) != 0; }
  // Whether the method is handled on a task of its own.
  bool IsLongRunning(std::string_view method) const { return (Marks(method) & kMarkLongRunning) != 0; }
};

// A catalogue from plain tables, for tests and tools. A method listed without a Kinds row may be
// called by the kinds of DefaultKinds (face and test unless changed); Allow adds a kind to methods;
// Kinds replaces a method's kinds whole. The known kinds are the contract's five unless changed.
class TableCatalogue : public Catalogue {
 public:
  TableCatalogue() = default;
  TableCatalogue& Methods(std::initializer_list<std::string_view> names);
  TableCatalogue& Kinds(std::string_view method, std::initializer_list<std::string_view> kinds);
  TableCatalogue& Allow(std::string_view kind, std::initializer_list<std::string_view> methods);
  TableCatalogue& DefaultKinds(std::initializer_list<std::string_view> kinds);
  TableCatalogue& KnownKinds(std::initializer_list<std::string_view> kinds);
  // Adds the bits to each method's marks (listing it as a method too).
  TableCatalogue& Mark(std::uint32_t marks, std::initializer_list<std::string_view> methods);
  // Mark(kMarkPeerVerified, names).
  TableCatalogue& VerifiedOnly(std::initializer_list<std::string_view> names);

  bool HasMethod(std::string_view method) const override;
  bool KindMay(std::string_view method, std::string_view kind) const override;
  bool IsKnownKind(std::string_view kind) const override;
  std::uint32_t Marks(std::string_view method) const override;
  std::vector<std::string> MethodsWith(std::uint32_t marks) const override;

 private:
  struct Row {
    std::uint32_t marks = 0;
    bool replaced = false;                     // Kinds was given: the default kinds do not apply
    std::set<std::string, std::less<>> kinds;  // Kinds' list
    std::set<std::string, std::less<>> added;  // Allow's kinds, on top of either
  };
  Row& RowOf(std::string_view method);

  std::vector<std::string> order_;
  std::map<std::string, Row, std::less<>> rows_;
  std::set<std::string, std::less<>> default_kinds_{"face", "test"};
  std::set<std::string, std::less<>> known_kinds_{"cli", "face", "hook", "shellhook", "test"};
};

}  // namespace quiv::rpc
