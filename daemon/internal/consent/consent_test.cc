#include "internal/consent/consent.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Under AddressSanitizer the heap is the sanitizer's own and mallinfo2 does not see it; GCC ships no
// header for the sanitizer's allocator, and the dev build compiles this with GCC.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
// HeapInUse tests this macro. Where it is not defined the preprocessor reads it as 0, and the
// function falls back to mallinfo2. The two conditions above are nested because a compiler without
// __has_feature could not parse the call in one combined expression.
#define QUIV_ASAN_HEAP 1
#endif
#endif

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/consent/consent_draft.h"
#include "internal/consent/consent_readask.h"
#include "internal/consent/consent_release.h"
#include "internal/consent/lite.h"
#include "testing/bus/private_bus.h"
#include "testing/fork_ready.h"
#include "testing/tmptree.h"

namespace quiv::consent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The session manager as a map that tests edit directly. The methods lock mu, but a test that
// reads sent or changes recs by hand mostly does so without it, which works because those tests
// run consent's work on the test's own thread.
class FakeSessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(workbench::kErrNoSession);
    return it->second;
  }
  // The copy comes out in sid order because recs is an ordered map, so that code walking the list
  // meets the sessions in the same order on every run.
  std::vector<workbench::Record> List() const override {
    std::lock_guard<std::mutex> l(mu);
    std::vector<workbench::Record> out;
    for (auto& [_, r] : recs) out.push_back(r);
    return out;
  }
  // Takes bytes for a sid that has no record as well. A refusal of an unknown session in a test
  // therefore comes from consent's own check and not from this fake.
  base::Status SendBytes(const std::string& sid, std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mu);
    sent.emplace_back(sid, std::string(bytes));
    return {};
  }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("fake: no start");
  }
  base::Status Stop(const std::string&) override { return {}; }
  // Replaces the whole record. Fields it does not take, such as created_by and needs, go back to
  // their defaults, so a test that wants them set has to write them into recs after this call.
  void Put(const std::string& sid, const std::string& kind, const std::string& state, bool seat = false) {
    workbench::Record r;
    r.sid = sid;
    r.kind = kind;
    r.state = state;
    r.seat = seat;
    std::lock_guard<std::mutex> l(mu);
    recs[sid] = r;
  }
  mutable std::mutex mu;
  std::map<std::string, workbench::Record> recs;
  std::vector<std::pair<std::string, std::string>> sent;
};

// Prompts are held in two maps that know nothing of each other: PendingByID reads pending by
// prompt id, and PendingPrompts reads open_cards by session id. A test has to fill the one that
// the path it checks will ask, and an approval put in one is not seen through the other.
class FakePrompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  // Notes the answer as "id/digest/by" and leaves the prompt in pending. That is why AnswerTable
  // can allow p1 and then still have a deny of the same p1 accepted.
  base::Status Approve(const std::string& id, const std::string& digest, const std::string& by) override {
    approved.push_back(id + "/" + digest + "/" + by);
    return {};
  }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string&) const override { return mode; }
  std::pair<workbench::Approval, bool> PendingByID(const std::string& id) const override {
    auto it = pending.find(id);
    if (it == pending.end()) return {{}, false};
    return {it->second, true};
  }
  std::vector<workbench::Approval> PendingPrompts(const std::string& sid) const override {
    auto it = open_cards.find(sid);
    return it == open_cards.end() ? std::vector<workbench::Approval>{} : it->second;
  }
  // One counter serves all sessions. Tests raise it from on_wait to play a prompt that appears
  // between the typed text and its Enter.
  uint64_t PromptGen(const std::string&) const override { return gen; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string& reason) override {
    released.push_back(reason);
    return 0;
  }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string&) const override { return false; }
  std::map<std::string, workbench::Approval> pending;
  std::map<std::string, std::vector<workbench::Approval>> open_cards;
  std::string mode;
  uint64_t gen = 0;
  std::vector<std::string> approved, released;
};

// Records what consent asks of the phone link and does nothing else. CloseAll leaves phones as it
// was, so a second pause closes again and adds a second entry to closed, which
// KillSwitchStopsEverythingOnce relies on.
class RecLink final : public ConsentLink {
 public:
  void CloseAll(const std::string& reason) override { closed.push_back(reason); }
  std::vector<std::shared_ptr<ConsentPhone>> Phones() override { return phones; }
  void SetPresence(bool awake, bool locked, bool active, const std::string&, const std::string&) override {
    presence.push_back({awake, locked, active});
  }
  std::vector<std::string> closed;
  std::vector<std::shared_ptr<ConsentPhone>> phones;
  std::vector<std::array<bool, 3>> presence;
};

// A channel with a fixed id, scope and ready flag for tests that look only at attachment and
// counting. It keeps no messages; tests that read replies use WirePhone further down.
class Phone final : public ConsentPhone {
 public:
  Phone(std::string d, std::string s, bool r) : dev(std::move(d)), scope(std::move(s)), ready(r) {}
  std::string DeviceID() const override { return dev; }
  std::string Scope() const override { return scope; }
  bool Ready() const override { return ready; }
  std::string dev, scope;
  bool ready;
};

// Tokens as the hands engine issues them: one use, one subject, a hold or not.
class Tokens final : public Witness {
 public:
  std::string Issue(const std::string& subject, bool hold) {
    std::string t = "t" + std::to_string(++n);
    open[t] = {subject, hold};
    return t;
  }
  // The token is erased before it is judged, so a try with the wrong subject or without the needed
  // hold uses it up too. A hold also serves where a tap is enough, but not the other way round:
  // needs_hold false accepts both kinds.
  bool Take(const std::string& token, const std::string& subject, bool needs_hold) override {
    auto it = open.find(token);
    if (it == open.end()) return false;
    auto [s, hold] = it->second;
    open.erase(it);
    return s == subject && (!needs_hold || hold);
  }
  int n = 0;
  std::map<std::string, std::pair<std::string, bool>> open;
};

// The keychain items the seal functions read: the key and the generation as decimal text.
struct Keychain {
  std::string key = std::string(32, 'k');
  bool has_key = true;
  std::string gen;  // empty: missing
  // Makes Set fail without touching gen, so the stored generation stays behind while the state
  // file moves on. Key and Gen keep working, as with a store that can be read but not written.
  bool fail_set = false;
  base::Result<std::string> Key() {
    if (!has_key) return base::Fail("core: no secret store");
    return key;
  }
  // An empty gen counts as a missing item and text that is not decimal as a damaged one, with
  // different errors, because the start has to tell the two apart. The text "x1" fails on its
  // first character; "12" is read as 1, then 1 * 10 + 2.
  base::Result<uint64_t> Gen() {
    if (gen.empty()) return base::Fail("secrets: not found");
    uint64_t v = 0;
    for (char c : gen) {
      if (c < '0' || c > '9') return base::Fail("core: not a decimal number");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }
  base::Status Set(uint64_t g) {
    if (fail_set) return base::Fail("secrets: write failed");
    gen = std::to_string(g);
    return {};
  }
};

// Counts holds that are out now and keeps the reason of each one taken. The returned function
// lowers held by one per call, so giving one hold back twice would show up as -1. It captures
// this, so the holder must live longer than the functions it handed out.
class CountingHolder final : public AwakeHolder {
 public:
  base::Result<std::function<void()>> Hold(const std::string& reason) override {
    reasons.push_back(reason);
    held++;
    return std::function<void()>([this] { held--; });
  }
  std::vector<std::string> reasons;
  int held = 0;
};

// Owns the fakes and at most one consent under test. The member c is declared last on purpose to
// be destroyed first: its configuration holds pointers and lambdas into the members above it, and
// those must still exist while it goes away.
class ConsentTest : public ::testing::Test {
 public:
  void SetUp() override {
    // In a folder of the test's own, removed when the test ends: it also holds what a test keeps
    // beside the state folder (a killed writer's temporary files among it).
    dir = testkit::TestTempDir("consent") + "/" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted earlier run may have left under the same test name, since a state
    // file found there would be loaded as saved state. The folder is not made again here; tests
    // that write files before opening consent create it themselves.
    std::filesystem::remove_all(dir);
  }
  // Consent is closed before its folder goes, so that it is no longer at work there during the
  // removal. The check for null covers a test that reset c or whose Open failed.
  void TearDown() override {
    if (c) c->Close();
    std::filesystem::remove_all(dir);
  }
  // Builds a fresh configuration over the same fakes, folder and keychain. Opening a second
  // consent with it therefore acts like a restart: the new one sees the file and the generation
  // that the last one left. Tests change single fields of the result before passing it to
  // NewConsent.
  ConsentConfig Config() {
    ConsentConfig cfg;
    cfg.dir = dir;
    cfg.clock = clk;
    cfg.witness = tokens;
    cfg.sessions = &sessions;
    cfg.prompts = &prompts;
    cfg.link = link;
    cfg.seal_key = [this] { return keys.Key(); };
    cfg.seal_gen = [this] { return keys.Gen(); };
    cfg.set_seal_gen = [this](uint64_t g) { return keys.Set(g); };
    cfg.log = [this](const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
      std::string line = msg;
      for (auto& [k, v] : kv) line += " " + k + "=" + v;
      logs.push_back(line);
    };
    cfg.event = [this](const std::string& name, const nlohmann::json& data) {
      events.emplace_back(name, data);
    };
    cfg.pause_hands = [this](const std::string& why, const std::string& action) {
      hands_paused.push_back(why + "/" + action);
    };
    cfg.holder = holder;
    cfg.on_read_grants = [this] { ++read_grants; };
    cfg.idle = [this] { return idle; };
    cfg.local_client = [this](const std::string& sid) { return local.count(sid) > 0; };
    // The counter is copied into the lambda, so ids start at "id1" again for each Config, and a
    // copy of the function goes on with a count of its own.
    int id = 0;
    cfg.new_id = [id]() mutable { return "id" + std::to_string(++id); };
    // Stands in for sleeping: the length is recorded and the call returns at once. on_wait runs at
    // exactly this point, which lets a test change the world during a delay without threads or
    // real time.
    cfg.wait = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      if (on_wait) on_wait();
    };
    return cfg;
  }
  // The old consent is closed before the new one reads the folder, so two never work on the same
  // files. When NewConsent fails, c is null and the test has already recorded the error text; a
  // test that goes on to use c would then crash.
  std::shared_ptr<Consent> Open() {
    if (c) c->Close();
    auto r = NewConsent(Config());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    c = r ? *r : nullptr;
    return c;
  }
  std::string File() { return dir + "/" + kConsentFile; }
  // A missing or unreadable file gives the empty string, which DecodeState refuses, so callers
  // need no separate check for a file that is not there yet.
  std::string ReadState() {
    auto d = base::ReadFile(File());
    return d ? *d : "";
  }
  // Flattens the whole audit log to "event/actor/outcome/reason", oldest first. Passing 0 to
  // AuditTail asks for the rows without a limit. An ok row without a reason ends in a slash, as in
  // "enable/laptop/ok/".
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (auto& r : c->AuditTail(0)) out.push_back(r.event + "/" + r.actor + "/" + r.outcome + "/" + r.reason);
    return out;
  }
  // Issues a token for one subject, such as "wb.enable" or "wb.seat.open:w". The subject must
  // match the text that consent asks for exactly, session or grant id included, or the token is
  // refused and spent.
  std::string Hold(const std::string& s) { return tokens->Issue(s, true); }
  std::string Tap(const std::string& s) { return tokens->Issue(s, false); }

  std::string dir;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  FakeSessions sessions;
  FakePrompts prompts;
  std::shared_ptr<RecLink> link = std::make_shared<RecLink>();
  std::shared_ptr<CountingHolder> holder = std::make_shared<CountingHolder>();
  Keychain keys;
  std::chrono::nanoseconds idle{0};
  std::set<std::string> local;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> hands_paused;
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void()> on_wait;
  int read_grants = 0;
  std::shared_ptr<Consent> c;
};

TEST(ConsentState, EncodesInKeyOrderAndLeavesEmptyKeysOut) {
  State s;
  // Only the two flags enabled and drive_while_locked are written when false. The other keys are
  // left out while they are empty, false or zero, so a default state has neither a generation nor
  // a seal in its text.
  EXPECT_EQ(EncodeState(s), R"({"enabled":false,"drive_while_locked":false})");
  s.sandbox_off = {"g1"};
  s.enabled = true;
  s.keep_awake_off = s.paused = s.away_hint = s.auto_mode = true;
  s.pause_why = "esc";
  s.seat_sids = {"a", "b"};
  s.auto_sids = {"b"};
  s.gen = 7;
  s.seal = "ab";
  EXPECT_EQ(EncodeState(s),
            R"({"sandbox_off":["g1"],"enabled":true,"drive_while_locked":false,"keep_awake_off":true,)"
            R"("paused":true,"pause_why":"esc","seat_sids":["a","b"],"away_hint":true,"auto_mode":true,)"
            R"("auto_sids":["b"],"gen":7,"seal":"ab"})");
  State back;
  ASSERT_TRUE(DecodeState(EncodeState(s), &back));
  EXPECT_EQ(back, s);
  // The seal never covers itself.
  EXPECT_EQ(SealOf(s, std::string(32, 'k')), SealOf(back, std::string(32, 'k')));
  // A state with another value in seal must give the same result, otherwise checking a loaded file
  // would need its seal cleared first.
  back.seal = "other";
  EXPECT_EQ(SealOf(s, std::string(32, 'k')), SealOf(back, std::string(32, 'k')));
}

TEST(ConsentState, PauseWordsAndActors) {
  struct Case {
    const char* why;
    const char* norm;
    const char* actor;
  };
  // Words outside the known set, here droplet and the empty word, are stored as "other" and put
  // down to the system. restart and kill_switch keep their word but also count as system, the
  // phone's pause counts as the phone's, and the remaining ones as the laptop's.
  for (const Case& k :
       {Case{"esc", "esc", "laptop"}, Case{"tray", "tray", "laptop"}, Case{"phone", "phone", "phone"},
        Case{"quivctl", "quivctl", "laptop"}, Case{"restart", "restart", "system"},
        Case{"kill_switch", "kill_switch", "system"}, Case{"stop_button", "stop_button", "laptop"},
        Case{"droplet", "other", "system"}, Case{"", "other", "system"}}) {
    EXPECT_EQ(NormalizePause(k.why), k.norm) << k.why;
    EXPECT_EQ(PauseActor(k.why), k.actor) << k.why;
  }
}

TEST(ConsentAudit, HashesLabelsAndContractRows) {
  // No session gives no hash instead of the hash of an empty string, so a row that concerns no
  // session carries an empty sid_hash. Otherwise the result is 16 lower-case hex digits.
  EXPECT_EQ(SIDHash(""), "");
  std::string h = SIDHash("s1");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, SIDHash("s2"));
  // Cut at 60 bytes without splitting a character: 59 ASCII then a two-byte letter is cut to 59.
  EXPECT_EQ(CutUTF8(std::string(59, 'a') + "é", 60), std::string(59, 'a'));
  // 58 ASCII bytes and a two-byte letter make exactly 60, so the letter stays whole. With one more
  // byte in front, as in the line above, only half of it would fit, and it is dropped altogether.
  EXPECT_EQ(CutUTF8(std::string(58, 'a') + "é", 60), std::string(58, 'a') + "é");

  struct Case {
    const char* event;
    const char* outcome;
    int64_t bytes;
    const char* want;  // "" : no row
  };
  // Shows the coarser names of the contract rows: pause becomes kill, resume becomes enable,
  // release becomes typed, and both mode switches become lock_policy. A refused action gives no
  // row at all.
  for (const Case& k :
       {Case{"pause", "ok", 0, "kill"}, Case{"resume", "ok", 0, "enable"}, Case{"release", "ok", 3, "typed"},
        Case{"auto_mode", "ok", 0, "lock_policy"}, Case{"away_hint", "ok", 0, "lock_policy"},
        Case{"seat", "ok", 0, "seat"}, Case{"enable", "refused", 0, ""}}) {
    AuditRow r;
    r.event = k.event;
    r.actor = "laptop";
    r.outcome = k.outcome;
    r.bytes = k.bytes;
    r.reason = "secret-reason";
    auto j = ContractRow(r);
    if (!*k.want) {
      EXPECT_FALSE(j) << k.event;
      continue;
    }
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["event"], k.want);
    // The byte count appears only when it is above 0. The reason and the outcome are never passed
    // on: each row here carries "secret-reason", and neither key may turn up in the result.
    EXPECT_EQ(j->contains("bytes"), k.bytes > 0);
    EXPECT_FALSE(j->contains("reason"));
    EXPECT_FALSE(j->contains("outcome"));
  }
}

// The tail reads the rows the writer makes without a general parser; every other line must read as
// that parser reads it. A line over 1 MiB is passed over without losing the lines after it, and the
// rotated file's rows come first.
TEST_F(ConsentTest, AuditTailReadsWhatTheParserReadsAndSkipsOverlongLines) {
  std::filesystem::create_directories(dir);
  const std::string at = R"("at":"2026-01-02T03:04:05.5Z")";
  // The assertion inside a lambda leaves only the lambda, not the test. A failed write is reported
  // here, and the test then runs on with a file missing.
  auto write = [&](const std::string& name, const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& l : lines) data += l + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, data));
  };
  write("workbench-audit.1.jsonl", {"{" + at + R"(,"event":"old","actor":"system"})"});
  write(
      "workbench-audit.jsonl",
      {
          "{" + at +
              R"(,"event":"typed","actor":"phone","sid_hash":"abcdef0123456789","bytes":12,"outcome":"ok"})",
          "{ " + at + R"( , "event" : "t\u0079ped", "actor":"laptop", "reason":"a\"b" })",
          "{" + at + R"(,"event":"extra","actor":"system","more":{"a":[1,2]},"while_locked":true})",
          "{" + at + R"(,"event":"neg","actor":"system","bytes":-5,"approved_elsewhere":false})",
          "{" + at + R"(,"event":"big","actor":"system","bytes":123456789012345678901})",
          "{" + at + R"(,"event":"float","actor":"system","bytes":1.5})",
          "{" + at + R"(,"event":"no-actor"})",
          R"({"at":"yesterday","event":"bad-time","actor":"system"})",
          "{" + at + ",\"event\":\"bad-utf8\xff\",\"actor\":\"system\"}",
          "{" + at + R"(,"event":"trailing","actor":"system"} x)",
          "not json",
          "{" + at + R"(,"event":"long","actor":"system","reason":")" + std::string((1 << 20) + 10, 'x') +
              "\"}",
          "{" + at + ",\"event\":\"caf\xc3\xa9\",\"actor\":\"system\",\"device_label\":\"Ann's phone\"}",
          R"({"bytes":7,"actor":"system","event":"reordered",)" + at + "}",
      });
  Open();
  auto rows = c->AuditTail(0);
  std::vector<std::string> got;
  for (const auto& r : rows)
    got.push_back(r.event + "/" + r.actor + "/" + r.sid_hash + "/" + std::to_string(r.bytes) + "/" +
                  r.reason + "/" + r.device_label + (r.while_locked ? "/locked" : ""));
  // Six of the fourteen lines in the newer file give no row: the missing actor, the unreadable
  // time, the broken UTF-8, the text after the object, the plain words and the overlong line. A
  // byte count that does not fit in 64 bits or has a fraction keeps its row and reads as 0.
  EXPECT_THAT(
      got, ElementsAre("old/system//0//", "typed/phone/abcdef0123456789/12//", "typed/laptop//0/a\"b/",
                       "extra/system//0///locked", "neg/system//-5//", "big/system//0//", "float/system//0//",
                       "caf\xc3\xa9/system//0//Ann's phone", "reordered/system//7//"));
  EXPECT_EQ(rows[1].at, *base::ParseRFC3339("2026-01-02T03:04:05.5Z"));
  // A limit picks the newest rows but still returns them oldest first, so the last line of the
  // file is the last element.
  auto last = c->AuditTail(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].event, "caf\xc3\xa9");
  EXPECT_EQ(last[1].event, "reordered");
}

