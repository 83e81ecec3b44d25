/*
 * Reports the key's state to clients and decides when the key is opened, locked and wiped.
 * Requests, timers, sleep and screen signals and sign-in changes come in; the holder or the
 * hand-off service does the work, and the outcome goes out through KeysChanged, Publish and
 * events. mu_ guards the idle lock, the wipe note and what the families were told; auto_mu_ guards
 * the automatic opening. The two are not held together, and holder and hand-off calls are made
 * outside both, because an unlock calls back a gate that takes auto_mu_.
 */
#include "internal/families/key/key_family.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/core/node.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace {

using rpc::Call;
using namespace std::chrono_literals;
namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// The waits after a failed automatic opening: the first retry comes 5 s later, the second 30 s
// after the next failure, and then none until another trigger sets step_ back to 0.
constexpr std::array<std::chrono::nanoseconds, 2> kRetryDelays = {5s, 30s};
// The waits between looks at a sleeping display. The last one repeats: the sixth look has index 5,
// which LookArm cuts to 3, so it waits 2 s.
constexpr std::array<std::chrono::nanoseconds, 4> kLookDelays = {300ms, 700ms, 2s, 2s};
constexpr auto kQuietAfterFail = 5s;
constexpr std::int64_t kForgetHoldMs = 800;

tl::unexpected<base::Error> Stopping() { return rpc::Fail("internal", "the node is stopping"); }

template <class R>
R OpenedRecord(const KeyOpened& o) {
  R out;
  out.flow_id = nodeapi::ID(o.flow_id);
  out.qr = o.qr;
  out.match.label = o.label;
  out.match.emoji = {o.emoji[0], o.emoji[1]};
  out.expires_at = nodeapi::Timestamp(base::FormatRFC3339(o.expires_at));
  out.expires_in_s = o.expires_in;
  return out;
}

// Writes the marker with mode 0600 from the start, so that it is never readable by others.
bool WriteMarker(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so the marker is not
  // written through one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string_view text = KeyFamily::kMarkerText;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The mode given to open counts only when the file is created, so a marker that was already
  // there gets its mode here.
  ok = ::fchmod(fd, 0600) == 0 && ok;
  // close stands before ok in the expression, so the descriptor is released even when an earlier
  // step failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

base::Error MakeKeyFault(KeyFault f) {
  // Built first, because f is moved into the payload on the next line.
  std::string text = f.reason + ": " + f.message;
  return base::Error::WithPayload(std::move(text), std::move(f));
}

const KeyFault* AsKeyFault(const base::Error& e) { return e.As<KeyFault>(); }

KeyFamily::KeyFamily(std::weak_ptr<Node> node, KeyOptions o)
    : node_(std::move(node)), o_(std::move(o)), idle_d_(o_.idle_lock) {
  if (!o_.clock) o_.clock = clock::Real();
}

// Timer callbacks hold a weak pointer, so one that fires during destruction cannot lock it and
// does nothing.
KeyFamily::~KeyFamily() {
  std::shared_ptr<clock::Timer> a, b, c;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    a = std::move(retry_t_);
    b = std::move(look_t_);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    c = std::move(idle_t_);
  }
  for (auto* t : {&a, &b, &c})
    if (*t) (*t)->Stop();
}

// With no executor, fn runs on the caller's thread before Post returns. Callers therefore have to
// let go of mu_ and auto_mu_ first, as AutoTrigger does, or AutoOpen would wait on a lock its own
// thread holds.
void KeyFamily::Post(std::function<void()> fn) {
  if (o_.executor)
    o_.executor->Post(std::move(fn));
  else
    fn();
}

void KeyFamily::Publish() {
  if (auto n = node_.lock()) n->Publish();
}

void KeyFamily::AnnounceKey() {
  if (auto n = node_.lock()) n->Emit<ev::KeyChanged>(nodeapi::EventDataKeyChanged{KeyState()});
}

// ---- the key state ----

