/*
 * Checks the cursor against a real store in a temporary folder, and the status mapping against a
 * table of snapshots. The cursor test is one long sequence: each step relies on the record left by
 * the steps before it, so reordering them changes what the later expectations mean. The status
 * cases are independent of each other.
 */
#include "internal/families/dm/dmlink.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/store/store.h"

namespace quiv::families {
namespace {

using namespace std::chrono_literals;

class StoreCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that happen side by side out of each other's
    // folders; the removal below clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("dmlink-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto st = store::Store::Open(dir_.string(), std::function<base::Time()>([] { return base::Time{}; }));
    // A failed ASSERT returns from SetUp, so the result is not dereferenced below when the store
    // did not open.
    ASSERT_TRUE(st) << st.error();
    st_ = std::shared_ptr<store::Store>(std::move(*st));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> st_;
  std::string atom_ = "u1";
};

TEST_F(StoreCursorTest, Table) {
  // The lambda reads the fixture's atom_ at each call, so assigning atom_ further down switches
  // the atom under the same cursor object.
  StoreCursor c(st_, [this] { return atom_; });
  // Before a cursor: nothing, and failed lists are not written.
  EXPECT_FALSE(c.Get());
  c.SetFailed({{"a", 5}});
  EXPECT_FALSE(st_->Snapshot().sync_cursor);
  // Zero and negative times are refused before they reach the store, so no record appears.
  c.Set(0);
  c.Set(-4);
  EXPECT_FALSE(st_->Snapshot().sync_cursor);
  c.Set(1000);
  EXPECT_EQ(*c.Get(), 1000);
  c.SetFailed({{"a", 5}});
  EXPECT_EQ(c.Failed(), (std::map<std::string, std::int64_t>{{"a", 5}}));
  c.Set(2000);  // keeps the failed map
  EXPECT_EQ(c.Failed().size(), 1u);
  c.SetSeen({"1", "2"});
  EXPECT_EQ(c.Seen(), (std::vector<std::string>{"1", "2"}));
  // Another atom sees nothing of it; an empty atom reads nothing and writes nothing.
  atom_ = "u2";
  EXPECT_FALSE(c.Get());
  EXPECT_TRUE(c.Failed().empty());
  EXPECT_TRUE(c.Seen().empty());
  c.Set(3000);  // starts the record over for u2, without u1's failed map
  EXPECT_TRUE(c.Failed().empty());
  atom_ = "";
  c.Set(4000);
  // The write of 4000 was dropped because the atom was empty, so the record still holds the 3000
  // written for u2.
  EXPECT_EQ(st_->Snapshot().sync_cursor->ms, 3000);
  StoreCursor none(nullptr, [] { return std::string("u1"); });
  EXPECT_FALSE(none.Get());
  // Passes by not crashing: with a null store, Set has to return before it touches the pointer.
  none.Set(5);
}

TEST(DMLinkStatus, Table) {
  // The expected side of a row. An empty optional means the field must be absent from the record,
  // not merely zero or false.
  struct Case {
    socketlink::Snapshot snap;
    std::string state;
    std::optional<std::int64_t> retry;
    std::optional<std::string> dev;
    std::optional<bool> held;
  };
  auto snap = [](std::string st, bool want, bool opened, socketlink::Duration retry = {},
                 std::string dev = "", bool held = false) {
    socketlink::Snapshot s;
    s.state = std::move(st);
    s.want = want;
    s.opened = opened;
    s.retry_in = retry;
    s.device_id = std::move(dev);
    s.held = held;
    return s;
  };
  std::vector<Case> cases = {
      {snap("up", true, true, {}, "node-abc-1"), "open", std::nullopt, "node-abc-1", std::nullopt},
      {snap("away", true, true, 1500us), "connecting", 1, std::nullopt, std::nullopt},
      {snap("away", true, true, 900us), "connecting", std::nullopt, std::nullopt, std::nullopt},
      {snap("closed", false, false), "resting", std::nullopt, std::nullopt, std::nullopt},
      {snap("closed", false, true), "closed", std::nullopt, std::nullopt, std::nullopt},
      {snap("closed", true, true), "connecting", std::nullopt, std::nullopt, std::nullopt},
      {snap("expired", true, false), "closed", std::nullopt, std::nullopt, std::nullopt},
      {snap("resting", false, false, {}, "node-ABC", true), "resting", std::nullopt, std::nullopt, true},
      {snap("up", true, true, {}, "dev-1"), "open", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The snapshot's state or device id is printed on most failures, to help find the row.
    auto got = DMLinkStatus(c.snap);
    EXPECT_EQ(got.state.str(), c.state) << c.snap.state;
    EXPECT_EQ(got.retry_in_ms, c.retry) << c.snap.state;
    EXPECT_EQ(got.device_id, c.dev) << c.snap.device_id;
    EXPECT_EQ(got.held, c.held);
  }
}

}  // namespace
}  // namespace quiv::families
