/*
 * Drives the picture cache against a real temporary folder, with an in-memory key backend and a
 * clock that moves only when a test moves it. The cache asks for the account, device and outside
 * setting through callbacks that read fixture members, so a test changes identity by assigning a
 * member. Pictures go in by a Get, which opens the cache and yields the epoch, followed by a Put
 * with that epoch. Many tests then close the cache, alter its key file k, index i or entry folder
 * e by hand, lock and unlock the holder, and let the next Get load what is left. Results are
 * checked both through the cache and by listing the folder.
 */
#include "internal/pixcache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "internal/base/random.h"
#include "internal/clock/manual.h"
#include "internal/keys/primitives.h"
#include "internal/logring/capture.h"
#include "testing/keys/memory_backend.h"

namespace quiv::pixcache {
namespace {

namespace fs = std::filesystem;

// The public key is derived from the random private one so that the pair matches. Each call makes
// new keys, so signing in twice never reuses an account key.
keys::Record MakeRecord() {
  const std::string priv = base::RandomBytes(32);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.health_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.created = "2025-06-01T00:00:00Z";
  return r;
}

// Passing the error code makes a missing folder list as empty instead of throwing, so an empty
// result does not show that the folder exists.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file in place, so its mode and any hard links stay and other names of the
// same file see the new bytes. The stream closes on return, so the data can be read back at once.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class CacheTest : public ::testing::Test {
 protected:
  // Creates the parent but not the pictures folder itself, so tests can see when the cache makes
  // it. The parent's name matters: New refuses a folder whose parent is named wrongly.
  void SetUp() override {
    char tmpl[] = "/tmp/pixcache-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    parent_ = root_ + "/quivlets-node-test";
    dir_ = parent_ + "/pictures";
    fs::create_directory(parent_);
    backend_ = std::make_shared<testkeys::MemoryBackend>();
    holder_ = std::make_shared<keys::MemoryHolder>(backend_);
    clock_ = std::make_shared<clock::ManualClock>(base::FromUnixSeconds(1'800'000'000));
    log_ = std::make_shared<logring::CaptureLogger>();
  }
  // The test body's own references are gone by now, so this reset lets go of the last cache before
  // its folder is removed. The error codes keep a failed cleanup from throwing.
  void TearDown() override {
    cache_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // Caps of 0 select the defaults of 64 and 128 MiB. A second call points cache_, and with it
  // PutPicture, at a new cache over the same folder, while the caller's older pointer keeps the
  // first one alive. The callbacks capture the fixture, so no cache may outlive it.
  std::shared_ptr<Cache> Make(int64_t face_cap = 0, int64_t art_cap = 0) {
    Config c;
    c.dir = dir_;
    c.holder = [this] { return std::shared_ptr<keys::Holder>(holder_); };
    c.atom = [this] { return atom_; };
    c.device = [this] { return device_; };
    c.outside = [this] { return outside_.load(); };
    c.clock = clock_;
    c.log = log_;
    c.face_cap = face_cap;
    c.art_cap = art_cap;
    auto made = Cache::New(std::move(c));
    EXPECT_TRUE(made);
    cache_ = *made;
    return cache_;
  }
  // Installs a fresh random record as well as a new id, so a second sign-in changes both the
  // account key and the atom.
  void SignIn(int64_t atom) {
    ASSERT_TRUE(holder_->Install(atom, MakeRecord()));
    atom_ = std::to_string(atom);
  }
  // Locking closes the cache through its hook. The next Get after the unlock has to reopen it from
  // disk, under a higher epoch.
  void LockAndUnlock() {
    holder_->Lock();
    ASSERT_TRUE(holder_->Unlock());
  }
  // The Get comes first because Put accepts only the epoch it returns. If the cache cannot open,
  // that epoch is 0 and the Put fails. The content is just the class letter repeated; the type and
  // the 10 by 10 size are only declared.
  bool PutPicture(char cls, const std::string& first, size_t len = 100, std::string_view second = "card") {
    const uint64_t epoch = cache_->Get(cls, first, second).epoch;
    return cache_->Put(epoch, cls, first, second, "image/png", 10, 10, std::string(len, cls));
  }

  std::string root_, parent_, dir_;
  std::shared_ptr<testkeys::MemoryBackend> backend_;
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<logring::CaptureLogger> log_;
  std::shared_ptr<Cache> cache_;
  std::string atom_, device_ = "laptop-1";
  std::atomic<bool> outside_{true};
};

TEST_F(CacheTest, EpochsFollowOpensAndClosesAndAPutOfAnOldEpochStoresNothing) {
  auto c = Make();
  auto miss = c->Get('t', "k", "card");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.epoch, 0u);
  EXPECT_FALSE(fs::exists(dir_)) << "a closed miss creates nothing";

  SignIn(42);
  auto first = c->Get('t', "k", "card");
  EXPECT_FALSE(first.found);
  // The counter starts at 1 and opening raises it, so the first open cache reports 2.
  EXPECT_EQ(first.epoch, 2u);
  // No index file i yet: opening writes only the key file and the entry folder.
  EXPECT_EQ(List(dir_), (std::set<std::string>{"e", "k"}));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file carries a fixed modification time, neither the test clock's 1,800,000,000 nor the
  // real time.
  EXPECT_EQ(st.st_mtime, 978307200);

  ASSERT_TRUE(c->Put(first.epoch, 't', "k", "card", "image/jpeg", 512, 288, "picture"));
  auto hit = c->Get('t', "k", "card");
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.data.view(), "picture");
  EXPECT_EQ(hit.mime, "image/jpeg");
  EXPECT_EQ(hit.width, 512u);
  EXPECT_EQ(hit.height, 288u);
  EXPECT_FALSE(c->Get('t', "k", "thumb").found);
  EXPECT_FALSE(c->Get('y', "k", "card").found) << "the class is part of the name";

  LockAndUnlock();
  EXPECT_FALSE(c->Put(hit.epoch, 't', "k2", "card", "image/png", 1, 1, "x")) << "closed and reopened since";
  auto again = c->Get('t', "k", "card");
  EXPECT_TRUE(again.found) << "the same account and device reopen the same folder";
  EXPECT_GT(again.epoch, hit.epoch);
  EXPECT_FALSE(log_->Contains("starts fresh"));
}

// Each case breaks one rule and keeps the rest valid, so a refusal can be put down to that rule.
// The sizes sit one past the limit: 1,048,577 against kMaxPicture's 1,048,576, and 32,769 against
// the 32,768 accepted at the end.
TEST_F(CacheTest, PutRefusals) {
  auto c = Make();
  SignIn(42);
  const uint64_t e = c->Get('a', "k", "card").epoch;
  struct Case {
    const char* what;
    char cls;
    std::string mime;
    uint32_t w, h;
    size_t len;
    uint64_t epoch;
  };
  for (const Case& k :
       {Case{"1,048,577 bytes", 'a', "image/png", 1, 1, 1048577, e},
        Case{"width 32,769", 'a', "image/png", 32769, 1, 10, e},
        Case{"height 0", 'a', "image/png", 1, 0, 10, e}, Case{"image/webp", 'a', "image/webp", 1, 1, 10, e},
        Case{"epoch 0", 'a', "image/png", 1, 1, 10, 0}, Case{"class c", 'c', "image/png", 1, 1, 10, e},
        Case{"empty", 'a', "image/png", 1, 1, 0, e},
        Case{"another epoch", 'a', "image/png", 1, 1, 10, e + 1}}) {
    EXPECT_FALSE(c->Put(k.epoch, k.cls, "k", "card", k.mime, k.w, k.h, std::string(k.len, 'p'))) << k.what;
  }
  EXPECT_TRUE(List(dir_ + "/e").empty());
  // Both sides at their limit with only 1,000 bytes of data: the length is not checked against the
  // dimensions.
  EXPECT_TRUE(c->Put(e, 'a', "k", "card", "image/png", 32768, 32768, std::string(1000, 'p')));
}

TEST_F(CacheTest, AnotherAtomOrDeviceWipesTheFolder) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('f', "v1"));
  const std::string k42 = ReadAll(dir_ + "/k");

