/*
 * Lets a phone decide whether a session may be watched for a limited time. An ask starts in
 * Request, is announced through cfg_.send, and leaves the pending set by grant, denial, expiry,
 * replacement or a drop. A grant passes the phone's proof checks, consumes its ask, and only then
 * reaches Consent::GrantWatch, which holds the watch itself. Pending asks live in a map with a
 * separate age order, and both change together under one mutex. Frames go out after that mutex is
 * released, so the send callback doesn't run inside it.
 */
#include "internal/consent/consent_readask.h"

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/consent/ascii.h"
#include "internal/consent/consent_draft.h"
#include "internal/consent/phone.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;

// Answers a body that failed strict parsing, salvaging its id so the phone can match the error. An
// id of 64 characters is echoed; one of 65 is replaced by an empty string.
void BadMessage(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  std::string id = LooseID(body);
  WbReplyErr(ph, id.size() <= 64 ? id : "", "bad_message");
}

}  // namespace

// The watch a phone's grant makes, held in the name of the granting device.
tl::expected<base::Time, std::string> Consent::GrantWatch(const std::string& sid, const std::string& level,
                                                          std::chrono::seconds length,
                                                          const std::string& device) {
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->Finished()) return tl::unexpected(std::string("unknown_session"));
  const base::Time now = Now(), expires = now + length;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || paused_ || st_.paused) return tl::unexpected(std::string("paused"));
    if (!st_.enabled) return tl::unexpected(std::string("not_enabled"));
    // The session was looked up before the lock was taken, so it may have gone since; gone_
    // catches that under the lock. The device test below is skipped when the device name is empty.
    if (gone_.count(sid)) return tl::unexpected(std::string("unknown_session"));
    if (!device.empty() && !attached_.count(device)) return tl::unexpected(std::string("revoked"));
    // A live watch is not weakened or shortened. A higher-ranked one stays, and so does one of
    // equal rank that ends no earlier, with its own expiry returned as success: 20 minutes left
    // against a 10-minute grant keeps the 20. A lower-ranked one gives way even if it had longer
    // to run.
    if (auto it = watches_.find(sid); it != watches_.end() && it->second.expires > now) {
      const int have = LevelRank(it->second.level), want = LevelRank(level);
      if (have > want || (have == want && !(it->second.expires < expires))) return it->second.expires;
    }
    SetWatchLocked(sid, level, expires, length, device);
  }
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  if (cfg_.on_watch) cfg_.on_watch(sid);
  return expires;
}

// Returns 1 when a phone's watch was ended, 0 when the session has none, and -1 when the watch
// names no device, in which case it is left running. OnStop turns these into its replies.
int Consent::StopPhoneWatch(const std::string& sid) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = watches_.find(sid);
    if (it == watches_.end()) return 0;
    if (it->second.by_device.empty()) return -1;
  }
  EndWatch(sid, "phone_stopped");
  return 1;
}

ReadAsks::ReadAsks(ReadAsksConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.new_id) cfg_.new_id = [] { return base::RandomHex(8); };
}

// Needs mu_ held. Returns the removed ids so that the caller can announce them after unlocking. An
// ask expires exactly at created + kAskLife, since it must end strictly later than now to stay.
std::vector<std::string> ReadAsks::PurgeLocked(base::Time now) {
  std::vector<std::string> gone;
  for (auto it = order_.begin(); it != order_.end();) {
    auto a = asks_.find(*it);
    if (a == asks_.end() || !(a->second.created + kAskLife > now)) {
      gone.push_back(*it);
      if (a != asks_.end()) asks_.erase(a);
      it = order_.erase(it);
      continue;
    }
    ++it;
  }
  return gone;
}

void ReadAsks::Gone(const std::vector<std::string>& ids, const std::string& reason) {
  if (!cfg_.send) return;
  for (const auto& id : ids)
    cfg_.send(json{{"t", "wb.read.ask.gone"}, {"ask_id", id}, {"reason", reason}}, "");
}

// ttl_s is the length of watch being asked for, while expires_at is when the ask itself lapses.
// Only the last element of the working directory is sent, not the whole path.
json ReadAsks::Frame(const ReadAsk& a, const workbench::Record& rec) {
  return json{{"t", "wb.read.ask"},
              {"ask",
               {{"ask_id", a.id},
                {"sid", a.sid},
                {"level", a.level},
                {"ttl_s", a.ttl.count()},
                {"name", rec.name},
                {"repo", LastElement(rec.cwd)},
                {"branch", rec.branch},
                {"expires_at", WbTime(a.created + kAskLife)}}}};
}

