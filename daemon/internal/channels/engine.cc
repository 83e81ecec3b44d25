#include "internal/channels/engine.h"

#include <algorithm>

#include "internal/dm/rules.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::channels {

namespace {

bool MsgLess(const nodeapi::ChatMessage& a, const nodeapi::ChatMessage& b) {
  if (const int c = a.at.compare(b.at); c != 0) return c < 0;
  return dm::IDLess(a.message_id, b.message_id);
}

// A uniform number in [0, 1) from 53 bits of the source.
double Uniform(const envelope::RandomSource& random) {
  uint8_t b[8] = {};
  if (!random || !random(b, sizeof b)) return 0.5;
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

}  // namespace

Timing Timing::Defaults() {
  using std::chrono::minutes;
  using std::chrono::seconds;
  Timing t;
  t.send_wrap_ttl = seconds(5);
  t.refetch_min = seconds(20);
  t.ask_ladder = {seconds(90), minutes(2), minutes(10), minutes(30), minutes(60)};
  t.deliver_timeout = Duration::zero();
  t.jitter = 0.2;
  t.no_holders_for = std::chrono::hours(1);
  t.retry = {seconds(20), seconds(45), minutes(2), minutes(5), minutes(10), minutes(20)};
  return t;
}

Timing Timing::Resolve(const Timing& given) {
  if (given.send_wrap_ttl == Duration::zero() && given.refetch_min == Duration::zero() &&
      given.ask_ladder.empty() && given.retry.empty())
    return Defaults();
  return given;
}

std::shared_ptr<Engine> Engine::New(Config cfg) { return std::make_shared<Engine>(std::move(cfg)); }

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : clock::Real();
  exec_ = cfg_.executor ? cfg_.executor : clock::DefaultExecutor();
  sync_wait_ = cfg_.sync_wait >= Duration(1) ? cfg_.sync_wait : Duration(std::chrono::seconds(2));
  timing_ = Timing::Resolve(cfg_.timing);
  if (!cfg_.random) cfg_.random = envelope::SystemRandom();
  if (!cfg_.jitter_random) cfg_.jitter_random = [r = cfg_.random] { return Uniform(r); };
  hld_ = cfg_.holder;
  if (hld_) rk_ = std::make_unique<envelope::Channels>(hld_.get(), cfg_.random);
}

Engine::~Engine() {
  for (auto& [id, st] : state_)
    if (st.stop->timer) st.stop->timer->Stop();
}

envelope::Channels* Engine::RoomKeys() {
  std::shared_lock l(hmu_);
  return rk_.get();
}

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
template void Engine::Emit(const nodeapi::EventDataChannelReceived&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataChannelUpdated&, std::string_view);
template void Engine::Emit(const nodeapi::EventDataChannelTyping&, std::string_view);

// ---- lifecycle ----

void Engine::SetLink(std::shared_ptr<dm::Link> link) {
  std::lock_guard l(mu_);
  link_ = std::move(link);
}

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
  if (auto* rk = RoomKeys()) rk->Wipe();
  DrainDropped();
}

void Engine::Reset() {
  {
    std::lock_guard l(mu_);
    WipeLocked();
    people_.clear();
    hidden_.clear();
    rooms_.clear();
    sends_.clear();
  }
  if (auto* rk = RoomKeys()) rk->Wipe();
  DrainDropped();
}

