#include "internal/families/workbench/wbsubs.h"

#include <algorithm>
#include <utility>

#include "internal/phonereads/phonereads.h"

namespace quiv::families {

using json = nlohmann::json;

std::vector<Phone> PushTargets(std::vector<Phone> link, const std::vector<Phone>& missions, bool drive_only,
                               const std::function<bool(const Phone& phone)>& gate,
                               const std::function<bool(const Phone& a, const Phone& b)>& same) {
  auto one = [&](const Phone& a, const Phone& b) { return same ? same(a, b) : a == b; };
  std::vector<Phone> all = std::move(link);
  for (const auto& p : missions)
    if (std::none_of(all.begin(), all.end(), [&](const Phone& q) { return one(p, q); })) all.push_back(p);
  std::vector<Phone> out;
  for (auto& p : all) {
    if (!p || !p->Ready()) continue;
    if (drive_only && p->Scope() != "drive") continue;
    if (gate && !gate(p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

ReadSubs::ReadSubs(SubsConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.items_frame)
    cfg_.items_frame = [](const std::string& sid, const workbench::Item& it) {
      return phonereads::PhoneItemsPush(sid, {it});
    };
}

bool ReadSubs::Same(const Phone& a, const Phone& b) const { return cfg_.same ? cfg_.same(a, b) : a == b; }

void ReadSubs::Transcript(const Phone& phone, const std::string& sid, int64_t reply_last, bool has_more,
                          int64_t session_last) {
  if (!phone) return;
  std::lock_guard l(mu_);
  auto it =
      std::find_if(tx_.begin(), tx_.end(), [&](const Tx& t) { return t.sid == sid && Same(t.phone, phone); });
  if (has_more) {
    if (it != tx_.end()) tx_.erase(it);
    return;
  }
  if (closed_) return;
  // An answer with nothing in it (from beyond the end, or of an empty transcript) subscribes at what
  // the session holds, so the next item is the one that follows.
  int64_t last = reply_last != 0 ? reply_last : session_last;
  if (it != tx_.end()) {
    it->last = last;
  } else {
    tx_.push_back(Tx{phone, sid, last});
  }
}

void ReadSubs::Changes(const Phone& phone, const std::string& sid) {
  if (!phone) return;
  std::lock_guard l(mu_);
  if (closed_) return;
  for (const auto& c : ch_)
    if (c.sid == sid && Same(c.phone, phone)) return;
  ch_.push_back(Ch{phone, sid});
}

void ReadSubs::OnItem(const std::string& sid, const workbench::Item& item) {
  std::vector<std::pair<Phone, int64_t>> subs;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    for (const auto& t : tx_)
      if (t.sid == sid) subs.emplace_back(t.phone, t.last);
  }
  for (const auto& sub : subs) {
    const Phone& phone = sub.first;
    const int64_t last = sub.second;
    // A phone that cannot take the item now keeps its number: the gap turns its next push into a
    // reset, and it reads again.
    if (cfg_.admit && !cfg_.admit(phone)) continue;
    if (last != 0 && item.seq != last + 1) {
      {
        std::lock_guard l(mu_);
        std::erase_if(tx_, [&](const Tx& t) { return t.sid == sid && Same(t.phone, phone); });
      }
      cfg_.send(phone, json{{"t", "wb.transcript.reset"}, {"sid", sid}});
      continue;
    }
    cfg_.send(phone, cfg_.items_frame(sid, item));
    std::lock_guard l(mu_);
    for (auto& t : tx_)
      if (t.sid == sid && Same(t.phone, phone)) t.last = item.seq;
  }
  // The files may have moved whether or not anyone follows the transcript.
  if (item.kind == "tool_result" || item.kind == "turn_end") Nudge(sid);
}

void ReadSubs::Nudge(const std::string& sid) {
  std::lock_guard l(mu_);
  if (closed_ || timers_.count(sid)) return;
  std::weak_ptr<ReadSubs> weak = weak_from_this();
  // Armed under the lock, so that a second nudge of the same burst finds the timer in place; the
  // clock never runs the callback on this thread, and the callback takes the lock itself.
  timers_[sid] = cfg_.clock->AfterFunc(kChangesNudge, [weak, sid] {
    if (auto s = weak.lock()) s->Fire(sid);
  });
}

void ReadSubs::Fire(const std::string& sid) {
  std::vector<Phone> to;
  {
    std::lock_guard l(mu_);
    timers_.erase(sid);
    if (closed_) return;
    for (const auto& c : ch_)
      if (c.sid == sid) to.push_back(c.phone);
  }
  for (const auto& phone : to) {
    if (cfg_.admit && !cfg_.admit(phone)) continue;
    cfg_.send(phone, json{{"t", "wb.changes.changed"}, {"sid", sid}});
  }
}

void ReadSubs::Drop(const Phone& phone) {
  if (!phone) return;
  std::lock_guard l(mu_);
  std::erase_if(tx_, [&](const Tx& t) { return Same(t.phone, phone); });
  std::erase_if(ch_, [&](const Ch& c) { return Same(c.phone, phone); });
}

void ReadSubs::Close() {
  std::map<std::string, std::shared_ptr<clock::Timer>> timers;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    timers.swap(timers_);
    tx_.clear();
    ch_.clear();
  }
  for (auto& [_, t] : timers) t->Stop();
}

int64_t ReadSubs::TranscriptAt(const Phone& phone, const std::string& sid) {
  std::lock_guard l(mu_);
  for (const auto& t : tx_)
    if (t.sid == sid && Same(t.phone, phone)) return t.last;
  return -1;
}

bool ReadSubs::ChangesOf(const Phone& phone, const std::string& sid) {
  std::lock_guard l(mu_);
  for (const auto& c : ch_)
    if (c.sid == sid && Same(c.phone, phone)) return true;
  return false;
}

size_t ReadSubs::Held() {
  std::lock_guard l(mu_);
  return tx_.size() + ch_.size();
}

}  // namespace quiv::families
