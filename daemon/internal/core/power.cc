// The menu-bar app's attachment and the machine's power and screen-lock events.
#include <atomic>

#include "internal/core/node.h"

namespace quiv::core {

void Node::Attach(const rpc::ClientInfo& client) {
  if (client.kind != "face") return;
  {
    // The lock covers only the count; presence, Publish and the modules are called without mu_.
    std::lock_guard<std::mutex> l(mu_);
    ++faces_;
  }
  pres_->SetFace(true);
  Publish();
  EachModule([&](Module& mod) { mod.FaceAttached(client); });
}

// Modules hear of every client that leaves, with a flag for whether a face remains. With two
// faces, the first to go leaves any true and nothing is reset; the second makes it false and runs
// IdleReset.
void Node::Detach(const rpc::ClientInfo& client) {
  bool any = true;
  if (client.kind == "face") {
    std::lock_guard<std::mutex> l(mu_);
    faces_ = faces_ > 0 ? faces_ - 1 : 0;
    any = faces_ > 0;
  } else {
    std::lock_guard<std::mutex> l(mu_);
    any = faces_ > 0;
  }
  EachModule([&](Module& mod) { mod.ClientGone(client, any); });
  if (client.kind != "face") return;
  pres_->SetFace(any);
  if (!any) IdleReset();
  Publish();
}

// A hook must call done when it finishes: the sleep acknowledgement waits for all of them.
void Node::AddSleepHook(std::function<void(std::function<void()> done)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  sleep_hooks_.push_back(std::move(hook));
}

// The ack may be empty, as it is from the test rig. Wake and the screen events acknowledge before
// returning; sleep does so once its last hook is done.
void Node::HandlePower(const std::string& kind, std::function<void()> ack) {
  auto acknowledge = [&ack] {
    if (ack) ack();
  };
  if (kind == "wake") {
    Log("info", "power", "woke");
    {
      std::lock_guard<std::mutex> l(mu_);
      asleep_ = false;
    }
    pres_->Wake();
    EachModule([](Module& mod) { mod.Wake(); });
    Publish();
    if (sess_.kick) sess_.kick();
    acknowledge();
    return;
  }
  if (kind == "sleep") {
    Log("info", "power", "going to sleep");
    // This runs to its end before any sleep hook starts.
    EachModule([](Module& mod) { mod.KeyLocked("sleep"); });
    std::vector<std::function<void(std::function<void()>)>> hooks;
    {
      std::lock_guard<std::mutex> l(mu_);
      asleep_ = true;
      // Copied so that the hooks run without mu_; one added later joins the next sleep.
      hooks = sleep_hooks_;
    }
    Publish();
    for (const auto& mod : modules_) hooks.push_back([mod](std::function<void()> done) { mod->Sleep(done); });
    auto pres = pres_;
    // This hook is always there, so the count starts at 1 or more and the acknowledgement comes
    // even with no modules.
    hooks.push_back([pres](std::function<void()> done) {
      pres->Sleep(nullptr);
      done();
    });

    // The hooks run together on the executor; the last one to finish acknowledges, so the power task
    // can take the next event meanwhile and nothing waits on a thread of its own.
    struct Wait {
      std::mutex mu;
      size_t open = 0;
      std::function<void()> ack;
    };
    auto wait = std::make_shared<Wait>();
    // Set to the full count before any hook runs, or one finishing early could bring it to zero
    // too soon.
    wait->open = hooks.size();
    wait->ack = std::move(ack);
    for (auto& hook : hooks) {
      // One flag per hook, so a repeated done counts once. Without it, one of three hooks calling
      // done twice would take the count from 3 to 1.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto done = [wait, once] {
        if (once->exchange(true)) return;
        std::function<void()> fire;
        {
          std::lock_guard<std::mutex> l(wait->mu);
          // Moved out under the lock but called after it is released, so the acknowledgement never
          // runs while wait->mu is held.
          if (--wait->open == 0) fire = std::move(wait->ack);
        }
        if (fire) fire();
      };
      auto run = [hook = std::move(hook), done] { hook(done); };
      // With no executor the hooks run here, one after another, on the caller's thread.
      if (o_.executor)
        o_.executor->Post(std::move(run));
      else
        run();
    }
    return;
  }
  if (kind == "screen_lock") {
    Log("info", "power", "screen locked");
    EachModule([](Module& mod) { mod.KeyLocked("screen_lock"); });
    EachModule([](Module& mod) { mod.ScreenLocked(); });
    acknowledge();
    return;
  }
  if (kind == "screen_unlock") {
    EachModule([](Module& mod) { mod.ScreenUnlocked(); });
    acknowledge();
    return;
  }
  // Any other kind is not ours to acknowledge.
}

void Node::BindTestRig(Binder& b) {
  // The test build's rig: drives power events and session ends without the machine or the cloud.
  std::weak_ptr<Node> weak = weak_from_this();
  b.Bind<nodeapi::method::DiagSim>(
      [weak](rpc::Call& c, nodeapi::DiagSimParams& p) -> Out<nodeapi::method::DiagSim> {
        auto n = weak.lock();
        if (!n) return rpc::Fail("internal", "the node is stopping");
        const std::string& a = p.action.str();
        if (a == "sleep" || a == "wake" || a == "screen_lock" || a == "screen_unlock") {
          // With no ack to wait on, a simulated sleep may answer before its posted hooks have
          // finished.
          n->HandlePower(a, nullptr);
          return nodeapi::DiagSimResult{};
        }
        if (a == "end_session") {
          // The node is looked up again when this runs, as it may be gone by then.
          c.After([weak] {
            if (auto n = weak.lock()) n->SessionEnded();
          });
          return nodeapi::DiagSimResult{};
        }
        if (a == "advance_clock") {
          // Leaving seconds out gives 0, which the range check refuses. The upper limit is 100
          // days.
          int64_t s = p.seconds.value_or(0);
          if (s < 1 || s > 8'640'000)
            return rpc::InvalidParams("seconds must be 1 to 8640000 for advance_clock");
          n->pres_clk_->Advance(std::chrono::seconds(s));
          return nodeapi::DiagSimResult{};
        }
        if (a == "offline" || a == "online")
          return rpc::Fail("not_available_yet", "diag.sim " + a + " is not built in this version");
        return rpc::InvalidParams("action: unknown action " + a);
      });
}

}  // namespace quiv::core