// Every line gives the tail the row the general parser gives, field by field and the time to the
// nanosecond, from the whole log and from its newest rows: the writer's own rows (read without the
// parser, their time from their day's midnight) and every odd form beside them, whose reading falls
// back to the parser.
TEST_F(ConsentTest, AuditTailRowsAreTheGeneralParsersRows) {
  std::filesystem::create_directories(dir);
  const std::string ev = R"(,"event":"e","actor":"system")";
  // Builds a row that is complete apart from the time under test, so a row missing from the result
  // can only be the time's doing. The helper field below does the same for one extra key after a
  // good time.
  auto at = [&](const std::string& t) { return R"({"at":")" + t + "\"" + ev + "}"; };
  const std::string ok_at = R"({"at":"2026-01-02T03:04:05.5Z")";
  auto field = [&](const std::string& f) { return ok_at + ev + "," + f + "}"; };
  std::vector<std::string> older = {
      at("2026-01-02T03:04:05Z"),
      at("2026-01-03T00:00:00.5Z"),  // the day changes within a file and across files
  };
  std::vector<std::string> lines = {
      // Times: the writer's forms, day changes, and forms only the parser reads (or refuses).
      at("2026-01-03T03:04:05Z"),
      at("2026-01-03T03:04:05.123456789Z"),
      at("2026-01-03T23:59:59.000000001Z"),
      at("2026-01-04T00:00:00.5Z"),
      at("2026-01-03T00:00:00.50Z"),
      at("2024-02-29T12:00:00Z"),
      at("2026-02-29T12:00:00Z"),
      at("2026-02-30T12:00:00Z"),
      at("2026-13-01T12:00:00Z"),
      at("2026-01-02T24:00:00Z"),
      at("2026-01-02T23:60:00Z"),
      at("2026-01-02T23:59:60Z"),
      at("2026-01-02t03:04:05z"),
      at("2026-01-02T03:04:05+01:30"),
      at("2026-01-02T03:04:05.5-00:30"),
      at("2026-01-02T03:04:05.1234567891Z"),
      at("2026-01-02T03:04:05.12345678912345678Z"),
      at("2026-01-02T03:04:05.Z"),
      at("2026-01-02T03:04:05.1a3Z"),
      at("2026-01-02T3:04:05Z"),
      at("2026-01-02T03:04:0xZ"),
      at("2026-01-02T03:04:05"),
      at("2026-01-02T03:04:05.5"),
      at("2026-01-02 03:04:05Z"),
      at("2262-04-11T23:47:16Z"),
      at("2262-04-11T23:47:17Z"),
      at("2262-04-11T00:00:00Z"),
      at("1677-09-21T00:12:45Z"),
      at("1677-09-21T00:12:43Z"),
      at("0999-01-01T00:00:00Z"),
      at("1970-01-01T00:00:00Z"),
      at("1969-12-31T23:59:59.999999999Z"),
      // Keys: reordered, repeated, unknown, missing, of another case, with white space.
      R"({"actor":"system","event":"e","at":"2026-01-02T03:04:05Z","outcome":"ok"})",
      field(R"("outcome":"ok","bytes":3)"),
      field(R"("event":"twice")"),
      field(R"("Bytes":3)"),
      field(R"("more":{"a":[1,"x"]},"outcome":"after")"),
      R"({"at":"2026-01-02T03:04:05Z","event":"e"})",
      R"({"event":"e","actor":"system"})",
      R"( {"at":"2026-01-02T03:04:05Z","event":"e","actor":"system"})",
      R"({"at":"2026-01-02T03:04:05Z","event":"e","actor":"system"} )",
      R"({"at" :"2026-01-02T03:04:05Z","event":"e","actor":"system"})",
      // Strings: escapes, a quote or backslash at each place of an eight-byte step, controls, UTF-8
      // good and bad, other types.
      field(R"("reason":"a\"b")"),
      field(R"("reason":"\u0041\n\t\\")"),
      field(R"("reason":"\ud83d\ude00")"),
      field(R"("reason":"\ud83d")"),
      field(R"("reason":"0123456\"")"),
      field(R"("reason":"01234567\"")"),
      field(R"("reason":"012345678\\")"),
      field(R"("reason":"0123456789abcde\\n")"),
      field("\"reason\":\"tab\there\""),
      field("\"reason\":\"del\x7f\""),
      field("\"reason\":\"caf\xc3\xa9 0123456789\""),
      field("\"reason\":\"\xf0\x9f\x98\x80\""),
      field("\"reason\":\"bad\xff\""),
      field("\"reason\":\"overlong\xc0\x80\""),
      field("\"reason\":\"surrogate\xed\xa0\x80\""),
      field("\"reason\":\"cut\xe2\x82\""),
      field(R"("reason":5)"),
      field(R"("reason":null)"),
      field(R"("sid_hash":"0123456789abcdef")"),
      field(R"("device_label":"Ann's phone","grant_hash":"fedcba9876543210")"),
      // Numbers and flags.
      field(R"("bytes":0)"),
      field(R"("bytes":-0)"),
      field(R"("bytes":007)"),
      field(R"("bytes":999999999999999999)"),
      field(R"("bytes":-999999999999999999)"),
      field(R"("bytes":9223372036854775807)"),
      field(R"("bytes":9223372036854775808)"),
      field(R"("bytes":1e3)"),
      field(R"("bytes":2.0)"),
      field(R"("bytes":"12")"),
      field(R"("bytes":true)"),
      field(R"("while_locked":true,"approved_elsewhere":true)"),
      field(R"("while_locked":1)"),
      field(R"("while_locked":"true")"),
      field(R"("approved_elsewhere":false)"),
      field(R"("while_locked":tru)"),
      // Line ends: a carriage return before the newline, two rows on one line.
      ok_at + ev + "}\r",
      ok_at + ev + "}" + ok_at + ev + "}",
      // Not rows at all.
      "[]",
      "null",
      R"("text")",
      "{}",
      "{",
      "",
      // The last line cut off by a stop: no newline, and no row.
      ok_at + R"(,"event":"cut","act)",
  };
  // Joins lines with newlines between them; last_newline decides whether the last one gets its
  // own. It is false for the current log, which leaves the half-written final row as a stop would
  // leave it.
  auto join = [](const std::vector<std::string>& v, bool last_newline) {
    std::string data;
    for (size_t i = 0; i < v.size(); i++) data += v[i] + (i + 1 < v.size() || last_newline ? "\n" : "");
    return data;
  };
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/workbench-audit.1.jsonl", join(older, true)));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/workbench-audit.jsonl", join(lines, false)));
  // The expected rows come from parsing each line alone with the general parser, which returns a
  // discarded value instead of throwing on bad text. RowFromJson then decides what is a row, so a
  // change to its rules moves the expectation along and the fast reader has to follow.
  std::vector<AuditRow> want;
  for (const auto& v : {older, lines})
    for (const auto& l : v)
      if (auto r = RowFromJson(nlohmann::json::parse(l, nullptr, false))) want.push_back(*r);
  // Spells out the fields of a row in one string, so that a mismatch prints readably. The time
  // appears twice, formatted and as its raw count, because two times that differ could otherwise
  // hide behind the same formatted text.
  auto text = [](const AuditRow& r) {
    return base::FormatRFC3339Nano(r.at) + "|" + std::to_string(r.at.time_since_epoch().count()) + "|" +
           r.event + "|" + r.actor + "|" + r.sid_hash + "|" + r.device_label + "|" + std::to_string(r.bytes) +
           "|" + (r.while_locked ? "L" : "-") + (r.approved_elsewhere ? "E" : "-") + "|" + r.outcome + "|" +
           r.reason + "|" + r.grant_hash;
  };
  auto texts = [&](const std::vector<AuditRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(text(r));
    return out;
  };
  // Guards the comparison itself. If a change made both readers refuse nearly everything, the two
  // lists would be equal and empty and the test would pass without checking anything.
  ASSERT_GT(want.size(), 40u);
  Open();
  EXPECT_EQ(texts(c->AuditTail(0)), texts(want));
  // The limits cover a single row, a handful, all but one and all. All but one leaves out just the
  // first row of the rotated file, so the reader has to go past the current log and stop part of
  // the way through the older one.
  for (size_t n : {size_t{1}, size_t{7}, want.size() - 1, want.size()})
    EXPECT_EQ(texts(c->AuditTail(static_cast<int>(n))),
              texts(std::vector<AuditRow>(want.end() - static_cast<std::ptrdiff_t>(n), want.end())))
        << n;
}

TEST_F(ConsentTest, MissingFileGivesDefaultsAndFirstSaveIsSealedGenOne) {
  Open();
  EXPECT_FALSE(c->Enabled());
  EXPECT_FALSE(c->Paused());
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(std::filesystem::exists(File()));
  // The switch calls return an error or nothing, so ASSERT_FALSE means that the switch worked.
  // Turning this one off needs no gesture, hence the empty token, and it makes a save even though
  // the value was already off.
  ASSERT_FALSE(c->SetLockPolicy(false, ""));
  State s;
  ASSERT_TRUE(DecodeState(ReadState(), &s));
  EXPECT_EQ(s.gen, 1u);
  EXPECT_EQ(s.seal.size(), 64u);
  // The keychain must hold the same generation as the file once the call returns. A start compares
  // the two, and a store left behind would make the next good save look like a skipped one.
  EXPECT_EQ(keys.gen, "1");
  struct stat sb {};
  ASSERT_EQ(::stat(File().c_str(), &sb), 0);
  // Only the owner may read or write the file. The mask keeps the permission bits and drops the
  // file type that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0600);
}

// One sealed file, then a mutation of the file or the keychain; the start judges it.
TEST_F(ConsentTest, TrustTable) {
  // Each case gets the text of a sealed, accepted file and may change that text, the keychain or
  // both. An empty why means that the next start must still believe it; any other word must show
  // up in the log line of the start.
  struct Case {
    const char* name;
    std::function<void(ConsentTest&, std::string& file)> mutate;
    const char* why;  // "" : believed
  };
  // Parses and writes the file again, which also sorts its keys, since nlohmann::json keeps
  // objects in key order. The upper-case seal case goes through here and is still believed, so the
  // seal covers the values and not the bytes or the order of the text.
  auto edit = [](std::function<void(nlohmann::json&)> f) {
    return [f](ConsentTest&, std::string& file) {
      auto j = nlohmann::json::parse(file);
      f(j);
      file = j.dump();
    };
  };
  // The keychain's generation set to the file's plus delta.
  auto store_at = [](int delta) {
    return [delta](ConsentTest& t, std::string& file) {
      const int64_t gen = nlohmann::json::parse(file)["gen"].get<int64_t>();
      t.keys.gen = std::to_string(gen + delta);
    };
  };
  std::vector<Case> cases = {
      {"untouched", [](ConsentTest&, std::string&) {}, ""},
      {"keys reordered",
       [](ConsentTest&, std::string& file) {
         auto j = nlohmann::ordered_json::parse(file);
         nlohmann::ordered_json r;
         for (auto it = j.rbegin(); it != j.rend(); ++it) r[it.key()] = it.value();
         file = r.dump();
       },
       ""},
      {"seal in upper case", edit([](nlohmann::json& j) {
         std::string s = j["seal"];
         for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
         j["seal"] = s;
       }),
       ""},
      {"enabled flipped", edit([](nlohmann::json& j) { j["enabled"] = false; }), "bad_seal"},
      {"truncated", [](ConsentTest&, std::string& file) { file.resize(file.size() / 2); }, "unsealed"},
      {"not JSON", [](ConsentTest&, std::string& file) { file = "not json"; }, "unsealed"},
      {"no seal", edit([](nlohmann::json& j) { j.erase("seal"); }), "unsealed"},
      {"older sealed copy", [](ConsentTest& t, std::string&) { t.keys.gen = "9"; }, "old_generation"},
      // Against the generation stored: a file one behind is an older copy put back; one ahead is the
      // newest save whose generation a kill cut off; two ahead skipped a save.
      {"a file one generation behind the store", store_at(+1), "old_generation"},
      {"a file one generation ahead of the store", store_at(-1), ""},
      {"a file two generations ahead of the store", store_at(-2), "old_generation"},
      {"generation not decimal", [](ConsentTest& t, std::string&) { t.keys.gen = "x1"; },
       "generation_unreadable"},
      {"no secret store", [](ConsentTest& t, std::string&) { t.keys.has_key = false; }, "no_seal_key"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir);
    // Each case starts from an empty folder and a fresh keychain. A generation left over from the
    // case before would make the new file look older than the store and spoil the verdict.
    keys = Keychain{};
    logs.clear();
    Open();
    ASSERT_FALSE(c->Enable(Hold("wb.enable")));
    ASSERT_FALSE(c->SetLockPolicy(true, Hold("wb.lockpolicy.set")));
    ASSERT_FALSE(c->SetSandboxOptOut("g1", true, Hold("wb.sandbox.optout:g1")).second);
    ASSERT_FALSE(c->SetAwayHint(true, Hold("wb.awayhint.set")));
    c->Close();
    c.reset();
    std::string file = ReadState();
    // Read before the mutation, because several cases leave text that is no longer JSON. It is the
    // value that the rewritten file is measured against below.
    uint64_t gen_before = nlohmann::json::parse(file)["gen"];
    k.mutate(*this, file);
    ASSERT_TRUE(base::WriteFileAtomic(File(), file));
    Open();
    State s = c->Snapshot();
    if (!*k.why) {
      EXPECT_TRUE(logs.empty());
      EXPECT_TRUE(s.enabled);
      EXPECT_TRUE(s.drive_while_locked);
      EXPECT_FALSE(c->Paused());
      // A believed file's generation is the stored one from then on (stored at once when it was ahead),
      // so that the copy before it is never believed again.
      EXPECT_EQ(keys.gen, std::to_string(gen_before));
      continue;
    }
    // Other lines may be logged during the start, so only the verdict lines are kept. There must
    // be exactly one of them: a file is judged once, and with one reason.
    std::vector<std::string> judged;
    for (auto& l : logs)
      if (l.find("not believed at start") != std::string::npos) judged.push_back(l);
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_THAT(judged[0], HasSubstr(std::string("why=") + k.why));
    // A file that is not believed loses its permissions, not just the changed one: each switch
    // that was turned on above reads off again. Consent also starts paused, with "restart" as the
    // reason.
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.drive_while_locked);
    EXPECT_FALSE(s.away_hint);
    EXPECT_TRUE(s.sandbox_off.empty());
    EXPECT_TRUE(c->Paused());
    EXPECT_EQ(c->StateSummary().pause_reason, "restart");
    // Rewritten at once, sealed when a key is held, with a generation past the one read.
    State on_disk;
    ASSERT_TRUE(DecodeState(ReadState(), &on_disk));
    EXPECT_TRUE(on_disk.paused);
    EXPECT_EQ(on_disk.pause_why, "restart");
    if (keys.has_key) {
      EXPECT_EQ(on_disk.seal.size(), 64u);
      // For the unsealed cases only a generation above 0 is asked, since the cut and the non-JSON
      // file have none to read. In the others the rewritten file must be past the one it replaces,
      // so that putting the old file back later is recognised as an older copy.
      EXPECT_GT(on_disk.gen, std::string(k.why) == "unsealed" ? 0u : gen_before);
    }
  }
}

TEST_F(ConsentTest, KeepAwakeOffSurvivesADistrustedFileAndDropletLoadsAsOther) {
  State s;
  s.keep_awake_off = true;
  s.paused = true;
  s.pause_why = "droplet";
  s.enabled = true;
  s.gen = 4;
  // The file is made by hand, with the seal computed last over the finished values and the
  // keychain set to the same generation 4. Both must fit, or the start would distrust the file and
  // the checks below would see the defaults.
  s.seal = SealOf(s, keys.key);
  keys.gen = "4";
  ASSERT_TRUE(base::MakePrivateDir(dir));
  ASSERT_TRUE(base::WriteFileAtomic(File(), EncodeState(s)));
  Open();
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(c->Paused());
  EXPECT_EQ(c->StateSummary().pause_reason, "other");
  EXPECT_TRUE(c->Enabled());

  keys.gen = "5";  // an older copy put back: the store is past it
  Open();
  // keep_awake_off is carried over from a file that is otherwise not believed, while enabled from
  // the same file is dropped.
  EXPECT_TRUE(c->Snapshot().keep_awake_off);
  EXPECT_FALSE(c->Enabled());
}

