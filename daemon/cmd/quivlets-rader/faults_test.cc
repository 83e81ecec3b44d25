// Black-box tests of the real daemon under a faulty environment: standard error on a pipe that nobody
// reads or whose reader is gone, a per-user thread limit, the connection cap, clients that shut their
// writing side, a socket removed under the running daemon, and a settings file too large to read.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>

#include "blackbox_rig.h"
#include "internal/rpc/rpc_testkit.h"
#include "testing/sanitizer.h"

namespace quiv::rader {
namespace {
namespace faults_e2e {

using SteadyClock = std::chrono::steady_clock;
using ::testing::HasSubstr;

using quiv::testkit::kSanitized;

// Polls cond until it holds or the deadline passes.
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto until = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::chrono::milliseconds Left(SteadyClock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
  return left.count() > 0 ? left : 0ms;
}

// The release daemon as the fault cases start it, with folders of its own under root: its standard
// error in the file or on a pipe, and its ready line read for the socket's path.
class FaultDaemon : public Daemon {
 public:
  enum class Stderr { kFile, kPipe };

  using Daemon::Daemon;

  void Start(Stderr err = Stderr::kFile) {
    StderrToPipe(err == Stderr::kPipe);
    Daemon::Start(kRelease);
  }
  // The ready line's socket path, or "" when none came in time.
  std::string Ready(std::chrono::milliseconds limit = 30s) {
    auto line = StdoutLine(limit);
    if (!line) return "";
    json j = json::parse(*line, nullptr, false);
    return j.is_object() ? j.value("socket", "") : "";
  }
  std::string StderrFile() { return Daemon::Stderr(); }
};

// One local API client whose every wait has a deadline: a daemon that stops answering fails the test
// instead of hanging it.
class Client {
 public:
  // Connects without waiting (a full backlog is a failure, not a wait). With as_uid, this thread
  // alone connects as that user (the peer check reads the connecting thread's effective user).
  explicit Client(const std::string& socket, uid_t as_uid = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (as_uid != 0) ::syscall(SYS_setresuid, -1, as_uid, -1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (as_uid != 0) ::syscall(SYS_setresuid, -1, 0, -1);
    int fl = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  bool SendRaw(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next line, or nullopt at end of input or after the limit.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 10s) {
    auto until = SteadyClock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(Left(until).count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Every line up to end of input (within the limit); false when the limit passed first.
  bool AllLines(std::vector<json>& out, std::chrono::milliseconds limit = 10s) {
    auto until = SteadyClock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out.push_back(json::parse(buf_.substr(0, nl), nullptr, false));
        buf_.erase(0, nl + 1);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(Left(until).count())) <= 0) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 0) return false;
      if (n == 0) return true;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // The reply to a request (events before it are skipped), or nullopt.
  std::optional<json> Call(const std::string& method, const json& params = json::object(),
                           std::chrono::milliseconds limit = 10s) {
    int id = ++next_id_;
    if (!SendRaw(Request(id, method, params))) return std::nullopt;
    auto until = SteadyClock::now() + limit;
    for (;;) {
      auto line = Line(Left(until));
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
  }
  // True when the hello was admitted.
  bool Hello(const std::string& token, std::chrono::milliseconds limit = 10s) {
    auto r = Call("hello", HelloParams(token), limit);
    return r && r->contains("result");
  }

  static json HelloParams(const std::string& token) {
    return {
        {"token", token},
        {"contract", "0.2.3"},
        {"client", {{"kind", "test"}, {"name", "faults_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}};
  }
  static std::string Request(const json& id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int next_id_ = 0;
  std::string buf_;
};

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = TestRoot("rader-faults-"); }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Clients that connect, say hello and leave, from a few threads at once; how many were admitted.
int Churn(const std::string& socket, const std::string& token, int clients, int threads) {
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, n = clients / threads] {
      for (int i = 0; i < n; ++i) {
        Client c(socket);
        if (c.ok() && c.Hello(token, 5s)) ++admitted;
      }
    });
  }
  for (auto& t : ts) t.join();
  return admitted;
}

// A test that dies, even by SIGKILL, takes the daemon it started with it: none is left holding the
// test runner's output pipe until the time limit.
TEST_F(FaultsTest, DaemonDiesWithTheTestThatStartedIt) {
  int pid_pipe[2];
  ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
  const pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  if (harness == 0) {
    // The harness adopts the orphans below it, so that it can reap the daemon and see how it ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t test = ::fork();
    if (test == 0) {
      FaultDaemon d(root_);
      d.Start();
      pid_t daemon = d.Ready().empty() ? -1 : d.Pid();
      (void)!::write(pid_pipe[1], &daemon, sizeof daemon);
      for (;;) ::pause();  // killed here, the daemon running
    }
    ::close(pid_pipe[1]);
    pid_t daemon = -1;
    if (::read(pid_pipe[0], &daemon, sizeof daemon) != sizeof daemon || daemon <= 0) ::_exit(10);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    int st = 0;
    bool ended = WaitFor(20s, [&] { return ::waitpid(daemon, &st, WNOHANG) == daemon; });
    if (!ended) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
      ::_exit(11);
    }
    ::_exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? 0 : 12);
  }
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(harness, &st, 0), harness);
  ASSERT_TRUE(WIFEXITED(st));
  // 10: no daemon came up; 11: the daemon outlived the killed test; 12: it ended some other way.
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(FaultsTest, StderrNobodyReadsNeverHoldsUpServing) {
  FaultDaemon d(root_);
  d.Start(FaultDaemon::Stderr::kPipe);
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();

  // Every connection logs two lines: far more than the pipe and the daemon's buffer hold. Under the
  // sanitizers a connection costs ten times as much, so fewer of them keep the suite quick there.
  const int clients = kSanitized ? 600 : 2000;
  EXPECT_EQ(Churn(socket, token, clients, 4), clients);
  Client c(socket);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Hello(token, 1s));
  auto t0 = SteadyClock::now();
  // Still answering: a server whose connections were stuck behind the churn would not answer at all.
  auto st = c.Call("status.get", json::object(), 10s);
  ASSERT_TRUE(st && st->contains("result"));
  EXPECT_LT(SteadyClock::now() - t0, 10s);
  // The connections' threads are gone again: none is stuck in a write to the log.
  EXPECT_TRUE(WaitFor(10s, [&] { return d.Threads() < 40; })) << d.Threads() << " threads";

  // Once the pipe is read again, the lines that did not fit are counted in one line.
  std::string seen;
  bool told = WaitFor(10s, [&] {
    char b[65536];
    for (;;) {
      pollfd p{d.ErrPipe(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(d.ErrPipe(), b, sizeof b);
      if (n <= 0) break;
      seen.append(b, static_cast<std::size_t>(n));
    }
    return seen.find("log lines dropped: the output did not take them") != std::string::npos;
  });
  EXPECT_TRUE(told) << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
  // Only whole lines reached the pipe.
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);)
    ASSERT_THAT(line, ::testing::MatchesRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T.*Z [A-Z]+ +[a-z]+: .*")) << line;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(FaultsTest, StderrReaderGoneDaemonServesOn) {
  FaultDaemon d(root_);
  d.Start(FaultDaemon::Stderr::kPipe);
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  d.CloseErrPipe();
  EXPECT_EQ(Churn(socket, token, 20, 1), 20);
  ASSERT_TRUE(d.Running());
  Client c(socket);
  ASSERT_TRUE(c.Hello(token));
  auto st = c.Call("status.get");
  EXPECT_TRUE(st && st->contains("result"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Tasks (the threads of every process) running as `uid`: what its limit on processes counts.
int TasksOf(uid_t uid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) n += std::atoi(line.c_str() + 8);
    }
  }
  return n;
}

// The tasks of `uid` once their number has held for a second (within 20 s): a daemon just ready may
// still be starting a worker, or the login shell it asks for the PATH, which count as well.
int SettledTasksOf(uid_t uid) {
  int last = TasksOf(uid);
  auto since = std::chrono::steady_clock::now();
  const auto end = since + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const int now = TasksOf(uid);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 1s) {
      break;
    }
  }
  return last;
}

TEST_F(FaultsTest, ThreadLimitRefusesAConnectionAndServesOn) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the daemon runs as a user of its own, whose threads alone count";
  // A user id nobody else runs as, so that the limit counts the daemon's threads alone. The limit is
  // set on this daemon once it is ready and its threads have held: room for one connection more and
  // for the task of a second. Set from its start, it would squeeze the start-up itself, whose workers
  // come and go in numbers that vary from run to run.
  const auto uid = static_cast<uid_t>(41000 + ::getpid() % 20000);
  FaultDaemon d(root_);
  d.RunAs(uid);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty()) << d.StderrFile();
  std::string token = d.Token();
  const int ready_threads = SettledTasksOf(uid);
  ASSERT_GT(ready_threads, 0);
  ASSERT_TRUE(d.LimitTasks(static_cast<rlim_t>(ready_threads + 3)));

