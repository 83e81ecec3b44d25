/*
 * Puts one media engine to work for the node's RPC methods, the direct-message engine and the
 * attachments of a chat turn. EnableMedia fills the engine's config, wraps the engine in the
 * family, adds the family to the node and only then starts the engine. The RPC methods pass their
 * parameters to the engine and copy its answer, or its error, into the method's own result.
 * Sign-in, sign-out and key events arrive through the module hooks and become resets or key
 * notices on that same engine.
 */
#include "internal/families/media/media_family.h"

#include "internal/core/binder.h"
#include "internal/core/node.h"
#include "internal/rpc/error.h"
#include "internal/session/memory.h"

namespace quiv::families {
namespace m = nodeapi::method;

// Without a session this is an error, while Token and Snapshot report the same case as a value.
base::Status MediaAuth::Refresh(const base::Context& ctx) {
  if (!a_) return base::Fail("core: no session");
  return a_->Refresh(ctx);
}

// The flag is false, and the token empty, both when there is no session and when the session holds
// no credentials.
std::pair<std::string, bool> MediaAuth::Token() {
  auto c = a_ ? a_->GetCreds() : std::nullopt;
  if (!c) return {{}, false};
  return {c->token, true};
}

// The optional is filled on both paths: without credentials it holds a default Snap, not nullopt.
// Token and user come from one GetCreds call, so they belong to the same sign-in.
std::optional<media::Auth::Snap> MediaAuth::Snapshot() {
  auto c = a_ ? a_->GetCreds() : std::nullopt;
  if (!c) return Snap{};
  return Snap{c->token, c->user_id, true};
}

namespace {

// One taken set of uploads as the direct-message engine sees it. It shares ownership of the engine
// too, because Refs needs the engine to describe the set.
class DMOutgoing final : public dm::Outgoing {
 public:
  DMOutgoing(std::shared_ptr<media::Engine> e, std::shared_ptr<media::Outgoing> out)
      : eng_(std::move(e)), out_(std::move(out)) {}
  // The engine answers with a text and a flag. When the flag is false the text is dropped and the
  // caller gets nullopt.
  std::optional<std::string> FileBody(std::string_view caption) override {
    auto [body, one_file] = out_->FileBody(caption);
    if (!one_file) return std::nullopt;
    return body;
  }
  base::Result<dm::OutgoingParts> Parts(envelope::Sealer& sealer, const std::string& nonce,
                                        const std::string& own_atom, bool companion) override {
    auto w = out_->Parts(sealer, nonce, own_atom, companion);
    if (!w) return base::Fail(w.error());
    return dm::OutgoingParts{std::move(w->message_type), std::move(w->uri), std::move(w->pulse_metadata)};
  }
  std::vector<nodeapi::MediaRef> Refs() override { return eng_->Refs(*out_); }
  std::string Type() override { return out_->typ(); }
  // A borrowed pointer, valid only while this object lives; the adapter's Sent uses it to name the
  // set to the engine.
  const media::Outgoing* Set() const { return out_.get(); }

