// The workbench room: the Node's one holder of the workbench. It joins the session manager, the hook
// machine, the workbench consent and (once they exist) the phone link line and the Companion's view
// of the sessions; it serves every local wb.* method, carries terminal output to attached local
// clients and turns the engines' callbacks into events. Built once at start, in one of two forms:
// full (a manager could be made) or light (no tmux, or the manager failed), where the methods give
// their fixed light answers.
//
// Locks: mu_ guards attach_ and next_att_ only; it is held for the map update itself, never while
// calling an engine or the local server, and never together with an attachment's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/consent.h"
#include "internal/consent/consent_draft.h"
#include "internal/consent/consent_queue.h"
#include "internal/consent/consent_readask.h"
#include "internal/consent/lite.h"
#include "internal/core/module.h"
#include "internal/families/consent/consent_family.h"
#include "internal/families/consent/setup.h"
#include "internal/families/workbench/facereads.h"
#include "internal/families/workbench/wblive.h"
#include "internal/families/workbench/wbmission.h"
#include "internal/families/workbench/wbsubs.h"
#include "internal/families/workbench/wbuploads.h"
#include "internal/hands/grants.h"
#include "internal/logring/logger.h"
#include "internal/wblink/link.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellhook.h"

namespace quiv::core {
class Node;
}
namespace quiv::secrets {
class Store;
}

namespace quiv::families {

class HandsFamily;
class ConsentFamily;
class WbLine;
class LateLink;
class Companion;
struct WorkbenchLinkOptions;

// What the daemon's entry hands the room.
struct WorkbenchOptions {
  std::string dir;      // the workbench's private files; also the consent's folder
  std::string run_dir;  // the private terminal servers' sockets
  // The node's own files, denied to every agent's sandbox (after dir; git_work_dir is added when set).
  std::vector<std::string> protected_places;
  std::string git_work_dir;
  std::string quivctl;
  std::string claude_bin;    // forced agent program; empty: the default lookup
  std::string tmux_source;   // forced tmux; empty: the default lookup
  int shell_breaker_ms = 0;  // a shell hook's report bound; 0: the shell's own 600 ms
  std::string home;          // empty: the system's
  std::string version = "0.1.0";
  std::map<std::string, std::string> hook_env;
  std::shared_ptr<core::Node> node;
  std::shared_ptr<HandsFamily> hands;
  // The consent's slot, made before the hands so that their "all" pause reaches it.
  std::shared_ptr<ConsentSetup> consent;
  std::shared_ptr<secrets::Store> secrets;
  std::shared_ptr<clock::Clock> clock;  // the node's clock (the rig's skewed one in the test build)
  // Real time for the output flushes, which a moved test clock must neither fire nor starve.
  std::shared_ptr<clock::Clock> flush_clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  // An event to one local client; false when it is not attached.
  std::function<bool(std::uint64_t client, std::string_view event, std::string json)> emit_to;
};

// A session as the face and the phones see it, from the record's own fields.
nodeapi::WbSession WbSessionOf(const workbench::Record& r);
// A prompt card as the face and the phones see it.
nodeapi::WbApproval WbApprovalOf(const workbench::Approval& a);
// The reasons a prompt leaves with; any other word is reported "killed".
std::string GoneReason(const std::string& reason);

// Folder resolution of a session start: the deepest code-folder grant that holds the folder (both
// resolved through their links at the moment of the call), or only `wanted` when given. An answer
// is (grant id, resolved folder); refusals are the local API's errors.
base::Result<std::pair<std::string, std::string>> ResolveFolder(const std::vector<hands::Grant>& grants,
                                                                const std::string& cwd,
                                                                const std::string& wanted);

inline constexpr size_t kSnapshotCap = 524288;
inline constexpr size_t kOutputChunk = 98304;
inline constexpr std::chrono::milliseconds kOutputWindow{20};
// Output this soon after the client typed through the attachment is taken for the echo and sent at once.
inline constexpr std::chrono::milliseconds kEchoWindow{500};

// The output of one attachment on its way to the client: bytes gathered for one window, then sent in
// chunks of at most kOutputChunk bytes, each numbered by the session's output position at its end.
// At most one flush sends at a time, so the numbers a client sees rise strictly. A send that fails
// (the client is gone) closes the batch and calls `lost`; a closed batch drops what it is fed.
// A key's echo is no burst: output that comes within kEchoWindow of a Typed, before any flush since,
// is flushed at once by the Feed that brought it (ending an open window), once per Typed; every other
// byte waits its window on the one timer.
class OutputBatch : public std::enable_shared_from_this<OutputBatch> {
 public:
  using Send = std::function<bool(std::string_view chunk, std::uint64_t seq)>;
  OutputBatch(std::shared_ptr<clock::Clock> clock, std::uint64_t mark, Send send, std::function<void()> lost)
      : clock_(std::move(clock)), mark_(mark), send_(std::move(send)), lost_(std::move(lost)) {}
  void Feed(std::string_view bytes);
  // The client typed through this attachment now (on the batch's clock); Untyped takes that back when
  // the input did not reach the terminal after all.
  void Typed();
  void Untyped();
  void Flush();
  void Close();
  bool Closed();

