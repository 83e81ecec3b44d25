#include "internal/logring/capture.h"

#include <algorithm>

namespace quiv::logring {

bool CaptureLogger::Enabled(std::string_view level) const { return Rank(level) >= Rank(min_); }

void CaptureLogger::LogKV(std::string_view level, std::string_view module, std::string_view msg,
                          std::span<const std::string> kv) {
  if (!Enabled(level)) return;
  Entry e{std::string(level), std::string(module), Scrub(RenderLine(msg, kv)), {kv.begin(), kv.end()}};
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

void CaptureLogger::AddSecret(std::string_view secret) {
  if (secret.size() < 8) return;
  std::lock_guard lock(mu_);
  secrets_.emplace_back(secret);
}

void CaptureLogger::DropSecret(std::string_view secret) {
  std::lock_guard lock(mu_);
  auto it = std::find(secrets_.begin(), secrets_.end(), secret);
  if (it != secrets_.end()) secrets_.erase(it);
}

std::string CaptureLogger::Scrub(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  return ScrubWith(text, secrets);
}

std::vector<CaptureLogger::Entry> CaptureLogger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool CaptureLogger::Contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.msg.find(needle) != std::string::npos; });
}

size_t CaptureLogger::Count(std::string_view level) const {
  std::lock_guard lock(mu_);
  return size_t(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.level == level; }));
}

void CaptureLogger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace quiv::logring