 private:
  std::shared_ptr<media::Engine> eng_;
  std::shared_ptr<media::Outgoing> out_;
};

class DMMediaAdapter final : public dm::Media {
 public:
  explicit DMMediaAdapter(std::shared_ptr<media::Engine> e) : eng_(std::move(e)) {}
  // Copied field by field because the two types name things differently: sender_id becomes sender,
  // iv becomes body_nonce and opened becomes body.
  std::vector<nodeapi::MediaRef> Describe(const dm::DescribeIn& in) override {
    media::Incoming m;
    m.scope = in.scope;
    m.message_id = in.message_id;
    m.sender = in.sender_id;
    m.body_nonce = in.iv;
    m.message_type = in.message_type;
    m.uri = in.uri;
    m.pulse_metadata = in.pulse_metadata;
    m.sealer = in.sealer;
    m.body = in.opened;
    return eng_->Describe(m);
  }
  std::optional<nodeapi::MediaRef> DescribeGif(const std::string& scope, const std::string& message_id,
                                               const std::string& gif_url) override {
    auto r = eng_->DescribeGif(scope, message_id, gif_url);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // A refusal by the engine, such as the same id given twice, passes through unchanged; otherwise
  // the set is wrapped so that Sent can recognise it later.
  base::Result<std::shared_ptr<dm::Outgoing>> Take(const std::vector<std::string>& media_ids) override {
    auto t = eng_->Take(media_ids);
    if (!t) return base::Fail(t.error());
    return std::shared_ptr<dm::Outgoing>(std::make_shared<DMOutgoing>(eng_, std::move(*t)));
  }
  // Once marked, the upload can no longer be taken, and its bytes open under an id made from the
  // message: scope dm and message 7001 give dm:7001:0 for the first item.
  void Sent(dm::Outgoing& set, const std::string& scope, const std::string& message_id) override {
    // Only sets this adapter made reach here; anything else has nothing of ours to mark.
    if (auto* mine = dynamic_cast<DMOutgoing*>(&set)) eng_->Sent(mine->Set(), scope, message_id);
  }

 private:
  std::shared_ptr<media::Engine> eng_;
};

}  // namespace

// A null engine gives a null Media, so the adapter's methods can use their engine without checking
// it.
std::shared_ptr<dm::Media> DMMedia(std::shared_ptr<media::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<DMMediaAdapter>(std::move(engine));
}

// The returned function holds the engine weakly, so whoever keeps it does not keep the engine
// alive. Once the engine is gone, each call answers not_available_yet.
AttachmentSource AttachmentsOf(std::weak_ptr<media::Engine> engine) {
  return [engine](const std::vector<std::string>& ids) -> base::Result<std::vector<gateway::Attachment>> {
    auto e = engine.lock();
    if (!e) return rpc::Fail("not_available_yet", "attachments need the media family");
    auto copies = e->Copies(ids);
    if (!copies) return base::Fail(copies.error());
    std::vector<gateway::Attachment> out;
    out.reserve(copies->size());
    for (auto& c : *copies)
      out.push_back({std::move(c.kind), std::move(c.mime), std::move(c.name), c.data.str()});
    return out;
  };
}

std::shared_ptr<MediaFamily> EnableMedia(const std::shared_ptr<Node>& node, MediaOptions o) {
  if (!node) return nullptr;
  std::shared_ptr<media::Net> net = o.net;
  // A ready client wins, and api_base, session and client are then not read. These checks come
  // before the node is touched, so a null return leaves it as it was.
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
  // The family owns the engine and is itself handed to the node, so a strong node pointer in this
  // callback could close an ownership cycle. Events after the node is gone are dropped.
  std::weak_ptr<Node> weak = node;
  cfg.emit = [weak](const nodeapi::EventDataMediaState& ev) {
    if (auto n = weak.lock()) n->Emit<nodeapi::event::MediaState>(ev);
  };
  // The fallback clock serves only the save callback; cfg.clock gets the option as given, even
  // when null.
  std::shared_ptr<clock::Clock> clk = o.clock ? o.clock : clock::Real();
  cfg.save = [doors = o.saves, clk](const base::Context& ctx, const nodeapi::MediaSaveParams& p,
                                    std::string_view bytes) {
    return SaveMedia(doors, ctx, p, bytes, clk->Now());
  };
  cfg.stamp = [doors = o.saves](const nodeapi::MediaSaveParams& p, const std::string& name) {
    return StampSaved(doors, p, name);
  };
  // The config is moved into the engine here, so every field and callback must be set above this
  // line.
  auto family = std::make_shared<MediaFamily>(media::Engine::New(std::move(cfg)), node, o.saves);
  node->AddModule(family);
  family->engine()->Start();
  if (auto companion = o.companion.lock()) companion->SetAttachments(AttachmentsOf(family->engine()));
  return family;
}

void MediaFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("media"); }

// Signing in again to the same account keeps what the engine holds; only a change of account
// resets it.
void MediaFamily::SignedIn(const SignInChange& change) {
  if (change.other_account) eng_->Reset();
}

void MediaFamily::SignedOut(SignOutKind) { eng_->Reset(); }

// Lock and unlock send the engine the same notice, which does not say which of the two happened.
void MediaFamily::KeyLocked(std::string_view) { eng_->KeyChanged(); }

void MediaFamily::KeyUnlocked() { eng_->KeyChanged(); }

void MediaFamily::Stop() { eng_->Stop(); }

// Handlers hold the family weakly. weak_from_this needs an object owned by a shared_ptr, as
// EnableMedia makes it; otherwise the pointer is empty.
void MediaFamily::Bind(Binder& b) {
  std::weak_ptr<MediaFamily> weak = weak_from_this();
  b.Bind<m::MediaOpen>(weak, &MediaFamily::MediaOpen);
  b.Bind<m::MediaRead>(weak, &MediaFamily::MediaRead);
  b.Bind<m::MediaClose>(weak, &MediaFamily::MediaClose);
  b.Bind<m::MediaUploadBegin>(weak, &MediaFamily::MediaUploadBegin);
  b.Bind<m::MediaUploadChunk>(weak, &MediaFamily::MediaUploadChunk);
  b.Bind<m::MediaUploadEnd>(weak, &MediaFamily::MediaUploadEnd);
  BindSaved(b);
}

// The state can still be "fetching", in which case the caller opens the same id again until it
// changes.
Out<m::MediaOpen> MediaFamily::MediaOpen(rpc::Call& c, nodeapi::MediaOpenParams& p) {
  auto r = eng_->Open(c.Ctx(), p.media_id);
  if (!r) return base::Fail(r.error());
  nodeapi::MediaOpenResult out;
  out.media = std::move(r->media);
  out.chunk_size = r->chunk_size;
  out.state = r->state;
  return out;
}

Out<m::MediaRead> MediaFamily::MediaRead(rpc::Call& c, nodeapi::MediaReadParams& p) {
  auto r = eng_->Read(c.Ctx(), p.media_id, p.offset, p.length);
  if (!r) return base::Fail(r.error());
  nodeapi::MediaReadResult out;
  out.data = std::move(r->data);
  out.eof = r->eof;
  return out;
}

Out<m::MediaClose> MediaFamily::MediaClose(rpc::Call& c, nodeapi::MediaCloseParams& p) {
  if (auto st = eng_->Close(c.Ctx(), p.media_id); !st) return base::Fail(st.error());
  return nodeapi::MediaCloseResult{};
}

Out<m::MediaUploadBegin> MediaFamily::MediaUploadBegin(rpc::Call& c, nodeapi::MediaUploadBeginParams& p) {
  auto r = eng_->UploadBegin(c.Ctx(), {p.kind.str(), p.mime, p.size, p.name});
  if (!r) return base::Fail(r.error());
  nodeapi::MediaUploadBeginResult out;
  out.upload_id = r->first;
  out.chunk_size = r->second;
  return out;
}

// The chunk's data goes to the engine as base64 text, not as raw bytes.
Out<m::MediaUploadChunk> MediaFamily::MediaUploadChunk(rpc::Call& c, nodeapi::MediaUploadChunkParams& p) {
  auto r = eng_->UploadChunk(c.Ctx(), p.upload_id, p.offset, p.data);
  if (!r) return base::Fail(r.error());
  nodeapi::MediaUploadChunkResult out;
  out.received = *r;
  return out;
}

// The id in the returned reference is the one that Take and the chat attachments accept
// afterwards.
Out<m::MediaUploadEnd> MediaFamily::MediaUploadEnd(rpc::Call& c, nodeapi::MediaUploadEndParams& p) {
  auto r = eng_->UploadEnd(c.Ctx(), p.upload_id);
  if (!r) return base::Fail(r.error());
  nodeapi::MediaUploadEndResult out;
  out.media = std::move(*r);
  return out;
}

}  // namespace quiv::families
