// Pulses through the link: 10,000 pushed by the test social socket through the message lane with a
// trivial opener, against splitting the same messages and parsing pulses alone; and the time from
// Open to the link being up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/clock/executor.h"
#include "internal/socketlink/link.h"
#include "testing/bench/dials.h"
#include "testing/bench/threads.h"
#include "testing/cloud/social.h"
#include "testing/cloud/testcloud.h"

namespace {

using namespace quiv;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPulses = 10'000;
// Must divide kPulses: 10,000 / 50 gives 200 messages. A remainder would stay in `m` unsent, and
// the wait for kPulses would not end.
constexpr int kPerMessage = 50;

// Builds the input shared by the benchmarks: newline-separated frames with ids 1 to 10,000, all
// from u7 to u1, so they form one conversation. Each carries the sender's key, so no pulse has to
// wait for a key.
std::vector<std::string> Messages() {
  std::vector<std::string> out;
  std::string m;
  for (int i = 1; i <= kPulses; ++i) {
    m += json{{"type", "receive_pulse"},
              {"data",
               {{"messageId", i},
                {"sender_id", "u7"},
                {"recipient_id", "u1"},
                {"message", "c2VhbGVkIGJvZHkgb2YgYSBwdWxzZQ=="},
                {"iv", "bm9uY2Vub25jZW5vbmNlbm9uY2U="},
                {"is_encrypted", true},
                {"sender_public_key", "cGs="},
                {"message_type", "text"}}}}
             .dump();
    m += "\n";
    if (i % kPerMessage == 0) {
      out.push_back(m);
      m.clear();
    }
  }
  return out;
}

struct Auth : socketlink::Auth {
  std::string token;
  std::optional<socketlink::Creds> GetCreds() override { return socketlink::Creds{token, "u1"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }
};
// Hands the sealed text back as the opened one, so the figures show the cost of the link and not
// of decryption.
struct Opener : socketlink::Opener {
  base::Result<socketlink::Opened> Open(const base::Context&, const socketlink::Pulse& p) override {
    return socketlink::Opened{"ok", p.sealed, ""};
  }
};
// Counts received pulses under `mu` and wakes the benchmark thread after each, which paces its
// pushes and sees the end by that count.
struct Sink : socketlink::Sink {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Changed(const socketlink::Change&) override {}
  void OnFrame(const socketlink::Frame&) override {}
  void OnReceived(const base::Context&, const socketlink::Received&) override {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  void State(const socketlink::LinkState&) override {}
  void OnStatus(const socketlink::Status&) override {}
  void OnTyping(const socketlink::Typing&) override {}
};

// The cloud and the messages are made once, while each iteration gets a fresh link. Setup, ack
// counting and Stop run with the timer paused, so the timed part reaches from the first push to
// the last pulse at the sink.
void BM_LinkPulses(benchmark::State& state) {
  auto cloud = std::move(*testcloud::Cloud::Start());
  auto msgs = Messages();
  double acks = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cloud->Social().Reset();
    auto auth = std::make_shared<Auth>();
    auth->token = cloud->state().IssueSession("u1");
    auto sink = std::make_shared<Sink>();
    socketlink::Config cfg;
    cfg.endpoint = cloud->Url("social");
    cfg.device_id = "node-bench-1";
    cfg.auth = auth;
    cfg.opener = std::make_shared<Opener>();
    cfg.sink = sink;
    cfg.timing = socketlink::DefaultTiming();
    cfg.timing.ack_delay = 2ms;
    auto link = *socketlink::Link::New(cfg);
    link->Start();
    link->Open();
    while (!link->LinkUp()) std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    // A lane holds at most 1,024 items and a faster sender is cut off, so the socket keeps no more
    // than 500 pulses ahead of the reader, as a server that reads acks would.
    int pushed = 0;
    for (const auto& m : msgs) {
      {
        std::unique_lock l(sink->mu);
        // Waiting for at most 450 outstanding leaves room for the next 50. With 500 pushed and 49
        // received the difference is 451 and the push waits; the 50th pulse lets it go.
        sink->cv.wait(l, [&] { return pushed - sink->n <= 500 - kPerMessage; });
      }
      cloud->Social().Push(m);
      pushed += kPerMessage;
    }
    {
      std::unique_lock l(sink->mu);
      sink->cv.wait(l, [&] { return sink->n == kPulses; });
    }
    state.PauseTiming();
    cloud->Social().WaitUntil([&] { return true; });
    // Acks may trail the last pulse, so they are polled up to 500 times, 2 ms apart, about a
    // second in all. One frame can acknowledge many pulses, hence the sum over ids. An iteration
    // that does not reach the exact total adds nothing to the average.
    for (int i = 0; i < 500; ++i) {
      std::size_t got = 0;
      auto f = cloud->Social().FramesOf("pulse_ack");
      for (const auto& a : f) got += a["data"]["message_ids"].size();
      if (got == static_cast<std::size_t>(kPulses)) {
        acks += static_cast<double>(got);
        frames += static_cast<double>(f.size());
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    link->Stop();
    // The timer must be running when the body ends, because the library pauses it itself after the
    // last iteration.
    state.ResumeTiming();
  }
  // The invariant rate multiplies by the iterations before dividing by the time: five iterations
  // count as 50,000 pulses.
  state.counters["pulses_per_s"] = benchmark::Counter(kPulses, benchmark::Counter::kIsIterationInvariantRate);
  // 50,000 acknowledged ids in 1,000 frames would show as 50. Without a counted frame the counter
  // is left out, which avoids dividing by zero.
  if (frames > 0) state.counters["acks_per_frame"] = acks / frames;
}
// Wall time is used because much of the work happens off the benchmark's own thread, whose CPU
// time would miss it.
BENCHMARK(BM_LinkPulses)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// From Open to the link being up (dial, upgrade, the authenticated frame, the declared state), over
// plain loopback and over loopback TLS.
void BM_DialToUp(benchmark::State& state) {
  auto cloud = std::move(*testcloud::Cloud::Start());
  bool tls = state.range(0) != 0;
  benchkit::TimeDials(state, [&]() -> std::optional<double> {
    auto auth = std::make_shared<Auth>();
    auth->token = cloud->state().IssueSession("u1");
    auto sink = std::make_shared<Sink>();
    socketlink::Config cfg;
    cfg.endpoint = cloud->Url("social", tls);
    cfg.extra_roots_pem = cloud->CaPem();
    cfg.device_id = "node-bench-1";
    cfg.auth = auth;
    cfg.opener = std::make_shared<Opener>();
    cfg.sink = sink;
    auto link = *socketlink::Link::New(cfg);
    link->Start();
    // The clock starts after New and Start, so only the way from Open to up is measured.
    auto t0 = std::chrono::steady_clock::now();
    link->Open();
    auto until = t0 + 10s;
    while (!link->LinkUp() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    double took = benchkit::MsSince(t0);
    // The loop also ends after 10 s, so the link is asked once more; a dial that never came up
    // yields no sample instead of a false 10 s one.
    bool up = link->LinkUp();
    link->Stop();
    if (!up) return std::nullopt;
    return took;
  });
}
// Threads of the process while one link is up and idle, beyond those before it started.
void BM_IdleThreads(benchmark::State& state) {
  auto cloud = std::move(*testcloud::Cloud::Start());
  int held = 0;
  for (auto _ : state) {
    held = benchkit::HeldThreads([&](std::shared_ptr<clock::Executor> exec) -> std::function<void()> {
      auto auth = std::make_shared<Auth>();
      auth->token = cloud->state().IssueSession("u1");
      socketlink::Config cfg;
      cfg.endpoint = cloud->Url("social", true);
      cfg.extra_roots_pem = cloud->CaPem();
      cfg.device_id = "node-bench-1";
      cfg.auth = auth;
      cfg.opener = std::make_shared<Opener>();
      cfg.sink = std::make_shared<Sink>();
      cfg.executor = std::move(exec);
      auto link = *socketlink::Link::New(cfg);
      link->Start();
      link->Open();
      while (!link->LinkUp()) std::this_thread::sleep_for(1ms);
      // The returned function owns the link, which keeps it alive and up until the caller runs it
      // to stop the link.
      return [link] { link->Stop(); };
    });
  }
  state.counters["threads_held"] = held;
}
BENCHMARK(BM_IdleThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_DialToUp)->Apply(benchkit::DialRuns);

// The baseline for the link's figure: the same messages, split without socket, lanes or sink. They
// are built outside the loop, so their cost is not timed.
void BM_Split(benchmark::State& state) {
  auto msgs = Messages();
  for (auto _ : state) {
    for (const auto& m : msgs) benchmark::DoNotOptimize(socketlink::Split(m));
  }
  state.counters["pulses_per_s"] = benchmark::Counter(kPulses, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

void BM_SplitAndParse(benchmark::State& state) {
  auto msgs = Messages();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // The loop binds to a member of the temporary, which keeps the whole split result alive
      // until the last frame is parsed.
      for (const auto& f : socketlink::Split(m).frames)
        benchmark::DoNotOptimize(socketlink::ParsePulse(f.data, "dm", "u1"));
    }
  }
  state.counters["pulses_per_s"] = benchmark::Counter(kPulses, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SplitAndParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
