// Sending room messages: checks, sealing once with the highest epoch held, the local echo, the
// queue while the link is down, delivery and settling. A room message carries no Companion copy.

#include <nlohmann/json.hpp>

#include "internal/base/unicode_space.h"
#include "internal/channels/engine.h"
#include "internal/clock/latch.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/envelope/quote.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

using Json = nlohmann::json;

}  // namespace

base::Error SealErr(const base::Error& e) {
  if (e.Is(envelope::kErrNoEpochKey))
    return dm::Problem("no_key", "this room's key has not reached this laptop yet", true);
  return dm::SealErr(e);
}

// Checks the input, answers repeats, then hands over to Prepare for sealing and to Dispatch for
// delivery or queueing. A message is either media with optional text, a poll, or text that is not
// blank; media and a poll together are refused.
base::Result<SendOut> Engine::Send(const base::Context& ctx, const SendIn& in) {
  if (in.channel_id.empty()) return base::Fail(rpc::InvalidParamsError("channel_id is required"));
  if (in.client_id.empty()) return base::Fail(rpc::InvalidParamsError("client_id is required"));
  const std::string text = in.text.value_or("");
  std::shared_ptr<dm::Outgoing> media;
  std::optional<dm::PollBody> poll;
  if (!in.media_ids.empty()) {
    if (!cfg_.media)
      return base::Fail(dm::Problem("not_available_yet", "photos and voice notes are not switched on"));
    if (in.poll) return base::Fail(rpc::InvalidParamsError("a poll carries no photo"));
    auto t = cfg_.media->Take(in.media_ids);
    if (!t) return base::Fail(t.error());
    media = *t;
  } else if (in.poll) {
    poll = dm::CleanPoll(in.poll->question, in.poll->options, in.poll->multiple.value_or(false));
    if (!poll)
      return base::Fail(rpc::InvalidParamsError("a poll needs a question and two to ten different options"));
  } else if (base::TrimSpace(text).empty()) {
    return base::Fail(rpc::InvalidParamsError("there is nothing to send"));
  }
  // The size is counted in bytes, so text outside ASCII reaches the limit with fewer characters.
  if (text.size() > kMaxText) return base::Fail(dm::Problem("too_large", "that thought is too long"));
  {
    // A client_id makes sending repeatable: while its record is queued, sending or sent, a second
    // call returns that state and sends nothing. A failed record falls through, so the same id can
    // be tried again.
    std::lock_guard l(mu_);
    auto it = sends_.find(in.client_id);
    if (it != sends_.end() && !it->second.failed) {
      const SendRec& r = it->second;
      return SendOut{in.client_id, r.state == "sent" ? r.message_id : "", r.state};
    }
  }
  auto q = Prepare(ctx, in, poll, media);
  if (!q) return base::Fail(q.error());
  return Dispatch(ctx, *q);
}