nodeapi::KeyState KeyFamily::KeyState() {
  // Cases are settled in order: an empty holder is wiped or none, then a mismatch wins over locked
  // and unlocked. An unlocked holder with a mismatch thus gives "mismatch" with its store and atom
  // id, but no fingerprint.
  nodeapi::KeyState k;
  const HeldState held = o_.holder->State();
  const std::string attention = o_.holder->Attention();
  auto attend = [&] {
    // Words the API does not know are left out of the answer instead of being sent on.
    if (nodeapi::KeyStateAttention::IsKnown(attention)) k.attention = nodeapi::KeyStateAttention(attention);
  };
  if (held == HeldState::kEmpty) {
    // A note with an unknown reason counts as no note, and the state reads "none".
    if (auto note = WipedNote(); note && nodeapi::KeyWipeReason::IsKnown(note->reason)) {
      k.state = nodeapi::KeyStateName("wiped");
      k.wiped_reason = nodeapi::KeyWipeReason(note->reason);
    } else {
      k.state = nodeapi::KeyStateName("none");
      attend();
    }
    return k;
  }
  std::string store = o_.holder->StoreName();
  if (store.empty()) store = o_.store_name;
  if (nodeapi::KeyStore::IsKnown(store)) k.store = nodeapi::KeyStore(store);
  attend();
  const bool mismatch = o_.handoff && o_.handoff->Mismatch();
  k.state = nodeapi::KeyStateName(mismatch ? "mismatch" : "locked");
  if (std::int64_t atom = o_.holder->AtomID(); atom > 0) k.atom_id = nodeapi::AtomID(std::to_string(atom));
  if (held != HeldState::kUnlocked) {
    k.unlock_methods.emplace_back(o_.store_name == "passphrase" ? "passphrase" : "device");
    if (!mismatch && Opening()) k.opening = true;
    return k;
  }
  if (mismatch) return k;
  k.state = nodeapi::KeyStateName("unlocked");
  k.has_context_key = o_.holder->HasContextKey();
  if (auto fp = o_.holder->Fingerprint()) k.fingerprint = *fp;
  return k;
}

std::optional<std::string> KeyFamily::KeyStateWord() { return KeyState().state.str(); }

void KeyFamily::AddStatus(nodeapi::Status& s, const StatusFacts& facts) {
  nodeapi::KeyState k = KeyState();
  // A wipe ends the session, so the wiped state is sent without a sign-in too; otherwise the
  // client could not show why the key is gone.
  if (facts.auth_state == "signed_in" || k.state.str() == "wiped") s.key = std::move(k);
}

void KeyFamily::AddFeatures(std::vector<std::string>& f) {
  // Bind registers its methods under these same two conditions; keep them in step, or a client is
  // told of a feature whose methods are not there.
  if (!o_.handoff) return;
  f.emplace_back("keys");
  if (o_.handoff->HasAdd()) f.emplace_back("add_laptop");
}

// To be run after a change in what the holder holds. A held key, locked or not, ends the wipe
// note, and an unlocked one ends a lock made by hand. Repeated calls are harmless to the families,
// since TellFamilies drops what they already know.
void KeyFamily::KeysChanged() {
  const HeldState held = o_.holder->State();
  if (held != HeldState::kEmpty) ClearWipeNote();
  if (held == HeldState::kUnlocked) AutoOnOpen();
  TellFamilies(held == HeldState::kUnlocked);
}

// Kept until the next turn that TellFamilies passes on, which uses it up.
void KeyFamily::NoteLockReason(std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  lock_reason_ = std::string(reason);
}

void KeyFamily::TellFamilies(bool unlocked) {
  // The key an unlock holds: a key read anew (another account's, or a new one) is an unlock again.
  std::string held;
  if (unlocked) held = std::to_string(o_.holder->AtomID()) + " " + o_.holder->Fingerprint().value_or("");
  std::string reason;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An unlock is passed over only if atom and fingerprint are as last told: after "7 ab", a
    // second "7 ab" is dropped and "7 cd" is told. A lock is told only if an unlock was told
    // before it.
    if (unlocked ? told_unlocked_ && held == told_key_ : !told_unlocked_) return;
    told_unlocked_ = unlocked;
    told_key_ = held;
    reason = lock_reason_.empty() ? std::string("changed") : std::move(lock_reason_);
    // A moved-from string may hold anything, so it is emptied here to keep an old reason out of
    // the next turn.
    lock_reason_.clear();
  }
  if (auto n = node_.lock()) n->KeyTurned(this, unlocked, reason);
}

// ---- locking ----

bool KeyFamily::LockKey(std::string_view reason) {
  // True is returned, and KeyLocked emitted, only when the key was found unlocked and the lock
  // went through.
  if (o_.holder->State() != HeldState::kUnlocked) {
    // An unlock that is reading the key drops what it read.
    o_.holder->CancelUnlock();
    return false;
  }
  // Has to come before the lock, because KeysChanged hands the noted reason to the families.
  NoteLockReason(reason);
  if (o_.handoff) {
    if (!o_.handoff->Lock()) return false;
  } else {
    o_.holder->Lock();
    KeysChanged();
    Publish();
  }
  SyncIdle();
  if (auto n = node_.lock())
    n->Emit<ev::KeyLocked>(
        nodeapi::EventDataKeyLocked{nodeapi::EventDataKeyLockedReason(std::string(reason))});
  return true;
}

