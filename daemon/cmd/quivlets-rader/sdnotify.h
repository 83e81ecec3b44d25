// The service manager's readiness protocol (Type=notify): one datagram of "KEY=value" lines to the
// socket named by NOTIFY_SOCKET. The daemon takes the address once at start and removes the variable,
// so the programs it starts (tmux and the shells in it, the children) never notify in its name.
#pragma once

#include <string>
#include <string_view>

namespace quiv::rader {

class Notifier {
 public:
  // From NOTIFY_SOCKET (a path, or "@name" for the abstract namespace); the variable is removed.
  // Call before any thread starts.
  static Notifier FromEnv();
  explicit Notifier(std::string address) : address_(std::move(address)) {}

  // Sends `state` (lines such as "READY=1\nSTATUS=serving on /run/x"); false when no manager asked
  // or the send failed. Nothing waits on the manager.
  bool Send(std::string_view state) const;
  bool Active() const { return !address_.empty(); }

 private:
  std::string address_;
};

}  // namespace quiv::rader
