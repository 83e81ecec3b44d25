/*
 * Runs this laptop's side of a group call, from the ring through joining the room to the end.
 * AcceptGroup fetches a room token and the call's key, commits both to the call's GroupState and
 * arms a one-second tick. The tick ends a silent or idle call and posts room readings; when a
 * reading shows that a member left, one member mints the next key epoch in Rotate while the others
 * wait and take it through SyncEpoch. Announce then grants the window one ask, which GroupKeys
 * answers with frame keys. GroupState is guarded by mu_, which is released during server requests,
 * so a call is looked up again by id and pointer before later steps rely on it.
 */
#include "internal/calls/group.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/calls/call.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"

#ifndef QUIV_LIVEKIT_ORIGIN
#define QUIV_LIVEKIT_ORIGIN ""
#endif

namespace quiv::calls {

std::string_view BuiltInMediaOrigin() { return QUIV_LIVEKIT_ORIGIN; }

// The url must equal the origin byte for byte, so even a trailing slash is refused, and with no
// origin from the caller or the build every url is. The token is tested for shape alone: three
// non-empty runs of letters, digits, '-' and '_' joined by dots.
bool TokenOK(std::string_view origin, std::string_view url, std::string_view token) {
  if (origin.empty()) origin = BuiltInMediaOrigin();
  if (origin.empty() || url != origin) return false;
  if (token.size() > 4096) return false;
  int parts = 1;
  // The length of the current run, which catches empty parts. "a..c" fails at its second dot with
  // run 0; "a.b." reaches the end with three parts but run 0 and fails in the last line; "a.b" has
  // only two parts.
  std::size_t run = 0;
  for (char c : token) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
      continue;
    }
    // std::isalnum is undefined for a negative char, so bytes above 127 must be made unsigned
    // first.
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '_') return false;
    ++run;
  }
  return parts == 3 && run > 0;
}

}  // namespace quiv::calls

// ---- the group call operations ----------------------------------------------------------------

namespace quiv::calls {

using json = nlohmann::json;

std::optional<std::string> GroupTerminal(const std::string& event, const json& d);

namespace {
constexpr auto kTokenWait = std::chrono::seconds(8);
constexpr auto kReadWait = std::chrono::seconds(4);
// Six tries have five pauses of 800 ms between them, so joining waits at most 4 s on top of the
// requests themselves.
constexpr int kJoinTries = 6;
// The cap counts this laptop, so at most 11 others get a frame key in GroupKeys.
constexpr std::size_t kRoomCap = 12;
constexpr Duration kTickEvery = std::chrono::seconds(1);
constexpr Duration kRosterSilence = std::chrono::seconds(60);
constexpr Duration kTouchEvery = std::chrono::seconds(60);
constexpr Duration kReadEvery = std::chrono::seconds(5), kConfirmAfter = std::chrono::seconds(1);
// Ticks do not land exactly on the second. With confirm_at 1000 ms away, a tick at 900 ms or later
// already confirms, instead of leaving it to the tick after.
constexpr Duration kConfirmEarly = std::chrono::milliseconds(100);
// A wait for another member's epoch ends the call after 20 s, or after 11 s when a reading still
// misses an awaited leaver; after 5 s this laptop tries one rotation of its own.
constexpr Duration kWaitFor = std::chrono::seconds(20), kWaitReadable = std::chrono::seconds(11);
constexpr Duration kWaitOwnTry = std::chrono::seconds(5);
constexpr int kMisses = 2, kRotateTries = 3;
// Listed this long, an occupant has settled in; a miss this soon after another member's epoch was
// taken counts as that member's rotation having kept the leaver out.
constexpr Duration kSettleAfter = std::chrono::seconds(4), kJustRotated = std::chrono::seconds(5);
// Idle duty: no input for this long asks "Still here?", and the call ends this long after; the
// idle time is read this often (while asking, and otherwise); this many failed readings in a row
// count as idle.
constexpr Duration kIdleAfter = std::chrono::minutes(10), kStillHere = std::chrono::seconds(60);
constexpr Duration kIdleCheckAsking = std::chrono::seconds(5), kIdleCheck = std::chrono::seconds(15);
constexpr int kIdleErrs = 3;
// The participant id of the Companion. It is kept out of the occupants, so it is never a leaver or
// a rotation owner; only ai_listed remembers it, for the full-roster count.
const char* const kCompanion = "1";

std::chrono::steady_clock::duration Steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

base::Error Ended() { return Refuse("call_ended", "that call is over").value(); }
base::Error KeyInvalid() { return Refuse("group_key_invalid", "the call's key did not check out").value(); }
}  // namespace

// An epoch's key that has passed OpenRow's checks. It stays outside the call until AcceptGroup or
// SyncEpoch moves it into the GroupState under the lock.
struct Engine::JoinKey {
  keys::SecureBytes mk;
  std::int64_t epoch = 0;
  std::string owner;
};

bool Engine::RoomTokenOK(const RoomToken& t) const {
  return TokenOK(cfg_.group.livekit_origin, t.url, t.token);
}

// Needs mu_ held. Cancelling the call's context makes the requests scoped to it give up, and the
// emptied key is what Rotate and SyncEpoch test before they start. The GroupState itself stays,
// because tasks under way still clear their busy flags in it.
void Engine::WipeLocked(Call& c) {
  if (!c.gs) return;
  auto& g = *c.gs;
  g.mk = keys::SecureBytes();
  g.token = RoomToken{};
  g.ctx.Cancel();
  if (g.accept) g.accept->Cancel();
  g.accept.reset();
  if (g.timer) g.timer->Stop();
  g.timer.reset();
}

// The timer fires once, and Tick arms the next one as its last step, so a Tick that returns early
// ends the ticking. The callback holds weak pointers: the call owns the timer, and a strong
// pointer back would keep the call alive.
void Engine::ArmTick(const std::shared_ptr<Call>& c) {
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<Call> wc = c;
  auto ex = cfg_.executor;
  std::lock_guard l(mu_);
  auto it = calls_.find(c->id);
  if (it == calls_.end() || it->second != c || !c->gs) return;
  c->gs->timer = cfg_.clock->AfterFunc(kTickEvery, [weak, wc, ex] {
    ex->Post([weak, wc] {
      auto self = weak.lock();
      auto call = wc.lock();
      if (self && call) self->Tick(call);
    });
  });
}

// The group tick: a call window that stopped reporting has lost the room, and the key is touched
// while the call lasts.
void Engine::Tick(const std::shared_ptr<Call>& c) {
  bool silent = false, touch = false, read = false;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    // Finding the id is not enough: the entry must still be this very Call object, not another one
    // under the same id.
    if (it == calls_.end() || it->second != c || !c->gs || !c->accepted) return;
    Time now = cfg_.clock->Now();
    auto& g = *c->gs;
    silent = now - g.last_roster >= kRosterSilence;
    // Three failed idle readings in a row count as being idle, so the key is no longer touched
    // then. last_touch is left alone meanwhile, so touching resumes at the first tick after a
    // reading works again.
    if (now - g.last_touch >= kTouchEvery && g.idle_errs < kIdleErrs) {
      g.last_touch = now;
      touch = true;
    }
    // A reading is due after a roster report, during the burst that follows a changed count, every
    // 5 s, while the newest key row is mislabelled, or when a missed occupant needs confirming.
    read = g.nudge || g.burst > 0 || now - g.last_poll >= kReadEvery || g.bad_label ||
           (g.confirm_at != Time{} && now + kConfirmEarly >= g.confirm_at);
    // A nudge pays for its own reading. A changed count sets both the nudge and a burst of 3,
    // which gives readings on four ticks in a row if no other report comes.
    if (!g.nudge && g.burst > 0) --g.burst;
  }
  if (silent) {
    Log("info", "the call window stopped reporting the room; the call ends", "call", Short(c->id));
    FailCall(c, "failed");
    return;
  }
  if (touch && cfg_.group.touch) cfg_.group.touch();
  // True only when the idle duty has just ended the call, so there is nothing left to tick.
  if (IdleDuty(c)) return;
  int due;
  bool waiting;
  {
    std::lock_guard l(mu_);
    // Judged first, since it may clear the waiting flag; the flag read after it decides whether
    // another check is posted.
    due = WaitDueLocked(*c->gs);
    waiting = c->gs->waiting;
  }
  if (due == 1) {
    Log("warn", "no new epoch came; the call ends", "call", Short(c->id));
    FailCall(c, "group_rekey_timeout");
    return;
  }
  // The room reading and the wait check each wait on the server for up to 4 s: on tasks of their
  // own, a slow server never holds the tick back (nor the other check). Their busy flags keep one of
  // each running per call.
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<Call> wc = c;
  if (waiting)
    cfg_.executor->Post([weak, wc] {
      auto self = weak.lock();
      auto call = wc.lock();
      if (self && call) self->WaitTick(call);
    });
  if (read)
    cfg_.executor->Post([weak, wc] {
      auto self = weak.lock();
      auto call = wc.lock();
      if (self && call) self->ReadRoom(call);
    });
  // Armed last, so the returns above that end the call leave no timer running.
  ArmTick(c);
}

