// The speech child, as the daemon runs it: found beside the daemon, started in the sandbox with an
// empty environment, working folder "/", a process group of its own and standard error discarded,
// and spoken to over its standard input and output in length-prefixed frames (4-byte big-endian
// length of kind and payload, 1 to 16 MiB; the kind; the payload). One request at a time, each
// answered by K or E. The child's waiter and each frame's reader are tasks of the injected executor;
// the time limits run on the injected clock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "internal/talk/talk.h"

namespace quiv::sttchild {

inline const base::Error kErrBadFrame = base::Error::Sentinel("sttchild: bad frame");
inline const base::Error kErrEOF = base::Error::Sentinel("sttchild: EOF");
inline constexpr std::size_t kMaxFrame = 16u << 20;
// No recogniser says that much about two minutes of speech: a longer answer is a bad frame.
inline constexpr std::size_t kMaxText = 1u << 20;
inline constexpr std::string_view kHello = "quivlets-stt/1";

struct Frame {
  char kind = 0;
  std::string payload;
};

// Gives up to n bytes: how many, 0 at the end of input, -1 on an error.
using Reader = std::function<long(char* out, std::size_t n)>;
base::Result<Frame> ReadFrame(const Reader& in);
base::Result<Frame> ReadFrameFd(int fd);
base::Status WriteFrame(int fd, char kind, std::string_view payload);

// The child program: with honour_env (the test build only) QUIVLETS_NODE_STT_BIN as it is; else quivlets-stt
// beside the executable, in ../Helpers or ../libexec, when it is an executable regular file; else "".
std::string FindBin(const std::string& exe, bool honour_env);

struct Config {
  std::string bin;                       // required
  std::string dir;                       // the daemon's config folder: walled
  std::string socket_dir;                // the child's own writable folder (made 0700)
  std::vector<std::string> extra_walls;  // the socket folder, the data folder
  std::vector<std::string> read_files;   // the verified model file
  bool unsandboxed = false;
  clock::Duration start_timeout{0};  // the hello; 10 s when 0 or less
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
};

class Child final : public talk::LocalEngine, public std::enable_shared_from_this<Child> {
 public:
  struct State;
  Child(Config c, pid_t pid, int in, int out);
  ~Child() override;

  base::Status OpenModel(const base::Context& ctx, const std::string& path);
  base::Result<std::string> Transcribe(const base::Context& ctx, std::span<const std::int16_t> pcm) override;
  bool Alive() override;
  // Ends the child: Q, its input closed, 300 ms to leave, then its group killed; returns once reaped.
  void Close() override;
  pid_t Pid() const { return pid_; }

  // For Start: the first frame, within the start timeout.
  base::Result<Frame> ReadFirst(const base::Context& ctx);

 private:
  base::Result<std::string> Call(const base::Context& ctx, char kind, std::string_view payload);
  base::Result<Frame> Read(const base::Context& ctx, std::optional<clock::Duration> limit);
  void KillLocked();

  Config c_;
  pid_t pid_;
  int in_, out_;
  std::mutex mu_;  // one request at a time
  bool dead_ = false;
  std::shared_ptr<State> st_;
};

base::Result<std::shared_ptr<Child>> Start(const base::Context& ctx, Config c);

}  // namespace quiv::sttchild