void KeyFamily::SetKeyIdleLock(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    idle_d_ = d;
  }
  // Restarts the count from now with the new length; zero or less leaves the idle lock off.
  SyncIdle();
}

// Moves only the time stamp and leaves the running timer alone, which keeps this cheap for
// frequent calls. IdleCheck works out the time left when the timer fires.
void KeyFamily::TouchKey() {
  std::lock_guard<std::mutex> l(mu_);
  touched_ = o_.clock->Now();
}

// The caller holds mu_.
void KeyFamily::ArmIdleLocked(std::chrono::nanoseconds d) {
  std::weak_ptr<KeyFamily> w = weak_from_this();
  idle_t_ = o_.clock->AfterFunc(d, [w] {
    if (auto self = w.lock()) self->IdleCheck();
  });
}

void KeyFamily::SyncIdle() {
  const bool unlocked = o_.holder->State() == HeldState::kUnlocked;
  std::shared_ptr<clock::Timer> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = std::move(idle_t_);
    if (old) old->Stop();
    if (unlocked && idle_d_ > 0ns) {
      touched_ = o_.clock->Now();
      ArmIdleLocked(idle_d_);
    }
  }
}

void KeyFamily::IdleCheck() {
  std::chrono::nanoseconds d;
  base::Time touched;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The timer that called this is spent. With the handle cleared, the checks of idle_t_ below
    // can tell whether SyncIdle armed a newer timer in the meantime, which must not be replaced.
    idle_t_.reset();
    d = idle_d_;
    touched = touched_;
  }
  if (d <= 0ns || o_.holder->State() != HeldState::kUnlocked) return;
  // The key stays open, but the timer is set again for a full period, so the idle lock takes
  // effect once the exemption ends.
  if (NoIdleLock()) {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_t_) ArmIdleLocked(d);
    return;
  }
  // With a limit of 300 s and a touch at 200 s, the timer fires at 300 s, finds 300 - (300 - 200)
  // = 200 s left, and the lock comes at 500 s.
  auto left = d - std::chrono::duration_cast<std::chrono::nanoseconds>(o_.clock->Now() - touched);
  if (left <= 0ns) {
    LockKey("idle");
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (!idle_t_) ArmIdleLocked(left);
}

void KeyFamily::WipeKeyOnQuit() {
  std::shared_ptr<clock::Timer> retry, look, idle;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    // Turned off first: openings already posted then fail AutoStable, and the gate refuses one
    // that is still reading the key.
    on_ = false;
    retry = std::move(retry_t_);
    ++look_gen_;
    look = std::move(look_t_);
    look_step_ = 0;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    idle = std::move(idle_t_);
  }
  for (auto* t : {&retry, &look, &idle})
    if (*t) (*t)->Stop();
  // Goes to the holder directly, so no event or status is sent. It locks the key and does not call
  // Forget.
  o_.holder->Lock();
}

void KeyFamily::KeyLocked(std::string_view reason) {
  {
    // The flags are set before LockKey, so the gate of an opening in progress sees them and
    // refuses the key it read.
    std::lock_guard<std::mutex> l(auto_mu_);
    if (reason == "sleep") asleep_ = true;
    if (reason == "screen_lock") screen_ = Screen::kLocked;
    if (reason == "sleep" || reason == "screen_lock") StopLookLocked();
  }
  LockKey(reason);
}

// The screen's state is left as it was: if the screen was locked before the sleep, opening still
// waits for it to be unlocked.
void KeyFamily::Wake() {
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    asleep_ = false;
  }
  AutoTrigger("wake");
}

// Only holds back the automatic opening; an open key stays open. KeyLocked with "screen_lock" does
// both.
void KeyFamily::ScreenLocked() {
  std::lock_guard<std::mutex> l(auto_mu_);
  screen_ = Screen::kLocked;
  StopLookLocked();
}

void KeyFamily::ScreenUnlocked() {
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    screen_ = Screen::kUnlocked;
  }
  AutoTrigger("screen_unlock");
}

