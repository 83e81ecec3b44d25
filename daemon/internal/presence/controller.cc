/*
 * Boils the reports of face, panel, windows, sleep and sign-in down to one of seven rows, and each
 * row to a declared word, a link word and one link call. A setter changes its fields under mu_,
 * releases it and runs Evaluate, which works the row out afresh. Timers and pokes take the same
 * path with notify set. Timer callbacks carry a weak pointer and a sequence number, so one that
 * fires after its timer was replaced, or after the controller is gone, is recognised as stale.
 */
#include "internal/presence/controller.h"

#include <utility>

namespace quiv::presence {

namespace {
void StopTimer(const std::shared_ptr<clock::Timer>& t) {
  if (t) t->Stop();
}
}  // namespace

std::shared_ptr<Controller> Controller::New(Config cfg) {
  return std::make_shared<Controller>(std::move(cfg));
}

Controller::Controller(Config cfg) : cfg_(std::move(cfg)) {}

// Takes no lock: timer callbacks hold only a weak pointer, which can no longer be locked once
// destruction has begun.
Controller::~Controller() {
  for (auto& [id, w] : windows_) StopTimer(w->timer);
  StopTimer(hold_.timer);
  StopTimer(poll_.timer);
  StopTimer(catch_up_.timer);
}

// Gives 0 for hidden, 1 for active, 2 for idle and 3 for stale. An unfocused window is 1 at 119 s,
// 2 from exactly 120 s and 3 from exactly 600 s. The focus test must come before the subtraction,
// because since is zero for a focused window.
int Controller::StageLocked(const Win& w, clock::Time now) const {
  if (!w.visible || w.minimised) return 0;
  if (w.focused) return 1;
  auto e = now - w.since;
  if (e < kIdleAfter) return 1;
  if (e < kStaleAfter) return 2;
  return 3;
}

// Stale windows are folded into 0, so no windows, hidden ones and stale ones all look the same to
// the caller. Stages 3 and 2 together give 2.
int Controller::BestStageLocked(clock::Time now) const {
  int best = 0;
  for (const auto& [id, w] : windows_) {
    int s = StageLocked(*w, now);
    if (s == 1) return 1;
    if (s == 2) best = 2;
  }
  return best;
}

Snapshot Controller::State() {
  std::lock_guard<std::mutex> l(mu_);
  Snapshot s;
  s.face = face_;
  s.panel = panel_ && face_;
  for (const auto& [id, w] : windows_)
    s.windows.push_back(Window{id, w->room, w->visible && !w->minimised, w->focused});
  s.asleep = asleep_;
  s.declared = declared_;
  s.link = link_state_;
  return s;
}

void Controller::SetFace(bool attached) {
  {
    std::lock_guard<std::mutex> l(mu_);
    face_ = attached;
    if (!attached) {
      // A face that attaches later starts with no panel and no windows, and has to report them
      // again.
      panel_ = false;
      for (auto& [id, w] : windows_) StopTimer(w->timer);
      windows_.clear();
    }
  }
  Evaluate(false);
}

std::string Controller::SetPanel(bool shown) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Worked out before panel_ is overwritten, because only the step from hidden to shown summons,
    // and only when no window is active already.
    summon_ = shown && !panel_ && BestStageLocked(cfg_.clock->Now()) != 1;
    panel_ = shown;
  }
  Evaluate(false);
  return State().declared;
}

std::string Controller::SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                                  bool minimised) {
  {
    std::lock_guard<std::mutex> l(mu_);
    clock::Time now = cfg_.clock->Now();
    auto& slot = windows_[id];
    if (!slot) slot = std::make_shared<Win>();
    Win& w = *slot;
    // Read before the fields change. A slot created just above is not visible yet, so it cannot
    // count as active itself.
    bool active_before = BestStageLocked(now) == 1;
    w.room = room;
    bool was_unfocused = w.visible && !w.minimised && !w.focused;
    w.visible = visible;
    w.minimised = minimised;
    w.focused = focused && visible && !minimised;
    if (!w.visible || w.minimised || w.focused) {
      w.since = clock::Time{};
    } else if (!(was_unfocused && w.since != clock::Time{})) {
      // A repeated report of the same unfocused state keeps its count.
      w.since = now;
    }
    ArmStageLocked(id, slot);
    // A new unfocused window can summon too, since its count starts at 0 s and that is stage 1.
    summon_ = !active_before && !panel_ && BestStageLocked(now) == 1;
  }
  Evaluate(false);
  return State().declared;
}

