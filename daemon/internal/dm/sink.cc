// The direct-message engine as the social link's sink, policy and read gate: received and echoed
// messages, statuses, typing, reads elsewhere, edits, deletions, reactions, poll changes, and the
// block and mute lists.
#include <algorithm>

#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/dm/engine.h"
#include "internal/dm/kinds.h"
#include "internal/dm/rules.h"
#include "internal/keys/primitives.h"

namespace quiv::dm {

namespace {
using MemberList = std::vector<std::pair<std::string, std::string_view>>;

std::string ID(const MemberList& m, std::string_view key) { return IDOf(RawOf(m, key)); }
// An id of "0" means no id, so a frame whose channel_id is "0" still counts as direct.
bool ZeroOrEmpty(const std::string& s) { return s.empty() || s == "0"; }
}  // namespace

// Tells whether a row replayed by a sync is too old to notify about. Live pulses, and rows whose
// time is missing or cannot be parsed, are never stale, so doubt falls on the side of notifying.
bool Engine::StaleSyncRow(Time now, const socketlink::Pulse& p) {
  if (p.source != "sync" || p.timestamp.empty()) return false;
  Time t{};
  std::string_view ts = p.timestamp;
  bool digits = !ts.empty() && std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; });
  // At most 18 digits fit an int64_t, so stoll cannot throw here; longer runs of digits go to the
  // RFC 3339 parser instead.
  if (digits && ts.size() < 19) {
    int64_t v = std::stoll(std::string(ts));
    // The size of the number picks the unit: 1700000000 is below the bound and read as seconds,
    // 1700000000000 is above it and read as milliseconds.
    t = v < 100000000000LL ? base::FromUnixSeconds(v) : base::FromUnixMillis(v);
  } else {
    auto r = base::ParseRFC3339(ts);
    if (!r) return false;
    t = *r;
  }
  // A time in the future gives a negative age and so is not stale.
  return now - t > std::chrono::seconds(600);
}

void Engine::OnReceived(const base::Context&, const socketlink::Received& r) {
  const auto& p = r.pulse;
  if (p.message_id.empty() || p.message_id.size() > kMaxMessageID) {
    Logf("debug", "a pulse without a usable id was dropped");
    return;
  }
  // Runs before the message is built, so that Notify can find the name in people_ when the pulse
  // brought none. The lookup happens on this call and may hold it for its two-second limit.
  if (!p.echo && p.scope == "dm" && p.sender_name.empty()) KnowWithin(p.sender_id, std::chrono::seconds(2));
  auto m = MessageFromReceived(r);
  if (!m) return;
  // A message that did not open is not stored here, yet its event still goes out below.
  if (r.opened.state == "ok") Put(*m);
  if (p.echo) {
    // An echo that AdoptOwn takes ends here without a dm.echo event; the others are announced
    // under the client id, or the message id when there is none.
    if (r.opened.state == "ok" && AdoptOwn(*m, p.iv)) return;
    Emit(nodeapi::EventDataDmEcho{p.client_id.empty() ? p.message_id : p.client_id, *m}, "dm.echo");
    return;
  }
  Emit(nodeapi::EventDataDmReceived{m->thread_id, *m}, "dm.received");
  // Muting silences only the notification; dm.received has already been emitted.
  if (r.muted) return;
  Notify(r, *m);
}

void Engine::Notify(const socketlink::Received& r, const nodeapi::ChatMessage& m) {
  if (!cfg_.notify) return;
  // Only "failed" is turned away here. A message in another unopened state still notifies, but
  // without a preview, since that needs "ok".
  if (m.decrypt == "failed" || m.thread_id == "1" || StaleSyncRow(clock_->Now(), r.pulse)) return;
  std::string name = Clean(r.pulse.sender_name, kMaxName);
  if (name.empty()) {
    // The lock ends with this block, so the notify callback further down runs without mu_ held.
    std::lock_guard l(mu_);
    if (auto it = people_.find(m.thread_id); it != people_.end()) name = it->second.name;
  }
  if (name.empty()) name = "A friend";
  std::string preview;
  if (cfg_.show_preview && cfg_.show_preview() && m.decrypt == "ok") {
    if (m.poll)
      preview = OneLine("📊 " + m.poll->question, 80);
    else if (m.kind == "text" && m.text)
      preview = OneLine(*m.text, 80);
  }
  cfg_.notify({m.thread_id, name, preview, m.kind.str()});
}

