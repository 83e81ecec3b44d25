// The login keyring on Linux: items of the freedesktop Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC), in the default collection only, each with the attributes "service" (the store's
// service) and "account" (the item name).
//
// Three promises the daemon relies on:
//  - No prompt, ever. A locked or missing default collection is kErrUnavailable; the library's
//    prompt hooks are replaced by ones that refuse, so even a collection locked between the check and
//    the write cannot raise a dialog.
//  - Every call is bounded in time, and a silent keyring costs one bound, not one per call. The work
//    runs as a task of the executor; when the bound passes the call answers kErrUnavailable (marked
//    kErrNoAnswer) and the keyring counts as hung on the store's latch (latch.h) until the task's late
//    answer comes, whose bytes are zeroed. Meanwhile every call of every store on that latch answers
//    the same at once, so a stuck bus peer cannot stall start-up. An executor that drops the task
//    (drained at shutdown) makes the call answer kErrUnavailable at once.
//  - The session bus is DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; with neither the store
//    is unavailable (a bus is never launched on demand). Each call makes its own proxy and looks the
//    default collection up afresh: nothing is cached between calls but GLib's shared connection,
//    which is told not to end the process when the bus goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/secrets/latch.h"
#include "internal/secrets/secrets.h"

namespace quiv::secrets {

struct SecretServiceOptions {
  std::string service;  // the "service" attribute of every item
  // The bound on each whole operation (connect, open the session, search, read or write).
  std::chrono::milliseconds timeout{kCallBound};
  // Where the bus calls run; the shared default executor when null.
  std::shared_ptr<clock::Executor> executor;
  // What the bound is measured on; the real clock when null.
  std::shared_ptr<clock::Clock> clock;
  // Shared by every reader of the keyring; ProcessLatch() when null.
  std::shared_ptr<Latch> latch;
  // Shown a call's late answer after its bytes were zeroed (tests check the zeroing).
  std::function<void(std::string_view)> on_late;
};

class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(SecretServiceOptions opts);

  base::Result<SecretBytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;
  base::Status Delete(std::string_view name) override;

 private:
  SecretServiceOptions opts_;
};

}  // namespace quiv::secrets
