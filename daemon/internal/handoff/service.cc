// Flows of both doors: start, the polling task, proofs, install and the end of a flow.
#include <charconv>

#include "internal/apivell/apivell.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/handoff/flow.h"
#include "internal/keys/keyring.h"

namespace quiv::handoff {

using namespace std::chrono_literals;
namespace api = quiv::apivell;

namespace {

// Zero and negative durations count as unset and give the default.
template <class D>
D OrDefault(D d, D def) {
  return d.count() > 0 ? d : def;
}

}  // namespace

// Fills what the caller left unset, so the rest of the class can use the clock, the executor and
// the intervals without checks. A poll_every of 0 becomes 2 seconds, for example.
Service::Service(Options options) : o_(std::move(options)) {
  o_.poll_every = OrDefault<std::chrono::nanoseconds>(o_.poll_every, 2s);
  if (o_.proof_tries <= 0) o_.proof_tries = 3;
  o_.proof_retry = OrDefault<std::chrono::nanoseconds>(o_.proof_retry, 1s);
  o_.mailbox_ttl = OrDefault<std::chrono::nanoseconds>(o_.mailbox_ttl, 600s);
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.executor) o_.executor = clock::DefaultExecutor();
}

// Close comes first: a live flow's task would otherwise keep WaitIdle waiting until its code
// expires. WaitIdle then covers the remaining tasks, such as a mailbox deletion, which still use
// this object.
Service::~Service() {
  Close();
  WaitIdle();
}

void Service::Bind(std::function<void(const nodeapi::HandoffProgress&)> emit, std::function<void()> changed) {
  std::lock_guard lk(mu_);
  o_.emit = std::move(emit);
  o_.changed = std::move(changed);
}

void Service::Emit(const nodeapi::HandoffProgress& p) {
  // The callback is copied under the lock and called outside it, so it may call back into methods
  // that take mu_, such as Status.
  std::function<void(const nodeapi::HandoffProgress&)> emit;
  {
    std::lock_guard lk(mu_);
    emit = o_.emit;
  }
  if (emit) emit(p);
}

void Service::Changed() {
  std::function<void()> changed;
  {
    std::lock_guard lk(mu_);
    changed = o_.changed;
  }
  if (changed) changed();
}

bool Service::Mismatch() {
  std::lock_guard lk(mu_);
  return mismatch_;
}

// Posts a task and counts it until it has run or been dropped. Tasks capture this, so the
// destructor relies on the count.
void Service::Go(std::function<void()> task, std::function<void()> dropped) {
  {
    // Counted before posting, or WaitIdle could see zero while a task is on its way.
    std::lock_guard lk(mu_);
    ++tasks_;
  }
  auto end = [this] {
    // The notify happens under the lock, so a destructor woken by it can't destroy the condition
    // variable while it is still being notified.
    std::lock_guard lk(mu_);
    --tasks_;
    idle_cv_.notify_all();
  };
  // Whichever of the two closures runs calls end, which keeps the count balanced when the executor
  // refuses the task.
  clock::PostOrElse(
      *o_.executor,
      [task = std::move(task), end] {
        task();
        end();
      },
      [dropped = std::move(dropped), end] {
        if (dropped) dropped();
        end();
      });
}

void Service::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return tasks_ == 0; });
}

std::uint64_t Service::Polls() {
  std::lock_guard lk(mu_);
  return polls_;
}

// Waits until the running total over all flows reaches n, and answers false after 10 seconds.
// Finished tasks signal the same condition variable, hence the predicate.
bool Service::WaitPolls(std::uint64_t n) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, 10s, [&] { return polls_ >= n; });
}

// ---- Session and errors --------------------------------------------------------------------------

base::Result<std::pair<std::string, nodeapi::Atom>> Service::Creds() {
  // Both a token and an atom id are needed. The error carries a Failure, which Settle relies on
  // when it dereferences AsFailure's result.
  std::string token = o_.session->Token();
  nodeapi::Atom atom = o_.session->Atom();
  if (token.empty() || atom.id.empty()) return base::Fail(MakeFailure("not_signed_in", "not signed in"));
  return std::make_pair(std::move(token), std::move(atom));
}

