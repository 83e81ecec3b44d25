/*
 * Drives the key family through a real Node, a real store in a scratch directory and a clock moved
 * by hand, with fakes in place of the key holder and the hand-off service. A test sets the fakes'
 * public fields, calls Make, then sends method calls, power events or clock steps, and checks the
 * key state, the recorded events and the fakes' counters. The hand-off fake changes the state of
 * the same holder the family reads, then reports through the bound "changed" callback. No executor
 * is given, so an opening runs on the caller and has ended when the call that triggered it
 * returns.
 */
#include "internal/families/key/key_family.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/validate.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Wire : public RecordingWire {
 public:
  // The names of the key events, in order (status.changed left out).
  std::vector<std::string> KeyEvents() {
    // The lock covers the whole walk, because the event list belongs to the base class and is
    // guarded by its mutex.
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    // A key.changed event is listed with its state, so one string checks both order and content: a
    // lock by hand gives "key.changed:locked", then "key.locked".
    for (auto& [name, data] : events)
      if (name.rfind("key.", 0) == 0)
        out.push_back(name == "key.changed" ? name + ":" + data["key"]["state"].get<std::string>() : name);
    return out;
  }
};

// A holder that is nothing but settable fields. Writing to "state" directly changes the key
// without telling the family, which learns of it at its next reading or when the hand-off fake's
// "changed" is called.
class FakeHolder : public KeyHolder {
 public:
  HeldState State() override { return state; }
  // An empty holder answers 0 even though the "atom" field keeps 42, so a test can empty and
  // refill it without setting the atom again.
  std::int64_t AtomID() override { return state == HeldState::kEmpty ? 0 : atom; }
  bool HasContextKey() override { return state == HeldState::kUnlocked && context; }
  std::optional<std::string> Fingerprint() override {
    if (state != HeldState::kUnlocked) return std::nullopt;
    return std::string("0123456789abcdef");
  }
  std::string StoreName() override { return store; }
  std::string Attention() override { return attention; }
  std::optional<bool> NeedsPerson() override { return needs_person; }
  bool CancelUnlock() override {
    // Only counts the request. In these tests the unlock under way is ended by the gate in
    // FakeHandoff::UnlockIf, not here.
    ++cancels;
    return true;
  }
  void Lock() override {
    // Only an unlocked key moves to locked; an empty holder must stay empty, or a lock would seem
    // to create a key.
    if (state == HeldState::kUnlocked) state = HeldState::kLocked;
  }
  base::Status Forget() override {
    // Fails before the state is touched, so the key is still held after a refused erase.
    if (!erase_ok) return base::Fail("keys: the store would not erase");
    state = HeldState::kEmpty;
    return {};
  }
  bool OnProbed(std::function<void()> cb) override {
    probed = std::move(cb);
    return true;
  }
  std::optional<base::Status> Passphrase(std::string_view p) override {
    // nullopt means the store has no passphrase entry, which key.unlock must answer differently
    // from a passphrase that was refused.
    if (!passphrase_entry) return std::nullopt;
    last_passphrase_len = p.size();
    // Fewer than 8 bytes fail: "short" has 5 and is refused, "longenough" has 10 and passes.
    // Passing does not unlock anything; the state changes only in UnlockIf.
    if (p.size() < 8) return base::Status(base::Fail("keys: short"));
    return base::Status{};
  }

  HeldState state = HeldState::kEmpty;
  std::int64_t atom = 42;
  bool context = true;
  std::string store = "rig_file";
  std::string attention;
  // False lets the automatic opening run. True and nullopt both keep it away, since a store that
  // cannot tell must be taken as one that asks.
  std::optional<bool> needs_person = false;
  bool erase_ok = true;
  bool passphrase_entry = false;
  std::size_t last_passphrase_len = 0;
  int cancels = 0;
  std::function<void()> probed;
};

