/*
 * Turns picture links into random refs and serves those refs as processed pictures in three sizes.
 * Mint registers a link under its class; Get looks its ref up, tries the memory cache and the
 * recent failures, then joins or starts a flight, whose task Run reads the disk store or downloads
 * through Load and Fetch. mu_ guards registries, caches, flights and class state, each flight has
 * its own lock for waiting callers, and slot_mu_ guards the count of download slots. Wiping a
 * class raises its epoch and cancels its context, so work begun before the wipe is thrown away
 * when it ends.
 */
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/pictures/pictures.h"
#include "internal/pixcache/cache.h"
#include "internal/rpc/error.h"

namespace quiv::pictures {

namespace {

// Requests ask for one byte more than this, so a body of exactly 8388608 bytes passes and a longer
// one shows itself as too long.
constexpr size_t kMaxDownload = 8u << 20;
constexpr auto kFetchLimit = std::chrono::seconds(10);
constexpr auto kOfflineFor = std::chrono::seconds(20);
constexpr auto kRefusedFor = std::chrono::minutes(10);

// side limits both width and height in pixels, bytes limits the encoded result, and word is also
// the suffix of the cache keys.
struct Bound {
  std::string_view word;
  int side;
  size_t bytes;
};
constexpr Bound kBounds[] = {{"thumb", 160, 49152}, {"card", 512, 262144}, {"wide", 1280, 524288}};

const Bound* BoundOf(std::string_view word) {
  for (const auto& b : kBounds) {
    if (b.word == word) return &b;
  }
  return nullptr;
}

// The 20 hex digits are the 10 random bytes drawn in MintKeyLocked. Get reads the class letter at
// ref[1] only after this pattern has matched.
const RE2& RefPattern() {
  static const RE2 re("^p[a-z]_[0-9a-f]{20}$");
  return re;
}

// The volatile pointer keeps the compiler from dropping the writes as dead stores. The string is
// empty afterwards, so anything that needs its size must read it first.
void ZeroText(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// An unknown ref, a class that is switched off and a refused picture share this answer, so a
// caller cannot tell them apart.
auto NotFound() { return rpc::Fail("not_found", "no picture for that one"); }
auto Offline() { return rpc::Fail("offline", "the picture has not come yet", true); }

// A download's bytes: growing copies them to a larger block and zeroes the old one, so no part of a
// picture is left in memory given back to the allocator (as a plain string's appends would).
class ZeroingBuffer {
 public:
  ZeroingBuffer() = default;
  ZeroingBuffer(const ZeroingBuffer&) = delete;
  ZeroingBuffer& operator=(const ZeroingBuffer&) = delete;
  ~ZeroingBuffer() { ZeroText(data_); }
  // The first piece reserves at least 64 KiB and later growth at least doubles the capacity, so an
  // 8 MiB body is copied only a few times.
  void Append(std::string_view piece) {
    if (data_.size() + piece.size() > data_.capacity()) {
      std::string bigger;
      bigger.reserve(std::max({data_.capacity() * 2, data_.size() + piece.size(), size_t(64) << 10}));
      bigger.append(data_);
      ZeroText(data_);
      data_.swap(bigger);
    }
    data_.append(piece);
  }
  size_t size() const { return data_.size(); }
  // The block moves out without a copy, and zeroing it becomes the caller's duty; Load does so
  // after processing.
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

}  // namespace

// The outcome of one load, shared by its callers. Run and each waiter hold their own reference, so
// a caller may give up, or a wipe may drop the map entry, without ending it. res and err are final
// once done is set.
struct Engine::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Picture res;
  std::optional<base::Error> err;
};

// A snapshot taken under mu_ when the flight starts, so Run need not look at the registry again.
// epoch tells it whether the class was wiped meanwhile.
struct Engine::Task {
  base::Context ctx;
  uint64_t epoch = 0;
  char letter = 0;
  std::string ref, mkey, link;
  int side = 0;
  size_t cap = 0;
  std::shared_ptr<Flight> flight;
  DiskJob disk;
};

// After the name come: subject to the outside setting, needs an unlocked key, memory budget in
// bytes, and the most refs kept. Class 't' thus holds up to 4096 refs and 32 MiB of pictures.
const std::vector<Class>& Engine::Classes() {
  static const std::vector<Class> table = {
      {'t', "tmdb", true, false, 32ll << 20, 4096}, {'a', "api", false, false, 6ll << 20, 2048},
      {'n', "news", true, false, 32ll << 20, 4096}, {'y', "youtube", true, false, 6ll << 20, 1024},
      {'c', "own", false, true, 8ll << 20, 256},
  };
  return table;
}

// Only a missing processor is an error; clock and executor get defaults. The engine must live in a
// shared_ptr, because Get posts work through weak_from_this.
base::Result<std::shared_ptr<Engine>> Engine::New(Config cfg) {
  if (!cfg.process) return base::Fail("pictures: no picture processor");
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.executor) cfg.executor = clock::DefaultExecutor();
  return std::shared_ptr<Engine>(new Engine(std::move(cfg)));
}

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.api_base.empty()) {
    auto u = egress::ParseUrl(TrimRight(cfg_.api_base, '/'));
    if (u && !u->host.empty()) api_base_ = std::move(*u);
  }
  for (char c : cfg_.news_host) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      news_host_.push_back(char(std::tolower((unsigned char)c)));
  }
  if (!cfg_.transport) {
    egress::Options o;
    o.timeout = std::chrono::seconds(10);
    o.tls_handshake_timeout = std::chrono::seconds(10);
    o.idle_timeout = std::chrono::seconds(60);
    o.response_header_timeout = std::chrono::seconds(60);
    o.max_idle = 8;
    o.max_body = kMaxDownload + 1;
    // A class is decided by the link's host, and a redirect could lead elsewhere. Left unfollowed,
    // a 3xx reaches Fetch as a status other than 200 and is refused.
    o.redirects = egress::RedirectRule::kNever;
    client_ = std::make_shared<egress::HttpClient>(o);
    cfg_.transport = [c = client_](const base::Context& ctx, const egress::Request& r) {
      return c->Do(ctx, r);
    };
  }
}

