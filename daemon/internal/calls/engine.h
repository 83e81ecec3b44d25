// The call engine: everything the daemon knows about calls while it runs. One Engine serves every
// call operation of the local API, the social link's inbound call frames and the link's outbound
// guard. It holds the live calls and their state machine, tombstones of calls that ended recently,
// rings that wait for the key, rings the laptop stayed silent on, the guard's one-shot permits and
// the records of the last calls that ended here.
//
// Locking. `mu_` guards every table and every mutable field of every call. No callback (Emit,
// Changed, Know, Quiet), link send or REST request runs under it; Config::peer is called under it
// and must not call back. The sealer and the pin store have locks of their own, taken with `mu_`
// released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/calls/envelope.h"
#include "internal/calls/group_rest.h"
#include "internal/calls/pins.h"
#include "internal/calls/rows.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/logring/logger.h"
#include "internal/socketlink/frames.h"
#include "pkg/nodeapi/types.h"

namespace quiv::keys {
class Holder;
}
namespace quiv::socketlink {
class Link;
}

namespace quiv::calls {

using clock::Duration;
using clock::Time;

// The errors of the calls REST client, which the engine maps to problems.
inline const base::Error kErrUnreachable = base::Error::Sentinel("calls: api-vell is unreachable");
inline const base::Error kErrNotSignedIn = base::Error::Sentinel("calls: not signed in");
inline const base::Error kErrNotFound = base::Error::Sentinel("calls: not found");
inline const base::Error kErrRefused = base::Error::Sentinel("calls: api-vell refused");
// Every refusal of the outbound guard wraps this.
inline const base::Error kErrVerbRefused = base::Error::Sentinel("calls: the call verb was refused");

// The social link as calls see it.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual bool LinkUp() = 0;
  virtual base::Status SendCall(const std::string& type, const std::string& raw) = 0;
  virtual base::Result<socketlink::Frame> RequestCall(const base::Context& ctx, const std::string& raw) = 0;
};
// The link's calls as a wire, held weakly: the link's owner keeps it; once it is gone, the wire is down.
std::shared_ptr<Wire> WireOf(const std::shared_ptr<socketlink::Link>& link);

// One call-log row of the server.
struct HistRow {
  std::string id, peer_id, initiator_id, kind, channel_id, call_type, status, end_reason;
  Time started_at{};
  std::optional<Time> answered_at, ended_at;
};

class REST {
 public:
  virtual ~REST() = default;
  virtual base::Result<std::vector<HistRow>> History(const base::Context& ctx, int limit,
                                                     std::optional<Time> before) = 0;
  // The directory's public key of an atom (standard base64) and its version.
  virtual base::Result<std::pair<std::string, std::int64_t>> PublicKey(const base::Context& ctx,
                                                                       const std::string& atom) = 0;
};

struct SelfAtom {
  std::string id, name;
};

class GroupREST;
struct GroupState;

// Group calls are on only when `rest` is set.
struct GroupDeps {
  std::shared_ptr<GroupREST> rest;
  // The media server a room token must name; empty: the built-in one.
  std::string livekit_origin;
  // Marks the account key as in use when a group call is joined.
  std::function<void()> touch;
  // The time since the last keyboard or mouse input; none: no idle duty. An error marked
  // kErrNoIdleSource means there is nothing to read it from, and turns idle duty off for the call.
  std::function<base::Result<Duration>()> idle;
};

inline const base::Error kErrNoIdleSource = base::Error::Sentinel("calls: the idle time has no source");

