// Power, idle and screen events of the machine, and holds against idle sleep.
//
// On Linux this is systemd-logind on the system bus (sd-bus):
//   sleep          PrepareForSleep(true). A "delay" sleep inhibitor is held while the daemon runs; the
//                  event's Ack releases it, which lets the machine go on to sleep. The source
//                  acknowledges by itself 5 s after the event was queued (on the injected clock), so the
//                  daemon never holds up the machine's sleep longer than that (logind's own
//                  InhibitDelayMaxSec bounds it as well).
//   wake           PrepareForSleep(false); a fresh delay inhibitor is taken for the next sleep.
//   screen_lock    the session's Lock signal, or its LockedHint turning true;
//   screen_unlock  the session's Unlock signal, or LockedHint turning false (each change reported once).
//   IdleTime       the session's IdleHint / IdleSinceHint.
//   ScreenLocked   the session's LockedHint, or the session known to be in the background of its seat
//                  (Active false: another session is in front), as a console session off the console.
//   NewHold        a "block" inhibitor on "idle" (the automatic idle action, such as idle suspend); the
//                  user's own suspend and the lid still work, as with an idle-sleep hold elsewhere.
//   DisplayAsleep  logind has no display state: always (not asleep, not known).
// The session is the one logind reports for this process, or else the user's display session.
//
// Events travel through a queue of 4: a full queue drops wake and screen events and acknowledges a
// sleep at once, so a stalled consumer never delays the machine's sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::power {

inline constexpr const char* kSleep = "sleep";
inline constexpr const char* kWake = "wake";
inline constexpr const char* kScreenLock = "screen_lock";
inline constexpr const char* kScreenUnlock = "screen_unlock";

inline constexpr std::size_t kQueueCapacity = 4;
inline constexpr std::chrono::seconds kAutoAck{5};

// The idle time has no source here: no bus, or logind knows no session of this user (a login over
// ssh, a service without a seat).
inline const base::Error kErrNoIdleSource =
    base::Error::Sentinel("power: no session to read the idle time of");
inline const base::Error kErrAlreadyRegistered =
    base::Error::Sentinel("power: already registered in this process");

// One event; copies share one acknowledgement, which runs at most once.
class Event {
 public:
  Event(std::string kind, std::function<void()> ack);
  const std::string& Kind() const { return kind_; }
  // Acknowledges once; later calls (from any thread, any copy) do nothing.
  void Ack() const;

 private:
  struct Once {
    std::mutex mu;
    std::function<void()> ack;  // emptied by the first Ack
  };
  std::string kind_;
  std::shared_ptr<Once> once_;
};

// A bounded queue that can be closed.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kQueueCapacity) : cap_(capacity) {}
  // False when full or closed.
  bool TryPush(Event e);
  // Blocks until an event comes; nullopt once closed and drained.
  std::optional<Event> Next();
  // Like Next, bounded by real time (nullopt on timeout too).
  std::optional<Event> NextFor(std::chrono::nanoseconds real_timeout);
  void Close();
  std::size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  std::size_t cap_;
  bool closed_ = false;
};

// Turns raw notices into queued events: the queue, the auto-acknowledgement and the full-queue rule.
// Codes: 1 sleep (ack lets the machine sleep), 2 wake, 3 screen lock, 4 screen unlock.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<EventQueue> queue, std::shared_ptr<clock::Clock> clk);
  void Deliver(int code, std::function<void()> sleep_ack = nullptr);
  const std::shared_ptr<EventQueue>& Queue() const { return queue_; }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<clock::Clock> clock_;
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops the source (once): ends its thread, releases its inhibitor, closes the queue.
  virtual void Close() = 0;
  virtual std::shared_ptr<EventQueue> Events() = 0;
};

struct Options {
  // The bus to find logind on; empty: the system bus.
  std::string bus_address;
  // Runs the 5 s acknowledgement; null: the real clock.
  std::shared_ptr<clock::Clock> clock;
};

// Opens the event source. Fails without a bus or without logind on it, and when a source is already
// open in this process ("power: already registered in this process").
base::Result<std::unique_ptr<Source>> New(Options opts = {});

// How long the user has been idle.
base::Result<std::chrono::nanoseconds> IdleTime(const Options& opts = {});
// (locked, known).
std::pair<bool, bool> ScreenLocked(const Options& opts = {});
// (asleep, known).
std::pair<bool, bool> DisplayAsleep(const Options& opts = {});

class Hold {
 public:
  virtual ~Hold() = default;
  // Ends the hold; later calls do nothing. Also done when the hold is destroyed.
  virtual void Release() = 0;
};

// Holds off the machine's idle sleep until Release.
base::Result<std::unique_ptr<Hold>> NewHold(const std::string& reason, const Options& opts = {});

}  // namespace quiv::power
