// The sign-in door of a build without a sign-in service, and the Node's session transitions.
#include <future>
#include <vector>

#include <fmt/format.h>

#include "internal/core/node.h"

namespace quiv::core {

namespace {

using rpc::Call;
namespace m = nodeapi::method;
namespace ev = nodeapi::event;

nodeapi::Problem ProblemRecord(const rpc::Problem& p) {
  nlohmann::json j;
  rpc::to_json(j, p);
  nodeapi::Problem out;
  (void)nodeapi::DecodeValue(j, &out);
  return out;
}

}  // namespace

void Node::BindAuth(Binder& b) {
  // No sign-in service in this build: the three sign-in starts refuse once their params decode, a
  // cancel can still reach a hand-off, and a sign-out always succeeds locally.
  b.Bind<m::AuthPhoneStart>([](Call&, auto&) -> Out<m::AuthPhoneStart> {
    return rpc::Fail("sign_in_unavailable", "sign-in is not wired in this build");
  });
  b.Bind<m::AuthPhoneVerify>([](Call&, auto&) -> Out<m::AuthPhoneVerify> {
    return rpc::Fail("sign_in_unavailable", "sign-in is not wired in this build");
  });
  b.Bind<m::AuthGoogleStart>([](Call&, auto&) -> Out<m::AuthGoogleStart> {
    return rpc::Fail("sign_in_unavailable", "sign-in is not wired in this build");
  });
  // No hand-off service exists in this build either, so no flow can be known.
  b.Bind<m::AuthCancel>(
      [](Call&, auto&) -> Out<m::AuthCancel> { return rpc::Fail("flow_not_found", "no such sign-in"); });
  std::weak_ptr<Node> weak = weak_from_this();
  b.Bind<m::AuthSignOut>([weak](Call& c, auto&) -> Out<m::AuthSignOut> {
    c.After([weak] {
      auto n = weak.lock();
      if (!n) return;
      // Without a sign-in service nothing else drops the stored session, and a sign-out that left it
      // would sign the user in again at the next start.
      if (n->sess_.take) n->sess_.take();
      n->SignOut();
    });
    return nodeapi::AuthSignOutResult{false};
  });
}

// ---- the transition queue ----

namespace {
// The Node whose transition queue this thread is draining now, if any.
thread_local const Node* draining = nullptr;
}  // namespace

void Node::Transition(std::string_view what, std::function<void()> step) {
  {
    std::lock_guard<std::mutex> l(tq_mu_);
    if (tq_closed_) {
      Log("info", "auth", "a sign-in transition after shutdown was dropped", "what", std::string(what));
      return;
    }
    tq_.push_back(std::move(step));
    if (tq_running_) return;
    tq_running_ = true;
  }
  RunQueue();
}

// The queue is claimed (tq_running_ set by the caller): drain it on the executor, or here without one.
void Node::RunQueue() {
  if (!o_.executor) {
    DrainTransitions();
    return;
  }
  std::weak_ptr<Node> weak = weak_from_this();
  clock::PostOrElse(
      *o_.executor, [self = shared_from_this()] { self->DrainTransitions(); },
      [weak] {
        // The executor is drained: the daemon is past its stop, and what is queued never runs.
        auto n = weak.lock();
        if (!n) return;
        std::deque<std::function<void()>> dropped;
        {
          std::lock_guard<std::mutex> l(n->tq_mu_);
          n->tq_closed_ = true;
          n->tq_running_ = false;
          dropped.swap(n->tq_);
        }
      });
}

void Node::TransitionAndWait(std::string_view what, std::function<void()> step) {
  // A step that asks for another transition and waits would wait for itself.
  if (draining == this) {
    step();
    return;
  }
  // An idle queue is taken over for this one step: the caller waits for it either way, and running it
  // here needs no free worker (nor a test's hand on its executor).
  bool claimed = false;
  {
    std::lock_guard<std::mutex> l(tq_mu_);
    if (tq_closed_) {
      Log("info", "auth", "a sign-in transition after shutdown was dropped", "what", std::string(what));
      return;
    }
    if (!tq_running_) claimed = tq_running_ = true;
  }
  if (claimed) {
    const Node* outer = draining;
    draining = this;
    try {
      step();
    } catch (const std::exception& e) {
      Log("error", "auth", "a sign-in transition failed", "err", e.what());
    }
    draining = outer;
    {
      std::lock_guard<std::mutex> l(tq_mu_);
      if (tq_.empty()) {
        tq_running_ = false;
        return;
      }
    }
    RunQueue();  // what others queued meanwhile runs as usual
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Transition(what, [step = std::move(step), done = std::move(done)] {
    step();
    done->set_value();
  });
  // A step that was dropped (after shutdown) or threw breaks the promise, which ends the wait too.
  finished.wait();
}

void Node::DrainTransitions() {
  const Node* outer = draining;
  draining = this;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> l(tq_mu_);
      if (tq_.empty()) {
        tq_running_ = false;
        break;
      }
      step = std::move(tq_.front());
      tq_.pop_front();
    }
    try {
      step();
    } catch (const std::exception& e) {
      Log("error", "auth", "a sign-in transition failed", "err", e.what());
    }
  }
  draining = outer;
}

