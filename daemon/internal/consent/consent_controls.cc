// The laptop's switches and the stops: phone use, the kill switch and its lifting, the three policy
// switches, the sandbox opt-outs, approving at the laptop and the sign-out clean-up. Every switch
// that widens what a remote party may do takes a gesture token; those that narrow it take none.
#include <algorithm>

#include "internal/consent/consent.h"
#include "internal/consent/consent_queue.h"

namespace quiv::consent {

bool Consent::Enabled() {
  std::lock_guard<std::mutex> l(mu_);
  return st_.enabled;
}
bool Consent::Paused() {
  std::lock_guard<std::mutex> l(mu_);
  return paused_;
}
bool Consent::DriveWhileLocked() {
  std::lock_guard<std::mutex> l(mu_);
  return st_.drive_while_locked;
}
bool Consent::AwayHint() {
  std::lock_guard<std::mutex> l(mu_);
  return st_.away_hint;
}
bool Consent::AutoMode() {
  std::lock_guard<std::mutex> l(mu_);
  return st_.auto_mode;
}

std::string Consent::ScopeFor(const std::string&) { return Enabled() ? "drive" : "watch"; }

Refusal Consent::Enable(const std::string& token) {
  if (auto r = Redeem(token, "wb.enable", true)) {
    Rec("enable", "laptop", "", "", 0, "refused", "gesture_required");
    return r;
  }
  bool was_paused;
  {
    std::lock_guard<std::mutex> l(mu_);
    st_.enabled = true;
    was_paused = paused_;
    paused_ = false;
    pause_why_.clear();
    st_.paused = false;
    st_.pause_why.clear();
    SaveLocked();
  }
  Rec("enable", "laptop", "", "", 0, "ok", "");
  if (was_paused) {
    Rec("resume", "laptop", "", "", 0, "ok", "");
    Emit("wb.paused", {{"paused", false}, {"reason", "other"}, {"scope", "workbench"}});
  }
  PushPresence();
  UpdateKeepAwake();
  // The Companion's reads are possible again: the line is asked again and the status rows restated.
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  return std::nullopt;
}

Refusal Consent::EnablePaired(const std::string& token) {
  if (auto r = Redeem(token, "wb.enable", true)) {
    Rec("enable", "laptop", "", "", 0, "refused", "gesture_required");
    return r;
  }
  bool was_on;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_on = st_.enabled;
    st_.enabled = true;
    SaveLocked();
  }
  if (!was_on) Rec("enable", "laptop", "", "", 0, "ok", "paired");
  PushPresence();
  UpdateKeepAwake();
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  return std::nullopt;
}

void Consent::Disable(const std::string& by) {
  std::string actor = by == "phone" || by == "system" ? by : "laptop";
  {
    std::lock_guard<std::mutex> l(mu_);
    st_.enabled = false;
    SaveLocked();
  }
  EndSeats("disabled");
  EndAllWatches("disabled");
  DropReleases("paused");
  cfg_.link->CloseAll("disabled");
  Rec("enable", actor, "", "", 0, "ok", "disabled");
  UpdateKeepAwake();
  if (cfg_.on_stop) cfg_.on_stop("disabled");
}