// The wait for another member's epoch: over (2) when a reading taken since the wait began is
// readable and lists every awaited leaver again, failed (1) when such a reading still misses one
// at 11 s, or when 20 s pass without one; 0 while it goes on.
int Engine::WaitDueLocked(GroupState& g) {
  Time now = cfg_.clock->Now();
  // Nothing is decided before 11 s, nor while this laptop's own rotation runs, since that may
  // itself end the wait.
  if (!g.waiting || g.rotating || now - g.wait_since < kWaitReadable) return 0;
  // The reading must have been started after the wait began; an older one could still list a
  // leaver and end the wait wrongly.
  if (g.wait_read && g.wait_read->readable && g.wait_read->at > g.wait_since) {
    if (g.wait_read->gone > 0) return 1;
    g.waiting = false;
    g.wait_for.clear();
    return 2;
  }
  // Reached without a usable reading: at 15 s the wait goes on, at 20 s it fails. With a readable
  // reading that misses one awaited leaver it has already failed at 11 s.
  return now - g.wait_since >= kWaitFor ? 1 : 0;
}

// One check of the wait: a reading of the room (which awaited leavers are gone), newer epochs, and
// after 5 s without one, one rotation of this laptop's own.
void Engine::WaitTick(const std::shared_ptr<Call>& c) {
  std::set<std::string> awaited;
  bool connected;
  base::Context scope;
  std::string space;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c || !c->gs) return;
    auto& g = *c->gs;
    // The tick posts a check every second while waiting, and a check can outlast a second. The
    // flag turns the surplus ones away.
    if (!g.waiting || g.rotating || g.busy_wait) return;
    g.busy_wait = true;
    awaited = g.wait_for;
    connected = g.connected;
    scope = g.ctx;
    space = g.channel_id;
  }
  // Clears the busy flag on every return below. Lock guards of inner blocks are released before
  // this destructor runs, so a return from inside a locked block does not deadlock on mu_.
  struct Done {
    Engine* e;
    const std::shared_ptr<Call>& c;
    ~Done() {
      std::lock_guard l(e->mu_);
      c->gs->busy_wait = false;
    }
  } done{this, c};
  // Dated before the request goes out, so a slow answer is not taken for a newer view of the room
  // than it is.
  Time at = cfg_.clock->Now();
  auto rctx = base::Context::WithTimeout(scope, Steady(kReadWait));
  auto room = cfg_.group.rest->GroupActive(rctx, space);
  auto self = Self();
  WaitRead read{at, false, 0};
  if (room && self && room->active && (room->call_id.empty() || room->call_id == c->id)) {
    bool others = false, me = false;
    for (auto& p : room->participants) {
      if (p == self->id) me = true;
      if (!p.empty() && p != kCompanion && p != self->id) others = true;
    }
    // A list showing nobody but this atom and the Companion says nothing about leavers, nor does
    // one that omits this atom while its window is connected. Such a reading neither ends nor
    // fails the wait at 11 s.
    read.readable = others && (!connected || me);
    for (auto& x : awaited)
      if (read.readable &&
          std::find(room->participants.begin(), room->participants.end(), x) == room->participants.end())
        ++read.gone;
  }
  {
    std::lock_guard l(mu_);
    if (!c->gs->waiting) return;
    // The latest reading replaces the one before even when it is unreadable, so WaitDueLocked
    // judges by the newest view only.
    c->gs->wait_read = read;
  }
  // Another member's epoch is looked for before this laptop tries its own, so a rotation already
  // made is not repeated.
  if (SyncEpoch(c)) return;
  bool try_self = false;
  {
    std::lock_guard l(mu_);
    auto& g = *c->gs;
    if (g.waiting && cfg_.clock->Now() - g.wait_since >= kWaitOwnTry && !g.tried_self) {
      // Set under the lock before Rotate starts, so there is one own try per wait, however long
      // that try takes.
      g.tried_self = true;
      try_self = true;
    }
  }
  if (try_self) Rotate(c);
}

// Needs mu_ held. Pass tried_self as true when the wait begins because the server refused this
// laptop's own rotation; WaitTick then makes no further try. The awaited set starts empty, and the
// caller fills it.
void Engine::StartWaitLocked(GroupState& g, bool tried_self) {
  g.waiting = true;
  g.wait_since = cfg_.clock->Now();
  g.tried_self = tried_self;
  g.wait_read.reset();
  g.wait_for.clear();
}

