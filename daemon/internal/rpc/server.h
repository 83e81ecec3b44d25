// The daemon's local JSON-RPC server: one JSON object per line over the Unix socket of endpoint.h.
//
// Per connection: a reading task (peer-user check, the hello handshake, then requests one at a time
// in arrival order) and a writing task draining a queue of at most 256 lines; at most
// max_connections admitted connections at once. The methods the catalogue marks long-running run on a task
// of their own, at most max_long_calls at once per connection; above that cap they are handled in
// order on the reading task. A reply waits up to 5 s
// for queue room; an event never waits: a full queue drops that client. Each write has a 10 s deadline.
//
// Authorisation of a call, in order: the line's own checks and the catalogue ("method not found"),
// a second hello (invalid_state), the catalogue's kinds (unauthorized), its peer-verified mark
// (peer_not_trusted), the strict params check when switched on, then the Gate hook; then the
// handler. The rules themselves are admission.h.
//
// Events: Emit/EmitTo number every event from one counter per server (first is 1) and queue it on the
// admitted connections without waiting. An event queued before a reply on one connection is written
// before it; a call's After actions run right after its reply is queued, so the client sees the reply
// before the events those actions send.
//
// Lock rule. The hello result is built before the server takes its lock, and no hook is called while
// the server's lock is held. Emit takes the server's lock, so: nothing calls Emit while holding a lock
// that the status builder (the Hello hook) takes. Emit may be called from any thread, also from
// handlers and After actions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "internal/rpc/catalogue.h"
#include "internal/rpc/error.h"

namespace quiv::rpc {

// One admitted connection, as the handlers and hooks see it. Written once during the handshake.
struct ClientInfo {
  std::uint64_t id = 0;  // 1, 2, ... per server; every connection that passes the peer check takes one
  std::string kind;      // cli, face, hook, shellhook, test
  std::string name;      // as the client declared them, unchecked
  std::string version;
  std::string platform;
  bool peer_verified = false;  // the verifier's answer, asked once on accept
};

// Answers whether the peer of an accepted connection is this installation's code-signed menu-bar app.
// Asked once per connection, on its own task.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  virtual bool Verify(int fd, uid_t peer_uid) = 0;
};

// The verifier until the peer wall is built: no peer is verified, so every method of the
// peer-verified set answers peer_not_trusted (fail-closed).
class NoPeerVerified : public PeerVerifier {
 public:
  bool Verify(int, uid_t) override { return false; }
};

// The contract's validators, for the optional checks of the Config (the daemon's build carries them
// in its contract package; the shipped daemon leaves the checks off). Called from many tasks at once.
class Validator {
 public:
  virtual ~Validator() = default;
  // One whole outgoing frame (without its LF) against the contract's root.
  virtual base::Status Line(std::string_view line) const = 0;
  // A method's raw params against its params definition.
  virtual base::Status Params(std::string_view method, std::string_view params) const = 0;
  // A method's raw result against its result definition.
  virtual base::Status Result(std::string_view method, std::string_view result) const = 0;
};

// An outgoing line that failed validate_out, as OnViolation is told of it.
struct Violation {
  std::string what;    // "reply", "hello" or "event"
  std::string method;  // the method or event name ("" for a reply to a line that had none)
  base::Error error;   // the validator's fault
};

// A handler's result: any JSON value. Build it from a nlohmann::json, from any record that has a
// to_json, or from JSON text that is already encoded (Raw).
class Reply {
 public:
  Reply() : raw_("{}") {}
  Reply(nlohmann::json j) : json_(std::move(j)), is_json_(true) {}  // NOLINT: implicit on purpose
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Reply> &&
                                              !std::is_same_v<std::decay_t<T>, nlohmann::json>>>
  Reply(const T& value) : json_(value), is_json_(true) {}  // NOLINT
  // JSON text the caller vouches for (one compact JSON value, no line feed).
  static Reply Raw(std::string text) {
    Reply r;
    r.raw_ = std::move(text);
    return r;
  }
  // Text a contract record's encoder wrote. Unless it carried a raw member's text, it is the encoder's
  // own valid compact JSON and goes out as it is; with one, it is checked as Raw's text is.
  static Reply Encoded(std::string text, bool carried_raw) {
    Reply r = Raw(std::move(text));
    r.checked_ = !carried_raw;
    return r;
  }
  // Appends the encoded value; false when it cannot be encoded (for example invalid UTF-8).
  bool AppendTo(std::string& out) const;

