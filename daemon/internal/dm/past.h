// The Companion chat history: the user's chat with atom "1" kept on the social service as a direct
// conversation. Prompts are saved sealed to the Companion's key; pages of the conversation come back
// as turns, each prompt paired with the answer that follows it. It has its own lock, key caches and
// own-key check, and does not depend on the direct-message engine's state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/dm/engine.h"
#include "internal/dm/rest.h"
#include "internal/envelope/sealer.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"

namespace quiv::dm {

// What the answer-card builder makes of an answer's metadata for a past turn. Each card is the JSON
// text the builder wrote, passed on as it is (its keys in its kind's order).
struct PastBuilt {
  std::vector<std::string> cards;
  std::vector<nlohmann::json> tools;
  std::vector<nlohmann::json> held;  // the addresses the cards may open
};

struct PastConfig {
  std::shared_ptr<REST> rest;
  std::function<std::shared_ptr<keys::Holder>()> holder;
  std::function<std::optional<SelfInfo>()> self;
  std::shared_ptr<clock::Clock> clock;  // the real clock when null
  std::shared_ptr<logring::Logger> log;
  // A picture link into an opaque reference; empty while pictures are off.
  std::function<std::string(const std::string& link)> mint;
  // The answer-card builder; none: answers carry no cards.
  std::function<PastBuilt(const std::string& metadata,
                          const std::function<std::string(const std::string&)>& mint)>
      build;
  envelope::RandomSource random;  // the system's when empty
};

struct PastTurn {
  std::string turn_id, origin, reply_text, state, started_at, finished_at;
  std::optional<std::string> user_text;
  std::vector<nlohmann::json> tools;
  std::vector<std::string> cards;  // each card's JSON text
};

class CompanionThread {
 public:
  static constexpr size_t kMaxHeldTurns = 200;
  // A page keeps the newest turns that fit this many bytes of JSON, well under the reply line.
  static constexpr size_t kPageBudget = 512u << 10;

  explicit CompanionThread(PastConfig cfg);

  std::string AtomID();
  bool Keyed();
  bool Unlocked();
  base::Result<std::string> Save(const base::Context& ctx, const std::string& client_id,
                                 const std::string& text);
  struct PageOut {
    std::vector<PastTurn> turns;
    bool more = false;
  };
  base::Result<PageOut> Page(const base::Context& ctx, int limit, const std::string& before);
  std::optional<std::vector<nlohmann::json>> HeldFor(const std::string& turn_id);
  void ForgetHeld();

  // The turns of a run of rows, oldest first (pure but for the held rows; fuzzed).
  std::vector<PastTurn> Assemble(const std::string& own, const std::string& companion_key,
                                 const std::vector<Row>& rows);

 private:
  std::optional<base::Error> KeyErr(const std::shared_ptr<keys::Holder>& h);
  base::Result<SelfInfo> Self();
  base::Result<std::string> CompanionPub(const base::Context& ctx);
  std::optional<base::Error> VerifyOwn(const base::Context& ctx, const std::shared_ptr<keys::Holder>& h,
                                       const std::string& own);
  int64_t OwnVer();
  std::string OpenRow(const std::shared_ptr<keys::Holder>& h, const std::string& key, const Row& r);
  void Wear(PastTurn& t, PastBuilt b, const std::string& own);

  PastConfig cfg_;
  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  uint64_t verified_gen_ = 0;
  bool verified_ok_ = false;
  std::string verified_id_;
  int64_t own_version_ = 0;
  std::string ai_pub_;
  Time ai_until_{};
  std::map<std::string, std::vector<nlohmann::json>> held_;
  std::deque<std::string> held_fifo_;
  std::string held_atom_;
};

// The size of a turn as JSON, near enough to budget a page.
size_t PastTurnSize(const PastTurn& t);

}  // namespace quiv::dm
