// Measures a Companion tool call's round trip through the hands family: a read that needs no card,
// from the tool sink to the answer on the road (the pool, the engine's gate, the see hand on a real
// file, the audit row, the "hands.done" event), one at a time and 64 at once.
// Pin it for stable figures: taskset -c 2,3 bench/bench_hands [--quick].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/hands/seehands/files.h"

namespace {

using namespace quiv;
using Steady = std::chrono::steady_clock;

// A link that is always encrypted and counts the answers it is given.
class CountingRoad : public core::ToolRoad {
 public:
  bool Secure() override { return true; }
  std::string ActiveTurn() override { return ""; }
  base::Status Abort(const std::string&) override { return {}; }
  base::Status SendToolResult(const std::string&, const std::string& status, const std::string&,
                              const std::optional<std::string>&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++answered_;
    if (status != "ok") ++failed_;
    cv_.notify_all();
    return {};
  }
  void TakeSink(std::shared_ptr<core::ToolSink> s, std::function<std::string()>) override {
    sink = std::move(s);
  }
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return answered_ >= n; });
  }
  size_t Failed() {
    std::lock_guard<std::mutex> l(mu_);
    return failed_;
  }
  std::shared_ptr<core::ToolSink> sink;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t answered_ = 0;
  size_t failed_ = 0;
};

struct Stats {
  double median_us = 0, p99_us = 0;
};

Stats Of(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int rounds = quick ? 200 : 1000;
  const int batches = quick ? 20 : 50;
  std::string dir = (std::filesystem::temp_directory_path() / "handsbench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const std::string docs = dir + "/home/Documents";
  std::filesystem::create_directories(docs);
  std::ofstream(docs + "/a.txt") << std::string(4096, 'a');

  core::Options o;
  auto node = core::Node::New(o);
  node->SetDeviceID("laptop");
  auto road = std::make_shared<CountingRoad>();
  auto exec = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{families::kHandsRunning});
  families::HandsOptions ho;
  ho.dir = dir + "/config";
  ho.home = dir + "/home";
  ho.token = "bench-socket-token";
  ho.road = road;
  ho.executor = exec;
  ho.register_hands = [](hands::Engine* eng) { return seehands::Register(eng); };
  auto fam = families::EnableHands(node, std::move(ho));
  if (!fam) {
    std::fprintf(stderr, "%s\n", fam.error().Text().c_str());
    return 1;
  }
  hands::Engine* eng = (*fam)->Engine();
  auto witness = eng->IssueWitness("resume", "hold", 900);
  if (!witness || !eng->Grants()->Add(docs, "read", false) || !eng->Resume(*witness)) {
    std::fprintf(stderr, "the hands could not be readied\n");
    return 1;
  }

  size_t sent = 0;
  auto deliver = [&] {
    core::ToolCall c;
    c.call_id = "c" + std::to_string(sent);
    // A turn that has read a file is tainted, and its later calls need a card: one turn a call.
    c.turn_id = "turn-" + std::to_string(sent++);
    c.tool = "laptop_files_read";
    c.args = R"({"path":")" + docs + R"(/a.txt"})";
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    c.tainted = false;
    road->sink->Deliver(c);
  };
  std::vector<double> one, many;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Steady::now();
    deliver();
    road->WaitFor(sent);
    one.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  for (int b = 0; b < batches; ++b) {
    auto t0 = Steady::now();
    for (size_t i = 0; i < families::kHandsRunning; ++i) deliver();
    road->WaitFor(sent);
    many.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  Stats s1 = Of(one), s64 = Of(many);
  std::printf("no-card read, one at a time   median %8.1f us   p99 %8.1f us   (%d calls)\n", s1.median_us,
              s1.p99_us, rounds);
  std::printf(
      "64 reads at once, all answered median %8.1f us   p99 %8.1f us   (%.1f us a call, %d batches)\n",
      s64.median_us, s64.p99_us, s64.median_us / families::kHandsRunning, batches);
  if (road->Failed() > 0) std::printf("answers that were not ok: %zu\n", road->Failed());
  (*fam)->Shutdown();
  exec->Drain();
  std::filesystem::remove_all(dir);
  return road->Failed() > 0 ? 1 : 0;
}
