/*
 * Keeps the messages of direct conversations in memory for as long as the key is unlocked, and
 * looks up the keys they are sealed with. Methods ending in Locked expect mu_ to be held.
 * SyncLocked compares the holder's generation with the engine's and wipes the store when it moved.
 * A wipe only collects the failed sends in dropped_; they are announced after the lock is
 * released, so callbacks do not run under it. Messages enter through PutLocked or PutPageLocked
 * and are kept sorted per thread, with side indexes by id, time and client id that must change
 * together with the list.
 */
#include "internal/dm/engine.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/dm/rules.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

// Orders by the bytes of `at`, then by id. Every sorted search, insertion and merge below relies
// on this order, and LocateLocked on its first half, so they have to change together.
bool MsgLess(const nodeapi::ChatMessage& a, const nodeapi::ChatMessage& b) {
  if (const int c = a.at.compare(b.at); c != 0) return c < 0;
  return IDLess(a.message_id, b.message_id);
}

}  // namespace

// Searches by m's time as well as its id, so a held copy whose time has since changed can be
// missed. The pointer is into the vector and lasts until that is next changed.
nodeapi::ChatMessage* HeldNear(std::vector<nodeapi::ChatMessage>& msgs, const nodeapi::ChatMessage& m) {
  // Where m sorts when the list is in order; the list may be out of order, so a miss proves nothing.
  auto it = std::lower_bound(msgs.begin(), msgs.end(), m, MsgLess);
  if (it != msgs.end() && it->message_id == m.message_id) return &*it;
  return nullptr;
}

namespace {

// Holds the link weakly, so the engine does not keep it alive. Each call locks it for its own
// duration; once the link is gone, calls that return a status fail with kErrNotUp, RetryPending
// answers 0 and Typing does nothing.
class SocketLinkAdapter : public Link {
 public:
  explicit SocketLinkAdapter(std::weak_ptr<socketlink::Link> l) : l_(std::move(l)) {}
  base::Status Delete(const base::Context& ctx, const std::string& id) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->Delete(ctx, id);
  }
  base::Status Edit(const base::Context& ctx, const std::string& id, const std::string& sealed,
                    const std::string& iv, int64_t ev, const std::string& ai,
                    const std::string& ai_iv) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->Edit(ctx, id, sealed, iv, ev, ai, ai_iv);
  }
  bool LinkUp() override {
    auto l = l_.lock();
    return l && l->LinkUp();
  }
  base::Status MarkRead(const std::string& id, const std::string& recipient,
                        const std::string& room) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->MarkRead(id, recipient, room);
  }
  base::Status PollVote(const std::string& id) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->PollVote(id);
  }
  base::Status React(const std::string& id, const std::string& emoji, bool on) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->React(id, emoji, on);
  }
  int RetryPending(const base::Context& ctx) override {
    auto l = l_.lock();
    return l ? l->RetryPending(ctx) : 0;
  }
  base::Result<socketlink::Confirmation> Send(const base::Context& ctx,
                                              const socketlink::SendPulse& p) override {
    auto l = l_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->Send(ctx, p);
  }
  void Typing(const std::string& chat, bool room, bool on) override {
    if (auto l = l_.lock()) l->Typing(chat, room, on);
  }

 private:
  std::weak_ptr<socketlink::Link> l_;
};

}  // namespace

std::shared_ptr<Link> SocketLink(std::weak_ptr<socketlink::Link> link) {
  return std::make_shared<SocketLinkAdapter>(std::move(link));
}

base::Error Problem(std::string_view reason, std::string_view message, bool retryable) {
  return rpc::MakeFail(reason, message, retryable).ToBase();
}

// The envelope's directory: the Companion's (and any atom's) key through the engine's cache.
class Engine::Dir : public envelope::Directory {
 public:
  explicit Dir(Engine* e) : e_(e) {}
  base::Result<std::string> PublicKey(const base::Context& ctx, int64_t atom) override {
    return e_->PeerPub(ctx, std::to_string(atom));
  }

 private:
  Engine* e_;
};

