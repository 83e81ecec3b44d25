// The direct-message engine: for the signed-in account it holds the direct threads and their
// messages in memory, what is known of people, peers' public keys, the block and mute sets, the send
// queue and the read bookkeeping. It is the social link's opener, sink, policy and read gate for
// direct messages, the envelope's directory of public keys, and the one road by which a direct
// message is sealed and sent.
//
// Threading. One lock (mu_) guards every table; blocks_mu_ (one block-list fetch at a time) is taken
// before it. Neither is held across a REST call, a link call, a sealing step or a callback: events
// and callbacks go out after the lock is released. Background work (deliveries, flushes, the retry
// after an unlock, poll refreshes) runs on the injected executor; every time and timer comes from the
// injected clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/dm/helpers.h"
#include "internal/dm/media.h"
#include "internal/dm/rest.h"
#include "internal/dm/windows.h"
#include "internal/envelope/sealer.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/socketlink/frames.h"
#include "internal/socketlink/link.h"
#include "pkg/nodeapi/types.h"

namespace quiv::dm {

// The social link as the engine sees it.
class Link {
 public:
  virtual ~Link() = default;
  virtual base::Status Delete(const base::Context& ctx, const std::string& message_id) = 0;
  virtual base::Status Edit(const base::Context& ctx, const std::string& message_id,
                            const std::string& sealed, const std::string& iv, int64_t ev,
                            const std::string& ai_content, const std::string& ai_iv) = 0;
  virtual bool LinkUp() = 0;
  virtual base::Status MarkRead(const std::string& message_id, const std::string& recipient,
                                const std::string& room) = 0;
  virtual base::Status PollVote(const std::string& message_id) = 0;
  virtual base::Status React(const std::string& message_id, const std::string& emoji, bool on) = 0;
  virtual int RetryPending(const base::Context& ctx) = 0;
  virtual base::Result<socketlink::Confirmation> Send(const base::Context& ctx,
                                                      const socketlink::SendPulse& p) = 0;
  virtual void Typing(const std::string& chat_id, bool room, bool on) = 0;
};

// A `conversation_read` frame: the user read these messages on another device.
struct ConversationRead {
  std::string scope, target;
  std::vector<std::string> ids;
};
std::optional<ConversationRead> ParseConversationRead(std::string_view data);

// The engine's Link over the social link, held weakly: the link holds the engine as its sink.
std::shared_ptr<Link> SocketLink(std::weak_ptr<socketlink::Link> link);

struct NotifyIn {
  std::string thread_id, name, preview, kind;
};
struct MirrorIn {
  std::string message_id, thread_id, peer_name, text;
  Time at;
};
struct SelfInfo {
  std::string atom, name;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;  // the real clock when null
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<REST> rest;
  std::function<std::optional<SelfInfo>()> self;
  std::function<void(std::string_view event, const std::string& data)> emit;  // data: contract JSON
  std::shared_ptr<Windows> windows;
  std::function<void(const NotifyIn&)> notify;
  std::function<bool()> show_preview;
  std::function<void(const MirrorIn&)> mirror;
  std::function<void(const std::string& client_id, const std::string& message_id, bool ok)> settled;
  std::function<void(const std::string& client_id, const std::string& thread, const std::string& name,
                     const std::string& reason)>
      send_failed;
  Duration sync_wait{0};         // 2 s when zero or less
  std::shared_ptr<Media> media;  // none: placeholder references, no sends with media
  std::function<std::string(const std::string& link)> avatar_v;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> circle;
  std::function<std::string()> device_id;
  std::shared_ptr<clock::Executor> executor;  // the shared default when null
  envelope::RandomSource random;              // the system's when empty
};

// A local API problem with the reason word as its text (code -32000).
base::Error Problem(std::string_view reason, std::string_view message, bool retryable = false);

struct SendIn {
  std::string thread_id, peer_id, client_id, text, reply_to;
  std::vector<std::string> media_ids;
  std::optional<nodeapi::ChatPollParams> poll;
};
struct SendOut {
  std::string client_id;
  std::string message_id;  // empty until the server gave one
  std::string state;       // "queued", "sending", "sent"
};

class Engine : public socketlink::Opener,
               public socketlink::Sink,
               public socketlink::Policy,
               public std::enable_shared_from_this<Engine> {
 public:
  static constexpr size_t kMaxThreads = 40;
  static constexpr size_t kMaxMessages = 400;
  static constexpr size_t kMaxQueue = 50;
  static constexpr size_t kMaxSettledSends = 4096;
  static constexpr Duration kQueueMaxAge = std::chrono::seconds(600);

  static std::shared_ptr<Engine> New(Config cfg);
  ~Engine() override;

  // ---- lifecycle ----
  void SetLink(std::shared_ptr<Link> link);
  void Start();
  void Stop();
  void Reset();
  // The key was locked, unlocked or read anew: the engine takes the holder's state again. Start takes
  // it once; after that every change is told, nothing polls.
  void KeyChanged();

  // ---- store ----
  void Put(const nodeapi::ChatMessage& m);
  std::optional<std::pair<std::string, nodeapi::ChatMessage>> Find(const std::string& message_id);
  std::optional<std::pair<std::string, nodeapi::ChatMessage>> Mutate(
      const std::string& message_id, const std::function<void(nodeapi::ChatMessage&)>& change);
  std::optional<std::string> MessageThread(const std::string& message_id);
  bool InThread(const std::string& id);
  // The thread's held message ids in stored order (tests and diagnostics).
  std::vector<std::string> ThreadIDs(const std::string& thread);

  // ---- opening ----
  base::Result<socketlink::Opened> Open(const base::Context& ctx, const socketlink::Pulse& pulse) override;
  std::optional<nodeapi::ChatMessage> MessageFromReceived(const socketlink::Received& r);
  std::string PersonName(const std::string& atom, const std::string& hint);
  nodeapi::Peer Peer(const std::string& atom);
  std::string AvatarURL(const std::string& atom);
  base::Result<std::pair<std::string, bool>> MessageText(const std::string& thread,
                                                         const std::string& message_id);
  void RememberPeople(const std::vector<Conv>& rows);

  // ---- sending ----
  base::Result<SendOut> Send(const base::Context& ctx, const SendIn& in);
  void Flush();

  // ---- the socket sink and policy ----
  void Changed(const socketlink::Change& change) override;
  void OnFrame(const socketlink::Frame& frame) override;
  void OnReceived(const base::Context& ctx, const socketlink::Received& received) override;
  void State(const socketlink::LinkState& state) override;
  void OnStatus(const socketlink::Status& status) override;
  void OnTyping(const socketlink::Typing& typing) override;
  bool Blocked(const std::string& atom) override;
  bool Muted(const std::string& scope, const std::string& id) override;
  bool ReadGate(const std::string& scope, const std::string& id);
  void SetBlocked(const std::vector<std::string>& atoms);
  void SetMuted(const std::vector<std::string>& threads);
  void Refresh(const base::Context& ctx);
  void NoteReachabilityChanged(const base::Context& ctx);
  void ReadElsewhere(const std::string& thread, const std::vector<std::string>& ids);
  void KnowWithin(const std::string& atom, Duration limit);

  // ---- threads, history, actions, search, presence ----
  struct ThreadsOut {
    std::vector<nodeapi::ChatThread> threads;
    bool more = false;
  };
  base::Result<ThreadsOut> Threads(const base::Context& ctx, std::optional<int64_t> limit,
                                   const std::string& before);
  base::Result<nodeapi::ChatThread> ThreadStart(const base::Context& ctx, const std::string& peer);
  base::Result<nodeapi::ChatThread> ThreadSet(const base::Context& ctx, const std::string& thread,
                                              std::optional<bool> muted, std::optional<bool> pinned);
  struct HistoryOut {
    std::vector<nodeapi::ChatMessage> messages;
    bool more = false;
  };
  base::Result<HistoryOut> History(const base::Context& ctx, const std::string& thread,
                                   std::optional<int64_t> limit, const std::string& before);
  base::Result<nodeapi::ChatMessage> Edit(const base::Context& ctx, const std::string& message_id,
                                          const std::string& text);
  base::Status Delete(const base::Context& ctx, const std::string& message_id, const std::string& scope);
  base::Status React(const base::Context& ctx, const std::string& message_id, const std::string& emoji,
                     bool on);
  base::Status Read(const base::Context& ctx, const std::string& thread, const std::vector<std::string>& ids,
                    const std::string& window_id);
  base::Status SetTyping(const std::string& thread, bool on);
  base::Result<nodeapi::ChatMessage> PollVote(const base::Context& ctx, const std::string& message_id,
                                              const std::vector<std::string>& option_ids);
  struct SearchOut {
    std::vector<nodeapi::ChatMessage> hits;
    bool more = false;
  };
  base::Result<SearchOut> Search(const base::Context& ctx, const nodeapi::DmSearchParams& p);
  std::vector<std::string> Presence();
  void OnUsers(std::string_view raw);
  void PresenceDown();
  bool Pinned(const std::string& thread);

  // The envelope directory over the engine's peer keys.
  envelope::Directory* Directory();

  // For tests.
  size_t QueueSize();
  std::optional<std::string> SendState(const std::string& client_id);

  explicit Engine(Config cfg);

 private:
  struct Person {
    std::string name, avatar;
  };
  struct CachedKey {
    std::string pub;
    int64_t version = 0;
    Time until, confirmed;
  };
  struct Thread {
    std::string id;
    // In message order at every step; a deque, so that the oldest goes (at the cap) and the newest
    // comes without moving the rest.
    std::deque<nodeapi::ChatMessage> msgs;
    // Each held message's time by its id, and the ids held under each client id: a message is found
    // by a look-up and a search within its time, not a walk of the thread.
    std::unordered_map<std::string, std::string> at;
    std::unordered_map<std::string, std::vector<std::string>> clients;
  };
  struct SendRec {
    std::string state;  // queued, sending, sent, failed
    std::string message_id;
    bool blocked = false;
    std::string iv, peer;
    uint64_t seq = 0;  // age order, for the cap on settled records
  };
  struct Queued {
    std::string client_id, peer;
    socketlink::SendPulse pulse;
    std::string text;
    nodeapi::ChatMessage msg;
    Time at;
    std::shared_ptr<Outgoing> media;
    std::string body;
    std::string sealed_to;
  };
  struct Dropped {
    std::string client_id;
    nodeapi::ChatMessage message;
  };
  class Dir;

  // key tracking
  void SyncLocked();
  void WipeLocked();
  void DrainDropped();
  void TellDropped(const std::vector<Dropped>& d);
  std::optional<base::Error> KeyErr();
  std::optional<base::Error> KeyErrLocked();
  base::Result<SelfInfo> Self();
  std::optional<base::Error> VerifyOwn(const base::Context& ctx, const std::string& own);
  int64_t OwnVer();
  base::Result<std::string> PeerPub(const base::Context& ctx, const std::string& atom);
  base::Result<std::string> PeerPubForSeal(const base::Context& ctx, const std::string& atom);
  std::pair<std::string, bool> PeerPubConfirmed(const base::Context& ctx, const std::string& atom,
                                                const std::string& known);
  std::unique_ptr<envelope::Sealer> SealerFor(const std::string& peer_key);
  Thread& ThreadLocked(const std::string& id);
  // hint, when given, is where a page's next row is looked for first; it is moved past the row stored.
  void PutLocked(const nodeapi::ChatMessage& m, size_t* hint = nullptr);
  // A history page's messages stored under one hold of the lock: the key state is taken once and the
  // thread found once for a run of messages of one thread.
  void PutPageLocked(const std::vector<nodeapi::ChatMessage>& page);
  // PutLocked's storing step, the key state taken already, into t (the message's thread, as
  // ThreadLocked gives it).
  void StoreLocked(Thread& t, const nodeapi::ChatMessage& m, size_t* hint);
  // Where t holds the message with this id; npos when it does not.
  static size_t LocateLocked(const Thread& t, const std::string& id);
  // Where the message m replaces: its id held, or the first message in order under its client id
  // whose status is "sending"; npos when neither.
  static size_t MatchLocked(const Thread& t, const nodeapi::ChatMessage& m);
  // m put in at its place (after every message not later than it), then the oldest beyond the cap
  // dropped; fresh, in order, merged in at their places in one pass (as if stored one by one).
  void InsertLocked(Thread& t, nodeapi::ChatMessage m);
  void MergeLocked(Thread& t, std::vector<nodeapi::ChatMessage>& fresh);
  void TrimLocked(Thread& t);
  // The held message at pos becomes m and moves to where the stable order puts it.
  size_t ReplaceLocked(Thread& t, size_t pos, const nodeapi::ChatMessage& m);
  static void IndexAdd(Thread& t, const nodeapi::ChatMessage& m);
  static void IndexDrop(Thread& t, const nodeapi::ChatMessage& m);
  // Removes the message at pos from t, its index entries and byMsg.
  void RemoveAtLocked(Thread& t, size_t pos);
  // Whether the store holds the message, and (held, when asked) a copy of it; reactions_differ, when
  // asked, tells whether the held reactions differ from these in count or emoji.
  // hint, as for PutLocked, is where it is looked for first.
  bool LookHeld(const std::string& id, std::optional<nodeapi::ChatMessage>* held,
                const std::vector<nodeapi::ChatMessageReactionsItem>* reactions, bool* reactions_differ,
                size_t* hint = nullptr);
  void RecordSendLocked(const std::string& client, SendRec rec);
  void SetSendLocked(const std::string& client, SendRec rec);
  void EraseSendLocked(const std::string& client);
  void ClearSendsLocked();
  void SetSendIvLocked(const std::string& client, const std::string& iv);
  void Post(std::function<void()> fn);
  template <class... KV>
  void Logf(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level == "warn" || level == "debug" ? level : "info", "dm", msg, kv...);
  }
  template <class E>
  void Emit(const E& data, std::string_view name);

