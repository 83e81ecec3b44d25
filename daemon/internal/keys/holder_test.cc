/*
 * Tests the memory holder against a fake key store whose answers, failures and timing each test
 * sets. FakeBackend can hold a read open and ProbingBackend a probe, which lets a test place a
 * lock, an install or a second unlock exactly inside the holder's slow steps. Threads are lined up
 * through condition variables and the holder's own counters rather than by sleeping. ReleaseWatch
 * records memory as it is given back, to show that key bytes were zeroed first. Many checks follow
 * the generation number, because it reveals exactly which steps counted as a change of key.
 */
#include "internal/keys/holder.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/keys/keys_test_util.h"

namespace quiv::keys {

// Reads the holder's private state that tests wait on (never a timer).
class MemoryHolderTestPeer {
 public:
  // Takes mu_, so a count of 1 means the second caller has already joined the unlock: the counter
  // rises under the same hold of the lock in which that caller begins to wait.
  static int UnlockWaiters(MemoryHolder& h) {
    std::lock_guard lk(h.mu_);
    return h.unlock_waiters_;
  }
  // Turns false under the lock in the same step that applies or discards the probe's answer, so a
  // State called afterwards sees the outcome.
  static bool Probing(MemoryHolder& h) {
    std::lock_guard lk(h.mu_);
    return h.probing_;
  }
};

namespace {

using testutil::Hex;
using testutil::Unhex;
using testutil::Vectors;

// The ten seconds only bound a hanging test. A failed ASSERT here returns from this helper and not
// from the test, which then goes on with its next line.
template <class F>
void SpinUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never came true";
    std::this_thread::yield();
  }
}

// The public key is computed from the private one, so the record passes the consistency check.
// Passing a private key fixes the pair to a known vector; the context and health keys stay random.
Record MakeRecord(bool with_context = true, std::string priv = "") {
  if (priv.empty()) priv = base::RandomBytes(32);
  Record r;
  r.private_key = SecureBytes::LockedFrom(priv);
  r.public_key = SecureBytes::LockedFrom(*BoxPublicKey(priv));
  if (with_context) r.context_key = SecureBytes::LockedFrom(base::RandomBytes(32));
  r.health_key = SecureBytes::LockedFrom(base::RandomBytes(32));
  r.created = "2025-06-01T00:00:00Z";
  return r;
}

// Not one of the package's own errors, so a test can see that the holder passes a store's error
// through unchanged.
const base::Error kErrDisk = base::Error::Sentinel("keystore: disk is on fire");

// A key store in memory whose answers and timing the test controls.
class FakeBackend : public Backend, public Cleaner {
 public:
  Status Erase() override {
    std::lock_guard lk(m);
    ++erases;
    // A failing erase is counted but leaves the stored record in place, which is what lets a later
    // Unlock succeed.
    if (erase_fails) return base::Fail(kErrDisk);
    if (stored) stored->record.Wipe();
    stored.reset();
    return {};
  }
  Result<StoredKey> Read() override {
    std::unique_lock lk(m);
    ++reads;
    // Announced before blocking, so a test that waits for it knows the holder is inside Read and
    // has released its own lock.
    read_started = true;
    cv.notify_all();
    // The wait gives up m, so Write still works while a read is held open. What is stored is
    // looked at only after the release.
    cv.wait(lk, [&] { return !block_read; });
    if (read_fails) return base::Fail(kErrDisk);
    if (!stored) return base::Fail(WithCause(kErrNothingStored, "no key file"));
    StoredKey k{stored->atom, stored->record.Clone()};
    // The addresses are used only as lookup keys in ReleaseWatch and are not read through. The
    // check relies on the returned record keeping the same buffers.
    read_buffers = {k.record.private_key.data(), k.record.public_key.data(), k.record.health_key.data()};
    return k;
  }
  Status Write(int64_t atom, const Record& record) override {
    std::lock_guard lk(m);
    ++writes;
    if (write_fails) return base::Fail(kErrDisk);
    stored = StoredKey{atom, record.Clone()};
    return {};
  }
  // Called without taking m, which is why the counter is atomic.
  void Locked() override { ++locked_calls; }

  // Puts a key in the store behind the holder's back, without counting a write, so the holder
  // starts out not knowing of it.
  void Store(int64_t atom, const Record& r) {
    std::lock_guard lk(m);
    stored = StoredKey{atom, r.Clone()};
  }
  // Also clears read_started; otherwise WaitReadStarted could return at once because of an earlier
  // read.
  void Block() {
    std::lock_guard lk(m);
    block_read = true;
    read_started = false;
  }
  void Release() {
    std::lock_guard lk(m);
    block_read = false;
    cv.notify_all();
  }
  void WaitReadStarted() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return read_started; });
  }
  int Reads() {
    std::lock_guard lk(m);
    return reads;
  }

  std::mutex m;
  std::condition_variable cv;
  std::optional<StoredKey> stored;
  bool block_read = false, read_started = false;
  bool read_fails = false, write_fails = false, erase_fails = false;
  int reads = 0, writes = 0, erases = 0;
  std::atomic<int> locked_calls{0};
  std::vector<const uint8_t*> read_buffers;
};

// Also answers Probe (blocking until released, if asked) and Ready.
class ProbingBackend : public FakeBackend, public Prober, public Readier {
 public:
  // Counts itself before blocking, so WaitProbes can return while the probe is still held open. It
  // shares m and cv with Read, hence notify_all: the waiters look for different things.
  ProbeResult Probe() override {
    std::unique_lock lk(m);
    ++probes;
    cv.notify_all();
    cv.wait(lk, [&] { return !block_probe; });
    return probe_answer;
  }
  // A fixed failure is enough to show that StoreReady hands on the backend's own answer rather
  // than none.
  Status Ready() override { return base::Fail(kErrStoreUnavailable); }
  void ReleaseProbe() {
    std::lock_guard lk(m);
    block_probe = false;
    cv.notify_all();
  }
  void WaitProbes(int n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return probes >= n; });
  }
  int Probes() {
    std::lock_guard lk(m);
    return probes;
  }
  bool block_probe = false;
  ProbeResult probe_answer;
  int probes = 0;
};

