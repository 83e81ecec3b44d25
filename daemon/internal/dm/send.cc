// Sending direct messages: checks, sealing to the peer and to the Companion, the local echo, the
// queue while the link is down, delivery, settling, and the recovery of sends whose confirmation
// was lost.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/clock/latch.h"
#include "internal/dm/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/envelope/quote.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

using Json = nlohmann::json;

// Made by Flush for sends that waited too long; SettleFailed recognises it to report "expired"
// instead of "rejected".
const base::Error kErrExpired = base::Error::Sentinel("expired");

// Invalid UTF-8 is replaced, because a plain dump would throw on it.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

base::Error SealErr(const base::Error& e) {
  if (e.Is(keys::kErrLocked)) return Problem("key_locked", "the key is locked");
  return Problem("internal", "could not seal that thought");
}

// Builds the quote from the held message, or from its id alone when it is not held. On a sealing
// failure the error's text is itself the JSON to send, so callers put Text() into reply_data and
// the send continues.
base::Result<std::string> Engine::ReplyData(envelope::Sealer& sealer, const std::string& reply_to,
                                            const std::string& own, const std::string& peer) {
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
    // The quoted message ran the other way from its sender: one's own went to the peer, the peer's
    // came here.
    r["recipient_id"] = m.from_me ? peer : own;
  }
  auto w = envelope::SealReplyWire(&sealer, r);
  std::string out = Dump(w.reply);
  if (w.error) {
    Logf("debug", "the quote could not be sealed; sending without its words");
    return base::Fail(base::Error(out));
  }
  return out;
}

