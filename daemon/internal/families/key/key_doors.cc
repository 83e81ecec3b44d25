/*
 * Carries calls between the key family's interfaces and the holder, the vault, the hand-off
 * service and the session memory. A hand-off call goes straight to the service, and a failure
 * comes back through Fault, so the family meets its own fault types. Opened repacks a started flow
 * in the family's record.
 */
#include "internal/families/key/key_doors.h"

#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::families {

families::HeldState HolderDoor::State() {
  switch (holder_->State()) {
    case keys::State::kEmpty:
      return families::HeldState::kEmpty;
    case keys::State::kLocked:
      return families::HeldState::kLocked;
    // A state added to keys::State is reported as unlocked unless it gets a case of its own.
    default:
      return families::HeldState::kUnlocked;
  }
}

std::optional<std::string> HolderDoor::Fingerprint() {
  auto pub = holder_->PublicKey();
  if (!pub) return std::nullopt;
  return keys::Fingerprint(*pub);
}

std::optional<base::Status> HolderDoor::Passphrase(std::string_view passphrase) {
  // The sealer's type decides. Empty means the vault takes no passphrase at all, while a failed
  // status from Prime means that this one was refused; KeyUnlock answers the two differently.
  if (dynamic_cast<keystore::Passphrase*>(&vault_->SealerOf()) == nullptr) return std::nullopt;
  return vault_->Prime(passphrase);
}

base::Error HandoffDoor::Fault(const base::Error& e) {
  // Keeps the reason, message and retry flag as a KeyFault payload, which AsKeyFault finds again
  // in KeyFail and WipeKey.
  if (const handoff::Failure* f = handoff::AsFailure(e))
    return families::MakeKeyFault({f->reason, f->message, f->retryable});
  if (e.Is(keys::kErrLocked)) return families::kErrKeyLocked;
  // Other errors pass unchanged, and KeyFail later shows them to the client as a plain internal
  // error.
  return e;
}

namespace {

families::KeyOpened Opened(const handoff::OpenResult& r) {
  return families::KeyOpened{r.flow_id, r.qr, r.label, r.emoji, r.expires_at, r.expires_in};
}

}  // namespace

base::Result<families::KeyOpened> HandoffDoor::OpenKeyOnly(const base::Context& ctx,
                                                           const std::string& label) {
  auto r = svc_->OpenKeyOnly(ctx, label);
  if (!r) return base::Fail(Fault(r.error()));
  return Opened(*r);
}

base::Result<families::KeyOpened> HandoffDoor::OpenAddLaptop(const base::Context& ctx,
                                                             const std::string& label) {
  auto r = svc_->OpenAddLaptop(ctx, label);
  if (!r) return base::Fail(Fault(r.error()));
  return Opened(*r);
}

base::Result<nodeapi::HandoffProgress> HandoffDoor::Status(const std::string& flow_id) {
  auto r = svc_->Status(flow_id);
  if (!r) return base::Fail(Fault(r.error()));
  return r;
}

base::Result<nodeapi::HandoffProgress> HandoffDoor::TakeNow(const std::string& flow_id) {
  auto r = svc_->TakeNow(flow_id);
  if (!r) return base::Fail(Fault(r.error()));
  return r;
}

base::Status HandoffDoor::Cancel(const base::Context& ctx, const std::string& flow_id) {
  if (auto st = svc_->Cancel(ctx, flow_id); !st) return base::Fail(Fault(st.error()));
  return {};
}

base::Status HandoffDoor::UnlockIf(const base::Context& ctx, const std::function<bool()>* gate) {
  if (auto st = svc_->UnlockIf(ctx, gate); !st) return base::Fail(Fault(st.error()));
  return {};
}

base::Status HandoffDoor::Lock() {
  if (auto st = svc_->Lock(); !st) return base::Fail(Fault(st.error()));
  return {};
}

base::Status HandoffDoor::Forget() {
  if (auto st = svc_->Forget(); !st) return base::Fail(Fault(st.error()));
  return {};
}

nodeapi::Atom SessionDoor::Atom() {
  session::Atom a = memory_->GetAtom();
  // Without a token the answer is an empty atom, even if the memory still holds an id.
  if (memory_->Token().empty()) return {};
  return nodeapi::Atom{a.id, a.name, a.avatar_url};
}

}  // namespace quiv::families
