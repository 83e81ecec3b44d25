// The rooms window: the app's large window for rooms, built once and kept (closing hides it). Opened
// from the visible panel it grows out of the panel (or fades in over it) with the window motion; it
// reports its presence to the controller, tells the pages which room to show and answers whether the
// user looks at the Companion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/winkit/winkit.h"
#include "internal/winmotion/winmotion.h"

namespace quiv::app {

// "" (the home room) or ^[a-z][a-z0-9_]{0,31}$.
bool CleanRoomID(std::string_view id);

// The motion the rooms window asks for.
class RoomsMotion {
 public:
  virtual ~RoomsMotion() = default;
  virtual bool Grow(winkit::NativeHandle w, winkit::NativeHandle card, bool grow, bool card_fade,
                    std::function<void(bool)> then, const winmotion::Rect& to) = 0;
  virtual bool Reduce() = 0;
  virtual bool SameScreen(winkit::NativeHandle a, winkit::NativeHandle b) = 0;
  virtual void Settle(winkit::NativeHandle w) = 0;
  virtual bool Stage(winkit::NativeHandle w, winkit::NativeHandle card, bool grow, winmotion::Rect& out) = 0;
};

// The window motion on the UI thread, through `on_main` (waits).
class NativeRoomsMotion final : public RoomsMotion {
 public:
  NativeRoomsMotion(winmotion::Motion* m, std::function<void(const std::function<void()>&)> on_main,
                    std::function<bool()> reduce)
      : m_(m), on_main_(std::move(on_main)), reduce_(std::move(reduce)) {}
  bool Grow(winkit::NativeHandle w, winkit::NativeHandle card, bool grow, bool card_fade,
            std::function<void(bool)> then, const winmotion::Rect& to) override;
  bool Reduce() override { return reduce_ && reduce_(); }
  bool SameScreen(winkit::NativeHandle a, winkit::NativeHandle b) override;
  void Settle(winkit::NativeHandle w) override;
  bool Stage(winkit::NativeHandle w, winkit::NativeHandle card, bool grow, winmotion::Rect& out) override;

 private:
  winmotion::Motion* m_;
  std::function<void(const std::function<void()>&)> on_main_;
  std::function<bool()> reduce_;
};

// The panel as the card a rooms window grows out of.
struct ExploreCard {
  std::function<winkit::NativeHandle()> window;
  std::function<std::int64_t()> summons;  // how often the panel was shown
  std::function<bool()> popover;          // attached and not pinned: hides when it loses focus
  std::function<void()> hide;
  std::function<void()> settle;  // opacity back to 1
};

struct RoomsConfig {
  winkit::App* app = nullptr;
  std::string goos = "linux";
  std::function<void()> on_hide;
  std::function<void(const std::string& room, bool visible, bool focused, bool minimised)> sink;
  std::function<void(winkit::Window*)> on_built;
  // Told first of the window's navigation start, runtime-ready and shown events (the window shell
  // keeps one handler per event, so others that follow the rooms window hear them here).
  std::function<void(winkit::Window*, winkit::WindowEvent)> on_event;
  RoomsMotion* motion = nullptr;
  std::function<void(std::string_view event, std::string_view text)> emit;
  std::chrono::milliseconds page_wait{250};
  std::shared_ptr<clock::Clock> clock;  // the page wait
  std::function<void(std::function<void()>)> task;
  std::function<void(const std::string&)> logf;
};

class RoomsWin {
 public:
  explicit RoomsWin(RoomsConfig c) : c_(std::move(c)) {}
  void Show(const std::string& room, const ExploreCard* card);
  void Hide();
  bool RoomsShowing();
  bool KeyOnCompanion();

 private:
  struct Flight;
  winkit::Window* Build(const std::string& room, bool out_of_sight, std::function<void()> on_ready);
  void Run(winkit::Window* w, std::shared_ptr<Flight> f);
  void Landed(winkit::Window* w, std::shared_ptr<Flight> f, bool ok);
  void PutAway(winkit::Window* w);
  void Report(winkit::Window* w, bool gone);
  void ReportLater(winkit::Window* w, bool gone);
  void Task(std::function<void()> fn) {
    if (c_.task) {
      c_.task(std::move(fn));
    } else {
      fn();
    }
  }
  void Emit(std::string_view e, std::string_view t) {
    if (c_.emit) c_.emit(e, t);
  }
  void Log(const std::string& s) const {
    if (c_.logf) c_.logf(s);
  }

  RoomsConfig c_;
  std::mutex mu_;  // guards w_, room_, seq_, flight_
  winkit::Window* w_ = nullptr;
  std::string room_;
  std::uint64_t seq_ = 0;
  std::uint64_t flight_ = 0;
};

// The five probes of "is the user looking at the Companion", asked in order; absent ones are false.
struct LookView {
  std::function<bool()> panel_visible, panel_focused, panel_on_companion, rooms_on_companion, canvas_looking;
  bool Looking() const;
};

}  // namespace quiv::app
