// The Shortcuts runner: the program started by argv with a time limit, its output collected while
// its end is awaited, and a run's input and output passed through a private folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/handscore/handsos/handsos.h"

// Runs a configured command-line program and hands back its exit status and text. RunShortcut
// makes a fresh private folder, writes the optional input there, builds the arguments and calls
// Exec, then prefers the text of the output file to what the program printed. Exec spawns the
// program in its own process group and alternates between checking for its end and draining its
// pipe, so that neither side blocks the other. Past the time limit the group is signalled and the
// call is refused. The private folder is removed on the way out, whatever the outcome.
extern char** environ;

namespace quiv::handsos {

namespace {

tl::unexpected<ToolError> Internal() {
  return handscore::Refuse("internal", "the helper could not finish that");
}

// A random UUID in upper case. The two masks set the version and variant bits: a byte 6 of 0xAB
// becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
std::string NewUuid() {
  unsigned char b[16];
  base::RandomFill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The error code overload keeps a failed removal from throwing; the result of the run stands
// either way.
void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

ShortcutsRunner::ShortcutsRunner(ShortcutsConfig cfg) : cfg_(std::move(cfg)) {
  tmpdir_ = cfg_.tmpdir;
  if (tmpdir_.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, since the paths built from it are handed to another
    // program as arguments.
    tmpdir_ = t && t[0] == '/' ? t : "/tmp";
  }
}

tl::expected<RunResult, ToolError> ShortcutsRunner::Exec(const std::vector<std::string>& args,
                                                         int timeout_sec) {
  // A program that is not there is known without a process made for it to fail in.
  if (::access(cfg_.program.c_str(), X_OK) != 0)
    return handscore::Refuse("shortcuts_unavailable", "Shortcuts could not be started");
  int fds[2];
  // Close-on-exec keeps both ends out of the spawned program; the copy that dup2 makes as its
  // descriptor 1 does not inherit that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Internal();
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is the protocol's own pipe: the program gets nothing from it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the time limit reaches whatever the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_s;
  argv_s.push_back(cfg_.program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s is complete: a later push_back could move the strings and
  // leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cfg_.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's own write end has to go, or the read end would never report end of file.
  wr.reset();
  if (rc != 0) return handscore::Refuse("shortcuts_unavailable", "Shortcuts could not be started");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  std::string out;
  bool eof = false;
  auto pump = [&](int wait_ms) {
    // After end of file a poll on the pipe would return at once, so the wait becomes a plain sleep
    // and the loop does not spin.
    if (eof) {
      if (wait_ms > 0) ::poll(nullptr, 0, wait_ms);
      return;
    }
    pollfd p{rd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n <= 0) return;
    char buf[65536];
    ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got > 0) {
      // Output past kMaxOutput is still read but dropped; a program left with a full pipe would
      // block in its write and never end.
      size_t room = out.size() < kMaxOutput ? kMaxOutput - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
    }
  };
  int status = 0;
  for (;;) {
    // Asked before the clock, so a program that has already ended is reported as finished even
    // when the limit has just passed.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGTERM);
      // After SIGTERM the program has the grace period to end, looked at every 10 ms; only then
      // does SIGKILL follow, and the blocking wait reaps it.
      auto until = std::chrono::steady_clock::now() + cfg_.grace;
      bool ended = false;
      while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        ::poll(nullptr, 0, 10);
      }
      if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      return handscore::Refuse("shortcut_timeout", "that Shortcut took too long");
    }
    pump(static_cast<int>(cfg_.poll.count()));
  }
  // What is still in the pipe, while the time limit lasts (a process the program left behind may
  // hold it open).
  while (!eof && std::chrono::steady_clock::now() < deadline) pump(static_cast<int>(cfg_.poll.count()));
  RunResult r;
  // A death by signal is reported the way a shell does it, as 128 plus the signal: SIGKILL, 9,
  // gives 137. A non-zero status is a result here, not an error.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  r.output = base::IsValidUtf8(out) ? std::move(out) : std::string();
  return r;
}

tl::expected<RunResult, ToolError> ShortcutsRunner::RunShortcut(const std::string& name,
                                                                const std::optional<std::string>& input,
                                                                int timeout_sec) {
  std::string dir = tmpdir_ + "/hands-" + NewUuid();
  // mkdir fails on a name that exists, so the folder is new and open to this user alone.
  if (::mkdir(dir.c_str(), 0700) != 0) return Internal();
  std::vector<std::string> args = {"run", name};
  if (input) {
    std::string in = dir + "/in.txt";
    if (!base::WriteFileAtomic(in, *input, 0600)) {
      RemoveTree(dir);
      return Internal();
    }
    args.push_back("--input-path");
    args.push_back(in);
  }
  std::string out_path = dir + "/out.txt";
  args.insert(args.end(), {"--output-path", out_path, "--output-type", "public.plain-text"});
  auto r = Exec(args, timeout_sec);
  if (!r) {
    RemoveTree(dir);
    return r;
  }
  // When the program wrote no output file, or one that is not UTF-8, the text Exec collected from
  // standard output stays in place.
  if (auto text = base::ReadFile(out_path); text && base::IsValidUtf8(*text)) r->output = std::move(*text);
  RemoveTree(dir);
  return r;
}

}  // namespace quiv::handsos
