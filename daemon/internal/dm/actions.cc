// What the user does to messages already shown: edit, delete, react, read receipts, typing and poll
// votes. The held message changes only after the service took the change.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/dm/engine.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

// Counted in bytes, not characters: exactly 32768 passes, and text made of two-byte characters
// reaches the limit at 16384 of them.
constexpr size_t kMaxEditBytes = 32768;

base::Error NotOpen() { return Problem("not_found", "that thought is not open here"); }

}  // namespace

// Checks run from cheap to costly: text, key state, the held message, then key verification and
// sealing. Nothing held changes until the link has accepted the edit, so any earlier return leaves
// the message as it was.
base::Result<nodeapi::ChatMessage> Engine::Edit(const base::Context& ctx, const std::string& id,
                                                const std::string& text) {
  // Trimming serves only this check; the text is sealed with its surrounding spaces.
  if (base::TrimSpace(text).empty()) return base::Fail(rpc::InvalidParamsError("there is nothing to say"));
  if (text.size() > kMaxEditBytes) return base::Fail(Problem("too_large", "that thought is too long"));
  if (auto e = KeyErr()) return base::Fail(*e);
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  const auto& [thread, m] = *held;
  if (!m.from_me || m.kind != "text" || m.deleted.value_or(false) || !IsServerMessageID(id))
    return base::Fail(Problem("invalid_state", "only your own words can be edited"));
  auto self = Self();
  if (!self) return base::Fail(self.error());
  // The account's own key is verified before anything is sealed with it.
  if (auto e = VerifyOwn(ctx, self->atom)) return base::Fail(*e);
  auto key = PeerPubForSeal(ctx, thread);
  if (!key) return base::Fail(RestErr(key.error()));
  auto sealed = SealerFor(*key)->Seal(text);
  if (!sealed) return base::Fail(SealErr(sealed.error()));
  std::string ai_content, ai_iv;
  // Outside thread "1" a second copy is sealed for the Companion. This is best effort: if its key
  // or the sealing fails, both strings stay empty and the edit still goes out.
  if (thread != "1") {
    envelope::DM dm(cfg_.holder.get(), OwnVer(), cfg_.random);
    if (auto comp = dm.Companion(ctx, Directory()))
      if (auto ai = (*comp)->Seal(text)) {
        ai_content = ai->content;
        ai_iv = ai->iv;
      }
  }
  std::shared_ptr<Link> link;
  {
    // The pointer is copied under mu_ and used after release, so the lock is not held across the
    // network call and the link stays alive for it.
    std::lock_guard l(mu_);
    link = link_;
  }
  if (!link || !link->LinkUp()) return base::Fail(Problem("offline", "the exchange link is closed", true));
  if (auto s = link->Edit(ctx, id, sealed->content, sealed->iv, sealed->ev, ai_content, ai_iv); !s)
    return base::Fail(LinkErr(s.error()));
  // The service gets the full text, while the held message shows the form cleaned with kMaxText.
  std::string shown = Clean(text, kMaxText);
  auto upd = Mutate(id, [&](nodeapi::ChatMessage& x) {
    x.text = shown;
    x.edited = true;
  });
  // If Mutate finds no held message any more, the copy taken by Find gets the same change, so the
  // caller and the event still see the edited message.
  nodeapi::ChatMessage out = m;
  if (upd) {
    out = upd->second;
  } else {
    out.text = shown;
    out.edited = true;
  }
  Emit(nodeapi::EventDataDmUpdated{thread, id, "edited", out}, "dm.updated");
  return out;
}

// Both scopes end the same way, with the message's content dropped and a "deleted" event sent;
// they differ in what must succeed first.
base::Status Engine::Delete(const base::Context& ctx, const std::string& id, const std::string& scope) {
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  if (scope == "me") {
    std::lock_guard l(mu_);
    // Scope "me" stays local: the id is remembered as hidden and the service is not told, so it
    // works offline and on other people's messages.
    hidden_.insert(id);
  } else if (scope == "everyone") {
    if (!held->second.from_me)
      return base::Fail(Problem("invalid_state", "only your own words can be taken back"));
    std::shared_ptr<Link> link;
    {
      std::lock_guard l(mu_);
      link = link_;
    }
    if (!link || !link->LinkUp()) return base::Fail(Problem("offline", "the exchange link is closed", true));
    // The service must agree before the content is dropped; a failure here leaves the held message
    // intact.
    if (auto s = link->Delete(ctx, id); !s) return base::Fail(LinkErr(s.error()));
  } else {
    return base::Fail(rpc::InvalidParamsError("scope is me or everyone"));
  }
  auto upd = Mutate(id, DropDeleted);
  nodeapi::ChatMessage out = upd ? upd->second : held->second;
  if (!upd) DropDeleted(out);
  Emit(nodeapi::EventDataDmUpdated{held->first, id, "deleted", out}, "dm.updated");
  return {};
}