void Consent::Pause(const std::string& scope, const std::string& why) {
  if (scope == "hands") {
    if (cfg_.pause_hands) cfg_.pause_hands(why, "pause");
    return;
  }
  bool was_paused;
  std::string norm;
  std::vector<std::string> watched;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_paused = paused_;
    if (!paused_) pause_why_ = NormalizePause(why);
    paused_ = true;
    norm = pause_why_;
    if (!st_.paused || st_.pause_why != pause_why_) {
      st_.paused = true;
      st_.pause_why = pause_why_;
      SaveLocked();
    }
    for (auto& [sid, _] : watches_) watched.push_back(sid);
  }
  auto phones = cfg_.link->Phones();
  if (scope == "all" && cfg_.pause_hands) cfg_.pause_hands(why, "pause");
  int ready =
      static_cast<int>(std::count_if(phones.begin(), phones.end(), [](auto& p) { return p && p->Ready(); }));
  cfg_.link->CloseAll("paused");
  DropReleases("paused");
  EndSeats("paused");
  for (const auto& sid : watched) EndWatch(sid, "paused");
  cfg_.prompts->ReleaseHolds("killed");
  for (const auto& rec : cfg_.sessions->List()) {
    if (rec.kind == "claude" && rec.state == "working") (void)cfg_.sessions->SendBytes(rec.sid, "\x1b");
  }
  if (!was_paused) {
    Rec("pause", PauseActor(why), "", "", ready, "ok", why);
    Emit("wb.paused", {{"paused", true}, {"reason", norm}, {"scope", scope == "all" ? "all" : "workbench"}});
  }
  KeepAwakeZero();
  PushPresence();
  if (cfg_.on_stop) cfg_.on_stop("paused");
}

Refusal Consent::Resume(const std::string& token) {
  if (auto r = Redeem(token, "wb.resume", false)) return r;
  bool was_paused;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_paused = paused_;
    paused_ = false;
    pause_why_.clear();
    st_.paused = false;
    st_.pause_why.clear();
    SaveLocked();
  }
  if (was_paused) {
    Rec("resume", "laptop", "", "", 0, "ok", "");
    Emit("wb.paused", {{"paused", false}, {"reason", "other"}, {"scope", "workbench"}});
  }
  PushPresence();
  UpdateKeepAwake();
  // The Companion's reads are possible again: the line is asked again and the status rows restated.
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  return std::nullopt;
}

Refusal Consent::Switch(bool State::*flag, bool on, const std::string& token, const char* subject,
                        const char* event, const char* on_reason, const char* off_reason) {
  if (on) {
    if (auto r = Redeem(token, subject, true)) {
      Rec(event, "laptop", "", "", 0, "refused", "gesture_required");
      return r;
    }
  }
  // The row is appended on the executor while the file is written and synced, so that its own sync
  // overlaps the save's instead of following it; the call returns once both are done.
  AuditRow row = RowOf(event, "laptop", "", "", 0, "ok", on ? on_reason : off_reason);
  std::shared_ptr<GenWrite> append;
  {
    std::lock_guard<std::mutex> l(mu_);
    st_.*flag = on;
    SaveLocked([&] { append = BeginRecordLocked(std::move(row)); });
  }
  WaitRecord(append);
  return std::nullopt;
}

Refusal Consent::SetLockPolicy(bool on, const std::string& token) {
  return Switch(&State::drive_while_locked, on, token, "wb.lockpolicy.set", "lock_policy", "", "off");
}
Refusal Consent::SetAwayHint(bool on, const std::string& token) {
  return Switch(&State::away_hint, on, token, "wb.awayhint.set", "away_hint", "away_hint_on",
                "away_hint_off");
}
Refusal Consent::SetAutoMode(bool on, const std::string& token) {
  return Switch(&State::auto_mode, on, token, "wb.automode.set", "auto_mode", "auto_mode_on",
                "auto_mode_off");
}

bool Consent::SandboxOff(const std::string& grant) {
  std::lock_guard<std::mutex> l(mu_);
  return std::find(st_.sandbox_off.begin(), st_.sandbox_off.end(), grant) != st_.sandbox_off.end();
}

