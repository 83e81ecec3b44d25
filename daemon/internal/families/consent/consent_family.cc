/*
 * Answers the node's workbench consent calls and passes sign-in, sleep and screen-lock changes on
 * to the consent object. A call that loosens control has its witness checked by the hands family,
 * which issues a one-time token that the consent object then takes; calls that only tighten
 * control go through without one. Handlers hold the family weakly and answer "internal" once it is
 * gone. Several of them queue a publish of the node for after the call.
 */
#include "internal/families/consent/consent_family.h"

#include <algorithm>

#include "internal/base/digest.h"
#include "internal/base/timefmt.h"
#include "internal/core/node.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace {

// Mixed into the link key to make the seal key, so the link's own uses never meet the seal's.
constexpr std::string_view kSealKeyLabel = "quivlets workbench consent seal key v1\n";
// The count is 38 characters with the spaces, plus the newline. A changed label gives a different
// seal key for the same link key, and this catches an edit that alters its length.
static_assert(kSealKeyLabel.size() == 39, "the seal key's label is 39 bytes");

// Gives nothing when the consent side has no contract form for the row, when that form does not
// decode, or when the decoded row fails its check. Callers skip such a row, so one bad record
// shortens a list instead of failing the whole call.
std::optional<nodeapi::WbAuditRow> ToContract(const consent::AuditRow& r) {
  auto j = consent::ContractRow(r);
  if (!j) return std::nullopt;
  // The room's rule: a row that does not read back as the contract's record is left out.
  nodeapi::WbAuditRow row;
  if (!nodeapi::DecodeValue(*j, &row, nodeapi::DecodeMode::kLenient)) return std::nullopt;
  if (!nodeapi::Check(row)) return std::nullopt;
  return row;
}

// The one refusal for a missing hands family, a gesture that does not qualify and a token the
// consent object turns down, so the caller sees the same reason in all three cases.
base::Error Gesture() { return rpc::MakeFail("gesture_required", consent::kGestureMsg).ToBase(); }

// The verifier's check of the call's witness for method, with the subject and digest that the
// method's rule takes from the call.
base::Status CheckWitness(HandsFamily& hf, const rpc::Call& c, const std::string& method) {
  // Empty params are read as an empty object. Exceptions are off, so malformed text becomes a
  // discarded value that goes on to CheckParams instead of throwing out of the handler.
  auto params = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
  if (auto st = hf.Witnesses()->CheckParams(method, params); !st)
    return base::Fail(HandsFamily::HandsFail(st.error()));
  return {};
}

// A hold the app measured as held, or a shortcut where the call takes one.
bool Qualifies(const std::optional<nodeapi::Witness>& w, bool allow_shortcut) {
  // A hold with held false does not pass, even where shortcuts are allowed. A shortcut passes on
  // its kind alone, whatever its held flag says.
  return w && ((w->kind.str() == "hold" && w->held) || (allow_shortcut && w->kind.str() == "shortcut"));
}

// The hands engine's one-time token for subject, of the witness's gesture.
base::Result<std::string> Issue(HandsFamily& hf, const std::string& subject,
                                const std::optional<nodeapi::Witness>& w) {
  bool shortcut = w && w->kind.str() == "shortcut";
  // The held time counts only when the witness says held: a hold with held true and held_ms 900 is
  // issued as 900, the same one with held false as 0. A missing witness is issued as a hold of 0
  // ms, which leaves the decision to whoever takes the token.
  auto tok =
      hf.Engine()->IssueWitness(subject, shortcut ? "shortcut" : "hold", w && w->held ? w->held_ms : 0);
  if (!tok) return base::Fail(rpc::MakeFail("gesture_required", "hands: " + tok.error().Text()).ToBase());
  return *tok;
}

}  // namespace

// The link key is the HMAC key and the label is the message, so one link key gives the same seal
// key each time.
std::string SealKeyFrom(std::string_view link_key) { return base::HmacSha256(link_key, kSealKeyLabel); }