// Whether the held key already keeps a leaver out, so that its leaving needs no new epoch: the
// leaver left before the last epoch this laptop minted, which was not sealed for it; or before the
// held epoch, whose owner (another, or this laptop without having sealed it for the leaver) stays;
// or just as another member, who stays, rotated (within 5 s of taking its epoch).
bool Covers(const GroupState& g, const std::string& self, bool owner, const std::set<std::string>& leavers,
            const std::string& x, std::int64_t left, Time seen) {
  // The owner trusts only an epoch it minted itself. With self_made 5, a leaver first missed at
  // epoch 4 and not among those it was sealed for is covered; one missed at epoch 5 is not.
  if (owner) return left < g.self_made && !g.self_wrapped.count(x);
  bool other = g.owner != self;
  if (left < g.epoch && !leavers.count(g.owner) && (other || !g.self_wrapped.count(x))) return true;
  // Here the miss was noted at the held epoch itself. It still counts as covered when it was seen
  // from 0 to 5 s after that epoch was taken from another member who has not left.
  return other && !leavers.count(g.owner) && left == g.epoch && g.adopted_at != Time{} &&
         seen >= g.adopted_at && seen - g.adopted_at <= kJustRotated;
}

// The rotation owner: the lowest of this atom and the settled members present.
std::string Engine::LowestLocked(const GroupState& g, const std::string& self) {
  // Starting from this atom means there is always an owner, even in an otherwise empty room. Only
  // settled occupants compete, so a newcomer with a lower id does not take the rotation over in
  // its first seconds.
  std::string lowest = self;
  for (auto& o : g.settled)
    if (g.occupants.count(o) && g.members.count(o) && IdLess(o, lowest)) lowest = o;
  return lowest;
}

// A room reading: who the server lists. An occupant listed for 4 s has settled in; a settled one
// missed by two readings in a row has left, and unless the held key keeps it out the lowest settled
// member mints the next epoch while the others wait for it. A member newly present is told the key.
void Engine::ReadRoom(const std::shared_ptr<Call>& c) {
  base::Context scope;
  std::string space;
  Time now;
  std::int64_t read_epoch = 0;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c || !c->gs || !c->accepted || c->gs->polling) return;
    auto& g = *c->gs;
    g.polling = true;
    // Cleared before the request, so a roster report that arrives while this reading is under way
    // asks for another one.
    g.nudge = false;
    g.confirm_at = Time{};
    now = g.last_poll = cfg_.clock->Now();  // the reading's time
    read_epoch = g.epoch;                   // and its epoch, before newer ones are fetched
    scope = g.ctx;
    space = g.channel_id;
  }
  struct Done {
    Engine* e;
    const std::shared_ptr<Call>& c;
    ~Done() {
      std::lock_guard l(e->mu_);
      c->gs->polling = false;
    }
  } done{this, c};
  // Newer epochs first: a reading then weighs leavers against the newest key.
  (void)SyncEpoch(c);
  auto rctx = base::Context::WithTimeout(scope, Steady(kReadWait));
  auto room = cfg_.group.rest->GroupActive(rctx, space);
  auto self = Self();
  std::map<std::string, std::pair<std::int64_t, Time>> leavers;
  bool rotate = false, unknown = false;
  std::set<std::string> newcomers;
  std::int64_t epoch = 0;
  {
    std::lock_guard l(mu_);
    auto& g = *c->gs;
    auto it = calls_.find(c->id);
    // A failed reading changes nothing: no occupant is charged with a miss because the server did
    // not answer.
    if (!room || !self || it == calls_.end() || it->second != c) return;
    if (!room->active || (!room->call_id.empty() && room->call_id != c->id)) return;
    std::set<std::string> listed;
    for (auto& p : room->participants)
      if (!p.empty() && p != self->id && p != kCompanion) listed.insert(p);
    for (auto& p : listed) {
      // Being listed again wipes earlier misses, so only misses in a row add up to a leaving.
      g.absent.erase(p);
      g.missed.erase(p);
      auto at = g.listed_at.find(p);
      if (at == g.listed_at.end()) {
        g.listed_at[p] = now;
      } else if (now - at->second >= kSettleAfter) {
        // Settling takes a second reading. With readings every 5 s, an occupant first listed at 0
        // s settles at 5 s, not at 4 s.
        g.settled.insert(p);
      }
      if (g.occupants.insert(p).second) newcomers.insert(p);
    }
    for (auto o = g.occupants.begin(); o != g.occupants.end();) {
      if (listed.count(*o)) {
        ++o;
        continue;
      }
      bool settled = g.settled.count(*o) > 0;
      // An occupant that had not settled starts its 4 s anew if it comes back.
      if (!settled) g.listed_at.erase(*o);
      if (++g.absent[*o] < kMisses) {
        // emplace keeps the record of the first miss: the epoch held and the time when the
        // occupant was first gone.
        g.missed.emplace(*o, std::make_pair(read_epoch, now));
        if (settled) g.confirm_at = now + kConfirmAfter;  // a confirming reading about a second later
        ++o;
        continue;
      }
      // The leaving is dated by the first miss. If that was at epoch 4 and epoch 5 has been taken
      // by the second miss, the record still says 4, and Covers can find that the new key already
      // keeps the leaver out. An occupant that never settled causes no rotation.
      if (settled) leavers[*o] = g.missed.count(*o) ? g.missed[*o] : std::make_pair(read_epoch, now);
      g.listed_at.erase(*o);
      g.settled.erase(*o);
      g.absent.erase(*o);
      g.missed.erase(*o);
      o = g.occupants.erase(o);
    }
    epoch = g.epoch;
    for (auto& n : newcomers)
      if (!g.members.count(n)) unknown = true;
    if (!leavers.empty() && !g.mk.empty()) {
      // A rotation under way has already chosen whom it seals for. These leavers are parked in
      // late, and Rotate weighs them against the new key when it finishes.
      if (g.rotating) {
        for (auto& [x, rec] : leavers) g.late.emplace(x, rec);
        leavers.clear();
      } else {
        rotate = NeedsRotationLocked(g, self->id, leavers);
      }
    }
  }
  if (unknown && !newcomers.empty()) {
    auto ctx = base::Context::WithTimeout(scope, Steady(kTokenWait));
    if (auto found = SpaceOf(ctx, space)) {
      std::lock_guard l(mu_);
      // Names are only added here; OpenRow is where the member set is replaced, and where someone
      // who left the Space drops out.
      c->gs->members.insert(found->members.begin(), found->members.end());
    }
  }
  bool member = false;
  {
    std::lock_guard l(mu_);
    for (auto& n : newcomers) member = member || c->gs->members.count(n) > 0;
  }
  // Announced after the members were refreshed, since GroupKeys gives a frame key only to
  // occupants that are also members.
  if (member) Announce(c, epoch, "member");
  if (rotate) OnLeavers(c, leavers);
}

