// The immersive idle watch: the input idle time read on the presence clock while the full-screen
// canvas shows, power.idle when the person has been away for 10 minutes and when they are back.
#include <algorithm>

#include "internal/core/node.h"

namespace quiv::core {

namespace ev = nodeapi::event;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTick = 15s;
constexpr auto kAway = 600s;
constexpr std::string_view kCanvas = "immersive";

}  // namespace

void Node::EnableImmersiveIdle(IdleReader reader) {
  SetIdleReader(std::move(reader));
  IdleSync();
}

// Brings the timer in line with the present conditions, so callers change a flag and then call
// this. The presence state is read before idle_mu_ is taken.
void Node::IdleSync() {
  const PresenceState st = pres_->State();
  const bool showing = std::any_of(st.windows.begin(), st.windows.end(), [](const PresenceWindow& w) {
    return w.window_id == kCanvas && w.visible;
  });
  std::lock_guard l(idle_mu_);
  if (showing) idle_opened_ = false;
  // A latched idle keeps the watch running after the canvas hides, so the return to activity can
  // still be reported.
  const bool run = idle_read_ && (showing || idle_latched_ || idle_opened_);
  if (run && !idle_timer_) {
    const std::uint64_t gen = ++idle_gen_;
    std::weak_ptr<Node> weak = weak_from_this();
    idle_timer_ = pres_clk_->AfterFunc(kIdleTick, [weak, gen] {
      if (auto self = weak.lock()) self->IdleTick(gen);
    });
  } else if (!run && idle_timer_) {
    // The new generation makes a callback that has already fired but not yet taken the lock return
    // without effect.
    ++idle_gen_;
    idle_timer_->Stop();
    idle_timer_.reset();
  }
}

void Node::IdleTick(std::uint64_t gen) {
  IdleReader read;
  {
    std::lock_guard l(idle_mu_);
    if (!idle_timer_ || gen != idle_gen_) return;
    // The timer is one-shot: clearing it lets the closing IdleSync arm the next tick.
    idle_timer_.reset();
    read = idle_read_;
  }
  auto idle = read ? read() : base::Result<clock::Duration>(base::Fail("core: no idle reader"));
  std::optional<bool> note;
  {
    std::lock_guard l(idle_mu_);
    // A failed read changes nothing; the watch is armed again below.
    if (idle && *idle >= clock::Duration::zero()) {
      clock::Duration away = *idle;
      if (voice_at_ != clock::Time{}) {
        // Recent voice counts as activity: with 700s of input idle and voice 30s ago, away becomes
        // 30s and the person is present.
        const clock::Duration since = pres_clk_->Now() - voice_at_;
        if (since >= clock::Duration::zero() && since < away) away = since;
      }
      // Only a crossing is noted, and exactly 600s already counts as away.
      if (away < kAway) {
        if (idle_latched_) {
          idle_latched_ = false;
          note = false;
        }
      } else if (!idle_latched_) {
        idle_latched_ = true;
        note = true;
      }
    }
  }
  if (note) Emit<ev::PowerIdle>(nodeapi::EventDataPowerIdle{*note});
  IdleSync();
}

void Node::IdleVoice() {
  std::lock_guard l(idle_mu_);
  voice_at_ = pres_clk_->Now();
}

void Node::IdleOpened() {
  {
    std::lock_guard l(idle_mu_);
    idle_opened_ = true;
  }
  IdleSync();
}

// Drops the latch without emitting an event.
void Node::IdleReset() {
  {
    std::lock_guard l(idle_mu_);
    idle_latched_ = false;
    idle_opened_ = false;
  }
  IdleSync();
}

void Node::IdleClosed(const std::string& window_id) {
  if (window_id != kCanvas) return;
  std::lock_guard l(idle_mu_);
  idle_opened_ = false;
}

}  // namespace quiv::core