  // opening
  struct Wire {
    std::string message_id, sender_id, recipient_id, timestamp, message_type;
    std::string sealed, iv;
    int64_t enc_version = 0;
    std::string sender_key;  // bytes
    std::string pulse_metadata, uri, reply_data, status, reaction_summary;
    bool edited = false;
    std::string sender_name, client_id;
  };
  struct OpenedWire {
    std::string state, text, gif;
    std::optional<nlohmann::json> reply;
  };
  Wire PulseWire(const socketlink::Pulse& p);
  // Fills w (every field) from a page's row, taking the row's texts.
  void RowWire(Row&& r, Wire& w);
  // The sealer made for one sender key, kept for the rows after it that name the same key.
  using SealerMemo = std::pair<std::string, std::unique_ptr<envelope::Sealer>>;
  // key_checked: the caller has just found the key unlocked (a page checks once for all its rows; a
  // key locked since then still fails the opening itself, as "key_missing").
  OpenedWire OpenWire(const Wire& w, SealerMemo* memo = nullptr, bool key_checked = false);
  // sender, when given and naming the wire's sender, is the peer as already made (a page makes it
  // once for all its rows).
  // o's text may be taken into the message (it is not read again after).
  nodeapi::ChatMessage Build(const std::string& own, const std::string& own_name, OpenedWire& o,
                             const Wire& w, const nodeapi::Peer* sender = nullptr);
  // The same into m, a message made just now (empty).
  void BuildInto(nodeapi::ChatMessage& m, const std::string& own, const std::string& own_name, OpenedWire& o,
                 const Wire& w, const nodeapi::Peer* sender = nullptr);
  nodeapi::Peer PeerStruct(const std::string& atom, const std::string& hint);
  std::optional<nodeapi::ChatMessageReplyTo> ReplyView(const std::string& own, const nlohmann::json& reply);
  std::vector<nodeapi::ChatMessageReactionsItem> ReactionsView(const std::string& message_id,
                                                               const std::string& raw);

