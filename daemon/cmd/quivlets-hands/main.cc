// quivlets-hands: the hands helper. It serves its tools over standard input and output to one
// parent, the daemon installed beside it, and refuses to run for anyone else.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/handscore/handscore.h"
#include "internal/handscore/handsos/handsos.h"

// Checks the environment, the arguments and the parent process, in that order, before reading any
// input, then serves requests sent one per line. A reader thread splits standard input into lines
// and queues them, a pump thread hands them to the server one at a time, and the main thread stays
// in the system object's loop. When input ends, the reader waits a limited time for queued work
// and then ends the process for all threads.
extern char** environ;

namespace {

using namespace quiv;

// Applies to everything held right after a read, before lines are split off: 4,000,000 bytes pass,
// one more ends the helper with 65.
constexpr size_t kMaxBuffered = 4'000'000;
// Used for two waits in a row at the end of input, first for the queue and then for the server.
constexpr double kEndWaitSeconds = 30;

// The process ends here, with every other thread still where it is: no destructor may run under a
// tool call in flight.
[[noreturn]] void End(int code) {
  // _exit does not flush stdio buffers, so that is done first.
  std::fflush(nullptr);
  ::_exit(code);
}

[[noreturn]] void Die(int code, const std::string& message) {
  base::WriteAll(2, message + "\n");
  End(code);
}

void Out(const std::string& line) { base::WriteAll(1, line + "\n"); }

std::string Verdict(const handscore::PeerVerdict& v) {
  if (v.ours) return R"({"verdict":"ours"})";
  return *handscore::Server::Write({{"verdict", "refused"}, {"why", v.why}});
}

// Push never waits for room, so the reader can go on to notice the end of input while a tool call
// is running.
class Lines {
 public:
  void Push(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // False once the stream has ended and is empty.
  bool Pop(std::string& line) {
    std::unique_lock lock(mu_);
    // Lines queued before Finish are still handed out; the list is empty here only once the stream
    // has finished.
    cv_.wait(lock, [&] { return finished_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool finished_ = false;
};

struct Consumed {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> test_env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view var(*e);
    // An entry without "=" counts as a name in full, since find then gives npos.
    std::string_view name = var.substr(0, var.find('='));
    if (name.substr(0, std::strlen("QUIVLETS_HANDS_TEST_")) == "QUIVLETS_HANDS_TEST_")
      test_env.emplace_back(name);
  }
  if (!test_env.empty()) {
    // Sorting makes the message independent of the environment's order.
    std::sort(test_env.begin(), test_env.end());
    std::string joined;
    for (const auto& n : test_env) joined += (joined.empty() ? "" : ",") + n;
    Die(78, "test_mode_refused: " + joined);
  }

  // With an argc of 0 this gives an empty list instead of starting past the end of argv.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty() && args[0] == "--version") {
    Out(std::string(handscore::kHelperName) + " " + handscore::kHelperVersion);
    End(0);
  }
  if (args.size() == 1 && args[0] == "--check-parent") {
    handscore::ProcInspector inspector;
    auto verdict = handscore::CheckParent(inspector, ::getppid());
    Out(Verdict(verdict));
    End(verdict.ours ? 0 : 77);
  }
  if (!args.empty())
    Die(64, std::string("usage: ") + handscore::kHelperName +
                " (started by the node daemon; takes no arguments)");

  handsos::Config cfg = handsos::FromEnvironment();
  // Copied now because cfg is moved from on the next line.
  std::string home = cfg.home;
  auto os = std::make_shared<handsos::LinuxHandsOS>(std::move(cfg));

  {
    handscore::ProcInspector inspector;
    // Must come before the reader thread starts, so that a refused parent's input stays unread.
    auto verdict = handscore::CheckParent(inspector, ::getppid());
    if (!verdict.ours) Die(77, "parent_not_ours: " + verdict.why);
  }

  // The server writes each answer as one line in one write, under its lock.
  auto server = std::make_shared<handscore::Server>(os, Out, home);
  auto lines = std::make_shared<Lines>();
  auto consumed = std::make_shared<Consumed>();

  // Both threads live until the process ends through End.
  std::thread pump([server, lines, consumed] {
    std::string line;
    while (lines->Pop(line)) server->Handle(line);
    std::lock_guard lock(consumed->mu);
    consumed->done = true;
    consumed->cv.notify_all();
  });

  std::thread reader([server, lines, consumed] {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = ::read(0, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error is treated like the end of input.
      if (n <= 0) break;
      buf.append(chunk.data(), static_cast<size_t>(n));
      if (buf.size() > kMaxBuffered) Die(65, "input line too large");
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        // The view points into buf, which is erased below, so the queue gets its own copy. Invalid
        // UTF-8 is dropped without an answer.
        if (base::IsValidUtf8(line)) lines->Push(std::string(line));
      }
      // Keeps an unfinished tail for the next read: from "a\nbc" the line "a" is queued and "bc"
      // stays.
      buf.erase(0, start);
    }
    // An unfinished last line left in buf is discarded here.
    lines->Finish();
    {
      std::unique_lock lock(consumed->mu);
      // The limit keeps a stuck tool call from holding the process open for ever.
      consumed->cv.wait_for(lock, std::chrono::duration<double>(kEndWaitSeconds),
                            [&] { return consumed->done; });
    }
    server->Drain(kEndWaitSeconds);
    End(0);
  });

  // Runs on the main thread; should it return, the process ends with 0 whatever the other threads
  // are doing.
  os->RunLoop();
  End(0);
}
