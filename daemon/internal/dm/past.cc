/*
 * Turns the user's stored conversation with sender "1" into turns, and saves new prompts to it
 * sealed. Saving checks the local key against the one the server holds, gets the Companion's
 * public key, seals the text and posts it. Paging fetches rows, drops repeats, opens them with
 * that same public key, pairs a prompt with the answer after it, then trims the result from the
 * old end to the turn limit and byte budget. The key caches and the held rows share one mutex,
 * which is let go before requests to the service.
 */
#include "internal/dm/past.h"

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/dm/rules.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

constexpr Duration kCompanionKeyFor = std::chrono::minutes(5);
// An unanswered prompt counts as still being answered up to and including this age: at 180 seconds
// it reads "streaming", at 181 "failed".
constexpr Duration kStillStreaming = std::chrono::seconds(180);

// Expects a lower-cased word. Assemble skips matching rows before pairing, so an image between a
// prompt and its answer does not split them; a type not listed here is treated as text.
bool NonTextKind(const std::string& lower_type) {
  static const std::set<std::string> kKinds = {"image",   "voice", "audio",    "video",   "file", "gif",
                                               "sticker", "poll",  "location", "contact", "call", "system"};
  return kKinds.count(lower_type) > 0;
}

// The stored time may still carry its JSON quotes, which would get in the way of parsing.
std::string RawTime(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Rows repeated by id, or the same sealed body under another id, are kept once.
std::vector<const Row*> OneRowPerMessage(const std::vector<Row>& rows) {
  std::set<std::string> seen;
  std::vector<const Row*> out;
  for (const auto& r : rows) {
    // A row can carry two keys, and matching either one drops it. A row with no id and no sealed
    // body has no key and is kept. The result points into the caller's vector, which must outlive
    // it.
    std::vector<std::string> ks;
    if (!r.message_id.empty()) ks.push_back("id:" + r.message_id);
    if (r.is_encrypted && r.iv && !r.iv->empty() && !r.message.empty())
      ks.push_back("seal:" + r.sender_id + ":" + *r.iv + ":" + r.message);
    if (std::any_of(ks.begin(), ks.end(), [&](const auto& k) { return seen.count(k) > 0; })) continue;
    seen.insert(ks.begin(), ks.end());
    out.push_back(&r);
  }
  return out;
}

}  // namespace

size_t PastTurnSize(const PastTurn& t) {
  size_t n = 160 + JsonLen(t.turn_id) + JsonLen(t.reply_text) + JsonLen(t.state) + JsonLen(t.started_at) +
             JsonLen(t.finished_at) + JsonLen(t.origin) + (t.user_text ? JsonLen(*t.user_text) : 0);
  // Tools must be dumped to be measured, and the replace handler keeps invalid UTF-8 from
  // throwing; cards are JSON text already, so their length serves.
  for (const auto& j : t.tools)
    n += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
  for (const auto& c : t.cards) n += c.size() + 1;
  return n;
}

CompanionThread::CompanionThread(PastConfig cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : clock::Real();
  if (!cfg_.random) cfg_.random = envelope::SystemRandom();
}

// Any state other than unlocked or locked is reported as no key, the same as a missing holder.
std::optional<base::Error> CompanionThread::KeyErr(const std::shared_ptr<keys::Holder>& h) {
  if (!h) return Problem("no_key", "this laptop holds no key");
  switch (h->State()) {
    case keys::State::kUnlocked:
      return std::nullopt;
    case keys::State::kLocked:
      return Problem("key_locked", "the key is locked");
    default:
      return Problem("no_key", "this laptop holds no key");
  }
}

base::Result<SelfInfo> CompanionThread::Self() {
  std::optional<SelfInfo> s = cfg_.self ? cfg_.self() : std::nullopt;
  if (!s || s->atom.empty()) return base::Fail(Problem("not_signed_in", "not signed in"));
  return *s;
}

std::string CompanionThread::AtomID() {
  auto s = Self();
  return s ? s->atom : "";
}

