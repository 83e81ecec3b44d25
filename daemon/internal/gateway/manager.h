// The daemon's link to the user's Companion: one websocket to the Companion gateway (on the user's
// droplet or the shared cloud Companion), at most one session at a time, redialled with back-off
// under a dial budget, carrying the user's presence, and handing incoming frames to collaborators.
//
// Threading. The dial loop is a linkloop::Supervisor's, on a worker of its own from Start to Stop, so
// it holds none of the configured executor's: it resolves, dials, waits for the handshake and reads
// frames. The presence surface and the queries run on their callers' tasks and meet the loop under
// the record's lock, its wake-up and the session's cancellation. Lock order: the emit scope's lock before the
// record's; a session's write lock before the record's; the record's lock is never held while writing,
// waiting or calling out. The record keeps the session and the presence; each other job is a class
// of its own with its own lock, taken last and never held while calling out or calling another job:
// the droplet record, the held events, the owned calls, the Wire's dial record, the context key, the
// cards, the memory history, the saved prompts, the appends' fold, the reasoning buffers and the turn
// engine's record. Where the session's state and the turns' must agree in one section (sending, the
// queue's flush, a new chat, a sign-out), the record's lock is held while the turns' is taken. The loop's
// waits and the failure accounting use `clock`; the bounds of a resolve, a dial, the handshake, a write and
// the close graces use `mono` (a monotonic clock by default).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/egress/websocket.h"
#include "internal/gateway/droplet.h"
#include "internal/gateway/frames.h"
#include "internal/gateway/holds.h"
#include "internal/gateway/owned.h"
#include "internal/gateway/recent.h"
#include "internal/linkloop/linkloop.h"
#include "internal/linkloop/presence.h"
#include "internal/linkloop/supervisor.h"
#include "internal/logring/logger.h"

namespace quiv::answer {
struct Held;
}
namespace quiv::keys {
class Holder;
}

namespace quiv::gateway {

namespace detail {
class AppendFold;
class Cards;
class ContextKey;
class Prompts;
class Reasoning;
class TurnHistory;
class Turns;
}  // namespace detail

using Duration = clock::Duration;
using Time = clock::Time;

// The link remembers the ids of this many ended turns (a second `complete` is dropped) and of this
// many drafts (each is handed on once).
inline constexpr std::size_t kMaxClosedTurns = 256;
inline constexpr std::size_t kMaxDraftIds = 512;

using Creds = linkloop::Creds;

struct Resolution {
  std::string state;  // a droplet state word; "connecting" (or any other) when it can be dialled
  std::string endpoint;
  bool cloud = false;  // the shared cloud Companion rather than the user's droplet
};
using Resolver = std::function<base::Result<Resolution>(const base::Context&, const Creds&)>;

using Auth = linkloop::Auth;

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const std::string& event, const Json& data) = 0;
  // An event some of whose members are raw; by default they are parsed into the data.
  virtual void EmitWithRaw(const std::string& event, const Json& data, const RawMembers& raw) {
    Emit(event, WithRaw(data, raw));
  }
};

// A messaging-app or mail frame as the comms hub takes it; fields not filled for its kind stay empty.
// The phone number of a pairing never reaches it, only its last two digits.
struct CommsFrame {
  std::string kind;  // the frame type
  std::string qr, last_digits, reason, code;
  std::int64_t expires_in_s = 0;
  bool has_expiry = false;
  bool enabled = false, paired = false, has_phone = false;
  std::string line, connector, status;
};
class CommsSink {
 public:
  virtual ~CommsSink() = default;
  virtual void OnCommsFrame(const CommsFrame& frame) = 0;
  virtual void CommsLinkUp() = 0;
  virtual bool CommsReply(const std::string& frame_id, bool ok) = 0;
};

struct ToolCall {
  std::string call_id, tool, args, turn_id, turn_origin, origin_device, target_device;
  bool tainted = false;
  std::optional<bool> requested;
};
// A laptop tool call of the Companion, checked and ready for the hands family.
base::Result<ToolCall> ParseToolCall(const Frame& f);

class ToolSink {
 public:
  virtual ~ToolSink() = default;
  virtual void LinkDown() = 0;
  virtual void OnToolCall(const ToolCall& call) = 0;
};

