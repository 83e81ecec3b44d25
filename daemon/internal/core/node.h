// The Node is the daemon's central object: it owns every feature family for the daemon's lifetime,
// answers hello and node.info, builds the status record and publishes status.changed only when the
// encoded status changed, gates every call, registers a handler for every catalogue method, follows
// the menu-bar app's attachment and the machine's power events, and runs the sign-in transitions.
//
// Locks, in order: pub_mu_ (publications), then mu_ (the Node's own state). Neither is held while a
// family, the session memory or the server is called, except that the status builder reads the
// families' snapshots under mu_ (each takes only its own lock and never calls back into the Node).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/skewed.h"
#include "internal/core/families.h"
#include "internal/logring/ring.h"
#include "internal/rpc/server.h"
#include "internal/store/store.h"

namespace quiv::core {

inline constexpr const char* kContractVersion = "0.2.3";
inline constexpr const char* kDaemonVersion = "0.1.0";

// The platform word of this build's target.
#ifdef __APPLE__
inline constexpr const char* kPlatform = "macos";
#else
inline constexpr const char* kPlatform = "linux";
#endif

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
  std::shared_ptr<store::Store> store;
  std::shared_ptr<logring::RingLogger> log;
  std::string socket_path;
  std::string droplet_override;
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

// What the sign-in transitions need of the session memory and its watcher.
struct SessionHooks {
  std::function<void()> take;  // drop the stored session
  std::function<void()> kick;  // ask the watcher to check the session now
};

struct Landing {
  std::string name, masked_email;
  bool confirmed = false;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  static std::shared_ptr<Node> New(Options o);

  // ---- wiring, by the daemon's entry before Register ----
  // The families of this build (every member may be empty). Set before the server is given.
  void SetFamilies(Families f);
  void SetSession(SessionHooks hooks);
  void SetServer(std::shared_ptr<Wire> wire);
  // Fills the handler table: the Node's own handlers, the families', and the not-built refusal for
  // every other catalogue method (hello excepted).
  void Register(const std::vector<std::string>& catalogue);

  // ---- the server's hooks ----
  nlohmann::json Hello(const rpc::ClientInfo& client);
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
  nlohmann::json Status();
  void Publish();
  void Hold();
  void Release();
  nlohmann::json DiagInfo();
  std::string AuthState();

  // ---- sign-in transitions ----
  void SignInWith(const Atom& atom, const std::string& flow_id, std::optional<Landing> landing);
  void SignOut();
  void SessionEnded();
  void SessionExpired();
  void FailSignIn(const std::string& flow_id, const rpc::Problem& problem);
  void Shutdown();

  // The settings store's errors as local API errors.
  static base::Error StoreErr(const base::Error& e);
  // Whether a method works while signed out.
  static bool SignedOutAllowed(std::string_view method);
  // Whether raw params carry a gesture of kind "hold" or "shortcut".
  static bool GesturePresent(const std::string& params);
  // The refusal of a method whose family this build lacks.
  static rpc::Handler NotBuilt(std::string reason);

  explicit Node(Options o);

 private:
  nlohmann::json StatusLocked();
  std::shared_ptr<Wire> Server();
  void Emit(std::string_view event, nlohmann::json data);
  void SignOutWith(std::optional<rpc::Problem> problem);
  template <class... KV>
  void Log(std::string_view level, std::string_view module, std::string_view msg, const KV&... kv) {
    if (o_.log) o_.log->Log(level, module, msg, kv...);
  }
  // Opens a publication hold released once: after the call's reply or after 2 s.
  void HoldForCall(rpc::Call& call);
  base::Status RoomGate(const std::string& room);
  // The settings and notification preferences in the local API's JSON.
  base::Result<nlohmann::json> SettingsJson();
  base::Result<nlohmann::json> PatchSettingsJson(const nlohmann::json& patch);
  base::Result<nlohmann::json> NotifyJson();
  base::Result<nlohmann::json> PatchNotifyJson(const nlohmann::json& patch);

  void RegisterOwn();
  void RegisterVoicePlaceholders();
  void RegisterAuth();
  void RegisterDiag();
  void RegisterTestRig();

  // The registration function while Register runs.
  std::function<void(const std::string&, rpc::Handler)> reg_;

  Options o_;
  std::shared_ptr<Wire> srv_;
  std::mutex srv_mu_;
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
  Families fam_;
  SessionHooks sess_;
};

}  // namespace quiv::core
