// The key family's doors over the key holder and the hand-off service, and the hand-off service's
// view of the session memory: the adapters through which the Node depends on neither package.
#pragma once

#include <memory>

#include "internal/families/key/key_family.h"
#include "internal/handoff/handoff.h"
#include "internal/keys/holder.h"
#include "internal/keystore/vault.h"
#include "internal/session/memory.h"

namespace quiv::families {

// Joins the holder and the vault into one KeyHolder. State, atom, fingerprint and locking come
// from the holder; the store's name, its attention word, the need for a person and the passphrase
// come from the vault.
class HolderDoor : public families::KeyHolder {
 public:
  HolderDoor(std::shared_ptr<keys::MemoryHolder> holder, std::shared_ptr<keystore::Vault> vault)
      : holder_(std::move(holder)), vault_(std::move(vault)) {}
  families::HeldState State() override;
  std::int64_t AtomID() override { return holder_->AtomID(); }
  bool HasContextKey() override { return holder_->HasContextKey(); }
  std::optional<std::string> Fingerprint() override;
  std::string StoreName() override { return vault_->Store(); }
  std::string Attention() override { return vault_->Attention(); }
  std::optional<bool> NeedsPerson() override { return vault_->NeedsPerson(); }
  // True comes back whatever the holder was doing, so it does not tell whether an unlock was under
  // way.
  bool CancelUnlock() override {
    holder_->CancelUnlock();
    return true;
  }
  void Lock() override { holder_->Lock(); }
  base::Status Forget() override { return holder_->Forget(); }
  bool OnProbed(std::function<void()> cb) override {
    holder_->OnProbed(std::move(cb));
    return true;
  }
  // Empty when the vault's sealer takes no passphrase, otherwise the result of priming the vault
  // with it.
  std::optional<base::Status> Passphrase(std::string_view passphrase) override;

 private:
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::shared_ptr<keystore::Vault> vault_;
};

// Passes the family's hand-off calls to the service. The calls that can fail are defined in the
// .cc file, where Fault rewrites their errors; the rest forward directly.
class HandoffDoor : public families::KeyHandoff {
 public:
  explicit HandoffDoor(std::shared_ptr<handoff::Service> svc) : svc_(std::move(svc)) {}
  void Bind(std::function<void(const nodeapi::HandoffProgress&)> progress,
            std::function<void()> changed) override {
    svc_->Bind(std::move(progress), std::move(changed));
  }
  bool HasAdd() override { return svc_->HasAdd(); }
  base::Result<families::KeyOpened> OpenKeyOnly(const base::Context& ctx, const std::string& label) override;
  base::Result<families::KeyOpened> OpenAddLaptop(const base::Context& ctx,
                                                  const std::string& label) override;
  base::Result<nodeapi::HandoffProgress> Status(const std::string& flow_id) override;
  base::Result<nodeapi::HandoffProgress> TakeNow(const std::string& flow_id) override;
  base::Status Cancel(const base::Context& ctx, const std::string& flow_id) override;
  // The gate may be null: KeyUnlock passes none, so an unlock by hand has no last check. AutoOpen
  // passes the address of a local function, so the pointer must not be used after the call
  // returns.
  base::Status UnlockIf(const base::Context& ctx, const std::function<bool()>* gate) override;
  base::Status Lock() override;
  base::Status Forget() override;
  bool Mismatch() override { return svc_->Mismatch(); }

  // The service's refusal as the family's fault; the holder's "locked" as the family's.
  static base::Error Fault(const base::Error& e);

 private:
  std::shared_ptr<handoff::Service> svc_;
};

// Lets the hand-off service read and refresh the session. Atom and Token agree on being signed
// out: an empty token gives an empty atom.
class SessionDoor : public handoff::Session {
 public:
  explicit SessionDoor(std::shared_ptr<session::Memory> memory) : memory_(std::move(memory)) {}
  nodeapi::Atom Atom() override;
  base::Status Refresh(const base::Context& ctx) override { return memory_->Refresh(ctx); }
  std::string Token() override { return memory_->Token(); }

 private:
  std::shared_ptr<session::Memory> memory_;
};

}  // namespace quiv::families
