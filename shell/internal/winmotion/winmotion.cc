/*
 * Turns elapsed time into frame steps and keeps the table of running motions. Open and Grow
 * register a run with Begin and hand its id to the native driver, which comes back through the
 * plain callbacks to step, refresh and end it. A run is live while its stored generation equals
 * its window's entry in gens_, so bumping that counter retires it without searching the table. The
 * mutex guards the runs and generations, and is released before native calls.
 */
#include "internal/winmotion/winmotion.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quiv::winmotion {

namespace {

using std::chrono::milliseconds;

// One coordinate of the cubic Bezier at parameter s, with end points 0 and 1 and control values a
// and b.
double Poly(double s, double a, double b) {
  double u = 1 - s;
  return s * s * s + 3 * s * u * u * a + 3 * s * s * u * b;
}

double Progress(Duration elapsed, Duration span) {
  if (elapsed <= Duration::zero()) return 0;
  if (elapsed >= span) return 1;
  return static_cast<double>(elapsed.count()) / static_cast<double>(span.count());
}

std::atomic<Motion*> g_default{nullptr};

Duration FromSeconds(double seconds) { return Duration(static_cast<std::int64_t>(seconds * 1e9)); }

}  // namespace

// The curve is parametric, so the s whose x equals t is found first and its y returned. Newton
// steps usually suffice; a nearly flat slope or eight misses fall back to bisection, which relies
// on x rising with s, as it does for x1 and x2 within 0 to 1.
double Curve::At(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  double s = t;
  for (int i = 0; i < 8; ++i) {
    double e = Poly(s, x1, x2) - t;
    if (std::abs(e) < 1e-7) return Poly(s, y1, y2);
    double u = 1 - s;
    double d = 3 * u * u * x1 + 6 * u * s * (x2 - x1) + 3 * s * s * (1 - x2);
    if (std::abs(d) < 1e-6) break;
    s -= e / d;
  }
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60 && hi - lo > 1e-9; ++i) {
    if (Poly(s, x1, x2) < t) {
      lo = s;
    } else {
      hi = s;
    }
    s = (lo + hi) / 2;
  }
  return Poly(s, y1, y2);
}

Step Opening(Duration elapsed, bool attached, bool reduce) {
  double t = Progress(elapsed, milliseconds(220));
  Step s;
  s.alpha = kOpeningAlpha.At(t);
  s.lift = attached && !reduce ? 8 * (1 - kOpeningLift.At(t)) : 0;
  s.way = 1;
  s.card = -1;
  s.done = t >= 1;
  return s;
}

Step Growth(Duration elapsed, bool grow, bool card) {
  Step s;
  if (grow) {
    double t = Progress(elapsed, milliseconds(340));
    double w = kGrowth.At(t);
    s.way = w;
    // Way 0.2 gives opacity 0.5; from 0.4 on, min keeps it at 1.
    s.alpha = std::min(1.0, w / 0.4);
    s.done = t >= 1;
  } else {
    double t = Progress(elapsed, milliseconds(220));
    s.way = 1;
    s.alpha = kFade.At(t);
    s.done = t >= 1;
  }
  s.lift = 0;
  s.card = card ? 1 - s.alpha : -1;
  return s;
}

void Motion::Prepare(Handle win) {
  if (!win) return;
  // Cancelled first, so that an older run's next step is refused and cannot overwrite the zero
  // opacity.
  Cancel(win);
  native_->SetAlpha(win, 0);
}

void Motion::Settle(Handle win) {
  if (!win) return;
  Cancel(win);
  native_->Settle(win);
}

bool Motion::Frame(Handle win, Rect& out) {
  out = {};
  if (!win) return false;
  return native_->Frame(win, out);
}

bool Motion::Open(Handle win, bool attached, bool reduce, std::function<void(bool)> then) {
  Rect r;
  if (!Frame(win, r)) return false;
  auto id = Begin(
      win, nullptr, [attached, reduce](Duration e) { return Opening(e, attached, reduce); }, false,
      std::move(then));
  return Drive(id, win, nullptr, false, false, false, r, r);
}

bool Motion::Stage(Handle win, Handle card, bool grow, Rect& before) {
  before = {};
  if (!win) return false;
  Frame(win, before);
  Cancel(win);
  native_->Stage(win, card, grow && card);
  return true;
}

bool Motion::Grow(Handle win, Handle card, bool grow, bool card_fade, std::function<void(bool)> then,
                  const Rect& to) {
  Rect from = to;
  // Only growth needs the current frame; a fade starts and ends at `to`.
  if (grow && !Frame(win, from)) return false;
  Handle used = card_fade ? card : nullptr;
  auto id = Begin(
      win, used, [grow, card_fade](Duration e) { return Growth(e, grow, card_fade); }, true, std::move(then));
  return Drive(id, win, used, true, true, grow, from, to);
}

