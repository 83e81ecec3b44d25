/*
 * Keeps the drafts waiting for approval and carries each through edit, rewrite, send or discard. A
 * request checks the record under mu_, marks it busy, arms a timer and sends a frame with the lock
 * released; the answer comes back through Result, and whichever of answer or timer arrives first
 * ends the operation. Email and WhatsApp drafts are sent by the Companion, while a thought draft
 * is first claimed there, then released from here and settled later. Events go out after mu_ is
 * dropped, under a separate lock that lets callers hold them back.
 */
#include "internal/drafts/hub.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/gateway/frames.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::drafts {

namespace {

constexpr std::size_t kMaxDrafts = 100;
// Ids stay remembered after their drafts are gone, which is why this is larger than kMaxDrafts.
constexpr std::size_t kMaxSeen = 1024;
// Counted in runes, as is kMaxInstruction, not in bytes.
constexpr std::size_t kMaxBody = 20000;
constexpr std::size_t kMaxInstruction = 200;
constexpr Duration kWatchdog = std::chrono::seconds(35);
constexpr Duration kRephraseWait = std::chrono::seconds(10);
constexpr Duration kLife = std::chrono::seconds(300);
constexpr Duration kHoldSafety = std::chrono::seconds(2);
constexpr auto kReleaseDeadline = std::chrono::seconds(45);

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

nodeapi::Problem MakeProblem(std::string reason, std::string message, bool retryable) {
  nodeapi::Problem p;
  p.reason = std::move(reason);
  p.message = std::move(message);
  p.retryable = retryable;
  return p;
}

// Folds byte by byte, so strings of different byte length never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The send failure words of the Companion as problems.
nodeapi::Problem SendFailure(const std::string& reason) {
  if (reason == "arguments_changed")
    return MakeProblem("draft_arguments_changed", "the Companion's copy changed while it waited", false);
  if (reason == "destination_mismatch")
    return MakeProblem("draft_destination_mismatch",
                       "the recipient on the Companion's copy is not the one blessed", false);
  if (reason == "from_account_invalid" || reason == "to_address_invalid")
    return MakeProblem("draft_send_failed",
                       "the account or address chosen is not one this draft can use, so nothing was sent",
                       false);
  // An unknown or empty reason ends here as retryable, unlike the cases above, where sending the
  // same thing again would meet the same refusal.
  return MakeProblem("draft_send_failed", "the send did not go through", true);
}

// A local API error's problem, or the plain send failure.
nodeapi::Problem ProblemOf(const base::Error& e) {
  if (const auto* re = e.As<rpc::Error>(); re && re->problem) {
    const rpc::Problem& rp = *re->problem;
    nodeapi::Problem p = MakeProblem(rp.reason, rp.message, rp.retryable);
    p.retry_after_ms = rp.retry_after_ms;
    if (rp.quota) {
      nodeapi::Quota q;
      // A quota that does not decode is left out; the rest of the problem is still passed on.
      if (nodeapi::DecodeValue(*rp.quota, &q, nodeapi::DecodeMode::kLenient)) p.quota = std::move(q);
    }
    p.args = rp.args;
    return p;
  }
  return MakeProblem("draft_send_failed", "the send did not go through", true);
}

// The data of a result frame; what cannot be read reads as empty.
struct ResultData {
  std::string draft_id, reason, error, body, code;
  bool granted = false;
};
ResultData ReadResult(const std::string& data) {
  ResultData r;
  gateway::Json j;
  if (!gateway::JsonUnmarshal(data, j) || !j.is_object()) return r;
  // A missing key and a value of another type both read as an empty string, so the handlers then
  // simply find no draft by that id.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.draft_id = text("draft_id");
  r.reason = text("reason");
  r.error = text("error");
  r.body = text("body");
  r.code = text("code");
  auto g = j.find("granted");
  // Only a real boolean true grants a claim; a string "true" or a 1 does not.
  r.granted = g != j.end() && g->is_boolean() && g->get<bool>();
  return r;
}

template <class T>
std::string Enc(const T& v) {
  return nodeapi::Encode(v);
}

std::string GoneData(const std::string& id, std::string_view reason) {
  nodeapi::EventDataDraftGone g;
  g.draft_id = id;
  g.reason = std::string(reason);
  return Enc(g);
}
std::string FailedData(const std::string& id, nodeapi::Problem p) {
  nodeapi::EventDataDraftFailed f;
  f.draft_id = id;
  f.problem = std::move(p);
  return Enc(f);
}
std::string SentData(const std::string& id) {
  nodeapi::EventDataDraftSent s;
  s.draft_id = id;
  return Enc(s);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  base::RandomFill(b, sizeof b);
  // Sets the version 4 and variant bits of a random UUID: a byte 0xff becomes 0x4f here and 0xbf
  // on the next line, and the other bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits and 4 dashes,
    // the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// The hub has to be owned by a shared_ptr, because its timers and holds reach it through
// weak_from_this.
std::shared_ptr<Hub> Hub::New(Config cfg) { return std::make_shared<Hub>(std::move(cfg)); }

Hub::Hub(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.real) cfg_.real = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
}

// Timer callbacks keep only a weak pointer to the hub, so one that fires during or after this
// finds nothing to lock and returns.
Hub::~Hub() {
  std::lock_guard l(mu_);
  for (auto& r : list_) {
    if (r->timer) r->timer->Stop();
    if (r->life) r->life->Stop();
  }
}

std::string Hub::NewID() { return cfg_.new_id ? cfg_.new_id() : NewUUID(); }

void Hub::Changed() {
  if (cfg_.changed) cfg_.changed();
}

// The caller holds mu_. The methods also compare the result with a record they kept, to notice
// that the draft was removed or replaced meanwhile.
Hub::RecP Hub::Find(const std::string& id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

nodeapi::Draft Hub::Copy(const Rec& r) const {
  nodeapi::Draft d = r.d;  // every member is a value: the copy shares nothing with the record
  // `edited` is worked out for each copy and not stored, so putting the original text back by hand
  // makes it false again.
  d.edited = d.body != d.original_body;
  return d;
}

// ---- events and holds ------------------------------------------------------------------------------

void Hub::Emit(std::string name, std::string data) {
  if (!cfg_.emit) return;
  // cfg_.emit is called with omu_ held, so a batch being flushed by Unhold cannot be interleaved
  // with an event from another thread.
  std::lock_guard l(omu_);
  if (holds_ == 0) {
    cfg_.emit(name, std::move(data));
    return;
  }
  pend_.push_back(Ev{std::move(name), std::move(data)});
}

// Events queue up while at least one hold is open. The returned function ends this hold; if it is
// not called within kHoldSafety, a timer on the real clock ends it instead.
std::function<void()> Hub::Hold() {
  {
    std::lock_guard l(omu_);
    ++holds_;
  }
  // Both the timer and the caller may run `release`, and the flag makes it count once. Otherwise
  // one hold could lower holds_ twice and end somebody else's.
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Hub> weak = weak_from_this();
  auto release = [weak, once] {
    std::call_once(*once, [&] {
      if (auto h = weak.lock()) h->Unhold();
    });
  };
  auto timer = cfg_.real->AfterFunc(kHoldSafety, release);
  return [release, timer] {
    timer->Stop();
    release();
  };
}

void Hub::Unhold() {
  std::lock_guard l(omu_);
  if (holds_ > 0) --holds_;
  // Holds nest: with two open, the first release leaves the events queued and the second sends
  // them in their original order.
  if (holds_ != 0) return;
  std::vector<Ev> out;
  out.swap(pend_);
  if (!cfg_.emit) return;
  for (auto& e : out) cfg_.emit(e.name, std::move(e.data));
}

// ---- intake -----------------------------------------------------------------------------------------

void Hub::NewDraft(const gateway::RawDraft& raw) {
  // An empty status is taken as pending, so only a frame naming some other status is dropped.
  if (!raw.status.empty() && raw.status != "pending_approval")
    return Log("debug", "draft frame with another status dropped", "status", raw.status);
  if (raw.channel == "thought") {
    // A thought draft is sent from here and not by the Companion, so it is taken only when there
    // is a release function, the feature is on and a recipient is known.
    if (!cfg_.release || !cfg_.quivlets_on || !cfg_.quivlets_on() || raw.recipient_id.empty()) return;
  } else if (raw.channel != "email" && raw.channel != "whatsapp") {
    return;
  }
  if (raw.draft_id.empty() || raw.draft_id.size() > 256 || !base::IsValidUtf8(raw.draft_id)) return;

  auto r = std::make_shared<Rec>();
  nodeapi::Draft& d = r->d;
  d.draft_id = raw.draft_id;
  d.channel = raw.channel;
  d.state = std::string(nodeapi::DraftState::kPending);
  d.recipient.name = raw.name;
  if (raw.channel == "whatsapp" && raw.group) {
    // For a group the group's own name wins over raw.name when it is present and not empty, and
    // the identity is left unset.
    if (raw.group->name && !raw.group->name->empty()) d.recipient.name = *raw.group->name;
    nodeapi::RecipientGroup g;
    g.name = raw.group->name;
    g.size = raw.group->size;
    d.recipient.group = std::move(g);
  } else {
    d.recipient.identity = raw.identity;
  }
  // The last resort for a display name; it applies to a group as well, whose identity was not
  // copied above.
  if (d.recipient.name.empty()) d.recipient.name = raw.identity;
  bool email = raw.channel == "email";
  if (email && !raw.subject.empty()) d.subject = raw.subject;
  d.is_reply = raw.is_reply;
  d.body = raw.body;
  d.original_body = raw.body;
  d.received_at = base::FormatRFC3339(raw.received_at);
  if (raw.title_truncated) d.title_truncated = true;
  if (email) {
    d.cc = raw.cc;
    d.bcc = raw.bcc;
    if (!raw.from_account.empty()) d.from_account = raw.from_account;
  }
  d.reads = raw.card.reads;
  for (const auto& s : raw.card.suggestions) d.suggestions.push_back({s.id, s.emoji, s.label, s.instruction});
  if (email) {
    for (const auto& a : raw.card.from_accounts)
      d.from_accounts.push_back({a.id, a.address, a.label, a.provider, a.reason});
    for (const auto& a : raw.card.to_alternatives)
      d.to_alternatives.push_back({a.address, a.label, a.reason});
    if (!raw.card.from_account_id.empty()) d.from_account_id = raw.card.from_account_id;
  }
  r->jid = raw.contact_jid;
  r->to_email = raw.to_email;
  r->turn_id = raw.turn_id;
  r->mine = raw.mine;
  r->recipient_id = raw.recipient_id;

  std::string evicted;
  {
    std::lock_guard l(mu_);
    // A repeated frame is dropped even after its draft was sent or discarded, so a replay cannot
    // bring it back. The id becomes acceptable again once more than kMaxSeen newer ids have pushed
    // it out, or after Clear.
    if (!seen_.insert(raw.draft_id).second) return;
    fifo_.push_back(raw.draft_id);
    if (fifo_.size() > kMaxSeen) {
      seen_.erase(fifo_.front());
      fifo_.pop_front();
    }
    // At 100 drafts the oldest makes room before the new one is added, so the list never passes
    // the limit. Its id is kept so that the event can be sent after unlocking.
    if (list_.size() >= kMaxDrafts) {
      RecP old = list_.front();
      evicted = old->d.draft_id;
      RemoveLocked(old);
    }
    list_.push_back(r);
    by_id_[raw.draft_id] = r;
    // Only thought drafts expire by themselves; email drafts can end with their turn in TurnEnded.
    if (raw.channel == "thought") ArmLife(r);
    count_.store(static_cast<int>(list_.size()));
  }
  // The eviction is announced before the new draft, so a listener that follows the events does not
  // count 101 drafts.
  if (!evicted.empty()) Emit("draft.gone", GoneData(evicted, "turn_ended"));
  nodeapi::Draft copy = Copy(*r);
  nodeapi::EventDataDraftNew ev;
  ev.draft = copy;
  Emit("draft.new", Enc(ev));
  Changed();
  if (cfg_.on_new) cfg_.on_new(copy, r->mine);
}

// The caller holds mu_ and passes its own pointer, not a reference to an element of list_:
// std::remove shifts the elements while comparing them with r. seen_ is left alone, so the id
// stays known.
void Hub::RemoveLocked(const RecP& r) {
  if (r->timer) r->timer->Stop();
  if (r->life) r->life->Stop();
  r->timer.reset();
  r->life.reset();
  by_id_.erase(r->d.draft_id);
  list_.erase(std::remove(list_.begin(), list_.end(), r), list_.end());
  // Drops every frame id that points at this draft, so a late config_error for it finds no entry.
  for (auto it = frame_.begin(); it != frame_.end();)
    it = it->second == r->d.draft_id ? frame_.erase(it) : std::next(it);
  count_.store(static_cast<int>(list_.size()));
}

// ---- reads and edits --------------------------------------------------------------------------------

std::vector<nodeapi::Draft> Hub::List() {
  std::lock_guard l(mu_);
  std::vector<nodeapi::Draft> out;
  out.reserve(list_.size());
  for (const auto& r : list_) out.push_back(Copy(*r));
  return out;
}

bool Hub::Live(const std::string& draft_id) {
  std::lock_guard l(mu_);
  return by_id_.count(draft_id) > 0;
}

base::Result<nodeapi::Draft> Hub::Edit(const std::string& draft_id, const std::string& body) {
  if (Blank(body)) return rpc::InvalidParams("body is empty");
  if (!base::IsValidUtf8(body) || base::RuneCount(body) > kMaxBody)
    return rpc::InvalidParams("body is too long or not text");
  std::lock_guard l(mu_);
  RecP r = Find(draft_id);
  if (!r) return rpc::Fail("draft_not_found", "no such draft");
  // rel_pending is checked besides op because a release can still be awaiting its outcome after op
  // was cleared by a failure, and the text it carries must not drift from the record.
  if (r->op != Op::kNone || r->rel_pending) return rpc::Fail("invalid_state", "the draft is busy", true);
  // The reads describe the old text, so they go as soon as the text differs; saving the same text
  // keeps them.
  if (body != r->d.body) r->d.reads.clear();
  r->d.body = body;
  return Copy(*r);
}

base::Status Hub::Rephrase(const std::string& draft_id, const std::string& instruction) {
  std::string instr(base::TrimSpace(instruction));
  std::string frame_id, frame;
  RecP r;
  nodeapi::DraftState before;
  {
    std::lock_guard l(mu_);
    r = Find(draft_id);
    // This test comes before the instruction is checked, so a thought draft gets this answer
    // whatever the instruction is.
    if (r && r->d.channel == nodeapi::Channel::kThought)
      return rpc::Fail("not_available_yet", "a thought draft is edited by hand for now");
    if (instr.empty() || !base::IsValidUtf8(instr) || base::RuneCount(instr) > kMaxInstruction)
      return rpc::InvalidParams("instruction is empty or too long");
    if (!r) return rpc::Fail("draft_not_found", "no such draft");
    if (r->op != Op::kNone) return rpc::Fail("invalid_state", "the draft is busy", true);
    if (Blank(r->d.body)) return rpc::InvalidParams("there is nothing to rewrite");
    frame_id = NewID();
    auto built = gateway::RephraseDraft(frame_id, draft_id, r->d.body, instr);
    if (!built) return rpc::Fail("internal", "the rewrite could not be built");
    frame = std::move(*built);
    // Kept for the undo below: a draft that had failed returns to failed, not pending, when the
    // frame cannot be sent.
    before = r->d.state;
    r->op = Op::kRephrase;
    r->op_frame = frame_id;
    r->d.state = std::string(nodeapi::DraftState::kRephrasing);
    frame_[frame_id] = draft_id;
    std::weak_ptr<Hub> weak = weak_from_this();
    // The callback carries its frame id, so a timer from an earlier rewrite that fires late cannot
    // end a newer one.
    r->timer = cfg_.clock->AfterFunc(kRephraseWait, [weak, r, frame_id] {
      if (auto h = weak.lock()) h->RephraseTimeout(r, frame_id);
    });
  }
  // Sent without mu_, after the record is fully marked, so that an answer arriving before send
  // returns already finds the operation.
  base::Status sent = cfg_.send ? cfg_.send(frame) : base::Fail("drafts: no link");
  if (sent) return {};
  {
    std::lock_guard l(mu_);
    // Undo only if this operation is still the current one. Meanwhile the draft may have been
    // removed, or a timeout or answer may have ended the rewrite, and that outcome stands.
    if (Find(draft_id) == r && r->op_frame == frame_id) {
      if (r->timer) r->timer->Stop();
      r->timer.reset();
      r->op = Op::kNone;
      r->op_frame.clear();
      r->d.state = before;
      frame_.erase(frame_id);
    }
  }
  return rpc::Fail("droplet_away", "the Companion is out of reach", true);
}

base::Status Hub::BlessWith(const std::string& draft_id, const std::string& body, const std::string& gesture,
                            std::optional<std::int64_t> held_ms, const std::string& from_account_id,
                            const std::string& to_address) {
  std::string frame_id, frame;
  RecP r;
  nodeapi::DraftState before;
  Stage stage_before = Stage::kNone;
  {
    std::lock_guard l(mu_);
    r = Find(draft_id);
    if (!r) return rpc::Fail("draft_not_found", "no such draft");
    // A hold needs a reported length of at least 800 ms: 799 or no length at all is refused. A
    // shortcut needs no length.
    bool gesture_ok = gesture == "shortcut" || (gesture == "hold" && held_ms && *held_ms >= 800);
    if (!gesture_ok) return rpc::Fail("gesture_required", "a send needs the atom's own hold or shortcut");
    if (!from_account_id.empty() || !to_address.empty()) {
      if (r->d.channel != nodeapi::Channel::kEmail)
        return rpc::InvalidParams("only an email draft takes a From or a To");
      if (!from_account_id.empty()) {
        // An account must be one the draft's card listed, so a caller cannot pick an arbitrary
        // sender.
        bool offered = std::any_of(r->d.from_accounts.begin(), r->d.from_accounts.end(),
                                   [&](const auto& a) { return a.id == from_account_id; });
        if (!offered) return rpc::InvalidParams("from_account_id is not one this draft offers");
      }
      if (!to_address.empty()) {
        std::string_view to = base::TrimSpace(to_address);
        // The address may be the draft's own recipient or a listed alternative, compared without
        // regard to ASCII case and surrounding spaces.
        bool offered = (!r->to_email.empty() && EqualFold(to, r->to_email)) ||
                       std::any_of(r->d.to_alternatives.begin(), r->d.to_alternatives.end(),
                                   [&](const auto& a) { return EqualFold(to, a.address); });
        if (!offered) return rpc::InvalidParams("to_address is not one this draft offers");
      }
    }
    if (r->op != Op::kNone) return rpc::Fail("invalid_state", "the draft is busy", true);
    // The caller repeats the text it showed. If an edit or rewrite changed the record in between,
    // the send is refused, so what goes out is what was approved.
    if (body != r->d.body) return rpc::Fail("draft_changed", "the text blessed is not the text held");
    if (Blank(r->d.body)) return rpc::InvalidParams("body is empty");
    frame_id = NewID();
    base::Result<std::string> built = base::Fail("drafts: no frame");
    const std::string& ch = r->d.channel.str();
    auto no_dest = [] { return rpc::Fail("invalid_state", "the draft has no recipient to send to"); };
    stage_before = r->stage;
    if (ch == nodeapi::Channel::kThought) {
      if (r->recipient_id.empty() || !cfg_.release) return no_dest();
      // Nothing is sent to the recipient yet: this only asks for the claim, and the text is
      // released once ClaimResult sees it granted.
      built = gateway::DraftClaim(frame_id, draft_id);
    } else if (ch == nodeapi::Channel::kWhatsapp) {
      if (r->jid.empty()) return no_dest();
      const bool changed = r->d.body != r->d.original_body;
      // An unchanged text travels as an empty string; only an edited one is sent in full.
      built = gateway::WASendDraft(frame_id, draft_id, r->jid, changed ? r->d.body : std::string());
    } else {
      if (r->to_email.empty()) return no_dest();
      built =
          gateway::SendEmailDraft(frame_id, draft_id, r->d.body, r->to_email, from_account_id, to_address);
    }
    if (!built) return rpc::Fail("internal", "the send could not be built");
    frame = std::move(*built);
    if (ch == nodeapi::Channel::kThought) r->stage = Stage::kClaimSent;
    before = r->d.state;
    r->op = Op::kSend;
    r->op_frame = frame_id;
    // Starts the new attempt without the memory of an earlier timeout, which SentStep would
    // otherwise use.
    r->timed_out = false;
    r->blessed_any = true;
    r->d.state = std::string(nodeapi::DraftState::kSending);
    frame_[frame_id] = draft_id;
    std::weak_ptr<Hub> weak = weak_from_this();
    r->timer = cfg_.clock->AfterFunc(kWatchdog, [weak, r, frame_id] {
      if (auto h = weak.lock()) h->Watchdog(r, frame_id);
    });
  }
  base::Status sent = cfg_.send ? cfg_.send(frame) : base::Fail("drafts: no link");
  std::fill(frame.begin(), frame.end(), '\0');
  if (sent) return {};
  {
    std::lock_guard l(mu_);
    // The same guard as in Rephrase, with the stage put back too, since a thought draft was moved
    // to kClaimSent before its frame left.
    if (Find(draft_id) == r && r->op_frame == frame_id) {
      if (r->timer) r->timer->Stop();
      r->timer.reset();
      r->op = Op::kNone;
      r->op_frame.clear();
      r->stage = stage_before;
      r->d.state = before;
      frame_.erase(frame_id);
    }
  }
  return rpc::Fail("droplet_away", "the Companion is out of reach, so nothing was sent", true);
}

base::Status Hub::Discard(const std::string& draft_id) {
  {
    std::lock_guard l(mu_);
    RecP r = Find(draft_id);
    if (!r) return rpc::Fail("draft_not_found", "no such draft");
    // A draft being rewritten can still be discarded; its late answer then finds no record. One
    // being sent cannot, as the message may already be out.
    if (r->op == Op::kSend || r->rel_pending)
      return rpc::Fail("invalid_state", "the draft is already on its way");
    RemoveLocked(r);
  }
  std::string frame_id = NewID();
  auto built = gateway::CancelDraft(frame_id, draft_id);
  base::Status sent = base::Fail("drafts: no link");
  if (built && cfg_.send) sent = cfg_.send(*built);
  // The draft is already gone locally, so an unreachable Companion is only logged and the caller
  // still gets success.
  if (!sent) Log("info", "discard reached no Companion");
  Emit("draft.gone", GoneData(draft_id, "discarded"));
  Changed();
  return {};
}

void Hub::TurnEnded(const std::string& turn_id) {
  if (turn_id.empty()) return;
  std::vector<std::string> gone;
  {
    std::lock_guard l(mu_);
    std::vector<RecP> take;
    for (const auto& r : list_) {
      if (r->turn_id != turn_id || r->d.channel != nodeapi::Channel::kEmail) continue;
      // A send in progress is left to finish. The mark makes FailLocked remove the draft if the
      // send fails, because its turn is no longer there to return to.
      if (r->op == Op::kSend) {
        r->turn_over = true;
        continue;
      }
      take.push_back(r);
    }
    // Removal waits for a second pass, since RemoveLocked changes the list the first loop walks.
    for (const auto& r : take) {
      gone.push_back(r->d.draft_id);
      RemoveLocked(r);
    }
  }
  for (const auto& id : gone) Emit("draft.gone", GoneData(id, "turn_ended"));
  if (!gone.empty()) Changed();
}

void Hub::Clear() {
  {
    std::lock_guard l(mu_);
    for (const auto& r : list_)
      if (r->timer) r->timer->Stop();
    list_.clear();
    by_id_.clear();
    frame_.clear();
    // Forgetting the seen ids lets the same drafts be taken in again after a clear. No draft.gone
    // is sent for the dropped ones, only the change signal.
    seen_.clear();
    fifo_.clear();
    count_.store(0);
  }
  Changed();
}

// ---- results ----------------------------------------------------------------------------------------

void Hub::Result(const std::string& type, const std::string& frame_id, const std::string& data) {
  if (type == "config_ack") return Log("debug", "config acked");
  // This is the one result matched by frame id; the ones below name their draft inside the data.
  // An unknown type falls through and does nothing.
  if (type == "config_error") return ConfigError(frame_id);
  ResultData d = ReadResult(data);
  if (type == "wa_draft_sent" || type == "email_draft_sent") return SentStep(d.draft_id);
  if (type == "wa_draft_failed" || type == "email_draft_failed") return SendFailedStep(d.draft_id, d.reason);
  if (type == "draft_rewritten")
    return Rewritten(d.draft_id, d.body, gateway::ParseSendCard(data, false).reads);
  if (type == "draft_rewrite_failed") {
    Lock l(mu_);
    RecP r = Find(d.draft_id);
    if (!r || r->op != Op::kRephrase) return;
    return RewriteFailed(r, l, "the rewrite was refused");
  }
  if (type == "draft_claim_result") return ClaimResult(d.draft_id, d.granted);
  if (type == "thought_draft_sent") return SentElsewhere(d.draft_id);
}

void Hub::SentStep(const std::string& draft_id) {
  bool sent;
  {
    std::lock_guard l(mu_);
    RecP r = Find(draft_id);
    if (!r) return;
    // A success may come after the watchdog gave up. Blessed at 0 s and failed as draft_timeout at
    // 35 s, a draft confirmed at 40 s still counts as sent from here. Without an active or
    // timed-out send, the message went out by some other way.
    sent = r->op == Op::kSend || (r->timed_out && r->blessed_any);
    RemoveLocked(r);
  }
  if (sent)
    Emit("draft.sent", SentData(draft_id));
  else
    Emit("draft.gone", GoneData(draft_id, "sent_elsewhere"));
  Changed();
}

void Hub::SendFailedStep(const std::string& draft_id, const std::string& reason) {
  Lock l(mu_);
  RecP r = Find(draft_id);
  if (!r) return;
  if (r->op != Op::kSend) return Log("debug", "a failure for a draft this node did not bless is ignored");
  FailLocked(r, l, SendFailure(reason));
}

void Hub::Watchdog(const RecP& r, const std::string& frame) {
  Lock l(mu_);
  // All three tests are needed: the draft may be gone, its send may have ended, or a newer send
  // with another frame may be running.
  if (Find(r->d.draft_id) != r || r->op != Op::kSend || r->op_frame != frame) return;
  FailLocked(r, l, MakeProblem("draft_timeout", "no answer yet; the draft is still here", true));
}

// Entered with l locked and left with it unlocked, so a caller must not touch the record
// afterwards. The draft stays in the list as failed and can be blessed again, unless its turn is
// over.
void Hub::FailLocked(const RecP& r, Lock& l, nodeapi::Problem p) {
  if (r->timer) r->timer->Stop();
  r->timer.reset();
  r->op = Op::kNone;
  // Has to come before op_frame is cleared, as that field is the key.
  frame_.erase(r->op_frame);
  r->op_frame.clear();
  r->stage = Stage::kNone;
  // Only a timeout leaves the outcome open; any other failure is an answer, so a later success
  // frame is not credited to this send.
  r->timed_out = p.reason == "draft_timeout";
  r->d.state = std::string(nodeapi::DraftState::kFailed);
  bool left = r->turn_over && r->d.channel == nodeapi::Channel::kEmail;
  if (left) RemoveLocked(r);
  std::string id = r->d.draft_id;
  l.unlock();
  Emit("draft.failed", FailedData(id, std::move(p)));
  // The failure goes first, while listeners still know the draft, and the removal follows.
  if (left) Emit("draft.gone", GoneData(id, "turn_ended"));
  Changed();
}

void Hub::RephraseTimeout(const RecP& r, const std::string& frame) {
  Lock l(mu_);
  if (Find(r->d.draft_id) != r || r->op != Op::kRephrase || r->op_frame != frame) return;
  RewriteFailed(r, l, "no rewrite came back in time");
}

void Hub::Rewritten(const std::string& draft_id, const std::string& body, std::vector<std::string> reads) {
  Lock l(mu_);
  RecP r = Find(draft_id);
  // An answer that comes after the timeout finds op cleared and is dropped, so it cannot overwrite
  // text the user has edited since.
  if (!r || r->op != Op::kRephrase) return;
  // The limits are those of Edit, and a rewrite that breaks them leaves the old text in place.
  if (Blank(body) || !base::IsValidUtf8(body) || base::RuneCount(body) > kMaxBody)
    return RewriteFailed(r, l, "the rewrite came back empty");
  if (r->timer) r->timer->Stop();
  r->timer.reset();
  frame_.erase(r->op_frame);
  r->op = Op::kNone;
  r->op_frame.clear();
  // A draft that had failed before the rewrite becomes pending again, since its text is new.
  r->d.state = std::string(nodeapi::DraftState::kPending);
  r->d.body = body;
  r->d.reads = reads;
  l.unlock();
  nodeapi::EventDataDraftRewritten ev;
  ev.draft_id = draft_id;
  ev.body = body;
  ev.reads = std::move(reads);
  Emit("draft.rewritten", Enc(ev));
}

// Like FailLocked, takes the lock held and returns with it released. The body and its reads are
// untouched, and the draft goes back to pending.
void Hub::RewriteFailed(const RecP& r, Lock& l, const std::string& message) {
  if (r->timer) r->timer->Stop();
  r->timer.reset();
  frame_.erase(r->op_frame);
  r->op = Op::kNone;
  r->op_frame.clear();
  r->d.state = std::string(nodeapi::DraftState::kPending);
  std::string id = r->d.draft_id;
  l.unlock();
  nodeapi::EventDataDraftRewriteFailed ev;
  ev.draft_id = id;
  ev.problem = MakeProblem("rephrase_failed", message, true);
  Emit("draft.rewrite_failed", Enc(ev));
}

void Hub::ConfigError(const std::string& frame_id) {
  if (frame_id.empty()) return;
  Lock l(mu_);
  auto it = frame_.find(frame_id);
  if (it == frame_.end()) return;
  RecP r = Find(it->second);
  // The entry must still belong to the draft's current operation, so a refusal of an older frame
  // cannot fail a newer one.
  if (!r || r->op_frame != frame_id) return;
  if (r->op == Op::kSend) {
    // Once the claim is granted, the send no longer depends on that frame; its result comes from
    // the release.
    if (r->d.channel == nodeapi::Channel::kThought && r->stage != Stage::kClaimSent) return;
    return FailLocked(r, l, MakeProblem("draft_send_failed", "the Companion could not take the send", true));
  }
  if (r->op == Op::kRephrase) RewriteFailed(r, l, "the Companion could not take the rewrite");
}

// ---- thought drafts ---------------------------------------------------------------------------------

void Hub::ArmLife(const RecP& r) {
  std::weak_ptr<Hub> weak = weak_from_this();
  std::string id = r->d.draft_id;
  // The id is captured apart from the record, so Expire can look it up and check that the same
  // record still holds it.
  r->life = cfg_.clock->AfterFunc(kLife, [weak, r, id] {
    if (auto h = weak.lock()) h->Expire(id, r);
  });
}

void Hub::Expire(const std::string& id, const RecP& r) {
  {
    std::lock_guard l(mu_);
    if (Find(id) != r) return;
    r->life.reset();
    // A busy draft gets another full span instead of being dropped. One blessed at 299 s and still
    // sending at 300 s is looked at again at 600 s.
    if (r->op != Op::kNone || r->rel_pending) return ArmLife(r);
    RemoveLocked(r);
  }
  Emit("draft.gone", GoneData(id, "turn_ended"));
  Changed();
}

void Hub::ClaimResult(const std::string& draft_id, bool granted) {
  Lock l(mu_);
  RecP r = Find(draft_id);
  // A grant moves the stage on, so a repeated claim result stops here and cannot start a second
  // release.
  if (!r || r->op != Op::kSend || r->stage != Stage::kClaimSent) return;
  if (r->timer) r->timer->Stop();
  r->timer.reset();
  if (granted) {
    r->stage = Stage::kReleasing;
    // Stays true until RunRelease or Finish sees the outcome. The watchdog was stopped above, so
    // from here the release deadline and Settled decide.
    r->rel_pending = true;
    r->early.reset();
    // The text is copied under the lock, so the release sends exactly what was blessed.
    Release rel{draft_id, r->recipient_id, r->d.body};
    l.unlock();
    std::weak_ptr<Hub> weak = weak_from_this();
    // The release may take up to kReleaseDeadline, so it is handed to the executor and does not
    // block the delivery of result frames.
    cfg_.executor->Post([weak, r, rel = std::move(rel)]() mutable {
      if (auto h = weak.lock()) h->RunRelease(r, std::move(rel));
    });
    return;
  }
  frame_.erase(r->op_frame);
  r->op = Op::kNone;
  r->op_frame.clear();
  r->stage = Stage::kNone;
  // A refused claim means another device has it, so the draft leaves for good and is not offered
  // for a retry.
  RemoveLocked(r);
  l.unlock();
  Emit("draft.failed", FailedData(draft_id, MakeProblem("draft_claimed_elsewhere",
                                                        "another device already sent that", false)));
  Emit("draft.gone", GoneData(draft_id, "sent_elsewhere"));
  Changed();
}

void Hub::RunRelease(const RecP& r, Release rel) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kReleaseDeadline);
  auto res = cfg_.release ? cfg_.release(ctx, rel)
                          : base::Result<ReleaseResult>(
                                rpc::Fail("not_available_yet", "thought exchanges are not switched on"));
  Lock l(mu_);
  // mu_ was free during the release, so the draft may have been evicted or cleared; then there is
  // nothing left to update.
  if (Find(rel.client_id) != r || !r->rel_pending) {
    l.unlock();
    ctx.Cancel();
    return;
  }
  if (!res) {
    r->rel_pending = false;
    nodeapi::Problem p = ProblemOf(res.error());
    bool offline = p.reason == "offline";
    // FailLocked releases the lock itself, so the other branch has to do so as well: Report sends
    // a frame and must run without mu_.
    if (r->op == Op::kSend)
      FailLocked(r, l, std::move(p));
    else
      l.unlock();
    // Only an offline failure is reported to the Companion from here; the other problems stay
    // local.
    if (offline) Report(rel.client_id, rel.peer_id, "failed", "", "");
    ctx.Cancel();
    return;
  }
  if (res->state == "sent") {
    l.unlock();
    Finish(r, res->message_id, true);
  } else if (r->early) {
    // The outcome overtook the return of the release call. Settled left it in `early`, and it is
    // applied now.
    Settle s = *r->early;
    r->early.reset();
    l.unlock();
    Finish(r, s.message_id, s.ok);
  } else {
    // Queued but not settled: the draft stays in sending, and with this stage the next Settled
    // goes straight to Finish.
    if (r->op == Op::kSend) r->stage = Stage::kReleased;
    l.unlock();
  }
  ctx.Cancel();
}