  // sending
  base::Result<SendOut> Dispatch(const base::Context& ctx, std::shared_ptr<Queued> q);
  void Deliver(std::shared_ptr<Link> link, std::shared_ptr<Queued> q);
  std::optional<socketlink::Confirmation> LookFirst(const Queued& q);
  void SettleSent(const Queued& q, const socketlink::Confirmation& c);
  void SettleFailed(const Queued& q, const base::Error& e);
  bool ResealIfKeyChanged(Queued& q, std::map<std::string, std::string>& keys);
  bool AdoptOwn(const nodeapi::ChatMessage& m, const std::string& nonce);
  base::Result<std::string> ReplyData(envelope::Sealer& sealer, const std::string& reply_to,
                                      const std::string& own, const std::string& peer);

  // the sink
  void Notify(const socketlink::Received& r, const nodeapi::ChatMessage& m);
  bool StaleSyncRow(Time now, const socketlink::Pulse& p);
  void RefreshBlocks(const base::Context& ctx, Duration max_age);
  void NoteRefusal(const std::string& atom);
  void ReadBatch(const std::string& data);
  void Edited(const std::string& own, const std::string& id, const std::string& sender,
              const std::string& recipient, const std::string& content, const std::string& iv, int64_t ev);
  void Deleted(const std::string& own, const std::string& id, const std::string& sender,
               const std::string& recipient);
  void Reacted(const std::string& own, const std::string& id, const std::string& who,
               const std::string& emoji, bool on);
  void PollMoved(const std::string& id);