  SignIn(43);
  EXPECT_FALSE(c->Get('f', "v1", "card").found);
  EXPECT_TRUE(log_->Contains("the cache's key would not open; it starts fresh"));
  EXPECT_TRUE(List(dir_ + "/e").empty());
  // The old key file was replaced, not just ignored.
  EXPECT_NE(ReadAll(dir_ + "/k"), k42);
  ASSERT_TRUE(PutPicture('f', "v1"));

  log_->Clear();
  // Here the account key stays the same. Only the device id bound into the key file's additional
  // data differs, and that alone must keep the file from opening.
  device_ = "laptop-2";
  EXPECT_FALSE(c->Get('f', "v1", "card").found);
  EXPECT_TRUE(log_->Contains("would not open"));

  // A device id the cache cannot put in its additional data never opens it.
  device_ = "bad|device";
  EXPECT_EQ(c->Get('f', "v1", "card").epoch, 0u);
}

TEST_F(CacheTest, AKeyFileThatCannotBeReadStartsFresh) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('a', "x"));
  c->Close();
  // 2,000 bytes is over kKeyReadLimit (1,024), so this fails at the read, with a different log
  // line from a key that is read but will not open.
  WriteAll(dir_ + "/k", std::string(2000, 'k'));
  LockAndUnlock();
  EXPECT_FALSE(c->Get('a', "x", "card").found);
  EXPECT_TRUE(log_->Contains("the cache's key could not be read; it starts fresh"));
  // A new key file is in place: a 32-byte data key plus the sealing overhead.
  EXPECT_EQ(ReadAll(dir_ + "/k").size(), 32 + kFileOverhead);
}

