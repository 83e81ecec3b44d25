// The workbench consent: the authority over remote use of this laptop's sessions. It keeps the
// settings that widen what a phone may do (phone use, the lock policy, the away hint, auto mode, the
// sandbox opt-outs, the seat sessions) in a sealed file whose generation also lives in the keychain,
// so an edited or rolled-back file is never believed; it writes every remote action to an audit log;
// it holds the kill switch, the seats and watch levels, the screen lock and presence, and keep-awake.
//
// Locks: mu_ guards every field below it. It is never held while a callback of the config, the link,
// the session manager, the hook machine or the keep-awake controller runs, except SealKey, SealGen and
// SetSealGen, which save() calls under it so that generations follow the order of saves.
#pragma once

#include <chrono>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/awake.h"
#include "internal/consent/phone.h"
#include "internal/workbench/config.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::hands {
class Audit;
}

namespace quiv::consent {

class ReleaseQueue;
class ReadAsks;

inline constexpr const char* kConsentFile = "workbench-consent.json";
inline constexpr const char* kAuditFile = "workbench-audit.jsonl";
inline constexpr size_t kMaxSeatIDs = 256;
inline constexpr const char* kGestureMsg = "do this at the laptop, with your own hold";

// The gesture proof of the laptop: Take consumes the token on any look-up.
class Witness {
 public:
  virtual ~Witness() = default;
  virtual bool Take(const std::string& token, const std::string& subject, bool needs_hold) = 0;
};

// One phone channel of the link.
class ConsentPhone {
 public:
  virtual ~ConsentPhone() = default;
  virtual std::string DeviceID() const = 0;
  virtual std::string Scope() const = 0;  // "drive" or "watch"
  virtual bool Ready() const = 0;
  // Seals and sends one application message; fails when the channel is not open.
  virtual base::Status Send(std::string_view payload) {
    (void)payload;
    return base::Fail("workbench: this phone channel cannot send");
  }
  // A copy of the action key agreed at pairing; empty when there is none.
  virtual std::string MacKey() const { return {}; }
  // Whether sig (r || s, 64 bytes) is the phone's hardware-key signature over msg.
  virtual bool VerifyChip(std::string_view msg, std::string_view sig) const {
    (void)msg;
    (void)sig;
    return false;
  }
};

// The phone link as the consent reaches it.
class ConsentLink {
 public:
  virtual ~ConsentLink() = default;
  virtual void CloseAll(const std::string& reason) = 0;
  virtual std::vector<std::shared_ptr<ConsentPhone>> Phones() = 0;
  virtual void SetPresence(bool awake, bool locked, bool active_recently, const std::string& version,
                           const std::string& link) = 0;
};

// A link without phones: what the daemon has until the phone link exists.
class NoPhones final : public ConsentLink {
 public:
  void CloseAll(const std::string&) override {}
  std::vector<std::shared_ptr<ConsentPhone>> Phones() override { return {}; }
  void SetPresence(bool, bool, bool, const std::string&, const std::string&) override {}
};

using LogFn =
    std::function<void(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv)>;

struct ConsentConfig {
  std::string dir;
  std::shared_ptr<clock::Clock> clock;
  // Where the keychain write of a save runs, so that it can be bounded; null: on the saving task.
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<Witness> witness;
  workbench::ConsentSessions* sessions = nullptr;
  workbench::ConsentPrompts* prompts = nullptr;
  std::shared_ptr<ConsentLink> link;
  std::function<std::chrono::nanoseconds()> idle;
  std::function<std::pair<std::chrono::nanoseconds, bool>()> presence_idle;
  std::function<bool(const std::string& sid)> local_client;
  std::function<std::string(const std::string& device)> label;
  std::string version;
  std::function<std::string()> link_state;
  std::function<void(const std::string& why, const std::string& action)> pause_hands;
  std::function<void(const std::string& sid)> wipe_watch;
  std::function<void()> on_read_grants;
  std::function<void(const std::string& sid)> on_seat;
  std::function<void(const std::string& sid)> on_watch;
  std::function<base::Result<std::string>()> seal_key;
  std::function<base::Result<uint64_t>()> seal_gen;
  std::function<base::Status(uint64_t)> set_seal_gen;
  std::function<void(const std::shared_ptr<ConsentPhone>&)> phone_fresh;
  std::function<void(const std::string& name, const nlohmann::json& data)> event;
  std::shared_ptr<AwakeHolder> holder;
  std::function<bool()> on_battery;
  std::shared_ptr<workbench::Grants> grants;
  std::function<void(const std::string& reason)> on_stop;
  // The session manager's seat check: drops the seat mark of every session the test does not accept.
  std::function<std::vector<std::string>(const std::function<bool(const std::string&)>&)> keep_seats;
  LogFn log;
  std::function<int()> paired;
  std::function<std::string()> new_id;
  // How long save() waits for the keychain's generation write.
  std::chrono::nanoseconds gen_timeout = std::chrono::seconds(5);
  // The settle delay before a submit's Enter, by the text's length; unset: 120 ms plus 1 ms for every
  // 4 bytes, at most 600 ms. And how that delay is waited; unset: on the consent's clock.
  std::function<std::chrono::nanoseconds(size_t text_bytes)> settle;
  std::function<void(std::chrono::nanoseconds)> wait;
  // Where the per-device phone queues and the mission tasks run; null: the default executor.
  std::shared_ptr<clock::Executor> work;
  // Queued phone work runs at once on the delivering task (tests only).
  bool inline_queue = false;
  // Random bytes for the challenge nonces; unset: the system's source.
  std::function<std::string(size_t)> random;
};

// The bytes a named key sends; nullopt for a name that is not a key.
std::optional<std::string> KeyBytes(std::string_view name);
// Text that cannot be typed as it is: not valid UTF-8, or holding a C0 or C1 control character or DEL
// (so a line feed or a tab is control text, and multi-line text is never typed).
bool HasControl(std::string_view text);
// The settle delay of a submit without a configured one.
std::chrono::nanoseconds DefaultSettle(size_t text_bytes);

// A refusal of laptop typing; the error's text is "workbench: input refused: <reason>" and its
// payload this record.
struct ErrLaptopInput {
  std::string reason;
};
base::Error LaptopInputError(const std::string& reason);
inline constexpr size_t kMaxInputText = 16000;
inline constexpr size_t kMaxInputKeys = 32;

// What typing did: whether anything went in, and why something was held back ("prompt_pending",
// "enter_dropped"), empty when nothing was.
struct Typed {
  bool sent = false;
  std::string held_reason;
};

// A refusal of a control: its text is "<reason>: <msg>".
struct ConsentError {
  std::string reason;
  std::string msg;
  std::string Text() const { return reason + ": " + msg; }
};
using Refusal = std::optional<ConsentError>;

// The persisted settings, in the file's key order.
struct State {
  std::vector<std::string> sandbox_off;
  bool enabled = false;
  bool drive_while_locked = false;
  bool keep_awake_off = false;
  bool paused = false;
  std::string pause_why;
  std::vector<std::string> seat_sids;
  bool away_hint = false;
  bool auto_mode = false;
  std::vector<std::string> auto_sids;
  uint64_t gen = 0;
  std::string seal;