void Engine::KeyChanged() {
  std::shared_ptr<dm::Link> link;
  bool retry = false;
  {
    std::lock_guard l(mu_);
    SyncLocked();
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

void Engine::SyncLocked() {
  if (!hld_) {
    WipeLocked();
    gen_ = atom_ = 0;
    return;
  }
  uint64_t g = hld_->Generation();
  int64_t a = hld_->AtomID();
  bool unlocked = hld_->State() == keys::State::kUnlocked;
  if (unlocked && g == gen_ && a == atom_) return;
  WipeLocked();
  gen_ = unlocked ? g : 0;
  atom_ = unlocked ? a : 0;
}

void Engine::WipeLocked() {
  for (auto& [id, t] : threads_)
    for (auto& m : t.msgs) dm::DropContent(m);
  threads_.clear();
  order_.clear();
  by_msg_.clear();
  edges_.Reset();
  for (auto& q : queue_) {
    sends_.erase(q->client_id);
    nodeapi::ChatMessage m = q->msg;
    dm::DropContent(m);
    m.status = "failed";
    dropped_.push_back({q->channel, std::move(m)});
  }
  queue_.clear();
  verified_ok_ = false;
  read_ok_.clear();
  cold_read_.clear();
  mine_.clear();
  unnamed_.clear();
  name_asked_.clear();
  unread_.reset();
  muted_.reset();
  ++wipes_;
  for (auto& [id, st] : state_) {
    st.stop->closed = true;
    if (st.stop->timer) st.stop->timer->Stop();
  }
  state_.clear();
  // The store has its own lock and takes no engine lock, so it may be wiped from here.
  if (rk_) rk_->Wipe();
}

void Engine::DrainDropped() {
  std::vector<nodeapi::EventDataChannelReceived> d;
  {
    std::lock_guard l(mu_);
    d.swap(dropped_);
  }
  for (auto& x : d) Emit(x, "channel.received");
}

std::optional<base::Error> Engine::KeyErr() {
  std::optional<base::Error> e;
  // What a wipe dropped is taken under the same hold of the lock (asked once a row, it is mostly
  // nothing) and told after it is released.
  std::vector<nodeapi::EventDataChannelReceived> dropped;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    if (!hld_) {
      e = dm::Problem("no_key", "this laptop holds no key");
    } else {
      switch (hld_->State()) {
        case keys::State::kLocked:
          e = dm::Problem("key_locked", "the key is locked");
          break;
        case keys::State::kUnlocked:
          break;
        default:
          e = dm::Problem("no_key", "this laptop holds no key");
      }
    }
    dropped.swap(dropped_);
  }
  for (auto& x : dropped) Emit(x, "channel.received");
  return e;
}

base::Result<dm::SelfInfo> Engine::Self() {
  std::optional<dm::SelfInfo> s = cfg_.self ? cfg_.self() : std::nullopt;
  if (!s || s->atom.empty()) return base::Fail(dm::Problem("not_signed_in", "not signed in"));
  return *s;
}

std::optional<base::Error> Engine::VerifyOwn(const base::Context& ctx, const std::string& own) {
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (verified_ok_ && verified_gen_ == gen_) return std::nullopt;
    gen = gen_;
  }
  if (!cfg_.rest) return dm::RestErr(dm::kErrRefused);
  auto k = cfg_.rest->PublicKey(ctx, own);
  if (!k) return dm::RestErr(k.error());
  auto raw = keys::DecodeB64(k->key);
  if (!raw) return dm::Problem("key_mismatch", "the server's key for you is unreadable");
  auto eq = hld_ ? hld_->PublicMatches(*raw) : base::Result<bool>(base::Fail(keys::kErrLocked));
  if (!eq && eq.error().Is(keys::kErrLocked)) return dm::Problem("key_locked", "the key is locked");
  if (!eq || !*eq)
    return dm::Problem("key_mismatch", "the key on this laptop is not the one your sanctuary holds");
  std::lock_guard l(mu_);
  if (hld_->Generation() == gen && gen == gen_) {
    verified_ok_ = true;
    verified_gen_ = gen;
  }
  return std::nullopt;
}

// ---- store ----

Engine::Thread& Engine::ThreadLocked(const std::string& room) {
  auto it = threads_.find(room);
  if (it == threads_.end()) it = threads_.emplace(room, Thread{room, {}}).first;
  // A page stores its messages one after another into the room used last: nothing moves then.
  if (!order_.empty() && order_.back() == room) return it->second;
  order_.erase(std::remove(order_.begin(), order_.end(), room), order_.end());
  order_.push_back(room);
  while (order_.size() > kMaxThreads) {
    std::string old = order_.front();
    order_.pop_front();
    auto t = threads_.find(old);
    if (t == threads_.end()) continue;
    for (auto& m : t->second.msgs) {
      by_msg_.erase(m.message_id);
      unnamed_.erase(m.message_id);
      dm::DropContent(m);
    }
    threads_.erase(t);
  }
  return threads_.at(room);
}