// On a pool, a switch's audit row is written while the file is saved; the call returns with both
// done: the row is in the tail at once, marked while_locked under a locked screen, and in call order.
TEST_F(ConsentTest, SwitchRowWrittenBesideTheSaveOnAPool) {
  auto pool = std::make_shared<clock::PoolExecutor>();
  auto cfg = Config();
  cfg.executor = pool;
  auto r = NewConsent(cfg);
  ASSERT_TRUE(r);
  auto cc = *r;
  ASSERT_FALSE(cc->SetLockPolicy(false, ""));
  // The lock falls between the two switches, so the first row must be written without the mark and
  // the second with it. A row that took the lock state from when a pool thread got to it could get
  // this wrong.
  cc->SetLocked(true);
  ASSERT_FALSE(cc->SetAwayHint(false, ""));
  auto rows = cc->AuditTail(0);
  std::vector<std::pair<std::string, bool>> got;
  // Only the two switch rows are kept, so that rows which other calls may write, the locking for
  // one, do not matter to the order being checked.
  for (const auto& row : rows)
    if (row.event == "lock_policy" || row.event == "away_hint") got.emplace_back(row.event, row.while_locked);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"lock_policy", false}, {"away_hint", true}}));
  State s;
  ASSERT_TRUE(DecodeState(ReadState(), &s));
  EXPECT_EQ(s.gen, 2u);
  // This consent lives in a local and not in c, so TearDown will not close it. It is closed first
  // and the pool drained after, which leaves no task running when the locals go away.
  cc->Close();
  pool->Drain();
}

TEST_F(ConsentTest, FailedGenerationWriteIsLoggedOnceAndDistrustsTheFile) {
  Open();
  // The switches still succeed when the generation cannot be stored, so the file reaches
  // generation 2 while the keychain holds none. That is more than the one step a kill can explain,
  // so the next start refuses the file.
  keys.fail_set = true;
  ASSERT_FALSE(c->SetLockPolicy(false, ""));
  ASSERT_FALSE(c->SetLockPolicy(false, ""));
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](auto& l) { return l.find("generation could not be written") != std::string::npos; }),
      1);
  // The keychain works again before the reopening, so the distrust comes from the generations that
  // were missed and not from a store that is failing at that moment.
  keys.fail_set = false;
  Open();
  EXPECT_TRUE(c->Untrusted());
}

TEST_F(ConsentTest, SeatListsAreBoundedAndSaveOnlyOnChange) {
  Open();
  // One more than the list holds. The oldest entry, s0, falls out when s256 arrives, so the front
  // is then s1 and the size stays at 256.
  for (int i = 0; i < 257; i++) c->NoteSeatSession("s" + std::to_string(i), true);
  State s = c->Snapshot();
  ASSERT_EQ(s.seat_sids.size(), 256u);
  EXPECT_EQ(s.seat_sids.front(), "s1");
  uint64_t gen = s.gen;
  // Noting a session that is already listed changes nothing and so must not save; the unchanged
  // generation is the proof, since a save raises it.
  c->NoteSeatSession("s5", true);  // already listed
  EXPECT_EQ(c->Snapshot().gen, gen);
  c->NoteAutoSeat("nope");  // not a seat session
  EXPECT_TRUE(c->Snapshot().auto_sids.empty());
  // The automatic mark can only sit on a listed seat session, and it has an effect only while auto
  // mode is on. The mark is kept while the mode is off, so switching the mode on makes it count
  // without noting it again.
  c->NoteAutoSeat("s5");
  EXPECT_FALSE(c->AutoSeat("s5"));  // auto mode off
  ASSERT_FALSE(c->SetAutoMode(true, Hold("wb.automode.set")));
  EXPECT_TRUE(c->AutoSeat("s5"));
  c->NoteSeatSession("s5", false);
  EXPECT_TRUE(c->Snapshot().auto_sids.empty());
  EXPECT_FALSE(c->SealedSeat("s5"));
  // The function says which sessions to keep, and the result is the number removed. 256 were
  // listed and s5 was taken out just before, which leaves 255; keeping s9 alone removes 254.
  EXPECT_EQ(c->PruneSeats([](const std::string& s) { return s == "s9"; }), 254);
  EXPECT_THAT(c->Snapshot().seat_sids, ElementsAre("s9"));
}

TEST_F(ConsentTest, MachineNotesBecomeRows) {
  Open();
  struct Case {
    const char* event;
    bool elsewhere;
    const char* by;
    const char* want;  // "" : no row
  };
  for (const Case& k :
       {Case{"card", false, "", "card/hook/0"}, Case{"answered", true, "phone", "answered/hook/1"},
        Case{"answered", false, "phone", "answered/phone/0"},
        Case{"answered", false, "laptop", "answered/laptop/0"},
        Case{"answered", false, "tmux", "answered/hook/0"}, Case{"gone", false, "", ""}}) {
    size_t before = c->AuditTail(0).size();
    // The actor is taken from the last field only when it says phone or laptop; other words, tmux
    // here, become "hook". An answer given elsewhere is also put down to the hook, even when the
    // field says phone, and carries approved_elsewhere instead.
    c->OnMachineAudit({clk->Now(), "s1", k.event, k.elsewhere, k.by});
    auto rows = c->AuditTail(0);
    if (!*k.want) {
      EXPECT_EQ(rows.size(), before);
      continue;
    }
    ASSERT_EQ(rows.size(), before + 1);
    auto& r = rows.back();
    EXPECT_EQ(r.event + "/" + r.actor + "/" + (r.approved_elsewhere ? "1" : "0"), k.want);
    EXPECT_EQ(r.sid_hash, SIDHash("s1"));
  }
}

TEST_F(ConsentTest, EnableTakesOnlyAHoldAndLiftsThePause) {
  Open();
  EXPECT_EQ(c->Enable(Tap("wb.enable"))->reason, "gesture_required");
  EXPECT_EQ(c->Enable(Hold("wb.resume"))->reason, "gesture_required");  // another subject
  // Kept in a variable to be offered twice. The first use switches phone use on and the second is
  // refused, although the subject and the hold were right, because Take has already removed the
  // token.
  std::string once = Hold("wb.enable");
  EXPECT_FALSE(c->Enable(once));
  EXPECT_TRUE(c->Enable(once));  // used already
  c->Pause("workbench", "tray");
  // Drops the event of the pause just made, so that the single event expected below can only come
  // from Enable lifting it.
  events.clear();
  EXPECT_FALSE(c->Enable(Hold("wb.enable")));
  EXPECT_FALSE(c->Paused());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            (nlohmann::json{{"paused", false}, {"reason", "other"}, {"scope", "workbench"}}));
  // Enabling while paused writes two rows, enable and then resume, where enabling without a pause
  // writes one. The refusals leave rows as well, with the reason at the end.
  EXPECT_THAT(Rows(),
              ElementsAre("enable/laptop/refused/gesture_required", "enable/laptop/refused/gesture_required",
                          "enable/laptop/ok/", "enable/laptop/refused/gesture_required",
                          "pause/laptop/ok/tray", "enable/laptop/ok/", "resume/laptop/ok/"));
  // Resume takes a tap, and while not paused writes nothing.
  size_t n = Rows().size();
  EXPECT_FALSE(c->Resume(Tap("wb.resume")));
  EXPECT_EQ(Rows().size(), n);
  // Each switch on and each resume asks the line again and restates the Companion's rows; a refusal
  // does not.
  read_grants = 0;
  // A token for wb.enable does not serve for wb.resume, so this call is refused and the counter
  // must not move. The three calls that follow succeed, by Resume, Enable and EnablePaired, and
  // raise it by one each.
  EXPECT_TRUE(c->Resume(Hold("wb.enable")));
  EXPECT_EQ(read_grants, 0);
  c->Pause("workbench", "tray");
  EXPECT_FALSE(c->Resume(Tap("wb.resume")));
  EXPECT_FALSE(c->Enable(Hold("wb.enable")));
  EXPECT_FALSE(c->EnablePaired(Hold("wb.enable")));
  EXPECT_EQ(read_grants, 3);
}

TEST_F(ConsentTest, KillSwitchStopsEverythingOnce) {
  Open();
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  // Only w gets the Escape byte on the pause: r is an agent but not working, and sh is working but
  // a shell.
  sessions.Put("w", "claude", "working", true);
  sessions.Put("r", "claude", "review", true);
  sessions.Put("sh", "shell", "working");
  link->phones = {std::make_shared<Phone>("p1", "drive", true),
                  std::make_shared<Phone>("p2", "watch", false)};
  ASSERT_TRUE(c->OpenSeat("w", std::chrono::seconds(600), Hold("wb.seat.open:w")));
  // The scope "hands" reaches the hands engine only; consent itself stays running and the phones
  // stay connected. The scope "all" further down does both.
  c->Pause("hands", "esc");
  EXPECT_FALSE(c->Paused());
  EXPECT_THAT(hands_paused, ElementsAre("esc/pause"));
  c->Pause("all", "kill_switch");
  EXPECT_TRUE(c->Paused());
  EXPECT_THAT(hands_paused, ElementsAre("esc/pause", "kill_switch/pause"));
  EXPECT_THAT(link->closed, ElementsAre("paused"));
  EXPECT_THAT(prompts.released, ElementsAre("killed"));
  EXPECT_EQ(sessions.sent, (std::vector<std::pair<std::string, std::string>>{{"w", "\x1b"}}));
  EXPECT_FALSE(c->SeatFor("w"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            (nlohmann::json{{"paused", true}, {"reason", "kill_switch"}, {"scope", "all"}}));
  auto rows = c->AuditTail(0);
  EXPECT_EQ(rows.back().event, "pause");
  EXPECT_EQ(rows.back().actor, "system");
  // For a pause the bytes field carries a count of channels and not of bytes. Of the two phones on
  // the link only p1 is ready, so it is 1.
  EXPECT_EQ(rows.back().bytes, 1);  // one ready channel
  // A second pause closes again but writes and publishes nothing, and keeps the first reason.
  c->Pause("workbench", "phone");
  EXPECT_EQ(link->closed.size(), 2u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(c->AuditTail(0).size(), rows.size());
  EXPECT_EQ(c->StateSummary().pause_reason, "kill_switch");
  // A droplet pause stores "other" but audits its own word.
  ASSERT_FALSE(c->Resume(Tap("wb.resume")));
  c->Pause("workbench", "droplet");
  EXPECT_EQ(c->Snapshot().pause_why, "other");
  EXPECT_EQ(c->AuditTail(0).back().reason, "droplet");
}

TEST_F(ConsentTest, SandboxOptOutNeedsAKnownGrantAndAHold) {
  // Two known grants, given out of order. The opt-out list must come back sorted whatever order
  // they are switched in, which the ElementsAre below checks after g2 was added before g1.
  auto grants = std::make_shared<workbench::GrantMap>(std::map<std::string, workbench::Grant>{
      {"g2", {"g2", "/r2", "", false}}, {"g1", {"g1", "/r1", "", false}}});
  auto cfg = Config();
  cfg.grants = grants;
  c = *NewConsent(cfg);
  auto [off, err] = c->SetSandboxOptOut("nope", true, Hold("wb.sandbox.optout:nope"));
  // An unknown grant is turned away without an audit row, even with a good hold. A known grant
  // with a mere tap, next, is refused with a row.
  EXPECT_EQ(err->reason, "not_found");
  EXPECT_TRUE(c->AuditTail(0).empty());
  EXPECT_EQ(c->SetSandboxOptOut("g2", true, Tap("wb.sandbox.optout:g2")).second->reason, "gesture_required");
  EXPECT_EQ(c->AuditTail(0).back().grant_hash, SIDHash("g2"));
  EXPECT_TRUE(c->SetSandboxOptOut("g2", true, Hold("wb.sandbox.optout:g2")).first);
  // Opting out a second time succeeds with a fresh hold, but the list must keep a single entry for
  // g2.
  EXPECT_TRUE(c->SetSandboxOptOut("g2", true, Hold("wb.sandbox.optout:g2")).first);
  EXPECT_TRUE(c->SetSandboxOptOut("g1", true, Hold("wb.sandbox.optout:g1")).first);
  EXPECT_THAT(c->Snapshot().sandbox_off, ElementsAre("g1", "g2"));
  // The view reads the opt-outs on each Lookup and not once at construction: g1 reads as opted out
  // now and as sandboxed again after the switch back, through the same object. Switching back
  // takes no token, since it only narrows what is allowed.
  SandboxGrants sg(grants, c);
  EXPECT_TRUE(sg.Lookup("g1")->sandbox_opt_out);
  EXPECT_FALSE(c->SetSandboxOptOut("g1", false, "").first);
  EXPECT_FALSE(sg.Lookup("g1")->sandbox_opt_out);
}

TEST_F(ConsentTest, ApproveAtLaptop) {
  Open();
  EXPECT_EQ(c->ApproveAtLaptop("p1", Tap("wb.approve:p1")).error().Text(),
            "workbench: no such pending prompt");
  workbench::Approval a;
  a.pending_id = "p1";
  a.sid = "s1";
  a.digest = "d1";
  prompts.pending["p1"] = a;
  // The token was issued for p2, so it must not approve p1. The refusal carries a ConsentError,
  // unlike the plain text error for a missing prompt, and is written as "answered" under the
  // session's hash.
  auto refused = c->ApproveAtLaptop("p1", Tap("wb.approve:p2"));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<ConsentError>(), nullptr);
  EXPECT_EQ(c->AuditTail(0).back().event, "answered");
  EXPECT_EQ(c->AuditTail(0).back().sid_hash, SIDHash("s1"));
  EXPECT_TRUE(c->ApproveAtLaptop("p1", Tap("wb.approve:p1")));
  // The digest d1 was never passed in by the caller. It is taken from the pending prompt, so that
  // the approval is bound to the content that was on show.
  EXPECT_THAT(prompts.approved, ElementsAre("p1/d1/laptop"));
}

TEST_F(ConsentTest, SignOutClearsSeatListsAndModesButKeepsPhoneUse) {
  Open();
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  ASSERT_FALSE(c->SetAutoMode(true, Hold("wb.automode.set")));
  c->NoteSeatSession("s1", true);
  std::vector<std::string> stops;
  c->Close();
  auto cfg = Config();
  cfg.on_stop = [&](const std::string& r) { stops.push_back(r); };
  // Plays a session manager that holds one seat session, s1. It asks the given function whether to
  // keep it and returns the ids that it dropped; signing out keeps none, so the result has one
  // entry, which is the byte count of the row below.
  cfg.keep_seats = [](const std::function<bool(const std::string&)>& keep) {
    return keep("s1") ? std::vector<std::string>{} : std::vector<std::string>{"s1"};
  };
  c = *NewConsent(cfg);
  // Signing out clears the seat list and auto mode but leaves the switch for phone use on, so the
  // reopened consent must still report enabled.
  c->SignedOut();
  State s = c->Snapshot();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.auto_mode);
  EXPECT_TRUE(s.seat_sids.empty());
  EXPECT_EQ(c->AuditTail(0).back().reason, "seat_sessions_signed_out");
  EXPECT_EQ(c->AuditTail(0).back().bytes, 1);
  EXPECT_THAT(stops, ElementsAre("signed_out"));
}

TEST_F(ConsentTest, SeatAndWatchBounds) {
  Open();
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  sessions.Put("s", "claude", "working", true);
  struct Case {
    int secs;
    bool ok;
  };
  // Both ends of the range are allowed for a seat: 60 s and 7200 s pass, 59 and 7201 do not. A
  // watch has the same lower end but reaches 86400 s, one day.
  for (const Case& k : {Case{59, false}, Case{60, true}, Case{7200, true}, Case{7201, false}}) {
    auto r = c->OpenSeat("s", std::chrono::seconds(k.secs), Hold("wb.seat.open:s"));
    EXPECT_EQ(static_cast<bool>(r), k.ok) << k.secs;
    if (!r) EXPECT_EQ(r.error().As<ConsentError>()->reason, "bad_ttl");
  }
  for (const Case& k : {Case{59, false}, Case{60, true}, Case{86400, true}, Case{86401, false}}) {
    auto r = c->SetWatch("s", "L1", std::chrono::seconds(k.secs), Hold("wb.watch.set:s"));
    EXPECT_EQ(static_cast<bool>(r), k.ok) << k.secs;
    if (!r) EXPECT_EQ(r.error().As<ConsentError>()->reason, "bad_ttl");
  }
  // The token is empty here, yet the answer is bad_level and not gesture_required, so the level is
  // judged before the gesture.
  EXPECT_EQ(c->SetWatch("s", "L9", std::chrono::seconds(60), "").error().As<ConsentError>()->reason,
            "bad_level");
}

TEST_F(ConsentTest, SeatRefusalsAndLifetimes) {
  Open();
  sessions.Put("seat", "claude", "working", true);
  sessions.Put("plain", "claude", "working", false);
  sessions.Put("crashed", "claude", "crashed", true);
  sessions.Put("sh", "shell", "working", true);
  // Offers a fresh and correct hold each time, so a refusal always comes from the state of the
  // session or of consent and not from the token.
  auto reason = [&](const std::string& sid) {
    auto r = c->OpenSeat(sid, std::chrono::seconds(600), Hold("wb.seat.open:" + sid));
    return r ? std::string("ok") : r.error().As<ConsentError>()->reason;
  };
  EXPECT_EQ(reason("seat"), "not_enabled");
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  EXPECT_EQ(reason("sh"), "unknown_session");
  EXPECT_EQ(reason("crashed"), "unknown_session");
  EXPECT_EQ(reason("plain"), "not_seat_session");
  EXPECT_EQ(
      c->OpenSeat("seat", std::chrono::seconds(600), Hold("wb.enable")).error().As<ConsentError>()->reason,
      "gesture_required");
  // Opening twice keeps the newer seat; the first one's timer does not end it.
  auto a = *c->OpenSeat("seat", std::chrono::seconds(60), Hold("wb.seat.open:seat"));
  // The second seat replaces the first and has its own end. At 61 s the timer of the first, due at
  // 60 s, has passed and must leave the second alone; at 121 s the second, due at 120 s, is over.
  // Closing by the replaced id finds nothing.
  auto b = *c->OpenSeat("seat", std::chrono::seconds(120), Hold("wb.seat.open:seat"));
  clk->Advance(std::chrono::seconds(61));
  ASSERT_TRUE(c->SeatFor("seat"));
  EXPECT_EQ(c->SeatFor("seat")->id, b.id);
  EXPECT_FALSE(c->CloseSeat(a.id));
  clk->Advance(std::chrono::seconds(60));
  EXPECT_FALSE(c->SeatFor("seat"));
  EXPECT_EQ(c->AuditTail(0).back().reason, "expired");
  c->Pause("workbench", "tray");
  // The pause outranks the other checks: the session is a running seat session, phone use is on
  // and the hold is good, and the answer is still "paused".
  EXPECT_EQ(reason("seat"), "paused");
}