bool Engine::NeedsRotationLocked(const GroupState& g, const std::string& self,
                                 const std::map<std::string, std::pair<std::int64_t, Time>>& leavers) {
  // Needs mu_ held. One leaver that is not covered is enough for a new epoch. The full set goes to
  // Covers because a key owned by someone who is leaving too keeps nobody out.
  bool owner = LowestLocked(g, self) == self;
  std::set<std::string> set;
  for (auto& [x, rec] : leavers) set.insert(x);
  for (auto& [x, rec] : leavers)
    if (!Covers(g, self, owner, set, x, rec.first, rec.second)) return true;
  return false;
}

// Leavers that owe a new epoch: the rotation owner mints it, any other member waits for it.
void Engine::OnLeavers(const std::shared_ptr<Call>& c,
                       const std::map<std::string, std::pair<std::int64_t, Time>>& leavers) {
  auto self = Self();
  if (!self) return;
  bool owner;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c || !c->gs) return;
    auto& g = *c->gs;
    if (g.rotating) {
      for (auto& [x, rec] : leavers) g.late.emplace(x, rec);
      return;
    }
    // Ownership is worked out again, as the occupants may have changed since the reading that
    // found the leavers.
    owner = LowestLocked(g, self->id) == self->id;
    // owed_for remembers whom the new epoch is for. If the server then gives the rotation to
    // another member, Rotate copies these ids into the awaited set.
    if (owner) {
      for (auto& [x, rec] : leavers) g.owed_for.insert(x);
    } else {
      // A wait already running keeps its start time, so further leavers extend whom it waits for
      // but not how long.
      if (!g.waiting) StartWaitLocked(g, false);
      for (auto& [x, rec] : leavers) g.wait_for.insert(x);
    }
  }
  if (owner) Rotate(c);
}

void Engine::Rotate(const std::shared_ptr<Call>& c) {
  std::int64_t epoch;
  base::Context scope;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    // The rotating flag is tested and set under one lock, so two tasks cannot both mint. An empty
    // key means the call was wiped.
    if (it == calls_.end() || it->second != c || !c->gs || c->gs->mk.empty() || c->gs->rotating) return;
    c->gs->rotating = true;
    epoch = c->gs->epoch + 1;
    scope = c->gs->ctx;
  }
  // Every way out of the rotation must clear the flag, or no later one could start. This also
  // weighs the leavers parked in late against whatever key is held now.
  auto done = [&] {
    std::map<std::string, std::pair<std::int64_t, Time>> late;
    {
      std::lock_guard l(mu_);
      c->gs->rotating = false;
      late.swap(c->gs->late);
      auto it = calls_.find(c->id);
      auto self = Self();
      if (late.empty() || it == calls_.end() || it->second != c || !self ||
          !NeedsRotationLocked(*c->gs, self->id, late))
        return;
    }
    // Leavers found while this rotation ran that the new key does not keep out.
    std::weak_ptr<Engine> weak = weak_from_this();
    // Posted rather than called, because OnLeavers may start Rotate again, which would otherwise
    // nest inside this one.
    cfg_.executor->Post([weak, c, late] {
      if (auto e = weak.lock()) e->OnLeavers(c, late);
    });
  };
  auto self = Self();
  if (!self || !Holder()) return done();
  for (int i = 1; i <= kRotateTries; ++i) {
    if (scope.Done()) return done();
    // The holder's generation is noted before sealing and compared before adopting, so a key
    // sealed under an account key that has since changed is not taken into use.
    std::uint64_t gen = Holder()->Generation();
    auto ctx = base::Context::WithTimeout(scope, Steady(kTokenWait));
    // The key is sealed for this atom and the occupants that are members of the Space. Read afresh
    // on each try, the list follows people who come and go between tries.
    std::vector<std::string> ids{self->id};
    {
      std::lock_guard l(mu_);
      for (auto& o : c->gs->occupants)
        if (c->gs->members.count(o)) ids.push_back(o);
    }
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return IdLess(a, b); });
    auto targets = TargetKeys(ctx, c->id, self->id, ids);
    std::optional<base::Error> err;
    if (!targets) err = targets.error();
    // A new random key on each try, so one whose post failed with an unknown outcome is not used
    // again.
    keys::SecureBytes mk(32);
    if (!err)
      if (auto st = cfg_.rand(mk.chars(), mk.size()); !st) err = st.error();
    base::Result<std::vector<MediaUpload>> rows = base::Fail(base::Error("calls: no rows"));
    if (!err) {
      rows = SealRows(Holder(), cfg_.rand, mk.view(), c->id, self->id, epoch, *targets);
      if (!rows) err = rows.error();
    }
    if (!err) {
      auto stored = cfg_.group.rest->PostMediaKeys(ctx, c->id, epoch, true, *rows);
      if (!stored) {
        if (stored.error().Is(kErrNotOwner)) {
          // Another member holds the rotation: wait for its epoch.
          std::lock_guard l(mu_);
          // The server has just refused this laptop, so the wait is marked as having had its own
          // try. A wait already running is not restarted.
          if (!c->gs->waiting) StartWaitLocked(*c->gs, true);
          c->gs->wait_for.insert(c->gs->owed_for.begin(), c->gs->owed_for.end());
          c->gs->rotating = false;
          return;
        }
        err = stored.error();
      } else {
        bool adopted = false;
        {
          std::lock_guard l(mu_);
          auto& g = *c->gs;
          auto it = calls_.find(c->id);
          // Adopted only if the server stored exactly the epoch that was sealed, nothing newer was
          // taken meanwhile, the call is still registered and the account key has not moved.
          if (*stored == epoch && epoch > g.epoch && it != calls_.end() && it->second == c &&
              Holder()->Generation() == gen) {
            g.mk = std::move(mk);
            g.epoch = epoch;
            g.owner = self->id;
            g.gen = gen;
            g.waiting = false;
            g.wait_for.clear();
            g.owed_for.clear();
            g.self_made = epoch;
            g.adopted_at = cfg_.clock->Now();
            // Whom this epoch was sealed for. Covers reads it with self_made to tell whether
            // someone who leaves later holds the key.
            g.self_wrapped = std::set<std::string>(ids.begin(), ids.end());
            adopted = true;
          } else if (*stored > g.epoch) {
            // Skips ahead when the server is further on: if epoch 5 was sealed and the server
            // answers 7, the next try seals epoch 8.
            epoch = *stored + 1;
          }
        }
        if (adopted) {
          done();
          Announce(c, epoch, "rotated");
          return;
        }
        err = base::Error("calls: the server's epoch is not the one sealed");
      }
    }
    Log("warn", "a rotation try failed", "call", Short(c->id), "try", std::to_string(i));
  }
  done();
  Log("warn", "a rotation could not be made; the call ends", "call", Short(c->id));
  // After three failed tries the call ends rather than continue on a key the leavers still hold.
  FailCall(c, "group_key_failed");
}

