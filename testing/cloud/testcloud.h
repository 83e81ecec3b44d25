// The test cloud: our stand-in for every cloud service the daemon talks to, served on loopback ports
// chosen at start, over plain http and over https with a test CA made at start.
//
// Services (each on its own pair of ports, like the separate hosts they stand for):
//   "api"        the account REST API (sign-in, session, droplet, keys, hand-offs, devices, voice)
//   "identity"   the identity service's REST routes ("/v1/accounts:...?key=")
//   "oauth"      an OAuth provider for installed apps ("/authorize" with PKCE, "/token")
//   "companion"  the Companion gateway websocket (frames come from its own family)
//   "social"     the social socket websocket (likewise)
//   "relay"      the phone relay websocket (likewise)
//   "storage"    object storage (storage.h)
//   "pictures"   every picture and profile-photo host under its ".test" name (pictures.h)
//   "models"     the speech-model hosting site, files of a folder served as scripted (models.h)
//
// One shared State holds accounts, sessions, devices and mailboxes, and every route reads and writes
// it, so a sign-in on the identity service makes a login on the API work. A test can script a
// route's answer (status and body, once or always, a delay, a cut connection), add routes and
// websocket handlers of later families, and read the log of requests, in which every token is
// replaced by "<token:N>".
//
// This header is cheap to include: the network stack lives in server.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "testing/cloud/state.h"

namespace quiv::testcloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string service;
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // target without the query, still escaped
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // unescaped
  Headers headers;                                         // names in lower case
  std::string body;
  bool tls = false;

  std::optional<std::string> Header(std::string_view name) const;
  // The first query value of that name, or "".
  std::string Query(std::string_view name) const;
  // The token of "Authorization: Bearer <token>", or "".
  std::string Bearer() const;
  // The body as JSON, or a discarded value when it is not JSON.
  nlohmann::json Json() const;
  // The body as a form ("a=1&b=2"), unescaped.
  std::vector<std::pair<std::string, std::string>> Form() const;
};

// How an answer goes out when it stands for a slow or broken server (the models host's scripts).
// A paced answer always closes its connection after it.
struct Pacing {
  std::chrono::milliseconds head_delay{0};      // wait this long before the headers
  bool stall_before_headers = false;            // read the request, then hold the connection unanswered
  std::optional<std::size_t> stall_at;          // send the headers and this many body bytes, then hold
  std::optional<std::uint64_t> content_length;  // the Content-Length sent, whatever the body is
  std::size_t piece_bytes = 0;                  // the body in pieces of this size (0: at once) ...
  std::chrono::milliseconds piece_gap{0};       // ... with this pause between two pieces
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<Pacing> pacing;  // none: written at once, with the body's own length

  static HttpResponse Json(int status, const nlohmann::json& body);
  static HttpResponse Text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse Redirect(int status, std::string location);
};

// A scripted answer for one route, served instead of (or before) the route's own.
struct Scripted {
  enum class Cut {
    kNone,
    kBeforeAnswer,  // read the request, then close without a byte of answer
    kMidBody,       // send the headers (a Content-Length of the whole body) and half the body, then close
  };
  int status = 200;
  std::string body;
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait before answering (the connection stays open)
  Cut cut = Cut::kNone;
  int times = 1;              // how many requests it answers; 0 means every one from now on
  bool pass_through = false;  // after the delay, let the route's own handler answer

  static Scripted Once(int status, nlohmann::json body = nullptr);
  static Scripted Always(int status, nlohmann::json body = nullptr);
};

struct LogEntry {
  std::uint64_t seq = 0;
  std::string service;
  std::string method;
  std::string path;
  std::string raw_query;  // tokens replaced
  Headers headers;        // tokens replaced ("authorization: Bearer <token:3>")
  std::string body;       // tokens replaced
  bool tls = false;
  bool websocket = false;
  int status = 0;          // the status answered (0 for a cut connection or an accepted websocket)
  std::uint64_t peer = 0;  // the websocket session of a frame entry (method "FRAME")

  nlohmann::json ToJson() const;
};