 private:
  nlohmann::json json_;
  std::string raw_;
  bool is_json_ = false;
  bool checked_ = false;  // raw_ needs no scan
};

// One request, as a handler sees it.
class Call {
 public:
  // The call's scope: no deadline; cancelled when the connection's reading side ends (the peer hung
  // up). Handlers derive their own time limits from it.
  using Context = base::Context;

  Call(Context ctx, std::string method, std::string params, ClientInfo client)
      : ctx_(ctx), method_(std::move(method)), params_(std::move(params)), client_(std::move(client)) {}

  const Context& Ctx() const { return ctx_; }
  const std::string& Method() const { return method_; }
  // The raw JSON of `params`, possibly empty.
  const std::string& Params() const { return params_; }
  const ClientInfo& Client() const { return client_; }

  // Decodes Params into out through its from_json. Empty or all-white-space params decode as {};
  // members out does not know are ignored. A failure is -32602 "invalid params: " + the decoder's text.
  template <class T>
  base::Status Decode(T& out) const {
    try {
      nlohmann::json j = ParamsJson();
      out = j.get<T>();
      return {};
    } catch (const std::exception& e) {
      return InvalidParams(e.what());
    }
  }

  // Runs fn once the reply is queued (not at all when queuing failed), on the same task, in the order
  // added; also after an error the handler returned, not after one it threw.
  void After(std::function<void()> fn) { after_.push_back(std::move(fn)); }
  std::vector<std::function<void()>> TakeAfter() { return std::move(after_); }

 private:
  nlohmann::json ParamsJson() const;  // throws on invalid JSON

  Context ctx_;
  std::string method_;
  std::string params_;
  ClientInfo client_;
  std::vector<std::function<void()>> after_;
};

using HandlerResult = base::Result<Reply>;
using Handler = std::function<HandlerResult(Call&)>;

struct Config {
  std::shared_ptr<clock::Clock> clock;         // the real clock when null; drives the hello, reply and
                                               // write deadlines
  std::shared_ptr<logring::Logger> log;        // component "rpc"; no logging when null
  std::string token;                           // the token of this run (Endpoint::Token)
  std::string contract_version = "0.2.3";      // the daemon's contract version; only its major is compared
  std::shared_ptr<const Catalogue> catalogue;  // required

  // The Node's hooks; each may be empty.
  // The hello result as compact JSON text ("{}" when empty). Called before any server lock is taken.
  std::function<std::string(const ClientInfo&)> hello;
  // The last check before the handler. An rpc::Error inside its error is answered unchanged; any
  // other error as -32603 "internal error".
  std::function<base::Status(const Call&)> gate;
  std::function<void(const ClientInfo&)> on_attach;
  std::function<void(const ClientInfo&)> on_detach;

  // The peer's user id; PeerUID (endpoint.h) when empty. uid: the id peers must have (0: getuid()).
  std::function<base::Result<uid_t>(int fd)> peer_uid;
  uid_t uid = 0;
  // Null: no peer is verified (NoPeerVerified).
  std::shared_ptr<PeerVerifier> verifier;
  // May admit a peer-verified-only call from an unverified peer; the daemon answers false always.
  std::function<bool(const ClientInfo&, std::string_view method)> trust_peer;

