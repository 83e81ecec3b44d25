/*
 * Runs RESTCatchUp against a scripted test cloud and checks three things: the pulses handed on,
 * the requests sent and what is left in the cursor. Each test fills a SocialSocket::Sync, installs
 * it with SetSync and then calls Run. The same RESTCatchUp, cursor and cloud live on through a
 * test, so a later Run sees the failures and positions the earlier one left. The last test skips
 * the cloud and feeds JSON text straight to DecodeIndex and DecodeBatch.
 */
#include "internal/socketlink/catchup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "testing/cloud/social.h"
#include "testing/cloud/testcloud.h"

namespace quiv::socketlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testcloud::SocialSocket;

// An in-memory cursor that is also a FailedStore, so one object holds both the sync position and
// the unfinished conversations. Tests read and set the public fields directly between runs.
class StoreCursor : public Cursor, public FailedStore {
 public:
  std::optional<std::int64_t> Get() override {
    // Zero means that nothing is stored, so a fresh fixture starts as a first run and setting ms
    // back to 0 brings that state back.
    return ms > 0 ? std::optional<std::int64_t>(ms) : std::nullopt;
  }
  void Set(std::int64_t v) override { ms = v; }
  std::map<std::string, std::int64_t> Failed() override { return failed; }
  void SetFailed(const std::map<std::string, std::int64_t>& f) override { failed = f; }
  std::int64_t ms = 0;
  std::map<std::string, std::int64_t> failed;
};

class UserAuth : public Auth {
 public:
  std::optional<Creds> GetCreds() override { return Creds{"tok-catchup-1234", user}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }
  // Changing this while the fixture's Run still passes "u1" imitates an account switch during a
  // catch-up.
  std::string user = "u1";
};

// Builds one encrypted message row as the batch answer carries it. Keys in extra replace the
// defaults or are added, so {"timestamp", 17} swaps the text timestamp for a number.
json Row(std::int64_t id, json extra = json::object()) {
  json r = {{"message_id", id},
            {"sender_id", 7},
            {"recipient_id", "u1"},
            {"message", "c2VhbA=="},
            {"iv", "bm9uY2U="},
            {"is_encrypted", true},
            {"timestamp", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    // This instant is 2023-11-14T22:13:20Z, the since value that the first-run test expects in its
    // query.
    clk_->Set(base::FromUnixMillis(1'700'000'000'000));
  }
  // Zero for limit or hops selects the defaults of 50 rows a page and 40 pages a conversation.
  // Auth, cursor, clock and executor are shared with the fixture, so a test can alter them after
  // the object is made.
  std::unique_ptr<RESTCatchUp> Make(int limit = 0, int hops = 0) {
    CatchUpOptions o;
    o.base_url = cloud_->Url("api") + "/";
    o.auth = auth_;
    o.cursor = cursor_;
    o.clock = clk_;
    o.executor = exec_;
    o.limit = limit;
    o.max_hops = hops;
    o.plain_loopback_wipes = true;
    o.on_wipe = [this](const std::string& r) { wipes_.push_back(r); };
    o.on_truncated = [this](int n) { truncated_.push_back(n); };
    return std::make_unique<RESTCatchUp>(o);
  }
  base::Status Run(RESTCatchUp& c) {
    return c.Run(base::Context::Background(), Creds{"tok-catchup-1234", "u1"},
                 [this](Pulse p) { got_.push_back(std::move(p)); });
  }
  // Returns the bodies of all batch requests since the test began, not just those of the latest
  // Run. A test with several runs must remember the earlier count to find where the new ones
  // start.
  std::vector<json> Batches() {
    std::vector<json> out;
    for (const auto& e : cloud_->Requests("api", "/sync/messages/batch", "POST"))
      out.push_back(json::parse(e.body));
    return out;
  }
  SocialSocket& sock() { return cloud_->Social(); }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<UserAuth> auth_ = std::make_shared<UserAuth>();
  std::shared_ptr<StoreCursor> cursor_ = std::make_shared<StoreCursor>();
  std::vector<Pulse> got_;
  std::vector<std::string> wipes_;
  std::vector<int> truncated_;
};

TEST_F(CatchUpTest, FirstRunOnlyMarksTheStart) {
  SocialSocket::Sync s;
  s.sync_timestamp = 1'700'000'005'000;
  s.listed = {"a"};
  s.convs["a"].rows = {Row(1)};
  sock().SetSync(s);
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  auto idx = cloud_->Requests("api", "/sync/index", "GET");
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0].raw_query, "limit=100&since=2023-11-14T22%3A13%3A20Z&userId=u1");
  EXPECT_EQ(idx[0].headers.size() > 0, true);
  // The stored position comes from the answer's sync_timestamp, five seconds ahead of the manual
  // clock, and not from the clock itself. Conversation "a" is listed with a row, yet nothing is
  // fetched for it.
  EXPECT_EQ(cursor_->ms, 1'700'000'005'000);
  EXPECT_TRUE(got_.empty());
  EXPECT_TRUE(Batches().empty());
}

