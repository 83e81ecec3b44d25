/*
 * Runs each kind of blob against a stand that can be made to fail on demand: FileBlob on real
 * files in fresh temporary folders, SecretBlob on a MemoryStore, Chain on a ScriptedBlob in front
 * of a FileBlob or an EmptyBlob, TimeoutBlob on a HeldBlob. Time comes from a ManualClock that
 * moves when a test calls Advance, so back-offs and time-outs are checked at their exact edges
 * without sleeping. Loads are judged by ExpectOutcome, which keeps "nothing stored" strictly apart
 * from "could not be asked". Calls that block run on a second thread, and the test must see their
 * timer pending before it advances the clock.
 */
#include "internal/keystore/blob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/keystore/keystore_test_util.h"

namespace quiv::keystore {
namespace {

using namespace std::chrono_literals;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

enum class Want { kOk, kNothing, kUnavailable };

// The ASSERT lines guard the accesses after them, since a result holds either bytes or an error. A
// failed ASSERT returns from this helper alone, so the calling test goes on. `bytes` counts for
// kOk and is ignored otherwise.
void ExpectOutcome(const Result<keys::SecureBytes>& got, Want want, const std::string& bytes = "") {
  switch (want) {
    case Want::kOk:
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->view(), bytes);
      break;
    case Want::kNothing:
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(keys::kErrNothingStored)) << got.error();
      break;
    case Want::kUnavailable:
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(keys::kErrStoreUnavailable)) << got.error();
      // One error can carry several identities through Mark, so matching "unavailable" does not by
      // itself rule out that a caller would also read the error as "nothing stored".
      EXPECT_FALSE(got.error().Is(keys::kErrNothingStored));
      break;
  }
}

// ---- FileBlob ---------------------------------------------------------------------------------------

