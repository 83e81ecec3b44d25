/*
 * Tests for the settings store, run against real files in a temporary folder with a clock the test
 * moves by hand. The fixture hands the store a write hook that counts writes and can be told to
 * fail, so a test can tell "changed in memory", "changed on disk" and "not written" apart. A
 * typical test seeds the file directly, opens a store, calls it, then compares the returned value,
 * the snapshot, the file text and the write count. Seeding goes around the hook, so the count
 * covers the store's own writes. The last groups run several threads on one store and check the
 * pure rules for keys and voices.
 */
#include "internal/store/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "testing/tmptree.h"

namespace quiv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A hand-moved time source: tests never wait for real time.
struct ManualClock {
  // Starts at 1765000000 s, held as 1765000000000 ms. The value is atomic, so the store may read
  // the time from another thread while a test moves it.
  std::atomic<int64_t> ms{base::UnixMillis(base::FromUnixSeconds(1765000000))};
  base::Time Now() const { return base::FromUnixMillis(ms.load()); }
  void Set(base::Time t) { ms = base::UnixMillis(t); }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// Removed when the test ends.
std::string MakeTempDir() { return testkit::TestTempDir("store"); }

// Names are sorted because readdir gives them in no fixed order, which lets tests compare whole
// lists. A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failed read for whatever reason gives "<missing>", so a test can check that a file is gone
// with the same string comparison it uses for content.
std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// A failed ASSERT returns from this helper alone; the calling test goes on and fails at its later
// checks.
void Write(const std::string& path, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(path, data)); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config folder is named but not created, so a test that does not seed a file also checks
    // that Open makes the folder.
    dir_ = MakeTempDir() + "/config";
    path_ = dir_ + "/settings.json";
  }

  Options Opts() {
    Options o;
    o.config_dir = dir_;
    o.now = [this] { return clock_.Now(); };
    // The hook stands in for the disk. The failure check comes before the count, so a refused
    // write leaves writes_ as it was, while a write that reaches the real function counts even if
    // that function then fails. It captures the fixture, so a store must not write after its test
    // has ended.
    o.write_file = [this](const std::string& path, std::string_view data) -> base::Status {
      if (fail_writes_) return base::Fail(*fail_writes_);
      ++writes_;
      return base::WriteFileAtomic(path, data);
    };
    return o;
  }

  // Gives a null pointer when Open fails, after recording the failure with the error's text. The
  // text is built only when the check fails, so error() is not asked of a good result.
  std::unique_ptr<Store> OpenOK() {
    auto s = Store::Open(Opts());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // Writes straight to the file and not through the hook, so writes_ stays 0 and no injected
  // failure applies. The folder has to be made first because the atomic write puts its temporary
  // file there.
  void Seed(std::string_view content) {
    ASSERT_TRUE(base::MakePrivateDir(dir_));
    Write(path_, content);
  }

  ManualClock clock_;
  std::string dir_, path_;
  int writes_ = 0;
  // While this holds an error, the hook returns it for each write; tests set it after opening when
  // Open itself is meant to succeed.
  std::optional<base::Error> fail_writes_;
};

// ---- Opening -------------------------------------------------------------------------------------------

TEST_F(StoreTest, NoFileGivesDefaultsAndWritesNothing) {
  auto st = OpenOK();
  Settings s = st->Settings();
  EXPECT_EQ(s.hotkeys.summon, "option+space");
  EXPECT_EQ(s.hotkeys.push_to_talk, "option+shift+v");
  // An absent optional, not an empty string: no canvas key is stored, which leaves its default key
  // in force for the clash rules.
  EXPECT_FALSE(s.hotkeys.immersive);
  EXPECT_EQ(s.talk_style, "toggle");
  EXPECT_EQ(s.voice_mode, "sarvam");
  EXPECT_FALSE(s.read_aloud);
  EXPECT_FALSE(s.launch_at_login);
  EXPECT_TRUE(s.notifications.draft_ready);
  EXPECT_TRUE(s.notifications.task_finished);
  EXPECT_FALSE(s.notifications.quiet_today);
  EXPECT_FALSE(s.notifications.quiet_until);
  EXPECT_FALSE(s.call_dnd);
  EXPECT_TRUE(s.outside_pictures);
  EXPECT_EQ(s.mic_uid, "");
  EXPECT_EQ(s.mic_name, "");
  EXPECT_FALSE(s.device_label);
  EXPECT_FALSE(s.read_aloud_voice);
  EXPECT_FALSE(st->KeyWipe());
  EXPECT_FALSE(st->SyncCursor("atom-1"));
  // Defaults exist only in memory until something changes; together with the empty folder below
  // this shows that opening leaves no file behind.
  EXPECT_EQ(writes_, 0);
  EXPECT_TRUE(ListDir(dir_).empty());
  struct stat sb;
  ASSERT_EQ(::stat(dir_.c_str(), &sb), 0);
  // The mask keeps the permission bits and drops the file type bits that st_mode also holds.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  nlohmann::json j = ToJson(s);
  EXPECT_EQ(j["mic_uid"], "");
  EXPECT_EQ(j["outside_pictures"], true);
  EXPECT_EQ(j["call_dnd"], false);
  // An unset label is left out of the JSON, while an unset microphone is sent as an empty string,
  // so a client must handle the two differently.
  EXPECT_FALSE(j.contains("device_label"));
  EXPECT_EQ(j["notifications"]["quiet_today"], false);
}

// "null", "42" and the quoted text are valid JSON but not an object, and count as unreadable just
// as a broken or empty file does. The clock is set before opening because its seconds go into the
// set-aside name: 1765000123 gives "settings.json.corrupt-1765000123". The copy is removed after
// each round so the next one finds that name free.
TEST_F(StoreTest, UnreadableContentIsSetAsideAndDefaultsUsed) {
  for (std::string content : {"{", "[1,2]", "null", "42", "\"text\"", ""}) {
    SCOPED_TRACE(content);
    Seed(content);
    clock_.Set(base::FromUnixSeconds(1765000123));
    auto st = OpenOK();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Settings().talk_style, "toggle");
    EXPECT_EQ(Read(path_ + ".corrupt-1765000123"), content);
    EXPECT_EQ(st->SetAsideAs(), path_ + ".corrupt-1765000123");
    // The bad file is moved, not copied, so the settings path is empty afterwards; the move does
    // not go through the write hook, which is why the count stays 0.
    EXPECT_EQ(Read(path_), "<missing>");
    EXPECT_EQ(writes_, 0);
    ::unlink((path_ + ".corrupt-1765000123").c_str());
  }
}