std::shared_ptr<Engine> Engine::New(Config cfg) { return std::make_shared<Engine>(std::move(cfg)); }

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : clock::Real();
  exec_ = cfg_.executor ? cfg_.executor : clock::DefaultExecutor();
  // Zero or a negative wait means two seconds.
  sync_wait_ = cfg_.sync_wait > Duration::zero() ? cfg_.sync_wait : Duration(std::chrono::seconds(2));
  if (!cfg_.random) cfg_.random = envelope::SystemRandom();
  dir_ = std::make_unique<Dir>(this);
}

Engine::~Engine() = default;

envelope::Directory* Engine::Directory() { return dir_.get(); }

// The task runs only if the engine still exists, and the locked pointer keeps it alive while fn
// runs; this is what lets callers capture `this`. It needs an engine owned by a shared_ptr, as New
// makes it: for others, and inside the constructor, the weak pointer is empty and the task does
// nothing.
void Engine::Post(std::function<void()> fn) {
  std::weak_ptr<Engine> weak = weak_from_this();
  exec_->Post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn();
  });
}

template <class E>
void Engine::Emit(const E& data, std::string_view name) {
  if (cfg_.emit) cfg_.emit(name, nodeapi::Encode(data));
}
// The template body is in this file, so each event type used from other files needs its line here,
// or linking fails.
template void Engine::Emit(const nodeapi::EventDataDmEcho&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataDmReceived&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataDmUpdated&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataDmTyping&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataDmPresence&, std::string_view);

// ---- lifecycle ----

void Engine::SetLink(std::shared_ptr<Link> link) {
  std::lock_guard l(mu_);
  link_ = std::move(link);
}

// Acts once, and not at all after Stop. KeyChanged takes mu_ itself, so it is called after the
// block has released it.
void Engine::Start() {
  {
    std::lock_guard l(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  KeyChanged();
}

void Engine::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    WipeLocked();
  }
  DrainDropped();
}

// Goes further than a key change. WipeLocked leaves people, blocks, mutes, cached peer keys and
// the settled send records in place; here they go as well.
void Engine::Reset() {
  {
    std::lock_guard l(mu_);
    WipeLocked();
    people_.clear();
    blocked_.clear();
    muted_.clear();
    hidden_.clear();
    peer_key_.clear();
    know_at_.clear();
    ClearSendsLocked();
    blocks_at_ = Time{};
    pinned_.clear();
    pres_ = Pres{};
    ++pres_gen_;
  }
  DrainDropped();
}

void Engine::KeyChanged() {
  std::shared_ptr<Link> link;
  bool retry = false;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    // One retry for each key generation. When the generation becomes 3, retry_gen_ is set to 3 and
    // a second call at 3 posts nothing. Without a link retry_gen_ stays as it was, so a later
    // call, once a link is set, still retries.
    if (link_ && gen_ != 0 && gen_ != retry_gen_) {
      retry_gen_ = gen_;
      retry = true;
      link = link_;
    }
  }
  DrainDropped();
  if (retry) {
    Post([this, link] {
      auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(30));
      link->RetryPending(ctx);
      Flush();
    });
  }
}

// Brings gen_ and atom_ into line with the holder; gen_ 0 means no unlocked key. Moving from
// generation 3 to 4 wipes first and then takes 4; locking wipes and leaves 0. While nothing
// changed it returns at once, so it is cheap to call before each access. A wipe may fill dropped_,
// which the caller has to drain after releasing mu_.
void Engine::SyncLocked() {
  if (!cfg_.holder) {
    WipeLocked();
    gen_ = atom_ = 0;
    return;
  }
  uint64_t g = cfg_.holder->Generation();
  int64_t a = cfg_.holder->AtomID();
  bool unlocked = cfg_.holder->State() == keys::State::kUnlocked;
  if (unlocked && g == gen_ && a == atom_) return;
  if (gen_ != 0 || !threads_.empty() || !queue_.empty()) WipeLocked();
  if (unlocked) {
    gen_ = g;
    atom_ = a;
  } else {
    gen_ = 0;
    atom_ = 0;
  }
}