bool Engine::SyncEpoch(const std::shared_ptr<Call>& c) {
  base::Context scope;
  std::int64_t held;
  {
    std::lock_guard l(mu_);
    if (!c->gs || c->gs->mk.empty()) return false;
    scope = c->gs->ctx;
    held = c->gs->epoch;
  }
  auto self = Self();
  // A locked holder cannot open a row. That is no verdict on the row, so the call is left alone;
  // GroupKeyWatch deals with the lock.
  if (!self || !Holder() || Holder()->State() != keys::State::kUnlocked) return false;
  std::uint64_t gen = Holder()->Generation();
  auto rctx = base::Context::WithTimeout(scope, Steady(kReadWait));
  auto row = cfg_.group.rest->LatestMediaKey(rctx, c->id);
  if (!row) return false;
  // While bad_label is set, Tick asks for a reading every second, so a corrected row is picked up
  // quickly. It is cleared once a row opens, fails for another reason, or is no longer newer.
  auto mislabelled = [&](bool bad) {
    std::lock_guard l(mu_);
    if (c->gs) c->gs->bad_label = bad;
  };
  if (!*row || (*row)->epoch <= held) {
    mislabelled(false);
    return false;
  }
  auto k = OpenRow(rctx, c, self->id, **row);
  mislabelled(!k && k.error().Is(kErrRowLabel));
  if (!k) {
    // A wrong label, a timeout or a failed read may pass, so the call lives on. The last is
    // recognised by its text, which must stay identical to the literals in OpenRow and BindOwner;
    // otherwise a brief network failure would end the call.
    if (k.error().Is(kErrRowLabel) || rctx.Done() || k.error().Text() == "calls: a read failed; try again")
      return false;
    Log("warn", "a new epoch's key did not check out; the call ends", "call", Short(c->id));
    FailCall(c, "group_key_failed");
    return false;
  }
  std::int64_t epoch = k->epoch;
  {
    std::lock_guard l(mu_);
    auto& g = *c->gs;
    // ReadRoom and WaitTick can both be fetching the same epoch. The first to get here takes it
    // and the other returns false, so it is announced once.
    if (epoch <= g.epoch || Holder()->Generation() != gen) return false;
    g.mk = std::move(k->mk);
    g.epoch = epoch;
    g.owner = k->owner;
    g.adopted_at = cfg_.clock->Now();
    g.owed_for.clear();
    g.gen = gen;
    g.waiting = false;
    g.wait_for.clear();
  }
  Announce(c, epoch, "rotated");
  return true;
}

void Engine::Announce(const std::shared_ptr<Call>& c, std::int64_t epoch, const std::string& why) {
  {
    std::lock_guard l(mu_);
    // Until the window has taken its join keys there is nothing to replace: the join ask hands out
    // whatever epoch is held by then.
    if (!c->gs || !c->gs->paged) return;
    // Each announcement pays for one later ask in GroupKeys. It is counted before the event goes
    // out, so an immediate ask finds its grant.
    ++c->gs->rekey_owed;
  }
  nodeapi::EventDataCallGroupRekey d;
  d.call_id = c->id;
  d.epoch = epoch;
  d.why = why;
  EmitLive(c, "call.group.rekey", nodeapi::Encode(d));
}

// Idle duty: 10 minutes without input asks "Still here?" with the time the call will end; input
// back before then withdraws the question, none ends the call "away". A laptop whose idle time has
// no source at all (reached over ssh, no session) keeps no idle duty: three failed readings there
// would otherwise end every group call.
bool Engine::IdleDuty(const std::shared_ptr<Call>& c) {
  if (!cfg_.group.idle) return false;
  Time now;
  bool asking;
  Time leave_at;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c || !c->gs || c->gs->idle_off) return false;
    auto& g = *c->gs;
    now = cfg_.clock->Now();
    // Checked every 15 s normally and every 5 s while asking; a check is also due as soon as
    // leave_at has passed, so the end does not wait for the next 5 s step.
    bool due = g.asking ? (now - g.last_idle >= kIdleCheckAsking || now >= g.leave_at)
                        : now - g.last_idle >= kIdleCheck;
    if (!due) return false;
    g.last_idle = now;
    asking = g.asking;
    leave_at = g.leave_at;
  }
  auto idle = cfg_.group.idle();
  Duration idle_for{0};
  {
    std::lock_guard l(mu_);
    auto& g = *c->gs;
    if (!idle && idle.error().Is(kErrNoIdleSource)) {
      g.idle_off = true;
      return false;
    }
    // Any good reading resets the count. The first two failures in a row do nothing; the third is
    // taken as exactly 10 minutes idle, so it asks or, if the question has run out, ends the call.
    g.idle_errs = idle ? 0 : g.idle_errs + 1;
    if (!idle && g.idle_errs < kIdleErrs) return false;
    idle_for = idle ? *idle : kIdleAfter;
  }
  nodeapi::EventDataCallGroupIdle d;
  d.call_id = c->id;
  if (idle_for >= kIdleAfter) {
    if (asking) {
      if (now < leave_at) return false;
      FailCall(c, "away");
      return true;
    }
    {
      std::lock_guard l(mu_);
      c->gs->asking = true;
      c->gs->leave_at = now + kStillHere;
    }
    d.leave_at = base::FormatRFC3339(now + kStillHere);
    EmitLive(c, "call.group.idle", nodeapi::Encode(d));
    return false;
  }
  if (!asking) return false;
  {
    std::lock_guard l(mu_);
    c->gs->asking = false;
  }
  // The same event without a leave_at withdraws the question.
  EmitLive(c, "call.group.idle", nodeapi::Encode(d));
  return false;
}

// emu_ is held from the check to the emit, and is taken before mu_, so a caller must not hold mu_.
// An event for a call no longer registered is dropped.
void Engine::EmitLive(const std::shared_ptr<Call>& c, std::string_view event, const std::string& data) {
  std::lock_guard e(emu_);
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c) return;
  }
  Emit(event, data);
}

void Engine::GroupKeyWatch() {
  auto* h = Holder();
  bool unlocked = h && h->State() == keys::State::kUnlocked;
  std::uint64_t gen = h ? h->Generation() : 0;
  std::vector<std::shared_ptr<Call>> gone;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : calls_)
      if (c->gs && c->accepted && !c->gs->mk.empty() && (!unlocked || c->gs->gen != gen)) {
        // The key is wiped at once under the lock. The calls are ended after it is released, since
        // ending them needs more than the key's removal.
        WipeLocked(*c);
        gone.push_back(c);
      }
  }
  for (auto& c : gone) FailCall(c, "key_locked");
}

// Nothing is returned both when the list cannot be read and when the Space is not on it; callers
// cannot tell the two apart.
std::optional<Space> Engine::SpaceOf(const base::Context& ctx, const std::string& space) {
  auto list = cfg_.group.rest->Spaces(ctx);
  if (!list) return std::nullopt;
  for (auto& s : *list)
    if (s.id == space) return s;
  return std::nullopt;
}

