// The account's protections before and after a call: parameters that name the signed-in account are
// pinned to it, pairs are checked, guarded ids must be ones this session was given (or that a
// registered check accepts), and ids a row names are learned from its successful answers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/jsontree.h"
#include "internal/restproxy/proxy.h"

namespace quiv::restproxy {

inline constexpr std::size_t kSeenCap = 5000;
inline constexpr int kLearnDepth = 8;

// The learned ids of one proxy, bound to one atom: another atom's use forgets them all first.
class SeenSets {
 public:
  void Add(const std::string& atom, const std::string& set, const std::string& id);
  bool Has(const std::string& atom, const std::string& set, const std::string& id);
  void Reset();

 private:
  struct Set {
    std::set<std::string> ids;
    std::deque<std::string> order;
  };
  void BindLocked(const std::string& atom);
  std::mutex mu_;
  std::string bound_;
  std::map<std::string, Set> sets_;
};

// A value is given when it is present and not JSON null.
bool Given(const Params& params, const std::string& name);
// The id text of a raw JSON value: a string trimmed of white space, a number's literal text, else "".
std::string IdText(std::string_view raw);

// Why a refusal is logged (empty: not logged) and the refusal itself.
struct Refusal {
  std::string why;
  Error error;
};

// Pins own parameters to the atom and checks the pair; has_self says whether the configuration can
// tell the atom at all.
std::optional<Refusal> PinOwn(Params& params, const std::string& atom, bool has_self, const Route& row);
// Checks every guarded parameter that is given.
std::optional<Refusal> CheckGuards(const Params& params, const std::string& atom, bool has_self,
                                   const Route& row, const std::map<std::string, GuardCheck>& guards,
                                   SeenSets& seen);
// The ids under each of the row's learn keys in a read answer, down to kLearnDepth, in the order met.
std::vector<std::pair<std::string, std::string>> Harvest(const base::jsontree::Value& answer,
                                                         const Route& row);

}  // namespace quiv::restproxy