// Watches buffers being given back: for each, whether its bytes were already zero.
struct ReleaseWatch {
  // The members are static because the observer is a plain function pointer without an object.
  // Only one watch can therefore be in use at a time.
  static inline std::mutex mu;
  static inline std::map<const uint8_t*, bool> zero_at_release;
  static inline std::vector<std::string> contents;
  static void Observe(const uint8_t* data, size_t size) {
    std::lock_guard lk(mu);
    bool zero = true;
    for (size_t i = 0; i < size; ++i) zero = zero && data[i] == 0;
    // If an address is handed out again and released a second time, the later release overwrites
    // the earlier entry.
    zero_at_release[data] = zero;
    // Keeps a copy of the bytes as they were at release, so they can be searched after the memory
    // itself is gone.
    contents.emplace_back(reinterpret_cast<const char*>(data), size);
  }
  ReleaseWatch() {
    // What an earlier test left behind is cleared before observing starts; leftover addresses
    // could otherwise match new buffers.
    std::lock_guard lk(mu);
    zero_at_release.clear();
    contents.clear();
    SetReleaseObserverForTest(&Observe);
  }
  ~ReleaseWatch() { SetReleaseObserverForTest(nullptr); }
  // An address that was never released gives no value, so comparing with true fails both for a
  // leaked buffer and for one that was not zeroed.
  static std::optional<bool> ZeroAtRelease(const uint8_t* p) {
    std::lock_guard lk(mu);
    auto it = zero_at_release.find(p);
    if (it == zero_at_release.end()) return std::nullopt;
    return it->second;
  }
  // Searches for the secret anywhere inside a released buffer, so a key embedded in a longer text
  // is found too.
  static bool AnyReleasedHeld(std::string_view secret) {
    std::lock_guard lk(mu);
    for (const auto& c : contents) {
      if (c.find(secret) != std::string::npos) return true;
    }
    return false;
  }
};

// With no wait, the first State answers from what is known and leaves the probe running, so a test
// can act while it is under way.
MemoryHolderOptions NoProbeWait() {
  MemoryHolderOptions o;
  o.probe_wait = std::chrono::milliseconds(0);
  return o;
}

TEST(StateName, Texts) {
  EXPECT_EQ(StateName(State::kEmpty), "empty");
  EXPECT_EQ(StateName(State::kLocked), "locked");
  EXPECT_EQ(StateName(State::kUnlocked), "unlocked");
  // The enum has a fixed underlying type, so 7 is a valid value without a name; it takes the
  // default branch.
  EXPECT_EQ(StateName(static_cast<State>(7)), "unlocked");
}

TEST(MemoryHolder, EmptyHolderRefusesEveryKeyOperation) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_EQ(h.AtomID(), 0);
  EXPECT_EQ(h.Generation(), 0u);
  EXPECT_FALSE(h.HasContextKey());
  // Both have the right size, so the locked state is the only ground for refusal.
  const std::string nonce(24, 'n'), peer(32, 'p');
  EXPECT_TRUE(h.BoxSeal("m", nonce, peer).error().Is(kErrLocked));
  EXPECT_TRUE(h.BoxOpen(std::string(40, 'b'), nonce, peer).error().Is(kErrLocked));
  EXPECT_TRUE(h.HealthBlobOpen(std::string(40, 'b'), nonce).error().Is(kErrLocked));
  // The text splits and decodes, so this call gets as far as the state check, unlike the three
  // below.
  EXPECT_TRUE(h.ContextBlobOpen(EncodeB64(nonce) + ":" + EncodeB64("box")).error().Is(kErrLocked));
  // A text that does not split or decode is refused before the state is looked at.
  EXPECT_TRUE(h.ContextBlobOpen("no colon here").error().Is(kErrDoesNotOpen));
  // A line break inside the base64 is not skipped over: the nonce part fails to decode.
  EXPECT_TRUE(h.ContextBlobOpen("Zg==\n:Zg==").error().Is(kErrDoesNotOpen));
  // Here the nonce part decodes and the box part fails, because its padding is missing.
  EXPECT_TRUE(h.ContextBlobOpen("Zg==:Zg").error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(h.PublicKey().error().Is(kErrLocked));
  EXPECT_TRUE(h.PublicMatches(peer).error().Is(kErrLocked));
  EXPECT_TRUE(h.SealedBoxOpen(std::string(60, 's')).error().Is(kErrLocked));
  bool called = false;
  auto lend = [&](std::string_view) -> Status {
    called = true;
    return {};
  };
  EXPECT_TRUE(h.WithContextKeyB64(lend).error().Is(kErrLocked));
  EXPECT_TRUE(h.WithPictureCacheKey(lend).error().Is(kErrLocked));
  EXPECT_FALSE(called);
  EXPECT_EQ(h.PublicKey().error().Text(), "keys: locked");
  // Nothing stored: the backend's error comes back as it is, and nothing changes.
  auto st = h.Unlock();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNothingStored));
  // The text is the sentinel's own, a colon, and the cause given by FakeBackend; Is still
  // recognises it as nothing stored.
  EXPECT_EQ(st.error().Text(), "keys: nothing stored: no key file");
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_EQ(h.Generation(), 0u);
  // Declared without behaviour.
  EXPECT_TRUE(h.ContextOpen("", "", "").error().Is(kErrNotAvailableYet));
  EXPECT_TRUE(h.ContextSeal("", "", "").error().Is(kErrNotAvailableYet));
  EXPECT_TRUE(h.HealthOpen("", "", "").error().Is(kErrNotAvailableYet));
  EXPECT_TRUE(h.HealthSeal("", "", "").error().Is(kErrNotAvailableYet));
  h.Sleep();
  // FakeBackend does not implement Readier, so there is no answer at all, which differs from an
  // answer that says not ready.
  EXPECT_FALSE(h.StoreReady().has_value());
  EXPECT_EQ(h.Backend(), backend.get());
}