// The hand-off service as the family sees it, over the fake holder.
class FakeHandoff : public KeyHandoff {
 public:
  explicit FakeHandoff(std::shared_ptr<FakeHolder> h) : holder(std::move(h)) {}
  // Has to run before any unlock, lock or forget that gets as far as calling "changed", because
  // calling an empty std::function throws. Make sees to it through EnableKeys.
  void Bind(std::function<void(const nodeapi::HandoffProgress&)> p, std::function<void()> c) override {
    progress = std::move(p);
    changed = std::move(c);
  }
  bool HasAdd() override { return add; }
  base::Result<KeyOpened> OpenKeyOnly(const base::Context&, const std::string& label) override {
    return Opened("ZVK-HANDOFF", label);
  }
  base::Result<KeyOpened> OpenAddLaptop(const base::Context&, const std::string& label) override {
    return Opened("ZVK-ADD", label);
  }
  base::Result<nodeapi::HandoffProgress> Status(const std::string& id) override {
    // "f1" is the one flow this fake knows, and any other id gives flow_not_found.
    if (id != "f1") return base::Fail(MakeKeyFault({"flow_not_found", "no such hand-off"}));
    nodeapi::HandoffProgress p;
    p.flow_id = nodeapi::ID("f1");
    p.door = "key_handoff";
    p.state = "waiting";
    p.consents = {"skipped", "pending"};
    p.expires_in_s = 600;
    return p;
  }
  base::Result<nodeapi::HandoffProgress> TakeNow(const std::string& id) override {
    ++takes;
    return Status(id);
  }
  base::Status Cancel(const base::Context&, const std::string& id) override {
    if (id != "f1") return base::Fail(MakeKeyFault({"flow_not_found", "no such hand-off"}));
    return {};
  }
  base::Status UnlockIf(const base::Context&, const std::function<bool()>* gate) override {
    // Counts attempts, not successes: a try that finds no key, fails to read or is stopped by the
    // gate adds one too. The tests of the automatic opening rely on this to see its retries.
    ++unlocks;
    if (holder->state == HeldState::kEmpty)
      return base::Fail(MakeKeyFault({"no_key", "this laptop holds no key"}));
    // Stands for the time the key read takes. It runs before the gate is asked, so an event raised
    // here, such as sleep, can still stop the key from being installed.
    if (during_read) during_read();
    if (!unlock_ok) return base::Fail(MakeKeyFault({"unlock_failed", "the key would not open"}));
    // The last step before the state changes. A gate that says no leaves the holder locked and
    // "changed" uncalled, as if the key had never been read.
    if (gate && !(*gate)()) return base::Fail(kErrKeyLocked);
    holder->state = HeldState::kUnlocked;
    // Called after the state is set, because the family reads the holder again from this callback.
    changed();
    // A mismatch is reported after the key is installed: the caller gets an error while the holder
    // is already unlocked.
    if (mismatch) return base::Fail(MakeKeyFault({"key_mismatch", "not your sanctuary's"}));
    return {};
  }
  base::Status Lock() override {
    if (holder->state == HeldState::kEmpty)
      return base::Fail(MakeKeyFault({"no_key", "this laptop holds no key"}));
    // Locking a key that is already locked still succeeds and still calls "changed"; only an empty
    // holder is refused.
    holder->Lock();
    changed();
    return {};
  }
  base::Status Forget() override {
    if (holder->state == HeldState::kEmpty)
      return base::Fail(MakeKeyFault({"no_key", "this laptop holds no key"}));
    // A failed erase also calls "changed", so the family looks again at a key that is still there.
    // The fault is marked retryable, unlike the others in this fake.
    if (auto st = holder->Forget(); !st) {
      changed();
      return base::Fail(MakeKeyFault({"keychain_unavailable", "this laptop could not erase the key", true}));
    }
    changed();
    return {};
  }
  bool Mismatch() override { return mismatch; }

