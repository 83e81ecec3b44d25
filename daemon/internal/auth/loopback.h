// The one-shot loopback server of a Google flow: GET /cb on 127.0.0.1 at a port of the system's
// choosing, and a substitute provider under "/__idp/" when one is installed. It delivers at most
// one result (the code, an error or a cancel) and closes at most once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/apivell/identity.h"
#include "internal/auth/auth.h"
#include "internal/clock/executor.h"

namespace quiv::auth {

struct CbResult {
  std::string code;
  std::optional<apivell::SignInError> err;
  bool cancelled = false;
};

class Loopback : public std::enable_shared_from_this<Loopback> {
 public:
  // The most connections served at once; more wait in the listen queue.
  static constexpr int kMaxConns = 8;

  // Listens and serves on a task of executor. on_result runs once, on the delivering thread, with
  // no lock of the loopback held.
  static base::Result<std::shared_ptr<Loopback>> Open(std::string state, LoopbackHandler idp,
                                                      std::shared_ptr<clock::Executor> executor,
                                                      std::function<void(CbResult)> on_result);
  ~Loopback();

  const std::string& host() const { return host_; }  // "127.0.0.1:PORT"
  std::string base() const { return "http://" + host_; }

  // The first delivery counts; later ones do nothing. Never waits.
  void Deliver(CbResult r);
  // Delivers the cancelled result and closes.
  void Cancel();
  // Once: stops accepting, lets requests under way finish for at most 500 ms, then closes every
  // connection and the listener and waits for the serving task to end. Must not run on that task.
  void Close();

  struct Impl;
  Loopback();

 private:
  std::unique_ptr<Impl> impl_;
  std::string host_;
};

}  // namespace quiv::auth
