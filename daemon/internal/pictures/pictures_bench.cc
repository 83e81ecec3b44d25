// picture.get served from memory, against a base64 encoding of the same bytes (the floor of any
// answer that carries them).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/keys/holder.h"
#include "internal/pictures/pictures.h"
#include "internal/pictures/test_hosts.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;

// Times the repeat path. The Get before the loop runs the fake transport and processor once, so
// the timed calls ask again for a ref and size that are already in memory.
void BM_PictureGetFromMemory(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto holder = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  auto executor = std::make_shared<clock::PoolExecutor>();
  pictures::Config c;
  c.holder = [holder] { return std::shared_ptr<keys::Holder>(holder); };
  c.api_base = "https://api.quivlets.test/";
  c.outside = [] { return true; };
  c.signed_in = [] { return true; };
  c.atom = [] { return std::string("42"); };
  c.transport = [](const base::Context&, const egress::Request&) -> base::Result<egress::Response> {
    egress::Response r;
    r.status = 200;
    r.body = "picture";
    return r;
  };
  // The fetched body is ignored and the payload is exactly range(0) bytes, so the result compares
  // with the base64 benchmark at the same argument. The largest, 262144, equals the cap the engine
  // passes for "card".
  c.process = [size](const base::Context&, std::span<const uint8_t>, int side,
                     size_t) -> tl::expected<avatars::Photo, std::string> {
    return avatars::Photo{"image/jpeg", std::string(size, 'p'), side, side / 2};
  };
  c.hosts = pictures::TestHosts();
  c.clock = std::make_shared<clock::ManualClock>();
  c.executor = executor;
  auto engine = *pictures::Engine::New(std::move(c));
  // A bare path like this falls in the movie class, which is third-party: outside must return true
  // or Mint gives empty text.
  const std::string ref = engine->Mint("/abc123.jpg");
  if (ref.empty() || !engine->Get(base::Context::Background(), ref, "card")) {
    state.SkipWithError("the first fetch failed");
    return;
  }
  for (auto _ : state) {
    auto got = engine->Get(base::Context::Background(), ref, "card");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // The engine goes before the drain, as in the test fixture; the local pointer keeps the executor
  // alive until then.
  engine.reset();
  executor->Drain();
}

// The cost grows with the text as well as the input: 16384 bytes become 21848 characters.
void BM_Base64OfTheSameBytes(benchmark::State& state) {
  const std::string bytes(size_t(state.range(0)), 'p');
  for (auto _ : state) {
    auto text = base::Base64StdEncode(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

// Both benchmarks take the same three sizes so that their rows pair up.
BENCHMARK(BM_PictureGetFromMemory)->Arg(16384)->Arg(65536)->Arg(262144);
BENCHMARK(BM_Base64OfTheSameBytes)->Arg(16384)->Arg(65536)->Arg(262144);
BENCHMARK_MAIN();