  KeyOpened Opened(const std::string& head, const std::string& label) {
    KeyOpened o;
    o.flow_id = "f1";
    o.qr = head + ".1.0f0e0d0c-0b0a-4908-8706-050403020100." + std::string(64, 'a');
    // An empty label falls back to a default, as when key.handoff.open is called without one.
    o.label = label.empty() ? "This laptop" : label;
    o.emoji = {"🦊", "🌵"};
    // A fixed moment, not worked out from the test clock: 1,800,000,000 seconds after the epoch is
    // 2027-01-15T08:00:00Z, the text HandoffMethods expects.
    o.expires_at = base::Time{} + std::chrono::seconds(1'800'000'000);
    o.expires_in = 600;
    return o;
  }

  std::shared_ptr<FakeHolder> holder;
  std::function<void(const nodeapi::HandoffProgress&)> progress;
  std::function<void()> changed;
  std::function<void()> during_read;
  bool add = true;
  bool unlock_ok = true;
  bool mismatch = false;
  int unlocks = 0;
  int takes = 0;
};

// Holds what outlives one Node: the directory, the clock, the store and the fakes. A test can
// therefore shut the Node down and call Make again to play a restart.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("key-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that died before TearDown may have left a marker or a wipe note under the
    // same name, and either would change the starting state.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    clk_ = std::make_shared<clock::ManualClock>(base::Time{} + std::chrono::seconds(1'765'000'000));
    OpenStore();
    holder_ = std::make_shared<FakeHolder>();
    handoff_ = std::make_shared<FakeHandoff>(holder_);
  }
  void TearDown() override {
    // The Node goes down before its files are removed. It is null when a test failed before Make.
    if (node_) node_->Shutdown();
    std::filesystem::remove_all(dir_);
  }
  void OpenStore() {
    // The store takes its time from the test clock. The lambda holds its own share of the clock,
    // so the store may outlive the fixture's pointer.
    auto st = store::Store::Open(dir_.string(), [c = clk_] { return c->Now(); });
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::shared_ptr<store::Store>(std::move(*st));
  }
  std::string Marker() const { return (dir_ / "key.manual-lock").string(); }

  // A Node with the key family; auto: its automatic opening switched on.
  void Make(bool with_handoff = true, bool auto_open = false) {
    Options o;
    o.clock = clk_;
    o.store = store_;
    o.log = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
    node_ = Node::New(o);
    // Takes up the device id kept in the store, so a Node made again over the same store starts
    // with the same identity.
    if (auto id = store_->DeviceID()) node_->SetDeviceID(*id);
    KeyOptions k;
    k.holder = holder_;
    // Left null, the family has no hand-off service and serves key.state alone.
    if (with_handoff) k.handoff = handoff_;
    k.store_name = "rig_file";
    // The readings are taken from the fixture when asked, so a test can change them after Make and
    // the next check sees the new value.
    k.screen_locked = [this]() -> std::optional<bool> { return screen_locked_; };
    k.display_asleep = [this]() -> std::optional<bool> { return display_asleep_; };
    k.marker_path = Marker();
    k.clock = clk_;
    k.store = store_;
    keys_ = std::make_shared<KeyFamily>(node_, k);
    node_->AddModule(keys_);
    // Added after the key family, and only if the test set it before calling Make.
    if (listener_) node_->AddModule(listener_);
    keys_->EnableKeys();
    wire_ = std::make_shared<Wire>();
    node_->SetServer(wire_);
    std::vector<std::string> all;
    for (const auto& info : nodeapi::Methods()) all.emplace_back(info.name);
    node_->Register(all);
    // Comes last: EnableAutoOpen needs EnableKeys done first, and may open the key at once, so the
    // wire must already be there to record the events.
    if (auto_open) keys_->EnableAutoOpen();
  }
  // The default matches the holder's atom 42. Another id, such as 77, signs in a session the held
  // key does not belong to.
  void SignIn(const std::string& atom = "42") { node_->SignInRestored(Atom{atom, "Ada", std::nullopt}); }

  familykit::Answer Call(const std::string& method, const json& params = json::object()) {
    familykit::FamilyHarness::Options o;
    o.peer_verified = false;
    return familykit::FamilyHarness(node_, wire_).Call(method, params, o);
  }
  // Goes through the wire encoding, so a field that is not set is missing from the JSON and an
  // exact comparison also proves its absence.
  json State() { return json::parse(nodeapi::Encode(keys_->KeyState())); }

  std::filesystem::path dir_;
  std::shared_ptr<clock::ManualClock> clk_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<FakeHolder> holder_;
  std::shared_ptr<FakeHandoff> handoff_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<KeyFamily> keys_;
  std::shared_ptr<Module> listener_;  // a family after the key's, when a test adds one
  std::shared_ptr<Wire> wire_;
  std::optional<bool> screen_locked_ = false;
  // Starts with no reading, which the family counts as an awake display.
  std::optional<bool> display_asleep_;
};

TEST_F(KeyTest, StateRecordTable) {
  Make();
  EXPECT_EQ(State(), (json{{"state", "none"}, {"has_context_key", false}}));
  holder_->attention = "keychain_locked";
  EXPECT_EQ(State()["attention"], "keychain_locked");
  holder_->attention.clear();

  holder_->state = HeldState::kLocked;
  // A locked key names its unlock methods but no fingerprint; the unlocked record below is the
  // other way round.
  EXPECT_EQ(State(), (json{{"state", "locked"},
                           {"has_context_key", false},
                           {"atom_id", "42"},
                           {"store", "rig_file"},
                           {"unlock_methods", {"device"}}}));
  holder_->state = HeldState::kUnlocked;
  EXPECT_EQ(State(), (json{{"state", "unlocked"},
                           {"has_context_key", true},
                           {"fingerprint", "0123456789abcdef"},
                           {"atom_id", "42"},
                           {"store", "rig_file"}}));
  handoff_->mismatch = true;
  // Mismatch hides both held states, and the fingerprint is left out even when the holder is
  // unlocked and could give one.
  for (auto s : {HeldState::kUnlocked, HeldState::kLocked}) {
    holder_->state = s;
    json k = State();
    EXPECT_EQ(k["state"], "mismatch");
    EXPECT_FALSE(k.contains("fingerprint"));
  }
  // The store's own name wins over the label given at start.
  handoff_->mismatch = false;
  holder_->store = "file_0600";
  EXPECT_EQ(State()["store"], "file_0600");

  // status.key: absent while signed out, present once signed in.
  EXPECT_FALSE(node_->Status().contains("key"));
  SignIn();
  // Reads locked because the loop above ended with the holder in that state.
  EXPECT_EQ(node_->Status()["key"]["state"], "locked");
}

