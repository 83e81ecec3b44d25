// Black-box cases of the real daemon: health reads.

#include "blackbox_rig.h"

// health.read through the real daemon: the key handed off as the phone does, the sealed archive on
// the test cloud paged over TLS through the REST proxy, opened and summarised inside the daemon.
TEST_F(DaemonTest, HealthReadThroughTheDaemon) {
  using namespace key_e2e;
  using namespace health_e2e;
  ASSERT_GE(sodium_init(), 0);
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "none"), "none");
  // Asked before the hand-off, while the daemon holds no key: the read ends in an error of its
  // own, distinct from key_locked and key_mismatch below.
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "no_key");
  HandOff(*c, rig, *d);
  // A fatal assertion inside HandOff returns from that helper alone, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("health"));

  const std::string key = Unhex(F("health"));
  // One clock reading feeds the dates and the sample times, so the rows and the expected answer
  // agree.
  const std::time_t now = std::time(nullptr);
  const double now_ms = static_cast<double>(now) * 1000;
  const std::string today = LocalDate(now), yesterday = LocalDate(now - 86400);
  json records = json::array();
  // Both samples count towards one day, the number and the string alike: 1200 + 34 = 1234 below.
  records.push_back(
      Sealed("steps", "healthkit", {{"date", today}, {"samples", {{{"v", 1200}}, {{"v", 34}}}}}, key));
  // The same day from a second source. The expected 1234 shows that this row is left out and not
  // added to the healthkit steps.
  records.push_back(Sealed("steps", "garmin", {{"date", today}, {"samples", {{{"v", 99999}}}}}, key));
  // A row with an empty source still counts: it is the only one for yesterday and gives that day
  // its 500.
  records.push_back(Sealed("steps", "", {{"date", yesterday}, {"samples", {{{"v", 500}}}}}, key));
  // A heart rate sample comes as a bare number or as an object with bpm; both must be read, giving
  // a minimum of 61 and a maximum of 72.
  records.push_back(Sealed(
      "heart_rate", "healthkit",
      {{"date", today},
       {"samples", {{{"v", 61}, {"ts", now_ms - 60000}}, {{"v", {{"bpm", 72}}}, {"ts", now_ms - 30000}}}}},
      key));
  // Sealed under another key, so it cannot be opened. It must neither fail the read nor add its 7
  // (1234, not 1241). It stays last in the list because records.back() picks it out again further
  // down.
  records.push_back(
      Sealed("steps", "healthkit", {{"date", today}, {"samples", {{{"v", 7}}}}}, std::string(32, 'x')));
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.health_records = records; });

  json r = c->Call("health.read", {{"days", 2}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["today"], today);
  EXPECT_FALSE(r["result"].contains("partial"));
  const json& days = r["result"]["days"];
  ASSERT_EQ(days.size(), 2u) << r.dump();
  // Days run oldest first. The whole object is compared, so a day without heart rate rows must
  // carry no hr fields at all.
  EXPECT_EQ(days[0], json({{"date", yesterday}, {"steps", 500}}));
  EXPECT_EQ(days[1]["steps"], 1234);
  EXPECT_EQ(days[1]["hr_min"], 61);
  EXPECT_EQ(days[1]["hr_max"], 72);
  EXPECT_EQ(days[1]["hr_samples"],
            json::array({{{"t", now_ms - 60000}, {"bpm", 61}}, {{"t", now_ms - 30000}, {"bpm", 72}}}));
  auto asked = rig.cloud->Requests("api", "/api/health-data", "GET");
  // Five rows fit in one page of 100, so a single request is enough. The count also shows that the
  // earlier no_key call never reached the archive.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].raw_query,
              ::testing::AllOf(::testing::HasSubstr("userId=" + rig.user), ::testing::HasSubstr("limit=100"),
                               ::testing::HasSubstr("offset=0")));

  // One past the upper bound, so the call is refused for its parameters.
  json bad = c->Call("health.read", {{"days", 366}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"], "invalid params: days must be 1 to 365");

  // Only rows under another key: none open.
  rig.cloud->state().With(
      [&](quiv::testcloud::Data& data) { data.health_records = json::array({records.back()}); });
  // The first read passed over this same row because others opened; with nothing opened the answer
  // is an error, not an empty summary.
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "key_mismatch");
  // Locking comes last, since reads are refused from here on.
  EXPECT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "key_locked");

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