TEST_F(CacheTest, LoadingMendsTheIndexAndAdoptsAtMost512) {
  auto c = Make();
  SignIn(42);
  // 200 faces and 400 art entries of 20 bytes each, far below both default caps, so eviction plays
  // no part in the counts below.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(PutPicture(i % 3 ? 'n' : 'f', "p" + std::to_string(i), 20));
  c->Close();
  ASSERT_TRUE(fs::exists(dir_ + "/i"));
  // Without an index every entry file is unknown to the load, which may adopt kAdoptPerOpen (512)
  // of them; the other 600 - 512 = 88 are deleted.
  fs::remove(dir_ + "/i");
  fs::create_directory(dir_ + "/e/junk");
  WriteAll(dir_ + "/e/0123", "short name");
  LockAndUnlock();
  // A miss is enough to open the cache and run the load.
  EXPECT_FALSE(c->Get('a', "none", "card").found);
  EXPECT_EQ(c->Rows(), 512u);
  EXPECT_EQ(c->Stats().adopted, 512u);
  EXPECT_EQ(List(dir_ + "/e").size(), 512u) << "88 removed with the junk";
}

TEST_F(CacheTest, RenamedResizedAndTamperedEntriesGo) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('t', "a"));
  ASSERT_TRUE(PutPicture('t', "b"));
  ASSERT_TRUE(PutPicture('t', "c"));
  c->Close();  // index written with three rows
  auto names = List(dir_ + "/e");
  ASSERT_EQ(names.size(), 3u);
  auto it = names.begin();
  // The set is sorted, but which picture each name stands for is not known here, so the end of the
  // test tries all three keys.
  const std::string renamed = *it++, resized = *it++, kept = *it;
  // The new name has a valid form, 32 hex digits, so the file is not refused for its name's shape.
  // Its old row now points at nothing.
  fs::rename(dir_ + "/e/" + renamed, dir_ + "/e/" + std::string(32, 'f'));
  // One byte more than the size in the index row.
  WriteAll(dir_ + "/e/" + resized, ReadAll(dir_ + "/e/" + resized) + "x");
  LockAndUnlock();
  c->Get('t', "z", "card");
  EXPECT_EQ(List(dir_ + "/e"), std::set<std::string>{kept}) << "a renamed file names the old entry";
  EXPECT_EQ(c->Rows(), 1u);

  // An entry altered on disk is dropped by the Get that finds it.
  std::string bytes = ReadAll(dir_ + "/e/" + kept);
  // Flipping one bit leaves the size as it was, so only opening the sealed entry can reveal the
  // change.
  bytes[40] ^= 1;
  WriteAll(dir_ + "/e/" + kept, bytes);
  bool any = false;
  for (const char* k : {"a", "b", "c"}) any = any || c->Get('t', k, "card").found;
  EXPECT_FALSE(any);
  EXPECT_TRUE(List(dir_ + "/e").empty());
  EXPECT_EQ(c->Rows(), 0u);
}

