// Seats (a live seat session open to the phone for a while) and watch levels (how much of a session
// the Companion may see), both in memory only, and the clean-up when a session goes.
#include "internal/consent/consent.h"

#include <tuple>

#include "internal/consent/consent_queue.h"
#include "internal/consent/consent_readask.h"

namespace quiv::consent {
namespace {

// Both ends are allowed: 60 and 7200 seconds pass, 59 and 7201 are refused.
constexpr std::chrono::seconds kSeatMin{60}, kSeatMax{7200};
constexpr std::chrono::seconds kWatchMin{60}, kWatchMax{86400};

}  // namespace

// Unknown words rank 0, the same as "off", so SetWatch checks the word itself before it compares
// ranks.
int Consent::LevelRank(const std::string& level) {
  if (level == "L0") return 1;
  if (level == "L1") return 2;
  if (level == "L2") return 3;
  return 0;
}

// Opens a seat or replaces the session's present one. Redeem gives a value when the token is not
// accepted, and the token is tied to this session through the action text.
base::Result<Seat> Consent::OpenSeat(const std::string& sid, std::chrono::seconds length,
                                     const std::string& token) {
  auto refuse = [&](const char* reason, const char* msg) -> base::Result<Seat> {
    Rec("seat", "laptop", sid, "", 0, "refused", reason);
    ConsentError e{reason, msg};
    return base::Fail(base::Error::WithPayload(e.Text(), e));
  };
  if (Redeem(token, "wb.seat.open:" + sid, true)) return refuse("gesture_required", kGestureMsg);
  if (length < kSeatMin || length > kSeatMax)
    return refuse("bad_ttl", "a seat lasts one minute to two hours");
  if (!Enabled()) return refuse("not_enabled", "switch phone use on first");
  if (Paused()) return refuse("paused", "Workbench is paused");
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->kind != "claude" || rec->Finished())
    return refuse("unknown_session", "no live Claude session");
  if (!rec->seat) return refuse("not_seat_session", "start this one as a seat session");
  Seat seat{cfg_.new_id(), sid, Now(), Now() + length};
  std::weak_ptr<Consent> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked under the same lock that stores the seat, so none is added once closed_ is set.
    if (closed_) return base::Fail("workbench: consent is closed");
    if (auto it = seats_.find(sid); it != seats_.end() && it->second.timer) it->second.timer->Stop();
    // The callback locks mu_ through SeatEnded, so the clock must not run it inside this call. It
    // holds Consent weakly, and a waiting timer does not keep it alive.
    auto timer = clk_->AfterFunc(length, [weak, sid, id = seat.id] {
      if (auto c = weak.lock()) c->SeatEnded(sid, id, "expired");
    });
    seats_[sid] = Timed{seat, timer};
  }
  // From here mu_ is free: a callback that asks for the seat through SeatFor would otherwise block
  // on it.
  Rec("seat", "laptop", sid, "", 0, "ok", "");
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_seat) cfg_.on_seat(sid);
  return seat;
}

// The one way out for a seat, whether by timer, close or a session's end. The caller that erases
// the entry writes the row and tells the listeners; a second one finds no entry, or another id,
// and does nothing.
void Consent::SeatEnded(const std::string& sid, const std::string& seat_id, const std::string& why) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = seats_.find(sid);
    if (it == seats_.end() || it->second.seat.id != seat_id) return;  // a late timer of a replaced seat
    if (it->second.timer) it->second.timer->Stop();
    seats_.erase(it);
  }
  // The releases made under this seat go with it; those riding on a one-use seat stay.
  if (auto q = Releases()) q->DropQueuedOnSeat(sid, seat_id, "discarded");
  Rec("seat", "system", sid, "", 0, "ok", why);
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_seat) cfg_.on_seat(sid);
}

bool Consent::CloseSeat(const std::string& seat_id) {
  std::string sid;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [s, t] : seats_) {
      if (t.seat.id == seat_id) sid = s;
    }
  }
  if (sid.empty()) return false;
  SeatEnded(sid, seat_id, "closed");
  return true;
}

