// The room engine: for the signed-in account it holds, in memory only, the room list with members
// and names, one thread of opened messages per recently used room, the bookkeeping of room sends and
// their queue while the social link is down, and each room's key state. Room keys live only in the
// envelope's room-key store; the engine fetches the server's wrap of a key and asks other members
// for one, and never makes a key of its own.
//
// Threading. One lock (mu_) guards every table; hmu_ guards the holder and the room-key store
// pointers, both set once at construction. No lock is held across a REST call, a link call, a
// sealing step or a callback: events go out after the lock is released. Background work (deliveries,
// flushes, key watches, the retry after an unlock) runs on the injected executor, and every time and
// timer comes from the injected clock, so tests never sleep.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/channels/rest.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/dm/engine.h"
#include "internal/dm/helpers.h"
#include "internal/dm/media.h"
#include "internal/dm/poll.h"
#include "internal/dm/windows.h"
#include "internal/envelope/sealer.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/socketlink/frames.h"
#include "internal/socketlink/link.h"
#include "pkg/nodeapi/types.h"

namespace quiv::channels {

using Time = dm::Time;
using Duration = dm::Duration;

// Room-key and delivery timing. When SendWrapTTL, RefetchMin, AskLadder and Retry are all empty the
// whole record is replaced by Defaults(); otherwise every field stays exactly as given, zeros too.
struct Timing {
  Duration send_wrap_ttl{0};
  Duration refetch_min{0};
  std::vector<Duration> ask_ladder;
  Duration deliver_timeout{0};  // 0 or less: 40 s
  double jitter = 0;
  Duration no_holders_for{0};
  std::vector<Duration> retry;

