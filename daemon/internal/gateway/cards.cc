// The card state of the link: the Companion's question cards and their answers, and the card links
// of completed turns with the rate limit on opening them.
#include "internal/gateway/cards.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/reasoning.h"
#include "internal/gateway/turn_rec.h"
#include "internal/gateway/turns.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

// The label of a multiple choice is cut to this many characters.
constexpr std::size_t kLabelChars = 80;
// At most this many options of an answer are read back from the settled card.
constexpr std::size_t kMaxChosen = 8;
// The other devices' turns count as running for this long after their last frame.
constexpr Duration kOtherFresh = 90s;

// The first `most` code points of valid UTF-8 text.
std::string CutChars(const std::string& s, std::size_t most) {
  // i counts bytes and n code points. The lead byte gives the length: 0xC3 is below 0xE0, so that
  // character takes two bytes. Stepping by whole characters keeps the cut from splitting one.
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < most) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  // The min covers a last character whose lead byte promises more bytes than the text has.
  return s.substr(0, std::min(i, s.size()));
}

// The event's "card": the question card's text, its keys in the card's own order.
RawMembers CardMember(const answer::Question& q) {
  // The replace handler writes a substitute for invalid UTF-8, where the default handler would
  // throw.
  return {{"card", q.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}};
}

}  // namespace