bool CompanionThread::Keyed() {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  return h && h->State() != keys::State::kEmpty;
}

bool CompanionThread::Unlocked() {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  return h && h->State() == keys::State::kUnlocked;
}

// The lock is not held during the request, so two callers may both fetch, and the later one to
// finish sets the cache. Expiry counts from before the request: a fetch begun at 12:00 serves
// until just before 12:05.
base::Result<std::string> CompanionThread::CompanionPub(const base::Context& ctx) {
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    if (ai_pub_.size() == 32 && now < ai_until_) return ai_pub_;
  }
  if (!cfg_.rest) return base::Fail(RestErr(kErrRefused));
  auto k = cfg_.rest->PublicKey(ctx, "1");
  if (!k) return base::Fail(RestErr(k.error()));
  auto raw = keys::DecodeB64(k->key);
  if (!raw || raw->size() != 32) return base::Fail(Problem("api_error", "the Companion's key is unreadable"));
  std::lock_guard l(mu_);
  ai_pub_ = *raw;
  ai_until_ = now + kCompanionKeyFor;
  return *raw;
}

std::optional<base::Error> CompanionThread::VerifyOwn(const base::Context& ctx,
                                                      const std::shared_ptr<keys::Holder>& h,
                                                      const std::string& own) {
  if (!h) return Problem("no_key", "this laptop holds no key");
  // Read before the request, so that the answer can be tied to the key it was asked for.
  uint64_t gen = h->Generation();
  {
    std::lock_guard l(mu_);
    if (verified_ok_ && verified_gen_ == gen && verified_id_ == own) return std::nullopt;
  }
  if (!cfg_.rest) return RestErr(kErrRefused);
  auto k = cfg_.rest->PublicKey(ctx, own);
  if (!k) return RestErr(k.error());
  auto raw = keys::DecodeB64(k->key);
  if (!raw) return Problem("key_mismatch", "the server's key for you is unreadable");
  auto eq = h->PublicMatches(*raw);
  // The key can be locked after the caller's own check; that is told apart here from a real
  // mismatch.
  if (!eq && eq.error().Is(keys::kErrLocked)) return Problem("key_locked", "the key is locked");
  if (eq && *eq) {
    std::lock_guard l(mu_);
    // If the generation moved while the request was out, nothing is remembered, so a check is not
    // credited to a key it was not started for.
    if (h->Generation() == gen) {
      verified_ok_ = true;
      verified_gen_ = gen;
      verified_id_ = own;
      own_version_ = k->version;
    }
    return std::nullopt;
  }
  return Problem("key_mismatch", "the key on this laptop is not the one your sanctuary holds");
}

// Falls back to 1 until VerifyOwn has recorded a positive version.
int64_t CompanionThread::OwnVer() {
  std::lock_guard l(mu_);
  return own_version_ > 0 ? own_version_ : 1;
}

base::Result<std::string> CompanionThread::Save(const base::Context& ctx, const std::string& client_id,
                                                const std::string& text) {
  if (base::TrimSpace(text).empty() || client_id.empty())
    return base::Fail(rpc::MakeInvalidParams("there is nothing to save").ToBase());
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  if (auto e = KeyErr(h)) return base::Fail(*e);
  auto self = Self();
  if (!self) return base::Fail(self.error());
  // Must come before sealing: it stops a prompt from being sealed with a key the server does not
  // list for this account, and records the version OwnVer gives the sealer below.
  if (auto e = VerifyOwn(ctx, h, self->atom)) return base::Fail(*e);
  auto pub = CompanionPub(ctx);
  if (!pub) return base::Fail(pub.error());
  envelope::DM dm(h.get(), OwnVer(), cfg_.random);
  auto sealed = dm.Peer(*pub)->Seal(text);
  if (!sealed) {
    if (sealed.error().Is(keys::kErrLocked)) return base::Fail(Problem("key_locked", "the key is locked"));
    return base::Fail(Problem("internal", "the thought could not be sealed"));
  }
  auto id =
      cfg_.rest->SaveThought(ctx, Thought{self->atom, client_id, sealed->content, sealed->iv, sealed->ev});
  if (!id) return base::Fail(RestErr(id.error()));
  return *id;
}