base::Status Service::RefreshOrExpired(const base::Context& ctx) {
  auto r = o_.session->Refresh(ctx);
  // Marks the refresh error as kErrSessionExpired, the mark that PollOnce ends a flow on, and
  // keeps the original as its cause.
  if (!r) return base::Fail(api::WrapCause(api::kErrSessionExpired, r.error()));
  return {};
}

// Whatever matches no test below is reported as offline and retryable.
Failure TransportFailure(const base::Error& e) {
  if (e.Is(api::kErrRateLimited)) return {"rate_limited", "too many hand-offs, wait a little", true};
  if (e.Is(api::kErrSessionExpired) || e.Is(api::kErrUnauthorized))
    return {"session_expired", "the session ended"};
  if (e.Is(api::kErrHandoffNotServed))
    return {"invalid_state", "this server does not offer the key hand-off"};
  return {"offline", "can't reach Quivlets", true};
}

// The other door's wording for the same kind of errors; it also covers codes that expired or were
// used, which PollOnce handles itself for the key-only door.
Failure AddTransportFailure(const base::Error& e) {
  if (e.Is(api::kErrRateLimited)) return {"rate_limited", "too many codes are open, wait a little", true};
  if (e.Is(api::kErrHandoffNotServed))
    return {"sign_in_unavailable", "this server does not offer Add this laptop yet"};
  if (e.Is(api::kErrAnotherSanctuary))
    return {"other_sanctuary", "this laptop is signed in to another sanctuary"};
  if (e.Is(api::kErrHandoffExpired)) return {"handoff_expired", "that code has expired"};
  if (e.Is(api::kErrHandoffTaken)) return {"handoff_used", "that code was already used"};
  return {"offline", "can't reach Quivlets", true};
}

base::Error FailureError(const Failure& f) { return MakeFailure(f.reason, f.message, f.retryable); }

// ---- Opening a flow ------------------------------------------------------------------------------

OpenResult Service::Answer(const Flow& f) {
  OpenResult r;
  r.flow_id = f.id;
  r.label = f.label;
  r.qr = f.qr;
  r.emoji = MatchEmoji(f.kp.Public());
  r.expires_at = f.expires;
  r.expires_in = SecondsLeft(f.expires);
  return r;
}

std::int64_t Service::SecondsLeft(base::Time expires) {
  // The cast drops fractions, so 1.9 seconds left shows as 1, and a time already past shows as 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - Now()).count();
  return left > 0 ? left : 0;
}

