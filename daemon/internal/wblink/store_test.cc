/*
 * Exercises the store through real files in a folder made for each test. The fixture opens stores
 * under one fixed key, and Plain() unseals the file without a Store to show what was really
 * written. Damaged or foreign files are sealed by hand with SealWith, and FlakySealer makes saves
 * fail on demand. The last store test forks processes that save in a loop and kills them, to check
 * that the file stays whole.
 */
#include "internal/wblink/store.h"

#include <dirent.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quiv::wblink {
namespace {

namespace fs = std::filesystem;

// 32 bytes, the one length NewKeySealer accepts. Stores and hand-sealed files share it, so what
// one seals another can open.
const std::string kKey(32, 'k');

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Seals plain text as the store would, under any key and associated text.
std::string SealWith(std::string_view plain, std::string_view key, std::string_view ad) {
  // Has to match the layout of keySealer::Seal: 24 bytes of nonce, the ciphertext, then 16 bytes
  // of tag.
  std::string out(24 + plain.size() + 16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, 24);
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      p + 24, nullptr, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, p,
      reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

// Fails every save once `fail` is set, passing bytes through otherwise.
class FlakySealer : public Sealer {
 public:
  bool fail = false;
  Result<keys::SecureBytes> Open(std::string_view sealed) override { return inner_->Open(sealed); }
  Result<std::string> Seal(std::string_view plain) override {
    // The failure comes before WriteAtomic is reached, so the file on disk keeps its earlier
    // content.
    if (fail) return base::Fail("wblink: test: no save");
    return inner_->Seal(plain);
  }

 private:
  std::unique_ptr<keySealer> inner_ = *NewKeySealer(kKey);
};

// Gives each test its own folder, named after the process and the test, so that tests run in
// parallel do not share a store file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wblink-store-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    // The "sub" folder is not created here, so the first save has to make it.
    path_ = (dir_ / "sub" / std::string(kStoreFile)).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<Sealer> KeySealer() { return std::shared_ptr<Sealer>(*NewKeySealer(kKey)); }
  std::unique_ptr<Store> Open() {
    auto st = OpenStore(path_, KeySealer());
    EXPECT_TRUE(st) << st.error().Text();
    return st ? std::move(*st) : nullptr;
  }
  // Reads the sealed file directly, so it shows what is on disk rather than what a Store holds in
  // memory.
  std::string Plain() { return (*(*NewKeySealer(kKey))->Open(ReadAll(path_))).str(); }

  fs::path dir_;
  std::string path_;
};

Pairing P(std::string device, std::int64_t paired, std::int64_t confirmed) {
  Pairing p;
  p.device = std::move(device);
  p.label = "Phone";
  p.chip_pub = "04ab";
  p.paired_at = paired;
  p.confirmed_at = confirmed;
  p.epoch = 1;
  return p;
}

TEST_F(StoreTest, MissingFileThenBindThenKey) {
  auto st = Open();
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(st->BindAtom("atom-1"));
  // An unset key is written as an empty string and an empty list as null; both forms have to open
  // again.
  EXPECT_EQ(Plain(), R"({"v":1,"atom":"atom-1","laptop_priv":"","pairings":null})");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "sub").permissions() & fs::perms::all, fs::perms::owner_all);

  auto key = st->LaptopKey();
  ASSERT_TRUE(key);
  // The second call returns the stored key; a newly made one would have another public half.
  EXPECT_EQ(key->Pub, st->LaptopKey()->Pub);
  ASSERT_TRUE(st->Put(P("dev-b", 10, 10)));
  // Has the same paired_at as dev-b but is added after it, so only the tie rule of List can put it
  // first.
  Pairing revoked = P("dev-a", 10, 10);
  revoked.platform = "ios";
  ASSERT_TRUE(st->Put(revoked));
  ASSERT_TRUE(st->Revoke("dev-a", 20, "laptop"));
  EXPECT_EQ(st->Revoke("dev-x", 20, "laptop").error().Text(), "wblink: no such pairing");

  // A second store over the same file sees everything; the key comes back whole.
  auto again = Open();
  EXPECT_EQ(again->Atom(), "atom-1");
  EXPECT_EQ(again->LaptopKey()->Pub, key->Pub);
  EXPECT_EQ(again->LaptopKey()->Priv.view(), key->Priv.view());
  const auto list = again->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device, "dev-a");  // same second: by device id
  EXPECT_TRUE(list[0].revoked);
  EXPECT_EQ(list[0].revoke_reason, "laptop");
  EXPECT_EQ(list[0].platform, "ios");
  // The ordered parser keeps the keys as they stand in the file, so the comparison below also
  // checks their order.
  auto j = nlohmann::ordered_json::parse(Plain());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "atom", "laptop_priv", "pairings"}));
  // dev-b has no platform and is not revoked, so those keys are missing from its record
  // altogether.
  EXPECT_EQ(
      j["pairings"][1].dump(),
      R"({"device":"dev-b","label":"Phone","chip_pub":"04ab","paired_at":10,"confirmed_at":10,"epoch":1})");
}

