// The laptop's state as the consent follows it (the screen lock with its unlock sheet, sleep and
// wake), the presence sent towards the phones, the phone attachments, and the away tests.
#include <algorithm>

#include "internal/base/timefmt.h"
#include "internal/consent/consent.h"

namespace quiv::consent {
namespace {

// The away tests ask for more than this, so exactly 60 s without input still counts as present.
constexpr std::chrono::seconds kIdle{60};

}  // namespace

// Keeps the audit rows made while locked, not refused and not older than since. A zero since means
// no sheet is open and gives no rows. Both callers let go of mu_ before they call it.
std::vector<AuditRow> Consent::SheetRows(base::Time since) {
  std::vector<AuditRow> out;
  if (since == base::Time{}) return out;
  // One millisecond of slack at the start: with since at 10.000 s a row at 9.999 s is kept and one
  // at 9.998 s is not.
  auto from = since - std::chrono::milliseconds(1);
  for (auto& r : AuditTail(0)) {
    if (r.while_locked && r.outcome != "refused" && !(r.at < from)) out.push_back(std::move(r));
  }
  return out;
}

// A repeated report of the same state returns early, without a sheet or a presence push. mu_ is
// released before PushPresence, which locks it again through GetPresence.
void Consent::SetLocked(bool locked) {
  base::Time since{};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (locked_ == locked) return;
    locked_ = locked;
    if (locked) {
      locked_at_ = Now();
      // A start left by an undismissed sheet is kept, so one sheet can span several locks: locked
      // at 9:00, unlocked with rows, locked again at 10:00, and the next sheet still begins at
      // 9:00.
      if (sheet_since_ == base::Time{}) sheet_since_ = locked_at_;
    } else {
      since = sheet_since_;
    }
  }
  if (!locked) {
    auto rows = SheetRows(since);
    if (!rows.empty()) {
      Emit("wb.unlocksheet", {{"count", rows.size()}, {"since", base::FormatRFC3339Nano(since)}});
    } else {
      std::lock_guard<std::mutex> l(mu_);
      // mu_ was free while the rows were read, so a dismissal and a new lock may have set another
      // start; only the one just found empty is cleared.
      if (sheet_since_ == since) sheet_since_ = base::Time{};
    }
  }
  PushPresence();
}

// Reading leaves the sheet open, so repeated calls see the same start until it is dismissed or an
// unlock finds no rows.
std::pair<std::vector<AuditRow>, base::Time> Consent::UnlockSheet() {
  base::Time since;
  {
    std::lock_guard<std::mutex> l(mu_);
    since = sheet_since_;
  }
  return {SheetRows(since), since};
}

void Consent::DismissUnlockSheet() {
  std::lock_guard<std::mutex> l(mu_);
  // While locked the start belongs to the running lock; clearing it would leave the coming unlock
  // with no rows to show.
  if (!locked_) sheet_since_ = base::Time{};
}

void Consent::Sleep(const std::function<void()>& done) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second sleep report keeps the first time.
    if (asleep_since_ == base::Time{}) asleep_since_ = Now();
  }
  cfg_.link->CloseAll("sleep");
  KeepAwakeZero();
  PushPresence();
  // Called last, once the phones are closed, the keep-awake count is zero and the presence is
  // pushed.
  if (done) done();
}

void Consent::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Cleared before the two calls below: the presence derives awake from it, and UpdateKeepAwake
    // counts zero sessions while it is set.
    asleep_since_ = base::Time{};
  }
  PushPresence();
  UpdateKeepAwake();
}

Presence Consent::GetPresence() {
  Presence p;
  {
    std::lock_guard<std::mutex> l(mu_);
    p.awake = asleep_since_ == base::Time{};
    p.locked = locked_;
    p.version = cfg_.version;
  }
  // The presence's own idle source wins over the general one, and an unknown reading counts as not
  // active.
  if (cfg_.presence_idle) {
    auto [idle, known] = cfg_.presence_idle();
    p.active_recently = known && idle < kActiveRecently;
  } else if (cfg_.idle) {
    p.active_recently = cfg_.idle() < kActiveRecently;
  }
  p.link = cfg_.link_state ? cfg_.link_state() : "closed";
  return p;
}

void Consent::PushPresence() {
  auto p = GetPresence();
  cfg_.link->SetPresence(p.awake, p.locked, p.active_recently, p.version, p.link);
}

