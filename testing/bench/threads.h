// Threads a link holds while it is up and idle, for the link benchmarks: counted from /proc beyond
// those the process had before the link started.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "internal/clock/executor.h"

namespace quiv::benchkit {

inline int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// `up` starts a link on the executor it is given and returns once the link is up, with what stops
// it (nothing when it never came up: the answer is then -1). The executor lets an idle worker go
// after 50 ms, so what is left half a second later is held by the link.
inline int HeldThreads(const std::function<std::function<void()>(std::shared_ptr<clock::Executor>)>& up) {
  using namespace std::chrono_literals;
  clock::PoolOptions po;
  po.idle_exit = 50ms;
  auto exec = std::make_shared<clock::PoolExecutor>(po);
  int before = Threads();
  auto stop = up(exec);
  if (!stop) return -1;
  std::this_thread::sleep_for(500ms);
  int held = Threads() - before;
  stop();
  stop = nullptr;  // the link goes before its executor drains
  exec->Drain();
  return held;
}

}  // namespace quiv::benchkit
