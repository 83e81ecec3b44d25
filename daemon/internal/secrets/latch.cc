#include "internal/secrets/latch.h"

#include <condition_variable>
#include <utility>

namespace quiv::secrets {

// What one call's waiter, its task and its timer share.
struct Latch::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // run (or dropped) has ended
  bool expired = false;    // the bound passed, another call's did, or the latch closed
  bool abandoned = false;  // the waiter gave up on it
  bool closed = false;     // the latch closed while it was out: its answer is not taken
  std::function<void()> late;
};

namespace {

void Expire(const std::shared_ptr<Latch::Call>& call, bool closing = false) {
  std::lock_guard<std::mutex> l(call->mu);
  call->expired = true;
  call->closed = call->closed || closing;
  call->cv.notify_all();
}

}  // namespace

std::shared_ptr<Latch> Latch::New() { return std::shared_ptr<Latch>(new Latch()); }

Latch::Waited Latch::Run(clock::Clock& clk, clock::Executor& executor, std::chrono::nanoseconds bound,
                         Attempt attempt) {
  auto call = std::make_shared<Call>();
  call->late = std::move(attempt.late);
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Waited::kClosed;
    if (given_up_ > 0) return Waited::kHung;
    id = ++next_;
    calls_[id] = Entry{call, std::move(attempt.cancel), false};
  }
  // The task holds the latch: a call given up on may end after every caller has gone.
  auto end = [self = shared_from_this(), call, id] {
    bool gave_up = false;
    {
      std::lock_guard<std::mutex> l(call->mu);
      call->done = true;
      gave_up = call->abandoned;
      call->cv.notify_all();
    }
    // The answer came: the keyring is back even before a late answer is zeroed.
    self->Ended(id);
    if (gave_up && call->late) call->late();
  };
  auto timer = clk.AfterFunc(bound, [weak = std::weak_ptr<Call>(call)] {
    if (auto c = weak.lock()) Expire(c);
  });
  clock::PostOrElse(
      executor,
      [run = std::move(attempt.run), end] {
        run();
        end();
      },
      [dropped = std::move(attempt.dropped), end] {
        if (dropped) dropped();
        end();
      });

  std::vector<std::shared_ptr<Call>> others;
  bool closed = false;
  bool zero_here = false;
  {
    std::unique_lock<std::mutex> l(call->mu);
    call->cv.wait(l, [&] { return call->done || call->expired; });
    if (call->done && !call->closed) {
      l.unlock();
      timer->Stop();
      return Waited::kAnswered;
    }
    // Under the call's lock, so that its end (which takes that lock first) cannot come between.
    call->abandoned = true;
    closed = call->closed;
    if (call->done) {
      // Cancelled by the close and already back: its end has passed, so its answer is dropped here.
      zero_here = true;
    } else {
      bool latch_closed = false;
      others = GaveUp(id, latch_closed);
      closed = closed || latch_closed;
    }
  }
  timer->Stop();
  if (zero_here && call->late) call->late();
  for (const auto& other : others) Expire(other);
  return closed ? Waited::kClosed : Waited::kTimedOut;
}

std::vector<std::shared_ptr<Latch::Call>> Latch::GaveUp(std::uint64_t id, bool& closed) {
  std::vector<std::shared_ptr<Call>> others;
  std::lock_guard<std::mutex> l(mu_);
  closed = closed_;
  if (auto it = calls_.find(id); it != calls_.end() && !it->second.given_up) {
    it->second.given_up = true;
    ++given_up_;
  }
  for (auto& [other_id, entry] : calls_) {
    if (other_id == id || entry.given_up) continue;
    if (auto c = entry.call.lock()) others.push_back(std::move(c));
  }
  return others;
}

void Latch::Ended(std::uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  if (it->second.given_up) --given_up_;
  calls_.erase(it);
}

bool Latch::Hung() const {
  std::lock_guard<std::mutex> l(mu_);
  return given_up_ > 0;
}

void Latch::Close() {
  std::vector<std::function<void()>> cancels;
  std::vector<std::shared_ptr<Call>> waiting;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (auto& [id, entry] : calls_) {
      if (entry.cancel) cancels.push_back(entry.cancel);
      if (auto c = entry.call.lock()) waiting.push_back(std::move(c));
    }
  }
  // The waiters first: a cancelled call's quick end is not an answer to hand on.
  for (const auto& c : waiting) Expire(c, /*closing=*/true);
  for (const auto& cancel : cancels) cancel();
}

std::shared_ptr<Latch> ProcessLatch() {
  // Never destroyed: a call under way at exit may still end on a worker.
  static const auto* latch = new std::shared_ptr<Latch>(Latch::New());
  return *latch;
}

}  // namespace quiv::secrets