// Posted work holds a weak pointer until it starts and a strong one while it runs, so no posted
// Run is under way here.
Engine::~Engine() {
  std::lock_guard lk(mu_);
  for (auto& [letter, st] : st_) st.ctx.Cancel();
  for (auto& [letter, pc] : pics_) {
    for (auto& e : pc.lru) ZeroText(e.ph.data);
  }
}

const Class* Engine::ClassOf(char letter) const {
  for (const auto& c : Classes()) {
    if (c.letter == letter) return &c;
  }
  return nullptr;
}

bool Engine::OutsideAllowed() const { return !cfg_.outside || cfg_.outside(); }

std::string Engine::AtomID() const {
  if (!cfg_.atom) return {};
  std::string a = cfg_.atom();
  // For text that is all blanks the first erase removes everything; the second then gets npos + 1,
  // which is 0, and does nothing.
  a.erase(0, a.find_first_not_of(" \t\r\n"));
  a.erase(a.find_last_not_of(" \t\r\n") + 1);
  return a;
}

// A missing holder counts as an empty one and gives "no_key".
std::optional<base::Error> Engine::KeyErr() const {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  const keys::State s = h ? h->State() : keys::State::kEmpty;
  if (s == keys::State::kEmpty) return rpc::MakeFail("no_key", "this laptop holds no key").ToBase();
  if (s == keys::State::kLocked) return rpc::MakeFail("key_locked", "the key is locked").ToBase();
  return std::nullopt;
}

Engine::ClassState& Engine::StateLocked(char letter) { return st_[letter]; }

void Engine::DropPicsLocked(char letter, const std::string& ref) {
  auto pc = pics_.find(letter);
  if (pc == pics_.end()) return;
  for (const auto& b : kBounds) {
    auto it = pc->second.by_key.find(ref + "/" + std::string(b.word));
    if (it == pc->second.by_key.end()) continue;
    // The size is subtracted before ZeroText, which empties the string and would make the
    // subtraction zero.
    pc->second.bytes -= int64_t(it->second->ph.data.size());
    ZeroText(it->second->ph.data);
    pc->second.lru.erase(it->second);
    pc->second.by_key.erase(it);
  }
}

std::string Engine::Mint(std::string_view link) {
  auto c = Classify(link);
  if (!c) return {};
  std::lock_guard lk(mu_);
  return MintKeyLocked(*c);
}