namespace detail {

// Records a card that was read and returns the event to emit, or nothing if there is no news. A
// known card accepts a single change, from pending to settled within its own turn; a repeated
// pending card, a card already settled or one from another turn is dropped. The caller supplies
// everything about the turns, so no other lock is needed here.
std::optional<Cards::Shown> Cards::Question(answer::Question read, const std::string& turn_id, bool mine,
                                            bool other_running, Time now) {
  std::lock_guard l(mu_);
  std::shared_ptr<QCard> c;
  if (auto it = q_.find(read.card_id); it != q_.end()) {
    c = it->second;
    if (c->turn_id != turn_id || c->card.status != "pending" || read.status == "pending") return std::nullopt;
  } else {
    c = std::make_shared<QCard>();
    c->turn_id = turn_id;
    c->mine = mine;
    q_[read.card_id] = c;
    // Pushed only when the card is new, so each id stands in the queue once and the oldest card is
    // the first to go.
    q_fifo_.push_back(read.card_id);
    while (q_fifo_.size() > kMaxCards) {
      q_.erase(q_fifo_.front());
      q_fifo_.pop_front();
    }
  }
  if (read.status == "pending") {
    // read is this function's own copy, so stamping it leaves the caller's question alone. The
    // deadline counts from now, the time the card was read.
    read.answerable = c->mine && !other_running;
    read.ends_at = base::FormatRFC3339(now + kAnswerWindow);
  }
  c->card = read;
  return Shown{turn_id, mine, {{"turn_id", turn_id}}, CardMember(read)};
}

// Settles a stored card from the finished tool call that asked it. The frame has to name the tool,
// be done and carry an object as its result, and the card has to be pending in the turn the frame
// belongs to. Anything else returns nothing, so a repeated frame emits no second event.
std::optional<Cards::Shown> Cards::Settle(const Frame& f) {
  Json d;
  if (!JsonUnmarshal(f.data, d) || !d.is_object()) return std::nullopt;
  if (d.value("name", Json()) != "quick_answer_card" || d.value("status", Json()) != "done")
    return std::nullopt;
  auto rit = d.find("result");
  if (rit == d.end()) return std::nullopt;
  // The size limit applies to the result written out again, not to the bytes that arrived.
  std::string raw = rit->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (raw.empty() || raw.size() > kMaxResultBytes || !rit->is_object()) return std::nullopt;
  const Json& r = *rit;
  // A missing key and a key of another kind both read as empty text, so neither can make the
  // lookups throw.
  auto str = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string status = str("status");
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (status != "answered" && status != "dismissed" && status != "timeout") return std::nullopt;
  std::string card_id = str("card_id");
  std::lock_guard l(mu_);
  auto it = q_.find(card_id);
  if (it == q_.end() || it->second->turn_id != f.id || it->second->card.status != "pending")
    return std::nullopt;
  auto& c = *it->second;
  // Works on a copy that replaces the stored card at the end. A settled card has no deadline and
  // is no longer answerable, so both fields are cleared.
  answer::Question q = c.card;
  q.status = status;
  q.ends_at.reset();
  q.answerable.reset();
  if (status == "answered") {
    std::vector<std::string> ids;
    // Keeps ids that are options of the card, each once and at most kMaxChosen. A choice "a" with
    // selected ["a", "b", "zz"] gives a and b if the card has no option zz.
    auto add = [&](const std::string& id) {
      if (ids.size() < kMaxChosen && q.HasOption(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    };
    add(str("choice"));
    if (auto sel = r.find("selected"); sel != r.end() && sel->is_array()) {
      for (const auto& e : *sel) add(e.is_string() ? e.get<std::string>() : "");
    }
    q.chosen = ids;
    if (auto label = answer::SafeText(str("label"), kLabelChars)) q.label = *label;
  }
  c.card = q;
  c.sent = false;
  return Shown{c.turn_id, c.mine, {{"turn_id", c.turn_id}}, CardMember(q)};
}

// Checks an answer against the card and encodes its frame, but changes nothing: the caller writes
// the frame and then reports it through Sent. The state checks come first, then the content, where
// a choice goes before selected ids and those before free text.
base::Result<std::string> Cards::Answer(const std::string& turn_id, const std::string& card_id,
                                        const std::string& choice, const std::vector<std::string>& selected,
                                        const std::string& free_text, bool dismiss,
                                        const std::string& frame_id, const std::string& running,
                                        bool other_running) {
  std::lock_guard l(mu_);
  auto it = q_.find(card_id);
  if (it == q_.end() || it->second->turn_id != turn_id)
    return base::Fail(MakeError("not_found", "no such question card of that turn"));
  auto& c = *it->second;
  if (c.card.status != "pending") return base::Fail(MakeError("invalid_state", "the card is settled"));
  // Needs the turn to be this laptop's and still active. The empty check keeps an idle laptop,
  // whose running id is empty, from matching an empty turn id.
  if (!c.mine || running.empty() || running != turn_id)
    return base::Fail(MakeError("invalid_state", "this laptop is not running that turn"));
  if (other_running) return base::Fail(MakeError("invalid_state", "another turn is running"));
  if (c.sent) return base::Fail(MakeError("invalid_state", "an answer is already on its way"));
  std::string label;
  if (!choice.empty()) {
    auto o = std::find_if(c.card.options.begin(), c.card.options.end(),
                          [&](const answer::Option& x) { return x.id == choice; });
    if (o == c.card.options.end())
      return base::Fail(InvalidParams("that choice is not an option of the card"));
    label = o->label;
  } else if (!selected.empty()) {
    // Labels are joined in the order the ids were given, so "Yes" and "Later" become "Yes, Later".
    // One unknown id refuses the whole answer.
    for (const auto& id : selected) {
      auto o = std::find_if(c.card.options.begin(), c.card.options.end(),
                            [&](const answer::Option& x) { return x.id == id; });
      if (o == c.card.options.end())
        return base::Fail(InvalidParams("a selected id is not an option of the card"));
      if (!label.empty()) label += ", ";
      label += o->label;
    }
    // Shortens the readable label alone; the selected ids go into the frame in full.
    label = CutChars(label, kLabelChars);
  } else if (!free_text.empty()) {
    if (!c.card.free_text) return base::Fail(InvalidParams("the card takes no free text"));
  }
  auto enc = EncodeAnswerQuickCard(frame_id, card_id, choice, label, selected, dismiss, free_text);
  if (!enc) return base::Fail(MakeError("internal", "the answer could not be written"));
  return std::move(*enc);
}

// Marks the card as answered and remembers which frame carried the answer, so that Reply can find
// the card. The lock was free between Answer and this call, so the card may be gone by now; the
// frame is recorded even then.
void Cards::Sent(const std::string& card_id, const std::string& frame_id) {
  std::lock_guard l(mu_);
  auto it = q_.find(card_id);
  if (it != q_.end()) {
    it->second->sent = true;
    it->second->frame = frame_id;
  }
  // Past the limit the whole map is forgotten. A later reply to one of those frames is then not
  // recognised, and Reply returns false for it.
  if (q_frames_.size() > kMaxAnswerFrames) q_frames_.clear();
  q_frames_[frame_id] = card_id;
}

// Returns whether the frame was a card's answer, not whether the answer was accepted. The entry is
// erased on the first reply, so a second one for the same frame returns false.
bool Cards::Reply(const std::string& frame_id, bool ok) {
  if (frame_id.empty()) return false;
  std::lock_guard l(mu_);
  auto it = q_frames_.find(frame_id);
  if (it == q_frames_.end()) return false;
  std::string card_id = it->second;
  q_frames_.erase(it);
  if (!ok) {
    // A refusal reopens the card only if this frame is still its latest one; a late refusal of an
    // older frame must not clear a newer answer. On success sent stays set, which blocks a second
    // answer until the card settles.
    if (auto c = q_.find(card_id); c != q_.end() && c->second->frame == frame_id) {
      c->second->sent = false;
      c->second->frame.clear();
    }
  }
  return true;
}

// The cards stay stored, so Settle can still close them, but Answer refuses them from now on
// because they are no longer mine.
void Cards::EndTurn(const std::string& turn_id) {
  std::lock_guard l(mu_);
  for (auto& [_, c] : q_) {
    if (c->turn_id == turn_id) c->mine = false;
  }
}

void Cards::Hold(const std::string& turn_id, std::shared_ptr<const answer::Held> rows) {
  if (!rows || turn_id.empty()) return;
  std::lock_guard l(mu_);
  // A turn that is already held keeps its place in the queue and just gets its rows replaced;
  // queueing it again would let one eviction remove fresh rows.
  if (held_.count(turn_id) == 0) {
    held_fifo_.push_back(turn_id);
    while (held_fifo_.size() > kMaxHeldTurns) {
      held_.erase(held_fifo_.front());
      held_fifo_.pop_front();
    }
  }
  held_[turn_id] = std::move(rows);
}

std::shared_ptr<const answer::Held> Cards::Held(const std::string& turn_id) {
  std::lock_guard l(mu_);
  if (auto it = held_.find(turn_id); it != held_.end()) return it->second;
  // Follows a single alias step. An alias can outlive the rows it points to, in which case the
  // answer is null.
  if (auto a = alias_.find(turn_id); a != alias_.end()) {
    if (auto it = held_.find(a->second); it != held_.end()) return it->second;
  }
  return nullptr;
}

// Links a server's turn id to the local turn whose rows are held. The same link again changes
// nothing, not even its place in the queue. A different held turn replaces the old link and queues
// it as newest. A local turn that is empty or holds no rows just removes the old link.
void Cards::Alias(const std::string& server_turn, const std::string& local_turn) {
  std::lock_guard l(mu_);
  const bool keep = !local_turn.empty() && held_.count(local_turn) > 0;
  auto a = alias_.find(server_turn);
  if (a != alias_.end() && !(keep && a->second == local_turn)) {
    alias_.erase(a);
    alias_fifo_.erase(std::remove(alias_fifo_.begin(), alias_fifo_.end(), server_turn), alias_fifo_.end());
  }
  // emplace does nothing when the link is already there, so an id is queued once.
  if (keep && alias_.emplace(server_turn, local_turn).second) {
    alias_fifo_.push_back(server_turn);
    while (alias_fifo_.size() > kMaxAlias) {
      alias_.erase(alias_fifo_.front());
      alias_fifo_.pop_front();
    }
  }
}

// Applies two limits, a gap since the last open and a number of opens per sliding window, and
// reports the longer wait. A refused attempt is not recorded, so retrying does not lengthen the
// wait.
base::Status Cards::MayOpen(Time now) {
  std::lock_guard l(mu_);
  Duration wait{0};
  // Once the gap has passed the difference is negative, and max leaves the wait at zero.
  if (last_open_) wait = std::max(wait, kOpenGap - (now - *last_open_));
  while (!opens_.empty() && now - opens_.front() >= kOpenWindow) opens_.pop_front();
  // With the window full, a place frees up when the oldest open leaves it. An open exactly
  // kOpenWindow old has already been removed.
  if (opens_.size() >= kOpensPerWindow) wait = std::max(wait, kOpenWindow - (now - opens_.front()));
  if (wait > Duration::zero()) {
    // Rounded up, so that 0.2 ms is reported as 1 and a caller who waits that long is not early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return base::Fail(MakeError("rate_limited", "too many links opened", true, ms));
  }
  // Counted before the opener is tried, so a failed open still counts.
  opens_.push_back(now);
  last_open_ = now;
  return {};
}

// Forgets the rate limit's history along with the cards, so the next open starts with an empty
// window.
void Cards::Drop() {
  std::lock_guard l(mu_);
  q_.clear();
  q_fifo_.clear();
  q_frames_.clear();
  held_.clear();
  held_fifo_.clear();
  alias_.clear();
  alias_fifo_.clear();
  opens_.clear();
  last_open_.reset();
}

}  // namespace detail

// ---- the link's side of the cards -----------------------------------------------------------------

std::string Manager::CleanThinking(const std::string& raw) { return answer::Thinking(raw); }

Manager::StreamReply Manager::StreamReplier() { return turns_->StreamReply(); }

void Manager::SetStreamReply(StreamReply fn) { turns_->SetStreamReply(std::move(fn)); }

bool Manager::OtherRunning() { return turns_->OtherRunning(cfg_.clock->Now(), kOtherFresh); }

void Manager::DropCards() {
  cards_->Drop();
  reasoning_->Clear();
  turns_->ClearOther();
}

void Manager::EndQuickCards(const std::string& turn_id) { cards_->EndTurn(turn_id); }

bool Manager::CardReply(const std::string& frame_id, bool ok) { return cards_->Reply(frame_id, ok); }

void Manager::OnQuickCard(Scope& s, const Frame& f) {
  auto read = answer::ParseQuestion(f.data);
  if (!read) return Log("debug", "a question card was not readable and is ignored");
  // What the cards need of the turns is read first and passed in: the two locks are never nested.
  auto [turn_id, mine] = turns_->Quick();
  std::optional<detail::Cards::Shown> shown;
  if (!turn_id.empty()) {
    Time now = cfg_.clock->Now();
    // Only a pending card needs to know of other turns, since Question ignores the flag for a
    // settled one.
    bool other = read->status == "pending" && turns_->OtherRunning(now, kOtherFresh);
    shown = cards_->Question(*read, turn_id, mine, other, now);
  }
  if (!shown) {
    if (turn_id.empty()) Log("debug", "a question card of no known turn is ignored");
    return;
  }
  // A card of the laptop's own turn is emitted as part of that turn, in the scope; another
  // device's goes straight to the output, if there is one.
  if (shown->mine) {
    EmitTurn(s, turn_id, "stream.card", shown->event, shown->raw);
  } else if (cfg_.out) {
    cfg_.out->EmitWithRaw("stream.card", shown->event, shown->raw);
  }
}

void Manager::SettleQuick(Scope& s, const Frame& f) {
  std::optional<detail::Cards::Shown> shown;
  bool held = false;
  shown = cards_->Settle(f);
  if (!shown) return;
  // The turn may have ended before its card settled. Such a card is emitted directly and not as
  // part of a turn that is no longer active.
  held = shown->mine && !shown->turn_id.empty() && turns_->ActiveID() == shown->turn_id;
  if (held) {
    EmitTurn(s, shown->turn_id, "stream.card", shown->event, shown->raw);
  } else if (cfg_.out) {
    cfg_.out->EmitWithRaw("stream.card", shown->event, shown->raw);
  }
}

// Checks and encodes, writes, then marks as sent, in that order. The frame id is made first
// because it goes into the frame and later ties the reply to the card.
base::Status Manager::AnswerCard(const std::string& turn_id, const std::string& card_id,
                                 const std::string& choice, const std::vector<std::string>& selected,
                                 const std::string& free_text, bool dismiss) {
  Scope s(this);
  std::string frame_id = NewUUID();
  std::string frame;
  {
    std::string running = turns_->ActiveID();
    // Both facts about the turns are read before Answer takes the cards' lock, as the arguments
    // are evaluated before the call.
    auto enc = cards_->Answer(turn_id, card_id, choice, selected, free_text, dismiss, frame_id, running,
                              OtherRunning());
    if (!enc) return base::Fail(enc.error());
    frame = std::move(*enc);
  }
  // A failed write returns before Sent, so the card stays open and the same answer can be tried
  // again.
  if (auto st = Write(frame); !st) return base::Fail(MakeError("offline", "the answer did not leave", true));
  cards_->Sent(card_id, frame_id);
  return {};
}

// Looks in memory first and then in the past source, provided that one can supply held rows. The
// local past keeps the source alive while ph is in use.
std::shared_ptr<const answer::Held> Manager::HeldFor(const std::string& turn_id) {
  if (auto rows = cards_->Held(turn_id)) return rows;
  auto past = PastSource();
  if (auto* ph = dynamic_cast<PastHeld*>(past.get())) return ph->HeldFor(turn_id);
  return nullptr;
}

// The address comes from the held rows, and the caller names just its position. The lookup
// precedes the rate limit, so a wrong position uses up no open, whereas a missing opener or a
// failed open does.
base::Status Manager::OpenCard(const base::Context& ctx, const std::string& turn_id,
                               const std::string& card_id, int index) {
  auto rows = HeldFor(turn_id);
  std::optional<std::string> address = rows ? rows->Address(card_id, index) : std::nullopt;
  if (!address) return base::Fail(MakeError("not_found", "nothing to open there"));
  if (auto st = cards_->MayOpen(cfg_.clock->Now()); !st) return st;
  if (!cfg_.card_opener) return base::Fail(MakeError("not_available_yet", "this machine cannot open a link"));
  if (auto st = cfg_.card_opener->OpenURI(ctx, "", *address); !st)
    return base::Fail(MakeError("not_available_yet", "the system could not open the link"));
  return {};
}

}  // namespace quiv::gateway

// ---- send cards -----------------------------------------------------------------------------------

namespace quiv::gateway {

namespace {

// An absent key reads as empty text, as the record's zero value.
bool ScLen(const Json& v, std::size_t least, std::size_t most, std::string* out = nullptr) {
  // Null reads as empty text and so passes only where least is 0. Lengths count code points, not
  // bytes, and out is written only on success. The static string gives the reference something
  // lasting to bind to.
  static const std::string kEmpty;
  if (!v.is_string() && !v.is_null()) return false;
  const auto& s = v.is_null() ? kEmpty : v.get_ref<const std::string&>();
  if (!base::IsValidUtf8(s)) return false;
  std::size_t n = base::RuneCount(s);
  if (n < least || n > most) return false;
  if (out) *out = s;
  return true;
}

bool ScText(const Json& v, std::size_t least, std::size_t most, std::string* out = nullptr) {
  std::string text;
  if (!ScLen(v, least, most, &text)) return false;
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("://") != std::string::npos || lower.find("javascript:") != std::string::npos) return false;
  if (out) *out = text;
  return true;
}

// Returns a reference into o, or to a shared null when the key is missing, so it must not be used
// after o is gone.
const Json& At(const Json& o, const char* key) {
  static const Json kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// A missing or unfit reason gives nothing, and the entry it belongs to is kept without it.
std::optional<std::string> Reason(const Json& entry) {
  std::string r;
  if (ScText(At(entry, "reason"), 1, 80, &r)) return r;
  return std::nullopt;
}

// Accepts 1 to 32 bytes. The cast matters because isalnum is undefined for negative char values,
// which bytes above 0x7F can be.
bool SuggestionID(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

// Reads the optional extras of a draft leniently: an entry that does not fit is skipped, and
// unreadable JSON gives an empty card instead of an error.
SendCard ParseSendCard(std::string_view raw, bool mail) {
  SendCard card;
  Json j;
  if (!JsonUnmarshal(raw, j) || !j.is_object()) return card;
  if (const Json& reads = At(j, "reads"); reads.is_array()) {
    for (const auto& r : reads) {
      std::string t;
      // The limit counts accepted entries, so an unfit one takes no place: with four reads whose
      // first is too short, the other three are kept.
      if (card.reads.size() < 3 && ScText(r, 3, 40, &t)) card.reads.push_back(t);
    }
  }
  if (const Json& sug = At(j, "suggestions"); sug.is_array()) {
    for (const auto& e : sug) {
      if (card.suggestions.size() >= 3) break;
      if (!e.is_object()) continue;
      SendCard::Suggestion s;
      // All four parts have to fit. s is built afresh for each entry, so parts filled in before a
      // failed check are thrown away with it.
      if (SuggestionID(At(e, "id")) && ScLen(At(e, "emoji"), 1, 16, &s.emoji) &&
          ScText(At(e, "label"), 1, 24, &s.label) && ScText(At(e, "instruction"), 1, 200, &s.instruction)) {
        s.id = At(e, "id").get<std::string>();
        card.suggestions.push_back(std::move(s));
      }
    }
  }
  if (!mail) return card;
  const Json& accounts = At(j, "from_accounts");
  const Json& chosen = At(j, "from_account_id");
  if (accounts.is_array() && chosen.is_string()) {
    std::vector<SendCard::Account> ok;
    for (const auto& e : accounts) {
      if (ok.size() >= 10) break;
      if (!e.is_object()) continue;
      SendCard::Account a;
      if (ScLen(At(e, "id"), 1, 320, &a.id) && ScLen(At(e, "address"), 3, 320, &a.address) &&
          ScLen(At(e, "label"), 0, 80, &a.label) && ScLen(At(e, "provider"), 0, 32, &a.provider)) {
        a.reason = Reason(e);
        ok.push_back(std::move(a));
      }
    }
    std::string want = chosen.get<std::string>();
    // The accounts are taken over only if the chosen one is among those accepted. Otherwise the
    // list and the id both stay empty, so the card never names an account it does not list. An
    // account after the tenth accepted counts as missing.
    if (std::any_of(ok.begin(), ok.end(), [&](const SendCard::Account& a) { return a.id == want; })) {
      card.from_accounts = std::move(ok);
      card.from_account_id = want;
    }
  }
  if (const Json& alts = At(j, "to_alternatives"); alts.is_array()) {
    std::vector<SendCard::Alternative> ok;
    for (const auto& e : alts) {
      if (ok.size() >= 4) break;
      if (!e.is_object()) continue;
      SendCard::Alternative a;
      if (ScLen(At(e, "address"), 3, 320, &a.address) && ScLen(At(e, "label"), 0, 80, &a.label)) {
        a.reason = Reason(e);
        ok.push_back(std::move(a));
      }
    }
    // With fewer than two there is nothing to choose between, so a single entry leaves the list
    // empty.
    if (ok.size() >= 2) card.to_alternatives = std::move(ok);
  }
  return card;
}

// Turns a draft record into the common form for its channel, or nothing if it cannot be used. The
// type picks the channel, and any type other than thought_draft and wa_draft is filled in as
// email.
std::optional<RawDraft> ParseDraft(std::string_view type, std::string_view raw, Time received_at) {
  Json j;
  if (!JsonUnmarshal(raw, j) || !j.is_object()) return std::nullopt;
  // A key of the wrong kind makes the whole record unreadable, as a typed decode would.
  bool bad = false;
  // A missing or null key reads as empty. A wrong kind sets bad and reading goes on, so the result
  // counts only after bad has been checked below.
  auto text = [&](const char* key) {
    const Json& v = At(j, key);
    if (v.is_null()) return std::string();
    if (!v.is_string()) {
      bad = true;
      return std::string();
    }
    return base::ToValidUtf8(v.get<std::string>());
  };
  auto flag = [&](const char* key) {
    const Json& v = At(j, key);
    if (v.is_null()) return false;
    if (!v.is_boolean()) {
      bad = true;
      return false;
    }
    return v.get<bool>();
  };
  RawDraft d;
  d.draft_id = text("draft_id");
  d.status = text("status");
  d.title_truncated = flag("title_truncated");
  // All keys are read before the type is looked at, so a wrong kind rejects the record even in a
  // key its channel does not use: a wa_draft with the number 5 as its subject is unreadable.
  std::string contact_name = text("contact_name"), verified_name = text("verified_name");
  std::string display_identity = text("display_identity"), contact_jid = text("contact_jid");
  std::string message = text("message"), recipient_name = text("recipient_name");
  std::string to_email = text("to_email"), subject = text("subject"), body = text("body");
  std::string from_account = text("from_account"), email_id = text("email_id");
  bool is_reply = flag("is_reply"), client_send = flag("client_send");
  if (bad || d.draft_id.empty()) return std::nullopt;
  d.received_at = received_at;
  d.card = ParseSendCard(raw, type == "email_draft");
  if (type == "thought_draft") {
    std::string rid = IdText(At(j, "recipient_id"));
    // This channel also needs client_send to be true and a recipient id.
    if (!client_send || rid.empty()) return std::nullopt;
    d.channel = "thought";
    d.recipient_id = rid;
    d.body = message;
    // The verified name goes first; the other name fills in only when that is empty.
    d.name = verified_name.empty() ? recipient_name : verified_name;
    return d;
  }
  if (type == "wa_draft") {
    d.channel = "whatsapp";
    d.name = verified_name.empty() ? contact_name : verified_name;
    d.identity = display_identity;
    d.body = message;
    d.contact_jid = contact_jid;
    d.group = ParseGroup(At(j, "is_group"), At(j, "group_name"), At(j, "group_size"));
    return d;
  }
  // The address serves twice here, as the identity shown for the recipient and as to_email.
  d.channel = "email";
  d.name = recipient_name;
  d.identity = to_email;
  d.to_email = to_email;
  d.subject = subject;
  d.body = body;
  d.from_account = from_account;
  d.is_reply = is_reply;
  d.email_id = email_id;
  d.cc = SplitAddrs(At(j, "cc"));
  d.bcc = SplitAddrs(At(j, "bcc"));
  return d;
}

}  // namespace quiv::gateway