base::Result<CompanionThread::PageOut> CompanionThread::Page(const base::Context& ctx, int limit,
                                                             const std::string& before) {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  if (auto e = KeyErr(h)) return base::Fail(*e);
  auto self = Self();
  if (!self) return base::Fail(self.error());
  auto pub = CompanionPub(ctx);
  if (!pub) return base::Fail(pub.error());
  // An out-of-range limit becomes 50 instead of being clamped, so 0 and 500 both give 50.
  if (limit < 1 || limit > 100) limit = 50;
  // A turn can take two rows, hence twice the limit and two spare, capped at 100: a limit of 20
  // asks for 42 rows, a limit of 50 for 100. CompanionPub has succeeded by now, which takes a REST
  // client, so cfg_.rest is set.
  auto pg = cfg_.rest->History(ctx, "1", before.empty() ? "recent" : "before", before,
                               std::min(2 * limit + 2, 100));
  if (!pg) return base::Fail(RestErr(pg.error()));
  PageOut out;
  out.more = pg->has_more;
  std::vector<Row> rows = std::move(pg->rows);
  // An answer opening the page has its prompt on the page before: fetch the two rows before it.
  if (out.more && !rows.empty() && rows.front().sender_id == "1" && !rows.front().message_id.empty()) {
    // A failure here does not fail the page; the answer then stands as a turn without a prompt.
    auto extra = cfg_.rest->History(ctx, "1", "before", rows.front().message_id, 2);
    if (extra && !extra->rows.empty()) {
      rows.insert(rows.begin(), extra->rows.begin(), extra->rows.end());
      // The extra rows are now the oldest in hand, so whether more remain is theirs to say.
      out.more = extra->has_more;
    }
  }
  out.turns = Assemble(self->atom, *pub, rows);
  // Turns run oldest first, so cutting at the front keeps the newest.
  if (out.turns.size() > static_cast<size_t>(limit)) {
    out.turns.erase(out.turns.begin(), out.turns.end() - limit);
    out.more = true;
  }
  // Counted from the newest back. With three turns of 200 KiB, the newest two make 400 and the
  // third would make 600, over the 512 budget, so two are kept and "more" is set.
  size_t used = 0, keep = 0;
  for (auto it = out.turns.rbegin(); it != out.turns.rend(); ++it) {
    used += PastTurnSize(*it);
    if (used > kPageBudget) break;
    ++keep;
  }
  if (keep < out.turns.size()) {
    if (cfg_.log)
      cfg_.log->Log("warn", "dm", "a Companion history page was cut to fit the reply line", "kept", keep,
                    "dropped", out.turns.size() - keep);
    out.turns.erase(out.turns.begin(), out.turns.end() - static_cast<std::ptrdiff_t>(keep));
    out.more = true;
  }
  return out;
}

// Failure to open gives an empty string, not an error, so one unreadable row does not lose the
// page. The key is the Companion's for rows of either side.
std::string CompanionThread::OpenRow(const std::shared_ptr<keys::Holder>& h, const std::string& key,
                                     const Row& r) {
  if (!r.is_encrypted) return base::ToValidUtf8(r.message);
  if (!h) return "";
  envelope::DM dm(h.get(), OwnVer(), cfg_.random);
  auto text = dm.Peer(key)->Open(r.message, r.iv.value_or(""), r.enc_version.value_or(0));
  return text ? base::ToValidUtf8(*text) : "";
}