// A file too large to read is unreadable too: set aside whole, never read, and the defaults apply.
TEST_F(StoreTest, OversizeFileIsSetAsideUnread) {
  Seed(R"({"version":1,"settings":{"talk_style":"hold"}})");
  // Grows the file to 67,108,865 bytes, one more than 64 MiB. The added part reads as zero bytes,
  // so the test needs no large buffer.
  ASSERT_EQ(::truncate(path_.c_str(), (64 << 20) + 1), 0);
  clock_.Set(base::FromUnixSeconds(1765000124));
  auto st = OpenOK();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Settings().talk_style, "toggle");
  EXPECT_EQ(st->SetAsideAs(), path_ + ".corrupt-1765000124");
  struct stat sb {};
  ASSERT_EQ(::stat(st->SetAsideAs().c_str(), &sb), 0);
  // The full size at the new name shows that the file was moved whole and not cut to the part that
  // could be read.
  EXPECT_EQ(sb.st_size, (64 << 20) + 1);
  EXPECT_EQ(Read(path_), "<missing>");
  EXPECT_EQ(writes_, 0);
  // A valid file leaves nothing set aside.
  ::unlink(st->SetAsideAs().c_str());
  Seed(R"({"version":1,"settings":{"talk_style":"hold"}})");
  auto again = OpenOK();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Settings().talk_style, "hold");
  EXPECT_EQ(again->SetAsideAs(), "");
}

// Uses the overload that takes a clock object, so neither the fixture's clock nor its write hook
// plays a part here. The one clock has to serve both uses of time: the set-aside name and the end
// of quiet-today.
TEST_F(StoreTest, TakesTimeFromTheInjectedClock) {
  Seed("{");
  auto clk = std::make_shared<clock::ManualClock>(base::FromUnixSeconds(1770000000));
  auto st = Store::Open(dir_, clk);
  ASSERT_TRUE(st);
  EXPECT_EQ(Read(path_ + ".corrupt-1770000000"), "{");
  NotifyPrefsPatch p;
  p.quiet_today = true;
  ASSERT_TRUE((*st)->PatchNotifyPrefs(p));
  EXPECT_TRUE((*st)->NotifyPrefs().quiet_today);
  // 25 hours reach the next local midnight whatever the test machine's time zone, even on a day
  // that is an hour longer because the clocks go back.
  clk->Advance(std::chrono::hours(25));
  EXPECT_FALSE((*st)->NotifyPrefs().quiet_today);
}

// Version 2 is above kFileVersion, which is 1, so Open must stop. Falling back to the defaults
// would let the next change overwrite settings that a later build still needs.
TEST_F(StoreTest, NewerFileRefusedAndLeftUntouched) {
  const std::string content = R"({"version": 2, "device_id": "node-abc"})";
  Seed(content);
  auto st = Store::Open(Opts());
  ASSERT_FALSE(st);
  // Callers should test with Is, which sees through the wrapping; the text carries the two version
  // numbers for people to read.
  EXPECT_TRUE(st.error().Is(kErrNewerBuild));
  EXPECT_EQ(st.error().Text(),
            "store: settings were written by a newer Quivlets Node (file v2, this build reads up to v1)");
  EXPECT_EQ(Read(path_), content);
  // The folder list also rules out a set-aside copy, a backup or a leftover temporary file.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"settings.json"});
}

// A version that is present but is not a whole number of 0 or more stops Open with its own error.
// It is neither treated as version 0 nor answered with the defaults, since nothing can then be
// said about the format of the rest.
TEST_F(StoreTest, UnreadableVersionFieldFails) {
  for (std::string v : {"-1", "\"1\"", "1.5", "true", "[]"}) {
    SCOPED_TRACE(v);
    Seed(R"({"version": )" + v + "}");
    auto st = Store::Open(Opts());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "store: settings have an unreadable version field");
    EXPECT_FALSE(st.error().Is(kErrNewerBuild));
  }
}

// A file with no version member counts as version 0, where the settings sit at the top level.
// Migration moves talk_style under "settings" and "notifications" to "notify_prefs", and drops the
// unknown "junk". The backup must equal the old text byte for byte, because it is the one place
// where dropped members survive.
TEST_F(StoreTest, VersionZeroIsMigratedWithABackup) {
  const std::string v0 = R"({"talk_style": "hold", "notifications": {"draft_ready": false}, "junk": 1})";
  Seed(v0);
  auto st = OpenOK();
  ASSERT_TRUE(st);
  EXPECT_EQ(Read(path_ + ".v0.bak"), v0);
  Settings s = st->Settings();
  EXPECT_EQ(s.talk_style, "hold");
  EXPECT_FALSE(s.notifications.draft_ready);
  EXPECT_TRUE(s.notifications.task_finished);

  auto written = nlohmann::json::parse(Read(path_));
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["settings"]["talk_style"], "hold");
  EXPECT_FALSE(written["settings"].contains("junk"));
  EXPECT_FALSE(written.contains("notifications"));
  EXPECT_EQ(written["notify_prefs"]["draft_ready"], false);
  // The old file did not mention task_finished, so the migrated file spells out its default, true.
  EXPECT_EQ(written["notify_prefs"]["task_finished"], true);

  // The migrated file opens as version 1 without another backup or write.
  st.reset();
  // Clears the count left by the migration, so that the 0 below speaks for the second opening
  // alone.
  writes_ = 0;
  auto again = OpenOK();
  EXPECT_EQ(again->Settings().talk_style, "hold");
  EXPECT_EQ(writes_, 0);
}

// A migration that cannot be written stops Open and leaves the old file as it was, so a later
// start can try again. The injected error is plain text with no error code, yet it comes back as
// kErrDiskFull: the store recognises a full disk by the words "no space left on device".
TEST_F(StoreTest, VersionZeroBackupFailureStopsOpen) {
  Seed(R"({"talk_style": "hold"})");
  fail_writes_ = base::Error("open x: no space left on device");
  auto st = Store::Open(Opts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDiskFull));
  EXPECT_EQ(Read(path_), R"({"talk_style": "hold"})");
}

