// The watch-live hub: the laptop's record of the browser tasks the Companion drives and of the paired
// phones that watch them. A task is made when its approval card shows and follows the card, its
// checkpoints, the hand-over of masked fields, a phone's take-over and its end. Each watching phone (a
// viewer) has a frame stream: capture, paint, seal, deliver, paced by acknowledgements.
//
// Locks: mu_ guards every task, viewer and take-over. No callback, source, sink or sealer is called
// with it held; only a viewer's cancel and a timer's stop run under it. A stream is a chain of timer
// steps on the clock, each step run on the executor; at most one step per viewer is in flight, and
// none runs after Close returns.
#pragma once

#include <condition_variable>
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
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/hands/card.h"
#include "internal/watch/watch.h"
#include "pkg/nodeapi/types.h"

namespace quiv::watch {

// The hub's refusal: a local API reason and a sentence; its text is "reason: msg".
struct Error {
  std::string reason;
  std::string msg;
};
base::Error Refuse(std::string reason, std::string msg);
// The refusal an error carries; null for any other error.
const Error* AsError(const base::Error& e);

// The checks before a phone may watch or drive; a missing function counts as false, a missing phone
// test answers (false, "pair_workbench").
struct Gate {
  std::function<bool()> workbench_on;
  std::function<bool()> secure;
  std::function<bool(const std::string& device)> paired;
  std::function<std::pair<bool, std::string>()> phone;
  std::function<bool(const std::string& device)> drive_on;
};

using EventData = std::variant<nodeapi::EventDataWatchTask, nodeapi::EventDataWatchCaptions,
                               nodeapi::EventDataWatchHandover, nodeapi::EventDataWatchTakeover>;

struct Config {
  std::shared_ptr<clock::Clock> clock;        // null: the real clock
  std::shared_ptr<clock::Executor> executor;  // null: the default executor
  std::function<void(const std::string& event, const EventData& data)> emit;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sealer> sealer;  // null: a BoxSealer
  Gate gate;
  std::function<bool()> has_browser;
  std::function<void(const std::string& task_id)> end_task;
  std::function<std::vector<nodeapi::HandsCard>()> cards;
  std::function<void(const std::string& event, const std::string& task_id)> audit;
  std::function<void(const std::string& task_id, const hands::Card& card)> on_checkpoint;
  std::function<void(const std::string& task_id, const hands::Card& card, const std::string& reason)>
      on_checkpoint_gone;
  clock::Duration frame_every{0};   // <= 0: 250 ms
  int max_unacked = 0;              // <= 0: 2
  clock::Duration takeover_ttl{0};  // <= 0: 10 minutes
  int quality = 0;                  // <= 0: 60
};

struct Checkpoint {
  std::string task_id;
  hands::Card card;
};

// Bounds of what the hub keeps and emits: the contract's own limits.
inline constexpr size_t kMaxTasks = 20;
inline constexpr size_t kMaxGoal = 300;
inline constexpr size_t kMaxCaption = 200;
inline constexpr size_t kMaxPrompt = 120;
inline constexpr size_t kMaxLabel = 40;
inline constexpr int64_t kMaxInputText = 200;

// One input into a taken-over tab or a handed-over field. An empty device is the laptop.
struct InputArgs {
  std::string task_id, takeover_id, device, mask_id, kind, key, text;
  double x = 0, y = 0, dx = 0, dy = 0;
};

// The site pattern allows the host: trimmed, lower-cased, "*." and a port dropped; the host itself or
// any host below it. Matched as text, never compiled.
bool HostAllowed(std::string_view pattern, std::string_view host);
nodeapi::WatchMask ToMask(const Mask& m);
// "tk_" and 16 lower-case hex digits.
std::string RandID();

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> New(Config cfg);
  ~Hub();

