/*
 * Tests ReadHealth against a scripted archive and an in-memory key holder, and RestFail on its
 * own. A test fills pages_ with answers whose records are really sealed with libsodium, calls
 * ReadHealth, and compares the summary, the refusal reason or the requests noted in asked_. The
 * fixture's closures read its members at the call, so a test may change the pages or the atom
 * after SetUp. Time stands still at noon on 3 March 2026 in UTC, which makes the dates in the
 * expectations fixed.
 */
#include "internal/families/health/health_family.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "internal/rpc/error.h"
#include "testing/keys/memory_backend.h"

namespace quiv::families {
namespace {

using Json = nlohmann::json;

// Sealed uses this key by default and Holder installs it; a record sealed under another key stands
// for one this laptop cannot open.
const std::string kHealthKey(32, 'h');

std::shared_ptr<keys::MemoryHolder> Holder() {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  std::string priv(32, 'p');
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(kHealthKey);
  r.created = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(h->Install(7, r));
  return h;
}

// One archive row sealed as the phone seals it: a secret box, tag first, under key.
Json Sealed(const std::string& type, const std::string& plain, const std::string& key = kHealthKey,
            const char* box_field = "encryptedData") {
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return Json{{"dataType", type},
              {box_field, base::Base64StdEncode(box)},
              {"iv", base::Base64StdEncode(nonce)},
              {"keyVersion", 1},
              {"source", "healthkit"}};
}

// The plain text of a steps record with one sample, which has a value and no time of its own.
std::string Steps(const std::string& date, double n) {
  return Json{{"date", date}, {"samples", Json::array({Json{{"v", n}}})}}.dump();
}

// The holder and clock members are built before SetUp runs, and SetUp wires them into cfg_.
class HealthReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SinceOf uses the process's zone, so it is pinned to UTC; elsewhere the expected "since"
    // would differ. tzset makes the C library take up the change.
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_GE(sodium_init(), 0);
    cfg_.clock = clock_;
    cfg_.holder = holder_;
    cfg_.atom = [this] { return atom_; };
    cfg_.fetch = [this](const base::Context&, const restproxy::Params& p) -> base::Result<std::string> {
      asked_.push_back(p);
      const std::size_t i = asked_.size() - 1;
      // Pages are served by the number of requests made, not by the offset asked. Past the script
      // comes an empty last page, which ends the loop.
      if (i >= pages_.size()) return std::string(R"({"records":[],"hasMore":false})");
      return pages_[i];
    };
  }
  static std::string Reason(const base::Error& e) {
    auto* p = e.As<rpc::Error>();
    // An error that is not an rpc error falls back to its text, so a failed comparison shows what
    // it was.
    return p ? p->problem->reason : e.Text();
  }

  std::shared_ptr<clock::ManualClock> clock_ =
      std::make_shared<clock::ManualClock>(*base::ParseRFC3339("2026-03-03T12:00:00Z"));
  std::shared_ptr<keys::MemoryHolder> holder_ = Holder();
  std::optional<std::string> atom_ = "7";
  std::vector<std::string> pages_;
  std::vector<restproxy::Params> asked_;
  HealthConfig cfg_;
};

// Of five records two count: 1,200 steps and the 30 under the other spelling of the box field. The
// rest are skipped for another key, for bad Base64, and for text that opens but does not decode.
TEST_F(HealthReadTest, PagesOpensAndSummarises) {
  pages_ = {
      Json{{"records",
            Json::array({Sealed("steps", Steps("2026-03-03", 1200)),
                         Sealed("steps", Steps("2026-03-02", 5), std::string(32, 'x')),  // another key
                         Json{{"dataType", "steps"}, {"encryptedData", "!!"}, {"iv", "AA=="}}})},
           {"hasMore", true}}
          .dump(),
      Json{{"records", Json::array({Sealed("steps", Steps("2026-03-01", 30), kHealthKey, "encrypted_data"),
                                    Sealed("steps", "not json")})},
           {"hasMore", false}}
          .dump(),
  };
  auto got = ReadHealth(cfg_, base::Context(), 3);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->today, "2026-03-03");
  // 2 March is missing, because its one record was sealed under another key.
  ASSERT_EQ(got->days.size(), 2u);
  EXPECT_EQ(got->days[0].date, "2026-03-01");
  EXPECT_EQ(got->days[0].steps, 30);
  EXPECT_EQ(got->days[1].steps, 1200);
  EXPECT_FALSE(got->partial);
  ASSERT_EQ(asked_.size(), 2u);
  // The window of 3 days starts at 28 February. The values are JSON texts, so the strings carry
  // their own quotes while the numbers do not.
  EXPECT_EQ(
      asked_[0],
      (restproxy::Params{
          {"userId", R"("7")"}, {"since", R"("2026-02-28T00:00:00Z")"}, {"limit", "100"}, {"offset", "0"}}));
  // The offset moves on by the page size, not by the three rows the first page held.
  EXPECT_EQ(asked_[1].at("offset"), "100");
}

