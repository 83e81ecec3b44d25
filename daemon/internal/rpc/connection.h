// One accepted connection: its queue of outgoing lines, its writing task and the reader that cuts
// its input into lines. Knows nothing of requests or events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/rpc/server.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::rpc {

using Line = std::shared_ptr<const std::string>;

inline Line MakeLine(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

struct ConnLimits {
  std::shared_ptr<clock::Clock> clock;
  std::size_t queue_lines = 256;
  std::chrono::nanoseconds reply_wait{};
  std::chrono::nanoseconds write_timeout{};
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(int f, ConnLimits l) : fd(f), limits(std::move(l)) {}

  enum class Put { kQueued, kDropped, kFull };

  const int fd;
  const ConnLimits limits;
  ClientInfo info;
  clock::Time accepted_at{};  // on the server's clock; set before the connection is shared
  bool over_cap = false;      // accepted while the cap was reached; set before it is shared

  std::mutex mu;
  std::condition_variable cv;       // the writer: a line is queued or shutdown was asked
  std::condition_variable room_cv;  // replies waiting for room; the writer waiting for rdone
  std::deque<Line> q;
  int room_waiters = 0;
  bool closing = false;
  bool forced = false;
  bool rdone = false;
  bool fd_closed = false;
  bool hello_deadline = false;
  bool place_granted = false;
  // Someone is writing to the socket outside the lock: the writer with a batch, or a reply written
  // straight from its call. Whoever sets it owns the socket's write side until it clears it.
  bool writing = false;

  std::thread writer;
  std::atomic<int> long_calls{0};
  // The scope of every call on this connection: cancelled once its reading side has ended (the peer
  // hung up or the connection broke), so a long call that waits for the user learns of it.
  base::Context life = base::Context::WithCancel(base::Context());  // changed under mu, read without it

  void LongCallStarted();
  void LongCallEnded();
  // Waits until no long call of this connection is running, or the connection is shut down by force.
  void WaitLongCalls();

  // The non-waiting put.
  Put TryPut(Line line);
  // The non-waiting put that, with nothing queued and nobody writing, writes the line at once from
  // the calling thread as far as the socket takes it (the rest goes to the writer, first in line).
  Put PutNow(Line line);
  // A reply waits for room up to reply_wait; when the time passes the connection is dropped. With
  // nothing queued and nobody writing it is written at once from the calling thread, as far as the
  // socket takes it without waiting; what is left goes to the writer, first in line.
  bool EnqueueReply(Line line);

  // Marks the connection closing and wakes its writer. Forced: also wakes a blocked read or write at
  // once (lines still queued are lost); graceful: the writer flushes, then half-closes.
  void Shutdown(bool force);
  // Stops the reading side only, so the handshake's reader returns while its reply can still go out.
  void ShutdownRead();
  // The hello deadline has passed: the reading side stops and a wait for a place ends.
  void HelloDeadline();
  bool HelloDeadlinePassed();
  // A place under the connection cap, handed over by a connection that leaves (under the server's
  // count lock); WaitForPlace waits for it until the hello deadline or a forced shutdown, and says
  // whether it came.
  void GrantPlace();
  bool WaitForPlace();
  bool PlaceGranted();
  // Whether the peer has sent anything, read or not yet read (never waits).
  bool HasInput();
  std::atomic<bool> heard{false};  // the reader has read bytes
  void MarkReadDone();
  bool Closing();
  void CloseFd();

  // The writing task's body.
  void WriterLoop();
  // Reads and throws away what the peer still sends, for at most one second, so that it sees our
  // last line rather than a reset.
  void Discard();

 private:
  bool WriteLines(std::vector<Line>& lines);
  // The direct write of EnqueueReply, entered with mu held and nothing queued or being written.
  bool WriteNow(std::unique_lock<std::mutex>& l, Line line);
};

// Lines cut from the socket under the line limit.
class LineReader {
 public:
  // kEnd: the peer ended its side (a last line without LF came as kLine first); kBroken: the read
  // failed (a reset, or our own forced shutdown).
  enum class Got { kLine, kEnd, kTooLong, kBroken };
  // heard: set once the first bytes have been read.
  LineReader(int fd, std::size_t max_line, std::atomic<bool>* heard = nullptr);
  Got Next(std::string& line);

 private:
  int fd_;
  std::atomic<bool>* heard_;
  nodeapi::LineBuffer lb_;
  std::vector<char> buf_;
  bool eof_ = false;
};

}  // namespace quiv::rpc
