// A 64 MiB upload through the media engine to "uploaded" over loopback TLS against the test cloud,
// against the two steps it is made of driven directly in the same run: libsodium's secret stream
// over 64 MiB in 64 KiB pieces into a buffer made before the timing, and a plain 64 MiB PUT of the
// same size to the same storage service. Also the upload body's own sealing alone and media.read's
// rate over a held 64 MiB item.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/ss1.h"
#include "internal/media/engine.h"
#include "internal/media/engine_internal.h"
#include "internal/media/http.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"

namespace quiv::media {
namespace {

using namespace std::chrono_literals;

// The benchmarks share fixtures built on first use: one random plaintext, its base64 chunks, and
// one rig of test cloud, HTTP client and engine. Uploads go through the engine as UploadBegin,
// UploadChunk in offset order, UploadEnd, then Close; the raw PUT uses the rig's HTTP layer and
// leaves the engine out; the two sealing runs need no rig. Rates are all over kSize plaintext
// bytes, so they can be set side by side. The cloud's sealing policy stays as the last run left
// it, so a run that uploads through the engine sets it first.
constexpr size_t kSize = 64u << 20;

const std::string& Plain() {
  static const std::string p = [] {
    std::string s(kSize, '\0');
    base::RandomFill(s.data(), s.size());
    return s;
  }();
  return p;
}

// The upload's chunks as a client sends them: 512 KiB of bytes each, in base64.
const std::vector<std::string>& Chunks() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> out;
    // With 512 KiB windows this makes 128 chunks; the 524,288 bytes of a window become 699,052
    // base64 characters.
    for (size_t off = 0; off < kSize; off += kWindow)
      out.push_back(base::Base64StdEncode(std::string_view(Plain()).substr(off, kWindow)));
    return out;
  }();
  return c;
}

// Gives the HTTP layer one fixed session token. Refresh fails every time, so no new session can be
// had in the middle of a timed run.
class TokenAuth : public Auth {
 public:
  explicit TokenAuth(std::string t) : token(std::move(t)) {}
  base::Status Refresh(const base::Context&) override { return base::Fail("session: no refresh here"); }
  std::pair<std::string, bool> Token() override { return {token, true}; }
  std::optional<Snap> Snapshot() override { return Snap{token, "1", true}; }
  std::string token;
};

struct Rig {
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<egress::HttpClient> client;
  std::shared_ptr<HTTP> http;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<keys::Holder> holder{
      envelope::testutil::UnlockedHolder(base::RandomBytes(32), 42).release()};

  Rig() {
    cloud = std::move(*testcloud::Cloud::Start());
    const std::string user = cloud->state().AddAccount({.first_name = "Ada"});
    egress::Options o;
    o.timeout = 120s;
    o.extra_roots_pem = cloud->CaPem();
    // Above the 64 MiB item and also above its sealed form, which is 17,432 bytes longer: a
    // 24-byte header and 17 bytes for each of 1,024 chunks.
    o.max_body = 80u << 20;
    client = std::make_shared<egress::HttpClient>(o);
    HttpConfig hc;
    hc.base = cloud->Url("api", true);
    hc.auth = std::make_shared<TokenAuth>(cloud->state().IssueSession(user));
    hc.client = DoerOf(client);
    hc.blob = DoerOf(client);
    http = std::make_shared<HTTP>(hc);
    Config c;
    c.clock = std::make_shared<clock::ManualClock>();
    c.executor = ex;
    c.holder = holder;
    c.net = http;
    c.sync_wait = 600s;
    engine = Engine::New(c);
  }
  // Stop comes before Drain, so the executor is emptied after the engine was told to end and while
  // the rig's members still exist.
  ~Rig() {
    engine->Stop();
    ex->Drain();
  }
};

Rig& TheRig() {
  // Held by a pointer that is not deleted, so the rig is not torn down at exit and its order
  // against other statics does not matter.
  static Rig* rig = new Rig();
  return *rig;
}

void SetRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_UploadSealed(benchmark::State& state) {
  Rig& rig = TheRig();
  testcloud::StorageOf(*rig.cloud).SetSealSend(true);
  base::Context bg;
  // Builds the plaintext and its base64 before the loop; otherwise the first iteration would be
  // timed making them.
  Chunks();
  for (auto _ : state) {
    auto up = rig.engine->UploadBegin(bg, {"video", "video/mp4", static_cast<int64_t>(kSize), {}});
    if (!up) {
      state.SkipWithError("begin refused");
      break;
    }
    // The next chunk's offset. UploadChunk answers with it and the loop feeds it back, so the
    // chunks must go in order.
    int64_t off = 0;
    for (const auto& c : Chunks()) {
      auto got = rig.engine->UploadChunk(bg, up->first, off, c);
      if (!got) state.SkipWithError("chunk refused");
      off = *got;
    }
    auto ref = rig.engine->UploadEnd(bg, up->first);
    if (!ref || ref->sealed->str() != "ss1") state.SkipWithError("did not end sealed");
    // The clean-up is untimed but needed: without it the copies of each iteration's 64 MiB would
    // pile up in the engine and the cloud.
    state.PauseTiming();
    (void)rig.engine->Close(bg, up->first);
    testcloud::StorageOf(*rig.cloud).Clear();
    rig.cloud->ClearLog();  // it keeps each request's body
    state.ResumeTiming();
  }
  SetRate(state);
}