TEST(MemoryHolder, LockedHolderRefusesKeyOperationsButStillKnowsItsKey) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record r = MakeRecord();
  // Installing and then locking leaves the atom id and stored_ set, which is how this case differs
  // from the empty holder above.
  ASSERT_TRUE(h.Install(6, r));
  h.Lock();
  ASSERT_EQ(h.State(), State::kLocked);
  const std::string nonce(24, 'n'), peer(32, 'p');
  const std::string blob = EncodeB64(nonce) + ":" + EncodeB64(std::string(20, 'c'));
  auto lend = [](std::string_view) -> Status { return {}; };
  // Mapping each value to nothing turns results of different types into plain Status values, so
  // that one loop can check them all.
  const std::vector<std::pair<const char*, base::Status>> refusals = {
      {"BoxSeal", h.BoxSeal("m", nonce, peer).map([](auto&&) {})},
      {"BoxOpen", h.BoxOpen(std::string(40, 'b'), nonce, peer).map([](auto&&) {})},
      {"ContextBlobOpen", h.ContextBlobOpen(blob).map([](auto&&) {})},
      {"HealthBlobOpen", h.HealthBlobOpen(std::string(40, 'b'), nonce).map([](auto&&) {})},
      {"PublicKey", h.PublicKey().map([](auto&&) {})},
      {"PublicMatches", h.PublicMatches(r.public_key.view()).map([](auto&&) {})},
      {"SealedBoxOpen", h.SealedBoxOpen(std::string(60, 's')).map([](auto&&) {})},
      {"WithContextKeyB64", h.WithContextKeyB64(lend)},
      {"WithPictureCacheKey", h.WithPictureCacheKey(lend)},
  };
  for (const auto& [name, st] : refusals) {
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(kErrLocked)) << name;
  }
  EXPECT_FALSE(h.HasContextKey());
  EXPECT_EQ(h.AtomID(), 6);
  // Locking again still counts; installing over a locked key unlocks with the new one.
  h.Lock();
  // Install made it 1, the first Lock 2 and the second 3, although the second had no record to
  // drop.
  EXPECT_EQ(h.Generation(), 3u);
  Record r2 = MakeRecord();
  ASSERT_TRUE(h.Install(6, r2));
  EXPECT_EQ(h.State(), State::kUnlocked);
  EXPECT_EQ(*h.PublicKey(), r2.public_key.view());
  EXPECT_EQ(h.Generation(), 4u);
}

TEST(MemoryHolder, TransitionsAndGeneration) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record r = MakeRecord();
  // Install writes to the store itself, so the holder is unlocked at once and no read follows
  // until the Unlock below.
  ASSERT_TRUE(h.Install(7, r));
  EXPECT_EQ(h.State(), State::kUnlocked);
  EXPECT_EQ(h.Generation(), 1u);
  EXPECT_EQ(h.AtomID(), 7);
  EXPECT_EQ(backend->writes, 1);
  EXPECT_TRUE(h.HasContextKey());
  EXPECT_EQ(*h.PublicKey(), r.public_key.view());

  h.Lock();
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(h.Generation(), 2u);
  EXPECT_EQ(h.AtomID(), 7);  // the stored key stays
  // Only Lock and Forget tell the cleaner. Install did not, so the count is 1 here and 2 after the
  // Forget below.
  EXPECT_EQ(backend->locked_calls, 1);
  EXPECT_FALSE(h.HasContextKey());

  ASSERT_TRUE(h.Unlock());
  EXPECT_EQ(h.State(), State::kUnlocked);
  EXPECT_EQ(h.Generation(), 3u);
  EXPECT_EQ(backend->Reads(), 1);
  ASSERT_TRUE(h.Unlock());  // already unlocked: no read, no new generation
  EXPECT_EQ(backend->Reads(), 1);
  EXPECT_EQ(h.Generation(), 3u);

  ASSERT_TRUE(h.Forget());
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_EQ(h.Generation(), 4u);
  EXPECT_EQ(h.AtomID(), 0);
  EXPECT_EQ(backend->erases, 1);
  EXPECT_EQ(backend->locked_calls, 2);
  // The fake's Erase removed the record, so this unlock really reads the store, and its failure
  // leaves the generation at 4.
  EXPECT_TRUE(h.Unlock().error().Is(kErrNothingStored));
  EXPECT_EQ(h.Generation(), 4u);
}

TEST(MemoryHolder, InstallRefusalsRunNoHook) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  int hooks = 0;
  // Both hooks raise the same counter, so a single zero at the end shows that neither kind ran for
  // any refused record.
  h.OnLock([&] { ++hooks; }, [&] { ++hooks; });
  struct Case {
    const char* name;
    int64_t atom;
    std::function<void(Record&)> change;
    const base::Error* err;
  } cases[] = {
      {"atom 0", 0, [](Record&) {}, &kErrMalformed},
      {"negative atom", -3, [](Record&) {}, &kErrMalformed},
      {"31-byte private", 1, [](Record& r) { r.private_key = SecureBytes::From(std::string(31, 'p')); },
       &kErrMalformed},
      {"31-byte public", 1, [](Record& r) { r.public_key.Truncate(31); }, &kErrMalformed},
      {"31-byte health", 1, [](Record& r) { r.health_key.Truncate(31); }, &kErrMalformed},
      {"16-byte context", 1, [](Record& r) { r.context_key = SecureBytes::From(std::string(16, 'c')); },
       &kErrMalformed},
      {"version 2", 1, [](Record& r) { r.v = 2; }, &kErrMalformed},
      {"pair mismatch", 1, [](Record& r) { r.public_key.data()[0] ^= 1; }, &kErrMismatch},
  };
  // Each case begins with a valid record and spoils one thing. The mismatch case flips a single
  // bit and keeps all sizes, so it passes the size check and fails on consistency alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = MakeRecord();
    c.change(r);
    auto st = h.Install(c.atom, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.err)) << st.error().Text();
  }
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(backend->writes, 0);
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_EQ(h.Generation(), 0u);
  // No context key is fine.
  EXPECT_TRUE(h.Install(1, MakeRecord(false)));
  EXPECT_FALSE(h.HasContextKey());
}