Engine::Thread* Engine::RoomForLocked(bool cold, const std::string& room) {
  if (!cold) return &ThreadLocked(room);
  // A cold read keeps a room it finds, or starts one while there is room for it; it evicts none.
  auto it = threads_.find(room);
  if (it != threads_.end()) return &it->second;
  if (threads_.size() >= kMaxThreads) return nullptr;
  Thread* t = &threads_.emplace(room, Thread{room, {}}).first->second;
  order_.push_front(room);
  return t;
}

void Engine::PutLocked(bool cold, const nodeapi::ChatMessage& m, size_t* hint) {
  SyncLocked();
  if (!hld_ || hld_->State() != keys::State::kUnlocked || gen_ == 0) return;
  if (Thread* t = RoomForLocked(cold, m.thread_id)) StoreLocked(t, m, hint);
}

void Engine::PutPageLocked(bool cold, const std::vector<nodeapi::ChatMessage>& page) {
  if (page.empty()) return;
  // The lock is held throughout: the key state taken once stands for every message of the page.
  SyncLocked();
  if (!hld_ || hld_->State() != keys::State::kUnlocked || gen_ == 0) return;
  size_t hint = 0;
  Thread* t = nullptr;
  for (const auto& m : page) {
    // The room found for the last message is the one found again for the next of the same room
    // (ThreadLocked of the room it gave last changes nothing; a cold read's room stays).
    if (!t || t->id != m.thread_id) t = RoomForLocked(cold, m.thread_id);
    if (t) StoreLocked(t, m, &hint);
  }
}

void Engine::StoreLocked(Thread* t, const nodeapi::ChatMessage& m, size_t* hint) {
  auto replace = [&](nodeapi::ChatMessage& held) {
    // The same id in the same room (a page's row held already) keeps its index entry.
    const bool same_id = held.message_id == m.message_id;
    if (!same_id) by_msg_.erase(held.message_id);
    // A page read again holds mostly what is held already: a copy that is the same is looked at, not
    // written again.
    if (!(same_id && held == m)) held = m;
    if (!same_id) by_msg_[m.message_id] = t->id;
  };
  // Without a client id only the message id can match, and an id is held once in a room: the copy is
  // looked for where its time sorts first (a page's rows are mostly held already), then anywhere.
  if (!m.client_id) {
    // A page stores its rows in the order they are held: the place after the last one is looked at
    // first (an id is held once in a room, so the same id there is the held copy).
    if (hint && *hint < t->msgs.size() && t->msgs[*hint].message_id == m.message_id)
      return replace(t->msgs[(*hint)++]);
    if (auto* held = dm::HeldNear(t->msgs, m)) {
      if (hint) *hint = static_cast<size_t>(held - t->msgs.data()) + 1;
      return replace(*held);
    }
  }
  for (auto& held : t->msgs) {
    if (held.message_id == m.message_id ||
        (m.client_id && held.client_id == m.client_id && held.status == "sending"))
      return replace(held);
  }
  t->msgs.push_back(m);
  // While the held part is in order, the stable sort's answer is the new message put after every one
  // not later than it: a look and a few moves instead of moving every message for each one stored.
  auto added = t->msgs.end() - 1;
  if (std::is_sorted(t->msgs.begin(), added, MsgLess))
    std::rotate(std::upper_bound(t->msgs.begin(), added, *added, MsgLess), added, t->msgs.end());
  else
    std::stable_sort(t->msgs.begin(), t->msgs.end(), MsgLess);
  if (t->msgs.size() > kMaxMessages) {
    auto& first = t->msgs.front();
    by_msg_.erase(first.message_id);
    unnamed_.erase(first.message_id);
    dm::DropContent(first);
    t->msgs.erase(t->msgs.begin());
  }
  by_msg_[m.message_id] = t->id;
}

