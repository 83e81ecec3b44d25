// Keep-awake: while a coding-agent session works or waits for the user, the machine does not fall
// asleep on its own. One controller takes one power hold however many sessions count, and gives it
// back when none is left, when it is not wanted (switched off, paused) and at Close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::consent {

inline constexpr const char* kAwakeReason = "Quivlets Workbench: a session is working";
inline constexpr std::chrono::hours kAwakeCap{1};

class AwakeHolder {
 public:
  virtual ~AwakeHolder() = default;
  // The release function of the hold taken.
  virtual base::Result<std::function<void()>> Hold(const std::string& reason) = 0;
};

// Holds off idle sleep through logind ("block" on "idle"); bus empty: the system bus.
class PowerHolder final : public AwakeHolder {
 public:
  explicit PowerHolder(std::string bus = "") : bus_(std::move(bus)) {}
  base::Result<std::function<void()>> Hold(const std::string& reason) override;

 private:
  std::string bus_;
};

class KeepAwake {
 public:
  // holder null: never hold; on_battery null: the cap never starts.
  KeepAwake(std::shared_ptr<clock::Clock> clk, std::shared_ptr<AwakeHolder> holder,
            std::function<bool()> on_battery, std::function<bool()> enabled);
  ~KeepAwake();
  void Update(int count);
  bool Held();
  void Close();

 private:
  void GiveBackLocked();

  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<AwakeHolder> holder_;
  std::function<bool()> on_battery_;
  std::function<bool()> enabled_;
  std::mutex mu_;
  std::function<void()> release_;
  std::shared_ptr<clock::Timer> cap_;
  bool capped_ = false;
  bool closed_ = false;
};

}  // namespace quiv::consent
