// The websocket client of the daemon's cloud links, made here so that it keeps the rules of every
// outgoing connection: the dial check before each attempt, no proxy, a 10 s connect limit, TLS 1.2 or
// later verified against the system's roots (or the process-wide replacement set), and an upgrade that
// follows redirects only within the first address's scheme and host.
//
// Threading. Dial runs on its caller's task from the TCP connect to the end of the upgrade. Once open,
// a connection's network work runs on one task that the connection posts to the executor it was given
// (its pump), for as long as the connection lives; every call below posts its step to the pump and
// blocks its caller until the step ends. One Read and one writing call (Write, Ping, Close) may run at
// once from different tasks; writing calls are serialised among themselves. Enqueue is the one call
// that does not wait: its messages join the writes on the pump in the order they came, beside a
// writing call under way. Drop and PeerClose may be
// called from any task at any time, and the websocket may be destroyed while calls are under way on
// other tasks: they end with kErrWsDropped before the destructor returns (a call begun once the
// destructor has started is the caller's fault). A call whose context is cancelled, or whose context
// deadline passes, drops the connection: a websocket that lost a step half-way is not usable again.
// The executor must run its tasks (a test's ManualExecutor that nobody runs would leave calls
// waiting).
//
// This header is cheap to include: Boost.Beast lives in ws_stream.h, built in ws_plain.cc and
// ws_tls.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/executor.h"
#include "internal/egress/egress.h"

namespace quiv::egress {

// The peer closed the websocket (its close frame arrived); PeerClose tells its code and reason.
inline const base::Error kErrWsClosed = base::Error::Sentinel("egress: websocket closed");
// The upgrade was answered with another status than 101; the answer's status and the head of its body
// are in the DialAnswer.
inline const base::Error kErrWsRefused = base::Error::Sentinel("egress: websocket upgrade refused");
// A message went past the read limit (the connection is closed with 1009).
inline const base::Error kErrWsTooBig = base::Error::Sentinel("egress: websocket message too big");
// The connection was dropped (by Drop, a cancellation or a deadline) before or during the call.
inline const base::Error kErrWsDropped = base::Error::Sentinel("egress: websocket dropped");

inline constexpr std::size_t kRefusalBodyMax = 4097;

struct WsOptions {
  Duration connect_timeout{10'000};
  Duration tls_handshake_timeout{10'000};
  std::size_t read_limit = 4u << 20;  // per message; can be changed later with SetReadLimit
  Headers headers;                    // sent with the upgrade request
  std::string extra_roots_pem;        // as Options::extra_roots_pem
  std::string user_agent = "quivlets-node";
  std::shared_ptr<clock::Executor> executor;  // the pumps' executor; DefaultExecutor() when null
  // The bytes a client masks per socket write. Beast's 4 KiB splits a large message into many TLS
  // records; a link that writes large messages often asks for more. 0 keeps Beast's.
  std::size_t write_buffer = 0;
};

// Hears the end of each enqueued message, on the connection's pump, with its buffer handed back so
// that the sender can reuse it. It must not wait.
using WrittenHook = std::function<void(std::string buffer, const base::Status& st)>;

// What the server answered to the upgrade, when it answered at all.
struct DialAnswer {
  int status = 0;    // 101 on success; 0 when no answer arrived
  std::string body;  // of a refusal, at most kRefusalBodyMax bytes
  Headers headers;   // names in lower case
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct CloseInfo {
  int code = 0;  // 1005 when the close frame carried no code
  std::string reason;
};

class WebSocket {
 public:
  // Opens a websocket to a "ws://" or "wss://" address. The context bounds the whole dial (and
  // cancels it); the options' limits bound their own steps. `answer`, when given, receives the
  // upgrade's answer. A refused upgrade fails with an error marked kErrWsRefused.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, std::string_view url,
                                                       const WsOptions& options,
                                                       DialAnswer* answer = nullptr);

  // Drops the connection, then waits for the calls under way and for the pump to end.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  bool Tls() const;
  void SetReadLimit(std::size_t bytes);

  // The next whole message. Fails with kErrWsClosed when the peer closed, kErrWsTooBig past the read
  // limit, kErrWsDropped after Drop, the context's error when it ended, or the transport's failure.
  base::Result<WsMessage> Read(const base::Context& ctx);
  // Writes one whole message (text unless binary).
  base::Status Write(const base::Context& ctx, std::string_view data, bool binary = false);
  // Queues one whole message and returns at once: it is written after the messages and writes queued
  // before it. A failure here means the connection is already dropped; a later write failure reaches
  // the hook (and every message after it then fails too).
  base::Status Enqueue(std::string data, bool binary = false);
  // The hook of Enqueue: set once, before the first Enqueue.
  void OnWritten(WrittenHook hook);
  // Sends a ping and waits for its pong. A pong is seen only while a Read is under way.
  base::Status Ping(const base::Context& ctx);
  // The closing handshake: sends a close frame with the code and reason (cut to 123 bytes) and waits
  // for the peer's close frame.
  base::Status Close(const base::Context& ctx, int code, std::string_view reason);
  // Cuts the connection at once, without a close frame. Calls under way end with kErrWsDropped.
  void Drop();
  // The code and reason of the peer's close frame, once one arrived.
  std::optional<CloseInfo> PeerClose() const;

  struct Core;  // package-private: the stream behind the pimpl (ws_stream.h)
  explicit WebSocket(std::unique_ptr<Core> core);

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace quiv::egress