// Moves the status of an own message forward and never back. An empty chat type is taken as
// direct.
void Engine::OnStatus(const socketlink::Status& s) {
  std::string ct = Lower(s.chat_type);
  if (!ct.empty() && ct != "onetoone" && ct != "dm") return;
  std::string st = StatusOf(s.status, true);
  // The order a status may climb. A "delivered" (3) arriving after "read" (4) changes nothing, and
  // an unknown word ranks 0, so it can never replace a status.
  auto rank = [](const std::string& x) {
    if (x == "sending") return 1;
    if (x == "sent") return 2;
    if (x == "delivered") return 3;
    if (x == "read") return 4;
    return 0;
  };
  auto held = Mutate(s.message_id, [&](nodeapi::ChatMessage& m) {
    if (m.from_me && rank(st) > rank(m.status.str())) m.status = st;
  });
  if (held) {
    // The event carries the message as Mutate returned it, not the incoming status, so a late
    // report cannot make a listener step back.
    Emit(nodeapi::EventDataDmUpdated{held->first, s.message_id, "status", held->second}, "dm.updated");
    return;
  }
  // The message is not held, so the thread is named by the reader, or by the chat id when there is
  // no reader, and the event goes without a message.
  std::string th = s.reader_id.empty() ? s.chat_id : s.reader_id;
  if (!th.empty()) Emit(nodeapi::EventDataDmUpdated{th, s.message_id, "status", std::nullopt}, "dm.updated");
}

// Unfolds one batch into an OnStatus call for each id, so batched reads follow the same rank rule
// as single ones.
void Engine::ReadBatch(const std::string& data) {
  auto m = Members(data);
  if (!m) return;
  std::string reader = ID(*m, "reader_id");
  if (reader.empty() || !ZeroOrEmpty(ID(*m, "channel_id")) || !ZeroOrEmpty(ID(*m, "event_id"))) return;
  std::string ct = Lower(StringOf(RawOf(*m, "chat_type")));
  if (!ct.empty() && ct != "onetoone") return;
  auto ids = Elements(RawOf(*m, "message_ids"));
  if (!ids) return;
  for (auto raw : *ids) {
    std::string id = IDOf(raw);
    if (id.empty()) continue;
    // "OneToOne" passes the chat type check in OnStatus once it is lowercased there.
    OnStatus({id, "read", reader, reader, "OneToOne"});
  }
}

void Engine::OnTyping(const socketlink::Typing& t) {
  if (t.scope != "dm" || t.peer_id.empty()) return;
  Emit(nodeapi::EventDataDmTyping{t.peer_id, t.peer_id, t.on}, "dm.typing");
}

// Yields nothing when the data does not parse or names no target. A missing chat type becomes
// "dm", and the id list may come back empty, in which case ReadElsewhere emits nothing.
std::optional<ConversationRead> ParseConversationRead(std::string_view data) {
  auto m = Members(data);
  if (!m) return std::nullopt;
  ConversationRead r;
  r.target = IDOf(RawOf(*m, "target_id"));
  if (r.target.empty()) return std::nullopt;
  r.scope = Lower(base::TrimSpace(StringOf(RawOf(*m, "chat_type"))));
  if (r.scope.empty()) r.scope = "dm";
  if (auto ids = Elements(RawOf(*m, "read_message_ids")))
    for (auto raw : *ids) {
      std::string id = IDOf(raw);
      if (!id.empty()) r.ids.push_back(id);
    }
  return r;
}

void Engine::OnFrame(const socketlink::Frame& f) {
  if (f.type == "conversation_read") {
    if (auto r = ParseConversationRead(f.data); r && r->scope == "dm") ReadElsewhere(r->target, r->ids);
  } else if (f.type == "messages_read_batch") {
    ReadBatch(f.data);
  } else if (f.type == "users") {
    OnUsers(f.data);
  }
}

