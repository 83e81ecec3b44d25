// Figures of the workbench on real tmux: start times, typing, snapshots, output throughput with the
// process's CPU, idle cost per session and the recovery of 20 live sessions.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/workbench/manager.h"
#include "testing/workbench/fixture.h"

using namespace quiv;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: for 20 samples that is v[10], the 11th smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User plus system time of this whole process, all its threads included. RUSAGE_SELF leaves out
// child processes, so only the difference between two calls is meaningful as a cost, and it is
// this process's cost alone.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKb(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 is a prefix test. substr(6) drops "VmRSS:", and stol skips the blanks
    // and stops before the unit. A process that has gone yields 0 and so adds nothing to a sum.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

// Run by hand: workbench_test --gtest_also_run_disabled_tests --gtest_filter=WorkbenchFigures.*
TEST(WorkbenchFigures, DISABLED_Report) {
  testing_wb::Fixture fx;
  auto& m = fx.Open();
  workbench::Spec shell{"shell", "bench", "g1"};
  workbench::Spec agent{"claude", "bench", "g1"};
  std::vector<double> shell_ms, agent_ms, agent_ready_ms, send_ms;
  std::vector<std::string> sids;
  // The order of sids matters further down: indexes 0 to 19 are shells and 20 to 39 agents, so
  // sids[0] is a shell, sids.back() an agent, and the recovery step stops everything from 20 on.
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto r = m.Start(base::Context(), shell);
    shell_ms.push_back(Ms(Clock::now() - t0));
    ASSERT_TRUE(r) << r.error();
    sids.push_back(r->sid);
  }
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto r = m.Start(base::Context(), agent);
    agent_ms.push_back(Ms(Clock::now() - t0));
    ASSERT_TRUE(r) << r.error();
    fx.WaitScreen(r->sid, "agent ready");
    // Measured from the same t0 as above, so this figure includes the time Start took.
    agent_ready_ms.push_back(Ms(Clock::now() - t0));
    sids.push_back(r->sid);
  }
  std::printf("start shell: median %.1f ms (20)\n", Median(shell_ms));
  std::printf("start agent: median %.1f ms to Start's return, %.1f ms to its ready line (20)\n",
              Median(agent_ms), Median(agent_ready_ms));
  // 6 bytes of "print ", 593 of filler and the carriage return make the 600 bytes named in the
  // report.
  std::string text = "print " + std::string(593, 'x') + "\r";
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    (void)m.SendBytes(sids.back(), text);
    send_ms.push_back(Ms(Clock::now() - t0));
  }
  std::printf("SendBytes 600 bytes: median %.2f ms (20)\n", Median(send_ms));

  const std::string& sh = sids[0];
  // The marks are computed by the shell, so the typed line itself never matches them.
  (void)m.SendBytes(sh, "seq 1 3000; echo SEQ-$((6*7))\r");
  // The sequence must have finished before the snapshots are timed, or they would race with its
  // output.
  fx.WaitScreen(sh, "SEQ-42");
  std::vector<double> snap_ms;
  size_t snap_bytes = 0;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto s = m.Snapshot(sh, 2000);
    snap_ms.push_back(Ms(Clock::now() - t0));
    snap_bytes = s ? s->size() : 0;
  }
  std::printf("Snapshot 2000 lines: median %.2f ms (%zu bytes)\n", Median(snap_ms), snap_bytes);

  // Atomic so that the count holds even if the callback runs on another thread. The callback
  // refers to this local, so unsub() has to come before the test ends.
  std::atomic<uint64_t> got{0};
  auto unsub = m.Subscribe(sh, [&](std::string_view b) { got += b.size(); }).value();
  (void)m.SendBytes(sh, "clear; head -c 30000000 /dev/urandom | base64 -w 200; echo OUT-$((6*7))\r");
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  // 30,000,000 random bytes become 40,000,000 base64 characters, plus line ends for 200,000 lines,
  // so got should end a little above 40 MB.
  fx.WaitScreen(sh, "OUT-42", std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  unsub();
  std::printf(
      "output: %.1f MB in %.2f s = %.1f MB/s through the control client; process CPU %.2f s (%.0f%%)\n",
      static_cast<double>(got.load()) / 1e6, secs, static_cast<double>(got.load()) / 1e6 / secs, cpu,
      100 * cpu / secs);

  double idle0 = CpuSeconds();
  auto it0 = Clock::now();
  // Serves as a pause: a state that no session reports keeps the wait going until its 10 s limit.
  // The elapsed time is measured rather than assumed.
  fx.WaitState(sids[1], "never", std::chrono::seconds(10));
  double idle_secs = std::chrono::duration<double>(Clock::now() - it0).count();
  double idle_cpu = CpuSeconds() - idle0;
  long server_kb = 0;
  for (const auto& sid : sids) server_kb += RssKb(std::to_string(m.Get(sid)->server_pid));
  std::printf(
      "idle: %zu sessions, process CPU %.3f s over %.1f s (%.2f%% per session); tmux server RSS %.1f MB "
      "per session; this process %ld kB RSS\n",
      sids.size(), idle_cpu, idle_secs, 100 * idle_cpu / idle_secs / static_cast<double>(sids.size()),
      static_cast<double>(server_kb) / 1024 / static_cast<double>(sids.size()), RssKb("self"));

  // Recovery: keep 20 live sessions, drop the rest, close and measure the daemon's workbench step.
  for (size_t i = 20; i < sids.size(); ++i) (void)m.Stop(sids[i]);
  // The first manager must be closed before the fixture opens another; m is not used from here on.
  fx.CloseManager();
  auto r0 = Clock::now();
  auto& m2 = fx.Open();
  auto r1 = Clock::now();
  (void)m2.KeepSeats(nullptr);
  auto [back, lost] = m2.Recover();
  // The clock is read while the arguments are evaluated, so the printing itself is not in the
  // figures.
  std::printf(
      "recover: New + KeepSeats + Recover of %zu live sessions in %.1f ms (%zu lost; New %.1f ms, "
      "KeepSeats + Recover %.1f ms)\n",
      back.size(), Ms(Clock::now() - r0), lost.size(), Ms(r1 - r0), Ms(Clock::now() - r1));
  auto c0 = Clock::now();
  fx.CloseManager();
  std::printf("close (detach %zu sessions): %.1f ms\n", back.size(), Ms(Clock::now() - c0));
}