void KeyFamily::SignedIn(const SignInChange&) {
  // Despite its name this reads the node's present sign-in state, so it serves both directions.
  AutoSignedOut();
  // A session restored or made after start finds a locked key that the start's opening passed over
  // while nobody was signed in.
  AutoTrigger("start");
}

void KeyFamily::SignedOut(SignOutKind) { AutoSignedOut(); }

// ---- the wipe note ----

std::optional<store::KeyWipeNote> KeyFamily::WipedNote() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The note in memory comes first, because WipeKey sets it before the store has one.
    if (wiped_) return wiped_;
  }
  if (o_.store) return o_.store->KeyWipe();
  return std::nullopt;
}

void KeyFamily::ClearWipeNote() {
  bool had = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    had = wiped_.has_value();
    wiped_.reset();
  }
  // The store is written only when there is a note to clear, since KeysChanged comes here whenever
  // a key is held.
  if (o_.store && (had || o_.store->KeyWipe())) {
    if (auto st = o_.store->SetKeyWipe("", base::Time{}); !st)
      Log("warn", "the wipe note could not be cleared", "err", st.error());
  }
}

// ---- the wipe ----

bool KeyFamily::WipeKey(const std::string& reason) {
  // Other reasons leave the key and the session untouched.
  if (reason != "device_removed" && reason != "closed_sanctuary") return false;
  // One wipe at a time: a second refusal waits, and after a successful wipe finds the holder
  // empty.
  std::lock_guard<std::mutex> wipe(wipe_mu_);
  auto node = node_.lock();
  if (!node) return false;
  // No picture cache, voice, Stream outbox or memory queue exists in this build to clear.
  if (o_.holder->State() == HeldState::kEmpty) {
    // There is no key to erase, but the refusal still ends the session. No wipe is announced,
    // hence false.
    if (node->AuthState() == "signed_in") {
      node->SessionExpired();
      node->SessionLinksDown();
    }
    return false;
  }
  // Signed in as "12" while the holder has atom 7, the refusal does not concern this key. With
  // nobody signed in, or an atom without an id, there is nothing to compare and the wipe goes on.
  if (auto atom = node->SignedInAtom();
      atom && !atom->id.empty() && atom->id != std::to_string(o_.holder->AtomID())) {
    Log("warn", "a refusal under another atom's session; this laptop's key stays", "reason", reason);
    return false;
  }
  store::KeyWipeNote note{reason, o_.clock->Now()};
  {
    // Set before the erase, so that a KeyState read as soon as the holder is empty says "wiped"
    // and not "none".
    std::lock_guard<std::mutex> l(mu_);
    wiped_ = note;
  }
  base::Status erased = o_.handoff ? o_.handoff->Forget() : o_.holder->Forget();
  if (!erased) {
    const KeyFault* f = AsKeyFault(erased.error());
    // The service had no key left to forget, which is the result wanted here, so it counts as
    // success.
    if (f && f->reason == "no_key") erased = {};
  }
  // With the erase unconfirmed, the note is taken back and the session is not ended.
  if (!erased) {
    {
      std::lock_guard<std::mutex> l(mu_);
      wiped_.reset();
    }
    Log("error", "the key could not be erased after a refusal; it is locked and will be tried again",
        "reason", reason);
    KeysChanged();
    Publish();
    return false;
  }
  if (o_.store) {
    if (auto st = o_.store->SetKeyWipe(reason, note.at); !st)
      Log("warn", "the wipe note could not be kept", "err", st.error());
  }
  Log("info", "this laptop's key was wiped", "reason", reason);
  if (node->AuthState() == "signed_in") node->SessionExpired();
  node->SessionLinksDown();
  node->RotateAfterEnd(reason);
  // Leaves the note in place, since ClearWipeNote runs only while a key is held.
  KeysChanged();
  Publish();
  node->Emit<ev::KeyWiped>(nodeapi::EventDataKeyWiped{nodeapi::KeyWipeReason(reason)});
  AnnounceKey();
  return true;
}

void KeyFamily::WipeKeyAsync(const std::string& reason) {
  std::weak_ptr<KeyFamily> w = weak_from_this();
  Post([w, reason] {
    if (auto self = w.lock()) (void)self->WipeKey(reason);
  });
}

// ---- the automatic opening ----

bool KeyFamily::Opening() {
  std::lock_guard<std::mutex> l(auto_mu_);
  return trying_;
}

// The caller holds auto_mu_. An unknown screen passes here and is settled in AutoCheck.
bool KeyFamily::AutoStableLocked() const { return on_ && !asleep_ && !manual_ && screen_ != Screen::kLocked; }

