// Costs of the frame layer on the daemon's hot path: reading a request line, writing its reply and
// an event; with a DOM parse of the same line for scale.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/frame.h"
#include "pkg/nodeapi/json_text.h"

namespace {

using namespace quiv::nodeapi;

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":42,"method":"dm.send","params":{"thread_id":"th-7f3a9c2e5b1d4068",)"
    R"("text":"On my way \u2014 see you at the caf\u00e9 in ten minutes!","client_id":"reply-0123456789abcdef01234567",)"
    R"("reply_to":null,"mentions":["u-19","u-2"]}})";

// Here é stands as raw UTF-8, so the writer meets a multi-byte character. There is no white space
// between tokens, so compaction has nothing to drop.
const std::string kResult =
    R"({"message":{"id":"m-01HZX3","thread_id":"th-7f3a9c2e5b1d4068","from":"me","text":"On my way, see you at )"
    R"(the café in ten minutes!","sent_at":"2024-05-01T09:30:00Z","state":"sent","reactions":[],"edited":false}})";

void BM_ScanRequest(benchmark::State& state) {
  for (auto _ : state) {
    ScannedRequest s = ScanRequest(kRequest);
    // Without this the compiler could drop the scan, since nothing else uses its result.
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ScanRequest);

void BM_DomParseRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kRequest);
    // The tree is destroyed at the end of each pass, so freeing it is part of the measured time.
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_DomParseRequest);

void BM_WriteResult(benchmark::State& state) {
  // Kept outside the loop so that clear() can reuse the capacity and later passes time the
  // writing, not the allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto st = AppendResult(out, "42", kResult, Newline::kYes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the result member alone; the envelope written around it is not in the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kResult.size()));
}
BENCHMARK(BM_WriteResult);

void BM_WriteEvent(benchmark::State& state) {
  std::string out;
  const std::string data = R"({"signed_in":true,"key":"unlocked","links":{"companion":"up","social":"up"}})";
  for (auto _ : state) {
    out.clear();
    auto st = AppendEvent(out, "status.changed", 1234, "2024-05-01T09:30:00Z", data, Newline::kYes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteEvent);

void BM_ReadEvent(benchmark::State& state) {
  // Written once, before timing starts, and without a line feed.
  std::string line;
  (void)AppendEvent(line, "status.changed", 1234, "2024-05-01T09:30:00Z",
                    R"({"signed_in":true,"key":"unlocked","links":{"companion":"up","social":"up"}})");
  for (auto _ : state) {
    auto in = ReadInbound(line);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_ReadEvent);

void BM_ScanMegabyteString(benchmark::State& state) {
  // Nearly all of the line is one string, so this shows the cost per byte inside a string.
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"wb.hook","params":{"s":")" + std::string(1000000, 'a') + R"("}})";
  for (auto _ : state) {
    ScannedRequest s = ScanRequest(line);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScanMegabyteString);

void BM_JsonString(benchmark::State& state) {
  const std::string text =
      "Line one\nline \"two\" with caf\xc3\xa9 and <tags> & more text to fill it out a bit.";
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonString);

}  // namespace

BENCHMARK_MAIN();
