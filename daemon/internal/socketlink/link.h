// The daemon's one websocket to the social socket service ("socket-vell") for the signed-in
// account: sealed messages (pulses), receipts, typing, changes, key asks and call signals. One `Link`
// keeps it: a dial loop with back-off under a dial budget, token refresh and expiry, sessions with two
// work lanes, the receive pipeline that opens and acknowledges pulses, requests with waiters, the
// catch-up over REST, and the hidden-app polls.
//
// Threading. The dial loop, the handshake, the keep-alive and the end of a session are a
// linkloop::Supervisor's: its loop runs on a worker of its own from Start to Stop, so it holds none of
// the configured executor's, and a keep-alive ping runs as a short task of that executor only when it
// is due. Per session the link runs the socket catch-up and its key waits as tasks of that executor,
// and each of its two lanes a runner while the lane has items. Every public operation may be called
// from any task. Each job is a class with its own lock: the receive pipeline (receiver.h) and its
// ledger of seen ids, announces and acks (ledger.h), a session's lanes (lanes.h), requests with
// waiters (requests.h), what is sent (send.h), the key asks (keyasks.h) and the catch-ups
// (polls.h); the link itself keeps the session's record and the presence state. No lock is held
// while a collaborator runs or the supervisor is called, except the receive pipeline's, which
// opens one pulse at a time and is taken before any other, never after. Back-off, the ack and seen-save
// timers, key-ask waits and every reading of the time use `clock`; the bounds of dials, handshakes,
// writes, requests, pings and close graces use `mono` (real time by default).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/linkloop/linkloop.h"
#include "internal/linkloop/supervisor.h"
#include "internal/logring/logger.h"
#include "internal/socketlink/frames.h"

namespace quiv::egress {
class WebSocket;
}

namespace quiv::socketlink {

using Duration = clock::Duration;
using Time = clock::Time;

inline const base::Error kErrNotUp = base::Error::Sentinel("socketlink: the link is not up");
inline const base::Error kErrNoConfirm =
    base::Error::Sentinel("socketlink: the server did not confirm in time");
inline const base::Error kErrNoGuard =
    base::Error::Sentinel("socketlink: no OutboundGuard is set; call verbs are refused");
inline const base::Error kErrNotFocused =
    base::Error::Sentinel("socketlink: window not focused, no read receipt sent");
inline const base::Error kErrNoKey = base::Error::Sentinel("socketlink: no public key for that atom");
inline const base::Error kErrNotEncrypted =
    base::Error::Sentinel("socketlink: the socket-vell address is not encrypted");
// Marks every refusal of a send, edit or delete by the service; the payload is a SendRejected.
inline const base::Error kErrSendRejected = base::Error::Sentinel("socketlink: the server did not save it");

struct SendRejected {
  std::string reason;
};

using Creds = linkloop::Creds;

struct LinkState {
  bool up = false;
  bool secure = false;
  std::string reason;
};

using Auth = linkloop::Auth;

class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Result<Opened> Open(const base::Context& ctx, const Pulse& pulse) = 0;
  // An opener that may wait for a key while opening (a room key fetched over the network) says so
  // here without waiting; the link then waits for it with `FetchKey` beside its ordered lane, and
  // opens the pulse with `OpenFetched`, which does not wait again. Both default to no wait.
  virtual bool KeyAtHand(const Pulse& pulse);
  virtual void FetchKey(const base::Context& ctx, const Pulse& pulse);
  virtual base::Result<Opened> OpenFetched(const base::Context& ctx, const Pulse& pulse);
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Changed(const Change& change) = 0;
  virtual void OnFrame(const Frame& frame) = 0;
  virtual void OnReceived(const base::Context& ctx, const Received& received) = 0;
  virtual void State(const LinkState& state) = 0;
  virtual void OnStatus(const Status& status) = 0;
  virtual void OnTyping(const Typing& typing) = 0;
};

class Policy {
 public:
  virtual ~Policy() = default;
  virtual bool Blocked(const std::string& atom) = 0;
  virtual bool Muted(const std::string& scope, const std::string& conversation) = 0;
};

struct PublicKeyAnswer {
  std::string key;  // base64
  std::int64_t version = 0;
};
class Keys {
 public:
  virtual ~Keys() = default;
  virtual base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) = 0;
};

using Deliver = std::function<void(Pulse)>;
// The payload of a catch-up's error when some conversations did not finish: their hashes and why.
struct PartialError {
  std::vector<std::string> hashes;
  std::vector<std::string> why;
};
class CatchUp {
 public:
  virtual ~CatchUp() = default;
  virtual base::Status Run(const base::Context& ctx, const Creds& creds, const Deliver& deliver) = 0;
};

