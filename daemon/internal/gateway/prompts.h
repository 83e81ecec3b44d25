// The saved prompts: every prompt this laptop sends is saved to the server chat history (held while
// the account key is locked, retried when a save fails), and the server's ids of those saved are
// kept so that a page of history can show each turn once. A sign-out starts a new account epoch: what
// belonged to the old account is neither saved nor kept. Its lock guards the record below; it is
// taken last and never held while the server history is asked or anything is called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

// At most this many prompts wait for the key to unlock; the oldest go first.
inline constexpr std::size_t kMaxPendingPrompts = 32;
// The server ids of this many saved prompts are kept.
inline constexpr std::size_t kMaxSavedPrompts = 256;
// The bound of one save.
inline constexpr Duration kSaveBound = std::chrono::seconds(20);
// A save that failed is tried again after the retry wait (by default kSaveRetry), then five times
// longer each time, at most this many times more.
inline constexpr Duration kSaveRetry = std::chrono::seconds(2);
inline constexpr int kSaveRetries = 3;
inline constexpr int kSaveRetryGrowth = 5;

struct PromptsConfig {
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Clock> clock;  // the retry waits
  std::shared_ptr<clock::Clock> mono;   // the bound of a save
  std::shared_ptr<clock::Executor> executor;
  Duration retry{0};  // zero: a failed save is not tried again
};

class Prompts : public std::enable_shared_from_this<Prompts> {
 public:
  explicit Prompts(PromptsConfig cfg) : cfg_(std::move(cfg)) {}

  void SetPast(std::shared_ptr<Past> past);
  std::shared_ptr<Past> Source();
  // The account epoch: a turn started in an older one is not this account's.
  std::uint64_t Epoch();
  // Saves a prompt this laptop sent (held while the key is locked).
  void Save(const std::string& id, const std::string& text);
  // The key unlocked: the held prompts go.
  void Flush();
  // The server's id of a saved prompt.
  std::optional<std::string> ServerID(const std::string& id);
  // The saved prompts by their server ids, and their own ids.
  std::map<std::string, std::string> ByServerID();
  std::set<std::string> Saved();
  // A sign-out: a new epoch, nothing held or kept.
  void Forget();
  // Returns once no save task is under way.
  void Wait();

 private:
  struct Pending {
    std::string id, text, atom;
    std::uint64_t epoch = 0;
  };
  void Hold(Pending p);
  void SaveAsync(std::vector<Pending> ps);
  void SaveOne(Pending p, int attempt);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "gateway", msg, kv...);
  }

  PromptsConfig cfg_;
  std::mutex mu_;
  std::shared_ptr<Past> past_;
  std::uint64_t epoch_ = 0;
  std::map<std::string, std::string> saved_;  // the prompt's id → the server's
  std::deque<std::string> saved_fifo_;
  std::deque<Pending> pending_;
  linkloop::Tasks tasks_;
};

}  // namespace quiv::gateway::detail