  // Optional checks against the contract, both off in the shipped daemon; they need `validator` (when
  // it is null they stay off and the server logs so once).
  //   validate_out: every reply and event line is validated before it is queued. An invalid event
  //     is dropped (it takes no number); an invalid reply becomes -32603 "internal error" and its
  //     After actions are dropped; an invalid hello result becomes -32000 internal "daemon produced
  //     an invalid reply". Each is logged at error level ("contract violation, line dropped", with
  //     the error's quoted parts elided) and given to on_violation.
  //   strict_params: a call without params is -32602 "invalid params: params are required ({} when
  //     empty)", and params that fail the method's schema are -32602 "invalid params: " + the fault;
  //     checked after the kind and signature checks, before the Gate.
  bool validate_out = false;
  bool strict_params = false;
  std::shared_ptr<const Validator> validator;
  std::function<void(const Violation&)> on_violation;

  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(2);
  std::size_t max_line = 1 << 20;  // bytes before the LF
  std::size_t queue_lines = 256;
  std::chrono::nanoseconds reply_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  int max_long_calls = 4;  // per connection
  // Admitted connections open at once; each costs two threads. A hello read while the cap is
  // reached waits in line for a place until its hello deadline; one that gets none, and one that
  // came over the cap and never said hello, is closed without a word and logged. 0: the default.
  std::size_t max_connections = 64;
  // Connections still in their handshake, kept apart from the cap so that connections that never
  // say hello cannot lock out those that do. While more than max_prehello are waiting, a new
  // connection closes those that have sent nothing at all for prehello_grace since their accept
  // (the oldest first). One that has sent anything is left to its hello deadline (hello_timeout from
  // its start, however slowly it sends), so a burst of clients whose hellos are on their way loses
  // none. 0: the defaults, 16 and 1 s.
  std::size_t max_prehello = 16;
  std::chrono::nanoseconds prehello_grace = std::chrono::seconds(1);
  // The hard bound of connections in their handshake, far above any honest burst: past it the
  // oldest goes at once, the silent ones first, whatever its age. 0: the default, 4096.
  std::size_t max_prehello_hard = 4096;
};

class Server {
 public:
  explicit Server(Config cfg);
  // Closes, then waits for the long calls still running (their replies are dropped).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs or replaces the handler of a method; any time, from any thread.
  void Register(std::string method, Handler h);
  bool Registered(std::string_view method) const;
  // Lets go of every handler (a call that comes later finds none): what they hold, the families and
  // engines behind them, goes once the calls under way are done. For the stop, after Close, so that
  // a handler that holds what holds the server does not keep the two alive past their owner.
  void DropHandlers();

  // The accept loop on a listening Unix socket (the caller keeps owning it). Returns no error when the
  // listener or the server is closed, else the accept error.
  base::Status Serve(int listen_fd);

  // Sends the event to every admitted connection; never waits. False when the payload cannot be
  // encoded, the line would exceed the line limit, or the server is closed.
  bool Emit(std::string_view event, const Reply& payload);
  // Sends the event to the one admitted connection with that id; false when it is not there.
  bool EmitTo(std::uint64_t client, std::string_view event, const Reply& payload);

  // Stops accepting, drops every connection at once and waits for their tasks; long calls are not
  // waited for. Safe to call more than once.
  void Close();

  // The descriptors being served now name other listening sockets (the endpoint bound its path
  // again): every accept loop goes on with the socket its descriptor names now.
  void ListenerReplaced();

  // How many connections are admitted now.
  std::size_t Attached() const;

  // One request line handled as an admitted connection of `client` would handle it (parse, checks,
  // gate, handler), without a socket: the reply line (with its LF) or none, and how many After actions
  // it carries (not run). For the fuzzer and tests.
  struct LineResult {
    bool reply = false;
    std::string line;
    std::size_t after = 0;
  };
  LineResult HandleLineForTesting(const ClientInfo& client, std::string_view line);
  // The first line's checks alone: the refusal line (with its LF), or nullopt when the hello would be
  // admitted.
  std::optional<std::string> CheckHelloForTesting(std::string_view line);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quiv::rpc