// Checks the request, seals it, builds the wire pulse and the local echo side by side, then hands
// both to Dispatch. Failures up to that point leave no send record and no echo. The client_id ties
// the record, the echo and the later confirmation together.
base::Result<SendOut> Engine::Send(const base::Context& ctx, const SendIn& in) {
  // 1. the peer
  std::string peer;
  if (in.thread_id.empty() && in.peer_id.empty())
    return base::Fail(rpc::InvalidParamsError("name a thread_id or a peer_id"));
  // Both names may be given as long as they agree.
  if (!in.thread_id.empty() && !in.peer_id.empty() && in.thread_id != in.peer_id)
    return base::Fail(rpc::InvalidParamsError("thread_id and peer_id name different friends"));
  peer = in.thread_id.empty() ? in.peer_id : in.thread_id;
  if (in.client_id.empty()) return base::Fail(rpc::InvalidParamsError("client_id is required"));
  std::shared_ptr<Outgoing> media;
  std::optional<PollBody> poll;
  if (!in.media_ids.empty()) {
    if (!cfg_.media)
      return base::Fail(Problem("not_available_yet", "photos and voice notes are not switched on"));
    if (in.poll) return base::Fail(rpc::InvalidParamsError("a poll carries no photo"));
    auto t = cfg_.media->Take(in.media_ids);
    if (!t) return base::Fail(t.error());
    media = *t;
  } else if (in.poll) {
    poll = CleanPoll(in.poll->question, in.poll->options, in.poll->multiple.value_or(false));
    if (!poll)
      return base::Fail(rpc::InvalidParamsError("a poll needs a question and two to ten different options"));
  } else if (base::TrimSpace(in.text).empty()) {
    return base::Fail(rpc::InvalidParamsError("there is nothing to send"));
  }
  // The limit is in bytes, so text outside ASCII reaches it with fewer characters.
  if (in.text.size() > 32768) return base::Fail(Problem("too_large", "that thought is too long"));
  auto self = Self();
  if (!self) return base::Fail(self.error());
  if (peer == self->atom)
    return base::Fail(rpc::InvalidParamsError("a thought exchange is with someone else"));
  // A thread id becomes a path segment of the key lookup: only a positive decimal id may stand there.
  if (!IsPathID(peer)) return base::Fail(Problem("api_error", "api-vell refused"));
  {
    std::lock_guard l(mu_);
    // Makes a retry with the same client_id harmless: a sent, queued or sending one is answered
    // from its record. A failed one falls through and is sent afresh.
    auto it = sends_.find(in.client_id);
    if (it != sends_.end()) {
      const SendRec& r = it->second;
      if (r.state == "sent") return SendOut{in.client_id, r.message_id, "sent"};
      if (r.state == "queued" || r.state == "sending") return SendOut{in.client_id, "", r.state};
    }
  }
  RefreshBlocks(ctx, std::chrono::seconds(1));
  {
    std::lock_guard l(mu_);
    if (blocked_.count(peer)) return base::Fail(Problem("blocked", "you blocked this atom"));
  }
  if (auto e = KeyErr()) return base::Fail(*e);
  if (auto e = VerifyOwn(ctx, self->atom)) return base::Fail(*e);
  auto key = PeerPubForSeal(ctx, peer);
  if (!key) {
    if (key.error().Is(kErrNotFound)) return base::Fail(Problem("not_found", "this friend has no key yet"));
    return base::Fail(RestErr(key.error()));
  }
  std::string body, type = "text", metadata;
  if (poll) {
    auto b = EncodePollBody(poll->question, poll->options, poll->multiple);
    if (!b) return base::Fail(rpc::InvalidParamsError(b.error().Text()));
    body = *b;
    type = "poll";
    // For a single-pick poll of three options this gives
    // {"poll":{"multi":false,"options":3,"v":1}}. The question and option texts are not in it;
    // they travel in the sealed body.
    metadata = "{\"poll\":{\"multi\":" + std::string(poll->multiple ? "true" : "false") +
               ",\"options\":" + std::to_string(poll->options.size()) + ",\"v\":1}}";
  } else {
    body = in.text;
  }
  auto sealer = SealerFor(*key);
  if (media)
    if (auto fb = media->FileBody(in.text)) body = *fb;
  auto sealed = sealer->Seal(body);
  if (!sealed) return base::Fail(SealErr(sealed.error()));
  std::string uri;
  if (media) {
    // Must follow the seal of the body, whose iv it is given. The message type, uri and metadata
    // then come from the media.
    auto parts = media->Parts(*sealer, sealed->iv, self->atom, peer == "1");
    if (!parts) return base::Fail(parts.error());
    type = parts->message_type;
    uri = parts->uri;
    metadata = parts->pulse_metadata;
  }
  auto own_pub = cfg_.holder->PublicKey();
  if (!own_pub) return base::Fail(SealErr(own_pub.error()));
  auto q = std::make_shared<Queued>();
  q->client_id = in.client_id;
  q->peer = peer;
  q->text = in.text;
  // One reading of the clock serves the pulse, the echo and the age check in Flush.
  q->at = clock_->Now();
  q->media = media;
  // The unsealed body and the key it was sealed to are kept so that ResealIfKeyChanged can seal
  // again after a wait in the queue.
  q->body = body;
  q->sealed_to = *key;
  socketlink::SendPulse& p = q->pulse;
  p.recipient_id = peer;
  p.sealed = sealed->content;
  p.iv = sealed->iv;
  p.enc_version = sealed->ev;
  p.sender_public_key = keys::EncodeB64(*own_pub);
  p.message_type = type;
  p.uri = uri;
  p.pulse_metadata = metadata;
  p.sender_name = self->name;
  p.temp_id = in.client_id;
  p.client_upload_id = in.client_id;
  p.timestamp = Ts(q->at);
  // The second copy is best effort: if the Companion's key or the seal fails, the message goes
  // without it.
  if (peer != "1" && !body.empty()) {
    envelope::DM dm(cfg_.holder.get(), OwnVer(), cfg_.random);
    if (auto comp = dm.Companion(ctx, Directory())) {
      if (auto ai = (*comp)->Seal(body)) {
        p.ai_content = ai->content;
        p.ai_iv = ai->iv;
      }
    }
  }
  if (!in.reply_to.empty()) {
    p.reply_to_message_id = in.reply_to;
    auto rd = ReplyData(*sealer, in.reply_to, self->atom, peer);
    p.reply_data = rd ? *rd : rd.error().Text();
  }
  nodeapi::ChatMessage& m = q->msg;
  // The echo goes by the client_id until SettleSent or AdoptOwn gives it the server's id.
  m.message_id = in.client_id;
  m.thread_id = peer;
  m.scope = "dm";
  m.from.atom_id = self->atom;
  m.from.name = Clean(self->name, kMaxName);
  m.from_me = true;
  m.at = Ts(q->at);
  m.kind = "text";
  m.status = "sending";
  m.decrypt = "ok";
  m.client_id = in.client_id;
  if (poll) {
    m.kind = "poll";
    nodeapi::ChatPoll cp;
    cp.question = poll->question;
    cp.multiple = poll->multiple;
    // Option ids are positions from "0" up, the form PollPicks reads and ApplyTally looks up.
    for (size_t i = 0; i < poll->options.size(); ++i)
      cp.options.push_back({std::to_string(i), poll->options[i], 0, false});
    m.poll = std::move(cp);
  } else if (media) {
    m.kind = KindOf(media->Type());
    m.media = media->Refs();
    if (!in.text.empty()) m.text = in.text;
  } else {
    m.text = in.text;
  }
  return Dispatch(ctx, q);
}