void Engine::PutIn(bool cold, const nodeapi::ChatMessage& m) {
  {
    std::lock_guard l(mu_);
    PutLocked(cold, m);
  }
  DrainDropped();
}

std::optional<std::pair<std::string, nodeapi::ChatMessage>> Engine::Find(const std::string& id) {
  return Mutate(id, nullptr);
}

std::optional<std::pair<std::string, nodeapi::ChatMessage>> Engine::Mutate(
    const std::string& id, const std::function<void(nodeapi::ChatMessage&)>& change) {
  std::optional<std::pair<std::string, nodeapi::ChatMessage>> out;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    auto b = by_msg_.find(id);
    if (b != by_msg_.end()) {
      auto t = threads_.find(b->second);
      if (t != threads_.end()) {
        for (auto& m : t->second.msgs) {
          if (m.message_id != id) continue;
          if (change) change(m);
          out = std::make_pair(t->first, m);
          break;
        }
      }
    }
  }
  DrainDropped();
  return out;
}

bool Engine::Owns(const std::string& id) {
  std::lock_guard l(mu_);
  return by_msg_.count(id) > 0;
}

std::optional<std::string> Engine::MessageThread(const std::string& id) {
  std::lock_guard l(mu_);
  auto b = by_msg_.find(id);
  if (b == by_msg_.end()) return std::nullopt;
  return b->second;
}

bool Engine::InRoom(const std::string& id) {
  std::lock_guard l(mu_);
  return rooms_.count(id) > 0 || threads_.count(id) > 0;
}

// ---- people ----

std::string Engine::PersonName(const std::string& atom, const std::string& fallback) {
  if (atom == "1") return "Companion";
  std::string f = dm::Clean(fallback, dm::kMaxName);
  std::lock_guard l(mu_);
  auto it = people_.find(atom);
  if (it != people_.end() && !it->second.name.empty()) return it->second.name;
  if (f.empty()) return "";
  people_[atom].name = f;
  return f;
}

nodeapi::Peer Engine::PeerStruct(const std::string& atom, const std::string& fallback) {
  nodeapi::Peer p;
  p.atom_id = atom;
  p.name = PersonName(atom, fallback);
  std::string avatar = AvatarURL(atom);
  if (!avatar.empty() && cfg_.avatar_v) {
    std::string v = cfg_.avatar_v(avatar);
    if (!v.empty()) p.avatar_v = v;
  }
  return p;
}

std::string Engine::AvatarURL(const std::string& atom) {
  std::lock_guard l(mu_);
  auto it = people_.find(atom);
  return it == people_.end() ? "" : it->second.avatar;
}

std::string Engine::PortraitURL(const std::string& room) {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  return it == rooms_.end() ? "" : it->second.portrait;
}

void Engine::RememberMembers(const std::vector<Member>& members) {
  std::lock_guard l(mu_);
  for (const auto& m : members) {
    if (m.id.empty()) continue;
    auto& p = people_[m.id];
    if (!m.name.empty()) p.name = dm::Clean(m.name, dm::kMaxName);
    if (!m.avatar.empty()) p.avatar = m.avatar;
  }
}

// ---- for tests ----

size_t Engine::QueueSize() {
  std::lock_guard l(mu_);
  return queue_.size();
}

std::optional<std::string> Engine::SendState(const std::string& client_id) {
  std::lock_guard l(mu_);
  auto it = sends_.find(client_id);
  if (it == sends_.end()) return std::nullopt;
  return it->second.failed ? "failed" : it->second.state;
}

std::vector<std::string> Engine::ThreadIDs(const std::string& room) {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  auto t = threads_.find(room);
  if (t != threads_.end())
    for (const auto& m : t->second.msgs) out.push_back(m.message_id);
  return out;
}

std::vector<std::string> Engine::HeldRooms() {
  std::lock_guard l(mu_);
  return {order_.begin(), order_.end()};
}

}  // namespace quiv::channels
