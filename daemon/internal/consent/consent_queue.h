// The release queue: a text the phone released while its Claude session was busy waits here and is
// typed at a later turn end, one per turn end, in arrival order, once the terminal has been quiet for
// the line's window; every consent rule is asked again at the moment of typing, and the releasing
// phone is told how each one ended ("wb.draft.gone"). It also keeps the line bookkeeping the
// immediate release shares: the turn-end epochs, the stranded mark of a line left holding typed text
// without Enter, and the quiet window.
//
// Locks: mu_ guards every map below it. No callback (the sessions, the prompts, typing, the audit,
// the phone frames, on_queue) runs while it is held. Drains run as tasks on the executor, at most one
// per session; the expiry and quiet timers run on the clock and only drop or kick.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/consent.h"
#include "internal/consent/consent_draft.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::consent {

// The line's quiet window without the user at that terminal, and with them.
inline constexpr std::chrono::seconds kQuietWindow{2};
inline constexpr std::chrono::seconds kQuietWindowAtLaptop{15};
// What the quiet timer adds to the time left, so that it fires after the window, not on its edge.
inline constexpr std::chrono::milliseconds kQuietSlack{50};

// One waiting release: a copy of the released draft (with its created time), the releasing device,
// the seat id the release named and whether it rode on the draft's one-use seat.
struct QueuedRelease {
  Draft d;
  std::string dev;
  std::string seat_id;
  bool one_use = false;
};

// Whether a session in this permission mode takes a text thrown in from the phone.
bool ModeTakesText(const std::string& mode, bool auto_seat);
// Whether a text would run as a command instead of being read as a message.
bool CommandPrefix(const std::string& text);

struct QueueConfig {
  std::shared_ptr<clock::Clock> clock;
  // Where a kick's drain runs; null, or `inline_drain`: on the kicking task.
  std::shared_ptr<clock::Executor> executor;
  bool inline_drain = false;
  workbench::ConsentSessions* sessions = nullptr;
  workbench::ConsentPrompts* prompts = nullptr;
  // The time since the session's last terminal output and whether there was any; unset: never busy.
  std::function<std::pair<std::chrono::nanoseconds, bool>(const std::string& sid)> quiet_for;
  // The session's quiet window; unset: 2 s.
  std::function<std::chrono::nanoseconds(const std::string& sid)> quiet_window;
  // Phone use enabled and not paused.
  std::function<bool()> usable;
  // The laptop is locked and the phone may not drive it while locked.
  std::function<bool()> locked_out;
  std::function<std::optional<Seat>(const std::string& sid)> seat_for;
  std::function<bool(const std::string& sid)> auto_seat;
  // Types the text with Enter against prompt generation gen, as the phone.
  std::function<base::Result<Typed>(const std::string& sid, uint64_t gen, const std::string& text)> type;
  // (actor, sid, device, bytes, outcome, reason) of a "release" row.
  std::function<void(const std::string& actor, const std::string& sid, const std::string& device,
                     int64_t bytes, const std::string& outcome, const std::string& reason)>
      audit;
  // Sends a frame to the ready drive phones of one device.
  std::function<void(const nlohmann::json& frame, const std::string& device)> send;
  // A session's waiting releases changed.
  std::function<void(const std::string& sid)> on_queue;
  // How many releases one session may hold: no more than the drafts that could wait.
  size_t per_session = kMaxDrafts;
};

class ReleaseQueue : public std::enable_shared_from_this<ReleaseQueue> {
 public:
  static std::shared_ptr<ReleaseQueue> New(QueueConfig cfg);
  ReleaseQueue(const ReleaseQueue&) = delete;
  ReleaseQueue& operator=(const ReleaseQueue&) = delete;

  // --- the line, shared with the immediate release
  // A state the session reported; an entry into "review" or "done" is a turn end, and kicks the
  // session's queue when it has one.
  void NoteState(const std::string& sid, const std::string& state);
  // A release was typed at once in the current turn.
  void NoteTyped(const std::string& sid);
  void NoteStranded(const std::string& sid);
  void LineClean(const std::string& sid);
  bool IsStranded(const std::string& sid);
  // The time left of the window and whether the line is busy (output less than `window` ago).
  std::pair<std::chrono::nanoseconds, bool> QuietLeft(const std::string& sid,
                                                      std::chrono::nanoseconds window);
  bool LineBusy(const std::string& sid);
  // The session has waiting releases or a drain is running for it.
  bool QueueBusy(const std::string& sid);
  bool Full(const std::string& sid);

  // --- the queue
  // False when the queue is closed or the session's list is full.
  bool Enqueue(QueuedRelease r);
  void Kick(const std::string& sid);
  int QueuedFor(const std::string& sid);
  // The laptop's cancel: all of a session's releases, "discarded", by "laptop".
  int CancelQueued(const std::string& sid);
  int DropQueued(const std::string& sid, const std::string& draft_id, const std::string& reason);
  int DropQueuedFor(const std::string& sid, const std::string& reason);
  // One session's releases made under one laptop seat id; one-use ones stay.
  int DropQueuedOnSeat(const std::string& sid, const std::string& seat_id, const std::string& reason);
  // Every release of one device; nothing for an empty device id.
  int DropQueuedBy(const std::string& device, const std::string& reason);
  int DropQueuedAll(const std::string& reason);
  // The session went away: its releases go "unknown_session" and its line bookkeeping is forgotten.
  void SessionGone(const std::string& sid);
  // The releases of one device, oldest first per session (the cards a phone gets on attach).
  std::vector<QueuedRelease> ForDevice(const std::string& device);
  std::optional<QueuedRelease> Find(const std::string& draft_id);
  // Stops every timer; nothing is typed or told afterwards.
  void Close();

 private:
  explicit ReleaseQueue(QueueConfig cfg);

  struct Entry {
    QueuedRelease r;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Quiet {
    uint64_t seq = 0;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Dropped {
    std::string sid, draft_id, dev;
  };

  void Drain(const std::string& sid);
  bool DrainOne(const std::string& sid);
  void ArmQuiet(const std::string& sid, std::chrono::nanoseconds left);
  bool TakeQueued(const std::string& sid, const std::string& draft_id);
  int DropWhere(const std::function<bool(const std::string& sid, const QueuedRelease&)>& match,
                const std::string& reason, const std::string& actor);
  void Gone(const std::string& device, const std::string& draft_id, const std::string& reason);
  void OnQueue(const std::string& sid);
  std::chrono::nanoseconds Window(const std::string& sid);

  QueueConfig cfg_;
  std::mutex mu_;
  std::map<std::string, std::deque<Entry>> queued_;
  std::map<std::string, Quiet> qtimer_;
  uint64_t quiet_seq_ = 0;
  std::set<std::string> draining_;
  std::set<std::string> redrain_;
  std::map<std::string, uint64_t> epoch_;
  std::map<std::string, std::string> last_st_;
  std::map<std::string, uint64_t> typed_in_;
  std::set<std::string> stranded_;
  bool closed_ = false;
};

}  // namespace quiv::consent
