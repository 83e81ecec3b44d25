/*
 * Exercises a laptop taking its account key, and optionally a session, from a phone through a
 * mailbox in the cloud. The QR text, emoji, label and session-box readers are checked on their own
 * first. The rest runs a real Service over HTTP against a test cloud, with a fake session, an
 * in-memory key store and a hand-moved clock. A typical test opens a flow, lets the simulated
 * phone read its QR text and deposit sealed boxes, moves the clock so that the flow polls, then
 * reads progress, holder and cloud state. Flows run on pool threads, so a test waits for a timer,
 * a poll count or idleness before it asserts.
 */
#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/handoff/handoff.h"
#include "internal/handoff/rest.h"
#include "internal/keys/errors.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/keys/memory_backend.h"

namespace quiv::handoff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testcloud::Phone;
using testcloud::Scan;
using testcloud::Scripted;

// Malformed hex becomes an empty string instead of an error, so a damaged fixture field shows up
// later as a failed proof or assertion.
std::string Unhex(std::string_view h) { return base::HexDecode(h).value_or(""); }

// The account of the keys package's known-answer keyring: its master key, keyring and keys.
const json& Fixture() {
  // Parsed at first use and kept until the process ends, so the references handed out stay valid
  // across tests.
  static const json v = [] {
    std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str())["keyring"];
  }();
  return v;
}
// A fixture field as text (the numbers are kept as JSON numbers).
std::string F(const char* name) {
  // On a const object, operator[] cannot add a missing key and its behaviour is undefined there,
  // so pass only names that the vectors file holds.
  const json& v = Fixture()[name];
  // Text is returned without its JSON quotes, while dump() turns a number into its digits. A
  // generation stored as 3 comes back as "3", which std::stoll can read.
  return v.is_string() ? v.get<std::string>() : v.dump();
}
std::string Amk() { return Unhex(F("amk")); }
std::string AccountPub() { return Unhex(F("pub")); }

// ---- QR text, match emoji, labels and the session box ----------------------------------------------

TEST(QR, FormatsReadsAndRefuses) {
  // Every key byte is 7, so its hex is "07" repeated and the expected texts can be written by
  // hand.
  const std::string key(32, '\x07');
  auto add = FormatQR(kHeadAdd, "0A1B2C3D-0000-4000-8000-00000000ABCD", key);
  ASSERT_TRUE(add);
  // 111 is 7 for the head, 3 for ".1.", 36 for the id, 1 for the dot and 64 for the key in hex.
  // The key-only head has 11 characters instead of 7, which gives the 115 below.
  EXPECT_EQ(add->size(), 111u);
  // The first 49 characters run through the first key byte: 10 + 36 + 1 + 2. The id was passed in
  // upper case and must come out in lower case.
  EXPECT_EQ(add->substr(0, 49), "ZVK-ADD.1.0a1b2c3d-0000-4000-8000-00000000abcd.07");
  auto only = FormatQR(kHeadKeyOnly, "0a1b2c3d-0000-4000-8000-00000000abcd", key);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 115u);
  auto back = ParseQR(*only);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, key);
  auto phone = Phone::Read(*only);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->emoji, MatchEmoji(key));  // the phone's own table agrees

  // An unknown head, an id that is not in the 36-character form and a 31-byte key are all refused
  // with the same error.
  EXPECT_TRUE(
      FormatQR("ZVK-OTHER", "0a1b2c3d-0000-4000-8000-00000000abcd", key).error().Is(kErrNotHandoffCode));
  EXPECT_TRUE(FormatQR(kHeadAdd, "kh_0a1b2c3d", key).error().Is(kErrNotHandoffCode));
  EXPECT_TRUE(FormatQR(kHeadAdd, "0a1b2c3d-0000-4000-8000-00000000abcd", key.substr(1))
                  .error()
                  .Is(kErrNotHandoffCode));
  // In turn: another version number, a trailing dot, a key one hex digit short, and upper-case id
  // digits (10 characters of prefix plus the first 8 of the id make 18). FormatQR lowers the case
  // of an id but ParseQR refuses upper case, so a code has one accepted spelling.
  for (std::string bad : {std::string("ZVK-ADD.2.") + add->substr(10), *add + ".", add->substr(0, 110),
                          std::string("ZVK-ADD.1.0A1B2C3D") + add->substr(18)})
    EXPECT_FALSE(ParseQR(bad)) << bad;
}

// Random keys cover many table entries. Four bytes is the UTF-8 length of a single code point
// above U+FFFF, so an entry that carried a three-byte variation selector as well would fail.
TEST(QR, EmojiAndLabels) {
  for (int i = 0; i < 50; ++i) {
    std::string key = base::RandomBytes(32);
    auto e = MatchEmoji(key);
    EXPECT_EQ(e, MatchEmoji(key));
    for (const auto& one : e) EXPECT_EQ(one.size(), 4u);
  }
  std::string long_label;
  // Each é takes two bytes, so the label is 82 bytes long. The expected 80 bytes are 40 whole
  // characters, counted after the outer spaces are trimmed; a cut inside a character would leave
  // broken UTF-8.
  for (int i = 0; i < 41; ++i) long_label += "\xC3\xA9";  // é, 41 times
  EXPECT_EQ(CleanLabel("  " + long_label + " "), long_label.substr(0, 80));
  // A label of blanks counts as no label, and the flows opened below with an empty one show "This
  // laptop" instead.
  EXPECT_EQ(CleanLabel(" \t "), "");
  EXPECT_EQ(CleanLabel(" Ada's laptop "), "Ada's laptop");
}

