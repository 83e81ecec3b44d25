// Opening received direct messages: pulses and history rows into one opening record, opened with
// the key holder and the sender's key, then built into the contract's message.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/dm/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/envelope/jsonmap.h"
#include "internal/envelope/quote.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::dm {

namespace {

using Json = nlohmann::json;

}  // namespace

Engine::Wire Engine::PulseWire(const socketlink::Pulse& p) {
  Wire w;
  w.message_id = p.message_id;
  w.sender_id = p.sender_id;
  w.recipient_id = p.recipient_id;
  w.timestamp = p.timestamp;
  w.message_type = p.message_type;
  w.sealed = p.sealed;
  w.iv = p.iv;
  w.enc_version = p.enc_version;
  if (auto k = keys::DecodeB64(p.sender_public_key)) w.sender_key = *k;
  w.pulse_metadata = p.pulse_metadata;
  w.uri = p.uri;
  w.reply_data = p.reply_data;
  w.sender_name = p.sender_name;
  w.client_id = p.client_id;
  return w;
}

void Engine::RowWire(Row&& r, Wire& w) {
  // The row is the page's own: its texts move into the wire instead of being copied. The ids and
  // keys stay in the row (the row's key is read after this). The wire is the page's one wire, filled
  // anew for each row (every field is set here), so that its buffers serve row after row.
  w.message_id = r.message_id;
  w.sender_id = r.sender_id;
  w.recipient_id = r.recipient_id;
  w.timestamp = std::move(r.timestamp);
  TrimQuotesInPlace(w.timestamp);
  w.message_type = r.message_type;
  if (r.is_encrypted) {
    w.sealed = std::move(r.message);
    if (r.iv)
      w.iv = std::move(*r.iv);
    else
      w.iv.clear();
    w.enc_version = r.enc_version.value_or(0);
  } else {
    w.sealed.clear();
    w.iv.clear();
    w.enc_version = 0;
  }
  w.sender_key.clear();
  w.pulse_metadata = std::move(r.pulse_metadata);
  w.uri = std::move(r.uri);
  w.reply_data = std::move(r.reply_data);
  w.status = std::move(r.status);
  w.reaction_summary = std::move(r.reaction_summary);
  w.edited = r.is_edited;
  w.sender_name.clear();
  w.client_id.clear();
}

Engine::OpenedWire Engine::OpenWire(const Wire& w, SealerMemo* memo, bool key_checked) {
  OpenedWire o;
  if (!key_checked && KeyErr()) {
    o.state = "key_missing";
    return o;
  }
  if (!w.sealed.empty() && !w.iv.empty() && w.sender_key.size() == 32) {
    std::unique_ptr<envelope::Sealer> own;
    envelope::Sealer* sealer = nullptr;
    if (memo) {
      if (!memo->second || memo->first != w.sender_key) *memo = {w.sender_key, SealerFor(w.sender_key)};
      sealer = memo->second.get();
    } else {
      own = SealerFor(w.sender_key);
      sealer = own.get();
    }
    auto text = sealer->Open(w.sealed, w.iv, w.enc_version);
    if (text) {
      o.state = "ok";
      o.text = std::move(*text);
      if (std::string_view(w.message_type) == "gif") {
        Json msg = Json::object();
        msg["message_type"] = "gif";
        if (auto u = ParseAny(w.uri)) msg["uri"] = *u;
        if (auto m = ParseAny(w.pulse_metadata)) msg["pulse_metadata"] = *m;
        o.gif = envelope::OpenGifWire(sealer, msg);
      }
      if (auto r = ParseObject(w.reply_data)) o.reply = envelope::OpenReply(sealer, *r);
      return o;
    }
    if (text.error().Is(keys::kErrLocked)) {
      o.state = "key_missing";
      return o;
    }
  }
  o.state = "failed";
  return o;
}

