// The login keyring on Linux: items of the freedesktop Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC), in the default collection only, each with the attributes "service" (the store's
// service) and "account" (the item name).
//
// Three promises the daemon relies on:
//  - No prompt, ever. A locked or missing default collection is kErrUnavailable; the library's
//    prompt hooks are replaced by ones that refuse, so even a collection locked between the check and
//    the write cannot raise a dialog.
//  - Every call is bounded in time. The work runs as a task of the executor with a cancellable; when
//    the deadline passes the call answers kErrUnavailable at once and the task is cancelled, so a
//    stuck bus peer cannot stall start-up. An executor that drops the task (drained at shutdown)
//    makes the call answer kErrUnavailable at once.
//  - The session bus is DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; with neither the store
//    is unavailable (a bus is never launched on demand). Each call makes its own proxy and looks the
//    default collection up afresh: nothing is cached between calls but GLib's shared connection,
//    which is told not to end the process when the bus goes away.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/clock/executor.h"
#include "internal/secrets/secrets.h"

namespace quiv::secrets {

struct SecretServiceOptions {
  std::string service;  // the "service" attribute of every item
  // The bound on each whole operation (connect, open the session, search, read or write).
  std::chrono::milliseconds timeout{5000};
  // Where the bus calls run; the shared default executor when null.
  std::shared_ptr<clock::Executor> executor;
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