// The two keys are both "option+space", so the record parses but breaks a rule. One broken rule
// drops the whole record in memory, including the valid device id, wipe note and cursor; the
// snapshot equals a fresh File.
TEST_F(StoreTest, InvalidRecordIsSetAsideNotSilentlyLost) {
  const std::string content = R"({"version": 1, "device_id": "node-0123456789abcdef",
    "settings": {"hotkeys": {"summon": "option+space", "push_to_talk": "option+space"}},
    "key_wipe": {"reason": "device_removed", "at": "2026-01-02T03:04:05Z"},
    "sync_cursor": {"atom": "a1", "ms": 5}})";
  Seed(content);
  clock_.Set(base::FromUnixSeconds(1765000999));
  auto st = OpenOK();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Snapshot(), File{});
  EXPECT_EQ(st->Settings().hotkeys.push_to_talk, "option+shift+v");
  EXPECT_FALSE(st->KeyWipe());
  // The device id, the wipe note and the cursor survive in the set-aside copy.
  EXPECT_EQ(Read(path_ + ".corrupt-1765000999"), content);
  EXPECT_EQ(writes_, 0);
}

// Directories in the way of every set-aside name make the rename fail. Unreadable content must then
// stop the start-up (it would be overwritten at the next change); a readable but invalid record only
// falls back to the defaults and stays where it is.
TEST_F(StoreTest, SetAsideFailureStopsOnlyForUnreadableContent) {
  // The first case is broken JSON and the second is well-formed JSON with two equal keys. They
  // meet the same blocked names but must end differently.
  struct Case {
    std::string content;
    std::string error;  // empty: Open succeeds with the defaults
  };
  const Case cases[] = {
      {"{", "store: unreadable settings and could not set them aside: rename "},
      {R"({"version": 1, "device_id": "node-0123456789abcdef",
        "settings": {"hotkeys": {"summon": "option+space", "push_to_talk": "option+space"}}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Seed(c.content);
    clock_.Set(base::FromUnixSeconds(1765000555));
    const std::string blocker = path_ + ".corrupt-1765000555";
    std::vector<std::string> blockers = {blocker};
    // Set-aside tries the plain name and then ".1", ".2" and so on, kSetAsideNames names in all.
    // Blocking just the first would let the file slip to the next one and the rename would
    // succeed.
    for (int n = 1; n < base::kSetAsideNames; ++n) blockers.push_back(blocker + "." + std::to_string(n));
    for (const auto& b : blockers) ASSERT_TRUE(base::MakePrivateDir(b));
    auto st = Store::Open(Opts());
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ((*st)->Snapshot(), File{});
    } else {
      ASSERT_FALSE(st);
      // Compares the start only, because the rest holds the temporary path and the system's own
      // wording.
      EXPECT_THAT(st.error().Text(), StartsWith(c.error));
    }
    // In both cases the original must still be in place: with no copy made, it is the only one.
    EXPECT_EQ(Read(path_), c.content);
    EXPECT_EQ(writes_, 0);
    for (const auto& b : blockers) ::rmdir(b.c_str());
  }
}

// These values have the right JSON type but are refused by the rules, so Open succeeds with the
// defaults. The last one names just a canvas key: "option+shift+v" is the default push-to-talk
// key, so the clash shows only because rules are checked after the file is laid over the defaults.
TEST_F(StoreTest, InvalidShapesAtOpenFallBackToDefaults) {
  for (std::string settings : {
           R"({"talk_style": "push"})",
           R"({"voice_mode": "cloud"})",
           R"({"hotkeys": {"summon": "option space"}})",
           R"({"hotkeys": {"immersive": "option+shift+v"}})",
       }) {
    SCOPED_TRACE(settings);
    Seed(R"({"version": 1, "settings": )" + settings + "}");
    auto st = OpenOK();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Snapshot(), File{});
    EXPECT_EQ(Read(path_), "<missing>");
  }
}

// A member of the wrong JSON type is a harder failure than a refused value: Open returns an error
// and the file stays where it is, instead of being set aside. Numbers count too, as 1.5 does not
// fit the integer ms.
TEST_F(StoreTest, WrongMemberTypeFailsOpen) {
  for (std::string content : {
           R"({"version": 1, "settings": {"read_aloud": "yes"}})",
           R"({"version": 1, "settings": []})",
           R"({"version": 1, "sync_cursor": {"atom": "a", "ms": 1.5}})",
           R"({"version": 1, "sync_cursor": {"atom": "a", "ms": 1, "seen": [1]}})",
           R"({"version": 1, "device_id": 7})",
       }) {
    SCOPED_TRACE(content);
    Seed(content);
    auto st = Store::Open(Opts());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("store: settings do not fit this version's shape: "));
    EXPECT_EQ(Read(path_), content);
  }
}

