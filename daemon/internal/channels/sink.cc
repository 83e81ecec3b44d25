// The room side of the social link's sink: received messages, statuses, typing, changes and link
// state, each applied to the held room threads and told as local API events.
#include <algorithm>

#include "internal/channels/engine.h"
#include "internal/dm/rules.h"

namespace quiv::channels {

namespace {

// Orders the statuses so that OnStatus can only move a message forward. Any other word ranks 0 and
// so never replaces a held status.
int Rank(std::string_view status) {
  if (status == "sending") return 1;
  if (status == "sent") return 2;
  if (status == "delivered") return 3;
  if (status == "read") return 4;
  return 0;
}

}  // namespace

// Reads a change whose fields may be missing; the result is empty only when the data has no
// readable members. The message id is looked up under two spellings, and a channel id of "0"
// counts as none.
std::optional<ChangeData> ReadChange(std::string_view data) {
  auto m = dm::Members(data);
  if (!m) return std::nullopt;
  ChangeData c;
  c.message_id = dm::IDOf(dm::RawOf(*m, "message_id"));
  if (c.message_id.empty()) c.message_id = dm::IDOf(dm::RawOf(*m, "messageId"));
  c.sender_id = dm::IDOf(dm::RawOf(*m, "sender_id"));
  c.user_id = dm::IDOf(dm::RawOf(*m, "userId"));
  c.emoji = dm::StringOf(dm::RawOf(*m, "emoji"));
  c.new_content = dm::StringOf(dm::RawOf(*m, "new_content"));
  c.iv = dm::StringOf(dm::RawOf(*m, "iv"));
  c.epoch = dm::IntOf(dm::RawOf(*m, "encryption_version"));
  c.channel_id = dm::IDOf(dm::RawOf(*m, "channel_id"));
  if (c.channel_id == "0") c.channel_id.clear();
  return c;
}

void Engine::EmitUpdated(const std::string& room, const std::string& id, const std::string& change,
                         const std::optional<nodeapi::ChatMessage>& m) {
  nodeapi::EventDataChannelUpdated ev;
  ev.channel_id = room;
  ev.message_id = id;
  ev.change = change;
  ev.message = m;
  Emit(ev, "channel.updated");
}

// A message that did not open is still announced by the event but is not put into the thread. The
// name lookup runs before the message is built and may delay it by up to its own timeout.
void Engine::OnReceived(const base::Context& ctx, const socketlink::Received& r) {
  EnsureSenderName(ctx, r.pulse.channel_id, r.pulse.sender_id, r.pulse.sender_name);
  auto m = MessageFromReceived(r);
  if (!m) return;
  if (r.opened.state == "ok") PutIn(false, *m);
  Emit(nodeapi::EventDataChannelReceived{m->thread_id, *m}, "channel.received");
}

// Asks for the room's members when a message comes without a sender name and none is known. The
// pair of room and sender is noted only after a successful answer, so a failed request is tried
// again with the next message, while a sender the list did not name is not asked about again.
void Engine::EnsureSenderName(const base::Context& ctx, const std::string& room, const std::string& sender,
                              const std::string& name) {
  auto self = Self();
  if (!self || room.empty() || sender.empty() || sender == self->atom || sender == "1" || !name.empty())
    return;
  std::string key = room;
  // The zero byte keeps pairs apart: room "12" with sender "3" and room "1" with sender "23" would
  // otherwise share the key "123".
  key.push_back('\0');
  key += sender;
  {
    std::lock_guard l(mu_);
    auto p = people_.find(sender);
    if ((p != people_.end() && !p->second.name.empty()) || name_asked_.count(key)) return;
  }
  if (!cfg_.rest) return;
  auto bounded = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
  auto members = cfg_.rest->Members(bounded, room);
  if (!members) return;
  RememberMembers(*members);
  std::lock_guard l(mu_);
  name_asked_.insert(key);
}

void Engine::OnStatus(const socketlink::Status& s) {
  std::string next;
  // The check on total_count matters when no counts are given: 0 of 0 would otherwise pass as
  // read. With 3 of 3 the message is read, with 2 of 3 the status word decides.
  if (s.read_by_all || (s.total_count > 0 && s.read_count >= s.total_count))
    next = "read";
  else if (s.status.empty())
    next = "delivered";
  else
    next = dm::StatusOf(s.status, true);
  // Only own messages take a delivery status, and only a higher one, so a late "delivered" does
  // not undo "read".
  auto held = Mutate(s.message_id, [&](nodeapi::ChatMessage& m) {
    if (m.from_me && Rank(next) > Rank(m.status.str())) m.status = next;
  });
  if (held)
    EmitUpdated(held->first, s.message_id, "status", held->second);
  else if (!s.chat_id.empty())
    EmitUpdated(s.chat_id, s.message_id, "status", std::nullopt);
}

void Engine::OnTyping(const socketlink::Typing& t) {
  if (t.scope != "channel" || t.chat_id.empty() || t.peer_id.empty()) return;
  nodeapi::EventDataChannelTyping ev;
  ev.channel_id = t.chat_id;
  ev.peer_id = t.peer_id;
  ev.on = t.on;
  Emit(ev, "channel.typing");
}

void Engine::State(const socketlink::LinkState& s) {
  // Flush waits on each delivery, so it is posted and the link's callback returns at once.
  if (s.up) Post([this] { Flush(); });
}

void Engine::OnFrame(const socketlink::Frame& f) {
  if (f.type != "conversation_read") return;
  auto r = dm::ParseConversationRead(f.data);
  if (r && r->scope == "channel") ReadElsewhere(r->target, r->ids);
}

// Applies edits, deletions, reactions and poll moves to the held message and emits the result.
// When an edited or deleted message is not held but its room is known, Unheld is posted, since it
// has to ask the server. Other kinds are ignored.
void Engine::Changed(const socketlink::Change& change) {
  auto c = ReadChange(change.data);
  if (!c || c->message_id.empty()) return;
  std::string own;
  if (auto self = Self()) own = self->atom;
  const std::string& kind = change.kind;
  const std::string id = c->message_id;
  if (kind == "pollUpdated") {
    Post([this, id] { PollMoved(id); });
  } else if (kind == "pulse_edited") {
    // Edited returns false when the message is not held; an edit that cannot be opened still
    // returns true and is announced there.
    if (!Edited(id, c->new_content, c->iv, c->epoch) && !c->channel_id.empty()) {
      std::string room = c->channel_id;
      Post([this, room, id] { Unheld(room, id, "edited"); });
    }
  } else if (kind == "pulse_deleted") {
    auto held = Mutate(id, dm::DropDeleted);
    if (held) {
      EmitUpdated(held->first, id, "deleted", held->second);
    } else if (!c->channel_id.empty()) {
      std::string room = c->channel_id;
      Post([this, room, id] { Unheld(room, id, "deleted"); });
    }
  } else if (kind == "reactionAdded" || kind == "reactionRemoved") {
    // A peer's emoji is held to what the contract lets a message carry.
    c->emoji = dm::Clean(c->emoji, dm::kMaxEmoji);
    if (c->emoji.empty()) return;
    bool on = kind == "reactionAdded";
    // Without the check on own, an unknown identity and a missing user id would both be empty and
    // match as one's own reaction.
    bool mine = !own.empty() && c->user_id == own;
    auto held = Mutate(id, [&](nodeapi::ChatMessage& m) { dm::ApplyReaction(m, c->emoji, on, mine); });
    if (!held) return;
    if (mine) {
      // The record of own reactions changes only after the held message did, so a reaction to a
      // message that is not held leaves no entry in mine_.
      std::lock_guard l(mu_);
      if (on)
        mine_.insert(MineKey(id, c->emoji));
      else
        mine_.erase(MineKey(id, c->emoji));
    }
    EmitUpdated(held->first, id, "reaction", held->second);
  }
}

// Opens the new content with the key of the room the message is held in. If that fails, the
// message is still marked as edited and its decrypt state changes, but the old text stays.
bool Engine::Edited(const std::string& id, const std::string& content, const std::string& iv,
                    std::optional<int64_t> epoch) {
  auto held = Find(id);
  if (!held) return false;
  std::string state = "failed", text;
  if (KeyErr()) {
    state = "key_missing";
  } else if (auto* rk = RoomKeys(); rk && !content.empty() && !iv.empty()) {
    auto opened = rk->Room(held->first)->Open(content, iv, epoch.value_or(0));
    if (opened) {
      state = "ok";
      text = std::move(*opened);
    }
  }
  auto changed = Mutate(id, [&](nodeapi::ChatMessage& m) {
    m.decrypt = state;
    m.edited = true;
    const std::string k = m.kind.str();
    // For these kinds the opened body does not become the message's text; only the edit mark and
    // the decrypt state change.
    if (state == "ok" && k != "call" && k != "poll" && k != "share" && k != "unknown") {
      std::string shown = dm::Clean(text, dm::kMaxText);
      // An edit that leaves nothing to show clears the text, so a message never holds an empty
      // string as its text here.
      if (shown.empty())
        m.text.reset();
      else
        m.text = shown;
    }
  });
  if (!changed) return false;
  EmitUpdated(changed->first, id, "edited", changed->second);
  return true;
}

std::vector<nodeapi::ChatMessage> Engine::OpenRows(const base::Context& ctx, const std::string& own,
                                                   const std::string& own_name, const std::string& room,
                                                   std::vector<dm::Row>& rows, bool cold) {
  return OpenRowsAsk(ctx, own, own_name, room, rows, false, cold);
}

// Fetches the five latest rows, within 2.5 seconds, in the hope that the changed message is among
// them. The event goes out in either case, with the message if it is held by then and without it
// otherwise.
void Engine::Unheld(const std::string& room, const std::string& id, const std::string& change) {
  if (!cfg_.rest || KeyErr()) return;
  if (auto self = Self()) {
    auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(2500));
    auto page = cfg_.rest->History(ctx, room, "recent", "", 5);
    if (page && !ctx.Done()) OpenRows(ctx, self->atom, self->name, room, page->rows, false);
  }
  std::optional<nodeapi::ChatMessage> m;
  if (auto held = Find(id)) m = held->second;
  EmitUpdated(room, id, change, m);
}