TEST_F(KeyTest, PassphraseStoreOffersPassphrase) {
  holder_->state = HeldState::kLocked;
  Make();
  // A second family on the same Node, never added as a module. KeyState needs only the holder, the
  // service and the options, so it can be asked directly.
  KeyOptions k;
  k.holder = holder_;
  k.handoff = handoff_;
  k.store_name = "passphrase";
  k.clock = clk_;
  auto fam = std::make_shared<KeyFamily>(node_, k);
  // With no name from the holder, the label given at start-up decides, and that label is what
  // offers "passphrase" instead of "device".
  holder_->store.clear();
  EXPECT_EQ(json::parse(nodeapi::Encode(fam->KeyState()))["unlock_methods"], json({"passphrase"}));
}

TEST_F(KeyTest, IdleLockAfterThirtyMinutesUntouched) {
  holder_->state = HeldState::kLocked;
  holder_->needs_person = true;  // the automatic opening would not reopen it
  Make(true, true);
  SignIn();
  ASSERT_TRUE(Call("key.unlock", {{"method", "device"}}).ok);
  wire_->Clear();
  clk_->Advance(1min);
  // Moves the start of the idle time to minute 1. The timer armed at the unlock still fires at
  // minute 30, finds 29 untouched minutes and waits one more, so the lock falls at minute 31.
  keys_->TouchKey();
  clk_->Advance(29min);  // 29 minutes since the touch: checked again one minute later
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
  EXPECT_TRUE(wire_->Of("key.locked").empty());
  clk_->Advance(1min);
  EXPECT_EQ(holder_->state, HeldState::kLocked);
  ASSERT_EQ(wire_->Of("key.locked").size(), 1u);
  EXPECT_EQ(wire_->Of("key.locked")[0]["reason"], "idle");
  // A locked key is not locked again: nothing more is emitted.
  EXPECT_FALSE(keys_->LockKey("idle"));
  EXPECT_EQ(wire_->Of("key.locked").size(), 1u);
}

// Every unlock, and every lock after one, reaches the other families whatever its reason (by hand,
// idle); a lock of a key that was never unlocked is no news.
TEST_F(KeyTest, LocksAndUnlocksReachTheOtherFamilies) {
  struct Heard : Module {
    void KeyLocked(std::string_view reason) override { words.push_back("locked " + std::string(reason)); }
    void KeyUnlocked() override { words.push_back("unlocked"); }
    std::vector<std::string> words;
  };
  auto heard = std::make_shared<Heard>();
  listener_ = heard;
  holder_->state = HeldState::kLocked;
  holder_->needs_person = true;  // the automatic opening would not reopen it
  Make(true, true);
  SignIn();
  // The key was locked from the start, so this returns false and must leave no word in the list
  // checked at the end.
  EXPECT_FALSE(keys_->LockKey("manual"));
  ASSERT_TRUE(Call("key.unlock", {{"method", "device"}}).ok);
  ASSERT_TRUE(Call("key.lock").ok);
  ASSERT_TRUE(Call("key.unlock", {{"method", "device"}}).ok);
  // One minute past the 30 minute limit. The notice must say "idle", although the lock before it
  // was told as "manual".
  clk_->Advance(31min);
  EXPECT_EQ(holder_->state, HeldState::kLocked);
  EXPECT_EQ(heard->words, (std::vector<std::string>{"unlocked", "locked manual", "unlocked", "locked idle"}));
}

TEST_F(KeyTest, NoIdleLockWhileTheOpeningWouldReopen) {
  holder_->state = HeldState::kLocked;
  Make(true, true);
  SignIn();
  ASSERT_EQ(holder_->state, HeldState::kUnlocked);  // opened by itself at sign-in
  // Past the idle limit, yet no lock: the opening would undo it at once, so the family holds the
  // idle lock back while the key could be reopened without a person.
  clk_->Advance(31min);
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
  // Signed out, the idle lock holds again.
  node_->SignOut();
  // Signed out, nothing would reopen the key, so the same wait now ends in a lock.
  clk_->Advance(31min);
  EXPECT_EQ(holder_->state, HeldState::kLocked);
}