struct Config {
  std::shared_ptr<clock::Clock> clock;  // default: the real clock
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<Wire> wire;
  std::shared_ptr<REST> rest;
  std::shared_ptr<PinStore> pins;  // default: pins in memory
  std::string device_id;
  std::function<std::optional<SelfAtom>()> self;
  std::function<nodeapi::Peer(const std::string& atom)> peer;
  std::function<void(const std::string& atom)> know;
  std::function<void(std::string_view event, const std::string& data)> emit;
  std::function<bool()> quiet;
  std::function<void()> changed;
  RandFn rand;
  Duration gate_wait{0};  // default 3 s
  GroupDeps group;
  bool upgrade = false;
  bool screen_send = false;
  // Where ring timers and held rings' expiry run (default: the shared executor).
  std::shared_ptr<clock::Executor> executor;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static constexpr std::size_t kTombCap = 256, kHeldCap = 16, kSilentCap = 32, kEarlyCap = 16, kHistCap = 60,
                               kNonceCap = 64;
  static constexpr Duration kTombFor = std::chrono::seconds(600);
  static constexpr Duration kRingFor = std::chrono::seconds(100);
  static constexpr Duration kHeldFor = std::chrono::seconds(45);
  static constexpr Duration kInviteWait = std::chrono::seconds(12);

  static std::shared_ptr<Engine> New(Config cfg);

  void Stop();
  bool Live();
  std::optional<nodeapi::StatusCall> Active();
  void Reset();
  void EndGroupCalls();
  void SetDeviceID(const std::string& id);

  // One-to-one operations.
  base::Result<nodeapi::CallPlaceResult> Place(const base::Context& ctx, const std::string& peer,
                                               const std::string& media);
  base::Result<nodeapi::CallAcceptResult> Accept(const base::Context& ctx, const std::string& call_id);
  // The after-reply step: ends the call.
  base::Result<std::function<void()>> Decline(const base::Context& ctx, const std::string& call_id);
  base::Result<std::function<void()>> End(const base::Context& ctx, const std::string& call_id);
  base::Status CardShown(const base::Context& ctx, const std::string& call_id);
  base::Result<nodeapi::CallPin> PinsAccept(const std::string& peer, const std::string& fingerprint,
                                            const std::string& gesture_kind,
                                            std::optional<std::int64_t> held_ms);

  // The call window's operations.
  base::Result<nodeapi::CallSealResult> Seal(const base::Context& ctx, const nodeapi::CallSealParams& p);
  base::Result<nodeapi::CallOpenResult> Open(const base::Context& ctx, const nodeapi::CallOpenParams& p);
  base::Status Send(const base::Context& ctx, const nodeapi::CallSendParams& p);
  void Note(const nodeapi::CallNoteParams& p);

  base::Result<nodeapi::CallHistoryResult> History(const base::Context& ctx,
                                                   std::optional<std::int64_t> limit,
                                                   std::optional<std::string> before);
  std::vector<nodeapi::CallPin> PinsList();

  // Group key rows: the recipients of a call's rows, in the order given. This atom takes its own
  // key, any other id its directory key; a changed key (reported with call.pin_changed), a failed
  // lookup or an id that is not an atom id is left out. Nobody left: "calls: nobody to wrap for".
  base::Result<std::vector<WrapTarget>> TargetKeys(const base::Context& ctx, const std::string& call_id,
                                                   const std::string& self,
                                                   const std::vector<std::string>& ids);

  // Group calls: on when the config names their REST client.
  bool GroupOn() const { return cfg_.group.rest != nullptr; }
  // Whether a call may be upgraded, and whether this laptop may send its screen, by the config.
  bool UpgradeOn() const { return cfg_.upgrade; }
  bool ScreenSendOn() const { return cfg_.screen_send; }
  // The call window's roster report; `left` is "moved", "dropped" or empty.
  base::Status GroupRoster(const base::Context& ctx, const std::string& call_id, bool connected,
                           std::int64_t count, const std::string& left);
  // The call window's key ask: frame keys for this atom and the room's members.
  base::Result<nodeapi::CallGroupKeysResult> GroupKeys(const base::Context& ctx, const std::string& call_id,
                                                       bool join);

  // Inbound.
  void Frame(const socketlink::Frame& f);
  // Called on every lock and unlock of the key, and when a held ring passes its 45 s.
  void KeyChanged();
  // KeyChanged on the executor: whoever turned the key never waits for a held ring's delivery.
  void KeyTurned();
  void ReplayRinging();
  void FlushAcks();

  // The social link's outbound guard.
  base::Status Guard(const socketlink::Frame& f);

