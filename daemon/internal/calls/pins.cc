/*
 * Remembers the first 32-byte public key seen for each peer and notices when a different one turns
 * up. Check pins a new peer's key at once, but parks a differing key in pending_ and leaves the
 * pin alone until Accept is given that key's fingerprint. The pins and the atom they belong to are
 * saved as one JSON file, while pending changes live only in memory and are found again by the
 * next Check. mu_ guards all three; methods whose names end in Locked need it held already.
 */
#include "internal/calls/pins.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/statefile.h"
#include "internal/base/timefmt.h"
#include "internal/keys/primitives.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;
}  // namespace

std::int64_t PinStore::NowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(clk_->Now().time_since_epoch()).count();
}

// An empty path gives a store that lives only in memory, and a missing file gives an empty one
// that will be saved there. Other read errors fail the open, because starting empty would pin
// whatever key each peer shows next.
base::Result<std::shared_ptr<PinStore>> PinStore::Open(const std::string& path,
                                                       std::shared_ptr<clock::Clock> clk, PinLog log) {
  if (!clk) clk = clock::Real();
  std::shared_ptr<PinStore> s(new PinStore(path, std::move(clk), std::move(log)));
  if (path.empty()) return s;
  base::RemoveAtomicLeftovers(path);
  auto text = base::ReadStateFile(path);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return s;
    // A file too large to be ours is as malformed as one that does not parse: set aside below.
    if (!text.error().Is(base::kErrTooLarge)) return base::Failf("calls: {}", text.error().Text());
  }
  // A file that was too large leaves j null, so it fails the object test below and is set aside
  // like a malformed one.
  json j = text ? json::parse(*text, nullptr, false) : json();
  auto v = j.is_object() ? j.find("v") : j.end();
  if (!j.is_object() || v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    (void)base::SetAside(path, s->clk_->Now());
    return s;
  }
  if (auto a = j.find("atom"); a != j.end() && a->is_string()) s->atom_ = a->get<std::string>();
  if (auto p = j.find("pins"); p != j.end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it.key().empty() || !it->is_object()) continue;
      auto k = it->find("key");
      if (k == it->end() || !k->is_string()) continue;
      auto raw = keys::DecodeB64(k->get<std::string>());
      // A bad entry is skipped alone and the others still load. Since each save writes the whole
      // store, a skipped entry is gone from the file after the next one.
      if (!raw || raw->size() != 32) continue;
      Rec r;
      r.key = k->get<std::string>();
      if (auto f = it->find("first"); f != it->end() && f->is_number_integer())
        r.first = f->get<std::int64_t>();
      if (auto f = it->find("accepted"); f != it->end() && f->is_number_integer())
        r.accepted = f->get<std::int64_t>();
      s->pins_[it.key()] = r;
    }
  }
  return s;
}

std::string PinStore::Atom() {
  std::lock_guard l(mu_);
  return atom_;
}

// Ties the pins to one atom. A store with no atom yet keeps its pins and takes this one; a
// different atom drops pins and pending changes alike. The same atom returns early without a
// write.
void PinStore::ForAtom(const std::string& atom) {
  std::lock_guard l(mu_);
  if (atom == atom_) return;
  if (!atom_.empty()) {
    if (!pins_.empty() && log_) log_("call pins dropped: another atom signed in", {});
    pins_.clear();
    pending_.clear();
  }
  atom_ = atom;
  WriteLocked();
}

