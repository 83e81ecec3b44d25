// The phone read API behind the consent's dispatcher: what Serve answers itself, what falls through,
// and the figure of the hot path (one "presence" through HandlePhone, the gate and Serve).
#include "internal/families/workbench/phoneapi.h"

#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// Stands in for the session manager with no sessions at all: lookups and starts fail, while sends
// and stops report success, so the consent can be built without a terminal behind it.
class NoSessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string&) const override {
    return base::Fail(workbench::kErrNoSession);
  }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("test: no start");
  }
  base::Status Stop(const std::string&) override { return {}; }
};

// Stands in for the prompt side with nothing pending and no dialog showing. Approve and Deny
// succeed without recording anything, so a test can't learn from this class whether they were
// called.
class NoPrompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string&) const override { return ""; }
  std::pair<workbench::Approval, bool> PendingByID(const std::string&) const override { return {{}, false}; }
  std::vector<workbench::Approval> PendingPrompts(const std::string&) const override { return {}; }
  uint64_t PromptGen(const std::string&) const override { return 0; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string&) override { return 0; }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string&) const override { return false; }
};

// Accepts whatever it is asked to take, so the witness never becomes the cause of a refusal here.
class AnyWitness final : public consent::Witness {
 public:
  bool Take(const std::string&, const std::string&, bool) override { return true; }
};

// A phone that is always ready and records what it is sent. Each payload is parsed as JSON while
// keep is true; count rises either way, so the timing test can switch the parsing off and still
// prove that replies went out.
class Wire final : public consent::ConsentPhone {
 public:
  std::string DeviceID() const override { return "d"; }
  std::string Scope() const override { return "drive"; }
  bool Ready() const override { return true; }
  base::Status Send(std::string_view payload) override {
    if (keep) sent.push_back(json::parse(payload));
    ++count;
    return {};
  }
  // Null JSON stands for "no frame was sent", which the table in ServeTable relies on.
  json Last() { return sent.empty() ? json() : sent.back(); }
  bool keep = true;
  size_t count = 0;
  std::vector<json> sent;
};

// Runs a real consent over the fakes, so a request takes the same way through HandlePhone as a
// phone's would. Each test installs its own PhoneAPI, since the sources differ from test to test.
class PhoneAPITest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = ::testing::TempDir() + "phoneapi-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    consent::ConsentConfig cfg;
    cfg.dir = dir_;
    cfg.clock = std::make_shared<clock::ManualClock>();
    cfg.witness = std::make_shared<AnyWitness>();
    // Plain pointers into the fixture: the consent doesn't own these two, so they must outlive it.
    cfg.sessions = &sessions_;
    cfg.prompts = &prompts_;
    cfg.link = std::make_shared<consent::NoPhones>();
    cfg.version = "";
    cons_ = *consent::NewConsent(std::move(cfg));
    ASSERT_FALSE(cons_->Enable("hold"));
    cons_->Attached(ph_);
  }
  void TearDown() override {
    // Closed before its directory is removed, so the consent isn't still open on files that
    // vanish.
    cons_->Close();
    std::filesystem::remove_all(dir_);
  }
  json Ask(const std::string& type, const json& body) {
    // Cleared first, so that Last returns a frame of this request or null, never the answer to an
    // earlier one.
    ph_->sent.clear();
    cons_->HandlePhone(ph_, type, body.dump());
    return ph_->Last();
  }

  std::string dir_;
  NoSessions sessions_;
  NoPrompts prompts_;
  // Declared after the two fakes it points to: members are destroyed in reverse order, so the
  // consent's reference goes first.
  std::shared_ptr<consent::Consent> cons_;
  std::shared_ptr<Wire> ph_ = std::make_shared<Wire>();
};

