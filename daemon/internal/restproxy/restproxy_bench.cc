// The proxy's local work on a 1 MB answer against nlohmann::json::parse of the same bytes (the floor
// of any reading of it): placing a row's parameters, DropSecrets and WikiPages; and the page reader on a
// 1 MB page against a plain split of the same bytes at "\n".
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/restproxy/filters.h"
#include "internal/restproxy/proxy.h"
#include "internal/wikipage/wikipage.h"

namespace {

using namespace quiv;

const std::string& Answer() {
  static const std::string a = [] {
    // The list's size kept as it grows ("[]", each item, a comma between): dumping the whole list
    // for every item took minutes.
    nlohmann::json items = nlohmann::json::array();
    std::size_t size = 2;
    while (size < (1 << 20)) {
      nlohmann::json item = {{"id", items.size()},
                             {"title", "A story about <things> & more"},
                             {"score", 12.50},
                             {"token", "secret"},
                             {"tags", {"a", "b", "c"}}};
      size += item.dump().size() + (items.empty() ? 0 : 1);
      items.push_back(std::move(item));
    }
    return nlohmann::json({{"items", items}, {"authorization", "x"}}).dump();
  }();
  return a;
}

const std::string& Page() {
  static const std::string p = [] {
    std::string body = "# Ann\n## Work\n";
    for (int i = 0; body.size() < (1 << 20); ++i)
      body += "- line number " + std::to_string(i) + " about  tea ✅ done <!--a-->\n";
    return body;
  }();
  return p;
}

const std::string& Pages() {
  static const std::string p = [] {
    nlohmann::json page = {{"page_id", "entities/ann"}, {"title", "Ann"}, {"version", 3}, {"body", ""}};
    std::string body;
    for (int i = 0; body.size() < (1 << 20); ++i) body += "- line " + std::to_string(i) + " about tea\n";
    page["body"] = body;
    return nlohmann::json({{"pages", {page}}}).dump();
  }();
  return p;
}

void BM_JsonParseFloor(benchmark::State& state) {
  const auto& a = state.range(0) ? Pages() : Answer();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(a));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_JsonParseFloor)->Arg(0)->Arg(1);

void BM_PlaceAndDropSecrets(benchmark::State& state) {
  const auto* row = restproxy::FindPublic("tasks.update");
  restproxy::Params p = {{"task_id", "\"t-1\""}, {"status", "\"done\""}, {"title", "\"a title\""}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(restproxy::Place(p, false, *row));
    benchmark::DoNotOptimize(restproxy::DropSecrets(Answer()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Answer().size()));
}
BENCHMARK(BM_PlaceAndDropSecrets);

void BM_WikiPages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(restproxy::WikiPages(Pages()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Pages().size()));
}
BENCHMARK(BM_WikiPages);

void BM_SplitFloor(benchmark::State& state) {
  const std::string& p = Page();
  for (auto _ : state) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= p.size();) {
      std::size_t nl = p.find('\n', at);
      if (nl == std::string::npos) nl = p.size();
      lines.emplace_back(p, at, nl - at);
      at = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_SplitFloor);

void BM_WikiPageParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wikipage::Parse(Page()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Page().size()));
}
BENCHMARK(BM_WikiPageParse);

}  // namespace
BENCHMARK_MAIN();