// Links with the same key share one ref, and the latest link is the one fetched. The result is
// empty when the class is unknown or outside pictures are off.
std::string Engine::MintKeyLocked(const Classified& c) {
  const Class* cls = ClassOf(c.letter);
  if (cls == nullptr) return {};
  if (cls->third && !OutsideAllowed()) return {};
  // The watch records the key under which the gated refs are made; left to the first picture.get,
  // it would forget a ref minted under the current key as if it came from an older one.
  if (cls->key_gated) SyncKeyLocked();
  Registry& reg = reg_[c.letter];
  if (auto it = reg.by_link.find(c.key); it != reg.by_link.end()) {
    auto el = it->second;
    el->link = c.link;
    // splice moves the list node without invalidating the iterators held in by_ref and by_link.
    reg.lru.splice(reg.lru.begin(), reg.lru, el);
    return el->ref;
  }
  std::string ref = std::string("p") + c.letter + "_" + base::RandomHex(10);
  while (reg.by_ref.count(ref)) ref = std::string("p") + c.letter + "_" + base::RandomHex(10);
  reg.lru.push_front(RegEntry{ref, c.link, c.key});
  reg.by_ref[ref] = reg.lru.begin();
  reg.by_link[c.key] = reg.lru.begin();
  // The least recently used refs go first, with their cached pictures, which nothing could reach
  // any more. The node is popped last because the erases still read its ref and key.
  while (reg.lru.size() > cls->links) {
    RegEntry& last = reg.lru.back();
    DropPicsLocked(c.letter, last.ref);
    reg.by_ref.erase(last.ref);
    reg.by_link.erase(last.key);
    reg.lru.pop_back();
  }
  return ref;
}

// Running tasks keep their own flight, so dropping the map entries strands no waiter: Run sees the
// changed epoch and ends the flight as cancelled. Flights and failures are matched by ref prefix,
// such as "pt_" for class 't'.
void Engine::WipeClassLocked(char letter) {
  ClassState& st = StateLocked(letter);
  st.ctx.Cancel();
  st.ctx = base::Context::WithCancel(base::Context::Background());
  ++st.epoch;
  if (auto pc = pics_.find(letter); pc != pics_.end()) {
    for (auto& e : pc->second.lru) ZeroText(e.ph.data);
    pics_.erase(pc);
  }
  reg_.erase(letter);
  const std::string prefix = std::string("p") + letter + "_";
  auto gone = [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; };
  for (auto it = flights_.begin(); it != flights_.end();)
    it = gone(it->first) ? flights_.erase(it) : std::next(it);
  for (auto it = neg_.begin(); it != neg_.end();) it = gone(it->first) ? neg_.erase(it) : std::next(it);
}

// Wipes the key-gated classes when the key's generation or atom differs from the last one seen,
// and on every call while the key is not unlocked.
void Engine::SyncKeyLocked() {
  auto h = cfg_.holder ? cfg_.holder() : nullptr;
  const bool unlocked = h && h->State() == keys::State::kUnlocked;
  const uint64_t gen = unlocked ? h->Generation() : 0;
  const int64_t atom = unlocked ? h->AtomID() : 0;
  if (unlocked && gen == gen_ && atom == atom_) return;
  for (const auto& c : Classes()) {
    if (c.key_gated) WipeClassLocked(c.letter);
  }
  gen_ = gen;
  atom_ = atom;
}

void Engine::Reset() {
  std::lock_guard lk(mu_);
  for (const auto& c : Classes()) WipeClassLocked(c.letter);
  gen_ = 0;
  atom_ = 0;
}

void Engine::SettingsChanged() {
  if (!cfg_.outside || cfg_.outside()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : Classes()) {
      if (c.third) WipeClassLocked(c.letter);
    }
  }
  // The disk store is wiped after mu_ is released, so other callers do not wait for it.
  if (cfg_.disk) cfg_.disk->WipeOutside();
}