TEST(FileBlob, LoadRefusesWhatIsNotAPrivateRegularFile) {
  // `make` sets up whatever stands at `path`; `dir` is the folder around it, for cases that need a
  // second file.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    Want want;
    std::string bytes;
  };
  // Exactly the limit: 65,536 bytes must load, and the case that adds one more byte must be
  // refused.
  const std::string big(FileBlob::kMaxFile, 'k');
  // The mode cases follow the mask 0177: 0600 and 0400 leave 0 and load, while 0640 leaves 040,
  // 0700 leaves 0100 and 0602 leaves 02, so each of these is refused. An absent file is "nothing
  // stored", but an empty one is a stored value of no bytes.
  const std::vector<Case> cases = {
      {"mode 0600", [](auto& p, auto&) { WriteFile(p, "sealed", 0600); }, Want::kOk, "sealed"},
      {"mode 0400", [](auto& p, auto&) { WriteFile(p, "sealed", 0400); }, Want::kOk, "sealed"},
      {"mode 0640", [](auto& p, auto&) { WriteFile(p, "sealed", 0640); }, Want::kUnavailable},
      {"mode 0700", [](auto& p, auto&) { WriteFile(p, "sealed", 0700); }, Want::kUnavailable},
      {"mode 0602", [](auto& p, auto&) { WriteFile(p, "sealed", 0602); }, Want::kUnavailable},
      {"a link to a valid file",
       [](auto& p, auto& d) {
         // The target would load by its own name, being regular and 0600, so a refusal can come
         // from the link alone.
         WriteFile(d + "/real", "sealed", 0600);
         ASSERT_EQ(::symlink((d + "/real").c_str(), p.c_str()), 0);
       },
       Want::kUnavailable},
      {"65,536 bytes", [&](auto& p, auto&) { WriteFile(p, big); }, Want::kOk, big},
      {"65,537 bytes", [&](auto& p, auto&) { WriteFile(p, big + "k"); }, Want::kUnavailable},
      {"a folder", [](auto& p, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, Want::kUnavailable},
      {"a fifo (no hang)", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Want::kUnavailable},
      {"absent", [](auto&, auto&) {}, Want::kNothing},
      {"an empty file", [](auto& p, auto&) { WriteFile(p, ""); }, Want::kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir("fileblob");
    const std::string path = dir + "/key.enclave";
    c.make(path, dir);
    FileBlob blob(path);
    // For the fifo the return itself is the check: a plain blocking open for reading waits for a
    // writer, and none ever comes here.
    ExpectOutcome(blob.Load(), c.want, c.bytes);
  }
}

TEST(FileBlob, SaveWritesAPrivateFileAndLeavesNoTemporary) {
  // Neither "config" nor "deeper" exists yet, so Save has to create the missing folders, and the
  // mode check below wants the inner one closed to others.
  const std::string dir = TempDir("fileblob-save") + "/config/deeper";
  const std::string path = dir + "/key.file";
  FileBlob blob(path);
  ASSERT_TRUE(blob.Save("first"));
  // The second Save meets an existing file and must replace it whole; the Load below has to give
  // "second" with nothing of "first".
  ASSERT_TRUE(blob.Save("second"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Exists(path + ".new"));
  ExpectOutcome(blob.Load(), Want::kOk, "second");

  // A stale temporary file of an earlier crash (even one that is not ours to open) does not stop it.
  WriteFile(path + ".new", "stale half-written key", 0400);
  // An exclusive create fails while the stale name exists, and mode 0400 keeps a non-root owner
  // from opening it for writing. Save must therefore remove the name first, which needs write
  // permission on the folder and not on the file.
  ASSERT_TRUE(blob.Save("third"));
  EXPECT_FALSE(Exists(path + ".new"));
  ExpectOutcome(blob.Load(), Want::kOk, "third");
}

TEST(FileBlob, AFailedSaveLeavesNoTemporary) {
  // A folder at the path makes the rename fail after the temporary file was written.
  const std::string dir = TempDir("fileblob-fail");
  const std::string path = dir + "/key.file";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  WriteFile(path + "/inside", "x");
  FileBlob blob(path);
  auto st = blob.Save("sealed");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(keys::kErrStoreUnavailable));
  // The temporary file already held the key bytes when the rename failed, so leaving it would keep
  // a second copy of the key on disk.
  EXPECT_FALSE(Exists(path + ".new"));

  // A read-only folder refuses the temporary file itself (not for root, who writes anyway).
  if (::geteuid() != 0) {
    const std::string ro = TempDir("fileblob-ro");
    // Mode 0500 lets the owner list and enter the folder but not create names in it. The mode goes
    // back to 0700 at the end so that the folder can be changed again.
    ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
    FileBlob locked(ro + "/key.file");
    EXPECT_TRUE(locked.Save("sealed").error().Is(keys::kErrStoreUnavailable));
    EXPECT_FALSE(Exists(ro + "/key.file.new"));
    ::chmod(ro.c_str(), 0700);
  }
}

TEST(FileBlob, DeleteZeroesTheBytesAndAnAbsentPathIsSuccess) {
  const std::string dir = TempDir("fileblob-del");
  const std::string path = dir + "/key.file";
  FileBlob blob(path);
  EXPECT_TRUE(blob.Delete());
  ASSERT_TRUE(blob.Save("secret bytes"));
  // A second name for the same inode sees what Delete did to the bytes before it unlinked them.
  ASSERT_EQ(::link(path.c_str(), (dir + "/witness").c_str()), 0);
  // Delete has to overwrite in place: the witness shares the inode, so it shows the zeros after
  // the first name is gone. Had Delete just unlinked the path, the witness would still read
  // "secret bytes".
  ASSERT_TRUE(blob.Delete());
  EXPECT_FALSE(Exists(path));
  // "secret bytes" is 12 characters long, so 12 zero bytes show that the file was neither
  // truncated nor zeroed in part.
  EXPECT_EQ(ReadFile(dir + "/witness"), std::string(12, '\0'));
  ExpectOutcome(blob.Load(), Want::kNothing);

  // A link at the path is removed, its target left alone.
  WriteFile(dir + "/target", "not ours");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
  // Zeroing through the link would wipe a file that the blob does not own, so the link has to be
  // recognised before anything is written.
  EXPECT_TRUE(blob.Delete());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(dir + "/target"), "not ours");
}

// ---- SecretBlob -------------------------------------------------------------------------------------

