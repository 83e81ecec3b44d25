/*
 * Takes one power hold while sessions count and the settings allow it, and gives it back
 * otherwise. Update decides on each new count and stores the holder's release function, whose
 * presence marks that a hold is taken. A hold taken on battery also starts a timer that ends it
 * after kAwakeCap.
 */
#include "internal/consent/awake.h"

#include "internal/power/power.h"

namespace quiv::consent {

base::Result<std::function<void()>> PowerHolder::Hold(const std::string& reason) {
  power::Options o;
  o.bus_address = bus_;
  auto h = power::NewHold(reason, o);
  if (!h) return base::Fail(h.error());
  std::shared_ptr<power::Hold> hold = std::move(*h);
  return std::function<void()>([hold] { hold->Release(); });
}

KeepAwake::KeepAwake(std::shared_ptr<clock::Clock> clk, std::shared_ptr<AwakeHolder> holder,
                     std::function<bool()> on_battery, std::function<bool()> enabled)
    : clk_(std::move(clk)),
      holder_(std::move(holder)),
      on_battery_(std::move(on_battery)),
      enabled_(std::move(enabled)) {}

KeepAwake::~KeepAwake() { Close(); }

void KeepAwake::GiveBackLocked() {
  if (release_) {
    // Cleared before the call, so a hold is released once and Held reads false afterwards.
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
  if (cap_) {
    cap_->Stop();
    cap_.reset();
  }
}

void KeepAwake::Update(int count) {
  // The enabled test reads the consent under its own lock: never under ours.
  bool wanted = count > 0 && holder_ && enabled_ && enabled_();
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  if (!wanted) {
    GiveBackLocked();
    // Only a count of zero lifts the cap: after it fires, going from 3 sessions to 2 takes no new
    // hold, but 0 and then 1 does.
    if (count == 0) capped_ = false;
    return;
  }
  if (release_ || capped_) return;
  auto r = holder_->Hold(kAwakeReason);
  if (!r) return;  // the next update tries again
  release_ = std::move(*r);
  // The battery is asked only when a hold is taken.
  if (on_battery_ && on_battery_()) {
    cap_ = clk_->AfterFunc(kAwakeCap, [this] {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      // Dropped first, so GiveBackLocked does not stop the timer that is running this callback.
      cap_.reset();
      GiveBackLocked();
      capped_ = true;
    });
  }
}

bool KeepAwake::Held() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<bool>(release_);
}

void KeepAwake::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  GiveBackLocked();
}

}  // namespace quiv::consent