// Replaces any picture under the same key, then evicts from the old end until the budget holds.
// The newest picture stays even if it alone exceeds the budget.
void Engine::PutLocked(char letter, const std::string& key, avatars::Photo ph) {
  PicCache& pc = pics_[letter];
  if (auto it = pc.by_key.find(key); it != pc.by_key.end()) {
    pc.bytes -= int64_t(it->second->ph.data.size());
    ZeroText(it->second->ph.data);
    pc.lru.erase(it->second);
    pc.by_key.erase(it);
  }
  pc.bytes += int64_t(ph.data.size());
  pc.lru.push_front(PicEntry{key, std::move(ph)});
  pc.by_key[key] = pc.lru.begin();
  const int64_t budget = ClassOf(letter)->budget;
  while (pc.bytes > budget && pc.lru.size() > 1) {
    PicEntry& last = pc.lru.back();
    pc.bytes -= int64_t(last.ph.data.size());
    ZeroText(last.ph.data);
    pc.by_key.erase(last.key);
    pc.lru.pop_back();
  }
}

// Blocks until the picture is ready, the caller's context ends or its deadline passes. mu_ is not
// held during the wait.
base::Result<Picture> Engine::Get(const base::Context& ctx, std::string_view ref, std::string_view size) {
  if (cfg_.signed_in && !cfg_.signed_in()) return rpc::Fail("not_signed_in", "signed out");
  const Bound* bound = BoundOf(size);
  if (!RE2::FullMatch(re2::StringPiece(ref.data(), ref.size()), RefPattern()) || bound == nullptr) {
    return rpc::InvalidParams("ref is a picture ref and size is thumb, card or wide");
  }
  const char letter = ref[1];
  const Class* cls = ClassOf(letter);
  if (cls == nullptr) return NotFound();
  const std::string ref_s(ref), mkey = ref_s + "/" + std::string(size);

  std::unique_lock lk(mu_);
  if (cls->key_gated) {
    // The sync comes before the key check, so a locked key clears the class's pictures even though
    // this call then fails.
    SyncKeyLocked();
    lk.unlock();
    if (auto err = KeyErr()) return base::Fail(*err);
    lk.lock();
  }
  if (cls->third && !OutsideAllowed()) {
    // Once the class is wiped nothing is left to find, so repeated calls do not wipe the disk
    // store again.
    const bool had = reg_.count(letter) || pics_.count(letter);
    if (had) WipeClassLocked(letter);
    lk.unlock();
    if (had && cfg_.disk) cfg_.disk->WipeOutside();
    return NotFound();
  }
  auto reg = reg_.find(letter);
  if (reg == reg_.end()) return NotFound();
  auto el = reg->second.by_ref.find(ref_s);
  if (el == reg->second.by_ref.end()) return NotFound();
  reg->second.lru.splice(reg->second.lru.begin(), reg->second.lru, el->second);
  const std::string key = el->second->key, link = el->second->link;

  ClassState& st = StateLocked(letter);
  // Read under the same lock as the registry entry, so a later wipe is sure to show as a different
  // epoch.
  const uint64_t epoch = st.epoch;
  if (auto pc = pics_.find(letter); pc != pics_.end()) {
    if (auto hit = pc->second.by_key.find(mkey); hit != pc->second.by_key.end()) {
      pc->second.lru.splice(pc->second.lru.begin(), pc->second.lru, hit->second);
      const avatars::Photo& ph = hit->second->ph;
      Picture out{ref_s, ph.mime, base::Base64StdEncode(ph.data), ph.width, ph.height};
      return out;
    }
  }
  if (auto n = neg_.find(mkey); n != neg_.end()) {
    // When the window has just run out the entry is dropped and the picture is asked for again.
    if (cfg_.clock->Now() < n->second) return NotFound();
    neg_.erase(n);
  }
  std::shared_ptr<Flight> flight;
  if (auto f = flights_.find(mkey); f != flights_.end()) {
    flight = f->second;
  } else {
    flight = std::make_shared<Flight>();
    // Registered before mu_ is released, so a second caller for the same ref and size joins this
    // flight instead of downloading again.
    flights_[mkey] = flight;
    auto task = std::make_shared<Task>();
    task->ctx = st.ctx;
    task->epoch = epoch;
    task->letter = letter;
    task->ref = ref_s;
    task->mkey = mkey;
    task->link = link;
    task->side = bound->side;
    task->cap = bound->bytes;
    task->flight = flight;
    // Pictures of class 'c' never go to the disk store.
    task->disk = DiskJob{cfg_.disk && letter != 'c', letter, key, std::string(size)};
    std::weak_ptr<Engine> self = weak_from_this();
    // Post is called with mu_ held and Run takes mu_, so the executor must not run the work inside
    // this call.
    cfg_.executor->Post([self, task] {
      if (auto e = self.lock()) {
        e->Run(task);
      } else {
        std::lock_guard fl(task->flight->mu);
        task->flight->done = true;
        task->flight->err = base::kErrCanceled;
        task->flight->cv.notify_all();
      }
    });
  }
  lk.unlock();

  {
    // Registered before the flight's lock is taken: a context cancelled already runs it at once.
    auto reg_cancel = ctx.OnCancel([flight] {
      // Taking the lock before notifying keeps a cancellation from slipping in between the
      // waiter's check and its sleep.
      std::lock_guard g(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock fl(flight->mu);
    auto ready = [&] { return flight->done || ctx.Done(); };
    if (auto deadline = ctx.Deadline()) {
      flight->cv.wait_until(fl, *deadline, ready);
    } else {
      flight->cv.wait(fl, ready);
    }
    // The caller gives up alone: the flight goes on and can still fill the cache for the next ask.
    if (!flight->done) return Offline();
    if (flight->err) {
      if (flight->err->Is(kErrOffline) || flight->err->Is(base::kErrCanceled)) return Offline();
      return NotFound();
    }
  }
  lk.lock();
  // A wipe may have come between the end of the flight and this point; its picture must then not
  // be handed out.
  if (StateLocked(letter).epoch != epoch) return Offline();
  Picture out = flight->res;
  out.ref = ref_s;
  return out;
}

// Carries one flight to its end: disk, else a download slot and Load, then the caches, and last
// the waiters.
void Engine::Run(std::shared_ptr<Task> task) {
  std::optional<avatars::Photo> ph;
  std::optional<base::Error> err;
  uint64_t disk_epoch = 0;
  bool from_network = false;
  if (task->disk.on) {
    auto found = cfg_.disk->Get(task->disk.cls, task->disk.key, task->disk.size);
    if (found.found) {
      ph = avatars::Photo{found.mime, found.data.str(), int(found.width), int(found.height)};
    } else {
      disk_epoch = found.epoch;
    }
  }
  if (!ph) {
    bool got_slot = false;
    {
      auto reg = task->ctx.OnCancel([this] {
        std::lock_guard g(slot_mu_);
        slot_cv_.notify_all();
      });
      std::unique_lock sl(slot_mu_);
      slot_cv_.wait(sl, [&] { return slots_ > 0 || task->ctx.Done(); });
      // Cancellation wins even when a slot is free, so a wiped class starts no download.
      if (slots_ > 0 && !task->ctx.Done()) {
        --slots_;
        got_slot = true;
      }
    }
    if (!got_slot) {
      err = task->ctx.Err().value_or(base::kErrCanceled);
    } else {
      // The slot covers both download and processing, as Load does both.
      auto loaded = Load(task->ctx, task->link, task->side, task->cap);
      {
        std::lock_guard sl(slot_mu_);
        ++slots_;
      }
      slot_cv_.notify_one();
      if (loaded) {
        ph = std::move(*loaded);
        from_network = true;
      } else {
        err = loaded.error();
      }
    }
  }

  std::optional<std::string> disk_copy;
  {
    std::lock_guard lk(mu_);
    // The flight is removed under the same lock that stores its picture or failure, so a new
    // caller finds either the flight or its outcome. A cancelled load leaves no failure behind,
    // and the next ask may start afresh.
    if (StateLocked(task->letter).epoch == task->epoch) {
      if (auto f = flights_.find(task->mkey); f != flights_.end() && f->second == task->flight)
        flights_.erase(f);
      if (err) {
        if (!err->Is(base::kErrCanceled)) {
          const clock::Duration hold =
              err->Is(kErrOffline) ? clock::Duration(kOfflineFor) : clock::Duration(kRefusedFor);
          neg_[task->mkey] = cfg_.clock->Now() + std::chrono::duration_cast<clock::Time::duration>(hold);
        }
      } else {
        // Copied before PutLocked takes the bytes away, and only after a download, since a picture
        // read from disk is already there.
        if (task->disk.on && from_network) disk_copy = ph->data;
        task->flight->res =
            Picture{task->ref, ph->mime, base::Base64StdEncode(ph->data), ph->width, ph->height};
        PutLocked(task->letter, task->mkey, std::move(*ph));
        ph.reset();
      }
    } else {
      if (ph) ZeroText(ph->data);
      ph.reset();
      err = base::kErrCanceled;
    }
  }
  if (disk_copy) {
    // Reading res without the flight's lock works because only this task writes it and waiters do
    // not look before done is set.
    cfg_.disk->Put(disk_epoch, task->disk.cls, task->disk.key, task->disk.size, task->flight->res.mime,
                   uint32_t(task->flight->res.width), uint32_t(task->flight->res.height), *disk_copy);
    ZeroText(*disk_copy);
  }
  if (err && !err->Is(base::kErrCanceled) && cfg_.log) {
    cfg_.log->Debug("pictures", "a picture gave nothing", "kind",
                    err->Is(kErrOffline) ? "offline" : "refused");
  }
  std::lock_guard fl(task->flight->mu);
  if (err) {
    task->flight->res = Picture{};
    task->flight->err = *err;
  }
  task->flight->done = true;
  task->flight->cv.notify_all();
}

// The time limit starts before the download, so a fetch of 7 s leaves the processor about 3 s.
base::Result<avatars::Photo> Engine::Load(const base::Context& ctx, const std::string& link, int side,
                                          size_t cap) {
  // Processing ends with the fetch's own time limit.
  const base::Context fetch = base::Context::WithTimeout(ctx, kFetchLimit);
  auto body = Fetch(ctx, link);
  if (!body) return base::Fail(body.error());
  tl::expected<avatars::Photo, std::string> out = tl::unexpected(std::string("pictures: refused"));
  try {
    out = cfg_.process(fetch,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()),
                       side, cap);
  } catch (...) {
    out = tl::unexpected(std::string("pictures: refused"));
  }
  ZeroText(*body);
  if (!out) return base::Fail(kErrRefused);
  // The processor's answer is held to the size asked for: for "card", a 512 by 384 JPEG of 262144
  // bytes passes, and one 513 wide is refused.
  if (out->data.empty() || out->data.size() > cap || out->width < 1 || out->height < 1 || out->width > side ||
      out->height > side || (out->mime != "image/jpeg" && out->mime != "image/png")) {
    ZeroText(out->data);
    return base::Fail(kErrRefused);
  }
  return std::move(*out);
}

// Sorts failures by whether they may pass: offline is held for 20 s by Run, refused for 10
// minutes.
base::Result<std::string> Engine::Fetch(const base::Context& ctx, const std::string& link) {
  egress::Request req;
  req.method = "GET";
  req.url = link;
  req.headers = {{"Accept", "image/jpeg,image/png,image/webp,image/gif"}};
  req.max_body = kMaxDownload + 1;
  ZeroingBuffer sunk;
  // The sink refers to a local buffer, so the transport must not call it after returning.
  req.sink = [&sunk](std::string_view piece) {
    sunk.Append(piece);
    return true;
  };
  if (!egress::ParseUrl(link)) return base::Fail(kErrRefused);
  auto limited = base::Context::WithTimeout(ctx, kFetchLimit);
  auto resp = cfg_.transport(limited, req);
  if (!resp) {
    // Only the outer context counts as cancelled; running out of the 10 s set here is offline.
    if (ctx.Done()) return base::Fail(base::kErrCanceled);
    return base::Fail(kErrOffline);
  }
  auto drop = [&] { ZeroText(resp->body); };
  // So 503 and 429 are offline, while 404 is refused.
  if (resp->status >= 500 || resp->status == 429) {
    drop();
    return base::Fail(kErrOffline);
  }
  if (resp->status != 200) {
    drop();
    return base::Fail(kErrRefused);
  }
  if (auto len = resp->Header("content-length")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(len->c_str(), &end, 10);
    // A value without digits is refused, and one too large for the type becomes the maximum and
    // fails the size test.
    if (end == len->c_str() || n > kMaxDownload) {
      drop();
      return base::Fail(kErrRefused);
    }
  }
  if (resp->body_error) {
    drop();
    if (ctx.Done()) return base::Fail(base::kErrCanceled);
    return base::Fail(kErrOffline);
  }
  // A transport that does not stream hands the body back whole.
  if (resp->truncated || resp->body.size() > kMaxDownload || sunk.size() > kMaxDownload) {
    drop();
    return base::Fail(kErrRefused);
  }
  if (!resp->body.empty()) return std::move(resp->body);
  return sunk.Take();
}

}  // namespace quiv::pictures