bool Node::Current(std::string_view what, std::optional<std::uint64_t> generation) {
  if (!generation || !sess_.generation) return true;
  const std::uint64_t now = sess_.generation();
  // Every Open, Restore and Take starts a new generation, so a report is about the session held now
  // only when it names exactly that one.
  if (*generation == now) return true;
  Log("info", "auth", "a report about an earlier session was dropped", "what", std::string(what), "of",
      std::to_string(*generation), "now", std::to_string(now));
  return false;
}

bool Node::TakeReported(std::optional<std::uint64_t> generation) {
  if (generation && sess_.take_if) return sess_.take_if(*generation);
  if (sess_.take) sess_.take();
  return true;
}

// ---- the transitions ----

void Node::SignInWith(const Atom& atom, const std::string& flow_id, std::optional<Landing> landing,
                      std::optional<std::uint64_t> generation) {
  Transition("signed_in", [this, atom, flow_id, landing = std::move(landing), generation] {
    if (Current("signed_in", generation)) SignInNow(atom, flow_id, landing);
  });
}

void Node::SignInRestored(const Atom& atom) {
  TransitionAndWait("restored", [this, atom] { SignInNow(atom, "", std::nullopt); });
}

void Node::SignInNow(const Atom& atom, const std::string& flow_id, const std::optional<Landing>& landing) {
  SignInChange change;
  change.atom_id = atom.id;
  {
    std::lock_guard<std::mutex> l(mu_);
    const std::string& prev = auth_.state;
    change.was_signed_out = prev.empty() || prev == "signed_out";
    const bool same_atom = auth_.atom && auth_.atom->id == atom.id;
    change.other_account = !change.was_signed_out && !(prev == "signed_in" && same_atom);
    auth_.state = "signed_in";
    auth_.atom = atom;
    auth_.landing = landing;
    auth_.landing_flow = flow_id;
  }
  pres_->SetSignedIn(true);
  EachModule([&](Module& mod) { mod.SignedIn(change); });

  nodeapi::EventDataAuthChanged e;
  e.state = "signed_in";
  e.atom = AtomRecord(atom);
  if (landing)
    e.landing = nodeapi::SanctuaryLanding{landing->name, landing->masked_email, landing->confirmed};
  if (!flow_id.empty()) e.flow_id = flow_id;
  Emit<ev::AuthChanged>(e);
  Publish();
  if (sess_.kick) sess_.kick();
  // A session restored at start may belong to a device the cloud no longer knows.
  if (flow_id.empty() && !landing && sess_.heal_device) {
    if (o_.executor)
      o_.executor->Post(sess_.heal_device);
    else
      sess_.heal_device();
  }
}

void Node::SignInFlow(const Atom& atom, const std::string& flow_id, std::optional<std::uint64_t> generation) {
  SignInWith(atom, flow_id, std::nullopt, generation);
}

void Node::SignOut() {
  Transition("signed_out", [this] { SignOutWith(SignOutKind::kSignedOut, std::nullopt); });
}

void Node::SignOutWith(SignOutKind kind, std::optional<rpc::Problem> problem) {
  // The hand-off's flows post their outcome to this queue and return, so closing it here cannot wait
  // on a flow that waits on this step.
  if (sess_.handoff_close) sess_.handoff_close();
  // A session committed while the hand-off closed (a flow that finished just now) is not left
  // behind in the store; its server session ends quietly with the take.
  if (kind == SignOutKind::kSignedOut && sess_.take) sess_.take();
  std::string prev;
  {
    std::lock_guard<std::mutex> l(mu_);
    prev = auth_.state;
    auth_.state = "signed_out";
    auth_.atom.reset();
    auth_.landing.reset();
    auth_.landing_flow.clear();
  }
  pres_->SetSignedIn(false);
  IdleReset();
  if (o_.store) {
    if (auto st = o_.store->ClearSyncCursor(); !st)
      Log("warn", "auth", "could not clear the sync cursor", "err", st.error());
  }
  EachModule([&](Module& mod) { mod.SignedOut(kind); });
  if (prev == "signed_in" || prev == "expired") RotateAfterEnd("signed_out");
  nodeapi::EventDataAuthChanged e;
  e.state = "signed_out";
  if (problem) e.problem = ProblemRecord(*problem);
  Emit<ev::AuthChanged>(e);
  Publish();
}

void Node::SessionEnded(std::optional<std::uint64_t> generation) {
  Transition("ended", [this, generation] {
    if (!Current("ended", generation) || !TakeReported(generation)) return;
    SignOutWith(SignOutKind::kEnded,
                rpc::Problem{"session_expired", "the session was ended", false, {}, {}, {}});
  });
}

