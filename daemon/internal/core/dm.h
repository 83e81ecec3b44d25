// The direct-message family: the Node's glue around the direct-message engine and the social link
// that carries its traffic. It builds both in one enable step, starts and stops them, serves
// dm.send, dm.share, notify.reply and notify.viewing (the other dm.* methods stay on the not-built
// answer), feeds the engine's window set from the room windows, and reports the link as dm_link.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/dm/engine.h"
#include "internal/socketlink/link.h"

namespace quiv::egress {
class HttpClient;
}
namespace quiv::store {
class Store;
}

namespace quiv::core {

class Node;
class AvatarsFamily;

struct DMOptions {
  std::shared_ptr<socketlink::Auth> auth;  // the session's credentials
  std::shared_ptr<dm::REST> rest;          // none: the HTTP client over api_base
  std::string api_base;
  std::shared_ptr<egress::HttpClient> http;
  std::string socket_url;  // none: no engine, no link
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  std::function<void(const std::string& reason)> on_wipe;
  std::string extra_roots_pem;        // a test cloud's CA (test build)
  bool plain_loopback_wipes = false;  // the test build
  // People's photos (EnableAvatars); none: no avatar_v.
  std::shared_ptr<AvatarsFamily> avatars;
};

class DMFamily;

// Builds the family and adds it to the Node; null without a social address or credentials.
base::Result<std::shared_ptr<DMFamily>> EnableDM(const std::shared_ptr<Node>& node, DMOptions o);

class DMFamily : public Module, public std::enable_shared_from_this<DMFamily> {
 public:
  DMFamily(std::weak_ptr<Node> node, std::shared_ptr<dm::Engine> engine,
           std::shared_ptr<dm::WindowSet> windows, std::shared_ptr<socketlink::Link> link);
  ~DMFamily() override;

  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts&) override;
  void SignedIn(const SignInChange&) override;
  void SignedOut(SignOutKind) override;
  void WindowSeen(const WindowFact& w) override;
  void WindowClosed(const std::string& window_id) override;
  void Stop() override;

  // Starts the engine, then the link.
  void StartDM();
  std::shared_ptr<dm::Engine> Engine() const { return engine_; }
  // The SendFailed hook: a banner reply whose failure was told.
  void NoteReplyTold(const std::string& client_id);

 private:
  void StopDM();
  bool TakeReplyTold(const std::string& client_id);

  std::weak_ptr<Node> node_;
  std::shared_ptr<dm::Engine> engine_;
  std::shared_ptr<dm::WindowSet> windows_;
  std::shared_ptr<socketlink::Link> link_;
  std::mutex mu_;
  std::map<std::string, bool> reply_told_;
  bool stopped_ = false;
};

}  // namespace quiv::core
