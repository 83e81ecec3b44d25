// A logger for tests: keeps every entry it is given, rendered and scrubbed as the ring would keep it,
// plus the printed pairs, so a test can assert what an engine logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/logring/logger.h"

namespace quiv::logring {

class CaptureLogger : public Logger {
 public:
  struct Entry {
    std::string level;
    std::string module;
    std::string msg;              // the text as the ring would store it
    std::vector<std::string> kv;  // the pairs as printed, before redaction
  };

  // min_level: entries below it are not taken ("debug" takes all).
  explicit CaptureLogger(std::string min_level = "debug") : min_(std::move(min_level)) {}

  bool Enabled(std::string_view level) const override;
  void LogKV(std::string_view level, std::string_view module, std::string_view msg,
             std::span<const std::string> kv) override;
  void AddSecret(std::string_view secret) override;
  void DropSecret(std::string_view secret) override;
  std::string Scrub(std::string_view text) const override;

  std::vector<Entry> Entries() const;
  // True when some entry's text (message and pairs) contains needle.
  bool Contains(std::string_view needle) const;
  size_t Count(std::string_view level) const;
  void Clear();

 private:
  std::string min_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::string> secrets_;
};

}  // namespace quiv::logring