// The extras the Companion attaches to a proposed message, each entry checked before it can reach
// the screen.
struct SendCard {
  struct Suggestion {
    std::string id, emoji, label, instruction;
  };
  struct Account {
    std::string id, address, label, provider;
    std::optional<std::string> reason;
  };
  struct Alternative {
    std::string address, label;
    std::optional<std::string> reason;
  };
  std::vector<std::string> reads;
  std::vector<Suggestion> suggestions;
  std::vector<Account> from_accounts;
  std::string from_account_id;
  std::vector<Alternative> to_alternatives;
};
// Reads a send card; `mail` also reads the sender accounts and alternative recipients.
SendCard ParseSendCard(std::string_view raw, bool mail);

struct RawDraft {
  std::string channel, draft_id, name, identity, subject, body;
  std::vector<std::string> cc, bcc;
  std::string from_account;
  bool is_reply = false, title_truncated = false;
  std::string contact_jid, to_email, email_id, status;
  Time received_at{};
  std::string turn_id;
  bool mine = false;
  std::string recipient_id;
  std::optional<Group> group;
  SendCard card;
};
// Reads a draft frame ("wa_draft", "thought_draft"; any other type reads as mail). None when the data
// does not decode, has no draft id, or is a thought draft the node may not send.
std::optional<RawDraft> ParseDraft(std::string_view type, std::string_view raw, Time received_at);
class DraftSink {
 public:
  virtual ~DraftSink() = default;
  virtual void NewDraft(const RawDraft& draft) = 0;
  virtual void Result(const std::string& type, const std::string& id, const std::string& data) = 0;
};
// Told when a turn has ended, when the draft sink offers it.
class TurnObserver {
 public:
  virtual ~TurnObserver() = default;
  virtual void TurnEnded(const std::string& turn_id) = 0;
};

// One tool line of a turn.
struct ToolLine {
  std::string name, status;
  std::optional<std::string> summary;
  std::string error;
  Json ToJson() const;
};

// A finished turn of the memory history, as chat.history shows it.
struct Turn {
  std::string turn_id;
  std::string origin;  // "node" or "elsewhere"
  std::string via;     // empty for another device's turn
  std::optional<std::string> user_text;
  std::string reply_text;
  std::string state;  // "complete", "aborted" or "failed"
  std::string started_at, finished_at;
  std::vector<ToolLine> tools;
  std::vector<std::string> cards;  // each card's JSON text as the builder wrote it; empty: none
  std::string thinking;
  Json ToJson() const;
};

// What the answer-card builder makes of a completed turn's metadata: the cards (at most 12, in the
// order built, each its JSON text, which the link passes on as it is), the tool lines it names, and
// the address book of the cards (null when no card holds an address).
struct Built {
  std::vector<std::string> cards;
  std::vector<ToolLine> tools;
  std::shared_ptr<const answer::Held> held;
};

// The answer-card builder of the Companion desk. The link asks it once per completed turn with the
// turn's metadata, the picture mint hook and saved false; it keeps no state of the caller's. Without
// one the link builds no cards and holds no addresses, so card.open finds nothing to open.
class CardBuilder {
 public:
  virtual ~CardBuilder() = default;
  virtual Built Build(const std::string& metadata, const std::function<std::string(const std::string&)>& mint,
                      bool saved) = 0;
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual base::Status OpenURI(const base::Context& ctx, const std::string& kind,
                               const std::string& address) = 0;
};

// The server history of the Companion chat, as the direct-message family keeps it.
class Past {
 public:
  virtual ~Past() = default;
  virtual std::string AtomID() = 0;
  virtual bool Keyed() = 0;
  struct PageResult {
    std::vector<Turn> turns;
    bool more = false;
  };
  virtual base::Result<PageResult> Page(const base::Context& ctx, int limit, const std::string& before) = 0;
  virtual base::Result<std::string> Save(const base::Context& ctx, const std::string& client_id,
                                         const std::string& text) = 0;
  virtual bool Unlocked() = 0;
};
// Offered by a Past that keeps the card addresses of its saved turns: asked for a turn the link holds
// no rows of.
class PastHeld {
 public:
  virtual ~PastHeld() = default;
  virtual std::shared_ptr<const answer::Held> HeldFor(const std::string& turn_id) = 0;
};
// Offered by a Past that forgets the card addresses it holds at a new chat and at sign-out.
class PastForgetter {
 public:
  virtual ~PastForgetter() = default;
  virtual void ForgetHeld() = 0;
};