TEST_F(ConsentTest, WatchLevelsLowerRaiseAndEnd) {
  Open();
  sessions.Put("s", "claude", "working");
  auto exp = *c->SetWatch("s", "L2", std::chrono::seconds(600), Hold("wb.watch.set:s"));
  // Lowering needs no token and keeps the expiry; raising needs a fresh hold. Both restate the
  // Companion's rows.
  read_grants = 0;
  // Going from L2 to L0 returns the old expiry, 600 s from the start, and ignores the 60 s given
  // here. Without that, lowering could be used to stretch a watch without a gesture.
  EXPECT_EQ(*c->SetWatch("s", "L0", std::chrono::seconds(60), ""), exp);
  EXPECT_EQ(read_grants, 1);
  EXPECT_EQ(c->WatchLevel("s").first, "L0");
  // Raising is measured against the level that holds now. The watch was once at L2, but it stands
  // at L0, so L1 is a raise and fails without a token.
  EXPECT_FALSE(c->SetWatch("s", "L1", std::chrono::seconds(60), ""));
  EXPECT_EQ(*c->SetWatch("s", "off", std::chrono::seconds(60), ""), base::Time{});
  size_t n = c->AuditTail(0).size();
  EXPECT_EQ(*c->SetWatch("s", "off", std::chrono::seconds(60), ""), base::Time{});  // nothing to end
  EXPECT_EQ(c->AuditTail(0).size(), n);
  ASSERT_TRUE(c->SetWatch("s", "L1", std::chrono::seconds(600), Hold("wb.watch.set:s")));
  c->Pause("workbench", "tray");
  // The pause ends the watch that was running. A new one can be set while paused, with a hold; it
  // reads as off until the pause is lifted but keeps its expiry.
  EXPECT_EQ(c->WatchLevel("s").first, "off");
  ASSERT_TRUE(c->SetWatch("s", "L1", std::chrono::seconds(600), Hold("wb.watch.set:s")));
  EXPECT_EQ(c->SessionWatchLevel("s").first, "off");  // paused: reads off, keeps the expiry
  EXPECT_NE(c->SessionWatchLevel("s").second, base::Time{});
  // The manager's report of the end of the session closes the watch without a call from the user,
  // and the row says why.
  c->OnManagerEvent({"s", "state", "ended"});
  EXPECT_EQ(c->AuditTail(0).back().reason, "ended_session_ended");
}

TEST_F(ConsentTest, AwayTable) {
  Open();
  struct Case {
    const char* name;
    bool enabled, paused, locked;
    int idle_s;
    bool local;
    bool away;
  };
  // Phone use off or a pause always means not away. After that a locked screen is enough, even
  // with no idle time and a local terminal. On an open screen the idle time must be above 60 s, so
  // 61 counts and 60 does not, and a local terminal on that session cancels it.
  for (const Case& k :
       {Case{"phone use off", false, false, true, 600, false, false},
        Case{"paused", true, true, true, 600, false, false}, Case{"locked", true, false, true, 0, true, true},
        Case{"idle 60", true, false, false, 60, false, false},
        Case{"idle 61", true, false, false, 61, false, true},
        Case{"idle 61 with a terminal", true, false, false, 61, true, false}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir);
    Open();
    if (k.enabled) ASSERT_FALSE(c->Enable(Hold("wb.enable")));
    if (k.paused) c->Pause("workbench", "tray");
    c->SetLocked(k.locked);
    idle = std::chrono::seconds(k.idle_s);
    local.clear();
    if (k.local) local.insert("s");
    EXPECT_EQ(c->Away("s"), k.away);
  }
}

TEST_F(ConsentTest, PresenceAndPhoneBrowser) {
  auto cfg = Config();
  int paired = 0;
  cfg.paired = [&] { return paired; };
  // The second value says whether the idle time is known. While it is false the 10 s are not used,
  // and the general idle function, which would report 0 s, is not asked in its place.
  std::pair<std::chrono::nanoseconds, bool> pidle{std::chrono::seconds(10), false};
  cfg.presence_idle = [&] { return pidle; };
  c = *NewConsent(cfg);
  EXPECT_FALSE(c->GetPresence().active_recently);  // presence idle unknown wins over idle
  pidle.second = true;
  EXPECT_TRUE(c->GetPresence().active_recently);
  EXPECT_EQ(c->GetPresence().link, "closed");
  // The second value names what stands in the way. With no pairing it is pair_workbench; once
  // paired, a locked screen blocks it until the lock policy allows driving while locked.
  EXPECT_EQ(c->PhoneBrowser().second, "pair_workbench");
  paired = 1;
  EXPECT_TRUE(c->PhoneBrowser().first);
  c->SetLocked(true);
  EXPECT_EQ(c->PhoneBrowser().second, "locked_laptop");
  ASSERT_FALSE(c->SetLockPolicy(true, Hold("wb.lockpolicy.set")));
  EXPECT_TRUE(c->PhoneBrowser().first);
  bool done = false;
  // The callback has run by the time Sleep returns, and the link has been closed with "sleep" as
  // the reason, before the machine would go down.
  c->Sleep([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(c->GetPresence().awake);
  EXPECT_THAT(link->closed, ElementsAre("sleep"));
  c->Wake();
  EXPECT_TRUE(c->GetPresence().awake);
  // L0Away says nothing while the away hint is off.
  EXPECT_FALSE(c->L0Away("s").second);
  ASSERT_FALSE(c->SetAwayHint(true, Hold("wb.awayhint.set")));
  // The second value says whether there is a hint to give and the first what it says. The screen
  // is still locked, so the answer is away, although phone use was never switched on in this test.
  EXPECT_EQ(c->L0Away("s"), std::make_pair(true, true));
}

TEST_F(ConsentTest, UnlockSheetListsWhatWentThroughWhileLocked) {
  Open();
  c->SetLocked(true);
  c->SetLocked(true);  // a second lock keeps the first start
  auto since = c->UnlockSheet().second;
  clk->Advance(std::chrono::seconds(5));
  c->Rec("typed", "phone", "s1", "", 4, "ok", "");
  // A refused action did nothing, so it must not show on the sheet. Of the two rows written under
  // the lock only the typing counts, which gives the count of 1 in the event.
  c->Rec("seat", "laptop", "s1", "", 0, "refused", "paused");
  c->DismissUnlockSheet();  // while locked: stays open
  size_t presence = link->presence.size();
  c->SetLocked(false);
  // Unlocking pushes presence to the link once. The second SetLocked(false) below changes nothing
  // and must not push again.
  EXPECT_EQ(link->presence.size(), presence + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "wb.unlocksheet");
  EXPECT_EQ(events[0].second["count"], 1);
  auto [rows, at] = c->UnlockSheet();
  EXPECT_EQ(at, since);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].while_locked);
  c->SetLocked(false);  // already unlocked: nothing
  EXPECT_EQ(link->presence.size(), presence + 1);
  c->DismissUnlockSheet();
  EXPECT_EQ(c->UnlockSheet().second, base::Time{});
  // A lock with nothing in it closes on unlock.
  clk->Advance(std::chrono::seconds(5));
  // Nothing is done under this lock, so the sheet closes by itself at the unlock and no event is
  // published; the list still holds the single event of the first unlock.
  c->SetLocked(true);
  c->SetLocked(false);
  EXPECT_EQ(c->UnlockSheet().second, base::Time{});
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ConsentTest, AttachmentsShowOnTheBannerOnlyWithDrive) {
  Open();
  // Hooks returns the callbacks that the link would call. Driving them by hand lets the test play
  // attaching, detaching and a pause from the link without a connection.
  auto hooks = c->Hooks({});
  auto drive = std::make_shared<Phone>("p1", "drive", true);
  auto watch = std::make_shared<Phone>("p2", "watch", true);
  hooks.attached(drive);
  hooks.attached(watch);
  // Both phones attached, but a watch-only channel cannot type, so it does not appear on the
  // banner. With no stored name for the device the label is plain "phone".
  ASSERT_EQ(c->Banner().size(), 1u);
  EXPECT_EQ(c->Banner()[0].label, "phone");
  hooks.event("wb.remote.attached", {{"device", "p1"}});
  EXPECT_EQ(c->AuditTail(0).back().event, "attach");
  hooks.detached(drive, "disconnect");
  EXPECT_TRUE(c->Banner().empty());
  // A pause that comes through this hook is stored as "other" but audited as droplet, the word
  // that NormalizePause does not keep.
  hooks.pause("workbench");
  EXPECT_TRUE(c->Paused());
  EXPECT_EQ(c->AuditTail(0).back().reason, "droplet");
}

TEST_F(ConsentTest, KeepAwakeCounts) {
  Open();
  sessions.Put("a", "claude", "working");
  sessions.Put("b", "claude", "needs_you");
  sessions.Put("sh", "shell", "working");
  // The agents that work or wait for the user count, two of them here, yet only one hold is taken.
  // The shell works throughout the test and never counts: held falls to 0 below while it is still
  // working.
  c->UpdateKeepAwake();
  EXPECT_EQ(holder->held, 1);
  EXPECT_THAT(holder->reasons, ElementsAre(kAwakeReason));
  sessions.Put("a", "claude", "review");
  c->UpdateKeepAwake();
  EXPECT_EQ(holder->held, 1);
  EXPECT_TRUE(c->StateSummary().keep_awake);
  sessions.Put("b", "claude", "review");
  c->UpdateKeepAwake();
  EXPECT_EQ(holder->held, 0);
  sessions.Put("a", "claude", "working");
  c->UpdateKeepAwake();
  // Sleep and Pause give the hold back, and Wake and Resume take it again on their own, without a
  // call to UpdateKeepAwake. A call during the pause must not take it early.
  c->Sleep(nullptr);
  EXPECT_EQ(holder->held, 0);
  c->Wake();
  EXPECT_EQ(holder->held, 1);
  c->Pause("workbench", "tray");
  EXPECT_EQ(holder->held, 0);
  c->UpdateKeepAwake();
  EXPECT_EQ(holder->held, 0);
  ASSERT_FALSE(c->Resume(Tap("wb.resume")));
  EXPECT_EQ(holder->held, 1);
  c->Close();
  EXPECT_EQ(holder->held, 0);
  // An update that arrives after Close must not take a hold again, since nothing would be left to
  // give it back.
  c->UpdateKeepAwake();
  EXPECT_EQ(holder->held, 0);
}

// The stand-in logind on a private bus, its lines read with a bound of real time.
class LogindStandin {
 public:
  explicit LogindStandin(const std::string& bus) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string bin = std::string(QUIV_BIN_DIR) + "/logind-standin";
      ::execl(bin.c_str(), bin.c_str(), "--bus", bus.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LogindStandin() {
    ::close(to_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  // Returns one line of output as JSON. A read may bring part of a line or several, so what is
  // left over stays in buf_ for the next call. After 10 s without data, or at the end of the
  // output, it returns null, which fails the caller's comparison instead of hanging the run.
  nlohmann::json Next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return nullptr;
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// Keep-awake through logind: one "idle" "block" inhibitor however many sessions work, given back when
// none works, at a pause and at Close.
TEST_F(ConsentTest, PowerHolderTakesOneLogindInhibitor) {
  quiv::testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  LogindStandin logind(bus.Address());
  ASSERT_EQ(logind.Next(), nlohmann::json({{"ready", true}}));
  auto cfg = Config();
  cfg.holder = std::make_shared<PowerHolder>(bus.Address());
  c = *NewConsent(cfg);
  sessions.Put("a", "claude", "working");
  sessions.Put("b", "claude", "working");
  c->UpdateKeepAwake();
  // A second update with the same two sessions must not take another inhibitor. If it did, a
  // second "inhibit" line would be waiting, and the check for "released" further down would read
  // that line instead.
  c->UpdateKeepAwake();
  auto taken = logind.Next();
  EXPECT_EQ(taken["inhibit"]["what"], "idle");
  EXPECT_EQ(taken["inhibit"]["mode"], "block");
  EXPECT_EQ(taken["inhibit"]["why"], kAwakeReason);
  sessions.Put("a", "claude", "review");
  sessions.Put("b", "claude", "review");
  c->UpdateKeepAwake();
  EXPECT_EQ(logind.Next(), nlohmann::json({{"released", {{"what", "idle"}, {"why", kAwakeReason}}}}));
  sessions.Put("a", "claude", "working");
  c->UpdateKeepAwake();
  EXPECT_TRUE(logind.Next().contains("inhibit"));
  c->Pause("workbench", "tray");
  EXPECT_TRUE(logind.Next().contains("released"));
  ASSERT_FALSE(c->Resume(Tap("wb.resume")));
  EXPECT_TRUE(logind.Next().contains("inhibit"));
  c->Close();
  EXPECT_TRUE(logind.Next().contains("released"));
}

TEST(KeepAwakeCap, OnBatteryTheHoldEndsAfterAnHourUntilTheCountFalls) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto holder = std::make_shared<CountingHolder>();
  // With both conditions answering true, the hold taken at the start lasts 59 minutes and ends at
  // 60. Raising the count to 2 does not bring it back; only after the count has gone to 0 does the
  // next session start a fresh hour.
  KeepAwake k(
      clk, holder, [] { return true; }, [] { return true; });
  k.Update(1);
  EXPECT_EQ(holder->held, 1);
  clk->Advance(std::chrono::minutes(59));
  EXPECT_EQ(holder->held, 1);
  clk->Advance(std::chrono::minutes(1));
  EXPECT_EQ(holder->held, 0);
  k.Update(2);
  EXPECT_EQ(holder->held, 0);
  k.Update(0);
  k.Update(1);
  EXPECT_EQ(holder->held, 1);
  k.Close();
  EXPECT_EQ(holder->held, 0);
}

// A child saves in a loop and is killed at a random point, 200 times without a pool and 100 with one:
// the file is always a whole state, a switch's audit row is never in the log before its file is in
// place (so the rows of the switches are never more than the saves the file has seen), and the next
// start leaves no temporary file behind.
TEST_F(ConsentTest, KilledSaverLeavesOldOrNewState) {
  Open();
  c->Close();
  // No consent of the parent may be open during the loop: the children write to the same folder,
  // and they are forked from this process.
  c.reset();
  const std::string gen_file = dir + ".gen";
  // A missing file reads as generation 0, the same as before the first save, so the first child
  // can be measured like the later ones.
  auto gen_now = [&] {
    State s;
    return DecodeState(ReadState(), &s) ? s.gen : 0;
  };
  // Counts the switch rows that went through. The rows are looked for in all files whose name
  // starts with workbench-audit, because a rotation moves older rows to another file, and a
  // refused call does not count, since it saves nothing.
  auto switch_rows = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.path().filename().string().starts_with("workbench-audit")) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        n += line.find(R"("event":"lock_policy")") != std::string::npos &&
             line.find(R"("outcome":"ok")") != std::string::npos;
    }
    return n;
  };
  for (bool pool : {false, true}) {
    // Both rounds work in the same folder, so each one is measured from where it started. Without
    // these two baselines the rows and saves of the first round would count for the second.
    const uint64_t gen0 = gen_now();
    const size_t rows0 = switch_rows();
    for (int i = 0; i < (pool ? 100 : 200); i++) {
      // The child says when it is open and has saved once, so that the kill falls among its saves, not
      // its start.
      const pid_t pid = testkit::ForkReady([&](int ready) {
        auto cfg = Config();
        cfg.log = nullptr;
        cfg.event = nullptr;
        // The pool is made inside the child, because a fork copies only the calling thread: a pool
        // built by the parent would have no workers here.
        if (pool) cfg.executor = std::make_shared<clock::PoolExecutor>();
        // The generation kept where the next child finds it, so that a start believes the file and
        // saves nothing of its own: every save is then a switch's.
        cfg.seal_gen = [gen_file]() -> base::Result<uint64_t> {
          auto d = base::ReadFile(gen_file);
          if (!d) return base::Fail(d.error());
          uint64_t g = 0;
          std::from_chars(d->data(), d->data() + d->size(), g);
          return g;
        };
        // Written by atomic replacement as well, so that a kill leaves the old number or the new
        // one. Half a number would make the next child distrust the file and save on its own
        // account, which would upset the count of saves.
        cfg.set_seal_gen = [gen_file](uint64_t g) {
          return base::WriteFileAtomic(gen_file, std::to_string(g));
        };
        auto cc = NewConsent(cfg);
        if (!cc) ::_exit(2);
        (void)(*cc)->SetLockPolicy(false, "");
        (void)!::write(ready, "r", 1);
        for (int j = 0;; j++) (void)(*cc)->SetLockPolicy(j % 2 == 0, "");
      });
      // The kill comes between 200 and 1699 microseconds after the child reports ready, in steps
      // of 37 that wrap round: 1680 for i = 40 and 217 for i = 41. This spreads it over different
      // points of a save.
      ASSERT_GE(pid, 0);
      ::usleep(static_cast<useconds_t>(200 + (i * 37) % 1500));
      ::kill(pid, SIGKILL);
      // The child is waited for before the files are read, so that nothing is still being written
      // while they are checked.
      int status = 0;
      ::waitpid(pid, &status, 0);
      std::string file = ReadState();
      if (file.empty()) continue;  // killed before its first save
      State s;
      ASSERT_TRUE(DecodeState(file, &s)) << file;
      EXPECT_EQ(s.seal.size(), 64u);
      // Rows are compared with saves since the start of the round. After 10 saves there may be 10
      // rows, or fewer when the kill fell between the file and its row, but 11 would mean that a
      // row was written for a switch that never reached the disk.
      EXPECT_LE(switch_rows() - rows0, s.gen - gen0) << (pool ? "pool " : "") << i;
    }
    // Each child saved once before it said it was open.
    EXPECT_GE(switch_rows() - rows0, pool ? 100u : 200u) << pool;
  }
  // This start, in the parent, is the one that has to clear away what the killed children left
  // half-written.
  Open();
  for (auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // The generation file lies beside the folder and not in it, so TearDown does not remove it.
  std::filesystem::remove(gen_file);
}

TEST(ConsentInput, KeyBytesControlTextAndSettle) {
  // Named keys turn into the bytes a terminal sends for them, and a single character such as y
  // stands for itself. A name that is not known gives no value, which the input paths report as
  // bad_message.
  EXPECT_EQ(KeyBytes("up"), "\x1b[A");
  EXPECT_EQ(KeyBytes("shift_tab"), "\x1b[Z");
  EXPECT_EQ(KeyBytes("enter"), "\r");
  EXPECT_EQ(KeyBytes("backspace"), "\x7f");
  EXPECT_EQ(KeyBytes("y"), "y");
  EXPECT_EQ(KeyBytes("f1"), std::nullopt);
  // The bytes c2 85 are the control character U+0085 and count, while c2 a0, the no-break space
  // just past that range, does not. A byte that is not valid UTF-8 counts as control, and so do
  // tab and line feed.
  struct Case {
    std::string text;
    bool control;
  } cases[] = {{"ls -la", false}, {"h\xc3\xa9llo", false}, {"a\nb", true},      {"a\tb", true},
               {"\x7f", true},    {"\xc2\x85", true},      {"\xc2\xa0", false}, {"\xff", true}};
  for (const auto& tc : cases) EXPECT_EQ(HasControl(tc.text), tc.control) << tc.text;
  // The values fit 120 ms plus a quarter of a millisecond per byte: 100 bytes give 120 + 25 = 145.
  // At 1920 bytes the sum is 120 + 480 = 600, which is also the most it gives for longer text.
  EXPECT_EQ(DefaultSettle(100), std::chrono::milliseconds(145));
  EXPECT_EQ(DefaultSettle(1920), std::chrono::milliseconds(600));
  EXPECT_EQ(DefaultSettle(100000), std::chrono::milliseconds(600));
}

// The laptop's typing: each refusal with its audit row or none, and what reaches the session.
TEST_F(ConsentTest, LaptopInputTable) {
  Open();
  sessions.Put("s1", "shell", "review");
  sessions.Put("done", "shell", "ended");
  sessions.Put("asks", "claude", "needs_you");
  sessions.Put("card", "claude", "working");
  // An empty approval is enough to make a card count as open. The session's own state says
  // working, so only this list tells that a prompt is on the screen.
  prompts.open_cards["card"] = {workbench::Approval{}};
  struct Case {
    // A case ends in one of three ways: an error, named by refusal; a result that was held back,
    // named by held; or bytes typed. Only some refusals leave a row: a malformed request leaves
    // none, while a held text and a control character do.
    std::string name, sid, text;
    std::vector<std::string> keys;
    std::string refusal;  // the reason of the error; empty: none
    std::string held;
    std::string row;  // the last row written by the case; empty: none
    std::string bytes;
  } cases[] = {
      {"no session id", "", "ls", {}, "bad_message", "", "", ""},
      {"nothing to type", "s1", "", {}, "bad_message", "", "", ""},
      {"33 keys", "s1", "", std::vector<std::string>(33, "y"), "bad_message", "", "", ""},
      {"32 keys", "s1", "", std::vector<std::string>(32, "y"), "", "", "typed/laptop/ok/",
       std::string(32, 'y')},
      {"16,001 bytes", "s1", std::string(16001, 'a'), {}, "too_long", "", "", ""},
      {"16,000 bytes",
       "s1",
       std::string(16000, 'a'),
       {},
       "",
       "",
       "typed/laptop/ok/",
       std::string(16000, 'a')},
      {"an ended session", "done", "ls", {}, "unknown_session", "", "", ""},
      {"an unknown session", "nope", "ls", {}, "unknown_session", "", "", ""},
      {"a session that waits",
       "asks",
       "ls",
       {},
       "",
       "prompt_pending",
       "typed/laptop/refused/prompt_pending",
       ""},
      {"an open card", "card", "", {"y"}, "", "prompt_pending", "typed/laptop/refused/prompt_pending", ""},
      {"a line feed", "s1", "a\nb", {}, "control_text", "", "typed/laptop/refused/control_text", ""},
      {"text with enter", "s1", "ls", {"enter"}, "bad_message", "", "", ""},
      {"an unknown key", "s1", "", {"f1"}, "bad_message", "", "", ""},
      {"enter alone", "s1", "", {"enter"}, "", "", "typed/laptop/ok/", "\r"},
      {"text then keys", "s1", "ab", {"left", "backspace"}, "", "", "typed/laptop/ok/", "ab\x1b[D\x7f"},
  };
  for (const auto& tc : cases) {
    size_t rows = Rows().size();
    sessions.sent.clear();
    auto r = c->LaptopInput(tc.sid, tc.text, tc.keys, false);
    if (!tc.refusal.empty()) {
      ASSERT_FALSE(r) << tc.name;
      const auto* e = r.error().As<ErrLaptopInput>();
      ASSERT_NE(e, nullptr) << tc.name;
      EXPECT_EQ(e->reason, tc.refusal) << tc.name;
      EXPECT_EQ(r.error().Text(), "workbench: input refused: " + tc.refusal) << tc.name;
    } else {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Text();
      EXPECT_EQ(r->held_reason, tc.held) << tc.name;
      EXPECT_EQ(r->sent, tc.held.empty()) << tc.name;
    }
    auto now = Rows();
    if (tc.row.empty()) {
      EXPECT_EQ(now.size(), rows) << tc.name;
    } else {
      ASSERT_EQ(now.size(), rows + 1) << tc.name;
      EXPECT_EQ(now.back(), tc.row) << tc.name;
    }
    // The pieces are joined before the comparison, because how text and keys are split over the
    // sends is not the point here, only the bytes and their order.
    std::string typed;
    for (auto& [sid, b] : sessions.sent) typed += b;
    EXPECT_EQ(typed, tc.bytes) << tc.name;
  }
  // The byte count of a typed row is the text and the keys.
  auto tail = c->AuditTail(0);
  ASSERT_FALSE(tail.empty());
  // The last case typed ab, then left as three bytes, then backspace as one: 2 + 3 + 1 = 6.
  EXPECT_EQ(tail.back().bytes, 6);
}

TEST_F(ConsentTest, LaptopSubmitWaitsAndDropsTheEnterWhenAPromptAppears) {
  Open();
  sessions.Put("s1", "shell", "review");
  auto r = c->LaptopInput("s1", std::string(100, 'x'), {}, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->held_reason, "");
  ASSERT_EQ(waits.size(), 1u);
  // The wait is the settle time for 100 bytes. The Enter goes out as a send of its own after it,
  // so that the program can take in the text first.
  EXPECT_EQ(waits[0], std::chrono::milliseconds(145));
  ASSERT_EQ(sessions.sent.size(), 2u);
  EXPECT_EQ(sessions.sent[1].second, "\r");

  // A prompt raised during the settle delay keeps the Enter back; the text stays typed.
  sessions.sent.clear();
  // Raises the prompt generation while the code waits between the text and the Enter. The changed
  // number tells it that a prompt has appeared, and an Enter sent now could answer that prompt.
  on_wait = [this] { prompts.gen++; };
  r = c->LaptopInput("s1", "yes", {}, true);
  ASSERT_TRUE(r);
  // The result has both values set here: sent is true because the text did go in, and held_reason
  // says that the Enter did not. The audit row is likewise ok, with the reason added.
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->held_reason, "enter_dropped");
  ASSERT_EQ(sessions.sent.size(), 1u);
  EXPECT_EQ(sessions.sent[0].second, "yes");
  EXPECT_EQ(Rows().back(), "typed/laptop/ok/enter_dropped");
}