// Returns the ask's id, or an empty id with a reason. Both are empty when the request can't be
// considered at all: bad level, unsuitable session, or consent gone, disabled or paused. Those
// cases leave no record, whereas a cooldown or a conflicting ask is recorded as refused.
std::pair<std::string, std::string> ReadAsks::Request(const std::string& sid, const std::string& level,
                                                      std::chrono::seconds length) {
  auto cons = cfg_.consent.lock();
  if (!cons || (level != "L1" && level != "L2") || !cfg_.sessions) return {"", ""};
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->kind != "claude" || rec->Finished()) return {"", ""};
  // Zero, negative and over-long lengths become the 7200-second maximum before the minimum is
  // applied, so 0 gives 7200 while 30 gives 60.
  if (length <= std::chrono::seconds::zero() || length > std::chrono::seconds(7200))
    length = std::chrono::seconds(7200);
  if (length < std::chrono::seconds(60)) length = std::chrono::seconds(60);
  if (!cons->Enabled() || cons->Paused()) return {"", ""};
  const base::Time now = cfg_.clock->Now();
  std::vector<std::string> expired, replaced;
  std::string refusal, same;
  ReadAsk made;
  {
    std::lock_guard l(mu_);
    expired = PurgeLocked(now);
    // A denial blocks new asks for this session until the stored time; at that very moment the
    // entry is erased and the ask goes ahead.
    if (auto it = cool_.find(sid); it != cool_.end()) {
      if (now < it->second) {
        refusal = "denied_recently";
      } else {
        cool_.erase(it);
      }
    }
    if (refusal.empty()) {
      // A session has at most one pending ask, because a new one is added only when this loop
      // finds none; the first match therefore settles it. Repeating the same level returns the
      // existing id with its length and expiry unchanged, while another level is refused.
      for (const auto& id : order_) {
        const ReadAsk& a = asks_.at(id);
        if (a.sid != sid) continue;
        if (a.level == level) {
          same = a.id;
        } else {
          refusal = "ask_pending";
        }
        break;
      }
    }
    if (refusal.empty() && same.empty()) {
      made = ReadAsk{"ra-" + cfg_.new_id(), sid, level, length, now};
      asks_[made.id] = made;
      order_.push_back(made.id);
      // The new ask is already at the back, so the oldest ones make room, whichever session they
      // belong to.
      while (order_.size() > kMaxAsks) {
        replaced.push_back(order_.front());
        asks_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  Gone(expired, "expired");
  if (!same.empty()) return {same, ""};
  if (!refusal.empty()) {
    cons->Rec("watch", "system", sid, "", 0, "refused", refusal);
    return {"", refusal};
  }
  Gone(replaced, "replaced");
  cons->Rec("watch", "system", sid, "", 0, "ok", "phone_asked");
  if (cfg_.send) cfg_.send(Frame(made, *rec), "");
  return {made.id, ""};
}

// Sends the pending asks to one device. They are copied first so that session lookups and sends
// run without the lock; asks of finished sessions are skipped but stay pending.
void ReadAsks::PushTo(const std::string& device) {
  std::vector<ReadAsk> copy;
  std::vector<std::string> expired;
  {
    std::lock_guard l(mu_);
    expired = PurgeLocked(cfg_.clock->Now());
    for (const auto& id : order_) copy.push_back(asks_.at(id));
  }
  Gone(expired, "expired");
  if (!cfg_.send || !cfg_.sessions) return;
  for (const auto& a : copy) {
    auto rec = cfg_.sessions->Get(a.sid);
    if (!rec || rec->Finished()) continue;
    cfg_.send(Frame(a, *rec), device);
  }
}

// An empty sid matches every ask, which is why SessionGone returns early on one. The result is the
// number of asks dropped.
int ReadAsks::Drop(const std::string& sid, const std::string& reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (sid.empty() || asks_.at(*it).sid == sid) {
        ids.push_back(*it);
        asks_.erase(*it);
        it = order_.erase(it);
        continue;
      }
      ++it;
    }
  }
  Gone(ids, reason);
  return static_cast<int>(ids.size());
}

// Clears the cooldown as well, so no entry in cool_ outlives its session.
int ReadAsks::SessionGone(const std::string& sid) {
  if (sid.empty()) return 0;
  {
    std::lock_guard l(mu_);
    cool_.erase(sid);
  }
  return Drop(sid, "unknown_session");
}

std::vector<ReadAsk> ReadAsks::Pending() {
  std::lock_guard l(mu_);
  std::vector<ReadAsk> out;
  for (const auto& id : order_) out.push_back(asks_.at(id));
  return out;
}

// Removes and returns the ask in one locked step, so of several callers with the same id only one
// gets it. Grant and denial both rely on this to settle an ask once.
std::optional<ReadAsk> ReadAsks::Take(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return std::nullopt;
  ReadAsk a = it->second;
  asks_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return a;
}

