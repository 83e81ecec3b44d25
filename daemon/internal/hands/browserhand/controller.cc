/*
 * Runs at most one browser task at a time, and also opens a sign-in window on the same state
 * directory. HandleTask parses the arguments, Start claims the slot, launches a session and
 * publishes it in cur_, and Follow passes later verbs to that session. A task ends in two steps:
 * DetachLocked takes it out of cur_ under mu_, then its session is closed without the lock while a
 * signal in retiring_ stands for the unfinished close. Start refuses new work while such a signal
 * remains. Methods ending in Locked expect the caller to hold mu_, which is not recursive.
 */
#include "internal/hands/browserhand/controller.h"

#include <thread>

#include "internal/hands/browserhand/cdp/cdp.h"

namespace quiv::browserhand {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

hands::Row ControllerRow(const std::string& kind) {
  hands::Row r;
  r.ts = std::chrono::system_clock::now();
  r.kind = kind;
  r.tool = "laptop_browser_task";
  r.cls = "ACT";
  return r;
}

}  // namespace

Controller::Controller(ControllerConfig cfg) : cfg_(std::move(cfg)) {
  clk_ = cfg_.clock ? cfg_.clock : clock::Real();
  ex_ = cfg_.executor ? cfg_.executor : clock::DefaultExecutor();
}

Controller::~Controller() {
  std::shared_ptr<Running> r;
  std::shared_ptr<Login> login;
  {
    std::lock_guard<std::mutex> l(mu_);
    r = cur_;
    login = login_;
  }
  if (r && r->idle) r->idle->Stop();
  // Background closers and the sign-in waiter reach back into this controller: let them finish.
  WaitClosed(std::chrono::seconds(15));
  if (login) {
    KillGroup(login->pid);
    (void)KillStrays(DirsFor(cfg_.state_dir));
    // The waiter posted by OpenLogin clears login_ once the window has exited, which LoginPid
    // shows as a changed value. The poll gives it at most 5 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LoginPid() == login->pid && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Idle callbacks and sign-in waiters test this flag before they touch the controller, so one
  // that runs later returns early.
  std::lock_guard<std::mutex> l(mu_);
  *alive_ = false;
}

void Controller::Audit(const hands::Row& row) {
  if (cfg_.engine) (void)cfg_.engine->AuditLog()->AppendRow(row);
}

hands::Result Controller::Refuse(const std::string& call_id, const std::string& reason) {
  hands::Row row = ControllerRow("browser_refusal");
  row.call = call_id;
  row.outcome = "refused";
  row.reason = reason;
  Audit(row);
  hands::Result r;
  r.call_id = call_id;
  r.status = "refused";
  r.reason = reason;
  return r;
}

// Posted, not called directly, because DetachLocked gets here with mu_ held: a callback that asked
// Busy() on the same thread would deadlock.
void Controller::Changed() {
  if (cfg_.on_change) ex_->Post(cfg_.on_change);
}

// Restarts the idle countdown; mu_ must be held. The timer carries the task's id, not the Running,
// so one that fires late finds no match in EndTask and leaves a newer task alone.
void Controller::ArmIdleLocked(const std::shared_ptr<Running>& r) {
  if (r->idle) r->idle->Stop();
  std::string id = r->task->ID();
  std::weak_ptr<bool> alive = alive_;
  r->idle = clk_->AfterFunc(kIdleLimit, [this, id, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    EndTask(id, "idle");
  });
}

// Empties cur_ and records the end, but leaves the session open. The caller must close it after
// releasing mu_, and must call RetireLocked under the same lock so that the close is waited for.
// Returns null when no task is running.
std::shared_ptr<Controller::Running> Controller::DetachLocked(const std::string& reason) {
  auto r = std::move(cur_);
  cur_.reset();
  if (!r) return nullptr;
  if (r->idle) r->idle->Stop();
  if (r->unregister) r->unregister();
  r->task->End();
  hands::Row row = ControllerRow("task_end");
  row.call = r->task->ID();
  row.outcome = "ok";
  row.reason = reason;
  Audit(row);
  if (cfg_.on_end) {
    auto f = cfg_.on_end;
    std::string id = r->task->ID();
    ex_->Post([f, id, reason] { f(id, reason); });
  }
  Changed();
  return r;
}

// Registers a close in progress and returns the function that marks it finished. Run that function
// after the session is closed and without mu_, which it takes itself. If it never ran, Start would
// keep refusing with "task_running" and WaitClosed would use up its whole limit.
std::function<void()> Controller::RetireLocked() {
  auto sig = std::make_shared<Signal>();
  retiring_.push_back(sig);
  // The signal is closed last: a destructor waiting on it may free this controller the moment it is,
  // so the closer must be done with the controller's own state by then.
  return [this, sig] {
    {
      std::lock_guard<std::mutex> l(mu_);
      std::erase(retiring_, sig);
    }
    sig->Close();
  };
}

// Not a plain getter: a task whose session has closed or which is no longer alive is detached here
// as "stopped", and null is returned. Its session is closed on the executor because the caller
// still holds mu_.
std::shared_ptr<Controller::Running> Controller::ActiveLocked() {
  if (cur_ && (cur_->sess->Closed() || !cur_->task->Alive())) {
    auto r = DetachLocked("stopped");
    auto done = RetireLocked();
    ex_->Post([r, done] {
      r->sess->Close();
      done();
    });
  }
  return cur_;
}

// Ends the current task if pred accepts it, and returns only after the session is closed. pred
// runs under mu_, so it must not call methods that lock.
bool Controller::EndIf(const std::string& reason, const std::function<bool(const Running&)>& pred) {
  std::shared_ptr<Running> r;
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!cur_ || !pred(*cur_)) return false;
    // Both calls share one lock hold. Otherwise another thread could find cur_ and retiring_ both
    // empty and launch while the old browser still has the profile.
    r = DetachLocked(reason);
    done = RetireLocked();
  }
  r->sess->Close();
  done();
  return true;
}