std::string WbTS(base::Time t) { return base::FormatRFC3339(t); }

// The node and the hands family are held weakly, so they must be locked at each use and may be
// gone by then. The manager is a bare pointer, and the caller has to keep it alive for as long as
// it is used.
ConsentFamily::ConsentFamily(std::weak_ptr<core::Node> node, std::shared_ptr<consent::Consent> consent,
                             workbench::Manager* manager, std::shared_ptr<workbench::Machine> machine,
                             std::weak_ptr<HandsFamily> hands, std::shared_ptr<clock::Clock> clk)
    : node_(std::move(node)),
      consent_(std::move(consent)),
      manager_(manager),
      machine_(std::move(machine)),
      hands_(std::move(hands)),
      clock_(std::move(clk)) {}

void ConsentFamily::SignedIn(const core::SignInChange& change) {
  // This catches a change of account that follows an expiry, since the expiry itself cleared
  // nothing. The same account signing back in finds its grants as they were.
  if (change.other_account) consent_->SignedOut();
}
// An expired session keeps the account shown until it signs in again, so what the phones were given
// for it stays; a sign-out, here or elsewhere, ends it (and another account's sign-in, above).
void ConsentFamily::SignedOut(core::SignOutKind kind) {
  if (kind != core::SignOutKind::kExpired) consent_->SignedOut();
}
// The consent object receives done; it is not called here.
void ConsentFamily::Sleep(std::function<void()> done) { consent_->Sleep(done); }
void ConsentFamily::Wake() { consent_->Wake(); }
void ConsentFamily::ScreenLocked() { consent_->SetLocked(true); }
void ConsentFamily::ScreenUnlocked() { consent_->SetLocked(false); }

void ConsentFamily::PublishAfter(rpc::Call& c) {
  // The callback captures the weak node and not the family, so it can still run after the family
  // is gone, and it does nothing once the node is gone too.
  c.After([weak = node_] {
    if (auto n = weak.lock()) n->Publish();
  });
}

// Turns the call's gesture into a one-time token. The order matters: the witness is verified
// first, then its kind is judged, and only then is a token issued, so a refused call leaves no
// token behind. The token's subject can be narrower than the method, as with the opt-out, which
// adds the grant's id.
base::Result<std::string> ConsentFamily::Token(rpc::Call& c, const std::string& method,
                                               const std::optional<nodeapi::Witness>& w,
                                               const std::string& token_subject, bool allow_shortcut) {
  auto hf = hands_.lock();
  // The hands family may be gone, or present without its engine or verifier. No gesture can be
  // proven then, so the call is refused.
  if (!hf || !hf->Engine() || !hf->Witnesses()) return base::Fail(Gesture());
  if (auto st = CheckWitness(*hf, c, method); !st) return base::Fail(st.error());
  // The opt-out's gesture is judged by the consent's take, which needs the hold.
  if (method != "wb.sandbox.optout" && !Qualifies(w, allow_shortcut)) return base::Fail(Gesture());
  return Issue(*hf, token_subject, w);
}

void ConsentFamily::BindOptOut(core::Binder& b) {
  // A strong pointer in the handlers would keep the family alive for as long as they stay bound.
  // The family must already be owned by a shared_ptr when this runs; otherwise the weak pointer is
  // empty and the handlers bound here answer "internal".
  std::weak_ptr<ConsentFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  constexpr const char* kStopping = "the node is stopping";

  b.Bind<m::WbSandboxOptout>(
      [self](rpc::Call& c, nodeapi::WbSandboxOptoutParams& p) -> core::Out<m::WbSandboxOptout> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        std::string tok;
        // Only opting out needs a gesture. Putting the sandbox back passes an empty token.
        if (p.optout) {
          // The subject carries the grant's id, so the token is issued for this repo's opt-out and
          // not for opt-outs in general.
          auto t = f->Token(c, "wb.sandbox.optout", p.witness, "wb.sandbox.optout:" + p.repo_grant_id, true);
          if (!t) return base::Fail(t.error());
          tok = *t;
        }
        auto [off, err] = f->consent_->SetSandboxOptOut(p.repo_grant_id, p.optout, tok);
        // Two reasons keep their meaning for the caller; other errors become one general message,
        // without the detail.
        if (err) {
          if (err->reason == "not_found") return rpc::Fail("not_found", "no repo was granted under that id");
          if (err->reason == "gesture_required") return base::Fail(Gesture());
          return rpc::Fail("internal", "sandbox opt-out failed");
        }
        nodeapi::WbSandboxOptoutResult out;
        out.repo_grant_id = p.repo_grant_id;
        // The reply names the sandbox and not the opt-out, so the sense flips: opted out gives
        // "off".
        out.sandbox = nodeapi::WbSandboxOptoutResultSandbox(off ? "off" : "on");
        return out;
      });
}

