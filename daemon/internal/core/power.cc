// The menu-bar app's attachment and the machine's power and screen-lock events.
#include <atomic>
#include <thread>

#include "internal/core/node.h"
#include "internal/core/params.h"

namespace quiv::core {

void Node::Attach(const rpc::ClientInfo& client) {
  if (client.kind != "face") return;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++faces_;
  }
  pres_->SetFace(true);
  Publish();
  if (fam_.notifier) fam_.notifier->FaceAttached();
  if (fam_.calls) fam_.calls->ReplayRinging(client.id);
}

void Node::Detach(const rpc::ClientInfo& client) {
  if (fam_.workbench) fam_.workbench->DropClient(client.id);
  if (fam_.voice) fam_.voice->ClientLeft(client.id);
  if (fam_.wake) fam_.wake->ClientLeft(client.id);
  if (client.kind != "face") return;
  bool any = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    faces_ = faces_ > 0 ? faces_ - 1 : 0;
    any = faces_ > 0;
  }
  pres_->SetFace(any);
  if (!any && fam_.idle) fam_.idle->Reset();
  Publish();
}

void Node::AddSleepHook(std::function<void(std::function<void()> done)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  sleep_hooks_.push_back(std::move(hook));
}

void Node::HandlePower(const std::string& kind, std::function<void()> ack) {
  auto acknowledge = [&ack] {
    if (ack) ack();
  };
  if (kind == "wake") {
    Log("info", "power", "woke");
    if (fam_.key_auto) fam_.key_auto->Awake();
    {
      std::lock_guard<std::mutex> l(mu_);
      asleep_ = false;
    }
    if (fam_.companion) fam_.companion->Wake();
    pres_->Wake();
    if (fam_.wb_consent) fam_.wb_consent->Wake();
    if (fam_.wb_lite) fam_.wb_lite->Wake();
    Publish();
    if (sess_.kick) sess_.kick();
    acknowledge();
    if (fam_.key_auto) fam_.key_auto->Trigger("wake");
    return;
  }
  if (kind == "sleep") {
    Log("info", "power", "going to sleep");
    if (fam_.key_auto) fam_.key_auto->Asleep();
    if (fam_.keys) fam_.keys->Lock("sleep");
    if (fam_.calls) fam_.calls->KeyChanged();
    std::vector<std::function<void(std::function<void()>)>> hooks;
    {
      std::lock_guard<std::mutex> l(mu_);
      asleep_ = true;
      hooks = sleep_hooks_;
    }
    Publish();
    if (auto c = fam_.wb_consent)
      hooks.push_back([c](std::function<void()> done) {
        c->Sleep();
        done();
      });
    if (auto c = fam_.wb_lite)
      hooks.push_back([c](std::function<void()> done) {
        c->Sleep();
        done();
      });
    auto pres = pres_;
    auto companion = fam_.companion;
    hooks.push_back([pres, companion](std::function<void()> done) {
      pres->Sleep(nullptr);
      if (companion) companion->Sleep();
      done();
    });

    // Every hook runs at once on its own thread; the acknowledgement waits for all of them on a
    // further thread, so the power task can take the next event meanwhile.
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      size_t open;
    };
    auto wait = std::make_shared<Wait>();
    wait->open = hooks.size();
    for (auto& hook : hooks) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto done = [wait, once] {
        if (once->exchange(true)) return;
        std::lock_guard<std::mutex> l(wait->mu);
        if (--wait->open == 0) wait->cv.notify_all();
      };
      std::thread([hook = std::move(hook), done] { hook(done); }).detach();
    }
    std::thread([wait, ack = std::move(ack)] {
      std::unique_lock<std::mutex> l(wait->mu);
      wait->cv.wait(l, [&] { return wait->open == 0; });
      l.unlock();
      if (ack) ack();
    }).detach();
    return;
  }
  if (kind == "screen_lock") {
    Log("info", "power", "screen locked");
    if (fam_.key_auto) fam_.key_auto->ScreenLocked();
    if (fam_.keys) fam_.keys->Lock("screen_lock");
    if (fam_.calls) fam_.calls->KeyChanged();
    if (fam_.wb_consent) fam_.wb_consent->ScreenLocked();
    if (fam_.wb_lite) fam_.wb_lite->ScreenLocked();
    acknowledge();
    return;
  }
  if (kind == "screen_unlock") {
    if (fam_.key_auto) fam_.key_auto->ScreenSeenUnlocked();
    if (fam_.wb_consent) fam_.wb_consent->ScreenUnlocked();
    if (fam_.wb_lite) fam_.wb_lite->ScreenUnlocked();
    acknowledge();
    if (fam_.key_auto) fam_.key_auto->Trigger("screen_unlock");
    return;
  }
  // Any other kind is not ours to acknowledge.
}

void Node::RegisterTestRig() {
  // The test build's rig: drives power events and session ends without the machine or the cloud.
  std::weak_ptr<Node> weak = weak_from_this();
  reg_("diag.sim", [weak](rpc::Call& c) -> rpc::HandlerResult {
    auto n = weak.lock();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    auto p = Params::Of(c.Params());
    if (!p) return tl::unexpected(p.error());
    auto action = p->String("action");
    if (!action) return tl::unexpected(action.error());
    auto seconds = p->Int("seconds");
    if (!seconds) return tl::unexpected(seconds.error());
    const std::string a = action->value_or("");
    if (a == "sleep" || a == "wake" || a == "screen_lock" || a == "screen_unlock") {
      n->HandlePower(a, nullptr);
      return rpc::Reply(nlohmann::json::object());
    }
    if (a == "end_session") {
      c.After([weak] {
        if (auto n = weak.lock()) n->SessionEnded();
      });
      return rpc::Reply(nlohmann::json::object());
    }
    if (a == "advance_clock") {
      int64_t s = seconds->value_or(0);
      if (s < 1 || s > 8'640'000) return rpc::InvalidParams("seconds must be 1 to 8640000 for advance_clock");
      n->pres_clk_->Advance(std::chrono::seconds(s));
      return rpc::Reply(nlohmann::json::object());
    }
    if (a == "offline" || a == "online")
      return rpc::Fail("not_available_yet", "diag.sim " + a + " is not built in this version");
    return rpc::InvalidParams("action: unknown action " + a);
  });
}

}  // namespace quiv::core