// A bad stored voice or time is dropped by itself, unlike a bad hotkey, which costs the whole
// record. "yesterday" is no valid time in every case here, yet the last two cases keep their
// voice, so the rest of the settings survived.
TEST_F(StoreTest, StoredVoiceAndTimesAreCheckedAtOpen) {
  struct Case {
    std::string voice;
    std::optional<VoiceChoice> want;
  } cases[] = {
      {R"({"provider": "sarvam"})", std::nullopt},
      {R"({"provider": "azure", "voice": "x"})", std::nullopt},
      {R"({"provider": "google", "voice": "bad voice"})", std::nullopt},
      {R"({"provider": "groq"})", VoiceChoice{"groq", std::nullopt}},
      {R"({"provider": "google", "voice": "en-IN:Neural2.A"})", VoiceChoice{"google", "en-IN:Neural2.A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    Seed(R"({"version": 1, "settings": {"calls_seen_at": "yesterday", "read_aloud_voice": )" + c.voice +
         "}}");
    auto st = OpenOK();
    ASSERT_TRUE(st);
    // "sarvam" without a voice gives nothing because it is the default, while "groq" without a
    // voice is a real choice and is kept.
    EXPECT_EQ(st->Settings().read_aloud_voice, c.want);
    EXPECT_FALSE(st->Settings().calls_seen_at);
  }
}

// Pins the file text down to member order, indentation and the final newline, so a change to the
// encoder that would alter files on disk shows up here. Unknown members in the seed must be gone
// after the first write, and the patched strings must be stored trimmed.
TEST_F(StoreTest, FileLayoutIsExact) {
  Seed(R"({"version": 1, "future_member": {"x": 1}, "settings": {"mic_name": "orphan", "unknown": 2}})");
  auto st = OpenOK();
  SettingsPatch p;
  // The members are summon, push_to_talk and immersive, in that order; nullopt leaves a key as it
  // is.
  p.hotkeys = HotkeysPatch{std::nullopt, std::nullopt, "cmd+k"};
  p.device_label = "  Work laptop ";
  p.call_dnd = true;
  // Stored the other way round: false here becomes "outside_pictures_off": true in the file.
  p.outside_pictures = false;
  p.mic_uid = " BuiltIn ";
  p.mic_name = "MacBook Microphone";
  p.read_aloud_voice = VoiceChoice{"google", "en-IN"};
  p.calls_seen_at = "2026-01-02T03:04:05Z";
  p.notifications = NotifyPrefsPatch{};
  p.notifications->dm = false;
  ASSERT_TRUE(st->PatchSettings(p));
  // The last 250 of these milliseconds appear in the file as ".25", with the trailing zero
  // dropped.
  ASSERT_TRUE(st->SetKeyWipe("device_removed", base::FromUnixMillis(1767323045250)));
  ASSERT_TRUE(st->SetWake(true, "hey  there"));
  // The failed map is sorted by key, so "conv-a" comes first in the file although it is given
  // second. The seen ids below are a list and keep the order given.
  ASSERT_TRUE(st->SetSyncCursor("atom-1", 1700, {{"conv-b", 20}, {"conv-a", 10}}));
  ASSERT_TRUE(st->SetSyncSeen("atom-1", {"m2", "m1"}));
  ASSERT_TRUE(st->RotateDeviceID());
  // The id is random, so it is taken from the snapshot and spliced into the expected text.
  std::string id = st->Snapshot().device_id;

  EXPECT_EQ(Read(path_), R"({
  "version": 1,
  "device_id": ")" + id + R"(",
  "settings": {
    "hotkeys": {
      "summon": "option+space",
      "push_to_talk": "option+shift+v",
      "immersive": "cmd+k"
    },
    "talk_style": "toggle",
    "launch_at_login": false,
    "voice_mode": "sarvam",
    "read_aloud": false,
    "device_label": "Work laptop",
    "call_dnd": true,
    "outside_pictures_off": true,
    "mic_uid": "BuiltIn",
    "mic_name": "MacBook Microphone",
    "calls_seen_at": "2026-01-02T03:04:05Z",
    "read_aloud_voice": {
      "provider": "google",
      "voice": "en-IN"
    }
  },
  "notify_prefs": {
    "draft_ready": true,
    "task_finished": true,
    "dm": false
  },
  "key_wipe": {
    "reason": "device_removed",
    "at": "2026-01-02T03:04:05.25Z"
  },
  "wake": {
    "enabled": true,
    "phrase": "hey there"
  },
  "sync_cursor": {
    "atom": "atom-1",
    "ms": 1700,
    "failed": {
      "conv-a": 10,
      "conv-b": 20
    },
    "seen": [
      "m2",
      "m1"
    ]
  }
}
)");
  struct stat sb;
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // What was written reads back as the same record.
  auto again = Store::Open(Opts());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), st->Snapshot());
}

// ---- Patching ------------------------------------------------------------------------------------------