// An id may be a JSON integer or a string of digits with spaces around it. INT64_MAX is read, and
// one more is refused in both forms instead of wrapping. 42.0 and 4.2e1 equal 42 but are refused
// because they are not written as integers; a double could not hold every 64-bit id exactly. Zero,
// signed values, another v and an empty or missing token are refused too.
TEST(SessionBoxText, UserIdReadExactly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"v":1,"token":"t","user_id":42})", 42},
      {R"({"v":1,"token":"t","user_id":"42"})", 42},
      {R"({"v":1,"token":"t","user_id":" 42 "})", 42},
      {R"({"v":1,"token":"t","user_id":9223372036854775807})", INT64_MAX},
      {R"({"v":1,"token":"t","user_id":9223372036854775808})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":"9223372036854775808"})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":42.0})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":4.2e1})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":"4e1"})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":0})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":-3})", std::nullopt},
      {R"({"v":1,"token":"t","user_id":"+3"})", std::nullopt},
      {R"({"v":2,"token":"t","user_id":42})", std::nullopt},
      {R"({"v":1,"token":"","user_id":42})", std::nullopt},
      {R"({"v":1,"user_id":42})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ReadSessionBox(c.text);
    // A refused box is compared as nullopt, so the cases check that it was refused and not which
    // error it gave. The text is printed to tell the cases apart.
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->user_id) : std::nullopt, c.want) << c.text;
  }
}

// ---- The service against the test cloud ---------------------------------------------------------------

// A key store in memory.
using MemoryBackend = testkeys::MemoryBackend;

// A session held in memory. The service reads it from pool threads while a test changes it, so
// each method takes the lock; a test that writes the atom directly must take m as well.
class FakeSession : public Session {
 public:
  nodeapi::Atom Atom() override {
    std::lock_guard lk(m);
    return atom;
  }
  // A test picks the outcome beforehand: a filled next_token replaces the token, an empty one
  // makes the refresh fail. The attempt is counted either way, and next_token is not used up by a
  // success.
  base::Status Refresh(const base::Context&) override {
    std::lock_guard lk(m);
    ++refreshes;
    if (next_token.empty()) return base::Fail("session: refused");
    token = next_token;
    return {};
  }
  std::string Token() override {
    std::lock_guard lk(m);
    return token;
  }
  // Signs in with a placeholder name, so a test that later sees "Ada" knows the atom came from the
  // cloud's account. Empty strings stand for signed out.
  void Set(std::string t, std::string id) {
    std::lock_guard lk(m);
    token = std::move(t);
    atom = {};
    atom.id = std::move(id);
    atom.name = "Atom";
  }
  std::mutex m;
  std::string token, next_token;
  nodeapi::Atom atom;
  int refreshes = 0;
};

// Runs posted tasks on a pool once opened; until then they wait, so a test can act before a flow's
// task first looks at its wake-ups.
class GateExecutor : public clock::Executor {
 public:
  // The gate is tested and the task queued under one lock. Otherwise Open could empty the queue
  // between the two steps and leave the task waiting for the next Open.
  void Post(std::function<void()> fn) override {
    std::lock_guard lk(m);
    if (open) {
      pool.Post(std::move(fn));
      return;
    }
    held.push_back(std::move(fn));
  }
  void Hold() {
    std::lock_guard lk(m);
    open = false;
  }
  void Open() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lk(m);
      open = true;
      // The swap empties the queue in the same step that opens the gate, so a held task is posted
      // once and a later Open does not run it again.
      run.swap(held);
    }
    for (auto& fn : run) pool.Post(std::move(fn));
  }
  std::mutex m;
  bool open = true;
  std::deque<std::function<void()>> held;
  // Declared last and therefore destroyed first, while the mutex and the queue still exist.
  clock::PoolExecutor pool;
};

