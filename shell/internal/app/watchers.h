// The wake-word listener as the app makes it, and the machine around the app as the listener and the
// full-screen canvas follow it: the screen lock, power saving and battery, read once at construction
// and again on every change the system watcher reports; and whether another app records from the
// microphone.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "internal/nodelink/caller.h"
#include "internal/syswatch/syswatch.h"
#include "internal/voicecap/voicecap.h"
#include "internal/wakeword/wakeword.h"

namespace quiv::app {

struct WakeWiring {
  voicecap::Service* voice = nullptr;  // the microphone the listener borrows
  wakeword::RealConfig layout;         // where the listener and its model lie
  nodelink::Caller* caller = nullptr;  // the daemon
  std::function<void(std::string_view reason)> show_panel_for;
  std::function<void()> changed;  // the controller's wake-changed notice
  wakeword::Logf logf;
  std::shared_ptr<clock::Clock> clock;
};

// The service's options: the listener started in its wall from the layout, the daemon's calls, and a
// wake taken up opens the panel's talk view (the reason "talk").
wakeword::Options WakeOptions(const WakeWiring& w);

struct Machine {
  bool locked = false;
  bool low_power = false;
  bool on_battery = false;
  bool operator==(const Machine&) const = default;
};

// The canvas's power word: "low_power" in power saving, else "battery" on battery, else "ac".
std::string PowerWord(const Machine& m);

struct MachineWatchConfig {
  std::function<Machine()> read;  // the three probes
  // Registers a change notice (each run in a task of its own); returns its cancel function.
  std::function<syswatch::Cancel(std::function<void()>)> watch;
  std::function<void(const Machine&)> apply;
  std::function<void(const std::string&)> logf;
};

class MachineWatch {
 public:
  // Reads and applies once, then watches.
  explicit MachineWatch(MachineWatchConfig c);
  ~MachineWatch();
  MachineWatch(const MachineWatch&) = delete;
  MachineWatch& operator=(const MachineWatch&) = delete;
  // No apply runs once it returns; safe more than once.
  void Stop();

 private:
  void Changed();

  MachineWatchConfig c_;
  std::mutex apply_mu_;  // one read-and-apply at a time, so a late reading never overtakes a newer one
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  int running_ = 0;
  bool applied_ = false;
  Machine last_;
  syswatch::Cancel cancel_;
};

// The line the microphone-use watcher's change logs.
std::string OtherAppMicLine(bool busy, const std::string& who);

}  // namespace quiv::app
