// The Node is the daemon's central object: it owns every family (a Module) for the daemon's lifetime,
// answers hello and node.info, builds the status record and publishes status.changed only when the
// encoded status changed, gates every call, binds a handler for every catalogue method, follows the
// menu-bar app's attachment and the machine's power events, and runs the sign-in transitions.
//
// Locks, in order: pub_mu_ (publications), then mu_ (the Node's own state). Neither is held while a
// module, the session memory or the server is called: the status is built from the Node's own facts
// copied under mu_ and from each module's part added without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/clock/skewed.h"
#include "internal/core/binder.h"
#include "internal/core/module.h"
#include "internal/core/presence.h"
#include "internal/logring/ring.h"
#include "internal/rpc/server.h"
#include "internal/store/store.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeapi/types.h"

namespace quiv::core {

class LinkProxy;

// What the Node needs of the local server: its handler table and its events. ServerWire adapts
// rpc::Server; tests give a recorder.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual void Register(std::string method, rpc::Handler h) = 0;
  virtual bool Emit(std::string_view event, const rpc::Reply& payload) = 0;
  virtual bool EmitTo(std::uint64_t client, std::string_view event, const rpc::Reply& payload) = 0;
};

class ServerWire : public Wire {
 public:
  explicit ServerWire(std::shared_ptr<rpc::Server> srv) : srv_(std::move(srv)) {}
  void Register(std::string method, rpc::Handler h) override {
    srv_->Register(std::move(method), std::move(h));
  }
  bool Emit(std::string_view event, const rpc::Reply& payload) override { return srv_->Emit(event, payload); }
  bool EmitTo(std::uint64_t client, std::string_view event, const rpc::Reply& payload) override {
    return srv_->EmitTo(client, event, payload);
  }

 private:
  std::shared_ptr<rpc::Server> srv_;
};

struct Options {
  std::shared_ptr<clock::Clock> clock;  // the real clock when null
  // Background work (the sleep hooks); when null it runs on the calling task.
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<logring::RingLogger> log;
  std::string socket_path;
  std::string droplet_override;
  // The presence controller's view of both cloud links, which the entry also hands to each link's
  // family to set its side; the Node makes one when none is given.
  std::shared_ptr<LinkProxy> links;
  // Names always advertised; nullopt: "presence" and "diag".
  std::optional<std::vector<std::string>> features;
  std::string build = "release";        // "release" or "test"
  std::vector<std::string> build_tags;  // empty in a release build
};

struct Atom {
  std::string id;  // the numeric account id as text
  std::string name;
  std::optional<std::string> avatar_url;
};
// The account as the contract carries it.
inline nodeapi::Atom AtomRecord(const Atom& a) { return nodeapi::Atom{a.id, a.name, a.avatar_url}; }

// How a session refresh ended, as session.refresh answers it.
enum class Refreshed { kOk, kExpired, kSignedOut, kFailed };

// What the sign-in transitions and the session methods need of the session memory, its watcher and
// the key hand-off.
struct SessionHooks {
  std::function<void()> take;  // drop the stored session
  std::function<void()> kick;  // ask the watcher to check the session now
  // The session.get record for this device id; nullopt when no session is held.
  std::function<std::optional<nodeapi::Session>(const std::string& device_id)> info;
  std::function<Refreshed(const base::Context&)> refresh;
  // The key hand-off's seams: close it at sign-out, heal this device after a restored session.
  std::function<void()> handoff_close;
  std::function<void()> heal_device;
  // A cloud link is linked again: the hand-off retries what waited for the network.
  std::function<void()> reconnect;
  // The session memory's generation now; and the take of that generation alone (false: the session
  // held now is a later one, and nothing was taken). Without them no report is ever stale.
  std::function<std::uint64_t()> generation;
  std::function<bool(std::uint64_t generation)> take_if;
};

struct Landing {
  std::string name, masked_email;
  bool confirmed = false;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  static std::shared_ptr<Node> New(Options o);

  // ---- wiring, by the daemon's entry before Register ----
  // Adds a family. Modules are kept, and called, in the order added; all are added before Register.
  void AddModule(std::shared_ptr<Module> m);
  void SetSession(SessionHooks hooks);
  // The key family's word that the key was locked (with the reason) or unlocked: every other module
  // hears it, once the handler table is filled (a family added later reads the key as it starts).
  void KeyTurned(const Module* from, bool unlocked, std::string_view reason = {});
  // The links' activity hook: the presence controller re-evaluates on a task of its own.
  void PokePresence() { pres_->Poke(); }
  // The presence controller's reading now: a face attached, the panel shown to it, the windows.
  PresenceState PresenceNow() { return pres_->State(); }
  void SetServer(std::shared_ptr<Wire> wire);
  // Fills the handler table: the Node's own handlers, the modules', and the not-built refusal for
  // every other catalogue method (hello excepted).
  void Register(const std::vector<std::string>& catalogue);
  // The methods served by a handler of their own (the not-built placeholders excluded).
  std::vector<std::string> Built() const;