TEST(SecretBlob, MapsTheStoreErrors) {
  auto store = std::make_shared<secrets::MemoryStore>();
  SecretBlob blob(store);
  ExpectOutcome(blob.Load(), Want::kNothing);
  // Deleting an item that is not there succeeds, as it does for FileBlob, so a caller can delete
  // without loading first.
  EXPECT_TRUE(blob.Delete());
  ASSERT_TRUE(blob.Save("envelope"));
  // Reading the store directly pins the account name: an item saved under another name would not
  // be found by later runs.
  EXPECT_EQ(store->Get("keyring")->view(), "envelope");
  ExpectOutcome(blob.Load(), Want::kOk, "envelope");
  // The envelope was stored just before, so answering "nothing stored" from here on would report a
  // key as missing when the store merely cannot be asked.
  store->SetAvailable(false);
  ExpectOutcome(blob.Load(), Want::kUnavailable);
  EXPECT_TRUE(blob.Save("x").error().Is(keys::kErrStoreUnavailable));
  EXPECT_TRUE(blob.Delete().error().Is(keys::kErrStoreUnavailable));
  store->SetAvailable(true);
  ASSERT_TRUE(blob.Delete());
  ExpectOutcome(blob.Load(), Want::kNothing);
}

// ---- A scripted primary --------------------------------------------------------------------------------

enum class Mode { kWorks, kLocked, kTimeout };

// A primary held in memory whose behaviour the test sets through its public fields. They have no
// lock, so it suits tests that call the chain on the test's own thread.
class ScriptedBlob final : public Blob {
 public:
  Mode mode = Mode::kWorks;
  // No value means nothing stored, which differs from a stored empty string.
  std::optional<std::string> held;
  // Counts failing calls too, so 0 proves that the chain stayed away from the primary.
  int calls = 0;

  Status Delete() override {
    ++calls;
    // The failure comes before `held` is touched, so a failed call leaves the stored bytes as they
    // were.
    if (auto e = Failure()) return base::Fail(*e);
    held.reset();
    return {};
  }
  Result<keys::SecureBytes> Load() override {
    ++calls;
    if (auto e = Failure()) return base::Fail(*e);
    if (!held) return base::Fail(keys::kErrNothingStored);
    return keys::SecureBytes::From(*held);
  }
  Status Save(std::string_view bytes) override {
    ++calls;
    if (auto e = Failure()) return base::Fail(*e);
    held = std::string(bytes);
    return {};
  }

 private:
  // The locked error carries one identity and the time-out error two, so a chain that asked just
  // for "unavailable" could not tell them apart and would pick the wrong attention word.
  std::optional<base::Error> Failure() const {
    if (mode == Mode::kLocked) return keys::kErrStoreUnavailable;
    if (mode == Mode::kTimeout) return kErrTimeout;
    return std::nullopt;
  }
};

// ---- Chain ------------------------------------------------------------------------------------------