// With the link down the send is queued and answered at once. Otherwise it is delivered on a
// posted task, and this call waits a limited time for the outcome.
base::Result<SendOut> Engine::Dispatch(const base::Context& ctx, std::shared_ptr<Queued> q) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    // The shared pointer is copied so the link stays alive through the delivery even if link_ is
    // replaced meanwhile.
    link = link_;
  }
  bool up = link && link->LinkUp();
  if (!up) {
    {
      std::lock_guard l(mu_);
      // A full queue refuses before anything is recorded or shown, so the same client_id can be
      // tried again later.
      if (queue_.size() >= kMaxQueue)
        return base::Fail(Problem("offline", "too many quivlets are waiting for the link", true));
      queue_.push_back(q);
      RecordSendLocked(q->client_id, {"queued", "", false, q->pulse.iv, q->peer});
    }
    Put(q->msg);
    return SendOut{q->client_id, "", "queued"};
  }
  {
    std::lock_guard l(mu_);
    // Recorded before the task is posted; in the other order a quick delivery's "sent" could be
    // overwritten by "sending".
    RecordSendLocked(q->client_id, {"sending", "", false, q->pulse.iv, q->peer});
  }
  Put(q->msg);
  clock::Latch delivered;
  // The task holds its own copies of the link, the send and the latch, since it may run on after
  // this call has returned.
  Post([this, link, q, delivered] {
    Deliver(link, q);
    delivered.Open();
  });
  // Running out of time here does not stop the delivery. The answer is then "sending" and the
  // dm.echo event brings the result.
  delivered.WaitFor(*clock_, sync_wait_, ctx);
  std::lock_guard l(mu_);
  auto it = sends_.find(q->client_id);
  if (it == sends_.end()) return SendOut{q->client_id, "", "sending"};
  const SendRec& r = it->second;
  if (r.state == "sent") return SendOut{q->client_id, r.message_id, "sent"};
  if (r.state == "failed") {
    if (r.blocked) return base::Fail(Problem("blocked", "you blocked this atom"));
    return base::Fail(Problem("offline", "the thought did not go", true));
  }
  return SendOut{q->client_id, "", "sending"};
}

// Uses its own 40 second deadline, not the caller's, so a caller that leaves does not abort the
// send. A rejection is final. Any other error leaves open whether the server took the message, so
// the history is searched before it is called failed.
void Engine::Deliver(std::shared_ptr<Link> link, std::shared_ptr<Queued> q) {
  auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(40));
  auto c = link->Send(ctx, q->pulse);
  if (c) {
    SettleSent(*q, *c);
    return;
  }
  if (c.error().Is(socketlink::kErrSendRejected)) {
    SettleFailed(*q, c.error());
    return;
  }
  if (auto found = LookFirst(*q)) {
    SettleSent(*q, *found);
    return;
  }
  SettleFailed(*q, c.error());
}

// Looks for the message among the 50 most recent of the thread, within 8 seconds. The iv
// identifies it, as the server's row carries the iv it was sealed with. No match, or a failed
// lookup, gives nothing and the caller settles it as failed.
std::optional<socketlink::Confirmation> Engine::LookFirst(const Queued& q) {
  if (!cfg_.rest || q.pulse.iv.empty()) return std::nullopt;
  auto self = Self();
  if (!self) return std::nullopt;
  auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(8));
  auto page = cfg_.rest->History(ctx, q.peer, "recent", "", 50);
  if (!page) return std::nullopt;
  for (const auto& r : page->rows) {
    if (r.sender_id != self->atom || r.iv.value_or("") != q.pulse.iv || !IsServerMessageID(r.message_id))
      continue;
    Logf("info", "a send whose confirm never came is on the server; it is shown as sent");
    // The row's timestamp is raw JSON, so its quotes are removed before it stands in for a
    // confirmation's time.
    std::string ts = r.timestamp;
    while (!ts.empty() && ts.front() == '"') ts.erase(ts.begin());
    while (!ts.empty() && ts.back() == '"') ts.pop_back();
    return socketlink::Confirmation{r.message_id, q.client_id, ts, "sent"};
  }
  return std::nullopt;
}

