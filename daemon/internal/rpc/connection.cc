#include "internal/rpc/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quiv::rpc {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kDiscardFor = std::chrono::seconds(1);
constexpr auto kHalfCloseWait = std::chrono::milliseconds(1500);
constexpr std::size_t kWriteBatch = 64;

}  // namespace

Conn::Put Conn::TryPut(Line line) {
  std::lock_guard<std::mutex> l(mu);
  if (closing) return Put::kDropped;
  if (q.size() >= limits.queue_lines) return Put::kFull;
  q.push_back(std::move(line));
  if (q.size() == 1) cv.notify_one();
  return Put::kQueued;
}

Conn::Put Conn::PutNow(Line line) {
  std::unique_lock<std::mutex> l(mu);
  if (closing) return Put::kDropped;
  // As a quick reply is: one send from here rather than a wake of the writer, which for an event
  // that a person waits for (a terminal's echo) is a task switch more between it and the screen.
  if (q.empty() && !writing && !fd_closed) return WriteNow(l, std::move(line)) ? Put::kQueued : Put::kDropped;
  if (q.size() >= limits.queue_lines) return Put::kFull;
  q.push_back(std::move(line));
  if (q.size() == 1) cv.notify_one();
  return Put::kQueued;
}

bool Conn::EnqueueReply(Line line) {
  std::unique_lock<std::mutex> l(mu);
  if (closing) return false;
  // The common case of a quick call: one send from here instead of waking the writer for it, which
  // on a busy or single CPU is two more task switches per call.
  if (q.empty() && !writing && !fd_closed) return WriteNow(l, std::move(line));
  if (q.size() < limits.queue_lines) {
    q.push_back(std::move(line));
    if (q.size() == 1) cv.notify_one();
    return true;
  }
  auto expired = std::make_shared<bool>(false);
  std::weak_ptr<Conn> weak = shared_from_this();
  auto timer = limits.clock->AfterFunc(limits.reply_wait, [weak, expired] {
    if (auto cp = weak.lock()) {
      std::lock_guard<std::mutex> g(cp->mu);
      *expired = true;
      cp->room_cv.notify_all();
    }
  });
  ++room_waiters;
  room_cv.wait(l, [&] { return closing || q.size() < limits.queue_lines || *expired; });
  --room_waiters;
  bool queued = false, timed_out = false;
  if (!closing && q.size() < limits.queue_lines) {
    q.push_back(std::move(line));
    if (q.size() == 1) cv.notify_one();
    queued = true;
  } else if (!closing) {
    timed_out = true;
  }
  l.unlock();
  timer->Stop();
  if (timed_out) Shutdown(true);
  return queued;
}

bool Conn::WriteNow(std::unique_lock<std::mutex>& l, Line line) {
  writing = true;
  l.unlock();
  const std::string& s = *line;
  ssize_t w;
  do {
    w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  const bool broken = w < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  l.lock();
  writing = false;
  if (!broken && static_cast<std::size_t>(std::max<ssize_t>(w, 0)) < s.size()) {
    // The socket is full: the rest waits for the writer, ahead of anything queued meanwhile, under
    // the writer's deadline. The queue may grow one over its bound here, as a reply's rest.
    q.push_front(w > 0 ? std::make_shared<const std::string>(s.substr(static_cast<std::size_t>(w)))
                       : std::move(line));
  }
  if (!q.empty() || closing) cv.notify_one();
  room_cv.notify_all();  // CloseFd waits for the socket to be free
  l.unlock();
  if (broken) Shutdown(true);
  return !broken;
}

void Conn::Shutdown(bool force) {
  std::lock_guard<std::mutex> l(mu);
  closing = true;
  if (force && !forced) {
    forced = true;
    if (!fd_closed) ::shutdown(fd, SHUT_RDWR);
  }
  cv.notify_all();
  room_cv.notify_all();
}

void Conn::ShutdownRead() {
  std::lock_guard<std::mutex> l(mu);
  if (!fd_closed) ::shutdown(fd, SHUT_RD);
}

void Conn::HelloDeadline() {
  std::lock_guard<std::mutex> l(mu);
  hello_deadline = true;
  if (!fd_closed) ::shutdown(fd, SHUT_RD);
  room_cv.notify_all();
}

bool Conn::HelloDeadlinePassed() {
  std::lock_guard<std::mutex> l(mu);
  return hello_deadline;
}

void Conn::GrantPlace() {
  std::lock_guard<std::mutex> l(mu);
  place_granted = true;
  room_cv.notify_all();
}

bool Conn::WaitForPlace() {
  std::unique_lock<std::mutex> l(mu);
  room_cv.wait(l, [&] { return place_granted || hello_deadline || forced; });
  return place_granted;
}

bool Conn::PlaceGranted() {
  std::lock_guard<std::mutex> l(mu);
  return place_granted;
}

bool Conn::HasInput() {
  if (heard) return true;
  std::lock_guard<std::mutex> l(mu);
  if (fd_closed) return false;
  char b;
  // The socket first, then the mark: the reader marks the first bytes before it takes them out.
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0 || heard;
}

void Conn::LongCallStarted() {
  std::lock_guard<std::mutex> l(mu);
  ++long_calls;
}

void Conn::LongCallEnded() {
  std::lock_guard<std::mutex> l(mu);
  if (--long_calls == 0) room_cv.notify_all();
}

void Conn::WaitLongCalls() {
  std::unique_lock<std::mutex> l(mu);
  room_cv.wait(l, [&] { return long_calls.load() == 0 || forced; });
}

void Conn::MarkReadDone() {
  std::lock_guard<std::mutex> l(mu);
  rdone = true;
  room_cv.notify_all();
}

bool Conn::Closing() {
  std::lock_guard<std::mutex> l(mu);
  return closing;
}

void Conn::CloseFd() {
  std::unique_lock<std::mutex> l(mu);
  // A late reply from a long call may be in its send: the number must not be reused under it.
  room_cv.wait(l, [&] { return !writing; });
  if (!fd_closed) {
    fd_closed = true;
    ::close(fd);
  }
}

// Writes the lines in order, each under the write deadline. The deadline is armed only when the
// socket pushes back, so an ordinary write costs one sendmsg.
bool Conn::WriteLines(std::vector<Line>& lines) {
  std::size_t i = 0, off = 0;
  std::shared_ptr<clock::Timer> deadline;
  bool ok = true;
  while (i < lines.size()) {
    iovec iov[kWriteBatch];
    std::size_t n = 0;
    for (std::size_t k = i; k < lines.size() && n < kWriteBatch; ++k, ++n) {
      const std::string& s = *lines[k];
      std::size_t skip = (k == i) ? off : 0;
      iov[n].iov_base = const_cast<char*>(s.data() + skip);
      iov[n].iov_len = s.size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ok = false;
        break;
      }
      if (!deadline) {
        std::weak_ptr<Conn> weak = shared_from_this();
        deadline = limits.clock->AfterFunc(limits.write_timeout, [weak] {
          if (auto cp = weak.lock()) cp->Shutdown(true);
        });
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, -1);
      if (pr < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        if (forced) {
          ok = false;
          break;
        }
      }
      continue;
    }
    std::size_t left = static_cast<std::size_t>(w);
    while (left > 0 && i < lines.size()) {
      std::size_t rest = lines[i]->size() - off;
      if (left >= rest) {
        left -= rest;
        ++i;
        off = 0;
        if (deadline) {  // a whole line went out: the next one gets its own deadline
          deadline->Stop();
          deadline.reset();
        }
      } else {
        off += left;
        left = 0;
      }
    }
  }
  if (deadline) deadline->Stop();
  return ok;
}