void Motion::Cancel(Handle win) {
  if (!win) return;
  std::lock_guard<std::mutex> l(mu_);
  ++gens_[win];
}

bool Motion::Lent(Handle card) {
  if (!card) return false;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, r] : runs_) {
    // Only a live, unfinished run counts as borrowing the card; a stale one may still be in the
    // table.
    if (r.card == card && r.gen == gens_[r.win] && !r.land && !r.done) return true;
  }
  return false;
}

std::uint64_t Motion::Begin(Handle win, Handle card, Plan plan, bool hold, std::function<void(bool)> then) {
  std::lock_guard<std::mutex> l(mu_);
  Run r;
  r.plan = std::move(plan);
  r.win = win;
  r.gen = ++gens_[win];
  r.then = std::move(then);
  r.hold = hold;
  if (card) {
    r.card = card;
    r.card_gen = gens_[card];
    // A panel still fading in jumps to its end when the rooms window grows out of it.
    for (auto& [id, other] : runs_) {
      if (other.win == card && other.gen == gens_[card]) other.land = true;
    }
  }
  std::uint64_t id = ++next_;
  runs_.emplace(id, std::move(r));
  return id;
}

bool Motion::StepRun(std::uint64_t id, Duration elapsed, Step& out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || gens_[it->second.win] != it->second.gen) return false;
  Run& r = it->second;
  if (r.land) {
    // Opacity stays at -1 because the run that borrowed this window as its card may now be fading
    // it.
    out = Step{1, 0, -1, -1, true, false};
    return true;
  }
  Step s;
  if (r.hold) {
    const Duration cap = milliseconds(60);
    // The hold ends at the first fresh report, or at 60 ms without one. Fresh at 25 ms means that
    // elapsed 40 ms reaches the plan as 15 ms, so the motion still starts from its beginning.
    Duration h = r.fresh_at >= Duration::zero() && r.fresh_at < cap ? r.fresh_at : cap;
    if (elapsed < h) {
      s = r.plan(Duration::zero());
      s.done = false;
      s.hold = true;
    } else {
      s = r.plan(elapsed - h);
    }
  } else {
    s = r.plan(elapsed);
  }
  // The card has since been cancelled or given a newer motion, so this run leaves its opacity
  // alone.
  if (r.card && gens_[r.card] != r.card_gen) s.card = -1;
  r.done = s.done;
  out = s;
  return true;
}

void Motion::Fresh(std::uint64_t id, Duration at) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = runs_.find(id);
  // The initial -1 marks "not reported"; only the first report counts.
  if (it != runs_.end() && it->second.fresh_at < Duration::zero()) it->second.fresh_at = at;
}

// Erasing the run under the lock means `then` is posted at most once. It receives true only if the
// last step finished the plan and nothing newer took the window.
void Motion::Ended(std::uint64_t id) {
  std::function<void(bool)> then;
  bool landed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    Run r = std::move(it->second);
    runs_.erase(it);
    if (!r.then) return;
    landed = r.done && !r.land && gens_[r.win] == r.gen;
    then = std::move(r.then);
  }
  executor_->Post([then = std::move(then), landed] { then(landed); });
}

// Drops the run without calling `then`; when Drive fails, the caller learns of it from the false
// result alone.
void Motion::Forget(std::uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  runs_.erase(id);
}

bool Motion::Drive(std::uint64_t id, Handle win, Handle card, bool chrome, bool fresh, bool page,
                   const Rect& from, const Rect& to) {
  if (native_->Drive(id, win, card, chrome, fresh, page, from, to)) return true;
  Forget(id);
  return false;
}

void SetDefault(Motion* m) { g_default.store(m); }

int WinmotionStep(std::uint64_t id, StepRecord* out, double seconds) {
  Motion* m = g_default.load();
  Step s;
  if (!m || !out || !m->StepRun(id, FromSeconds(seconds), s)) return 0;
  *out = StepRecord{s.way, s.lift, s.alpha, s.card, s.done ? 1 : 0};
  return 1;
}

void WinmotionEnded(std::uint64_t id) {
  if (Motion* m = g_default.load()) m->Ended(id);
}

void WinmotionFresh(std::uint64_t id, double seconds) {
  if (Motion* m = g_default.load()) m->Fresh(id, FromSeconds(seconds));
}

}  // namespace quiv::winmotion
