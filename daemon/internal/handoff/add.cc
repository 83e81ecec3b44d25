// The add door: a laptop that is not yet signed in takes a session and then the key through one
// flow, and registers itself as one of the account's devices.
#include "internal/apivell/apivell.h"
#include "internal/base/encoding.h"
#include "internal/handoff/flow.h"
#include "internal/keys/secure.h"

namespace quiv::handoff {

using namespace std::chrono_literals;
namespace api = quiv::apivell;

// Opens a mailbox at the cloud for a fresh one-time key pair and returns the QR text for the
// phone, then hands the flow to a polling task that ends up in PollAdd. From there TakeSession
// signs the laptop in and TakeKey passes the key on, while the registration methods below run once
// a key is installed or the cloud is reachable again. Until the pair moves into the flow, each
// failing exit must wipe it.
base::Result<OpenResult> Service::OpenAddLaptop(const base::Context& ctx, const std::string& label_in) {
  if (!o_.add || !o_.add->api)
    return base::Fail(MakeFailure("not_available_yet", "Add this laptop is not built in this version"));
  const AddOptions& add = *o_.add;
  // Asked before any mailbox exists, so a laptop that could not keep the key refuses before the
  // phone is involved.
  if (auto ready = StoreReady(); !ready) return base::Fail(ready.error());
  std::string label = CleanLabel(label_in);
  if (label.empty() && add.default_label) label = CleanLabel(add.default_label());
  // The account this laptop already belongs to: the live session names it first, then a held key.
  // It stays empty when there is neither, and a held id of 0 counts as none.
  std::string atom_id;
  if (!o_.session->Token().empty()) {
    atom_id = o_.session->Atom().id;
  } else if (const std::int64_t held = o_.holder->AtomID(); held > 0) {
    atom_id = std::to_string(held);
  }
  auto kp = keys::NewHandoffKeypair();
  if (!kp) return base::Fail(MakeFailure("internal", "could not make a one-time key"));
  const std::string shown = label.empty() ? "This laptop" : label;
  auto box = add.api->OpenDeviceHandoff(ctx, base::HexEncode(kp->Public()), shown, atom_id);
  if (!box) {
    kp->Wipe();
    return base::Fail(FailureError(AddTransportFailure(box.error())));
  }
  auto qr = FormatQR(kHeadAdd, box->id, kp->Public());
  // The cloud's own expiry wins. Without one, the mailbox's ttl counts, then the configured
  // session_ttl, then 120 s: a ttl of 0 with a session_ttl of 90 s expires 90 s from now.
  base::Time expires = box->expires;
  if (expires == base::Time{}) {
    const auto life = box->ttl.count() > 0          ? std::chrono::nanoseconds(box->ttl)
                      : add.session_ttl.count() > 0 ? std::chrono::nanoseconds(add.session_ttl)
                                                    : std::chrono::nanoseconds(120s);
    expires = Now() + std::chrono::duration_cast<base::Time::duration>(life);
  }
  if (!qr || expires - Now() < 1s) {
    // Not a code the phone could read, or a mailbox already (nearly) gone: its expiry would break
    // the answer's contract.
    kp->Wipe();
    // The task may run after this call has returned, so it takes a copy of the id and a context of
    // its own, not the caller's.
    const std::string id = box->id;
    Go([this, id] {
      auto c = base::Context::WithTimeout(base::Context::Background(), 5s);
      (void)o_.add->api->CancelDeviceHandoff(c, id);
    });
    return base::Fail(MakeFailure("offline", "the server answered with something unexpected", true));
  }
  // The flow is still private to this call, so its guarded fields can be filled in without mu_.
  auto f = std::make_shared<Flow>();
  f->id = box->id;
  f->label = shown;
  f->door = std::string(nodeapi::HandoffDoor::kAddLaptop);
  f->kp = std::move(*kp);
  f->qr = std::move(*qr);
  f->expires = expires;
  f->p.flow_id = f->id;
  f->p.door = f->door;
  f->p.state = nodeapi::HandoffState::kWaiting;
  f->p.consents.sign_in = nodeapi::ConsentState::kPending;
  f->p.consents.key = nodeapi::ConsentState::kPending;
  // Derived from the background context because polling goes on after the request behind ctx has
  // been answered.
  f->ctx = base::Context::WithCancel(base::Context::Background());
  // Built before Start: from then on the polling task shares the flow, and reading it would need
  // mu_.
  OpenResult answer = Answer(*f);
  Start(f);
  return answer;
}

// Makes one poll of the mailbox. kStop means the flow is over, kGoOn that another poll should
// follow; errors not named below, such as a network failure, count as passing and keep the flow
// alive.
Service::Poll Service::PollAdd(const std::shared_ptr<Flow>& f) {
  auto taken = o_.add->api->TakeDeviceHandoff(f->ctx, f->id);
  if (taken) {
    // Clears both boxes on every way out. TakeSession and TakeKey get views into them, so neither
    // may keep the view after returning.
    struct Wiper {
      DeviceTaken& t;
      ~Wiper() {
        keys::Wipe(t.session);
        keys::Wipe(t.key);
      }
    } wiper{*taken};
    if (taken->waiting) {
      NoteWaiting(f, *taken);
      return Poll::kGoOn;
    }
    // One answer can carry both boxes. The session goes first because TakeKey refuses a key
    // without a sign-in; when TakeSession returns false, the key is taken in this same poll.
    if (!taken->session.empty() && TakeSession(f, taken->session)) return Poll::kStop;
    if (!taken->key.empty()) return TakeKey(f, taken->key);
    bool skipped = false;
    {
      std::lock_guard lk(mu_);
      // A finished mailbox with no key counts as skipped only after a sign-in; otherwise polling
      // goes on.
      if (taken->done && f->signed_in && !Ended(f->p.state)) {
        f->p.consents.key = nodeapi::ConsentState::kSkipped;
        skipped = true;
      }
    }
    if (skipped) {
      // Signed in without the key: nothing is installed and no device is registered here.
      Finish(f, nodeapi::HandoffState::kDone, std::nullopt, false);
      return Poll::kStop;
    }
    return Poll::kGoOn;
  }
  const base::Error& e = taken.error();
  // Checked before the error is read, so that a call cut short by cancelling the flow is not
  // reported as a failure of the mailbox.
  if (f->ctx.Done()) return Poll::kStop;
  if (e.Is(api::kErrNotFound) || e.Is(api::kErrHandoffExpired)) {
    Finish(f, nodeapi::HandoffState::kExpired, Failure{"handoff_expired", "that code has expired"}, false);
    return Poll::kStop;
  }
  if (e.Is(api::kErrHandoffTaken)) {
    Finish(f, nodeapi::HandoffState::kFailed, Failure{"handoff_used", "that code was already used"}, false);
    return Poll::kStop;
  }
  if (e.Is(api::kErrAnotherSanctuary)) {
    Finish(f, nodeapi::HandoffState::kFailed,
           Failure{"other_sanctuary", "this laptop is signed in to another sanctuary"}, true);
    return Poll::kStop;
  }
  if (e.Is(api::kErrHandoffNotServed)) {
    Finish(f, nodeapi::HandoffState::kFailed, AddTransportFailure(e), true);
    return Poll::kStop;
  }
  return Poll::kGoOn;
}

// Moves the flow on once the phone's session has been collected. Only kWaiting may change here, so
// repeated polls publish the step once and an ended flow is not revived.
void Service::NoteWaiting(const std::shared_ptr<Flow>& f, const DeviceTaken& t) {
  {
    std::lock_guard lk(mu_);
    if (!t.session_taken || f->p.state != nodeapi::HandoffState::kWaiting) return;
    f->p.state = nodeapi::HandoffState::kAwaitingKey;
  }
  Publish(f);
}

// Opens the sealed session, checks it against the account this laptop already has, stores it and
// marks the flow signed in. Returns true when the flow is over, false when the key may follow.
bool Service::TakeSession(const std::shared_ptr<Flow>& f, std::string_view sealed) {
  const AddOptions& add = *o_.add;
  base::Result<keys::SecureBytes> opened = base::Fail(keys::kErrDoesNotOpen);
  {
    std::lock_guard lk(mu_);
    opened = f->kp.Open(sealed);  // the secret key stays: the key box comes later
  }
  if (!opened) {
    Finish(f, nodeapi::HandoffState::kFailed, Failure{"proof_failed", "the sign-in did not open"}, true);
    return true;
  }
  std::optional<SessionBox> box = ReadSessionBox(opened->view());
  // The box holds its own copy of the token, so the plaintext can be wiped before the result is
  // even checked.
  opened->Wipe();
  if (!box) {
    Finish(f, nodeapi::HandoffState::kFailed,
           Failure{"proof_failed", "the sign-in is not one this version reads"}, true);
    return true;
  }
  struct TokenWiper {
    std::string& t;
    ~TokenWiper() { keys::Wipe(t); }
  } token_wiper{box->token};
  // Comes before the token's first use in a request, so that no later log line can show it.
  if (add.secret) add.secret(box->token);
  const std::string uid = std::to_string(box->user_id);
  const std::string signed_token = o_.session->Token();
  const nodeapi::Atom current = o_.session->Atom();
  // Signing in again as the same account passes. Ids are compared as decimal text, and a session
  // whose atom id is still empty is not compared.
  if (!signed_token.empty() && !current.id.empty() && current.id != uid) {
    Finish(f, nodeapi::HandoffState::kFailed,
           Failure{"other_sanctuary", "this laptop is signed in to another sanctuary"}, true);
    return true;
  }
  // Needed besides the session check: a signed-out laptop can still hold another account's key.
  if (const std::int64_t held = o_.holder->AtomID(); held > 0 && std::to_string(held) != uid) {
    Finish(f, nodeapi::HandoffState::kFailed,
           Failure{"other_sanctuary", "this laptop holds the key of another sanctuary"}, true);
    return true;
  }
  nodeapi::Atom atom;
  atom.id = uid;
  atom.name = "Atom";
  {
    // The profile is only decoration: on failure or after 8 s the name stays "Atom" and the
    // sign-in goes on. The token is passed directly because the session is not stored yet.
    auto c = base::Context::WithTimeout(f->ctx, 8s);
    if (auto prof = add.api->UserProfile(c, box->token, uid); prof) {
      if (!prof->name.empty()) atom.name = prof->name;
      if (!prof->avatar_url.empty()) atom.avatar_url = prof->avatar_url;
    }
  }
  // A flow that ended meanwhile (cancelled, overtaken by another flow or a sign-out) stores nothing
  // and reports nothing.
  {
    std::lock_guard lk(mu_);
    if (Ended(f->p.state)) return true;
  }
  if (add.open) {
    if (auto stored = add.open(box->token, uid, atom); !stored) {
      // Depends on the exact wording of the store's error. If that text changes, the reason stays
      // keychain_unavailable but the user sees the other message.
      const bool unavailable =
          stored.error().Text().find("secrets: the secret store is unavailable") != std::string::npos;
      Finish(f, nodeapi::HandoffState::kFailed,
             Failure{"keychain_unavailable",
                     unavailable
                         ? "this machine's secret store is unavailable, so the session can't be kept safely"
                         : "the secret store refused the session",
                     true},
             true);
      return true;
    }
  }
  // The generation of the session just opened: Open starts a new one, so one read before it would
  // name the session this flow replaced and the Node would drop the sign-in as stale. A sign-out
  // after Open closes the flow first, which the check below sees.
  const std::uint64_t generation = add.generation ? add.generation() : 0;
  {
    // The store and the generation callback ran without mu_, so the state is read again; an ended
    // flow must not return to kAwaitingKey.
    std::lock_guard lk(mu_);
    if (Ended(f->p.state)) return true;
    f->signed_in = true;
    f->generation = generation;
    f->p.consents.sign_in = nodeapi::ConsentState::kGiven;
    f->p.state = nodeapi::HandoffState::kAwaitingKey;
    f->p.atom = atom;
  }
  if (add.signed_in) add.signed_in(atom, f->id, generation);
  Publish(f);
  return false;
}

// Lets a key through to Settle only after TakeSession has succeeded in this flow; a key that
// arrives alone fails it.
Service::Poll Service::TakeKey(const std::shared_ptr<Flow>& f, std::string_view sealed) {
  bool signed_in = false;
  {
    std::lock_guard lk(mu_);
    signed_in = f->signed_in;
  }
  if (signed_in) return Settle(f, sealed);
  Finish(f, nodeapi::HandoffState::kFailed, Failure{"proof_failed", "the key came before the sign-in"}, true);
  return Poll::kStop;
}

// ---- Device registration -------------------------------------------------------------------------

Service::Registered Service::TryRegisterOutcome(const base::Context& ctx, std::string label) {
  const AddOptions& add = *o_.add;
#ifdef __APPLE__
  const std::string platform = "macos";
#else
  const std::string platform = "linux";
#endif
  bool rotated = false;
  // Only a failed attempt raises the count, and the id rotates at most once, so there are at most
  // four rounds.
  for (int attempt = 0; attempt < 3;) {
    if (attempt > 0) {
      auto alarm = o_.clock->After(1s);
      // Cancelling ctx stops the alarm, which ends the pause early and leaves the registration
      // unsettled.
      auto reg = ctx.OnCancel([alarm] { alarm->Stop(); });
      if (!alarm->Wait() || ctx.Done()) return {};
    }
    const std::string device = add.device_id ? add.device_id() : "";
    // The 8 s cover the whole round, including a session refresh and the repeated call.
    auto c = base::Context::WithTimeout(ctx, 8s);
    auto r = WithTokenStatus(c, [&](const std::string& token) {
      return add.api->RegisterDevice(c, token, device, label, platform);
    });
    // A cloud without this route counts as settled, since asking again would not help.
    if (r || r.error().Is(api::kErrHandoffNotServed)) return {true, false};
    // Settled but refused: the label is not queued, yet HealDevice leaves the id unrecorded and so
    // tries again later.
    if (r.error().Is(api::kErrSessionExpired) || r.error().Is(api::kErrUnauthorized)) return {true, true};
    if (r.error().Is(api::kErrDeviceRemoved)) {
      if (rotated || !add.rotate || !add.rotate()) return {true, false};
      rotated = true;
      if (label.empty()) label = "This laptop";
      continue;  // the new id's attempt does not count against the three
    }
    ++attempt;
  }
  return {};
}

// Registers under the flow's label and, if that stays unsettled, leaves the label in pending_ for
// RetryRegister.
void Service::RegisterDeviceAfterInstall(const std::shared_ptr<Flow>& f) {
  if (!o_.add || !o_.add->api || !o_.add->device_id || o_.add->device_id().empty()) return;
  std::string label = f->label;
  if (label.empty() && o_.add->default_label) label = CleanLabel(o_.add->default_label());
  const Registered r = TryRegisterOutcome(base::Context::Background(), label);
  if (!r.settled) {
    std::lock_guard lk(mu_);
    pending_ = label;
  }
}

// Registers the current device id when no registration is pending, once per id: healed_id_
// remembers the last one that went through, and healing_ keeps two calls from running together.
void Service::HealDevice(const base::Context& ctx) {
  if (!o_.add || !o_.add->api || !o_.add->device_id) return;
  const std::string device = o_.add->device_id();
  if (device.empty() || o_.session->Token().empty()) return;
  if (o_.add->landing && o_.add->landing()) return;
  {
    std::lock_guard lk(mu_);
    if (device == healed_id_ || healing_) return;
    healing_ = true;
  }
  const std::string label = o_.add->default_label ? CleanLabel(o_.add->default_label()) : "";
  const Registered r = TryRegisterOutcome(ctx, label);
  // Read again because the registration may have rotated the id; recording the old one would make
  // the next call register once more.
  const std::string now_id = o_.add->device_id();
  std::lock_guard lk(mu_);
  healing_ = false;
  if (!r.settled)
    pending_ = label;
  else if (!r.refused)
    healed_id_ = now_id;
}

void Service::RetryRegister(const base::Context& ctx) {
  if (!o_.add || !o_.add->api) return;
  std::optional<std::string> pending;
  {
    std::lock_guard lk(mu_);
    pending = pending_;
  }
  if (!pending) {
    HealDevice(ctx);
    return;
  }
  const Registered r = TryRegisterOutcome(ctx, *pending);
  if (!r.settled) return;
  std::lock_guard lk(mu_);
  // Another registration may have queued a different label during the call; that one stays for the
  // next reconnect.
  if (pending_ == pending) pending_.reset();
}

}  // namespace quiv::handoff