TEST_F(StoreTest, RefusedFilesAreLeftAsTheyWere) {
  const std::string ad(kStoreAD);
  // 43 characters of 6 bits make 258 bits, enough for 32 bytes with two bits left over.
  const std::string good_priv = std::string(43, 'A');
  const std::string short_priv = std::string(42, 'A');  // 31 bytes
  struct Case {
    std::string name, bytes, want;
  };
  // The cases fail at different depths. 39 bytes is one short of nonce and tag, the foreign key
  // and text fail at the tag, the oversized file is turned away while being read, and the others
  // unseal properly and fail in the JSON checks.
  const std::vector<Case> cases = {
      {"39 bytes", std::string(39, 'x'), std::string(kErrCannotOpen)},
      {"another key",
       SealWith(R"({"v":1,"atom":"","laptop_priv":"","pairings":null})", std::string(32, 'o'), ad),
       std::string(kErrCannotOpen)},
      {"another associated text",
       SealWith(R"({"v":1,"atom":"","laptop_priv":"","pairings":null})", kKey,
                "quivlets workbench-link.json sealed 2"),
       std::string(kErrCannotOpen)},
      {"v 2", SealWith(R"({"v":2,"atom":"","laptop_priv":"","pairings":null})", kKey, ad),
       std::string(kErrDamaged)},
      {"no v", SealWith(R"({"atom":"","laptop_priv":"","pairings":null})", kKey, ad),
       std::string(kErrDamaged)},
      {"31-byte key",
       SealWith(R"({"v":1,"atom":"","laptop_priv":")" + short_priv + R"(","pairings":null})", kKey, ad),
       std::string(kErrDamaged)},
      {"padded key",
       SealWith(R"({"v":1,"atom":"","laptop_priv":")" + good_priv + R"(=","pairings":null})", kKey, ad),
       std::string(kErrDamaged)},
      {"pairing without device",
       SealWith(R"({"v":1,"atom":"","laptop_priv":"","pairings":[{"label":"x"}]})", kKey, ad),
       std::string(kErrDamaged)},
      {"pairing epoch negative",
       SealWith(R"({"v":1,"atom":"","laptop_priv":"","pairings":[{"device":"d","epoch":-1}]})", kKey, ad),
       std::string(kErrDamaged)},
      {"trailing bytes", SealWith(R"({"v":1,"atom":"","laptop_priv":"","pairings":null} x)", kKey, ad),
       std::string(kErrDamaged)},
      {"over 1 MiB", std::string(kStoreReadCap + 1, 'x'), std::string(kErrDamaged)},
  };
  // Opening a store does not create its folder, so it has to exist before files are planted in it.
  fs::create_directories(fs::path(path_).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path_, c.bytes);
    auto st = OpenStore(path_, KeySealer());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // A refused opening must not repair, replace or delete the file.
    EXPECT_EQ(ReadAll(path_), c.bytes);
  }
  // The same shapes done right open, and a later record of one device wins.
  WriteAll(path_, SealWith(R"({"v":1,"atom":"a","laptop_priv":")" + good_priv +
                               R"(","pairings":[{"device":"d","label":"1"},{"device":"d","label":"2"}]})",
                           kKey, ad));
  // Both records name device "d", and their order in the array decides which one remains in the
  // map.
  auto st = Open();
  EXPECT_EQ(st->Get("d")->label, "2");
}

