// The real quivctl and quivlets programs against the real daemon (release build) in temporary
// folders, and against sockets that misbehave.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/die_with_parent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built quivctl and quivlets programs as child processes and checks their exit code,
// output and running time. Each test gets a fresh temporary home, and one environment list points
// client and daemon at the same runtime folder, so they meet at run/quivlets-node/node.sock. Ctl
// and Term go through RunProgram, which forks, feeds standard input, collects both outputs and
// reaps the child. StartDaemon forks the long-lived daemon, and TearDown stops it before the
// folder goes. The tests differ in what is behind the socket: the real daemon, nothing at all, or
// a listener that never answers.
const std::string kBin = QUIV_BIN_DIR;

struct Ran {
  int rc = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// Ends at end of file, which comes only when every copy of the write end is closed; that is why
// the parent closes its own copies right after the fork.
std::string Drain(int fd) {
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs a program with the given environment and standard input; waits at most `limit`.
Ran RunProgram(const std::string& bin, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& input = "",
               std::chrono::milliseconds limit = 20s) {
  // Close-on-exec keeps the original pipe ends out of the new program, while the dup2 copies on 0,
  // 1 and 2 survive. A child that still held the write end of its own standard input would never
  // see it end.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  auto start = std::chrono::steady_clock::now();
  // Taken before the fork, since the child can no longer ask for its own parent's id with getpid.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    quiv::testkit::DieWithParent(parent);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // execve wants null-terminated arrays of char*, so the casts only satisfy its signature. The
    // first entry is the program's own path.
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A program that exits without reading its input would otherwise raise SIGPIPE here and end the
  // whole test run. Ignored, the write just fails. The setting holds for the whole process from
  // then on.
  signal(SIGPIPE, SIG_IGN);
  // The input goes in before the readers start, so it has to fit in the pipe's buffer. The close
  // after it gives the child its end of file.
  if (!input.empty()) (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Ran r;
  // Two readers at once: a child that fills one pipe while the parent waits on the other would
  // block for good.
  std::thread t1([&] { r.out = Drain(out[0]); });
  std::thread t2([&] { r.err = Drain(err[0]); });
  auto until = start + limit;
  int st = 0;
  // Polls every 2 ms instead of blocking, so the limit can be enforced; the limit counts from
  // before the fork.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Both joins must come before the descriptors are closed and before r is returned, as the
  // threads write into it.
  t1.join();
  t2.join();
  ::close(out[0]);
  ::close(err[0]);
  // An exit with 3 gives 3, a kill at the limit gives 128 + 9 = 137, and a program that could not
  // be started gives the 127 from the child branch.
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X letters, so this must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/quiv-cli-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // This is the whole environment of each program; nothing from the tester's own shell gets in.
    // The order matters, because DaemonThatNeverAnswers picks entries 0 to 5 by position.
    env_ = {"HOME=" + root_.string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "TMPDIR=/tmp",
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"};
    // Only the path is set here. NoDaemon depends on the folder not existing, and
    // DaemonThatNeverAnswers creates it itself.
    sock_dir_ = root_ / "run" / "quivlets-node";
  }
  void TearDown() override {
    // The daemon is reaped first, so that it cannot write into the folder while it is being
    // removed.
    StopDaemon();
    fs::remove_all(root_);
  }
  void StartDaemon() {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t parent = ::getpid();
    // Stored before any later assertion can return early, so TearDown still stops a daemon that
    // never became ready.
    daemon_ = ::fork();
    if (daemon_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::string bin = kBin + "/quivlets-rader";
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      std::vector<char*> envp;
      for (auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The ready line says the socket is served.
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "no ready line";
    char buf[4096];
    // A daemon that dies early closes its end, which wakes poll as well; read then returns 0 and
    // the assertion fails at once instead of after 30 seconds.
    ASSERT_GT(::read(out[0], buf, sizeof buf), 0);
    // Kept open until StopDaemon, so that a later line on the daemon's standard output does not
    // meet a closed pipe.
    daemon_out_ = out[0];
  }
  void StopDaemon() {
    // Does nothing when no daemon was started, so TearDown can call it for every test.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int st;
      ::waitpid(daemon_, &st, 0);
      daemon_ = -1;
      ::close(daemon_out_);
    }
  }
  Ran Ctl(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(kBin + "/quivctl", args, env_, input);
  }
  Ran Term(const std::vector<std::string>& args) { return RunProgram(kBin + "/quivlets", args, env_); }

  fs::path root_, sock_dir_;
  std::vector<std::string> env_;
  pid_t daemon_ = -1;
  int daemon_out_ = -1;
};

TEST_F(ClientsTest, AgainstTheRealDaemon) {
  StartDaemon();
  auto r = Ctl({"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.out.rfind("Quivlets Node ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nsanctuary: signed out"), std::string::npos) << r.out;
  r = Ctl({"status", "--json"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["auth"]["state"], "signed_out");
  r = Ctl({"diag", "info"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("socket " + (sock_dir_ / "node.sock").string() + "\n"), std::string::npos) << r.out;
  r = Ctl({"diag", "logs", "-n", "5", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out).is_array());
  r = Ctl({"talk", "start"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("quivctl: talk.start: ", 0), 0u) << r.err;
  // The hook answers nothing to the agent and never complains, whatever the daemon says.
  r = Ctl({"hook", "stop"}, R"({"session_id":"abc","hook_event_name":"Stop"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = Ctl({"shellhook", "precmd", "--exit", "0"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  // quivlets stops at sign-in before any workbench call.
  r = Term({"ls"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err,
            "You are signed out of your sanctuary on this laptop. Open Quivlets Node and sign in, then try "
            "again.\n");
}

TEST_F(ClientsTest, NoDaemon) {
  auto r = Ctl({"status"});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err,
            "quivctl: the node is not running (no socket at " + (sock_dir_ / "node.sock").string() + ")\n");
  r = Term({"ls"});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err, "Quivlets Node is not running on this laptop. Open Quivlets Node, then try again.\n");
  // The last word is no real hook name, and it too must end silently with 0.
  for (const char* word : {"stop", "permission-request", "nope"}) {
    r = Ctl({"hook", word}, R"({"session_id":"abc"})");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_LT(r.took, 2500ms);
  }
  r = Ctl({"hook", "stop"}, "{not json");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out + r.err, "");
  r = Ctl({"version"});
  EXPECT_EQ(r.out, "quivctl 0.1.0 (release)\n");
  r = Ctl({"--socket-dir", "/x", "status"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(
      r.err.rfind("--socket-dir exists only in a test build (-tags simrig); this is a release build\n", 0),
      0u);
  r = Term({"--token-file=/x"});
  EXPECT_EQ(r.rc, 2);
  r = Term({"version"});
  EXPECT_EQ(r.out, "quivlets 0.1.0\n");
}

TEST_F(ClientsTest, DaemonThatNeverAnswers) {
  // A socket that accepts and then says nothing: the hook gives up within its dial budget.
  fs::create_directories(sock_dir_);
  // The temporary stream closes at the end of the statement, so the token is on disk before a
  // client looks for it.
  std::ofstream(sock_dir_ / "node.token") << "tok\n";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = (sock_dir_ / "node.sock").string();
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog, so the client
  // connects, sends, and waits for a reply.
  ASSERT_EQ(::listen(fd, 16), 0);
  auto r = Ctl({"hook", "userpromptsubmit"}, R"({"session_id":"abc","prompt":"hi"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The lower bound shows that the hook really waited for an answer and did not fail at once, as
  // it would with no socket.
  EXPECT_GE(r.took, 1500ms);
  // It gives up after its wait; the bound only catches a hook that waited on the daemon for good.
  EXPECT_LT(r.took, 15s);
  r = Ctl({"shellhook", "precmd"});
  EXPECT_EQ(r.rc, 0);
  // Runs the same command with QUIVLETS_WB_SID set. It calls RunProgram directly because Ctl
  // passes env_ as it stands.
  r = RunProgram(kBin + "/quivctl", {"shellhook", "precmd"},
                 {"QUIVLETS_WB_SID=s1", env_[0], env_[1], env_[2], env_[3], env_[4], env_[5]});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out + r.err, "");
  // Within its dial budget; the bound only catches a prompt hook that hung the shell.
  EXPECT_LT(r.took, 15s);
  ::close(fd);
}

}  // namespace
