// The memory family: wiki.ops.send and wiki.ops.status over the durable queue of Memory line edits.
// A send needs the atom's own hold or shortcut; a forget goes alone and needs a held witness from the
// menu-bar app. The queue binds to the signed-in atom, empties on a sign-out and on the key wipe,
// hears every status publication (the link turning secure wakes it) and runs its delivery loop from
// the Companion link's start until shutdown. It earns the feature "memory_edit".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/core/module.h"
#include "internal/logring/logger.h"
#include "internal/wikiops/wikiops.h"

namespace quiv::nodewitness {
class Verifier;
}

namespace quiv::families {

struct MemoryOptions {
  std::string dir;    // the configuration folder
  std::string token;  // the socket's token; empty: no witness key, so no forget passes
  // The transport; none: the REST proxy's Memory rows through `call`.
  std::shared_ptr<wikiops::Transport> transport;
  wikiops::RowCaller call;       // none: no REST door
  std::function<bool()> secure;  // none: no droplet link
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  std::function<void(std::string_view event, std::string json)> emit;
};

class MemoryFamily final : public core::Module, public std::enable_shared_from_this<MemoryFamily> {
 public:
  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;
  void Published() override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind kind) override;
  void LinksDown() override;
  void Stop() override;

  // Starts the queue's delivery loop once.
  void StartMemory();
  const std::shared_ptr<wikiops::Service>& Queue() const { return svc_; }

  // wiki.ops.send's work over the raw params.
  core::Out<nodeapi::method::WikiOpsSend> Send(rpc::Call& c);

  MemoryFamily(std::shared_ptr<wikiops::Service> svc, std::unique_ptr<nodewitness::Verifier> ver);
  ~MemoryFamily() override;

 private:
  std::shared_ptr<wikiops::Service> svc_;
  std::unique_ptr<nodewitness::Verifier> ver_;
  base::Context loop_ = base::Context::WithCancel(base::Context());
  std::atomic<bool> started_{false};
};

// Builds the queue and the family. Fails without a droplet link ("core: Memory edits need the
// droplet link") or without any way to the droplet ("core: Memory edits need the rooms' REST door").
base::Result<std::shared_ptr<MemoryFamily>> EnableMemory(MemoryOptions o);

}  // namespace quiv::families