  // threads
  struct ListResume {
    std::string cursor;
    std::set<std::string> served;
  };
  struct Preview {
    std::optional<std::string> text;
    std::optional<bool> mine;
    std::optional<std::string> kind;
    std::optional<nodeapi::ChatThreadPreviewShare> share;
    std::optional<nodeapi::ChatMessageCall> call;
    std::optional<int64_t> count;
  };
  std::optional<ListResume> ListResumeAt(const std::string& key);
  void NoteListResume(const std::string& key, const std::string& cursor, const std::set<std::string>& served);
  nodeapi::ChatThread ThreadFromConv(const std::string& peer, const std::string& name,
                                     const std::string& avatar, int64_t unread,
                                     const std::optional<LastMsg>& last);
  Preview PreviewOf(const base::Context& ctx, const std::string& peer, const LastMsg& last);
  std::optional<Preview> HeldPreview(const std::string& message_id);

  // history
  std::pair<std::string, Time> CursorFor(const std::string& thread, const std::string& before);
  // The rows' texts are moved into the messages (the rows keep their ids and keys).
  std::vector<nodeapi::ChatMessage> OpenRows(const base::Context& ctx, const std::string& own,
                                             const std::string& own_name, const std::string& thread,
                                             std::vector<Row>& rows);
  // The row's sender key (bytes) into out.
  void RowKey(const base::Context& ctx, const std::string& own, const std::string& thread, const Row& r,
              std::pair<std::string, std::string>& memo, std::string& out);
  struct MineCandidate {
    size_t at = 0;
    std::string id, raw;
  };
  void LearnMine(const base::Context& ctx, const std::string& own, std::vector<nodeapi::ChatMessage>& page,
                 const std::vector<MineCandidate>& candidates);
  void Widen(const base::Context& ctx, const std::string& thread);