TEST_F(KeyTest, OpeningRetriesAndQuietTime) {
  holder_->state = HeldState::kLocked;
  handoff_->unlock_ok = false;
  Make(true, true);
  SignIn();  // the first try fails at T0
  EXPECT_EQ(handoff_->unlocks, 1);
  EXPECT_FALSE(State().contains("opening"));
  // The retries come 5 s after the first failure and 30 s after the second, at T0+5 s and T0+35 s.
  // The wake at T0+3 s neither opens the key nor moves the first retry.
  clk_->Advance(3s);
  node_->HandlePower("wake", nullptr);  // less than 5 s after the failure: ignored
  EXPECT_EQ(handoff_->unlocks, 1);
  clk_->Advance(2s);  // T0+5 s: the first retry
  EXPECT_EQ(handoff_->unlocks, 2);
  clk_->Advance(29s);
  EXPECT_EQ(handoff_->unlocks, 2);
  clk_->Advance(1s);  // T0+35 s: the second and last retry
  EXPECT_EQ(handoff_->unlocks, 3);
  // Long enough to show that no third retry is waiting; the next try needs a new trigger.
  clk_->Advance(10min);
  EXPECT_EQ(handoff_->unlocks, 3);
  handoff_->unlock_ok = true;
  node_->HandlePower("wake", nullptr);  // long after: a fresh opening
  EXPECT_EQ(handoff_->unlocks, 4);
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
  // The opening showed "opening" while it ran.
  bool saw_opening = false;
  // The field is absent when false, so a missing one is read as false, and a single event that
  // carried it is enough.
  for (auto& e : wire_->Of("key.changed")) saw_opening |= e["key"].value("opening", false);
  EXPECT_TRUE(saw_opening);
}

TEST_F(KeyTest, LooksAgainWhileTheDisplaySleeps) {
  holder_->state = HeldState::kLocked;
  display_asleep_ = true;
  Make(true, true);
  SignIn();
  EXPECT_EQ(handoff_->unlocks, 0);
  std::vector<std::chrono::nanoseconds> gaps;
  auto last = clk_->Now();
  for (int i = 0; i < 4; ++i) {
    // Jumps to the next timer due, so each gap is the real wait between two looks: 300 ms, 700 ms,
    // then 2 s repeated for as long as the display sleeps.
    ASSERT_TRUE(clk_->AdvanceToNext());
    gaps.push_back(clk_->Now() - last);
    last = clk_->Now();
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::nanoseconds>{300ms, 700ms, 2s, 2s}));
  display_asleep_.reset();  // no reading: counts as awake
  ASSERT_TRUE(clk_->AdvanceToNext());
  EXPECT_EQ(handoff_->unlocks, 1);
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
  // A screen lock stops looking.
  holder_->state = HeldState::kLocked;
  display_asleep_ = true;
  node_->HandlePower("screen_unlock", nullptr);
  EXPECT_TRUE(clk_->NextDue().has_value());
  node_->HandlePower("screen_lock", nullptr);
  // Runs the timers dry. The loop ends only because the screen lock stopped the looking, which
  // would otherwise arm itself again every 2 s.
  while (clk_->AdvanceToNext()) {
  }
  EXPECT_EQ(handoff_->unlocks, 1);
}

TEST_F(KeyTest, SleepDuringTheReadAbandonsIt) {
  holder_->state = HeldState::kLocked;
  Make(true, true);
  handoff_->during_read = [this] {
    handoff_->during_read = nullptr;
    node_->HandlePower("sleep", nullptr);
  };
  SignIn();
  EXPECT_EQ(handoff_->unlocks, 1);
  // The sleep arrives between the start of the read and the gate, so the gate refuses and the key
  // is never installed.
  EXPECT_EQ(holder_->state, HeldState::kLocked);
  EXPECT_EQ(holder_->cancels, 1);  // the sleep's lock cancelled the unlock under way
  // Covers both retry times, 5 s and 35 s, so a read that was abandoned is shown not to count as a
  // failure to try again.
  clk_->Advance(1min);
  EXPECT_EQ(handoff_->unlocks, 1);  // no retry
  node_->HandlePower("wake", nullptr);
  EXPECT_EQ(handoff_->unlocks, 2);
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
}