  // ---- task life, from the hands glue ----
  void CardShown(const hands::Card& card);
  void CardGone(const std::string& card_id, const std::string& reason);
  void Attach(const std::string& task_id, std::shared_ptr<Source> src);
  void Caption(const std::string& task_id, const std::string& text, int64_t step);
  void End(const std::string& task_id, const std::string& reason);
  void StopAll(const std::string& reason);
  void Close();

  // ---- queries ----
  std::pair<std::vector<nodeapi::WatchTask>, std::vector<nodeapi::HandsCard>> List();
  std::vector<Checkpoint> Checkpoints();
  struct CardRef {
    std::string task_id;
    bool checkpoint = false;
  };
  std::optional<CardRef> TaskOf(const std::string& card_id);
  bool Ready(const std::string& task_id);
  bool Viewing(const std::string& task_id, const std::string& device);
  bool Offered();

  // ---- viewers ----
  base::Result<nodeapi::WatchTask> Start(const std::string& task_id, const std::string& device);
  base::Result<nodeapi::WatchTask> Stop(const std::string& task_id, const std::string& reason);
  base::Status Ack(const std::string& task_id, int64_t seq);

  // ---- take-over and input ----
  base::Result<std::string> TakeoverStart(const std::string& task_id, const std::string& device);
  base::Result<nodeapi::WatchTask> TakeoverEnd(const std::string& task_id, const std::string& takeover_id);
  base::Status Input(const InputArgs& in);
  void Handover(const std::string& task_id, const Mask& mask, const std::string& prompt, bool open);
  std::string SecretSite(const std::string& task_id);

  explicit Hub(Config cfg);

 private:
  struct Viewer {
    std::string device;
    base::Context ctx;
    int64_t seq = 0;
    int64_t acked = 0;
    int quality = 60;
    bool cancelled = false;
    std::shared_ptr<clock::Timer> timer;
    void Cancel();
  };
  struct Takeover {
    std::string id, device;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Task {
    std::string id, goal;
    std::vector<std::string> allow;
    std::string origin, hand, state;
    std::string card_id, digest;
    std::optional<base::Time> expires;
    bool del_card = false;
    std::optional<hands::Card> cp;
    base::Time since;
    std::string ended;
    std::shared_ptr<Source> src;
    std::map<std::string, std::shared_ptr<Viewer>> viewers;
    std::optional<Takeover> take;
    std::map<std::string, Mask> handovers;
    std::set<std::string> filled;
    std::string host;
    int64_t cap_seq = 0;
  };

  void Begin(const std::string& id, const std::string& goal, const std::vector<std::string>& allow,
             bool phone_asked);
  void TrimLocked();
  nodeapi::WatchTask ViewLocked(const Task& t) const;
  Task* FindLocked(const std::string& id);
  std::optional<Error> GateCheck(const std::string& task_id, const std::string& device, bool for_view);
  void Finish(const std::string& task_id, const std::string& reason, bool end_task);
  void EndTakeover(const std::string& task_id, const std::string& takeover_id, const std::string& state);
  void SyncHandovers(const std::string& task_id, const Shot& shot);
  void MarkFilled(const std::string& task_id, const std::string& mask_id);
  void EmitTask(const nodeapi::WatchTask& view);
  void Emit(const std::string& event, EventData data);
  void Audit(const std::string& event, const std::string& task_id);

  // The stream of one viewer: a timer armed under mu_, each step posted to the executor.
  void ArmLocked(const std::string& task_id, const std::shared_ptr<Viewer>& v, clock::Duration after);
  void Step(const std::string& task_id, const std::shared_ptr<Viewer>& v);
  bool StepOnce(const std::string& task_id, const std::shared_ptr<Viewer>& v);
  void DropViewer(const std::string& task_id, const std::shared_ptr<Viewer>& v);

  Config cfg_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Task> tasks_;
  std::deque<std::string> order_;
  bool closed_ = false;
  int steps_ = 0;  // stream steps in flight
};

}  // namespace quiv::watch
