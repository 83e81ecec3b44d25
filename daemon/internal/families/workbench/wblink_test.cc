// The phone link line's small pieces: the SAS table against the phone's own copy, the relay token's
// expiry, and the link key in the secret store.
#include "internal/families/workbench/wblink.h"

#include <utf8proc.h>

#include <condition_variable>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "testing/phone/phone.h"

namespace quiv::families {
namespace {

TEST(SasTable, DistinctWideSingleCodePointsAndThePhonesOwn) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string e = kSasEmoji[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(e.size(), 4u);
    utf8proc_int32_t cp = 0;
    ASSERT_EQ(utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(e.data()), 4, &cp), 4);
    EXPECT_EQ(utf8proc_charwidth(cp), 2) << "shown as an emoji without a selector";
    EXPECT_TRUE(seen.insert(e).second);
  }
  phonekit::ScriptedPhone phone;
  nlohmann::json t = phone.Call({{"cmd", "sas_table"}});
  ASSERT_EQ(t["table"].size(), 256u) << t.dump();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t["table"][i].get<std::string>(), kSasEmoji[i]) << i;
}

TEST(JwtExpiry, Table) {
  auto jwt = [](const std::string& payload) { return "h." + base::Base64RawUrlEncode(payload) + ".s"; };
  struct Case {
    std::string token;
    std::int64_t want;  // Unix seconds; 0: the zero time
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":1767225600})"), 1767225600},
      {jwt(R"({"exp":1767225600.9})"), 1767225600},
      {jwt(R"({"exp":0})"), 0},
      {jwt(R"({"exp":-5})"), 0},
      {jwt(R"({"exp":"1767225600"})"), 0},
      {jwt(R"({"sub":"u"})"), 0},
      {"h." + base::Base64RawUrlEncode(R"({"exp":1})") + ".s.x", 0},
      {"h.!!!.s", 0},
      {"opaque-token", 0},
  };
  for (const auto& c : cases) {
    auto t = JwtExpiry(c.token);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), c.want)
        << c.token;
  }
}

class MapStore final : public secrets::Store {
 public:
  base::Result<secrets::SecretBytes> Get(std::string_view name) override {
    auto it = items.find(std::string(name));
    if (it == items.end()) return base::Fail(secrets::kErrNotFound);
    return secrets::SecretBytes(it->second);
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    items[std::string(name)] = std::string(value);
    return {};
  }
  base::Status Delete(std::string_view name) override {
    items.erase(std::string(name));
    return {};
  }
  std::map<std::string, std::string> items;
};

TEST(LinkKey, MadeWhenMissingOrOfTheWrongSize) {
  MapStore s;
  auto k = LinkKey(&s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(*LinkKey(&s), *k) << "a good key is kept";
  for (std::size_t n : {31u, 33u}) {
    s.items["wb-link-key"] = std::string(n, 'x');
    auto fresh = LinkKey(&s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_EQ(s.items["wb-link-key"], *fresh);
  }
  EXPECT_EQ(LinkKey(nullptr).error().Text(), "core: no secret store");
}

// Discovery of the relay address on the node's clock: the waits double from 5 s to a cap of 300 s,
// a kick cuts one short, an address the URL rules refuse counts as none, and after shutdown nothing
// happens.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkbenchLinkOptions o;
    o.resolve = [this](const base::Context&) {
      std::lock_guard l(mu_);
      at_.push_back(clk_->Now());
      cv_.notify_all();
      return answer_;
    };
    o.auth = [] { return std::pair<std::string, bool>{"t", true}; };
    o.dir = "/nonexistent";
    line_ = std::make_shared<WbLine>(std::weak_ptr<Room>(), std::move(o), clk_, nullptr);
  }
  void TearDown() override { line_->Shutdown(); }
  bool WaitCalls(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return at_.size() >= n; });
  }
  // Once the discovery's wait is armed, moves the clock to it; then waits for the next ask.
  bool AdvanceUntil(std::size_t n) {
    if (!clk_->WaitForPending(1)) return false;
    clk_->AdvanceToNext();
    return WaitCalls(n);
  }
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<WbLine> line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<clock::Time> at_;
  std::string answer_;
};

TEST_F(Discovery, BacksOffToFiveMinutesAndAKickCutsAWait) {
  const auto start = clk_->Now();
  line_->Bind("77");
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_EQ(line_->State(), "off");
  std::vector<std::int64_t> gaps;
  for (std::size_t n = 2; n <= 9; ++n) {
    ASSERT_TRUE(AdvanceUntil(n)) << n;
    std::lock_guard l(mu_);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(at_[n - 1] - at_[n - 2]).count());
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  // A kick asks at once.
  const std::size_t before = at_.size();
  EXPECT_TRUE(line_->AskNow());
  ASSERT_TRUE(WaitCalls(before + 1));
  (void)start;
  // The same atom again changes nothing; shutdown ends the discovery and every later bind.
  line_->Bind("77");
  line_->Shutdown();
  EXPECT_FALSE(line_->AskNow());
  line_->Bind("78");
  const std::size_t after = at_.size();
  clk_->Advance(std::chrono::minutes(10));
  std::lock_guard l(mu_);
  EXPECT_EQ(at_.size(), after);
}

}  // namespace
}  // namespace quiv::families