// Returns the pinned key as raw bytes, even while a change is pending, so a new key is not handed
// out before it is accepted.
std::optional<std::string> PinStore::Get(const std::string& peer) {
  std::lock_guard l(mu_);
  auto it = pins_.find(peer);
  if (it == pins_.end()) return std::nullopt;
  auto raw = keys::DecodeB64(it->second.key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return *raw;
}

// The first field of the result is true for a malformed key or a changed one, and false for a
// match or a first sight. A malformed key returns before anything is stored.
KeyCheck PinStore::Check(const std::string& peer, std::string_view key) {
  if (peer.empty() || key.size() != 32) return KeyCheck{true, "", ""};
  std::lock_guard l(mu_);
  auto it = pins_.find(peer);
  if (it != pins_.end()) {
    // A pin that does not decode becomes empty, which cannot equal a 32-byte key, so it counts as
    // a change and is not silently replaced.
    auto pinned = keys::DecodeB64(it->second.key).value_or("");
    if (keys::ConstantTimeEqual(pinned, key)) {
      // The peer is back on its pinned key, so the waiting change no longer applies.
      pending_.erase(peer);
      return KeyCheck{false, keys::Fingerprint(pinned), keys::Fingerprint(key)};
    }
    // The latest differing key replaces an earlier one, so the fingerprint of the earlier key can
    // no longer be accepted.
    pending_[peer] = Change{std::string(key), clk_->Now()};
    return KeyCheck{true, keys::Fingerprint(pinned), keys::Fingerprint(key)};
  }
  pins_[peer] = Rec{keys::EncodeB64(key), NowS(), 0};
  pending_.erase(peer);
  WriteLocked();
  return KeyCheck{false, "", keys::Fingerprint(key)};
}

bool PinStore::Blocked(const std::string& peer) {
  std::lock_guard l(mu_);
  return pending_.count(peer) > 0;
}

std::optional<PendingPin> PinStore::Pending(const std::string& peer) {
  std::lock_guard l(mu_);
  auto it = pending_.find(peer);
  if (it == pending_.end()) return std::nullopt;
  std::string old_fp;
  if (auto p = pins_.find(peer); p != pins_.end())
    old_fp = keys::Fingerprint(keys::DecodeB64(p->second.key).value_or(""));
  return PendingPin{it->second.key, old_fp, keys::Fingerprint(it->second.key)};
}

// Needs mu_ held. The state comes from pending_, so Accept has to erase the change before it calls
// this, or the new pin would show as "changed".
nodeapi::CallPin PinStore::ShownLocked(const std::string& peer, const Rec& r) {
  nodeapi::CallPin p;
  p.peer_id = peer;
  p.fingerprint = keys::Fingerprint(keys::DecodeB64(r.key).value_or(""));
  p.first_seen = base::FormatRFC3339(clock::Time(std::chrono::seconds(r.first)));
  p.state = pending_.count(peer) ? "changed" : "trusted";
  return p;
}

// Trusts the waiting key only if the given fingerprint, in either letter case, is that key's. If
// another key arrived after the user looked, the fingerprints differ and nothing changes.
base::Result<nodeapi::CallPin> PinStore::Accept(const std::string& peer, const std::string& fingerprint) {
  std::string fp = fingerprint;
  for (auto& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard l(mu_);
  auto it = pending_.find(peer);
  if (it == pending_.end() || !keys::ConstantTimeEqual(fp, keys::Fingerprint(it->second.key)))
    return base::Fail("calls: no key change is waiting for that fingerprint");
  Rec r;
  auto old = pins_.find(peer);
  // The first-seen time survives a key change. A peer first seen at 100 whose new key is accepted
  // at 500 keeps first 100 and gets accepted 500.
  r.first = old != pins_.end() && old->second.first != 0 ? old->second.first : NowS();
  r.key = keys::EncodeB64(it->second.key);
  r.accepted = NowS();
  pending_.erase(it);
  pins_[peer] = r;
  WriteLocked();
  return ShownLocked(peer, r);
}

// Sorts by first-seen time, then by peer id, so equal times still give a fixed order. The name
// callback runs with mu_ held and must not call back into this store.
std::vector<nodeapi::CallPin> PinStore::List(const std::function<std::string(const std::string&)>& name) {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, Rec>> all(pins_.begin(), pins_.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first < b.second.first;
    return a.first < b.first;
  });
  std::vector<nodeapi::CallPin> out;
  for (auto& [peer, r] : all) {
    auto p = ShownLocked(peer, r);
    if (name) {
      std::string n = name(peer);
      if (!n.empty()) p.name = n;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Needs mu_ held. Writes the whole store each time; a failed write is only logged, so the change
// holds in memory and the next save includes it.
void PinStore::WriteLocked() {
  if (path_.empty()) return;
  json pins = json::object();
  for (auto& [peer, r] : pins_) {
    json o = {{"first", r.first}, {"key", r.key}};
    if (r.accepted) o["accepted"] = r.accepted;
    pins[peer] = std::move(o);
  }
  json doc = {{"pins", std::move(pins)}, {"v", 1}};
  if (!atom_.empty()) doc["atom"] = atom_;
  std::string text = doc.dump(2) + "\n";
  // The temporary file is created 0600 and exclusive before a key is written into it, and the
  // folder is synced after the rename.
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st && log_)
    log_("call pins not saved", {"err", st.error().Text()});
}

}  // namespace quiv::calls
