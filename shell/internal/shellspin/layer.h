// The native side of the turning mark over a tray item that shows one PNG at a time (an
// AppIndicator/StatusNotifierItem has no layers to animate): each frame set is encoded once, and a
// timer on the clock swaps the item's icon every 139 ms (36 frames in 5 s), on the main thread.
// Swapping the set keeps the frame index, so the turn goes on where it was. Without a desktop host
// showing the item there is nothing to turn: the start answers no.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/shellspin/spin.h"

namespace quiv::shellspin {

inline constexpr std::chrono::milliseconds kFrameEvery{139};

class TrayLayer final : public Native {
 public:
  struct Config {
    // Runs on the main thread later, without waiting.
    std::function<void(std::function<void()>)> post;
    // Main thread: sets the tray item's template icon from PNG bytes.
    std::function<void(const std::string& png)> set;
    // Main thread: whether a desktop host shows the item now.
    std::function<bool()> shown;
    std::shared_ptr<clock::Clock> clock;
    std::function<void(std::function<void()>)> task;  // where done() is called
  };
  explicit TrayLayer(Config c);
  ~TrayLayer() override;

  void Frames(const std::vector<Frame>& frames) override;
  void Rest(const std::string& png) override;
  void Start(const std::vector<Frame>& frames, std::function<void(bool)> done) override;
  void Stop(const std::string& png) override;

  // The frame shown last (for tests): its index in the set.
  int Index();

 private:
  std::shared_ptr<const std::vector<std::string>> Encoded(const std::vector<Frame>& frames);
  void Tick(long run);
  void Post(std::function<void()> fn) {
    if (c_.post) {
      c_.post(std::move(fn));
    } else {
      fn();
    }
  }

  Config c_;
  std::mutex mu_;
  bool turning_ = false;
  long run_ = 0;  // which turn a timer belongs to
  int index_ = 0;
  std::shared_ptr<const std::vector<std::string>> pngs_;
  // Each set is encoded once: the sets seen, with their PNGs.
  std::vector<std::pair<std::vector<Frame>, std::shared_ptr<const std::vector<std::string>>>> cache_;
  std::shared_ptr<clock::Timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quiv::shellspin
