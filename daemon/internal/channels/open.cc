// Opening room messages: socket pulses and history rows into one record, opened with the room key
// of the message's epoch (fetched or asked for when missing), then built into the contract's
// message.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/channels/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/envelope/jsonmap.h"
#include "internal/envelope/quote.h"
#include "internal/keys/errors.h"
#include "internal/media/body.h"

namespace quiv::channels {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxRefs = 32;

}  // namespace

Engine::Wire Engine::PulseWire(const socketlink::Pulse& p) {
  Wire w;
  w.message_id = p.message_id;
  w.sender_id = p.sender_id;
  w.room_id = p.channel_id;
  w.timestamp = p.timestamp;
  w.message_type = p.message_type;
  w.sealed = p.sealed;
  w.iv = p.iv;
  w.epoch = p.enc_version;
  w.pulse_metadata = p.pulse_metadata;
  w.uri = p.uri;
  w.reply_data = p.reply_data;
  if (p.echo) w.status = "sent";
  w.sender_name = p.sender_name;
  w.client_id = p.client_id;
  return w;
}

void Engine::RowWire(const std::string& room, dm::Row&& r, Wire& w) {
  // The row is the page's own: its texts move into the wire instead of being copied; the ids stay.
  // The wire is the page's one wire, filled anew for each row (every field is set here), so that its
  // buffers serve row after row.
  w.message_id = r.message_id;
  w.sender_id = r.sender_id;
  w.room_id = room;
  w.timestamp = std::move(r.timestamp);
  dm::TrimQuotesInPlace(w.timestamp);
  w.message_type = r.message_type;
  if (r.is_encrypted) {
    w.sealed = std::move(r.message);
    if (r.iv)
      w.iv = std::move(*r.iv);
    else
      w.iv.clear();
    w.epoch = r.enc_version.value_or(0);
  } else {
    w.sealed.clear();
    w.iv.clear();
    w.epoch = 0;
  }
  w.pulse_metadata = std::move(r.pulse_metadata);
  w.uri = std::move(r.uri);
  w.reply_data = std::move(r.reply_data);
  w.status = std::move(r.status);
  w.reaction_summary = std::move(r.reaction_summary);
  w.edited = r.is_edited;
  w.sender_name.clear();
  w.client_id.clear();
}

Engine::OpenedWire Engine::OpenWire(const base::Context& ctx, bool fetch, const Wire& w, bool key_checked,
                                    base::Result<std::string>* opened) {
  OpenedWire o;
  if (!key_checked && KeyErr()) {
    o.state = "key_missing";
    return o;
  }
  if (w.sealed.empty() || w.iv.empty() || w.room_id.empty()) {
    o.state = "failed";
    return o;
  }
  auto* rk = RoomKeys();
  if (!rk) {
    o.state = "key_missing";
    return o;
  }
  // Opened with the key set itself; a sealer for the room is made only for a GIF or a quote.
  auto text = opened ? std::move(*opened) : rk->OpenRoom(w.room_id, w.sealed, w.iv, w.epoch);
  if (!text && text.error().Is(envelope::kErrNoEpochKey)) {
    if (fetch && EnsureEpoch(ctx, w.room_id, w.epoch, true))
      text = rk->OpenRoom(w.room_id, w.sealed, w.iv, w.epoch);
    if (!text && text.error().Is(envelope::kErrNoEpochKey)) {
      o.state = "key_missing";
      return o;
    }
  }
  if (!text) {
    o.state = text.error().Is(keys::kErrLocked) ? "key_missing" : "failed";
    return o;
  }
  o.state = "ok";
  o.text = std::move(*text);
  if (std::string_view(w.message_type) == "gif") {
    Json msg = Json::object();
    msg["message_type"] = "gif";
    if (auto u = dm::ParseAny(w.uri)) msg["uri"] = *u;
    if (auto m = dm::ParseAny(w.pulse_metadata)) msg["pulse_metadata"] = *m;
    o.gif = envelope::OpenGifWire(rk->Room(w.room_id).get(), msg);
  }
  if (auto r = dm::ParseObject(w.reply_data)) o.reply = envelope::OpenReply(rk->Room(w.room_id).get(), *r);
  return o;
}