  bool operator==(const State&) const = default;
};

// Compact JSON with the optional keys left out when empty, false or zero.
std::string EncodeState(const State& s, bool with_seal = true);
// Whatever decodes is kept; the error says what did not.
base::Status DecodeState(std::string_view text, State* out);
// HMAC-SHA256 over the domain label and the state's encoding without its seal, as hex.
std::string SealOf(const State& s, std::string_view key);
// The trust check: empty when the file is believed, else the reason. *ahead (when given) tells a
// believed file one generation ahead of the store, whose generation is then to be stored.
std::string Distrust(const State& s, std::string_view key,
                     const std::function<base::Result<uint64_t>()>& seal_gen, bool* ahead = nullptr);
std::string NormalizePause(const std::string& why);
std::string PauseActor(const std::string& why);

struct AuditRow {
  base::Time at{};
  std::string event;
  std::string actor;
  std::string sid_hash;
  std::string device_label;
  int64_t bytes = 0;
  bool while_locked = false;
  bool approved_elsewhere = false;
  std::string outcome;
  std::string reason;
  std::string grant_hash;
};
nlohmann::ordered_json RowToJson(const AuditRow& r);
std::optional<AuditRow> RowFromJson(const nlohmann::json& j);
// The row as local clients see it; nothing for a refused row.
std::optional<nlohmann::json> ContractRow(const AuditRow& r);
// The 16-hex pseudonym of a session or grant id; "" for "".
std::string SIDHash(const std::string& id);
// A name cut to at most max bytes without splitting a character.
std::string CutUTF8(const std::string& s, size_t max);

struct Seat {
  std::string id;
  std::string sid;
  base::Time opened{};
  base::Time expires{};
};

struct BannerEntry {
  std::string device;
  std::string label;
  base::Time since{};
  int64_t bytes_in = 0;
  base::Time last_input_at{};
};

// Input within this long counts as the person being active recently in the presence sent out.
inline constexpr std::chrono::seconds kActiveRecently{300};

struct Presence {
  bool awake = true;
  bool locked = false;
  bool active_recently = false;
  std::string version;
  std::string link;
};

struct Summary {
  bool enabled = false;
  bool paused = false;
  std::string pause_reason;
  bool drive_while_locked = false;
  bool keep_awake = false;
  int attached = 0;
};

// The hooks of the phone link, each wrapped by Hooks so the consent's step runs first.
struct LinkHooks {
  std::function<void(const std::shared_ptr<ConsentPhone>&)> attached;
  std::function<void(const std::shared_ptr<ConsentPhone>&, const std::string& reason)> detached;
  std::function<void(const std::shared_ptr<ConsentPhone>&)> resumed;
  // One application message: the consent's dispatcher; an inner message hook is not called.
  PhoneFn message;
  std::function<void(const std::string& scope)> pause;
  std::function<void(const std::string& name, const nlohmann::json& payload)> event;
};

// The hands' repository grants seen through the consent's sandbox opt-outs.
class SandboxGrants final : public workbench::Grants {
 public:
  SandboxGrants(std::shared_ptr<workbench::Grants> inner, std::weak_ptr<class Consent> consent)
      : inner_(std::move(inner)), consent_(std::move(consent)) {}
  std::optional<workbench::Grant> Lookup(const std::string& id) const override;