bool KeyFamily::AutoStable() {
  std::lock_guard<std::mutex> l(auto_mu_);
  return AutoStableLocked();
}

// No answer counts as yes, so an automatic opening does not start when it might have to prompt
// someone.
bool KeyFamily::NeedsPerson() { return o_.holder->NeedsPerson().value_or(true); }

bool KeyFamily::AutoHolderReady() {
  return o_.handoff && !NeedsPerson() && o_.holder->State() == HeldState::kLocked && !o_.handoff->Mismatch();
}

bool KeyFamily::NoIdleLock() {
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    // The idle lock is lifted only while automatic opening is on, someone is signed in and the
    // store needs no person.
    if (!on_ || signed_out_) return false;
  }
  return !NeedsPerson();
}

void KeyFamily::StopLookLocked() {
  // The caller holds auto_mu_. Stopping a timer does not call back a callback that has already
  // begun; the new number makes that one give up.
  ++look_gen_;
  if (look_t_) look_t_->Stop();
  look_t_.reset();
  look_step_ = 0;
}

void KeyFamily::EnableKeys() {
  if (!o_.handoff) return;
  std::weak_ptr<KeyFamily> w = weak_from_this();
  // Both callbacks hold the family weakly, so that the service does not keep alive the family that
  // uses it.
  o_.handoff->Bind(
      [w](const nodeapi::HandoffProgress& p) {
        auto self = w.lock();
        if (!self) return;
        if (auto n = self->node_.lock()) n->Emit<ev::KeyHandoffState>(p);
      },
      [w] {
        auto self = w.lock();
        if (!self) return;
        self->SyncIdle();
        self->AnnounceKey();
        self->Publish();
        self->KeysChanged();
      });
}

void KeyFamily::EnableAutoOpen() {
  std::string path;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    on_ = true;
    path = o_.marker_path;
  }
  // Read before the trigger at the end, or the start would reopen a key that was locked by hand
  // before the last quit.
  if (!path.empty()) {
    std::error_code ec;
    bool there = std::filesystem::exists(path, ec);
    // A marker that cannot even be looked at counts as there: a lock by hand is never lost to an error.
    if (there || (ec && ec != std::errc::no_such_file_or_directory)) {
      std::lock_guard<std::mutex> l(auto_mu_);
      manual_ = true;
    }
  }
  std::weak_ptr<KeyFamily> w = weak_from_this();
  // The trigger below may run before the holder has found a locked key, in which case
  // AutoHolderReady turns it away; this callback tries again after the probe.
  o_.holder->OnProbed([w] {
    auto self = w.lock();
    if (!self) return;
    self->KeysChanged();
    self->Publish();
    self->AnnounceKey();
    self->AutoTrigger("start");
  });
  AutoTrigger("start");
}

void KeyFamily::AutoTrigger(std::string reason) {
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    if (!on_) return;
  }
  // Posted because the opening may take up to 15 seconds, which a signal's caller should not wait
  // for when there is an executor.
  std::weak_ptr<KeyFamily> w = weak_from_this();
  Post([w, reason = std::move(reason)] {
    if (auto self = w.lock()) self->AutoOpen(reason);
  });
}

KeyFamily::Check KeyFamily::AutoCheck() {
  std::function<std::optional<bool>()> screen_read, display_read;
  Screen seen;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    if (!AutoStableLocked()) return {};
    // The readers are copied under the lock and called after it is released, so a slow one does
    // not block the screen and sleep signals.
    screen_read = o_.screen_locked;
    display_read = o_.display_asleep;
    seen = screen_;
  }
  std::optional<bool> locked = screen_read ? screen_read() : std::nullopt;
  // A live reading decides by itself. Without one, only an unlock seen earlier will do; an unknown
  // screen is treated as locked.
  if (locked) {
    if (*locked) return {};
  } else if (seen != Screen::kUnlocked) {
    return {};
  }
  auto node = node_.lock();
  if (!node || !node->SignedInAtom() || node->LandingOpen()) return {};
  std::optional<bool> asleep = display_read ? display_read() : std::nullopt;
  // Not now, but look again soon. A display that gives no reading is taken to be awake.
  if (asleep && *asleep) return {false, true};
  return {true, false};
}

