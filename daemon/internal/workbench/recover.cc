// What the manager does with stored sessions when the daemon starts again: seat checks, reattaching
// live servers and settling recovered states.
#include <re2/re2.h>

#include "internal/workbench/manager.h"
#include "internal/workbench/sess.h"
#include "internal/workbench/shellwrap.h"

namespace quiv::workbench {
namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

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

bool Manager::PaneCheck(const Record& rec) {
  if (rec.tmux_bin.empty() || rec.kind != "claude") return false;
  auto res = RunTmux(rec.tmux_bin, rec.sid, {"display-message", "-p", "-t", "wb", "#{pane_start_command}"});
  if (!res || !res->Ok()) return false;
  std::string text;
  for (char c : res->out) {
    if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '\\') continue;
    text += c;
  }
  if (cfg_.auto_sealed && cfg_.auto_sealed(rec.sid)) {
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
  std::vector<std::string> dropped;
  for (auto& s : all) {
    Record rec;
    {
      std::lock_guard<std::mutex> l(s->mu);
      rec = s->rec;
    }
    if (!rec.seat) continue;
    bool keep = sealed && sealed(rec.sid) && PaneCheck(rec);
    if (keep) continue;
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->rec.seat = false;
    }
    dropped.push_back(rec.sid);
  }
  if (!dropped.empty()) Persist();
  return dropped;
}

std::optional<std::string> Manager::Reconcile(const std::shared_ptr<Sess>& s) {
  std::shared_ptr<Control> ctl;
  std::string pane;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ctl = s->ctl;
    pane = s->pane;
  }
  std::vector<std::string> f;
  if (ctl) {
    auto r =
        ctl->Do("display -p -t " + pane + " '#{pane_dead} #{pane_dead_status}'", std::chrono::seconds(3));
    if (r && !r->empty()) f = Fields((*r)[0]);
  }
  if (!f.empty() && f[0] == "1") {
    std::optional<int> status;
    if (f.size() > 1) {
      try {
        size_t used = 0;
        int v = std::stoi(f[1], &used);
        if (used == f[1].size()) status = v;
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> l(s->mu);
    s->rec.state = status && *status == 0 ? kStateEnded : kStateCrashed;
    s->rec.exit_code = status;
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

std::pair<std::vector<std::string>, std::vector<std::string>> Manager::Recover() {
  std::vector<std::shared_ptr<Sess>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  std::vector<std::string> reattached, lost;
  std::vector<Event> events;
  for (auto& s : all) {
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
      if (rec.Finished()) continue;
      {
        std::lock_guard<std::mutex> l(s->mu);
        s->rec.state = kStateEnded;
        s->rec.since = cfg_.clock->Now();
        s->rec.needs.clear();
        s->rec.pending_id.clear();
      }
      lost.push_back(rec.sid);
      events.push_back({rec.sid, "state", kStateEnded});
      continue;
    }
    if (!Attach(s)) {
      lost.push_back(rec.sid);
      continue;
    }
    reattached.push_back(rec.sid);
    auto target = Reconcile(s);
    if (target) ArmSettle(s, *target);
    std::string now;
    {
      std::lock_guard<std::mutex> l(s->mu);
      now = s->rec.state;
    }
    if (now == kStateEnded || now == kStateCrashed) RemoveShellWrap(cfg_.run_dir, rec.sid);
    if ((now == kStateEnded || now == kStateCrashed) && !rec.Finished())
      events.push_back({rec.sid, "state", now});
  }
  Persist();
  for (auto& e : events) Emit(e);
  return {reattached, lost};
}

}  // namespace quiv::workbench
