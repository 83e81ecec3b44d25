// The calls family: the Node's glue around the call engine. It serves the call.* methods, hears the
// sign-in, key, face and device-id changes, reports the live call in the status, and gives the
// social link its outbound guard, its hold-open and a sink that also hands call frames to the engine.
//
// The link is built before the engine (the engine needs the link as its wire), so the link's hooks
// read the engine through an atomic slot: until an engine is stored there, the guard refuses every
// call frame with the link's own no-guard error and nothing holds the link open.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/calls/engine.h"
#include "internal/core/module.h"
#include "internal/socketlink/link.h"

namespace quiv::families {

// The slot the social link's hooks read the engine from.
class CallsSlot {
 public:
  void Store(std::shared_ptr<calls::Engine> engine) { engine_.store(std::move(engine)); }
  std::shared_ptr<calls::Engine> Load() const { return engine_.load(); }

  // The link's outbound guard: the engine's, or the link's refusal while there is none.
  base::Status Guard(const socketlink::Frame& f) const;
  // The link's hold-open: a live call keeps it open.
  bool HoldOpen() const;
  // The link's sink: `inner` first, then the engine.
  std::shared_ptr<socketlink::Sink> Wrap(std::shared_ptr<socketlink::Sink> inner);

 private:
  std::atomic<std::shared_ptr<calls::Engine>> engine_;
};

class CallsFamily : public core::Module, public std::enable_shared_from_this<CallsFamily> {
 public:
  explicit CallsFamily(std::shared_ptr<calls::Engine> engine) : engine_(std::move(engine)) {}

  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const core::StatusFacts&) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind kind) override;
  void KeyLocked(std::string_view reason) override;
  void KeyUnlocked() override;
  void FaceAttached(const rpc::ClientInfo&) override;
  void DeviceIDChanged(const std::string& device_id) override;
  void LinksDown() override;
  void Stop() override;

  const std::shared_ptr<calls::Engine>& Engine() const { return engine_; }

 private:
  std::shared_ptr<calls::Engine> engine_;
};

}  // namespace quiv::families