// A seat is over at the very moment it expires: one opened at 12:00:00 for 60 seconds is given at
// 12:00:59 but not at 12:01:00. The entry itself is left for the timer.
std::optional<Seat> Consent::SeatFor(const std::string& sid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = seats_.find(sid);
  if (it == seats_.end() || !(it->second.seat.expires > clk_->Now())) return std::nullopt;
  return it->second.seat;
}

bool Consent::SeatHeld(const std::string& sid) {
  std::lock_guard<std::mutex> l(mu_);
  return seats_.count(sid) > 0;
}

// Works from a copy, since SeatEnded takes mu_ itself and erases from the map.
int Consent::EndSeats(const std::string& why) {
  std::vector<std::pair<std::string, std::string>> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [s, t] : seats_) list.emplace_back(s, t.seat.id);
  }
  for (auto& [s, id] : list) SeatEnded(s, id, why);
  return static_cast<int>(list.size());
}

// Call without mu_: an overdue watch is ended here, which locks again and runs callbacks. While
// paused the level reads "off" but the watch and its expiry stay, so the level shows again after
// the pause.
std::pair<std::string, base::Time> Consent::SessionWatchLevel(const std::string& sid) {
  bool expired = false;
  std::pair<std::string, base::Time> out{"off", base::Time{}};
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = watches_.find(sid);
    if (it == watches_.end()) return out;
    if (!(it->second.expires > clk_->Now())) {
      expired = true;
    } else {
      out = {paused_ ? "off" : it->second.level, it->second.expires};
    }
  }
  if (expired) EndWatch(sid, "expired");
  return out;
}

Consent::SessionReadOpen Consent::SessionRead(const std::string& sid) {
  SessionReadOpen out;
  std::tie(out.level, out.expires) = SessionWatchLevel(sid);
  if (out.level == "off") return out;
  std::lock_guard<std::mutex> l(mu_);
  // The watch may have been replaced since the level was read; the phone's mark is the present one's.
  auto it = watches_.find(sid);
  out.from_phone = it != watches_.end() && it->second.expires == out.expires && !it->second.by_device.empty();
  return out;
}

std::pair<std::string, base::Time> Consent::WatchLevel(const std::string& sid) {
  // Repository watches, which may raise a session's level, come with the read grants.
  return SessionWatchLevel(sid);
}

// Holds `sid`'s watch until `expires` (mu_ held): the earlier watch's timer stops, and the new one
// ends the watch only if no later set replaced it meanwhile.
void Consent::SetWatchLocked(const std::string& sid, const std::string& level, base::Time expires,
                             std::chrono::seconds length, const std::string& device) {
  if (auto it = watches_.find(sid); it != watches_.end() && it->second.timer) it->second.timer->Stop();
  std::weak_ptr<Consent> weak = weak_from_this();
  // A watch has no id, so its expiry tells the timer whether the entry is still the one it was set
  // for.
  auto timer = clk_->AfterFunc(length, [weak, sid, expires] {
    auto c = weak.lock();
    if (!c) return;
    bool same;
    {
      std::lock_guard<std::mutex> l(c->mu_);
      auto it = c->watches_.find(sid);
      same = it != c->watches_.end() && it->second.expires == expires;
    }
    if (same) c->EndWatch(sid, "expired");
  });
  // The whole entry is replaced, so a laptop's watch, stored with an empty device, also clears an
  // earlier phone's mark.
  watches_[sid] = Watch{level, expires, timer, device};
}

// Turning a watch off or down needs no token; keeping the level or raising it does. From L2 to L0
// the ranks are 1 < 3, so the level just drops and `length` is ignored; from L1 to L1, 2 < 2 fails
// and the full checks run. While paused the present level counts as "off", so any level takes the
// full checks.
base::Result<base::Time> Consent::SetWatch(const std::string& sid, const std::string& level,
                                           std::chrono::seconds length, const std::string& token) {
  if (level != "off" && level != "L0" && level != "L1" && level != "L2") {
    ConsentError e{"bad_level", "off, L0, L1 or L2"};
    return base::Fail(base::Error::WithPayload(e.Text(), e));
  }
  auto present = SessionWatchLevel(sid);
  if (level == "off") {
    EndWatch(sid, "off");
    return base::Time{};
  }
  if (LevelRank(level) < LevelRank(present.first)) {
    LowerWatch(sid, level);
    return WatchLevel(sid).second;
  }
  auto refuse = [&](const char* reason, const char* msg) -> base::Result<base::Time> {
    Rec("watch", "laptop", sid, "", 0, "refused", reason);
    ConsentError e{reason, msg};
    return base::Fail(base::Error::WithPayload(e.Text(), e));
  };
  if (Redeem(token, "wb.watch.set:" + sid, true)) return refuse("gesture_required", kGestureMsg);
  if (length < kWatchMin || length > kWatchMax) return refuse("bad_ttl", "a watch lasts one minute to a day");
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->Finished()) return refuse("unknown_session", "no live session");
  base::Time expires = Now() + length;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Fail("workbench: consent is closed");
    SetWatchLocked(sid, level, expires, length, "");
  }
  Rec("watch", "laptop", sid, "", 0, "ok", level);
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_watch) cfg_.on_watch(sid);
  return expires;
}

