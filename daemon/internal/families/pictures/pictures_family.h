// The pictures family: picture.get over the pictures engine, the engine's resets at sign-in and
// sign-out and after a change of the outside-pictures setting, and the picture cache's start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/avatars/photo.h"
#include "internal/core/module.h"
#include "internal/pictures/pictures.h"

namespace quiv::keys {
class Holder;
}
namespace quiv::store {
class Store;
}
namespace quiv::pixcache {
class Cache;
}

namespace quiv::families {

// Picture processing under the fetch's scope: bytes, the longest side and the byte cap of the result.
using PictureProcess = std::function<tl::expected<avatars::Photo, std::string>(
    const base::Context& fetch, std::span<const uint8_t>, int, size_t)>;

struct PicturesOptions {
  // The processor every outside picture is decoded and re-encoded with; without one no engine is made.
  PictureProcess process;
  // The picture cache, when start-up made one (EnablePictureCache); the engine keeps its art there.
  std::shared_ptr<pixcache::Cache> cache;
  std::string api_base;
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<store::Store> store;  // the outside-pictures setting; absent: allowed
  pictures::Hosts hosts = pictures::DefaultHosts();
  pictures::Transport transport;  // the engine's egress client when empty
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
};

class PicturesFamily final : public Module, public std::enable_shared_from_this<PicturesFamily> {
 public:
  explicit PicturesFamily(std::shared_ptr<pictures::Engine> engine) : eng_(std::move(engine)) {}
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;
  void SignedIn(const SignInChange& change) override;
  void SignedOut(SignOutKind kind) override;
  void SettingsChanged(const nodeapi::SettingsPatch& patch) override;

  const std::shared_ptr<pictures::Engine>& engine() const { return eng_; }

 private:
  Out<nodeapi::method::PictureGet> PictureGet(rpc::Call& c, nodeapi::PictureGetParams& p);

  std::shared_ptr<pictures::Engine> eng_;
};

// Builds the pictures engine over the options' processor and cache and adds its family; with no
// processor nothing is built and picture.get stays not available.
std::shared_ptr<PicturesFamily> EnablePictures(const std::shared_ptr<Node>& node, PicturesOptions o);

// The picture cache at start-up. Switched off, no cache is made and one an earlier build left in
// `folder` is removed; a start without a folder logs nothing.
// Switched on, the cache is made over the Node's sign-in and device id and the holder given, started
// and returned, for the pictures engine and the photos to keep their art there; otherwise null.
std::shared_ptr<pixcache::Cache> EnablePictureCache(const std::shared_ptr<Node>& node,
                                                    const std::string& folder, bool on,
                                                    const std::shared_ptr<logring::Logger>& log,
                                                    std::shared_ptr<keys::Holder> holder = nullptr,
                                                    std::shared_ptr<store::Store> store = nullptr);

}  // namespace quiv::families
