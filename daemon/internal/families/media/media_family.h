// The media family: the media engine built over the session and the account API, its methods and
// its resets at sign-in, sign-out, key locks and stop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/module.h"
#include "internal/dm/media.h"
#include "internal/families/companion/companion_family.h"
#include "internal/media/engine.h"
#include "internal/media/http.h"

namespace quiv::session {
class Memory;
}
namespace quiv::acthand {
class FileOpener;
}

namespace quiv::families {

// The session as the media client's Auth: the bearer token and the signed-in user read together.
class MediaAuth final : public media::Auth {
 public:
  explicit MediaAuth(std::shared_ptr<session::Memory> a) : a_(std::move(a)) {}
  base::Status Refresh(const base::Context& ctx) override;
  std::pair<std::string, bool> Token() override;
  std::optional<Snap> Snapshot() override;

 private:
  std::shared_ptr<session::Memory> a_;
};

class HandsFamily;

// What a save into a granted folder and the opening of a saved file reach: the hands (their grants,
// write hand, audit log and witnesses) and the desktop's opener. Each is read at the call; where one
// is absent the methods that need it answer not_available_yet.
struct SaveDoors {
  std::function<std::shared_ptr<HandsFamily>()> hands;
  std::function<std::shared_ptr<acthand::FileOpener>()> opener;
};

struct MediaOptions {
  std::string api_base;
  std::shared_ptr<session::Memory> session;
  std::shared_ptr<media::Net> net;  // a ready-made client; else one over api_base and the session
  media::Doer client;               // the REST client's exchange; the engine's default when empty
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  std::function<bool(std::string_view)> trusted_host;
  media::Hosts hosts;
  // The Companion family, whose chat turns then carry finished uploads.
  std::weak_ptr<DropletFamily> companion;
  SaveDoors saves;
};

class MediaFamily final : public Module, public std::enable_shared_from_this<MediaFamily> {
 public:
  explicit MediaFamily(std::shared_ptr<media::Engine> engine, std::weak_ptr<Node> node = {},
                       SaveDoors saves = {})
      : eng_(std::move(engine)), node_(std::move(node)), saves_(std::move(saves)) {}
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;
  void SignedIn(const SignInChange& change) override;
  void SignedOut(SignOutKind kind) override;
  void KeyLocked(std::string_view reason) override;
  void KeyUnlocked() override;
  void Stop() override;

  const std::shared_ptr<media::Engine>& engine() const { return eng_; }

 private:
  void BindSaved(Binder& b);
  Out<nodeapi::method::MediaOpen> MediaOpen(rpc::Call& c, nodeapi::MediaOpenParams& p);
  Out<nodeapi::method::MediaRead> MediaRead(rpc::Call& c, nodeapi::MediaReadParams& p);
  Out<nodeapi::method::MediaClose> MediaClose(rpc::Call& c, nodeapi::MediaCloseParams& p);
  Out<nodeapi::method::MediaUploadBegin> MediaUploadBegin(rpc::Call& c, nodeapi::MediaUploadBeginParams& p);
  Out<nodeapi::method::MediaUploadChunk> MediaUploadChunk(rpc::Call& c, nodeapi::MediaUploadChunkParams& p);
  Out<nodeapi::method::MediaUploadEnd> MediaUploadEnd(rpc::Call& c, nodeapi::MediaUploadEndParams& p);

  std::shared_ptr<media::Engine> eng_;
  std::weak_ptr<Node> node_;
  SaveDoors saves_;
};

// The media engine as the direct-message engine's Media: received references, and the attachments of
// a send.
std::shared_ptr<dm::Media> DMMedia(std::shared_ptr<media::Engine> engine);

// The engine's finished uploads as a chat turn's attachments.
AttachmentSource AttachmentsOf(std::weak_ptr<media::Engine> engine);

// The media engine's save callback: writes bytes under a folder grant of the node's hands, never
// replacing a file, and notes the save in the hands' audit log once the file is there.
base::Result<std::string> SaveMedia(const SaveDoors& doors, const base::Context& ctx,
                                    const nodeapi::MediaSaveParams& p, std::string_view bytes,
                                    base::Time now);
// The API error of a refused write.
base::Error SaveFail(const base::Error& e);
// The saved file's device, inode and size, looked at below the grant without following a link.
media::FileStamp StampSaved(const SaveDoors& doors, const nodeapi::MediaSaveParams& p,
                            const std::string& name);
// Opens or reveals a file this laptop saved, after checking that it is still the one written.
base::Result<std::string> SavedOpen(const SaveDoors& doors, media::Engine* eng, const base::Context& ctx,
                                    const nodeapi::MediaSavedOpenParams& p);

// Builds the media engine and adds its family to the node, only with a ready client or with both a
// session and the account API's address; otherwise nothing (the media methods stay not available).
// The engine is started here.
std::shared_ptr<MediaFamily> EnableMedia(const std::shared_ptr<Node>& node, MediaOptions o);

}  // namespace quiv::families