// Checks everything local first, then asks the server for a mailbox, and only then builds and
// starts the flow. Until the pair is moved into the flow, each failing path has to wipe it itself.
base::Result<OpenResult> Service::OpenKeyOnly(const base::Context& ctx, const std::string& label) {
  if (auto ready = StoreReady(); !ready) return base::Fail(ready.error());
  auto creds = Creds();
  if (!creds) return base::Fail(creds.error());
  {
    // A held key blocks this door unless a mismatch was recorded; in that case the new key may
    // replace it.
    const bool mismatch = Mismatch();
    if (!mismatch && o_.holder->State() != keys::State::kEmpty)
      return base::Fail(MakeFailure("invalid_state", "this laptop already holds a key; forget it first"));
  }
  // ParseUserID alone would accept an id wrapped in quotes. The second test refuses it, because
  // Settle passes the raw text on to EncryptionKey.
  if (!ParseUserID(creds->second.id) || creds->second.id.find('"') != std::string::npos)
    return base::Fail(MakeFailure("invalid_state", "the sanctuary id is not usable"));
  auto kp = keys::NewHandoffKeypair();
  if (!kp) return base::Fail(MakeFailure("internal", "could not make a one-time key"));
  auto box =
      WithToken<Mailbox>(ctx, [&](const std::string& token) { return o_.api->OpenHandoff(ctx, token); });
  if (!box) {
    kp->Wipe();
    return base::Fail(FailureError(TransportFailure(box.error())));
  }
  // FormatQR also checks the mailbox id, so a server id that is not a UUID ends here and not in an
  // unreadable code.
  auto qr = FormatQR(kHeadKeyOnly, box->id, kp->Public());
  if (!qr) {
    kp->Wipe();
    return base::Fail(MakeFailure("offline", "the server answered with something unexpected", true));
  }
  auto f = std::make_shared<Flow>();
  f->id = box->id;
  f->label = label.empty() ? "This laptop" : label;
  f->door = std::string(nodeapi::HandoffDoor::kKeyHandoff);
  f->kp = std::move(*kp);
  f->qr = std::move(*qr);
  // A default time means the server named no expiry; the code then lives for mailbox_ttl, 600
  // seconds unless set otherwise.
  f->expires = box->expires == base::Time{}
                   ? Now() + std::chrono::duration_cast<base::Time::duration>(o_.mailbox_ttl)
                   : box->expires;
  if (f->expires - Now() < 1s) {
    // A mailbox that is already (nearly) gone would be answered with an expiry the contract refuses.
    f->kp.Wipe();
    const std::string id = f->id;
    // The deletion runs as its own task with a 5 second limit, so the caller gets its answer
    // without waiting for it.
    Go([this, id] {
      auto c = base::Context::WithTimeout(base::Context::Background(), 5s);
      (void)WithTokenStatus(c, [&](const std::string& token) { return o_.api->CancelHandoff(c, token, id); });
    });
    return base::Fail(MakeFailure("offline", "the server answered with something unexpected", true));
  }
  f->p.flow_id = f->id;
  f->p.door = f->door;
  f->p.state = nodeapi::HandoffState::kWaiting;
  f->p.consents.sign_in = nodeapi::ConsentState::kSkipped;
  f->p.consents.key = nodeapi::ConsentState::kPending;
  f->ctx = base::Context::WithCancel(base::Context::Background());
  // The answer is made before Start, because it reads the key pair without a lock; once started,
  // the flow can be finished by another call, which wipes the pair.
  OpenResult answer = Answer(*f);
  Start(f);
  return answer;
}

// Makes f the current flow and cancels the one before it. cur_ is set only while a flow is live,
// so with A live, starting B keeps both ids readable by Status; if A had already ended, its id is
// forgotten.
void Service::Start(const std::shared_ptr<Flow>& f) {
  std::shared_ptr<Flow> prev;
  {
    std::lock_guard lk(mu_);
    prev = cur_;
    cur_ = f;
    flows_.clear();
    flows_[f->id] = f;
    if (prev) flows_[prev->id] = prev;
  }
  // Runs outside mu_, which Finish takes itself. cur_ already points to the new flow, so finishing
  // the old one does not clear it.
  if (prev) Finish(prev, nodeapi::HandoffState::kCancelled, std::nullopt, true);
  Publish(f);
  // The flow owns this registration, so a strong pointer here would make the flow keep itself
  // alive.
  f->wake_reg = f->ctx.OnCancel([w = std::weak_ptr<Flow>(f)] {
    if (auto flow = w.lock()) flow->Wake(false);
  });
  // If the executor drops the task, Run never marks the flow done; the second closure does, or
  // WaitDone would wait forever.
  Go([this, f] { Run(f); }, [f] { f->MarkDone(); });
}

// ---- The flow's task -----------------------------------------------------------------------------

void Flow::Wake(bool kick_it) {
  std::lock_guard lk(wmu);
  if (kick_it) kick = true;
  wcv.notify_all();
}

void Flow::MarkDone() {
  std::lock_guard lk(wmu);
  done = true;
  wcv.notify_all();
}

