// Round trips through the helper's own pipes, started by the stand-in daemon from a root-owned
// folder: a tools/call of shortcuts_list whose start fails (the tool path: a thread hand-off more)
// beside a ping, and the ping beside the floor of the same line echoed by a C child (cat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/files.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Owns one child process and the parent's ends of two pipes, joined to the child's standard input
// and output. The destructor closes the pipes, sends SIGTERM and waits, so no zombie is left.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. The copies made by adddup2 as
    // descriptors 0 and 1 do not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("DISPLAY=", 0) != 0 && std::string_view(*e).rfind("LD_", 0) != 0)
        env_s.push_back(*e);
    std::vector<char*> env;
    // Pointers are taken only once env_s is complete: a push_back that grows the vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    // posix_spawn returns an error number rather than -1. Resetting pid_ makes ok() false and
    // keeps the destructor from signalling anything.
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  // Writes the line, reads one line back.
  bool RoundTrip(const std::string& line) {
    if (!quiv::base::WriteAll(to_, line)) return false;
    for (;;) {
      // Looks in the buffer before reading, since one read can bring part of a line or more than
      // one. Whatever follows the newline stays for the next call.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

std::string Install() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/hands-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    ::chmod(d.c_str(), 0755);
    fs::copy_file(HANDS_BIN, d + "/quivlets-hands");
    fs::copy_file(HANDS_PARENT, d + "/quivlets-rader");
    ::chmod((d + "/quivlets-hands").c_str(), 0755);
    ::chmod((d + "/quivlets-rader").c_str(), 0755);
    static const std::string* made = new std::string(d);  // outlives the static it is copied from
    // atexit takes a plain function pointer, so the lambda cannot capture and reaches the path
    // through the static `made`.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*made, ec);
    });
    return d;
  }();
  return dir;
}

void Loop(benchmark::State& state, Child& c, const std::string& line) {
  if (!c.ok()) return state.SkipWithError("no child");
  for (auto _ : state)
    if (!c.RoundTrip(line)) return state.SkipWithError("no answer");
}

// Both helper benchmarks share this one process. The initialize exchange happens once, before the
// timed loop, so its cost is not in the figures.
Child& Helper() {
  static Child* c = [] {
    auto* h = new Child({Install() + "/quivlets-rader"});
    h->RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                 "\n");
    return h;
  }();
  return *c;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n";

void BM_ToolCallShortcutsList(benchmark::State& state) {
  Loop(state, Helper(),
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"shortcuts_list"}})"
       "\n");
}
// Most of a round trip is spent in another process, which this thread's CPU time does not count,
// so the wall clock is used.
BENCHMARK(BM_ToolCallShortcutsList)->UseRealTime();

void BM_Ping_Floor(benchmark::State& state) { Loop(state, Helper(), kPing); }
BENCHMARK(BM_Ping_Floor)->UseRealTime();

void BM_RawPipeEcho_Floor(benchmark::State& state) {
  static Child* cat = new Child({"/bin/cat"});
  Loop(state, *cat, kPing);
}
BENCHMARK(BM_RawPipeEcho_Floor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