void ConsentFamily::BindControls(core::Binder& b) {
  std::weak_ptr<ConsentFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  constexpr const char* kStopping = "the node is stopping";

  b.Bind<m::WbEnable>([self](rpc::Call& c, nodeapi::WbEnableParams& p) -> core::Out<m::WbEnable> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    // The last argument is false, so a shortcut is not enough here and a measured hold is
    // required.
    auto tok = f->Token(c, "wb.enable", p.witness, "wb.enable", false);
    if (!tok) return base::Fail(tok.error());
    // A true value from Enable means refusal, the reverse of the Status tests elsewhere in these
    // handlers. Resume and the three setters below are tested the same way.
    if (f->consent_->Enable(*tok)) return base::Fail(Gesture());
    f->PublishAfter(c);
    return nodeapi::WbEnableResult{true};
  });

  b.Bind<m::WbResume>([self](rpc::Call& c, nodeapi::WbResumeParams& p) -> core::Out<m::WbResume> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    auto tok = f->Token(c, "wb.resume", p.witness, "wb.resume", false);
    if (!tok) return base::Fail(tok.error());
    if (f->consent_->Resume(*tok)) return base::Fail(Gesture());
    f->PublishAfter(c);
    return nodeapi::WbResumeResult{false};
  });

  b.Bind<m::WbDisable>([self](rpc::Call& c, nodeapi::WbDisableParams&) -> core::Out<m::WbDisable> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    // Switching off asks for no witness, so it works even when the hands family is unavailable.
    f->consent_->Disable("laptop");
    f->PublishAfter(c);
    return nodeapi::WbDisableResult{false};
  });

  b.Bind<m::WbReleaseCancel>(
      [self](rpc::Call& c, nodeapi::WbReleaseCancelParams& p) -> core::Out<m::WbReleaseCancel> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        int n = f->consent_->CancelQueued(p.sid, "discarded", "laptop");
        f->PublishAfter(c);
        return nodeapi::WbReleaseCancelResult{n};
      });

  b.Bind<m::WbLockpolicySet>(
      [self](rpc::Call& c, nodeapi::WbLockpolicySetParams& p) -> core::Out<m::WbLockpolicySet> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        std::string tok;
        // Only allowing driving while locked needs the hold; taking it away passes an empty token.
        // The away hint and auto mode below follow the same pattern.
        if (p.drive_while_locked) {
          auto t = f->Token(c, "wb.lockpolicy.set", p.witness, "wb.lockpolicy.set", false);
          if (!t) return base::Fail(t.error());
          tok = *t;
        }
        if (f->consent_->SetLockPolicy(p.drive_while_locked, tok)) return base::Fail(Gesture());
        f->PublishAfter(c);
        // The reply is read back from the consent object, so it shows the value now in force and
        // not an echo of the request.
        return nodeapi::WbLockpolicySetResult{f->consent_->DriveWhileLocked()};
      });

  b.Bind<m::WbAwayhintSet>(
      [self](rpc::Call& c, nodeapi::WbAwayhintSetParams& p) -> core::Out<m::WbAwayhintSet> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        std::string tok;
        if (p.away_hint) {
          auto t = f->Token(c, "wb.awayhint.set", p.witness, "wb.awayhint.set", false);
          if (!t) return base::Fail(t.error());
          tok = *t;
        }
        if (f->consent_->SetAwayHint(p.away_hint, tok)) return base::Fail(Gesture());
        return nodeapi::WbAwayhintSetResult{f->consent_->AwayHint()};
      });

  b.Bind<m::WbAutomodeSet>(
      [self](rpc::Call& c, nodeapi::WbAutomodeSetParams& p) -> core::Out<m::WbAutomodeSet> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        std::string tok;
        if (p.auto_mode) {
          auto t = f->Token(c, "wb.automode.set", p.witness, "wb.automode.set", false);
          if (!t) return base::Fail(t.error());
          tok = *t;
        }
        if (f->consent_->SetAutoMode(p.auto_mode, tok)) return base::Fail(Gesture());
        f->PublishAfter(c);
        return nodeapi::WbAutomodeSetResult{f->consent_->AutoMode()};
      });

  b.Bind<m::WbApprove>([self](rpc::Call& c, nodeapi::WbApproveParams& p) -> core::Out<m::WbApprove> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    // The steps of Token are written out in this handler because the expiry and digest checks
    // belong between judging the gesture and issuing the token. A card that is stale or has
    // changed is then refused before a token is made for it.
    auto [card, found] = f->machine_->PendingByID(p.pending_id);
    if (!found) return rpc::Fail("not_found", "that prompt is no longer waiting");
    // These kinds need an answer that a plain Allow cannot carry, so they are turned away before
    // the gesture is looked at.
    if (card.needs == "trust" || card.needs == "question" || card.needs == "alarm")
      return rpc::Fail("invalid_state", "this one is answered in the terminal, not with Allow");
    auto hf = f->hands_.lock();
    if (!hf || !hf->Engine() || !hf->Witnesses()) return base::Fail(Gesture());
    if (auto st = CheckWitness(*hf, c, "wb.approve"); !st) return base::Fail(st.error());
    if (!Qualifies(p.witness, true)) return base::Fail(Gesture());
    // A default expires_at means the card has no deadline. The deadline itself already counts as
    // late: a card expiring at 12:00:00 is refused at 12:00:00.
    if (card.expires_at != base::Time{} && !(f->clock_->Now() < card.expires_at))
      return rpc::Fail("card_expired", "that prompt has timed out");
    // The digest sent with the call stands for the prompt the user read. If the card now has
    // another one, the approval would cover text the user did not see.
    if (p.digest != card.digest) return rpc::Fail("card_changed", "the prompt changed; read it again");
    auto tok = Issue(*hf, "wb.approve:" + p.pending_id, p.witness);
    if (!tok) return base::Fail(tok.error());
    auto st = f->consent_->ApproveAtLaptop(p.pending_id, *tok);
    // The card can be answered, released or altered after the checks above, so the consent
    // object's own errors are mapped to the same reasons those checks use. Anything else counts as
    // a failed gesture.
    if (!st) {
      if (st.error().Is(workbench::kErrNoPending))
        return rpc::Fail("not_found", "that prompt is no longer waiting");
      if (st.error().Is(workbench::kErrNotHeld))
        return rpc::Fail("card_expired", "that prompt is on the terminal's own dialog now");
      if (st.error().Is(workbench::kErrWrongDigest))
        return rpc::Fail("card_changed", "the prompt changed; read it again");
      return base::Fail(Gesture());
    }
    return nodeapi::WbApproveResult{};
  });

  b.Bind<m::WbDeny>([self](rpc::Call&, nodeapi::WbDenyParams& p) -> core::Out<m::WbDeny> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    // Denying goes straight to the machine with no witness or token. A false return means the
    // prompt was no longer pending, and a missing note is passed as empty text.
    if (!f->machine_->Deny(p.pending_id, p.note.value_or(""), "laptop"))
      return rpc::Fail("not_found", "that prompt is no longer waiting");
    return nodeapi::WbDenyResult{};
  });
}