  // ---- the server's hooks ----
  nodeapi::HelloResult Hello(const rpc::ClientInfo& client);
  std::string HelloText(const rpc::ClientInfo& client);
  base::Status Gate(const rpc::Call& call);
  void Attach(const rpc::ClientInfo& client);
  void Detach(const rpc::ClientInfo& client);

  // ---- power events, one at a time from the power task ----
  void HandlePower(const std::string& kind, std::function<void()> ack);
  // Extra sleep hooks, each given a done callback to call once.
  void AddSleepHook(std::function<void(std::function<void()> done)> hook);

  // ---- features and status ----
  std::vector<std::string> Features();
  nodeapi::Status StatusRecord();
  // The status as JSON (for tools and tests).
  nlohmann::json Status();
  void Publish();
  void Hold();
  void Release();
  nodeapi::DiagInfoResult DiagInfo();
  std::string AuthState();

  // ---- events, from the contract's records ----
  template <class E>
  void Emit(const typename E::Data& data) {
    if (auto srv = Server()) srv->Emit(E::kName, EncodedReply(data));
  }
  // An event whose data a family encoded already (the contract's JSON).
  void EmitRaw(std::string_view event, std::string json) {
    if (auto srv = Server()) srv->Emit(event, rpc::Reply::Raw(std::move(json)));
  }

  // ---- sign-in transitions ----
  // They run one at a time on one queue, in the order asked: each call queues its transition and
  // returns (with no executor, the caller that finds the queue idle runs it, and what others queue
  // meanwhile, before returning). A report that names a session generation other than the session
  // memory's is stale: it is logged and dropped.
  void SignInWith(const Atom& atom, const std::string& flow_id, std::optional<Landing> landing,
                  std::optional<std::uint64_t> generation = std::nullopt);
  void SignOut();
  void SessionEnded(std::optional<std::uint64_t> generation = std::nullopt);
  void SessionExpired(std::optional<std::uint64_t> generation = std::nullopt);
  void FailSignIn(const std::string& flow_id, const rpc::Problem& problem);
  // A sign-in of the add-this-laptop hand-off (no device healing: a flow id is given).
  void SignInFlow(const Atom& atom, const std::string& flow_id,
                  std::optional<std::uint64_t> generation = std::nullopt);
  // The session restored at start-up; returns once its transition has run.
  void SignInRestored(const Atom& atom);
  // The key wipe's drop of the session-bound links; returns once they are down.
  void SessionLinksDown();
  // The last transition: every one asked before it runs first; later ones are dropped.
  void Shutdown();
  // Lets go of the modules, after Shutdown and once nothing runs any more (the server closed, the
  // executor drained): a family that holds the Node keeps it alive only while the Node holds it, so
  // the two go together with their owner instead of holding each other past the end.
  void ReleaseModules();
  // The clock that diag.sim "advance_clock" moves (the node's clock, shifted on request).
  std::shared_ptr<clock::Clock> SimClock() const { return pres_clk_; }

  // ---- the sign-in family's reads of the sign-in record ----
  // A landing is held and not confirmed.
  bool LandingOpen();
  // Confirms the landing of that flow; the atom, or invalid_state / flow_not_found.
  base::Result<Atom> ConfirmLanding(const std::string& flow_id);
  // The auth.changed data after a landing confirmation of that atom.
  nodeapi::EventDataAuthChanged LandingEvent(const Atom& atom);
  // The signed-in atom; nullopt unless signed in.
  std::optional<Atom> SignedInAtom();
  // A cloud link reports that it is linked: the watcher checks the session now.
  void Linked();
  const SessionHooks& Session() const { return sess_; }

  // ---- the settings, for the families that patch them ----
  // The settings and notification preferences as the contract's records.
  base::Result<nodeapi::Settings> SettingsRecord();
  base::Result<nodeapi::Settings> PatchSettings(const nodeapi::SettingsPatch& patch);
  // After a reply: settings.changed with the whole settings (and the status when publish is set).
  void AnnounceSettings(rpc::Call& call, std::optional<nodeapi::Settings> settings, bool publish);
  // Whether the "local" voice mode can be chosen: the voice family's check, set before Register.
  // Without one, settings.set refuses the local mode (no local model on this machine).
  void SetLocalReady(std::function<base::Status()> ready);
  // ---- the immersive idle watch ----
  // While the full-screen canvas (window "immersive") shows, or an idle state is held, the input idle
  // time is read every 15 s of the presence clock and power.idle is emitted when it reaches 10
  // minutes and again when input returns. Each input syncs the watch.
  // A voice turn started: the time since counts as input for the watch.
  void IdleVoice();
  // The canvas was asked to open: the watch runs until it reports itself visible or closed.
  void IdleOpened();
  // Drops the idle state (the last face detached, the sign-out).
  void IdleReset();
  // A window closed; only "immersive" counts. The caller syncs.
  void IdleClosed(const std::string& window_id);
  // Starts or stops the watch for the windows shown now and the state held.
  void IdleSync();

