// The follower's first read of a long transcript: one poll of a 4 MiB file shaped as the agent writes
// it (a bookkeeping row of 60 KB every few rows between 200 message and tool rows), beside parsing the
// same lines with the JSON parser alone, in memory (the floor).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/workbench/transcript.h"

namespace quiv::workbench {

struct Fixture {
  std::string dir, root, path;
  std::vector<std::string> lines;
};
Fixture* g_fixture = nullptr;

namespace {

using nlohmann::json;

std::string Row(const std::string& type, int i, json body) {
  json r = {{"type", type},
            {"uuid", "u" + std::to_string(i)},
            {"parentUuid", "u" + std::to_string(i - 1)},
            {"timestamp", "2026-03-01T10:00:00.500Z"},
            {"sessionId", "0b0e6a3c-0d5e-4f4e-9a51-7f3c2a1b9d10"},
            {"cwd", "/home/someone/src/project"},
            {"version", "2.1.353"}};
  for (auto& [k, v] : body.items()) r[k] = v;
  return r.dump();
}

// 200 rows of a session's turns: prompts, replies, tool calls and their results.
std::string TurnRow(int i) {
  std::string words;
  for (int w = 0; w < 40; ++w) words += "word" + std::to_string((i * 7 + w) % 97) + " ";
  switch (i % 4) {
    case 0:
      return Row("user", i, {{"message", {{"role", "user"}, {"content", "please " + words}}}});
    case 1:
      return Row("assistant", i,
                 {{"message",
                   {{"id", "msg_" + std::to_string(i)},
                    {"role", "assistant"},
                    {"content", json::array({{{"type", "text"}, {"text", words}},
                                             {{"type", "tool_use"},
                                              {"id", "toolu_" + std::to_string(i)},
                                              {"name", "Bash"},
                                              {"input", {{"command", "make test"}}}}})}}}});
    case 2:
      return Row("user", i,
                 {{"message",
                   {{"role", "user"},
                    {"content", json::array({{{"type", "tool_result"},
                                              {"tool_use_id", "toolu_" + std::to_string(i - 1)},
                                              {"content", "ok\n" + words}}})}}}});
    default:
      return Row("assistant", i,
                 {{"message",
                   {{"id", "msg_" + std::to_string(i)},
                    {"role", "assistant"},
                    {"stop_reason", "end_turn"},
                    {"content", json::array({{{"type", "text"}, {"text", "done: " + words}}})}}}});
  }
}

// A bookkeeping row of about size bytes: text with escapes, as the agent's attachments carry.
std::string Attachment(int i, size_t size) {
  const std::string piece = "line \"0\"\twith\\slashes and more\n";
  std::string text;
  while (text.size() + piece.size() < size) text += piece;
  // The escapes make the row longer than its text: cut the text until the row fits.
  for (;;) {
    std::string row = Row("attachment", i, {{"attachment", {{"type", "file"}, {"content", text}}}});
    if (row.size() <= size) return row;
    text.resize(text.size() - std::min(text.size(), row.size() - size));
  }
}

// The 200 turn rows with an attachment after every third, the attachments sized (about 60 KB) so
// that the file fills 4 MiB: all of it is the first read's.
const Fixture& Shaped() {
  if (g_fixture) return *g_fixture;
  auto* f = new Fixture;
  char tmpl[] = "/tmp/wbtail-bench.XXXXXX";
  f->dir = mkdtemp(tmpl);
  f->root = f->dir + "/projects";
  mkdir(f->root.c_str(), 0700);
  f->path = f->root + "/s.jsonl";
  std::vector<std::string> turns;
  size_t turn_bytes = 0;
  for (int i = 0; i < 200; ++i) {
    turns.push_back(TurnRow(i));
    turn_bytes += turns.back().size() + 1;
  }
  const size_t attachments = 200 / 3;
  const size_t each = ((4u << 20) - turn_bytes) / attachments - 200;
  int n = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    f->lines.push_back(turns[i]);
    if (i % 3 == 2 && (i / 3) < attachments) f->lines.push_back(Attachment(1000 + n++, each));
  }
  std::ofstream out(f->path, std::ios::trunc);
  for (const auto& l : f->lines) out << l << "\n";
  g_fixture = f;
  return *f;
}

void BM_FirstPoll(benchmark::State& state) {
  const auto& fx = Shaped();
  size_t items = 0;
  for (auto _ : state) {
    Mapper m;
    Tail tail(fx.path, {fx.root});
    auto r = tail.Poll(m);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    items = r->items.size();
    benchmark::DoNotOptimize(r);
  }
  struct stat st {};
  stat(fx.path.c_str(), &st);
  state.counters["rows"] = static_cast<double>(fx.lines.size());
  state.counters["items"] = static_cast<double>(items);
  state.counters["file_bytes"] = static_cast<double>(st.st_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}
BENCHMARK(BM_FirstPoll)->Unit(benchmark::kMillisecond);

void BM_ParseFloor(benchmark::State& state) {
  const auto& fx = Shaped();
  for (auto _ : state) {
    for (const auto& l : fx.lines) {
      json j = json::parse(l, nullptr, false);
      benchmark::DoNotOptimize(j);
    }
  }
}
BENCHMARK(BM_ParseFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::workbench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (quiv::workbench::g_fixture) {
    std::string rm = "rm -rf '" + quiv::workbench::g_fixture->dir + "'";
    if (system(rm.c_str()) != 0) return 1;
  }
  return 0;
}
