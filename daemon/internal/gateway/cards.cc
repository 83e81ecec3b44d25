// The card state of the link: the Companion's question cards and their answers, and the card links
// of completed turns with the rate limit on opening them.
#include <algorithm>
#include <cmath>

#include "internal/answer/answer.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/manager.h"
#include "internal/gateway/turn_rec.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxCards = 16;
constexpr std::size_t kMaxFrames = 15;
constexpr Duration kOtherFresh = 90s;
constexpr Duration kAnswerWindow = 15s;
constexpr std::size_t kMaxHeldTurns = 200;
constexpr Duration kOpenGap = 1s;
constexpr Duration kOpenWindow = 60s;
constexpr std::size_t kOpensPerWindow = 10;

// The first `most` code points of valid UTF-8 text.
std::string CutChars(const std::string& s, std::size_t most) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < most) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

struct Manager::QCard {
  std::string turn_id;
  bool mine = false;
  answer::Question card;
  bool sent = false;
  std::string frame;
};

std::string Manager::CleanThinking(const std::string& raw) { return answer::Thinking(raw); }

Manager::StreamReply Manager::StreamReplier() {
  std::lock_guard l(mu_);
  return stream_reply_;
}

void Manager::SetStreamReply(StreamReply fn) {
  std::lock_guard l(mu_);
  stream_reply_ = std::move(fn);
}

bool Manager::OtherRunningLocked(Time now) {
  for (auto it = other_.begin(); it != other_.end();) {
    if (now - it->second <= kOtherFresh) return true;
    it = other_.erase(it);
  }
  return false;
}

void Manager::DropCardsLocked() {
  q_.clear();
  q_fifo_.clear();
  q_frames_.clear();
  think_.clear();
  other_.clear();
  held_.clear();
  held_fifo_.clear();
  alias_.clear();
  alias_fifo_.clear();
  opens_.clear();
  last_open_.reset();
}

void Manager::EndQuickCards(const std::string& turn_id) {
  std::lock_guard l(mu_);
  for (auto& [_, c] : q_) {
    if (c->turn_id == turn_id) c->mine = false;
  }
}

void Manager::OnQuickCard(Scope& s, const Frame& f) {
  auto read = answer::ParseQuestion(f.data);
  if (!read) return Log("debug", "a question card was not readable and is ignored");
  std::string turn_id;
  bool held_by_turn = false;
  Json ev;
  // Under the lock: whether the card changed and is to be shown.
  auto update = [&]() -> bool {
    std::lock_guard l(mu_);
    turn_id = last_quick_.id;
    if (turn_id.empty()) return false;
    bool mine = last_quick_.mine && turn_ && turn_->id == turn_id;
    held_by_turn = mine;
    std::shared_ptr<QCard> c;
    if (auto it = q_.find(read->card_id); it != q_.end()) {
      c = it->second;
      if (c->turn_id != turn_id || c->card.status != "pending" || read->status == "pending") return false;
    } else {
      c = std::make_shared<QCard>();
      c->turn_id = turn_id;
      c->mine = mine;
      q_[read->card_id] = c;
      q_fifo_.push_back(read->card_id);
      while (q_fifo_.size() > kMaxCards) {
        q_.erase(q_fifo_.front());
        q_fifo_.pop_front();
      }
    }
    Time now = cfg_.clock->Now();
    if (read->status == "pending") {
      read->answerable = c->mine && !OtherRunningLocked(now);
      read->ends_at = base::FormatRFC3339(now + kAnswerWindow);
    }
    c->card = *read;
    ev = {{"turn_id", turn_id}, {"card", Json::parse(read->ToJson().dump())}};
    return true;
  };
  if (!update()) {
    if (turn_id.empty()) Log("debug", "a question card of no known turn is ignored");
    return;
  }
  if (held_by_turn) {
    EmitTurn(s, turn_id, "stream.card", ev);
  } else if (cfg_.out) {
    cfg_.out->Emit("stream.card", ev);
  }
}

