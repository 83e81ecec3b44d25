// A call repeated on an injected clock until stopped: the engines' periodic pass (expiry, re-checks)
// without a thread of their own. Each pass arms the next only after the call returns, so passes never
// overlap and a slow pass delays the next one instead of piling up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/clock/clock.h"

namespace quiv::clock {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Runs fn every `period`, the first time one period from now.
  static std::shared_ptr<Ticker> Start(std::shared_ptr<Clock> clock, Duration period,
                                       std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No pass begins after this returns; one already under way finishes but arms no next. Safe from
  // inside fn and more than once.
  void Stop();

  struct Token {};
  Ticker(Token, std::shared_ptr<Clock> clock, Duration period, std::function<void()> fn);

 private:
  void ArmLocked();
  void Pass();

  std::shared_ptr<Clock> clock_;
  const Duration period_;
  const std::function<void()> fn_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<Timer> timer_;
};

}  // namespace quiv::clock
