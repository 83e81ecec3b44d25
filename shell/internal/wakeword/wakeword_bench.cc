// The wake feed, beside its floor in the same run: 100 ms frames handed to the service's microphone
// consumer, through its frame queue and feeding task, into a listener's standard input under
// bubblewrap, against the same writes straight into a pipe to `cat > /dev/null`. The listener here
// is a shell script that runs cat, so both readers drain alike and only the feed path differs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/wakeword/wakeword.h"

namespace quiv::wakeword {
namespace {

constexpr int kFrame = 1600;
constexpr int kBurst = 8;  // below the queue's 10 frames and the pipe's 64 KiB

class BenchMic final : public Mic {
 public:
  void AbortWake() override {}
  bool ArmWake(voicecap::WakeTurn) override { return false; }
  void DisarmWake() override {}
  voicecap::Service::Listening Listen(voicecap::Consumer c) override {
    std::lock_guard l(mu);
    consumer = std::move(c);
    return {[] {}, ""};
  }
  std::mutex mu;
  voicecap::Consumer consumer;
};

void BM_WakeFeedUnderBwrap(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("wakebench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "sock");
  fs::create_directories(dir / "models");
  const std::string bin = (dir / "bin/kws").string();
  std::ofstream(bin) << "#!/bin/sh\nexec /bin/cat >/dev/null\n";
  ::chmod(bin.c_str(), 0700);
  RealConfig cfg;
  cfg.bin = bin;
  cfg.model_dir = (dir / "models").string();
  cfg.lib_dir = (dir / "bin").string();
  cfg.run_dir = (dir / "run").string();
  cfg.deny_read = {(dir / "sock").string()};
  if (auto st = RealPreflight(cfg)(); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  auto mic = std::make_shared<BenchMic>();
  Options o;
  o.mic = mic;
  o.spawn = Real(cfg);
  o.preflight = RealPreflight(cfg);
  o.call = [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::string> {
    return std::string("{}");
  };
  Service svc(std::move(o));
  svc.OnLink("up");
  svc.SetWake(true, "");
  voicecap::Consumer c;
  while (!c) {
    std::lock_guard l(mic->mu);
    c = mic->consumer;
    if (!c) std::this_thread::yield();
  }
  std::vector<int16_t> frame(kFrame, 1000);
  int64_t want = svc.GetStats().samples_sent;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) c(frame);
    want += kBurst * kFrame;
    while (svc.GetStats().samples_sent < want) std::this_thread::yield();
  }
  state.SetBytesProcessed(state.iterations() * kBurst * kFrame * 2);
  svc.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_WakeFeedUnderBwrap)->UseRealTime();

void BM_FloorPipeToCat(benchmark::State& state) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
  char* env[] = {nullptr};
  pid_t pid = 0;
  ::posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  std::vector<int16_t> frame(kFrame, 1000);
  std::vector<char> bytes(kFrame * 2);
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      std::memcpy(bytes.data(), frame.data(), bytes.size());
      if (::write(p[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        state.SkipWithError("write");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBurst * kFrame * 2);
  ::close(p[1]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_FloorPipeToCat)->UseRealTime();

}  // namespace
}  // namespace quiv::wakeword

BENCHMARK_MAIN();