TEST(MemoryHolder, FailedWriteKeepsTheEarlierRecord) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record first = MakeRecord();
  ASSERT_TRUE(h.Install(5, first));
  std::vector<std::string> order;
  // Registered after the first install, so the list holds only what the failing second install
  // runs.
  h.OnLock([&] { order.push_back("before"); }, [&] { order.push_back("after"); });
  backend->write_fails = true;
  auto st = h.Install(6, MakeRecord());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDisk));
  EXPECT_EQ(h.State(), State::kUnlocked);
  EXPECT_EQ(*h.PublicKey(), first.public_key.view());
  EXPECT_EQ(h.AtomID(), 5);
  // The failed install did not raise it: whatever users derived from the first key is still valid.
  EXPECT_EQ(h.Generation(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after"}));  // after-hooks run on failure too
}

TEST(MemoryHolder, HooksRunOutsideTheLockInOrder) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  std::vector<std::string> seen;
  // Hooks may call the holder: they run with no lock held.
  h.OnLock([&] { seen.push_back("b1 gen " + std::to_string(h.Generation())); },
           [&] { seen.push_back("a1 " + std::string(StateName(h.State()))); });
  // Registers only a before hook, and the next call only an after hook, so the two lists are shown
  // to be independent of each other.
  h.OnLock([&] { seen.push_back("b2"); }, nullptr);
  h.OnLock(nullptr, [&] { seen.push_back("a2"); });
  ASSERT_TRUE(h.Install(1, MakeRecord()));
  h.Lock();
  ASSERT_TRUE(h.Unlock());  // no hooks
  backend->erase_fails = true;
  EXPECT_FALSE(h.Forget());
  // A before hook sees the generation as it was: 0 at the install and 1 at the lock. The lock
  // makes it 2 and the unlock 3, which the forget's hook then sees. Its after hook says locked and
  // not empty, because the erase failed.
  EXPECT_EQ(seen, (std::vector<std::string>{"b1 gen 0", "b2", "a1 unlocked", "a2",   // install
                                            "b1 gen 1", "b2", "a1 locked", "a2",     // lock
                                            "b1 gen 3", "b2", "a1 locked", "a2"}));  // failed forget
}

TEST(MemoryHolder, KeyOperationsWithTheHeldKey) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record r = MakeRecord();
  ASSERT_TRUE(h.Install(3, r));
  const std::string peer_priv = base::RandomBytes(32);
  const std::string peer_pub = *BoxPublicKey(peer_priv);
  const std::string nonce = base::RandomBytes(24);

  auto box = h.BoxSeal("hello", nonce, peer_pub);
  ASSERT_TRUE(box);
  // Opened with the plain primitive and the peer's private key, so an error made alike in the
  // holder's sealing and opening would not go unnoticed.
  EXPECT_EQ(BoxOpenEasy(*box, nonce, r.public_key.view(), peer_priv)->view(), "hello");
  auto reply = BoxEasy("hi back", nonce, r.public_key.view(), peer_priv);
  EXPECT_EQ(h.BoxOpen(*reply, nonce, peer_pub)->view(), "hi back");
  // A nonce of 23 bytes is refused for its size before any shared key is computed.
  EXPECT_TRUE(h.BoxOpen(*reply, nonce.substr(1), peer_pub).error().Is(kErrMalformed));
  EXPECT_TRUE(h.BoxSeal("x", nonce, peer_pub.substr(1)).error().Is(kErrMalformed));
  std::string flipped = *reply;
  // The tag comes first, so this damages the tag and leaves the ciphertext whole.
  flipped[0] ^= 1;
  EXPECT_TRUE(h.BoxOpen(flipped, nonce, peer_pub).error().Is(kErrDoesNotOpen));

  // Context blobs: "<b64 nonce>:<b64 box>".
  auto cbox = SecretboxEasy("{\"context\":1}", nonce, r.context_key->view());
  EXPECT_EQ(h.ContextBlobOpen(EncodeB64(nonce) + ":" + EncodeB64(*cbox))->view(), "{\"context\":1}");
  EXPECT_TRUE(
      h.ContextBlobOpen(EncodeB64(nonce.substr(0, 16)) + ":" + EncodeB64(*cbox)).error().Is(kErrDoesNotOpen));
  std::string tampered = *cbox;
  // Byte 20 lies past the 16-byte tag, so here the ciphertext is damaged and the tag is whole.
  tampered[20] ^= 1;
  EXPECT_TRUE(h.ContextBlobOpen(EncodeB64(nonce) + ":" + EncodeB64(tampered)).error().Is(kErrDoesNotOpen));
  // The added colon becomes part of the second half, since the text is split at the first colon,
  // and the half no longer decodes.
  EXPECT_TRUE(h.ContextBlobOpen(EncodeB64(nonce) + ":" + EncodeB64(*cbox) + ":").error().Is(kErrDoesNotOpen));

  // Health blobs.
  auto hbox = SecretboxEasy("steps", nonce, r.health_key.view());
  EXPECT_EQ(h.HealthBlobOpen(*hbox, nonce)->view(), "steps");
  EXPECT_TRUE(h.HealthBlobOpen(*hbox, nonce.substr(2)).error().Is(kErrDoesNotOpen));
  // A good box sealed under the context key must not open with the health key.
  EXPECT_TRUE(h.HealthBlobOpen(*cbox, nonce).error().Is(kErrDoesNotOpen));

  EXPECT_EQ(*h.PublicKey(), r.public_key.view());
  EXPECT_TRUE(*h.PublicMatches(r.public_key.view()));
  EXPECT_FALSE(*h.PublicMatches(peer_pub));
  // A key of the wrong length is an answer of false and not an error, so the result itself is
  // checked before its value.
  auto short_match = h.PublicMatches(r.public_key.view().substr(0, 31));
  ASSERT_TRUE(short_match);
  EXPECT_FALSE(*short_match);

  // The context key lent as base64, and the lender's own answer returned.
  std::string lent;
  ASSERT_TRUE(h.WithContextKeyB64([&](std::string_view b64) -> Status {
    lent = std::string(b64);
    return {};
  }));
  // 32 bytes fill ten groups of three and part of an eleventh; eleven groups of four characters
  // make 44.
  EXPECT_EQ(lent.size(), 44u);
  EXPECT_EQ(lent, EncodeB64(r.context_key->view()));
  // An error of the lender's own, to show that the holder returns it without turning it into one
  // of its own.
  const base::Error kErrUser = base::Error::Sentinel("gateway: refused");
  EXPECT_TRUE(h.WithContextKeyB64([&](std::string_view) -> Status { return base::Fail(kErrUser); })
                  .error()
                  .Is(kErrUser));
  EXPECT_TRUE(h.WithPictureCacheKey([&](std::string_view) -> Status { return base::Fail(kErrUser); })
                  .error()
                  .Is(kErrUser));

  // No context key in the record.
  ASSERT_TRUE(h.Install(3, MakeRecord(false)));
  EXPECT_TRUE(h.ContextBlobOpen(EncodeB64(nonce) + ":" + EncodeB64(*cbox)).error().Is(kErrNoContextKey));
  EXPECT_TRUE(
      h.WithContextKeyB64([](std::string_view) -> Status { return {}; }).error().Is(kErrNoContextKey));
  EXPECT_EQ(h.WithContextKeyB64([](std::string_view) -> Status { return {}; }).error().Text(),
            "keys: this keyring has no context key");
}