// Builds both forms of one message: the sealed pulse for the wire and the readable echo for the
// local thread. Identity, key and epoch checks come before sealing, and no echo or send record is
// stored here, so a failure leaves no trace in the thread.
base::Result<std::shared_ptr<Engine::Queued>> Engine::Prepare(const base::Context& ctx, const SendIn& in,
                                                              const std::optional<dm::PollBody>& poll,
                                                              std::shared_ptr<dm::Outgoing> media) {
  auto self = Self();
  if (!self) return base::Fail(self.error());
  if (auto e = KeyErr()) return base::Fail(*e);
  if (auto e = VerifyOwn(ctx, self->atom)) return base::Fail(*e);
  if (auto e = SendEpoch(ctx, in.channel_id)) return base::Fail(*e);
  auto* rk = RoomKeys();
  if (!rk) return base::Fail(dm::Problem("no_key", "this laptop holds no key"));
  const std::string text = in.text.value_or("");
  std::string body = text, type = "text", metadata;
  if (poll) {
    auto b = dm::EncodePollBody(poll->question, poll->options, poll->multiple);
    if (!b) return base::Fail(rpc::InvalidParamsError(b.error().Text()));
    body = *b;
    type = "poll";
    // The metadata stays outside the sealed body, so it holds only the choice mode and the option
    // count. A single-choice poll with three options gives
    // {"poll":{"multi":false,"options":3,"v":1}}.
    metadata = "{\"poll\":{\"multi\":" + std::string(poll->multiple ? "true" : "false") +
               ",\"options\":" + std::to_string(poll->options.size()) + ",\"v\":1}}";
  } else if (media) {
    // With media, the sealed body is the one the media builds around the text; if it builds none,
    // the plain text stays the body.
    if (auto fb = media->FileBody(text)) body = *fb;
  }
  auto sealer = rk->Room(in.channel_id);
  auto sealed = sealer->Seal(body);
  if (!sealed) return base::Fail(SealErr(sealed.error()));
  std::string uri;
  if (media) {
    // The body must be sealed before this call, because the media parts are made with the same
    // sealer and the iv that sealing produced. The type and metadata they return replace the text
    // defaults.
    auto parts = media->Parts(*sealer, sealed->iv, self->atom, false);
    if (!parts) return base::Fail(parts.error());
    type = parts->message_type;
    uri = parts->uri;
    metadata = parts->pulse_metadata;
  }
  auto q = std::make_shared<Queued>();
  q->client_id = in.client_id;
  q->channel = in.channel_id;
  // This one reading of the clock gives the wire timestamp, the echo's time and the age that Flush
  // measures.
  q->at = clock_->Now();
  q->media = media;
  socketlink::SendPulse& p = q->pulse;
  p.channel_id = in.channel_id;
  p.sealed = sealed->content;
  p.iv = sealed->iv;
  p.enc_version = sealed->ev;
  p.message_type = type;
  p.uri = uri;
  p.pulse_metadata = metadata;
  p.sender_name = self->name;
  {
    std::lock_guard l(mu_);
    if (auto r = rooms_.find(in.channel_id); r != rooms_.end()) p.channel_name = r->second.name;
  }
  p.temp_id = in.client_id;
  p.client_upload_id = in.client_id;
  p.timestamp = dm::Ts(q->at);
  if (in.reply_to && !in.reply_to->empty()) {
    p.reply_to_message_id = *in.reply_to;
    // If the quote cannot be sealed, the reply still goes out with the id of the message it
    // answers.
    if (auto rd = ReplyData(*sealer, *in.reply_to)) p.reply_data = *rd;
  }
  nodeapi::ChatMessage& m = q->msg;
  m.scope = "channel";
  // Until the server confirms, the client id stands in as the message id; SettleSent puts the real
  // one in its place.
  m.message_id = in.client_id;
  m.thread_id = in.channel_id;
  m.from.atom_id = self->atom;
  m.from.name = dm::Clean(self->name, dm::kMaxName);
  m.from_me = true;
  m.at = dm::Ts(q->at);
  m.kind = "text";
  m.status = "sending";
  m.decrypt = "ok";
  m.client_id = in.client_id;
  if (poll) {
    m.kind = "poll";
    nodeapi::ChatPoll cp;
    cp.question = poll->question;
    cp.multiple = poll->multiple;
    // Option ids are their positions written as text, so three options get "0", "1" and "2", each
    // starting with a count of zero.
    for (size_t i = 0; i < poll->options.size(); ++i)
      cp.options.push_back({std::to_string(i), poll->options[i], 0, false});
    m.poll = std::move(cp);
  } else if (media) {
    m.kind = dm::KindOf(media->Type());
    m.media = media->Refs();
    if (!text.empty()) m.text = dm::Clean(text, dm::kMaxText);
  } else {
    m.text = dm::Clean(text, dm::kMaxText);
  }
  return q;
}