void KeyFamily::AutoOpen(const std::string& reason) {
  if (!AutoStable() || !AutoHolderReady()) return;
  Check c = AutoCheck();
  if (c.look) {
    LookArm();
    return;
  }
  if (!c.open) return;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    // One attempt at a time. KeyState reports the same flag as opening.
    if (trying_) return;
    const base::Time now = o_.clock->Now();
    // After a failure at 100 s, a wake at 103 s is dropped and one at 105 s goes ahead. Retries
    // skip this test, as they have waits of their own.
    if (reason != "retry" && last_fail_ != base::Time{} && now - last_fail_ < kQuietAfterFail) return;
    // A new trigger earns a full run of retries and replaces the pending one; a retry keeps its
    // place in the run.
    if (reason != "retry") {
      step_ = 0;
      if (retry_t_) retry_t_->Stop();
      retry_t_.reset();
    }
    trying_ = true;
    abandoned_ = false;
  }
  Publish();
  AnnounceKey();

  // Asked by the holder under its own lock, just before it installs what it read.
  std::function<bool()> gate = [this] {
    std::lock_guard<std::mutex> l(auto_mu_);
    if (AutoStableLocked()) return true;
    // Tells the code below that the refusal was ours, so it starts no quiet time and sets no
    // retry.
    abandoned_ = true;
    return false;
  };
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  base::Status opened = o_.handoff->UnlockIf(ctx, &gate);
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    trying_ = false;
    // Covers an unlock that failed before asking the gate while the screen, sleep or manual state
    // had turned against it.
    if (!opened && !AutoStableLocked()) abandoned_ = true;
    if (opened) {
      last_fail_ = base::Time{};
      step_ = 0;
    } else if (abandoned_) {
      step_ = 0;
    } else {
      last_fail_ = o_.clock->Now();
      if (step_ < static_cast<int>(kRetryDelays.size())) {
        std::weak_ptr<KeyFamily> w = weak_from_this();
        // Goes through AutoTrigger, so a retry passes all the checks again and is not bound to the
        // state seen now.
        retry_t_ = o_.clock->AfterFunc(kRetryDelays[step_], [w] {
          if (auto self = w.lock()) self->AutoTrigger("retry");
        });
        ++step_;
      }
    }
  }
  if (opened) {
    SyncIdle();
    KeysChanged();
  }
  // Sent after a failure too, because the opening mark has just gone from the state.
  Publish();
  AnnounceKey();
}

void KeyFamily::LookArm() {
  std::lock_guard<std::mutex> l(auto_mu_);
  // Checked again because the lock was free since AutoCheck. A look already set is kept, so
  // several triggers do not pile up timers.
  if (!on_ || look_t_ || asleep_ || manual_ || screen_ == Screen::kLocked) return;
  auto d = kLookDelays[std::min<std::size_t>(look_step_, kLookDelays.size() - 1)];
  ++look_step_;
  const std::uint64_t gen = ++look_gen_;
  std::weak_ptr<KeyFamily> w = weak_from_this();
  look_t_ = o_.clock->AfterFunc(d, [w, gen] {
    auto self = w.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> l(self->auto_mu_);
      if (gen != self->look_gen_) return;
      // Cleared so that AutoOpen can set the next look if the display is still asleep.
      self->look_t_.reset();
      if (!self->on_) return;
    }
    self->Post([w] {
      if (auto s = w.lock()) s->AutoOpen("look");
    });
  });
}

void KeyFamily::AutoWish(bool manual) {
  bool changed = false;
  std::string path;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    changed = manual_ != manual;
    manual_ = manual;
    if (manual) StopLookLocked();
    path = o_.marker_path;
  }
  // Without a path the wish lives in memory alone and ends with the process.
  if (path.empty()) return;
  // Written even if the wish is unchanged, which gives an earlier failed write another chance.
  // Removal needs a real change, so ordinary unlocks do not touch the disk.
  if (manual) {
    if (!WriteMarker(path))
      Log("warn", "the manual lock could not be saved, so it holds only until the app quits");
  } else if (changed) {
    ::unlink(path.c_str());
  }
}

void KeyFamily::AutoOnOpen() {
  bool manual = false;
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    manual = manual_;
  }
  if (manual) AutoWish(false);
}

void KeyFamily::AutoSignedOut() {
  auto node = node_.lock();
  // A node that is gone counts as signed out.
  const bool out = !node || node->AuthState() != "signed_in";
  {
    std::lock_guard<std::mutex> l(auto_mu_);
    signed_out_ = out;
  }
  // The idle lock's exemption depends on signed_out_, so the count starts anew.
  SyncIdle();
}

// ---- the methods ----

