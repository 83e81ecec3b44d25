// What the user does to room messages already shown: edit, delete, react, read receipts, typing
// and poll votes. The checks, texts and local rules are the direct messages' own; a room edit is
// sealed with the room's newest key and carries no Companion copy, and receipts name the room.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/channels/engine.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

base::Error NotOpen() { return dm::Problem("not_found", "that thought is not open here"); }

// The final true marks the problem as retryable. Read does not use this helper: its closed-link
// refusal is an invalid_state that is not retryable.
base::Error Offline() { return dm::Problem("offline", "the exchange link is closed", true); }

}  // namespace

// Checks, seals, sends, and only then changes the held message, so an edit that was refused or did
// not leave keeps the old words on screen.
base::Result<nodeapi::ChatMessage> Engine::Edit(const base::Context& ctx, const std::string& id,
                                                const std::string& text) {
  if (base::TrimSpace(text).empty()) return base::Fail(rpc::InvalidParamsError("there is nothing to say"));
  // Counts bytes of the raw text: 32,768 go and 32,769 are refused.
  if (text.size() > kMaxText) return base::Fail(dm::Problem("too_large", "that thought is too long"));
  if (auto e = KeyErr()) return base::Fail(*e);
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  const auto& [room, m] = *held;
  // A message that has no server id yet cannot be named to the server, so it cannot be edited.
  if (!m.from_me || m.kind != "text" || m.deleted.value_or(false) || !dm::IsServerMessageID(id))
    return base::Fail(dm::Problem("invalid_state", "only your own words can be edited"));
  auto self = Self();
  if (!self) return base::Fail(self.error());
  if (auto e = VerifyOwn(ctx, self->atom)) return base::Fail(*e);
  // Must come before Seal: this step brings in the room's newest key, and without it the edit
  // could be sealed under an older epoch.
  if (auto e = SendEpoch(ctx, room)) return base::Fail(*e);
  auto* rk = RoomKeys();
  if (!rk) return base::Fail(dm::Problem("no_key", "this laptop holds no key"));
  auto sealed = rk->Room(room)->Seal(text);
  if (!sealed) return base::Fail(SealErr(sealed.error()));
  std::shared_ptr<dm::Link> link;
  {
    // The link is copied under the lock and used outside it. The shared pointer keeps it alive if
    // another link is installed during the send.
    std::lock_guard l(mu_);
    link = link_;
  }
  if (!link || !link->LinkUp()) return base::Fail(Offline());
  if (auto s = link->Edit(ctx, id, sealed->content, sealed->iv, sealed->ev, "", ""); !s)
    return base::Fail(dm::LinkErr(s.error()));
  // The held copy follows the direct messages' limit, which is lower, so a very long edit can be
  // shown shorter than what was sent.
  const std::string shown = dm::Clean(text, dm::kMaxText);
  auto edit = [&](nodeapi::ChatMessage& x) {
    x.text = shown;
    x.edited = true;
  };
  auto upd = Mutate(id, edit);
  // The message may have left the store since Find. The change is then made on the copy, so the
  // reply and the event still show the edited text.
  nodeapi::ChatMessage out = upd ? upd->second : m;
  if (!upd) edit(out);
  EmitUpdated(room, id, "edited", out);
  return out;
}

// Both scopes end the same way, with the message emptied and an update sent out; they differ in
// whether the server is told.
base::Status Engine::Delete(const base::Context& ctx, const std::string& id, const std::string& scope) {
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  if (scope == "me") {
    std::lock_guard l(mu_);
    // Remembered so the message stays hidden when a later history page brings it again. No link is
    // needed.
    hidden_.insert(id);
  } else if (scope == "everyone") {
    if (!held->second.from_me)
      return base::Fail(dm::Problem("invalid_state", "only your own words can be taken back"));
    std::shared_ptr<dm::Link> link;
    {
      std::lock_guard l(mu_);
      link = link_;
    }
    if (!link || !link->LinkUp()) return base::Fail(Offline());
    if (auto s = link->Delete(ctx, id); !s) return base::Fail(dm::LinkErr(s.error()));
  } else {
    // Reached after Find, so an unknown id with a bad scope is reported as not open.
    return base::Fail(rpc::InvalidParamsError("scope is me or everyone"));
  }
  auto upd = Mutate(id, dm::DropDeleted);
  nodeapi::ChatMessage out = upd ? upd->second : held->second;
  if (!upd) dm::DropDeleted(out);
  EmitUpdated(held->first, id, "deleted", out);
  return {};
}

base::Status Engine::React(const base::Context& ctx, const std::string& id, const std::string& emoji,
                           bool on) {
  // Counts code points, not visible symbols, so an emoji joined from several parts uses up several
  // of the allowed 16.
  if (emoji.empty() || base::RuneCount(emoji) > dm::kMaxEmoji)
    return base::Fail(rpc::InvalidParamsError("an emoji is required"));
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  if (!cfg_.rest) return base::Fail(dm::RestErr(dm::kErrRefused));
  // The service keeps the tally; the link's frame only tells the other members sooner, so the
  // reaction goes whether or not the link is up.
  if (auto s = cfg_.rest->React(ctx, id, emoji, on); !s) return base::Fail(dm::RestErr(s.error()));
  std::shared_ptr<dm::Link> link;
  {
    std::lock_guard l(mu_);
    // Recorded after the server has accepted, so a refused reaction leaves this set as it was.
    if (on)
      mine_.insert(MineKey(id, emoji));
    else
      mine_.erase(MineKey(id, emoji));
    link = link_;
  }
  if (link) (void)link->React(id, emoji, on);
  auto upd = Mutate(id, [&](nodeapi::ChatMessage& m) { dm::ApplyReaction(m, emoji, on, true); });
  // No event goes out when the message is no longer held; the call still succeeds.
  if (upd) EmitUpdated(upd->first, id, "reaction", upd->second);
  return {};
}