TEST_F(KeyTest, NothingOpensSignedOutWithALandingOrAScreenLock) {
  holder_->state = HeldState::kLocked;
  Make(true, true);
  node_->HandlePower("wake", nullptr);
  EXPECT_EQ(handoff_->unlocks, 0);  // signed out
  // The last field of the landing is false, meaning not yet confirmed. Signed in is not enough for
  // an opening until the person confirms it.
  node_->SignInWith(Atom{"42", "Ada", std::nullopt}, "g1", Landing{"Ada", "a***@x.org", false});
  node_->HandlePower("wake", nullptr);
  EXPECT_EQ(handoff_->unlocks, 0);  // the landing waits
  // Set before the confirm, so that an opening started by the confirm itself also meets a locked
  // screen.
  screen_locked_ = true;
  ASSERT_TRUE(Call("auth.landing.confirm", {{"flow_id", "g1"}}).ok);
  node_->HandlePower("wake", nullptr);
  EXPECT_EQ(handoff_->unlocks, 0);  // the screen reads locked
  screen_locked_ = false;
  node_->HandlePower("screen_unlock", nullptr);
  EXPECT_EQ(handoff_->unlocks, 1);
  // A store that asks for a person is never opened by itself.
  holder_->state = HeldState::kLocked;
  // The store cannot say whether it would ask, and an opening nobody asked for must not risk a
  // prompt.
  holder_->needs_person = std::nullopt;
  node_->HandlePower("screen_unlock", nullptr);
  EXPECT_EQ(handoff_->unlocks, 1);
  auto changed = wire_->Of("auth.changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back()["flow_id"], "g1");
  EXPECT_EQ(changed.back()["landing"]["confirmed"], true);
}

TEST_F(KeyTest, ManualLockAcrossARestart) {
  // Starts unlocked, so the count of unlock attempts stays at 0 until the person unlocks after the
  // restart.
  holder_->state = HeldState::kUnlocked;
  Make(true, true);
  SignIn();
  wire_->Clear();
  auto a = Call("key.lock");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.result["key"]["state"], "locked");
  // The new state goes out before the notice of the lock, so a client that reacts to key.locked
  // already has the right record.
  EXPECT_EQ(wire_->KeyEvents(), (std::vector<std::string>{"key.changed:locked", "key.locked"}));
  EXPECT_EQ(wire_->Of("key.locked")[0]["reason"], "manual");
  auto text = base::ReadFile(Marker());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "the person locked the key by hand\n");
  // 33 characters and the line end.
  EXPECT_EQ(text->size(), 34u);
  struct stat sb {};
  ASSERT_EQ(::stat(Marker().c_str(), &sb), 0);
  // The mask keeps the permission bits alone: the owner may read and write, nobody else.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The restart: a new Node finds the marker and keeps the key locked.
  node_->Shutdown();
  // The same holder and directory under a new Node. EnableAutoOpen finds the marker, so neither
  // the sign-in nor the wake opens the key.
  Make(true, true);
  SignIn();
  node_->HandlePower("wake", nullptr);
  EXPECT_EQ(handoff_->unlocks, 0);
  EXPECT_EQ(holder_->state, HeldState::kLocked);
  ASSERT_TRUE(Call("key.unlock", {{"method", "device"}}).ok);
  // An unlock by the person ends the manual lock, and the marker must go with it, or the next
  // start would hold the key locked again.
  EXPECT_FALSE(std::filesystem::exists(Marker()));
}