void Engine::WipeLocked() {
  for (auto& [id, t] : threads_)
    for (auto& m : t.msgs) DropContent(m);
  threads_.clear();
  order_.clear();
  by_msg_.clear();
  edges_.Reset();
  // A queued send cannot outlive its key. Its record is erased, and a copy marked "failed", with
  // its content and media removed, is set aside for TellDropped.
  for (auto& q : queue_) {
    EraseSendLocked(q->client_id);
    nodeapi::ChatMessage m = q->msg;
    DropContent(m);
    m.media.clear();
    m.status = "failed";
    dropped_.push_back({q->client_id, std::move(m)});
  }
  queue_.clear();
  // Forces the next VerifyOwn to ask the server again.
  verified_ok_ = false;
  read_sent_.clear();
  mine_.clear();
  list_resume_.clear();
  list_resume_order_.clear();
}

// The swap empties dropped_ under the lock, so each entry is told once even when two threads drain
// together. The telling happens outside the lock, so the callbacks may call the engine.
void Engine::DrainDropped() {
  std::vector<Dropped> d;
  {
    std::lock_guard l(mu_);
    d.swap(dropped_);
  }
  TellDropped(d);
}

void Engine::TellDropped(const std::vector<Dropped>& d) {
  for (auto& x : d) {
    Emit(nodeapi::EventDataDmEcho{x.client_id, x.message}, "dm.echo");
    if (cfg_.settled) cfg_.settled(x.client_id, "", false);
  }
}

// Synchronises first, so the answer describes the same key state as the store. That may wipe; the
// caller must then tell what dropped_ holds.
std::optional<base::Error> Engine::KeyErrLocked() {
  SyncLocked();
  if (!cfg_.holder) return Problem("no_key", "this laptop holds no key");
  switch (cfg_.holder->State()) {
    case keys::State::kLocked:
      return Problem("key_locked", "the key is locked");
    case keys::State::kUnlocked:
      return std::nullopt;
    default:
      return Problem("no_key", "this laptop holds no key");
  }
}

std::optional<base::Error> Engine::KeyErr() {
  std::optional<base::Error> e;
  // What a wipe dropped is taken under the same hold of the lock (asked once a row, it is mostly
  // nothing) and told after it is released.
  std::vector<Dropped> dropped;
  {
    std::lock_guard l(mu_);
    e = KeyErrLocked();
    dropped.swap(dropped_);
  }
  TellDropped(dropped);
  return e;
}

base::Result<SelfInfo> Engine::Self() {
  std::optional<SelfInfo> s = cfg_.self ? cfg_.self() : std::nullopt;
  // A person present but with an empty atom counts as not signed in.
  if (!s || s->atom.empty()) return base::Fail(Problem("not_signed_in", "not signed in"));
  return *s;
}

// Compares the server's public key for `own` with the held private key, once per generation. The
// request is made without the lock. A missing holder is reported as a locked key; a failed
// comparison of another sort ends as key_mismatch.
std::optional<base::Error> Engine::VerifyOwn(const base::Context& ctx, const std::string& own) {
  {
    std::lock_guard l(mu_);
    if (verified_ok_ && verified_gen_ == gen_) return std::nullopt;
  }
  if (!cfg_.rest) return Problem("api_error", "api-vell refused");
  auto k = cfg_.rest->PublicKey(ctx, own);
  if (!k) return RestErr(k.error());
  auto raw = keys::DecodeB64(k->key);
  if (!raw) return Problem("key_mismatch", "the server's key for you is unreadable");
  auto eq = cfg_.holder ? cfg_.holder->PublicMatches(*raw) : base::Result<bool>(base::Fail(keys::kErrLocked));
  if (!eq && eq.error().Is(keys::kErrLocked)) return Problem("key_locked", "the key is locked");
  if (eq && *eq) {
    std::lock_guard l(mu_);
    // The key may have changed during the request. The success is remembered only if the holder is
    // still on the engine's generation; otherwise this call succeeds and the next one asks again.
    if (cfg_.holder->Generation() == gen_) {
      verified_ok_ = true;
      verified_gen_ = gen_;
      own_version_ = k->version;
    }
    return std::nullopt;
  }
  return Problem("key_mismatch", "the key on this laptop is not the one your sanctuary holds");
}

