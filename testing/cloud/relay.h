// The test phone relay on the "relay" service (ws and wss), path /ws. The first frame of every
// connection must be {"t":"auth","jwt":…} within 5 s, with role "laptop" (and its dev) or "phone";
// the token is checked against the state's sessions (opaque or JWT-shaped, an expired JWT refused)
// and a bad first frame or token closes with 1008 "auth". A phone is told its route ("ph-" and a
// counter) in {"t":"relay.hello","route":R}. Later auth frames re-authenticate and are counted.
//
// Forwarding stays within one account: a phone's wb.relay reaches that account's laptop with `from`
// stamped; the laptop's wb.relay goes to the phone whose route is `to` (unknown routes are dropped and
// logged), its wb.presence to every phone of the account, its wb.revoke to the route in `to`.
// wb.event and client_tool_result from the laptop are only recorded.
//
// The upgrade and its scripted refusals are the shared ScriptedSocket's.
//
// In-process tests use Relay() of the cloud; the control API offers the same under /relay/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/scripted_socket.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class PhoneRelay {
 public:
  struct Conn {
    std::uint64_t id = 0;
    std::shared_ptr<WsPeer> peer;
    std::string role;  // "" until authenticated
    std::string route;
    std::string user_id;
    std::string dev;
    bool open = true;
    int auths = 0;
    int close_code = 0;  // the peer's close frame, once it closed
    std::string close_reason;
    std::chrono::steady_clock::time_point opened;
  };
  struct Logged {
    std::uint64_t conn = 0;
    std::string role, route, dir;  // dir "in": read from that connection; "out": written to it
    std::string text;              // tokens replaced
  };

  explicit PhoneRelay(Cloud* cloud);
  ~PhoneRelay();
  void Install();
  void InstallControl();

  // Sends a frame (or any text) to "laptop" (the newest laptop connection) or a phone route.
  bool Send(const std::string& to, const std::string& text);
  // Drops that connection's TCP connection, no close frame.
  bool Cut(const std::string& who);
  // Stops reading that connection (and so answering its pings), or reads again.
  bool Stall(const std::string& who, bool on);
  // The next `times` wb.relay frames that way ("to_laptop" or "to_phone") are dropped, sent twice,
  // or held back until the one after them has gone ("drop", "duplicate", "reorder").
  void Fault(const std::string& dir, const std::string& action, int times);
  // The next `times` upgrades are answered with that status.
  void Refuse(int status, int times);

  nlohmann::json Conns();
  nlohmann::json Frames();
  std::vector<Logged> Log();
  // Waits (up to 10 s of real time) until the predicate holds; it runs under the relay's lock.
  bool WaitUntil(const std::function<bool()>& pred);
  // Counts under the lock, for WaitUntil.
  std::size_t CountConns(const std::string& role) const;
  std::size_t CountFrames(const std::string& dir, const std::string& role) const;
  void Reset();

 private:
  void OnOpen(const std::shared_ptr<WsPeer>& p);
  void OnText(const std::shared_ptr<WsPeer>& p, const std::string& text);
  void OnClose(const std::shared_ptr<WsPeer>& p, int code, const std::string& reason);
  // The user id of a session token that may be used now; "" when refused.
  std::string CheckToken(const std::string& token);
  // Under the lock: writes text to a connection and logs it.
  void SendLocked(Conn& c, const std::string& text, std::vector<std::function<void()>>& after);
  void RecordLocked(const Conn& c, const std::string& dir, const std::string& text);
  void ForwardRelayLocked(const std::string& way, Conn& to, const std::string& text,
                          std::vector<std::function<void()>>& after);
  Conn* FindLocked(const std::string& who);
  void Watch();

  Cloud* cloud_;
  ScriptedSocket ws_;  // the upgrade with its refusals
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Conn> conns_;
  std::vector<Logged> log_;
  std::uint64_t next_route_ = 1;
  struct FaultState {
    std::string action;
    int times = 0;
    std::optional<std::pair<std::uint64_t, std::string>> held;  // (conn, text) of a reorder
  };
  std::map<std::string, FaultState> faults_;
  bool stop_ = false;
  std::thread watcher_;  // ends connections that did not authenticate within 5 s
};

}  // namespace quiv::testcloud
