// The log's way out to a descriptor (standard error in the daemon) that never holds up the thread
// that logs: a pipe nobody reads, a stopped terminal or a full socket costs log lines, never serving.
//
// Each line is written at once when the output takes it; what it cannot take now waits in a bounded
// buffer and is retried on the clock; a line that finds the buffer full is dropped and counted (the
// ring keeps it). Once the buffer has drained, one line tells how many were dropped. A write error
// (the reader gone, a closed descriptor) ends writing to the output for good.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/logring/ring.h"

namespace quiv::logring {

struct OutputOptions {
  int fd = STDERR_FILENO;               // kept open by the caller for the output's whole life
  std::shared_ptr<clock::Clock> clock;  // retries and the time of the dropped-lines line; required
  std::size_t buffer_bytes = 64 * 1024;
  std::chrono::milliseconds first_retry{50};   // doubled after each retry that finds no room, up to
  std::chrono::milliseconds last_retry{2000};  // this
};

class Output : public std::enable_shared_from_this<Output> {
 public:
  static std::shared_ptr<Output> New(OutputOptions opts);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Takes one finished line (with its line feed); never waits for the output.
  void Write(std::string_view line);
  // The writer for a RingLogger; it holds the output.
  Writer AsWriter();

  // Waits up to `limit` for the output to take what is buffered; for the last lines before exit.
  void Flush(std::chrono::milliseconds limit);

  std::uint64_t Dropped() const;  // lines dropped so far
  bool Ended() const;             // a write failed: nothing is written any more

 private:
  enum class Way { kWrite, kSend, kPolled };
  explicit Output(OutputOptions opts);
  void Open();

  // Writes from the buffer what the output takes now; under mu_. False when it took nothing.
  bool DrainLocked();
  // -1: the output cannot take it now; -2: it failed for good; else the bytes taken.
  ssize_t TryWrite(std::string_view data);
  std::string ReportLocked();
  void ArmRetry();
  void Retry();

  OutputOptions opts_;
  mutable std::mutex mu_;
  int fd_ = -1;      // where lines go: opts_.fd, or a descriptor of our own in non-blocking mode
  int own_fd_ = -1;  // that descriptor, closed with the output
  Way way_ = Way::kWrite;
  std::string buf_;  // bytes waiting, whole lines only but for the first one's written part
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last dropped-lines line
  bool ended_ = false;
  bool armed_ = false;
  std::chrono::milliseconds next_retry_;
};

// The daemon's output: standard error.
std::shared_ptr<Output> StderrOutput(std::shared_ptr<clock::Clock> clock);

}  // namespace quiv::logring