// Said before the keyring or the network is asked: with no service to sign in to, no try can succeed,
// so the refusal is not one to try again.
tl::unexpected<base::Error> KeyFamily::NoService() {
  return rpc::Fail("sign_in_unavailable", "this build has no Quivlets service set up", false);
}

base::Error KeyFamily::KeyFail(const base::Error& e) const {
  if (const KeyFault* f = AsKeyFault(e)) return rpc::MakeFail(f->reason, f->message, f->retryable).ToBase();
  if (e.Is(kErrKeyLocked)) return rpc::MakeFail("key_locked", "the key is locked").ToBase();
  // The inner error's text is kept from the client.
  return rpc::MakeFail("internal", "internal error").ToBase();
}

void KeyFamily::Bind(Binder& b) {
  auto self = weak_from_this();
  b.Bind<m::KeyState>(self, &KeyFamily::KeyStateMethod);
  // The methods below use o_.handoff without testing it, so they must stay unregistered when there
  // is none.
  if (!o_.handoff) return;
  b.Bind<m::KeyHandoffOpen>(self, &KeyFamily::KeyHandoffOpen);
  b.Bind<m::KeyHandoffStatus>(self, &KeyFamily::KeyHandoffStatus);
  b.Bind<m::KeyHandoffCancel>(self, &KeyFamily::KeyHandoffCancel);
  b.Bind<m::KeyUnlock>(self, &KeyFamily::KeyUnlock);
  b.Bind<m::KeyLock>(self, &KeyFamily::KeyLock);
  b.Bind<m::KeyForget>(self, &KeyFamily::KeyForget);

  if (!o_.handoff->HasAdd()) return;
  b.Bind<m::AuthAddLaptopOpen>(self, &KeyFamily::AuthAddLaptopOpen);
  b.Bind<m::AuthAddLaptopStatus>(self, &KeyFamily::AuthAddLaptopStatus);
  b.Bind<m::AuthAddLaptopTake>(self, &KeyFamily::AuthAddLaptopTake);
  b.Bind<m::AuthLandingConfirm>(self, &KeyFamily::AuthLandingConfirm);
}

Out<m::KeyState> KeyFamily::KeyStateMethod(Call&, nodeapi::KeyStateParams&) {
  return nodeapi::KeyStateResult{KeyState()};
}

Out<m::KeyHandoffOpen> KeyFamily::KeyHandoffOpen(Call& c, nodeapi::KeyHandoffOpenParams& p) {
  if (o_.no_service) return NoService();
  auto n = node_.lock();
  if (!n) return Stopping();
  if (n->LandingOpen()) return rpc::Fail("landing_unconfirmed", "confirm this is your sanctuary first");
  auto r = o_.handoff->OpenKeyOnly(c.Ctx(), p.label.value_or(""));
  if (!r) return tl::unexpected(KeyFail(r.error()));
  return OpenedRecord<nodeapi::KeyHandoffOpenResult>(*r);
}

Out<m::KeyHandoffStatus> KeyFamily::KeyHandoffStatus(Call&, nodeapi::KeyHandoffStatusParams& p) {
  auto r = o_.handoff->Status(p.flow_id);
  if (!r) return tl::unexpected(KeyFail(r.error()));
  return *r;
}

Out<m::KeyHandoffCancel> KeyFamily::KeyHandoffCancel(Call& c, nodeapi::KeyHandoffCancelParams& p) {
  if (auto st = o_.handoff->Cancel(c.Ctx(), p.flow_id); !st) return tl::unexpected(KeyFail(st.error()));
  return nodeapi::KeyHandoffCancelResult{};
}

Out<m::KeyUnlock> KeyFamily::KeyUnlock(Call& c, nodeapi::KeyUnlockParams& p) {
  auto unlock = [&]() -> Out<m::KeyUnlock> {
    // No gate: a person asked, so the screen, sleep and manual checks of the automatic opening do
    // not apply.
    if (auto st = o_.handoff->UnlockIf(c.Ctx(), nullptr); !st) return tl::unexpected(KeyFail(st.error()));
    nodeapi::KeyUnlockResult out;
    out.key = KeyState();
    c.After([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->KeysChanged();
    });
    return out;
  };
  const std::string method = p.method.str();
  if (method == "device") return unlock();
  if (method == "passphrase") {
    std::optional<base::Status> taken;
    if (p.passphrase) {
      taken = o_.holder->Passphrase(*p.passphrase);
      std::fill(p.passphrase->begin(), p.passphrase->end(), '\0');
      // Dropped before the answer is looked at, so the params hold no passphrase on any way out.
      p.passphrase.reset();
    }
    // Reached both when no passphrase was sent and when the store takes none.
    if (!taken) return rpc::Fail("not_available_yet", "this laptop's key is not kept under a passphrase");
    if (!*taken) return rpc::Fail("unlock_failed", "choose a passphrase of at least 8 characters");
    // With no key yet, the passphrase is only handed to the vault, and the present state is
    // returned without an unlock.
    if (o_.holder->State() != HeldState::kEmpty) return unlock();
    return nodeapi::KeyUnlockResult{KeyState(), std::nullopt, std::nullopt};
  }
  return rpc::Fail("not_available_yet", method + " unlock is not built in this version");
}