 private:
  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;  // the fields below
  std::string buf_;
  std::shared_ptr<clock::Timer> timer_;
  std::uint64_t mark_ = 0;
  bool done_ = false;
  // A Typed that has had neither an early flush nor any flush since, and when it came.
  bool echo_due_ = false;
  clock::Time typed_at_{};
  std::mutex send_mu_;  // one flush at a time
  Send send_;
  std::function<void()> lost_;
};

class Room : public core::Module, public std::enable_shared_from_this<Room> {
 public:
  // Builds the room in the order of its parts; an error stops the daemon.
  static base::Result<std::shared_ptr<Room>> Enable(WorkbenchOptions o);
  ~Room() override;

  bool Full() const { return mgr_ != nullptr; }
  bool Missing() const { return missing_; }
  workbench::Manager* Mgr() const { return mgr_.get(); }
  const std::shared_ptr<workbench::Machine>& Mach() const { return mach_; }
  const std::shared_ptr<consent::Consent>& Cons() const { return cons_; }
  // The reduced phone responder of a light room; null in a full one.
  const std::shared_ptr<consent::Lite>& Lite() const { return lite_; }

  // ---- the Module ----
  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void ClientGone(const rpc::ClientInfo& c, bool any_face_left) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind kind) override;
  void Sleep(std::function<void()> done) override;
  void Wake() override;
  void ScreenLocked() override;
  void ScreenUnlocked() override;
  void Stop() override { Shutdown(); }

  // Attachments dropped, then the machine, the consent and the manager closed; the sessions'
  // servers keep running for the next start. Once only.
  void Shutdown();

  // ---- attachments ----
  void DropClient(std::uint64_t client);  // 0: every attachment
  void DropSession(const std::string& sid);
  size_t Attachments();

