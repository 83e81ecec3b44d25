// dm.history of 100 sealed rows (open, build, store) beside opening the same boxes alone, and
// dm.search over 40 threads of 400 held messages.
#include <benchmark/benchmark.h>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/dm/engine.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace quiv::dm {
namespace {

// Answers from memory, so the benchmarks measure the engine without a transport: History hands
// back the one prepared page whatever peer, mode, cursor or limit is asked, and PublicKey gives
// the same key for every atom. The other calls are empty successes.
class PageREST : public REST {
 public:
  HistPage page;
  std::string peer_pub;
  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    return ConvPage{};
  }
  base::Result<HistPage> History(const base::Context&, const std::string&, const std::string&,
                                 const std::string&, int) override {
    // Returned by value, so a timed History call also pays for copying the 100 rows and their
    // strings.
    return page;
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<Tally> Poll(const base::Context&, const std::string&) override { return Tally{}; }
  base::Result<Tally> PollVote(const base::Context&, const std::string&,
                               const std::vector<int64_t>&) override {
    return Tally{};
  }
  base::Result<KeyAnswer> PublicKey(const base::Context&, const std::string&) override {
    return KeyAnswer{peer_pub, 1};
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const Thought&) override {
    return std::string();
  }
};

struct World {
  // Members are initialised in declaration order: the private keys must stand before the public
  // keys derived from them, and rest and holder before the constructor body that fills them.
  std::string me_priv = std::string(32, 'm'), peer_priv = std::string(32, 'p');
  std::string me_pub = *keys::BoxPublicKey(me_priv), peer_pub = *keys::BoxPublicKey(peer_priv);
  std::shared_ptr<keys::MemoryHolder> holder =
      std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  std::shared_ptr<PageREST> rest = std::make_shared<PageREST>();
  std::shared_ptr<Engine> engine;
  World() {
    // The record carries the pair behind me_pub, because the rows below are sealed to me_pub and
    // open with its private half.
    keys::Record r;
    r.private_key = keys::SecureBytes::LockedFrom(me_priv);
    r.public_key = keys::SecureBytes::LockedFrom(me_pub);
    r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
    r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
    r.created = "2026-01-01T00:00:00Z";
    (void)holder->Install(42, r);
    rest->peer_pub = base::Base64StdEncode(peer_pub);
    Config c;
    c.clock = std::make_shared<clock::ManualClock>();
    c.holder = holder;
    c.rest = rest;
    // Tasks posted to a manual executor wait until it is run, and nothing here runs it, so they
    // stay out of the timings.
    c.executor = std::make_shared<clock::ManualExecutor>();
    c.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
    engine = Engine::New(std::move(c));
    for (int i = 0; i < 100; ++i) {
      // The first byte counts 0 to 99, giving 100 distinct nonces for one key pair; a box nonce
      // must not repeat under the same pair.
      std::string nonce(24, '\0');
      nonce[0] = static_cast<char>(i);
      auto box = keys::BoxEasy("a message of ordinary length, number " + std::to_string(i), nonce, me_pub,
                               peer_priv);
      Row row;
      // Ids 1000 to 1099 and times one second apart put the page oldest first by both.
      row.message_id = std::to_string(1000 + i);
      row.message = base::Base64StdEncode(*box);
      row.iv = base::Base64StdEncode(nonce);
      row.is_encrypted = true;
      row.sender_id = "7";
      row.recipient_id = "42";
      row.message_type = "text";
      // The field holds JSON text, so the quotes belong to the value.
      row.timestamp = "\"" + Ts(base::FromUnixSeconds(1767225600 + i)) + "\"";
      row.peer_public_key = rest->peer_pub;
      rest->page.rows.push_back(row);
    }
  }
};

void BM_History100(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    // After the first iteration the thread already holds these ids, so storing the page replaces
    // messages instead of adding them.
    auto r = w.engine->History(base::Context(), "7", 100, "");
    benchmark::DoNotOptimize(r);
  }
  // Counts rows, not pages, so the rate compares directly with BM_OpenBoxes100.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_History100);

void BM_OpenBoxes100(benchmark::State& state) {
  World w;
  for (auto _ : state)
    for (const auto& r : w.rest->page.rows) {
      auto box = base::Base64StdDecode(r.message);
      auto nonce = base::Base64StdDecode(*r.iv);
      // Takes the raw 32-byte key, not the base64 text in the row, so the baseline decodes only
      // message and nonce.
      auto opened = w.holder->BoxOpen(*box, *nonce, w.peer_pub);
      benchmark::DoNotOptimize(opened);
    }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_OpenBoxes100);

void BM_Search40x400(benchmark::State& state) {
  World w;
  for (int t = 0; t < 40; ++t)
    for (int i = 0; i < 400; ++i) {
      nodeapi::ChatMessage m;
      // Steps of 1000 keep ids unique across threads: thread 0 has 0 to 399, thread 1 has 1000 to
      // 1399.
      m.message_id = std::to_string(t * 1000 + i);
      m.thread_id = std::to_string(100 + t);
      m.scope = "dm";
      m.at = Ts(base::FromUnixSeconds(1767225600 + i));
      m.kind = "text";
      m.status = "sent";
      m.decrypt = "ok";
      // Eight messages per thread match (i = 0, 50, ... 350), 320 in all, so most of the work is
      // rejecting text.
      m.text = "words of thread " + std::to_string(t) + (i % 50 == 0 ? " needle" : " hay");
      w.engine->Put(m);
    }
  nodeapi::DmSearchParams p;
  p.query = "needle";
  for (auto _ : state) {
    auto r = w.engine->Search(base::Context(), p);
    benchmark::DoNotOptimize(r);
  }
  // 40 threads of 400 messages are 16000 items per search.
  state.SetItemsProcessed(state.iterations() * 16000);
}
BENCHMARK(BM_Search40x400);

}  // namespace
}  // namespace quiv::dm

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