// ---- phones

// A phone channel that keeps what it is sent; its chip "signs" a message as SHA-256 twice over.
class WirePhone final : public ConsentPhone {
 public:
  WirePhone(std::string d, std::string s) : dev(std::move(d)), scope(std::move(s)) {}
  std::string DeviceID() const override { return dev; }
  std::string Scope() const override { return scope; }
  bool Ready() const override { return ready; }
  // Parses the payload on arrival, so a frame that is not valid JSON throws here instead of
  // turning up later as an odd comparison.
  base::Status Send(std::string_view payload) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(nlohmann::json::parse(payload));
    return {};
  }
  std::string MacKey() const override { return key; }
  bool VerifyChip(std::string_view msg, std::string_view sig) const override { return sig == Sign(msg); }
  // Two SHA-256 digests give 64 bytes, or 128 hex digits, the length that the signature checks
  // expect. There is no secret in it, so a test can produce a matching signature for any message.
  static std::string Sign(std::string_view msg) { return base::Sha256(msg) + base::Sha256(msg); }
  // Returns the frames so far and empties the list, so the next call shows only what came after.
  // The clear is needed because a vector that was moved from is not promised to be empty.
  std::vector<nlohmann::json> Take() {
    std::lock_guard<std::mutex> l(mu);
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  std::string dev, scope;
  std::string key = std::string(32, 'K');
  bool ready = true;
  std::mutex mu;
  std::vector<nlohmann::json> sent;
};

class PhoneTest : public ConsentTest {
 public:
  // Opens consent with the manual work executor and phone use switched on, the starting point of
  // most phone tests. It replaces c without closing an earlier one, so it is meant to be the first
  // call of a test.
  std::shared_ptr<Consent> OpenOn() {
    auto cfg = Config();
    cfg.work = work;
    auto r = NewConsent(std::move(cfg));
    EXPECT_TRUE(r);
    c = *r;
    EXPECT_FALSE(c->Enable(Hold("wb.enable")));
    return c;
  }
  nlohmann::json Last(WirePhone& p) {
    auto all = p.Take();
    return all.empty() ? nlohmann::json() : all.back();
  }
  // Reduces the last frame to one word, since a refusal can come as a "refused" frame or as a
  // reply with an error code. Any other frame is returned as text, so that a mismatch shows it. If
  // nothing was sent, the null value throws and the test fails.
  std::string Reason(WirePhone& p) {
    auto f = Last(p);
    if (f.value("t", "") == "refused") return f.value("reason", "");
    if (f.value("t", "") == "wb.reply" && f.value("ok", true) == false) return f["error"].value("code", "");
    return f.value("t", "") == "wb.reply" ? "ok" : f.dump();
  }
  // Queued phone work runs only when a test calls RunPending or RunUntilIdle, which makes it
  // possible to look at the queue before anything in it has run.
  std::shared_ptr<clock::ManualExecutor> work = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<WirePhone> ph = std::make_shared<WirePhone>("dev1", "drive");
};

TEST(ConsentPhone, LabelsMacsAndStrictBodies) {
  // The length has to be given because the text contains zero bytes: 25 for the label, 1, 3 for
  // the nonce, 1 and 3 for the device make 33. Without it the string would end at the first zero.
  EXPECT_EQ(BioMessage("abc", "dev"), std::string("quivlets-wb-bio-proof-v01\0abc\0dev", 33));
  // An empty field still leaves its line feed, so the number of fields can be read from the signed
  // text and a missing last field is not the same as an empty one.
  EXPECT_EQ(ActionText("approval", {"a", "b", ""}), "quivlets-act\napproval\na\nb\n");
  EXPECT_EQ(ActionMAC("k", "l", {"f"}), base::HexEncode(base::HmacSha256("k", "quivlets-act\nl\nf")));
  // Text after the object is let through, but a repeated key, an unknown key, a value that is not
  // an object, a cut body and very deep nesting are refused. Refusing repeats means that no two
  // readers can take different values from the same body.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"t":"x","id":"1"})", true},
      {R"({"t":"x","id":"1"} trailing junk)", true},
      {R"({"t":"x","t":"y"})", false},
      {R"({"t":"x","other":1})", false},
      {R"([1])", false},
      {R"({"t":)", false},
      {R"({"t":"x","id":)" + std::string(40, '[') + std::string(40, ']') + "}", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(StrictObject(tc.body, {"t", "id"}).has_value(), tc.ok) << tc.body;
  // A nonce of 16 characters passes; 15 and 65 are out of range, and a plus sign is not among the
  // allowed characters.
  EXPECT_TRUE(GoodNonce(std::string(16, 'a')));
  EXPECT_FALSE(GoodNonce(std::string(15, 'a')));
  EXPECT_FALSE(GoodNonce("aaaaaaaaaaaaaaa+"));
  EXPECT_FALSE(GoodNonce(std::string(65, 'a')));
}

// The gate on the manual clock: the order of its refusals, the two windows and their edges, a
// resume, and what keeps a device fresh.
TEST_F(PhoneTest, GateTable) {
  Open();
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  auto p = std::make_shared<WirePhone>("d", "drive");
  // Neither proved nor attached since the start: even a read asks, with a challenge.
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "need_bio");
  auto f = Last(*p);
  EXPECT_EQ(f["t"], "bio.need");
  EXPECT_EQ(f["nonce"].get<std::string>().size(), 24u);
  c->Attached(p);
  // Attaching counts as a proof of the person, good for acting for five minutes with the end
  // included. One nanosecond later the same request needs a new proof.
  clk->Advance(std::chrono::minutes(5));
  EXPECT_EQ(c->GateP(p, GateKind::kAct, false, false, false), "") << "exactly 5 minutes passes";
  clk->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(c->Gate(p, GateKind::kAct), "need_bio");
  // Acts keep reads fresh for 15 minutes, however old the proof is.
  c->Attached(p);
  // 15 steps of 4 minutes make an hour. Each act comes within five minutes of the one before and
  // keeps the device fresh, although the attachment itself is long past.
  for (int i = 0; i < 15; ++i) {
    clk->Advance(std::chrono::minutes(4));
    ASSERT_EQ(c->Gate(p, GateKind::kAct), "") << i;
  }
  clk->Advance(std::chrono::minutes(14));
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "") << "an hour-old proof, an act 14 minutes ago";
  EXPECT_EQ(c->Gate(p, GateKind::kAct), "need_bio");
  // A read that does not refresh (ping) keeps nobody fresh.
  clk->Advance(std::chrono::minutes(14));
  // This passes because the read two checks earlier refreshed the device 14 minutes ago; the last
  // act is 28 minutes back by now. Since this form does not refresh, two more minutes make it 16,
  // which is over the limit of 15.
  EXPECT_EQ(c->GateP(p, GateKind::kRead, false, false, false), "");
  clk->Advance(std::chrono::minutes(2));
  EXPECT_EQ(c->GateP(p, GateKind::kRead, false, false, false), "need_bio");
  // A proved request (a chip-signed answer) passes and makes the device fresh; a resume undoes it.
  EXPECT_EQ(c->GateProved(p, GateKind::kAnswer), "");
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "");
  c->Resumed(p);
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "need_bio");
  // Scope, lock and the switches, in the order they are asked.
  auto w = std::make_shared<WirePhone>("w", "watch");
  c->Attached(w);
  EXPECT_EQ(c->Gate(w, GateKind::kRead), "");
  EXPECT_EQ(c->Gate(w, GateKind::kAct), "watch_only") << "a watch channel keeps its scope";
  c->SetLocked(true);
  // The device was marked stale by the resume just before, and it is still told "locked" and not
  // "need_bio", so the lock is asked before the proof. For the watch channel, the scope comes
  // before the lock.
  EXPECT_EQ(c->Gate(p, GateKind::kAct), "locked");
  EXPECT_EQ(c->Gate(p, GateKind::kSigned), "locked");
  EXPECT_EQ(c->GateProved(p, GateKind::kAnswer), "") << "answers pass while locked";
  EXPECT_EQ(c->Gate(w, GateKind::kAct), "watch_only");
  c->Disable("laptop");
  // The screen is still locked, but phone use being off is reported first. Reading goes on while
  // phone use is off; only the pause stops that as well, and it stops a proved answer too.
  EXPECT_EQ(c->Gate(p, GateKind::kAct), "not_enabled");
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "");
  c->Pause("workbench", "laptop");
  EXPECT_EQ(c->Gate(p, GateKind::kRead), "paused");
  EXPECT_EQ(c->GateP(p, GateKind::kAnswer, true, true, false), "paused");
}

TEST_F(PhoneTest, ChallengeAndProof) {
  OpenOn();
  EXPECT_EQ(c->Gate(ph, GateKind::kRead), "need_bio");
  std::string first = Last(*ph)["nonce"];
  EXPECT_EQ(c->Gate(ph, GateKind::kRead), "need_bio");
  EXPECT_TRUE(ph->Take().empty()) << "a second refusal within 30 s sends no challenge";
  clk->Advance(std::chrono::seconds(30));
  // A new challenge is sent 30 s after the last one. It replaces the old nonce, so a phone that
  // signs the first one now gets a failure even with a good signature.
  EXPECT_EQ(c->Gate(ph, GateKind::kRead), "need_bio");
  std::string second = Last(*ph)["nonce"];
  ASSERT_NE(first, second);
  // Signs the nonce as the phone would and returns the type of the answer. The bad variant flips
  // one bit of the signature, which keeps its length right, so it fails on verification and not on
  // its form.
  auto proof = [&](const std::string& nonce, bool good) {
    std::string sig = WirePhone::Sign(BioMessage(nonce, "dev1"));
    if (!good) sig[0] ^= 1;
    nlohmann::json b = {{"t", "bio.proof"}, {"nonce", nonce}, {"sig", base::HexEncode(sig)}};
    c->HandlePhone(ph, "bio.proof", b.dump());
    return Last(*ph).value("t", "");
  };
  EXPECT_EQ(proof(first, true), "bio.fail") << "the old nonce was replaced";
  c->HandlePhone(ph, "bio.proof", R"({"t":"bio.proof","nonce":"x","sig":"00","extra":1})");
  EXPECT_TRUE(ph->Take().empty()) << "a body that does not decode strictly is ignored";
  clk->Advance(std::chrono::seconds(61));
  // A challenge is good for 60 s. At 61 s a correct signature fails, but it does not use the
  // challenge up, so the repeat fails for being late again and not for a missing challenge.
  EXPECT_EQ(proof(second, true), "bio.fail") << "61 s after its challenge";
  EXPECT_EQ(proof(second, true), "bio.fail") << "a late proof leaves the challenge, but it is still late";
  EXPECT_EQ(c->Gate(ph, GateKind::kRead), "need_bio");
  std::string third = Last(*ph)["nonce"];
  clk->Advance(std::chrono::seconds(60));
  // Within its 60 s, a wrong signature spends the challenge: the right one straight after fails
  // too. A phone gets one try per challenge and must wait for the next.
  EXPECT_EQ(proof(third, false), "bio.fail");
  EXPECT_EQ(proof(third, true), "bio.fail") << "a bad signature used the challenge up";
  clk->Advance(std::chrono::seconds(30));
  EXPECT_EQ(c->Gate(ph, GateKind::kRead), "need_bio");
  EXPECT_EQ(proof(Last(*ph)["nonce"], true), "bio.ok");
  EXPECT_EQ(c->Gate(ph, GateKind::kAct), "");
}

