// Keeps the daemon findable: every few seconds, one cheap look at the socket path (and at the lock and
// token files); when someone removed the socket, or its folder, the endpoint binds it again and the
// server's accept loops go on with the new socket. Clients of a daemon whose socket was deleted find
// it again within kSocketBackWithin instead of being told it is not running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "internal/rpc/endpoint.h"
#include "internal/rpc/server.h"

namespace quiv::rpc {

class SocketKeeper : public std::enable_shared_from_this<SocketKeeper> {
 public:
  struct Options {
    std::shared_ptr<clock::Clock> clock;   // the checks' timer; required
    std::shared_ptr<logring::Logger> log;  // component "rpc"; may be null
    std::chrono::nanoseconds every = kSocketCheckEvery;
  };

  // Checks every opts.every until Stop. The endpoint and the server must outlive Stop.
  static std::shared_ptr<SocketKeeper> Start(Endpoint& endpoint, Server& server, Options opts);
  ~SocketKeeper();

  // No check after it returns (one under way is waited for).
  void Stop();

  // One check, on the caller's thread; true when the socket was bound again.
  bool CheckNow();

 private:
  SocketKeeper(Endpoint& endpoint, Server& server, Options opts);
  void Arm();
  void Tick();
  void Log(std::string_view level, std::string_view msg, const std::string& err = {});

  Endpoint& endpoint_;
  Server& server_;
  const Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool checking_ = false;
  bool gave_up_ = false;    // another process holds the lock now: its socket is not ours to touch
  std::string last_fault_;  // logged once until it changes or the socket is back
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::rpc
