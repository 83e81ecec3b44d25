// History pages, "users" frames and Companion rows of any shape: a history reply served to the engine
// builds a page that passes the contract's validator and fits the reply line; the users reader and
// the Companion assembly never crash and keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/dm/engine.h"
#include "internal/dm/past.h"
#include "internal/dm/rules.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "pkg/nodeapi/wire.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;

// A stub service: each call succeeds at once, and History returns a copy of `page` whatever
// thread, cursor or limit was asked for, so rows decoded from the input reach the engine by its
// ordinary path. `page` has to be set before the engine is called.
class PageREST : public dm::REST {
 public:
  dm::HistPage page;
  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<dm::ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    return dm::ConvPage{};
  }
  base::Result<dm::HistPage> History(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, int) override {
    return page;
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<dm::Tally> Poll(const base::Context&, const std::string&) override { return dm::Tally{}; }
  base::Result<dm::Tally> PollVote(const base::Context&, const std::string&,
                                   const std::vector<int64_t>&) override {
    return dm::Tally{};
  }
  base::Result<dm::KeyAnswer> PublicKey(const base::Context&, const std::string&) override {
    return dm::KeyAnswer{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1};
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const dm::Thought&) override {
    return std::string();
  }
};

// The engine and the Companion thread share one key holder and one stub. The key record is
// installed for 42 and both `self` callbacks answer "42", so these ids have to change together.
struct World {
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<PageREST> rest = std::make_shared<PageREST>();
  std::shared_ptr<dm::Engine> engine;
  std::unique_ptr<dm::CompanionThread> past;
  World() {
    holder = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
    std::string priv(32, 'm');
    keys::Record r;
    r.private_key = keys::SecureBytes::LockedFrom(priv);
    // Computed from the same 32 bytes as the private key, so the record holds a matching pair.
    r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
    r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
    r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
    r.created = "2026-01-01T00:00:00Z";
    (void)holder->Install(42, r);
    dm::Config c;
    c.clock = std::make_shared<clock::ManualClock>();
    c.holder = holder;
    c.rest = rest;
    c.executor = std::make_shared<clock::ManualExecutor>();
    c.self = []() -> std::optional<dm::SelfInfo> { return dm::SelfInfo{"42", "Me"}; };
    engine = dm::Engine::New(std::move(c));
    dm::PastConfig pc;
    pc.rest = rest;
    pc.holder = [h = holder]() -> std::shared_ptr<keys::Holder> { return h; };
    pc.self = []() -> std::optional<dm::SelfInfo> { return dm::SelfInfo{"42", "Me"}; };
    pc.clock = std::make_shared<clock::ManualClock>();
    past = std::make_unique<dm::CompanionThread>(std::move(pc));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the life of the process. The engine stores the pages it
  // opens, so its state carries over from one input to the next.
  static World* w = new World();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Runs on the raw input before the history decoder can end the run, so text that is no history
  // page still exercises this reader.
  for (const auto& id : dm::ParseUsers(text))
    if (id.empty() || id.front() == '"' || id.back() == '"') std::abort();
  auto page = dm::DecodeHistory(text);
  if (!page) return 0;
  // Bounds the work for one input, yet stays above the 100 rows asked for below, so the engine
  // also meets pages longer than its limit.
  if (page->rows.size() > 200) page->rows.resize(200);
  // Copied, not moved: the same rows are read again by Assemble below.
  w->rest->page = *page;
  // An empty `before` asks for the most recent page. An error is an accepted outcome; a page that
  // does come back must pass both checks.
  auto h = w->engine->History(base::Context(), "7", 100, "");
  if (h) {
    nodeapi::DmHistoryResult out{h->messages, h->more};
    if (!nodeapi::Check(out)) std::abort();
    if (nodeapi::EncodedSize(out) > dm::kReplyBudget) std::abort();
  }
  auto turns = w->past->Assemble("42", std::string(32, 'k'), page->rows);
  // rfind from position 0 can match only at the start, so this is a prefix test: "srv_5" gives 0,
  // "xsrv_5" gives npos.
  for (const auto& t : turns)
    if (t.turn_id.rfind("srv_", 0) != 0 || t.state.empty()) std::abort();
  return 0;
}