void Engine::ReadElsewhere(const std::string& thread, const std::vector<std::string>& ids) {
  if (thread.empty()) return;
  for (const auto& id : ids) {
    {
      std::lock_guard l(mu_);
      // Recorded even when the message is not held, since the Mutate below may find nothing.
      read_sent_.insert(id);
    }
    auto held = Mutate(id, [](nodeapi::ChatMessage& m) {
      // Own messages are left alone: their status tells how far the other side has got, and
      // OnStatus moves it.
      if (!m.from_me) m.status = "read";
    });
    Emit(nodeapi::EventDataDmUpdated{held ? held->first : thread, id, "read",
                                     held ? std::optional(held->second) : std::nullopt},
         "dm.updated");
  }
}

void Engine::State(const socketlink::LinkState& s) {
  if (!s.up) {
    PresenceDown();
    return;
  }
  // The time limit is created inside the task, so it starts when the task runs and not when it is
  // posted. Refresh comes before Flush, so the block and mute lists are renewed first if the
  // service answers.
  Post([this] {
    auto ctx = base::Context::WithTimeout(base::Context(), 5 * sync_wait_);
    Refresh(ctx);
    Flush();
  });
}

void Engine::Changed(const socketlink::Change& c) {
  auto m = Members(c.data);
  if (!m) return;
  std::string id = ID(*m, "message_id");
  // The id is accepted under either spelling of the field.
  if (id.empty()) id = ID(*m, "messageId");
  // A set channel or event id means the change belongs to something other than a direct thread.
  if (id.empty() || !ZeroOrEmpty(ID(*m, "channel_id")) || !ZeroOrEmpty(ID(*m, "event_id"))) return;
  auto self = Self();
  std::string own = self ? self->atom : "";
  if (c.kind == "pollUpdated") {
    // Posted because PollMoved waits on the service; the id is captured by value so that it
    // outlives this call.
    Post([this, id] { PollMoved(id); });
  } else if (c.kind == "pulse_edited") {
    Edited(own, id, ID(*m, "sender_id"), ID(*m, "recipient_id"), StringOf(RawOf(*m, "new_content")),
           StringOf(RawOf(*m, "iv")), IntOf(RawOf(*m, "encryption_version")).value_or(0));
  } else if (c.kind == "pulse_deleted") {
    Deleted(own, id, ID(*m, "sender_id"), ID(*m, "recipient_id"));
  } else if (c.kind == "reactionAdded" || c.kind == "reactionRemoved") {
    Reacted(own, id, ID(*m, "userId"), StringOf(RawOf(*m, "emoji")), c.kind == "reactionAdded");
  }
}

// Opens the new content of a held message and stores the outcome. For a message that is not held,
// it only tells listeners which thread was touched.
void Engine::Edited(const std::string& own, const std::string& id, const std::string& sender,
                    const std::string& recipient, const std::string& content, const std::string& iv,
                    int64_t ev) {
  auto held = Find(id);
  if (held) {
    std::string state = "failed", text;
    if (KeyErr()) {
      state = "key_missing";
    } else if (!content.empty() && !iv.empty()) {
      if (auto key = PeerPub(base::Context(), held->first)) {
        auto opened = SealerFor(*key)->Open(content, iv, ev);
        if (opened) {
          state = "ok";
          text = *opened;
        } else {
          // The content did not open, so the peer's key is confirmed again; a second try makes
          // sense only if the key turned out different.
          auto [fresh, changed] = PeerPubConfirmed(base::Context(), held->first, *key);
          if (changed)
            if (auto again = SealerFor(fresh)->Open(content, iv, ev)) {
              state = "ok";
              text = *again;
            }
        }
      }
    }
    // The edit is marked even when the content did not open: decrypt then holds the failure state
    // and the text stays as it was. Calls, polls, shares and unknown kinds keep their text in any
    // case.
    auto after = Mutate(id, [&](nodeapi::ChatMessage& m) {
      m.decrypt = state;
      m.edited = true;
      const std::string k = m.kind.str();
      if (state == "ok" && k != "call" && k != "poll" && k != "share" && k != "unknown")
        m.text = Clean(text, kMaxText);
    });
    if (after) Emit(nodeapi::EventDataDmUpdated{after->first, id, "edited", after->second}, "dm.updated");
    return;
  }
  std::string th = sender;
  // A thread is named after the other side. With own "7", sender "7" and recipient "9" it is "9";
  // with sender "9" it is "9" as well. An own edit without a recipient names no thread and emits
  // nothing.
  if (sender == own) th = ZeroOrEmpty(recipient) ? "" : recipient;
  if (!th.empty()) Emit(nodeapi::EventDataDmUpdated{th, id, "edited", std::nullopt}, "dm.updated");
}

