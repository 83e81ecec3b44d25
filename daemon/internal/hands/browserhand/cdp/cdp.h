// Our own DevTools client. The browser is started with its DevTools on a pipe pair (commands in on
// descriptor 3, replies and events out on descriptor 4, each message ended by a NUL), never on a
// port: any local process could reach a port and drive the profile. One reader task on the
// executor routes replies by id and events by flattened session id. The client logs nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/executor.h"

namespace quiv::cdp {

// One message larger than this fails the call it answers; the reader skips to the next separator.
inline constexpr size_t kMaxMessage = 64u << 20;

struct Flag {
  std::string name;
  std::optional<std::string> value;  // none: a bare switch
};

// "--name=value" split at the first "="; a name given twice keeps its last value, in the place of
// its first.
std::vector<Flag> SplitFlags(const std::vector<std::string>& flags);

struct Options {
  std::string path;
  std::vector<Flag> flags;
  std::vector<std::string> env;  // exactly the environment the program gets
  std::shared_ptr<clock::Executor> executor;
};

// Starts `path` with `args` and exactly `env`, in a process group of its own, its output to
// /dev/null; `in_fd` and `out_fd`, when not negative, become its descriptors 3 and 4.
base::Result<int> Spawn(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int in_fd = -1, int out_fd = -1);
// Waits for the child to exit (reaps it).
void WaitExit(int pid);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handler = std::function<void(const std::string& session, const nlohmann::json& params)>;

  // Starts the browser with "--remote-debugging-pipe" added and the reader running.
  static base::Result<std::shared_ptr<Client>> Launch(Options opts);
  ~Client();

  int Pid() const { return pid_; }

  // One command; waits for its reply until the context ends (30 s when it has no deadline).
  base::Result<nlohmann::json> Call(const base::Context& ctx, const std::string& method,
                                    nlohmann::json params = nlohmann::json::object(),
                                    const std::string& session = "");
  // One command whose reply nobody waits for. Safe from a handler.
  void Send(const std::string& method, nlohmann::json params, const std::string& session = "");

  // Handlers run on the reader task, one at a time, in the order of the events: they must not wait
  // for a reply (post that work elsewhere). `session` "*" matches every session, "" the browser's own.
  uint64_t On(const std::string& method, const std::string& session, Handler h);
  void Off(uint64_t id);
  // Runs once when the reader ends (the browser closed its end, or Close).
  void OnEnd(std::function<void()> f);

  bool Ended() const;
  // Kills the browser's process group, stops the reader and waits for it (unless called from it).
  void Close();

 private:
  struct Slot {
    std::optional<nlohmann::json> reply;
    std::string error;
    bool done = false;
  };
  struct Sub {
    uint64_t id;
    std::string method, session;
    Handler h;
  };

  Client() = default;
  void Read();
  void Dispatch(std::string_view msg);
  void FailCall(int64_t id, const std::string& why);
  bool Write(const nlohmann::json& msg);

  int pid_ = 0;
  int to_ = -1, from_ = -1, wake_r_ = -1, wake_w_ = -1;
  std::mutex write_mu_;
  std::atomic<int64_t> next_id_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  std::vector<Sub> subs_;
  uint64_t next_sub_ = 0;
  std::vector<std::function<void()>> on_end_;
  bool ended_ = false;
  bool closing_ = false;
  std::thread::id reader_;
};

}  // namespace quiv::cdp