int64_t Engine::OwnVer() {
  std::lock_guard l(mu_);
  // Version 1 stands in until VerifyOwn has learnt one above zero.
  return own_version_ > 0 ? own_version_ : 1;
}

// Answers from the cache for ten minutes, otherwise asks the server without holding the lock.
// Failures and keys that are not 32 bytes are not cached, so the next call asks again. `now` is
// read before the request, so a slow answer does not lengthen the entry's life.
base::Result<std::string> Engine::PeerPub(const base::Context& ctx, const std::string& atom) {
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    auto it = peer_key_.find(atom);
    if (it != peer_key_.end() && now < it->second.until) return it->second.pub;
  }
  if (!cfg_.rest) return base::Fail(kErrRefused);
  auto k = cfg_.rest->PublicKey(ctx, atom);
  if (!k) return base::Fail(k.error());
  auto raw = keys::DecodeB64(k->key);
  if (!raw || raw->size() != 32) return base::Fail(kErrRefused);
  std::lock_guard l(mu_);
  peer_key_[atom] = {*raw, k->version, now + std::chrono::minutes(10), now};
  return *raw;
}

// Sealing wants a fresher key than reading does. For a key confirmed at 12:00:00, a call at
// 12:00:03 uses it as it is, one at 12:01:00 asks the server again, and one at 12:10:00 finds it
// expired and goes through PeerPub. With an unexpired key in hand, a failed or unreadable answer
// falls back to it; without one, the failure is returned.
base::Result<std::string> Engine::PeerPubForSeal(const base::Context& ctx, const std::string& atom) {
  Time now = clock_->Now();
  std::optional<CachedKey> held;
  {
    std::lock_guard l(mu_);
    auto it = peer_key_.find(atom);
    if (it != peer_key_.end() && now < it->second.until) held = it->second;
  }
  if (!held) return PeerPub(ctx, atom);
  if (now - held->confirmed < std::chrono::seconds(5)) return held->pub;
  if (!cfg_.rest) return held->pub;
  // Bounds the extra check, so that a slow server delays a message by about 2.5 seconds at most
  // before the held key is used.
  auto bounded = base::Context::WithTimeout(ctx, std::chrono::milliseconds(2500));
  auto k = cfg_.rest->PublicKey(bounded, atom);
  if (!k) return held->pub;
  auto raw = keys::DecodeB64(k->key);
  if (!raw || raw->size() != 32) return held->pub;
  if (*raw != held->pub)
    Logf("info", "a friend's key changed since it was read; sealing to the one they hold now");
  std::lock_guard l(mu_);
  peer_key_[atom] = {*raw, k->version, now + std::chrono::minutes(10), now};
  return *raw;
}

// The flag is true only when the server answered with a usable key that differs from `known`.
// False therefore also covers "could not ask". A `known` that is not 32 bytes, such as an empty
// one, counts as changed.
std::pair<std::string, bool> Engine::PeerPubConfirmed(const base::Context& ctx, const std::string& atom,
                                                      const std::string& known) {
  if (!cfg_.rest) return {known, false};
  auto bounded = base::Context::WithTimeout(ctx, std::chrono::milliseconds(2500));
  auto k = cfg_.rest->PublicKey(bounded, atom);
  if (!k) return {known, false};
  auto raw = keys::DecodeB64(k->key);
  if (!raw || raw->size() != 32) return {known, false};
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    peer_key_[atom] = {*raw, k->version, now + std::chrono::minutes(10), now};
  }
  return {*raw, !(known.size() == 32 && known == *raw)};
}

std::unique_ptr<envelope::Sealer> Engine::SealerFor(const std::string& peer_key) {
  // OwnVer takes mu_, so this must be called without holding it.
  envelope::DM dm(cfg_.holder.get(), OwnVer(), cfg_.random);
  return dm.Peer(peer_key);
}

// ---- store ----