// Wires one Service to a fresh cloud, session, key store and clock for each test. The service is
// handed callbacks that capture the fixture, so it must not outlive the members they touch.
class Handoff : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    egress::Options eo;
    eo.timeout = 5s;
    // Adds the test cloud's own certificate authority to the accepted roots, since no system root
    // would vouch for it.
    eo.extra_roots_pem = cloud->CaPem();
    auto client =
        std::make_shared<apivell::Client>(cloud->Url("api", true), std::make_shared<egress::HttpClient>(eo));
    rest = std::make_shared<RestAPI>(client);
    // The id, signing key, keyring, generation and public key all come from the same fixture, so
    // Amk() passes all three proofs against this account. Changing one of them alone can break a
    // proof, which the bad-deposit cases use.
    testcloud::Account a;
    a.id = F("atom");
    a.first_name = "Ada";
    a.avatar = "https://a/ada.png";
    a.sign_public_key_b64 = base::Base64StdEncode(Unhex(F("sign_pub")));
    a.keyring = F("text");
    a.amk_generation = std::stoll(F("gen"));
    a.encryption_key_b64 = base::Base64StdEncode(AccountPub());
    user = cloud->state().AddAccount(a);
    // A second account without keys, for the case where the laptop is already signed in as someone
    // else.
    other = cloud->state().AddAccount({.first_name = "Bo"});
    token = cloud->state().IssueSession(user);
    session->Set(token, user);
    clk = std::make_shared<clock::ManualClock>(std::chrono::system_clock::now());
    holder = std::make_shared<keys::MemoryHolder>(backend);
    MakeService(true);
  }
  // Members are destroyed in reverse order, so without this reset mu, events and the device fields
  // would be gone before the service whose callbacks use them.
  void TearDown() override { svc.reset(); }

  void MakeService(bool with_add) {
    // The old service goes first, so two services do not work on the same holder, session, clock
    // and executor at once.
    svc.reset();
    Options o;
    o.api = rest;
    o.session = session;
    o.holder = holder;
    o.clock = clk;
    o.executor = exec;
    if (with_add) {
      AddOptions add;
      add.api = rest;
      add.open = [this](const std::string& t, const std::string& uid,
                        const nodeapi::Atom& atom) -> base::Status {
        // The refusal comes before the session is touched, so a test can tell a refused store by
        // its unchanged token.
        if (refuse_store) return base::Fail("secrets: the secret store is unavailable: locked");
        // Set takes session->m itself and the mutex is not recursive, so the lock below must come
        // after this call. The atom is then replaced because Set has just filled in the
        // placeholder name.
        session->Set(t, uid);
        std::lock_guard lk(session->m);
        session->atom = atom;
        return {};
      };
      add.signed_in = [this](const nodeapi::Atom& atom, const std::string& flow, std::uint64_t) {
        std::lock_guard lk(mu);
        signed_in.push_back(atom.id + "/" + atom.name + "/" + flow);
      };
      add.device_id = [this] {
        std::lock_guard lk(mu);
        return device;
      };
      add.rotate = [this]() -> base::Result<std::string> {
        std::lock_guard lk(mu);
        // The counter is raised before 1 is added: from 0 rotations the first new id is "dev-2",
        // and from 2 it is "dev-4". The device tests depend on this numbering.
        device = "dev-" + std::to_string(++rotations + 1);
        return device;
      };
      // An empty default lets the tests see the service's own fallback label.
      add.default_label = [] { return std::string(); };
      o.add = std::move(add);
    }
    svc = std::make_unique<Service>(std::move(o));
    svc->Bind(
        [this](const nodeapi::HandoffProgress& p) {
          // Progress arrives from the service's threads, so the list is guarded by mu. The change
          // counter is atomic and needs no lock.
          std::lock_guard lk(mu);
          events.push_back(p);
        },
        [this] { ++changed; });
  }

  // One tick of the flow's timer, and the poll it causes.
  void Tick() {
    // Read before the clock moves. If it were read afterwards, a quick poll would already be in
    // the count and the wait below would be for one poll too many.
    const auto before = svc->Polls();
    // The flow sets its timer on a pool thread, so the clock must not move until that timer is
    // pending, or the advance would pass before it exists. A failed ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_TRUE(clk->WaitForPending(1));
    clk->Advance(2s);
    ASSERT_TRUE(svc->WaitPolls(before + 1));
  }

  // An unknown id records a test failure and yields a blank progress, so callers can read its
  // fields without checking first.
  nodeapi::HandoffProgress Progress(const std::string& id) {
    auto s = svc->Status(id);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(nodeapi::HandoffProgress{});
  }

  // Joins the three proofs in the order they are made. "ok,failed,pending" means that the key
  // matched, the keyring did not pass and the public key was not reached.
  std::string Proofs(const nodeapi::HandoffProgress& p) {
    if (!p.proofs) return "none";
    return p.proofs->ak_sign.str() + "," + p.proofs->keyring.str() + "," + p.proofs->public_key.str();
  }

  bool MailboxGone(const std::string& id) {
    // The delete may still be running on the pool after a flow has ended, so the cloud is looked
    // at once the service is idle. Both maps are searched, which makes the helper fit key-only and
    // add flows.
    svc->WaitIdle();
    return cloud->state().With(
        [&](testcloud::Data& d) { return !d.handoffs.count(id) && !d.device_handoffs.count(id); });
  }

  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<RestAPI> rest;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<clock::ManualClock> clk;
  std::shared_ptr<GateExecutor> exec = std::make_shared<GateExecutor>();
  std::unique_ptr<Service> svc;
  std::string user, other, token;
  bool refuse_store = false;

  // Guards events, signed_in, device and rotations, which the service's callbacks share with the
  // test body.
  std::mutex mu;
  std::vector<nodeapi::HandoffProgress> events;
  std::vector<std::string> signed_in;
  std::string device = "dev-1";
  int rotations = 0;
  std::atomic<int> changed{0};
};

// The phone, over the running cloud.
#define PHONE Phone(cloud->state())

