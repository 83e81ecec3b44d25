// The helper as its parent sees it: the real program, started by the stand-in daemon from a
// root-owned folder (the only parent it accepts), spoken to over its real pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/handscore/handscore.h"

// Runs the real helper as a child process and checks its exit codes, both output streams, its
// JSON-RPC answers and the files it leaves on disk. Proc owns one child and its pipes: Next reads
// answers line by line, and Wait collects the exit code and whatever output is left. The fixture
// builds one install folder and one world-writable copy for the whole suite, and a fresh home
// folder for each test. Sessions start through Serve, and a tool call is accepted only after an
// initialize request has been answered.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quiv::handscore::Json;
using Clock = std::chrono::steady_clock;

struct Exit {
  // The exit status, or the negated signal number when a signal ended the child: SIGKILL gives -9.
  int code = -1;
  std::string out;
  std::string err;
};

// One child with its three pipes.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies at 0, 1
    // and 2 do not carry the flag. Without it the child would hold the write end of its own
    // standard input and never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // These pointers lead into the strings of argv and env, which are taken by value so that they
    // are writable and outlive the spawn call. Both arrays must end with a null pointer.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    // While this copy is open, a write to standard input does not fail when the child ends; it
    // blocks once the pipe is full.
    stdin_read_.reset(in[0]);  // kept, so a test can see what the child left unread
    stdin_.reset(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    // This process has now closed its write ends of both outputs, so a read here reports the end
    // once the last child process holding them is gone.
    out_.reset(out[0]);
    err_.reset(err[0]);
  }
  // A child that was never waited for is killed and reaped here, so a test that returns early
  // leaves no process behind.
  ~Proc() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The fatal assertion returns from Send only; the calling test carries on after a failed write.
  void Send(const std::string& bytes) { ASSERT_TRUE(quiv::base::WriteAll(stdin_.get(), bytes)); }
  // Leaves judging the result to the caller, for input whose complete delivery is not what the
  // test checks.
  bool TrySend(const std::string& bytes) { return quiv::base::WriteAll(stdin_.get(), bytes); }
  void Line(const std::string& line) { Send(line + "\n"); }
  void CloseInput() { stdin_.reset(); }

  // The next line on standard output, or "" after the time.
  std::string Next(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    // A fixed deadline, so output that trickles in without a newline cannot extend the wait.
    auto deadline = Clock::now() + within;
    for (;;) {
      // Buffered text is searched before polling: when one read brings in two lines, the second
      // call returns the second line without touching the pipe.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{out_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      // At the end of output an unfinished line stays in buf_, where Wait still reports it.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the end: the code and what was left on both outputs.
  Exit Wait(std::chrono::seconds within = std::chrono::seconds(60)) {
    Exit x;
    auto deadline = Clock::now() + within;
    int status = 0;
    for (;;) {
      // Polling without blocking is what lets the deadline apply. The pipes are read only after
      // the child has ended, so whatever it writes during Wait has to fit in them.
      pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) break;
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Keeps the destructor from signalling a process number the system may have handed to another
    // process since.
    reaped_ = true;
    x.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Bytes that Next read but did not return come first, as they were written before those still
    // in the pipe.
    x.out = buf_ + Drain(out_.get());
    x.err = Drain(err_.get());
    return x;
  }

  // What the child left in its standard input.
  std::string Unread() {
    ::fcntl(stdin_read_.get(), F_SETFL, O_NONBLOCK);
    // The read end has just been made non-blocking because this process may still hold the write
    // end: a blocking read of the empty pipe would then never return. Now it fails at once, and
    // Drain takes that as the end.
    return Drain(stdin_read_.get());
  }

  pid_t pid() const { return pid_; }

 private:
  // Reads until the end or an error. On a blocking descriptor it returns only when every write end
  // is closed, so Wait calls it after the child is reaped.
  static std::string Drain(int fd) {
    std::string s;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return s;
      s.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  quiv::base::UniqueFd stdin_, stdin_read_, out_, err_;
  // Standard output already read but not yet returned by Next.
  std::string buf_;
};

class HandsBlackBox : public ::testing::Test {
 protected:
  // An ignored signal stays ignored across exec, so the children started by these tests inherit
  // the SIGPIPE setting too.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // The install folder: root's, writable by no one else, holding the daemon and the helper.
    char tmpl[] = "/tmp/hands-install-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the array must be writable and is
    // copied to install_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    install_ = tmpl;
    ::chmod(install_.c_str(), 0755);
    Copy(HANDS_BIN, install_ + "/quivlets-hands");
    Copy(HANDS_PARENT, install_ + "/quivlets-rader");
    // The same two in a folder that anyone may write.
    open_ = install_ + "-open";
    // The mode is set by a separate chmod because the umask would strip write permission from a
    // newly created folder.
    fs::create_directory(open_);
    ::chmod(open_.c_str(), 0777);
    Copy(HANDS_BIN, open_ + "/quivlets-hands");
    Copy(HANDS_PARENT, open_ + "/quivlets-rader");
  }
  static void TearDownTestSuite() {
    // The error_code overloads keep a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(install_, ec);
    fs::remove_all(open_, ec);
  }
  static void Copy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }

  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the parent check accepts only a root-installed daemon: run as root";
    char tmpl[] = "/tmp/hands-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // home_ is still empty when SetUp skipped the test before making the folder.
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // This process's environment without a display, loader or test variables, plus `extra`.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string v = *e;
      // rfind with position 0 can match only at the start, so each of these is a prefix test.
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("LD_", 0) == 0 || v.rfind("QUIVLETS_HANDS_TEST_", 0) == 0 ||
          v.rfind("HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0)
        continue;
      env.push_back(v);
    }
    // The inherited values were dropped above, so these are the only ones the child sees. They
    // keep its Trash inside the test's own folder, at home_/data/Trash.
    env.push_back("HOME=" + home_);
    env.push_back("XDG_DATA_HOME=" + home_ + "/data");
    // Extras are added after the filter, so a case can bring back a loader or test variable on
    // purpose.
    for (auto& x : extra) env.push_back(x);
    return env;
  }

  std::unique_ptr<Proc> Serve(std::vector<std::string> extra_env = {}) {
    return std::make_unique<Proc>(std::vector<std::string>{install_ + "/quivlets-rader"},
                                  Env(std::move(extra_env)));
  }

  // Static because SetUpTestSuite fills them once, before any fixture object exists.
  static std::string install_, open_;
  std::string home_;
};

