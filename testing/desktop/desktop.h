// A private X display for the desktop tests: a real Xvfb that the test starts itself (-displayfd, no
// TCP) and that is killed when the fixture goes (or when the test process dies).
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace quiv::testing {

class Xvfb {
 public:
  // The Xvfb program on PATH, or empty when there is none (the caller then skips with a reason).
  static std::string Find();
  // Starts Xvfb with one screen of that geometry and waits (up to 10 s of real time) for it to name
  // its display.
  static base::Result<std::unique_ptr<Xvfb>> Start(const std::string& screen = "320x240x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for XOpenDisplay and $DISPLAY.
  const std::string& Display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A private session bus: a real dbus-daemon started by the test (--print-address), killed when the
// fixture goes or the test process dies. The services it starts (the accessibility bus) keep their
// sockets in a runtime folder of its own ($XDG_RUNTIME_DIR), removed with it.
class SessionBus {
 public:
  // Fails when there is no dbus-daemon on PATH (the caller then skips with the reason).
  static base::Result<std::unique_ptr<SessionBus>> Start();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // For $DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  SessionBus(pid_t pid, std::string address, std::string runtime)
      : pid_(pid), address_(std::move(address)), runtime_(std::move(runtime)) {}
  pid_t pid_;
  std::string address_;
  std::string runtime_;
};

}  // namespace quiv::testing