  // presence
  struct Pres {
    std::vector<std::string> raw;
    std::optional<std::set<std::string>> circle;
    Time circle_at{};
    bool loading = false;
    std::vector<std::string> online;
  };
  std::optional<std::vector<std::string>> RecomputePresenceLocked();
  void LoadCircle(uint64_t generation);

  Config cfg_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<clock::Executor> exec_;
  Duration sync_wait_;
  std::unique_ptr<Dir> dir_;

  std::mutex blocks_mu_;
  std::mutex mu_;
  std::shared_ptr<Link> link_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
  uint64_t retry_gen_ = 0;
  uint64_t verified_gen_ = 0;
  bool verified_ok_ = false;
  int64_t own_version_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::set<std::string> hidden_;
  std::map<std::string, Person> people_;
  std::map<std::string, Time> know_at_;
  std::set<std::string> blocked_;
  Time blocks_at_{};
  std::set<std::string> muted_;
  std::set<std::string> mine_;
  std::map<std::string, CachedKey> peer_key_;
  std::map<std::string, Thread> threads_;
  std::deque<std::string> order_;
  std::map<std::string, std::string> by_msg_;
  std::map<std::string, SendRec> sends_;
  uint64_t send_seq_ = 0;
  // The settled records (sent, failed) in settling order, and the records of each nonce whose send
  // is neither sent nor queued: kept beside sends_ by SetSendLocked, EraseSendLocked, ClearSendsLocked.
  std::set<std::pair<uint64_t, std::string>> settled_;
  std::map<std::string, std::set<std::string>> open_ivs_;
  std::deque<std::shared_ptr<Queued>> queue_;
  std::vector<Dropped> dropped_;
  std::map<std::string, int> reading_;
  std::set<std::string> read_sent_;
  PageEdges edges_;
  std::map<std::string, ListResume> list_resume_;
  std::deque<std::string> list_resume_order_;
  std::set<std::string> pinned_;
  Pres pres_;
  uint64_t pres_gen_ = 0;
};

}  // namespace quiv::dm
