// The busy question to the daemon, each figure beside its floor in the same run:
//   - StatusReader.Read at 1,000 calls a second for 20 s of the reader's clock (a manual clock moved
//     1 ms per call, so the run does not take 20 s): the daemon questions asked against the seconds
//     elapsed, the floor being one question a second;
//   - the "status.get" answer time against a bare "ping" on the same link, medians over 2,000 each.
// The daemon is the test build (QUIV_BENCH_DAEMON names another), started here in a private folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/nodelink/link.h"
#include "internal/updater/updater.h"
#include "pkg/nodeapi/methods.h"
#include "testing/bench/daemon_bench.h"

namespace fs = std::filesystem;
using namespace quiv;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Counting final : public nodelink::Caller {
 public:
  explicit Counting(nodelink::Caller* link) : link_(link) {}
  std::atomic<int> asked{0};
  base::Result<std::string> Call(const base::Context& ctx, std::string_view m, std::string_view p) override {
    ++asked;
    return link_->Call(ctx, m, p);
  }

 private:
  nodelink::Caller* link_;
};

}  // namespace

int main() {
  int rc = 0;
  auto daemon = benchkit::BenchDaemon::Start("statusreader",
                                             std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild", &rc);
  if (!daemon) return rc;
  const std::string socket = daemon->Socket();
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  nodelink::Options lo;
  lo.socket = socket;
  lo.token_file = (fs::path(socket).parent_path() / "node.token").string();
  lo.on_link = [&](const std::string& s) {
    std::lock_guard l(mu);
    up = s == "up";
    cv.notify_all();
  };
  auto link = nodelink::Link::New(std::move(lo));
  link->Start();
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return up; })) {
      std::printf("statusreader: the link did not come up\n");
      return 1;
    }
  }

  Counting counting(link.get());
  auto clk = std::make_shared<clock::ManualClock>();
  updater::StatusReader reader({&counting, {}, {}, clk});
  constexpr int kCalls = 20000;  // 20 s at 1,000 a second
  for (int i = 0; i < kCalls; ++i) {
    (void)reader.Read();
    clk->Advance(std::chrono::milliseconds(1));
  }
  const double seconds = kCalls / 1000.0;
  std::printf(
      "statusreader: %d reads at 1,000 a second over %.0f s: %d daemon questions, %.0f seconds elapsed "
      "(floor: one "
      "a second), ratio %.3f (goal <= 1.05)\n",
      kCalls, seconds, counting.asked.load(), seconds, counting.asked.load() / seconds);

  std::vector<double> status, ping;
  for (int i = 0; i < 2000; ++i) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto t0 = Clock::now();
    if (auto r = link->Call(ctx, nodeapi::method::StatusGet::kName, ""); !r) {
      std::printf("statusreader: status.get: %s\n", r.error().Text().c_str());
      return 1;
    }
    status.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    t0 = Clock::now();
    // This daemon binds no "ping": its method-not-found answer is the bare round trip.
    if (auto r = link->Call(ctx, "ping", ""); !r && !r.error().As<nodelink::CallError>()) {
      std::printf("statusreader: ping: %s\n", r.error().Text().c_str());
      return 1;
    }
    ping.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double s = Median(status), p = Median(ping);
  std::printf(
      "statusreader: median over 2000 calls on one link: status.get %.1f us, ping (floor) %.1f us, ratio "
      "%.3f (goal "
      "<= 3)\n",
      s, p, s / p);
  link->Close();
  return 0;
}