TEST(Chain, Cases) {
  enum class Op { kLoad, kSave, kDelete };
  struct Case {
    const char* name;
    bool failed_before;  // a locked primary call at the start, then `advance`
    std::chrono::seconds advance;
    Mode mode;
    std::optional<std::string> primary;  // what the primary holds
    std::optional<std::string> file;     // what the fallback file holds
    Op op;
    // Delete and Save are checked for success or failure, so kOk here means a good status, and
    // `bytes` stays empty.
    Want want;
    std::string bytes;  // loaded
    std::string attn;
    bool in_file;
    std::optional<std::string> primary_after;
    std::optional<std::string> file_after;
    // Calls made by the operation under test alone. A Load that moves the key back costs 2: the
    // Load that finds the primary empty and the Save that fills it.
    int primary_calls;
  };
  const std::string P = "in the keyring", F = "in the file", S = "saved";
  // The back-off is 60 s from the failure: at 59 s the primary gets 0 calls, at exactly 60 s it is
  // asked again. Delete may report success while the primary is away if the fallback held the key;
  // with an empty fallback the key may still sit in the primary, so the answer must be
  // unavailable.
  const std::vector<Case> cases = {
      {"locked keyring, empty file: unavailable, not nothing",
       false,
       0s,
       Mode::kLocked,
       {},
       {},
       Op::kLoad,
       Want::kUnavailable,
       "",
       "keychain_locked",
       false,
       {},
       {},
       1},
      {"locked keyring, full file: the file's key, kept there",
       false,
       0s,
       Mode::kLocked,
       {},
       F,
       Op::kLoad,
       Want::kOk,
       F,
       "keychain_locked",
       true,
       {},
       F,
       1},
      {"silent keyring: timeout attention",
       false,
       0s,
       Mode::kTimeout,
       {},
       F,
       Op::kLoad,
       Want::kOk,
       F,
       "keychain_timeout",
       true,
       {},
       F,
       1},
      {"empty keyring, full file: moved back",
       false,
       0s,
       Mode::kWorks,
       {},
       F,
       Op::kLoad,
       Want::kOk,
       F,
       "",
       false,
       F,
       {},
       2},
      {"both hold: the keyring wins, the file goes",
       false,
       0s,
       Mode::kWorks,
       P,
       F,
       Op::kLoad,
       Want::kOk,
       P,
       "",
       false,
       P,
       {},
       1},
      {"both empty: nothing stored",
       false,
       0s,
       Mode::kWorks,
       {},
       {},
       Op::kLoad,
       Want::kNothing,
       "",
       "",
       false,
       {},
       {},
       1},
      {"within the back-off the keyring is not asked",
       true,
       59s,
       Mode::kWorks,
       P,
       {},
       Op::kLoad,
       Want::kUnavailable,
       "",
       "keychain_locked",
       false,
       P,
       {},
       0},
      {"within the back-off a full file is read and not moved",
       true,
       30s,
       Mode::kWorks,
       {},
       F,
       Op::kLoad,
       Want::kOk,
       F,
       "keychain_locked",
       true,
       {},
       F,
       0},
      {"after the back-off the keyring is asked and the attention clears",
       true,
       60s,
       Mode::kWorks,
       P,
       {},
       Op::kLoad,
       Want::kOk,
       P,
       "",
       false,
       P,
       {},
       1},
      {"after the back-off a full file moves back",
       true,
       61s,
       Mode::kWorks,
       {},
       F,
       Op::kLoad,
       Want::kOk,
       F,
       "",
       false,
       F,
       {},
       2},
      {"save to a locked keyring goes to the file",
       false,
       0s,
       Mode::kLocked,
       {},
       {},
       Op::kSave,
       Want::kOk,
       "",
       "keychain_locked",
       true,
       {},
       S,
       1},
      {"save to a working keyring removes the file",
       false,
       0s,
       Mode::kWorks,
       {},
       F,
       Op::kSave,
       Want::kOk,
       "",
       "",
       false,
       S,
       {},
       1},
      {"save within the back-off goes to the file unasked",
       true,
       10s,
       Mode::kWorks,
       {},
       {},
       Op::kSave,
       Want::kOk,
       "",
       "keychain_locked",
       true,
       {},
       S,
       0},
      {"delete while skipping, key only in the keyring: unavailable",
       true,
       10s,
       Mode::kWorks,
       P,
       {},
       Op::kDelete,
       Want::kUnavailable,
       "",
       "keychain_locked",
       false,
       P,
       {},
       0},
      {"delete while skipping, key in the file: success",
       true,
       10s,
       Mode::kWorks,
       {},
       F,
       Op::kDelete,
       Want::kOk,
       "",
       "keychain_locked",
       false,
       {},
       {},
       0},
      {"delete with a locked keyring and a full file: success",
       false,
       0s,
       Mode::kLocked,
       {},
       F,
       Op::kDelete,
       Want::kOk,
       "",
       "keychain_locked",
       false,
       {},
       {},
       1},
      {"delete with a locked keyring and an empty file: its error",
       false,
       0s,
       Mode::kLocked,
       {},
       {},
       Op::kDelete,
       Want::kUnavailable,
       "",
       "keychain_locked",
       false,
       {},
       {},
       1},
      {"delete with both working",
       false,
       0s,
       Mode::kWorks,
       P,
       F,
       Op::kDelete,
       Want::kOk,
       "",
       "",
       false,
       {},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempDir("chain") + "/key.file";
    auto clk = std::make_shared<clock::ManualClock>();
    auto primary = std::make_shared<ScriptedBlob>();
    auto file = std::make_shared<FileBlob>(path);
    // The empty back-off is 0, which selects kDefaultBackoff.
    Chain chain(primary, file, Chain::Options{clk, {}});
    // This first failure happens while both blobs are still empty. It starts the back-off and sets
    // the attention word, and the clock then moves to the moment the case wants.
    if (c.failed_before) {
      primary->mode = Mode::kLocked;
      (void)chain.Load();
      ASSERT_EQ(chain.Attention(), "keychain_locked");
      clk->Advance(c.advance);
    }
    primary->mode = c.mode;
    primary->held = c.primary;
    // The file is filled behind the chain's back, so the chain cannot rely on its own memory of
    // earlier saves and has to look at the fallback.
    if (c.file) ASSERT_TRUE(file->Save(*c.file));
    // Drops the call that set up the failure, so that the count covers the operation alone.
    primary->calls = 0;

    switch (c.op) {
      case Op::kLoad:
        ExpectOutcome(chain.Load(), c.want, c.bytes);
        break;
      case Op::kSave: {
        auto st = chain.Save(S);
        EXPECT_EQ(static_cast<bool>(st), c.want == Want::kOk);
        break;
      }
      case Op::kDelete: {
        auto st = chain.Delete();
        EXPECT_EQ(static_cast<bool>(st), c.want == Want::kOk);
        if (!st) {
          EXPECT_TRUE(st.error().Is(keys::kErrStoreUnavailable));
        }
        break;
      }
    }
    EXPECT_EQ(chain.Attention(), c.attn);
    EXPECT_EQ(chain.InFile(), c.in_file);
    // The primary and the file are read directly, not through the chain, because another
    // chain.Load could move the key and spoil the state being checked.
    EXPECT_EQ(primary->held, c.primary_after);
    EXPECT_EQ(Exists(path) ? std::optional<std::string>(ReadFile(path)) : std::nullopt, c.file_after);
    EXPECT_EQ(primary->calls, c.primary_calls);
  }
}

// With EmptyBlob behind it the chain has nowhere to put the key, so a Save during a locked spell
// must fail and not claim success.
TEST(Chain, TheEmptyFallbackKeepsNothingWhileTheKeyringIsLocked) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto primary = std::make_shared<ScriptedBlob>();
  primary->mode = Mode::kLocked;
  Chain chain(primary, std::make_shared<EmptyBlob>(), Chain::Options{clk, {}});
  EXPECT_TRUE(chain.Save("key").error().Is(keys::kErrStoreUnavailable));
  EXPECT_EQ(chain.Attention(), "keychain_locked");
  EXPECT_FALSE(chain.InFile());
  // EmptyBlob itself answers "nothing stored"; the chain must turn that into unavailable, since
  // the key may be in the keyring it did not reach.
  ExpectOutcome(chain.Load(), Want::kUnavailable);
  // Forgetting while the keyring is away cannot promise the key is gone.
  EXPECT_FALSE(chain.Delete());
  // The clock stood still since the first failure, so 60 s lands exactly on the end of the
  // back-off.
  clk->Advance(60s);
  primary->mode = Mode::kWorks;
  EXPECT_TRUE(chain.Save("key"));
  EXPECT_EQ(chain.Attention(), "");
  ExpectOutcome(chain.Load(), Want::kOk, "key");
}