std::pair<bool, Refusal> Consent::SetSandboxOptOut(const std::string& grant, bool off,
                                                   const std::string& token) {
  if (cfg_.grants && !cfg_.grants->Lookup(grant))
    return {SandboxOff(grant), ConsentError{"not_found", "no repo was granted under that id"}};
  if (off) {
    if (auto r = Redeem(token, "wb.sandbox.optout:" + grant, true)) {
      AuditRow row;
      row.event = "sandbox";
      row.actor = "laptop";
      row.outcome = "refused";
      row.reason = "gesture_required";
      row.grant_hash = SIDHash(grant);
      Record(std::move(row));
      return {SandboxOff(grant), r};
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    std::erase(st_.sandbox_off, grant);
    if (off) st_.sandbox_off.push_back(grant);
    std::sort(st_.sandbox_off.begin(), st_.sandbox_off.end());
    SaveLocked();
  }
  AuditRow row;
  row.event = "sandbox";
  row.actor = "laptop";
  row.outcome = "ok";
  row.reason = off ? "off" : "on";
  row.grant_hash = SIDHash(grant);
  Record(std::move(row));
  return {off, std::nullopt};
}

std::optional<workbench::Grant> SandboxGrants::Lookup(const std::string& id) const {
  if (!inner_) return std::nullopt;
  auto g = inner_->Lookup(id);
  if (g) {
    if (auto c = consent_.lock(); c && c->SandboxOff(id)) g->sandbox_opt_out = true;
  }
  return g;
}

base::Status Consent::ApproveAtLaptop(const std::string& pending_id, const std::string& token) {
  auto [appr, ok] = cfg_.prompts->PendingByID(pending_id);
  if (!ok) return base::Fail(workbench::kErrNoPending);
  if (auto r = Redeem(token, "wb.approve:" + pending_id, false)) {
    Rec("answered", "laptop", appr.sid, "", 0, "refused", "gesture_required");
    return base::Fail(base::Error::WithPayload(r->Text(), *r));
  }
  return cfg_.prompts->Approve(pending_id, appr.digest, "laptop");
}

void Consent::SignedOut() {
  // The phones' reads first: they were granted in the name of a pairing of the account that left.
  EndPhoneReads("signed_out");
  EndSeats("signed_out");
  EndAllWatches("signed_out");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!st_.seat_sids.empty() || !st_.auto_sids.empty() || st_.auto_mode || st_.away_hint) {
      st_.seat_sids.clear();
      st_.auto_sids.clear();
      st_.auto_mode = st_.away_hint = false;
      SaveLocked();
    }
  }
  if (cfg_.keep_seats) {
    auto lost = cfg_.keep_seats([](const std::string&) { return false; });
    if (!lost.empty())
      Rec("seat", "system", "", "", static_cast<int64_t>(lost.size()), "ok", "seat_sessions_signed_out");
  }
  DropReleases("paused");
  if (cfg_.on_stop) cfg_.on_stop("signed_out");
}

void Consent::SetQueue(std::shared_ptr<ReleaseQueue> q) {
  std::lock_guard<std::mutex> l(mu_);
  queue_ = std::move(q);
}

std::shared_ptr<ReleaseQueue> Consent::Releases() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_;
}

void Consent::SetReadAsks(std::shared_ptr<ReadAsks> asks) {
  std::lock_guard<std::mutex> l(mu_);
  asks_ = std::move(asks);
}

std::shared_ptr<ReadAsks> Consent::Asks() {
  std::lock_guard<std::mutex> l(mu_);
  return asks_;
}

int Consent::CancelQueued(const std::string& sid, const std::string& reason, const std::string& actor) {
  // The laptop's cancel is the only caller; its reason and actor are fixed.
  (void)reason;
  (void)actor;
  auto q = Releases();
  return q ? q->CancelQueued(sid) : 0;
}

int Consent::QueuedFor(const std::string& sid) {
  auto q = Releases();
  return q ? q->QueuedFor(sid) : 0;
}

std::chrono::nanoseconds Consent::LineQuietFor(const std::string& sid) {
  bool locked;
  {
    std::lock_guard<std::mutex> l(mu_);
    locked = locked_;
  }
  if (!locked && cfg_.idle && cfg_.idle() <= std::chrono::seconds(60) && cfg_.local_client &&
      cfg_.local_client(sid))
    return kQuietWindowAtLaptop;
  return kQuietWindow;
}

bool Consent::LockedOut() {
  std::lock_guard<std::mutex> l(mu_);
  return locked_ && !st_.drive_while_locked;
}

void Consent::DropReleases(const std::string& reason) {
  if (auto q = Releases()) q->DropQueuedAll(reason);
}

}  // namespace quiv::consent