// Something other than a file in the store's place fails the opening at once with an error naming
// it (never a wait on a named pipe, never a read of a link without end) and is left as it is.
TEST_F(StoreTest, WhatIsNotAFileFailsTheOpeningAndStays) {
  fs::create_directories(fs::path(path_).parent_path());
  struct Case {
    const char* name;
    std::function<int()> plant;
    fs::file_type type;
    const char* says;
  } cases[] = {
      {"a named pipe", [&] { return ::mkfifo(path_.c_str(), 0600); }, fs::file_type::fifo, "is a named pipe"},
      {"a folder", [&] { return ::mkdir(path_.c_str(), 0700); }, fs::file_type::directory, "is a folder"},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path_.c_str()); }, fs::file_type::symlink,
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each plant needs the name to be free, which is why the loop removes the object again at its
    // end.
    ASSERT_EQ(c.plant(), 0);
    auto st = OpenStore(path_, KeySealer());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open " + path_ + ": " + c.says + ", not a regular file");
    // symlink_status looks at the link itself; status would follow it and report the type of
    // /dev/zero.
    EXPECT_EQ(fs::symlink_status(path_).type(), c.type);
    fs::remove(path_);
  }
}

// The loop runs over the nonce, the ciphertext and the tag in turn, and a single changed bit in
// any of them must fail the authentication.
TEST_F(StoreTest, EveryFlippedByteCannotBeOpened) {
  auto st = Open();
  ASSERT_TRUE(st->BindAtom("atom"));
  ASSERT_TRUE(st->LaptopKey());
  ASSERT_TRUE(st->Put(P("dev", 1, 1)));
  const std::string good = ReadAll(path_);
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    WriteAll(path_, bad);
    auto r = OpenStore(path_, KeySealer());
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Text(), kErrCannotOpen) << i;
  }
}

TEST_F(StoreTest, BindAtom) {
  auto st = Open();
  ASSERT_TRUE(st->BindAtom("atom-1"));
  const std::string before = ReadAll(path_);
  // A rewrite would replace the file and change its time, so this is a second sign, beside the
  // content, that nothing was saved.
  const auto mtime = fs::last_write_time(path_);
  ASSERT_TRUE(st->BindAtom("atom-1"));  // no write
  EXPECT_EQ(ReadAll(path_), before);    // a write would have drawn a fresh nonce
  EXPECT_EQ(fs::last_write_time(path_), mtime);
  auto other = st->BindAtom("atom-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "wblink: this pairing store belongs to another atom");
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(st->Atom(), "atom-1");
}

TEST_F(StoreTest, FailedSavesPutMemoryBack) {
  // The test keeps its own pointer to the sealer, so it can switch failures on and off while the
  // store is using it.
  auto flaky = std::make_shared<FlakySealer>();
  auto st = std::move(*OpenStore(path_, flaky));
  ASSERT_TRUE(st->Put(P("dev-1", 1, 1)));
  flaky->fail = true;
  Pairing changed = P("dev-1", 1, 1);
  changed.label = "changed";
  // Overwriting dev-1 and adding dev-2 take the two ways back in Put: the old record is restored,
  // or the new entry is erased.
  EXPECT_FALSE(st->Put(changed));
  EXPECT_EQ(st->Get("dev-1")->label, "Phone");
  EXPECT_FALSE(st->Put(P("dev-2", 1, 1)));
  EXPECT_FALSE(st->Get("dev-2"));
  EXPECT_FALSE(st->Revoke("dev-1", 5, "laptop"));
  EXPECT_FALSE(st->Get("dev-1")->revoked);
  EXPECT_FALSE(st->Reconfirm("dev-1", 5));
  EXPECT_EQ(st->Get("dev-1")->confirmed_at, 1);
  // The key that could not be saved is dropped, so the next call starts afresh instead of handing
  // it out.
  EXPECT_FALSE(st->LaptopKey());
  flaky->fail = false;
  auto key = st->LaptopKey();  // a new key is made
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->Priv.IsZero());
}