void Conn::WriterLoop() {
  std::vector<Line> batch;
  batch.reserve(kWriteBatch);
  for (;;) {
    bool half_close = false;
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return forced || ((!q.empty() || closing) && !writing); });
      if (forced) break;
      if (q.empty()) {
        half_close = true;
      } else {
        while (!q.empty() && batch.size() < kWriteBatch) {
          batch.push_back(std::move(q.front()));
          q.pop_front();
        }
        writing = true;
        if (room_waiters > 0) room_cv.notify_all();
      }
    }
    if (half_close) {
      // The peer reads end of input; give our reader a moment to see the peer's end, then stop.
      {
        std::lock_guard<std::mutex> g(mu);
        if (!fd_closed) ::shutdown(fd, SHUT_WR);
      }
      std::unique_lock<std::mutex> l(mu);
      room_cv.wait_for(l, kHalfCloseWait, [&] { return rdone || forced; });
      break;
    }
    const bool ok = WriteLines(batch);
    {
      std::lock_guard<std::mutex> g(mu);
      writing = false;
      room_cv.notify_all();
    }
    if (!ok) {
      Shutdown(true);
      break;
    }
    batch.clear();
  }
  // Wake a reply still waiting for room: nothing will drain the queue any more.
  Shutdown(false);
}

void Conn::Discard() {
  auto until = std::chrono::steady_clock::now() + kDiscardFor;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

LineReader::LineReader(int fd, std::size_t max_line, std::atomic<bool>* heard)
    : fd_(fd), heard_(heard), lb_(max_line), buf_(kReadChunk) {}

LineReader::Got LineReader::Next(std::string& line) {
  for (;;) {
    switch (lb_.Pop(line)) {
      case nodeapi::LineBuffer::Next::kLine:
        return Got::kLine;
      case nodeapi::LineBuffer::Next::kTooLong:
        return Got::kTooLong;
      case nodeapi::LineBuffer::Next::kNeedMore:
        break;
    }
    if (eof_) return lb_.Finish(line) ? Got::kLine : Got::kEnd;
    if (heard_ && !heard_->load()) {
      // The first bytes are marked heard while they are still in the socket: one who looks at the
      // socket and then at the mark (the pre-hello budget) never finds both empty while they are
      // being read, and so never takes a client that has spoken for a silent one.
      char b;
      ssize_t p = ::recv(fd_, &b, 1, MSG_PEEK);
      if (p > 0) {
        heard_->store(true);
      } else if (p == 0) {
        eof_ = true;
        continue;
      } else if (errno == EINTR) {
        continue;
      } else {
        return Got::kBroken;
      }
    }
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      if (heard_) heard_->store(true);
      lb_.Feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      return Got::kBroken;
    }
  }
}

}  // namespace quiv::rpc
