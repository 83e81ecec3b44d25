/*
 * Checks the JSON for each combination of system and setting, then follows one Plumb through
 * start, change, forced refresh and close. The fake source registers in the real process-wide
 * registry, and a counting native observer shows when the first watch starts it and the last one
 * stops it. The counters are globals that are not reset, so the expected numbers build up through
 * the second test.
 */
#include "internal/material/material.h"

#include <gtest/gtest.h>

namespace quiv::material {
namespace {

class FakeSource final : public Source {
 public:
  bool GlassSupported() override { return glass; }
  bool ReduceTransparency() override { return reduce; }
  std::function<void()> Watch(std::function<void()> changed) override { return AddWatch(std::move(changed)); }
  bool glass = false, reduce = false;
};

int g_starts = 0, g_stops = 0;
// Lambdas without captures convert to the plain function pointers Native holds, which is why the
// counters are globals.
const Native kCounting{[] { ++g_starts; }, [] { ++g_stops; }, nullptr};

TEST(Material, TheJSONOfEachSystem) {
  auto src = std::make_shared<FakeSource>();
  struct Row {
    bool mac, glass, reduce;
    std::string want;
  } rows[] = {
      {true, true, false, R"({"glass":"native","kind":"liquid","reduce_transparency":false})"},
      {true, false, false, R"({"glass":"native","kind":"translucent","reduce_transparency":false})"},
      {true, true, true, R"({"glass":"native","kind":"liquid","reduce_transparency":true})"},
      {false, true, false, R"({"glass":"","kind":"none","reduce_transparency":false})"},
  };
  for (const auto& r : rows) {
    src->glass = r.glass;
    src->reduce = r.reduce;
    // No emit function is needed, as Current only computes and sends nothing.
    Plumb p({src, r.mac, nullptr});
    EXPECT_EQ(p.Current().JSON(), r.want);
  }
  // This desktop's own source.
  Plumb linux_plumb({std::make_shared<Linux>(), false, nullptr});
  EXPECT_EQ(linux_plumb.Current().JSON(), R"({"glass":"","kind":"none","reduce_transparency":false})");
}

TEST(Material, ChangesSendOnlyWhatChangedAndTheObserverFollowsTheWatches) {
  // With no task runner, Changed calls each callback before it returns, so the counts can be
  // checked on the next line.
  SetNative(&kCounting, nullptr);  // callbacks inline
  auto src = std::make_shared<FakeSource>();
  std::vector<std::string> sent;
  Plumb p({src, true, [&](const std::string& j) { sent.push_back(j); }});
  p.Start();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(g_starts, 1);
  Changed();  // nothing changed: nothing sent
  EXPECT_EQ(sent.size(), 1u);
  src->reduce = true;
  Changed();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"glass":"native","kind":"translucent","reduce_transparency":true})");
  p.Refresh(true);  // a page attached: sent although equal
  EXPECT_EQ(sent.size(), 3u);

  // A second watch; stopping it twice removes it once, and the observer stays for the plumbing's.
  int heard = 0;
  auto stop = AddWatch([&] { ++heard; });
  stop();
  // The once flag shared by copies of the stop function makes this second call do nothing.
  stop();
  Changed();
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(g_stops, 0);
  p.Close();
  EXPECT_EQ(g_stops, 1);
  p.Close();
  EXPECT_EQ(g_stops, 1);
  // A new watch starts the observer again.
  auto again = AddWatch([] {});
  EXPECT_EQ(g_starts, 2);
  again();
  EXPECT_EQ(g_stops, 2);
  // The registry outlives the test, so its pointer to the counting observer is taken out.
  SetNative(nullptr, nullptr);
}

}  // namespace
}  // namespace quiv::material
