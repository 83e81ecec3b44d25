#include "internal/logring/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/timefmt.h"

namespace quiv::logring {

std::shared_ptr<Output> Output::New(OutputOptions opts) {
  std::shared_ptr<Output> o(new Output(std::move(opts)));
  o->Open();
  return o;
}

Output::Output(OutputOptions opts) : opts_(std::move(opts)), next_retry_(opts_.first_retry) {
  if (!opts_.clock) opts_.clock = clock::Real();
}

Output::~Output() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

// Picks a way to write that cannot block. The descriptor's own flags are shared with whoever else
// holds it (a terminal, the parent's pipe), so they are never changed: a pipe or a terminal is
// opened anew, non-blocking, as a description of our own; a socket takes a per-call flag; a regular
// file never holds a writer up.
void Output::Open() {
  fd_ = opts_.fd;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ended_ = true;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSend;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    way_ = Way::kWrite;
    return;
  }
  std::string self = fmt::format("/proc/self/fd/{}", opts_.fd);
  int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat own {};
  if (fd >= 0 && ::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino &&
      own.st_rdev == st.st_rdev) {
    own_fd_ = fd;
    fd_ = fd;
    way_ = Way::kWrite;
    return;
  }
  if (fd >= 0) ::close(fd);
  // No description of our own (no /proc, or a pipe without a reader): write only what poll says
  // fits, at most the size a pipe takes whole.
  way_ = Way::kPolled;
}

ssize_t Output::TryWrite(std::string_view data) {
  for (;;) {
    ssize_t n = -1;
    switch (way_) {
      case Way::kWrite:
        n = ::write(fd_, data.data(), data.size());
        break;
      case Way::kSend:
        n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::kPolled: {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -2;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -2;
        if (!(p.revents & POLLOUT)) return -1;
        n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
        break;
      }
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Full for now; a full disk may free up again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOSPC || errno == EDQUOT) return -1;
    return -2;
  }
}

// The line that reports dropped lines, once the output has taken everything before it.
std::string Output::ReportLocked() {
  std::string at = base::FormatRFC3339(opts_.clock->Now());
  std::string line =
      fmt::format("{} WARN  logring: {} log lines dropped: the output did not take them\n", at, unreported_);
  unreported_ = 0;
  return line;
}

bool Output::DrainLocked() {
  bool took = false;
  while (!ended_) {
    if (buf_.empty()) {
      if (unreported_ == 0) break;
      buf_ = ReportLocked();
    }
    ssize_t n = TryWrite(buf_);
    if (n == -2) {
      ended_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      break;
    }
    if (n <= 0) break;
    took = true;
    buf_.erase(0, static_cast<std::size_t>(n));
  }
  if (buf_.empty() && buf_.capacity() > opts_.buffer_bytes) buf_.shrink_to_fit();
  return took;
}

void Output::Write(std::string_view line) {
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    if (!buf_.empty() || unreported_ > 0) DrainLocked();
    if (ended_) return;
    if (buf_.empty() && unreported_ == 0) {
      ssize_t n = TryWrite(line);
      if (n == -2) {
        ended_ = true;
        return;
      }
      if (n == static_cast<ssize_t>(line.size())) return;
      // What the output did not take waits, so that no line is ever cut.
      if (n > 0) line.remove_prefix(static_cast<std::size_t>(n));
      buf_.append(line);
    } else if (buf_.size() + line.size() <= opts_.buffer_bytes) {
      buf_.append(line);
    } else {
      ++dropped_;
      ++unreported_;
    }
    if (armed_) return;
    armed_ = true;
  }
  ArmRetry();
}

// Called with armed_ set and mu_ released.
void Output::ArmRetry() {
  std::chrono::milliseconds wait;
  {
    std::lock_guard l(mu_);
    wait = next_retry_;
  }
  std::weak_ptr<Output> weak = weak_from_this();
  opts_.clock->AfterFunc(wait, [weak] {
    if (auto o = weak.lock()) o->Retry();
  });
}

void Output::Retry() {
  {
    std::lock_guard l(mu_);
    armed_ = false;
    bool took = DrainLocked();
    if ((buf_.empty() && unreported_ == 0) || ended_) {
      next_retry_ = opts_.first_retry;
      return;
    }
    next_retry_ = took ? opts_.first_retry : std::min(next_retry_ * 2, opts_.last_retry);
    armed_ = true;
  }
  ArmRetry();
}

void Output::Flush(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(mu_);
  for (;;) {
    DrainLocked();
    if (buf_.empty() || ended_) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLOUT, 0};
    l.unlock();
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    l.lock();
  }
}

Writer Output::AsWriter() {
  return [self = shared_from_this()](std::string_view line) { self->Write(line); };
}

std::uint64_t Output::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

bool Output::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

std::shared_ptr<Output> StderrOutput(std::shared_ptr<clock::Clock> clock) {
  OutputOptions o;
  o.fd = STDERR_FILENO;
  o.clock = std::move(clock);
  return Output::New(std::move(o));
}

}  // namespace quiv::logring
