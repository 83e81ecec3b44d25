/*
 * Connects the media engine to the Node: it picks the network, gives the engine callbacks into the
 * Node, registers the family as a module and starts the engine. Afterwards requests flow from the
 * bound methods into the engine and its results are copied into the reply types, while sign-in and
 * key hooks tell the engine to reset or look again. Callbacks and handlers hold weak pointers, so
 * neither keeps the Node or the engine alive.
 */
#include "internal/core/media.h"

#include "internal/core/binder.h"
#include "internal/core/node.h"
#include "internal/session/memory.h"

namespace quiv::core {
namespace m = nodeapi::method;

base::Status MediaAuth::Refresh(const base::Context& ctx) {
  if (!a_) return base::Fail("core: no session");
  return a_->Refresh(ctx);
}

// The flag tells a missing session or missing credentials apart from a token; the string is empty
// in that case.
std::pair<std::string, bool> MediaAuth::Token() {
  auto c = a_ ? a_->GetCreds() : std::nullopt;
  if (!c) return {{}, false};
  return {c->token, true};
}

std::optional<media::Auth::Snap> MediaAuth::Snapshot() {
  auto c = a_ ? a_->GetCreds() : std::nullopt;
  // Without credentials the optional still holds a value, a default Snap, and not nullopt.
  if (!c) return Snap{};
  return Snap{c->token, c->user_id, true};
}

// Returns null when there is no node, or when no net is supplied and the session or the API base
// is missing. A supplied net is used as it is, and the session, base and client options are then
// not read.
std::shared_ptr<MediaFamily> EnableMedia(const std::shared_ptr<Node>& node, MediaOptions o) {
  if (!node) return nullptr;
  std::shared_ptr<media::Net> net = o.net;
  if (!net) {
    if (!o.session || o.api_base.empty()) return nullptr;
    media::HttpConfig hc;
    hc.base = o.api_base;
    hc.auth = std::make_shared<MediaAuth>(o.session);
    hc.client = o.client;
    net = std::make_shared<media::HTTP>(std::move(hc));
  }
  media::Config cfg;
  cfg.clock = o.clock;
  cfg.executor = o.executor;
  cfg.log = o.log;
  cfg.holder = o.holder;
  cfg.net = std::move(net);
  cfg.trusted_host = o.trusted_host;
  cfg.hosts = o.hosts;
  std::weak_ptr<Node> weak = node;
  cfg.emit = [weak](const nodeapi::EventDataMediaState& ev) {
    if (auto n = weak.lock()) n->Emit<nodeapi::event::MediaState>(ev);
  };
  // Saving needs a time even when no clock was given, so the real clock stands in.
  std::shared_ptr<clock::Clock> clk = o.clock ? o.clock : clock::Real();
  cfg.save = [weak, clk](const base::Context& ctx, const nodeapi::MediaSaveParams& p,
                         std::string_view bytes) {
    // The node may already be gone when a save arrives, in which case SaveMedia receives a null
    // pointer.
    return SaveMedia(weak.lock(), ctx, p, bytes, clk->Now());
  };
  cfg.stamp = [weak](const nodeapi::MediaSaveParams& p, const std::string& name) {
    return StampSaved(weak.lock(), p, name);
  };
  auto family = std::make_shared<MediaFamily>(media::Engine::New(std::move(cfg)), node);
  node->AddModule(family);
  family->engine()->Start();
  return family;
}

void MediaFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("media"); }

void MediaFamily::SignedIn(const SignInChange& change) {
  // A new sign-in to the same account keeps the engine's state; only a change of account resets
  // it.
  if (change.other_account) eng_->Reset();
}

void MediaFamily::SignedOut(SignOutKind) { eng_->Reset(); }

// Lock and unlock send the same signal, and the reason is not passed on.
void MediaFamily::KeyLocked(std::string_view) { eng_->KeyChanged(); }

void MediaFamily::KeyUnlocked() { eng_->KeyChanged(); }

void MediaFamily::Stop() { eng_->Stop(); }

void MediaFamily::Bind(Binder& b) {
  // Each handler locks this pointer for the length of its call, so the engine cannot vanish
  // midway. Once the engine is gone, the handlers answer with an "internal" error.
  std::weak_ptr<media::Engine> weak = eng_;
  auto eng = [weak] { return weak.lock(); };
  auto stopping = [] { return rpc::Fail("internal", "the node is stopping"); };

  b.Bind<m::MediaOpen>([eng, stopping](rpc::Call& c, nodeapi::MediaOpenParams& p) -> Out<m::MediaOpen> {
    auto e = eng();
    if (!e) return stopping();
    auto r = e->Open(c.Ctx(), p.media_id);
    if (!r) return base::Fail(r.error());
    nodeapi::MediaOpenResult out;
    out.media = std::move(r->media);
    out.chunk_size = r->chunk_size;
    out.state = r->state;
    return out;
  });
  b.Bind<m::MediaRead>([eng, stopping](rpc::Call& c, nodeapi::MediaReadParams& p) -> Out<m::MediaRead> {
    auto e = eng();
    if (!e) return stopping();
    auto r = e->Read(c.Ctx(), p.media_id, p.offset, p.length);
    if (!r) return base::Fail(r.error());
    nodeapi::MediaReadResult out;
    out.data = std::move(r->data);
    out.eof = r->eof;
    return out;
  });
  b.Bind<m::MediaClose>([eng, stopping](rpc::Call& c, nodeapi::MediaCloseParams& p) -> Out<m::MediaClose> {
    auto e = eng();
    if (!e) return stopping();
    if (auto st = e->Close(c.Ctx(), p.media_id); !st) return base::Fail(st.error());
    return nodeapi::MediaCloseResult{};
  });
  b.Bind<m::MediaUploadBegin>(
      [eng, stopping](rpc::Call& c, nodeapi::MediaUploadBeginParams& p) -> Out<m::MediaUploadBegin> {
        auto e = eng();
        if (!e) return stopping();
        auto r = e->UploadBegin(c.Ctx(), {p.kind.str(), p.mime, p.size, p.name});
        if (!r) return base::Fail(r.error());
        nodeapi::MediaUploadBeginResult out;
        // The engine returns a pair: the upload id first, then the chunk size.
        out.upload_id = r->first;
        out.chunk_size = r->second;
        return out;
      });
  b.Bind<m::MediaUploadChunk>(
      [eng, stopping](rpc::Call& c, nodeapi::MediaUploadChunkParams& p) -> Out<m::MediaUploadChunk> {
        auto e = eng();
        if (!e) return stopping();
        auto r = e->UploadChunk(c.Ctx(), p.upload_id, p.offset, p.data);
        if (!r) return base::Fail(r.error());
        nodeapi::MediaUploadChunkResult out;
        out.received = *r;
        return out;
      });
  b.Bind<m::MediaUploadEnd>(
      [eng, stopping](rpc::Call& c, nodeapi::MediaUploadEndParams& p) -> Out<m::MediaUploadEnd> {
        auto e = eng();
        if (!e) return stopping();
        auto r = e->UploadEnd(c.Ctx(), p.upload_id);
        if (!r) return base::Fail(r.error());
        nodeapi::MediaUploadEndResult out;
        out.media = std::move(*r);
        return out;
      });
  BindSaved(b);
}

}  // namespace quiv::core