 private:
  std::shared_ptr<workbench::Grants> inner_;
  std::weak_ptr<class Consent> consent_;
};

class Consent : public std::enable_shared_from_this<Consent> {
 public:
  ~Consent();
  Consent(const Consent&) = delete;
  Consent& operator=(const Consent&) = delete;

  // Stops every timer, gives back the power hold, closes the audit log. Nothing runs after it.
  void Close();

  // --- the file and its lists
  bool SealedSeat(const std::string& sid);
  bool AutoSeat(const std::string& sid);
  int PruneSeats(const std::function<bool(const std::string&)>& keep);
  void NoteSeatSession(const std::string& sid, bool add);
  void NoteAutoSeat(const std::string& sid);
  bool Untrusted();
  State Snapshot();

  // --- the audit
  void Rec(const std::string& event, const std::string& actor, const std::string& sid,
           const std::string& device, int64_t bytes, const std::string& outcome, const std::string& reason);
  void Record(AuditRow row);
  AuditRow RowOf(const std::string& event, const std::string& actor, const std::string& sid,
                 const std::string& device, int64_t bytes, const std::string& outcome,
                 const std::string& reason);
  std::vector<AuditRow> AuditTail(int count);
  void OnMachineAudit(const workbench::AuditNote& note);
  void OnManagerEvent(const workbench::Event& e);
  void OnLinkEvent(const std::string& name, const nlohmann::json& payload);
  void RecordRead(const std::string& sid, const std::string& what, int64_t bytes, const std::string& outcome,
                  const std::string& detail);
  std::string Label(const std::string& device);
  Refusal Redeem(const std::string& token, const std::string& subject, bool hold);

