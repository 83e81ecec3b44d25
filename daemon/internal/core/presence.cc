/*
 * Two things live here: an adapter that puts presence::Controller behind the Node's
 * PresenceController interface, and the Node's idle watch. The watch is a one-shot timer that
 * IdleSync arms or stops; each tick reads the idle time, may emit PowerIdle on a change, and calls
 * IdleSync again to re-arm. IdleOpened, IdleClosed, IdleReset and IdleVoice change the shared
 * state under idle_mu_. Presence state, the reader and the event are all handled outside that
 * lock.
 */
#include "internal/core/presence.h"

#include <algorithm>

#include "internal/core/node.h"

namespace quiv::core {

namespace {

class Presence : public PresenceController {
 public:
  explicit Presence(presence::Config cfg) : c_(presence::Controller::New(std::move(cfg))) {}

  void SetFace(bool attached) override { c_->SetFace(attached); }
  std::string SetPanel(bool visible) override { return c_->SetPanel(visible); }
  std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                        bool minimized) override {
    return c_->SetWindow(id, room, visible, focused, minimized);
  }
  void CloseWindow(const std::string& id) override { c_->CloseWindow(id); }
  void SetSignedIn(bool signed_in) override { c_->SetSignedIn(signed_in); }
  void Wake() override { c_->Wake(); }
  void Sleep(std::function<void()> done) override { c_->Sleep(std::move(done)); }
  void Quit() override { c_->Quit(); }
  void Poke() override { c_->Poke(); }
  PresenceState State() override {
    presence::Snapshot s = c_->State();
    PresenceState out;
    out.face_attached = s.face;
    out.panel_showing = s.panel;
    out.asleep = s.asleep;
    out.declared = std::move(s.declared);
    out.link = std::move(s.link);
    for (auto& w : s.windows)
      out.windows.push_back(PresenceWindow{std::move(w.id), std::move(w.room), w.visible, w.focused});
    return out;
  }

 private:
  std::shared_ptr<presence::Controller> c_;
};

}  // namespace

std::shared_ptr<PresenceController> NewPresence(presence::Config cfg) {
  return std::make_shared<Presence>(std::move(cfg));
}

}  // namespace quiv::core

// The immersive idle watch: the input idle time read on the presence clock while the full-screen
// canvas shows, power.idle when the person has been away for 10 minutes and when they are back.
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

// Safe to call repeatedly: it acts only when the wanted state differs from whether a timer exists.
// Presence is read before idle_mu_ is taken, so the two are not nested.
void Node::IdleSync() {
  const PresenceState st = pres_->State();
  const bool showing = std::any_of(st.windows.begin(), st.windows.end(), [](const PresenceWindow& w) {
    return w.window_id == kCanvas && w.visible;
  });
  std::lock_guard l(idle_mu_);
  // Once presence reports the canvas visible, the early mark from IdleOpened has done its work.
  if (showing) idle_opened_ = false;
  // A set latch keeps the watch running after the canvas hides, so the person's return is still
  // reported.
  const bool run = idle_read_ && (showing || idle_latched_ || idle_opened_);
  if (run && !idle_timer_) {
    const std::uint64_t gen = ++idle_gen_;
    // The weak pointer keeps a pending timer from holding the Node alive.
    std::weak_ptr<Node> weak = weak_from_this();
    idle_timer_ = pres_clk_->AfterFunc(kIdleTick, [weak, gen] {
      if (auto self = weak.lock()) self->IdleTick(gen);
    });
  } else if (!run && idle_timer_) {
    // Raising the generation turns away a callback that had already fired when Stop was called.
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
    idle_timer_.reset();
    // The reader is copied so that it runs without idle_mu_ held.
    read = idle_read_;
  }
  auto idle = read ? read() : base::Result<clock::Duration>(base::Fail("core: no idle reader"));
  std::optional<bool> note;
  {
    std::lock_guard l(idle_mu_);
    // A failed read changes nothing; the watch is armed again below.
    if (idle && *idle >= clock::Duration::zero()) {
      clock::Duration away = *idle;
      // Recent voice counts as activity. With 700 s of input idle and voice 30 s ago, away becomes
      // 30 s, which is below kAway.
      if (voice_at_ != clock::Time{}) {
        const clock::Duration since = pres_clk_->Now() - voice_at_;
        if (since >= clock::Duration::zero() && since < away) away = since;
      }
      if (away < kAway) {
        if (idle_latched_) {
          idle_latched_ = false;
          note = false;
        }
      } else if (!idle_latched_) {
        // The latch gives one event per crossing: exactly 600 s already counts as away, and later
        // ticks stay silent until away drops below that.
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

// Clears the latch without emitting an event.
void Node::IdleReset() {
  {
    std::lock_guard l(idle_mu_);
    idle_latched_ = false;
    idle_opened_ = false;
  }
  IdleSync();
}

// Leaves the timer alone; the next tick's IdleSync decides whether to go on.
void Node::IdleClosed(const std::string& window_id) {
  if (window_id != kCanvas) return;
  std::lock_guard l(idle_mu_);
  idle_opened_ = false;
}

}  // namespace quiv::core