TEST_F(StoreTest, PatchRefusals) {
  // Push-to-talk is seeded with "option+space", the default summon key, so that a patch can try to
  // move summon back onto it.
  Seed(R"({"version": 1, "settings": {"hotkeys": {"summon": "cmd+k", "push_to_talk": "option+space"}}})");
  struct Case {
    const char* name;
    SettingsPatch patch;
    std::string want;
  };
  // Takes the keys in the order summon, push-to-talk, canvas; an empty pair of braces means the
  // key is not in the patch.
  auto hk = [](std::optional<std::string> s, std::optional<std::string> p, std::optional<std::string> i) {
    SettingsPatch patch;
    patch.hotkeys = HotkeysPatch{std::move(s), std::move(p), std::move(i)};
    return patch;
  };
  auto with = [](auto fn) {
    SettingsPatch p;
    fn(p);
    return p;
  };
  // Spelling is checked before clashes. "Shift + Alt + Space" is refused for its spaces, although
  // it has the same normal form as "shift+alt+space", which gets as far as the clash check. That
  // one becomes "option+shift+space", the canvas default, which stays reserved because no canvas
  // key is set.
  std::vector<Case> cases = {
      {"summon onto push-to-talk in another case", hk("OPTION+SPACE", {}, {}),
       "store: invalid value: summon and push-to-talk share a key"},
      {"summon onto push-to-talk by exact text", hk("option+space", {}, {}),
       "store: invalid value: summon and push-to-talk share a key"},
      {"push-to-talk onto the canvas default", hk({}, "Shift + Alt + Space", {}),
       "store: invalid value: hotkey \"Shift + Alt + Space\""},
      {"push-to-talk onto the canvas default, no spaces", hk({}, "shift+alt+space", {}),
       "store: invalid value: that key is the canvas key's default"},
      {"canvas onto summon", hk({}, {}, "CMD+K"), "store: invalid value: summon and canvas share a key"},
      {"canvas onto push-to-talk", hk({}, {}, "alt+space"),
       "store: invalid value: push-to-talk and canvas share a key"},
      {"space inside a key", hk("option space", {}, {}), "store: invalid value: hotkey \"option space\""},
      {"non-ASCII key", hk("option+\xc3\xa9", {}, {}), "store: invalid value: hotkey \"option+é\""},
      {"empty key", hk({}, "", {}), "store: invalid value: hotkey \"\""},
      {"49-byte key", hk(std::string(49, 'k'), {}, {}),
       "store: invalid value: hotkey \"" + std::string(49, 'k') + "\""},
      {"talk style", with([](SettingsPatch& p) { p.talk_style = "push"; }),
       "store: invalid value: talk_style \"push\""},
      {"voice mode", with([](SettingsPatch& p) { p.voice_mode = "cloud"; }),
       "store: invalid value: voice_mode \"cloud\""},
      {"blank label", with([](SettingsPatch& p) { p.device_label = " \t "; }),
       "store: invalid value: device_label must be 1 to 60 characters"},
      {"61-character label", with([](SettingsPatch& p) {
         std::string l;
         // Each "é" takes two bytes in UTF-8, so the label is 61 characters but 122 bytes long.
         for (int i = 0; i < 61; ++i) l += "\xc3\xa9";
         p.device_label = l;
       }),
       "store: invalid value: device_label must be 1 to 60 characters"},
      {"provider", with([](SettingsPatch& p) {
         p.read_aloud_voice = VoiceChoice{"azure", std::nullopt};
       }),
       "store: invalid value: speech provider \"azure\""},
      {"voice id", with([](SettingsPatch& p) {
         p.read_aloud_voice = VoiceChoice{"groq", "a b"};
       }),
       "store: invalid value: voice id"},
  };
  auto st = OpenOK();
  // One store serves every case, so a refusal that changed something would show in this comparison
  // or upset a later case.
  const File before = st->Snapshot();
  const std::string on_disk = Read(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st->PatchSettings(c.patch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(r.error().Is(kErrInvalidValue));
  }
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(st->Snapshot(), before);
  EXPECT_EQ(Read(path_), on_disk);
}

TEST_F(StoreTest, KeyPatchesThatPass) {
  auto st = OpenOK();
  // A canvas key makes option+shift+space free for the other slots.
  SettingsPatch p;
  // Both keys arrive in one patch, and push-to-talk may take the canvas default only because the
  // same patch gives the canvas "cmd+j". The clash rules therefore have to look at the merged
  // result, not at one key at a time.
  p.hotkeys = HotkeysPatch{std::nullopt, "shift+alt+space", "cmd+j"};
  auto r = st->PatchSettings(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->hotkeys.summon, "option+space");
  EXPECT_EQ(r->hotkeys.push_to_talk, "shift+alt+space");  // kept exactly as sent
  EXPECT_EQ(r->hotkeys.immersive, "cmd+j");
  // Re-sending a key in another spelling is not a change, so it cannot clash.
  p.hotkeys = HotkeysPatch{"Option+Space", std::nullopt, std::nullopt};
  ASSERT_TRUE(st->PatchSettings(p));
  // The new spelling replaces the old one; the normal form is used to compare keys and is not what
  // gets stored.
  EXPECT_EQ(st->Settings().hotkeys.summon, "Option+Space");
}

// Hotkeys and notifications merge member by member, so the second patch leaves summon, draft_ready
// and hands alone. The voice is a single value: provider and voice belong together, and keeping
// "en-IN-A" under "groq" would mix two providers.
TEST_F(StoreTest, PatchMergesFieldByField) {
  auto st = OpenOK();
  SettingsPatch first;
  first.hotkeys = HotkeysPatch{"cmd+k", std::nullopt, std::nullopt};
  first.notifications = NotifyPrefsPatch{};
  first.notifications->draft_ready = false;
  first.notifications->hands = true;
  first.read_aloud_voice = VoiceChoice{"google", "en-IN-A"};
  first.mic_uid = "usb-1";
  first.mic_name = " Desk mic ";
  first.read_aloud = true;
  ASSERT_TRUE(st->PatchSettings(first));

  SettingsPatch second;
  second.hotkeys = HotkeysPatch{std::nullopt, "cmd+shift+t", std::nullopt};
  second.notifications = NotifyPrefsPatch{};
  second.notifications->task_finished = false;
  second.read_aloud_voice = VoiceChoice{"groq", std::nullopt};  // replaced whole: the voice goes
  auto r = st->PatchSettings(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hotkeys.summon, "cmd+k");
  EXPECT_EQ(r->hotkeys.push_to_talk, "cmd+shift+t");
  EXPECT_FALSE(r->notifications.draft_ready);
  EXPECT_FALSE(r->notifications.task_finished);
  EXPECT_EQ(r->notifications.hands, true);
  // Neither patch named dm, so it stays absent, which is different from off.
  EXPECT_FALSE(r->notifications.dm);
  EXPECT_EQ(r->read_aloud_voice, (VoiceChoice{"groq", std::nullopt}));
  EXPECT_EQ(r->mic_uid, "usb-1");
  EXPECT_EQ(r->mic_name, "Desk mic");
  EXPECT_TRUE(r->read_aloud);

  // The default voice is stored as no choice.
  SettingsPatch third;
  third.read_aloud_voice = VoiceChoice{"sarvam", std::nullopt};
  EXPECT_FALSE(st->PatchSettings(third)->read_aloud_voice);

  // An empty microphone clears its name; a name alone without a microphone is ignored.
  SettingsPatch clear;
  // The id is trimmed before it is judged, so two spaces count as empty.
  clear.mic_uid = "  ";
  r = st->PatchSettings(clear);
  EXPECT_EQ(r->mic_uid, "");
  EXPECT_EQ(r->mic_name, "");
  SettingsPatch name_only;
  name_only.mic_name = "Ghost";
  EXPECT_EQ(st->PatchSettings(name_only)->mic_name, "");

  SettingsPatch label;
  label.device_label = "  x  ";
  label.outside_pictures = false;
  r = st->PatchSettings(label);
  EXPECT_EQ(r->device_label, "x");
  EXPECT_FALSE(r->outside_pictures);
  EXPECT_FALSE(st->OutsidePictures());
  // The API value and the stored one are opposites; code that reads the record directly must turn
  // it round.
  EXPECT_TRUE(st->Snapshot().settings.outside_pictures_off);
}

// Parsing checks types alone and leaves out what the JSON leaves out: push_to_talk stays empty, so
// the patch will not touch it. The rules about values are applied later, when the store takes the
// patch.
TEST_F(StoreTest, PatchFromJsonIgnoresUnknownAndRefusesWrongTypes) {
  auto p = SettingsPatchFromJson(nlohmann::json::parse(
      R"({"hotkeys": {"summon": "cmd+k"}, "notifications": {"dm": true}, "someday": 1,
          "read_aloud_voice": {"provider": "groq"}})"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->hotkeys->summon, "cmd+k");
  EXPECT_FALSE(p->hotkeys->push_to_talk);
  EXPECT_EQ(p->notifications->dm, true);
  EXPECT_EQ(p->read_aloud_voice->provider, "groq");

  auto bad = SettingsPatchFromJson(nlohmann::json::parse(R"({"call_dnd": "yes"})"));
  ASSERT_FALSE(bad);
  // The message names the member, so a client can tell which part of its request was refused.
  EXPECT_THAT(bad.error().Text(), StartsWith("store: call_dnd: "));
  EXPECT_FALSE(NotifyPrefsPatchFromJson(nlohmann::json::array()));
}

// ---- Notification preferences ------------------------------------------------------------------------

class QuietTodayTest : public StoreTest {
 protected:
  // Pins the local time zone, because quiet-today ends at local midnight. In this TZ format a
  // minus sign means east of UTC. The old value is copied into a string first, as the pointer from
  // getenv may not stay valid once setenv is called.
  void SetUp() override {
    StoreTest::SetUp();
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "QQQ-2", 1);  // two hours east of UTC, no daylight saving
    ::tzset();
  }
  // TZ belongs to the whole process, so it is put back for the tests that follow. If it was not
  // set before, it is removed and not set to an empty string.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(QuietTodayTest, QuietUntilTheNextLocalMidnight) {
  // 23:59 local is 21:59 UTC.
  clock_.Set(*base::ParseRFC3339("2026-03-10T21:59:00Z"));
  auto st = OpenOK();
  NotifyPrefsPatch p;
  p.quiet_today = true;
  auto r = st->PatchNotifyPrefs(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->quiet_today);
  // The API gives the end in UTC, while the file keeps local time with its offset: midnight on 11
  // March at +02:00 is 22:00 UTC on 10 March.
  EXPECT_EQ(r->quiet_until, "2026-03-10T22:00:00Z");
  EXPECT_EQ(st->Snapshot().notify_prefs.quiet_until, "2026-03-11T00:00:00+02:00");
  EXPECT_EQ(writes_, 1);

  // 59 seconds on it is 21:59:59 UTC and still quiet. The next second is exactly 22:00:00, and
  // quiet is already over: the end itself is not included.
  clock_.Advance(59s);
  EXPECT_TRUE(st->NotifyPrefs().quiet_today);
  clock_.Advance(1s);
  auto after = st->NotifyPrefs();
  EXPECT_FALSE(after.quiet_today);
  EXPECT_FALSE(after.quiet_until);
  EXPECT_FALSE(st->Settings().notifications.quiet_today);
  // Expiry is worked out at each read, so passing midnight costs no write; the old end simply
  // stops counting.
  EXPECT_EQ(writes_, 1);

  // Turning it off removes the stored end; the file is written even when nothing else changed.
  clock_.Set(*base::ParseRFC3339("2026-03-10T12:00:00Z"));
  ASSERT_TRUE(st->PatchNotifyPrefs(p));
  p.quiet_today = false;
  ASSERT_TRUE(st->PatchNotifyPrefs(p));
  EXPECT_FALSE(st->Snapshot().notify_prefs.quiet_until);
  ASSERT_TRUE(st->PatchNotifyPrefs(NotifyPrefsPatch{}));
  // One write from before, then one each for switching on, switching off and the empty patch.
  EXPECT_EQ(writes_, 4);
}