TEST(MemoryHolder, BoxesToManyPeersAndAfterAKeyChange) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record r = MakeRecord();
  ASSERT_TRUE(h.Install(1, r));
  const std::string nonce = base::RandomBytes(24);
  std::vector<std::pair<std::string, std::string>> peers;  // private, public
  // 276 peers for 256 places. In the first round the last 20 push out the first 20. In the second,
  // each peer has been evicted again by the time its turn comes, so every shared key is computed
  // anew.
  for (size_t i = 0; i < MemoryHolder::kSharedKeyCap + 20; ++i) {
    std::string priv = base::RandomBytes(32);
    peers.emplace_back(priv, *BoxPublicKey(priv));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [priv, pub] : peers) {
      auto box = h.BoxSeal("to " + pub.substr(0, 4), nonce, pub);
      ASSERT_TRUE(box);
      ASSERT_EQ(BoxOpenEasy(*box, nonce, r.public_key.view(), priv)->view(), "to " + pub.substr(0, 4));
    }
  }
  // A new key: nothing computed under the old one is used.
  Record r2 = MakeRecord();
  ASSERT_TRUE(h.Install(1, r2));
  // The last peer's shared key was still held when the new record came in, so a cache that was not
  // emptied would show up in this box.
  const auto& [priv, pub] = peers.back();
  auto box = h.BoxSeal("new key", nonce, pub);
  ASSERT_TRUE(box);
  EXPECT_EQ(BoxOpenEasy(*box, nonce, r2.public_key.view(), priv)->view(), "new key");
  // The same box does not open against the old public key, which proves that the new private key
  // sealed it.
  EXPECT_TRUE(BoxOpenEasy(*box, nonce, r.public_key.view(), priv).error().Is(kErrDoesNotOpen));
  // A peer key of small order has no shared secret.
  EXPECT_TRUE(h.BoxSeal("m", nonce, std::string(32, '\0')).error().Is(kErrMalformed));
  EXPECT_TRUE(h.BoxOpen(std::string(40, 'b'), nonce, std::string(32, '\0')).error().Is(kErrDoesNotOpen));
  // Too short to hold even a tag. The holder does not check the box's length itself; the refusal
  // comes from the primitive.
  EXPECT_TRUE(h.BoxOpen("short", nonce, pub).error().Is(kErrDoesNotOpen));
}

TEST(MemoryHolder, PictureKeyAndSealedBoxMatchTheVectors) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  const auto& kr = Vectors()["keyring"];
  // The picture key depends on the private key alone, so the random context and health keys do not
  // disturb the comparison.
  ASSERT_TRUE(h.Install(1, MakeRecord(true, Unhex(kr["priv"].get<std::string>()))));
  std::string key;
  ASSERT_TRUE(h.WithPictureCacheKey([&](std::string_view k) -> Status {
    key = std::string(k);
    return {};
  }));
  EXPECT_EQ(Hex(key), kr["picture_key"].get<std::string>());

  const auto& sv = Vectors()["sealed"][1];
  ASSERT_TRUE(h.Install(1, MakeRecord(true, Unhex(sv["priv"].get<std::string>()))));
  auto opened = h.SealedBoxOpen(Unhex(sv["sealed"].get<std::string>()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(opened->view()), sv["msg"].get<std::string>());
  // 48 bytes is the size of a sealed box around an empty message, 32 for the sender's one-time
  // public key and 16 for the tag, so it is refused on its content rather than its length.
  EXPECT_TRUE(h.SealedBoxOpen(std::string(48, 's')).error().Is(kErrDoesNotOpen));
}