void Engine::ResolveGroupRing(const std::string& id, const std::string& from, const std::string& space,
                              const std::string& media, const std::string& dev) {
  {
    std::lock_guard l(mu_);
    // gpending_ holds the ids whose Space is still being looked up, so a repeated ring does not
    // start a second lookup.
    if (TombedLocked(id) || calls_.count(id) || gpending_.count(id)) return;
    gpending_.insert(id);
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), Steady(GateWait()));
  auto found = SpaceOf(ctx, space);
  auto self = Self();
  bool member = found && self &&
                std::find(found->members.begin(), found->members.end(), self->id) != found->members.end();
  if (!member) {
    Log("info", "silent on a group ring: not a Space this laptop lists");
    std::lock_guard l(mu_);
    gpending_.erase(id);
    NoteSilentLocked(id, from, media);
    silent_[id].group = true;
    return;
  }
  DeliverGroup(id, from, media, dev, *found);
  std::lock_guard l(mu_);
  // Released only after DeliverGroup has registered the call, so a repeated ring meanwhile finds
  // the id in one table or the other.
  gpending_.erase(id);
}

void Engine::DeliverGroup(const std::string& id, const std::string& from, const std::string& media,
                          const std::string& dev, const Space& space) {
  auto g = std::make_shared<GroupState>();
  g->channel_id = space.id;
  g->channel.id = space.id;
  // The limit is 120 runes, not bytes, so the cut does not split a character.
  g->channel.name = base::RuneCount(space.name) > 120 ? base::CutRunes(space.name, 120) : space.name;
  g->members.insert(space.members.begin(), space.members.end());
  g->ctx = base::Context::WithCancel(base::Context::Background());
  auto c = std::make_shared<Call>();
  c->id = id;
  c->peer = from;
  c->role = "callee";
  c->media = media;
  c->state = "ringing";
  c->since = c->rung_at = cfg_.clock->Now();
  c->peer_dev = dev;
  c->group = true;
  c->gs = g;
  {
    std::lock_guard l(mu_);
    // The call may have been ended or registered while its Space was read, so the id is checked
    // again in the same lock that adds it.
    if (calls_.count(id) || TombedLocked(id)) {
      g->ctx.Cancel();
      return;
    }
    AddRingingLocked(id, c);
  }
  EmitIncoming(c);
  NotifyLive();
}

base::Error Engine::GErr(const base::Context& ctx, const base::Error& e) {
  if (e.Is(kErrRoomFull)) return Refuse("room_full", "that call is full").value();
  if (e.Is(kErrNotLive)) return Refuse("call_not_live", "that call is no longer live").value();
  if (ctx.Done() || e.Is(base::kErrCanceled)) return Ended();
  return RestFail(e);
}

// Returns nothing when sender_pub is proven to be the owner's key. For this atom that is the
// holder's own key; for others a matching pin settles it without a request, and only a missing or
// different pin goes to the directory.
std::optional<base::Error> Engine::BindOwner(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                             const std::string& self, const std::string& owner,
                                             const std::string& sender_pub) {
  if (owner == self) {
    auto own = Holder() ? Holder()->PublicKey() : base::Result<std::string>(base::Fail("calls: no key"));
    if (!own) return Refuse("key_locked", "the key is locked").value();
    if (*own != sender_pub) return KeyInvalid();
    return std::nullopt;
  }
  if (cfg_.pins->Blocked(owner)) return PinChanged(owner, c->id);
  if (auto pin = cfg_.pins->Get(owner); pin && *pin == sender_pub) return std::nullopt;
  auto dir = DirectoryKey(ctx, owner);
  if (!dir) {
    if (ctx.Done()) return Ended();
    // Not found and refused are definite answers, so the key is rejected. Other failures get the
    // text that callers recognise as worth another try.
    if (dir.error().Is(kErrNotFound) || dir.error().Is(kErrRefused)) return KeyInvalid();
    return base::Error("calls: a read failed; try again");
  }
  // The pin is compared before the sender's key, so a directory key that differs from the pin is
  // reported as a change and not as a bad row.
  if (cfg_.pins->Check(owner, *dir).changed) return PinChanged(owner, c->id);
  if (*dir != sender_pub) return KeyInvalid();
  return std::nullopt;
}

base::Result<Engine::JoinKey> Engine::OpenRow(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                              const std::string& self, const KeyRow& row) {
  auto opened = OpenRowContent(Holder(), row, c->id, self);
  if (!opened) return base::Fail(opened.error());
  // The first epoch must come from the member who rang; later ones may come from any current
  // member.
  if (opened->epoch == 0 && opened->owner != c->peer) return base::Fail(KeyInvalid());
  // The owner must still be a member: the Space is read again, not taken from the ring.
  auto sub = base::Context::WithTimeout(ctx, Steady(kReadWait));
  auto space = SpaceOf(sub, c->gs->channel_id);
  if (!space) {
    if (ctx.Done()) return base::Fail(Ended());
    return base::Fail(base::Error("calls: a read failed; try again"));
  }
  {
    std::lock_guard l(mu_);
    // Replaced rather than extended, so someone removed from the Space gets no key in later
    // rotations.
    c->gs->members = std::set<std::string>(space->members.begin(), space->members.end());
    if (!c->gs->members.count(opened->owner)) return base::Fail(KeyInvalid());
  }
  if (auto e = BindOwner(ctx, c, self, opened->owner, opened->sender_pub)) return base::Fail(*e);
  return JoinKey{std::move(opened->mk), opened->epoch, opened->owner};
}

base::Result<Engine::JoinKey> Engine::FetchJoinKey(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                                   const std::string& self) {
  for (int i = 0; i < kJoinTries; ++i) {
    if (i > 0) {
      // The wait runs on the engine's clock; the timer may fire after a cancelled wait has gone, so
      // what it touches is shared.
      struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool fired = false;
      };
      auto w = std::make_shared<Wait>();
      auto t = cfg_.clock->AfterFunc(std::chrono::milliseconds(800), [w] {
        std::lock_guard l(w->mu);
        w->fired = true;
        w->cv.notify_all();
      });
      auto reg = ctx.OnCancel([w] {
        std::lock_guard l(w->mu);
        w->cv.notify_all();
      });
      std::unique_lock l(w->mu);
      // Woken by the timer or by a cancel. If the timer did not fire, the wait was cancelled and
      // the join stops here.
      w->cv.wait(l, [&] { return w->fired || ctx.Done(); });
      if (!w->fired) {
        l.unlock();
        t->Stop();
        return base::Fail(Ended());
      }
    }
    auto sub = base::Context::WithTimeout(ctx, Steady(kReadWait));
    auto row = cfg_.group.rest->LatestMediaKey(sub, c->id);
    if (ctx.Done()) return base::Fail(Ended());
    if (!row) {
      if (row.error().Is(kErrUnreachable) && i < kJoinTries - 1) continue;
      return base::Fail(RestFail(row.error()));
    }
    // No row has been posted yet, so the key is asked for again after the pause.
    if (!*row) continue;
    auto k = OpenRow(ctx, c, self, **row);
    if (!k) {
      if (k.error().Is(kErrRowLabel) || k.error().Text() == "calls: a read failed; try again") continue;
      if (ctx.Done()) return base::Fail(Ended());
      return base::Fail(k.error());
    }
    return k;
  }
  return Refuse("group_key_unavailable", "the call's key is not ready", true);
}