// Sleeps until a tick, a kick from TakeNow or a cancel, polls once and repeats. The first poll
// comes one poll_every after the start unless a kick brings it forward. MarkDone at the end
// releases WaitDone on every way out.
void Service::Run(const std::shared_ptr<Flow>& f) {
  std::shared_ptr<clock::Timer> timer;
  for (;;) {
    if (Now() > f->expires) {
      Finish(f, nodeapi::HandoffState::kExpired, Failure{"handoff_expired", "that code has expired"}, true);
      break;
    }
    if (!timer) {
      // With a 2 second interval and a poll that takes 5, the tick at 2 starts a poll that ends at
      // 7, and the next tick falls at 9.
      timer = o_.clock->AfterFunc(o_.poll_every, [f] {
        std::lock_guard lk(f->wmu);
        f->tick = true;
        f->wcv.notify_all();
      });
    }
    {
      std::unique_lock lk(f->wmu);
      f->wcv.wait(lk, [&] { return f->kick || f->tick || f->ctx.Done(); });
      // Finish is what cancels this context, so the end state is already set and the loop just
      // leaves.
      if (f->ctx.Done()) break;
      f->kick = false;
      if (f->tick) {
        f->tick = false;
        timer.reset();
      }
    }
    // A kick leaves the tick that is due running; a tick is re-armed only once the poll is over, so
    // ticks that fall due during a poll never pile up.
    const Poll r = f->door == nodeapi::HandoffDoor::kAddLaptop ? PollAdd(f) : PollOnce(f);
    {
      // Counted after the poll, so a caller woken in WaitPolls sees its effects.
      std::lock_guard lk(mu_);
      ++polls_;
      idle_cv_.notify_all();
    }
    if (r == Poll::kStop) break;
  }
  if (timer) timer->Stop();
  f->MarkDone();
}

// Asks once whether the phone has left an envelope. Errors not listed here, such as a lost
// connection, keep the flow going until the next tick or the expiry.
Service::Poll Service::PollOnce(const std::shared_ptr<Flow>& f) {
  auto taken = WithToken<Taken>(
      f->ctx, [&](const std::string& token) { return o_.api->TakeHandoff(f->ctx, token, f->id); });
  if (taken) {
    if (taken->waiting) return Poll::kGoOn;
    const Poll r = Settle(f, taken->sealed);
    keys::Wipe(taken->sealed);
    return r;
  }
  const base::Error& e = taken.error();
  // A cancel can make the request itself fail; that error must not be read as the server's
  // verdict.
  if (f->ctx.Done()) return Poll::kStop;
  if (e.Is(api::kErrNotFound)) {
    Finish(f, nodeapi::HandoffState::kFailed,
           Failure{"other_sanctuary", "that code belongs to another sanctuary"}, false);
    return Poll::kStop;
  }
  if (e.Is(api::kErrHandoffExpired)) {
    Finish(f, nodeapi::HandoffState::kExpired, Failure{"handoff_expired", "that code has expired"}, false);
    return Poll::kStop;
  }
  if (e.Is(api::kErrHandoffTaken)) {
    Finish(f, nodeapi::HandoffState::kFailed, Failure{"handoff_used", "that code was already used"}, false);
    return Poll::kStop;
  }
  if (e.Is(api::kErrSessionExpired) || e.Is(api::kErrHandoffNotServed)) {
    Finish(f, nodeapi::HandoffState::kFailed, TransportFailure(e), true);
    return Poll::kStop;
  }
  return Poll::kGoOn;
}

// Waits for d and answers false if the flow was cancelled meanwhile. Cancelling stops the alarm to
// end the wait early; the last test covers a cancel that came just as the alarm went off.
bool Service::Pause(const std::shared_ptr<Flow>& f, std::chrono::nanoseconds d) {
  auto alarm = o_.clock->After(d);
  auto reg = f->ctx.OnCancel([alarm] { alarm->Stop(); });
  return alarm->Wait().has_value() && !f->ctx.Done();
}

namespace {

void SetProofs(nodeapi::HandoffProgress& p, std::string_view a, std::string_view k, std::string_view pk) {
  nodeapi::HandoffProgressProofs proofs;
  proofs.ak_sign = std::string(a);
  proofs.keyring = std::string(k);
  proofs.public_key = std::string(pk);
  p.proofs = std::move(proofs);
}

constexpr std::string_view kOk = "ok", kPending = "pending", kFailedProof = "failed";

}  // namespace

