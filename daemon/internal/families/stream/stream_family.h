// The Stream family: the outbox of the person's Stream over the Companion link. It serves
// stream.post, earns the feature "stream_post", binds the outbox at sign-in and empties it at
// sign-out and key wipe, wakes its loop on every status publication, and mirrors each direct
// message this laptop sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/core/module.h"
#include "internal/stream/outbox.h"

namespace quiv::gateway {
class Manager;
}
namespace quiv::dm {
class REST;
struct MirrorIn;
}  // namespace quiv::dm
namespace quiv::clock {
class Executor;
}
namespace quiv::restproxy {
class Proxy;
}

namespace quiv::families {

struct StreamOptions {
  std::string dir;  // the daemon's data folder
  std::shared_ptr<gateway::Manager> companion;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  // Given: used instead of the link sender (tests).
  std::function<base::Status(const std::string& id, const stream::Json& data)> send;
  // Given: used instead of the link's secure flag (tests).
  std::function<bool()> secure;
  // Whether the droplet holds the Stream's key; none: asked as `ask_key` says.
  std::function<base::Result<bool>(const base::Context&)> ready;
  // Without `ready`: the droplet's key is asked through the REST proxy handed over with UseRest (the
  // proxy is made after the Stream); until it is handed over the key counts as not checked and rows
  // wait. False: the key is not asked.
  bool ask_key = false;
};

// Whether the droplet holds the key to seal Stream rows: a stream.export of one row through the
// proxy's public row, ended after 15 s on the clock; the answer's key_ready, false when absent. An
// answer that is not a JSON object, or whose key_ready is not true or false, is an error.
base::Result<bool> StreamKeyReady(restproxy::Proxy& proxy, clock::Clock& clock, const base::Context& ctx);

class StreamFamily final : public Module, public std::enable_shared_from_this<StreamFamily> {
 public:
  StreamFamily(std::weak_ptr<Node> node, std::shared_ptr<gateway::Manager> companion,
               std::shared_ptr<clock::Executor> executor, std::shared_ptr<logring::Logger> log,
               std::shared_ptr<clock::Clock> clock = nullptr);

  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void Published() override;
  void SignedIn(const SignInChange& change) override;
  void SignedOut(SignOutKind kind) override;
  void LinksDown() override;
  void Stop() override;

  // Starts the outbox's loop once.
  void StartStream();
  // Read-only: the link is on the cloud fallback and the Companion did not offer "stream_post".
  bool ReadOnly();
  // The direct-message engine's hook after a message was sent: mirrored on a task of its own.
  void Mirror(const dm::MirrorIn& in, const std::shared_ptr<dm::REST>& friends);

  // The REST proxy the droplet's key is asked through (ask_key).
  void UseRest(const std::shared_ptr<restproxy::Proxy>& proxy);
  // The key probe over that proxy.
  base::Result<bool> KeyReady(const base::Context& ctx);

  const std::shared_ptr<stream::Service>& Service() const { return svc_; }
  void SetService(std::shared_ptr<stream::Service> svc) { svc_ = std::move(svc); }

 private:
  Out<nodeapi::method::StreamPost> Post(rpc::Call& c, nodeapi::StreamPostParams& p);

  std::weak_ptr<Node> node_;
  std::shared_ptr<gateway::Manager> mgr_;
  std::shared_ptr<clock::Executor> executor_;
  std::shared_ptr<logring::Logger> log_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<stream::Service> svc_;
  std::mutex rest_mu_;
  std::weak_ptr<restproxy::Proxy> rest_;
  std::atomic<bool> started_{false};
  base::Context loop_ = base::Context::WithCancel(base::Context());
};

// The link sender: the frame goes out as the link's "stream_event" unless the Stream is read-only.
base::Status SendOverLink(gateway::Manager& mgr, bool read_only, const std::string& id,
                          const stream::Json& data);

// Opens the outbox in the data folder and adds the family; fails without a Companion link manager
// (unless a sender is given) or when the outbox cannot be opened.
base::Result<std::shared_ptr<StreamFamily>> EnableStream(const std::shared_ptr<Node>& node, StreamOptions o);

}  // namespace quiv::families
