// The ring logger: keeps the last 1,000 lines for diag.logs.tail and writes each to a writer.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/logring/logger.h"

namespace quiv::logring {

// Takes one finished line, line feed included. May be called from several threads; the ring
// serialises its calls.
using Writer = std::function<void(std::string_view line)>;

// Writes each line to standard error with a single write call; failures are ignored.
Writer StderrWriter();

class RingLogger : public Logger {
 public:
  static constexpr size_t kCapacity = 1000;

  // out may be empty: then lines only go to the ring. The minimum level starts at "info".
  explicit RingLogger(std::shared_ptr<clock::Clock> clock, Writer out = StderrWriter());

  bool Enabled(std::string_view level) const override;
  void LogKV(std::string_view level, std::string_view module, std::string_view msg,
             std::span<const std::string> kv) override;
  void AddSecret(std::string_view secret) override;
  void DropSecret(std::string_view secret) override;
  std::string Scrub(std::string_view text) const override;

  // Any word is accepted; one outside the four ranks as "error".
  void SetMinLevel(std::string_view level);
  std::string MinLevel() const;

  // Up to count lines (0 or less: 100; at most 500) whose level ranks at or above level (empty:
  // "debug"), the newest that fit, oldest first.
  std::vector<LogLine> Tail(int count, std::string_view level) const;

 private:
  std::shared_ptr<clock::Clock> clock_;
  Writer out_;
  std::mutex out_mu_;  // serialises calls of out_ only; never taken with mu_

  mutable std::mutex mu_;
  std::unique_ptr<std::array<LogLine, kCapacity>> lines_;
  size_t next_ = 0;
  bool full_ = false;
  std::vector<std::string> secrets_;  // each once, for Scrub
  std::vector<int> holds_;            // beside secrets_: how many AddSecret calls each has left
  std::string min_ = "info";
  std::atomic<int> min_rank_{1};  // Rank(min_), read without the lock on the fast path
};

}  // namespace quiv::logring
