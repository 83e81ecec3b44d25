/*
 * Turns the start-up kit's engines into one proxy configuration, builds the proxy and its family
 * from it, and adds the family to the Node. The proxy reaches the engines through callbacks that
 * read their state at the moment of each call. The session memory is held strongly by those
 * callbacks, while the Companion link, pictures and message engines are held weakly, so the proxy
 * does not keep them alive. The engines must therefore be in the kit before this runs, and the
 * Stream gets the proxy last.
 */
#include "internal/families/restproxy/setup.h"

#include "internal/avatars/photo.h"
#include "internal/channels/engine.h"
#include "internal/core/node.h"
#include "internal/dm/engine.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/stream/stream_family.h"
#include "internal/gateway/manager.h"
#include "internal/pictures/pictures.h"
#include "internal/session/api.h"
#include "internal/session/memory.h"

namespace quiv::families {

namespace {

// The session memory as the proxy's session: its refresh's two telling failures in the proxy's words.
class MemorySession final : public restproxy::Session {
 public:
  explicit MemorySession(std::shared_ptr<session::Memory> memory) : memory_(std::move(memory)) {}
  std::string Token() override { return memory_->Token(); }
  // Signed out and expired are marked as the proxy's own errors so it can tell them apart; another
  // failure goes back unchanged.
  base::Status Refresh(const base::Context& ctx) override {
    auto st = memory_->Refresh(ctx);
    if (st) return {};
    if (st.error().Is(session::kErrSignedOut))
      return base::Fail(st.error().Mark(restproxy::kErrRefreshSignedOut));
    if (st.error().Is(session::kErrSessionExpired))
      return base::Fail(st.error().Mark(restproxy::kErrRefreshExpired));
    return st;
  }

 private:
  std::shared_ptr<session::Memory> memory_;
};

}  // namespace

base::Result<std::shared_ptr<RestProxyFamily>> SetupRestProxy(RestProxyDeps d) {
  // Only these two are required, as both are used below without a further check; the other engines
  // may be absent.
  if (!d.node || !d.memory)
    return base::Fail("families: the REST proxy needs the Node and the session memory");
  restproxy::Config cfg;
  std::shared_ptr<session::Memory> memory = d.memory;
  cfg.session = std::make_shared<MemorySession>(memory);
  // Token and user id come from one GetCreds read, so the pair belongs to one session; with no
  // credentials the snapshot is empty.
  cfg.snapshot = [memory]() -> restproxy::SessionSnapshot {
    auto creds = memory->GetCreds();
    if (!creds) return {};
    return {creds->token, creds->user_id};
  };
  cfg.api_base = d.api_base;
  // Without a Companion the four callbacks in this block stay unset.
  if (d.companion) {
    std::weak_ptr<gateway::Manager> weak = d.companion;
    // The endpoint is looked up at each call, so a new droplet address counts without rebuilding
    // the proxy; a manager that is gone and an absent endpoint both give an empty string.
    cfg.droplet_base = [weak]() -> std::string {
      auto m = weak.lock();
      if (!m) return {};
      return m->GetSnapshot().droplet.endpoint.value_or("");
    };
    // A manager that is gone reads as false, here and in the two callbacks after it.
    cfg.secure = [weak] {
      auto m = weak.lock();
      return m && m->GetSnapshot().droplet.secure;
    };
    cfg.cloud = [weak] {
      auto m = weak.lock();
      return m && m->GetSnapshot().droplet.cloud;
    };
    cfg.id_headers = [weak] {
      auto m = weak.lock();
      return m && m->NodeFeature("id_headers");
    };
  }
  if (d.pictures) {
    std::weak_ptr<pictures::Engine> weak = d.pictures;
    cfg.walk = [weak](std::string_view json) -> base::Result<std::string> {
      auto e = weak.lock();
      // Fails instead of handing the JSON back unwalked once the engine has gone.
      if (!e) return base::Fail("families: the pictures engine is gone");
      return e->Walk(json);
    };
  }
  // A missing engine gives an empty weak pointer whose lock yields null, so the guards are
  // installed in any case and refuse every id when neither engine is there.
  std::weak_ptr<dm::Engine> weak_dm = d.dm;
  std::weak_ptr<channels::Engine> weak_rooms = d.rooms;
  // "chat": a thread the direct-message engine knows or a room the rooms engine knows.
  cfg.guards["chat"] = [weak_dm, weak_rooms](const std::string& id,
                                             const std::map<std::string, std::string>&) {
    if (auto e = weak_dm.lock(); e && e->InThread(id)) return true;
    if (auto r = weak_rooms.lock(); r && r->InRoom(id)) return true;
    return false;
  };
  // "message": a message one of the engines holds, in the thread the call names, if it names one.
  cfg.guards["message"] = [weak_dm, weak_rooms](const std::string& id,
                                                const std::map<std::string, std::string>& ids) {
    // The direct-message engine is asked first, and the rooms engine only when it has no thread
    // for the message.
    std::optional<std::string> thread;
    if (auto e = weak_dm.lock()) thread = e->MessageThread(id);
    if (!thread)
      if (auto r = weak_rooms.lock()) thread = r->MessageThread(id);
    if (!thread) return false;
    // For a message in thread "t1", chatId "t1" passes and channelId "t2" is refused; an absent or
    // empty id is not compared, so a call that names no thread passes.
    for (const char* k : {"chatId", "channelId"}) {
      auto it = ids.find(k);
      if (it != ids.end() && !it->second.empty() && it->second != *thread) return false;
    }
    return true;
  };
  cfg.on_session_expired = [memory] { memory->Expired(); };
  cfg.picture = [](std::string_view bytes) -> base::Result<restproxy::PictureOut> {
    // The span only views the caller's bytes without copying them, so it must not be kept beyond
    // this call.
    auto photo = avatars::ProcessTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 512, 262144);
    if (!photo) return base::Fail("families: " + photo.error());
    return restproxy::PictureOut{photo->mime, photo->data, photo->width, photo->height};
  };
  cfg.log = d.log;
  cfg.http = d.http;  // none: the proxy builds its client on the shared outbound transport
  auto proxy = restproxy::Proxy::New(std::move(cfg));
  std::function<void()> after_reach;
  // Without a direct-message engine after_reach stays empty, which the family's constructor
  // allows.
  if (d.dm) {
    after_reach = [weak_dm] {
      if (auto e = weak_dm.lock()) e->NoteReachabilityChanged(base::Context());
    };
  }
  auto family = std::make_shared<RestProxyFamily>(proxy, std::move(after_reach));
  d.node->AddModule(family);
  return family;
}

base::Status SetUpRestProxy(Kit& kit) {
  RestProxyDeps deps;
  deps.node = kit.node;
  deps.memory = kit.memory;
  deps.api_base = kit.api_url;
  if (kit.companion) deps.companion = kit.companion->Manager();
  deps.pictures = kit.pictures;
  if (kit.dm) {
    deps.dm = kit.dm->Engine();
    deps.rooms = kit.dm->Rooms();
  }
  deps.log = kit.log;
  auto made = SetupRestProxy(std::move(deps));
  if (!made) return base::Fail(made.error());
  // Set only after success, so a failed setup leaves the kit's entry as it was.
  kit.rest = *made;
  // The Stream, made before the proxy, asks the droplet's key through it.
  if (kit.stream) kit.stream->UseRest((*made)->Proxy());
  return {};
}

}  // namespace quiv::families
