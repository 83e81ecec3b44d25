/*
 * Checks a call's parameters against the signed-in atom and gathers ids from answers for later
 * calls. PinOwn fills in or refuses the atom's own parameters and checks the pair; CheckGuards,
 * when run after it, sees the pinned values and tests each guarded id by a registered check or by
 * SeenSets. Harvest only lists set and id pairs: they count for CheckGuards once they have been
 * stored with SeenSets::Add under the same atom.
 */
#include "internal/restproxy/learn.h"

#include "internal/base/jsontree.h"
#include "internal/base/unicode_space.h"

namespace quiv::restproxy {

namespace jt = base::jsontree;

// The caller holds mu_, which is not recursive. Has binds as well as Add, so even a lookup under
// another atom empties the sets.
void SeenSets::BindLocked(const std::string& atom) {
  if (atom == bound_) return;
  sets_.clear();
  bound_ = atom;
}

void SeenSets::Add(const std::string& atom, const std::string& set, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  BindLocked(atom);
  Set& s = sets_[set];
  // A known id returns before anything is evicted and keeps its old place, so the oldest addition
  // goes first, however recently it was used: the 5001st distinct id of a set pushes out the
  // first. ids and order must hold the same entries.
  if (s.ids.count(id)) return;
  if (s.order.size() >= kSeenCap) {
    s.ids.erase(s.order.front());
    s.order.pop_front();
  }
  s.ids.insert(id);
  s.order.push_back(id);
}

bool SeenSets::Has(const std::string& atom, const std::string& set, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  BindLocked(atom);
  auto it = sets_.find(set);
  return it != sets_.end() && it->second.ids.count(id) > 0;
}

void SeenSets::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  bound_.clear();
  sets_.clear();
}

namespace {

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Refusal Forbidden(std::string why, std::string message) {
  Error e;
  e.reason = "forbidden";
  e.message = std::move(message);
  return Refusal{std::move(why), std::move(e)};
}

// A row with no pair, no own parameter and no guard needs no atom, so PinOwn lets it pass even
// when signed out.
bool NeedsAtom(const Route& row) {
  if (row.pair.size() == 2) return true;
  for (const auto& p : row.params)
    if (p.own || !p.guard.empty()) return true;
  return false;
}

// Both faults leave why empty, so neither is logged.
std::optional<Refusal> AtomFault(const std::string& atom, bool has_self) {
  Error e;
  e.reason = "not_signed_in";
  if (!has_self) {
    e.message = "this node does not know whose session it is";
    return Refusal{"", e};
  }
  if (atom.empty()) {
    e.message = "signed out";
    return Refusal{"", e};
  }
  return std::nullopt;
}

}  // namespace

bool Given(const Params& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return false;
  auto t = TrimJSONSpace(it->second);
  return !t.empty() && t != "null";
}

// The result is compared as text: 7 and "7" both give 7, but 7.0 keeps its spelling and does not
// match. Text that does not parse gives "".
std::string IdText(std::string_view raw) {
  auto t = TrimJSONSpace(raw);
  if (t.empty()) return {};
  if (t.front() == '"') {
    auto v = jt::Read(t);
    if (!v || !v->AsString()) return {};
    return std::string(base::TrimSpace(*v->AsString()));
  }
  auto v = jt::Read(t);
  if (v && v->AsNumber()) return v->AsNumber()->text;
  return {};
}

std::optional<Refusal> PinOwn(Params& params, const std::string& atom, bool has_self, const Route& row) {
  if (!NeedsAtom(row)) return std::nullopt;
  if (auto f = AtomFault(atom, has_self)) return f;
  for (const auto& p : row.params) {
    if (!p.own) continue;
    if (Given(params, p.name) && IdText(params[p.name]) != atom)
      return Forbidden("not the atom's own id", p.name + " is not yours");
    // The values are raw JSON text, so atom 42 is written as 42 for an integer parameter and as
    // "42" for other kinds. A missing or null parameter is filled in the same way.
    params[p.name] = p.kind == Kind::kInt ? atom : jt::Write(jt::Value{atom});
  }
  if (row.pair.size() == 2) {
    const auto& a = row.pair[0];
    const auto& b = row.pair[1];
    int given = 0, mine = 0;
    for (const auto* n : {&a, &b}) {
      if (!Given(params, *n)) continue;
      ++given;
      if (IdText(params[*n]) == atom) ++mine;
    }
    // Own parameters are pinned by now, so a side that is also own counts as the atom's. With atom
    // 7, sides 7 and 9 pass, while 8 and 9 are refused.
    if (given == 2 && mine == 0)
      return Forbidden("neither side is the atom", "one of " + a + " and " + b + " must be yours");
  }
  return std::nullopt;
}

std::optional<Refusal> CheckGuards(const Params& params, const std::string& atom, bool has_self,
                                   const Route& row, const std::map<std::string, GuardCheck>& guards,
                                   SeenSets& seen) {
  std::optional<std::map<std::string, std::string>> ids;
  for (const auto& p : row.params) {
    if (p.guard.empty() || !Given(params, p.name)) continue;
    // Built once, at the first guarded parameter that is given, and holding the ids of all given
    // parameters, so that a registered check can weigh one against the others.
    if (!ids) {
      ids.emplace();
      for (const auto& [name, raw] : params) {
        if (!Given(params, name)) continue;
        auto t = IdText(raw);
        if (!t.empty()) (*ids)[name] = std::move(t);
      }
    }
    auto it = ids->find(p.name);
    bool ok = it != ids->end() && !it->second.empty();
    if (ok) {
      auto g = guards.find(p.guard);
      // A registered check replaces the lookup in the learned ids; it is not an extra test on top.
      if (g != guards.end() && g->second) {
        ok = g->second(it->second, *ids);
      } else {
        ok = has_self && seen.Has(atom, p.guard, it->second);
      }
    }
    if (!ok)
      return Forbidden("an id this session was not given", p.name + " is not one this session was given");
  }
  return std::nullopt;
}

namespace {

void Walk(const jt::Value& v, int level, const std::string& key, const std::string& set,
          std::vector<std::pair<std::string, std::string>>& out) {
  // The root is level 0, and each object or array entered adds one: in {"data":{"id":7}} the id is
  // read at level 1. Containers at level 8 are still searched, deeper ones are not.
  if (level > kLearnDepth) return;
  if (const auto* o = v.AsObject()) {
    for (const auto& [k, e] : *o) {
      if (k == key) {
        if (const auto* n = e.AsNumber()) {
          out.emplace_back(set, n->text);
        } else if (const auto* s = e.AsString(); s && !s->empty()) {
          out.emplace_back(set, *s);
        }
        // A value under the key is not searched further, even when it is an object or array and
        // gave no id.
        continue;
      }
      Walk(e, level + 1, key, set, out);
    }
  } else if (const auto* a = v.AsArray()) {
    for (const auto& e : *a) Walk(e, level + 1, key, set, out);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Harvest(const jt::Value& answer, const Route& row) {
  std::vector<std::pair<std::string, std::string>> out;
  // One full walk for each learn entry, so the pairs are grouped by entry. Duplicates stay in the
  // list; SeenSets::Add ignores an id it already holds.
  for (const auto& l : row.learn) Walk(answer, 0, l.key, l.set, out);
  return out;
}

}  // namespace quiv::restproxy
