// The card state of the link: the Companion's question cards and their answers, and the card links
// of completed turns with the rate limit on opening them.
#include <algorithm>
#include <cmath>

#include "internal/answer/answer.h"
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

base::Status Manager::OpenCard(const base::Context&, const std::string&, const std::string&, int) {
  // Card addresses come from the answer-card builder of the Companion desk; without it no turn
  // holds an address, so there is nothing to open.
  return base::Fail(MakeError("not_found", "nothing to open there"));
}

}  // namespace quiv::gateway
