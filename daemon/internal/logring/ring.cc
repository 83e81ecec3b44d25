/*
 * Filters log lines by level, scrubs registered secrets from the message, then puts each line into
 * a fixed ring in memory and out through a writer. LogKV is the path in and Tail the path back.
 * mu_ guards the ring, the secrets and the level's name; out_mu_ covers only calls of the writer,
 * so a slow writer does not hold up readers of the ring.
 */
#include "internal/logring/ring.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/timefmt.h"

namespace quiv::logring {

namespace {

// RFC 3339 with whole seconds, remembered per thread for the last second seen: most lines of a busy
// second share their time text.
std::string TimeText(base::Time t) {
  thread_local int64_t last_second = INT64_MIN;
  thread_local std::string last_text;
  int64_t sec = base::UnixSeconds(t);
  if (sec != last_second) {
    last_text = base::FormatRFC3339(t);
    last_second = sec;
  }
  return last_text;
}

}  // namespace

Writer StderrWriter() {
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // an unwritable output is ignored
      // After a short write the loop goes on with the rest of the line.
      line.remove_prefix(size_t(n));
    }
  };
}

RingLogger::RingLogger(std::shared_ptr<clock::Clock> clock, Writer out)
    : clock_(std::move(clock)),
      out_(std::move(out)),
      lines_(std::make_unique<std::array<LogLine, kCapacity>>()) {}

bool RingLogger::Enabled(std::string_view level) const {
  return Rank(level) >= min_rank_.load(std::memory_order_relaxed);
}

void RingLogger::SetMinLevel(std::string_view level) {
  std::lock_guard lock(mu_);
  min_ = std::string(level);
  // Stored under mu_, so that two concurrent callers cannot leave the name of one beside the rank
  // of the other.
  min_rank_.store(Rank(level), std::memory_order_relaxed);
}

std::string RingLogger::MinLevel() const {
  std::lock_guard lock(mu_);
  return min_;
}

void RingLogger::AddSecret(std::string_view secret) {
  // Shorter texts are never listed; a later DropSecret for one finds nothing and returns.
  if (secret.size() < 8) return;
  std::lock_guard lock(mu_);
  // Callers register the same token on every request: it is kept once and counted, so the list stays
  // small, and each holder's DropSecret still leaves it scrubbed for the others.
  auto it = std::find(secrets_.begin(), secrets_.end(), secret);
  if (it != secrets_.end()) {
    ++holds_[static_cast<size_t>(it - secrets_.begin())];
    return;
  }
  secrets_.emplace_back(secret);
  holds_.push_back(1);
}

void RingLogger::DropSecret(std::string_view secret) {
  std::lock_guard lock(mu_);
  auto it = std::find(secrets_.begin(), secrets_.end(), secret);
  if (it == secrets_.end()) return;
  const auto i = static_cast<size_t>(it - secrets_.begin());
  // After two AddSecret calls the first drop leaves 1 and keeps the secret; the second reaches 0
  // and removes it.
  if (--holds_[i] > 0) return;
  secrets_.erase(it);
  // The same index leaves both lists, or later counts would belong to the wrong secret.
  holds_.erase(holds_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::string RingLogger::Scrub(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  return ScrubWith(text, secrets);
}

void RingLogger::LogKV(std::string_view level, std::string_view module, std::string_view msg,
                       std::span<const std::string> kv) {
  if (!Enabled(level)) return;
  LogLine line;
  line.msg = Scrub(RenderLine(msg, kv));
  line.at = TimeText(clock_->Now());
  line.level = std::string(level);
  line.module = std::string(module);

  std::string out;
  if (out_) {
    std::string upper(level);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    out = fmt::format("{} {:<5} {}: {}\n", line.at, upper, line.module, line.msg);
  }
  {
    std::lock_guard lock(mu_);
    // Swapping leaves the overwritten record in `line`, freed after the lock.
    std::swap((*lines_)[next_], line);
    // next_ is the slot to overwrite next. The 1000th line takes it from 999 to 0, and from then
    // on the whole ring holds lines.
    next_ = (next_ + 1) % kCapacity;
    if (next_ == 0) full_ = true;
  }
  if (out_) {
    std::lock_guard lock(out_mu_);
    out_(out);
  }
}

std::vector<LogLine> RingLogger::Tail(int count, std::string_view level) const {
  if (level.empty()) level = "debug";
  if (count <= 0) count = 100;
  if (count > 500) count = 500;
  int want = Rank(level);
  std::vector<LogLine> kept;
  kept.reserve(size_t(count));
  std::lock_guard lock(mu_);
  size_t total = full_ ? kCapacity : next_;
  for (size_t i = 0; i < total && kept.size() < size_t(count); ++i) {
    // Steps back from the newest line. Adding kCapacity first keeps the unsigned sum from
    // wrapping: with next_ 0 and i 0 the index is 999.
    const LogLine& l = (*lines_)[(next_ + kCapacity - 1 - i) % kCapacity];
    if (Rank(l.level) >= want) kept.push_back(l);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace quiv::logring
