// Room history, measured in one run: a page of 100 sealed rows served by the room engine (key step,
// names, each row's base64 read, secretbox opened, built into the face's message and kept), against
// crypto_secretbox_open_easy alone over the same rows' raw bytes.
//   bench/bench_channels_history [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"

namespace {

using namespace quiv;

constexpr int kRows = 100;
const std::string kText = "a room message of ordinary length, about as long as people write them to friends";

struct Page {
  std::string room_key = std::string(32, 'k');
  dm::HistPage page;
  struct Raw {
    std::string box, nonce;
  };
  // The same boxes and nonces as page.rows, index for index, but as raw bytes instead of base64.
  // Both benchmarks therefore open identical ciphertexts, and the gap between their times is the
  // engine's own work.
  std::vector<Raw> raw;
  Page() {
    // Must come before any other libsodium call. It returns 1 when the library is already set up,
    // so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    for (int i = 0; i < kRows; ++i) {
      Raw r;
      r.nonce.assign(crypto_secretbox_NONCEBYTES, '\0');
      randombytes_buf(r.nonce.data(), r.nonce.size());
      // The box is the text plus the authentication tag, and crypto_secretbox_easy writes into a
      // buffer that must already have that size.
      r.box.assign(kText.size() + crypto_secretbox_MACBYTES, '\0');
      crypto_secretbox_easy(reinterpret_cast<unsigned char*>(r.box.data()),
                            reinterpret_cast<const unsigned char*>(kText.data()), kText.size(),
                            reinterpret_cast<const unsigned char*>(r.nonce.data()),
                            reinterpret_cast<const unsigned char*>(room_key.data()));
      dm::Row row;
      row.message_id = std::to_string(100000 + i);
      // Rows 0, 3, 6 and so on are the user's own, 34 of the 100, so both the own-message and the
      // other-sender paths are measured.
      row.sender_id = i % 3 == 0 ? "42" : "7";
      row.message_type = "text";
      row.timestamp = std::to_string(1767225600000LL + i * 1000LL);
      row.message = keys::EncodeB64(r.box);
      row.iv = keys::EncodeB64(r.nonce);
      row.enc_version = 1;
      row.is_encrypted = true;
      page.rows.push_back(std::move(row));
      raw.push_back(std::move(r));
    }
  }
};

Page& ThePage() {
  // Built on first use and then shared, so the random nonces are the same for both benchmarks in a
  // run.
  static Page p;
  return p;
}

void BM_RawSecretboxOpen(benchmark::State& state) {
  const auto& raw = ThePage().raw;
  const auto& key = ThePage().room_key;
  // Sized once to the plaintext length, so the timed loop allocates nothing.
  std::string out(kText.size(), '\0');
  for (auto _ : state) {
    for (const auto& r : raw) {
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(r.box.data()), r.box.size(),
                                     reinterpret_cast<const unsigned char*>(r.nonce.data()),
                                     reinterpret_cast<const unsigned char*>(key.data())) != 0)
        state.SkipWithError("a row did not open");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counting rows, not pages, gives both benchmarks a per-row rate that can be compared directly.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawSecretboxOpen)->Unit(benchmark::kMicrosecond);

void BM_ChannelsHistory(benchmark::State& state) {
  const Page& p = ThePage();
  auto user = dm::testutil::NewPair('u');
  channels::testutil::KeyMember member;
  auto rest = std::make_shared<channels::testutil::FakeREST>();
  rest->history = p.page;
  // Naming sender "7" lets the first History call learn the name, after which EnsureNames has no
  // unknown sender to read members for.
  rest->members["5"] = {{"7", "Seven", "", ""}};
  rest->SetWrap("5", member.WrapOf(p.room_key, 1, user.pub));
  channels::Config c;
  c.clock = std::make_shared<clock::ManualClock>();
  c.executor = std::make_shared<clock::ManualExecutor>();
  c.holder = dm::testutil::HolderWith(user.priv, 42);
  c.rest = rest;
  c.self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
  auto eng = channels::Engine::New(c);
  eng->KeyChanged();
  // Epoch 1 is fetched before timing starts. OpenRowsAsk then finds no missing epoch, so no wrap
  // request falls inside the loop.
  if (!eng->FetchWrap(base::Context(), "5", true, channels::Duration::zero())) {
    state.SkipWithError("the room key did not arrive");
    return;
  }
  nodeapi::ChannelsHistoryParams params;
  params.channel_id = "5";
  // 100 is also the most History will ask for; a larger kRows would be clamped.
  params.limit = kRows;
  for (auto _ : state) {
    auto h = eng->History(base::Context(), params);
    // A locked key or a trimmed page would finish faster than real work, so anything but a full
    // page whose last row opened is reported as an error and not as a time.
    if (!h || h->messages.size() != static_cast<size_t>(kRows) || h->messages.back().decrypt != "ok") {
      state.SkipWithError("the page did not open");
      break;
    }
    benchmark::DoNotOptimize(h->messages.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  eng->Stop();
}
BENCHMARK(BM_ChannelsHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
