// The test social socket on the "social" service (ws and wss): the upgrade at /ws with `caps`,
// `deviceId`, `token` and `v`, the token checked against the state's sessions, scripted refusals,
// the `authenticated` greeting with overrides and frames around it, replies to sends, edits, deletes
// and key requests, pushed frames, closes and cuts, a record of every client frame and an allow-list
// of its own whose violations are kept (Violations); the upgrade, the greeting's delivery, the records
// and the close switches are the shared ScriptedSocket's. On the "api" service it adds the sync routes
// (`GET /sync/index`, `POST /sync/messages/batch`) over a table a test fills (SetSync).
//
// In-process tests use Social() of the cloud; the control API offers the same under /social/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "testing/cloud/scripted_socket.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class SocialSocket {
 public:
  using Refusal = ScriptedSocket::Refusal;
  using Inbound = ScriptedSocket::Inbound;
  // The greeting. Empty optionals take the session's own values.
  struct Greeting {
    std::optional<std::string> user_id;    // "" sends an empty userId
    std::optional<std::string> device_id;  // another device
    std::string status = "ok";
    bool attention_honoured = false;
    bool send = true;                        // false: no greeting ever
    bool late = false;                       // held until GreetNow
    std::vector<std::string> before, after;  // raw lines in the same message
  };
  // How sends ("send_pulse", "send_channel_pulse") are answered.
  enum class SendReply { kConfirm, kError, kAck, kAckError, kSilence };
  // The sync table: every conversation with its rows (each a JSON object with a numeric message_id).
  struct SyncConv {
    std::vector<nlohmann::json> rows;
    std::string error;         // answered as the conversation's error
    bool absent = false;       // left out of results
    bool always_more = false;  // has_more true on every page
  };
  struct Sync {
    std::int64_t sync_timestamp = 0;
    std::vector<std::string> listed;  // the index, in order
    std::map<std::string, SyncConv> convs;
    int index_page = 100;  // conversations per index page (next_until names the next offset)
  };

  explicit SocialSocket(Cloud* cloud);
  void Install();
  // The control API's /social/ routes (testcloud program).
  void InstallControl();

  void Refuse(Refusal r) { ws_.Refuse(std::move(r)); }
  void Greet(Greeting g);
  // Sends the greetings held back by a late Greeting; false when none was held.
  bool GreetNow() { return ws_.GreetNow(); }
  void ReplySends(SendReply mode, std::string error = "");
  // Edits and deletes: answered with an "ack" of this status ("edited", "deleted", "error"), or none.
  void ReplyEdits(std::optional<std::string> status, std::string error = "");
  // Public keys answered to encryption_key_request; an atom not in the table gets success false.
  void SetKey(std::string atom, std::string key, std::int64_t version);
  void SilenceKeys(bool silent);
  void SetSync(Sync s);
  // The call desk. How a client's call invite (a call_signal request with event "invite") is
  // answered under its frame id: "ack" (invite_ack with call_id, a fresh UUID when empty),
  // "error:<code>" (call_error), "glare:<id>" (glare_lost) or "silence" (nothing), after delay.
  struct CallInvite {
    std::string mode = "ack";
    std::string call_id;
    std::chrono::milliseconds delay{0};
  };
  void SetCallInvite(CallInvite c);
  // The call log rows GET /api/calls answers (oldest filtering by `before`, first `limit`), inside a
  // {"data": ...} wrapper when wrap is set.
  void SetCallHistory(std::vector<nlohmann::json> rows, bool wrap);

  // Called with each direct send the socket confirms, as the service stores it: the frame's data
  // with the sender's atom ("sender_id"), the message id and the timestamp it was confirmed with.
  // Called before the confirmation goes out, so a history read after it holds the message.
  void OnStored(std::function<void(const nlohmann::json& stored)> fn);

  // Sends raw text as one message to the latest session (or the one given).
  bool Push(const std::string& text, std::uint64_t session = 0);
  bool PushBinary(std::size_t bytes, std::uint64_t session = 0);
  std::shared_ptr<WsPeer> Latest() { return ws_.Latest(); }
  std::vector<std::shared_ptr<WsPeer>> Peers() { return ws_.Peers(); }
  std::vector<Inbound> Frames() { return ws_.Frames(); }
  std::vector<nlohmann::json> FramesOf(const std::string& type) { return ws_.FramesOf(type); }
  std::vector<std::string> Violations() { return ws_.Violations(); }
  std::vector<std::pair<std::uint64_t, int>> Ended() { return ws_.Ended(); }
  std::vector<HttpRequest> Upgrades() { return ws_.Upgrades(); }
  int KeyRequests();

  // Waits (up to `limit` of real time) until the predicate holds over the socket's own replies and
  // tables (it runs under their lock).
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitPeers(std::size_t n) { return ws_.WaitPeers(n); }
  bool WaitFramesOf(const std::string& type, std::size_t n) { return ws_.WaitFramesOf(type, n); }
  bool WaitEnded(std::size_t n) { return ws_.WaitEnded(n); }

  void Reset();

  // The allow-list check of one client line (empty: allowed).
  static std::string Check(const std::string& line);
  // The call frames' own rules (call_signal and webrtc_message data; empty: allowed).
  static std::string CheckCall(const std::string& type, const nlohmann::json& data, bool request);

  ~SocialSocket();

 private:
  std::optional<HttpResponse> Admit(const HttpRequest& req);
  std::optional<ScriptedSocket::Greeting> GreetingFor(const std::shared_ptr<WsPeer>& p);
  void OnText(const std::shared_ptr<WsPeer>& p, const std::string& text);
  std::shared_ptr<WsPeer> Pick(std::uint64_t session) { return ws_.Pick(session); }
  HttpResponse Index(const HttpRequest& req);
  HttpResponse Batch(const HttpRequest& req);
  void InstallCalls();
  void InstallCallControl();
  std::optional<nlohmann::json> CallAnswerLocked(const nlohmann::json& data, const std::string& id);
  void SendLater(const std::shared_ptr<WsPeer>& p, std::string text, std::chrono::milliseconds delay);
  HttpResponse CallLog(const HttpRequest& req);

  Cloud* cloud_;
  ScriptedSocket ws_;
  std::mutex mu_;  // the replies, keys, sync and calls
  std::condition_variable cv_;
  Greeting greeting_;
  SendReply send_reply_ = SendReply::kConfirm;
  std::string send_error_;
  std::optional<std::string> edit_status_ = "edited";
  std::string edit_error_;
  std::map<std::string, std::pair<std::string, std::int64_t>> keys_;
  bool keys_silent_ = false;
  int key_requests_ = 0;
  std::int64_t next_id_ = 1000;
  Sync sync_;
  CallInvite invite_;
  std::vector<nlohmann::json> history_;
  bool history_wrap_ = false;
  std::vector<std::shared_ptr<clock::Timer>> timers_;  // delayed call answers, stopped at reset
  std::function<void(const nlohmann::json&)> stored_;
};

}  // namespace quiv::testcloud
