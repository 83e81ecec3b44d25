// The turn engine's record: this node's running turn and its queue, the turns ended, the new chats
// waiting for their acknowledgement, the completion guard and its flush, the newest tool marks, the
// drafts handed on, the other devices' running turns, the Companion's mode and the Stream outbox's
// replier; and the fields of each turn (TurnRec). What it needs of the session (whether it is up) its
// callers say, under the record's lock when the answer must hold with the session's. Its lock is
// taken last (after the record's) and calls nothing: the link creates and stops the timers and
// writes the frames outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/gateway/manager.h"
#include "internal/gateway/recent.h"

namespace quiv::gateway::detail {

// Other devices' turns: at most this many are tracked.
inline constexpr std::size_t kMaxOther = 16;

class Turns {
 public:
  using TurnP = std::shared_ptr<Manager::TurnRec>;
  using TimerP = std::shared_ptr<clock::Timer>;
  using ChatP = std::shared_ptr<Manager::ChatWait>;

  // ---- sending
  // Why a new turn may not be sent or queued now (`up`: the session is up): "droplet_away", "busy",
  // or empty when it may.
  std::string Refuse(bool up, std::size_t max_queue);
  // The turn is being sent: it is the running one.
  void Start(const TurnP& t);
  // Its message did not leave: it is not running.
  void Unstart(const TurnP& t);
  // Queues a turn; its expiry comes after (Expire). False: it is no longer queued, the timer is
  // the caller's to stop.
  void Enqueue(const TurnP& t);
  bool Expire(const TurnP& t, TimerP timer);
  // Takes the turn out of the queue; false when it was not there.
  bool Unqueue(const TurnP& t);
  std::deque<TurnP> TakeQueue();
  // The expiry timers of the queue, taken (the session came up).
  std::vector<TimerP> TakeQueueTimers();
  // The next queued turn to send (`up`: the session is up) and its expiry timer, or how long the
  // completion guard still holds it back (`arm`), or neither.
  struct Next {
    TurnP turn;
    TimerP q_timer;
    std::optional<Duration> arm;
  };
  Next PopNext(bool up, Time now);

  // ---- the completion guard
  void Done(Time now);
  std::optional<Duration> GuardLeft(Time now);
  // True once for each arming of the flush, until Disarm.
  bool ClaimArm();
  void KeepArm(TimerP timer);
  void Disarm();

  // ---- the running turn
  std::string ActiveID();
  bool Busy();
  bool IsActive(const TurnP& t);
  // The running turn when `id` is empty or names it; null otherwise.
  TurnP Node(const std::string& id);
  // The running turn, marked as ended by the link's loss.
  TurnP LoseActive();
  // The running turn as the snapshot shows it and the count queued.
  void Fill(Snapshot& snap);
  // The ids of the running and the queued turns.
  std::set<std::string> LiveIDs();
  // For benchmarks and fuzzing: this turn runs.
  void Put(const TurnP& t);

  // ---- a turn's fields
  // The turn's timers, taken.
  std::vector<TimerP> TakeTimers(const TurnP& t);
  // The turn ends: it is no longer running and is remembered as ended. Its fields as they were.
  Manager::TurnRec Finish(const TurnP& t);
  std::string Reply(const TurnP& t);
  void ClearReply();
  // The reply so far, and whether the turn was being stopped.
  std::pair<std::string, bool> ReplyAborting(const TurnP& t);
  // True when the state changed to "streaming".
  bool Streaming(const TurnP& t);
  bool Aborting(const TurnP& t);
  void AddChunk(const TurnP& t, const std::string& chunk);
  // A tool line; a settled line replaces the newest executing line of its tool.
  void AddTool(const TurnP& t, const ToolLine& line);
  void SetCards(const TurnP& t, std::vector<std::string> cards, std::string thinking);
  // Abort: the running (or queued) turn by id.
  struct Found {
    TurnP queued, active;
  };
  Found FindForAbort(const std::string& id);
  void ArmAbort(const TurnP& t, TimerP timer);
  // True the first time the turn is to be sent again.
  bool MarkResent(const TurnP& t);
  void KeepResend(const TurnP& t, TimerP timer);

  // ---- ended turns, new chats, tool marks and drafts
  bool Closed(const std::string& id);
  void AddClosed(const std::string& id);
  void AddChat(const std::string& id, ChatP w);
  void DropChat(const std::string& id);
  ChatP TakeChat(const std::string& id);
  // An executing tool of turn `id`; `quick`: the question card's tool.
  void MarkTool(const std::string& id, bool quick);
  void ClearMarks(const std::string& id);
  // The quick-card turn and whether this laptop runs it.
  std::pair<std::string, bool> Quick();
  // A draft: false when it was handed on before; fills its turn and mine from the newest tool mark
  // (or the running turn for mail); `changed`: the running turn now awaits approval.
  bool TakeDraft(RawDraft& d, bool& changed);

  // ---- other devices' turns
  void NoteOther(const std::string& id, Time now);
  void ForgetOther(const std::string& id);
  bool OtherRunning(Time now, Duration fresh);

  // ---- the mode, the Stream outbox's replier, sign-out
  void SetMode(std::string mode, std::optional<std::int64_t> exchanges, std::optional<std::int64_t> of);
  void SetStreamReply(Manager::StreamReply fn);
  Manager::StreamReply StreamReply();
  // A new chat: the other devices' turns are forgotten.
  void ClearOther();
  // A sign-out: the queue (taken), the drafts and the tool marks go (the other devices' turns go
  // with the cards).
  std::deque<TurnP> SignOut();

 private:
  struct ToolMark {
    std::string id;
    bool mine = false;
  };
  struct CompMode {
    std::string mode;
    std::optional<std::int64_t> exchanges, of;
  };

  std::mutex mu_;
  TurnP turn_;
  std::deque<TurnP> queue_;
  RecentIds<kMaxClosedTurns> closed_;  // the turns ended, of this node and others
  std::map<std::string, ChatP> new_chat_;
  std::optional<Time> last_done_;  // on `mono`
  TimerP flush_arm_;
  bool armed_ = false;
  ToolMark last_tool_, last_quick_;
  RecentIds<kMaxDraftIds> drafts_seen_;  // a draft is handed on once
  std::optional<CompMode> comp_mode_;
  std::map<std::string, Time> other_;
  Manager::StreamReply stream_reply_;
};

}  // namespace quiv::gateway::detail