// Writes the "sent" record first, so a later SettleFailed for the same client_id finds it and
// backs off. Then it stores the message under the server's id and announces it.
void Engine::SettleSent(const Queued& q, const socketlink::Confirmation& c) {
  std::string name;
  {
    std::lock_guard l(mu_);
    RecordSendLocked(q.client_id, {"sent", c.message_id, false, q.pulse.iv, q.peer});
    if (auto p = people_.find(q.peer); p != people_.end()) name = p->second.name;
  }
  if (q.media && cfg_.media) cfg_.media->Sent(*q.media, "dm", c.message_id);
  nodeapi::ChatMessage m = q.msg;
  m.message_id = c.message_id;
  m.status = "sent";
  // Without a server time the message keeps the local time of the send.
  if (!c.timestamp.empty()) m.at = Ts(ParseTime(c.timestamp, clock_->Now()));
  Put(m);
  // The event carries the client_id beside the new message, which lets a listener replace the
  // pending copy.
  Emit(nodeapi::EventDataDmEcho{q.client_id, m}, "dm.echo");
  if (cfg_.settled) cfg_.settled(q.client_id, c.message_id, true);
  if (cfg_.mirror && !q.text.empty())
    cfg_.mirror({c.message_id, q.peer, name, q.text, ParseTime(m.at, clock_->Now())});
}

// Marks the echo failed and reports one of three reasons. "rejected" also covers a link that gave
// no answer, not just a refusal by the server.
void Engine::SettleFailed(const Queued& q, const base::Error& e) {
  Logf("debug", "a thought did not go", "client", q.client_id);
  bool blocked = false;
  if (e.Is(socketlink::kErrSendRejected)) {
    const auto* rej = e.As<socketlink::SendRejected>();
    blocked = rej && Lower(rej->reason).find("block") != std::string::npos;
  }
  if (blocked) NoteRefusal(q.peer);
  {
    std::lock_guard l(mu_);
    auto it = sends_.find(q.client_id);
    // A send already settled as sent stays so. AdoptOwn can do that from a history page while
    // Deliver is still waiting for its confirmation.
    if (it != sends_.end() && it->second.state == "sent") return;
    RecordSendLocked(q.client_id, {"failed", "", blocked, q.pulse.iv, q.peer});
  }
  nodeapi::ChatMessage m = q.msg;
  m.status = "failed";
  Put(m);
  Emit(nodeapi::EventDataDmEcho{q.client_id, m}, "dm.echo");
  if (cfg_.settled) cfg_.settled(q.client_id, "", false);
  if (cfg_.send_failed) {
    std::string reason = blocked ? "blocked" : (e.Is(kErrExpired) ? "expired" : "rejected");
    cfg_.send_failed(q.client_id, q.peer, PersonName(q.peer, ""), reason);
  }
}

// Empties the queue in one step under the lock, then works on it unlocked. Sends are delivered one
// after another in queue order, each finished before the next begins.
void Engine::Flush() {
  std::shared_ptr<Link> link;
  std::vector<std::shared_ptr<Queued>> go, expired;
  {
    std::lock_guard l(mu_);
    if (!link_ || !link_->LinkUp() || queue_.empty()) return;
    link = link_;
    Time now = clock_->Now();
    for (auto& q : queue_) {
      // An age of exactly kQueueMaxAge still goes; anything older is settled as expired.
      if (now - q->at <= kQueueMaxAge) {
        go.push_back(q);
        RecordSendLocked(q->client_id, {"sending", "", false, q->pulse.iv, q->peer});
      } else {
        expired.push_back(q);
      }
    }
    queue_.clear();
  }
  for (auto& q : expired) SettleFailed(*q, kErrExpired);
  // Holds the keys found during this flush, so several sends to one friend share one lookup.
  std::map<std::string, std::string> keys;
  for (auto& q : go) {
    if (ResealIfKeyChanged(*q, keys)) {
      std::lock_guard l(mu_);
      // A new seal has a new iv, and the record must follow it: AdoptOwn finds a lost send by that
      // value.
      SetSendIvLocked(q->client_id, q->pulse.iv);
    }
    Deliver(link, q);
  }
}

