// The hands family: the Node's glue around the hands engine. It builds the engine from the start-up's
// options, shows and withdraws its cards to the local clients, serves the hands.* methods, pauses
// (the kill switch, with its effects on the neighbours that exist), and runs the Companion's laptop
// tool calls that arrive through the tool proxy on a bounded pool, answering each over the road.
//
// Locks: mu_ guards the pause reason and the permission cache, the pool's lock only its counters and
// queue. Neither is held while the engine, the road, a neighbour or the Node is called, so no event
// leaves under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/doors.h"
#include "internal/core/module.h"
#include "internal/hands/engine.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/types.h"

namespace quiv::nodewitness {
class Verifier;
}
namespace quiv::browserhand {
class Controller;
struct ControllerConfig;
}  // namespace quiv::browserhand
namespace quiv::watch {
class Source;
}

namespace quiv::families {

class HandsFamily;

// At most this many tool calls run at once; later ones wait in arrival order, and past the queue's
// bound (the number of call ids the link can still answer) a call is dropped with a warning.
inline constexpr size_t kHandsRunning = 64;
inline constexpr size_t kHandsQueued = 1024;
// A browser picture whose Base64 passes this many characters is not sent.
inline constexpr size_t kMaxBrowserPicture = 900000;

// Live reader of one system permission.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual base::Result<std::string> Check(const base::Context& ctx, const std::string& permission) = 0;
};

// Told when the hands resume.
class HandsHelper {
 public:
  virtual ~HandsHelper() = default;
  virtual void Resume() = 0;
};

// The neighbours a pause and a card reach when they exist; an empty one is skipped.
struct HandsNeighbours {
  std::function<void(const hands::Card&)> watch_card_shown;
  std::function<void(const std::string& card_id, const std::string& outcome)> watch_card_gone;
  // "esc" or "stop_everything".
  std::function<void(const std::string& reason)> watch_stop_all;
  std::function<void()> watch_close;
  // A watched browser task ended with the watch's end reason; a caption for a watched step.
  std::function<void(const std::string& task_id, const std::string& reason)> watch_end;
  std::function<void(const std::string& task_id, const std::string& text)> watch_caption;
  // A browser task started with its tab, which the watch can now capture and drive.
  std::function<void(const std::string& task_id, std::shared_ptr<watch::Source> src)> watch_attached;
  // The talk engine's current talk and the speaker.
  std::function<void()> voice_stop;
  std::function<void(const std::string& card_id)> notify_card;
  std::function<void(const std::string& card_id)> notify_card_gone;
};

struct HandsOptions {
  std::string dir;
  std::string home;   // empty: the process's home folder
  std::string token;  // the socket token, the witness key's source
  std::vector<std::string> protected_places;
  std::shared_ptr<hands::OS> os;  // null: no permission source and no folder picker
  std::shared_ptr<PermissionChecker> permissions;
  std::function<base::Status(hands::Engine*)> register_hands;
  std::shared_ptr<HandsHelper> helper;
  std::function<void(const std::string& reason)> pause_workbench;
  clock::Duration card_ttl{0};
  bool phone_acting = false;
  std::shared_ptr<ToolRoad> road;
  // The Companion link's tool sink, made by the entry: the family sets itself into it and hands it to
  // the road. None: a proxy of the family's own.
  std::shared_ptr<ToolProxy> tools;
  // Present only when start-up found a browser; the family fills in the engine and its hooks.
  std::shared_ptr<browserhand::ControllerConfig> browser;
  HandsNeighbours neighbours;
  std::shared_ptr<clock::Clock> clock;
  // Where the tool calls run; a call may wait a card's whole life, so this should be an executor of
  // the hands alone, with room for kHandsRunning tasks. Null: each call runs on the delivering task.
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
};

// Builds the family, adds it to the Node and sets it into the Node's tool proxy.
base::Result<std::shared_ptr<HandsFamily>> EnableHands(const std::shared_ptr<Node>& node, HandsOptions o);