// The durations of the link: the supervisor's bounds and the turns' own. When all eleven are zero,
// all take their defaults (DefaultTiming); a Timing with any field set is used as it is.
struct Timing : linkloop::Bounds {
  Duration queue_ttl{0};
  Duration settle_retry{0};
  Duration new_chat_timeout{0};
  Duration abort_grace{0};
  Duration provision_poll{0};
  Duration none_poll{0};
  Duration thought_retry{0};
  bool AllZero() const;
};
Timing DefaultTiming();

// A dial of the link: the connection, or the HTTP status (0 for none) and the error.
using DialFn = linkloop::WsDialer;

// The link's clocks, tasks, randomness and log are its Sources.
struct Config : linkloop::Sources {
  std::shared_ptr<Emitter> out;
  std::shared_ptr<DraftSink> drafts;
  std::shared_ptr<CommsSink> comms;
  std::shared_ptr<ToolSink> tools;
  std::function<std::string()> caps;
  std::shared_ptr<Auth> auth;
  Resolver resolver;
  std::string device_id;
  Timing timing;
  DialFn dial;  // default: egress's websocket dial
  std::function<void(const std::string& turn_id)> turn_end;
  std::function<void()> changed;
  std::function<void()> activity;
  std::function<void()> linked;
  std::function<base::Result<std::string>(const base::Context&, const Creds&)> context_blob;
  std::function<void(const std::string& reason)> on_wipe;
  std::function<std::string(const std::string&)> mint;
  std::shared_ptr<LinkOpener> card_opener;
  std::shared_ptr<CardBuilder> card_builder;  // none: no cards, no tool lines, nothing to open
};

// The droplet status as status.get shows it.
struct DropletStatus {
  std::string state;
  std::optional<std::string> since;  // RFC 3339 with offset
  std::optional<std::int64_t> retry_in_ms;
  std::optional<std::string> endpoint;  // scheme, host and port only
  bool secure = false;
  bool cloud = false;
  bool stream_post = false;
  std::optional<std::map<std::string, double>> lane_rates;
  std::optional<std::map<std::string, std::string>> lane_models;
  Json ToJson() const;
};
struct RunningTurn {
  std::string turn_id;
  std::string state;
};
struct Snapshot {
  DropletStatus droplet;
  std::optional<RunningTurn> turn;
  int queued = 0;
};

// The back-off delay after `failures` consecutive failures with jitter x in [0, 1).
using linkloop::Backoff;
// The websocket address of an endpoint; `caps` is added only when not empty.
base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps);
using linkloop::LoopbackHost;

