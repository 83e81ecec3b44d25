// The machine around the app: whether another program records from the microphone (MicUse, read
// from the sound server's source outputs, with this app and its own children left out and a
// reading believed only once it has held), and whether the screen is locked, the machine runs on
// battery or in its power-saver profile (Real, from logind, UPower and power-profiles-daemon on
// the system bus).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"

namespace quiv::syswatch {

using Duration = std::chrono::nanoseconds;
using Cancel = std::function<void()>;

struct Proc {
  int pid = 0;
  std::string bundle;  // the program's name; empty when the server does not know it
};

class ProcSource {
 public:
  virtual ~ProcSource() = default;
  virtual std::vector<Proc> Capturing() = 0;
};

// Change notices of a ProcSource: `fn` runs on the source's own thread and must not wait.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual std::pair<Cancel, bool> Watch(std::function<void()> fn) = 0;
};

struct MicUseOptions {
  std::shared_ptr<ProcSource> src;
  std::function<bool(int pid)> self;  // true: not another app
  Duration poll = std::chrono::seconds(1);
  Duration hold = std::chrono::seconds(2);
  Duration rescan = std::chrono::seconds(20);
  std::function<void(bool busy)> on_change;
  std::shared_ptr<clock::Clock> clock;        // the system clock when null
  std::shared_ptr<clock::Executor> executor;  // the readings run here; the default executor when null
};

// Programs never counted as another app using the microphone.
bool NeverCounted(const std::string& bundle);

// The settle interval: hold / 8, clamped to 5–250 ms.
Duration Settle(Duration hold);

class MicUse {
 public:
  explicit MicUse(MicUseOptions o);
  ~MicUse();
  void Start();
  void Close();
  std::string Who();
  bool Busy();
  // One reading of the source as a tick takes it: whether another app records, and which.
  std::pair<bool, std::string> ReadOnce();

 private:
  void Tick(std::uint64_t gen);
  void Kick(std::uint64_t gen);
  void Arm(std::uint64_t gen, Duration d);

  MicUseOptions o_;
  std::mutex tick_mu_;  // one reading at a time; Close waits on it for a reading under way
  std::mutex mu_;
  bool busy_ = false, raw_ = false;
  clock::Time since_{};
  std::string who_;
  bool running_ = false, watching_ = false;
  std::uint64_t gen_ = 0;
  std::shared_ptr<clock::Timer> timer_;
  Cancel cancel_watch_;
  int inflight_ = 0;
  std::condition_variable idle_;
};

// This process or one of its descendants (its parents walked through /proc, 16 steps at most).
bool SelfOrChild(int pid);

// Source outputs of the sound server (PulseAudio or PipeWire's pulse server) that do not record a
// monitor, at most 64; change notices through the server's subscription. No server: none, not ok.
class RealProcs final : public ProcSource, public Watcher {
 public:
  RealProcs();
  ~RealProcs() override;
  std::vector<Proc> Capturing() override;
  std::pair<Cancel, bool> Watch(std::function<void()> fn) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The three system probes and their change notices.
class Real {
 public:
  struct Options {
    std::string bus_address;  // the system bus when empty
  };
  explicit Real(Options o = {});
  ~Real();
  // `fn` runs in a task of its own on every change; the cancel function runs once.
  Cancel Watch(std::function<void()> fn);
  bool Locked();
  bool LowPower();
  bool OnBattery();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quiv::syswatch