// These switches can be on, off or absent. The three that were not set must stay absent in the
// result and in the JSON, so that a reader can tell "not chosen" from "off".
TEST_F(StoreTest, ThreeValuedSwitchesKeepAbsent) {
  auto st = OpenOK();
  NotifyPrefsPatch p;
  p.calls = false;
  p.workbench = true;
  auto r = st->PatchNotifyPrefs(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calls, false);
  EXPECT_EQ(r->workbench, true);
  EXPECT_FALSE(r->dm);
  EXPECT_FALSE(r->whispers);
  EXPECT_FALSE(r->hands);
  auto j = ToJson(*r);
  EXPECT_FALSE(j.contains("dm"));
  EXPECT_EQ(j["calls"], false);
}

// ---- Device id -----------------------------------------------------------------------------------------

TEST(DeviceIDRule, OneRuleForMadeAndAccepted) {
  // The edges are 1 and 48 characters after the prefix. Upper case, "_", a missing tail and text
  // before "node-" are all refused.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"node-0123456789abcdef", true},
      {"node-a", true},
      {"node-" + std::string(48, 'z'), true},
      {"node-" + std::string(49, 'z'), false},
      {"node-", false},
      {"default", false},
      {"node-ABC", false},
      {"node-a_b", false},
      {"Node-abc", false},
      {"node-a-b-9", true},
      {"xnode-abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDeviceID(c.id), c.ok) << c.id;
  for (int i = 0; i < 20; ++i) {
    std::string id = NewDeviceID();
    // 5 characters of "node-" and 16 hex digits make 21.
    EXPECT_EQ(id.size(), 21u);
    EXPECT_TRUE(IsValidDeviceID(id)) << id;
    // The search starts at 5, just past the prefix. Made ids use hex digits alone, a narrower set
    // than the rule accepts.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
}

// The stored "default" is not a valid id, so the first call makes a new one and writes it. The
// second call finds it in memory, which is why the count stays at 1, and the reopened store finds
// it in the file.
TEST_F(StoreTest, DeviceIDIsMadeOnceAndKept) {
  Seed(R"({"version": 1, "device_id": "default"})");
  auto st = OpenOK();
  auto id = st->DeviceID();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "default");
  EXPECT_TRUE(IsValidDeviceID(*id));
  EXPECT_EQ(id->size(), 21u);
  EXPECT_EQ(*st->DeviceID(), *id);
  EXPECT_EQ(writes_, 1);
  st.reset();
  EXPECT_EQ(*OpenOK()->DeviceID(), *id);
}

TEST_F(StoreTest, DeviceIDFailuresKeepNothing) {
  Options o = Opts();
  // Fails before there is an id to write, so the error comes back with the "store: " prefix and
  // the count stays 0.
  o.random_bytes = [](size_t) -> base::Result<std::string> { return base::Fail("random: no entropy"); };
  auto st = Store::Open(o);
  ASSERT_TRUE(st);
  auto id = (*st)->DeviceID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "store: random: no entropy");
  EXPECT_EQ(writes_, 0);

  auto st2 = OpenOK();
  fail_writes_ = base::Error("rename a b: no space left on device");
  auto id2 = st2->DeviceID();
  ASSERT_FALSE(id2);
  EXPECT_TRUE(id2.error().Is(kErrDiskFull));
  // The id is written before it is kept in memory. If the order were reversed, a failed write
  // would leave the daemon using an id that is gone after a restart.
  EXPECT_EQ(st2->Snapshot().device_id, "");
}

// The first rotation has nothing to replace and reports an empty old id; the second reports the
// first one's new id. DeviceID afterwards returns the rotated id and makes no further one.
TEST_F(StoreTest, RotateGivesOldAndNew) {
  auto st = OpenOK();
  auto first = st->RotateDeviceID();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->old_id, "");
  EXPECT_TRUE(IsValidDeviceID(first->new_id));
  auto second = st->RotateDeviceID();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->old_id, first->new_id);
  EXPECT_NE(second->new_id, first->new_id);
  EXPECT_EQ(*st->DeviceID(), second->new_id);
}