  static Timing Defaults();
  // What New makes of a given record.
  static Timing Resolve(const Timing& given);
};

struct Config {
  std::shared_ptr<clock::Clock> clock;  // the real clock when null
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<keys::Holder> holder;  // none: nothing ever opens
  std::shared_ptr<REST> rest;
  std::function<std::optional<dm::SelfInfo>()> self;
  std::function<void(std::string_view event, const std::string& data)> emit;  // data: contract JSON
  std::shared_ptr<dm::Windows> windows;
  Duration sync_wait{0};  // below 1 ns: 2 s
  Timing timing;
  std::shared_ptr<dm::Media> media;
  std::function<std::string(const std::string& link)> avatar_v;
  std::function<std::string()> device_id;
  std::shared_ptr<clock::Executor> executor;  // the shared default when null
  envelope::RandomSource random;              // the room-key store's; the system's when empty
  // A uniform number in [0, 1) for the ask ladder's jitter; drawn from `random` when empty.
  std::function<double()> jitter_random;
};

struct SendIn {
  std::string channel_id, client_id;
  std::optional<std::string> text;
  std::optional<std::string> reply_to;
  std::vector<std::string> media_ids;
  std::optional<nodeapi::ChatPollParams> poll;
};
using SendOut = dm::SendOut;

// The data of a change to a room message, ids read as the service writes them (string, number or
// null). `message_id` falls back to `messageId`; a `channel_id` of "0" reads as none.
struct ChangeData {
  std::string message_id, sender_id, user_id, emoji, new_content, iv, channel_id;
  std::optional<int64_t> epoch;
};
// None when the data is not a JSON object.
std::optional<ChangeData> ReadChange(std::string_view data);

// The key of one's own reaction in the engine's set: the message id, a zero byte, the emoji.
inline std::string MineKey(const std::string& message_id, const std::string& emoji) {
  std::string k = message_id;
  k.push_back('\0');
  return k + emoji;
}

// The engine's own refusals, turned into local API errors by SendEpoch.
inline const base::Error kErrNoCopy =
    base::Error::Sentinel("channels: the server holds no copy of this room's key for this atom");
inline const base::Error kErrCannotOpen =
    base::Error::Sentinel("channels: this laptop cannot open the room's current key");
// The local API error of a failed room REST call: a refusal says the room is not the user's
// (`not_found`), anything else is dm's mapping.
base::Error RoomErr(const base::Error& e);

// The local API error for a failed room sealing step.
base::Error SealErr(const base::Error& e);

class Engine : public socketlink::Opener,
               public socketlink::Sink,
               public std::enable_shared_from_this<Engine> {
 public:
  static constexpr size_t kMaxThreads = 30;
  static constexpr size_t kMaxMessages = 400;
  static constexpr size_t kMaxQueue = 50;
  static constexpr size_t kMaxText = 32768;
  static constexpr Duration kQueueMaxAge = std::chrono::minutes(10);

  static std::shared_ptr<Engine> New(Config cfg);
  explicit Engine(Config cfg);
  ~Engine() override;

  // ---- lifecycle ----
  void SetLink(std::shared_ptr<dm::Link> link);
  void Start();
  void Stop();
  void Reset();
  // The key was locked, unlocked or read anew: the engine takes the holder's state again. Start takes
  // it once; after that every change is told, nothing polls.
  void KeyChanged();

  // ---- lookups the node and the router use ----
  bool Owns(const std::string& message_id);
  std::optional<std::string> MessageThread(const std::string& message_id);
  bool InRoom(const std::string& id);
  std::string AvatarURL(const std::string& atom);
  std::string PortraitURL(const std::string& room);
  std::string PersonName(const std::string& atom, const std::string& fallback);

  // ---- store ----
  void PutIn(bool cold, const nodeapi::ChatMessage& m);
  std::optional<std::pair<std::string, nodeapi::ChatMessage>> Find(const std::string& message_id);
  std::optional<std::pair<std::string, nodeapi::ChatMessage>> Mutate(
      const std::string& message_id, const std::function<void(nodeapi::ChatMessage&)>& change);
  void RememberMembers(const std::vector<Member>& members);

  // ---- room keys ----
  bool HaveEpoch(const std::string& room, int64_t epoch);
  // The epochs held for the room, ascending (none without room keys).
  std::vector<int64_t> RoomEpochs(const std::string& room);
  int64_t TopEpoch(const std::string& room);
  base::Status FetchWrap(const base::Context& ctx, const std::string& room, bool force, Duration min_age);
  bool EnsureEpoch(const base::Context& ctx, const std::string& room, int64_t epoch, bool ask);
  void AskHolders(const base::Context& ctx, const std::string& room);
  Duration AskWait(int rung);
  void Watch(const std::string& room);
  std::optional<base::Error> SendEpoch(const base::Context& ctx, const std::string& room);

  // ---- opening ----
  base::Result<socketlink::Opened> Open(const base::Context& ctx, const socketlink::Pulse& pulse) override;
  // Whether the pulse opens without fetching its epoch's key; the fetch (and the ask of the holders);
  // the opening after it, which fetches no more.
  bool KeyAtHand(const socketlink::Pulse& pulse) override;
  void FetchKey(const base::Context& ctx, const socketlink::Pulse& pulse) override;
  base::Result<socketlink::Opened> OpenFetched(const base::Context& ctx,
                                               const socketlink::Pulse& pulse) override;
  std::optional<nodeapi::ChatMessage> MessageFromReceived(const socketlink::Received& r);

  // ---- sending ----
  base::Result<SendOut> Send(const base::Context& ctx, const SendIn& in);
  void Flush();

  // ---- the socket sink (reached through the router) ----
  void Changed(const socketlink::Change& change) override;
  void OnFrame(const socketlink::Frame& frame) override;
  void OnReceived(const base::Context& ctx, const socketlink::Received& received) override;
  void State(const socketlink::LinkState& state) override;
  void OnStatus(const socketlink::Status& status) override;
  void OnTyping(const socketlink::Typing& typing) override;
  bool ReadGate(const std::string& room);
  void ReadElsewhere(const std::string& room, const std::vector<std::string>& ids);

  // ---- the room list, room settings, members and history of the local API ----
  // List waits on the calling task for its side reads and cold reads, which run as tasks of the
  // injected executor, bounded by spans of the injected clock: the executor must run them meanwhile
  // (a pool does; a manual executor needs another thread to run it).
  base::Result<nodeapi::ChannelsListResult> List(const base::Context& ctx);
  base::Result<nodeapi::ChannelsThreadSetResult> ThreadSet(const base::Context& ctx,
                                                           const nodeapi::ChannelsThreadSetParams& p);
  base::Result<nodeapi::ChannelsMembersResult> Members(const base::Context& ctx,
                                                       const nodeapi::ChannelsMembersParams& p);
  base::Result<nodeapi::ChannelsHistoryResult> History(const base::Context& ctx,
                                                       const nodeapi::ChannelsHistoryParams& p);
  // The shared row opener of history, the list's cold reads and search's widening: one room-key
  // step for the page (members asked only with `ask`), names refreshed, rows opened and built, polls
  // refreshed unless `cold`, and every message kept (`cold`: only into a held room or a free slot).
  // Hidden rows are left out; the rest come back in row order. The rows' texts are moved into the
  // messages (each row keeps its ids).
  std::vector<nodeapi::ChatMessage> OpenRowsAsk(const base::Context& ctx, const std::string& own,
                                                const std::string& own_name, const std::string& room,
                                                std::vector<dm::Row>& rows, bool ask, bool cold);

  // ---- actions on held room messages, and search (the room twins of dm's) ----
  base::Result<nodeapi::ChatMessage> Edit(const base::Context& ctx, const std::string& message_id,
                                          const std::string& text);
  // scope: "me" (hidden here only) or "everyone".
  base::Status Delete(const base::Context& ctx, const std::string& message_id, const std::string& scope);
  base::Status React(const base::Context& ctx, const std::string& message_id, const std::string& emoji,
                     bool on);
  // Read receipts for messages of one room shown in a focused window.
  base::Status Read(const base::Context& ctx, const std::string& room, const std::vector<std::string>& ids,
                    const std::string& window_id);
  base::Status SetTyping(const std::string& room, bool on);
  base::Result<nodeapi::ChatMessage> PollVote(const base::Context& ctx, const std::string& message_id,
                                              const std::vector<std::string>& option_ids);
  base::Result<nodeapi::ChannelsSearchResult> Search(const base::Context& ctx,
                                                     const nodeapi::ChannelsSearchParams& p);
  // The text of a held, opened message of that room, and whether there was one; for the link guard.
  base::Result<std::pair<std::string, bool>> MessageText(const std::string& room,
                                                         const std::string& message_id);

  // ---- for tests and diagnostics ----
  size_t QueueSize();
  std::optional<std::string> SendState(const std::string& client_id);
  std::vector<std::string> ThreadIDs(const std::string& room);
  std::vector<std::string> HeldRooms();  // least recently used first
  const Timing& timing() const { return timing_; }

 private:
  struct Person {
    std::string name, avatar;
  };
  // A room's key watch is ended by closing this.
  struct StopFlag {
    bool closed = false;
    std::shared_ptr<clock::Timer> timer;
  };
  struct RoomState {
    Time fetched_at{};
    int64_t server_epoch = 0;
    bool no_copy = false;
    bool cannot_open = false;
    Time ask_next{};
    int ask_rung = 0;
    Time no_holders{};
    int64_t want = 0;
    bool retrying = false;
    std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  };
  struct Thread {
    std::string id;
    std::vector<nodeapi::ChatMessage> msgs;  // oldest first
  };
  struct SendRec {
    std::string state;  // queued, sending, sent
    std::string message_id;
    bool failed = false;
  };
  struct Queued {
    std::string client_id, channel;
    socketlink::SendPulse pulse;
    nodeapi::ChatMessage msg;
    Time at;
    std::shared_ptr<dm::Outgoing> media;
  };
  struct ColdRec {
    Time at;
    int64_t last_ms = 0;
    bool empty = false;
  };
  struct Wire {
    std::string message_id, sender_id, room_id, timestamp, message_type;
    std::string sealed, iv;
    int64_t epoch = 0;
    std::string pulse_metadata, uri, reply_data, status, reaction_summary;
    bool edited = false;
    std::string sender_name, client_id;
  };
  struct OpenedWire {
    std::string state, text, gif;
    std::optional<nlohmann::json> reply;
  };

  // key tracking
  void SyncLocked();
  void WipeLocked();
  void DrainDropped();
  std::optional<base::Error> KeyErr();
  base::Result<dm::SelfInfo> Self();
  std::optional<base::Error> VerifyOwn(const base::Context& ctx, const std::string& own);
  envelope::Channels* RoomKeys();
  RoomState& StateLocked(const std::string& room);
  Thread& ThreadLocked(const std::string& room);
  // hint, when given, is where a page's next row is looked for first; it is moved past the row stored.
  void PutLocked(bool cold, const nodeapi::ChatMessage& m, size_t* hint = nullptr);
  // A page's messages stored under one hold of the lock: the key state taken once, the room found
  // once for a run of messages of one room.
  void PutPageLocked(bool cold, const std::vector<nodeapi::ChatMessage>& page);
  // The room a message is stored in: ThreadLocked's, or for a cold read the held one or a new one
  // while there is room (none otherwise).
  Thread* RoomForLocked(bool cold, const std::string& room);
  // PutLocked's storing step into t, the key state taken already.
  void StoreLocked(Thread* t, const nodeapi::ChatMessage& m, size_t* hint);
  void Post(std::function<void()> fn);
  void WatchStep(const std::string& room, std::shared_ptr<StopFlag> stop, size_t step);
  void WatchFire(const std::string& room, std::shared_ptr<StopFlag> stop, size_t step);
  Duration LadderWait(int rung, double u) const;
  template <class... KV>
  void Logf(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level == "warn" || level == "debug" ? level : "info", "channels", msg, kv...);
  }
  template <class E>
  void Emit(const E& data, std::string_view name);