TEST(MemoryHolder, ConcurrentUnlocksShareOneRead) {
  // A shared success and a shared failure leave UnlockWith by different ways, so both are run.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "nothing stored");
    auto backend = std::make_shared<FakeBackend>();
    if (stored) backend->Store(9, MakeRecord());
    MemoryHolder h(backend, NoProbeWait());
    backend->Block();
    Status a_result, b_result;
    std::thread a([&] { a_result = h.Unlock(); });
    backend->WaitReadStarted();
    EXPECT_EQ(h.State(), State::kLocked);  // answers at once while the read waits for the user
    std::thread b([&] { b_result = h.Unlock(); });
    // Without this, the second thread might start only after the release. In the case with nothing
    // stored it would then read for itself, and the count would be 2.
    SpinUntil([&] { return MemoryHolderTestPeer::UnlockWaiters(h) == 1; });
    backend->Release();
    a.join();
    b.join();
    EXPECT_EQ(backend->Reads(), 1);
    EXPECT_EQ(a_result.has_value(), stored);
    EXPECT_EQ(b_result.has_value(), stored);
    if (!stored) {
      EXPECT_TRUE(a_result.error().Is(kErrNothingStored));
      EXPECT_TRUE(b_result.error().Is(kErrNothingStored));
      // The waiter gets the very error of the read, with its cause, and not a general locked
      // error.
      EXPECT_EQ(a_result.error().Text(), b_result.error().Text());
    } else {
      EXPECT_EQ(h.State(), State::kUnlocked);
      EXPECT_EQ(h.Generation(), 1u);
      EXPECT_EQ(h.AtomID(), 9);
    }
  }
}

TEST(MemoryHolder, LockOrCancelDuringUnlockEndsLockedAndZeroesWhatWasRead) {
  // Variant 0 locks during the read, variant 1 cancels, and variant 2 lets the gate refuse.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto backend = std::make_shared<FakeBackend>();
    backend->Store(4, MakeRecord());
    MemoryHolder h(backend, NoProbeWait());
    ReleaseWatch watch;
    backend->Block();
    Status result;
    int gate_calls = 0;
    std::thread a([&] {
      if (variant == 2) {
        result = h.UnlockIf([&] {
          ++gate_calls;
          return false;
        });
      } else {
        result = h.Unlock();
      }
    });
    backend->WaitReadStarted();
    if (variant == 0) h.Lock();
    if (variant == 1) h.CancelUnlock();
    backend->Release();
    a.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kErrLocked));
    // The refused unlock did not record that a key is stored, so State finds that out here with a
    // read of its own.
    EXPECT_EQ(h.State(), State::kLocked);
    // Lock and CancelUnlock each raise the generation once to stop the unlock. A gate's refusal
    // changes no key state and leaves it at 0.
    EXPECT_EQ(h.Generation(), variant == 2 ? 0u : 1u);
    EXPECT_EQ(gate_calls, variant == 2 ? 1 : 0);
    for (const uint8_t* p : backend->read_buffers) {
      EXPECT_EQ(ReleaseWatch::ZeroAtRelease(p), std::optional<bool>(true));
    }
  }
}

TEST(MemoryHolder, GateSaysYesAndCancelWithoutUnlockChangesNothing) {
  auto backend = std::make_shared<FakeBackend>();
  backend->Store(4, MakeRecord());
  MemoryHolder h(backend, NoProbeWait());
  // With no unlock under way this must leave no trace; in particular it must not stop the unlock
  // that follows.
  h.CancelUnlock();
  EXPECT_EQ(h.Generation(), 0u);
  ASSERT_TRUE(h.UnlockIf([] { return true; }));
  EXPECT_EQ(h.State(), State::kUnlocked);
  EXPECT_EQ(h.Generation(), 1u);
}

TEST(MemoryHolder, InstallDuringUnlockWins) {
  auto backend = std::make_shared<FakeBackend>();
  backend->Store(4, MakeRecord());
  MemoryHolder h(backend, NoProbeWait());
  backend->Block();
  Status result;
  std::thread a([&] { result = h.Unlock(); });
  backend->WaitReadStarted();
  Record fresh = MakeRecord();
  std::thread installer([&] { ASSERT_TRUE(h.Install(8, fresh)); });
  // Install takes the lock for its Write; the backend's lock is free, so it finishes at once.
  installer.join();
  backend->Release();
  a.join();
  EXPECT_TRUE(result);  // a record is in memory: the unlock's purpose is met
  EXPECT_EQ(*h.PublicKey(), fresh.public_key.view());
  EXPECT_EQ(h.AtomID(), 8);
  // Only the install counted. Had the unlock put in its own record as well, this would be 2.
  EXPECT_EQ(h.Generation(), 1u);
}

TEST(MemoryHolder, InconsistentOrFailingStoreIsRefused) {
  auto backend = std::make_shared<FakeBackend>();
  Record bad = MakeRecord();
  // One flipped bit keeps the size right, so only the consistency check can notice it.
  bad.public_key.data()[3] ^= 1;
  backend->Store(4, bad);
  MemoryHolder h(backend, NoProbeWait());
  EXPECT_EQ(h.State(), State::kLocked);  // no probe: read and forgotten
  auto st = h.Unlock();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMismatch));
  EXPECT_EQ(st.error().Text(), "keys: the stored keys do not belong together");
  // Neither a mismatch nor the disk error below proves that the store is empty, so the holder goes
  // on saying locked.
  EXPECT_EQ(h.State(), State::kLocked);
  backend->read_fails = true;
  EXPECT_TRUE(h.Unlock().error().Is(kErrDisk));
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(h.Generation(), 0u);
}