std::string HandsBlackBox::install_;
std::string HandsBlackBox::open_;

// Name and args are pasted in without escaping, so args must already be the text of a JSON object.
std::string Call(int id, const std::string& name, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         name + R"(","arguments":)" + args + "}}";
}

// The tool result's own object, from its text item.
Json ToolJson(const std::string& line) {
  // Two parses are needed: the tool's object travels as text inside a string of the outer message.
  // An empty line, which is what Next gives on a timeout, makes the first parse throw.
  Json msg = Json::parse(line);
  return Json::parse(msg["result"]["content"][0]["text"].get<std::string>());
}

TEST_F(HandsBlackBox, CommandLine) {
  const std::string helper = install_ + "/quivlets-hands";
  const std::string daemon = install_ + "/quivlets-rader";
  const std::string usage = "usage: quivlets-hands (started by the node daemon; takes no arguments)\n";
  // Each row is matched exactly. Test variables are refused even beside --version and even when
  // set to nothing, and their names come out sorted: ZED is given first here, but ALPHA is printed
  // first. --version tolerates further arguments, while --check-parent must stand alone.
  struct C {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // 0 is success, 64 wrong arguments, 77 a refused parent and 78 test variables in the
    // environment.
    int code;
    std::string out, err;
  } cases[] = {
      {{helper, "--version"}, {}, 0, "quivlets-hands 0.1.0\n", ""},
      {{helper, "--version", "--check-parent", "x"}, {}, 0, "quivlets-hands 0.1.0\n", ""},
      {{helper, "--version"},
       {"QUIVLETS_HANDS_TEST_ZED=1", "QUIVLETS_HANDS_TEST_ALPHA="},
       78,
       "",
       "test_mode_refused: QUIVLETS_HANDS_TEST_ALPHA,QUIVLETS_HANDS_TEST_ZED\n"},
      {{helper, "--Version"}, {}, 64, "", usage},
      {{helper, "serve"}, {}, 64, "", usage},
      {{helper, "--check-parent", "x"}, {}, 64, "", usage},
      {{daemon, "--check-parent", "x"}, {}, 64, "", usage},
      // Started by this test, the helper's parent is no daemon.
      {{helper, "--check-parent"},
       {},
       77,
       R"({"verdict":"refused","why":"wrong_app"})"
       "\n",
       ""},
      {{daemon, "--check-parent"},
       {},
       0,
       R"({"verdict":"ours"})"
       "\n",
       ""},
      {{open_ + "/quivlets-rader", "--check-parent"},
       {},
       77,
       R"({"verdict":"refused","why":"no_team"})"
       "\n",
       ""},
  };
  for (auto& c : cases) {
    Proc p(c.argv, Env(c.env));
    // No row needs input. Closing it lets a helper that started serving by mistake end by itself,
    // rather than wait for more.
    p.CloseInput();
    Exit x = p.Wait();
    EXPECT_EQ(x.code, c.code) << c.argv[0] << " " << (c.argv.size() > 1 ? c.argv[1] : "");
    EXPECT_EQ(x.out, c.out) << c.argv[0];
    EXPECT_EQ(x.err, c.err) << c.argv[0];
  }
}

