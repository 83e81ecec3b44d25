/*
 * Copies what the direct messages need out of the shared kit into their options, then starts
 * photos and the direct-message engine on the Node. The Companion, the stream and the host
 * overrides are optional: where one is missing, its callback stays empty or the default stays in
 * place. Callbacks hold the objects they need and not the kit, which is only borrowed for the
 * length of the call. The finished engine is put back into the kit for others to use.
 */
#include "internal/families/dm/setup.h"

#include "internal/egress/egress.h"
#include "internal/families/avatars/avatars_family.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/dm/dmlink.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/media/media_family.h"
#include "internal/families/stream/stream_family.h"

namespace quiv::families {

base::Status SetUpDirectMessages(Kit& kit) {
  DMOptions dmo;
  dmo.auth = std::make_shared<SocketAuth>(kit.memory);
  dmo.api_base = kit.api_url;
  dmo.http = egress::Client(std::chrono::seconds(15));
  dmo.socket_url = kit.social_url;
  dmo.holder = kit.key_holder;
  dmo.store = kit.settings;
  dmo.clock = kit.clock;
  dmo.executor = kit.executor;
  dmo.log = kit.log;
  dmo.plain_loopback_wipes = kit.test_build;
  dmo.companion = kit.companion ? kit.companion->Manager() : nullptr;
  dmo.opener = kit.opener;
  // Drafts() is asked once, here, and the callback keeps the pointer it got, so it needs no access
  // to the kit later.
  if (kit.companion)
    dmo.settled = [proxy = kit.companion->Drafts()](const std::string& client_id,
                                                    const std::string& message_id,
                                                    bool ok) { proxy->Settled(client_id, message_id, ok); };
  if (kit.companion) {
    auto notices = kit.companion->Notices();
    dmo.notify = [notices](const dm::NotifyIn& in) {
      // The receiver is looked up at every message, since there may be none at that moment; the
      // notice is then skipped.
      if (auto n = notices->Get()) n->DM(in.thread_id, in.name, in.preview);
    };
    dmo.reply_failed = [notices](const std::string& thread, const std::string& name,
                                 const std::string& kind) {
      if (auto n = notices->Get()) n->ReplyFailed(thread, name, kind);
    };
  }
  dmo.links = kit.links;
  dmo.mint = kit.mint;
  dmo.video_thumbs = kit.picture_hosts.video_thumbs;
  dmo.on_wipe = kit.wipe_key;
  dmo.outbound_guard = kit.call_guard;
  dmo.hold_open = kit.call_hold_open;
  dmo.call_sink = kit.call_sink;
  // A weak pointer, so the direct messages do not keep the stream family alive; once it is gone,
  // mirroring does nothing.
  if (kit.stream)
    dmo.mirror = [weak = std::weak_ptr<StreamFamily>(kit.stream)](const dm::MirrorIn& in,
                                                                  const std::shared_ptr<dm::REST>& rest) {
      if (auto s = weak.lock()) s->Mirror(in, rest);
    };
  dmo.media = std::make_shared<MediaOptions>();
  dmo.media->session = kit.memory;
  dmo.media->client = media::DoerOf(egress::Client(std::chrono::seconds(15)));
  dmo.media->companion = kit.companion;
  // Also weak: the saves get a null pointer when there are no hands or they are already gone.
  dmo.media->saves.hands = [weak = std::weak_ptr<HandsFamily>(kit.hands)] { return weak.lock(); };
  dmo.media->saves.opener = [opener = kit.opener] { return opener; };
  if (kit.media_hosts) dmo.media->hosts = *kit.media_hosts;
  // People's photos, fetched from storage and re-encoded before any client sees them; the
  // direct-message engine names them by version and starts the engine with its own.
  AvatarOptions ao;
  ao.api_base = kit.api_url;
  ao.session = kit.memory;
  ao.holder = kit.key_holder;
  ao.clock = kit.clock;
  ao.executor = kit.executor;
  ao.log = kit.log;
  ao.cache = kit.picture_cache;
  if (kit.photo_hosts) ao.hosts = *kit.photo_hosts;
  // Photos come with the engine that names them: without a social address there is neither, and
  // avatar.get answers not_available_yet like dm.*.
  if (!dmo.socket_url.empty()) dmo.avatars = EnableAvatars(kit.node, std::move(ao));
  auto enabled = EnableDM(kit.node, std::move(dmo));
  // kit.dm is assigned only on success, so after a failure it still holds what it held before.
  if (!enabled) return base::Fail(enabled.error());
  kit.dm = *enabled;
  return {};
}

}  // namespace quiv::families