void Manager::SettleQuick(Scope& s, const Frame& f) {
  Json d;
  if (!JsonUnmarshal(f.data, d) || !d.is_object()) return;
  if (d.value("name", Json()) != "quick_answer_card" || d.value("status", Json()) != "done") return;
  auto rit = d.find("result");
  if (rit == d.end()) return;
  std::string raw = rit->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (raw.empty() || raw.size() > 8192 || !rit->is_object()) return;
  const Json& r = *rit;
  auto str = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string status = str("status");
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (status != "answered" && status != "dismissed" && status != "timeout") return;
  std::string card_id = str("card_id");
  Json ev;
  bool held = false;
  std::string turn_id;
  {
    std::lock_guard l(mu_);
    auto it = q_.find(card_id);
    if (it == q_.end() || it->second->turn_id != f.id || it->second->card.status != "pending") return;
    auto& c = *it->second;
    answer::Question q = c.card;
    q.status = status;
    q.ends_at.reset();
    q.answerable.reset();
    if (status == "answered") {
      std::vector<std::string> ids;
      auto add = [&](const std::string& id) {
        if (ids.size() < 8 && q.HasOption(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
          ids.push_back(id);
      };
      add(str("choice"));
      if (auto sel = r.find("selected"); sel != r.end() && sel->is_array()) {
        for (const auto& e : *sel) add(e.is_string() ? e.get<std::string>() : "");
      }
      q.chosen = ids;
      if (auto label = answer::SafeText(str("label"), 80)) q.label = *label;
    }
    c.card = q;
    c.sent = false;
    turn_id = c.turn_id;
    held = c.mine && turn_ && turn_->id == c.turn_id;
    ev = {{"turn_id", turn_id}, {"card", Json::parse(q.ToJson().dump())}};
  }
  if (held) {
    EmitTurn(s, turn_id, "stream.card", ev);
  } else if (cfg_.out) {
    cfg_.out->Emit("stream.card", ev);
  }
}

base::Status Manager::AnswerCard(const std::string& turn_id, const std::string& card_id,
                                 const std::string& choice, const std::vector<std::string>& selected,
                                 const std::string& free_text, bool dismiss) {
  Scope s(this);
  std::string frame_id = NewUUID();
  std::string frame;
  {
    std::lock_guard l(mu_);
    auto it = q_.find(card_id);
    if (it == q_.end() || it->second->turn_id != turn_id)
      return base::Fail(MakeError("not_found", "no such question card of that turn"));
    auto& c = *it->second;
    if (c.card.status != "pending") return base::Fail(MakeError("invalid_state", "the card is settled"));
    if (!c.mine || !turn_ || turn_->id != turn_id)
      return base::Fail(MakeError("invalid_state", "this laptop is not running that turn"));
    if (OtherRunningLocked(cfg_.clock->Now()))
      return base::Fail(MakeError("invalid_state", "another turn is running"));
    if (c.sent) return base::Fail(MakeError("invalid_state", "an answer is already on its way"));
    std::string label;
    if (!choice.empty()) {
      auto o = std::find_if(c.card.options.begin(), c.card.options.end(),
                            [&](const answer::Option& x) { return x.id == choice; });
      if (o == c.card.options.end())
        return base::Fail(InvalidParams("that choice is not an option of the card"));
      label = o->label;
    } else if (!selected.empty()) {
      for (const auto& id : selected) {
        auto o = std::find_if(c.card.options.begin(), c.card.options.end(),
                              [&](const answer::Option& x) { return x.id == id; });
        if (o == c.card.options.end())
          return base::Fail(InvalidParams("a selected id is not an option of the card"));
        if (!label.empty()) label += ", ";
        label += o->label;
      }
      label = CutChars(label, 80);
    } else if (!free_text.empty()) {
      if (!c.card.free_text) return base::Fail(InvalidParams("the card takes no free text"));
    }
    auto enc = EncodeAnswerQuickCard(frame_id, card_id, choice, label, selected, dismiss, free_text);
    if (!enc) return base::Fail(MakeError("internal", "the answer could not be written"));
    frame = std::move(*enc);
  }
  if (auto st = Write(frame); !st) return base::Fail(MakeError("offline", "the answer did not leave", true));
  std::lock_guard l(mu_);
  auto it = q_.find(card_id);
  if (it != q_.end()) {
    it->second->sent = true;
    it->second->frame = frame_id;
  }
  if (q_frames_.size() > kMaxFrames) q_frames_.clear();
  q_frames_[frame_id] = card_id;
  return {};
}

bool Manager::CardReply(const std::string& frame_id, bool ok) {
  if (frame_id.empty()) return false;
  std::lock_guard l(mu_);
  auto it = q_frames_.find(frame_id);
  if (it == q_frames_.end()) return false;
  std::string card_id = it->second;
  q_frames_.erase(it);
  if (!ok) {
    if (auto c = q_.find(card_id); c != q_.end() && c->second->frame == frame_id) {
      c->second->sent = false;
      c->second->frame.clear();
    }
  }
  return true;
}

void Manager::HoldCardsLocked(const std::string& turn_id, std::shared_ptr<const answer::Held> rows) {
  if (!rows || turn_id.empty()) return;
  if (held_.count(turn_id) == 0) {
    held_fifo_.push_back(turn_id);
    while (held_fifo_.size() > kMaxHeldTurns) {
      held_.erase(held_fifo_.front());
      held_fifo_.pop_front();
    }
  }
  held_[turn_id] = std::move(rows);
}

std::shared_ptr<const answer::Held> Manager::HeldFor(const std::string& turn_id) {
  std::shared_ptr<Past> past;
  {
    std::lock_guard l(mu_);
    if (auto it = held_.find(turn_id); it != held_.end()) return it->second;
    if (auto a = alias_.find(turn_id); a != alias_.end()) {
      if (auto it = held_.find(a->second); it != held_.end()) return it->second;
    }
    past = past_;
  }
  if (auto* ph = dynamic_cast<PastHeld*>(past.get())) return ph->HeldFor(turn_id);
  return nullptr;
}

base::Status Manager::OpenCard(const base::Context& ctx, const std::string& turn_id,
                               const std::string& card_id, int index) {
  auto rows = HeldFor(turn_id);
  std::optional<std::string> address = rows ? rows->Address(card_id, index) : std::nullopt;
  if (!address) return base::Fail(MakeError("not_found", "nothing to open there"));
  {
    std::lock_guard l(mu_);
    Time now = cfg_.clock->Now();
    Duration wait{0};
    if (last_open_) wait = std::max(wait, kOpenGap - (now - *last_open_));
    while (!opens_.empty() && now - opens_.front() >= kOpenWindow) opens_.pop_front();
    if (opens_.size() >= kOpensPerWindow) wait = std::max(wait, kOpenWindow - (now - opens_.front()));
    if (wait > Duration::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      return base::Fail(MakeError("rate_limited", "too many links opened", true, ms));
    }
    // Counted before the opener is tried, so a failed open still counts.
    opens_.push_back(now);
    last_open_ = now;
  }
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

const Json& At(const Json& o, const char* key) {
  static const Json kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::optional<std::string> Reason(const Json& entry) {
  std::string r;
  if (ScText(At(entry, "reason"), 1, 80, &r)) return r;
  return std::nullopt;
}

bool SuggestionID(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

SendCard ParseSendCard(std::string_view raw, bool mail) {
  SendCard card;
  Json j;
  if (!JsonUnmarshal(raw, j) || !j.is_object()) return card;
  if (const Json& reads = At(j, "reads"); reads.is_array()) {
    for (const auto& r : reads) {
      std::string t;
      if (card.reads.size() < 3 && ScText(r, 3, 40, &t)) card.reads.push_back(t);
    }
  }
  if (const Json& sug = At(j, "suggestions"); sug.is_array()) {
    for (const auto& e : sug) {
      if (card.suggestions.size() >= 3) break;
      if (!e.is_object()) continue;
      SendCard::Suggestion s;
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
    if (ok.size() >= 2) card.to_alternatives = std::move(ok);
  }
  return card;
}

std::optional<RawDraft> ParseDraft(std::string_view type, std::string_view raw, Time received_at) {
  Json j;
  if (!JsonUnmarshal(raw, j) || !j.is_object()) return std::nullopt;
  // A key of the wrong kind makes the whole record unreadable, as a typed decode would.
  bool bad = false;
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
    if (!client_send || rid.empty()) return std::nullopt;
    d.channel = "thought";
    d.recipient_id = rid;
    d.body = message;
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