  // --- the laptop controls
  bool Enabled();
  bool Paused();
  bool DriveWhileLocked();
  bool AwayHint();
  bool AutoMode();
  std::string ScopeFor(const std::string& device);
  Refusal Enable(const std::string& token);
  Refusal EnablePaired(const std::string& token);
  void Disable(const std::string& by);
  void Pause(const std::string& scope, const std::string& why);
  Refusal Resume(const std::string& token);
  Refusal SetLockPolicy(bool on, const std::string& token);
  Refusal SetAwayHint(bool on, const std::string& token);
  Refusal SetAutoMode(bool on, const std::string& token);
  bool SandboxOff(const std::string& grant);
  std::pair<bool, Refusal> SetSandboxOptOut(const std::string& grant, bool off, const std::string& token);
  // A plain error for a prompt that is not pending or the machine's own refusal; a ConsentError
  // (reason "gesture_required") for a token that does not take.
  base::Status ApproveAtLaptop(const std::string& pending_id, const std::string& token);
  void SignedOut();
  // The release queue, set once while the room is built; until then nothing is queued.
  void SetQueue(std::shared_ptr<ReleaseQueue> q);
  std::shared_ptr<ReleaseQueue> Releases();
  // The Companion's read asks, set once while the room is built; a session that goes takes its asks
  // with it.
  void SetReadAsks(std::shared_ptr<ReadAsks> asks);
  std::shared_ptr<ReadAsks> Asks();
  // The laptop's cancel of a session's waiting releases (reason "discarded", actor "laptop"): how many.
  int CancelQueued(const std::string& sid, const std::string& reason, const std::string& actor);
  int QueuedFor(const std::string& sid);
  // The quiet window of a session's line: 15 s when the user is at that terminal (unlocked, active
  // within 60 s, attached to it), else 2 s.
  std::chrono::nanoseconds LineQuietFor(const std::string& sid);
  // The laptop is locked and the phone may not drive it while locked.
  bool LockedOut();

  // --- typing
  // Puts text and then the keys' bytes into the session, and with submit an Enter after the settle
  // delay unless a prompt appeared meanwhile (gen: the prompt generation read before). Without
  // laptop the Enter is also withheld while typing is held back, remote use is paused or the locked
  // laptop may not be driven. An error is the session's; `sent` then says whether anything went in.
  base::Result<Typed> TypeIntoAs(const std::string& sid, uint64_t gen, const std::string& text,
                                 const std::vector<std::string>& key_bytes, bool submit, bool laptop,
                                 bool* sent_before_error = nullptr);
  // The laptop's own typing (an attached local client): the user's hand, no gate. A held-back input
  // is (false, "prompt_pending") without an error; a refusal is an ErrLaptopInput.
  base::Result<Typed> LaptopInput(const std::string& sid, const std::string& text,
                                  const std::vector<std::string>& keys, bool submit);

  // --- seats and watches
  base::Result<Seat> OpenSeat(const std::string& sid, std::chrono::seconds length, const std::string& token);
  bool CloseSeat(const std::string& seat_id);
  std::optional<Seat> SeatFor(const std::string& sid);
  // Whether the seat table still holds an entry for the session, expired or not.
  bool SeatHeld(const std::string& sid);
  // A watch a phone granted (consent_readask.cc): the expiry, or the refusal word. A stronger or
  // longer present watch stays.
  tl::expected<base::Time, std::string> GrantWatch(const std::string& sid, const std::string& level,
                                                   std::chrono::seconds length, const std::string& device);
  // Ends a watch a phone granted: 1 ended, 0 none, -1 a laptop watch, left as it is.
  int StopPhoneWatch(const std::string& sid);
  int EndSeats(const std::string& why);
  base::Result<base::Time> SetWatch(const std::string& sid, const std::string& level,
                                    std::chrono::seconds length, const std::string& token);
  std::pair<std::string, base::Time> WatchLevel(const std::string& sid);
  std::pair<std::string, base::Time> SessionWatchLevel(const std::string& sid);
  // The session's read level as SessionWatchLevel gives it, with whether a phone opened it.
  struct SessionReadOpen {
    std::string level = "off";
    base::Time expires{};
    bool from_phone = false;
  };
  SessionReadOpen SessionRead(const std::string& sid);
  void EndWatch(const std::string& sid, const std::string& why);
  void SetWatchLocked(const std::string& sid, const std::string& level, base::Time expires,
                      std::chrono::seconds length, const std::string& device);
  void EndAllWatches(const std::string& why);
  // Ends every read the device granted from its phone (none for an empty device): how many.
  int EndReadsBy(const std::string& device, const std::string& why);
  // Ends every read a phone granted: how many.
  int EndPhoneReads(const std::string& why);
  static int LevelRank(const std::string& level);

  // --- lock, presence and attachments
  void SetLocked(bool locked);
  std::pair<std::vector<AuditRow>, base::Time> UnlockSheet();
  void DismissUnlockSheet();
  void Sleep(const std::function<void()>& done);
  void Wake();
  Presence GetPresence();
  void PushPresence();
  LinkHooks Hooks(LinkHooks inner);
  void Attached(const std::shared_ptr<ConsentPhone>& ch);
  void Detached(const std::shared_ptr<ConsentPhone>& ch, const std::string& reason);
  std::vector<BannerEntry> Banner();
  Summary StateSummary();
  bool Away(const std::string& sid);
  std::pair<bool, bool> AwayFromMac();
  std::pair<bool, bool> L0Away(const std::string& sid);
  std::pair<bool, std::string> PhoneBrowser();
  // Counts the working sessions and takes or gives back the power hold.
  void UpdateKeepAwake();
  bool KeepAwakeHeld();

