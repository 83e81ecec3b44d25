// What the manager does with stored sessions when the daemon starts again: seat checks, reattaching
// live servers and settling recovered states.
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/workbench/manager.h"
#include "internal/workbench/sess.h"
#include "internal/workbench/shellwrap.h"

namespace quiv::workbench {
namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Runs fn(0) ... fn(n - 1): on the calling thread, and once Widen was called on up to kWidth - 1
// executor tasks as well. The caller takes items too, so the work ends even when no worker is free.
class Fanout {
 public:
  static constexpr size_t kWidth = 8;
  Fanout(std::shared_ptr<clock::Executor> executor, size_t n)
      : executor_(std::move(executor)), s_(std::make_shared<S>()) {
    s_->n = n;
  }
  // Posts the helpers (once).
  void Widen() {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (s_->widened) return;
      s_->widened = true;
    }
    for (size_t k = 1; k < std::min(s_->n, kWidth); ++k) {
      clock::PostOrElse(
          *executor_, [s = s_] { Drain(s); }, [] {});
    }
  }
  // Returns when every call has returned. fn may call Widen.
  void Run(const std::function<void(size_t)>& fn) {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      s_->fn = &fn;
    }
    Drain(s_);
    std::unique_lock<std::mutex> l(s_->mu);
    s_->cv.wait(l, [&] { return s_->done == s_->n; });
  }

 private:
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0, done = 0, n = 0;
    bool widened = false;
    // Valid while Run waits; a helper that starts later finds no item left and never calls it.
    const std::function<void(size_t)>* fn = nullptr;
  };
  static void Drain(const std::shared_ptr<S>& s) {
    for (;;) {
      size_t i;
      const std::function<void(size_t)>* fn;
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (!s->fn || s->next >= s->n) return;
        i = s->next++;
        fn = s->fn;
      }
      (*fn)(i);
      std::lock_guard<std::mutex> l(s->mu);
      if (++s->done == s->n) s->cv.notify_all();
    }
  }
  std::shared_ptr<clock::Executor> executor_;
  std::shared_ptr<S> s_;
};

}  // namespace

// True when the visible screen shows a numbered choice or a trust question.
bool DialogOnScreen(std::string_view screen) {
  std::string plain;
  plain.reserve(screen.size());
  for (size_t i = 0; i < screen.size();) {
    if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      size_t j = i + 2;
      while (j < screen.size() &&
             ((screen[j] >= '0' && screen[j] <= '9') || screen[j] == ';' || screen[j] == '?'))
        ++j;
      while (j < screen.size() && screen[j] >= 0x20 && screen[j] <= 0x2f) ++j;
      if (j < screen.size() && screen[j] >= 0x40 && screen[j] <= 0x7e) {
        i = j + 1;
        continue;
      }
    }
    plain += screen[i++];
  }
  static const RE2 choice("\xe2\x9d\xaf\\s*[1-9]\\.\\s");
  static const RE2 trust(
      "(?i)(do you trust the files in this folder|is this a project you (created|trust)|trust this "
      "(folder|workspace)|"
      "accessing workspace)");
  return RE2::PartialMatch(plain, choice) || RE2::PartialMatch(plain, trust);
}

bool Manager::PaneCheck(const Record& rec, bool auto_seat) {
  if (rec.tmux_bin.empty() || rec.kind != "claude") return false;
  auto res = RunTmux(rec.tmux_bin, rec.sid, {"display-message", "-p", "-t", "wb", "#{pane_start_command}"});
  if (!res || !res->Ok()) return false;
  std::string text;
  for (char c : res->out) {
    if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '\\') continue;
    text += c;
  }
  if (auto_seat) {
    return Contains(text, "--permission-modeauto") &&
           Contains(text, "disableBypassPermissionsMode:disable") && !Contains(text, "disableAutoMode") &&
           !Contains(text, "bypassPermissions") && !Contains(text, "dontAsk") &&
           !Contains(text, "dangerously");
  }
  return Contains(text, "ask:[Bash,WebFetch]") && Contains(text, "disableAutoMode:disable") &&
         Contains(text, "disableBypassPermissionsMode:disable");
}

std::vector<std::string> Manager::KeepSeats(const std::function<bool(const std::string&)>& sealed) {
  std::vector<std::shared_ptr<Sess>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  // The consent callbacks are asked here, one session after the other; only the pane checks (one tmux
  // process each) run a few at a time. The ids are collected in the map's order.
  struct Check {
    std::shared_ptr<Sess> s;
    Record rec;
    bool auto_seat = false;
    bool drop = true;
  };
  std::vector<Check> seats;
  for (auto& s : all) {
    Check c{s, {}};
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->rec.seat) continue;
      c.rec = s->rec;
    }
    if (sealed && sealed(c.rec.sid)) {
      c.auto_seat = cfg_.auto_sealed && cfg_.auto_sealed(c.rec.sid);
      c.drop = false;
    }
    seats.push_back(std::move(c));
  }
  Fanout fan(cfg_.executor, seats.size());
  fan.Widen();
  fan.Run([&](size_t i) {
    if (!seats[i].drop) seats[i].drop = !PaneCheck(seats[i].rec, seats[i].auto_seat);
  });
  std::vector<std::string> dropped;
  for (auto& c : seats) {
    if (!c.drop) continue;
    {
      std::lock_guard<std::mutex> l(c.s->mu);
      c.s->rec.seat = false;
    }
    dropped.push_back(c.rec.sid);
  }
  if (!dropped.empty()) Persist();
  return dropped;
}

