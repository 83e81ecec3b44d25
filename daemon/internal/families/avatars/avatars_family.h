// The avatars family: the photo engine over the session and the account API, avatar.get, and the
// engine's resets at sign-in to another account, sign-out, key changes and stop. The direct-message
// family builds it next to the media engine and hands its V to the message engines.
#pragma once

#include <memory>
#include <string>

#include "internal/avatars/engine.h"
#include "internal/core/module.h"
#include "internal/dm/engine.h"
#include "internal/media/http.h"

namespace quiv::session {
class Memory;
}
namespace quiv::channels {
class Engine;
}
namespace quiv::pixcache {
class Cache;
}

namespace quiv::families {

struct AvatarOptions {
  std::string api_base;
  std::shared_ptr<session::Memory> session;
  avatars::Getter net;  // the photo download; else storage reads over a 15 s same-host client
  media::Doer client;   // the profile and friends calls; else a 15 s same-host client
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  avatars::PhotoHosts hosts;               // the test build names its own
  std::shared_ptr<pixcache::Cache> cache;  // the picture cache; none while it is switched off
};

class AvatarsFamily final : public Module, public std::enable_shared_from_this<AvatarsFamily> {
 public:
  explicit AvatarsFamily(std::shared_ptr<avatars::Engine> engine) : eng_(std::move(engine)) {}
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;
  void SignedIn(const SignInChange& change) override;
  void SignedOut(SignOutKind kind) override;
  void KeyLocked(std::string_view reason) override;
  void KeyUnlocked() override;
  void Stop() override;

  const std::shared_ptr<avatars::Engine>& engine() const { return eng_; }

 private:
  Out<nodeapi::method::AvatarGet> AvatarGet(rpc::Call& c, nodeapi::AvatarGetParams& p);

  std::shared_ptr<avatars::Engine> eng_;
};

// The message engines' side: their avatar_v is the photo engine's V, and once the engines exist, the
// photo engine learns people's links from them (the direct-message engine first, then the room
// engine) and the Spaces' portraits from the room engine (none without one), and starts.
void AvatarsIntoDM(const std::shared_ptr<AvatarsFamily>& family, dm::Config& c);
void AvatarsFromDM(const std::shared_ptr<AvatarsFamily>& family, const std::shared_ptr<dm::Engine>& engine,
                   const std::shared_ptr<channels::Engine>& rooms = nullptr);

// Builds the engine and adds the family to the Node (not started: the direct-message family starts
// it with its own engine). Null without a session and the API address.
std::shared_ptr<AvatarsFamily> EnableAvatars(const std::shared_ptr<Node>& node, AvatarOptions o);

}  // namespace quiv::families