TEST_F(CacheTest, EvictionOrder) {
  // Pictures of 560 bytes pad to 576, files of 621: two exceed a cap of 1,000.
  auto c = Make(1000, 1000);
  SignIn(42);
  // A different second for each picture gives each its own last use. Two files make 2 x 621 =
  // 1,242 bytes, over the cap, so storing v20 evicts v10 and storing v30 evicts v20.
  for (int t : {10, 20, 30}) {
    clock_->Set(base::FromUnixSeconds(1'800'000'000 + t));
    ASSERT_TRUE(PutPicture('f', "v" + std::to_string(t), 560));
  }
  EXPECT_TRUE(c->Get('f', "v30", "card").found);
  EXPECT_FALSE(c->Get('f', "v20", "card").found);
  EXPECT_FALSE(c->Get('f', "v10", "card").found);
  EXPECT_EQ(c->Stats().evicted, 2u);

  EXPECT_TRUE(List(dir_ + "/e").size() == 1);
}

// One row past the index's limit, both budgets far from full: the least recently used row goes and
// no other. The 16,384 rows are written as the cache itself would leave them (a sealed index and a
// file per row) instead of being put one by one, which keeps the test fast.
TEST_F(CacheTest, OneRowPastTheLimitEvictsTheOldest) {
  auto c = Make();
  SignIn(42);
  // One real picture makes the cache write its own key file and index, which the rows below are
  // added to.
  ASSERT_TRUE(PutPicture('f', "real"));
  c->Close();

  // The index key, from the key file the cache wrote, through the holder as the cache opens it.
  auto* keyer = dynamic_cast<keys::PictureKeyer*>(holder_.get());
  ASSERT_NE(keyer, nullptr);
  std::optional<Subkeys> sk;
  // The holder lends its key only for the length of the callback, so the subkeys are derived
  // inside and moved out. The atom and device must be the ones the key file was sealed for.
  ASSERT_TRUE(keyer->WithPictureCacheKey([&](std::string_view key) -> base::Status {
    auto data_key = OpenFile(kKeyMagic, key, ReadAll(dir_ + "/k"), KeyFileAD(atom_, device_));
    if (!data_key) return base::Fail(data_key.error());
    auto derived = DeriveSubkeys(data_key->view());
    if (!derived) return base::Fail(derived.error());
    sk = std::move(*derived);
    return {};
  }));
  ASSERT_TRUE(sk);
  auto plain = OpenFile(kIndexMagic, sk->index.view(), ReadAll(dir_ + "/i"), kIndexLabel);
  ASSERT_TRUE(plain);
  auto table = DecodeIndex(plain->view());
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  const int64_t now = 1'800'000'000;
  std::string oldest, second;
  // Each row's file is a link to one file of one byte: the load checks only the name, the type and
  // the size of what a row names, and a link costs half of a new file.
  const std::string one = root_ + "/one";
  WriteAll(one, "x");
  // Starts at 1 because the real picture already holds one row: 1 + 16,383 = 16,384. Last use
  // rises with i, from now - 99,999 to now - 83,617, so row 1 is the oldest, every row is older
  // than the real one, and none is near the 30-day limit.
  for (size_t i = 1; i < kIndexMaxRows; ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032zx", i);
    (*table)[name] = IndexEntry{i % 2 ? 'f' : 't', 1, now - 100000 + int64_t(i)};
    ASSERT_EQ(::link(one.c_str(), (dir_ + "/e/" + name).c_str()), 0) << name;
    if (i == 1) oldest = name;
    if (i == 2) second = name;
  }
  auto sealed = SealFile(kIndexMagic, sk->index.view(), EncodeIndex(*table).view(), kIndexLabel);
  ASSERT_TRUE(sealed);
  WriteAll(dir_ + "/i", *sealed);
  sk->Wipe();

  LockAndUnlock();
  // A new cache object has counters starting at zero, so the evictions counted below are its own.
  auto full = Make();
  EXPECT_TRUE(full->Get('f', "real", "card").found);
  EXPECT_EQ(full->Rows(), kIndexMaxRows) << "a full index is kept whole";
  EXPECT_EQ(full->Stats().evicted, 0u);
  ASSERT_TRUE(PutPicture('y', "one more"));
  EXPECT_EQ(full->Rows(), kIndexMaxRows);
  EXPECT_EQ(full->Stats().evicted, 1u);
  // That row is a face while the new picture is art: the row limit picks by last use across both
  // budgets.
  EXPECT_FALSE(fs::exists(dir_ + "/e/" + oldest)) << "the least recently used row went";
  EXPECT_TRUE(fs::exists(dir_ + "/e/" + second));
  EXPECT_TRUE(full->Get('y', "one more", "card").found);
  EXPECT_TRUE(full->Get('f', "real", "card").found);
}

TEST_F(CacheTest, EqualLastUseEvictsTheLowerNameFirst) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('y', "p", 560));
  ASSERT_TRUE(PutPicture('y', "q", 560));  // the same second: the same last use
  const auto art = List(dir_ + "/e");
  ASSERT_EQ(art.size(), 2u);
  // Added after the listing, so art holds only the two art names.
  ASSERT_TRUE(PutPicture('f', "face", 560));
  c->Close();
  LockAndUnlock();
  // The first cache had the default cap, so both art files were kept. Here their 1,242 bytes
  // exceed 1,000 and the load must drop one.
  auto small = Make(0, 1000);  // the same folder with room for one art entry
  EXPECT_TRUE(small->Get('f', "face", "card").found) << "faces have their own budget";
  const auto left = List(dir_ + "/e");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(left.count(*art.begin())) << "the lower name went";
  EXPECT_TRUE(left.count(*art.rbegin()));
}