  // ---- what the engines call back ----
  void OnManagerEvent(const workbench::Event& e);
  void OnNeedsYou(const workbench::Approval& a);
  void OnGone(const std::string& pending_id, const std::string& sid, const std::string& reason);
  void OnSeat(const std::string& sid);
  // Re-reads the session and publishes its state to local clients, on a task of its own.
  void PublishSession(const std::string& sid);
  void PhoneFresh(const std::shared_ptr<consent::ConsentPhone>& phone);
  void DropPhoneChannel(const std::shared_ptr<consent::ConsentPhone>& phone);
  // A new transcript item of a session: pushed to the phones that follow its transcript.
  void OnTranscriptItem(const std::string& sid, const workbench::Item& item);
  // The two fan-outs to the phones: the current link's channels and the phones that sent a mission,
  // each served once while it is ready. Every phone the read gate admits; or only the drive phones,
  // with or without the gate.
  void PushToPhones(const nlohmann::json& frame);
  void PushDrivePhones(const nlohmann::json& frame, bool gated);
  // Whether the read gate admits the phone for a push (not counted as its own activity).
  bool PushGate(const std::shared_ptr<consent::ConsentPhone>& phone);
  // The phones' transcript and changes subscriptions.
  const std::shared_ptr<ReadSubs>& Subs() const { return subs_; }
  // A phone's "wb.transcript.get", "wb.changes.get" or "wb.diff.get": answered and audited on a task
  // of its own; false for any other type (or a body that does not decode).
  bool PhoneRepoRead(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                     const std::string& body);
  // A phone's "file.put" (wbfileput.cc), on the phone's queue.
  void PhoneFilePut(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& body);
  // The phones' unfinished uploads, held until they finish, their phone leaves or they go idle.
  const std::shared_ptr<PhoneUploads>& Uploads() const { return uploads_; }
  // The session with the consent's fields.
  nodeapi::WbSession Session(const workbench::Record& r);
  std::vector<nodeapi::WbApproval> HeldApprovals();

  // ---- the small answers ----
  std::string RelayWord() const;
  std::string LinkState() const;
  int Paired() const;
  void PauseHands(const std::string& reason, const std::string& scope);
  void OnConsentStop(const std::string& reason);
  // The manager's view of a grant: the hands' code folder, through the consent's sandbox opt-outs.
  std::optional<workbench::Grant> LateGrant(const std::string& id) const;

  struct Attach;

  // ---- the phone link line (wblink.cc, wbpair.cc) ----
  // Builds the line when the room has a consent; a room without one keeps no line.
  base::Status EnableWorkbenchLink(WorkbenchLinkOptions o);
  const std::shared_ptr<WbLine>& Line() const { return line_; }
  const std::shared_ptr<LateLink>& Late() const { return late_; }
  const std::shared_ptr<HandsFamily>& Hands() const { return o_.hands; }
  // The Companion's view of the sessions (wbcompanion.cc); none in the light room.
  const std::shared_ptr<Companion>& Co() const { return co_; }
  bool CompanionWant();
  void PushL0();
  void OnLinkEvent(const std::string& name, const nlohmann::json& fields);
  void EnableAfterPair();
  void PublishStatus();
  std::optional<nodeapi::WbDevice> DeviceRow(const std::string& device);
  std::optional<nodeapi::WbDevice> DeviceFromInfo(const wblink::DeviceInfo& d);
  // The device's label cleaned as a pairing cleans it, for the consent's rows and banner; empty for
  // a device the pairing store does not hold (the consent then says "phone").
  std::string DeviceLabel(const std::string& device);

  // ---- the phone missions and live views (wbmission.cc) ----
  const std::shared_ptr<PhoneMissions>& Missions() const { return missions_; }
  const std::shared_ptr<PhoneLives>& Lives() const { return lives_; }
  // The one start path of local and phone sessions.
  base::Result<workbench::Record> StartSession(const base::Context& ctx, const workbench::Spec& spec);

 private:
  explicit Room(WorkbenchOptions o);
  base::Status Build();
  void Drop(const std::shared_ptr<Attach>& a);
  std::shared_ptr<Attach> Find(const std::string& id);
  base::Result<nodeapi::WbSnapshot> Snap(const std::string& sid, int lines);
  std::vector<hands::Grant> HandsGrants() const;
  // The folder of a repository grant as it was shared (its real path), or nothing.
  std::optional<std::string> RepoGrantFolder(const std::string& id) const;
  void BuildReads();
  base::Status BuildCompanion();
  // The draft store and the phone's release, once the consent exists.
  void BuildDrafts();
  // A frame to the ready drive phones, or only to `device`'s; how many took it.
  int SendDrive(const nlohmann::json& frame, const std::string& device);
  void BuildSubs();
  void BindCompanion(core::Binder& b);
  void OnReadGrants();
  void BuildMissions();
  void BindPhone(core::Binder& b, bool full);
  base::Result<std::string> LaptopHold(rpc::Call& c, const std::string& method,
                                       const std::optional<nodeapi::Witness>& w, const std::string& purpose,
                                       bool check = true);
  void Publish(rpc::Call& c);
  template <class E>
  bool EmitTo(std::uint64_t client, const typename E::Data& data) {
    return o_.emit_to && o_.emit_to(client, E::kName, nodeapi::Encode(data));
  }