TEST_F(KeyTest, MethodRefusals) {
  Make();
  SignIn();
  // key.lock without a key: no_key, and no marker is left.
  auto a = Call("key.lock");
  EXPECT_EQ(a.error.message, "no_key");
  EXPECT_FALSE(std::filesystem::exists(Marker()));

  // The short reason travels as the error's message and the sentence for the person in the
  // attached problem, so both are checked.
  struct Case {
    json params;
    std::string reason, message;
  };
  holder_->state = HeldState::kLocked;
  std::vector<Case> cases = {
      {{{"method", "passkey"}}, "not_available_yet", "passkey unlock is not built in this version"},
      {{{"method", "passphrase"}, {"passphrase", "longenough"}},
       "not_available_yet",
       "this laptop's key is not kept under a passphrase"},
  };
  for (const auto& c : cases) {
    auto r = Call("key.unlock", c.params);
    EXPECT_FALSE(r.ok) << c.params.dump();
    EXPECT_EQ(r.error.message, c.reason);
    ASSERT_TRUE(r.error.problem);
    EXPECT_EQ(r.error.problem->message, c.message);
    EXPECT_FALSE(r.error.problem->retryable);
  }
  holder_->passphrase_entry = true;
  auto r = Call("key.unlock", {{"method", "passphrase"}, {"passphrase", "short"}});
  EXPECT_EQ(r.error.message, "unlock_failed");
  // The holder's own error text is not passed on; the caller gets a sentence that says what to do.
  EXPECT_EQ(r.error.problem->message, "choose a passphrase of at least 8 characters");
  r = Call("key.unlock", {{"method", "passphrase"}, {"passphrase", "longenough"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result["key"]["state"], "unlocked");

  // A mismatch answers key_mismatch and the state reads mismatch.
  holder_->state = HeldState::kLocked;
  handoff_->mismatch = true;
  r = Call("key.unlock", {{"method", "device"}});
  // The service installs the key before it reports the mismatch, so the call fails while the state
  // record already reads mismatch.
  EXPECT_EQ(r.error.message, "key_mismatch");
  EXPECT_EQ(State()["state"], "mismatch");
  handoff_->mismatch = false;

  // key.forget: a hold of 799 ms or a shortcut is refused, 800 ms forgets.
  for (json g : {json{{"kind", "hold"}, {"held_ms", 799}}, json{{"kind", "shortcut"}, {"held_ms", 900}},
                 json{{"kind", "hold"}}}) {
    // 799 ms is one short of the limit, a shortcut fails however long it was held, and a hold
    // without a length counts as too short.
    auto f = Call("key.forget", {{"gesture", g}});
    EXPECT_EQ(f.error.message, "gesture_required") << g.dump();
    EXPECT_EQ(f.error.problem->message, "hold to forget this laptop's key");
  }
  EXPECT_NE(holder_->state, HeldState::kEmpty);
  wire_->Clear();
  auto f = Call("key.forget", {{"gesture", {{"kind", "hold"}, {"held_ms", 800}}}});
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.result["key"]["state"], "none");
  EXPECT_EQ(wire_->KeyEvents(), (std::vector<std::string>{"key.changed:none", "key.wiped"}));
  EXPECT_EQ(wire_->Of("key.wiped")[0]["reason"], "forgotten");
  // The gesture is good this time, so the refusal comes from the missing key.
  f = Call("key.forget", {{"gesture", {{"kind", "hold"}, {"held_ms", 800}}}});
  EXPECT_EQ(f.error.message, "no_key");
  // A store that cannot erase answers retryable keychain_unavailable.
  holder_->state = HeldState::kLocked;
  holder_->erase_ok = false;
  f = Call("key.forget", {{"gesture", {{"kind", "hold"}, {"held_ms", 2000}}}});
  EXPECT_EQ(f.error.message, "keychain_unavailable");
  EXPECT_TRUE(f.error.problem->retryable);
}

TEST_F(KeyTest, HandoffMethods) {
  Make();
  SignIn();
  auto o = Call("key.handoff.open", {{"label", "Desk"}});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.result["match"]["label"], "Desk");
  EXPECT_EQ(o.result["expires_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(Call("key.handoff.status", {{"flow_id", "f1"}}).result["state"], "waiting");
  auto nf = Call("key.handoff.status", {{"flow_id", "f2"}});
  EXPECT_EQ(nf.error.message, "flow_not_found");
  EXPECT_TRUE(Call("key.handoff.cancel", {{"flow_id", "f1"}}).ok);
  EXPECT_TRUE(Call("auth.add_laptop.open").ok);
  EXPECT_TRUE(Call("auth.add_laptop.take", {{"flow_id", "f1"}}).ok);
  EXPECT_EQ(handoff_->takes, 1);
  // A progress report of the service reaches clients as key.handoff.state.
  handoff_->progress(*handoff_->Status("f1"));
  // Exactly one: the status, cancel and take calls above must not send a progress event
  // themselves.
  EXPECT_EQ(wire_->Of("key.handoff.state").size(), 1u);

  // While a Google sign-in's landing waits, only the key-only door refuses.
  node_->SignInWith(Atom{"42", "Ada", std::nullopt}, "g1", Landing{"Ada", "a***@x.org", false});
  EXPECT_EQ(Call("key.handoff.open").error.message, "landing_unconfirmed");
  EXPECT_TRUE(Call("auth.add_laptop.open").ok);
  auto features = node_->Features();
  EXPECT_NE(std::find(features.begin(), features.end(), "keys"), features.end());
  EXPECT_NE(std::find(features.begin(), features.end(), "add_laptop"), features.end());
}

TEST_F(KeyTest, WithoutTheServiceOnlyKeyStateIsServed) {
  Make(false);
  SignIn();
  EXPECT_TRUE(Call("key.state").ok);
  EXPECT_EQ(Call("key.lock").error.message, "not_available_yet");
  EXPECT_EQ(Call("auth.add_laptop.open").error.message, "not_available_yet");
}

TEST_F(KeyTest, WipeEdgeCases) {
  holder_->state = HeldState::kUnlocked;
  Make();
  const std::string id0 = node_->DeviceID();
  // Neither word is a reason the cloud wipes for, so the call returns false and the held key is
  // untouched.
  EXPECT_FALSE(keys_->WipeKey("forgotten"));
  EXPECT_FALSE(keys_->WipeKey("other"));
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);

  // Under another atom's session the key stays.
  SignIn("77");
  wire_->Clear();
  // The session belongs to atom 77 and the key to 42, so the order does not concern this key, and
  // the session stays signed in as well.
  EXPECT_FALSE(keys_->WipeKey("device_removed"));
  EXPECT_EQ(holder_->state, HeldState::kUnlocked);
  EXPECT_EQ(node_->AuthState(), "signed_in");

  // An erase that fails withdraws the note.
  SignIn("42");
  holder_->erase_ok = false;
  EXPECT_FALSE(keys_->WipeKey("device_removed"));
  // The note must not outlast a failed erase, or the state would read wiped while the key is still
  // held.
  EXPECT_FALSE(store_->KeyWipe());
  EXPECT_NE(State()["state"], "wiped");
  // The device id changes only once the key is really gone.
  EXPECT_EQ(node_->DeviceID(), id0);

  // Signed in with the key held: erased, noted, expired, a new device id, events in order.
  holder_->erase_ok = true;
  wire_->Clear();
  EXPECT_TRUE(keys_->WipeKey("closed_sanctuary"));
  EXPECT_EQ(holder_->state, HeldState::kEmpty);
  ASSERT_TRUE(store_->KeyWipe());
  EXPECT_EQ(store_->KeyWipe()->reason, "closed_sanctuary");
  EXPECT_EQ(node_->AuthState(), "expired");
  EXPECT_NE(node_->DeviceID(), id0);
  auto ev = wire_->KeyEvents();
  // Other key events may come first, so only the last two are fixed: key.wiped, then the changed
  // state. This is the reverse of key.forget, where the changed state goes first.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "key.wiped");
  EXPECT_EQ(ev.back(), "key.changed:wiped");
  EXPECT_EQ(wire_->Of("key.wiped")[0]["reason"], "closed_sanctuary");
  EXPECT_EQ(node_->Status()["key"]["wiped_reason"], "closed_sanctuary");  // shown though not signed in

  // No key held while signed in: the session expires, nothing is wiped.
  SignIn("42");
  wire_->Clear();
  EXPECT_FALSE(keys_->WipeKey("device_removed"));
  EXPECT_EQ(node_->AuthState(), "expired");
  EXPECT_TRUE(wire_->Of("key.wiped").empty());

  // After a restart the note still reads wiped; a key held again clears it everywhere.
  node_->Shutdown();
  // Opens the store afresh from the same directory, so the note is read back from disk and not
  // from memory.
  OpenStore();
  Make();
  EXPECT_EQ(State()["state"], "wiped");
  EXPECT_EQ(State()["wiped_reason"], "closed_sanctuary");
  holder_->state = HeldState::kUnlocked;
  // Make has bound this callback to the new family. It reports the key set on the line above, and
  // finding a key held is what removes the note from both the store and the state.
  handoff_->changed();
  EXPECT_FALSE(store_->KeyWipe());
  EXPECT_EQ(State()["state"], "unlocked");
}

TEST_F(KeyTest, WipeWhileSignedOutRotatesAndNotes) {
  holder_->state = HeldState::kLocked;
  Make();
  const std::string id0 = node_->DeviceID();
  wire_->Clear();
  // With no session there is nothing to expire, so the sign-in state stays signed_out, but the key
  // is still erased and the device id replaced.
  EXPECT_TRUE(keys_->WipeKey("device_removed"));
  EXPECT_EQ(node_->AuthState(), "signed_out");
  EXPECT_NE(node_->DeviceID(), id0);
  EXPECT_EQ(wire_->Of("key.wiped").size(), 1u);
  // A second refusal finds no key.
  EXPECT_FALSE(keys_->WipeKey("device_removed"));
  EXPECT_EQ(wire_->Of("key.wiped").size(), 1u);
}

}  // namespace
}  // namespace quiv::families
