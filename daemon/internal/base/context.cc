/*
 * Implements cancellation as a tree of shared states, each guarded by its own mutex. A child
 * registers a callback with its parent, so a cancel travels down through the same map that
 * OnCancel fills for anyone else. The child holds a strong link up to its parent while the
 * parent's callback holds only a weak one down, so the two form no ownership cycle. Deadlines are
 * copied at creation and compared with the clock only when Err() is asked.
 */
#include "internal/base/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace quiv::base {

struct ScopeState {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Context::TimePoint> deadline;
  // Starts at 1, so an id of 0 marks a Registration that holds no callback.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Context::Registration parent_reg;  // keeps this scope's link to its parent's cancellation
};

namespace {

void CancelScope(const std::shared_ptr<ScopeState>& s) {
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // The callbacks leave the map under the lock but run after it is released, since one of them
    // may lock this mutex again, for example by calling Err() on the scope.
    fns.swap(s->callbacks);
  }
  for (auto& [id, fn] : fns) fn();
}

std::shared_ptr<ScopeState> NewChild(const std::shared_ptr<ScopeState>& parent) {
  auto child = std::make_shared<ScopeState>();
  if (!parent) return child;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  std::weak_ptr<ScopeState> weak = child;
  // If the parent is already cancelled, OnCancel runs this at once, so the child starts out
  // cancelled and parent_reg stays empty.
  child->parent_reg = Context(parent).OnCancel([weak] {
    if (auto c = weak.lock()) CancelScope(c);
  });
  return child;
}

}  // namespace

Context::Context() = default;

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent.s_)); }

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto child = NewChild(parent.s_);
  std::lock_guard lock(child->mu);
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  return Context(child);
}

void Context::Cancel() const {
  if (s_) CancelScope(s_);
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return kErrCanceled;
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) return kErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!s_) return reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      reg.scope_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept : scope_(std::move(o.scope_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    scope_ = std::move(o.scope_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!scope_) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(scope_->mu);
    auto it = scope_->callbacks.find(id_);
    // Nothing is found once CancelScope has taken the map, so a late Reset only lets go of the
    // scope.
    if (it != scope_->callbacks.end()) {
      dropped = std::move(it->second);
      scope_->callbacks.erase(it);
    }
  }
  scope_.reset();
  id_ = 0;
}

}  // namespace quiv::base
