/*
 * Turns cards, finished turns, messages and drafts into notifications, and keeps a record of them
 * until the user acts, the subject goes away or newer records push them out. An event is checked
 * against the preferences and stored under `mu_`; Deliver then builds and emits it with the lock
 * released. Drafts first wait in `cur_` for a timer, so that several become one notification. With
 * no face attached a record stays undelivered until FaceAttached tries again. The `prefs`,
 * `viewing`, `hidden` and `live` callbacks run with `mu_` held, while `emit`, `changed`, `faces`
 * and `discard` run without it.
 */
#include "internal/notify/notifier.h"

#include <algorithm>

#include <utf8proc.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/unicode_space.h"
#include "internal/rpc/error.h"
#include "pkg/nodecopy/nodecopy.h"

namespace quiv::notify {

namespace {

constexpr std::size_t kMaxRecords = 64;
constexpr std::size_t kMaxTurns = 64;
// Counted in code points, with the closing ellipsis included.
constexpr std::size_t kMaxLine = 80;
constexpr Duration kStale = std::chrono::minutes(10);
constexpr Duration kDefaultDebounce = std::chrono::milliseconds(1500);

bool On(const std::optional<bool>& b) { return b.value_or(true); }

// Code points of valid UTF-8; an invalid byte counts as one point of its own (U+FFFD).
std::vector<std::pair<int, std::string_view>> Points(std::string_view s) {
  // The views point into `s`, or to a literal for an invalid byte, so `s` must outlive the result.
  std::vector<std::pair<int, std::string_view>> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Steps over a single byte, so the loop moves on and valid text after a bad byte is still
    // read.
    if (n <= 0) {
      out.emplace_back(0xFFFD, "\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.emplace_back(cp, s.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

// Returns the first line that is not blank, with its own spaces kept: "\n\n  hi\nyo" gives "  hi".
// Text with nothing but blank lines gives an empty string.
std::string FirstLine(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!base::TrimSpace(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

// Cuts to at most `n` code points, or to a lone ellipsis when `n` is 0 and there is text. With `n`
// = 4, "ab cd" has five points: three are taken, the space at the end is dropped, and the result
// is "ab" plus the ellipsis.
std::string OneLine(std::string_view text, std::size_t n) {
  // Runs of white space become one space; both ends trimmed.
  std::vector<std::string_view> kept;
  bool space = false;
  for (const auto& [cp, bytes] : Points(text)) {
    if (base::IsSpaceRune(cp)) {
      space = true;
      continue;
    }
    // The space is written when the next visible point arrives, so trailing white space adds
    // nothing, and leading white space is skipped because `kept` is still empty.
    if (space && !kept.empty()) kept.emplace_back(" ");
    space = false;
    kept.push_back(bytes);
  }
  std::string out;
  if (kept.size() <= n) {
    for (auto b : kept) out.append(b);
    return out;
  }
  std::size_t take = n > 0 ? n - 1 : 0;
  while (take > 0 && kept[take - 1] == " ") --take;
  for (std::size_t i = 0; i < take; ++i) out.append(kept[i]);
  out.append("\xE2\x80\xA6");
  return out;
}

// Up to 128 bytes the id is kept as it is; beyond that it is replaced by 32 hex digits of its
// hash. The same input gives the same result, which lets a new record replace the earlier one for
// the same subject.
std::string NotifyID(std::string_view prefix, std::string_view id) {
  if (prefix.size() + id.size() <= 128) return std::string(prefix) + std::string(id);
  return std::string(prefix) + base::HexEncode(base::Sha256(id).substr(0, 16));
}

// Shared ownership is required: Draft takes a weak pointer to this object for its timer, and
// without an owner that pointer would be empty and Fire would not run.
std::shared_ptr<Notifier> Notifier::New(Config cfg) { return std::make_shared<Notifier>(std::move(cfg)); }

Notifier::Notifier(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  // Zero and negative values also end up at the default.
  if (cfg_.debounce < Duration(1)) cfg_.debounce = kDefaultDebounce;
}

Notifier::~Notifier() {
  std::lock_guard l(mu_);
  for (auto& [id, r] : recs_)
    if (r->timer) r->timer->Stop();
}

void Notifier::Changed() {
  if (cfg_.changed) cfg_.changed();
}

int Notifier::Pending() {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& [id, r] : recs_) n += PendingLocked(*r) ? 1 : 0;
  return n;
}

// Quiet mode stops each kind. Replies and messages may show while the panel is open, except a
// message in the thread being viewed. Drafts and cards need the panel hidden, and a missing
// `hidden` callback counts as hidden. An unknown kind is refused.
bool Notifier::AllowedLocked(const std::string& kind, const std::string& thread) {
  nodeapi::NotifyPrefs p = cfg_.prefs ? cfg_.prefs() : nodeapi::NotifyPrefs{};
  if (p.quiet_today) return false;
  if (kind == "companion_reply") return p.task_finished;
  if (kind == "dm") {
    if (cfg_.viewing && cfg_.viewing(thread)) return false;
    return On(p.dm);
  }
  bool hidden = cfg_.hidden ? cfg_.hidden() : true;
  if (!hidden) return false;
  if (kind == "draft_ready") return p.draft_ready;
  if (kind == "hands_card") return On(p.hands);
  return false;
}

// A record with the same id is replaced and the new one goes to the end of `order_`, so the
// records dropped over the limit are those put in longest ago.
void Notifier::PutLocked(const RecP& r) {
  DropLocked(r->id);
  recs_[r->id] = r;
  order_.push_back(r->id);
  while (order_.size() > kMaxRecords) DropLocked(order_.front());
}

// Removes the record from the map, the order and `cur_`, and stops its timer. Returns whether it
// was still pending, so that the caller can call Changed after releasing the lock.
bool Notifier::DropLocked(const std::string& id) {
  auto it = recs_.find(id);
  if (it == recs_.end()) return false;
  // Keeps the record alive past the erase, as it is still read on the last line.
  RecP r = it->second;
  if (r->timer) r->timer->Stop();
  r->timer.reset();
  if (cur_ == r) cur_.reset();
  recs_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return PendingLocked(*r);
}

bool Notifier::Stale(const Rec& r) { return cfg_.clock->Now() - r.raised_at > kStale; }

std::optional<nodeapi::EventDataNotify> Notifier::BuildLocked(Rec& r, bool& drop) {
  drop = false;
  nodeapi::EventDataNotify ev;
  ev.notify_id = r.id;
  ev.kind = r.kind;
  ev.args = r.args;
  if (r.kind == "draft_ready") {
    // Liveness is asked again at delivery, since drafts may have gone while the record waited.
    // With drafts a, b and c and a gone, the target is b, the recipient shown is b's, and discard
    // is not offered because two remain.
    std::vector<std::string> live;
    for (const auto& d : r.drafts)
      if (!cfg_.live || cfg_.live(d)) live.push_back(d);
    if (live.empty()) {
      drop = true;
      return std::nullopt;
    }
    r.target = live.front();
    r.discard_ok = live.size() == 1;
    ev.target.draft_id = r.target;
    ev.copy_key = "node.notify.draft_ready";
    ev.args = {{"recipient", OneLine(r.names[r.target], kMaxLine)}};
    ev.actions = r.discard_ok ? std::vector<nodeapi::NotifyAction>{"open", "discard", "dismiss"}
                              : std::vector<nodeapi::NotifyAction>{"open", "dismiss"};
    return ev;
  }
  ev.actions = {"open", "dismiss"};
  if (r.kind == "companion_reply") {
    ev.target.turn_id = r.turn_id;
    ev.copy_key = "node.notify.companion_reply";
  } else if (r.kind == "dm") {
    // For messages `turn_id` holds the thread id; DM stores it there.
    ev.target.thread_id = r.turn_id;
    ev.copy_key = "node.notify.dm";
  } else {
    ev.target.card_id = r.target;
    ev.copy_key = "node.notify.hands_card";
  }
  return ev;
}

// Must be called without `mu_`, which it takes for each record in turn. A record that finds no
// face is left undelivered for FaceAttached.
void Notifier::Deliver(const std::vector<RecP>& recs) {
  for (const auto& r : recs) {
    if (cfg_.faces && !cfg_.faces()) {
      Log("info", "notification waits for a shell", "id", r->id);
      Changed();
      continue;
    }
    std::optional<nodeapi::EventDataNotify> ev;
    {
      std::lock_guard l(mu_);
      auto it = recs_.find(r->id);
      // The record may have been delivered, dropped or replaced since it was stored. Comparing
      // pointers catches a newer record under the same id, which has its own delivery.
      if (r->delivered || it == recs_.end() || it->second != r) continue;
      bool drop = false;
      ev = BuildLocked(*r, drop);
      if (drop) {
        DropLocked(r->id);
        continue;
      }
      if (!ev) continue;
      // Marked under the lock and before the emit, so two threads delivering the same record send
      // it once.
      r->delivered = true;
    }
    if (cfg_.emit) cfg_.emit(*ev);
    Changed();
  }
}

void Notifier::HandsCard(const std::string& card_id) {
  if (card_id.empty()) return;
  auto r = std::make_shared<Rec>();
  {
    std::lock_guard l(mu_);
    if (!AllowedLocked("hands_card", "")) return;
    // HandsCardGone builds the same id to find this record, so the two prefixes must stay equal.
    r->id = "hc-" + card_id;
    r->kind = "hands_card";
    r->target = card_id;
    r->raised = true;
    r->raised_at = cfg_.clock->Now();
    PutLocked(r);
  }
  Deliver({r});
}

void Notifier::HandsCardGone(const std::string& card_id) {
  bool pending;
  {
    std::lock_guard l(mu_);
    pending = DropLocked("hc-" + card_id);
  }
  if (pending) Changed();
}

// Notes a turn whose reply should be announced; Complete ignores turns not noted here. The set and
// the queue hold the same ids, and above 64 the oldest is forgotten, so its reply raises nothing.
void Notifier::NodeTurn(const std::string& turn_id) {
  if (turn_id.empty()) return;
  std::lock_guard l(mu_);
  if (!node_turns_.insert(turn_id).second) return;
  turn_order_.push_back(turn_id);
  while (turn_order_.size() > kMaxTurns) {
    node_turns_.erase(turn_order_.front());
    turn_order_.pop_front();
  }
}

void Notifier::TurnFailed(const std::string& turn_id) {
  std::lock_guard l(mu_);
  if (node_turns_.erase(turn_id) > 0)
    turn_order_.erase(std::remove(turn_order_.begin(), turn_order_.end(), turn_id), turn_order_.end());
}

void Notifier::Complete(const std::string& turn_id, const std::string& text, bool aborted) {
  auto r = std::make_shared<Rec>();
  {
    std::lock_guard l(mu_);
    // The note is used up even when nothing is shown, so a second Complete for the same turn does
    // nothing.
    bool noted = node_turns_.erase(turn_id) > 0;
    if (noted)
      turn_order_.erase(std::remove(turn_order_.begin(), turn_order_.end(), turn_id), turn_order_.end());
    if (!noted || aborted) return;
    std::string preview = OneLine(FirstLine(text), kMaxLine);
    if (preview.empty() || !AllowedLocked("companion_reply", "")) return;
    r->id = NotifyID("reply:", turn_id);
    r->kind = "companion_reply";
    r->turn_id = turn_id;
    r->args = {{"preview", preview}};
    r->raised = true;
    r->raised_at = cfg_.clock->Now();
    PutLocked(r);
  }
  Deliver({r});
}

void Notifier::DM(const std::string& thread_id, const std::string& name, const std::string& preview) {
  if (thread_id.empty()) return;
  auto r = std::make_shared<Rec>();
  {
    std::lock_guard l(mu_);
    if (!AllowedLocked("dm", thread_id)) return;
    // The id comes from the thread, so a newer message replaces the thread's earlier record
    // instead of adding another.
    r->id = NotifyID("dm:", thread_id);
    r->kind = "dm";
    r->turn_id = thread_id;
    r->args = {{"name", OneLine(name, kMaxLine)}};
    if (!preview.empty()) r->args["preview"] = OneLine(preview, kMaxLine);
    r->raised = true;
    r->raised_at = cfg_.clock->Now();
    PutLocked(r);
  }
  Deliver({r});
}

// Emits at once and keeps no record: preferences, quiet mode and attached faces are not consulted,
// and a later "dismiss" for this id finds nothing to drop and still succeeds.
void Notifier::ReplyFailed(const std::string& thread_id, const std::string& name, const std::string& reason) {
  if (thread_id.empty() || !cfg_.emit) return;
  std::string word = "other";
  if (reason == "locked" || reason == "blocked" || reason == "signed_out") word = reason;
  if (reason == "expired" || reason == "offline") word = "offline";
  std::string who = name;
  if (base::TrimSpace(who).empty())
    who = nodecopy::Render("node.notify.reply_failed.someone").value_or("them");
  nodeapi::EventDataNotify ev;
  ev.notify_id = NotifyID("reply-failed:", thread_id);
  ev.kind = "dm";
  ev.actions = {"open", "dismiss"};
  ev.target.thread_id = thread_id;
  ev.copy_key = "node.notify.reply_failed." + word;
  ev.args = {{"name", OneLine(who, kMaxLine)}};
  cfg_.emit(ev);
}

void Notifier::Draft(bool mine, const std::string& draft_id, const std::string& recipient) {
  if (!mine || draft_id.empty()) return;
  std::lock_guard l(mu_);
  RecP cur = cur_;
  if (cur && (recs_.count(cur->id) == 0 || recs_[cur->id] != cur)) {
    cur_.reset();
    cur.reset();
  }
  if (cur) {
    // Without a `live` callback this starts as true, so the loop does not reach the call to it.
    bool any_live = !cfg_.live;
    for (const auto& d : cur->drafts) any_live = any_live || cfg_.live(d);
    // A group takes further drafts until it was raised more than ten minutes ago or none of its
    // drafts is live. Then it is dropped and this draft starts a new one.
    if ((cur->raised && Stale(*cur)) || !any_live) {
      DropLocked(cur->id);
      cur.reset();
    }
  }
  if (!cur) {
    cur = std::make_shared<Rec>();
    cur->id = NotifyID("drafts:", draft_id);
    cur->kind = "draft_ready";
    PutLocked(cur);
    cur_ = cur;
    std::weak_ptr<Notifier> weak = weak_from_this();
    // The timer runs from the first draft and later ones do not extend it: with the default wait,
    // drafts at 0 and 1 second are announced together at 1.5 seconds. The callback holds the
    // notifier weakly, so a waiting timer does not keep it alive.
    cur->timer = cfg_.clock->AfterFunc(cfg_.debounce, [weak, cur] {
      if (auto n = weak.lock()) n->Fire(cur);
    });
  }
  // Added under the lock that Fire also takes, so even a timer that runs at once finds this draft.
  cur->drafts.push_back(draft_id);
  cur->names[draft_id] = recipient;
}

void Notifier::Fire(const RecP& r) {
  {
    std::lock_guard l(mu_);
    auto it = recs_.find(r->id);
    if (it == recs_.end() || it->second != r || r->raised) return;
    r->timer.reset();
    int live = 0;
    for (const auto& d : r->drafts) live += (!cfg_.live || cfg_.live(d)) ? 1 : 0;
    // A group that may not be shown now is dropped, not kept for later.
    if (live == 0 || !AllowedLocked("draft_ready", "")) {
      Log("info", "draft notification not raised", "live", live);
      DropLocked(r->id);
      return;
    }
    r->raised = true;
    r->raised_at = cfg_.clock->Now();
  }
  Deliver({r});
}

void Notifier::FaceAttached() {
  std::vector<RecP> keep;
  {
    std::lock_guard l(mu_);
    // Works on a copy of the ids, because DropLocked changes `order_` during the walk.
    std::vector<std::string> ids(order_.begin(), order_.end());
    for (const auto& id : ids) {
      auto it = recs_.find(id);
      if (it == recs_.end() || !PendingLocked(*it->second)) continue;
      RecP r = it->second;
      // Preferences and the viewed thread are checked again, as both may have changed while the
      // record waited.
      if (Stale(*r) || !AllowedLocked(r->kind, r->kind == "dm" ? r->turn_id : std::string())) {
        DropLocked(id);
        continue;
      }
      keep.push_back(r);
    }
  }
  Deliver(keep);
  Changed();
}

// Drops what the panel itself makes needless to announce; messages stay, whether delivered or not.
void Notifier::PanelShown() {
  bool pending = false;
  {
    std::lock_guard l(mu_);
    std::vector<std::string> ids(order_.begin(), order_.end());
    for (const auto& id : ids)
      if (recs_.count(id) && recs_[id]->kind != "dm") pending = DropLocked(id) || pending;
  }
  if (pending) Changed();
}

void Notifier::Clear() {
  bool pending = false;
  {
    std::lock_guard l(mu_);
    std::vector<std::string> ids(order_.begin(), order_.end());
    // The drop stands on the left of `||` so that it runs for each id; on the right it would be
    // skipped once `pending` is true.
    for (const auto& id : ids) pending = DropLocked(id) || pending;
    // Turns still running are forgotten too, so their replies raise nothing when they complete.
    node_turns_.clear();
    turn_order_.clear();
  }
  if (pending) Changed();
}

// "open" and "dismiss" both just remove the record, and succeed even when the id is unknown.
// "discard" needs a delivered draft notification whose one draft is still live.
base::Status Notifier::Action(const std::string& notify_id, const std::string& action) {
  if (action == "open" || action == "dismiss") {
    bool pending;
    {
      std::lock_guard l(mu_);
      pending = DropLocked(notify_id);
    }
    if (pending) Changed();
    return {};
  }
  if (action != "discard") return rpc::InvalidParams("unknown action");
  std::string target;
  RecP r;
  {
    std::lock_guard l(mu_);
    auto it = recs_.find(notify_id);
    if (it == recs_.end() || !it->second->raised) return rpc::Fail("not_found", "no such notification");
    r = it->second;
    if (r->kind != "draft_ready" || !r->delivered || !r->discard_ok || (cfg_.live && !cfg_.live(r->target)))
      return rpc::Fail("invalid_state", "this notification has no single draft to discard");
    if (!cfg_.discard) return rpc::Fail("internal", "discard is not wired");
    target = r->target;
  }
  // Runs without the lock, on a copy of the target. If it fails the record stays, so the action
  // can be tried again.
  if (auto st = cfg_.discard(target); !st) return st;
  {
    std::lock_guard l(mu_);
    auto it = recs_.find(notify_id);
    // Another record may have taken this id during the call, and that one must stay.
    if (it != recs_.end() && it->second == r) DropLocked(notify_id);
  }
  Changed();
  return {};
}

}  // namespace quiv::notify
