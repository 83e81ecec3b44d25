// The cost of the write hands' work: a 1 MiB write (declare and run), the declaration of an edit of a
// 4 MiB file with its preview, and the preview of two 4,000-line texts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/manual.h"
#include "internal/hands/testkit.h"
#include "internal/hands/writehands/diff.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::writehands {
namespace {

// The world the benchmarks share: a temporary home with a granted Documents folder, a 4 MiB text
// in it, and an engine that lends its grants to the writers built from deps.
struct Rig {
  std::string root, home, docs;
  std::unique_ptr<hands::Engine> engine;
  Deps deps;
  int next = 0;

  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hands-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the string's own buffer. Taking the canonical
    // path means root has no symlinks in it.
    root = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
    home = root + "/home/ada";
    docs = home + "/Documents";
    std::filesystem::create_directories(docs);
    std::string big;
    // A line is 79 zero-padded digits and a newline, 80 bytes. The loop stops after 52,428 lines,
    // at 4,194,240 bytes, because one more would pass 4 MiB.
    for (int i = 0; big.size() + 80 <= (4u << 20); ++i) big += fmt::format("{:079d}\n", i);
    std::ofstream(docs + "/big.txt") << big;
    hands::Config cfg = hands::LaptopConfig(home, std::make_shared<clock::ManualClock>());
    engine = std::move(*hands::Engine::New(cfg));
    (void)engine->Grants()->Add(docs, "read-write", false);
    deps.grants = engine->Grants();
    deps.clock = cfg.clock;
  }
  ~Rig() { std::filesystem::remove_all(root); }

  hands::Call MakeCall(const std::string& tool, const nlohmann::json& args) {
    hands::Call c;
    c.id = "c" + std::to_string(++next);
    c.tool = tool;
    c.args = args.dump();
    return c;
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_Write1MiB(benchmark::State& state) {
  Rig& rig = TheRig();
  auto w = *NewWriter("laptop_files_write", rig.deps);
  std::string content(1 << 20, 'w');
  for (auto _ : state) {
    // The name uses the counter before MakeCall raises it, so an iteration writes a path that the
    // one before did not use, and the write is of a new file.
    std::string path = rig.docs + "/w" + std::to_string(rig.next) + ".txt";
    hands::Job job;
    job.call = rig.MakeCall("laptop_files_write", {{"path", path}, {"content", content}});
    auto prep = w->Prepare({}, job.call, {});
    if (!prep) state.SkipWithError("declaration failed");
    job.prep = *prep;
    job.resolved.push_back(*rig.deps.grants->Resolve(path, true));
    hands::Output out;
    if (!w->Run({}, job, out)) state.SkipWithError("write failed");
    // Removing the file is kept out of the measured time, and it stops the files from piling up on
    // the disk.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Write1MiB)->Unit(benchmark::kMillisecond);

void BM_EditPrepare4MiB(benchmark::State& state) {
  Rig& rig = TheRig();
  auto w = *NewWriter("laptop_files_edit", rig.deps);
  hands::Call call = rig.MakeCall("laptop_files_edit", {{"path", rig.docs + "/big.txt"},
                                                        {"old_text", fmt::format("{:079d}\n", 26000)},
                                                        {"new_text", "changed\n"}});
  for (auto _ : state) {
    auto prep = w->Prepare({}, call, {});
    if (!prep || prep->diff.empty()) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(prep);
  }
}
BENCHMARK(BM_EditPrepare4MiB)->Unit(benchmark::kMillisecond);

void BM_PreviewDiff4000Lines(benchmark::State& state) {
  std::string a, b;
  for (int i = 0; i < 4000; ++i) {
    std::string line = fmt::format("line {} of the text, with some words after it", i % 1500);
    a += line + "\n";
    b += (i % 97 == 0 ? "changed " + line : line) + "\n";
  }
  for (auto _ : state) {
    auto d = PreviewDiff(a, b);
    if (d.empty()) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PreviewDiff4000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::writehands

BENCHMARK_MAIN();