TEST_F(PhoneTest, SignedActionsAndNonces) {
  OpenOn();
  // The last field is left empty and is still signed. The MAC and the chip signature cover the
  // same list of fields, so changing one field after signing breaks both.
  std::vector<std::string> fields = {"p1", "ab", "allow", "nonce-0123456789", ""};
  std::string mac = ActionMAC(ph->key, "approval", fields);
  std::string upper = mac;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string chip = base::HexEncode(WirePhone::Sign(ActionText("approval", fields)));
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string mac, chip;
    bool need_chip;
    std::string want;
  } cases[] = {
      {"a line feed in a field", {"p\n1", "ab"}, mac, chip, true, "bad_message"},
      {"a zero byte in a field", {std::string("p\0", 2)}, mac, chip, true, "bad_message"},
      {"the MAC in upper case", fields, upper, chip, true, ""},
      {"a wrong MAC", fields, std::string(64, '0'), chip, true, "bad_mac"},
      {"a short MAC", fields, mac.substr(1), chip, true, "bad_mac"},
      {"no chip where needed", fields, mac, "", true, "bad_sig"},
      {"no chip where not needed", fields, mac, "", false, ""},
      {"a chip over other fields", fields, mac, base::HexEncode(WirePhone::Sign("x")), false, "bad_sig"},
      {"a chip not in hex", fields, mac, "zz", false, "bad_sig"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(c->VerifyAction(ph, "approval", tc.fields, tc.mac, tc.chip, tc.need_chip), tc.want) << tc.name;
  // A device without a key is refused outright. The mac here was made with the real key, and an
  // empty key must not be used to compute one to compare with.
  ph->key.clear();
  EXPECT_EQ(c->VerifyAction(ph, "approval", fields, mac, chip, true), "bad_mac") << "no action key";

  // One memory of 256 per device: the 257th pushes the first out.
  EXPECT_FALSE(c->SpendNonce("d", std::string(15, 'a')));
  EXPECT_EQ(c->NoncesHeld("d"), 0u);
  // Gives "nonce-" and 12 digits, 18 characters, which is within the allowed length, and a
  // different one for each i.
  auto n = [](int i) { return "nonce-" + std::to_string(100000000000 + i); };
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->SpendNonce("d", n(i)));
  EXPECT_FALSE(c->SpendNonce("d", n(0)));
  EXPECT_TRUE(c->SpendNonce("other", n(0))) << "each device has its own";
  // The 257th nonce pushes out n(0), so the number held stays at 256 and n(0) can be spent again.
  // That in turn pushes out n(1), while n(256) is still remembered and refused.
  EXPECT_TRUE(c->SpendNonce("d", n(256)));
  EXPECT_EQ(c->NoncesHeld("d"), 256u);
  EXPECT_TRUE(c->SpendNonce("d", n(0)));
  EXPECT_FALSE(c->SpendNonce("d", n(256)));
}

// The dispatcher: refusals, what needs a ready channel, the queue's bound and its order.
TEST_F(PhoneTest, DispatchAndQueue) {
  OpenOn();
  c->Attached(ph);
  c->HandlePhone(ph, "no.such", R"({"t":"no.such","id":"x"})");
  // An unknown type is answered with an empty id although the body had one, because a body of
  // unknown shape is not read; ref names the type instead.
  EXPECT_EQ(
      Last(*ph),
      nlohmann::json({{"t", "refused"}, {"id", ""}, {"ref", "no.such"}, {"reason", "unknown_message"}}));
  ph->ready = false;
  c->HandlePhone(ph, "no.such", "{}");
  EXPECT_TRUE(ph->Take().empty()) << "a channel that is not ready hears nothing";
  ph->ready = true;
  // The read API's slot runs behind the read gate; none installed: nothing.
  c->HandlePhone(ph, "presence", R"({"t":"presence","id":"1"})");
  EXPECT_TRUE(ph->Take().empty());
  std::vector<std::string> seen;
  c->SetPassthrough([&](const std::shared_ptr<ConsentPhone>&, const std::string& t, const std::string&) {
    seen.push_back(t);
  });
  c->HandlePhone(ph, "wb.changes.get", "{}");
  EXPECT_EQ(seen, std::vector<std::string>{"wb.changes.get"});
  // Installed types answer not_available_yet until installed, as a reply when they carry an id.
  c->HandlePhone(ph, "release", R"({"t":"release","id":"r1"})");
  c->HandlePhone(ph, "read.stop", R"({"t":"read.stop"})");
  work->RunUntilIdle();
  auto f = ph->Take();
  // The release had an id and gets a reply with an error, while read.stop had none and gets a
  // "refused" frame. Both came through the device's queue, so nothing arrived until the executor
  // ran.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["error"]["code"], "not_available_yet");
  EXPECT_EQ(f[1]["reason"], "not_available_yet");
  // Mission writes: the act gate, then the handler on a task; a decline is not_available_yet.
  c->HandlePhone(ph, "wb.session.stop", R"({"t":"wb.session.stop","id":"m1"})");
  EXPECT_EQ(Reason(*ph), "not_available_yet");
  // The handler returns false to say that the type is not its own, which turns into
  // not_available_yet. It records the type first, so the test can see that it was asked.
  c->SetMission([&](const std::shared_ptr<ConsentPhone>&, const std::string& t, const std::string&) {
    seen.push_back(t);
    return false;
  });
  c->HandlePhone(ph, "wb.live.resize", R"({"t":"wb.live.resize","id":")" + std::string(65, 'i') + R"("})");
  EXPECT_TRUE(ph->Take().empty());
  work->RunUntilIdle();
  EXPECT_EQ(seen.back(), "wb.live.resize");
  EXPECT_EQ(Last(*ph),
            nlohmann::json(
                {{"t", "wb.reply"}, {"id", ""}, {"ok", false}, {"error", {{"code", "not_available_yet"}}}}))
      << "a 65-byte id is answered with the empty one";
  auto w = std::make_shared<WirePhone>("w", "watch");
  c->Attached(w);
  // The scope is judged when the message arrives: the watch channel has its refusal without the
  // executor having run, and the handler is never called.
  c->HandlePhone(w, "wb.live.resize", R"({"t":"wb.live.resize","id":"m2"})");
  EXPECT_EQ(Last(*w)["reason"], "watch_only");
  // The queue: 64 wait, the 65th is busy with "ref" "input"; they run in order; a closed channel's
  // items are skipped.
  sessions.Put("s1", "shell", "review");
  // The digits typed show the order. The 65th message is refused on arrival, so its answer is the
  // only frame before the executor runs.
  for (int i = 0; i < 65; ++i) {
    nlohmann::json b = {
        {"t", "input"}, {"id", std::to_string(i)}, {"sid", "s1"}, {"text", std::to_string(i % 10)}};
    c->HandlePhone(ph, "input", b.dump());
  }
  EXPECT_EQ(Last(*ph), nlohmann::json({{"t", "refused"}, {"id", ""}, {"ref", "input"}, {"reason", "busy"}}));
  // Two steps run two messages, "0" and "1". The channel then closes, and the remaining 62 are
  // neither typed nor answered, which leaves "01" as the whole text.
  work->RunPending();
  work->RunPending();
  auto done = ph->Take();
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done[0]["id"], "0");
  EXPECT_EQ(done[1]["id"], "1");
  ph->ready = false;
  work->RunUntilIdle();
  EXPECT_TRUE(ph->Take().empty());
  std::string typed;
  for (auto& [sid, b] : sessions.sent) typed += b;
  EXPECT_EQ(typed, "01");
  // node.pause needs no gate, from a watch channel too; an unknown scope is "all".
  c->HandlePhone(w, "node.pause", R"({"t":"node.pause","scope":"hands"})");
  EXPECT_EQ(hands_paused.back(), "phone/pause");
  EXPECT_FALSE(c->Paused());
  c->HandlePhone(w, "node.pause", R"({"t":"node.pause","scope":"everything"})");
  EXPECT_TRUE(c->Paused());
  EXPECT_EQ(link->closed.back(), "paused");
}

// Eight phones with queued work start no thread: their queues are sequences on the work executor.
TEST_F(PhoneTest, EightQueuesNoThreads) {
  OpenOn();
  sessions.Put("s1", "shell", "review");
  // Counts the entries in /proc/self/task, one for each thread of this process on Linux.
  auto threads = [] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
    return n;
  };
  // Taken after consent is open, so that threads it may start for itself are not put down to the
  // queues.
  size_t before = threads();
  std::vector<std::shared_ptr<WirePhone>> phones;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(std::make_shared<WirePhone>("dev" + std::to_string(i), "drive"));
    c->Attached(phones.back());
    for (int k = 0; k < 10; ++k)
      c->HandlePhone(phones.back(), "input", R"({"t":"input","sid":"s1","text":"x"})");
  }
  EXPECT_EQ(threads(), before);
  work->RunUntilIdle();
  for (auto& p : phones) EXPECT_EQ(p->Take().size(), 10u);
  EXPECT_EQ(threads(), before);
}

// Phone typing: the refusals in their order, with or without an audit row, and the bytes sent.
TEST_F(PhoneTest, InputTable) {
  OpenOn();
  c->Attached(ph);
  sessions.Put("s1", "shell", "review");
  sessions.Put("mine", "claude", "review");
  sessions.recs["mine"].created_by = "phone";
  sessions.Put("starting", "claude", "running");
  sessions.Put("asks", "claude", "needs_you");
  sessions.Put("trust", "claude", "needs_you");
  sessions.recs["trust"].needs = "trust";
  sessions.Put("card", "claude", "working");
  // The card has an id, a digest and a kind, because a number key is accepted only when the
  // message names this prompt and this digest. That ties the key to what the phone was showing.
  workbench::Approval a;
  a.pending_id = "p1";
  a.sid = "card";
  a.needs = "permission";
  a.digest = std::string(64, 'a');
  prompts.open_cards["card"] = {a};
  // The body holds only what the case is about; the type and the id are added in the loop. With
  // want other than "ok" the bytes are always empty, so a refused message must not type even a
  // part of itself.
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string want, bytes;
  } cases[] = {
      {"unknown key", {{"sid", "s1"}, {"text", "x"}, {"what", 1}}, "bad_message", ""},
      {"no session", {{"text", "x"}}, "bad_message", ""},
      {"wrong type", {{"sid", "s1"}, {"text", 5}}, "bad_message", ""},
      {"33 keys", {{"sid", "s1"}, {"keys", std::vector<std::string>(33, "y")}}, "bad_message", ""},
      {"32 keys", {{"sid", "s1"}, {"keys", std::vector<std::string>(32, "y")}}, "ok", std::string(32, 'y')},
      {"16,001 bytes", {{"sid", "s1"}, {"text", std::string(16001, 'a')}}, "too_long", ""},
      {"a line feed", {{"sid", "s1"}, {"text", "a\nb"}}, "control_text", ""},
      {"not UTF-8", {{"sid", "s1"}, {"text", "\xc3"}}, "bad_message", ""},
      {"text and enter", {{"sid", "s1"}, {"text", "ls"}, {"keys", {"enter"}}}, "bad_message", ""},
      {"enter alone", {{"sid", "s1"}, {"keys", {"enter"}}}, "ok", "\r"},
      {"shift_tab elsewhere", {{"sid", "s1"}, {"keys", {"shift_tab"}}}, "mode_refused", ""},
      {"shift_tab in a phone session", {{"sid", "mine"}, {"keys", {"shift_tab"}}}, "ok", "\x1b[Z"},
      {"unknown session", {{"sid", "nope"}, {"text", "x"}}, "unknown_session", ""},
      {"an agent starting", {{"sid", "starting"}, {"text", "x"}}, "session_starting", ""},
      {"a prompt on screen", {{"sid", "asks"}, {"text", "x"}}, "prompt_pending", ""},
      {"a trust prompt", {{"sid", "trust"}, {"text", "x"}}, "laptop_only", ""},
      {"text at a card", {{"sid", "card"}, {"text", "x"}}, "prompt_pending", ""},
      {"1 without a pending id", {{"sid", "card"}, {"keys", {"1"}}}, "bind_required", ""},
      {"1 with a stale digest",
       {{"sid", "card"}, {"keys", {"1"}}, {"pending_id", "p1"}, {"digest", std::string(64, 'b')}},
       "changed",
       ""},
      {"1 bound",
       {{"sid", "card"}, {"keys", {"1"}}, {"pending_id", "p1"}, {"digest", std::string(64, 'a')}},
       "ok",
       "1"},
      {"esc at a card", {{"sid", "card"}, {"keys", {"esc"}}}, "ok", "\x1b"},
      {"another key at a card", {{"sid", "card"}, {"keys", {"y"}}}, "prompt_pending", ""},
  };
  for (auto& tc : cases) {
    sessions.sent.clear();
    tc.body["t"] = "wb.input";
    tc.body["id"] = "i";
    // With the default handler, dump throws on text that is not valid UTF-8. Here such bytes are
    // dropped, and the one case that needs them in the body replaces the text by hand just below.
    std::string body = tc.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    if (tc.name == "not UTF-8")
      body = R"({"t":"wb.input","id":"i","sid":"s1","text":"\u00e9)"
             "\xff"
             R"("})";
    c->HandlePhone(ph, "wb.input", body);
    work->RunUntilIdle();
    EXPECT_EQ(Reason(*ph), tc.want) << tc.name;
    std::string typed;
    for (auto& [sid, b] : sessions.sent) typed += b;
    EXPECT_EQ(typed, tc.bytes) << tc.name;
  }
  // A key given twice is refused: a body is never checked on one value and acted on with another.
  c->HandlePhone(ph, "wb.input", R"({"t":"wb.input","id":"i","sid":"s1","text":"a","text":"b"})");
  work->RunUntilIdle();
  EXPECT_EQ(Reason(*ph), "bad_message");
  // Submit: the Enter follows the settle delay, or is withheld when a prompt appeared meanwhile.
  sessions.sent.clear();
  // The short type input is answered with input.result and wb.input with a wb.reply, but both take
  // the same path for typing, including the wait before the Enter.
  c->HandlePhone(ph, "input", R"({"t":"input","id":"s","sid":"s1","text":"echo","submit":true})");
  work->RunUntilIdle();
  EXPECT_EQ(Last(*ph), nlohmann::json({{"t", "input.result"}, {"id", "s"}, {"sent", true}}));
  ASSERT_EQ(sessions.sent.size(), 2u);
  EXPECT_EQ(sessions.sent[1].second, "\r");
  on_wait = [this] { prompts.gen++; };
  sessions.sent.clear();
  c->HandlePhone(ph, "wb.input", R"({"t":"wb.input","id":"s","sid":"s1","text":"echo","submit":true})");
  work->RunUntilIdle();
  EXPECT_EQ(Last(*ph)["result"], nlohmann::json({{"sent", true}, {"held_reason", "enter_dropped"}}));
  EXPECT_EQ(sessions.sent.size(), 1u);
  EXPECT_EQ(Rows().back(), "typed/phone/ok/enter_dropped");
  // The terms match the 32 y keys, the lone enter, the three bytes of shift_tab and the word echo
  // sent twice. The keys sent to the card and the Enter that submit adds are not in the sum.
  EXPECT_EQ(c->Banner().at(0).bytes_in, 32 + 1 + 3 + 4 + 4) << "the attached phone's typed bytes";
}

// Answers to prompts: the signature rules, the checks in their order, the nonce spent once and
// shared with watch approvals.
TEST_F(PhoneTest, AnswerTable) {
  OpenOn();
  c->Attached(ph);
  workbench::Approval held;
  held.pending_id = "p1";
  held.sid = "s1";
  held.needs = "permission";
  held.digest = std::string(64, 'a');
  held.held = true;
  prompts.pending["p1"] = held;
  auto trust = held;
  trust.pending_id = "p2";
  trust.needs = "trust";
  prompts.pending["p2"] = trust;
  int n = 0;
  // Signs like a phone and sends the digest in upper case, while the signed text has it in lower
  // case. The check must therefore bring the digest to lower case before it computes the MAC, and
  // the approval recorded below is in lower case as well.
  auto answer = [&](const std::string& pid, const std::string& decision, bool chip, std::string nonce = "",
                    std::string digest = std::string(64, 'A')) {
    if (nonce.empty()) nonce = "nonce-" + std::to_string(1000000000 + ++n);
    std::vector<std::string> f = {pid, digest, decision, nonce, ""};
    for (auto& ch : f[1]) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    nlohmann::json b = {{"t", "approval.answer"},
                        {"id", "a"},
                        {"pending_id", pid},
                        {"digest", digest},
                        {"decision", decision},
                        {"nonce", nonce},
                        {"mac", ActionMAC(ph->key, "approval", f)}};
    if (chip) b["chip_sig"] = base::HexEncode(WirePhone::Sign(ActionText("approval", f)));
    c->HandlePhone(ph, "approval.answer", b.dump());
    return Reason(*ph);
  };
  // An allow needs the chip signature on top of the MAC, a deny only the MAC. A trust prompt
  // cannot be answered from a phone at all, even with both.
  EXPECT_EQ(answer("p1", "allow", false), "bad_sig");
  EXPECT_EQ(answer("p2", "allow", true), "laptop_only");
  EXPECT_EQ(answer("nope", "allow", true), "unknown_pending");
  EXPECT_EQ(answer("p1", "allow", true, "", std::string(64, 'b')), "changed");
  EXPECT_EQ(answer("p1", "allow", true, "nonce-same-000000"), "ok");
  EXPECT_EQ(prompts.approved.back(), "p1/" + std::string(64, 'a') + "/phone");
  // The nonce is spent by the allow, so the same nonce with another decision is a replay, although
  // its MAC is correct for the new text.
  EXPECT_EQ(answer("p1", "deny", false, "nonce-same-000000"), "replayed");
  EXPECT_EQ(answer("p1", "deny", false), "ok") << "a deny needs only the MAC";
  EXPECT_FALSE(c->SpendNonce("dev1", "nonce-same-000000")) << "a watch approval shares the memory";
  // Bodies that break a rule: bad_message, with the id only when it is short enough.
  nlohmann::json choice9 = {{"t", "approval.answer"},
                            {"id", "c"},
                            {"pending_id", "p1"},
                            {"digest", std::string(64, 'a')},
                            {"decision", "choice"},
                            {"choice", 9},
                            {"choices_digest", std::string(64, 'a')},
                            {"nonce", "nonce-0000000000001"},
                            {"mac", std::string(64, 'a')},
                            {"chip_sig", std::string(128, 'a')}};
  // The MAC and the signature here are only letters of the right length and would not verify. The
  // answer is bad_message and not bad_mac, so the shape and the ranges of a body are checked
  // first.
  c->HandlePhone(ph, "approval.answer", choice9.dump());
  EXPECT_EQ(
      Last(*ph),
      nlohmann::json({{"t", "wb.reply"}, {"id", "c"}, {"ok", false}, {"error", {{"code", "bad_message"}}}}));
  auto allow_choice = choice9;
  allow_choice["decision"] = "allow";
  allow_choice["choice"] = 1;
  c->HandlePhone(ph, "approval.answer", allow_choice.dump());
  EXPECT_EQ(Reason(*ph), "bad_message");
  // The signature is one byte short, 126 hex digits instead of 128. The stray choice of the case
  // before is removed, so that the length is what is refused here.
  auto short_sig = allow_choice;
  short_sig.erase("choice");
  short_sig["choices_digest"] = "";
  short_sig["chip_sig"] = std::string(126, 'a');
  c->HandlePhone(ph, "approval.answer", short_sig.dump());
  EXPECT_EQ(Reason(*ph), "bad_message");
  short_sig["id"] = std::string(65, 'i');
  c->HandlePhone(ph, "approval.answer", short_sig.dump());
  EXPECT_EQ(Last(*ph)["id"], "");
}