TEST_F(StoreTest, LiveCountReconfirmAndPruning) {
  auto st = Open();
  const std::int64_t now = 100'000'000, day = 86'400;
  // The first two confirmations are one second apart, 2,592,000 and 2,592,001 seconds old, and the
  // third lies ahead of now. Only one of the three records may count as live.
  ASSERT_TRUE(st->Put(P("edge", 1, now - 2'592'000)));
  ASSERT_TRUE(st->Put(P("past-edge", 1, now - 2'592'001)));
  ASSERT_TRUE(st->Put(P("future", 1, now + 10)));
  EXPECT_EQ(st->LiveCount(now), 1);
  ASSERT_TRUE(st->Reconfirm("past-edge", now));
  EXPECT_EQ(st->LiveCount(now), 2);
  ASSERT_TRUE(st->Revoke("past-edge", now, "droplet"));
  ASSERT_TRUE(st->Reconfirm("past-edge", now + 5));  // revoked: unchanged
  EXPECT_EQ(st->Get("past-edge")->confirmed_at, now);
  EXPECT_EQ(st->LiveCount(now), 1);

  // 20 tombstones within 30 days, one 31 days old, expired records 61 and 59 days old.
  fs::remove(path_);
  // With the file removed this store starts empty. The earlier one still has its records in memory
  // and is not used again, as a save from it would write them back.
  auto pr = Open();
  for (int i = 0; i < 20; ++i) {
    Pairing p = P(fmt::format("tomb-{:02}", i), 1, 1);
    p.revoked = true;
    // tomb-00 is the oldest, revoked at now - 20,000, and tomb-19 the newest, at now - 1,000.
    p.revoked_at = now - (20 - i) * 1000;
    ASSERT_TRUE(pr->Put(p));
  }
  Pairing old = P("tomb-old", 1, 1);
  old.revoked = true;
  old.revoked_at = now - 31 * day;
  ASSERT_TRUE(pr->Put(old));
  ASSERT_TRUE(pr->Put(P("expired-61", 1, now - 61 * day)));
  ASSERT_TRUE(pr->Put(P("expired-59", 1, now - 59 * day)));
  ASSERT_TRUE(pr->Put(P("future", 1, now + 100 * day)));
  // Keeps 16 tombstones and 30 days. tomb-old goes by age, tomb-00 to tomb-03 by number, and
  // expired-61 because its live period ended more than 30 days ago, while expired-59 is still
  // inside that span.
  pr->PruneTombstones(now, 16, 30 * day);
  std::vector<std::string> left;
  for (const auto& p : pr->List()) left.push_back(p.device);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"expired-59", "future"};
  for (int i = 4; i < 20; ++i) want.push_back(fmt::format("tomb-{:02}", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // A fresh store reads the file, so the 18 remaining records show that the pruning was saved and
  // not only done in memory.
  EXPECT_EQ(Open()->List().size(), want.size());  // saved
}

// A process that saves in a loop, killed at arbitrary points: the file is always whole and no
// temporary file outlives the next open.
TEST_F(StoreTest, KilledSaversNeverTearTheFile) {
  // On tmpfs where there is one: the flushes cost nothing there and the renames are the same.
  if (fs::is_directory("/dev/shm")) {
    // dir_ is changed as well as path_, so TearDown removes the folder that is really used.
    dir_ = fs::path("/dev/shm") / dir_.filename();
    fs::remove_all(dir_);
    path_ = (dir_ / std::string(kStoreFile)).string();
  }
  ASSERT_TRUE(Open()->BindAtom("atom"));
  for (int round = 0; round < 200; ++round) {
    // The child sends a byte once its saves are running, so the kill does not land before the
    // first of them.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto st = OpenStore(path_, std::shared_ptr<Sealer>(*NewKeySealer(kKey)));
      // _exit ends the child without running the test framework's cleanup, which belongs to the
      // parent.
      if (!st) _exit(2);
      // The child does not leave this loop by itself. Using only five device names keeps the file
      // small however long it runs.
      for (int i = 0;; ++i) {
        (void)(*st)->Put(P("dev-" + std::to_string(i % 5), i, i));
        // The signal follows the first, second or third save depending on the round, which varies
        // where the kill falls.
        if (i == round % 3) (void)!write(ready[1], "x", 1);
      }
    }
    // The parent has to close its own write end. If the child exits early, the read then returns 0
    // and the test fails, where an open end would leave it waiting forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that no save of its own can run alongside the
    // opening below.
    waitpid(pid, &status, 0);
    auto st = OpenStore(path_, KeySealer());
    ASSERT_TRUE(st) << round << ": " << st.error().Text();
    EXPECT_EQ((*st)->Atom(), "atom");
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      // The opening above has already cleared the strays, so the store file must be the only entry
      // left.
      EXPECT_EQ(e.path().filename().string(), std::string(kStoreFile)) << round;
    }
  }
}

// Covers the length check and a round trip, with one text sealed twice under the same key.
TEST(KeySealer, KeySize) {
  EXPECT_EQ(NewKeySealer(std::string(31, 'k')).error().Text(), "wblink: sealer key must be 32 bytes");
  auto s = *NewKeySealer(kKey);
  const std::string a = *s->Seal("same"), b = *s->Seal("same");
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(s->Open(a)->view(), "same");
}

}  // namespace
}  // namespace quiv::wblink
