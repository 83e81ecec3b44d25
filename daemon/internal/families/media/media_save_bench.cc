// Measures saving a 64 MiB received file into a granted folder (the engine's private copy, the grant
// lookup, the write hand's exclusive temporary file, fsync and rename, the stamp and the audit row)
// against a plain write, fsync and rename of the same bytes, with the memory each adds at its peak.
// The peak is VmHWM over VmRSS at the start, after the high-water mark is reset (clear_refs 5).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/files.h"
#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/media/media_family.h"
#include "internal/hands/writehands/writehands.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/media/body.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;
namespace fs = std::filesystem;
// 64 shifted left by 20 is 67108864 bytes, which is 64 MiB.
constexpr size_t kSize = 64u << 20;

// Finds the line that starts with key and reads the number after it; stoll skips the blanks and
// stops before the unit. The key needs its colon, as in "VmRSS:", or the parse would meet the
// colon first. Zero when no line matches.
int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  }
  return 0;
}

// The stream is a temporary, so it is flushed and closed before the function returns and the reset
// is done by then.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A media client that answers Get from memory with the same bytes for whatever reference is asked,
// so no network time enters the figures. Sign hands its reference back unchanged, and the
// remaining calls fail.
class OneObject : public media::Net {
 public:
  explicit OneObject(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<media::Blob> Get(const base::Context&, const std::string&, int64_t,
                                media::Intake* intake) override {
    return media::BlobOf(bytes_, "", intake);
  }
  base::Result<media::Blob> GiphyFull(const base::Context&, const std::string&, int64_t) override {
    return base::Fail(media::kErrGone);
  }
  base::Result<bool> Policy(const base::Context&) override { return base::Fail(media::kErrUnreachable); }
  base::Status Put(const base::Context&, const std::string&, const std::string&,
                   const egress::BodySource&) override {
    return base::Fail(media::kErrUnreachable);
  }
  base::Result<std::string> Sign(const base::Context&, const std::string& gs) override { return gs; }
  base::Result<media::UploadTarget> UploadURL(const base::Context&, const std::string&, const std::string&,
                                              const std::string&) override {
    return base::Fail(media::kErrUnreachable);
  }

 private:
  std::string bytes_;
};

// A fixed pattern, so both benchmarks write the same content: it starts 7, 138, 18 (2 * 131 + 7 =
// 269, less 251) and repeats every 251 bytes.
std::string Bytes() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Everything up to the loop is set-up and stays outside the timing: a node with hands, a folder
// grant, an unlocked key and one file already fetched.
void BM_MediaSave(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/media-save-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string home = root + "/home", docs = home + "/Documents";
  fs::create_directories(docs);
  auto node = core::Node::New(core::Options{});
  families::HandsOptions ho;
  ho.dir = home + "/.config/quivlets";
  ho.home = home;
  ho.token = "bench-token";
  ho.road = std::make_shared<core::NeverConnectedRoad>();
  ho.register_hands = [](hands::Engine*) { return base::Status{}; };
  auto hf = families::EnableHands(node, std::move(ho));
  if (!hf) {
    state.SkipWithError("no hands");
    return;
  }
  auto grant = (*hf)->Engine()->Grants()->Add(docs, "read-write", false);
  auto holder = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  const std::string priv(32, 'p');
  keys::Record rec;
  rec.private_key = keys::SecureBytes::LockedFrom(priv);
  // Derived from the private key so that the two form a real pair.
  rec.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  rec.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  rec.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  rec.created = "2026-01-01T00:00:00Z";
  (void)holder->Install(42, std::move(rec));
  auto exec = std::make_shared<clock::PoolExecutor>();
  families::MediaOptions mo;
  mo.net = std::make_shared<OneObject>(Bytes());
  mo.holder = holder;
  mo.executor = exec;
  mo.saves.hands = [h = *hf] { return h; };
  auto fam = families::EnableMedia(node, mo);
  const std::string gs = "gs://" + media::Hosts().bucket + "/1";
  // Describing a file message makes the engine know the file; the uri is a JSON array holding its
  // one storage reference.
  auto refs = fam->engine()->Describe({"dm", "1", "77", "", "file", "[\"" + gs + "\"]", "", nullptr,
                                       media::EncodeFileBody("big.bin", kSize, "")});
  base::Context bg;
  // The first Open starts the fetch, and the loop below asks again until the state is no longer
  // "fetching".
  auto o = fam->engine()->Open(bg, refs[0].media_id);
  while (o && o->state == "fetching") o = fam->engine()->Open(bg, refs[0].media_id);
  // Taken after the fetch, so the bytes already in memory belong to the baseline and the counter
  // shows only what saving adds.
  const int64_t rss = StatusKiB("VmRSS:");
  ResetPeak();
  for (auto _ : state) {
    // Calls the engine directly, past the RPC handler and its witness check, which is why no
    // witness is passed.
    auto r = fam->engine()->Save(bg, refs[0].media_id, grant->id, "big.bin", "hold", 900, std::nullopt);
    if (!r) state.SkipWithError("save failed");
    // Removed off the clock, so each round finds the name free; a save never replaces a file.
    state.PauseTiming();
    fs::remove(docs + "/big.bin");
    state.ResumeTiming();
  }
  // Both readings are in KiB: a peak 65536 above the baseline shows as 64 MiB.
  state.counters["peak_extra_MiB"] = double(StatusKiB("VmHWM:") - rss) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  // The family and the hands stop first, then the executor drains, so work still queued has
  // finished before the folder is deleted.
  fam->Stop();
  (*hf)->Shutdown();
  exec->Drain();
  fs::remove_all(root);
}

// The yardstick: the same bytes written with no engine, grant or audit log in between.
void BM_PlainWrite(benchmark::State& state) {
  char tmpl[] = "/tmp/media-save-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string bytes = Bytes();
  const int64_t rss = StatusKiB("VmRSS:");
  ResetPeak();
  for (auto _ : state) {
    const std::string tmp = root + "/.tmp", dst = root + "/big.bin";
    // O_EXCL succeeds in every round because the previous temporary file was renamed away. The
    // descriptor is released before the explicit close, so its destructor does not close it again.
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || !base::WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
      state.SkipWithError("write failed");
    ::close(fd.release());
    ::rename(tmp.c_str(), dst.c_str());
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.counters["peak_extra_MiB"] = double(StatusKiB("VmHWM:") - rss) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  fs::remove_all(root);
}

// Both run a fixed 5 rounds, so each writes 5 * 64 = 320 MiB in all and the two figures compare
// directly.
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MediaSave)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