  // opening
  Wire PulseWire(const socketlink::Pulse& p);
  // Fills w (every field) from a page's row, taking the row's texts.
  void RowWire(const std::string& room, dm::Row&& r, Wire& w);
  // key_checked: the caller has just found the key unlocked (a page checks once for all its rows; a
  // key locked since then still fails the opening itself, as "key_missing").
  // opened: the row's answer from a page opened at once (OpenRoomPage), taken instead of opening it
  // again.
  OpenedWire OpenWire(const base::Context& ctx, bool fetch, const Wire& w, bool key_checked = false,
                      base::Result<std::string>* opened = nullptr);
  base::Result<socketlink::Opened> OpenAs(const base::Context& ctx, bool fetch,
                                          const socketlink::Pulse& pulse);
  // sender, when given and naming the wire's sender, is the person as already made (a page makes
  // each run of one sender's rows once).
  // o's text may be taken into the message (it is not read again after).
  nodeapi::ChatMessage Build(const std::string& own, const std::string& own_name, OpenedWire& o,
                             const Wire& w, const nodeapi::Peer* sender = nullptr);
  // The same into m, a message made just now (empty).
  void BuildInto(nodeapi::ChatMessage& m, const std::string& own, const std::string& own_name, OpenedWire& o,
                 const Wire& w, const nodeapi::Peer* sender = nullptr);
  nodeapi::Peer PeerStruct(const std::string& atom, const std::string& fallback);
  std::optional<nodeapi::ChatMessageReplyTo> ReplyView(const nlohmann::json& reply);
  std::vector<nodeapi::ChatMessageReactionsItem> ReactionsView(const std::string& message_id,
                                                               const std::string& raw);