void Controller::EndTask(const std::string& id, const std::string& reason) {
  EndIf(reason, [&](const Running& r) { return r.task->ID() == id; });
}

void Controller::End(const std::string& task_id) { EndTask(task_id, "end"); }

void Controller::EndForTurn(const std::string& turn) {
  // node_turn is empty when no active_turn callback is set, so an empty turn would match such a
  // task.
  if (turn.empty()) return;
  EndIf("turn_over", [&](const Running& r) { return r.node_turn == turn || r.task->Turn() == turn; });
}

bool Controller::Busy() {
  std::lock_guard<std::mutex> l(mu_);
  return starting_ || ActiveLocked() != nullptr;
}

// One deadline covers all the signals together, however many are waiting. Returns false when it
// passes first.
bool Controller::WaitClosed(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    std::shared_ptr<Signal> sig;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (retiring_.empty()) return true;
      sig = retiring_.front();
    }
    // mu_ is already released here: the closer needs it to leave retiring_ before it closes the
    // signal, so holding it would stall the wait.
    std::unique_lock<std::mutex> l(sig->mu);
    if (!sig->cv.wait_until(l, until, [&] { return sig->closed; })) return false;
    l.unlock();
    // The closer took its signal out before closing it; this only guards against one that did not.
    std::lock_guard<std::mutex> g(mu_);
    std::erase(retiring_, sig);
  }
}

// ActiveLocked comes first so that a session that died by itself is moved to retiring_ and the
// wait covers its close too.
void Controller::Settle(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ActiveLocked();
  }
  WaitClosed(d);
}

// A missing or null field is accepted, while a wrong type refuses the call as "bad_args". Both
// lists are joined: hosts ["a"] with sites ["b"] gives ["a", "b"].
std::pair<std::shared_ptr<Session>, hands::Result> Controller::HandleTask(const base::Context& ctx,
                                                                          const hands::Call& call) {
  auto j = nlohmann::json::parse(call.args.empty() ? "{}" : call.args, nullptr, false);
  std::string goal;
  std::vector<std::string> hosts;
  bool ok = !j.is_discarded() && j.is_object();
  if (ok) {
    if (auto g = j.find("goal"); g != j.end() && !g->is_null()) {
      if (g->is_string()) {
        goal = g->get<std::string>();
      } else {
        ok = false;
      }
    }
    for (const char* k : {"hosts", "sites"}) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_array()) {
        ok = false;
        break;
      }
      for (const auto& h : *it) {
        if (!h.is_string()) {
          ok = false;
          break;
        }
        hosts.push_back(h.get<std::string>());
      }
    }
  }
  if (!ok) return {nullptr, Refuse(call.id, "bad_args")};
  return Start(ctx, call, goal, hosts);
}