// ---- Wipe note, wake, cursor -----------------------------------------------------------------------------

TEST_F(StoreTest, KeyWipeNote) {
  auto st = OpenOK();
  ASSERT_TRUE(st->SetKeyWipe("", clock_.Now()));
  // Removing a note that is not there is not a change, so the file is not written.
  EXPECT_EQ(writes_, 0);
  base::Time at = base::FromUnixSeconds(1767323045);
  ASSERT_TRUE(st->SetKeyWipe("closed_sanctuary", at));
  auto note = st->KeyWipe();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->reason, "closed_sanctuary");
  EXPECT_EQ(note->at, at);
  // The file holds the time as text, with no fraction when it falls on a whole second.
  EXPECT_EQ(st->Snapshot().key_wipe->at, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(st->SetKeyWipe("", clock_.Now()));
  EXPECT_FALSE(st->KeyWipe());
  EXPECT_EQ(writes_, 2);
}

// Switch and phrase are set independently, and nullopt leaves one as it is. Turning the switch on
// alone stores no phrase, so reading still gives "Alpha".
TEST_F(StoreTest, WakePhrase) {
  auto st = OpenOK();
  EXPECT_EQ(st->Wake().enabled, false);
  EXPECT_EQ(st->Wake().phrase, "Alpha");
  ASSERT_TRUE(st->SetWake(true, std::nullopt));
  EXPECT_EQ(st->Wake().enabled, true);
  EXPECT_EQ(st->Wake().phrase, "Alpha");
  ASSERT_TRUE(st->SetWake(std::nullopt, "  hey \t  there  "));
  EXPECT_EQ(st->Wake().phrase, "hey there");
  EXPECT_EQ(st->Wake().enabled, true);
  int before = writes_;
  // 41 characters is one too many, and three spaces shrink to none.
  for (std::string bad : {std::string(41, 'a'), std::string("   ")}) {
    auto r = st->SetWake(false, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store: invalid value: a wake phrase is 1 to 40 characters");
    EXPECT_TRUE(r.error().Is(kErrInvalidValue));
  }
  EXPECT_EQ(writes_, before);
  // The refused calls also asked for the switch to go off. It is still on, so a bad phrase refuses
  // the call as a whole.
  EXPECT_TRUE(st->Wake().enabled);
  ASSERT_TRUE(st->SetWake(std::nullopt, std::string(40, 'a')));
  ASSERT_TRUE(st->SetWake(std::nullopt, std::nullopt));  // written even when nothing changed
  EXPECT_EQ(writes_, before + 2);
}

TEST_F(StoreTest, SyncCursorAndSeen) {
  auto st = OpenOK();
  ASSERT_TRUE(st->SetSyncSeen("a1", {}));
  // An empty list for an atom with no stored cursor carries no news, so it is not written.
  EXPECT_EQ(writes_, 0);
  ASSERT_TRUE(st->SetSyncSeen("a1", {"m1"}));
  EXPECT_EQ(writes_, 1);
  // Storing seen ids first creates the record with ms at 0. SyncCursor treats that as no cursor
  // yet, while SyncSeen already answers from the same record.
  EXPECT_FALSE(st->SyncCursor("a1"));  // ms is still 0
  EXPECT_EQ(st->SyncSeen("a1"), std::vector<std::string>{"m1"});
  EXPECT_FALSE(st->SyncSeen("a2"));

  ASSERT_TRUE(st->SetSyncCursor("a1", 500, {{"c1", 7}}));
  auto c = st->SyncCursor("a1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ms, 500);
  EXPECT_EQ(c->failed, (std::map<std::string, int64_t>{{"c1", 7}}));
  EXPECT_EQ(st->SyncSeen("a1"), std::vector<std::string>{"m1"});  // kept for the same atom
  EXPECT_EQ(writes_, 2);
  // Cursor and seen list are written only when they differ from what is stored, unlike the wake
  // and notification setters, which write even without a change.
  ASSERT_TRUE(st->SetSyncCursor("a1", 500, {{"c1", 7}}));  // unchanged: not written
  ASSERT_TRUE(st->SetSyncSeen("a1", {"m1"}));
  EXPECT_EQ(writes_, 2);
  EXPECT_FALSE(st->SyncCursor(""));

  // Another atom's cursor drops the first atom's seen ids.
  ASSERT_TRUE(st->SetSyncCursor("a2", 900, {}));
  EXPECT_FALSE(st->SyncCursor("a1"));
  EXPECT_FALSE(st->SyncSeen("a1"));
  // An empty list, not an absent one: the record now belongs to "a2", which has no seen ids yet.
  // Seen ids of "a1" must not carry over to another atom.
  EXPECT_EQ(st->SyncSeen("a2"), std::vector<std::string>{});
  EXPECT_FALSE(st->Snapshot().sync_cursor->failed.size());

  ASSERT_TRUE(st->ClearSyncCursor());
  EXPECT_FALSE(st->SyncCursor("a2"));
  int before = writes_;
  ASSERT_TRUE(st->ClearSyncCursor());
  EXPECT_EQ(writes_, before);
}

// ---- Writing -------------------------------------------------------------------------------------------

TEST_F(StoreTest, FullDiskLeavesEverythingAsItWas) {
  auto st = OpenOK();
  SettingsPatch p;
  p.talk_style = "hold";
  ASSERT_TRUE(st->PatchSettings(p));
  const std::string on_disk = Read(path_);
  const File before = st->Snapshot();

  // Two different wordings, a full disk and a used-up quota, must both be reported as disk full,
  // with the cause kept in the text.
  for (std::string cause : {"rename a b: no space left on device", "write x: disk quota exceeded"}) {
    fail_writes_ = base::Error(cause);
    p.talk_style = "toggle";
    auto r = st->PatchSettings(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrDiskFull));
    EXPECT_EQ(r.error().Text(), "store: disk full: " + cause);
  }
  // Other failures get the "store: " prefix but not kErrDiskFull, so callers do not tell the user
  // to free space when permission is the problem.
  fail_writes_ = base::Error("open x: permission denied");
  auto other = st->SetWake(true, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(kErrDiskFull));
  EXPECT_EQ(other.error().Text(), "store: open x: permission denied");
  // Holds after three failed writes through two different methods: memory changes only once the
  // file has been written.
  EXPECT_EQ(st->Snapshot(), before);
  EXPECT_EQ(Read(path_), on_disk);
}

TEST_F(StoreTest, FailedRenameLeavesNoTemporaryFile) {
  // The store is opened while the path is still free, so the folder put there next gets in the way
  // of writing and not of opening.
  auto st = OpenOK();
  // A folder where the file should be makes the final rename fail for real.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  // Puts a file inside, so the folder in the way is not empty and cannot simply be replaced.
  ASSERT_TRUE(base::WriteFileAtomic(path_ + "/keep", "x"));
  SettingsPatch p;
  p.talk_style = "hold";
  auto r = st->PatchSettings(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("store: "));
  EXPECT_EQ(st->Settings().talk_style, "toggle");
  // Only the blocking folder is left, which shows that the failed write removed its own temporary
  // file.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"settings.json"});
}

// The first three names are leftovers and must go. The others each miss one part of the pattern: a
// set-aside copy, a name without the ".tmp" mark, and a name that does not start with ".settings".
TEST_F(StoreTest, CleanStaleRemovesOnlyLeftoverTemporaries) {
  auto st = OpenOK();
  for (std::string n : {".settings-abc.tmp", ".settings.json.tmp-0a1b2c", ".settings.json.v0.bak.tmp-99",
                        "settings.json.corrupt-1", ".settings-keep", "other.tmp"}) {
    Write(dir_ + "/" + n, "x");
  }
  // The name fits the pattern, but it is a folder, and those are left alone.
  ASSERT_EQ(::mkdir((dir_ + "/.settings-dir.tmp").c_str(), 0700), 0);
  st->CleanStale();
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{".settings-dir.tmp", ".settings-keep", "other.tmp",
                                                     "settings.json.corrupt-1"}));
}