  // sending
  base::Result<std::shared_ptr<Queued>> Prepare(const base::Context& ctx, const SendIn& in,
                                                const std::optional<dm::PollBody>& poll,
                                                std::shared_ptr<dm::Outgoing> media);
  base::Result<std::string> ReplyData(envelope::Sealer& sealer, const std::string& reply_to);
  base::Result<SendOut> Dispatch(const base::Context& ctx, std::shared_ptr<Queued> q);
  void Deliver(std::shared_ptr<dm::Link> link, std::shared_ptr<Queued> q);
  void SettleSent(const Queued& q, const socketlink::Confirmation& c);
  void SettleFailed(const Queued& q);

  // the sink
  void EnsureSenderName(const base::Context& ctx, const std::string& room, const std::string& sender,
                        const std::string& name);
  bool Edited(const std::string& id, const std::string& content, const std::string& iv,
              std::optional<int64_t> epoch);
  void Unheld(const std::string& room, const std::string& id, const std::string& change);
  void PollMoved(const std::string& id);
  // Rows of a room page opened as history opens them, without asking members for a key.
  std::vector<nodeapi::ChatMessage> OpenRows(const base::Context& ctx, const std::string& own,
                                             const std::string& own_name, const std::string& room,
                                             std::vector<dm::Row>& rows, bool cold);
  void EmitUpdated(const std::string& room, const std::string& id, const std::string& change,
                   const std::optional<nodeapi::ChatMessage>& m);

  // the room list and history
  base::Result<std::vector<Room>> LoadRooms(const base::Context& ctx);
  void ReadColdRooms(const base::Context& ctx, const std::vector<Room>& rooms);
  bool IsMuted(const std::string& room);
  nodeapi::ChatThread ThreadOf(const Room& room);
  std::vector<nodeapi::Peer> FacesOf(const Room& room, const std::string& own);
  std::pair<std::string, Time> CursorFor(const std::string& room, const std::string& before);
  void EnsureNames(const base::Context& ctx, const std::string& room, const std::vector<dm::Row>& rows,
                   const std::string& own);

  // actions and search
  // Up to three older pages of a room fetched and kept before a search of that room.
  void Widen(const base::Context& ctx, const std::string& room);

  Config cfg_;
  Timing timing_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<clock::Executor> exec_;
  Duration sync_wait_;

  std::shared_mutex hmu_;
  std::shared_ptr<keys::Holder> hld_;
  std::unique_ptr<envelope::Channels> rk_;

  std::mutex mu_;
  std::shared_ptr<dm::Link> link_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  uint64_t retry_gen_ = 0;
  uint64_t verified_gen_ = 0;
  bool verified_ok_ = false;
  std::map<std::string, Person> people_;
  std::set<std::string> hidden_;
  std::set<std::string> mine_;
  std::map<std::string, Room> rooms_;
  std::map<std::string, RoomState> state_;
  std::map<std::string, Thread> threads_;
  std::deque<std::string> order_;
  std::map<std::string, std::string> by_msg_;
  dm::PageEdges edges_;
  std::map<std::string, SendRec> sends_;
  std::deque<std::shared_ptr<Queued>> queue_;
  std::vector<nodeapi::EventDataChannelReceived> dropped_;
  std::map<std::string, int> reading_;
  std::set<std::string> read_ok_;
  std::map<std::string, ColdRec> cold_read_;
  std::optional<std::map<std::string, int64_t>> unread_;
  std::optional<std::set<std::string>> muted_;
  uint64_t wipes_ = 0;
  std::set<std::string> unnamed_;
  std::set<std::string> name_asked_;
};

}  // namespace quiv::channels