// Sends receipts for those ids that this room holds, that others wrote and that have a server id.
// Ids already in read_ok_ are skipped, which makes a repeated call harmless.
base::Status Engine::Read(const base::Context& ctx, const std::string& room,
                          const std::vector<std::string>& ids, const std::string& window_id) {
  if (room.empty() || window_id.empty())
    return base::Fail(rpc::InvalidParamsError("channel_id and window_id are required"));
  if (!cfg_.windows || !cfg_.windows->Focused(window_id))
    return base::Fail(dm::Problem("invalid_state", "that window is not on screen and focused"));
  std::vector<std::string> send;
  bool all_sent = true;
  std::shared_ptr<dm::Link> link;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    auto t = threads_.find(room);
    for (const auto& id : ids) {
      if (read_ok_.count(id)) continue;
      // Cleared by an id that has not been read yet, held or not. This later separates "nothing
      // left to do" from "none of these is here".
      all_sent = false;
      if (t == threads_.end()) continue;
      for (const auto& m : t->second.msgs)
        if (m.message_id == id && !m.from_me && dm::IsServerMessageID(id)) {
          // Keeps the order asked for and drops repeats: 102, 100, 101, 102 with 100 being one's
          // own gives 102, 101.
          if (std::find(send.begin(), send.end(), id) == send.end()) send.push_back(id);
          break;
        }
    }
    link = link_;
  }
  DrainDropped();
  if (send.empty()) {
    // Comes before the link test, so a call with nothing to send succeeds with the link down.
    if (ids.empty() || all_sent) return {};
    return base::Fail(dm::Problem("not_found", "none of those quivlets is open here"));
  }
  if (!link || !link->LinkUp())
    return base::Fail(dm::Problem("invalid_state", "the exchange link is closed"));
  // The read gate stays open only while this call runs; every way out closes it again.
  dm::GateHold gate(mu_, reading_, room);
  // Witnessing is an optional ability of the REST client; a client without it gives a null pointer
  // and an empty device name.
  auto* witness = dynamic_cast<dm::Witnesser*>(cfg_.rest.get());
  const std::string device = witness && cfg_.device_id ? cfg_.device_id() : "";
  return dm::SendReceipts(
      ctx, *link, witness, device, send, "", room,
      [this] {
        Logf("debug", "the read was not told to the atom's other devices; the receipt goes on its own");
      },
      [this, &room](const std::string& id) {
        {
          std::lock_guard l(mu_);
          // Recorded receipt by receipt, so if the second fails the first stays done and is not
          // sent again.
          read_ok_.insert(id);
          if (unread_) unread_->erase(room);
        }
        Mutate(id, [](nodeapi::ChatMessage& m) { m.status = "read"; });
      });
}

base::Status Engine::SetTyping(const std::string& room, bool on) {
  if (room.empty()) return base::Fail(rpc::InvalidParamsError("channel_id is required"));
  std::shared_ptr<dm::Link> link;
  {
    std::lock_guard l(mu_);
    link = link_;
  }
  // A typing sign is not worth an error: without a link it is dropped and the call succeeds.
  if (link) link->Typing(room, true, on);
  return {};
}

// The server's tally is what gets shown; votes are not counted up locally.
base::Result<nodeapi::ChatMessage> Engine::PollVote(const base::Context& ctx, const std::string& id,
                                                    const std::vector<std::string>& option_ids) {
  auto held = Find(id);
  if (!held) return base::Fail(dm::Problem("not_found", "that poll is not open here"));
  const auto& m = held->second;
  if (!m.poll || m.poll->closed || !dm::IsServerMessageID(id))
    return base::Fail(dm::Problem("invalid_state", "that poll cannot be voted on"));
  auto picks = dm::PollPicks(*m.poll, option_ids);
  if (!picks) return base::Fail(picks.error());
  if (!cfg_.rest) return base::Fail(dm::RestErr(dm::kErrRefused));
  auto t = cfg_.rest->PollVote(ctx, id, *picks);
  if (!t) {
    // A refusal is the server's decision about this vote and is reported as invalid_state; other
    // failures go through the usual REST mapping.
    if (t.error().Is(dm::kErrRefused))
      return base::Fail(dm::Problem("invalid_state", "the server did not take that vote"));
    return base::Fail(dm::RestErr(t.error()));
  }
  std::shared_ptr<dm::Link> link;
  {
    std::lock_guard l(mu_);
    link = link_;
  }
  // The result is discarded: the vote already counts on the server, so a frame that fails must not
  // fail the call.
  if (link) (void)link->PollVote(id);
  auto upd = Mutate(id, [&](nodeapi::ChatMessage& x) { dm::ApplyTally(x, *t); });
  nodeapi::ChatMessage out = upd ? upd->second : m;
  if (!upd) dm::ApplyTally(out, *t);
  EmitUpdated(held->first, id, "poll", out);
  return out;
}

}  // namespace quiv::channels