// The whole key-only path: open, an empty poll, a deposit, the proofs, the install and the
// device's registration.
TEST_F(Handoff, KeyOnlyDepositProvesAndInstalls) {
  auto open = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->qr.size(), 115u);
  EXPECT_EQ(open->qr.substr(0, 14), "ZVK-HANDOFF.1.");
  EXPECT_EQ(open->label, "This laptop");
  // The lifetime is ten minutes, and two seconds of slack are allowed for the time that passes
  // around the open.
  EXPECT_GE(open->expires_in, 598);
  EXPECT_LE(open->expires_in, 600);
  auto scan = Phone::Read(open->qr);
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_EQ(scan->mailbox_id, open->flow_id);
  EXPECT_EQ(scan->emoji, open->emoji);
  // A key-only flow uses the session the laptop already has, so there is no sign-in to consent to.
  EXPECT_EQ(Progress(open->flow_id).consents.sign_in, "skipped");

  Tick();  // nothing deposited yet
  EXPECT_EQ(Progress(open->flow_id).state, "waiting");
  // The envelope is sealed to the one-time public key read from the QR text, so the flow that
  // showed the code can open it.
  ASSERT_TRUE(PHONE.DepositKeyOnly(*scan, Phone::Seal(Phone::KeyEnvelope(Amk()), scan->public_key)));
  Tick();
  // Tick returns once the poll is counted. Waiting for idle also lets the work that follows it
  // finish before the holder, the change count and the cloud's device list are checked.
  svc->WaitIdle();
  auto p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "done");
  EXPECT_FALSE(p.problem.has_value());
  EXPECT_EQ(Proofs(p), "ok,ok,ok");
  ASSERT_TRUE(p.atom);
  EXPECT_EQ(p.atom->id, user);
  EXPECT_EQ(p.expires_in_s, 0);
  EXPECT_EQ(holder->State(), keys::State::kUnlocked);
  EXPECT_EQ(holder->AtomID(), std::stoll(user));
  EXPECT_GE(changed.load(), 1);
  cloud->state().With([&](testcloud::Data& d) {
    // Checked by count first, since operator[] would create a missing entry. The ASSERT leaves
    // only the lambda.
    ASSERT_TRUE(d.devices.count("dev-1"));
    EXPECT_EQ(d.devices["dev-1"].label, "This laptop");
    EXPECT_EQ(d.devices["dev-1"].platform, "linux");
  });
  // The states it went through, in order.
  std::vector<std::string> states;
  {
    std::lock_guard lk(mu);
    for (const auto& e : events) states.push_back(e.state.str());
  }
  // The exact list also shows that the poll of the empty mailbox reported no second "waiting".
  EXPECT_EQ(states, (std::vector<std::string>{"waiting", "proving", "done"}));
  // A key is now held: a new key-only flow is refused.
  auto again = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(AsFailure(again.error())->reason, "invalid_state");
}

// A good envelope is 33 bytes, one leading byte and the 32-byte key. The cases therefore try 32
// bytes, 34 bytes, and 33 bytes with a different first byte, then a well-formed envelope with a
// wrong key, then account data that fails at the keyring or public-key proof. A proof after the
// failed one stays "pending".
TEST_F(Handoff, BadDepositsFailWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(testcloud::Account&)> account;
    std::function<std::string(const std::string& pub)> deposit;
    std::string reason, message, proofs;
  } cases[] = {
      {"not a sealed box", nullptr, [](const std::string&) { return std::string(80, 'x'); }, "proof_failed",
       "the key envelope did not open", "failed,pending,pending"},
      {"32 bytes", nullptr, [](const std::string& pub) { return Phone::Seal(Amk(), pub); }, "proof_failed",
       "the key envelope is not one this version reads", "failed,pending,pending"},
      {"34 bytes", nullptr,
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(Amk()) + "x", pub); },
       "proof_failed", "the key envelope is not one this version reads", "failed,pending,pending"},
      {"33 bytes beginning 2", nullptr,
       [](const std::string& pub) { return Phone::Seal(std::string(1, '\x02') + Amk(), pub); },
       "proof_failed", "the key envelope is not one this version reads", "failed,pending,pending"},
      {"another account's key", nullptr,
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(base::RandomBytes(32)), pub); },
       "proof_failed", "that key does not belong to this sanctuary", "failed,pending,pending"},
      {"stale keyring",
       [](testcloud::Account& a) { a.encryption_key_b64 = base::Base64StdEncode(std::string(32, 'o')); },
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(Amk()), pub); }, "proof_failed",
       "this key is older than the sanctuary's current one", "ok,ok,failed"},
      {"no keyring", [](testcloud::Account& a) { a.keyring.clear(); },
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(Amk()), pub); },
       "keyring_unsupported", "this sanctuary's keys are in an older format; update the phone first",
       "ok,failed,pending"},
      {"keyring that does not open", [](testcloud::Account& a) { a.keyring = "bm90IGEga2V5cmluZw=="; },
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(Amk()), pub); }, "proof_failed",
       "the sanctuary's keyring did not open", "ok,failed,pending"},
      {"no published key", [](testcloud::Account& a) { a.encryption_key_b64.clear(); },
       [](const std::string& pub) { return Phone::Seal(Phone::KeyEnvelope(Amk()), pub); }, "proof_failed",
       "this sanctuary has no public key yet", "ok,ok,failed"},
  };
  // Each case may alter the account, so a copy is kept and put back before the next one.
  const testcloud::Account original =
      cloud->state().With([&](testcloud::Data& d) { return d.accounts[user]; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->state().With([&](testcloud::Data& d) {
      d.accounts[user] = original;
      // A case with nullptr here leaves the account as it is; an empty std::function tests false.
      if (c.account) c.account(d.accounts[user]);
    });
    auto open = svc->OpenKeyOnly(base::Context::Background(), "Lab");
    ASSERT_TRUE(open) << open.error().Text();
    auto scan = Phone::Read(open->qr);
    ASSERT_TRUE(scan);
    ASSERT_TRUE(PHONE.DepositKeyOnly(*scan, c.deposit(scan->public_key)));
    Tick();
    auto p = Progress(open->flow_id);
    EXPECT_EQ(p.state, "failed");
    ASSERT_TRUE(p.problem);
    EXPECT_EQ(p.problem->reason.str(), c.reason);
    EXPECT_EQ(p.problem->message, c.message);
    EXPECT_FALSE(p.problem->retryable);
    EXPECT_EQ(Proofs(p), c.proofs);
    // A failed flow must leave nothing in the holder or its store. The next case depends on this
    // too, because a key-only flow is refused while a key is held.
    EXPECT_EQ(holder->State(), keys::State::kEmpty);
    EXPECT_FALSE(backend->stored.has_value());
  }
}

