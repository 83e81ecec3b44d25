// The presence controller decides, from what the user can see (a face client attached, the panel, the
// room windows), machine sleep and sign-in, whether the two cloud links are open, held open for a turn
// in flight, or closed, and which presence word is declared to them. It drives one Link (the Node's
// proxy over both links) and keeps the decision current with four kinds of timer on the injected
// clock: a stage timer per room window, the turn hold, the hidden poll and the visible catch-up.
//
// Locks: act_ serialises evaluations and is held across every link call of one; mu_ guards the
// fields. Always act_ then mu_; mu_ is never held while the link or the change callback runs, so
// State may be called from inside the change callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"

namespace quiv::presence {

inline constexpr const char* kActive = "active";
inline constexpr const char* kInactive = "inactive";
inline constexpr const char* kNone = "none";
inline constexpr const char* kOpen = "open";
inline constexpr const char* kClosed = "closed";
inline constexpr const char* kHeldForTurn = "held_for_turn";

inline constexpr clock::Duration kIdleAfter = std::chrono::seconds(120);
inline constexpr clock::Duration kStaleAfter = std::chrono::seconds(600);
inline constexpr clock::Duration kCloseGrace = std::chrono::seconds(2);
inline constexpr clock::Duration kTurnHold = std::chrono::seconds(10);
inline constexpr clock::Duration kHiddenPoll = std::chrono::seconds(60);
inline constexpr clock::Duration kCatchUp = std::chrono::seconds(30);

// The link surface the controller drives. The last three operations are optional: the controller asks
// Offers at the moment of use and does without one that is missing.
class Link {
 public:
  enum class Extra { kCloseHidden, kPollOnce, kCatchUpOnce };
  virtual ~Link() = default;
  // Work in flight: a Companion turn running or queued, acknowledgements or waiters, a live call.
  virtual bool Busy() = 0;
  // Closes both links within the grace; returns when done.
  virtual void Close(clock::Duration grace) = 0;
  virtual void Declare(const std::string& word) = 0;
  // Either link has a connection (authenticated or not yet).
  virtual bool LinkOpen() = 0;
  virtual void Open() = 0;
  // Open, and dial at once, skipping any back-off wait.
  virtual void Summon() = 0;

  virtual bool Offers(Extra) { return false; }
  virtual void CloseHidden(clock::Duration grace) { Close(grace); }
  virtual void PollOnce() {}
  virtual void CatchUpOnce() {}
};

struct Window {
  std::string id, room;
  bool visible = false;  // visible and not minimised
  bool focused = false;
};

struct Snapshot {
  bool face = false;
  bool panel = false;           // the panel is shown and a face is attached
  std::vector<Window> windows;  // sorted by id, byte order
  bool asleep = false;
  std::string declared = kNone;
  std::string link = kClosed;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<Link> link;
  // Where Poke's evaluation runs; the default executor when null.
  std::shared_ptr<clock::Executor> executor;
  // After a timer- or poke-driven evaluation changed the declared or link word.
  std::function<void()> on_change;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> New(Config cfg);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Snapshot State();
  void SetFace(bool attached);
  // Both return the declared word after their evaluation.
  std::string SetPanel(bool shown);
  std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                        bool minimised);
  void CloseWindow(const std::string& id);
  void SetSignedIn(bool signed_in);
  // Marks the machine asleep, evaluates, then calls done when given.
  void Sleep(std::function<void()> done);
  void Wake();
  // At shutdown: asleep from now on, which closes the links.
  void Quit();
  // Evaluates, with the change callback, on the executor and returns at once. Pokes coalesce: at most
  // one evaluation runs and one more is pending, whatever the number of pokes meanwhile.
  void Poke();

  explicit Controller(Config cfg);

 private:
  struct Win {
    std::string room;
    bool visible = false, focused = false, minimised = false;
    clock::Time since{};  // zero unless visible, not minimised and not focused
    std::shared_ptr<clock::Timer> timer;
    std::uint64_t timer_seq = 0;
  };
  struct Slot {  // one of the hold, poll and catch-up timers
    std::shared_ptr<clock::Timer> timer;
    std::uint64_t seq = 0;
  };
  enum class SlotKind { kHold, kPoll, kCatchUp };

  int StageLocked(const Win& w, clock::Time now) const;
  int BestStageLocked(clock::Time now) const;
  void ArmStageLocked(const std::string& id, const std::shared_ptr<Win>& w);
  void StageFired(const std::string& id, std::weak_ptr<Win> w, std::uint64_t seq);
  // Arms the slot when it is empty; returns nothing to stop.
  void ArmSlotLocked(SlotKind k);
  // Empties the slot; the caller stops the returned timer after releasing mu_.
  std::shared_ptr<clock::Timer> TakeSlotLocked(SlotKind k);
  void SlotFired(SlotKind k, std::uint64_t seq);
  Slot& SlotOf(SlotKind k);
  void Evaluate(bool notify);
  void RunPokes();

  const Config cfg_;
  std::mutex act_;
  std::mutex mu_;
  bool face_ = false, panel_ = false, asleep_ = false, signed_in_ = false, summon_ = false;
  std::map<std::string, std::shared_ptr<Win>> windows_;
  std::string declared_ = kNone;
  std::string link_state_ = kClosed;
  bool held_before_ = false;
  Slot hold_, poll_, catch_up_;
  std::uint64_t seq_ = 0;
  bool poke_running_ = false, poke_pending_ = false;
};

}  // namespace quiv::presence