TEST_F(CacheTest, OutsidePicturesOff) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('f', "face"));
  ASSERT_TRUE(PutPicture('t', "art"));
  // Taken while outside pictures are still allowed, so the Put below is refused for the setting
  // and not for a stale epoch.
  const uint64_t e = c->Get('f', "face", "card").epoch;
  outside_ = false;
  EXPECT_FALSE(c->Put(e, 'n', "art2", "card", "image/png", 1, 1, "x"));
  EXPECT_EQ(c->Get('t', "art", "card").epoch, 0u) << "art is not asked for";
  // Longer than the default flush span of 30 s, so that span has passed when the first tick comes.
  clock_->Advance(std::chrono::seconds(31));
  c->Start();
  clock_->Advance(std::chrono::milliseconds(250));  // the periodic task sweeps
  EXPECT_EQ(c->Rows(), 1u);
  c->Stop();
  EXPECT_EQ(List(dir_ + "/e").size(), 1u);
  // Stop does not end the cache's use: a later Get opens it again.
  EXPECT_TRUE(c->Get('f', "face", "card").found);

  // Unable to open: the whole folder goes, faces included.
  holder_->Lock();
  c->WipeOutside();
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(CacheTest, TheIndexIsWrittenLateAndOnClose) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('a', "x"));
  EXPECT_FALSE(fs::exists(dir_ + "/i")) << "not before the flush span";
  clock_->Advance(std::chrono::seconds(30));
  // Start was never called, so it is this Get that writes the index once 30 s have gone by.
  EXPECT_TRUE(c->Get('a', "x", "card").found);
  ASSERT_TRUE(fs::exists(dir_ + "/i"));
  const std::string first = ReadAll(dir_ + "/i");
  ASSERT_TRUE(PutPicture('a', "y"));
  // The clock has not moved since that write, so the new row stays in memory until Close.
  EXPECT_EQ(ReadAll(dir_ + "/i"), first);
  c->Close();
  EXPECT_NE(ReadAll(dir_ + "/i"), first);
  // A garbled index is treated as empty and the files are adopted back.
  WriteAll(dir_ + "/i", "garbage that does not open at all, not even close to it....");
  LockAndUnlock();
  EXPECT_TRUE(c->Get('a', "y", "card").found);
  EXPECT_EQ(c->Stats().adopted, 2u);
}

TEST_F(CacheTest, LockFencesKeepTheCacheClosed) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('a', "x"));  // registers the cache's hooks first
  // Both start at values the check would reject, so the test fails if the callback never runs.
  uint64_t inside = 99;
  bool found_inside = true;
  holder_->OnLock(
      [&] {
        auto got = c->Get('a', "x", "card");
        inside = got.epoch;
        found_inside = got.found;
      },
      {});
  holder_->Lock();
  EXPECT_EQ(inside, 0u) << "between the hooks readiness fails at once";
  EXPECT_FALSE(found_inside);
  ASSERT_TRUE(holder_->Unlock());
  EXPECT_TRUE(c->Get('a', "x", "card").found);
  // The atom id is still set, so it is the missing key alone that keeps the cache shut.
  ASSERT_TRUE(holder_->Forget());
  EXPECT_EQ(c->Get('a', "x", "card").epoch, 0u);
}

