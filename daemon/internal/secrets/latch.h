// The login keyring's hang latch: one for every reader of the keyring in the process (the session, the
// workbench's keys, the key store), so that a keyring daemon that stops answering costs one bound, not
// one bound per reader. Once a call has waited out its bound, the keyring counts as hung until that
// call's late answer comes: every call meanwhile fails at once, and the calls still waiting are given
// up at once too. The call given up on is not stopped (its answer is the only sign that the keyring is
// back); when it comes its bytes are zeroed and dropped. Close, at shutdown, cancels every call under
// way so that the workers can be drained, and refuses every later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"

namespace quiv::secrets {

// The bound of one keyring call in the daemon.
inline constexpr std::chrono::seconds kCallBound{4};

// Marks (never replaces) an unavailable error whose cause is a keyring that did not answer in time,
// now or in an earlier call still out: err.Is(kErrNoAnswer). Its text is never shown alone.
inline const base::Error kErrNoAnswer = base::Error::Sentinel("secrets: the keyring did not answer in time");

class Latch : public std::enable_shared_from_this<Latch> {
 public:
  // One keyring call. Every function but run may be empty.
  struct Attempt {
    std::function<void()> run;      // the call itself, on a worker; keeps its own answer
    std::function<void()> dropped;  // instead of run, when the executor refuses the task
    std::function<void()> cancel;   // ends the call early (any thread); used by Close only
    std::function<void()> late;     // after run, when the caller had given up: zero and drop the answer
  };
  enum class Waited {
    kAnswered,  // run (or dropped) ended within the bound: the answer is the attempt's
    kTimedOut,  // the bound passed, or another call's did meanwhile; the latch holds until run ends
    kHung,      // not tried: an earlier call was given up on and has not come back
    kClosed,    // not tried, or given up on: Close was called; the answer, if any, is dropped as late
  };

  static std::shared_ptr<Latch> New();

  // Posts the attempt on executor and waits for it at most bound of clk.
  Waited Run(clock::Clock& clk, clock::Executor& executor, std::chrono::nanoseconds bound, Attempt attempt);

  // Whether a call given up on has still not come back.
  bool Hung() const;
  // Cancels every call under way, gives up every wait at once, and refuses every later call.
  void Close();

  struct Call;

 private:
  Latch() = default;
  // The call's waiter gave up: the latch holds until the call ends. Answers the other calls still
  // waiting, to be given up too, and (in closed) whether the latch was closed.
  std::vector<std::shared_ptr<Call>> GaveUp(std::uint64_t id, bool& closed);
  void Ended(std::uint64_t id);

  struct Entry {
    std::weak_ptr<Call> call;
    std::function<void()> cancel;
    bool given_up = false;
  };
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::size_t given_up_ = 0;
  std::map<std::uint64_t, Entry> calls_;
};

// The latch of the keyring stores made without one of their own: one for the whole process.
std::shared_ptr<Latch> ProcessLatch();

}  // namespace quiv::secrets