TEST_F(HandsBlackBox, ForgedParentsAreRefusedBeforeAnythingIsRead) {
  bool strace = ::access("/usr/bin/strace", X_OK) == 0;
  // A library the loader really injects (a harmless one of the system's).
  std::string preload = "LD_PRELOAD=";
  // The candidates cover two processor types and a lib64 layout; the first readable one is used.
  for (const char* lib :
       {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6"})
    if (::access(lib, R_OK) == 0) {
      preload += lib;
      break;
    }
  struct C {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // The word after the colon tells which check failed, so a refusal for a different reason fails
    // the row too.
    std::string err;
  } cases[] = {
      {"another program", {install_ + "/quivlets-hands"}, {}, "parent_not_ours: wrong_app\n"},
      {"a copy anyone may replace", {open_ + "/quivlets-rader"}, {}, "parent_not_ours: no_team\n"},
      {"a loader variable", {install_ + "/quivlets-rader"}, {preload}, "parent_not_ours: chain\n"},
      {"a traced parent",
       {"/usr/bin/strace", "-o", "/dev/null", install_ + "/quivlets-rader"},
       {},
       "parent_not_ours: chain\n"},
  };
  for (auto& c : cases) {
    if (c.argv[0] == "/usr/bin/strace" && !strace) {
      // A missing strace fails the test instead of skipping the row, so the traced-parent case
      // cannot drop out unnoticed.
      ADD_FAILURE() << "strace is missing (scripts/debian-packages.txt lists it)";
      continue;
    }
    Proc p(c.argv, Env(c.env));
    const std::string waiting = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                "\n";
    // The request is put in the pipe and the input stays open, so the helper has something to read
    // if it tries.
    p.Send(waiting);
    Exit x = p.Wait();
    // Where the system forbids tracing, strace itself reports a ptrace error and the case proves
    // nothing about the helper.
    if (c.name == "a traced parent" && x.err.find("ptrace") != std::string::npos) {
      std::cerr << "skipped: strace cannot trace here: " << x.err;
      continue;
    }
    EXPECT_EQ(x.code, 77) << c.name;
    EXPECT_EQ(x.err, c.err) << c.name;
    EXPECT_EQ(x.out, "") << c.name;
    // The ping must still be in the pipe byte for byte; a helper that read before checking its
    // parent would have taken it out.
    EXPECT_EQ(p.Unread(), waiting) << c.name;
  }
}

TEST_F(HandsBlackBox, ServesItsParent) {
  // One helper serves the whole test, so the steps depend on each other and must keep their order.
  auto p = Serve();
  p->Line(Call(1, "trash", R"({"paths":["/tmp/x"]})"));
  // Answers can be compared as whole strings because the helper writes object keys in sorted
  // order: error, id, jsonrpc.
  EXPECT_EQ(p->Next(), R"({"error":{"code":-32002,"message":"not initialized"},"id":1,"jsonrpc":"2.0"})");
  p->Line(R"({"jsonrpc":"2.0","method":"initialize"})");  // a notification: no answer, no effect
  p->Line(Call(2, "trash", R"({"paths":["/tmp/x"]})"));
  EXPECT_EQ(p->Next(), R"({"error":{"code":-32002,"message":"not initialized"},"id":2,"jsonrpc":"2.0"})");
  // Valid JSON that is not a request object gets the same answer as broken JSON, with a null id
  // because there is none to echo.
  p->Line("[]");
  EXPECT_EQ(p->Next(), R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
  p->Send(
      "{\"jsonrpc\":\"2.0\",\"id\":\"bad\",\"method\":\"ping\",\"x\":\"\xC3\x28\"}\n");  // not UTF-8: dropped
  // main splits at the newline only, so the carriage return reaches the server as part of the line
  // and must be tolerated.
  p->Line(R"({"jsonrpc":"2.0","id":"init","method":"initialize"})"
          "\r");
  // This also proves the bad line was dropped in silence: a reply to it would have arrived first.
  Json init = Json::parse(p->Next());
  EXPECT_EQ(init["id"], "init");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quivlets-hands");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");

  p->Line(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  Json list = Json::parse(p->Next());
  std::vector<std::string> titles;
  for (const auto& t : list["result"]["tools"]) titles.push_back(t["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Look at a window", "Read text from the last look",
                                              "Read the clipboard", "Paste text", "Move to the Trash",
                                              "List Shortcuts", "Run a Shortcut", "Permissions"}));

  // A file to trash, and one that stays.
  const std::string doc = home_ + "/docs/100% done.txt";
  fs::create_directories(home_ + "/docs");
  std::ofstream(doc) << "draft";
  // The order of rows matters for ocr: both looks before it fail, so there is nothing for it to
  // read.
  struct C {
    std::string line;
    std::string code;  // the tool error's code, empty for a success
    std::string message;
  } cases[] = {
      {Call(4, "trash", R"({"paths":["/etc/passwd"]})"), "path_protected",
       "that place belongs to the system"},
      {Call(5, "trash", R"({"paths":[")" + home_ + R"(/.ssh"]})"), "path_protected", "that place is guarded"},
      {Call(6, "paste", R"({"text":"a","extra":1})"), "bad_args", "unknown argument \"extra\""},
      {Call(7, "screen_look", R"({"max_edge":1568.5})"), "bad_args", "max_edge must be a whole number"},
      {Call(8, "shortcuts_list", "{}"), "shortcuts_unavailable", "Shortcuts could not be started"},
      {Call(9, "shortcuts_run", R"({"name":"Make GIF"})"), "shortcuts_unavailable",
       "Shortcuts could not be started"},
      {Call(10, "screen_look", "{}"), "capture_failed", "the window could not be captured"},
      {Call(11, "ocr", "{}"), "no_capture", "there is no look to read yet"},
  };
  for (const auto& c : cases) {
    p->Line(c.line);
    std::string got = p->Next();
    ASSERT_FALSE(got.empty()) << c.line;
    // A failed tool is still a JSON-RPC result, marked by isError; the error member is for faults
    // of the protocol.
    EXPECT_EQ(Json::parse(got)["result"]["isError"], true) << got;
    Json obj = ToolJson(got);
    EXPECT_EQ(obj, (Json{{"code", c.code}, {"message", c.message}})) << c.line;
  }
  // None of the refused calls may have touched the file that the next step moves.
  EXPECT_TRUE(fs::exists(doc));

  // One path exists and one does not. The call as a whole succeeds, "moved" counts only the first,
  // and the results keep the order of the paths.
  p->Line(Call(12, "trash", R"({"paths":[")" + doc + R"(",")" + home_ + R"(/missing"]})"));
  Json moved = ToolJson(p->Next());
  const std::string trash = home_ + "/data/Trash";
  EXPECT_EQ(moved, (Json{{"moved", 1},
                         {"results",
                          {{{"ok", true}, {"path", doc}, {"trashed_to", trash + "/files/100% done.txt"}},
                           {{"error", "not_found"}, {"ok", false}, {"path", home_ + "/missing"}}}}}));
  EXPECT_FALSE(fs::exists(doc));
  auto info = quiv::base::ReadFile(trash + "/info/100% done.txt.trashinfo");
  ASSERT_TRUE(info);
  // The info file percent-encodes the path but keeps its slashes, so "100% done.txt" becomes
  // "100%25%20done.txt", while the name in the files folder stays as it was. Only the start is
  // compared because the date changes with each run.
  EXPECT_EQ(info->rfind("[Trash Info]\nPath=" + home_ + "/docs/100%25%20done.txt\nDeletionDate=", 0), 0u)
      << *info;

  // A partial last line is never served; the end of input ends the helper with 0.
  p->Send(R"({"jsonrpc":"2.0","id":13,"method":"ping"})");
  p->CloseInput();
  Exit x = p->Wait();
  EXPECT_EQ(x.code, 0);
  EXPECT_EQ(x.out, "");
  EXPECT_EQ(x.err, "");
}

// Links in the home folder that lead into guarded places: the call through the link is refused as
// a call on the place itself is, and nothing moves; the link itself, and a link to an ordinary
// folder, still go to the Trash.
TEST_F(HandsBlackBox, LinksInHomeNeverCarryATrashIntoGuardedPlaces) {
  // A system folder to link to, with nothing of that name in it: were the link followed, there is
  // nothing there to move.
  const std::string system = "/srv";
  // Both conditions are asserted first, because the case below relies on a real system folder
  // without that entry.
  ASSERT_TRUE(fs::is_directory(system));
  ASSERT_FALSE(fs::exists(system + "/passwd"));
  fs::create_directories(home_ + "/.ssh");
  fs::create_directories(home_ + "/.config/quivlets-node");
  fs::create_directories(home_ + "/docs");
  std::ofstream(home_ + "/.ssh/id_ed25519") << "secret key";
  std::ofstream(home_ + "/.config/quivlets-node/settings.json") << "{}";
  std::ofstream(home_ + "/docs/plan.txt") << "plan";
  fs::create_directory_symlink(home_ + "/.ssh", home_ + "/keys");
  fs::create_directory_symlink(home_ + "/.config/quivlets-node", home_ + "/nodecfg");
  fs::create_directory_symlink(system, home_ + "/srvlink");
  fs::create_directory_symlink(home_ + "/docs", home_ + "/docslink");

  auto p = Serve();
  p->Line(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  ASSERT_FALSE(p->Next().empty());
  int id = 0;
  // The path goes through the JSON writer, which escapes it. A missing answer becomes a plain
  // string that equals no expected object, so the comparison fails with a message instead of a
  // parse exception.
  auto trash = [&](const std::string& path) {
    p->Line(Call(++id, "trash", Json{{"paths", Json::array({path})}}.dump()));
    std::string got = p->Next();
    return got.empty() ? Json("no answer") : ToolJson(got);
  };

  const Json guarded = {{"code", "path_protected"}, {"message", "that place is guarded"}};
  struct C {
    std::string given;
    std::string target;
    Json want;
  } refused[] = {
      {home_ + "/keys/id_ed25519", home_ + "/.ssh/id_ed25519", guarded},
      {home_ + "/nodecfg/settings.json", home_ + "/.config/quivlets-node/settings.json", guarded},
      {home_ + "/srvlink/passwd",
       system + "/passwd",
       {{"code", "path_protected"}, {"message", "that place belongs to the system"}}},
  };
  // Each place is tried through the link and then directly, and both must give the same refusal,
  // so the link makes no difference.
  for (const auto& c : refused) {
    EXPECT_EQ(trash(c.given), c.want) << c.given;
    EXPECT_EQ(trash(c.target), c.want) << c.target;
  }
  EXPECT_EQ(*quiv::base::ReadFile(home_ + "/.ssh/id_ed25519"), "secret key");
  EXPECT_TRUE(fs::exists(home_ + "/.config/quivlets-node/settings.json"));

  const std::string files = home_ + "/data/Trash/files";
  // In the first row the link is a folder on the way and is followed to the file. In the second it
  // is the last part of the path, so the link itself moves and its target does not.
  struct M {
    std::string given;
    std::string in_trash;
  } moved[] = {
      {home_ + "/docslink/plan.txt", files + "/plan.txt"},
      {home_ + "/keys", files + "/keys"},
  };
  for (const auto& m : moved) {
    // The answer repeats the path as it was given, link included, unlike the info file checked
    // below.
    EXPECT_EQ(
        trash(m.given),
        (Json{{"moved", 1}, {"results", {{{"ok", true}, {"path", m.given}, {"trashed_to", m.in_trash}}}}}))
        << m.given;
  }
  EXPECT_FALSE(fs::exists(home_ + "/docs/plan.txt"));
  EXPECT_EQ(*quiv::base::ReadFile(files + "/plan.txt"), "plan");
  // The link went, and what it led to stayed.
  EXPECT_FALSE(fs::is_symlink(home_ + "/keys"));
  // is_symlink looks at the entry itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(files + "/keys"));
  EXPECT_EQ(*quiv::base::ReadFile(home_ + "/.ssh/id_ed25519"), "secret key");
  auto info = quiv::base::ReadFile(home_ + "/data/Trash/info/plan.txt.trashinfo");
  ASSERT_TRUE(info);
  // The recorded path is the file's real place under docs, not the docslink path used in the call.
  EXPECT_EQ(info->rfind("[Trash Info]\nPath=" + home_ + "/docs/plan.txt\n", 0), 0u) << *info;
}

TEST_F(HandsBlackBox, OversizedInputEndsWithDataError) {
  auto p = Serve();
  // An answered ping shows that the parent check has passed and the helper is reading before the
  // large line goes in.
  p->Line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(p->Next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A line of 4,000,000 bytes: with its newline the buffer is one byte too long.
  std::string big(4'000'000, 'x');
  // Writing on its own thread lets Wait watch the helper meanwhile. The limit trips only on the
  // newline, byte 4,000,001, so the helper takes in the whole line first. The thread refers to p
  // and must be joined before p goes away.
  std::thread feed([&p, big] { p->TrySend(big + "\n"); });  // the helper ends before it has all
  Exit x = p->Wait();
  feed.join();
  EXPECT_EQ(x.code, 65);
  EXPECT_EQ(x.err, "input line too large\n");
}

}  // namespace