// Works in two phases. Token, key and room are fetched while the call still rings, so a failure
// leaves it ringing; then everything is committed under one lock and the answer is sent. If
// sending fails, the commit is taken back.
base::Result<nodeapi::CallAcceptResult> Engine::AcceptGroup(const base::Context& ctx,
                                                            const std::shared_ptr<Call>& c) {
  auto& g = *c->gs;
  base::Context scope;
  {
    std::lock_guard l(mu_);
    if (c->role != "callee" || c->state != "ringing" || c->accepted || g.accepting)
      return Refuse("invalid_state", "that call is not ringing here");
    scope = base::Context::WithCancel(ctx);
    g.accepting = true;
    g.accept = scope;
  }
  // Any end of the call cancels the accept under way.
  auto tie = g.ctx.OnCancel([scope] { scope.Cancel(); });
  bool committed = false;
  // Runs on every return. Without a commit it releases the accepting flag, so the ring can be
  // accepted again.
  struct Out {
    std::function<void()> fn;
    ~Out() { fn(); }
  } out{[&] {
    scope.Cancel();
    if (committed) return;
    std::lock_guard l(mu_);
    g.accepting = false;
    g.accept.reset();
  }};
  auto registered = [&] {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    return it != calls_.end() && it->second == c && !scope.Done();
  };
  if (auto e = KeyErr()) return base::Fail(*e);
  // Noted before the key is fetched, so a change of the account key during the accept shows up as
  // a mismatch in GroupKeyWatch and GroupKeys.
  std::uint64_t gen = Holder()->Generation();
  auto self = Self();
  if (!self) return Refuse("not_signed_in", "not signed in");
  auto tctx = base::Context::WithTimeout(scope, Steady(kTokenWait));
  auto tok = cfg_.group.rest->GroupToken(tctx, g.channel_id, c->media == "video");
  if (!tok) {
    if (scope.Done()) return base::Fail(Ended());
    return base::Fail(GErr(tctx, tok.error()));
  }
  if (!RoomTokenOK(*tok))
    return Refuse("group_key_unavailable", "the room's address is not one this laptop joins");
  if (!registered()) return base::Fail(Ended());
  auto key = FetchJoinKey(scope, c, self->id);
  if (!key) return base::Fail(key.error());
  if (!registered()) return base::Fail(Ended());
  auto rctx = base::Context::WithTimeout(scope, Steady(kReadWait));
  auto room = cfg_.group.rest->GroupActive(rctx, g.channel_id);
  std::vector<std::string> listed;
  // The reading is optional: if it fails, the join goes on with no occupants, and ReadRoom fills
  // them in later.
  if (room) listed = room->participants;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c || scope.Done()) return base::Fail(Ended());
    Time now = cfg_.clock->Now();
    g.mk = std::move(key->mk);
    g.epoch = key->epoch;
    g.owner = key->owner;
    g.adopted_at = now;
    g.gen = gen;
    g.token = *tok;
    g.occupants.clear();
    g.listed_at.clear();
    g.settled.clear();
    g.missed.clear();
    g.have_room = true;
    // This atom being listed before this laptop has joined means it is already in the room from
    // somewhere else.
    g.moved_here = std::find(listed.begin(), listed.end(), self->id) != listed.end();
    g.ai_listed = std::find(listed.begin(), listed.end(), kCompanion) != listed.end();
    for (auto& p : listed)
      if (!p.empty() && p != self->id && p != kCompanion) {
        g.occupants.insert(p);
        g.listed_at[p] = now;
      }
    g.join_open = true;
    g.paged = g.connected = false;
    // All the periods start now. Left at their old values, the first tick could take the room for
    // silent and end the call.
    g.last_roster = g.last_touch = g.last_poll = g.last_idle = now;
    c->accepted = true;
    g.answering = true;
  }
  if (auto st = SendVerb("answer", c->id, json{{"kind", "group"}}); !st) {
    std::lock_guard l(mu_);
    // Takes the call back to an unanswered ring and drops the key and token with it.
    c->accepted = g.answering = g.join_open = false;
    g.mk = keys::SecureBytes();
    g.token = RoomToken{};
    return base::Fail(LinkFail(st.error()));
  }
  {
    std::lock_guard l(mu_);
    g.accepting = false;
    g.accept.reset();
    c->answer_at = cfg_.clock->Now();
    committed = true;
  }
  SetState(c, "connecting", "this_device");
  NotifyLive();
  if (cfg_.group.touch) cfg_.group.touch();
  ArmTick(c);
  return nodeapi::CallAcceptResult{c->id, "connecting"};
}

base::Result<std::function<void()>> Engine::DeclineGroup(const std::shared_ptr<Call>& c) {
  bool first_phase;
  {
    std::lock_guard l(mu_);
    // An accept still fetching its token or key has sent no answer yet. Declining then is a local
    // matter: no verb is sent, and finishing the call stops the accept.
    first_phase = c->gs->accepting && !c->gs->answering;
    if (c->role != "callee" || (c->accepted && !first_phase))
      return Refuse("invalid_state", "only a ring that has not been answered is declined");
  }
  if (!first_phase)
    if (auto st = SendVerb("decline", c->id, json{{"kind", "group"}}); !st)
      return base::Fail(LinkFail(st.error()));
  std::weak_ptr<Engine> weak = weak_from_this();
  return std::function<void()>([weak, c] {
    if (auto self = weak.lock()) self->Finish(c, "declined", std::nullopt, true);
  });
}

base::Result<std::function<void()>> Engine::EndGroup(const std::shared_ptr<Call>& c) {
  bool first_phase, accepted;
  {
    std::lock_guard l(mu_);
    first_phase = c->gs->accepting && !c->gs->answering;
    accepted = c->accepted;
    if (!first_phase && !accepted) return Refuse("invalid_state", "decline a ring; end a call");
    // The key goes before the verb is sent, so a slow or broken link does not prolong its life.
    // Unlike a decline, an end that cannot be sent is only logged.
    if (!first_phase) WipeLocked(*c);
  }
  if (!first_phase)
    if (auto st = SendVerb("end", c->id, json{{"kind", "group"}, {"reason", "hangup"}}); !st)
      Log("info", "the end did not reach the line; the call is over here", "call", Short(c->id));
  std::weak_ptr<Engine> weak = weak_from_this();
  return std::function<void()>([weak, c] {
    if (auto self = weak.lock()) self->Finish(c, "hangup", std::nullopt, true);
  });
}