// Only the level changes: the timer and expiry stay, so the watch still ends when first planned.
void Consent::LowerWatch(const std::string& sid, const std::string& level) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = watches_.find(sid);
    if (it == watches_.end()) return;
    it->second.level = level;
  }
  Rec("watch", "laptop", sid, "", 0, "ok", level);
  if (cfg_.wipe_watch) cfg_.wipe_watch(sid);
  // The Companion's status rows carry the level: they are restated at the lower one.
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_watch) cfg_.on_watch(sid);
}

void Consent::EndWatch(const std::string& sid, const std::string& why) { EndWatchOf(sid, why, nullptr); }

// True only when this call removed the watch. With `by` set, the owner is compared under the lock
// that erases, so a watch that changed hands after the caller made its list is left alone.
bool Consent::EndWatchOf(const std::string& sid, const std::string& why, const std::string* by) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = watches_.find(sid);
    if (it == watches_.end()) return false;
    // A phone's read that the laptop replaced meanwhile is no longer the phone's to end.
    if (by && it->second.by_device != *by) return false;
    if (it->second.timer) it->second.timer->Stop();
    watches_.erase(it);
  }
  // Wiped before the listeners are told, so on_watch runs after the wipe.
  if (cfg_.wipe_watch) cfg_.wipe_watch(sid);
  Rec("watch", "system", sid, "", 0, "ok", "ended_" + why);
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_watch) cfg_.on_watch(sid);
  return true;
}

void Consent::EndAllWatches(const std::string& why) {
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [s, _] : watches_) list.push_back(s);
  }
  for (auto& s : list) EndWatch(s, why);
}

int Consent::EndReadsBy(const std::string& device, const std::string& why) {
  // Laptop watches carry an empty device, so an empty name would match and end them all.
  if (device.empty()) return 0;
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [s, w] : watches_)
      if (w.by_device == device) list.push_back(s);
  }
  int n = 0;
  for (auto& s : list) n += EndWatchOf(s, why, &device) ? 1 : 0;
  return n;
}

int Consent::EndPhoneReads(const std::string& why) {
  std::vector<std::pair<std::string, std::string>> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [s, w] : watches_)
      if (!w.by_device.empty()) list.emplace_back(s, w.by_device);
  }
  int n = 0;
  for (auto& [s, device] : list) n += EndWatchOf(s, why, &device) ? 1 : 0;
  return n;
}

// Each step locks mu_ for itself, so it is held only for the lookup and the final mark. The seat
// goes first, which discards the releases queued under it; the queue's own SessionGone follows for
// the session as a whole.
void Consent::SessionGone(const std::string& sid) {
  std::optional<std::string> seat_id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = seats_.find(sid); it != seats_.end()) seat_id = it->second.seat.id;
  }
  if (seat_id) SeatEnded(sid, *seat_id, "session_ended");
  if (auto q = Releases()) q->SessionGone(sid);
  // An ask for a session that is gone could only be refused at its grant: it is withdrawn now.
  if (auto a = Asks()) a->SessionGone(sid);
  EndWatch(sid, "session_ended");
  // Takes the session off the auto list too, and saves the consent file only if it was a seat
  // session.
  NoteSeatSession(sid, false);
  std::lock_guard<std::mutex> l(mu_);
  gone_[sid] = true;
}

}  // namespace quiv::consent
