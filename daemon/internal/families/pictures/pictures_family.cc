/*
 * Serves picture.get from the pictures engine and ties that engine to the node's sign-in and
 * settings. EnablePictures turns the options into the engine's config and adds the family to the
 * node, whose callbacks then reset the engine. EnablePictureCache has to run before it, because
 * the cache is handed in through the options.
 */
#include "internal/families/pictures/pictures_family.h"

#include "internal/core/binder.h"
#include "internal/core/node.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/pixcache/cache.h"
#include "internal/store/store.h"

namespace quiv::families {
namespace m = nodeapi::method;

// weak_from_this needs the family to be owned by a shared_ptr already, as EnablePictures makes it.
void PicturesFamily::Bind(Binder& b) { b.Bind<m::PictureGet>(weak_from_this(), &PicturesFamily::PictureGet); }

Out<m::PictureGet> PicturesFamily::PictureGet(rpc::Call& c, nodeapi::PictureGetParams& p) {
  auto got = eng_->Get(c.Ctx(), p.ref, p.size.str());
  if (!got) return base::Fail(got.error());
  nodeapi::PictureGetResult out;
  out.ref = std::move(got->ref);
  out.mime = std::move(got->mime);
  out.data = std::move(got->data);
  out.width = got->width;
  out.height = got->height;
  return out;
}

void PicturesFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("pictures"); }

void PicturesFamily::SignedIn(const SignInChange& change) {
  // The same account signing in again keeps its refs.
  if (change.other_account) eng_->Reset();
}

void PicturesFamily::SignedOut(SignOutKind) { eng_->Reset(); }

void PicturesFamily::SettingsChanged(const nodeapi::SettingsPatch& patch) {
  // No value is passed on: the engine reads the setting itself through cfg.outside.
  if (patch.outside_pictures) eng_->SettingsChanged();
}

std::shared_ptr<PicturesFamily> EnablePictures(const std::shared_ptr<Node>& node, PicturesOptions o) {
  if (!node || !o.process) return nullptr;
  pictures::Config cfg;
  cfg.log = o.log;
  if (o.holder) cfg.holder = [h = o.holder] { return h; };
  cfg.api_base = o.api_base;
  if (o.store) cfg.outside = [s = o.store] { return s->OutsidePictures(); };
  // A strong pointer in these callbacks would let the engine keep the node alive.
  std::weak_ptr<Node> weak = node;
  cfg.signed_in = [weak] {
    auto n = weak.lock();
    return n && n->AuthState() == "signed_in";
  };
  // An empty id stands both for a node that is gone and for nobody signed in.
  cfg.atom = [weak]() -> std::string {
    auto n = weak.lock();
    if (!n) return {};
    auto a = n->SignedInAtom();
    return a ? a->id : std::string();
  };
  cfg.transport = std::move(o.transport);
  cfg.process = pictures::WithHeaderCheck(std::move(o.process));
  cfg.disk = std::move(o.cache);
  cfg.hosts = std::move(o.hosts);
  cfg.clock = o.clock;
  cfg.executor = o.executor;
  auto engine = pictures::Engine::New(std::move(cfg));
  // Returns before AddModule, so a node without an engine does not list the feature.
  if (!engine) return nullptr;
  auto family = std::make_shared<PicturesFamily>(*engine);
  node->AddModule(family);
  return family;
}

std::shared_ptr<pixcache::Cache> EnablePictureCache(const std::shared_ptr<Node>& node,
                                                    const std::string& folder, bool on,
                                                    const std::shared_ptr<logring::Logger>& log,
                                                    std::shared_ptr<keys::Holder> holder,
                                                    std::shared_ptr<store::Store> store) {
  if (folder.empty() || !node) return nullptr;
  if (on) {
    pixcache::Config c;
    c.dir = folder;
    if (holder) c.holder = [holder] { return holder; };
    std::weak_ptr<Node> weak = node;
    c.atom = [weak]() -> std::string {
      auto n = weak.lock();
      auto a = n ? n->SignedInAtom() : std::nullopt;
      return a ? a->id : std::string();
    };
    c.device = [weak]() -> std::string {
      auto n = weak.lock();
      return n ? n->DeviceID() : std::string();
    };
    if (store) c.outside = [store] { return store->OutsidePictures(); };
    c.log = log;
    auto cache = pixcache::Cache::New(std::move(c));
    // A cache that cannot be made does not stop the start-up: the caller gets null, the same as
    // when the cache is switched off.
    if (!cache) {
      if (log) log->Warn("pixcache", "no picture cache", "err", cache.error());
      return nullptr;
    }
    (*cache)->Start();
    return *cache;
  }
  // The removal runs with or without a logger; only the warning depends on one. A failure here
  // still ends in null.
  if (auto st = pixcache::RemoveLeftover(folder); !st && log) {
    log->Warn("pixcache", "an old picture cache could not be removed", "err", st.error());
  }
  return nullptr;
}

}  // namespace quiv::families
