/*
 * Builds the avatar engine from the node's options and connects it to the session, the REST
 * clients, the direct-message engine and the room engine. EnableAvatars creates the engine and
 * registers the family with the node, but the engine starts only in AvatarsFromDM, once its link
 * sources are set. The callbacks reach the node and the other engines through weak pointers and
 * give an empty answer when the target is gone. Afterwards the family passes sign-in, key and stop
 * events to the engine and answers the avatar request.
 */
#include "internal/families/avatars/avatars_family.h"

#include "internal/avatars/profile.h"
#include "internal/channels/engine.h"
#include "internal/core/binder.h"
#include "internal/core/node.h"
#include "internal/egress/egress.h"
#include "internal/families/media/media_family.h"
#include "internal/session/memory.h"

namespace quiv::families {
namespace m = nodeapi::method;

// Gives null, with nothing registered, when the node, the session or the API base is absent; the
// two functions below accept that null and do nothing. One MediaAuth is shared by the REST clients
// and the default picture fetcher.
std::shared_ptr<AvatarsFamily> EnableAvatars(const std::shared_ptr<Node>& node, AvatarOptions o) {
  if (!node || !o.session || o.api_base.empty()) return nullptr;
  auto auth = std::make_shared<MediaAuth>(o.session);
  avatars::Config cfg;
  cfg.clock = o.clock;
  cfg.executor = o.executor;
  cfg.log = o.log;
  cfg.holder = o.holder;
  cfg.policy.hosts = o.hosts;
  cfg.disk = o.cache;
  cfg.net = o.net;
  // A fetcher given in the options replaces this one entirely. The default one uses its own
  // 15-second client for blobs, even when o.client is set.
  if (!cfg.net) {
    media::HttpConfig hc;
    hc.base = o.api_base;
    hc.auth = auth;
    hc.blob = media::DoerOf(egress::Client(std::chrono::seconds(15)));
    auto http = std::make_shared<media::HTTP>(std::move(hc));
    cfg.net = [http](const base::Context& ctx, const std::string& link, int64_t cap) {
      return http->Get(ctx, link, cap);
    };
  }
  media::Doer client = o.client ? o.client : media::DoerOf(egress::Client(std::chrono::seconds(15)));
  auto profile = std::make_shared<avatars::ProfileHTTP>(avatars::RestConfig{o.api_base, auth, client});
  auto friends = std::make_shared<avatars::FriendsHTTP>(avatars::RestConfig{o.api_base, auth, client});
  cfg.profile = [profile](const base::Context& ctx, int64_t atom) { return profile->Avatar(ctx, atom); };
  cfg.friends = [friends](const base::Context& ctx, int64_t atom) { return friends->Links(ctx, atom); };
  // The node is given the family, which holds the engine and so this callback; a strong pointer
  // here could keep them all alive in a cycle.
  std::weak_ptr<Node> weak = node;
  cfg.self = [weak] {
    avatars::Self me;
    auto n = weak.lock();
    auto a = n ? n->SignedInAtom() : std::nullopt;
    // Only digits, and at most 18 of them, reach stoll: the largest such value, 10^18 - 1, fits in
    // 64 bits, so the conversion cannot throw. Anything else counts as not signed in.
    if (!a || a->id.empty() || a->id.find_first_not_of("0123456789") != std::string::npos ||
        a->id.size() > 18)
      return me;
    me.atom = std::stoll(a->id);
    me.link = a->avatar_url.value_or("");
    me.signed_in = true;
    return me;
  };
  auto family = std::make_shared<AvatarsFamily>(avatars::Engine::New(std::move(cfg)));
  node->AddModule(family);
  return family;
}

void AvatarsIntoDM(const std::shared_ptr<AvatarsFamily>& family, dm::Config& c) {
  if (!family) return;
  std::weak_ptr<avatars::Engine> weak = family->engine();
  c.avatar_v = [weak](const std::string& link) {
    auto e = weak.lock();
    return e ? e->V(link) : std::string();
  };
}

void AvatarsFromDM(const std::shared_ptr<AvatarsFamily>& family, const std::shared_ptr<dm::Engine>& engine,
                   const std::shared_ptr<channels::Engine>& rooms) {
  if (!family) return;
  std::weak_ptr<dm::Engine> weak = engine;
  std::weak_ptr<channels::Engine> weak_rooms = rooms;
  // A person met only in a Space is known to the room engine alone.
  family->engine()->SetSources(
      [weak, weak_rooms](const std::string& atom) {
        auto e = weak.lock();
        // The direct-message engine is asked first; the rooms are tried only when it is gone or
        // has no link.
        std::string link = e ? e->AvatarURL(atom) : std::string();
        if (link.empty())
          if (auto r = weak_rooms.lock()) link = r->AvatarURL(atom);
        return link;
      },
      [weak_rooms](const std::string& room) {
        auto r = weak_rooms.lock();
        return r ? r->PortraitURL(room) : std::string();
      });
  family->engine()->Start();
}

void AvatarsFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("avatars"); }

void AvatarsFamily::SignedIn(const SignInChange& change) {
  // Signing in again to the same account keeps the engine's state, whereas signing out resets it
  // whatever the kind.
  if (change.other_account) eng_->Reset();
}

void AvatarsFamily::SignedOut(SignOutKind) { eng_->Reset(); }

void AvatarsFamily::KeyLocked(std::string_view) { eng_->KeyChanged(); }

void AvatarsFamily::KeyUnlocked() { eng_->KeyChanged(); }

void AvatarsFamily::Stop() { eng_->Stop(); }

// weak_from_this needs the family to be owned by a shared_ptr already, as EnableAvatars arranges
// before adding it to the node.
void AvatarsFamily::Bind(Binder& b) { b.Bind<m::AvatarGet>(weak_from_this(), &AvatarsFamily::AvatarGet); }

Out<m::AvatarGet> AvatarsFamily::AvatarGet(rpc::Call& c, nodeapi::AvatarGetParams& p) {
  auto r = eng_->Get(c.Ctx(), p.who.str(), p.id);
  if (!r) return base::Fail(r.error());
  nodeapi::AvatarGetResult out;
  out.v = r->v;
  out.mime = nodeapi::AvatarGetResultMime(r->mime);
  // The result is local to this call, so the picture bytes are moved out rather than copied.
  out.data = std::move(r->data);
  out.width = r->width;
  out.height = r->height;
  return out;
}

}  // namespace quiv::families
