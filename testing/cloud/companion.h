// The test Companion gateway on the "companion" service (ws and wss): the upgrade at /ws with the
// session token checked against the state's sessions, scripted refusals and cuts, the `authenticated`
// greeting with frames around it, and a log of every inbound frame with its session and TLS flag.
// Every inbound frame is also checked against an allow-list of the gateway's own; each violation is
// recorded (Violations) so that a suite can end by asking that there were none. The upgrade, the
// greeting's delivery, the records and the close switches are the shared ScriptedSocket's.
//
// In-process tests use Companion() of the cloud; the control API offers the same under /companion/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/scripted_socket.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class CompanionGateway {
 public:
  using Refusal = ScriptedSocket::Refusal;
  using Inbound = ScriptedSocket::Inbound;

  explicit CompanionGateway(Cloud* cloud);
  // Registers the gateway's websocket on the cloud.
  void Install();

  void Refuse(Refusal r) { ws_.Refuse(std::move(r)); }
  // The data of the `authenticated` frame, and raw lines sent in the same message before and after
  // it. `send` false: the greeting never comes; `late`: it waits for GreetNow.
  void Greeting(nlohmann::json data, std::vector<std::string> before = {},
                std::vector<std::string> after = {}, bool send = true, bool late = false);
  // Sends the greetings held back by a late Greeting; false when none was held.
  bool GreetNow() { return ws_.GreetNow(); }

  // Sessions accepted so far, oldest first.
  std::vector<std::shared_ptr<WsPeer>> Peers() { return ws_.Peers(); }
  std::shared_ptr<WsPeer> Latest() { return ws_.Latest(); }
  std::vector<Inbound> Frames() { return ws_.Frames(); }
  // Frames of one type ("client_state", ...), in order.
  std::vector<nlohmann::json> FramesOf(const std::string& type) { return ws_.FramesOf(type); }
  std::vector<std::string> Violations() { return ws_.Violations(); }
  // Sessions ended (by either side) so far, with the close code the gateway saw.
  std::vector<std::pair<std::uint64_t, int>> Ended() { return ws_.Ended(); }

  // Each waits (up to 10 s of real time) for its count.
  bool WaitPeers(std::size_t n) { return ws_.WaitPeers(n); }
  bool WaitFrames(std::size_t n) { return ws_.WaitFrames(n); }
  bool WaitEnded(std::size_t n) { return ws_.WaitEnded(n); }

  // Scripted replies. A script is a list of messages, each a list of lines sent together; "{id}" in
  // a line is replaced with the id of the frame it answers. Every inbound `message` frame plays the
  // next script queued (or the default one; none: no answer). A message that is only the line
  // kHold stops the script there; Continue plays the rest (a delay that the test ends).
  using Script = std::vector<std::vector<std::string>>;
  static constexpr const char* kHold = "{hold}";
  // Plays the rest of every held script; the number of scripts that went on.
  int Continue();
  void Play(Script script);
  void DefaultScript(Script script);
  // Replies to inbound frames of a type ("abort", "new_chat", or "config:<config_type>"): the
  // function gets the frame and gives the script to play (empty: nothing).
  void On(const std::string& type, std::function<Script(const nlohmann::json& frame)> fn);
  // Sends one message on the newest session (unsolicited frames).
  bool Send(const std::string& message);
  // The session of that id (0: the newest); null when there is none.
  std::shared_ptr<WsPeer> Pick(std::uint64_t session) { return ws_.Pick(session); }

  // The same switches under POST /companion/... of the control API (control.cc calls it).
  void InstallControl();

  void Reset();

  // The allow-list check of one inbound line (empty: allowed).
  static std::string Check(const std::string& line, bool tls);

 private:
  std::optional<HttpResponse> Admit(const HttpRequest& req);
  std::optional<ScriptedSocket::Greeting> Greet();
  void OnText(const std::shared_ptr<WsPeer>& p, const std::string& text);
  // Sends a script's messages up to a hold; the rest is kept for Continue.
  void PlayOn(const std::shared_ptr<WsPeer>& p, const std::string& id, Script play);

  Cloud* cloud_;
  ScriptedSocket ws_;
  std::mutex mu_;  // the scripts and the greeting
  nlohmann::json greeting_ = {{"lane_rates", nlohmann::json::object()},
                              {"node_features", nlohmann::json::array()}};
  std::vector<std::string> before_, after_;
  bool send_greeting_ = true, late_ = false;
  struct Held {
    std::shared_ptr<WsPeer> peer;
    std::string id;
    Script rest;
  };
  std::vector<Held> held_;
  std::vector<Script> scripts_;
  Script default_;
  std::map<std::string, std::function<Script(const nlohmann::json&)>> on_;
};

}  // namespace quiv::testcloud