class SeenStore {
 public:
  virtual ~SeenStore() = default;
  virtual std::vector<std::string> Seen() = 0;
  virtual void SetSeen(const std::vector<std::string>& ids) = 0;
};

// The durations of the link (and one count): the supervisor's bounds and the link's own. All zero:
// every field takes its default (DefaultTiming); otherwise each field is used as given.
struct Timing : linkloop::Bounds {
  Duration confirm_timeout{0};
  Duration ack_delay{0};
  Duration typing_every{0};
  Duration key_ask_ttl{0};
  Duration key_ask_jitter{0};
  Duration key_ask_backoff_min{0};
  Duration key_ask_backoff_max{0};
  int key_ask_retries = 0;
  Duration ping_every{0};
  Duration ping_timeout{0};
  bool AllZero() const;
};
Timing DefaultTiming();

// The link's clocks, tasks, randomness and log are its Sources.
struct Config : linkloop::Sources {
  std::string endpoint;
  std::string device_id;
  std::string version;
  std::string caps;  // default "ack,selfedit"
  std::shared_ptr<Auth> auth;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Policy> policy;
  std::shared_ptr<Keys> keys;       // default: the link's own key asks over the socket
  std::shared_ptr<Keys> rest_keys;  // for REST polls
  std::shared_ptr<CatchUp> catch_up;
  Timing timing;
  // Default: egress's websocket dial. A refusal tells whether it came over a verified TLS connection.
  linkloop::WsDialer dial;
  std::function<bool(const std::string& scope, const std::string& id)> read_gate;
  std::function<base::Status(const Frame&)> outbound_guard;
  std::function<bool()> hold_open;
  std::function<void()> changed;
  std::function<void()> linked;
  std::function<void(const std::string& reason)> on_wipe;
  std::shared_ptr<SeenStore> seen;
  std::function<void()> activity;
  // Wipe orders over plain websockets count only from a loopback host, and only when this is set
  // (the test build sets it); over TLS they always count.
  bool plain_loopback_wipes = false;
  std::string extra_roots_pem;  // for the default dial: a test cloud's CA
};

struct Snapshot {
  std::string state;
  bool secure = false;
  Duration retry_in{0};
  std::string device_id;
  bool want = false;
  bool opened = false;
  bool held = false;
};

// The back-off after `failures` consecutive failures with jitter x in [0, 1).
using linkloop::Backoff;
bool ValidDeviceID(const std::string& id);
// The websocket address: base of the endpoint, path /ws, the query keys in alphabetical order.
base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps,
                                  const std::string& version);
using linkloop::LoopbackHost;
// A version-4 UUID from the system's cryptographic random source.
using linkloop::NewID;
// The social socket address this build was configured with ("" when none).
std::string DefaultEndpoint();

class Link {
 public:
  static base::Result<std::shared_ptr<Link>> New(Config cfg);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Start();
  void Stop();

  // The presence surface.
  void Open();
  void Summon();
  void Resume();
  void Declare(const std::string& word);
  void Close(Duration grace);
  bool LinkUp();
  bool LinkOpen();
  bool Busy();
  void SetDeviceID(const std::string& id);
  socketlink::Snapshot GetSnapshot();

  // While the app is hidden.
  void CloseHidden(Duration grace);
  void PollOnce();
  void CatchUpOnce();

  // Sending and requests.
  base::Result<Confirmation> Send(const base::Context& ctx, const SendPulse& p);
  base::Status Edit(const base::Context& ctx, const std::string& message_id, const std::string& sealed,
                    const std::string& iv, std::int64_t enc_version, const std::string& ai_content,
                    const std::string& ai_iv);
  base::Status Delete(const base::Context& ctx, const std::string& message_id);
  base::Status React(const std::string& message_id, const std::string& emoji, bool add);
  base::Status PollVote(const std::string& message_id);
  base::Status MarkRead(const std::string& message_id, const std::string& recipient_id,
                        const std::string& channel_id);
  void Typing(const std::string& chat_id, bool room, bool on);
  base::Status SendCall(const std::string& type, const std::string& raw);
  base::Result<Frame> RequestCall(const base::Context& ctx, const std::string& raw);

  // The receive pipeline: runs every pending pulse again; how many left the pending set.
  int RetryPending(const base::Context& ctx);
  // A peer's public key through the link's key asks.
  base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom);

  // For tests and diagnostics.
  std::int64_t Unreadable();
  std::size_t PendingCount();

  struct Impl;
  explicit Link(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quiv::socketlink