// Watch messages behind their gates, before and after watch live installs its handler.
TEST_F(PhoneTest, WatchMessages) {
  OpenOn();
  c->Attached(ph);
  // Listing is answered at once, without the executor, and as a reply because it has an id. The
  // tap that follows has none and gets a "refused" frame.
  c->HandlePhone(ph, "watch.list", R"({"t":"watch.list","id":"w"})");
  EXPECT_EQ(Last(*ph)["error"]["code"], "not_available_yet");
  c->HandlePhone(ph, "watch.tap", R"({"t":"watch.tap"})");
  EXPECT_EQ(
      Last(*ph),
      nlohmann::json({{"t", "refused"}, {"id", ""}, {"ref", "watch.tap"}, {"reason", "not_available_yet"}}));
  std::vector<std::string> got;
  c->SetWatchLive([&](const std::shared_ptr<ConsentPhone>&, const std::string& t, const std::string&) {
    got.push_back(t);
  });
  c->HandlePhone(ph, "watch.type", R"({"t":"watch.type","text":"x"})");
  EXPECT_TRUE(got.empty()) << "acting messages wait on the device's queue";
  work->RunUntilIdle();
  EXPECT_EQ(got, std::vector<std::string>{"watch.type"});
  auto w = std::make_shared<WirePhone>("w", "watch");
  c->Attached(w);
  c->HandlePhone(w, "watch.type", R"({"t":"watch.type","id":"t"})");
  EXPECT_EQ(Reason(*w), "watch_only");
  // An allowed approval ignores the proof's age and the lock, not the pause.
  clk->Advance(std::chrono::hours(1));
  c->SetLocked(true);
  got.clear();
  // An hour has passed since the attachment and the screen is locked, and an allowed approval
  // still reaches the handler. After the pause an allow is refused, but a deny and a stop go
  // through, since they only take something back; this gives the three entries at the end.
  c->HandlePhone(ph, "watch.approve", R"({"t":"watch.approve","decision":"allow"})");
  c->Pause("workbench", "laptop");
  c->HandlePhone(ph, "watch.approve", R"({"t":"watch.approve","id":"x","decision":"allow"})");
  EXPECT_EQ(Reason(*ph), "paused");
  c->HandlePhone(ph, "watch.approve", R"({"t":"watch.approve","decision":"deny"})");
  c->HandlePhone(ph, "watch.stop", R"({"t":"watch.stop"})");
  c->HandlePhone(ph, "watch.list", R"({"t":"watch.list","id":"l"})");
  EXPECT_EQ(Reason(*ph), "paused");
  EXPECT_EQ(got, (std::vector<std::string>{"watch.approve", "watch.approve", "watch.stop"}));
}

// A session's read says whether a phone opened it: a phone's grant is marked, the laptop's own watch
// that replaces it is not, and nothing is marked once the read is off.
TEST_F(PhoneTest, SessionReadMarksWhatAPhoneOpened) {
  OpenOn();
  c->Attached(ph);
  sessions.Put("s1", "claude", "working");
  auto off = c->SessionRead("s1");
  EXPECT_EQ(off.level, "off");
  EXPECT_FALSE(off.from_phone);
  auto granted = c->GrantWatch("s1", "L2", std::chrono::seconds(600), ph->DeviceID());
  ASSERT_TRUE(granted) << granted.error();
  auto read = c->SessionRead("s1");
  EXPECT_EQ(read.level, "L2");
  EXPECT_EQ(read.expires, *granted);
  EXPECT_TRUE(read.from_phone);
  // The laptop's watch takes the place of the phone's at the same level, and the mark goes with
  // it.
  ASSERT_TRUE(c->SetWatch("s1", "L2", std::chrono::seconds(1200), Hold("wb.watch.set:s1")));
  read = c->SessionRead("s1");
  EXPECT_EQ(read.level, "L2");
  EXPECT_FALSE(read.from_phone);
  ASSERT_TRUE(c->GrantWatch("s1", "L1", std::chrono::seconds(600), ph->DeviceID()));
  EXPECT_FALSE(c->SessionRead("s1").from_phone) << "a weaker grant left the laptop's watch in place";
  // The watch in force belongs to the laptop, so the phone has nothing to stop and gets -1. The
  // laptop has to switch it off itself, as the next line does, before a phone's grant can count
  // again.
  EXPECT_EQ(c->StopPhoneWatch("s1"), -1);
  EXPECT_EQ(*c->SetWatch("s1", "off", std::chrono::seconds(60), ""), base::Time{});
  ASSERT_TRUE(c->GrantWatch("s1", "L1", std::chrono::seconds(60), ph->DeviceID()));
  EXPECT_TRUE(c->SessionRead("s1").from_phone);
  // One second past the 60 s of the grant. The expiry clears the mark along with the level, so a
  // later read does not still claim that a phone is looking.
  clk->Advance(std::chrono::seconds(61));
  EXPECT_EQ(c->SessionRead("s1").level, "off");
  EXPECT_FALSE(c->SessionRead("s1").from_phone);
}

// The reduced responder: presence, the reduced kill switch and nothing else.
TEST(ConsentLite, AnswersPresenceAndPauses) {
  auto link = std::make_shared<RecLink>();
  std::vector<std::string> hands;
  LiteConfig lc;
  lc.clock = std::make_shared<clock::ManualClock>();
  lc.link = link;
  lc.pause_hands = [&](const std::string& who, const std::string& action) {
    hands.push_back(who + "/" + action);
  };
  auto lite = std::make_shared<Lite>(lc);
  auto hooks = lite->Hooks({});
  auto ph = std::make_shared<WirePhone>("d", "watch");
  // This type is answered by pushing presence over the link, so the phone itself gets no reply.
  // The older presence message with an id gets a direct one.
  hooks.message(ph, "wb.presence.get", R"({"t":"wb.presence.get"})");
  EXPECT_TRUE(ph->Take().empty());
  EXPECT_EQ(link->presence.size(), 1u);
  hooks.message(ph, "presence", R"({"t":"presence","id":"p"})");
  auto f = ph->Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["result"], nlohmann::json({{"awake", true},
                                            {"locked", false},
                                            {"active_recently", false},
                                            {"version", "0.0.0"},
                                            {"link", "closed"}}));
  for (std::string t : {"input", "approval.answer", "watch.list", "wb.sessions.list"}) {
    hooks.message(ph, t, R"({"t":"x","id":"i"})");
    EXPECT_EQ(ph->Take().at(0),
              nlohmann::json({{"t", "refused"}, {"id", ""}, {"ref", t}, {"reason", "not_available_yet"}}));
  }
  // The scope decides what stops: hands pauses the hands engine only, workbench closes the link
  // only, and a message without a scope does both, which raises the two counts to 2.
  hooks.message(ph, "node.pause", R"({"t":"node.pause","scope":"hands"})");
  EXPECT_EQ(hands, std::vector<std::string>{"phone/pause"});
  EXPECT_TRUE(link->closed.empty());
  hooks.message(ph, "node.pause", R"({"t":"node.pause","scope":"workbench"})");
  EXPECT_EQ(hands.size(), 1u);
  EXPECT_EQ(link->closed, std::vector<std::string>{"paused"});
  hooks.message(ph, "node.pause", R"({"t":"node.pause"})");
  EXPECT_EQ(hands.size(), 2u);
  EXPECT_EQ(link->closed.size(), 2u);
  EXPECT_EQ(lite->ScopeFor("d"), "watch");
  size_t pushed = link->presence.size();
  // The screen is already unlocked, so the call changes nothing and pushes nothing. Sleeping twice
  // is accepted too, also without a callback.
  lite->SetLocked(false);
  EXPECT_EQ(link->presence.size(), pushed) << "no change, no push";
  lite->Sleep(nullptr);
  lite->Sleep(nullptr);
  EXPECT_FALSE(lite->GetPresence().awake);
  lite->Wake();
  EXPECT_TRUE(lite->GetPresence().awake);
}

// The phone's release of a draft: the checks in their order, which refusals consume the draft, and
// a replay; then a read ask granted, refused at the other level and replayed.
TEST_F(PhoneTest, ReleaseAndGrantTables) {
  OpenOn();
  c->Attached(ph);
  prompts.mode = "default";
  sessions.Put("s1", "claude", "review", true);
  DraftsConfig dc;
  dc.clock = clk;
  int ids = 0;
  dc.new_id = [&ids] { return "d" + std::to_string(++ids); };
  dc.enabled = [this] { return c->Enabled(); };
  dc.paused = [this] { return c->Paused(); };
  dc.sessions = &sessions;
  dc.prompts = &prompts;
  dc.seat_for = [this](const std::string& sid) { return c->SeatFor(sid); };
  // Delivers each card to the one phone of the test and reports one receiver.
  dc.send = [this](const nlohmann::json& f, const std::string&) {
    SendTo(ph, f);
    return 1;
  };
  Drafts drafts(std::move(dc));
  ReleaseDeps rd;
  rd.consent = c;
  rd.drafts = &drafts;
  rd.sessions = &sessions;
  rd.prompts = &prompts;
  // Puts a draft on offer and returns a copy of it with the id and the seat that were given to it,
  // which the release has to name. The card sent to the phone is taken away, so that the next
  // frame read is the answer to the release.
  auto offer = [&](const std::string& kind, const std::string& text) {
    Draft d;
    d.kind = kind;
    d.sid = "s1";
    d.text = text;
    d.origin = "app_ws";
    auto r = drafts.OfferDraft(d);
    EXPECT_TRUE(r) << (r ? "" : r.error().reason);
    ph->Take();
    return *drafts.Peek(r->first);
  };
  int n = 0;
  // Builds a complete, correctly signed release. The signed fields must come in this order,
  // session, seat, draft, digest, nonce, and each call uses a new nonce, so a case fails only for
  // what the test changed.
  auto msg = [&](const Draft& d, const std::string& sha) {
    const std::string nonce = "nonce-" + std::to_string(1000000000 + ++n);
    std::vector<std::string> fields = {d.sid, d.one_use_seat, d.id, sha, nonce};
    return nlohmann::json{{"t", "release"},
                          {"id", "r" + std::to_string(n)},
                          {"sid", d.sid},
                          {"seat_id", d.one_use_seat},
                          {"draft_id", d.id},
                          {"sha256", sha},
                          {"nonce", nonce},
                          {"mac", ActionMAC(ph->key, "release", fields)},
                          {"chip_sig", base::HexEncode(WirePhone::Sign(ActionText("release", fields)))}};
  };
  auto run = [&](const nlohmann::json& body) {
    OnRelease(rd, ph, body.dump());
    return Reason(*ph);
  };
  auto hash = [](const Draft& d) { return DraftHash(d.kind, d.sid, d.grant_id, d.name, d.text); };

  Draft t = offer("text", "hello there");
  const size_t rows = c->AuditTail(0).size();
  auto bad = msg(t, hash(t));
  // Two hex digits less is one byte less, so the signature has the wrong length and the release is
  // malformed. The draft is untouched, as its successful release further down shows.
  bad["chip_sig"] = bad["chip_sig"].get<std::string>().substr(2);
  EXPECT_EQ(run(bad), "bad_message");
  bad = msg(t, hash(t));
  bad["nonce"] = std::string(15, 'n');
  EXPECT_EQ(run(bad), "bad_message");
  bad["id"] = std::string(65, 'i');
  OnRelease(rd, ph, bad.dump());
  EXPECT_EQ(Last(*ph)["id"], "");
  EXPECT_EQ(c->AuditTail(0).size(), rows) << "a malformed release leaves no row";

  // Working: not at a turn end; the draft stays.
  sessions.Put("s1", "claude", "working", true);
  // A refusal for the moment, such as a session still working, leaves the draft for another try. A
  // digest that does not match, further down, removes it.
  EXPECT_EQ(run(msg(t, hash(t))), "not_review");
  EXPECT_TRUE(drafts.Peek(t.id));
  sessions.Put("s1", "claude", "review", true);
  // The digest in upper case is the same digest; the text is typed with Enter.
  std::string upper = hash(t);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Kept in a variable so that the very same message can be sent again. The second sending is
  // refused for its nonce, before anyone asks whether the draft still exists.
  auto ok = msg(t, upper);
  EXPECT_EQ(run(ok), "ok");
  ASSERT_FALSE(sessions.sent.empty());
  EXPECT_EQ(sessions.sent.front(), (std::pair<std::string, std::string>{"s1", "hello there"}));
  EXPECT_EQ(run(ok), "replayed");

  // One digit off: "changed", and the draft is gone.
  Draft t2 = offer("text", "second");
  // Changes the first digit to one that is certain to differ. The message is signed over the
  // changed digest, so the MAC is right and the refusal is about the text that the phone saw.
  std::string off = hash(t2);
  off[0] = off[0] == '0' ? '1' : '0';
  EXPECT_EQ(run(msg(t2, off)), "changed");
  EXPECT_FALSE(drafts.Peek(t2.id));
  // Another seat id than the card's: no seat, and the draft waits.
  Draft t3 = offer("text", "third");
  auto wrong = msg(t3, hash(t3));
  wrong["seat_id"] = "seat-other";
  // The MAC and the chip signature are made again over the other seat id. Without that the release
  // would fail as badly signed and never reach the check of the seat.
  std::vector<std::string> wf = {"s1", "seat-other", t3.id, hash(t3), wrong["nonce"]};
  wrong["mac"] = ActionMAC(ph->key, "release", wf);
  wrong["chip_sig"] = base::HexEncode(WirePhone::Sign(ActionText("release", wf)));
  EXPECT_EQ(run(wrong), "no_seat");
  EXPECT_TRUE(drafts.Peek(t3.id));
  // An interrupt at a turn end: not working, it waits; a stop goes through an open prompt.
  Draft i = offer("interrupt", "");
  EXPECT_EQ(run(msg(i, hash(i))), "not_working");
  EXPECT_TRUE(drafts.Peek(i.id));
  prompts.open_cards["s1"] = {workbench::Approval{}};
  // An open prompt holds back the text, whose Enter could answer it, but not the stop, which types
  // nothing into the prompt.
  EXPECT_EQ(run(msg(t3, hash(t3))), "prompt_pending");
  Draft st = offer("stop", "");
  EXPECT_EQ(run(msg(st, hash(st))), "ok");
  prompts.open_cards.clear();

  // A read ask on the drive phone: a grant at the other level is "changed", the right one makes
  // the watch in the phone's name, a replay is refused.
  ReadAsksConfig ac;
  ac.clock = clk;
  ac.consent = c;
  ac.sessions = &sessions;
  ac.send = [this](const nlohmann::json& f, const std::string&) {
    SendTo(ph, f);
    return 1;
  };
  ReadAsks asks(std::move(ac));
  sessions.Put("s1", "claude", "idle", true);
  // The 30 s asked for are below the shortest watch of 60 s, so the card shows 60. The same level
  // again gives the same ask, another level is refused while this one waits, and L0 needs no ask,
  // so both values come back empty.
  auto req = asks.Request("s1", "L2", std::chrono::seconds(30));
  const std::string ask_id = req.first;
  ASSERT_FALSE(ask_id.empty()) << req.second;
  EXPECT_EQ(Last(*ph)["ask"]["ttl_s"], 60);
  EXPECT_EQ(asks.Request("s1", "L2", std::chrono::seconds(600)).first, ask_id) << "the same ask";
  EXPECT_EQ(asks.Request("s1", "L1", std::chrono::seconds(600)).second, "ask_pending");
  EXPECT_EQ(asks.Request("s1", "L0", std::chrono::seconds(600)),
            (std::pair<std::string, std::string>{"", ""}));
  // The duration is signed as the text "600" but sent as a number, so the check has to write the
  // number out in the same way to arrive at the same MAC.
  auto grant = [&](const std::string& level) {
    const std::string nonce = "nonce-" + std::to_string(2000000000 + ++n);
    std::vector<std::string> fields = {"s1", ask_id, level, "600", nonce};
    return nlohmann::json{{"t", "read.grant"},
                          {"id", "g" + std::to_string(n)},
                          {"sid", "s1"},
                          {"ask_id", ask_id},
                          {"level", level},
                          {"ttl_s", 600},
                          {"nonce", nonce},
                          {"mac", ActionMAC(ph->key, "read.grant", fields)},
                          {"chip_sig", base::HexEncode(WirePhone::Sign(ActionText("read.grant", fields)))}};
  };
  // A correctly signed grant for a level that was not asked for is refused as changed. The ask
  // stays open, since the right grant just after it succeeds.
  auto g1 = grant("L1");
  asks.OnGrant(ph, g1.dump());
  EXPECT_EQ(Reason(*ph), "changed");
  auto g2 = grant("L2");
  asks.OnGrant(ph, g2.dump());
  auto frames = ph->Take();
  // Two frames arrive: the reply to the grant and the notice that the ask is gone. The notice also
  // goes to the phone that granted, so that its card closes.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["ok"], true) << frames[0].dump();
  EXPECT_EQ(frames[1],
            nlohmann::json({{"t", "wb.read.ask.gone"}, {"ask_id", ask_id}, {"reason", "granted"}}));
  EXPECT_EQ(c->WatchLevel("s1").first, "L2");
  asks.OnGrant(ph, g2.dump());
  EXPECT_EQ(Reason(*ph), "replayed");
  asks.OnStop(ph, R"({"t":"read.stop","id":"st","sid":"s1"})");
  EXPECT_EQ(c->WatchLevel("s1").first, "off");
  // A denial cools the session down for five minutes.
  const std::string again = asks.Request("s1", "L1", std::chrono::seconds(600)).first;
  asks.OnDeny(ph, nlohmann::json{{"t", "read.deny"}, {"id", "dn"}, {"ask_id", again}}.dump());
  EXPECT_EQ(asks.Request("s1", "L1", std::chrono::seconds(600)).second, "denied_recently");
  // The denial blocks new asks for the session for 300 s; one second after that an ask gives no
  // error again.
  clk->Advance(std::chrono::seconds(301));
  EXPECT_EQ(asks.Request("s1", "L1", std::chrono::seconds(600)).second, "");
}