// The REST call decides the outcome. Only after it succeeds are mine_, the link and the held
// message updated, and a failed notice over the link does not fail the call.
base::Status Engine::React(const base::Context& ctx, const std::string& id, const std::string& emoji,
                           bool on) {
  if (emoji.empty() || base::RuneCount(emoji) > kMaxEmoji)
    return base::Fail(rpc::InvalidParamsError("an emoji is required"));
  auto held = Find(id);
  if (!held) return base::Fail(NotOpen());
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
  if (auto s = cfg_.rest->React(ctx, id, emoji, on); !s) return base::Fail(RestErr(s.error()));
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    std::string key = id;
    // The NUL keeps id and emoji apart. Without it, id "5" with "1x" and id "51" with "x" would
    // share the key "51x".
    key.push_back('\0');
    key += emoji;
    if (on)
      mine_.insert(key);
    else
      mine_.erase(key);
    link = link_;
  }
  if (link) (void)link->React(id, emoji, on);
  auto upd = Mutate(id, [&](nodeapi::ChatMessage& m) {
    auto it =
        std::find_if(m.reactions.begin(), m.reactions.end(), [&](const auto& r) { return r.emoji == emoji; });
    // Removing a reaction that is not listed changes nothing; adding one starts it at count 1 and
    // marked as mine.
    if (it == m.reactions.end()) {
      if (on) m.reactions.push_back({emoji, 1, true});
      return;
    }
    it->count += on ? 1 : -1;
    it->mine = on;
    // Taking back the last reaction brings the count from 1 to 0, and the entry goes rather than
    // showing a zero.
    if (it->count <= 0) m.reactions.erase(it);
  });
  if (upd) Emit(nodeapi::EventDataDmUpdated{upd->first, id, "reaction", upd->second}, "dm.updated");
  return {};
}

// Sends receipts for messages the user has seen in a focused window. Ids are first narrowed to
// those held in this thread, written by someone else, carrying a server id and not yet receipted;
// unsuitable ids are ignored as long as one remains.
base::Status Engine::Read(const base::Context& ctx, const std::string& thread,
                          const std::vector<std::string>& ids, const std::string& window_id) {
  if (thread.empty() || window_id.empty())
    return base::Fail(rpc::InvalidParamsError("thread_id and window_id are required"));
  if (!cfg_.windows || !cfg_.windows->Focused(window_id))
    return base::Fail(Problem("invalid_state", "that window is not on screen and focused"));
  std::vector<std::string> send;
  bool all_sent = true;
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    auto t = threads_.find(thread);
    for (const auto& id : ids) {
      // An id already receipted is skipped, which makes repeated calls harmless.
      if (read_sent_.count(id)) continue;
      all_sent = false;
      if (t == threads_.end()) continue;
      for (const auto& m : t->second.msgs)
        if (m.message_id == id && !m.from_me && IsServerMessageID(id)) {
          // Keeps each id once. For ids a, a, b with b already receipted, send holds just a.
          if (std::find(send.begin(), send.end(), id) == send.end()) send.push_back(id);
          break;
        }
    }
    link = link_;
  }
  DrainDropped();
  if (send.empty()) {
    // No ids, or only ids already receipted, is success; anything else left with nothing to send
    // is reported as not found.
    if (ids.empty() || all_sent) return {};
    return base::Fail(Problem("not_found", "none of those quivlets is open here"));
  }
  if (!link || !link->LinkUp()) return base::Fail(Problem("invalid_state", "the exchange link is closed"));
  // The read gate stays open only while this call runs; every way out closes it again.
  GateHold gate(mu_, reading_, thread);
  // The cast gives null when the REST client is not a Witnesser, and the device id then stays
  // empty.
  auto* witness = dynamic_cast<Witnesser*>(cfg_.rest.get());
  const std::string device = witness && cfg_.device_id ? cfg_.device_id() : "";
  return SendReceipts(
      ctx, *link, witness, device, send, thread, "",
      [this] {
        Logf("debug", "the read was not told to the atom's other devices; the receipt goes on its own");
      },
      [this](const std::string& id) {
        {
          std::lock_guard l(mu_);
          // Recorded under mu_, which is released before Mutate runs, as at the other Mutate calls
          // here.
          read_sent_.insert(id);
        }
        Mutate(id, [](nodeapi::ChatMessage& m) { m.status = "read"; });
      });
}

base::Status Engine::SetTyping(const std::string& thread, bool on) {
  if (thread.empty()) return base::Fail(rpc::InvalidParamsError("thread_id is required"));
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    link = link_;
  }
  // Typing is a passing hint: without a link it is dropped and the call still succeeds.
  if (link) link->Typing(thread, false, on);
  return {};
}

// The vote goes over REST, and the tally in the reply, not a local count, is what the message
// shows. The link is told afterwards and its result is ignored.
base::Result<nodeapi::ChatMessage> Engine::PollVote(const base::Context& ctx, const std::string& id,
                                                    const std::vector<std::string>& option_ids) {
  auto held = Find(id);
  if (!held) return base::Fail(Problem("not_found", "that poll is not open here"));
  const auto& m = held->second;
  // Open polls with a server message id pass; a message still under a local id cannot be voted on.
  if (!m.poll || m.poll->closed || !IsServerMessageID(id))
    return base::Fail(Problem("invalid_state", "that poll cannot be voted on"));
  auto picks = PollPicks(*m.poll, option_ids);
  if (!picks) return base::Fail(picks.error());
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
  auto t = cfg_.rest->PollVote(ctx, id, *picks);
  if (!t) {
    // A refusal becomes invalid_state here, so the user hears that the vote was not taken; other
    // errors keep the usual REST mapping.
    if (t.error().Is(kErrRefused))
      return base::Fail(Problem("invalid_state", "the server did not take that vote"));
    return base::Fail(RestErr(t.error()));
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    link = link_;
  }
  if (link) (void)link->PollVote(id);
  auto upd = Mutate(id, [&](nodeapi::ChatMessage& x) { ApplyTally(x, *t); });
  nodeapi::ChatMessage out = upd ? upd->second : m;
  // When the message is no longer held, the tally goes on the copy, so the returned poll is still
  // current.
  if (!upd) ApplyTally(out, *t);
  Emit(nodeapi::EventDataDmUpdated{held->first, id, "poll", out}, "dm.updated");
  return out;
}

}  // namespace quiv::dm