Engine::Thread& Engine::ThreadLocked(const std::string& id) {
  // Finds or creates the thread and marks it as the one used last. This may evict other threads,
  // so a reference to another thread must not be kept across the call.
  auto it = threads_.find(id);
  if (it == threads_.end()) it = threads_.emplace(id, Thread{id, {}}).first;
  // A page stores its messages one after another into the thread used last: nothing moves then.
  if (!order_.empty() && order_.back() == id) return it->second;
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  order_.push_back(id);
  // The front of order_ is the thread unused for longest. Its messages leave by_msg_ too, so that
  // no id keeps pointing to a thread that is gone.
  while (order_.size() > kMaxThreads) {
    std::string old = order_.front();
    order_.pop_front();
    auto t = threads_.find(old);
    if (t == threads_.end()) continue;
    for (auto& m : t->second.msgs) {
      by_msg_.erase(m.message_id);
      DropContent(m);
    }
    threads_.erase(t);
  }
  return threads_.at(id);
}

void Engine::PutLocked(const nodeapi::ChatMessage& m, size_t* hint) {
  SyncLocked();
  // Without an unlocked key the message is dropped silently, so the store does not fill up again
  // after a wipe.
  if (!cfg_.holder || cfg_.holder->State() != keys::State::kUnlocked || gen_ == 0) return;
  StoreLocked(ThreadLocked(m.thread_id), m, hint);
}

void Engine::PutPageLocked(const std::vector<nodeapi::ChatMessage>& page) {
  if (page.empty()) return;
  // The lock is held throughout: the key state taken once stands for every message of the page.
  SyncLocked();
  if (!cfg_.holder || cfg_.holder->State() != keys::State::kUnlocked || gen_ == 0) return;
  Thread* t = nullptr;
  // The rows not held yet are gathered and merged in one pass; a row that matches one of them (the
  // same id twice in a page) is stored after they are in, as one by one.
  std::vector<nodeapi::ChatMessage> fresh;
  // These stand for the match that MatchLocked would make if the gathered rows were already in the
  // thread: by id, or by client id while a copy is "sending".
  std::set<std::string> fresh_ids, fresh_sending;
  auto merge = [&] {
    if (t && !fresh.empty()) MergeLocked(*t, fresh);
    fresh.clear();
    fresh_ids.clear();
    fresh_sending.clear();
  };
  for (const auto& m : page) {
    // ThreadLocked of the thread it gave last changes nothing: it is asked again only when a
    // message names another thread (a kept-readable copy held in another one).
    if (!t || t->id != m.thread_id) {
      // The gathered rows belong to the old thread and go in before ThreadLocked, which may evict
      // that thread and leave `t` dangling.
      merge();
      t = &ThreadLocked(m.thread_id);
    }
    const bool repeats = fresh_ids.count(m.message_id) || (m.client_id && fresh_sending.count(*m.client_id));
    // With rows 5, 6, 5, the third repeats a gathered id: 5 and 6 are merged first, then
    // StoreLocked finds the held 5 and replaces it.
    if (repeats) merge();
    if (repeats || MatchLocked(*t, m) != std::string::npos) {
      StoreLocked(*t, m, nullptr);
      continue;
    }
    fresh.push_back(m);
    fresh_ids.insert(m.message_id);
    if (m.client_id && m.status == "sending") fresh_sending.insert(*m.client_id);
  }
  merge();
}

// Takes the message's time from the index and searches the sorted list for the first message of
// that time. With ids 1 and 2 at 10:00 and 3 at 10:05, looking for 2 starts at position 0 and ends
// at 1. An id that is not held gives npos.
size_t Engine::LocateLocked(const Thread& t, const std::string& id) {
  auto a = t.at.find(id);
  if (a == t.at.end()) return std::string::npos;
  // Messages of one time stand together (times compare as bytes); the id is looked for among them.
  auto by_at = [](const nodeapi::ChatMessage& x, const std::string& at) { return x.at < at; };
  auto it = std::lower_bound(t.msgs.begin(), t.msgs.end(), a->second, by_at);
  for (; it != t.msgs.end() && it->at == a->second; ++it)
    if (it->message_id == id) return static_cast<size_t>(it - t.msgs.begin());
  // Not where its time sorts (never expected): the whole thread.
  for (size_t i = 0; i < t.msgs.size(); ++i)
    if (t.msgs[i].message_id == id) return i;
  return std::string::npos;
}