// Sets one timer for the window's next limit: 100 s into the count it waits 20 s, at 120 s it
// waits 480 s, and from 600 s on none is needed.
void Controller::ArmStageLocked(const std::string& id, const std::shared_ptr<Win>& w) {
  StopTimer(w->timer);
  w->timer.reset();
  if (w->since == clock::Time{}) return;
  auto e = cfg_.clock->Now() - w->since;
  clock::Duration wait;
  if (e < kIdleAfter)
    wait = kIdleAfter - e;
  else if (e < kStaleAfter)
    wait = kStaleAfter - e;
  else
    return;
  std::uint64_t seq = ++seq_;
  w->timer_seq = seq;
  std::weak_ptr<Controller> self = weak_from_this();
  std::weak_ptr<Win> weak_w = w;
  w->timer = cfg_.clock->AfterFunc(wait, [self, id, weak_w, seq] {
    if (auto c = self.lock()) c->StageFired(id, weak_w, seq);
  });
}

void Controller::StageFired(const std::string& id, std::weak_ptr<Win> weak_w, std::uint64_t seq) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = windows_.find(id);
    auto w = weak_w.lock();
    // The pointer comparison catches a window closed and reopened under the same id; the number
    // catches a timer replaced within the same window.
    if (w && it != windows_.end() && it->second == w && w->timer && w->timer_seq == seq) {
      // Dropped first so that ArmStageLocked does not stop the timer whose callback is running.
      w->timer.reset();
      ArmStageLocked(id, w);
    }
  }
  // Even a stale timer re-evaluates: it changes nothing else.
  Evaluate(true);
}

void Controller::CloseWindow(const std::string& id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = windows_.find(id);
    if (it != windows_.end()) {
      StopTimer(it->second->timer);
      windows_.erase(it);
    }
  }
  Evaluate(false);
}

void Controller::SetSignedIn(bool signed_in) {
  {
    std::lock_guard<std::mutex> l(mu_);
    signed_in_ = signed_in;
  }
  Evaluate(false);
}

void Controller::Sleep(std::function<void()> done) {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_ = true;
  }
  Evaluate(false);
  // Runs on the caller's thread after the evaluation, with neither lock held.
  if (done) done();
}

void Controller::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_ = false;
  }
  Evaluate(false);
}

void Controller::Quit() {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_ = true;
  }
  Evaluate(false);
}

void Controller::Poke() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (poke_running_) {
      poke_pending_ = true;
      return;
    }
    poke_running_ = true;
  }
  auto ex = cfg_.executor ? cfg_.executor : clock::DefaultExecutor();
  std::weak_ptr<Controller> self = weak_from_this();
  clock::PostOrElse(
      *ex,
      [self] {
        if (auto c = self.lock()) c->RunPokes();
      },
      [self] {
        if (auto c = self.lock()) {
          std::lock_guard<std::mutex> l(c->mu_);
          // If this stayed set, later pokes would only mark themselves pending and no task would
          // serve them.
          c->poke_running_ = false;
          c->poke_pending_ = false;
        }
      });
}

void Controller::RunPokes() {
  for (;;) {
    {
      // A poke that arrives from here on asks for one more evaluation, which will see its event.
      std::lock_guard<std::mutex> l(mu_);
      poke_pending_ = false;
    }
    Evaluate(true);
    // Checking the pending flag and clearing poke_running_ under one lock leaves no gap: a poke
    // either gets another round here or posts a new task.
    std::lock_guard<std::mutex> l(mu_);
    if (!poke_pending_) {
      poke_running_ = false;
      return;
    }
  }
}

Controller::Slot& Controller::SlotOf(SlotKind k) {
  switch (k) {
    case SlotKind::kHold:
      return hold_;
    case SlotKind::kPoll:
      return poll_;
    case SlotKind::kCatchUp:
      break;
  }
  return catch_up_;
}

void Controller::ArmSlotLocked(SlotKind k) {
  Slot& s = SlotOf(k);
  // An armed timer keeps its deadline, so frequent evaluations cannot keep pushing a poll back.
  if (s.timer) return;
  clock::Duration d = k == SlotKind::kHold ? kTurnHold : k == SlotKind::kPoll ? kHiddenPoll : kCatchUp;
  std::uint64_t seq = ++seq_;
  s.seq = seq;
  std::weak_ptr<Controller> self = weak_from_this();
  s.timer = cfg_.clock->AfterFunc(d, [self, k, seq] {
    if (auto c = self.lock()) c->SlotFired(k, seq);
  });
}

std::shared_ptr<clock::Timer> Controller::TakeSlotLocked(SlotKind k) {
  Slot& s = SlotOf(k);
  s.seq = 0;
  return std::exchange(s.timer, nullptr);
}