// Opens the envelope, proves the key against the server's records and installs it. Every path
// returns kStop: the one-time key is wiped after its single use, so another poll could not open
// anything.
Service::Poll Service::Settle(const std::shared_ptr<Flow>& f, std::string_view sealed) {
  {
    std::lock_guard lk(mu_);
    // The flow may have been cancelled while the request was under way; without this test it would
    // go back from an end state to proving.
    if (Ended(f->p.state)) return Poll::kStop;
    f->p.state = nodeapi::HandoffState::kProving;
    f->p.consents.key = nodeapi::ConsentState::kGiven;
    SetProofs(f->p, kPending, kPending, kPending);
  }
  Publish(f);
  base::Result<keys::SecureBytes> opened = base::Fail(keys::kErrDoesNotOpen);
  {
    std::lock_guard lk(mu_);
    // Opened and wiped under mu_ because Finish wipes the same pair under that lock from other
    // threads.
    opened = f->kp.Open(sealed);
    f->kp.Wipe();
  }
  if (!opened) {
    Refuse(f, {"proof_failed", "the key envelope did not open"}, kFailedProof, kPending, kPending);
    return Poll::kStop;
  }
  // The plaintext is one version byte, which must be 1, followed by the 32-byte key.
  if (opened->size() != 33 || opened->view()[0] != 1) {
    opened->Wipe();
    Refuse(f, {"proof_failed", "the key envelope is not one this version reads"}, kFailedProof, kPending,
           kPending);
    return Poll::kStop;
  }
  keys::SecureBytes amk = keys::SecureBytes::LockedFrom(opened->view().substr(1));
  opened->Wipe();
  auto creds = Creds();
  if (!creds) {
    amk.Wipe();
    Refuse(f, *AsFailure(creds.error()), kPending, kPending, kPending);
    return Poll::kStop;
  }
  const nodeapi::Atom atom = creds->second;
  const std::int64_t atom_id = ParseUserID(atom.id).value_or(0);

  std::optional<KeysState> ks;
  std::optional<KeyDirectory> dir;
  std::optional<base::Error> last;
  // Both reads must succeed in the same attempt: if the second fails, the first is made again too.
  // With 3 tries and a 1 second pause, a dead connection is given up after two pauses.
  for (int attempt = 0; attempt < o_.proof_tries; ++attempt) {
    // A false pause means the flow was cancelled and already has its end state, so only the key is
    // left to wipe.
    if (attempt > 0 && !Pause(f, o_.proof_retry)) {
      amk.Wipe();
      return Poll::kStop;
    }
    auto s = WithToken<KeysState>(
        f->ctx, [&](const std::string& token) { return o_.api->GetKeysState(f->ctx, token); });
    if (!s) {
      last = s.error();
      continue;
    }
    auto d = WithToken<KeyDirectory>(
        f->ctx, [&](const std::string& token) { return o_.api->EncryptionKey(f->ctx, token, atom.id); });
    if (!d) {
      last = d.error();
      continue;
    }
    ks = std::move(*s);
    dir = std::move(*d);
    break;
  }
  if (!ks) {
    amk.Wipe();
    // The last error still decides the reason and whether a retry makes sense; only the message is
    // replaced, because the envelope is gone and a new code is needed.
    Failure fail = TransportFailure(last.value_or(api::kErrUnreachable));
    fail.message = "the hand-off was taken but the proofs could not reach Quivlets; start again";
    Refuse(f, fail, kPending, kPending, kPending);
    return Poll::kStop;
  }
  const bool had_keyring = ks->keyring && !ks->keyring->empty();
  // The view borrows from ks, which has to stay unchanged until Prove returns.
  std::optional<std::string_view> keyring_view;
  if (ks->keyring) keyring_view = *ks->keyring;
  keys::ProveResult proved = keys::Prove(
      amk, atom_id, ks->sign_public_key, keyring_view, ks->amk_generation,
      dir->found ? keys::PublishedKeyState::kPresent : keys::PublishedKeyState::kNone, dir->public_key);
  amk.Wipe();
  // The proofs are reported in order, and those after the failed one stay pending: a keyring that
  // won't open shows as ok, failed, pending. A restored outcome without a record, or a refusal
  // with another reason, leaves the switch and ends as offline.
  switch (proved.outcome) {
    case keys::ProveOutcome::kRestored:
      if (proved.record) {
        {
          std::lock_guard lk(mu_);
          SetProofs(f->p, kOk, kOk, kOk);
        }
        Install(f, atom_id, atom, *proved.record);
        proved.record->Wipe();
        return Poll::kStop;
      }
      break;
    case keys::ProveOutcome::kStale:
      Refuse(f, {"proof_failed", "this key is older than the sanctuary's current one"}, kOk, kOk,
             kFailedProof);
      return Poll::kStop;
    case keys::ProveOutcome::kRefused:
      if (proved.reason == keys::kReasonSignKey) {
        Refuse(f, {"proof_failed", "that key does not belong to this sanctuary"}, kFailedProof, kPending,
               kPending);
        return Poll::kStop;
      }
      if (proved.reason == keys::kReasonKeyring) {
        if (had_keyring)
          Refuse(f, {"proof_failed", "the sanctuary's keyring did not open"}, kOk, kFailedProof, kPending);
        else
          Refuse(
              f,
              {"keyring_unsupported", "this sanctuary's keys are in an older format; update the phone first"},
              kOk, kFailedProof, kPending);
        return Poll::kStop;
      }
      if (proved.reason == keys::kReasonNoServerKey) {
        Refuse(f, {"proof_failed", "this sanctuary has no public key yet"}, kOk, kOk, kFailedProof);
        return Poll::kStop;
      }
      break;
    case keys::ProveOutcome::kTryLater:
      break;
  }
  // An outcome this version does not know: never install on it.
  if (proved.record) proved.record->Wipe();
  Refuse(f, {"offline", "the hand-off was taken but the proofs could not reach Quivlets; start again", true},
         kPending, kPending, kPending);
  return Poll::kStop;
}