// The presence surface (Start, Stop, Open, Summon, Resume, Close, SetDeviceID) is linkloop's.
class Manager : public std::enable_shared_from_this<Manager>, public linkloop::Presence {
 public:
  static std::shared_ptr<Manager> New(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The state this node declares ("active" or "inactive"), and whether the droplet sleeps.
  void Declare(const std::string& word);
  void SetAsleep(bool asleep);

  // Queries.
  bool LinkUp();
  bool LinkOpen();
  bool Busy();
  bool NodeFeature(const std::string& name);
  bool Secure();
  gateway::Snapshot GetSnapshot();

  // Turns.
  struct Sent {
    std::string turn_id;
    bool queued = false;
  };
  base::Result<Sent> SendWith(const std::string& text, const std::string& via,
                              const std::vector<Attachment>& attachments, const std::string& lane);
  void Release(const std::string& turn_id);
  std::string ActiveTurn();
  base::Status Abort(const std::string& turn_id);
  base::Status NewChat(const base::Context& ctx);
  std::pair<std::vector<Turn>, bool> History(int limit, const std::string& before);
  void SignedOut();

  // The server history of the chat and the saved prompts.
  std::pair<std::vector<Turn>, bool> HistoryCtx(const base::Context& ctx, int limit,
                                                const std::string& before);
  void SetPast(std::shared_ptr<Past> past);

  // The context key.
  void SetKeys(std::shared_ptr<keys::Holder> holder);
  std::shared_ptr<keys::Holder> KeyHolder();
  void KeysChanged();
  bool LinkSecure();
  std::string ContextState();
  base::Status SendStreamEventID(const std::string& frame_id, const Json& data);

  // Laptop tool calls. Owns: whether an answer to that call could still be delivered (the link keeps
  // the newest call ids only).
  bool Owns(const std::string& call_id);
  base::Status SendToolResult(const std::string& call_id, const std::string& status,
                              const std::string& reason, const std::optional<Json>& data);

  // Question cards: answers a pending card of this laptop's running turn.
  base::Status AnswerCard(const std::string& turn_id, const std::string& card_id, const std::string& choice,
                          const std::vector<std::string>& selected, const std::string& free_text,
                          bool dismiss);

  // Card links: opens the address at an index of a completed turn's card.
  base::Status OpenCard(const base::Context& ctx, const std::string& turn_id, const std::string& card_id,
                        int index);

  // Replies to the Stream outbox's frames; it also claims its own frame ids.
  using StreamReply = std::function<bool(const std::string& id, bool ok, const std::string& message)>;
  void SetStreamReply(StreamReply fn);

  // The comms hub's way to send a config frame it encoded itself.
  base::Status SendConfig(const std::string& frame) { return Write(frame); }

  // Writes one frame on the live session (the outbound check runs first).
  base::Status Write(const std::string& frame);
  // The error text as it may be logged: dial tokens and user parts blanked, secrets scrubbed.
  std::string ScrubErr(const base::Error& err) const;
  std::string ScrubErr(const std::string& text) const;

  explicit Manager(Config cfg);

  struct Session;
  class Scope;
  struct ChatWait;
  struct TurnRec;  // one turn of this node (turn_rec.h), its fields under the turn engine's lock

 private:
  friend class Scope;
  friend struct ManagerTestPeer;  // benchmarks and fuzzing: a turn without a live session
  using Lock = std::unique_lock<std::mutex>;

  static Config NormalConfig(Config cfg);
  void MakeJobs();

  // The emit scope: the status and activity callbacks and a turn's events, each held back while
  // turns are held.
  void Changed(Scope& s);
  void ActivityCb(Scope& s);
  void EmitTurn(Scope& s, const std::string& turn_id, const std::string& event, const Json& data,
                const RawMembers& raw = {});
  // The droplet's word, told to the status when it changes.
  void SetDroplet(Scope& s, const std::string& word);
  void MarkResting(Scope& s);

  // The Companion's side of the supervisor (wire.h): the resolution and the dial address, the
  // handshake, the first writes, the frames and the session's end.
  struct Wire;
  void Wake();
  void Expired();
  void EndSession(const std::shared_ptr<Session>& s, bool by_request);
  // Writes the declared state word, unless a newer declaration has overtaken it (its own write sends
  // that one); a session's close sends its "inactive" whatever was declared.
  void WriteState(const std::shared_ptr<Session>& s, const std::string& word, bool closing = false);
  base::Status WriteSess(const std::shared_ptr<Session>& s, const std::string& frame);
  base::Status WriteLocked(const std::shared_ptr<Session>& s, const std::string& frame);
  bool WaitFor(const std::function<bool()>& pred, Duration d);

  // Hooks into turns and dispatch; the turn state is empty until the turns land.
  void FailQueue(Scope& s, const std::string& reason, bool retryable);
  void FailActive(Scope& s, const std::string& reason, bool retryable);
  void FlushQueue(Scope& s);
  void HandleFrame(Scope& s, const std::shared_ptr<Session>& sess, const Frame& f);

  // The turn engine; its state is the Turns record's.
  using TurnP = std::shared_ptr<TurnRec>;
  void SettleWait();
  base::Status StartTurn(Scope& s, const TurnP& t);
  base::Status WriteLane(const TurnP& t);
  void QueueExpired(const TurnP& t);
  void FinishTurn(Scope& s, const TurnP& t, const std::string& state, const std::string& reply);
  void TurnEnded(const std::string& id);
  void ClearLastTool(const std::string& id);
  void EndTurnWithError(Scope& s, const TurnP& t, const base::Error& err);
  void EndTurnQuota(Scope& s, const TurnP& t, const Json& quota);
  void CompleteAborted(Scope& s, const TurnP& t);
  void AbortGraceOver(const TurnP& t);
  void Resend(const TurnP& t);
  void StampComplete();
  void ArmFlush(Duration d);
  Turn RecordOf(const TurnRec& t, const std::string& state, const std::string& reply);
  void StopTimers(const TurnP& t);

  // Dispatch.
  void Dispatch(Scope& s, const Frame& f);
  TurnP NodeTurn(const std::string& id);
  void MarkStreaming(Scope& s, const TurnP& t);
  void OnStream(Scope& s, const Frame& f);
  void OnProgress(Scope& s, const Frame& f);
  void NoteTool(const Frame& f);
  void OnDraft(Scope& s, const Frame& f);
  void OnTool(Scope& s, const Frame& f);
  void OnComplete(Scope& s, const Frame& f);
  void OnError(Scope& s, const Frame& f);
  void OnQuota(Scope& s, const Frame& f, const std::string& kind);
  void OnCompanionMode(Scope& s, const Frame& f);
  void OnToolCall(const Frame& f);
  void OnNewChatAck(const Frame& f);
  void OnAuthenticatedAgain(Scope& s, const Frame& f);
  void OnStreamAppended(Scope& s, const Frame& f);
  void FlushAppended();
  void StopAppended();
  void OnComms(const Frame& f);
  void OnOther(Scope& s, const Frame& f);
  Built BuildCards(const std::string& metadata);
  std::shared_ptr<const answer::Held> HeldFor(const std::string& turn_id);

  void SignalChat(const std::shared_ptr<ChatWait>& w);
  bool CardReply(const std::string& frame_id, bool ok);
  StreamReply StreamReplier();
  static std::string CleanThinking(const std::string& raw);
  bool OtherRunning();
  void DropCards();
  void EndQuickCards(const std::string& turn_id);
  void OnQuickCard(Scope& s, const Frame& f);
  void SettleQuick(Scope& s, const Frame& f);

  // Saved prompts and the merged page.
  std::shared_ptr<Past> PastSource();
  void PersistThought(const std::string& id, const std::string& text);
  void FlushQuivlets();
  void CarryForeign(std::vector<Turn>& result, const std::vector<Turn>& local);

  // Reasoning and other devices' turns.
  void NoteReasoning(const std::string& turn_id, const std::string& text);
  std::string TakeThinking(const std::string& turn_id);
  void NoteOtherRunning(const std::string& turn_id);
  void ForgetOther(const std::string& turn_id);

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "gateway", msg, kv...);
  }

  Config cfg_;
  detail::Droplet droplet_;                       // the droplet's word, address and what its session offered
  detail::EventHold holds_;                       // held turns' events and the callbacks owed after them
  detail::OwnedCalls owned_;                      // the laptop tool calls of the live session
  std::unique_ptr<detail::ContextKey> context_;   // the context key's hand-over and its word
  std::unique_ptr<detail::Cards> cards_;          // question cards, card addresses, opens
  std::unique_ptr<detail::TurnHistory> history_;  // the memory history
  std::shared_ptr<detail::Prompts> prompts_;      // the saved prompts and the account epoch
  std::unique_ptr<detail::AppendFold> fold_;      // the Stream's appends, folded
  std::unique_ptr<detail::Reasoning> reasoning_;  // the reasoning of the newest turns
  std::unique_ptr<detail::Turns> turns_;          // the turn engine's record

  std::mutex ev_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string declared_;
  bool expired_ = false;  // the supervisor expired the link; cleared by Resume and a sign-out
  std::shared_ptr<Session> sess_;
  // The dial loop, the handshake and the session's end; the supervisor goes first.
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<linkloop::Supervisor> sup_;

 public:
  // For the turns (and tests): hold a turn's events and the status callbacks until it is released.
  void HoldTurn(const std::string& turn_id);
  void ReleaseTurn(const std::string& turn_id);
  // The count of inbound lines that were not frames, for tests and diagnostics.
  std::int64_t Unreadable();
  // One message of the live session, dispatched in order inside one emit scope (also the fuzz entry).
  void HandleMessage(const std::shared_ptr<Session>& s, const std::string& text);
  void HandleMessage(const std::string& text) { HandleMessage(nullptr, text); }

 private:
  std::atomic<std::int64_t> unreadable_{0};
};

}  // namespace quiv::gateway