TEST_F(CatchUpTest, ReadsConversationsAndRows) {
  cursor_->ms = 1'000;
  SocialSocket::Sync s;
  s.sync_timestamp = 2'000;
  s.listed = {"dm_b", "channel_42", "event_x", "dm_a"};
  s.convs["dm_a"].rows = {Row(1), Row(2, {{"is_encrypted", false}, {"timestamp", 17}})};
  s.convs["channel_42"].rows = {Row(5, {{"channel_id", 99}, {"uri", nullptr}})};
  s.convs["event_x"].rows = {Row(9)};
  for (int i = 0; i < 120; ++i) s.convs["dm_b"].rows.push_back(Row(100 + i));
  sock().SetSync(s);
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  // One row from channel_42, two from dm_a and 120 from dm_b make 123; the row of event_x is not
  // fetched.
  ASSERT_EQ(got_.size(), 123u);
  // Sorted by conversation id: channel_42, dm_a, dm_b.
  EXPECT_EQ(got_[0].scope, "channel");
  // The channel id comes from the conversation id channel_42, although the row itself says 99.
  EXPECT_EQ(got_[0].channel_id, "42");
  EXPECT_EQ(got_[0].uri, "");
  EXPECT_EQ(got_[1].scope, "dm");
  EXPECT_EQ(got_[1].timestamp, "2026-01-01T00:00:00Z");
  // Row 2 says is_encrypted false, so its message and iv are dropped, and its numeric timestamp
  // arrives as the text "17".
  EXPECT_EQ(got_[2].sealed, "");
  EXPECT_EQ(got_[2].iv, "");
  EXPECT_EQ(got_[2].timestamp, "17");
  EXPECT_EQ(got_[3].message_id, "100");
  auto b = Batches();
  ASSERT_EQ(b.size(), 5u);  // channel_42, dm_a, and three pages of dm_b
  EXPECT_EQ(b[0]["userId"], "u1");
  EXPECT_EQ(b[0]["conversations"][0]["since_timestamp"], 1000);
  // With 50 rows a page, dm_b's first page holds ids 100 to 149, so its second request, the fourth
  // overall, asks for what follows 149.
  EXPECT_EQ(b[3]["conversations"][0]["since_message_id"], 149);
  for (const auto& x : b) EXPECT_NE(x["conversations"][0]["conversation_id"], "event_x");
  EXPECT_EQ(cursor_->ms, 2'000);
  EXPECT_TRUE(cursor_->failed.empty());
}

TEST_F(CatchUpTest, UnfinishedConversationsAreRetriedAndForgottenAfter14Days) {
  cursor_->ms = 1'000;
  SocialSocket::Sync s;
  s.sync_timestamp = 2'000;
  s.listed = {"endless", "gone", "bad"};
  s.convs["endless"].always_more = true;
  s.convs["gone"].absent = true;
  s.convs["bad"].error = "conversation_locked";
  sock().SetSync(s);
  auto c = Make(0, 40);
  auto st = Run(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sync: 3 conversation(s) did not finish and will be retried");
  auto* pe = st.error().As<PartialError>();
  ASSERT_TRUE(pe);
  // The reasons follow the sorted conversation ids: bad, endless, gone.
  EXPECT_EQ(pe->why, (std::vector<std::string>{"conversation_locked", "pages_did_not_end", "absent"}));
  for (const auto& h : pe->hashes) EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(pe->hashes[0], ConvHash("bad"));
  // The main cursor moves on despite the failures; the failed map keeps the older position, 1'000,
  // for each conversation that must be retried.
  EXPECT_EQ(cursor_->ms, 2'000);
  EXPECT_EQ(cursor_->failed.size(), 3u);
  EXPECT_EQ(cursor_->failed["endless"], 1'000);
  std::size_t first = Batches().size();
  // One request for "bad", 40 for "endless" up to the page limit, and one for "gone".
  EXPECT_EQ(first, 42u);

  // The next run continues "endless" from the last id reached, and keeps the first failed cursor.
  s.sync_timestamp = 3'000;
  s.listed = {"endless"};
  sock().SetSync(s);
  st = Run(*c);
  ASSERT_FALSE(st);
  auto b = Batches();
  // "bad" is no longer listed, but it is requested first because failed conversations join the run
  // and are sorted with the listed ones.
  EXPECT_EQ(b[first]["conversations"][0]["conversation_id"], "bad");
  bool resumed = false;
  for (std::size_t i = first; i < b.size(); ++i) {
    if (b[i]["conversations"][0]["conversation_id"] == "endless") {
      EXPECT_EQ(b[i]["conversations"][0]["since_message_id"], 40);
      resumed = true;
      break;
    }
  }
  EXPECT_TRUE(resumed);

  // More than 14 days past the failed cursor: reported once with the give-up reason, then forgotten.
  s.sync_timestamp = 1'000 + 1'209'600'001;
  // 14 days are 1'209'600'000 ms, so the new sync_timestamp lies one millisecond past the limit
  // for a failed cursor of 1'000.
  s.listed = {};
  s.convs["endless"].always_more = false;
  // "endless" and "bad" can now finish, while "gone" stays absent and is the single one given up.
  s.convs["bad"].error.clear();
  sock().SetSync(s);
  st = Run(*c);
  ASSERT_FALSE(st);
  pe = st.error().As<PartialError>();
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->why, (std::vector<std::string>{"gave_up_after_14_days"}));
  EXPECT_TRUE(cursor_->failed.empty());
  ASSERT_TRUE(Run(*c));
}

TEST_F(CatchUpTest, IndexPagesAndTruncation) {
  cursor_->ms = 1'000;
  SocialSocket::Sync s;
  s.sync_timestamp = 2'000;
  for (int i = 0; i < 150; ++i) s.listed.push_back("event_" + std::to_string(i));
  sock().SetSync(s);
  auto c = Make();
  ASSERT_TRUE(Run(*c));
  auto idx = cloud_->Requests("api", "/sync/index", "GET");
  ASSERT_EQ(idx.size(), 2u);
  // The index is read 100 entries at a time, so 150 need a second request, which carries as_of and
  // the until value for the next page.
  EXPECT_NE(idx[1].raw_query.find("as_of="), std::string::npos);
  EXPECT_NE(idx[1].raw_query.find("until=100"), std::string::npos);
  EXPECT_TRUE(truncated_.empty());

  // Without a stored cursor the listing stays unfinished and is reported.
  cursor_->ms = 0;
  ASSERT_TRUE(Run(*c));
  EXPECT_EQ(truncated_, std::vector<int>{100});
}

TEST_F(CatchUpTest, RefusalsAndSessionChange) {
  cursor_->ms = 1'000;
  cloud_->Script("api", "GET", "/sync/index",
                 testcloud::Scripted::Once(403, json{{"reason", "closed_sanctuary"}}));
  auto c = Make();
  auto st = Run(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sync: api-vell answered 403");
  // The wipe callback is queued on the executor and not called inside Run, so wipes_ stays empty
  // until the queue is drained.
  exec_->RunUntilIdle();
  EXPECT_EQ(wipes_, std::vector<std::string>{"closed_sanctuary"});
  EXPECT_EQ(cursor_->ms, 1'000);

  auth_->user = "u2";
  st = Run(*c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSessionChanged));
  EXPECT_EQ(cursor_->ms, 1'000);
}

TEST(CatchUpDecode, Answers) {
  auto idx = DecodeIndex(R"({"data":{"conversations":[{"conversation_id":"a"},{"conversation_id":5},{}],
      "sync_timestamp":9,"next_until":"x"}})");
  ASSERT_TRUE(idx);
  // A numeric id becomes text, and an entry without an id is skipped without failing the page.
  EXPECT_EQ(idx->conversations, (std::vector<std::string>{"a", "5"}));
  EXPECT_EQ(idx->sync_timestamp, 9);
  EXPECT_FALSE(DecodeIndex("[]"));
  EXPECT_FALSE(DecodeIndex(R"({"conversations":3})"));
  auto b = DecodeBatch(R"({"results":{"c":{"messages":[{"message_id":"12"},{"message_id":"x"},3],
      "metadata":{"has_more":true}}}})",
                       "c");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->present);
  EXPECT_EQ(b->pulses.size(), 2u);
  // Both objects give a pulse and the bare 3 is dropped; the id "x" is not numeric, so only 12
  // counts towards the largest id.
  EXPECT_EQ(b->largest_id, 12);
  EXPECT_TRUE(b->has_more);
  // A conversation missing from the results is a readable answer with present false, not a
  // decoding error.
  EXPECT_FALSE(DecodeBatch(R"({"results":{}})", "c")->present);
  EXPECT_NE(ConvHash("a"), ConvHash("b"));
}

}  // namespace
}  // namespace quiv::socketlink