// The tally is fetched afresh, because the change names only the poll. If the request fails or the
// poll is not held, no event is emitted.
void Engine::PollMoved(const std::string& id) {
  if (!cfg_.rest) return;
  auto ctx = base::Context::WithTimeout(base::Context(),
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(sync_wait_ * 5));
  auto t = cfg_.rest->Poll(ctx, id);
  if (!t) return;
  auto held = Mutate(id, [&](nodeapi::ChatMessage& m) { dm::ApplyTally(m, *t); });
  if (held) EmitUpdated(held->first, id, "poll", held->second);
}

bool Engine::ReadGate(const std::string& room) {
  std::lock_guard l(mu_);
  auto it = reading_.find(room);
  return it != reading_.end() && it->second > 0;
}

// Another device read these messages: the room's unread entry goes, each id is noted in read_ok_,
// and held messages from others become read. Own messages keep their status, which tells what the
// peers did, yet the event is sent for them too.
void Engine::ReadElsewhere(const std::string& room, const std::vector<std::string>& ids) {
  if (room.empty()) return;
  {
    std::lock_guard l(mu_);
    if (unread_) unread_->erase(room);
  }
  for (const auto& id : ids) {
    {
      // The lock covers just the insert and is released before Mutate and the event.
      std::lock_guard l(mu_);
      read_ok_.insert(id);
    }
    auto held = Mutate(id, [](nodeapi::ChatMessage& m) {
      if (!m.from_me) m.status = "read";
    });
    if (held)
      EmitUpdated(held->first, id, "read", held->second);
    else
      EmitUpdated(room, id, "read", std::nullopt);
  }
}

}  // namespace quiv::channels