// Figures of health.read through the daemon. Run by hand (in the dev build):
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='*HealthReadFigures*'
// A 30-day archive of 20,000 sealed records read through the socket, the REST proxy and TLS, against
// the floor of the same work in-process: each record's secret box opened, decoded and summarised.
TEST_F(DaemonTest, DISABLED_HealthReadFigures) {
  using namespace key_e2e;
  using namespace health_e2e;
  using Clock = std::chrono::steady_clock;
  ASSERT_GE(sodium_init(), 0);
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "none"), "none");
  HandOff(*c, rig, *d);
  if (HasFatalFailure()) return;
  const std::string key = Unhex(F("health"));
  const std::time_t now = std::time(nullptr);
  json records = json::array();
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    // i % 30 deals the records out over the days in turn, so the first 6,000 already hold 200 for
    // each day and a partial answer still has all 30.
    const std::time_t at = now - static_cast<std::time_t>(i % 30) * 86400;
    // Taking off i milliseconds sets neighbouring records of one day 30 ms apart instead of on the
    // same instant.
    const double ms = static_cast<double>(at) * 1000 - i;
    json samples = json::array();
    for (int k = 0; k < 6; ++k) samples.push_back({{"v", 55 + (i + k) % 40}, {"ts", ms - k * 1000}});
    // One record in four is steps. Those have an even i, so they fall on even day offsets only,
    // while heart rate reaches every day.
    records.push_back(Sealed(i % 4 == 0 ? "steps" : "heart_rate", "healthkit",
                             {{"date", LocalDate(at)}, {"samples", samples}}, key));
  }
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.health_records = records; });

  std::vector<double> through, floor;
  for (int run = 0; run < 6; ++run) {
    auto t0 = Clock::now();
    json r = c->Call("health.read", {{"days", 30}}, 120s);
    auto t1 = Clock::now();
    ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    ASSERT_EQ(r["result"]["days"].size(), 30u);
    EXPECT_EQ(r["result"]["partial"], true);
    // The floor: the same records, opened, decoded and summarised here.
    auto t2 = Clock::now();
    // A window of 30 days reads at most 60 pages of 100: the first 6,000 records (the answer is
    // partial), and the floor takes the same.
    std::vector<quiv::healthread::Record> kept;
    // Room for all the records at once keeps regrowth of the vector out of the timed floor.
    kept.reserve(6000);
    for (std::size_t i = 0; i < 6000; ++i) {
      const json& row = records[i];
      const std::string box = quiv::base::Base64StdDecode(row["encryptedData"].get<std::string>()).value();
      const std::string iv = quiv::base::Base64StdDecode(row["iv"].get<std::string>()).value();
      // The sealed box is longer than its text by the authentication tag, so the buffer is cut by
      // that much.
      std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
      ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                           reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                           reinterpret_cast<const unsigned char*>(iv.data()),
                                           reinterpret_cast<const unsigned char*>(key.data())),
                0);
      auto m = quiv::healthread::Decode(plain, 1);
      ASSERT_TRUE(m);
      kept.push_back({row["dataType"].get<std::string>(), row["source"].get<std::string>(), std::move(*m)});
    }
    const double now_ms = static_cast<double>(now) * 1000;
    auto summary = quiv::healthread::Summarize(kept, now_ms, 30);
    auto stages = quiv::healthread::SleepStages(kept, now_ms, 30);
    ASSERT_EQ(summary.days.size(), 30u);
    auto t3 = Clock::now();
    // The first run still has its answers checked but is not counted, which leaves five timings on
    // each side. Both sides are timed in every run, so a drift in machine load touches both.
    if (run == 0) continue;  // both warm
    through.push_back(quiv::rader::figures::Ms(t1 - t0));
    floor.push_back(quiv::rader::figures::Ms(t3 - t2));
  }
  const double m1 = quiv::rader::figures::At(through, 0.5), m0 = quiv::rader::figures::At(floor, 0.5);
  std::printf("health.read 30 days, %d records, through the daemon: median %.1f ms\n", kRecords, m1);
  std::printf("open + Decode + Summarize in-process (floor):        median %.1f ms\n", m0);
  // What exceeds 1 is the share of the socket, the proxy, TLS and paging on top of the in-process
  // work.
  std::printf("ratio %.2f\n", m1 / m0);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}