bool Engine::RoomClosed(const std::shared_ptr<Call>& c) {
  base::Context scope;
  std::string space;
  {
    std::lock_guard l(mu_);
    scope = c->gs->ctx;
    space = c->gs->channel_id;
  }
  auto rctx = base::Context::WithTimeout(scope, Steady(kReadWait));
  auto room = cfg_.group.rest->GroupActive(rctx, space);
  // An unanswered question does not count as closed; the call goes on.
  if (!room) return false;
  return !room->active || (!room->call_id.empty() && room->call_id != c->id);
}

base::Status Engine::GroupRoster(const base::Context&, const std::string& call_id, bool connected,
                                 std::int64_t count, const std::string& left) {
  auto c = Get(NormID(call_id));
  if (!c) return Refuse("call_ended", "that call is over");
  bool grant = false;
  std::string state;
  {
    std::lock_guard l(mu_);
    if (!c->gs || !c->accepted) return Refuse("invalid_state", "that is not a group call answered here");
    auto& g = *c->gs;
    g.last_roster = cfg_.clock->Now();
    g.nudge = true;
    if (count != g.count) {
      g.count = count;
      g.burst = 3;
    }
    g.connected = connected;
    // Up to three drops in a call each grant a fresh join ask. A fourth falls through to the
    // failure below.
    if (left == "dropped" && g.rejoins < 3) {
      ++g.rejoins;
      g.join_open = true;
      g.paged = g.connected = false;
      grant = true;
    }
    state = c->state;
    // A full roster while connecting (every occupant, this laptop and the Companion when listed)
    // settles the occupants at once.
    std::int64_t full = static_cast<std::int64_t>(g.occupants.size()) + 1 + (g.ai_listed ? 1 : 0);
    // With three occupants and the Companion listed, a full roster counts 3 + 1 + 1 = 5.
    if (connected && state == "connecting" && !g.occupants.empty() && g.occupants.size() + 1 <= kRoomCap &&
        count == full)
      g.settled.insert(g.occupants.begin(), g.occupants.end());
  }
  if (!connected && left.empty()) {
    // Not connected and no reason given may be a passing state, so the call ends only if the
    // server says its room is closed or holds another call.
    if (RoomClosed(c)) Finish(c, "hangup", std::nullopt, true);
  } else if (left == "moved") {
    {
      std::lock_guard l(mu_);
      WipeLocked(*c);
    }
    Finish(c, "moved_to_other_device", std::nullopt, true);
  } else if (!left.empty() && !grant) {
    FailCall(c, "failed");
  } else if (connected && state == "connecting") {
    SetState(c, "active", std::nullopt);
  }
  return {};
}

base::Result<nodeapi::CallGroupKeysResult> Engine::GroupKeys(const base::Context&, const std::string& call_id,
                                                             bool join) {
  if (auto e = KeyErr()) return base::Fail(*e);
  auto c = Get(NormID(call_id));
  if (!c) return Refuse("call_ended", "that call is over");
  auto self = Self();
  if (!self) return Refuse("not_signed_in", "not signed in");
  std::string fail, warn;
  nodeapi::CallGroupKeysResult out;
  {
    std::lock_guard l(mu_);
    if (!c->gs || !c->accepted || (c->state != "connecting" && c->state != "active"))
      return Refuse("invalid_state", "that is not a group call answered here");
    auto& g = *c->gs;
    // The key must be whole and opened under the holder's present generation; otherwise the
    // account key was locked or changed since.
    if (g.mk.size() != 32 || !Holder() || Holder()->Generation() != g.gen) {
      fail = "key_locked";
    } else if (join && g.join_open) {
      g.join_open = false;
    } else if (!join && g.rekey_owed > 0) {
      // The counting rule: one ask per open join and one per announced epoch or newcomer. An ask
      // beyond that ends the call.
      --g.rekey_owed;
    } else {
      fail = "group_key_failed";
      warn = "counting";
    }
    if (fail.empty() && join) {
      if (!RoomTokenOK(g.token))
        fail = "group_key_failed";
      else
        g.paged = true;
    }
    if (fail.empty()) {
      std::vector<std::string> ids;
      for (auto& o : g.occupants)
        if (o != self->id && g.members.count(o)) ids.push_back(o);
      std::sort(ids.begin(), ids.end(),
                [](const std::string& a, const std::string& b) { return IdLess(a, b); });
      // Cut after sorting, so the lowest 11 ids are kept; this atom is put in front afterwards and
      // is never cut.
      if (ids.size() > kRoomCap - 1) ids.resize(kRoomCap - 1);
      ids.insert(ids.begin(), self->id);
      for (auto& id : ids) {
        // The window receives one derived key per participant; the call's key itself does not
        // leave the engine.
        auto fk = FrameKey(g.mk.view(), c->id, id);
        if (!fk) return Refuse("internal", "a frame key could not be made");
        out.keys.push_back(nodeapi::GroupFrameKey{id, fk->str()});
      }
      out.call_id = c->id;
      out.epoch = g.epoch;
      out.self = self->id;
      if (join) {
        out.url = g.token.url;
        out.token = g.token.token;
      }
    }
  }
  // Failures are acted on only here, after mu_ is released, because ending a call takes that lock
  // itself.
  if (fail == "key_locked") {
    FailCall(c, "key_locked");
    return Refuse("key_locked", "the key moved; the call's key is gone");
  }
  if (!fail.empty()) {
    if (!warn.empty())
      Log("warn", "a key ask the counting rule refused; the call ends", "call", Short(c->id), "join",
          join ? "true" : "false");
    FailCall(c, "group_key_failed");
    if (warn.empty())
      return Refuse("group_key_unavailable", "the room's address is not one this laptop joins");
    return Refuse("call_ended", "that call is over");
  }
  return out;
}

void Engine::ApplyGroup(const std::shared_ptr<Call>& c, const json& d, const std::string& event) {
  bool accepted;
  {
    std::lock_guard l(mu_);
    accepted = c->accepted;
  }
  auto dev = d.contains("deviceId") && d["deviceId"].is_string() ? d["deviceId"].get<std::string>() : "";
  if (event == "ring_dismissed") {
    if (!accepted) Finish(c, "declined", "other_device", true);
    return;
  }
  // This laptop's own answer coming back; it must not end the call it has just joined.
  if (event == "accepted_elsewhere" && !dev.empty() && dev == DeviceID()) return;
  if (event == "accepted_elsewhere" || event == "already_answered") {
    Finish(c, accepted ? "moved_to_other_device" : "accepted_elsewhere", "other_device", true);
    return;
  }
  auto reason = GroupTerminal(event, d);
  if (event == "ended" && reason) {
    Finish(c, *reason, std::nullopt, true);
    return;
  }
  // Once the call is answered here, only "ended" closes it; other terminal events concern a ring
  // that is still unanswered.
  if (reason && !accepted) Finish(c, *reason, std::nullopt, true);
}

}  // namespace quiv::calls
