// Cancellation scopes for calls that wait on the outside world (HTTP exchanges, dials, links).
//
// A Context is a cheap handle to a shared scope. Cancelling a scope cancels every scope derived from
// it. A deadline is not a timer: nothing fires when it passes; whoever waits reads Deadline() and
// bounds its own wait, and Err() reports the deadline once it has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace quiv::base {

struct ScopeState;

inline const Error kErrCanceled = Error::Sentinel("context canceled");
inline const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// The caller's scope ended (cancelled or out of time): such an error is passed up as it is, never
// retried nor turned into a refusal of the peer's.
inline bool IsContextEnd(const Error& e) { return e.Is(kErrCanceled) || e.Is(kErrDeadlineExceeded); }

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The background scope: never cancelled, no deadline.
  Context();

  static Context Background() { return Context(); }
  // A child scope that the caller cancels with Cancel(); it is also cancelled with its parent.
  static Context WithCancel(const Context& parent);
  // A child scope with a deadline (the earlier of the parent's and the given one).
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout) {
    return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
  }

  // Cancels this scope and every scope derived from it. Cancelling the background scope does nothing.
  void Cancel() const;

  // Cancelled explicitly or past its deadline.
  bool Done() const { return Err().has_value(); }
  // kErrCanceled, kErrDeadlineExceeded, or nothing while the scope is live.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the scope is cancelled (not when its deadline passes), on the cancelling
  // task, without any lock held; at once on this task when it is already cancelled. Destroying or
  // resetting the registration before that stops the call; a call already under way finishes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<ScopeState> scope_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // For the scope machinery only.
  explicit Context(std::shared_ptr<ScopeState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<ScopeState> s_;  // null for the background scope
};

}  // namespace quiv::base