TEST_F(PhoneAPITest, ServeTable) {
  base::Time seen_before{};
  // Starts at a value the request doesn't send, so the later check for 5 also proves that the
  // audit callback ran.
  int64_t seen_limit = -1;
  PhoneAPIConfig pc;
  pc.consent = cons_;
  pc.hands_view = []() -> base::Result<json> { return json{{"state", {{"paused", false}}}}; };
  pc.hands_audit = [&](int64_t limit, base::Time before) -> base::Result<std::pair<json, bool>> {
    seen_limit = limit;
    seen_before = before;
    return std::make_pair(json::array({{{"kind", "tool"}}}), true);
  };
  phonereads::Completer comp;
  // The lookup fails for every session, which drives the completer to its error and Serve to
  // "not_found".
  comp.sessions = [](const std::string&) -> base::Result<workbench::Record> {
    return base::Fail(workbench::kErrNoSession);
  };
  pc.complete = comp;
  auto api = NewPhoneAPI(std::move(pc));

  json presence = Ask("presence", {{"t", "presence"}, {"id", std::string(65, 'p')}});
  EXPECT_EQ(presence["id"], std::string(65, 'p')) << "the own handlers echo any id";
  EXPECT_EQ(presence["result"]["version"], "0.0.0");
  EXPECT_EQ(presence["result"]["link"], "closed");
  EXPECT_EQ(Ask("hands.view", {{"t", "hands.view"}, {"id", "v"}})["result"]["state"]["paused"], false);
  // "yesterday" isn't RFC 3339, so Serve passes the zero time; the limit goes through as 5.
  json audit = Ask("hands.audit", {{"t", "hands.audit"}, {"id", "a"}, {"before", "yesterday"}, {"limit", 5}});
  EXPECT_EQ(audit["result"], json({{"rows", {{{"kind", "tool"}}}}, {"more", true}}));
  EXPECT_EQ(seen_before, base::Time{}) << "an unreadable bound is no bound";
  EXPECT_EQ(seen_limit, 5);
  // Each row is one request with its expected error. The resume source is unset, so its read is
  // unavailable. A 65-character id is echoed by "presence" above but is too long for the
  // fall-through, which stays silent. A numeric id yields no usable id, so no frame either; a
  // string limit spoils the decode, yet the id "w" can still be answered.
  struct Case {
    std::string type;
    json body;
    json want;  // null: no frame
  } cases[] = {
      {"wb.complete", {{"id", "c"}, {"sid", "s"}, {"kind", "x"}}, {{"code", "not_found"}}},
      {"wb.resume.list", {{"id", "r"}}, {{"code", "not_available_yet"}}},
      {"ping", {{"id", "g"}}, {{"code", "not_available_yet"}}},
      {"ping", json::object(), nullptr},
      {"snapshot", {{"id", std::string(65, 'i')}}, nullptr},
      {"wb.live.ack", {{"id", "k"}}, nullptr},
      {"wb.sessions.list", {{"id", "l"}}, {{"code", "not_available_yet"}}},
      {"state", {{"id", 5}}, nullptr},
      {"hands.audit", {{"id", "w"}, {"limit", "five"}}, {{"code", "not_available_yet"}}},
  };
  for (auto& tc : cases) {
    // The type goes into the body as well as the argument, as it does in a phone's own request.
    tc.body["t"] = tc.type;
    json got = Ask(tc.type, tc.body);
    if (tc.want.is_null()) {
      EXPECT_TRUE(got.is_null()) << tc.type << " " << got.dump();
    } else {
      EXPECT_EQ(got["error"], tc.want) << tc.type << " " << got.dump();
      EXPECT_EQ(got["ok"], false);
    }
  }
  // A mission handler that takes a read answers it instead of the fall-through.
  cons_->SetMission(
      [](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type, const std::string&) {
        // False hands the read back to Serve, which goes on to FallThrough; only the one type is
        // claimed here.
        if (type != "wb.sessions.list") return false;
        consent::PhoneReply(ph, "l", {{"sessions", json::array()}});
        return true;
      });
  EXPECT_EQ(Ask("wb.sessions.list", {{"t", "wb.sessions.list"}, {"id", "l"}})["ok"], true);
  // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on 14 November 2023; the extra 400 ms
  // don't show in the text. The empty title leaves its key out, while the branch stays.
  EXPECT_EQ(
      ResumeWire({{"u1", "", "main",
                   base::Time{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(400)}}),
      json({{"sessions",
             {{{"claude_session_id", "u1"}, {"updated_at", "2023-11-14T22:13:20Z"}, {"branch", "main"}}}}}));
}

// Times n calls one by one and returns the median, which a few slow outliers barely move.
// nth_element sorts only as far as needed to place index n / 2; for an even n that is the upper of
// the two middle values, index 50,000 of 100,000. n must be at least 1.
template <class F>
double MedianNs(int n, F f) {
  std::vector<double> t;
  t.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + n / 2, t.end());
  return t[n / 2];
}

// The hot path: one "presence" through HandlePhone, the gate and Serve, against one strict decode of
// the same body plus one HMAC-SHA256 of 64 bytes; medians of 100,000. Run by hand:
//   family_workbench_test --gtest_also_run_disabled_tests --gtest_filter='PhoneAPITest.DISABLED_*'
TEST_F(PhoneAPITest, DISABLED_HotPathFigure) {
  auto api = NewPhoneAPI({cons_, nullptr, nullptr, std::nullopt, std::nullopt});
  // Without this, each reply would be parsed and stored inside the timed call, and the figure
  // would include the test's own work.
  ph_->keep = false;
  const std::string body = R"({"t":"presence","id":"p-000001"})";
  constexpr int kN = 100000;
  // Warm-up calls, left out of the median.
  for (int i = 0; i < 1000; ++i) cons_->HandlePhone(ph_, "presence", body);
  double ours = MedianNs(kN, [&] { cons_->HandlePhone(ph_, "presence", body); });
  const std::string key(32, 'k'), msg(64, 'm');
  unsigned char out[32];
  unsigned int n = 0;
  double floor = MedianNs(kN, [&] {
    auto v = consent::StrictObject(body, {"t", "id"});
    HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out,
         &n);
    // The decode must succeed, otherwise the baseline would time a failure path.
    if (!v) std::abort();
  });
  std::printf(
      "phone presence through HandlePhone: %.0f ns; strict decode + HMAC-SHA256(64 B): %.0f ns; ratio %.2f "
      "(goal 3)\n",
      ours, floor, ours / floor);
  // With 1,000 warm-up calls and 100,000 timed ones, one reply each gives 101,000; a run that
  // measured silent drops would fail here.
  EXPECT_GT(ph_->count, static_cast<size_t>(kN));
}

}  // namespace
}  // namespace quiv::families