void BM_RawPut(benchmark::State& state) {
  Rig& rig = TheRig();
  base::Context bg;
  // As long as the ciphertext of kSize bytes, so the same number of body bytes crosses the wire as
  // in the sealed upload. The content does not matter.
  const std::string body(envelope::SS1CipherSize(kSize), 's');
  for (auto _ : state) {
    // Asked for anew in each iteration and inside the timing, so the rate covers the URL request
    // as well as the PUT.
    auto target = rig.http->UploadURL(bg, "media", "raw.bin", "application/octet-stream");
    if (!target) {
      state.SkipWithError("no upload url");
      break;
    }
    if (!rig.http->Put(bg, target->upload_url, "application/octet-stream", egress::SourceOver(body)))
      state.SkipWithError("put failed");
    state.PauseTiming();
    testcloud::StorageOf(*rig.cloud).Clear();
    rig.cloud->ClearLog();
    state.ResumeTiming();
  }
  SetRate(state);
}

// libsodium's secret stream alone, into a buffer made before the timing.
void BM_RawSeal(benchmark::State& state) {
  const std::string key(32, 'k');
  std::string out(envelope::SS1CipherSize(kSize), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(Plain().data());
  for (auto _ : state) {
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    crypto_secretstream_xchacha20poly1305_state st;
    crypto_secretstream_xchacha20poly1305_init_push(&st, o,
                                                    reinterpret_cast<const unsigned char*>(key.data()));
    // Steps over the 24-byte stream header that init_push has just written; the first chunk
    // follows it.
    o += 24;
    for (size_t off = 0; off < kSize; off += envelope::kSS1Chunk) {
      const size_t n = std::min(envelope::kSS1Chunk, kSize - off);
      // Tag 3 is libsodium's FINAL and goes on the piece that ends at kSize; the others carry 0, a
      // plain message. A push writes 17 bytes more than it reads, hence the n + 17 step.
      crypto_secretstream_xchacha20poly1305_push(&st, o, nullptr, p + off, n, nullptr, 0,
                                                 off + n == kSize ? 3 : 0);
      o += n + 17;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRate(state);
}

// The upload body's sealing as the request reads it, 64 KiB at a time, without the network.
void BM_SealedSource(benchmark::State& state) {
  const std::string key(32, 'k'), header(24, 'h');
  const auto source = SealedSource(Plain(), key, header);
  std::vector<char> buf(65536);
  for (auto _ : state) {
    auto read = source.open();
    size_t total = 0;
    for (;;) {
      auto n = read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    // A failed read leaves the loop just as the end of the body does; the total tells the two
    // apart.
    if (total != source.size) state.SkipWithError("short");
    benchmark::DoNotOptimize(buf.data());
  }
  SetRate(state);
}

// media.read over a held 64 MiB item in 512 KiB windows (base64 out), as a client reads it.
void BM_MediaRead(benchmark::State& state) {
  Rig& rig = TheRig();
  testcloud::StorageOf(*rig.cloud).SetSealSend(false);
  base::Context bg;
  // The upload is set-up and stays outside the timing. Its id goes on naming the held item after
  // UploadEnd, until Close.
  auto up = rig.engine->UploadBegin(bg, {"video", "video/mp4", static_cast<int64_t>(kSize), {}});
  int64_t off = 0;
  for (const auto& c : Chunks()) off = *rig.engine->UploadChunk(bg, up->first, off, c);
  if (!rig.engine->UploadEnd(bg, up->first)) {
    state.SkipWithError("upload failed");
    return;
  }
  for (auto _ : state) {
    for (int64_t at = 0;;) {
      // One iteration makes 128 reads. The last starts at 66,584,576 and ends exactly at the
      // item's length, which sets eof.
      auto r = rig.engine->Read(bg, up->first, at, kWindow);
      if (!r) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(r->data.data());
      at += kWindow;
      if (r->eof) break;
    }
  }
  (void)rig.engine->Close(bg, up->first);
  testcloud::StorageOf(*rig.cloud).Clear();
  SetRate(state);
}

BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SealedSource)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// These two runs wait on the network and other threads, so their rates are taken from wall time;
// this thread's CPU time would leave much of the work out.
BENCHMARK(BM_RawPut)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UploadSealed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MediaRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace quiv::media

BENCHMARK_MAIN();