  // --- phones (consent_phone.cc, consent_input.cc, consent_watch.cc)
  // One decrypted application message of a phone, on the link's delivering task.
  void HandlePhone(const std::shared_ptr<ConsentPhone>& ph, const std::string& type, const std::string& body);
  // The gate: empty when the request may go ahead, else the refusal word.
  std::string GateP(const std::shared_ptr<ConsentPhone>& ph, GateKind kind, bool refresh, bool skip_bio,
                    bool proved);
  std::string Gate(const std::shared_ptr<ConsentPhone>& ph, GateKind kind) {
    return GateP(ph, kind, true, false, false);
  }
  std::string GateProved(const std::shared_ptr<ConsentPhone>& ph, GateKind kind) {
    return GateP(ph, kind, true, false, true);
  }
  // Sends a biometric challenge unless one younger than 30 s is outstanding.
  void Challenge(const std::shared_ptr<ConsentPhone>& ph);
  // The link's resume: the next gated request of the device needs a fresh proof.
  void Resumed(const std::shared_ptr<ConsentPhone>& ph);
  // Empty when the signed action holds, else "bad_message", "bad_mac" or "bad_sig".
  std::string VerifyAction(const std::shared_ptr<ConsentPhone>& ph, const std::string& label,
                           const std::vector<std::string>& fields, const std::string& mac,
                           const std::string& chip_sig, bool need_chip);
  // Spends a one-time nonce of a device: true when it is well formed and was not spent before. One
  // memory per device across answers, releases, read grants and watch approvals.
  bool SpendNonce(const std::string& device, const std::string& nonce);
  // Runs item on the device's queue, one after another; a full queue refuses "busy" at once. An
  // item whose channel closed meanwhile is skipped.
  void Queue(const std::shared_ptr<ConsentPhone>& ph, std::function<void()> item);
  // The read API's slot, behind the read gate.
  void SetPassthrough(PhoneFn fn);
  PhoneFn Passthrough();
  // The room's mission handler, behind the act gate for the mission writes and offered the reads the
  // read API does not answer itself.
  void SetMission(MissionFn fn);
  MissionFn Mission();
  // Watch live's handler of the twelve watch types, behind their gates.
  void SetWatchLive(PhoneFn fn);
  PhoneFn WatchLive();
  // Handlers of the queued types that live outside the consent ("release", "file.put", "read.grant",
  // "read.deny", "read.stop"); until one is installed its type answers "not_available_yet".
  void SetPhoneHandler(const std::string& type, PhoneFn fn);
  // Adds typed bytes to the attached device's counters.
  void Bump(const std::string& device, int64_t bytes);
  // Spent nonces held for a device (tests and figures).
  size_t NoncesHeld(const std::string& device);

 private:
  friend base::Result<std::shared_ptr<Consent>> NewConsent(ConsentConfig cfg);
  explicit Consent(ConsentConfig cfg);

  struct Timed {
    Seat seat;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Watch {
    std::string level;
    base::Time expires{};
    std::shared_ptr<clock::Timer> timer;
    std::string by_device;
  };
  struct DevState {
    base::Time last_proof{};  // bioAt
    base::Time last_typed{};  // lastType
    base::Time last_read{};   // lastRead
    bool need_fresh_proof = false;
    std::string pending_nonce;
    base::Time nonce_at{};
    std::set<std::string> seen;
    std::deque<std::string> order;
    std::shared_ptr<clock::Executor> q;  // a Sequence on the work executor; made on first use
    size_t waiting = 0;
  };
  struct AttachInfo {
    std::string device;
    base::Time since{};
    int64_t bytes_in = 0;
    base::Time last_in{};
  };