void Service::Refuse(const std::shared_ptr<Flow>& f, const Failure& failure, std::string_view ak_sign,
                     std::string_view keyring, std::string_view public_key) {
  {
    std::lock_guard lk(mu_);
    // Set before Finish, which publishes the snapshot; a flow that has already ended keeps the
    // proofs it had.
    if (!Ended(f->p.state)) SetProofs(f->p, ak_sign, keyring, public_key);
  }
  Finish(f, nodeapi::HandoffState::kFailed, failure, false);
}

// Tells whether the holder already has this very key for this atom. A locked holder is unlocked
// first, and any step that fails answers false, so Install then writes the record anew.
bool Service::SameKeyHeld(std::int64_t atom_id, const keys::Record& record) {
  if (atom_id != o_.holder->AtomID()) return false;
  if (o_.holder->State() == keys::State::kLocked && !o_.holder->Unlock()) return false;
  auto pub = o_.holder->PublicKey();
  if (!pub) return false;
  const std::string_view theirs = record.public_key.view();
  const bool same = pub->size() == theirs.size() && base::ConstantTimeEqual(*pub, theirs);
  keys::Wipe(*pub);
  return same;
}

void Service::Install(const std::shared_ptr<Flow>& f, std::int64_t atom_id, const nodeapi::Atom& atom,
                      keys::Record& record) {
  bool added = false;
  {
    // Held from the check of the holder to the install, so that two flows can't both find it empty
    // and write. mu_ is taken inside it, never the other way round here.
    std::lock_guard install(install_mu_);
    const bool held = o_.holder->State() != keys::State::kEmpty;
    if (held && !Mismatch()) {
      // Only the add-laptop door may go on with a key already held, and only for the same atom.
      const bool same_atom = f->door == nodeapi::HandoffDoor::kAddLaptop && atom_id == o_.holder->AtomID();
      if (!same_atom) {
        Refuse(f, {"invalid_state", "this laptop already holds a key; forget it first"}, kOk, kOk, kOk);
        return;
      }
      if (SameKeyHeld(atom_id, record)) {
        {
          std::lock_guard lk(mu_);
          mismatch_ = false;
          f->p.atom = atom;
        }
        Finish(f, nodeapi::HandoffState::kDone, std::nullopt, false);
        added = true;
      }
    }
    if (!added) {
      // The key is stored before Finish reports kDone; if storing fails, the flow ends as failed
      // and neither Changed nor the registration runs.
      if (auto in = o_.holder->Install(atom_id, record); !in) {
        Refuse(f, {"keychain_unavailable", "this laptop could not keep the key", true}, kOk, kOk, kOk);
        return;
      }
      {
        std::lock_guard lk(mu_);
        mismatch_ = false;
        f->p.atom = atom;
      }
      Finish(f, nodeapi::HandoffState::kDone, std::nullopt, false);
    }
  }
  // The device registration can take seconds of retries: it runs after the install lock is let go,
  // so that a forget is not held up behind it.
  Changed();
  RegisterDeviceAfterInstall(f);
}