// Puts an answer's cards and tools on its turn and files the held rows under the turn's id for
// HeldFor, so turn_id must be set before the call.
void CompanionThread::Wear(PastTurn& t, PastBuilt b, const std::string& own) {
  if (!b.cards.empty()) t.cards = std::move(b.cards);
  if (!b.tools.empty()) t.tools = std::move(b.tools);
  if (b.held.empty()) return;
  std::lock_guard l(mu_);
  // Held rows belong to one account; the first ones filed for another clear the rest.
  if (held_atom_ != own) {
    held_.clear();
    held_fifo_.clear();
    held_atom_ = own;
  }
  // Only a new id joins the queue, and the 201st pushes out the oldest. A page read again replaces
  // its rows without changing their place. The test must precede the assignment below, which
  // creates the entry.
  if (!held_.count(t.turn_id)) {
    held_fifo_.push_back(t.turn_id);
    if (held_fifo_.size() > kMaxHeldTurns) {
      held_.erase(held_fifo_.front());
      held_fifo_.pop_front();
    }
  }
  held_[t.turn_id] = std::move(b.held);
}

// Rows must come oldest first. For prompt p1, prompt p2, answer a1, answer a2: p1 closes
// unanswered as srv_p1, p2 takes a1 as srv_p2, and a2 stands alone as srv_a2.
std::vector<PastTurn> CompanionThread::Assemble(const std::string& own, const std::string& companion_key,
                                                const std::vector<Row>& rows) {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  const Time now = clock_->Now();
  std::vector<PastTurn> out;
  std::optional<PastTurn> pending;
  Time pending_at{};
  auto finish_unanswered = [&] {
    if (!pending) return;
    pending->state = now - pending_at <= kStillStreaming ? "streaming" : "failed";
    out.push_back(std::move(*pending));
    pending.reset();
  };
  for (const Row* r : OneRowPerMessage(rows)) {
    if (NonTextKind(Lower(r->message_type))) continue;
    const Time at = ParseTime(RawTime(r->timestamp), now);
    // The empty check keeps rows without a sender from passing as the user's when no account is
    // known. Rows from anyone but the user or "1" are ignored.
    if (!own.empty() && r->sender_id == own) {
      finish_unanswered();
      PastTurn t;
      t.turn_id = "srv_" + r->message_id;
      t.origin = "elsewhere";
      t.started_at = Ts(at);
      std::string text = OpenRow(h, companion_key, *r);
      if (!text.empty()) t.user_text = std::move(text);
      pending = std::move(t);
      pending_at = at;
    } else if (r->sender_id == "1") {
      std::string text = OpenRow(h, companion_key, *r);
      PastBuilt built;
      if (cfg_.build) built = cfg_.build(r->pulse_metadata, cfg_.mint);
      if (pending) {
        PastTurn t = std::move(*pending);
        // Moving out of an optional leaves it engaged; without the reset, finish_unanswered would
        // push the emptied turn as well.
        pending.reset();
        t.reply_text = std::move(text);
        t.state = "complete";
        t.finished_at = Ts(at);
        Wear(t, std::move(built), own);
        out.push_back(std::move(t));
      } else {
        PastTurn t;
        t.turn_id = "srv_" + r->message_id;
        t.origin = "elsewhere";
        t.state = "complete";
        t.reply_text = std::move(text);
        t.started_at = t.finished_at = Ts(at);
        Wear(t, std::move(built), own);
        out.push_back(std::move(t));
      }
    }
  }
  // A prompt at the end of the rows has no later row to close it.
  finish_unanswered();
  return out;
}

// AtomID runs the configured callback, so it is called before the lock is taken. None is returned
// when the account differs from the one the rows were filed for, or when the turn had no held rows
// or has been pushed out.
std::optional<std::vector<nlohmann::json>> CompanionThread::HeldFor(const std::string& turn_id) {
  const std::string own = AtomID();
  std::lock_guard l(mu_);
  if (own.empty() || own != held_atom_) return std::nullopt;
  auto it = held_.find(turn_id);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

// The queue is cleared with the map, since leftover ids would count towards the limit. With the
// account blank, HeldFor finds nothing until Wear files rows again.
void CompanionThread::ForgetHeld() {
  std::lock_guard l(mu_);
  held_.clear();
  held_fifo_.clear();
  held_atom_.clear();
}

}  // namespace quiv::dm