std::pair<std::shared_ptr<Session>, hands::Result> Controller::Start(const base::Context& ctx,
                                                                     const hands::Call& call,
                                                                     const std::string& goal,
                                                                     const std::vector<std::string>& hosts) {
  hands::Engine& e = *cfg_.engine;
  // An attended call from another turn replaces the running task. Within the same turn the old
  // task stays and the call is refused below as "task_running".
  if (e.AttendedHere(call)) {
    EndIf("superseded", [&](const Running& r) { return r.task->Turn() != call.turn_id; });
  }
  // Read before Settle and the launch, which can take long, so that EndForTurn later matches the
  // turn that was active at this point.
  std::string node_turn = cfg_.active_turn ? cfg_.active_turn() : "";
  Settle(seconds(15));
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked again after Settle, since its wait may have timed out or another call may have come
    // in. Setting starting_ under the same lock claims the slot for the launch, which runs without
    // mu_.
    bool busy =
        starting_ || ActiveLocked() != nullptr || !retiring_.empty() || (login_ && GroupAlive(login_->pid));
    if (busy) return {nullptr, Refuse(call.id, "task_running")};
    starting_ = true;
  }
  // Frees the slot on every return path below. Its destructor takes mu_, so no return may happen
  // while that lock is held.
  struct Done {
    Controller* c;
    ~Done() {
      {
        std::lock_guard<std::mutex> l(c->mu_);
        c->starting_ = false;
      }
      c->Changed();
    }
  } done{this};
  Changed();

  auto [task, res] = e.StartBrowserTask(ctx, call, goal, hosts);
  if (!task) return {nullptr, res};

  LaunchConfig lc;
  lc.chrome_path = cfg_.chrome_path;
  lc.dirs = DirsFor(cfg_.state_dir);
  lc.headless = cfg_.headless;
  lc.no_sandbox = cfg_.no_sandbox;
  lc.hosts = task->Hosts();
  lc.dns_wall = !cfg_.no_dns_wall;
  lc.proxy_wall = !cfg_.no_proxy_wall;
  lc.resolve = cfg_.resolve;
  lc.resolver = cfg_.resolver;
  lc.extra_flags = cfg_.extra_flags;
  if (lc.dns_wall) {
    // Approved by name; where each name is now decides. An allowed host that answers with an address
    // of this machine or its networks refuses the task; the others are pinned where they were found.
    for (const auto& h : lc.hosts) {
      // A name with a fixed address in resolve skips the check. One that is neither refused nor
      // found goes on without a pin.
      if (lc.resolve.count(h)) continue;
      HostCheck c = CheckHost(lc.resolver, h);
      if (c.refused) {
        task->End();
        return {nullptr, Refuse(call.id, "host_blocked")};
      }
      if (c.found) lc.pins[h] = c.pin;
    }
  }
  hands::Audit* audit = e.AuditLog();
  // The launch gets a fresh context, so cancelling the call does not reach it. The lambda keeps a
  // bare pointer to the engine's audit log, which must outlive the session.
  auto sess =
      Launch(base::Context(), {WithAudit([audit](const hands::Row& r) { return audit->AppendRow(r); })}, lc);
  if (!sess) {
    task->End();
    if (cfg_.on_launch_failed) cfg_.on_launch_failed(sess.error().Text());
    hands::Row row = ControllerRow("browser_launch");
    row.outcome = "failed";
    row.reason = "hand_failed";
    Audit(row);
    hands::Result r;
    r.call_id = call.id;
    r.status = "failed";
    r.reason = "hand_failed";
    r.card_id = call.id;
    return {nullptr, r};
  }
  auto s = *sess;
  s->Bind(task);
  auto run = std::make_shared<Running>();
  run->task = task;
  run->node_turn = node_turn;
  run->sess = s;
  // The registered killer holds the session weakly, so the registration does not keep it alive.
  std::weak_ptr<Session> weak = s;
  run->unregister = e.RegisterKiller("browser", [weak] {
    if (auto s = weak.lock()) s->Kill();
  });
  {
    std::lock_guard<std::mutex> l(mu_);
    cur_ = run;
    ArmIdleLocked(run);
  }
  Changed();
  // A stop or pause during the launch came before the killer was registered and would have missed
  // this session. The killed session stays in cur_ until the next ActiveLocked retires it.
  if (!task->Alive() || e.Paused()) s->Kill();
  return {s, res};
}

