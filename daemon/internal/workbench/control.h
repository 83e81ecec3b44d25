// A tmux client in control mode: commands go in one line at a time, and out come reply blocks
// (%begin ... %end/%error), the pane's output (%output, octal-escaped) and notifications. Replies
// arrive in the order the commands were written, so each command queues a one-reply slot before it is
// written and the reader fills the oldest slot; a caller that gave up leaves its slot in the queue, so
// a late reply cannot shift the replies of later commands.
//
// Every client of an owner is read by one ControlReader: a single poll loop on one task of the
// injected executor, so the number of live sessions never takes the executor's workers. The callbacks
// run on that loop: they must be quick, and a Do or Close from inside one cannot wait for the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/clock/executor.h"

namespace quiv::workbench {

inline const base::Error kErrControlClosed = base::Error::Sentinel("workbench: tmux control client closed");
inline const base::Error kErrTmuxCommand = base::Error::Sentinel("workbench: tmux refused a command");

using OutputFn = std::function<void(std::string_view pane, std::string_view bytes)>;
using NoticeFn = std::function<void(std::string_view name, std::string_view rest)>;

std::string HexArgs(std::string_view bytes);
std::string FirstWord(std::string_view cmd);
// The words of a tmux reply line, split on white space.
std::vector<std::string> Fields(std::string_view s);
std::string DecodeOctal(std::string_view text);

// What tmux says of a pane's end, asked with kPaneEndFormat: dead or not, and its exit status when
// it recorded one (none after a signal, nor while it has not reaped the pane's process).
inline constexpr const char* kPaneEndFormat = "#{pane_dead} #{pane_dead_status}";
struct PaneEnd {
  bool dead = false;
  std::optional<int> status;
};
PaneEnd ReadPaneEnd(std::string_view line);
// Single-quotes a control-command argument: every "'" becomes '\'' (a quote, an escaped quote, a
// quote); tmux's parser reads the result as one word with no expansion of "$" or "~".
std::string QuoteArg(std::string_view arg);
bool IsNotice(std::string_view word);

struct Reply {
  std::vector<std::string> lines;
  bool err = false;
};

// The reading side of the protocol, without a process: fed line by line.
class ControlParser {
 public:
  ControlParser(std::function<void(Reply)> on_reply, OutputFn on_output, NoticeFn on_notice);
  void Line(std::string_view line);

 private:
  void Notice(std::string_view word, std::string_view rest);
  std::function<void(Reply)> on_reply_;
  OutputFn on_output_;
  NoticeFn on_notice_;
  bool open_ = false;
  std::string number_;
  std::vector<std::string> lines_;
};

class Control;

// The one reading loop of many control clients. The loop runs as a single task on the executor while
// at least one client is open and ends when the last one has; an idle reader holds no worker.
class ControlReader {
 public:
  explicit ControlReader(std::shared_ptr<clock::Executor> executor);
  ~ControlReader();
  ControlReader(const ControlReader&) = delete;
  ControlReader& operator=(const ControlReader&) = delete;

  // Kills the clients still open and waits until the loop has ended: on return no callback of any
  // client of this reader runs any more. Must not run on the loop.
  void Shutdown();
  // Clients being read (for tests and figures).
  size_t Clients() const;
  // Keeps the loop running (started now if it is not) until the token is dropped, with or without
  // clients. Work that attaches many clients from several executor tasks takes one first: the loop is
  // then queued before those tasks, so they never fill every worker while waiting for replies that only
  // the loop can read. Shutdown must not run while a token is held.
  std::shared_ptr<void> KeepRunning();
  // Calls fn once, on the reading loop, when fd becomes readable (a process handle whose process has
  // ended); fn must not block (it hands its work on). The descriptor stays the caller's: Unwatch it
  // before closing it. A watch alone does not keep the loop running. 0 when nothing can be watched.
  uint64_t Watch(int fd, std::function<void()> fn);
  void Unwatch(uint64_t token);

  struct State;

 private:
  friend class Control;
  std::shared_ptr<State> s_;
};

// A reader on the default executor, for clients attached without one of their own.
std::shared_ptr<ControlReader> DefaultControlReader();

class Control : public std::enable_shared_from_this<Control> {
 public:
  // Starts argv (its standard error is not read) and waits up to 10 s for tmux's answer to the attach.
  // Its output is read by `reader` (the default reader when null) for the client's life.
  static base::Result<std::shared_ptr<Control>> Attach(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env,
                                                       const std::string& dir, OutputFn on_output,
                                                       NoticeFn on_notice,
                                                       std::shared_ptr<ControlReader> reader);
  ~Control();

  // One command; a limit of zero or less means 10 s (real time).
  base::Result<std::vector<std::string>> Do(std::string_view cmd,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  bool Done() const;
  // fn runs once when the client has ended (on the reading loop; at once when it has already ended);
  // it must not block.
  void OnEnd(std::function<void()> fn);
  // True when the client ended within the wait.
  bool WaitDone(std::chrono::milliseconds wait) const;
  // Closes standard input, waits up to 2 s for the end, then kills the client. On return the reading
  // task has ended and no callback runs any more.
  void Close();
  pid_t Pid() const { return pid_; }

 private:
  friend class ControlReader;
  friend struct ControlReader::State;
  struct Slot {
    bool has = false;
    Reply reply;
  };
  Control(OutputFn on_output, NoticeFn on_notice);
  void Deliver(Reply r);
  // The reading loop's side: bytes of standard output, then the end of it.
  void Feed(std::string_view bytes);
  void Finish();
  bool OnReaderLoop() const;

  OutputFn on_output_;
  NoticeFn on_notice_;
  pid_t pid_ = -1;
  base::UniqueFd in_;
  base::UniqueFd out_;
  std::shared_ptr<ControlReader::State> reader_;
  // Touched by the reading loop only.
  std::unique_ptr<ControlParser> parser_;
  std::string pending_;
  std::vector<Reply> held_;  // replies read in the chunk being read, handed over at its end
  mutable std::mutex mu_;    // writing to `in_`, the slots, done_
  mutable std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> waiters_;
  bool done_ = false;
  bool reader_done_ = false;
  std::function<void()> on_end_;
};

}  // namespace quiv::workbench
