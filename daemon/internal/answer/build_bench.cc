// The answer cards of a maximal result bag (every kept key filled to its byte limit, twelve cards,
// eight rows each where a card has rows) beside parsing the same bytes with nlohmann alone (the floor).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/answer/build.h"

namespace quiv::answer {
namespace {

using nlohmann::json;

// Fills each card kind with as many entries as its Builder method will show, or eight where
// sources and articles are concerned, then pads the values. The sum is about 4.5 MiB, most of it
// the screenshot, so the bag stays under kMaxBag.
std::string MaximalBag() {
  json rows = json::array();
  for (int i = 0; i < 8; ++i)
    rows.push_back({{"title", "Row " + std::to_string(i)},
                    {"url", "https://site" + std::to_string(i) + ".example.org/a"}});
  json bag = json::object();
  // Pads v with a "pad" string inside the object that the pointer names; the empty pointer means v
  // itself. The target must be an object, since a key is added to it.
  auto put = [&](const char* key, json v, std::size_t limit, json::json_pointer pad) {
    json probe = v;
    probe[pad]["pad"] = "";
    std::size_t size = probe.dump().size();
    // The size already counts the empty pad, so the result is limit - 8 bytes: 65528 for a limit
    // of 65536. Going over the limit would make ReadBag drop the key and the benchmark lose that
    // card.
    if (size + 8 < limit) probe[pad]["pad"] = std::string(limit - size - 8, 'x');
    bag[key] = std::move(probe);
  };
  json films = json::array();
  for (int i = 0; i < 10; ++i) films.push_back({{"title", "Film"}, {"type", "movie"}, {"imdbRating", 7.1}});
  put("entertainment_data", {{"results", films}}, 65536, json::json_pointer("/results/0"));
  json videos = json::array();
  for (int i = 0; i < 5; ++i)
    videos.push_back({{"title", "Video"}, {"video_id", "abcdefghijk"}, {"duration", 90}});
  put("youtube_data", {{"videos", videos}}, 65536, json::json_pointer("/videos/0"));
  json news = json::array();
  for (const auto& r : rows)
    news.push_back({{"title", r["title"]}, {"url", r["url"]}, {"source", "Post + 3 more"}});
  put("news_data", {{"articles", news}}, 65536, json::json_pointer("/articles/0"));
  json drawn = json::array();
  for (int i = 0; i < 4; ++i)
    drawn.push_back({{"image_url", "https://made.example.org/p.png"}, {"caption", "c"}});
  put("image_artifacts", drawn, 16384, json::json_pointer("/0"));
  put("quick_answer_card",
      {{"card_id", "q1"},
       {"prompt", "Which?"},
       {"type", "choice"},
       {"status", "answered"},
       {"options", {{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}}}},
      16384, json::json_pointer("/options/0"));
  put("search_sources", rows, 16384, json::json_pointer("/0"));
  put("html_artifact", {{"title", "Page"}}, 131072, json::json_pointer(""));
  put("research_report", {{"topic", "Tides"}, {"sources", rows}}, 65536, json::json_pointer("/sources/0"));
  put("screenshot", {{"title", "Shot"}, {"url", "https://shots.example.org/s"}}, 4194304,
      json::json_pointer(""));
  json images = json::array();
  for (int i = 0; i < 6; ++i) images.push_back("https://img.example.org/" + std::to_string(i) + ".jpg");
  // The entries are plain strings with no object to pad, so this key stays small.
  bag["search_images"] = images;
  put("vault_brief", {{"found", 9}, {"lines", {{{"source", "mail"}}, {{"source", "notes"}}}}}, 65536,
      json::json_pointer("/lines/0"));
  bag["tools_used"] = {"web_search", "news", "youtube"};
  return bag.dump();
}

// Built once on first use and then shared, so both benchmarks work on identical bytes.
const std::string& Bag() {
  static const std::string bag = MaximalBag();
  return bag;
}

void BM_Build(benchmark::State& state) {
  // A constant ref leaves the cost of real minting out of the figure. It must not be empty, or the
  // picture cards would vanish.
  Mint mint = [](const std::string&) { return std::string("pref_0123456789abcdef"); };
  for (auto _ : state) {
    // A live turn is the fuller case: it includes the images and vault cards and the held
    // addresses.
    Cards c = Build(Bag(), mint, false);
    benchmark::DoNotOptimize(c);
  }
  // Reported as bytes per second, so the two results compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bag().size()));
}
BENCHMARK(BM_Build);

// The gap to BM_Build is the cost of measuring each key, building the cards and encoding them.
void BM_ParseFloor(benchmark::State& state) {
  for (auto _ : state) {
    json j = json::parse(Bag());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bag().size()));
}
BENCHMARK(BM_ParseFloor);

}  // namespace
}  // namespace quiv::answer

BENCHMARK_MAIN();