void ConsentFamily::BindAudit(core::Binder& b) {
  std::weak_ptr<ConsentFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  constexpr const char* kStopping = "the node is stopping";

  b.Bind<m::WbUnlocksheetGet>(
      [self](rpc::Call&, nodeapi::WbUnlocksheetGetParams&) -> core::Out<m::WbUnlocksheetGet> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        auto [rows, since] = f->consent_->UnlockSheet();
        nodeapi::WbUnlocksheetGetResult out;
        for (const auto& r : rows) {
          if (auto row = ToContract(r)) out.items.push_back(std::move(*row));
        }
        // With no start time recorded the field is left out, so the caller does not get a zero
        // date.
        if (since != base::Time{}) out.since = WbTS(since);
        return out;
      });

  b.Bind<m::WbUnlocksheetDismiss>(
      [self](rpc::Call&, nodeapi::WbUnlocksheetDismissParams&) -> core::Out<m::WbUnlocksheetDismiss> {
        auto f = self();
        if (!f) return rpc::Fail("internal", kStopping);
        f->consent_->DismissUnlockSheet();
        return nodeapi::WbUnlocksheetDismissResult{};
      });

  b.Bind<m::WbAuditTail>([self](rpc::Call&, nodeapi::WbAuditTailParams& p) -> core::Out<m::WbAuditTail> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    int64_t limit = p.limit.value_or(50);
    std::optional<base::Time> before;
    // A time that does not parse leaves the bound unset, and the reply is the same as for a call
    // without before.
    if (p.before) {
      if (auto t = base::ParseRFC3339(*p.before)) before = *t;
    }
    // The caller's limit is not passed down. It is applied after the filtering below, so refused
    // rows do not use up places on the page.
    auto rows = f->consent_->AuditTail(0);
    // These pointers refer into rows, which must stay unchanged until the reply is built.
    std::vector<const consent::AuditRow*> picked;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      // The bound is strict: a row stamped exactly at before is left out, so a caller can pass the
      // time of the last row it has without getting that row again.
      if (before && !(it->at < *before)) continue;
      if (it->outcome == "refused") continue;  // what the contract row leaves out
      picked.push_back(&*it);
    }
    nodeapi::WbAuditTailResult out;
    // This must be worked out before the cut. With a limit of 50 and 51 rows picked, more is true
    // and the list is cut to 50; with exactly 50, more is false.
    out.more = static_cast<int64_t>(picked.size()) > limit;
    if (out.more) picked.resize(static_cast<size_t>(limit));
    for (const auto* r : picked) {
      // A row dropped here is not replaced, so a page can hold fewer rows than the limit while
      // more is still true.
      if (auto row = ToContract(*r)) out.rows.push_back(std::move(*row));
    }
    return out;
  });
}

void ConsentFamily::BindPresence(core::Binder& b) {
  std::weak_ptr<ConsentFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  constexpr const char* kStopping = "the node is stopping";

  b.Bind<m::WbPresenceGet>([self](rpc::Call&, nodeapi::WbPresenceGetParams&) -> core::Out<m::WbPresenceGet> {
    auto f = self();
    if (!f) return rpc::Fail("internal", kStopping);
    auto pr = f->consent_->GetPresence();
    nodeapi::WbPresence out;
    out.awake = pr.awake;
    out.locked = pr.locked;
    out.active_recently = pr.active_recently;
    // An empty version is reported as "0.0.0", so the field is never blank.
    out.version = pr.version.empty() ? "0.0.0" : pr.version;
    // Link states other than these three are reported as "closed", so a state this code does not
    // know is not shown as a working link.
    bool known = pr.link == "open" || pr.link == "closed" || pr.link == "off";
    out.link = nodeapi::WbPresenceLink(known ? pr.link : "closed");
    return out;
  });
}

}  // namespace quiv::families