  void Logf(const std::string& msg, std::vector<std::pair<std::string, std::string>> kv = {});
  void Emit(const std::string& name, const nlohmann::json& data);
  // Under mu_. beside, when given, runs once the file is renamed into place, before the folder's sync:
  // what it starts (a row's append) has its own sync overlap the folder's and the generation's.
  void SaveLocked(const std::function<void()>& beside = nullptr);
  // Stores st_.gen in the keychain and waits for it (bounded); a failure is logged once.
  void StoreGenLocked();
  void ReadSealKeyLocked();
  // The generation's store, begun on the executor and waited for with a bound, after the file is
  // written and synced: a stop between the two leaves a file one generation ahead, the newest save,
  // which the next start believes; a store ahead of the file would leave the newest file distrusted.
  // An audit row's append begun beside a save uses the same record; late is its append when it is to
  // be run by the waiter instead.
  struct GenWrite {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status st;
    std::function<void()> late;

    void Finish(base::Status s) {
      std::lock_guard<std::mutex> l(mu);
      st = std::move(s);
      done = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<GenWrite> BeginGenLocked(uint64_t gen);
  base::Status WaitGenLocked(const std::shared_ptr<GenWrite>& w, uint64_t gen);
  // Waits for a store begun by BeginGenLocked and logs its failure once until a later success.
  void EndGenLocked(const std::shared_ptr<GenWrite>& w);
  // An audit row's append begun on the executor (under mu_, which it does not take), and waited for
  // without mu_.
  std::shared_ptr<GenWrite> BeginRecordLocked(AuditRow row);
  void WaitRecord(const std::shared_ptr<GenWrite>& w);
  bool SetFlag(bool State::*flag, bool on);
  Refusal Switch(bool State::*flag, bool on, const std::string& token, const char* subject, const char* event,
                 const char* on_reason, const char* off_reason);
  void SeatEnded(const std::string& sid, const std::string& seat_id, const std::string& why);
  void LowerWatch(const std::string& sid, const std::string& level);
  // Ends the session's watch, only while it is still the one `by` granted when `by` is given (empty:
  // the laptop's); whether one ended.
  bool EndWatchOf(const std::string& sid, const std::string& why, const std::string* by);
  void SessionGone(const std::string& sid);
  void DropReleases(const std::string& reason);
  std::vector<AuditRow> SheetRows(base::Time since);
  void KeepAwakeZero();
  base::Time Now();
  // Phone handlers (consent_phone.cc, consent_input.cc, consent_watch.cc).
  bool SpendLocked(DevState& d, const std::string& nonce);
  void OnBioProof(const std::shared_ptr<ConsentPhone>& ph, const std::string& body);
  void OnPause(const std::string& body);
  void OnMissionWrite(const std::shared_ptr<ConsentPhone>& ph, const std::string& type,
                      const std::string& body);
  void OnInstalled(const std::shared_ptr<ConsentPhone>& ph, const std::string& type, const std::string& body);
  void OnInput(const std::shared_ptr<ConsentPhone>& ph, const std::string& body, const std::string& type);
  void OnAnswer(const std::shared_ptr<ConsentPhone>& ph, const std::string& body);
  void OnWatch(const std::shared_ptr<ConsentPhone>& ph, const std::string& type, const std::string& body);
  std::shared_ptr<clock::Executor> Work();

  ConsentConfig cfg_;
  std::shared_ptr<clock::Clock> clk_;
  std::unique_ptr<hands::Audit> aud_;
  std::unique_ptr<KeepAwake> awake_;

  std::mutex mu_;
  State st_;
  bool paused_ = false;
  std::string pause_why_;
  bool locked_ = false;
  base::Time locked_at_{};
  base::Time sheet_since_{};
  base::Time asleep_since_{};
  std::map<std::string, Timed> seats_;
  std::map<std::string, Watch> watches_;
  std::map<std::string, DevState> devs_;
  std::map<std::string, AttachInfo> attached_;
  std::map<std::string, bool> gone_;
  bool closed_ = false;
  std::string seal_key_;
  bool untrusted_ = false;
  bool key_failed_ = false;
  bool gen_failed_ = false;
  std::shared_ptr<const PhoneFn> passthrough_;  // shared, so each read takes no copy of the function
  MissionFn mission_;
  PhoneFn watch_live_;
  std::map<std::string, PhoneFn> installed_;
  std::shared_ptr<ReleaseQueue> queue_;
  std::shared_ptr<ReadAsks> asks_;
};

// Checks the config, opens the audit log, reads and judges the consent file. Errors:
// "workbench: consent needs Dir, Witness, Sessions, Prompts and Link", or the audit file's own.
base::Result<std::shared_ptr<Consent>> NewConsent(ConsentConfig cfg);

}  // namespace quiv::consent