// ---- The end of a flow ---------------------------------------------------------------------------

bool Service::Ended(const nodeapi::HandoffState& s) {
  return s == nodeapi::HandoffState::kDone || s == nodeapi::HandoffState::kFailed ||
         s == nodeapi::HandoffState::kExpired || s == nodeapi::HandoffState::kCancelled;
}

// Ends a flow once: the first caller sets the state and later calls return at once, so a cancel
// and an expiry that meet can't overwrite each other.
void Service::Finish(const std::shared_ptr<Flow>& f, std::string_view state, std::optional<Failure> problem,
                     bool delete_mailbox) {
  {
    std::lock_guard lk(mu_);
    if (Ended(f->p.state)) return;
    f->p.state = std::string(state);
    if (problem) f->p.problem = problem->Problem();
    // Start may already have put a newer flow here, which must stay.
    if (cur_ == f) cur_.reset();
    f->kp.Wipe();
  }
  // Cancelled outside mu_, as this runs the callbacks registered on the context; it also breaks
  // off a request under way.
  f->ctx.Cancel();
  f->Wake(false);
  if (delete_mailbox) {
    const std::string id = f->id;
    const bool door = f->door == nodeapi::HandoffDoor::kAddLaptop && o_.add && o_.add->api;
    // The flow's own context has just been cancelled, so the deletion gets a fresh one. Its result
    // is ignored, as the flow has ended either way.
    Go([this, id, door] {
      auto c = base::Context::WithTimeout(base::Context::Background(), 5s);
      if (door)
        (void)o_.add->api->CancelDeviceHandoff(c, id);
      else
        (void)WithTokenStatus(c,
                              [&](const std::string& token) { return o_.api->CancelHandoff(c, token, id); });
    });
  }
  Publish(f);
}

// The caller holds mu_. An ended flow shows 0 seconds, even if it was cancelled with 300 left.
nodeapi::HandoffProgress Service::SnapshotLocked(const Flow& f) {
  nodeapi::HandoffProgress p = f.p;
  p.expires_in_s = Ended(f.p.state) ? 0 : SecondsLeft(f.expires);
  return p;
}

void Service::Publish(const std::shared_ptr<Flow>& f) {
  nodeapi::HandoffProgress p;
  {
    std::lock_guard lk(mu_);
    p = SnapshotLocked(*f);
  }
  Emit(p);
}

base::Result<nodeapi::HandoffProgress> Service::Status(const std::string& flow_id) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return base::Fail(MakeFailure("flow_not_found", "no such hand-off"));
  return SnapshotLocked(*it->second);
}

base::Result<nodeapi::HandoffProgress> Service::TakeNow(const std::string& flow_id) {
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return base::Fail(MakeFailure("flow_not_found", "no such hand-off"));
    f = it->second;
  }
  // The kick is only a flag, so several during one poll lead to a single extra poll. This call
  // doesn't wait for it: the snapshot may still say waiting.
  f->Wake(true);
  std::lock_guard lk(mu_);
  return SnapshotLocked(*f);
}

// Must not be called from the flow's own task, which sets done only as its last step.
void Service::WaitDone(const std::shared_ptr<Flow>& f) {
  std::unique_lock lk(f->wmu);
  f->wcv.wait(lk, [&] { return f->done; });
}

base::Status Service::Cancel(const base::Context&, const std::string& flow_id) {
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(mu_);
    auto it = flows_.find(flow_id);
    if (it == flows_.end()) return base::Fail(MakeFailure("flow_not_found", "no such hand-off"));
    f = it->second;
  }
  // For a flow that has already ended this changes nothing, and the call still succeeds. The wait
  // after it ensures that no poll of this flow is running on return.
  Finish(f, nodeapi::HandoffState::kCancelled, std::nullopt, true);
  WaitDone(f);
  return {};
}

void Service::Close() {
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(mu_);
    f = cur_;
  }
  // cur_ is empty once a flow has ended; a task of such a flow that is still winding down is left
  // to WaitIdle.
  if (!f) return;
  Finish(f, nodeapi::HandoffState::kCancelled, std::nullopt, true);
  WaitDone(f);
}

}  // namespace quiv::handoff