void Node::SessionExpired(std::optional<std::uint64_t> generation) {
  Transition("expired", [this, generation] {
    if (!Current("expired", generation) || !TakeReported(generation)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      auth_.state = "expired";
      auth_.landing.reset();
      auth_.landing_flow.clear();
    }
    pres_->SetSignedIn(false);
    EachModule([](Module& mod) { mod.SignedOut(SignOutKind::kExpired); });
    nodeapi::EventDataAuthChanged e;
    e.state = "expired";
    e.problem = ProblemRecord(rpc::Problem{"session_expired", "the session ended", false, {}, {}, {}});
    Emit<ev::AuthChanged>(e);
    Publish();
  });
}

void Node::FailSignIn(const std::string& flow_id, const rpc::Problem& problem) {
  Transition("failed", [this, flow_id, problem] {
    nodeapi::EventDataAuthChanged e;
    e.state = "failed";
    e.flow_id = flow_id;
    e.problem = ProblemRecord(problem);
    Emit<ev::AuthChanged>(e);
  });
}

void Node::SessionLinksDown() {
  TransitionAndWait("links_down", [this] { EachModule([](Module& mod) { mod.LinksDown(); }); });
}

bool Node::LandingOpen() {
  std::lock_guard<std::mutex> l(mu_);
  return auth_.landing && !auth_.landing->confirmed;
}

base::Result<Atom> Node::ConfirmLanding(const std::string& flow_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!auth_.landing || !auth_.atom || auth_.state != "signed_in")
    return rpc::Fail("invalid_state", "there is no sign-in waiting to be confirmed");
  if (flow_id != auth_.landing_flow) return rpc::Fail("flow_not_found", "no such sign-in");
  auth_.landing->confirmed = true;
  return *auth_.atom;
}

nodeapi::EventDataAuthChanged Node::LandingEvent(const Atom& atom) {
  nodeapi::EventDataAuthChanged e;
  e.state = "signed_in";
  e.atom = AtomRecord(atom);
  std::lock_guard<std::mutex> l(mu_);
  if (!auth_.landing_flow.empty()) e.flow_id = auth_.landing_flow;
  if (auth_.landing)
    e.landing =
        nodeapi::SanctuaryLanding{auth_.landing->name, auth_.landing->masked_email, auth_.landing->confirmed};
  return e;
}

std::optional<Atom> Node::SignedInAtom() {
  std::lock_guard<std::mutex> l(mu_);
  if (auth_.state != "signed_in") return std::nullopt;
  return auth_.atom;
}

void Node::Linked() {
  if (sess_.kick) sess_.kick();
  if (sess_.reconnect) sess_.reconnect();
}

void Node::SetIdleReader(IdleReader reader) {
  std::lock_guard l(idle_mu_);
  idle_read_ = std::move(reader);
}

base::Result<clock::Duration> Node::IdleTime() {
  IdleReader read;
  {
    std::lock_guard l(idle_mu_);
    read = idle_read_;
  }
  if (!read) return base::Fail("core: no idle reader");
  return read();
}

std::string Node::DeviceID() {
  std::shared_lock<std::shared_mutex> l(dev_mu_);
  return device_id_;
}

void Node::SetDeviceID(const std::string& id) {
  std::unique_lock<std::shared_mutex> l(dev_mu_);
  device_id_ = id;
}

base::Result<std::string> Node::RotateDeviceID(const std::string& reason) {
  if (!o_.store) return std::string();
  std::lock_guard<std::mutex> r(rot_mu_);
  auto rot = o_.store->RotateDeviceID();
  if (!rot) return base::Fail(rot.error());
  SetDeviceID(rot->new_id);
  EachModule([&](Module& mod) { mod.DeviceIDChanged(rot->new_id); });
  Log("info", "keys", "device id rotated", "why", reason, "from", rot->old_id.substr(0, 13), "to",
      rot->new_id.substr(0, 13));
  Publish();
  return rot->new_id;
}

void Node::RotateAfterEnd(const std::string& reason) {
  if (auto r = RotateDeviceID(reason); !r)
    Log("warn", "keys", "the device id could not be rotated", "why", reason);
}

// The last family enabled stops first, after every transition asked before; none runs after it.
void Node::Shutdown() {
  TransitionAndWait("shutdown", [this] {
    std::deque<std::function<void()>> later;
    {
      std::lock_guard<std::mutex> l(tq_mu_);
      tq_closed_ = true;
      later.swap(tq_);
    }
    if (!later.empty())
      Log("info", "auth", "sign-in transitions asked after shutdown were dropped", "count",
          std::to_string(later.size()));
    later.clear();
    pres_->Quit();
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->Stop();
  });
}

void Node::ReleaseModules() {
  std::vector<std::shared_ptr<Module>> released;
  released.swap(modules_);
  // The last first, as they stopped.
  while (!released.empty()) released.pop_back();
}

}  // namespace quiv::core