class HandsFamily : public Module, public ToolSink, public std::enable_shared_from_this<HandsFamily> {
 public:
  ~HandsFamily() override;

  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts&) override;
  void SignedOut(SignOutKind) override;
  void LinksDown() override;
  void Stop() override;
  void DeviceIDChanged(const std::string& id) override;

  hands::Engine* Engine() const { return eng_.get(); }
  // The witness verifier the family checks gestures with; other families' witnessed calls use it too,
  // so a witness is accepted once across all of them.
  nodewitness::Verifier* Witnesses() const { return ver_.get(); }
  // Runs one call to its end on the calling task.
  void Dispatch(const ToolCall& call);
  // Queues one call on the pool.
  void Submit(const ToolCall& call);
  void LinkDownHalt();
  // Ends the browser task of a Companion turn that is over (on the pool, never the caller's task).
  void TurnEnded(const std::string& turn_id) override;
  // ToolSink: the Companion link's calls, through the tool proxy.
  void Deliver(const ToolCall& call) override { Submit(call); }
  void LinkDown() override { LinkDownHalt(); }
  bool HasBrowser() const;
  // Ends the running browser task of that hands task, closing its browser session.
  void EndBrowserTask(const std::string& task_id);

  // The kill switch. With a call, "hands.paused" and the status follow its reply.
  void Pause(const std::string& reason, const std::string& scope, const std::string& by, rpc::Call* call);
  void Shutdown();
  nodeapi::StatusHands StatusHands();
  // The hands list as a face or the paired phone sees it: state, grants, permissions, waiting cards.
  nodeapi::HandsListResult View();
  // The action log's newest rows a reader sees (begin and control lines neither shown nor counted).
  struct AuditPage {
    std::vector<nodeapi::HandsAuditRow> rows;
    bool more = false;
  };
  base::Result<AuditPage> AuditTail(int limit, std::optional<base::Time> before);
  // Whether the hands are on offer: at least one hand is registered. The Companion hears it as the
  // capabilities below, the local clients as the feature "hands".
  bool Offered();
  // "hands,phone_see" once a hand is registered, else "".
  std::string HandsCaps();
  std::vector<nodeapi::HandsPermission> Permissions();
  nodeapi::HandsPermission CheckPermission(const base::Context& ctx, const std::string& name);
  using PhoneTest = std::function<std::pair<bool, std::string>()>;
  void SetPhoneBrowser(PhoneTest test);
  // The watch hub is made after the hands (it is the last step of start-up): its members of the
  // neighbours (watch_*) replace those the options gave.
  void SetWatchNeighbours(const HandsNeighbours& watch);
  // The voice family is made after the hands: its stop replaces the options' voice_stop.
  void SetVoiceStop(std::function<void()> stop);

  static nodeapi::HandsCard ToCard(const hands::Card& c);
  static nodeapi::HandsGrant ToGrant(const hands::Grant& g);
  // The row, or nullopt for lines the log does not show (control and begin).
  static std::optional<nodeapi::HandsAuditRow> ToAuditRow(const hands::Row& r);
  // The local API reason of a hands or witness refusal; nullopt for any other error.
  static std::optional<std::string> ReasonOf(const base::Error& e);
  static base::Error HandsFail(const base::Error& e);
  // The word of a failure to send an answer: "not_owned", "insecure" or "link".
  static std::string ErrKind(const base::Error& e);
  // The class word of a tool's spec, lower-cased; "act" when it names none.
  static std::string ClassOf(const std::string& tool);
  // A browser step's picture as the Companion gets it; false (the result made "failed"/"too_large")
  // when it is too large to send.
  static bool PictureAnswer(hands::Result& r);
  // The caption of a watched browser step; nullopt when the step gets none.
  static std::optional<std::string> Caption(const std::string& verb, const hands::Result& r,
                                            const std::string& args);
  // The watch's end reason for the browser's end word.
  static std::string WatchEndReason(const std::string& word);

  HandsFamily(std::weak_ptr<Node> n, HandsOptions o);

 private:
  friend base::Result<std::shared_ptr<HandsFamily>> EnableHands(const std::shared_ptr<Node>&, HandsOptions);
  class Surface;
  class LinkSecure;
  class PhoneBrowser;
  class Busy;

  hands::Result DispatchBrowser(const std::string& verb, const hands::Call& call);
  void CaptionStep(const std::string& verb, const hands::Result& r, const hands::Call& call);
  std::shared_ptr<browserhand::Controller> Browser() const;
  void CardShown(const hands::Card& c);
  void CardGone(const std::string& card_id, const std::string& outcome);
  void Publish();
  template <class E>
  void Emit(const typename E::Data& d);
  base::Status WitnessCheck(const rpc::Call& c);
  Out<nodeapi::method::HandsList> HandsList(rpc::Call& c, nodeapi::HandsListParams& p);
  Out<nodeapi::method::HandsGrant> HandsGrant(rpc::Call& c, nodeapi::HandsGrantParams& p);
  Out<nodeapi::method::HandsGrantUpdate> HandsGrantUpdate(rpc::Call& c, nodeapi::HandsGrantUpdateParams& p);
  Out<nodeapi::method::HandsRevoke> HandsRevoke(rpc::Call& c, nodeapi::HandsRevokeParams& p);
  Out<nodeapi::method::HandsBrowserOpen> HandsBrowserOpen(rpc::Call& c, nodeapi::HandsBrowserOpenParams& p);
  Out<nodeapi::method::HandsPermissionCheck> HandsPermissionCheck(rpc::Call& c,
                                                                  nodeapi::HandsPermissionCheckParams& p);
  Out<nodeapi::method::HandsPause> HandsPause(rpc::Call& c, nodeapi::HandsPauseParams& p);
  Out<nodeapi::method::HandsResume> HandsResume(rpc::Call& c, nodeapi::HandsResumeParams& p);
  Out<nodeapi::method::HandsApprove> HandsApprove(rpc::Call& c, nodeapi::HandsApproveParams& p);
  Out<nodeapi::method::HandsDecline> HandsDecline(rpc::Call& c, nodeapi::HandsDeclineParams& p);
  void RunPool();
  // Audits a queued call the link can no longer answer, which is refused instead of run.
  void RefuseUnowned(const ToolCall& call);

  std::weak_ptr<Node> n_;
  HandsOptions o_;
  std::unique_ptr<hands::Engine> eng_;
  // Read and cleared with the atomic free functions; it goes before the engine at shutdown.
  std::shared_ptr<browserhand::Controller> browser_;
  std::unique_ptr<nodewitness::Verifier> ver_;
  base::Context ctx_;

  std::mutex mu_;
  std::string reason_ = "restart";
  std::map<std::string, nodeapi::HandsPermission> perms_;
  std::shared_ptr<const PhoneTest> phone_;     // read and replaced with the atomic free functions
  std::shared_ptr<const HandsNeighbours> nb_;  // the same; the options' neighbours until the watch's
  std::shared_ptr<const HandsNeighbours> Neighbours() const { return std::atomic_load(&nb_); }

  std::mutex pool_mu_;
  size_t running_ = 0;
  std::deque<ToolCall> queued_;
  std::atomic<bool> closed_{false};
};

// What the phone's read API asks of the hands, as callbacks over the hands family (unset or gone:
// the error "hands are not wired", which the phone reads as internal).
using PhoneHandsViewFn = std::function<base::Result<nodeapi::HandsListResult>()>;
using PhoneHandsAuditFn =
    std::function<base::Result<HandsFamily::AuditPage>(int limit, std::optional<base::Time> before)>;
PhoneHandsViewFn PhoneHandsView(std::weak_ptr<HandsFamily> hands);
PhoneHandsAuditFn PhoneHandsAudit(std::weak_ptr<HandsFamily> hands);

}  // namespace quiv::families
