// The relay client: the daemon's one websocket to the cloud relay. Each connection writes the
// authentication frame first; then Send encodes each frame straight into a reused buffer and hands
// it to the websocket's own write queue (at most kQueueSize frames not yet written), with no task
// of ours between the caller and the socket; the re-authentication goes before the token expires,
// and frames are read for OnFrame. The dial loop, its
// back-off with jitter, the dial budget, the keep-alive and the end of a session come from the
// link supervisor of linkloop; only the relay's frames are written here, as its Protocol.
//
// The JWT rides the first frame only: never in the URL (CheckURL refuses a query), a log line or an
// error text.
//
// Threading. Send, Up and Close may be called from any task and never wait; frames leave in the
// order of their Send (and of their seq). The supervisor's loop reads; the writes run on the
// websocket's pump; a re-authentication is a short task of the configured executor; timers run on
// the configured clock. OnFrame runs on the reading task, in order.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/keys/secure.h"
#include "internal/linkloop/supervisor.h"
#include "internal/logring/logger.h"
#include "internal/wblink/frames.h"

namespace quiv::wblink {

inline constexpr std::size_t kQueueSize = 128;

// A token for the relay and its expiry (the epoch for none: never renewed).
struct RelayToken {
  keys::SecureBytes jwt;
  clock::Time expiry{};
};

struct RelayConfig {
  std::string url;
  bool allow_plain_loopback = false;  // plain ws to 127.0.0.1, localhost or ::1 (test builds)
  std::function<Result<RelayToken>(const base::Context&)> auth;  // required
  std::string device_key;                      // unpadded base64url of the laptop's static public key
  std::shared_ptr<clock::Clock> clock;         // default real
  std::shared_ptr<clock::Executor> executor;   // the writing tasks; default shared pool
  linkloop::Dialer dial;                       // default: egress's websocket
  std::function<void(const Frame&)> on_frame;  // required
  std::function<void()> on_up;                 // optional
  std::function<void(std::string_view reason)> on_down;  // optional
  std::function<double()> rand;                          // in [0, 1); default uniform
  std::shared_ptr<logring::Logger> log;
  std::string extra_roots_pem;  // roots beside the system's (tests)
};

// The URL rules: wss always; plain ws to a loopback host only when allowed; never a query.
base::Status CheckURL(std::string_view url, bool allow_plain_loopback);

class Relay {
 public:
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Queues a frame; a wb.relay frame takes the next relay sequence number first.
  base::Status Send(Frame f);
  bool Up() const;
  // Closes the current connection with 1000 and the reason; Run redials after its back-off. The
  // future is ready once the close has ended (its handshake answered, failed or out of time), at once
  // when there is no connection: who stops the run waits for it, so that the relay hears the reason.
  std::shared_future<void> Close(std::string_view reason);
  // The connection loop, until ctx ends (it returns within a second of that).
  void Run(const base::Context& ctx);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Relay>> NewRelay(RelayConfig cfg);
  explicit Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<Relay>> NewRelay(RelayConfig cfg);

}  // namespace quiv::wblink