// A confirmed message replaces its own echo although the id differs. If "client-1" is still
// "sending" at position 4 and id 90 arrives with the same client id, the lookup of 90 gives npos,
// which is larger than any position, so 4 is taken. When both are held, the earlier place wins.
size_t Engine::MatchLocked(const Thread& t, const nodeapi::ChatMessage& m) {
  size_t pos = LocateLocked(t, m.message_id);
  if (!m.client_id) return pos;
  auto c = t.clients.find(*m.client_id);
  if (c == t.clients.end()) return pos;
  for (const auto& id : c->second) {
    size_t p = LocateLocked(t, id);
    if (p != std::string::npos && p < pos && t.msgs[p].status == "sending") pos = p;
  }
  return pos;
}

void Engine::IndexAdd(Thread& t, const nodeapi::ChatMessage& m) {
  t.at[m.message_id] = m.at;
  if (m.client_id) t.clients[*m.client_id].push_back(m.message_id);
}

// Must be given the message as it was indexed, before its id or client id is changed. One client
// id can stand for several messages, so just this id leaves its list.
void Engine::IndexDrop(Thread& t, const nodeapi::ChatMessage& m) {
  t.at.erase(m.message_id);
  if (!m.client_id) return;
  auto c = t.clients.find(*m.client_id);
  if (c == t.clients.end()) return;
  auto& ids = c->second;
  if (auto it = std::find(ids.begin(), ids.end(), m.message_id); it != ids.end()) ids.erase(it);
  if (ids.empty()) t.clients.erase(c);
}

void Engine::RemoveAtLocked(Thread& t, size_t pos) {
  auto& gone = t.msgs[pos];
  by_msg_.erase(gone.message_id);
  IndexDrop(t, gone);
  DropContent(gone);
  // Last, because `gone` refers into the list and is dead once the element is erased.
  t.msgs.erase(t.msgs.begin() + static_cast<std::ptrdiff_t>(pos));
}

// The oldest stand at the front: with three messages over the cap, the first three go. A message
// older than all the others in a full thread is therefore removed right after it was inserted.
void Engine::TrimLocked(Thread& t) {
  if (t.msgs.size() <= kMaxMessages) return;
  const size_t over = t.msgs.size() - kMaxMessages;
  for (size_t i = 0; i < over; ++i) {
    by_msg_.erase(t.msgs[i].message_id);
    IndexDrop(t, t.msgs[i]);
    DropContent(t.msgs[i]);
  }
  t.msgs.erase(t.msgs.begin(), t.msgs.begin() + static_cast<std::ptrdiff_t>(over));
}

void Engine::InsertLocked(Thread& t, nodeapi::ChatMessage m) {
  // A stable sort of the thread with m appended puts m after every message not later than it.
  auto at = std::upper_bound(t.msgs.begin(), t.msgs.end(), m, MsgLess);
  // The indexes are written before the insert, which moves m away.
  by_msg_[m.message_id] = t.id;
  IndexAdd(t, m);
  t.msgs.insert(at, std::move(m));
  TrimLocked(t);
}