// The last column says whether the flow deletes its mailbox. After a scripted 404 or 410 it stays
// in the test cloud, because the flow takes the mailbox as gone and sends no delete; after the
// expired session it is removed.
TEST_F(Handoff, PollAnswersEndTheFlow) {
  struct Case {
    int status;
    json body;
    std::string state, reason;
    bool deleted;
  } cases[] = {
      {404, {{"error", "not_found"}}, "failed", "other_sanctuary", false},
      {410, {{"code", "handoff_used"}}, "failed", "handoff_used", false},
      {410, {{"code", "handoff_expired"}}, "expired", "handoff_expired", false},
      {403, {{"error", "session_expired"}}, "failed", "session_expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto open = svc->OpenKeyOnly(base::Context::Background(), "");
    ASSERT_TRUE(open);
    // The scripted answer serves a single request, so whatever the flow sends afterwards gets the
    // cloud's real answers.
    cloud->Script("api", "GET", "/api/keys/handoff/*", Scripted::Once(c.status, c.body));
    Tick();
    auto p = Progress(open->flow_id);
    EXPECT_EQ(p.state.str(), c.state);
    ASSERT_TRUE(p.problem);
    EXPECT_EQ(p.problem->reason.str(), c.reason);
    EXPECT_EQ(MailboxGone(open->flow_id), c.deleted);
  }
  // An unreachable service is tried again at the next tick.
  auto open = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(open);
  // A 503 says nothing about the mailbox, so the flow keeps waiting and has no problem to report.
  cloud->Script("api", "GET", "/api/keys/handoff/*", Scripted::Once(503));
  Tick();
  EXPECT_EQ(Progress(open->flow_id).state, "waiting");
}

TEST_F(Handoff, ProofLookupsFailThreeTimes) {
  auto open = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(open);
  auto scan = Phone::Read(open->qr);
  ASSERT_TRUE(PHONE.DepositKeyOnly(*scan, Phone::Seal(Phone::KeyEnvelope(Amk()), scan->public_key)));
  cloud->Script("api", "GET", "/api/keys/state", Scripted::Always(503));
  // The steps of Tick are written out because this poll is counted only after its lookups have
  // given up, and their pauses need the clock moved meanwhile. Calling Tick would wait for a poll
  // that cannot end.
  ASSERT_TRUE(clk->WaitForPending(1));
  const auto before = svc->Polls();
  clk->Advance(2s);
  // Three tries have two pauses between them, so the clock is moved twice and the cloud sees three
  // requests.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clk->WaitForPending(1));  // the pause between two tries
    clk->Advance(1s);
  }
  ASSERT_TRUE(svc->WaitPolls(before + 1));
  auto p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "failed");
  ASSERT_TRUE(p.problem);
  EXPECT_EQ(p.problem->reason, "offline");
  // The proofs were not refused, only out of reach, so they stay "pending" and the user may start
  // again, unlike after a bad deposit.
  EXPECT_TRUE(p.problem->retryable);
  EXPECT_EQ(p.problem->message,
            "the hand-off was taken but the proofs could not reach Quivlets; start again");
  EXPECT_EQ(Proofs(p), "pending,pending,pending");
  EXPECT_EQ(cloud->Requests("api", "/api/keys/state").size(), 3u);
  EXPECT_EQ(holder->State(), keys::State::kEmpty);
}