// ---- TimeoutBlob ------------------------------------------------------------------------------------

// An inner blob whose Load waits until the test lets it go.
class HeldBlob final : public Blob {
 public:
  std::promise<void> release;
  // Must stay below `release`, because members are initialised in order of declaration and this
  // one takes its future from the promise. Being shared, it lets more than one Load wait.
  std::shared_future<void> released{release.get_future().share()};
  // Atomic because the executor's thread counts while the test's thread polls.
  std::atomic<int> loads{0};
  std::atomic<bool> hold{true};
  std::string bytes = "late secret";

  Status Delete() override { return {}; }
  Result<keys::SecureBytes> Load() override {
    // Counted before the wait, so the test can see that a call is inside and held.
    ++loads;
    if (hold) released.wait();
    return keys::SecureBytes::From(bytes);
  }
  Status Save(std::string_view) override { return {}; }
};

TEST(TimeoutBlob, AHeldCallTimesOutOnTheClockAndBlocksTheNextUntilItReturns) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto inner = std::make_shared<HeldBlob>();
  std::promise<std::string> late;
  TimeoutBlob::Options opts{4s, clk, executor};
  // Runs on an executor thread and writes to a local of the test, so that local must outlive the
  // task. A promise takes one value: a second late answer would throw.
  opts.on_late = [&late](std::string_view bytes) { late.set_value(std::string(bytes)); };
  auto blob = std::make_shared<TimeoutBlob>(inner, opts);
  // Load blocks until the clock reaches the limit, and this thread has to move the clock, so the
  // call needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return blob->Load(); });
  // Advancing before the timer is set would count the 4 s from the later time, and the call would
  // then wait for an advance that does not come.
  ASSERT_TRUE(clk->WaitForPending(1));
  ASSERT_TRUE(testutil::SpinUntil([&] { return inner->loads == 1; }));
  // One millisecond short of the 4 s limit the call must still be waiting; the next Advance
  // reaches exactly 4,000 ms and ends it.
  clk->Advance(3999ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  clk->Advance(1ms);
  auto got = first.get();
  ASSERT_FALSE(got);
  // Asks for kErrTimeoutOnly because kErrTimeout also matches a plain unavailable error and would
  // prove less.
  EXPECT_TRUE(got.error().Is(kErrTimeoutOnly));
  EXPECT_TRUE(got.error().Is(keys::kErrStoreUnavailable));
  EXPECT_EQ(got.error().Text(),
            "keystore: the store did not answer in time: keys: the key store is unavailable");

  // The inner call is still out: every further call fails at once, without asking the inner blob.
  auto second = blob->Load();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrTimeoutOnly));
  // The inner Save would succeed, so this failure shows that the call was refused before reaching
  // it.
  EXPECT_TRUE(blob->Save("x").error().Is(kErrTimeoutOnly));
  EXPECT_EQ(inner->loads, 1);

  // The late answer is zeroed and dropped; after it the blob is asked again.
  inner->hold = false;
  inner->release.set_value();
  auto late_bytes = late.get_future();
  // Waiting here puts the third Load after the late answer. "late secret" has 11 characters, so 11
  // zero bytes are expected.
  EXPECT_EQ(late_bytes.get(), std::string(inner->bytes.size(), '\0'));
  auto third = blob->Load();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->view(), "late secret");
  executor->Drain();
}

