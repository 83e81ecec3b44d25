// The Stream's hot path: a post from Post to the frame handed to the link (Build of the thought, the
// frame's data, and the outbox write with its fsync and rename), against a raw write and fsync of the
// same bytes in the same folder; and the thought builder at its limits against nlohmann's dump of the
// same object.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/stream/outbox.h"

namespace {

using namespace quiv;
namespace fs = std::filesystem;

fs::path Folder(const char* name) {
  fs::path p =
      fs::temp_directory_path() / (std::string("stream-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void BM_PostToFrame(benchmark::State& st) {
  fs::path dir = Folder("post");
  stream::Config c;
  c.dir = dir.string();
  c.node_id = [] { return std::string("node-bench"); };
  c.secure = [] { return true; };
  std::string last;
  std::shared_ptr<stream::Service> svc;
  c.send = [&](const std::string& id, const stream::Json&) {
    last = id;
    return base::Status{};
  };
  svc = *stream::Service::Open(c);
  size_t i = 0;
  for (auto _ : st) {
    auto p = svc->Post("a thought put down from the laptop, number " + std::to_string(i++), "typed", "");
    svc->Reply(last, true, "");  // keeps the file at its usual size: one row in, one out
    benchmark::DoNotOptimize(p);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PostToFrame)->Unit(benchmark::kMicrosecond);

// The floor: the bytes of one row written and flushed, as the atomic write does it, twice per post.
void BM_RawWriteFsync(benchmark::State& st) {
  fs::path dir = Folder("raw");
  std::string row(420, 'x');
  for (auto _ : st) {
    for (int k = 0; k < 2; ++k) {
      std::string tmp = (dir / ".f.tmp").string();
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      base::WriteAll(fd, row);
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), (dir / "f").c_str());
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsync)->Unit(benchmark::kMicrosecond);

const std::string kMaxText = [] {
  std::string s;
  while (s.size() < stream::kMaxTextBytes - 8) s += "a <thought> & \xE2\x80\xA8 \xF0\x9F\x98\x80 \"q\" ";
  return s;
}();

void BM_BuildMaximalThought(benchmark::State& st) {
  for (auto _ : st) {
    auto ev = stream::Thought(kMaxText, "voice", "node-0123456789abcdef0123456789abcdef0123456789abcdef",
                              base::FromUnixMillis(1700000000123));
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_BuildMaximalThought)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDumpOfTheSame(benchmark::State& st) {
  for (auto _ : st) {
    nlohmann::ordered_json j;
    j["transcript"] = kMaxText;
    j["surface"] = "laptop";
    j["captured_at"] = "2023-11-14T22:13:20.123Z";
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannDumpOfTheSame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