TEST_F(Handoff, ExpiryCancelAndTakeNow) {
  // Expiry: the next wake after it ends the flow and deletes the mailbox.
  auto open = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(open);
  ASSERT_TRUE(clk->WaitForPending(1));
  // One second past the 600-second lifetime.
  clk->Advance(601s);
  svc->WaitIdle();
  auto p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "expired");
  EXPECT_EQ(p.problem->reason, "handoff_expired");
  EXPECT_TRUE(MailboxGone(open->flow_id));

  // A second open cancels the first, which stays readable as cancelled.
  clk->Set(std::chrono::system_clock::now());
  auto first = svc->OpenKeyOnly(base::Context::Background(), "");
  auto second = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Progress(first->flow_id).state, "cancelled");
  // Being cancelled is not a failure, so the progress carries no problem.
  EXPECT_FALSE(Progress(first->flow_id).problem);
  EXPECT_EQ(Progress(second->flow_id).state, "waiting");
  EXPECT_TRUE(
      cloud->state().With([&](testcloud::Data& d) { return d.handoffs.count(second->flow_id) == 1; }));
  EXPECT_TRUE(svc->Cancel(base::Context::Background(), second->flow_id));
  EXPECT_TRUE(MailboxGone(first->flow_id));
  EXPECT_TRUE(MailboxGone(second->flow_id));
  EXPECT_EQ(Progress(second->flow_id).state, "cancelled");
  EXPECT_TRUE(svc->Cancel(base::Context::Background(), second->flow_id));  // already ended: fine
  EXPECT_EQ(AsFailure(svc->Cancel(base::Context::Background(), "nope").error())->reason, "flow_not_found");
  EXPECT_EQ(AsFailure(svc->Status("nope").error())->reason, "flow_not_found");

  // Two kicks before the task wakes make one poll.
  exec->Hold();
  auto third = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(third);
  const auto before = svc->Polls();
  ASSERT_TRUE(svc->TakeNow(third->flow_id));
  ASSERT_TRUE(svc->TakeNow(third->flow_id));
  exec->Open();
  ASSERT_TRUE(svc->WaitPolls(before + 1));
  ASSERT_TRUE(clk->WaitForPending(1));
  clk->Advance(2s);  // the tick's poll comes after any further kick poll
  ASSERT_TRUE(svc->WaitPolls(before + 2));
  // Once the flow has set its next timer it has finished with the kicks, so a leftover one would
  // already show in the count. The total is two: one poll for both kicks and one for the tick.
  ASSERT_TRUE(clk->WaitForPending(1));
  EXPECT_EQ(svc->Polls(), before + 2);
  EXPECT_EQ(cloud->Requests("api", "/api/keys/handoff/" + third->flow_id, "GET").size(), 2u);
}

// The first open gets one 401, refreshes the session and succeeds on the repeated request. The
// second gets 401 throughout and its refresh is refused, so it ends as session_expired. Two
// refreshes in all means one for each open.
TEST_F(Handoff, UnauthorizedRefreshesOnce) {
  session->next_token = cloud->state().IssueSession(user);
  cloud->Script("api", "POST", "/api/keys/handoff", Scripted::Once(401));
  auto open = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(session->refreshes, 1);
  session->next_token.clear();
  cloud->Script("api", "POST", "/api/keys/handoff", Scripted::Always(401));
  auto refused = svc->OpenKeyOnly(base::Context::Background(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsFailure(refused.error())->reason, "session_expired");
  EXPECT_EQ(session->refreshes, 2);
}

// ---- The add door ---------------------------------------------------------------------------------

class AddDoor : public Handoff {
 public:
  // The service is already built when the session is emptied, but it shares the session object and
  // so sees the change.
  void SetUp() override {
    Handoff::SetUp();
    session->Set("", "");  // signed out
  }
  // uid_json goes into the box as raw JSON: a bare id becomes a number, and one wrapped in quotes
  // becomes a string. A v other than 1 makes a box that opens but is not accepted.
  std::string SealedSession(const Scan& s, std::string_view uid_json, int v = 1) {
    return Phone::Seal(Phone::SessionText(cloud->state().IssueSession(user), uid_json, v), s.public_key);
  }
};

// The phone approves in two visits. The first poll finds a session and no key, so the flow signs
// in and stops at awaiting_key; the second finds the key and completes it.
TEST_F(AddDoor, SessionThenKey) {
  auto open = svc->OpenAddLaptop(base::Context::Background(), "  Ada's laptop ");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->qr.size(), 111u);
  EXPECT_EQ(open->label, "Ada's laptop");
  auto scan = Phone::Read(open->qr);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->emoji, open->emoji);
  // The empty last argument means that no key comes with the approval.
  ASSERT_TRUE(PHONE.ApproveAdd(*scan, SealedSession(*scan, "\"" + user + "\""), ""));
  Tick();
  auto p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "awaiting_key");
  EXPECT_EQ(p.consents.sign_in, "given");
  ASSERT_TRUE(p.atom);
  EXPECT_EQ(p.atom->name, "Ada");
  EXPECT_EQ(session->Atom().id, user);
  {
    std::lock_guard lk(mu);
    // Comparing the whole list also proves that the sign-in was announced once, with the account's
    // real name and this flow's id.
    EXPECT_EQ(signed_in, std::vector<std::string>{user + "/Ada/" + open->flow_id});
  }
  ASSERT_TRUE(PHONE.DepositAddKey(*scan, Phone::Seal(Phone::KeyEnvelope(Amk()), scan->public_key)));
  Tick();
  svc->WaitIdle();
  p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "done");
  EXPECT_EQ(p.consents.key, "given");
  EXPECT_EQ(holder->State(), keys::State::kUnlocked);
  cloud->state().With([&](testcloud::Data& d) { EXPECT_EQ(d.devices["dev-1"].label, "Ada's laptop"); });
}

