// Figures of the phone's live view on real tmux: a shell printing about 4 MB/s, the bytes the view
// sends as "wb.live.out" per second against the bytes the session's output subscription delivers in
// the same run, while a stand-in phone acknowledges every frame; then what a view holds with 64
// frames unacknowledged and the phone silent. Run by hand:
//   family_workbench_test --gtest_also_run_disabled_tests --gtest_filter='PhoneLiveBench.*'
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/consent/sanitize.h"
#include "internal/families/workbench/wblive.h"
#include "testing/workbench/fixture.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

class BenchPhone final : public consent::ConsentPhone {
 public:
  std::string DeviceID() const override { return "bench"; }
  std::string Scope() const override { return "drive"; }
  bool Ready() const override { return true; }
};

TEST(PhoneLiveBench, DISABLED_OutputRateAgainstTheTap) {
  testing_wb::Fixture fx;
  auto& m = fx.Open();
  auto rec = m.Start(base::Context(), workbench::Spec{"shell", "bench", "g1"});
  ASSERT_TRUE(rec) << rec.error();
  const std::string sid = rec->sid;
  (void)m.SendBytes(sid, "echo READY-$((6*7))\r");
  ASSERT_TRUE(fx.WaitScreen(sid, "READY-42"));

  auto pool = std::make_shared<clock::PoolExecutor>();
  auto real = std::make_shared<clock::RealClock>(pool);
  auto phone = std::make_shared<BenchPhone>();
  std::atomic<uint64_t> sent{0}, frames{0}, snaps{0};
  std::atomic<bool> acking{true};
  std::shared_ptr<PhoneLives> live;
  LiveConfig c;
  c.clock = real;
  c.open_ok = [](const std::string&) { return true; };
  c.subscribe = [&](const std::string& s, std::function<void(std::string_view)> fn) {
    return m.Subscribe(s, std::move(fn));
  };
  c.pane_size = [&](const std::string& s) { return m.PaneSize(s); };
  c.screen = [&](const std::string& s) { return m.Snapshot(s, 0); };
  c.resize = [&](const std::string& s, int cols, int rows) { return m.Resize(s, cols, rows); };
  c.read_gate = [](const Phone&) { return true; };
  c.send = [&](const Phone& p, const json& f) {
    if (f["t"] == "wb.live.snap") snaps++;
    if (f["t"] != "wb.live.out") return;
    sent += base::Base64StdDecode(f["b64"].get<std::string>())->size();
    frames++;
    if (!acking) return;
    // The phone's acknowledgement comes back on another task, as it would over the relay.
    LiveReq ack;
    ack.sid = f["sid"];
    ack.upto = f["seq"];
    pool->Post([&live, p, ack] { live->Ack(p, ack); });
  };
  c.reply = [](const Phone&, const std::string&, const json&) {};
  c.fail = [](const Phone&, const std::string&, const std::string& code) { ADD_FAILURE() << code; };
  live = std::make_shared<PhoneLives>(std::move(c));

  std::atomic<uint64_t> tapped{0};
  auto unsub = m.Subscribe(sid, [&](std::string_view b) { tapped += b.size(); }).value();
  LiveReq open;
  open.id = "o";
  open.sid = sid;
  live->Open(phone, open, false);

  // About 4 MB/s for 5 s: 40,000 bytes of numbered lines of words every 10 ms (words, because the
  // redaction would rightly turn base64 or hex runs into short markers).
  (void)m.SendBytes(
      sid,
      "clear; python3 -c 'import sys,time\n"
      "t=time.time()\n"
      "for i in range(500):\n"
      " sys.stdout.write(\"\".join(\"%07d the quick brown fox jumps over the lazy dog %d\\n\" % (j, i) "
      "for j in range(i*800, i*800+800))); sys.stdout.flush()\n"
      " time.sleep(max(0,t+0.01*(i+1)-time.time()))\n'; echo LIVE-$((6*7))\r");
  auto t0 = Steady::now();
  ASSERT_TRUE(fx.WaitScreen(sid, "LIVE-42", std::chrono::seconds(60)));
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  // The last window's flush.
  std::this_thread::sleep_for(kLiveCoalesce * 4);
  const double tap_rate = static_cast<double>(tapped.load()) / secs;
  const double live_rate = static_cast<double>(sent.load()) / secs;
  std::printf(
      "live view: %.2f MB/s as wb.live.out (%llu frames, %llu recovery screens) against the output "
      "subscription's %.2f MB/s over %.2f s: ratio %.3f (goal >= 0.9)\n",
      live_rate / 1e6, static_cast<unsigned long long>(frames.load()),
      static_cast<unsigned long long>(snaps.load()), tap_rate / 1e6, secs, live_rate / tap_rate);

  // What bounds the view in this build: the consent's Sanitize, which every frame's text passes.
  std::string sample;
  for (int j = 0; sample.size() < (1u << 20); ++j)
    sample += std::to_string(j) + " the quick brown fox jumps over the lazy dog 7\r\n";
  auto s0 = Steady::now();
  for (int i = 0; i < 4; ++i) (void)consent::Sanitize(sample);
  double san =
      4.0 * static_cast<double>(sample.size()) / std::chrono::duration<double>(Steady::now() - s0).count();
  std::printf("Sanitize alone on such text: %.2f MB/s\n", san / 1e6);

  // The phone goes silent: 64 frames go out unacknowledged, then the view floods and holds at most
  // its buffer, whatever the session prints.
  acking = false;
  frames = 0;
  (void)m.SendBytes(sid, "seq 1 2000000; echo SILENT-$((6*7))\r");
  ASSERT_TRUE(fx.WaitScreen(sid, "SILENT-42", std::chrono::seconds(60)));
  std::this_thread::sleep_for(kLiveCoalesce * 4);
  auto fig = live->FiguresOf("bench", sid);
  ASSERT_TRUE(fig);
  std::printf(
      "silent phone: %llu frames sent, %llu unacknowledged, flooded %d, buffer %zu bytes (cap %zu); "
      "in flight at most %llu raw bytes (%llu as base64 frames)\n",
      static_cast<unsigned long long>(frames.load()), static_cast<unsigned long long>(fig->seq - fig->acked),
      fig->flooded, fig->buffered, kLiveBuffer, static_cast<unsigned long long>(kLiveInFlight * kLiveChunk),
      static_cast<unsigned long long>(kLiveInFlight * ((kLiveChunk + 2) / 3 * 4)));
  unsub();
  live->EndAll();
  real->Stop();
  pool->Drain();
}

}  // namespace
}  // namespace quiv::families