// Describes the answered message and seals that description with the room's sealer. When the
// message is not held, only its id goes in. A poll has no text, so its question serves as the
// quoted words.
base::Result<std::string> Engine::ReplyData(envelope::Sealer& sealer, const std::string& reply_to) {
  Json r = Json::object();
  r["message_id"] = reply_to;
  if (auto held = Find(reply_to)) {
    const auto& m = held->second;
    r["sender_id"] = m.from.atom_id;
    r["message_type"] = m.kind.str();
    r["timestamp"] = m.at;
    if (m.text)
      r["content"] = *m.text;
    else if (m.poll)
      r["content"] = "📊 " + m.poll->question;
  }
  auto w = envelope::SealReplyWire(&sealer, r);
  if (w.error) {
    Logf("debug", "the quote could not be sealed; sending without its words");
    return base::Fail(*w.error);
  }
  // The replace handler turns invalid UTF-8 into replacement characters; the default handler would
  // throw here.
  return w.reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Without a working link the message is queued and the call returns at once. With one, delivery is
// posted and the call waits up to sync_wait_ for the outcome.
base::Result<SendOut> Engine::Dispatch(const base::Context& ctx, std::shared_ptr<Queued> q) {
  std::shared_ptr<dm::Link> link;
  {
    // The link is copied out under the lock and used after it is released; the shared pointer
    // keeps it alive even if link_ is replaced meanwhile.
    std::lock_guard l(mu_);
    link = link_;
  }
  if (!link || !link->LinkUp()) {
    {
      std::lock_guard l(mu_);
      // A full queue refuses before anything is recorded, so no echo appears and the client_id
      // stays free for another try.
      if (queue_.size() >= kMaxQueue)
        return base::Fail(dm::Problem("offline", "too many quivlets are waiting for the link", true));
      queue_.push_back(q);
      sends_[q->client_id] = {"queued", "", false};
    }
    PutIn(false, q->msg);
    return SendOut{q->client_id, "", "queued"};
  }
  {
    std::lock_guard l(mu_);
    // The record must exist before the delivery is posted, or this write could overwrite the
    // result that delivery had already settled.
    sends_[q->client_id] = {"sending", "", false};
  }
  PutIn(false, q->msg);
  clock::Latch delivered;
  // The task holds its own copies of the link, the message and the latch, because the wait below
  // can end first and delivery then goes on after this call has returned.
  Post([this, link, q, delivered] {
    Deliver(link, q);
    delivered.Open();
  });
  delivered.WaitFor(*clock_, sync_wait_, ctx);
  std::lock_guard l(mu_);
  auto it = sends_.find(q->client_id);
  if (it == sends_.end()) return SendOut{q->client_id, "", "sending"};
  const SendRec& r = it->second;
  if (r.failed) return base::Fail(dm::Problem("offline", "the thought did not go", true));
  if (r.state == "sent") return SendOut{q->client_id, r.message_id, "sent"};
  // The wait ran out before delivery settled. The caller gets "sending" and learns the result from
  // the event that SettleSent or SettleFailed emits.
  return SendOut{q->client_id, "", "sending"};
}

// The context is a fresh one with its own timeout, 40 seconds unless timing_ sets a positive
// value, so a caller that gives up does not cancel a message already on its way.
void Engine::Deliver(std::shared_ptr<dm::Link> link, std::shared_ptr<Queued> q) {
  Duration limit = timing_.deliver_timeout > Duration::zero() ? timing_.deliver_timeout
                                                              : Duration(std::chrono::seconds(40));
  auto ctx = base::Context::WithTimeout(base::Context(),
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  auto c = link->Send(ctx, q->pulse);
  if (c)
    SettleSent(*q, *c);
  else
    SettleFailed(*q);
}

// Records the server's id under the client id, then puts a copy of the echo with the real id and
// status back into the thread. The server's timestamp wins over the local one when it is given.
void Engine::SettleSent(const Queued& q, const socketlink::Confirmation& c) {
  {
    std::lock_guard l(mu_);
    sends_[q.client_id] = {"sent", c.message_id, false};
  }
  if (q.media && cfg_.media) cfg_.media->Sent(*q.media, "channel", c.message_id);
  nodeapi::ChatMessage m = q.msg;
  m.message_id = c.message_id;
  m.status = "sent";
  if (!c.timestamp.empty()) m.at = dm::Ts(dm::ParseTime(c.timestamp, clock_->Now()));
  PutIn(false, m);
  Emit(nodeapi::EventDataChannelReceived{q.channel, m}, "channel.received");
}

void Engine::SettleFailed(const Queued& q) {
  Logf("debug", "a thought did not go", "client", q.client_id);
  {
    std::lock_guard l(mu_);
    // The failed flag marks the failure, while the state text stays "sending". Send and Dispatch
    // both look at the flag first, and it is what lets the same client_id be sent again.
    sends_[q.client_id] = {"sending", "", true};
  }
  nodeapi::ChatMessage m = q.msg;
  m.status = "failed";
  PutIn(false, m);
  Emit(nodeapi::EventDataChannelReceived{q.channel, m}, "channel.received");
}

// Empties the queue once the link is up. Deliver waits for each send, so messages leave one after
// another in the order they were queued, and the calling thread is held for that long.
void Engine::Flush() {
  std::shared_ptr<dm::Link> link;
  std::vector<std::shared_ptr<Queued>> go, stale;
  {
    std::lock_guard l(mu_);
    if (!link_ || queue_.empty()) return;
    link = link_;
  }
  // The link's own lock is not taken under the engine's.
  if (!link->LinkUp()) return;
  {
    std::lock_guard l(mu_);
    Time now = clock_->Now();
    for (auto& q : queue_) {
      // A message exactly kQueueMaxAge old still goes; an older one is settled as failed.
      if (now - q->at <= kQueueMaxAge) {
        go.push_back(q);
        sends_[q->client_id] = {"sending", "", false};
      } else {
        stale.push_back(q);
      }
    }
    queue_.clear();
  }
  // Settling and delivering wait until the lock is released, because both take mu_ themselves.
  for (auto& q : stale) SettleFailed(*q);
  for (auto& q : go) Deliver(link, q);
}

}  // namespace quiv::channels
