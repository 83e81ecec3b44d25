// The machine's screen readers: a card's on-screen options read in the background, the permission
// dialog watched until it is gone, and the four screen operations the consent layer calls. The screen
// is read without any lock; a session's lock is taken only to look a card up and to change it.
#include <algorithm>

#include "internal/workbench/machine.h"
#include "internal/workbench/machine_impl.h"

namespace quiv::workbench {

namespace {

// The caller holds h.mu. A null result means the card has been closed, which is why the steps
// below call this again each time they retake the lock.
std::shared_ptr<Machine::Pending> Open(Machine::HS& h, const std::string& pending_id) {
  for (auto& p : h.pends) {
    if (p->card.pending_id == pending_id) return p;
  }
  return nullptr;
}

}  // namespace

// The closed check and Enter are both needed, since the machine may close between the post and the
// run. While fn runs, self keeps the machine alive, so a bare this captured in fn stays valid.
void Machine::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  // Weak: a queue that never runs (a drained or a test's executor) must not keep the machine alive.
  std::weak_ptr<Machine> weak = weak_from_this();
  cfg_.executor->Post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || !self->Enter()) return;
    fn();
    self->Leave();
  });
}

// The timer only hands the work to Spawn, so fn runs on the executor and the closed check is made
// again when the timer fires.
void Machine::Later(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::weak_ptr<Machine> weak = weak_from_this();
  cfg_.clock->AfterFunc(d, [weak, fn = std::move(fn)] {
    if (auto m = weak.lock()) m->Spawn(fn);
  });
}

void Machine::StartScreenTasks(const std::shared_ptr<HS>& hp, const std::vector<std::string>& reads,
                               const std::vector<std::string>& watches) {
  // One deadline serves the whole batch and is carried through every retry, so polling again does
  // not extend the time allowed.
  base::Time deadline =
      cfg_.clock->Now() + std::chrono::duration_cast<base::Time::duration>(cfg_.choice_read);
  for (const auto& id : reads) Spawn([this, hp, id, deadline] { ReadChoicesStep(hp, id, deadline); });
  for (const auto& id : watches) StartWatch(hp, id);
}

// Copies the ask under the lock, reads the screen without it, then retakes it to change the card.
// Until the deadline a failed read books another step; after it the card is announced without
// options.
void Machine::ReadChoicesStep(const std::shared_ptr<HS>& hp, const std::string& pending_id,
                              base::Time deadline) {
  std::optional<ChoiceAsk> ask;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    auto p = Open(*hp, pending_id);
    if (!p || !p->ask) return;
    ask = p->ask;
  }
  ChoiceRead rd;
  if (auto screen = cfg_.host->Snapshot(hp->sid, 0))
    rd = ReadChoices(*screen, ask, cfg_.auto_seat && cfg_.auto_seat(hp->sid));
  if (!rd.ok && cfg_.clock->Now() < deadline) {
    Later(cfg_.choice_poll, [this, hp, pending_id, deadline] { ReadChoicesStep(hp, pending_id, deadline); });
    return;
  }
  Effects fx;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    // The card may have been closed or become held while the screen was being read.
    auto p = Open(*hp, pending_id);
    if (!p || p->card.held) return;
    Approval& a = p->card;
    a.for_phone = true;
    // Cleared before the result is known, so a failed refresh cannot leave options from an earlier
    // reading on the card.
    a.title.clear();
    a.choices.clear();
    a.choices_digest.clear();
    if (rd.ok) {
      a.title = rd.title;
      a.choices = rd.choices;
      a.choices_digest = ChoicesDigest(ask->needs, a.title, a.choices);
    }
    fx.approvals.push_back(a);
  }
  Flush(fx);
}

void Machine::StartWatch(const std::shared_ptr<HS>& hp, const std::string& pending_id) {
  base::Time start = cfg_.clock->Now();
  Later(cfg_.dialog_poll, [this, hp, pending_id, start] { WatchStep(hp, pending_id, start, false, 0); });
}

// The watch keeps its state in its arguments. A dialog not yet seen gets dialog_grace to appear:
// with 5 s of grace and a poll each second, the misses at 1 to 4 s poll again and the one at 5 s
// ends the watch.
void Machine::WatchStep(const std::shared_ptr<HS>& hp, const std::string& pending_id, base::Time start,
                        bool seen, int misses) {
  auto watched = [&] {
    auto p = Open(*hp, pending_id);
    return p && p->card.for_phone && !p->card.held && p->card.needs == "permission";
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  {
    std::lock_guard<std::mutex> l(hp->mu);
    if (!watched()) return;
  }
  auto again = [&](bool s, int m) {
    Later(cfg_.dialog_poll, [this, hp, pending_id, start, s, m] { WatchStep(hp, pending_id, start, s, m); });
  };
  if (DialogShowing(hp->sid)) return again(true, 0);
  ++misses;
  if (!seen && cfg_.clock->Now() - start < cfg_.dialog_grace) return again(false, misses);
  // A sighting sets misses back to 0, so a dialog that was seen counts as gone after two misses in
  // a row, not after one bad reading.
  if (seen && misses < 2) return again(true, misses);
  Effects fx;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    if (!watched()) return;
    Open(*hp, pending_id)->card.for_phone = false;
    fx.gone.push_back({pending_id, hp->sid, "answered_laptop"});
  }
  Flush(fx);
}

// Builds the digest from the same three inputs as ReadChoicesStep, so it equals the card's
// choices_digest as long as the screen still shows the same options. The card itself is not
// changed.
std::pair<std::string, bool> Machine::ChoicesNow(const std::string& pending_id) {
  auto [hp, p] = FindPending(pending_id);
  if (!hp) return {"", false};
  std::optional<ChoiceAsk> ask;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    if (!Open(*hp, pending_id) || p->card.held || !p->ask) return {"", false};
    ask = p->ask;
  }
  auto screen = cfg_.host->Snapshot(hp->sid, 0);
  if (!screen) return {"", false};
  auto rd = ReadChoices(*screen, ask, cfg_.auto_seat && cfg_.auto_seat(hp->sid));
  if (!rd.ok) return {"", false};
  return {ChoicesDigest(ask->needs, rd.title, rd.choices), true};
}

void Machine::RefreshChoices(const std::string& pending_id) {
  auto [hp, p] = FindPending(pending_id);
  if (!hp) return;
  StartScreenTasks(hp, {pending_id}, {});
}

// A failed snapshot reads as not showing, so WatchStep counts it as a miss.
bool Machine::DialogShowing(const std::string& sid) {
  auto screen = cfg_.host->Snapshot(sid, 0);
  return screen && LiveListOnScreen(*screen);
}

bool Machine::TakeDialog(const std::string& pending_id) {
  auto [hp, p] = FindPending(pending_id);
  if (!hp) return false;
  Effects fx;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    if (!Open(*hp, pending_id) || p->card.held || p->keyed) return false;
    // Set under the lock, so of two callers one gets true. Clearing for_phone also ends the watch
    // at its next step, without a second gone report.
    p->keyed = true;
    p->card.for_phone = false;
    fx.gone.push_back({pending_id, hp->sid, "answered_phone"});
  }
  Flush(fx);
  return true;
}

}  // namespace quiv::workbench
