// The session watcher checks the session every 30 seconds and whenever it is kicked: it refreshes a
// token that is about to expire, probes one that is not, and ends the session when the server says it
// is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/session/api.h"
#include "internal/session/memory.h"

namespace quiv::session {

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  using LogFn =
      std::function<void(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv)>;

  // ended hears the generation of the session the server ended (read when the pass began).
  using EndedFn = std::function<void(std::uint64_t generation)>;

  // The passes run on executor (the shared default one when null), armed by clk's timer or a Kick.
  static std::shared_ptr<Watcher> New(std::shared_ptr<Memory> m, std::shared_ptr<clock::Clock> clk,
                                      std::shared_ptr<Api> api, EndedFn ended, LogFn log,
                                      std::shared_ptr<clock::Executor> executor = nullptr);

  void Start();
  // A check under way finishes but neither repeats nor re-arms.
  void Stop();
  // Asks for a check now; while one runs, asks for exactly one more after it.
  void Kick();

  // One pass, on the caller's thread (the check loop's body).
  void Look();

  // Waits (bounded by real time) until no check loop runs; true when none does.
  bool WaitIdle(std::chrono::nanoseconds timeout);

  Watcher(std::shared_ptr<Memory> m, std::shared_ptr<clock::Clock> clk, std::shared_ptr<Api> api,
          EndedFn ended, LogFn log, std::shared_ptr<clock::Executor> executor = nullptr);

 private:
  void Loop();
  void Abandon();
  void ArmLocked();
  void End(std::uint64_t generation);
  void Log(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv = {});

  std::shared_ptr<Memory> m_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<clock::Executor> executor_;
  std::shared_ptr<Api> api_;
  EndedFn ended_;
  LogFn log_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  bool running_ = false;
  bool stopped_ = false;
  bool busy_ = false;
  bool again_ = false;
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::session