// Refuses by origin first, then by arguments, then by task. A task that is gone, has another id or
// does not accept the call gives the same "unknown_card".
hands::Result Controller::Follow(const base::Context& ctx, const std::string& verb, const hands::Call& call) {
  const std::string& o = call.turn_origin;
  if (o == "channel" || o == "trigger" || o == "whisper" || o == "automation") {
    return Refuse(call.id, "origin_refused");
  }
  auto j = nlohmann::json::parse(call.args.empty() ? "{}" : call.args, nullptr, false);
  std::string task_id;
  if (!j.is_discarded() && j.is_object()) {
    if (auto it = j.find("task_id"); it != j.end() && it->is_string()) task_id = it->get<std::string>();
  }
  if (task_id.empty()) return Refuse(call.id, "bad_args");
  std::shared_ptr<Running> r;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto a = ActiveLocked();
    bool match =
        a && a->task->ID() == task_id && (verb == "end" ? a->task->AcceptsEnd(call) : a->task->Accepts(call));
    if (match) {
      r = a;
      if (verb != "end") ArmIdleLocked(a);
    }
  }
  if (!r) return Refuse(call.id, "unknown_card");
  if (verb == "end") {
    EndTask(task_id, "end");
    hands::Result res;
    res.call_id = call.id;
    res.status = "ok";
    res.data = {{"ended", true}};
    return res;
  }
  // Runs without mu_, so the task can be ended by its timer, its turn or another call while the
  // verb is at work.
  hands::Result res = r->sess->Do(ctx, call.id, verb, call.args);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Arms the timer again so that idle time counts from the end of the verb. The test keeps it
    // from arming a task that was detached meanwhile.
    if (cur_ == r) ArmIdleLocked(r);
  }
  return res;
}

int Controller::LoginPid() {
  std::lock_guard<std::mutex> l(mu_);
  return login_ ? login_->pid : 0;
}

base::Status Controller::OpenLogin(const std::string& url) {
  Settle(seconds(5));
  std::lock_guard<std::mutex> l(mu_);
  // A login_ whose process group is gone does not block a new window, even if its waiter has not
  // cleared it yet.
  if (ActiveLocked() || !retiring_.empty() || (login_ && GroupAlive(login_->pid))) {
    return base::Fail(kErrTaskRunning);
  }
  if (cfg_.engine->Paused()) return base::Fail(kErrPaused);
  Dirs d = DirsFor(cfg_.state_dir);
  if (auto st = Prepare(d); !st) return st;
  auto args = LoginArgs(d, url);
  if (!args) return base::Fail(args.error());
  auto pid = cdp::Spawn(cfg_.chrome_path, *args, ChromeEnv(d, true));
  if (!pid) return base::Fail(pid.error().Wrap("browserhand: login window"));
  auto login = std::make_shared<Login>();
  login->pid = *pid;
  int p = *pid;
  login->unregister = cfg_.engine->RegisterKiller("browser-login", [p, d] {
    KillGroup(p);
    (void)KillStrays(d);
  });
  login_ = login;
  std::weak_ptr<bool> alive = alive_;
  // Waits for the window to exit and reaps it, then kills what is left of its group and any strays
  // on the profile. Only captured values are used until alive has been checked, because the
  // controller may be gone by then.
  ex_->Post([this, login, alive, d] {
    cdp::WaitExit(login->pid);
    login->unregister();
    KillGroup(login->pid);
    (void)KillStrays(d);
    auto a = alive.lock();
    if (!a || !*a) return;
    std::lock_guard<std::mutex> l(mu_);
    // A newer window may have replaced this one while its waiter was finishing, and its entry must
    // stay.
    if (login_ == login) login_.reset();
  });
  return {};
}

}  // namespace quiv::browserhand