  std::vector<std::unique_ptr<Client>> held;
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) {
    auto c = std::make_unique<Client>(socket, uid);
    if (c->ok() && c->Hello(token, 5s))
      held.push_back(std::move(c));
    else
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(held.size(), 1u);
  ASSERT_TRUE(d.Running());
  for (auto& c : held) EXPECT_TRUE(c->Call("status.get").has_value());
  held.clear();

  // The threads of the closed connections end; then a new client is served.
  bool served = WaitFor(30s, [&] {
    Client c(socket, uid);
    if (!c.ok() || !c.Hello(token, 2s)) return false;
    auto st = c.Call("status.get");
    return st && st->contains("result");
  });
  EXPECT_TRUE(served) << d.StderrFile();
  EXPECT_THAT(d.StderrFile(), HasSubstr("no thread")) << ready_threads << " threads when ready";
  // Lifted for the stop: the leak check at the exit stops the process with a thread of its own.
  EXPECT_TRUE(d.LimitTasks(0));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.StderrFile();
}

TEST_F(FaultsTest, ConnectionCap) {
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(socket));
    ASSERT_TRUE(held.back()->Hello(token)) << i;
  }
  // One over the cap is closed at once, without a word.
  Client over(socket);
  ASSERT_TRUE(over.ok());
  std::vector<json> lines;
  EXPECT_TRUE(over.AllLines(lines, 5s));
  EXPECT_TRUE(lines.empty());
  EXPECT_THAT(d.StderrFile(), HasSubstr("connection refused: 64 connections already open"));
  // A slot that comes free is taken again.
  held.pop_back();
  EXPECT_TRUE(WaitFor(5s, [&] {
    Client c(socket);
    return c.Hello(token, 2s);
  }));
  for (auto& c : held) EXPECT_TRUE(c->Call("status.get").has_value());
}