base::Result<socketlink::Opened> Engine::Open(const base::Context&, const socketlink::Pulse& pulse) {
  Wire w = PulseWire(pulse);
  OpenedWire o = OpenWire(w);
  socketlink::Opened out;
  out.state = o.state;
  out.plaintext = o.text;
  if (!o.gif.empty() || o.reply) {
    Json meta = Json::object();
    if (!o.gif.empty()) meta["gif"] = o.gif;
    if (o.reply) meta["reply"] = *o.reply;
    out.meta = meta.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

std::optional<nodeapi::ChatMessage> Engine::MessageFromReceived(const socketlink::Received& r) {
  auto self = Self();
  if (!self || r.pulse.scope != "dm") return std::nullopt;
  // The other side names the thread and the sender the author: a pulse without an account id for
  // either has no conversation to stand in and would be built outside the contract.
  const std::string& other = r.pulse.sender_id == self->atom ? r.pulse.recipient_id : r.pulse.sender_id;
  if (!IsPathID(other) || !IsPathID(r.pulse.sender_id)) {
    Logf("debug", "pulse dropped: no peer id", "message", r.pulse.message_id);
    return std::nullopt;
  }
  Wire w = PulseWire(r.pulse);
  OpenedWire o;
  o.state = r.opened.state;
  o.text = r.opened.plaintext;
  if (auto m = ParseObject(r.opened.meta)) {
    if (auto g = m->find("gif"); g != m->end() && g->is_string()) o.gif = g->get<std::string>();
    if (auto rp = m->find("reply"); rp != m->end() && rp->is_object()) o.reply = *rp;
  }
  if (r.pulse.echo) w.status = "sent";
  return Build(self->atom, self->name, o, w);
}

nodeapi::ChatMessage Engine::Build(const std::string& own, const std::string& own_name, OpenedWire& o,
                                   const Wire& w, const nodeapi::Peer* sender) {
  nodeapi::ChatMessage m;
  BuildInto(m, own, own_name, o, w, sender);
  return m;
}

void Engine::BuildInto(nodeapi::ChatMessage& m, const std::string& own, const std::string& own_name,
                       OpenedWire& o, const Wire& w, const nodeapi::Peer* sender) {
  bool from_me = w.sender_id == own;
  m.scope = "dm";
  m.message_id = w.message_id;
  m.thread_id = from_me ? w.recipient_id : w.sender_id;
  m.from_me = from_me;
  // A time written as the contract writes it is taken as it is; the clock is read only for a row
  // whose time reads as none.
  m.at = TimeText(w.timestamp, [this] { return clock_->Now(); });
  m.kind = KindOf(w.message_type);
  m.status = StatusOf(w.status, from_me);
  m.decrypt = o.state;
  SetOrigin(m, w, own, own_name, sender,
            [this](const std::string& id, const std::string& name) { return PeerStruct(id, name); });
  std::string mended;
  std::string_view text = ShownUtf8(o.text, mended);
  // Read in place: the opened text was valid UTF-8 as it came (ShownUtf8 looked once).
  const bool valid_as_opened = text.data() == o.text.data();
  // Words compared in place (Word): a length check first, then the bytes, no call for each word.
  const std::string kind_word = m.kind.str();
  const Word kind(kind_word);
  const bool opened = Word(o.state) == "ok";
  if (opened) {
    std::string shown;
    if (kind == "gif") {
      shown = GifCaption(text, o.gif);
    } else if (kind == "call" || kind == "share" || kind == "unknown") {
    } else if (kind == "poll") {
      if (auto p = DecodePollBody(text)) {
        nodeapi::ChatPoll poll;
        poll.question = Clean(p->question, kMaxPollQuestion);
        poll.multiple = p->multiple;
        for (size_t i = 0; i < p->options.size(); ++i)
          poll.options.push_back({std::to_string(i), Clean(p->options[i], kMaxPollOption), 0, false});
        m.poll = std::move(poll);
      } else {
        m.kind = "unknown";
      }
    } else if (!text.empty()) {
      if (valid_as_opened && o.text.size() <= kMaxText) {
        // Valid and within the limit (Clean would copy it whole): the opened text becomes the
        // message's without a copy or a second look, and is read there from now on.
        m.text = std::move(o.text);
        text = *m.text;
      } else {
        m.text = Clean(text, kMaxText);
      }
    }
    if (!shown.empty()) m.text = Clean(shown, kMaxText);
    if (o.reply && kind != "call")
      if (auto rv = ReplyView(own, *o.reply)) m.reply_to = std::move(*rv);
  }
  const std::string k2_word = m.kind.str();
  const Word k2(k2_word);
  if (k2 == "gif") {
    m.media = GifRef(cfg_.media.get(), "dm", w.message_id, o.gif);
  } else if (k2 == "file" || k2 == "image" || k2 == "video" || k2 == "voice") {
    if (cfg_.media) {
      std::unique_ptr<envelope::Sealer> sealer;
      if (w.sender_key.size() == 32) sealer = SealerFor(w.sender_key);
      m.media = cfg_.media->Describe({"dm", w.message_id, w.sender_id, w.iv, w.message_type, w.uri,
                                      w.pulse_metadata, sealer.get(), std::string(text)});
    }
    if (m.media.empty()) {
      nodeapi::MediaRef ref;
      ref.media_id = w.message_id;
      ref.kind = k2 == "file" ? std::string_view("file") : k2.view();
      ref.mime = "application/octet-stream";
      m.media.push_back(ref);
    }
    if (m.media.size() > 32) m.media.resize(32);
  }
  ApplyKind(m, w.message_type, w.pulse_metadata, text, opened);
  m.reactions = ReactionsView(w.message_id, w.reaction_summary);
}

std::string Engine::PersonName(const std::string& atom, const std::string& hint) {
  std::string h = Clean(hint, kMaxName);
  std::lock_guard l(mu_);
  auto& p = people_[atom];
  if (!h.empty()) {
    if (p.name.empty()) p.name = h;
    return h;
  }
  if (p.name.empty() && p.avatar.empty()) {
    people_.erase(atom);
    return "";
  }
  return p.name;
}

nodeapi::Peer Engine::PeerStruct(const std::string& atom, const std::string& hint) {
  nodeapi::Peer p;
  p.atom_id = atom;
  p.name = PersonName(atom, hint);
  std::string avatar, key;
  {
    std::lock_guard l(mu_);
    if (auto it = people_.find(atom); it != people_.end()) avatar = it->second.avatar;
    if (auto it = peer_key_.find(atom); it != peer_key_.end()) key = it->second.pub;
  }
  if (!avatar.empty() && cfg_.avatar_v) {
    std::string v = cfg_.avatar_v(avatar);
    if (!v.empty()) p.avatar_v = v;
  }
  if (key.size() == 32) p.fingerprint = keys::Fingerprint(key);
  return p;
}

nodeapi::Peer Engine::Peer(const std::string& atom) { return PeerStruct(atom, ""); }

std::string Engine::AvatarURL(const std::string& atom) {
  std::lock_guard l(mu_);
  auto it = people_.find(atom);
  return it == people_.end() ? "" : it->second.avatar;
}

void Engine::RememberPeople(const std::vector<Conv>& rows) {
  std::lock_guard l(mu_);
  for (const auto& c : rows) {
    if (c.peer_id.empty()) continue;
    auto& p = people_[c.peer_id];
    std::string name = Clean(c.display_name, kMaxName);
    if (!name.empty()) p.name = name;
    if (!c.avatar_url.empty()) p.avatar = c.avatar_url;
  }
}

std::optional<nodeapi::ChatMessageReplyTo> Engine::ReplyView(const std::string& own, const Json& reply) {
  (void)own;
  std::string id;
  if (auto it = reply.find("message_id"); it != reply.end()) id = envelope::IDString(*it);
  if (id.empty())
    if (auto it = reply.find("messageId"); it != reply.end()) id = envelope::IDString(*it);
  if (id.empty()) return std::nullopt;
  std::string name;
  if (auto it = reply.find("sender_id"); it != reply.end()) {
    std::string sid = envelope::IDString(*it);
    if (!sid.empty()) {
      std::lock_guard l(mu_);
      if (auto p = people_.find(sid); p != people_.end()) name = p->second.name;
    }
  }
  auto held = Find(id);
  QuoteViewOut q = QuoteView(reply, held ? &held->second : nullptr);
  nodeapi::ChatMessageReplyTo r;
  r.message_id = Clean(id, kMaxMessageID);
  r.preview = Clean(OneLine(base::ToValidUtf8(q.preview), 80), kMaxPreview);
  r.from_name = Clean(name, kMaxName);
  if (q.kind) r.kind = *q.kind;
  r.share = q.share;
  return r;
}

std::vector<nodeapi::ChatMessageReactionsItem> Engine::ReactionsView(const std::string& message_id,
                                                                     const std::string& raw) {
  // No summary, no reactions (ReactionsOf reads none of an empty text): nothing to look up.
  if (raw.empty()) return {};
  std::lock_guard l(mu_);
  return ReactionsOf(raw, [&](const std::string& emoji) {
    std::string key = message_id;
    key.push_back('\0');
    key += emoji;
    return mine_.count(key) > 0;
  });
}

base::Result<std::pair<std::string, bool>> Engine::MessageText(const std::string& thread,
                                                               const std::string& message_id) {
  if (auto e = KeyErr()) return base::Fail(*e);
  auto f = Find(message_id);
  if (f && f->first == thread && f->second.text && f->second.decrypt == "ok")
    return std::make_pair(*f->second.text, true);
  return std::make_pair(std::string(), false);
}

}  // namespace quiv::dm
