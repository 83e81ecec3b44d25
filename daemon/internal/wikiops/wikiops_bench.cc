// wiki.ops.send's hot path, one op: validation, the fingerprint and the fsync'd write of the queue
// file, against the floor of any durable queue, one bare temp-file write + fsync + rename of the same
// bytes in the same folder (and the folder's fsync, as the queue does). Both start each round from the
// same file of no op, written before the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/wikiops/wikiops.h"

namespace {

using namespace quiv;
namespace fs = std::filesystem;

fs::path Dir(const char* name) {
  fs::path d =
      fs::temp_directory_path() / (std::string("wikiops-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

nodeapi::WikiOp Op(std::int64_t n) {
  nodeapi::WikiOp op;
  op.op_id = fmt::format("{:016x}", n);
  op.kind = "append";
  op.page_id = "people/ann";
  op.base_version = 3;
  op.text = "likes long walks with the dogs along the river on Sundays";
  return op;
}

void BM_SendOneOp(benchmark::State& state) {
  fs::path dir = Dir("send");
  wikiops::Service::File empty;
  empty.atom_id = "42";
  empty.cap = "yes";
  const std::string start = wikiops::Service::EncodeFile(empty);
  std::int64_t n = 0;
  for (auto _ : state) {
    // A queue of no op each time, so that each send writes a file of one entry.
    state.PauseTiming();
    (void)base::WriteFileAtomic((dir / wikiops::kFileName).string(), start);
    wikiops::Config cfg;
    cfg.Dir = dir.string();
    auto svc = wikiops::Service::Open(std::move(cfg));
    if (!svc) {
      state.SkipWithError("open failed");
      break;
    }
    state.ResumeTiming();
    auto r = (*svc)->Send(base::Context(), {Op(++n)});
    if (!r) state.SkipWithError("send refused");
  }
  fs::remove_all(dir);
}

void BM_BareDurableWrite(benchmark::State& state) {
  fs::path dir = Dir("bare");
  // The same bytes the queue writes for one op, over the same start as the send's.
  wikiops::Service::File f;
  f.atom_id = "42";
  f.cap = "yes";
  const std::string start = wikiops::Service::EncodeFile(f);
  wikiops::Service::Entry e;
  e.op = Op(1);
  e.fp = std::string(64, 'a');
  e.state = "queued";
  e.queued_at = e.updated_at =
      clock::Time(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(123456789);
  f.ops.push_back(e);
  const std::string data = wikiops::Service::EncodeFile(f);
  const std::string path = (dir / wikiops::kFileName).string(), tmp = (dir / ".wiki-ops-bare.tmp").string();
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::WriteFileAtomic(path, start);
    state.ResumeTiming();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !base::WriteAll(fd, data) || ::fsync(fd) != 0) state.SkipWithError("write failed");
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename failed");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_SendOneOp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareDurableWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
