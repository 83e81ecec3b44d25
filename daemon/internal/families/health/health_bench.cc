// health.read's own work on a 30-day archive of 20,000 sealed records served page by page from
// memory (the pages' JSON, base64, the holder's secret-box opens, Decode, Summarize, the answer)
// against the floor of the same records opened, decoded and summarised directly. A window of 30 days
// reads at most 60 pages of 100, so both take the first 6,000 records (the answer is partial). The socket,
// TLS and the REST proxy are left out here; the daemon test's figures take them in.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/families/health/health_family.h"
#include "internal/healthread/healthread.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;
using Json = nlohmann::json;

// One key both seals the records and sits in the holder; if they differed, no record would open.
const std::string kKey(32, 'h');
constexpr int kRecords = 20000;
constexpr int kPage = 100;
// 60 pages of 100 are 6,000 records. The floor loops over this many rows so that both benchmarks
// do the same decrypting and decoding.
constexpr std::size_t kRead = 60 * kPage;  // the page limit of a window of 30 days or less

// The same records in two forms: the floor reads rows directly, while the fetch of BM_ReadHealth
// serves the page texts.
struct Archive {
  std::vector<Json> rows;
  std::vector<std::string> pages;  // the answers of the health.data row
  clock::Time now;
};

// Uses the process's zone, as SinceOf does for the window. The text takes 10 characters and a
// terminator, within the 16 of the buffer.
std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

const Archive& TheArchive() {
  // Built once, on the first call. Both benchmarks call it before their timed loop, so sealing
  // 20,000 records is not measured.
  static const Archive a = [] {
    if (sodium_init() < 0) std::abort();
    Archive out;
    const std::time_t now = std::time(nullptr);
    out.now = std::chrono::system_clock::from_time_t(now);
    for (int i = 0; i < kRecords; ++i) {
      // Spreads the records over 30 days by index: 0 and 30 fall on today, 31 on yesterday. The
      // first 6,000 thus give 200 records to each day.
      const std::time_t at = now - static_cast<std::time_t>(i % 30) * 86400;
      // Taking off the index in milliseconds sets records of one day apart: 0 and 30 differ by 30
      // ms.
      const double ms = static_cast<double>(at) * 1000 - i;
      Json samples = Json::array();
      // Six samples a second apart, with values from 55 to 94.
      for (int k = 0; k < 6; ++k) samples.push_back({{"v", 55 + (i + k) % 40}, {"ts", ms - k * 1000}});
      const std::string plain = Json{{"date", LocalDate(at)}, {"samples", samples}}.dump();
      std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
      randombytes_buf(nonce.data(), nonce.size());
      // The easy form of the secret box puts its tag before the ciphertext, so the box is longer
      // than the plain text by the tag.
      std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
      crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            reinterpret_cast<const unsigned char*>(nonce.data()),
                            reinterpret_cast<const unsigned char*>(kKey.data()));
      out.rows.push_back({{"dataType", i % 4 == 0 ? "steps" : "heart_rate"},
                          {"encryptedData", base::Base64StdEncode(box)},
                          {"iv", base::Base64StdEncode(nonce)},
                          {"keyVersion", 1},
                          {"source", "healthkit"}});
    }
    // 20,000 records make 200 pages, and the last one alone says hasMore false, since 200 * 100 is
    // not below 20,000.
    for (int p = 0; p * kPage < kRecords; ++p) {
      Json rows = Json::array();
      for (int i = p * kPage; i < std::min(kRecords, (p + 1) * kPage); ++i) rows.push_back(out.rows[i]);
      out.pages.push_back(Json{{"records", rows}, {"hasMore", (p + 1) * kPage < kRecords}}.dump());
    }
    return out;
  }();
  return a;
}

std::shared_ptr<keys::MemoryHolder> Holder() {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  std::string priv(32, 'p');
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(kKey);
  r.created = "2026-01-01T00:00:00Z";
  (void)h->Install(7, r);
  return h;
}

void BM_ReadHealth(benchmark::State& state) {
  const Archive& a = TheArchive();
  families::HealthConfig cfg;
  cfg.clock = std::make_shared<clock::ManualClock>(a.now);
  cfg.holder = Holder();
  cfg.atom = [] { return std::optional<std::string>("42"); };
  cfg.fetch = [&a](const base::Context&, const restproxy::Params& p) -> base::Result<std::string> {
    // The offset arrives as text and is a multiple of the page size: "300" selects page 3.
    const auto offset = static_cast<std::size_t>(std::stoll(p.at("offset")));
    return a.pages.at(offset / kPage);
  };
  for (auto _ : state) {
    auto r = families::ReadHealth(cfg, base::Context(), 30);
    // Guards against timing a wrong answer. Partial is expected because page 60 of 200 still says
    // hasMore.
    if (!r || r->days.size() != 30 || !r->partial) state.SkipWithError("health.read failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_OpenDecodeSummarizeFloor(benchmark::State& state) {
  const Archive& a = TheArchive();
  const double now_ms = static_cast<double>(base::UnixMillis(a.now));
  for (auto _ : state) {
    std::vector<healthread::Record> kept;
    // Reserved up front so that growing the vector does not add to the floor.
    kept.reserve(kRead);
    for (std::size_t i = 0; i < kRead; ++i) {
      const Json& row = a.rows[i];
      const std::string box = *base::Base64StdDecode(row["encryptedData"].get_ref<const std::string&>());
      const std::string iv = *base::Base64StdDecode(row["iv"].get_ref<const std::string&>());
      // The subtraction cannot wrap here, because the boxes were built with room for the tag.
      std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                     reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                     reinterpret_cast<const unsigned char*>(iv.data()),
                                     reinterpret_cast<const unsigned char*>(kKey.data())) != 0)
        state.SkipWithError("does not open");
      // 1 is the keyVersion the rows carry, which ReadHealth passes to Decode from the row.
      auto m = healthread::Decode(plain, 1);
      if (!m) state.SkipWithError("does not decode");
      kept.push_back({row["dataType"].get<std::string>(), "healthkit", std::move(*m)});
    }
    auto summary = healthread::Summarize(kept, now_ms, 30);
    // The archive holds no sleep records, but ReadHealth makes this call too, so the floor
    // includes it.
    auto stages = healthread::SleepStages(kept, now_ms, 30);
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(stages);
  }
}

BENCHMARK(BM_ReadHealth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDecodeSummarizeFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