// A flood of connections that never say hello, each reconnected as soon as the daemon closes it,
// locks nobody out: a client that says hello is admitted and every call it makes is answered.
TEST_F(FaultsTest, SilentConnectionsNeverLockOutAClient) {
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  std::atomic<bool> stop{false};
  std::atomic<int> reconnected{0};
  // 200 silent connections from two threads, each replaced by a new one once the daemon ends it.
  auto flood = [&] {
    std::vector<int> fds;
    auto dial = [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    };
    for (int i = 0; i < 100; ++i) fds.push_back(dial());
    while (!stop) {
      std::vector<pollfd> ps;
      for (int fd : fds) ps.push_back({fd, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 20) < 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && !(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = dial();
        ++reconnected;
      }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  std::thread f1(flood), f2(flood);
  // The flood is under way: the daemon is closing silent connections to make room.
  EXPECT_TRUE(WaitFor(20s, [&] { return reconnected.load() > 200; })) << reconnected.load();
  int answered = 0;
  {
    Client c(socket);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.Hello(token, 5s));
    for (int i = 0; i < 100; ++i) {
      auto st = c.Call("status.get", json::object(), 5s);
      if (st && st->contains("result")) ++answered;
    }
  }
  // Clients that come and go during the flood are admitted too.
  int admitted = 0;
  for (int i = 0; i < 5; ++i) {
    Client c(socket);
    if (c.ok() && c.Hello(token, 5s)) ++admitted;
  }
  stop = true;
  f1.join();
  f2.join();
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(admitted, 5);
  EXPECT_THAT(d.StderrFile(), HasSubstr("connection closed: too many connections without a hello"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The exit code and standard output of a program run with these arguments (standard error dropped).
std::pair<int, std::string> RunProgram(const std::string& path, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char b[4096];
  for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), text};
}

// The social link's probe tells its usage when asked and refuses what it does not know.
TEST_F(FaultsTest, SocketprobeTellsItsUsage) {
  const std::string probe = std::string(QUIV_BIN_DIR) + "/socketprobe";
  if (::access(probe.c_str(), X_OK) != 0) GTEST_SKIP() << "socketprobe is not built";
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},   {{"-h"}, 0, true},     {{"--bogus", "1"}, 2, false},
      {{"--token"}, 2, false}, {{"stray"}, 2, false},
  };
  for (const auto& c : cases) {
    auto [code, out] = RunProgram(probe, c.args);
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(out.rfind("usage: socketprobe", 0) == 0, c.usage_on_stdout) << c.args[0] << ": " << out;
  }
}

// A client that sends its last requests and then shuts its writing side gets every reply, however the
// lines arrive.
TEST_F(FaultsTest, HalfClosedClientGetsEveryReply) {
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  const std::string hello = Client::Request(0, "hello", Client::HelloParams(token));
  auto calls = [](int n, bool last_lf) {
    std::string s;
    for (int i = 1; i <= n; ++i)
      s += Client::Request(i, i % 2 ? "status.get" : "settings.get", json::object());
    if (!last_lf) s.pop_back();
    return s;
  };
  struct Pattern {
    const char* name;
    std::vector<std::string> writes;  // sent one after the other, then the writing side is shut
    int replies;
  } patterns[] = {
      {"last line with a line feed", {hello, calls(3, true)}, 4},
      {"last line without a line feed", {hello, calls(3, false)}, 4},
      {"hello and call in one write", {hello + calls(1, true)}, 2},
  };
  // Under the sanitizers every round costs far more; fewer rounds keep the suite quick there.
  const int rounds = 100;
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    int whole = 0;
    for (int r = 0; r < rounds; ++r) {
      Client c(socket);
      ASSERT_TRUE(c.ok());
      for (const auto& w : p.writes) ASSERT_TRUE(c.SendRaw(w));
      c.ShutWrite();
      std::vector<json> got;
      ASSERT_TRUE(c.AllLines(got)) << "round " << r;
      int replies = 0;
      for (auto& j : got)
        if (j.is_object() && j.contains("id") && j.contains("result")) ++replies;
      if (replies == p.replies) ++whole;
    }
    EXPECT_EQ(whole, rounds);
  }

  // A settings.set sent last is applied and answered, and a new connection reads its value.
  int applied = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string label = "round " + std::to_string(r);
    {
      Client c(socket);
      ASSERT_TRUE(
          c.SendRaw(hello + Client::Request(1, "settings.set", {{"patch", {{"device_label", label}}}})));
      c.ShutWrite();
      std::vector<json> got;
      ASSERT_TRUE(c.AllLines(got));
      std::optional<json> set;
      for (auto& j : got)
        if (j.is_object() && j.value("id", json()) == 1) set = j;
      ASSERT_TRUE(set) << "round " << r;
      ASSERT_EQ(set->value("/result/device_label"_json_pointer, ""), label) << set->dump();
    }
    Client c(socket);
    ASSERT_TRUE(c.Hello(token));
    auto now = c.Call("settings.get");
    ASSERT_TRUE(now);
    if ((*now)["result"].value("device_label", "") == label) ++applied;
  }
  EXPECT_EQ(applied, rounds);
}