bool Engine::KeyAtHand(const socketlink::Pulse& pulse) {
  if (pulse.sealed.empty() || pulse.iv.empty() || pulse.channel_id.empty() || KeyErr() || !RoomKeys())
    return true;
  return HaveEpoch(pulse.channel_id, pulse.enc_version);
}

void Engine::FetchKey(const base::Context& ctx, const socketlink::Pulse& pulse) {
  if (!KeyAtHand(pulse)) (void)EnsureEpoch(ctx, pulse.channel_id, pulse.enc_version, true);
}

base::Result<socketlink::Opened> Engine::Open(const base::Context& ctx, const socketlink::Pulse& pulse) {
  return OpenAs(ctx, true, pulse);
}

base::Result<socketlink::Opened> Engine::OpenFetched(const base::Context& ctx,
                                                     const socketlink::Pulse& pulse) {
  return OpenAs(ctx, false, pulse);
}

base::Result<socketlink::Opened> Engine::OpenAs(const base::Context& ctx, bool fetch,
                                                const socketlink::Pulse& pulse) {
  Wire w = PulseWire(pulse);
  w.status.clear();
  OpenedWire o = OpenWire(ctx, fetch, w);
  socketlink::Opened out;
  out.state = o.state;
  out.plaintext = o.text;
  if (!o.gif.empty() || (o.reply && !o.reply->empty())) {
    Json meta = Json::object();
    if (!o.gif.empty()) meta["gif"] = o.gif;
    if (o.reply && !o.reply->empty()) meta["reply"] = *o.reply;
    out.meta = meta.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

std::optional<nodeapi::ChatMessage> Engine::MessageFromReceived(const socketlink::Received& r) {
  auto self = Self();
  if (!self || r.pulse.scope != "channel" || r.pulse.channel_id.empty()) return std::nullopt;
  Wire w = PulseWire(r.pulse);
  OpenedWire o;
  o.state = r.opened.state;
  o.text = r.opened.plaintext;
  if (auto m = dm::ParseObject(r.opened.meta)) {
    if (auto g = m->find("gif"); g != m->end() && g->is_string()) o.gif = g->get<std::string>();
    if (auto rp = m->find("reply"); rp != m->end() && rp->is_object()) o.reply = *rp;
  }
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
  m.scope = "channel";
  m.message_id = w.message_id;
  m.thread_id = w.room_id;
  m.from_me = from_me;
  m.decrypt = o.state;
  m.kind = dm::KindOf(w.message_type);
  // A text row (nearly every one) is nameable: no lower-case copy to look at.
  if (!(dm::Word(w.message_type) == "text") && !dm::NameableType(dm::Lower(w.message_type))) {
    std::lock_guard l(mu_);
    unnamed_.insert(w.message_id);
  }
  // A time written as the contract writes it is taken as it is; the clock is read only for a row
  // whose time reads as none.
  m.at = dm::TimeText(w.timestamp, [this] { return clock_->Now(); });
  m.status = dm::StatusOf(w.status, from_me);
  dm::SetOrigin(m, w, own, own_name, sender,
                [this](const std::string& id, const std::string& name) { return PeerStruct(id, name); });
  // What is shown of the opened text is copied once, cleaned, into the message.
  std::string mended;
  std::string_view text = dm::ShownUtf8(o.text, mended);
  // Read in place: the opened text was valid UTF-8 as it came (ShownUtf8 looked once).
  const bool valid_as_opened = text.data() == o.text.data();
  // Words compared in place (Word): a length check first, then the bytes, no call for each word.
  const std::string kind_word = m.kind.str();
  const dm::Word kind(kind_word);
  const bool opened = dm::Word(o.state) == "ok";
  if (opened) {
    std::string caption;
    std::string_view shown;
    if (kind == "gif") {
      shown = caption = dm::GifCaption(text, o.gif);
    } else if (kind == "call" || kind == "share" || kind == "unknown") {
    } else if (kind == "file") {
      auto f = media::DecodeFileBodySize(text);
      if (f.ok)
        shown = caption = std::move(f.caption);
      else
        shown = text;
    } else if (kind == "poll") {
      if (auto p = dm::DecodePollBody(text)) {
        nodeapi::ChatPoll poll;
        poll.question = dm::Clean(p->question, dm::kMaxPollQuestion);
        poll.multiple = p->multiple;
        for (size_t i = 0; i < p->options.size(); ++i)
          poll.options.push_back({std::to_string(i), dm::Clean(p->options[i], dm::kMaxPollOption), 0, false});
        m.poll = std::move(poll);
      } else {
        m.kind = "unknown";
      }
    } else if (!text.empty() && valid_as_opened && o.text.size() <= dm::kMaxText) {
      // Valid and within the limit (Clean would copy it whole): the opened text becomes the
      // message's without a copy or a second look, and is read there from now on.
      m.text = std::move(o.text);
      text = *m.text;
    } else {
      shown = text;
    }
    if (!shown.empty()) m.text = dm::Clean(shown, dm::kMaxText);
    if (o.reply && kind != "call")
      if (auto rv = ReplyView(*o.reply)) m.reply_to = std::move(*rv);
  }
  const std::string k2_word = m.kind.str();
  const dm::Word k2(k2_word);
  if (k2 == "gif") {
    m.media = dm::GifRef(cfg_.media.get(), "channel", w.message_id, o.gif);
  } else if (k2 == "file" || k2 == "image" || k2 == "video" || k2 == "voice") {
    if (cfg_.media) {
      std::unique_ptr<envelope::Sealer> sealer;
      if (auto* rk = RoomKeys()) sealer = rk->Room(w.room_id);
      m.media = cfg_.media->Describe({"channel", w.message_id, w.sender_id, w.iv, w.message_type, w.uri,
                                      w.pulse_metadata, sealer.get(), std::string(text)});
    }
    if (m.media.empty()) {
      nodeapi::MediaRef ref;
      ref.media_id = w.message_id;
      ref.kind = k2.view();
      ref.mime = "application/octet-stream";
      m.media.push_back(ref);
    }
    if (m.media.size() > kMaxRefs) m.media.resize(kMaxRefs);
  }
  dm::ApplyKind(m, w.message_type, w.pulse_metadata, text, opened);
  m.reactions = ReactionsView(w.message_id, w.reaction_summary);
}

std::optional<nodeapi::ChatMessageReplyTo> Engine::ReplyView(const Json& reply) {
  std::string id;
  if (auto it = reply.find("message_id"); it != reply.end()) id = envelope::IDString(*it);
  if (id.empty())
    if (auto it = reply.find("messageId"); it != reply.end()) id = envelope::IDString(*it);
  if (id.empty()) return std::nullopt;
  std::string sender;
  if (auto it = reply.find("sender_id"); it != reply.end()) sender = envelope::IDString(*it);
  std::string name = sender.empty() ? "" : PersonName(sender, "");
  auto held = Find(id);
  dm::QuoteViewOut q = dm::QuoteView(reply, held ? &held->second : nullptr);
  nodeapi::ChatMessageReplyTo r;
  r.message_id = dm::Clean(id, dm::kMaxMessageID);
  r.preview = dm::Clean(dm::OneLine(base::ToValidUtf8(q.preview), 80), dm::kMaxPreview);
  r.from_name = dm::Clean(name, dm::kMaxName);
  if (q.kind) r.kind = *q.kind;
  r.share = q.share;
  return r;
}

std::vector<nodeapi::ChatMessageReactionsItem> Engine::ReactionsView(const std::string& message_id,
                                                                     const std::string& raw) {
  // No summary, no reactions (ReactionsOf reads none of an empty text): nothing to look up.
  if (raw.empty()) return {};
  std::lock_guard l(mu_);
  return dm::ReactionsOf(
      raw, [&](const std::string& emoji) { return mine_.count(MineKey(message_id, emoji)) > 0; });
}

}  // namespace quiv::channels
