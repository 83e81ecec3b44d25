/*
 * Runs a repeating check of the endpoint on a clock timer. Each Tick does one CheckNow and then
 * arms the next timer, until Stop is called or the lock is found lost. The flags under mu_ tie
 * timer callbacks, direct callers and Stop together, while the endpoint and server are called with
 * mu_ released.
 */
#include "internal/rpc/keeper.h"

namespace quiv::rpc {

std::shared_ptr<SocketKeeper> SocketKeeper::Start(Endpoint& endpoint, Server& server, Options opts) {
  std::shared_ptr<SocketKeeper> k(new SocketKeeper(endpoint, server, std::move(opts)));
  // Not done in the constructor, since weak_from_this yields an empty pointer until a shared_ptr
  // owns the object.
  k->Arm();
  return k;
}

SocketKeeper::SocketKeeper(Endpoint& endpoint, Server& server, Options opts)
    : endpoint_(endpoint), server_(server), opts_(std::move(opts)) {}

SocketKeeper::~SocketKeeper() { Stop(); }

void SocketKeeper::Arm() {
  // A strong reference here would let the pending timer keep the keeper alive.
  std::weak_ptr<SocketKeeper> weak = weak_from_this();
  auto timer = opts_.clock->AfterFunc(opts_.every, [weak] {
    if (auto k = weak.lock()) k->Tick();
  });
  std::lock_guard l(mu_);
  // Stop may have run after the timer was made but before it was stored, so it could not have
  // stopped this one.
  if (stopped_) {
    timer->Stop();
    return;
  }
  timer_ = std::move(timer);
}

void SocketKeeper::Tick() {
  CheckNow();
  {
    std::lock_guard l(mu_);
    if (stopped_ || gave_up_) return;
  }
  Arm();
}

bool SocketKeeper::CheckNow() {
  {
    std::unique_lock l(mu_);
    if (stopped_ || gave_up_) return false;
    checking_ = true;
  }
  auto kept = endpoint_.Keep();
  bool rebound = kept && *kept;
  if (rebound) server_.ListenerReplaced();
  std::string fault = kept ? std::string() : kept.error().Text();
  bool lost = !kept && kept.error().Is(kErrLockLost);
  bool tell = false;
  {
    std::lock_guard l(mu_);
    checking_ = false;
    if (lost) gave_up_ = true;
    // A success leaves fault empty and so clears last_fault_; the same fault coming back later is
    // logged again.
    if (fault != last_fault_) {
      tell = !fault.empty();
      last_fault_ = fault;
    }
  }
  cv_.notify_all();
  if (rebound) Log("warn", "the socket was gone; listening on it again");
  if (lost)
    Log("error", "the lock file was replaced and another process holds it; the socket is left to it", fault);
  else if (tell)
    Log("error", "the socket is gone and cannot be bound again", fault);
  return rebound;
}

void SocketKeeper::Stop() {
  std::shared_ptr<clock::Timer> timer;
  {
    std::unique_lock l(mu_);
    stopped_ = true;
    timer = std::move(timer_);
    // Waiting releases mu_, which CheckNow needs to clear checking_.
    cv_.wait(l, [&] { return !checking_; });
  }
  if (timer) timer->Stop();
}

void SocketKeeper::Log(std::string_view level, std::string_view msg, const std::string& err) {
  if (!opts_.log) return;
  std::string socket = endpoint_.Paths().socket;
  if (err.empty())
    opts_.log->Log(level, "rpc", msg, "socket", socket);
  else
    opts_.log->Log(level, "rpc", msg, "socket", socket, "err", err);
}

}  // namespace quiv::rpc