void Controller::SlotFired(SlotKind k, std::uint64_t seq) {
  {
    std::lock_guard<std::mutex> l(mu_);
    Slot& s = SlotOf(k);
    // A timer stopped or replaced in the meantime does nothing.
    if (!s.timer || s.seq != seq) return;
    // The empty slot lets Evaluate arm it again, which makes the poll and the catch-up repeat. For
    // the hold it is what turns row 6 into row 7.
    s.timer.reset();
    s.seq = 0;
  }
  if (k == SlotKind::kPoll) cfg_.link->PollOnce();
  if (k == SlotKind::kCatchUp) cfg_.link->CatchUpOnce();
  Evaluate(true);
}

void Controller::Evaluate(bool notify) {
  std::lock_guard<std::mutex> act(act_);
  bool active_open, idle_open, close_now, summon, face;
  {
    // A setter that changes a field after this block runs its own evaluation, which waits for act_
    // and brings the result up to date.
    std::lock_guard<std::mutex> l(mu_);
    int best = BestStageLocked(cfg_.clock->Now());
    active_open = face_ && (panel_ || best == 1) && !asleep_ && signed_in_;
    idle_open = face_ && !panel_ && best == 2 && !asleep_ && signed_in_;
    close_now = asleep_ || !signed_in_;
    // Used up whichever row follows, so a summon asked for while signed out is not replayed at
    // sign-in.
    summon = std::exchange(summon_, false);
    face = face_;
  }
  Link& link = *cfg_.link;
  bool busy = link.Busy();
  bool open = link.LinkOpen();

  int row;
  const char* word = kInactive;
  const char* link_word;
  std::shared_ptr<clock::Timer> stop_hold;
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (active_open || idle_open || close_now) {
      row = active_open ? 1 : idle_open ? 2 : 3;
      word = active_open ? kActive : kInactive;
      link_word = close_now && !active_open && !idle_open ? kClosed : kOpen;
      held_before_ = false;
      stop_hold = TakeSlotLocked(SlotKind::kHold);
    } else if (busy) {
      row = 4;
      link_word = kHeldForTurn;
      held_before_ = true;
      stop_hold = TakeSlotLocked(SlotKind::kHold);
    } else {
      // True only if the last evaluation was row 4, so a turn passes through row 4 while busy, row
      // 5 once to arm the 10 s hold, row 6 until it fires, then row 7.
      bool held_before = std::exchange(held_before_, false);
      if (open && held_before) {
        row = 5;
        link_word = kHeldForTurn;
        ArmSlotLocked(SlotKind::kHold);
      } else if (open && hold_.timer) {
        row = 6;
        link_word = kHeldForTurn;
      } else {
        row = 7;
        link_word = kClosed;
        stop_hold = TakeSlotLocked(SlotKind::kHold);
      }
    }
    // While signed out State shows none, yet the link is still told inactive.
    std::string declared = signed_in_ ? word : kNone;
    changed = declared != declared_ || link_word != link_state_;
    declared_ = std::move(declared);
    link_state_ = link_word;
  }
  StopTimer(stop_hold);

  link.Declare(word);

  std::shared_ptr<clock::Timer> stop_poll, stop_catch_up;
  {
    // Offers is a link call, so it is asked before mu_ is taken.
    bool want_poll = row == 7 && face && link.Offers(Link::Extra::kPollOnce);
    bool want_catch_up = (row == 1 || row == 2) && link.Offers(Link::Extra::kCatchUpOnce);
    std::lock_guard<std::mutex> l(mu_);
    if (want_poll)
      ArmSlotLocked(SlotKind::kPoll);
    else
      stop_poll = TakeSlotLocked(SlotKind::kPoll);
    if (want_catch_up)
      ArmSlotLocked(SlotKind::kCatchUp);
    else
      stop_catch_up = TakeSlotLocked(SlotKind::kCatchUp);
  }
  StopTimer(stop_poll);
  StopTimer(stop_catch_up);

  switch (row) {
    case 1:
    case 2:
      if (summon)
        link.Summon();
      else
        link.Open();
      break;
    case 3:
      link.Close(kCloseGrace);
      break;
    case 4:
    case 5:
    case 6:
      link.Open();
      break;
    default:
      if (face && link.Offers(Link::Extra::kCloseHidden))
        link.CloseHidden(kCloseGrace);
      else
        link.Close(kCloseGrace);
      break;
  }

  // act_ is still held, so a callback that called a setter on this thread would lock it twice.
  if (notify && changed && cfg_.on_change) cfg_.on_change();
}

}  // namespace quiv::presence