// What one poll makes of a mailbox in different conditions. Only the first case ends with a stored
// session and an unlocked key; a key without a session is refused even though its envelope is
// good.
TEST_F(AddDoor, TakesOfOnePoll) {
  struct Case {
    std::string name;
    std::function<void(AddDoor&, const Scan&)> phone;
    std::string state, reason, message;
    bool stored;  // a session was stored
  } cases[] = {
      {"both at once",
       [](AddDoor& t, const Scan& s) {
         Phone(t.cloud->state())
             .ApproveAdd(s, t.SealedSession(s, t.user), Phone::Seal(Phone::KeyEnvelope(Amk()), s.public_key));
       },
       "done", "", "", true},
      {"key first",
       [](AddDoor& t, const Scan& s) {
         Phone(t.cloud->state()).ApproveAdd(s, "", Phone::Seal(Phone::KeyEnvelope(Amk()), s.public_key));
       },
       "failed", "proof_failed", "the key came before the sign-in", false},
      {"v 2",
       [](AddDoor& t, const Scan& s) {
         Phone(t.cloud->state()).ApproveAdd(s, t.SealedSession(s, t.user, 2), "");
       },
       "failed", "proof_failed", "the sign-in is not one this version reads", false},
      {"not a box",
       [](AddDoor& t, const Scan& s) { Phone(t.cloud->state()).ApproveAdd(s, std::string(60, 'z'), ""); },
       "failed", "proof_failed", "the sign-in did not open", false},
      {"another atom signed in",
       [](AddDoor& t, const Scan& s) {
         t.session->Set(t.cloud->state().IssueSession(t.other), t.other);
         Phone(t.cloud->state()).ApproveAdd(s, t.SealedSession(s, t.user), "");
       },
       "failed", "other_sanctuary", "this laptop is signed in to another sanctuary", false},
      {"refusing store",
       [](AddDoor& t, const Scan& s) {
         t.refuse_store = true;
         Phone(t.cloud->state()).ApproveAdd(s, t.SealedSession(s, t.user), "");
       },
       "failed", "keychain_unavailable",
       "this machine's secret store is unavailable, so the session can't be kept safely", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind: its session, its refusing store and the key of a
    // completed flow.
    session->Set("", "");
    refuse_store = false;
    if (holder->State() != keys::State::kEmpty) {
      ASSERT_TRUE(holder->Forget());
    }
    auto open = svc->OpenAddLaptop(base::Context::Background(), "");
    ASSERT_TRUE(open) << open.error().Text();
    auto scan = Phone::Read(open->qr);
    ASSERT_TRUE(scan);
    const std::string before = session->Token();
    c.phone(*this, *scan);
    // Read after the phone's part because one case signs in another account there. Compared with
    // the token from before, that sign-in would look like a session stored by the flow.
    const std::string after_setup = session->Token();
    Tick();
    svc->WaitIdle();
    auto p = Progress(open->flow_id);
    EXPECT_EQ(p.state.str(), c.state);
    if (c.reason.empty()) {
      EXPECT_FALSE(p.problem);
    } else {
      ASSERT_TRUE(p.problem);
      EXPECT_EQ(p.problem->reason.str(), c.reason);
      EXPECT_EQ(p.problem->message, c.message);
    }
    EXPECT_EQ(session->Token() != after_setup, c.stored);
    EXPECT_EQ(holder->State() == keys::State::kUnlocked, c.state == "done");
    (void)before;
  }
}

TEST_F(AddDoor, AnotherAtomsKeyHeld) {
  keys::SecureBytes amk = keys::SecureBytes::From(Amk());
  auto sign = Unhex(F("sign_pub"));
  std::string text = F("text");
  // Proves the fixture's key without a flow, giving a valid record to install under 777, an id
  // that is not the user's.
  auto proved = keys::Prove(amk, std::stoll(user), sign, std::string_view(text), std::stoll(F("gen")),
                            keys::PublishedKeyState::kPresent, AccountPub());
  ASSERT_TRUE(proved.record);
  ASSERT_TRUE(holder->Install(777, *proved.record));
  auto open = svc->OpenAddLaptop(base::Context::Background(), "");
  ASSERT_TRUE(open);
  auto sent = json::parse(cloud->Requests("api", "/auth/device-handoff").back().body);
  EXPECT_EQ(sent["atom_id"], 777);  // the held key's account, when signed out
  auto scan = Phone::Read(open->qr);
  ASSERT_TRUE(PHONE.ApproveAdd(*scan, SealedSession(*scan, user), ""));
  Tick();
  auto p = Progress(open->flow_id);
  EXPECT_EQ(p.state, "failed");
  EXPECT_EQ(p.problem->message, "this laptop holds the key of another sanctuary");
  // The clash with the held key is found before the session is stored, so the laptop stays signed
  // out and the mailbox is deleted.
  EXPECT_TRUE(session->Token().empty());
  EXPECT_TRUE(MailboxGone(open->flow_id));
}

TEST_F(AddDoor, DeviceRemovedRotatesOnceThenSettles) {
  // The cloud now refuses to register dev-1, so healing has to ask for a new id and register that
  // one.
  cloud->state().RemoveDevice("dev-1");
  session->Set(cloud->state().IssueSession(user), user);
  svc->HealDevice(base::Context::Background());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(device, "dev-2");
    EXPECT_EQ(rotations, 1);
  }
  cloud->state().With([&](testcloud::Data& d) {
    EXPECT_TRUE(d.devices.count("dev-2"));
    EXPECT_EQ(d.devices["dev-2"].label, "This laptop");
  });
  // Healed: the same id is not registered again.
  const auto n = cloud->Requests("api", "/api/keys/devices").size();
  svc->HealDevice(base::Context::Background());
  EXPECT_EQ(cloud->Requests("api", "/api/keys/devices").size(), n);

  // Both ids removed: one rotation, then the registration settles without retrying.
  cloud->state().RemoveDevice("dev-3");
  cloud->state().RemoveDevice("dev-4");
  {
    std::lock_guard lk(mu);
    device = "dev-3";
    // Set to 2 so that the next rotation gives "dev-4", which has been removed as well. The two
    // requests counted below are dev-3 and then dev-4, with no third id tried.
    rotations = 2;
  }
  const auto before = cloud->Requests("api", "/api/keys/devices").size();
  svc->Reconnect(base::Context::Background());
  svc->WaitIdle();
  EXPECT_EQ(cloud->Requests("api", "/api/keys/devices").size(), before + 2);
  std::lock_guard lk(mu);
  EXPECT_EQ(device, "dev-4");
  EXPECT_EQ(rotations, 3);
}