// A revoked or expired pairing takes back exactly the reads its phone granted: another phone's read
// and the laptop's own stay, and each ended read is written "ended_revoked" with the Companion's
// view of it wiped.
TEST_F(PhoneTest, RevokeEndsTheReadsThatDeviceGranted) {
  std::vector<std::string> wiped;
  auto cfg = Config();
  cfg.work = work;
  cfg.wipe_watch = [&wiped](const std::string& sid) { wiped.push_back(sid); };
  auto r = NewConsent(std::move(cfg));
  ASSERT_TRUE(r);
  c = *r;
  ASSERT_FALSE(c->Enable(Hold("wb.enable")));
  auto other = std::make_shared<WirePhone>("dev2", "drive");
  c->Attached(ph);
  c->Attached(other);
  // Four sessions with three owners: a1 and a2 are read by dev1, b1 by dev2 and lap by the laptop
  // itself. Each revocation must end exactly its own.
  for (const char* sid : {"a1", "a2", "b1", "lap"}) sessions.Put(sid, "claude", "review", true);
  ASSERT_TRUE(c->GrantWatch("a1", "L2", std::chrono::seconds(600), "dev1"));
  ASSERT_TRUE(c->GrantWatch("a2", "L1", std::chrono::seconds(600), "dev1"));
  ASSERT_TRUE(c->GrantWatch("b1", "L2", std::chrono::seconds(600), "dev2"));
  ASSERT_TRUE(c->SetWatch("lap", "L2", std::chrono::seconds(600), Hold("wb.watch.set:lap")));
  EXPECT_EQ(c->EndReadsBy("", "revoked"), 0) << "an empty device granted nothing";

  struct Step {
    const char* by;      // the link's word: the laptop's revoke or the pairing's expiry
    const char* device;  // whose pairing ended
    std::vector<std::string> off;
  };
  // Runs the laptop's revoke and then an expired pairing. Both take the same path and write the
  // same reason; the word in by makes no difference to which reads end.
  for (const Step& k : {Step{"laptop", "dev1", {"a1", "a2"}}, Step{"expired", "dev2", {"b1"}}}) {
    SCOPED_TRACE(k.by);
    wiped.clear();
    const size_t before = c->AuditTail(0).size();
    c->OnLinkEvent("wb.device.revoked", {{"by", k.by}, {"device", k.device}});
    EXPECT_EQ(wiped, k.off);
    for (const auto& sid : k.off) EXPECT_EQ(c->WatchLevel(sid).first, "off") << sid;
    auto rows = c->AuditTail(0);
    ASSERT_EQ(rows.size(), before + k.off.size());
    for (size_t i = before; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].event + "/" + rows[i].actor + "/" + rows[i].reason, "watch/system/ended_revoked");
      // The rows come in the same order as the sessions in off, so the row at before + 1 belongs
      // to a2 in the first step.
      EXPECT_EQ(rows[i].sid_hash, SIDHash(k.off[i - before]));
    }
  }
  EXPECT_EQ(c->WatchLevel("lap").first, "L2") << "the laptop's own read is not the phone's to end";
  // The revoked phone's grants are refused from now on, however its channel lingers.
  auto late = c->GrantWatch("a1", "L2", std::chrono::seconds(600), "dev1");
  // A grant from a revoked device must fail even though its channel was never detached here,
  // otherwise a message already on its way could open the read again.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "revoked");
  // Both phones' reads have ended by now, so there is nothing left to count. The laptop's L2 is
  // still running and is not included.
  EXPECT_EQ(c->EndPhoneReads("signed_out"), 0);
}

// A session that ends, crashes or is removed takes its pending read asks with it at once: the phones
// hear "unknown_session" for each, the other sessions' asks stay, and the cool-down of a denied
// session does not outlive it.
TEST_F(PhoneTest, AsksOfAGoneSessionAreWithdrawnAtOnce) {
  OpenOn();
  c->Attached(ph);
  ReadAsksConfig ac;
  ac.clock = clk;
  ac.consent = c;
  ac.sessions = &sessions;
  ac.send = [this](const nlohmann::json& f, const std::string&) {
    SendTo(ph, f);
    return 1;
  };
  auto asks = std::make_shared<ReadAsks>(std::move(ac));
  // Connects the asks to consent, which hears the manager's events. Without this line the events
  // below would reach consent but not the asks.
  c->SetReadAsks(asks);
  for (const char* sid : {"ends", "crashes", "removed", "stays"}) sessions.Put(sid, "claude", "review");
  std::map<std::string, std::string> ask;
  for (const char* sid : {"ends", "crashes", "removed", "stays"}) {
    ask[sid] = asks->Request(sid, "L2", std::chrono::seconds(600)).first;
    ASSERT_FALSE(ask[sid].empty()) << sid;
  }
  ph->Take();

  struct Case {
    const char* sid;
    workbench::Event event;
    const char* state_after;  // the record's state as the manager then reads it; "" removed
  };
  for (const Case& k :
       {Case{"ends", {"ends", "state", workbench::kStateEnded}, workbench::kStateEnded},
        Case{"crashes", {"crashes", "state", workbench::kStateCrashed}, workbench::kStateCrashed},
        Case{"removed", {"removed", "removed", ""}, ""}}) {
    SCOPED_TRACE(k.sid);
    // The record is changed or removed before the event is sent, so code that looks the session up
    // while handling the event finds the new state. Removing it takes the lock, as the fake's own
    // methods do.
    if (*k.state_after) {
      sessions.Put(k.sid, "claude", k.state_after);
    } else {
      std::lock_guard<std::mutex> l(sessions.mu);
      sessions.recs.erase(k.sid);
    }
    c->OnManagerEvent(k.event);
    const nlohmann::json gone = {
        {"t", "wb.read.ask.gone"}, {"ask_id", ask[k.sid]}, {"reason", "unknown_session"}};
    auto frames = ph->Take();
    // Exactly one frame, for the session that went. The asks of the others must not be sent again
    // or withdrawn.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], gone);
  }
  auto left = asks->Pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, ask["stays"]);

  // A denied session's cool-down goes with the session.
  asks->OnDeny(ph, nlohmann::json{{"t", "read.deny"}, {"id", "dn"}, {"ask_id", ask["stays"]}}.dump());
  EXPECT_EQ(asks->Request("stays", "L2", std::chrono::seconds(600)).second, "denied_recently");
  // There is no pending ask left to withdraw, hence 0, but the call still clears the cool-down.
  // The same request is refused before it and accepted after it.
  EXPECT_EQ(asks->SessionGone("stays"), 0);
  EXPECT_EQ(asks->Request("stays", "L2", std::chrono::seconds(600)).second, "");
}

// A busy session's text with "can_wait": queued with its draft's expiry, shown again and pushed on
// attach as a queued card to the releasing phone only, typed with Enter at the turn end the consent
// hears, the phone told "typed"; a stranded line and a quiet window refuse at once; the pause drops
// what waits.
TEST_F(PhoneTest, ReleaseQueuesABusyText) {
  OpenOn();
  c->Attached(ph);
  prompts.mode = "default";
  sessions.Put("s1", "claude", "working", true);
  DraftsConfig dc;
  dc.clock = clk;
  int ids = 0;
  dc.new_id = [&ids] { return "d" + std::to_string(++ids); };
  dc.enabled = [this] { return c->Enabled(); };
  dc.paused = [this] { return c->Paused(); };
  dc.sessions = &sessions;
  dc.prompts = &prompts;
  dc.seat_for = [this](const std::string& sid) { return c->SeatFor(sid); };
  // Keeps each card with the device it was addressed to, so that the test can tell a card for one
  // phone from a card for all.
  std::vector<std::pair<std::string, nlohmann::json>> to;
  dc.send = [&](const nlohmann::json& f, const std::string& device) {
    to.emplace_back(device, f);
    return 1;
  };
  Drafts drafts(std::move(dc));
  // The first value is how long the line has been silent. It starts at 30 s, long enough to type,
  // and is set to 1 s later to make the line busy.
  std::pair<std::chrono::nanoseconds, bool> quiet{std::chrono::seconds(30), true};
  QueueConfig qc;
  qc.clock = clk;
  // Makes the queue type from within the call that reports the turn end, so the result can be
  // checked on the next line without running an executor.
  qc.inline_drain = true;
  qc.sessions = &sessions;
  qc.prompts = &prompts;
  qc.quiet_for = [&](const std::string&) { return quiet; };
  qc.quiet_window = [this](const std::string& sid) { return c->LineQuietFor(sid); };
  qc.usable = [this] { return c->Enabled() && !c->Paused(); };
  qc.locked_out = [this] { return c->LockedOut(); };
  qc.seat_for = [this](const std::string& sid) { return c->SeatFor(sid); };
  qc.type = [this](const std::string& sid, uint64_t gen, const std::string& text) {
    return c->TypeIntoAs(sid, gen, text, {}, true, false);
  };
  qc.audit = [this](const std::string& actor, const std::string& sid, const std::string& device,
                    int64_t bytes, const std::string& outcome, const std::string& reason) {
    c->Rec("release", actor, sid, device, bytes, outcome, reason);
  };
  qc.send = [this](const nlohmann::json& f, const std::string& device) {
    if (device == ph->dev) SendTo(ph, f);
  };
  auto queue = ReleaseQueue::New(std::move(qc));
  // The queue is given to both sides: consent passes it the turn ends, the laptop's typing and the
  // pause, while the drafts use it to show a waiting text again.
  c->SetQueue(queue);
  drafts.SetQueue(queue);
  ReleaseDeps rd;
  rd.consent = c;
  rd.drafts = &drafts;
  rd.sessions = &sessions;
  rd.prompts = &prompts;
  rd.queue = queue;
  auto offer = [&](const std::string& text) {
    Draft d;
    d.kind = "text";
    d.sid = "s1";
    d.text = text;
    d.origin = "app_ws";
    auto r = drafts.OfferDraft(d);
    EXPECT_TRUE(r) << (r ? "" : r.error().reason);
    to.clear();
    return *drafts.Peek(r->first);
  };
  int n = 0;
  auto release = [&](const Draft& d, std::optional<bool> can_wait) {
    const std::string sha = DraftHash(d.kind, d.sid, d.grant_id, d.name, d.text);
    const std::string nonce = "nonce-" + std::to_string(3000000000 + ++n);
    std::vector<std::string> fields = {d.sid, d.one_use_seat, d.id, sha, nonce};
    nlohmann::json m = {{"t", "release"},
                        {"id", "q" + std::to_string(n)},
                        {"sid", d.sid},
                        {"seat_id", d.one_use_seat},
                        {"draft_id", d.id},
                        {"sha256", sha},
                        {"nonce", nonce},
                        {"mac", ActionMAC(ph->key, "release", fields)},
                        {"chip_sig", base::HexEncode(WirePhone::Sign(ActionText("release", fields)))}};
    // can_wait is sent beside the signed fields and is not one of them. When it is absent or
    // false, the release is refused at once and the draft stays on offer.
    if (can_wait) m["can_wait"] = *can_wait;
    OnRelease(rd, ph, m.dump());
    return Last(*ph);
  };
  auto code = [](const nlohmann::json& reply) { return reply["error"].value("code", ""); };

  Draft t = offer("queued text");
  EXPECT_EQ(code(release(t, std::nullopt)), "not_review");
  EXPECT_EQ(code(release(t, false)), "not_review");
  const auto queued = release(t, true);
  // Queuing does not give the text more time: the expiry is counted from when the draft was made,
  // not from the release.
  EXPECT_EQ(queued["result"],
            nlohmann::json({{"status", "queued"}, {"expires_at", WbTime(t.created + kDraftLife)}}))
      << queued.dump();
  EXPECT_FALSE(drafts.Peek(t.id)) << "the release took the draft";
  EXPECT_EQ(c->QueuedFor("s1"), 1);
  EXPECT_EQ(Rows().back(), "release/companion_release/ok/queued;one_use_seat");

  // Shown again and pushed on attach as a queued card, to this phone only.
  EXPECT_FALSE(drafts.ReshowDraft("s1", t.id, ""));
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].first, "dev1");
  EXPECT_EQ(to[0].second["queued"], true);
  EXPECT_EQ(to[0].second["draft"]["seat_id"], t.one_use_seat);
  to.clear();
  // Another phone that attaches is not shown the card, because the text was released by dev1 and
  // is no longer up for a decision.
  drafts.PushTo("dev2");
  EXPECT_TRUE(to.empty());
  drafts.PushTo("dev1");
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].second["draft"]["queued"], true);

  // The turn end the consent hears: the line spoke 30 s ago, so the text goes in with Enter.
  sessions.Put("s1", "claude", "review", true);
  // The event starts the typing, and the record was set to review beforehand for the check of the
  // session's state. The text and the Enter are two sends, and the queue's entry is gone
  // afterwards.
  c->OnManagerEvent(workbench::Event{"s1", "state", "review"});
  EXPECT_EQ(sessions.sent,
            (std::vector<std::pair<std::string, std::string>>{{"s1", "queued text"}, {"s1", "\r"}}));
  EXPECT_EQ(Last(*ph), nlohmann::json({{"t", "wb.draft.gone"}, {"draft_id", t.id}, {"reason", "typed"}}));
  EXPECT_EQ(Rows().back(), "release/companion_release/ok/typed_after_wait;one_use_seat");
  EXPECT_EQ(c->QueuedFor("s1"), 0);

  // At a turn end the line spoke 1 s ago: busy without "can_wait"; a stranded line refuses even so.
  quiet = {std::chrono::seconds(1), true};
  Draft t2 = offer("second");
  // The session is at its turn end, but its line spoke only 1 s ago, which is too recent to type
  // into. The text could wait for silence, but this release did not allow that.
  EXPECT_EQ(code(release(t2, std::nullopt)), "line_busy");
  // Marks the line as holding text that was typed without its Enter. Waiting would not clear that,
  // so can_wait does not help, and the draft stays on offer.
  queue->NoteStranded("s1");
  EXPECT_EQ(code(release(t2, true)), "line_busy");
  EXPECT_TRUE(drafts.Peek(t2.id));
  // A laptop input typed in full cleans the line.
  ASSERT_TRUE(c->LaptopInput("s1", "ok", {}, true));
  EXPECT_FALSE(queue->IsStranded("s1"));
  sessions.Put("s1", "claude", "working", true);
  c->OnManagerEvent(workbench::Event{"s1", "state", "working"});
  EXPECT_EQ(release(t2, true)["result"]["status"], "queued");
  const size_t before = sessions.sent.size();
  c->Pause("workbench", "laptop");
  EXPECT_EQ(c->QueuedFor("s1"), 0);
  // The one new send is the Escape that the pause gives to a working session. The queued text must
  // not be typed then or later, and the phone is told that its draft is gone.
  ASSERT_EQ(sessions.sent.size(), before + 1) << "only the pause's Escape to the working session";
  EXPECT_EQ(sessions.sent.back().second, "\x1b");
  EXPECT_THAT(Rows(), ::testing::Contains("release/companion_release/refused/paused"));
  bool told = false;
  for (const auto& f : ph->Take())
    told = told || f == nlohmann::json({{"t", "wb.draft.gone"}, {"draft_id", t2.id}, {"reason", "paused"}});
  EXPECT_TRUE(told);
}

// Gives the bytes now allocated on the heap, from whichever allocator the build uses. Only the
// difference between two calls means anything, since the total includes the test program itself.
size_t HeapInUse() {
#if QUIV_ASAN_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

// The memory one device's full queue holds: 64 waiting typing messages of 600 bytes each. Run by hand:
//   consent_test --gtest_also_run_disabled_tests --gtest_filter='PhoneTest.DISABLED_QueueMemoryFigure'
TEST_F(PhoneTest, DISABLED_QueueMemoryFigure) {
  OpenOn();
  c->Attached(ph);
  sessions.Put("s1", "shell", "review");
  const std::string body =
      nlohmann::json{{"t", "wb.input"}, {"id", "q"}, {"sid", "s1"}, {"text", std::string(600, 'a')}}.dump();
  // This first message is left out of the measurement, because it also creates the device's own
  // state. It still takes a place in the queue, so 63 more fill the 64.
  c->HandlePhone(ph, "wb.input", body);  // the device's state and its sequence exist
  auto before = HeapInUse();
  for (int i = 0; i < 63; ++i) c->HandlePhone(ph, "wb.input", body);
  auto after = HeapInUse();
  // The sum for 64 items is the measured 63 plus one average item: 63,000 bytes measured would
  // print 64,000, at 1,000 an item.
  std::printf("64 waiting items of %zu-byte bodies: %zu bytes held (%.0f a item)\n", body.size(),
              static_cast<size_t>(after - before) + (after - before) / 63, (after - before) / 63.0);
  // The next message must be refused as busy, which confirms that all 64 were still waiting when
  // the figure was taken.
  c->HandlePhone(ph, "wb.input", body);
  EXPECT_EQ(Reason(*ph), "busy");
  work->RunUntilIdle();
}

}  // namespace
}  // namespace quiv::consent