void Engine::Deleted(const std::string& own, const std::string& id, const std::string& sender,
                     const std::string& recipient) {
  // When the message is held, its own thread is used; otherwise the thread is worked out from
  // sender and recipient, as in Edited.
  auto held = Mutate(id, DropDeleted);
  if (held) {
    Emit(nodeapi::EventDataDmUpdated{held->first, id, "deleted", held->second}, "dm.updated");
    return;
  }
  std::string th = sender;
  if (sender == own) th = ZeroOrEmpty(recipient) ? "" : recipient;
  if (!th.empty()) Emit(nodeapi::EventDataDmUpdated{th, id, "deleted", std::nullopt}, "dm.updated");
}

void Engine::Reacted(const std::string& own, const std::string& id, const std::string& who,
                     const std::string& emoji_raw, bool on) {
  std::string emoji = Clean(emoji_raw, kMaxEmoji);
  if (emoji.empty()) return;
  // Without the check for an empty own id, a reaction with no user would count as ours whenever
  // Self gives nothing.
  bool mine = !own.empty() && who == own;
  auto held = Mutate(id, [&](nodeapi::ChatMessage& m) { ApplyReaction(m, emoji, on, mine); });
  if (held) {
    if (mine) {
      std::string key = id;
      // The zero byte keeps id and emoji apart, so two different pairs cannot run together into
      // one key.
      key.push_back('\0');
      key += emoji;
      std::lock_guard l(mu_);
      if (on)
        mine_.insert(key);
      else
        mine_.erase(key);
    }
    Emit(nodeapi::EventDataDmUpdated{held->first, id, "reaction", held->second}, "dm.updated");
    return;
  }
  // A stranger's reaction names the thread by its sender. An own reaction on a message not held
  // says nothing about the thread, so no event is sent.
  if (!who.empty() && who != own)
    Emit(nodeapi::EventDataDmUpdated{who, id, "reaction", std::nullopt}, "dm.updated");
}

void Engine::PollMoved(const std::string& id) {
  if (!cfg_.rest) return;
  auto ctx = base::Context::WithTimeout(base::Context(), 5 * sync_wait_);
  auto t = cfg_.rest->Poll(ctx, id);
  // If the tally cannot be fetched, the held poll stays as it is.
  if (!t) return;
  auto held = Mutate(id, [&](nodeapi::ChatMessage& m) { ApplyTally(m, *t); });
  if (held) Emit(nodeapi::EventDataDmUpdated{held->first, id, "poll", held->second}, "dm.updated");
}

void Engine::RefreshBlocks(const base::Context& ctx, Duration max_age) {
  if (!cfg_.rest) return;
  // Held across the fetch so that callers queue instead of fetching side by side. The order is
  // blocks_mu_ first, then mu_, and mu_ is not held while waiting for the service.
  std::lock_guard b(blocks_mu_);
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    // A default Time means no fetch has been dated yet, so the list is asked for whatever max_age
    // says.
    if (blocks_at_ != Time{} && now - blocks_at_ < max_age) return;
  }
  auto bounded = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
  auto list = cfg_.rest->Blocks(bounded);
  std::lock_guard l(mu_);
  if (list) blocked_ = std::set<std::string>(list->begin(), list->end());
  // Dated from before the fetch: after one that took 2 seconds, a waiter with a limit of 1 second
  // asks again. A failed fetch keeps the old set but moves the date too, so the service is not
  // asked again within max_age.
  blocks_at_ = now;
}

