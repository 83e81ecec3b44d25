/*
 * Backs an approving line with a physical press, giving out a press at most once. Arm stores where
 * a button stands, Down, Up and Key record what the user did, and Take finds the button for a
 * method and subject and lets Search pick a fitting press. The window's rule is consulted at
 * arming, when a press begins and again at Take. One mutex covers all of this state, so the open
 * callback and the clock must not call back into the book.
 */
#include "internal/handsgate/book.h"

#include <cmath>

namespace quiv::handsgate {

Book::Book(std::function<SteadyTime()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// NUL separators keep the parts apart: without them window "a" with method "bc" and window "ab"
// with method "c" would share one entry.
std::string Book::KeyOf(std::string_view window, std::string_view method, std::string_view subject) {
  std::string k;
  k.reserve(window.size() + method.size() + subject.size() + 2);
  k.append(window).push_back('\0');
  k.append(method).push_back('\0');
  k.append(subject);
  return k;
}

// Call with mu_ held, and use the pointer only while it stays held: SetRule overwrites the rule in
// place. Null means the window has no rule.
const Rule* Book::RuleOf(std::string_view window) const {
  auto it = rules_.find(window);
  return it == rules_.end() ? nullptr : &it->second;
}

void Book::SetRule(const std::string& window, Rule rule) {
  if (rule.min_held < kMinHold) rule.min_held = kMinHold;
  std::lock_guard lk(mu_);
  rules_[window] = std::move(rule);
}

base::Status Book::Arm(const Target& in) {
  Target t = in;
  const Rect& r = t.rect;
  // Written so that NaN fails every test: a comparison with NaN is false, so each bound asks for
  // the good side to hold.
  bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
  if (t.method.empty() || t.subject.empty() || t.window.empty() || !finite || !(r.w > 0) || !(r.h > 0) ||
      !(r.w <= kMaxW) || !(r.h <= kMaxH) || !(r.x >= 0) || !(r.y >= 0)) {
    return base::Fail(kErrNotAPlace);
  }
  std::lock_guard lk(mu_);
  const Rule* rule = RuleOf(t.window);
  if (!rule) {
    if (t.window != "panel" && t.window != "rooms") return base::Fail(kErrNotAPlace);
  } else {
    if (!rule->methods.contains(t.method)) return base::Fail(kErrNotAPlace);
    if (rule->open && !rule->open()) return base::Fail(kErrNotAPlace);
    if (rule->hold_only) t.shortcut = false;
  }
  const SteadyTime now = now_();
  // Aged targets go before the lookup and the counts, so they take no places, and a button armed
  // again after more than 70 s gets a new arrival time.
  std::erase_if(targets_, [&](const auto& kv) { return now - kv.second.at > kTargetAge; });
  const std::string key = KeyOf(t.window, t.method, t.subject);
  auto it = targets_.find(key);
  if (it == targets_.end()) {
    int limit = rule && rule->max_targets > 0 ? rule->max_targets : kMaxTargets;
    int in_window = 0;
    for (const auto& [k, a] : targets_) in_window += a.target.window == t.window;
    // Both limits are tested before insertion: with 16 stored across the windows the 17th is
    // refused, even where a window's own limit is higher.
    if (targets_.size() >= static_cast<size_t>(kMaxTargets) || in_window >= limit) {
      return base::Fail(kErrNotAPlace);
    }
    targets_.emplace(key, Armed{std::move(t), now, now});
    return {};
  }
  // Re-arming the same button refreshes its age; moving it restarts its arrival guard.
  if (!(it->second.target.rect == t.rect)) it->second.first = now;
  it->second.at = now;
  it->second.target = std::move(t);
  return {};
}

void Book::Disarm(std::string_view window, std::string_view method, std::string_view subject) {
  std::lock_guard lk(mu_);
  auto it = targets_.find(KeyOf(window, method, subject));
  if (it != targets_.end()) targets_.erase(it);
}

// Recorded presses go along with the targets, so a gesture made before this call cannot back a
// button armed later. The rule stays.
void Book::ForgetWindow(std::string_view window) {
  std::lock_guard lk(mu_);
  std::erase_if(targets_, [&](const auto& kv) { return kv.second.target.window == window; });
  if (cur_ && cur_->window == window) cur_.reset();
  std::erase_if(done_, [&](const Press& p) { return p.window == window; });
  if (key_ && key_->window == window) key_.reset();
}

bool Book::Pointer() const {
  std::lock_guard lk(mu_);
  return monitor_;
}

void Book::SetPointer(bool on) {
  std::lock_guard lk(mu_);
  monitor_ = on;
}

void Book::Down(std::string_view window, SteadyTime at, double x, double y) {
  std::lock_guard lk(mu_);
  Press p;
  p.window = std::string(window);
  p.down = at;
  p.x0 = x;
  p.y0 = y;
  p.has_down = true;
  const Rule* rule = RuleOf(window);
  // Decided when the press begins: one started while the window was closed stays refused even if
  // the window opens before the release.
  p.refused = rule && rule->open && !rule->open();
  cur_ = std::move(p);
}

void Book::Up(std::string_view window, SteadyTime at, double x, double y) {
  std::lock_guard lk(mu_);
  std::optional<Press> p = std::move(cur_);
  // A moved-from optional still holds a value, so it is cleared by hand. The press in progress
  // ends here whatever the checks below decide.
  cur_.reset();
  if (!p || !p->has_down || p->window != window || p->spent) return;
  p->up = at;
  p->x1 = x;
  p->y1 = y;
  done_.push_back(std::move(*p));
  while (done_.size() > kMaxPresses) done_.pop_front();
}

void Book::Key(std::string_view window, SteadyTime at) {
  std::lock_guard lk(mu_);
  key_ = KeyPress{std::string(window), at, false};
}

std::optional<Gesture> Book::Take(std::string_view method, std::string_view subject) {
  std::lock_guard lk(mu_);
  const SteadyTime now = now_();
  for (std::string_view window : kWindows) {
    auto it = targets_.find(KeyOf(window, method, subject));
    if (it == targets_.end()) continue;
    if (now - it->second.at > kTargetAge) {
      targets_.erase(it);
      continue;
    }
    const Rule* rule = RuleOf(window);
    // The rule or the window's state may have changed since Arm. The target is kept, so it can
    // match later.
    if (rule && ((rule->open && !rule->open()) || !rule->methods.contains(method))) continue;
    if (auto g = Search(it->second, rule, now)) return g;
  }
  return std::nullopt;
}

std::optional<Gesture> Book::Search(const Armed& a, const Rule* rule, SteadyTime now) {
  const Target& t = a.target;
  // The 800 ms floor applies to a press in progress even without a rule; a finished press in such
  // a window may be of any length.
  const Duration hold = rule ? rule->min_held : Duration(kMinHold);
  const Duration guard = rule ? rule->arrive_guard : Duration::zero();
  // A press still held long enough is the one behind a line sent while it lasts: a click just
  // before it (let go too soon to approve anything) must not stand in for it.
  if (cur_ && cur_->window == t.window && !cur_->spent && !cur_->refused &&
      t.rect.Contains(cur_->x0, cur_->y0) && now - cur_->down >= hold && cur_->down - a.first >= guard) {
    cur_->spent = true;
    return Gesture{false, now - cur_->down};
  }
  for (auto p = done_.rbegin(); p != done_.rend(); ++p) {
    if (p->spent || p->refused || p->window != t.window || now - p->up > kPressWindow) continue;
    if (rule && (p->up - p->down < rule->min_held || p->down - a.first < rule->arrive_guard)) continue;
    if (!t.rect.Contains(p->x0, p->y0) || !t.rect.Contains(p->x1, p->y1)) continue;
    p->spent = true;
    return Gesture{false, p->up - p->down};
  }
  if (t.shortcut && !(rule && rule->hold_only) && key_ && !key_->spent && key_->window == t.window &&
      now - key_->at <= kPressWindow) {
    // A keystroke has no position, so it counts only when exactly one live target in the window
    // accepts it. Otherwise it stays unspent until its 2 s are over.
    int shortcut_targets = 0;
    for (const auto& [k, other] : targets_) {
      shortcut_targets +=
          other.target.window == t.window && other.target.shortcut && now - other.at <= kTargetAge;
    }
    if (shortcut_targets == 1) {
      key_->spent = true;
      return Gesture{true, Duration::zero()};
    }
  }
  return std::nullopt;
}

}  // namespace quiv::handsgate