// node.sock (or its whole folder) removed under the running daemon: it comes back within the bound,
// with the same token, and connections made before go on.
TEST_F(FaultsTest, RemovedSocketIsBoundAgain) {
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  Client before(socket);
  ASSERT_TRUE(before.Hello(token));

  struct Row {
    const char* what;
    std::function<void()> remove;
  } rows[] = {
      {"the socket", [&] { fs::remove(socket); }},
      {"its folder", [&] { fs::remove_all(d.SocketDir()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.remove();
    EXPECT_FALSE(Client(socket).ok());
    // Checked every 2 s; the bound is far above that, so that only a socket never made again fails.
    bool back = WaitFor(20s, [&] {
      Client c(socket);
      return c.ok() && c.Hello(token, 2s);
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(d.Token(), token);
    EXPECT_TRUE(fs::exists(d.SocketDir() / "node.lock"));
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(d.SocketDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(before.Call("status.get").has_value());
    // The lock file is back too: a second start is still refused.
    FaultDaemon second(root_);
    second.Start();
    EXPECT_EQ(second.Wait(), 4);
  }
  EXPECT_THAT(d.StderrFile(), HasSubstr("the socket was gone; listening on it again"));
}

// While the socket path holds no socket, a second start says the daemon runs and when the socket is
// back; the first one neither removes what sits there nor gives up.
TEST_F(FaultsTest, SecondStartWhileTheSocketIsGone) {
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  fs::remove(socket);
  std::ofstream(socket) << "not a socket";

  fs::rename(root_ / "stderr.txt", root_ / "first-stderr.txt");
  FaultDaemon second(root_);
  second.Start();
  EXPECT_EQ(second.Wait(), 4);
  EXPECT_THAT(second.StderrFile(),
              HasSubstr("quivlets-rader: already running for this user, but its socket is gone; it will be "
                        "restored within 3 s"));
  EXPECT_EQ(ReadAll(socket), "not a socket");

  // The first one saw the file and left it (it looks every 2 s; the waits leave a loaded machine room).
  EXPECT_TRUE(WaitFor(20s, [&] {
    return ReadAll(root_ / "first-stderr.txt").find("exists and is not a socket") != std::string::npos;
  }));
  EXPECT_EQ(ReadAll(socket), "not a socket");
  fs::remove(socket);
  std::string token = d.Token();
  EXPECT_TRUE(WaitFor(20s, [&] {
    Client c(socket);
    return c.ok() && c.Hello(token, 2s);
  }));
  // With the socket back, a second start is refused as before.
  fs::remove(root_ / "stderr.txt");
  FaultDaemon third(root_);
  third.Start();
  EXPECT_EQ(third.Wait(), 4);
  EXPECT_THAT(third.StderrFile(), HasSubstr("quivlets-rader: already running for this user\n"));
}

TEST_F(FaultsTest, OversizeSettingsAreSetAside) {
  FaultDaemon d(root_);
  fs::create_directories(d.ConfigDir());
  const fs::path file = d.ConfigDir() / "settings.json";
  {
    // Valid JSON, only too large: 65 MiB of it.
    std::ofstream out(file, std::ios::binary);
    out << R"({"version":1,"settings":{"read_aloud":true})";
    std::string spaces(1 << 20, ' ');
    for (int i = 0; i < 65; ++i) out << spaces;
    out << "}";
  }
  const auto size = fs::file_size(file);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty()) << d.StderrFile();
  // The start may write a fresh settings file (the device id); the oversize one is gone from the name.
  EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) < size);
  std::vector<fs::path> aside;
  for (auto& e : fs::directory_iterator(d.ConfigDir()))
    if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), size);
  EXPECT_THAT(d.StderrFile(), HasSubstr("the settings file could not be read; it was set aside"));
  Client c(socket);
  ASSERT_TRUE(c.Hello(d.Token()));
  auto s = c.Call("settings.get");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["result"]["read_aloud"], false);
}