// 70 pages are ready and each says hasMore, but 30 days allow 60. One step from each page read
// gives the 60 steps at the end.
TEST_F(HealthReadTest, StopsAtThePageLimitAsPartial) {
  for (int i = 0; i < 70; ++i)
    pages_.push_back(
        Json{{"records", Json::array({Sealed("steps", Steps("2026-03-03", 1))})}, {"hasMore", true}}.dump());
  auto got = ReadHealth(cfg_, base::Context(), 30);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(asked_.size(), 60u);
  EXPECT_EQ(got->partial, true);
  EXPECT_EQ(got->days.back().steps, 60);
}

TEST_F(HealthReadTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    bool retryable = false;
  } cases[] = {
      {"not signed in", [&] { atom_.reset(); }, "not_signed_in"},
      {"another key only",
       [&] {
         // Without hasMore the page counts as the last, so one request decides the case.
         pages_ = {Json{{"records", Json::array({Sealed("steps", "{}", std::string(32, 'x'))})}}.dump()};
       },
       "key_mismatch"},
      {"opened, none decode",
       [&] {
         // "[]" is sealed under the right key, so it opens and then fails to decode, which must
         // not be reported as a wrong key.
         pages_ = {Json{{"records", Json::array({Sealed("steps", "[]")})}}.dump()};
       },
       "api_error"},
      {"answer not the shape", [&] { pages_ = {R"({"records":{}})"}; }, "api_error", true},
      {"locked", [&] { holder_->Lock(); }, "key_locked"},
      {"no holder", [&] { cfg_.holder = nullptr; }, "no_key"},
  };
  for (auto& c : cases) {
    // All cases share one fixture object, so cfg_ is wired again and the state is cleared each
    // time. The new holder must also be put into cfg_, since SetUp wired in the old one, which an
    // earlier case may have locked.
    SetUp();
    holder_ = Holder();
    cfg_.holder = holder_;
    atom_ = "7";
    pages_.clear();
    asked_.clear();
    c.arrange();
    auto got = ReadHealth(cfg_, base::Context(), 7);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Reason(got.error()), c.want) << c.name;
    // Of these refusals only the answer of the wrong shape may be tried again.
    EXPECT_EQ(got.error().As<rpc::Error>()->problem->retryable, c.retryable) << c.name;
  }
}

// Checks that two proxy reasons merge into "api_error", that "needs_secure_link" is renamed, that
// the other two pass through, and that retryable survives the mapping.
TEST(RestFailTest, MapsTheProxysErrors) {
  struct Case {
    std::string reason, want;
  } cases[] = {{"forbidden", "api_error"},
               {"server_unavailable", "api_error"},
               {"needs_secure_link", "insecure_link"},
               {"offline", "offline"},
               {"session_expired", "session_expired"}};
  for (const auto& c : cases) {
    restproxy::Error e;
    e.reason = c.reason;
    e.message = "m";
    e.retryable = true;
    base::Error got = RestFail(restproxy::ToBase(e));
    ASSERT_NE(got.As<rpc::Error>(), nullptr) << c.reason;
    EXPECT_EQ(got.As<rpc::Error>()->problem->reason, c.want);
    EXPECT_TRUE(got.As<rpc::Error>()->problem->retryable);
  }
  // An error that did not come from the proxy becomes "internal", while a bad parameter keeps its
  // own code for invalid params.
  EXPECT_EQ(RestFail(base::Error("x")).As<rpc::Error>()->problem->reason, "internal");
  EXPECT_EQ(RestFail(restproxy::ToBase(restproxy::ParamError{"since: bad"})).As<rpc::Error>()->code,
            rpc::kInvalidParams);
}

}  // namespace
}  // namespace quiv::families