TEST(MemoryHolder, FailedForgetKeepsTheKeyStored) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  ASSERT_TRUE(h.Install(12, MakeRecord()));
  backend->erase_fails = true;
  auto st = h.Forget();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDisk));
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(h.AtomID(), 12);
  // The install made it 1 and the failed forget 2: the key did leave memory, even though it is
  // still stored.
  EXPECT_EQ(h.Generation(), 2u);
  ASSERT_TRUE(h.Unlock());
  EXPECT_EQ(h.State(), State::kUnlocked);
}

TEST(MemoryHolder, LockAndForgetZeroTheRecordInMemory) {
  for (bool forget : {false, true}) {
    auto backend = std::make_shared<FakeBackend>();
    MemoryHolder h(backend, NoProbeWait());
    Record r = MakeRecord();
    ASSERT_TRUE(h.Install(2, r));
    {
      // Starts after the install, so buffers released while the record was being made and stored
      // are not counted. The test's own record outlives the watch and does not appear in it
      // either.
      ReleaseWatch watch;
      if (forget) {
        ASSERT_TRUE(h.Forget());
      } else {
        h.Lock();
      }
      // The holder's copy was given back, already zero; no released buffer held a key.
      int zero_keys = 0;
      {
        std::lock_guard lk(ReleaseWatch::mu);
        for (const auto& [p, zero] : ReleaseWatch::zero_at_release) zero_keys += zero ? 1 : 0;
      }
      // At least the private, public, context and health keys of the holder's copy. The forget
      // case may add the store's copy.
      EXPECT_GE(zero_keys, 4);
      EXPECT_FALSE(ReleaseWatch::AnyReleasedHeld(r.private_key.view()));
      EXPECT_FALSE(ReleaseWatch::AnyReleasedHeld(r.context_key->view()));
      EXPECT_FALSE(ReleaseWatch::AnyReleasedHeld(r.health_key.view()));
    }
    EXPECT_TRUE(h.BoxSeal("m", std::string(24, 'n'), r.public_key.view()).error().Is(kErrLocked));
  }
}

// ---- Probing ------------------------------------------------------------------------------------

TEST(MemoryHolder, FirstStateWaitsBrieflyForTheProbe) {
  auto backend = std::make_shared<ProbingBackend>();
  // The probe is held open, so the first State is certain to run into its 20 ms limit.
  backend->block_probe = true;
  backend->probe_answer = ProbeResult{31, true};
  MemoryHolderOptions o;
  o.probe_wait = std::chrono::milliseconds(20);
  auto h = std::make_unique<MemoryHolder>(backend, o);
  std::mutex m;
  std::condition_variable cv;
  int probed_calls = 0;
  h->OnProbed([&] {
    std::lock_guard lk(m);
    ++probed_calls;
    cv.notify_all();
  });
  EXPECT_EQ(h->State(), State::kEmpty);  // the probe is still running after the wait
  // The first probe has not ended, so this call does not start another but waits its own 20 ms for
  // the same one.
  EXPECT_EQ(h->State(), State::kEmpty);  // joins the same probe
  EXPECT_EQ(backend->Probes(), 1);
  backend->ReleaseProbe();
  {
    std::unique_lock lk(m);
    // The callback runs after the result has been stored, so once it has been seen, the next State
    // must say locked.
    cv.wait(lk, [&] { return probed_calls == 1; });
  }
  EXPECT_EQ(h->State(), State::kLocked);
  EXPECT_EQ(h->AtomID(), 31);
  EXPECT_EQ(backend->Probes(), 1);
  EXPECT_EQ(backend->Reads(), 0);  // a probe never opens the key
  EXPECT_TRUE(h->StoreReady().has_value());
  EXPECT_TRUE(h->StoreReady()->error().Is(kErrStoreUnavailable));
  // Destroyed here by hand, which waits for the probe task to end. The mutex and the counter used
  // by the callback are declared after the holder and would otherwise be destroyed before it.
  h.reset();
  EXPECT_EQ(probed_calls, 1);
}

TEST(MemoryHolder, ProbeThatFindsNothingWaitsFiveSeconds) {
  auto backend = std::make_shared<ProbingBackend>();
  std::atomic<int64_t> now_s{1000};
  MemoryHolderOptions o;
  o.probe_wait = std::chrono::seconds(30);  // returns as soon as the probe ends
  o.now = [&] { return base::FromUnixSeconds(now_s.load()); };
  MemoryHolder h(backend, o);
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_EQ(backend->Probes(), 1);
  // At 1005 s exactly five seconds have passed, and the rule asks for more than five, so no new
  // probe starts.
  now_s += 5;
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_FALSE(MemoryHolderTestPeer::Probing(h));
  EXPECT_EQ(backend->Probes(), 1);
  // At 1006 s the pause is over. The second probe finds nothing either, and the pause begins again
  // from this time.
  now_s += 1;
  EXPECT_EQ(h.State(), State::kEmpty);  // starts a probe, does not wait for it
  backend->WaitProbes(2);
  SpinUntil([&] { return !MemoryHolderTestPeer::Probing(h); });
  // Changed only after the second probe has ended, so that probe cannot pick up the new answer.
  backend->probe_answer = ProbeResult{5, true};
  now_s += 6;
  // Still empty: a State that starts a repeat probe answers with what was known before it.
  EXPECT_EQ(h.State(), State::kEmpty);
  backend->WaitProbes(3);
  SpinUntil([&] { return !MemoryHolderTestPeer::Probing(h); });
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(h.AtomID(), 5);
}