  // Handlers (wbmethods.cc, wbsessions.cc, wbattach.cc).
  void BindLight(core::Binder& b);
  Out<nodeapi::method::WbState> State(rpc::Call& c, nodeapi::WbStateParams& p);
  Out<nodeapi::method::WbSessionsList> List(rpc::Call& c, nodeapi::WbSessionsListParams& p);
  Out<nodeapi::method::WbSessionNew> New(rpc::Call& c, nodeapi::WbSessionNewParams& p);
  Out<nodeapi::method::WbSessionStop> StopSession(rpc::Call& c, nodeapi::WbSessionStopParams& p);
  Out<nodeapi::method::WbSessionTerminal> Terminal(rpc::Call& c, nodeapi::WbSessionTerminalParams& p);
  Out<nodeapi::method::WbSnapshot> Snapshot(rpc::Call& c, nodeapi::WbSnapshotParams& p);
  Out<nodeapi::method::WbAttach> AttachTo(rpc::Call& c, nodeapi::WbAttachParams& p);
  Out<nodeapi::method::WbDetach> Detach(rpc::Call& c, nodeapi::WbDetachParams& p);
  Out<nodeapi::method::WbInput> Input(rpc::Call& c, nodeapi::WbInputParams& p);

  WorkbenchOptions o_;
  std::weak_ptr<core::Node> node_;
  // Set once by Enable.
  std::unique_ptr<workbench::Manager> mgr_;
  std::shared_ptr<workbench::Machine> mach_;
  std::shared_ptr<consent::Consent> cons_;
  std::shared_ptr<consent::Lite> lite_;
  std::shared_ptr<ConsentFamily> consent_family_;
  std::shared_ptr<workbench::ShellHooks> shell_;
  // The face reads and the parity methods (resume list, completion), over the manager and consent.
  std::shared_ptr<FaceReads> reads_;
  // The phone's read API, installed in the consent's pass-through slot.
  std::shared_ptr<class PhoneAPI> phone_api_;
  // The repos' past agent sessions, shared by the face's list and the phone's resume.
  std::optional<phonereads::Resume> resume_;
  // The phone's missions and live terminal views (full room only).
  std::shared_ptr<PhoneLives> lives_;
  // What the phones follow after a transcript or changes read (full room only).
  std::shared_ptr<ReadSubs> subs_;
  std::shared_ptr<PhoneMissions> missions_;
  // The consent's step of every session event, which runs first.
  std::function<void(const workbench::Event&)> consent_event_;
  bool missing_ = false;
  bool broken_ = false;
  std::string why_;
  // The consent's view of the current link, and the line that fills it (none without a consent).
  std::shared_ptr<LateLink> late_;
  std::shared_ptr<WbLine> line_;
  std::shared_ptr<Companion> co_;
  std::shared_ptr<consent::Drafts> drafts_;
  std::shared_ptr<consent::ReleaseQueue> queue_;
  std::shared_ptr<consent::ReadAsks> asks_;

  // The phones' chunked uploads in progress.
  std::shared_ptr<PhoneUploads> uploads_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Attach>> attach_;
  std::uint64_t next_att_ = 0;
  std::atomic<bool> shut_{false};
  // Set once every part of a full room exists; the phone fan-outs wait for it.
  std::atomic<bool> built_{false};
};

}  // namespace quiv::families