// A live websocket connection on one of the socket services.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual std::uint64_t Id() const = 0;
  virtual const HttpRequest& Upgrade() const = 0;              // the upgrade request
  virtual void Send(std::string text) = 0;                     // queued; safe from any thread
  virtual void SendBinary(std::string bytes) { (void)bytes; }  // likewise, as a binary message
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;  // cut the connection without a close frame
  // Stops reading (so a close frame is never answered) until resumed.
  virtual void PauseReads(bool paused) { (void)paused; }
};

struct WsHandler {
  // Asked before the upgrade; an answer refuses it with that status and body.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> on_upgrade;
  std::function<void(const std::shared_ptr<WsPeer>&)> on_open;
  std::function<void(const std::shared_ptr<WsPeer>&, const std::string& text)> on_text;
  std::function<void(const std::shared_ptr<WsPeer>&, int code, const std::string& reason)> on_close;
  // A ping arrived (it is answered with a pong all the same).
  std::function<void(const std::shared_ptr<WsPeer>&)> on_ping;
};

using Handler = std::function<HttpResponse(const HttpRequest&, State&)>;

struct Config {
  std::string identity_api_key = "test-web-api-key";
  std::string oauth_client_id = "test-installed-app.apps.example";
  std::string oauth_client_secret = "test-oauth-secret";
  std::string node_domain = ".node.test";
  int threads = 2;
  bool control_api = false;  // serve the control API ("control" service) too
  std::string models_dir;    // the files the "models" service serves; empty: none
};

class CompanionGateway;
class SocialSocket;
class GroupDesk;
class PhoneRelay;
class ModelHost;

class Cloud {
 public:
  static base::Result<std::unique_ptr<Cloud>> Start(Config config = {});
  ~Cloud();  // stops; every server thread is joined
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Base URL of a service: "http://127.0.0.1:P" or, with tls, "https://127.0.0.1:Q"; for the socket
  // services "ws://..." and "wss://...".
  std::string Url(std::string_view service, bool tls = false) const;
  // The identity service's base as its clients take it (the service URL followed by "/v1").
  std::string IdentityBase(bool tls = false) const { return Url("identity", tls) + "/v1"; }
  // Every address, the CA and the settings, as one JSON object.
  nlohmann::json Addresses() const;
  // The test CA that signed the loopback certificate (PEM).
  const std::string& CaPem() const;
  const Config& config() const;

  State& state();

  // Scripted answers are kept per (service, method, path) in the order given; the first that still
  // has requests left answers. A path ending in "*" matches every path with that prefix.
  void Script(std::string service, std::string method, std::string path, Scripted answer);
  void ClearScripts();

  // Routes of later families. A path ending in "*" matches every path with that prefix; a route
  // added later for the same method and path replaces the earlier one.
  void Route(std::string service, std::string method, std::string path, Handler handler);
  // Websocket acceptors of the socket services.
  void Websocket(std::string service, std::string path, WsHandler handler);
  // Stops accepting connections on a service (plain and TLS; open ones stay), or starts again on the
  // same ports.
  base::Status SetListening(std::string_view service, bool on);

  std::vector<LogEntry> Log() const;
  // Entries of one service and path (and method, when not empty).
  std::vector<LogEntry> Requests(std::string_view service, std::string_view path,
                                 std::string_view method = "") const;
  void ClearLog();
  // Adds an entry of a later family (a websocket frame) to the log, tokens replaced.
  void Note(LogEntry e);

  // The test Companion gateway on the "companion" service (companion.h).
  CompanionGateway& Companion();
  // The test social socket on the "social" service and its sync routes on "api" (social.h).
  SocialSocket& Social();
  // The account API's group-call routes (group_desk.h).
  GroupDesk& Groups();
  // The test phone relay on the "relay" service (relay.h).
  PhoneRelay& Relay();
  // The model-hosting site on the "models" service (models.h).
  ModelHost& Models();

  // State, scripts and log back to the start (routes and websocket handlers stay).
  void Reset();

  struct Impl;

 private:
  explicit Cloud(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quiv::testcloud