TEST(MemoryHolder, ProbesAreTasksOfTheExecutorAndADroppedOneIsNotWaitedFor) {
  auto backend = std::make_shared<ProbingBackend>();
  backend->probe_answer = ProbeResult{7, true};
  // Runs nothing until told to, so the moment between posting a probe and running it can be
  // examined.
  auto manual = std::make_shared<clock::ManualExecutor>();
  MemoryHolderOptions o = NoProbeWait();
  o.executor = manual;
  {
    MemoryHolder h(backend, o);
    EXPECT_EQ(h.State(), State::kEmpty);
    EXPECT_EQ(backend->Probes(), 0);  // posted, not run on the caller's stack
    EXPECT_TRUE(MemoryHolderTestPeer::Probing(h));
    // One task only: the State above posted a single probe.
    EXPECT_EQ(manual->RunPending(), 1u);
    EXPECT_EQ(backend->Probes(), 1);
    EXPECT_EQ(h.State(), State::kLocked);
    EXPECT_EQ(h.AtomID(), 7);
  }
  // A drained executor drops the probe: the first State does not wait out probe_wait for it, the
  // holder is not left probing, and its destructor has nothing to wait for.
  auto drained = std::make_shared<clock::PoolExecutor>();
  drained->Drain();
  o.executor = drained;
  // An hour, so that a State which waited for the dropped probe would hang the test rather than
  // pass by luck.
  o.probe_wait = std::chrono::hours(1);
  MemoryHolder h(backend, o);
  EXPECT_EQ(h.State(), State::kEmpty);
  EXPECT_FALSE(MemoryHolderTestPeer::Probing(h));
  // Still the one probe from the first half; the backend is shared by both holders.
  EXPECT_EQ(backend->Probes(), 1);
}

TEST(MemoryHolder, ProbeResultDroppedWhenTheGenerationMoved) {
  auto backend = std::make_shared<ProbingBackend>();
  backend->block_probe = true;
  backend->probe_answer = ProbeResult{99, true};
  MemoryHolder h(backend, NoProbeWait());
  bool probed = false;
  h.OnProbed([&] { probed = true; });
  EXPECT_EQ(h.State(), State::kEmpty);
  // The probe has to be under way, with generation 0 noted, before the install and the lock raise
  // it to 2.
  backend->WaitProbes(1);
  ASSERT_TRUE(h.Install(3, MakeRecord()));
  h.Lock();
  backend->ReleaseProbe();
  SpinUntil([&] { return !MemoryHolderTestPeer::Probing(h); });
  // The probe's atom 99 was thrown away; 3 is the installed one.
  EXPECT_EQ(h.AtomID(), 3);
  EXPECT_FALSE(probed);
}

TEST(MemoryHolder, BackendWithoutProbeIsReadAndForgotten) {
  auto backend = std::make_shared<FakeBackend>();
  backend->Store(44, MakeRecord());
  MemoryHolder h(backend);
  ReleaseWatch watch;
  // The default options wait for a first probe, but this backend cannot probe, so State reads the
  // key directly and nothing is waited for.
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(h.AtomID(), 44);
  EXPECT_EQ(backend->Reads(), 1);
  for (const uint8_t* p : backend->read_buffers) {
    EXPECT_EQ(ReleaseWatch::ZeroAtRelease(p), std::optional<bool>(true));
  }
  EXPECT_EQ(h.State(), State::kLocked);
  EXPECT_EQ(backend->Reads(), 1);  // known to be stored now
}

// ---- Many callers at once -----------------------------------------------------------------------

TEST(MemoryHolder, ConcurrentSealsAndOpensWhileLockingAndUnlocking) {
  auto backend = std::make_shared<FakeBackend>();
  MemoryHolder h(backend, NoProbeWait());
  Record r = MakeRecord();
  ASSERT_TRUE(h.Install(1, r));
  const std::string own_pub(r.public_key.view());
  const std::string peer_priv = base::RandomBytes(32);
  const std::string peer_pub = *BoxPublicKey(peer_priv);
  const std::string nonce = base::RandomBytes(24);
  // Sealed once by the peer before any thread starts, so the openers need nothing from the holder
  // but its private key.
  const std::string incoming = *BoxEasy("incoming", nonce, own_pub, peer_priv);

  std::atomic<bool> stop{false};
  // Each pass of a worker raises exactly one of these. Being locked is an expected refusal; any
  // other error or a wrong text counts as wrong.
  std::atomic<int> sealed{0}, opened{0}, refused{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Offsetting by the thread number keeps some threads sealing while others open.
        if ((i + t) % 2 == 0) {
          auto box = h.BoxSeal("outgoing", nonce, peer_pub);
          if (!box) {
            (box.error().Is(kErrLocked) ? refused : wrong)++;
            continue;
          }
          auto back = BoxOpenEasy(*box, nonce, own_pub, peer_priv);
          (back && back->view() == "outgoing" ? sealed : wrong)++;
        } else {
          auto m = h.BoxOpen(incoming, nonce, peer_pub);
          if (!m) {
            (m.error().Is(kErrLocked) ? refused : wrong)++;
            continue;
          }
          (m->view() == "incoming" ? opened : wrong)++;
        }
      }
    });
  }
  std::thread readers([&] {
    while (!stop) {
      (void)h.State();
      (void)h.Generation();
      (void)h.WithPictureCacheKey(
          [](std::string_view k) -> Status { return k.size() == 32 ? Status{} : base::Fail(kErrMalformed); });
    }
  });
  // The only thread that locks or unlocks, so its own calls never overlap and each unlock finds
  // the holder locked.
  std::thread toggler([&] {
    for (int i = 0; i < 60; ++i) {
      h.Lock();
      (void)h.Unlock();
    }
  });
  toggler.join();
  for (auto& w : workers) w.join();
  // The reader loops until this is set, so it must come before the join.
  stop = true;
  readers.join();
  EXPECT_EQ(wrong, 0);
  // Four workers with 400 passes each.
  EXPECT_EQ(sealed + opened + refused, 1600);
  // One for the install, then two for each of the 60 pairs of Lock and Unlock.
  EXPECT_EQ(h.Generation(), 1u + 120u);
  EXPECT_EQ(h.State(), State::kUnlocked);
}

}  // namespace
}  // namespace quiv::keys