TEST_F(AddDoor, RegistrationRetriesAtReconnect) {
  session->Set(cloud->state().IssueSession(user), user);
  cloud->Script("api", "POST", "/api/keys/devices", Scripted::Always(503));
  // HealDevice pauses on the manual clock between its tries, so it runs on its own thread while
  // the test moves the clock. Called directly it would wait for an advance that could not come.
  std::thread heal([&] { svc->HealDevice(base::Context::Background()); });
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clk->WaitForPending(1));
    clk->Advance(1s);
  }
  heal.join();
  EXPECT_EQ(cloud->Requests("api", "/api/keys/devices").size(), 3u);
  // With the scripted 503s gone, the reconnect can complete the registration that the three tries
  // could not.
  cloud->ClearScripts();
  svc->Reconnect(base::Context::Background());
  svc->WaitIdle();
  cloud->state().With([&](testcloud::Data& d) { EXPECT_TRUE(d.devices.count("dev-1")); });
}

// ---- Key checks -----------------------------------------------------------------------------------

class Checks : public Handoff {
 protected:
  // Starts a test with the user's own key installed but locked. The record is proved from the
  // fixture directly, so no flow is needed.
  void Hold() {
    keys::SecureBytes amk = keys::SecureBytes::From(Amk());
    const std::string text = F("text");
    auto proved = keys::Prove(amk, std::stoll(user), Unhex(F("sign_pub")), std::string_view(text),
                              std::stoll(F("gen")), keys::PublishedKeyState::kPresent, AccountPub());
    ASSERT_TRUE(proved.record);
    ASSERT_TRUE(holder->Install(std::stoll(user), *proved.record));
    holder->Lock();
  }
  // Success reads as an empty string, so both outcomes can be checked with the same EXPECT_EQ.
  std::string Reason(const base::Status& s) { return s ? "" : AsFailure(s.error())->reason; }
};

TEST_F(Checks, UnlockVerifiesLockAndForget) {
  EXPECT_EQ(Reason(svc->UnlockIf(base::Context::Background(), nullptr)), "no_key");
  EXPECT_EQ(Reason(svc->Lock()), "no_key");
  EXPECT_EQ(Reason(svc->Forget()), "no_key");
  // Calls refused for want of a key change nothing, so no change may be reported.
  EXPECT_EQ(changed.load(), 0);

  Hold();
  EXPECT_EQ(Reason(svc->UnlockIf(base::Context::Background(), nullptr)), "");
  EXPECT_EQ(holder->State(), keys::State::kUnlocked);
  EXPECT_FALSE(svc->Mismatch());

  // The cloud cannot be reached: the key stays unlocked.
  holder->Lock();
  cloud->Script("api", "GET", "/auth/encryption-key/*", Scripted::Once(503));
  // Unlocking stands when the check cannot be made; only an answer that contradicts the key locks
  // it again.
  EXPECT_EQ(Reason(svc->UnlockIf(base::Context::Background(), nullptr)), "");
  EXPECT_EQ(holder->State(), keys::State::kUnlocked);

  // The cloud publishes no key: locked again, mismatch, and a new hand-off may start.
  holder->Lock();
  cloud->state().With([&](testcloud::Data& d) { d.accounts[user].encryption_key_b64.clear(); });
  auto r = svc->UnlockIf(base::Context::Background(), nullptr);
  EXPECT_EQ(Reason(r), "key_mismatch");
  EXPECT_EQ(AsFailure(r.error())->message,
            "this laptop's key is not your sanctuary's; add this laptop again from your phone");
  EXPECT_EQ(holder->State(), keys::State::kLocked);
  EXPECT_TRUE(svc->Mismatch());
  EXPECT_TRUE(svc->Lock());  // locking a locked key succeeds
  // Locking does not settle the mismatch. It lasts until the key is forgotten, as shown at the
  // end.
  EXPECT_TRUE(svc->Mismatch());
  EXPECT_TRUE(svc->OpenKeyOnly(base::Context::Background(), ""));

  // A failed erase still reports the change.
  backend->erase_fails = true;
  const int before = changed.load();
  EXPECT_EQ(Reason(svc->Forget()), "keychain_unavailable");
  EXPECT_GT(changed.load(), before);
  backend->erase_fails = false;
  // Succeeds instead of answering no_key, so a failed erase leaves a key that can still be
  // forgotten. Success clears the mismatch as well.
  EXPECT_TRUE(svc->Forget());
  EXPECT_FALSE(svc->Mismatch());
  EXPECT_EQ(holder->State(), keys::State::kEmpty);

  // Signed out: Verify cannot tell.
  session->Set("", "");
  auto v = svc->Verify(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_EQ(AsFailure(v.error())->reason, "not_signed_in");
}

}  // namespace
}  // namespace quiv::handoff