// The order matters: shape, then proof, then gate, then nonce, and only then the ask. A phone that
// fails the proof learns nothing about which asks exist, and the nonce is spent even if the ask
// turns out to be unknown or changed.
void ReadAsks::OnGrant(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto cons = cfg_.consent.lock();
  if (!cons) return;
  std::string id, sid, ask_id, level, nonce, mac, chip;
  int64_t ttl = 0;
  bool ok = false;
  if (auto o =
          StrictObject(body, {"t", "id", "sid", "ask_id", "level", "ttl_s", "nonce", "mac", "chip_sig"})) {
    std::string t;
    ok = GetStr(*o, "t", &t) && GetStr(*o, "id", &id) && GetStr(*o, "sid", &sid) &&
         GetStr(*o, "ask_id", &ask_id) && GetStr(*o, "level", &level) && GetInt(*o, "ttl_s", &ttl) &&
         GetStr(*o, "nonce", &nonce) && GetStr(*o, "mac", &mac) && GetStr(*o, "chip_sig", &chip);
    ok = ok && !ask_id.empty() && !sid.empty() && ttl > 0 && (level == "L1" || level == "L2") &&
         GoodNonce(nonce) && IsHex(mac, 64) && IsHex(chip, 128);
  }
  if (!ok) return BadMessage(ph, body);
  const std::string device = ph ? ph->DeviceID() : "";
  auto refuse = [&](const std::string& reason) {
    cons->Rec("watch", "phone", sid, device, 0, "refused", reason);
    WbReplyErr(ph, id, reason);
  };
  if (auto r = cons->VerifyAction(ph, "read.grant", {sid, ask_id, level, std::to_string(ttl), nonce}, mac,
                                  chip, true);
      !r.empty())
    return refuse(r);
  if (auto r = cons->GateProved(ph, GateKind::kSigned); !r.empty()) return refuse(r);
  const bool fresh = cons->SpendNonce(device, nonce);
  std::vector<std::string> expired;
  std::optional<ReadAsk> ask;
  {
    std::lock_guard l(mu_);
    expired = PurgeLocked(cfg_.clock->Now());
    // Only a copy is taken here, so a refusal for a wrong session or level leaves the ask pending
    // for a correct grant.
    if (auto it = asks_.find(ask_id); it != asks_.end()) ask = it->second;
  }
  Gone(expired, "expired");
  if (!fresh) return refuse("replayed");
  if (!ask || ask->sid != sid) return refuse("unknown_draft");
  if (ask->level != level) return refuse("changed");
  auto rec = cfg_.sessions ? cfg_.sessions->Get(sid) : base::Result<workbench::Record>(base::Fail("none"));
  if (!rec || rec->Finished()) {
    if (Take(ask_id)) Gone({ask_id}, "unknown_session");
    return refuse("unknown_session");
  }
  // The lock was released after the lookup, so a denial, a drop or another grant may have settled
  // the ask meanwhile. Whoever takes it first wins.
  if (!Take(ask_id)) return refuse("unknown_draft");
  // The phone may shorten the requested length but not extend it: an ask for 600 seconds granted
  // with 300 gives 300, and with 900 gives 600. A grant of 30 is raised to 60.
  auto length = std::min(ask->ttl, std::chrono::seconds(ttl));
  if (length < std::chrono::seconds(60)) length = std::chrono::seconds(60);
  auto until = cons->GrantWatch(sid, ask->level, length, device);
  if (!until) return refuse(until.error());
  cons->Rec("watch", "phone", sid, device, 0, "ok", "phone_grant");
  PhoneReply(ph, id, {{"status", "ok"}, {"expires_at", WbTime(*until)}});
  Gone({ask_id}, "granted");
}

// Starts the session's cooldown only if the ask was still pending. An unknown or already settled
// id still gets "ok", so a repeated denial does not prolong the cooldown.
void ReadAsks::OnDeny(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto cons = cfg_.consent.lock();
  if (!cons) return;
  std::string id, ask_id;
  bool ok = false;
  if (auto o = StrictObject(body, {"t", "id", "ask_id"})) {
    std::string t;
    ok = GetStr(*o, "t", &t) && GetStr(*o, "id", &id) && GetStr(*o, "ask_id", &ask_id) && !ask_id.empty();
  }
  if (!ok) return BadMessage(ph, body);
  if (auto a = Take(ask_id)) {
    {
      std::lock_guard l(mu_);
      cool_[a->sid] = cfg_.clock->Now() + kAskCool;
    }
    cons->Rec("watch", "phone", a->sid, ph ? ph->DeviceID() : "", 0, "ok", "phone_denied");
    Gone({ask_id}, "denied");
  }
  PhoneReply(ph, id, {{"status", "ok"}});
}

void ReadAsks::OnStop(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto cons = cfg_.consent.lock();
  if (!cons) return;
  std::string id, sid;
  bool ok = false;
  if (auto o = StrictObject(body, {"t", "id", "sid"})) {
    std::string t;
    ok = GetStr(*o, "t", &t) && GetStr(*o, "id", &id) && GetStr(*o, "sid", &sid) && !sid.empty();
  }
  if (!ok) return BadMessage(ph, body);
  const int r = cons->StopPhoneWatch(sid);
  if (r == 1) {
    cons->Rec("watch", "phone", sid, ph ? ph->DeviceID() : "", 0, "ok", "phone_stopped");
    PhoneReply(ph, id, {{"status", "ok"}});
  } else if (r == -1) {
    // The watch is still running because no phone holds it; laptop_read tells the phone so,
    // although the status is "ok".
    PhoneReply(ph, id, {{"status", "ok"}, {"laptop_read", true}});
  } else {
    PhoneReply(ph, id, {{"status", "ok"}});
  }
}

}  // namespace quiv::consent