// After a burst of connections the quiet daemon gives its memory back: its resident set returns near
// the figure it had before the burst. The sanitizers' allocator keeps freed memory on purpose, so the
// figure means nothing there.
TEST_F(FaultsTest, MemoryReturnsAfterABurst) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator holds freed memory in quarantine";
  FaultDaemon d(root_);
  d.Start();
  std::string socket = d.Ready();
  ASSERT_FALSE(socket.empty());
  std::string token = d.Token();
  {
    // One client first, so what any first connection sets up for good counts in the start figure.
    Client c(socket);
    ASSERT_TRUE(c.Hello(token));
    ASSERT_TRUE(c.Call("status.get"));
  }
  ASSERT_TRUE(WaitFor(5s, [&] { return d.Threads() < 40; }));
  const long start = d.RssKiB();
  ASSERT_GT(start, 0);

  // 1,000 connections in waves of 50 held open at once, each with a hello and a call.
  long peak = start;
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 50; ++i) {
      held.push_back(std::make_unique<Client>(socket));
      ASSERT_TRUE(held.back()->Hello(token)) << wave << "/" << i;
    }
    for (auto& c : held) ASSERT_TRUE(c->Call("status.get"));
    peak = std::max(peak, d.RssKiB());
  }
  // Near the start: within a quarter of it, or 2 MiB for a small start.
  const long bound = start + std::max(start / 4, 2048L);
  long after = 0;
  bool back = WaitFor(15s, [&] {
    after = d.RssKiB();
    return after <= bound;
  });
  std::printf("resident set: start %ld KiB, peak %ld KiB, after %ld KiB\n", start, peak, after);
  RecordProperty("rss_start_kib", std::to_string(start));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_kib", std::to_string(after));
  EXPECT_TRUE(back) << "start " << start << " KiB, peak " << peak << " KiB, after " << after << " KiB";
  // And it still serves.
  Client c(socket);
  ASSERT_TRUE(c.Hello(token));
  EXPECT_TRUE(c.Call("status.get"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// A burst of 1,000 connections held open in waves calls up the pool's workers; once it is over, the
// trickle of the quiet daemon's own tasks goes to one worker and the rest leave after their idle time
// (short here, by the test build's flag): the threads come back within 2 of the idle daemon's, and its
// resident set within twice its idle figure (not under the sanitizers, whose allocator keeps freed
// memory on purpose).
TEST_F(FaultsTest, ThePoolShrinksBackAfterABurst) {
  ASSERT_TRUE(quiv::rpc::testkit::RaiseFdLimit(4096));
  Daemon d(root_);
  json ready = StartDaemon(d, {"--rig-pool-idle-ms", "300"});
  ASSERT_TRUE(ready.is_object());
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = d.Token();
  // The figure a count settles at: the same over a second of polls.
  auto settled = [&](auto read) {
    long last = read(), same = 0;
    WaitFor(30s, [&] {
      ::usleep(100000);
      long now = read();
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 10;
    });
    return last;
  };
  {
    Client c(socket);
    ASSERT_TRUE(c.Hello(token));
    ASSERT_TRUE(c.Call("status.get"));
  }
  const long idle_threads = settled([&] { return static_cast<long>(d.Threads()); });
  const long idle_rss = d.RssKiB();
  long peak_threads = idle_threads;
  // 1,000 connections in waves of 50 held open at once (the server admits 64 together), each with a
  // hello and a call.
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 50; ++i) {
      held.push_back(std::make_unique<Client>(socket));
      ASSERT_TRUE(held.back()->Hello(token, 10s)) << wave << "/" << i;
    }
    for (auto& c : held) ASSERT_TRUE(c->Call("status.get", json::object(), 10s));
    peak_threads = std::max(peak_threads, static_cast<long>(d.Threads()));
  }
  long after_threads = 0;
  const bool back = WaitFor(60s, [&] {
    after_threads = d.Threads();
    return after_threads <= idle_threads + 2;
  });
  // The sanitizers' allocator keeps what was freed in quarantine: its figure neither settles nor means
  // anything there.
  const long after_rss = kSanitized ? d.RssKiB() : settled([&] { return d.RssKiB() / 1024; }) * 1024;
  std::printf("threads: idle %ld, peak %ld, after %ld; resident set: idle %ld KiB, after %ld KiB\n",
              idle_threads, peak_threads, after_threads, idle_rss, after_rss);
  EXPECT_TRUE(back) << "idle " << idle_threads << " threads, after the burst " << after_threads;
  if (!kSanitized) EXPECT_LE(after_rss, 2 * idle_rss) << "idle " << idle_rss << " KiB";
  Client c(socket);
  ASSERT_TRUE(c.Hello(token));
  EXPECT_TRUE(c.Call("status.get"));
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

}  // namespace faults_e2e
}  // namespace
}  // namespace quiv::rader
