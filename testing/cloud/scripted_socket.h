// What every scripted websocket service of the test cloud shares: the upgrade with its scripted
// refusals (a status with a body, or a cut), the greeting of each new session (sent at once, held
// for GreetNow, or never), a log of every inbound frame with its allow-list verdict, the sessions
// and how each ended, and the switches that close, cut or pause one of them. A service (the
// Companion gateway, the social socket, the phone relay) holds one and puts its own frames on top
// through the hooks; the service's own state keeps its own lock.
//
// Every hook runs without the socket's lock held, so a hook may call back into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class ScriptedSocket {
 public:
  // A refusal of the next `times` upgrades: an HTTP status with a body, or a cut connection.
  struct Refusal {
    int status = 401;
    std::string body;
    bool cut = false;
    int times = 1;
  };
  struct Inbound {
    std::uint64_t session = 0;
    bool tls = false;
    std::string text;
  };
  struct Greeting {
    std::string message;
    bool late = false;  // held until GreetNow
  };
  struct Hooks {
    // After the scripted refusals: the service's own admission of an upgrade (its token, its
    // query). An answer refuses it; nothing admits it. None: every upgrade is admitted.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> admit;
    // A new session, before its greeting.
    std::function<void(const std::shared_ptr<WsPeer>&)> on_open;
    // The greeting message of a new session; nothing: none is sent.
    std::function<std::optional<Greeting>(const std::shared_ptr<WsPeer>&)> greet;
    // The allow-list verdict of one inbound text ("": allowed); a refusal is kept in Violations.
    std::function<std::string(const std::string& text, bool tls)> check;
    // Each inbound text, once it is logged and checked.
    std::function<void(const std::shared_ptr<WsPeer>&, const std::string& text)> on_text;
    // A session ended (by either side), once it is recorded.
    std::function<void(const std::shared_ptr<WsPeer>&, int code, const std::string& reason)> on_close;
    std::function<void(const std::shared_ptr<WsPeer>&)> on_ping;
    // Each inbound frame goes to the cloud's log and to Frames; a service with a log of its own
    // (the relay's, in both directions) turns this off.
    bool record = true;
  };

  // `service` names the cloud's service ("companion") and the frames' log lines; `path` is the
  // websocket's path on it.
  ScriptedSocket(Cloud* cloud, std::string service, std::string path, Hooks hooks);
  ScriptedSocket(const ScriptedSocket&) = delete;
  ScriptedSocket& operator=(const ScriptedSocket&) = delete;

  // Registers the websocket on the cloud.
  void Install();
  // Under the control API, for this service's prefix ("/companion"): POST <prefix>/refuse
  // {"status","body","cut","times"}, POST <prefix>/greet-now, and POST <prefix>/close
  // {"session", "code","reason"} | {"cut":true} | {"pause_reads":bool}; "session" (a peer id, 0
  // or absent: the newest) picks the connection.
  void InstallControl(const std::string& prefix);

  // Queues a refusal after those still queued.
  void Refuse(Refusal r);
  void ClearRefusals();
  // Sends the greetings held back; false when none was held.
  bool GreetNow();

  // Sessions accepted so far, oldest first.
  std::vector<std::shared_ptr<WsPeer>> Peers();
  std::shared_ptr<WsPeer> Latest();
  // The session of that id (0: the newest); null when there is none.
  std::shared_ptr<WsPeer> Pick(std::uint64_t session);
  std::vector<Inbound> Frames();
  // Inbound frames whose "type" is `type`, parsed, in order.
  std::vector<nlohmann::json> FramesOf(const std::string& type);
  std::vector<std::string> Violations();
  // Sessions ended so far, with the close code the service saw.
  std::vector<std::pair<std::uint64_t, int>> Ended();
  // Every upgrade asked for, refused or not.
  std::vector<HttpRequest> Upgrades();

  // Each waits (up to `limit` of real time) for its count.
  bool WaitPeers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitFrames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitFramesOf(const std::string& type, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitEnded(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Forgets the refusals, the held greetings and every record.
  void Reset();

 private:
  std::optional<HttpResponse> OnUpgrade(const HttpRequest& req);
  void OnOpen(const std::shared_ptr<WsPeer>& p);
  void OnText(const std::shared_ptr<WsPeer>& p, const std::string& text);
  void OnClose(const std::shared_ptr<WsPeer>& p, int code, const std::string& reason);
  bool Wait(std::chrono::milliseconds limit, const std::function<bool()>& pred);

  Cloud* cloud_;
  const std::string service_, path_;
  const Hooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Refusal> refusals_;
  std::vector<std::pair<std::shared_ptr<WsPeer>, std::string>> held_;
  std::vector<std::shared_ptr<WsPeer>> peers_;
  std::vector<HttpRequest> upgrades_;
  std::vector<Inbound> frames_;
  std::vector<std::string> violations_;
  std::vector<std::pair<std::uint64_t, int>> ended_;
};

}  // namespace quiv::testcloud