// Returns true only when the pulse was sealed anew. The work is done on a copy and assigned at the
// end, so an early return leaves no mix of old and new parts in q.
bool Engine::ResealIfKeyChanged(Queued& q, std::map<std::string, std::string>& keys) {
  if (q.peer == "1" || q.sealed_to.empty() || (q.body.empty() && !q.media)) return false;
  std::string cur;
  if (auto it = keys.find(q.peer); it != keys.end()) {
    cur = it->second;
  } else {
    cur = PeerPubConfirmed(base::Context(), q.peer, q.sealed_to).first;
    keys[q.peer] = cur;
  }
  if (cur == q.sealed_to) return false;
  auto self = Self();
  if (!self) return false;
  auto sealer = SealerFor(cur);
  auto sealed = sealer->Seal(q.body);
  if (!sealed) return false;
  socketlink::SendPulse p = q.pulse;
  p.sealed = sealed->content;
  p.iv = sealed->iv;
  p.enc_version = sealed->ev;
  if (q.media && cfg_.media) {
    // The last argument is plainly false because the peer "1" was turned away at the top.
    auto parts = q.media->Parts(*sealer, sealed->iv, self->atom, false);
    if (!parts) return false;
    p.message_type = parts->message_type;
    p.uri = parts->uri;
    p.pulse_metadata = parts->pulse_metadata;
  }
  // The quote was sealed to the former key as well, so it is built again with the new sealer.
  if (!p.reply_to_message_id.empty()) {
    p.reply_data.clear();
    auto rd = ReplyData(*sealer, p.reply_to_message_id, self->atom, q.peer);
    p.reply_data = rd ? *rd : rd.error().Text();
  }
  q.pulse = p;
  q.sealed_to = cur;
  Logf("info",
       "a friend's key changed while a thought waited for the link; it is sealed to the one they hold now");
  return true;
}

// Matches a server row of one's own to an open send by its nonce, settles that send and takes the
// pending copy out of its thread. True tells the caller that the row was adopted. This method does
// not store the row itself.
bool Engine::AdoptOwn(const nodeapi::ChatMessage& m, const std::string& nonce) {
  // Asked of every row of a history page: the copy is made only for one that is adopted.
  if (!m.from_me || nonce.empty() || !IsServerMessageID(m.message_id)) return false;
  std::string client, peer, name;
  {
    std::lock_guard l(mu_);
    // The first client id (in order) whose send of this nonce is neither sent nor queued.
    auto v = open_ivs_.find(nonce);
    if (v == open_ivs_.end() || v->second.empty()) return false;
    client = *v->second.begin();
    // A copy, taken before the record is rewritten just below.
    SendRec old = sends_[client];
    peer = old.peer;
    RecordSendLocked(client, {"sent", m.message_id, false, old.iv, old.peer});
    if (auto b = by_msg_.find(client); b != by_msg_.end()) {
      // The thread id is copied out first, as erasing the entry would leave b->second dangling.
      const std::string thread = b->second;
      by_msg_.erase(b);
      if (auto t = threads_.find(thread); t != threads_.end()) {
        size_t pos = LocateLocked(t->second, client);
        if (pos != std::string::npos) RemoveAtLocked(t->second, pos);
      }
    }
    if (auto p = people_.find(peer); p != people_.end()) name = p->second.name;
  }
  nodeapi::ChatMessage echo = m;
  echo.client_id = client;
  // A row that came from the server has been sent, so a pending or failed status is raised; other
  // statuses stay as they are.
  if (echo.status == "" || echo.status == "sending" || echo.status == "failed") echo.status = "sent";
  Logf("info", "a send whose confirm never came met its server copy; it is shown once, as sent");
  // Events and callbacks run after the lock is released, as in SettleSent. The mirror gets the
  // row's own text, since the queued send is not at hand here.
  Emit(nodeapi::EventDataDmEcho{client, echo}, "dm.echo");
  if (cfg_.settled) cfg_.settled(client, echo.message_id, true);
  if (cfg_.mirror && echo.text && !echo.text->empty())
    cfg_.mirror({echo.message_id, peer, name, *echo.text, ParseTime(echo.at, clock_->Now())});
  return true;
}

}  // namespace quiv::dm