  // For tests.
  std::size_t TombCount();
  std::size_t HeldCount();
  std::size_t SilentCount();
  std::size_t EarlyCount();
  std::vector<nodeapi::CallRecord> LocalRecords();
  Sealer& Seals() { return sealer_; }
  const std::shared_ptr<PinStore>& Pins() const { return cfg_.pins; }

  struct Call;

 private:
  explicit Engine(Config cfg);

  struct Tomb {
    Time at;
    std::string reason;
    std::list<std::string>::iterator pos;
  };
  struct Held {
    std::string channel_id, from, media, caller_dev;
    Time at;
  };
  struct SilentRec {
    bool group = false;
    std::string peer, media;
    Time at;
  };
  struct LocalRec {
    std::string atom;  // who was signed in when the call ended
    nodeapi::CallRecord rec;
  };

  // ---- shared steps ----
  std::shared_ptr<Call> Get(const std::string& id);
  std::optional<SelfAtom> Self();
  nodeapi::Peer PeerOf(const std::string& atom);
  std::string DeviceID();
  keys::Holder* Holder() { return cfg_.holder.get(); }
  void SetState(const std::shared_ptr<Call>& c, const std::string& state,
                std::optional<std::string> answered_by);
  bool Finish(const std::shared_ptr<Call>& c, const std::string& reason,
              std::optional<std::string> answered_by, bool emit);
  void RecordLocked(const Call& c, const std::string& reason);
  void PushRecordLocked(nodeapi::CallRecord r);
  void NotifyLive();
  bool LiveLocked();
  void TombstoneLocked(const std::string& id, const std::string& reason);
  bool TombedLocked(const std::string& id);
  std::optional<base::Error> KeyErr();
  std::optional<base::Error> Gate(const base::Context& ctx, const std::string& peer,
                                  const std::string& call_id);
  base::Result<std::string> PinKey(const base::Context& ctx, const std::string& peer);
  base::Result<std::string> DirectoryKey(const base::Context& ctx, const std::string& peer);
  base::Error PinChanged(const std::string& peer, const std::string& call_id);
  static base::Error RestFail(const base::Error& e);
  static base::Error LinkFail(const base::Error& e);
  nodeapi::EventDataCallState StateDataLocked(const Call& c);
  void Emit(std::string_view event, const std::string& data);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "calls", msg, kv...);
  }
  Duration GateWait() const {
    return cfg_.gate_wait > Duration(0) ? cfg_.gate_wait : std::chrono::seconds(3);
  }

  // ---- window ----
  void FailCall(const std::shared_ptr<Call>& c, const std::string& reason);
  std::string MacFailureCause(const base::Context& ctx, const std::string& peer, const std::string& pinned,
                              const Box& box, bool opened);
  void DeclineUpgrade(const std::shared_ptr<Call>& c, const std::string& self_id, const std::string& pinned);

  // ---- inbound ----
  void OnSignal(const socketlink::Frame& f);
  void OnIncoming(const nlohmann::json& d, const std::string& id);
  void Deliver(const std::string& id, const std::string& from, const std::string& media,
               const std::string& dev);
  void EmitIncoming(const std::shared_ptr<Call>& c);
  // Holds a ringing call under its id, with the janitor that ends it after the ring time (mu_ held).
  void AddRingingLocked(const std::string& id, const std::shared_ptr<Call>& c);
  void Janitor(const std::string& id, const std::weak_ptr<Call>& which);
  void Apply(const std::shared_ptr<Call>& c, const nlohmann::json& d, const std::string& event);
  void OnUnknown(const std::string& id, const std::string& event, const nlohmann::json& d);
  void OnMedia(const socketlink::Frame& f);
  void Ack(const std::shared_ptr<Call>& c);
  void MissedRecLocked(const std::string& id, const std::string& from, const std::string& media, Time at);
  void NoteSilentLocked(const std::string& id, const std::string& from, const std::string& media);

  // ---- group ----
  void ResolveGroupRing(const std::string& id, const std::string& from, const std::string& space,
                        const std::string& media, const std::string& dev);
  void DeliverGroup(const std::string& id, const std::string& from, const std::string& media,
                    const std::string& dev, const Space& space);
  base::Result<nodeapi::CallAcceptResult> AcceptGroup(const base::Context& ctx,
                                                      const std::shared_ptr<Call>& c);
  base::Result<std::function<void()>> DeclineGroup(const std::shared_ptr<Call>& c);
  base::Result<std::function<void()>> EndGroup(const std::shared_ptr<Call>& c);
  void ApplyGroup(const std::shared_ptr<Call>& c, const nlohmann::json& d, const std::string& event);
  bool RoomClosed(const std::shared_ptr<Call>& c);
  std::optional<Space> SpaceOf(const base::Context& ctx, const std::string& space);
  base::Error GErr(const base::Context& ctx, const base::Error& e);
  struct JoinKey;
  base::Result<JoinKey> FetchJoinKey(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                     const std::string& self);
  base::Result<JoinKey> OpenRow(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                const std::string& self, const KeyRow& row);
  std::optional<base::Error> BindOwner(const base::Context& ctx, const std::shared_ptr<Call>& c,
                                       const std::string& self, const std::string& owner,
                                       const std::string& sender_pub);
  void WipeLocked(Call& c);
  void ArmTick(const std::shared_ptr<Call>& c);
  void Tick(const std::shared_ptr<Call>& c);
  void GroupKeyWatch();
  static std::string LowestLocked(const GroupState& g, const std::string& self);
  bool NeedsRotationLocked(const GroupState& g, const std::string& self,
                           const std::map<std::string, std::pair<std::int64_t, Time>>& leavers);
  int WaitDueLocked(GroupState& g);
  void WaitTick(const std::shared_ptr<Call>& c);
  void StartWaitLocked(GroupState& g, bool tried_self);
  void OnLeavers(const std::shared_ptr<Call>& c,
                 const std::map<std::string, std::pair<std::int64_t, Time>>& leavers);
  // "Still here?" after 10 minutes without input; true when it ended the call ("away").
  bool IdleDuty(const std::shared_ptr<Call>& c);
  // A newcomer's `group_key_needed`: the current key sealed for it, by the lowest member present.
  void StartKeyNeeded(const socketlink::Frame& f);
  void OnKeyNeeded(const socketlink::Frame& f);
  void ReadRoom(const std::shared_ptr<Call>& c);
  void Rotate(const std::shared_ptr<Call>& c);
  bool SyncEpoch(const std::shared_ptr<Call>& c);
  void EmitLive(const std::shared_ptr<Call>& c, std::string_view event, const std::string& data);
  void Announce(const std::shared_ptr<Call>& c, std::int64_t epoch, const std::string& why);
  bool RoomTokenOK(const RoomToken& t) const;

  // ---- guard ----
  void Grant(const std::string& key);
  void Revoke(const std::string& key);
  bool ConsumeLocked(const std::string& key);
  base::Status SendVerb(const std::string& event, const std::string& call_id, const nlohmann::json& extra);
  base::Status SignalRules(const std::string& data);
  base::Status MediaRules(const std::string& data);

  Config cfg_;
  std::shared_mutex dev_mu_;
  std::string dev_;
  Sealer sealer_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::unordered_map<std::string, Tomb> tombs_;
  std::list<std::string> tomb_q_;
  std::map<std::string, Held> held_;
  std::deque<std::string> held_q_;
  std::map<std::string, SilentRec> silent_;
  std::deque<std::string> silent_q_;
  std::vector<socketlink::Frame> early_;
  int placing_ = 0;
  int key_active_ = 0;  // re-wrap tasks running
  std::map<std::string, int> permits_;
  std::deque<LocalRec> hist_;
  bool last_live_ = false;
  std::set<std::string> gpending_;
  // Taken before mu_: a live group event is emitted only while its call is registered, and Finish
  // passes through it after removing a call, so no live event follows "ended".
  std::mutex emu_;
};

// A call id trimmed and lower-cased.
std::string NormID(std::string_view id);
// The first 8 characters of a call id, the most a log line carries.
std::string Short(std::string_view id);
// Whether a text looks like a key or token (long runs of hex, base64url or base64 characters).
bool RunShaped(std::string_view text);
bool KeyShaped(std::string_view text);

}  // namespace quiv::calls