  // ---- the input idle time ----
  // How long the user has been away from keyboard and pointer, or the reader's error.
  using IdleReader = std::function<base::Result<clock::Duration>()>;
  // Set once by start-up (the session's idle hint; a test build's rig file).
  void SetIdleReader(IdleReader reader);
  // The same reader, for the immersive idle watch too, which is then synced.
  void EnableImmersiveIdle(IdleReader reader);
  // The reader's answer, read outside the lock; "core: no idle reader" without one.
  base::Result<clock::Duration> IdleTime();

  // ---- this laptop's device id ----
  std::string DeviceID();
  void SetDeviceID(const std::string& id);
  // Makes, saves and installs a new id; "" without a settings store.
  base::Result<std::string> RotateDeviceID(const std::string& reason);
  // RotateDeviceID, logging a failure instead of returning it.
  void RotateAfterEnd(const std::string& reason);

  // The settings store's errors as local API errors.
  static base::Error StoreErr(const base::Error& e);
  // Whether a method works while signed out (the catalogue's mark S).
  static bool SignedOutAllowed(std::string_view method);
  // Whether the catalogue marks the method G: the gate refuses it without a gesture.
  static bool GestureMarked(std::string_view method);
  // Whether raw params carry a gesture of kind "hold" or "shortcut".
  static bool GesturePresent(const std::string& params);

  explicit Node(Options o);

 private:
  std::shared_ptr<Wire> Server();
  // Queues a transition; Await also waits for it to have run (at once when called from a transition).
  void Transition(std::string_view what, std::function<void()> step);
  void TransitionAndWait(std::string_view what, std::function<void()> step);
  void RunQueue();
  void DrainTransitions();
  // Whether a report of that generation is about the session held now; logs a stale one.
  bool Current(std::string_view what, std::optional<std::uint64_t> generation);
  void SignInNow(const Atom& atom, const std::string& flow_id, const std::optional<Landing>& landing);
  void SignOutWith(SignOutKind kind, std::optional<rpc::Problem> problem);
  // Takes the session a report named; false when it was a later one.
  bool TakeReported(std::optional<std::uint64_t> generation);
  template <class... KV>
  void Log(std::string_view level, std::string_view module, std::string_view msg, const KV&... kv) {
    if (o_.log) o_.log->Log(level, module, msg, kv...);
  }
  // Opens a publication hold released once: after the call's reply or after 2 s.
  void HoldForCall(rpc::Call& call);
  base::Status RoomGate(const std::string& room);
  std::optional<LinkFacts> LinkOf();
  std::optional<std::string> KeyStateOf();
  // Runs fn on each module in order, with no lock held.
  template <class F>
  void EachModule(F&& fn) {
    for (const auto& m : modules_) fn(*m);
  }
  base::Result<nodeapi::NotifyPrefs> NotifyRecord();
  base::Result<nodeapi::NotifyPrefs> PatchNotify(const nodeapi::NotifyPrefsPatch& patch);

  void BindOwn(Binder& b);
  void BindAuth(Binder& b);
  void BindDiag(Binder& b);
  void BindTestRig(Binder& b);

  Options o_;
  std::shared_ptr<Wire> srv_;
  mutable std::mutex srv_mu_;
  clock::Time started_;
  std::mutex pub_mu_;
  std::mutex mu_;
  bool asleep_ = false;
  int faces_ = 0;
  std::string last_sent_;
  int holds_ = 0;
  std::vector<std::function<void(std::function<void()>)>> sleep_hooks_;
  struct Auth {
    std::string state;
    std::optional<Atom> atom;
    std::optional<Landing> landing;
    std::string landing_flow;
  } auth_;

  std::shared_ptr<clock::SkewedClock> pres_clk_;
  std::shared_ptr<PresenceController> pres_;
  std::shared_ptr<LinkProxy> links_;
  // Written only before Register; read without a lock afterwards.
  std::vector<std::shared_ptr<Module>> modules_;
  std::vector<std::string> built_;
  std::function<base::Status()> local_ready_;
  std::atomic<bool> registered_{false};
  SessionHooks sess_;
  // The transition queue: steps run one at a time, in the order queued, as one task on the executor
  // (or on the caller, without one), so that the families hear them and auth.changed goes out in
  // that order, never interleaved, and no caller waits on a step that may wait on the caller.
  // The idle lock: the reader and the immersive idle watch. Never held while the reader runs or an
  // event goes out; a tick of an older generation is dropped.
  void IdleTick(std::uint64_t gen);
  std::mutex idle_mu_;
  IdleReader idle_read_;
  std::shared_ptr<clock::Timer> idle_timer_;
  bool idle_latched_ = false, idle_opened_ = false;
  std::uint64_t idle_gen_ = 0;
  clock::Time voice_at_{};
  std::mutex tq_mu_;
  std::deque<std::function<void()>> tq_;
  bool tq_running_ = false;
  bool tq_closed_ = false;
  std::shared_mutex dev_mu_;
  std::string device_id_;
  std::mutex rot_mu_;
};

}  // namespace quiv::core