// A "no" is answered from memory. A "yes" is checked against a list at most about a second old, so
// that a block lifted elsewhere stops counting; this may wait on the service, and the caller must
// not hold mu_.
bool Engine::Blocked(const std::string& atom) {
  {
    std::lock_guard l(mu_);
    if (!blocked_.count(atom)) return false;
  }
  RefreshBlocks(base::Context(), std::chrono::seconds(1));
  std::lock_guard l(mu_);
  return blocked_.count(atom) > 0;
}

bool Engine::Muted(const std::string& scope, const std::string& id) {
  if (scope != "dm") return false;
  std::lock_guard l(mu_);
  return muted_.count(id) > 0;
}

bool Engine::ReadGate(const std::string& scope, const std::string& id) {
  if (scope != "dm") return false;
  std::lock_guard l(mu_);
  auto it = reading_.find(id);
  // The gate is open while the count for the thread is above zero.
  return it != reading_.end() && it->second > 0;
}

void Engine::SetBlocked(const std::vector<std::string>& atoms) {
  std::lock_guard l(mu_);
  // Replaces the whole set but leaves blocks_at_ alone, so the next RefreshBlocks may fetch and
  // replace it again.
  blocked_ = std::set<std::string>(atoms.begin(), atoms.end());
}

void Engine::SetMuted(const std::vector<std::string>& threads) {
  std::lock_guard l(mu_);
  muted_ = std::set<std::string>(threads.begin(), threads.end());
}

void Engine::Refresh(const base::Context& ctx) {
  if (!cfg_.rest) return;
  // One block fetch at a time, and the list dated when it was asked: a fetch that answers late
  // never passes for a fresh one.
  std::lock_guard bl(blocks_mu_);
  Time asked = clock_->Now();
  auto b = cfg_.rest->Blocks(ctx);
  auto m = cfg_.rest->Mutes(ctx);
  // Taken only after both answers are in. Each list is replaced only if its own fetch succeeded,
  // so one failure does not spoil the other.
  std::lock_guard l(mu_);
  if (b) {
    blocked_ = std::set<std::string>(b->begin(), b->end());
    blocks_at_ = asked;
  }
  if (m) muted_ = std::set<std::string>(m->begin(), m->end());
}

void Engine::NoteReachabilityChanged(const base::Context& ctx) {
  Refresh(base::Context::WithTimeout(ctx, std::chrono::seconds(3)));
}

void Engine::NoteRefusal(const std::string& atom) {
  {
    std::lock_guard l(mu_);
    // Takes effect at once, before the service is asked. The refresh that follows replaces the set
    // with the service's list, and if it fails this entry stands.
    blocked_.insert(atom);
  }
  NoteReachabilityChanged(base::Context());
}

// Pages through the conversations until the atom has a name in people_, or until the limit, the
// pages or the list run out.
void Engine::KnowWithin(const std::string& atom, Duration limit) {
  if (atom.empty() || atom == "1" || !cfg_.rest) return;
  if (auto s = Self(); s && s->atom == atom) return;
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    if (auto p = people_.find(atom); p != people_.end() && !p->second.name.empty()) return;
    if (auto k = know_at_.find(atom); k != know_at_.end() && now - k->second < std::chrono::seconds(20))
      return;
    // Noted before the fetch, so a lookup that fails or is still running also holds off another
    // for the same atom for 20 seconds.
    know_at_[atom] = now;
  }
  // One limit covers all the pages together, at most 6 pages of 100 conversations.
  auto ctx = base::Context::WithTimeout(base::Context(), limit);
  std::string cursor;
  for (int page = 0; page < 6; ++page) {
    auto p = cfg_.rest->Conversations(ctx, 100, cursor);
    if (!p) return;
    RememberPeople(p->conversations);
    {
      std::lock_guard l(mu_);
      if (auto it = people_.find(atom); it != people_.end() && !it->second.name.empty()) return;
    }
    if (!p->has_more || p->next_cursor.empty()) return;
    cursor = p->next_cursor;
  }
}

}  // namespace quiv::dm