std::optional<std::string> Manager::Reconcile(const std::shared_ptr<Sess>& s) {
  std::shared_ptr<Control> ctl;
  std::string pane;
  int64_t server_pid;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ctl = s->ctl;
    pane = s->pane;
    server_pid = s->rec.server_pid;
  }
  auto ask = [&] {
    PaneEnd end;
    if (!ctl) return end;
    auto r = ctl->Do("display -p -t " + pane + " '" + kPaneEndFormat + "'", std::chrono::seconds(3));
    if (r && !r->empty()) end = ReadPaneEnd((*r)[0]);
    return end;
  };
  PaneEnd dead = ask();
  // A dead pane without its status is asked once more after the server was nudged to reap.
  if (dead.dead && !dead.status) {
    NudgeReap(server_pid);
    dead = ask();
  }
  if (dead.dead) {
    std::lock_guard<std::mutex> l(s->mu);
    s->rec.state = dead.status && *dead.status == 0 ? kStateEnded : kStateCrashed;
    s->rec.exit_code = dead.status;
    return std::nullopt;
  }
  std::optional<std::string> target;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->rec.kind == "claude" && (s->rec.state == "review" || s->rec.state == "done") &&
        s->rec.needs.empty()) {
      target = s->rec.state;
    }
    s->rec.needs.clear();
    s->rec.pending_id.clear();
    s->rec.tainted = false;
    if (s->rec.state != kStateRunning && s->rec.state != kStateUnwatched) {
      s->rec.state = kStateRunning;
      s->rec.exit_code.reset();
    }
  }
  ArmWatch(s);
  return target;
}

void Manager::ArmSettle(const std::shared_ptr<Sess>& s, const std::string& target) {
  base::Time armed = cfg_.clock->Now();
  auto quiet = [s, armed] {
    return s->ctl && !s->stopping && s->rec.state == kStateRunning &&
           (!s->last_output || *s->last_output < armed);
  };
  if (!TaskEnter()) return;
  auto fire = [this, s, target, quiet] {
    bool go;
    {
      std::lock_guard<std::mutex> l(s->mu);
      go = quiet();
      s->settle.reset();
    }
    bool changed = false;
    if (go) {
      auto screen = Snapshot(s->rec.sid, 0);
      if (screen && !DialogOnScreen(*screen)) {
        std::lock_guard<std::mutex> l(s->mu);
        if (quiet()) {
          s->rec.state = target;
          s->rec.since = cfg_.clock->Now();
          s->rec.source = "tmux";
          s->rec.confidence = "low";
          changed = true;
        }
      }
    }
    if (changed) {
      Persist();
      Emit({s->rec.sid, "state", target});
    }
    TaskLeave();
  };
  std::shared_ptr<clock::Timer> old;
  {
    std::lock_guard<std::mutex> l(s->mu);
    old = std::move(s->settle);
    s->settle_armed = armed;
    s->settle = cfg_.clock->AfterFunc(cfg_.recover_settle, fire);
  }
  if (old && old->Stop()) TaskLeave();
}

Manager::Recovered Manager::RecoverOne(const std::shared_ptr<Sess>& s,
                                       const std::function<void()>& attached) {
  Recovered out;
  Record rec;
  {
    std::lock_guard<std::mutex> l(s->mu);
    rec = s->rec;
  }
  bool gone = rec.tmux_bin.empty();
  if (!gone) {
    auto res = RunTmux(rec.tmux_bin, rec.sid, {"list-sessions"});
    gone = !res || !res->Ok();
  }
  if (gone) {
    RemoveShellWrap(cfg_.run_dir, rec.sid);
    if (rec.Finished()) return out;
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->rec.state = kStateEnded;
      s->rec.since = cfg_.clock->Now();
      s->rec.needs.clear();
      s->rec.pending_id.clear();
    }
    out.outcome = Recovered::kLost;
    out.event = Event{rec.sid, "state", kStateEnded};
    return out;
  }
  if (!Attach(s)) {
    out.outcome = Recovered::kLost;
    return out;
  }
  out.outcome = Recovered::kBack;
  attached();
  auto target = Reconcile(s);
  if (target) ArmSettle(s, *target);
  std::string now;
  {
    std::lock_guard<std::mutex> l(s->mu);
    now = s->rec.state;
  }
  bool finished = now == kStateEnded || now == kStateCrashed;
  if (finished) RemoveShellWrap(cfg_.run_dir, rec.sid);
  if (finished && !rec.Finished()) out.event = Event{rec.sid, "state", now};
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Manager::Recover() {
  std::vector<std::shared_ptr<Sess>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  // Sessions are independent, and each costs several tmux round trips: they are reattached a few at
  // a time, and the lists and events are put together in the map's order afterwards, as one pass
  // would have made them. The helpers start only once a session is attached, so the reading loop
  // runs (and is kept running) before any of them can take a worker and wait for it.
  std::vector<Recovered> got(all.size());
  Fanout fan(cfg_.executor, all.size());
  std::shared_ptr<void> keep;
  std::once_flag widened;
  fan.Run([&](size_t i) {
    got[i] = RecoverOne(all[i], [&] {
      std::call_once(widened, [&] {
        keep = reader_->KeepRunning();
        fan.Widen();
      });
    });
  });
  keep.reset();
  std::vector<std::string> reattached, lost;
  std::vector<Event> events;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& sid = all[i]->rec.sid;
    if (got[i].outcome == Recovered::kBack) reattached.push_back(sid);
    if (got[i].outcome == Recovered::kLost) lost.push_back(sid);
    if (got[i].event) events.push_back(*got[i].event);
  }
  Persist();
  for (auto& e : events) Emit(e);
  return {reattached, lost};
}

}  // namespace quiv::workbench
