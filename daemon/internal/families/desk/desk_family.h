// The Companion desk in the Node: the drafts hub built over the Companion link's draft sink, its five
// drafts.* methods with the hold around the ones whose events follow the reply, its part of the
// status and features, and its clearing at sign-in and sign-out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/comms/hub.h"
#include "internal/core/module.h"
#include "internal/drafts/hub.h"
#include "internal/notify/notifier.h"

namespace quiv::dm {
class Engine;
class WindowSet;
}  // namespace quiv::dm

namespace quiv::restproxy {
class Proxy;
}
namespace quiv::store {
class Store;
}

namespace quiv::families {

class DropletFamily;

struct DraftsOptions {
  std::shared_ptr<DropletFamily> companion;  // none: no hub, no drafts.* methods
  std::shared_ptr<dm::Engine> dm;            // none: thought drafts are not taken
  std::shared_ptr<clock::Clock> clock;       // the Node's skewable clock
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
  // Called after each new draft with whether this node started its turn (the notifier's Draft).
  std::function<void(const nodeapi::Draft&, bool mine)> on_new;
};

// A thought draft as a direct message: the engine's send with the draft id as its client id;
// without an engine not_available_yet "thought exchanges are not switched on".
base::Result<drafts::ReleaseResult> ReleaseThought(const std::shared_ptr<dm::Engine>& dm,
                                                   const base::Context& ctx, const drafts::Release& r);

class DraftsFamily : public Module, public std::enable_shared_from_this<DraftsFamily> {
 public:
  DraftsFamily(std::weak_ptr<Node> node, std::shared_ptr<drafts::Hub> hub);
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override;
  void SignedIn(const SignInChange& c) override;
  void SignedOut(SignOutKind kind) override;
  const std::shared_ptr<drafts::Hub>& Hub() const { return hub_; }

 private:
  Out<nodeapi::method::DraftsList> List(rpc::Call& c, nodeapi::method::DraftsList::Params& p);
  Out<nodeapi::method::DraftsEdit> Edit(rpc::Call& c, nodeapi::method::DraftsEdit::Params& p);
  Out<nodeapi::method::DraftsRephrase> Rephrase(rpc::Call& c, nodeapi::method::DraftsRephrase::Params& p);
  Out<nodeapi::method::DraftsBless> Bless(rpc::Call& c, nodeapi::method::DraftsBless::Params& p);
  Out<nodeapi::method::DraftsDiscard> Discard(rpc::Call& c, nodeapi::method::DraftsDiscard::Params& p);
  // Runs op under a hold: released at once on a refusal, after the reply otherwise.
  base::Status Held(rpc::Call& c, const std::function<base::Status()>& op);

  std::weak_ptr<Node> node_;
  std::shared_ptr<drafts::Hub> hub_;
};

// The notifier in the Node: notify.action under a hold of the drafts hub, notify_pending in the
// status, a face attaching and the panel shown, and its records cleared with the drafts.
class NotifyFamily : public Module, public std::enable_shared_from_this<NotifyFamily> {
 public:
  NotifyFamily(std::shared_ptr<notify::Notifier> n, std::shared_ptr<drafts::Hub> hub);
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override;
  void FaceAttached(const rpc::ClientInfo& c) override;
  void PanelShown() override;
  void SignedIn(const SignInChange& c) override;
  void SignedOut(SignOutKind kind) override;
  const std::shared_ptr<notify::Notifier>& Notifier() const { return n_; }

 private:
  std::shared_ptr<notify::Notifier> n_;
  std::shared_ptr<drafts::Hub> hub_;
};

struct NotifyOptions {
  std::shared_ptr<DropletFamily> companion;
  std::shared_ptr<DraftsFamily> drafts;
  std::shared_ptr<dm::WindowSet> windows;  // none: no thread is ever on screen
  std::shared_ptr<store::Store> settings;  // the prefs; none: the defaults
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
};

// Builds the notifier over the drafts hub (none without it), sets it in the Companion family's notice
// proxy and adds the family to the Node.
std::shared_ptr<NotifyFamily> EnableNotify(const std::shared_ptr<Node>& node, NotifyOptions o);

// The comms hub in the Node: comms.get and the three pairing methods, the link checks before a
// pairing, and the reset at sign-out, expiry and a sign-in of another account.
class CommsFamily : public Module, public std::enable_shared_from_this<CommsFamily> {
 public:
  CommsFamily(std::shared_ptr<comms::Hub> hub, std::shared_ptr<gateway::Manager> link);
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void SignedIn(const SignInChange& c) override;
  void SignedOut(SignOutKind kind) override;
  const std::shared_ptr<comms::Hub>& Hub() const { return hub_; }

 private:
  std::shared_ptr<comms::Hub> hub_;
  std::shared_ptr<gateway::Manager> link_;
};

// The precondition of a pairing, read from the link's snapshot: needs_companion, insecure_link or
// droplet_away; none when the link is up on an encrypted endpoint.
base::Status CommsLinkErr(gateway::Manager& link);

struct CommsOptions {
  std::shared_ptr<DropletFamily> companion;
  std::shared_ptr<restproxy::Proxy> rest;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
};

// Builds the comms hub with the droplet's status row through the REST proxy, sets it in the link's
// comms sink and adds the family; nothing without the link or the proxy.
std::shared_ptr<CommsFamily> EnableComms(const std::shared_ptr<Node>& node, CommsOptions o);

// Builds the hub, sets it in the link's draft sink and adds the family to the Node; nothing (a null
// family) without the Companion link.
std::shared_ptr<DraftsFamily> EnableDrafts(const std::shared_ptr<Node>& node, DraftsOptions o);

}  // namespace quiv::families