TEST_F(CacheTest, StartStopAndClose) {
  auto c = Make();
  c->Stop();  // never started: closes without waiting
  SignIn(42);
  ASSERT_TRUE(PutPicture('a', "x"));
  c->Start();
  c->Start();
  // The second Start added no second timer.
  EXPECT_EQ(clock_->Pending(), 1u);
  const uint64_t before = c->Epoch();
  holder_->Lock();  // the cache's hook closes it at once
  // The epoch rises on closing, before any Get could reopen the cache.
  EXPECT_GT(c->Epoch(), before);
  clock_->Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock_->Pending(), 1u) << "the task arms itself again";
  c->Stop();
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(CacheTest, WipeRemovesEverythingAndRaisesTheEpoch) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('f', "x"));
  const uint64_t e = c->Epoch();
  c->Wipe();
  EXPECT_GT(c->Epoch(), e);
  EXPECT_FALSE(fs::exists(dir_));
  // The key is still unlocked, so this Get can open a new, empty cache.
  EXPECT_FALSE(c->Get('f', "x", "card").found);
}

// ---- Removal follows no link --------------------------------------------------------------------

TEST_F(CacheTest, RemovalFollowsNoLinkAndZeroesNoSharedFile) {
  auto c = Make();
  SignIn(42);
  ASSERT_TRUE(PutPicture('f', "x"));
  c->Close();
  cache_.reset();
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  WriteAll(outside + "/keep.txt", "keep me");
  WriteAll(outside + "/shared", "shared bytes");
  // Links to an outside folder, one under a valid entry name and one beside the cache's own files:
  // removal must delete the links and leave what they lead to.
  fs::create_directory_symlink(outside, dir_ + "/e/" + std::string(32, 'a'));
  fs::create_directory_symlink(outside, dir_ + "/elink");
  // The real key file has to go first, since a hard link cannot be made over an existing name.
  fs::remove(dir_ + "/k");
  // The key file now shares its data with a file outside, so zeroing it would destroy that file
  // too.
  fs::create_hard_link(outside + "/shared", dir_ + "/k");
  fs::create_symlink(outside + "/keep.txt", dir_ + "/k.w");

  ASSERT_TRUE(RemoveLeftover(dir_));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(ReadAll(outside + "/keep.txt"), "keep me");
  EXPECT_EQ(ReadAll(outside + "/shared"), "shared bytes");

  // A plain key file of ours is zeroed before it goes.
  fs::create_directories(dir_);
  WriteAll(dir_ + "/k", "secret key file");
  // An open descriptor keeps the file's data readable after its name is removed, which is the only
  // way to see what was written before the delete.
  const int fd = ::open((dir_ + "/k").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RemoveLeftover(dir_));
  char buf[16] = {};
  // The text is 15 bytes and the buffer 16, so a result of 15 shows the file was overwritten at
  // its own length, neither cut nor grown.
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 15);
  ::close(fd);
  EXPECT_EQ(std::string(buf, 15), std::string(15, '\0'));
}

TEST_F(CacheTest, RemoveLeftoverRefusals) {
  EXPECT_TRUE(RemoveLeftover(dir_)) << "no folder is success";
  EXPECT_TRUE(RemoveLeftover("relative/quivlets-node/pictures").error().Is(kErrNotCacheDir));
  EXPECT_TRUE(RemoveLeftover(root_ + "/other/pictures").error().Is(kErrNotCacheDir));
  const std::string real = root_ + "/real";
  fs::create_directories(real + "/pictures");
  WriteAll(real + "/pictures/x", "x");
  const std::string linked = root_ + "/l/cache";
  fs::create_directories(root_ + "/l");
  // The parent is a link to a folder that does hold pictures, so following it would delete the
  // file checked below.
  fs::create_directory_symlink(real, linked);
  auto st = RemoveLeftover(linked + "/pictures");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotCacheDir));
  EXPECT_TRUE(fs::exists(real + "/pictures/x"));
  EXPECT_FALSE(Cache::New(Config{.dir = root_ + "/pictures"})) << "a parent of the wrong name";
}

}  // namespace
}  // namespace quiv::pixcache