void Engine::MergeLocked(Thread& t, std::vector<nodeapi::ChatMessage>& fresh) {
  // Equal ones keep the order they came in, after the held ones: what storing them one by one gives.
  if (!std::is_sorted(fresh.begin(), fresh.end(), MsgLess))
    std::stable_sort(fresh.begin(), fresh.end(), MsgLess);
  for (const auto& m : fresh) {
    by_msg_[m.message_id] = t.id;
    IndexAdd(t, m);
  }
  // Compares the oldest new row with the newest held one. Held up to 10:05, rows from 10:10 on are
  // appended, while a row at 10:02 takes the merge. Both ways expect `fresh` to be sorted already.
  if (t.msgs.empty() || !MsgLess(fresh.front(), t.msgs.back())) {
    // Newer than everything held (or a first page): appended.
    t.msgs.insert(t.msgs.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  } else {
    std::deque<nodeapi::ChatMessage> out;
    std::merge(std::make_move_iterator(t.msgs.begin()), std::make_move_iterator(t.msgs.end()),
               std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
               std::back_inserter(out), MsgLess);
    t.msgs.swap(out);
  }
  TrimLocked(t);
}

// Overwrites the message at `pos` and returns the place it ends up in, which differs from `pos`
// when its time or id moves it.
size_t Engine::ReplaceLocked(Thread& t, size_t pos, const nodeapi::ChatMessage& m) {
  auto& held = t.msgs[pos];
  // The same id in the same thread (a page's row held already) keeps its index entry.
  const bool same_id = held.message_id == m.message_id;
  const bool same_place = same_id && held.at == m.at;
  // Id, time and client id are what the indexes are built from; when all three agree, the indexes
  // stay right and only the content may need writing.
  if (same_place && held.client_id == m.client_id) {
    // A page read again holds mostly what is held already: a copy that is the same is looked at, not
    // written again.
    if (!(held == m)) held = m;
    return pos;
  }
  // Taken before `held` is overwritten, since it decides the direction of the move. The old index
  // entries are dropped before the overwrite for the same reason.
  const bool later = MsgLess(held, m);
  if (!same_id) by_msg_.erase(held.message_id);
  IndexDrop(t, held);
  held = m;
  IndexAdd(t, held);
  if (!same_id) by_msg_[m.message_id] = t.id;
  if (same_place) return pos;
  // Its time moved (an echo confirmed with the server's time): to where a stable sort of the thread
  // puts it, before the messages equal to it that stood after it, after those that stood before.
  nodeapi::ChatMessage moving = std::move(held);
  t.msgs.erase(t.msgs.begin() + static_cast<std::ptrdiff_t>(pos));
  // Only the side it moves towards is searched. With 10:00, 10:01 and 10:02 held and the first
  // becoming 10:01:30, the erase leaves 10:01 and 10:02, the search from position 0 stops before
  // 10:02, and the message lands at 1.
  auto at = later ? std::lower_bound(t.msgs.begin() + static_cast<std::ptrdiff_t>(pos), t.msgs.end(), moving,
                                     MsgLess)
                  : std::upper_bound(t.msgs.begin(), t.msgs.begin() + static_cast<std::ptrdiff_t>(pos),
                                     moving, MsgLess);
  size_t to = static_cast<size_t>(at - t.msgs.begin());
  t.msgs.insert(at, std::move(moving));
  return to;
}

// `hint` is read and written: it holds the place to look at first and, after a replacement, the
// place following it. A message with a client id skips the hint, because an echo still "sending"
// elsewhere may have to be replaced instead. An insertion leaves the hint as it was.
void Engine::StoreLocked(Thread& t, const nodeapi::ChatMessage& m, size_t* hint) {
  size_t pos = std::string::npos;
  // A page stores its rows in the order they are held: the place after the last one is looked at
  // first (an id is held once in a thread, so the same id there is the held copy).
  if (!m.client_id && hint && *hint < t.msgs.size() && t.msgs[*hint].message_id == m.message_id) pos = *hint;
  if (pos == std::string::npos) pos = MatchLocked(t, m);
  if (pos != std::string::npos) {
    size_t to = ReplaceLocked(t, pos, m);
    if (hint) *hint = to + 1;
    return;
  }
  InsertLocked(t, m);
}

void Engine::Put(const nodeapi::ChatMessage& m) {
  std::lock_guard l(mu_);
  PutLocked(m);
}

std::optional<std::pair<std::string, nodeapi::ChatMessage>> Engine::Find(const std::string& id) {
  return Mutate(id, nullptr);
}

// Runs `change` under the lock and returns the thread id with a copy of the message as it is
// afterwards. Synchronising first keeps messages of an earlier key from being returned.
std::optional<std::pair<std::string, nodeapi::ChatMessage>> Engine::Mutate(
    const std::string& id, const std::function<void(nodeapi::ChatMessage&)>& change) {
  std::lock_guard l(mu_);
  SyncLocked();
  auto b = by_msg_.find(id);
  if (b == by_msg_.end()) return std::nullopt;
  auto t = threads_.find(b->second);
  if (t == threads_.end()) return std::nullopt;
  size_t pos = LocateLocked(t->second, id);
  if (pos == std::string::npos) return std::nullopt;
  auto& m = t->second.msgs[pos];
  // `change` works on the stored message without touching the indexes, so it must leave the id,
  // time and client id alone; it must not call back into methods that take mu_.
  if (change) change(m);
  return std::make_pair(t->first, m);
}

std::optional<std::string> Engine::MessageThread(const std::string& id) {
  std::lock_guard l(mu_);
  // Unlike Find, this does not synchronise with the holder first, so it answers from the last
  // known key state.
  auto b = by_msg_.find(id);
  if (b == by_msg_.end()) return std::nullopt;
  return b->second;
}

bool Engine::InThread(const std::string& id) {
  std::lock_guard l(mu_);
  return people_.count(id) > 0 || threads_.count(id) > 0;
}

std::vector<std::string> Engine::ThreadIDs(const std::string& thread) {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  auto t = threads_.find(thread);
  if (t != threads_.end())
    for (const auto& m : t->second.msgs) out.push_back(m.message_id);
  return out;
}

size_t Engine::QueueSize() {
  std::lock_guard l(mu_);
  return queue_.size();
}

std::optional<std::string> Engine::SendState(const std::string& client_id) {
  std::lock_guard l(mu_);
  auto it = sends_.find(client_id);
  // Nothing is returned for a send that was not recorded, and also for a settled one that has
  // since been pushed out by newer ones.
  if (it == sends_.end()) return std::nullopt;
  return it->second.state;
}

namespace {
// The two tests overlap: "failed" is settled and also keeps its iv open, "sent" is only settled,
// "queued" is neither, and a state such as "sending" only keeps its iv open.
bool Settled(const std::string& state) { return state == "sent" || state == "failed"; }
bool OpenIv(const std::string& state) { return state != "sent" && state != "queued"; }
}  // namespace

// Finds the side entries through the record's own state, seq and iv. Those fields must therefore
// be changed through SetSendLocked; edited in place, they would leave entries behind that nothing
// removes.
void Engine::EraseSendLocked(const std::string& client) {
  auto it = sends_.find(client);
  if (it == sends_.end()) return;
  const SendRec& r = it->second;
  if (Settled(r.state)) settled_.erase({r.seq, client});
  if (OpenIv(r.state)) {
    if (auto v = open_ivs_.find(r.iv); v != open_ivs_.end()) {
      v->second.erase(client);
      if (v->second.empty()) open_ivs_.erase(v);
    }
  }
  sends_.erase(it);
}

void Engine::SetSendLocked(const std::string& client, SendRec rec) {
  // The old record's entries go first, while its old state and iv can still be read.
  EraseSendLocked(client);
  if (Settled(rec.state)) settled_.insert({rec.seq, client});
  if (OpenIv(rec.state)) open_ivs_[rec.iv].insert(client);
  sends_[client] = std::move(rec);
}

void Engine::SetSendIvLocked(const std::string& client, const std::string& iv) {
  auto it = sends_.find(client);
  if (it == sends_.end()) return;
  // A copy, because SetSendLocked erases the record it came from before storing the new one. The
  // seq is kept, so a new iv does not make the send look newer.
  SendRec rec = it->second;
  rec.iv = iv;
  SetSendLocked(client, std::move(rec));
}

// The three are cleared together because two are indexes of the first. The counter send_seq_ runs
// on, so later records still sort after earlier ones.
void Engine::ClearSendsLocked() {
  sends_.clear();
  settled_.clear();
  open_ivs_.clear();
}

void Engine::RecordSendLocked(const std::string& client, SendRec rec) {
  // Recording a send again gives it a new number. If A is "sending" at 1, B is "sent" at 2 and A
  // is "sent" at 3, then B is the older settled one and goes first.
  rec.seq = ++send_seq_;
  SetSendLocked(client, std::move(rec));
  // Settled records are kept for the newest few thousand; queued and sending ones always. They are
  // counted as they settle, so the oldest beyond the cap goes at once.
  while (settled_.size() > kMaxSettledSends) {
    // Copied on purpose: EraseSendLocked removes this very entry from settled_ and still needs the
    // client id afterwards.
    std::string oldest = settled_.begin()->second;
    EraseSendLocked(oldest);
  }
}

}  // namespace quiv::dm