TEST(TimeoutBlob, AsTheChainsPrimaryASilentKeyringSaysTimeout) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto inner = std::make_shared<HeldBlob>();
  // The latch is left null, so this blob gets one of its own and its hang does not hold back other
  // readers.
  auto bounded = std::make_shared<TimeoutBlob>(inner, TimeoutBlob::Options{4s, clk, executor});
  Chain chain(bounded, std::make_shared<EmptyBlob>(), Chain::Options{clk, {}});
  auto load = std::async(std::launch::async, [&] { return chain.Load(); });
  ASSERT_TRUE(clk->WaitForPending(1));
  clk->Advance(4s);
  ExpectOutcome(load.get(), Want::kUnavailable);
  EXPECT_EQ(chain.Attention(), "keychain_timeout");
  // A plain unavailable error is not taken for the time-out.
  EXPECT_FALSE(IsTimeout(keys::kErrStoreUnavailable));
  // Without the release the abandoned Load would wait on its pool thread for ever.
  inner->release.set_value();
  executor->Drain();
}

TEST(TimeoutBlob, AnExecutorThatDropsTheCallAnswersUnavailableAtOnce) {
  auto executor = std::make_shared<clock::PoolExecutor>();
  // A drained executor takes no more tasks, so the inner call is dropped without running.
  executor->Drain();
  auto inner = std::make_shared<HeldBlob>();
  TimeoutBlob blob(inner, TimeoutBlob::Options{4s, std::make_shared<clock::ManualClock>(), executor});
  // Nobody advances this clock, so the 4 s limit cannot end the call: that Load returns at all
  // shows it noticed the dropped task.
  ExpectOutcome(blob.Load(), Want::kUnavailable);
  ExpectOutcome(blob.Load(), Want::kUnavailable);  // the in-flight mark was cleared
  EXPECT_EQ(inner->loads, 0);
}

}  // namespace
}  // namespace quiv::keystore