// ---- Concurrency ---------------------------------------------------------------------------------------

TEST_F(StoreTest, OperationsNeverInterleave) {
  // Counts the threads now inside the write hook; the store's lock has to keep it at 0 or 1.
  std::atomic<int> in_write{0};
  std::atomic<bool> overlapped{false};
  Options o = Opts();
  o.write_file = [&](const std::string& path, std::string_view data) -> base::Status {
    // fetch_add returns the count from before, so anything but 0 means that another write was
    // still running.
    if (in_write.fetch_add(1) != 0) overlapped = true;
    auto st = base::WriteFileAtomic(path, data);
    in_write.fetch_sub(1);
    return st;
  };
  auto opened = Store::Open(o);
  ASSERT_TRUE(opened);
  Store& st = **opened;

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing it; everything else is shared
    // by reference and lives until after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Six threads make 15 calls each, 90 in all. Adding t starts the threads on different
        // operations, and over 15 rounds each thread runs each of the five branches three times.
        switch ((t + i) % 5) {
          case 0: {
            SettingsPatch p;
            p.device_label = fmt::format("laptop {}-{}", t, i);
            p.notifications = NotifyPrefsPatch{};
            p.notifications->dm = (i % 2) == 0;
            EXPECT_TRUE(st.PatchSettings(p));
            break;
          }
          case 1:
            // The values differ between threads, as i stays below 100: thread 5 at i = 11 gives
            // 512. No call is therefore skipped as unchanged, and the added 1 keeps ms above 0.
            EXPECT_TRUE(st.SetSyncCursor("atom", 1 + t * 100 + i, {}));
            break;
          case 2:
            EXPECT_TRUE(st.SetSyncSeen("atom", {fmt::format("m{}", i)}));
            break;
          case 3:
            // Threads may race to make the first id; the one that gets the lock makes it and the
            // others must find it there.
            EXPECT_TRUE(st.DeviceID());
            break;
          default:
            EXPECT_TRUE(st.SetWake(i % 2 == 0, std::nullopt));
            (void)st.Settings();
            (void)st.SyncCursor("atom");
        }
      }
    });
  }
  // The joins come before the checks, so the snapshot and the file are compared at rest.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // The file and the memory agree after all of it.
  EXPECT_EQ(Read(path_), EncodeFileText(st.Snapshot()));
  auto again = Store::Open(Opts());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), st.Snapshot());
}

// ---- Pure rules --------------------------------------------------------------------------------------

TEST(NormalizeAccel, Forms) {
  // Covers the other names for modifiers, upper case, spaces around "+", order and repeats.
  // "Command+Meta+Super+x" names one modifier three times and becomes "cmd+x". "a++" comes back
  // unchanged, so empty parts between plus signs are not dropped.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"option+shift+space", "option+shift+space"},
      {"Shift + Alt + Space", "option+shift+space"},
      {"SPACE+opt+SHIFT", "option+shift+space"},
      {"cmd+ctrl+k", "ctrl+cmd+k"},
      {"Command+Meta+Super+x", "cmd+x"},
      {"control+a+b", "ctrl+a+b"},
      {"k", "k"},
      {"a++", "a++"},
      {"", ""},
      {"shift+shift", "shift"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAccel(c.in), c.want) << c.in;
}

TEST(NormalizeVoice, Rules) {
  EXPECT_EQ(*NormalizeVoice("sarvam", std::nullopt), std::nullopt);
  // With a voice named, the default provider does give a record, because the choice is no longer
  // the default.
  EXPECT_EQ(*NormalizeVoice("sarvam", "meera"), (VoiceChoice{"sarvam", "meera"}));
  EXPECT_EQ(*NormalizeVoice("google", std::nullopt), (VoiceChoice{"google", std::nullopt}));
  EXPECT_TRUE(NormalizeVoice("groq", std::string(64, 'v')));
  EXPECT_FALSE(NormalizeVoice("groq", std::string(65, 'v')));
  // An empty voice that is present is refused, while an absent one is accepted: leaving the voice
  // out is how a caller asks for the provider alone. The longest accepted id is 64 bytes.
  EXPECT_FALSE(NormalizeVoice("groq", ""));
  // Provider names are compared exactly, so a capital letter is enough for a refusal.
  EXPECT_FALSE(NormalizeVoice("Google", std::nullopt));
  EXPECT_EQ(NormalizeVoice("", std::nullopt).error().Text(), "store: invalid value: speech provider \"\"");
}

}  // namespace
}  // namespace quiv::store
