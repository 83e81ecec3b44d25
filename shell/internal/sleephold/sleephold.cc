/*
 * Asks logind over D-Bus for an inhibitor lock, which lasts while its file descriptor is open.
 * Holder gets the descriptor from a Backend and returns a closure that gives it back.
 */
#include "internal/sleephold/sleephold.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>

namespace quiv::sleephold {

namespace {

class LogindBackend final : public Backend {
 public:
  explicit LogindBackend(std::string address) : address_(std::move(address)) {}

  std::optional<int> Create(std::string_view what, std::string_view why) override {
    sd_bus* bus = nullptr;
    int r;
    if (address_.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
      // A message bus, unlike a direct peer, expects the Hello handshake, which this turns on
      // before the start.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      sd_bus_unref(bus);
      return std::nullopt;
    }
    std::string w(what), y(why);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", w.c_str(), kWho,
                           y.c_str(), kMode);
    std::optional<int> out;
    int fd = -1;
    // The copy is numbered 3 or higher, clear of the standard streams, and is close-on-exec, so a
    // program started later cannot inherit it and prolong the lock.
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) {
      // The message owns its descriptor; the hold keeps a copy of its own.
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own >= 0) out = own;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    // The connection can go now, as the lock hangs on the descriptor alone.
    sd_bus_flush_close_unref(bus);
    return out;
  }

  void Release(int fd) override { ::close(fd); }

 private:
  std::string address_;
};

}  // namespace

std::shared_ptr<Backend> Logind(std::string bus_address) {
  return std::make_shared<LogindBackend>(std::move(bus_address));
}

Holder::Holder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {
  if (!backend_) backend_ = Logind();
}

Release Holder::Hold(std::string_view reason, bool /*display*/) const {
  std::optional<int> fd = backend_->Create(kWhat, reason);
  // Shared by all copies of the closure: a second close could hit an unrelated file that has since
  // got the same number.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Holds the backend itself, so it may outlive the Holder. Without a descriptor it does nothing.
  return [backend = backend_, fd, once] {
    if (once->exchange(true)) return;
    if (fd) backend->Release(*fd);
  };
}

}  // namespace quiv::sleephold