// Wraps the inner hooks so that the consent handles each event first. The weak pointer keeps the
// hooks from holding the consent alive; once it is gone, the inner hooks still run.
LinkHooks Consent::Hooks(LinkHooks inner) {
  std::weak_ptr<Consent> weak = weak_from_this();
  LinkHooks out;
  out.attached = [weak, in = inner.attached](const std::shared_ptr<ConsentPhone>& ch) {
    if (auto c = weak.lock()) c->Attached(ch);
    if (in) in(ch);
  };
  out.detached = [weak, in = inner.detached](const std::shared_ptr<ConsentPhone>& ch,
                                             const std::string& why) {
    if (auto c = weak.lock()) c->Detached(ch, why);
    if (in) in(ch, why);
  };
  out.resumed = [weak, in = inner.resumed](const std::shared_ptr<ConsentPhone>& ch) {
    if (auto c = weak.lock()) c->Resumed(ch);
    if (in) in(ch);
  };
  // Unlike its neighbours, this one passes nothing on to inner: phone messages end at HandlePhone.
  out.message = [weak](const std::shared_ptr<ConsentPhone>& ch, const std::string& type,
                       const std::string& body) {
    if (auto c = weak.lock()) c->HandlePhone(ch, type, body);
  };
  out.pause = [weak, in = inner.pause](const std::string& scope) {
    if (auto c = weak.lock()) c->Pause(scope, "droplet");
    if (in) in(scope);
  };
  out.event = [weak, in = inner.event](const std::string& name, const nlohmann::json& payload) {
    if (auto c = weak.lock()) c->OnLinkEvent(name, payload);
    if (in) in(name, payload);
  };
  return out;
}

void Consent::Attached(const std::shared_ptr<ConsentPhone>& ch) {
  if (!ch) return;
  auto now = Now();
  std::string dev = ch->DeviceID();
  std::string scope = ch->Scope();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& d = devs_[dev];
    // Attaching counts as proof, typing and reading at once, so all three clocks start from now
    // and any pending nonce is void.
    d.last_proof = d.last_typed = d.last_read = now;
    d.need_fresh_proof = false;
    d.pending_nonce.clear();
    // Only "drive" phones reach the banner and the attached count. Attaching again replaces the
    // entry, so its byte count restarts at 0.
    if (scope == "drive") attached_[dev] = AttachInfo{dev, now, 0, base::Time{}};
  }
  PushPresence();
  if (cfg_.phone_fresh) cfg_.phone_fresh(ch);
}

void Consent::Detached(const std::shared_ptr<ConsentPhone>& ch, const std::string&) {
  if (!ch) return;
  std::lock_guard<std::mutex> l(mu_);
  attached_.erase(ch->DeviceID());
}

std::vector<BannerEntry> Consent::Banner() {
  std::vector<AttachInfo> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, a] : attached_) list.push_back(a);
  }
  std::vector<BannerEntry> out;
  // Label is asked on the copied list, after mu_ is released.
  for (auto& a : list) out.push_back(BannerEntry{a.device, Label(a.device), a.since, a.bytes_in, a.last_in});
  return out;
}

Summary Consent::StateSummary() {
  Summary s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s.enabled = st_.enabled;
    s.paused = paused_;
    s.pause_reason = pause_why_;
    s.drive_while_locked = st_.drive_while_locked;
    s.attached = static_cast<int>(attached_.size());
  }
  s.keep_awake = KeepAwakeHeld();
  return s;
}

// The order decides: disabled or paused is never away, even when locked; locked is away whatever
// the idle time. Unlocked and idle for 90 s is away only if no local client is on the session.
bool Consent::Away(const std::string& sid) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!st_.enabled || paused_) return false;
    if (locked_) return true;
  }
  if (!cfg_.idle || cfg_.idle() <= kIdle) return false;
  return !(cfg_.local_client && cfg_.local_client(sid));
}

// Returns (away, known): without an idle source an unlocked laptop is unknown, not present.
std::pair<bool, bool> Consent::AwayFromMac() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (locked_) return {true, true};
  }
  if (!cfg_.idle) return {false, false};
  return {cfg_.idle() > kIdle, true};
}

std::pair<bool, bool> Consent::L0Away(const std::string&) {
  if (!AwayHint()) return {false, false};
  return AwayFromMac();
}

std::pair<bool, std::string> Consent::PhoneBrowser() {
  if (cfg_.paired && cfg_.paired() == 0) return {false, "pair_workbench"};
  std::lock_guard<std::mutex> l(mu_);
  // The lock matters only when driving while locked is off; the string is the refusal reason,
  // empty when allowed.
  if (!locked_ || st_.drive_while_locked) return {true, ""};
  return {false, "locked_laptop"};
}

// Counts the "claude" sessions that are working or need the user, and passes on 0 while the laptop
// sleeps, however many there are.
void Consent::UpdateKeepAwake() {
  int n = 0;
  for (const auto& r : cfg_.sessions->List()) {
    if (r.kind == "claude" && (r.state == "working" || r.state == "needs_you")) n++;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (asleep_since_ != base::Time{}) n = 0;
  }
  if (awake_) awake_->Update(n);
}

void Consent::KeepAwakeZero() {
  if (awake_) awake_->Update(0);
}

bool Consent::KeepAwakeHeld() { return awake_ && awake_->Held(); }

}  // namespace quiv::consent