Out<m::KeyLock> KeyFamily::KeyLock(Call& c, nodeapi::KeyLockParams&) {
  // Set before the lock, so the gate stops an automatic opening that is under way from undoing it.
  AutoWish(true);
  NoteLockReason("manual");
  if (auto st = o_.handoff->Lock(); !st) {
    // Takes back the wish and its marker, as the key was not locked.
    AutoWish(false);
    return tl::unexpected(KeyFail(st.error()));
  }
  SyncIdle();
  c.After([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto n = self->node_.lock())
      n->Emit<ev::KeyLocked>(nodeapi::EventDataKeyLocked{nodeapi::EventDataKeyLockedReason("manual")});
  });
  return nodeapi::KeyLockResult{KeyState()};
}

Out<m::KeyForget> KeyFamily::KeyForget(Call& c, nodeapi::KeyForgetParams& p) {
  // Each part must be present: a hold of 800 ms passes, while 799 ms or a missing time is refused.
  const bool held = p.gesture && p.gesture->kind.str() == "hold" && p.gesture->held_ms &&
                    *p.gesture->held_ms >= kForgetHoldMs;
  if (!held) return rpc::Fail("gesture_required", "hold to forget this laptop's key");
  // No picture cache exists in this build to wipe first.
  if (auto st = o_.handoff->Forget(); !st) return tl::unexpected(KeyFail(st.error()));
  // Unlike WipeKey, this writes no wipe note and does not call SessionExpired.
  c.After([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto n = self->node_.lock())
      n->Emit<ev::KeyWiped>(nodeapi::EventDataKeyWiped{nodeapi::KeyWipeReason("forgotten")});
  });
  return nodeapi::KeyForgetResult{KeyState()};
}

Out<m::AuthAddLaptopOpen> KeyFamily::AuthAddLaptopOpen(Call& c, nodeapi::AuthAddLaptopOpenParams& p) {
  if (o_.no_service) return NoService();
  auto r = o_.handoff->OpenAddLaptop(c.Ctx(), p.label.value_or(""));
  if (!r) return tl::unexpected(KeyFail(r.error()));
  return OpenedRecord<nodeapi::AuthAddLaptopOpenResult>(*r);
}

Out<m::AuthAddLaptopStatus> KeyFamily::AuthAddLaptopStatus(Call&, nodeapi::AuthAddLaptopStatusParams& p) {
  auto r = o_.handoff->Status(p.flow_id);
  if (!r) return tl::unexpected(KeyFail(r.error()));
  return *r;
}

Out<m::AuthAddLaptopTake> KeyFamily::AuthAddLaptopTake(Call&, nodeapi::AuthAddLaptopTakeParams& p) {
  auto r = o_.handoff->TakeNow(p.flow_id);
  if (!r) return tl::unexpected(KeyFail(r.error()));
  return *r;
}

Out<m::AuthLandingConfirm> KeyFamily::AuthLandingConfirm(Call& c, nodeapi::AuthLandingConfirmParams& p) {
  auto n = node_.lock();
  if (!n) return Stopping();
  auto atom = n->ConfirmLanding(p.flow_id);
  // The node's error is returned as it is, since KeyFail would turn what is not a key fault into
  // an internal error.
  if (!atom) return tl::unexpected(atom.error());
  // Held weakly so that the waiting callback does not keep a stopping node alive; the atom is
  // copied for the same wait.
  std::weak_ptr<Node> wn = n;
  c.After([wn, a = *atom] {
    auto node = wn.lock();
    if (!node) return;
    node->Publish();
    node->Emit<ev::AuthChanged>(node->LandingEvent(a));
  });
  return nodeapi::AuthLandingConfirmResult{nodeapi::Atom{atom->id, atom->name, atom->avatar_url}};
}

}  // namespace quiv::families