void Hub::Settled(const std::string& client_id, const std::string& message_id, bool ok) {
  RecP r;
  {
    std::lock_guard l(mu_);
    r = Find(client_id);
    if (!r || r->d.channel != nodeapi::Channel::kThought || !r->rel_pending) return;
    // While the release call is still running, the outcome is only stored. RunRelease picks it up
    // under the same lock, so neither order of arrival loses it.
    if (r->stage == Stage::kReleasing) {
      r->early = Settle{message_id, ok};
      return;
    }
  }
  Finish(r, message_id, ok);
}

void Hub::Finish(const RecP& r, const std::string& message_id, bool ok) {
  Lock l(mu_);
  const std::string id = r->d.draft_id;
  // The first caller clears rel_pending, so a second outcome for the same release ends here and
  // the result is reported once.
  if (Find(id) != r || !r->rel_pending) return;
  r->rel_pending = false;
  const std::string peer = r->recipient_id;
  if (ok) {
    // An empty text tells the Companion that the original went out unedited, the same convention
    // as in the WhatsApp frame.
    std::string text = r->d.body == r->d.original_body ? std::string() : r->d.body;
    RemoveLocked(r);
    l.unlock();
    Report(id, peer, "sent", message_id, text);
    Emit("draft.sent", SentData(id));
    Changed();
    return;
  }
  // If an earlier failure already cleared op, draft.failed has gone out before, so only the state
  // is set.
  if (r->op == Op::kSend) {
    FailLocked(r, l, MakeProblem("draft_send_failed", "the send did not go through", true));
  } else {
    r->d.state = std::string(nodeapi::DraftState::kFailed);
    l.unlock();
  }
  // Both branches above leave the lock released, which this send relies on.
  Report(id, peer, "failed", "", "");
}

void Hub::Report(const std::string& draft_id, const std::string& recipient_id, const std::string& status,
                 const std::string& message_id, const std::string& text) {
  if (!cfg_.send) return;
  // The error word is filled in only for a failed status. The report gets a fresh frame id that is
  // not entered in frame_, so a config_error answering it is ignored.
  auto built = gateway::ThoughtDraftReport(NewID(), draft_id, recipient_id, status, message_id, text,
                                           status == "failed" ? "send_failed" : "");
  if (!built) return;
  // There is no retry: a lost report is logged and the local outcome stands.
  if (!cfg_.send(*built)) Log("info", "the thought draft's outcome reached no Companion");
}

void Hub::SentElsewhere(const std::string& draft_id) {
  {
    std::lock_guard l(mu_);
    RecP r = Find(draft_id);
    // While this node is sending, the notice is ignored, because Finish or FailLocked will
    // announce the outcome; removing the draft here would drop that result.
    if (!r || r->d.channel != nodeapi::Channel::kThought || r->op == Op::kSend || r->rel_pending) return;
    RemoveLocked(r);
  }
  Emit("draft.gone", GoneData(draft_id, "sent_elsewhere"));
  Changed();
}

}  // namespace quiv::drafts
