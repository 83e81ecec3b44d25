// Black-box tests of the test build's start with something other than its own file in place of one
// of the state files in its configuration folder: a named pipe, a folder, a link to /dev/zero, or a
// file far larger than any state the daemon writes. Whatever stands there, the start answers at once:
// it goes on (the ready line) or it stops with a message that names the file. It never waits on a
// pipe, never reads a link without end, and never opens a pipe for writing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "test_files.h"
#include "testing/die_with_parent.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using quiv::radertest::ReadAll;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

// The start is expected in well under two seconds; the bound only ends a start that would hang.
constexpr auto kStartBound = 10s;

// The testcloud program with a signed-in account ("77") and a session of it the daemon restores.
class Cloud {
 public:
  explicit Cloud(const fs::path& root) : root_(root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
    const std::string ca = (root / "ca.pem").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(bin.c_str(), bin.c_str(), "--ca-file", ca.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    addr_ = json::parse(line, nullptr, false);
    if (!addr_.is_object()) return;
    json acct = Post("/state/account", {{"id", "77"}, {"first_name", "Ann"}, {"session", true}});
    if (acct.contains("token")) token_ = acct["token"];
  }
  ~Cloud() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return !token_.empty(); }
  std::string Url(const char* name) const { return addr_.value(name, ""); }

  // The daemon's flags for a start signed in as the account, with its social link, its phone link's
  // relay and the workbench, all with the folders under `home`.
  std::vector<std::string> Args(const fs::path& home) const {
    const std::string item =
        json{{"token", token_}, {"user_id", "77"}, {"atom", {{"id", "77"}, {"name", "Ann"}}}}.dump();
    std::ofstream(home / "secrets.json", std::ios::trunc)
        << json{{"session", quiv::base::Base64StdEncode(item)}}.dump();
    return {"--socket-dir",   (home / "s").string(),
            "--config-dir",   (home / "c").string(),
            "--session-file", (home / "secrets.json").string(),
            "--key-file",     (home / "key.json").string(),
            "--rig-ca",       (root_ / "ca.pem").string(),
            "--api-url",      Url("api_tls"),
            "--socket-url",   Url("social_tls"),
            "--wb-tmux",      "/usr/bin/tmux",
            "--wb-relay-url", Url("relay_tls") + "/ws"};
  }

 private:
  json Post(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    std::string out;
    const std::string cmd = "curl -s -X POST --data-binary @" + f.string() + " " + Url("control") + path;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return json::parse(out, nullptr, false);
  }

  fs::path root_;
  pid_t pid_ = -1;
  json addr_;
  std::string token_;
};

// One start of the test build with its own home: the ready line, or its end.
class Start {
 public:
  Start(const fs::path& home, const std::vector<std::string>& args) : home_(home) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string(),
    };
    fs::create_directories(home / "tmp");
    const std::string err_path = (home / "stderr.txt").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(kTestBuild.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kTestBuild.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Start() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }

  // The ready line's JSON when the start gave one within the limit; nothing when the output ended
  // (the process stopped) or the limit passed.
  std::optional<json> Ready(std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') {
        json j = json::parse(line, nullptr, false);
        if (j.is_object()) return j;
        line.clear();
        continue;
      }
      line.push_back(c);
    }
  }

  // The exit status once the process ended within the limit (128 + signal), or -1.
  int Exit(std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (pid_ > 0 && SteadyClock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      ::usleep(5000);
    }
    return pid_ > 0 ? -1 : status_;
  }

  // Asks a running process to stop and waits for it; killed when it does not.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Exit(kStartBound) < 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  std::string Stderr() const { return ReadAll(home_ / "stderr.txt"); }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// What is planted in the state file's place.
enum class Plant { kPipe, kFolder, kLinkToZero, kHuge };

const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kPipe:
      return "a named pipe";
    case Plant::kFolder:
      return "a folder";
    case Plant::kLinkToZero:
      return "a link to /dev/zero";
    case Plant::kHuge:
      return "a 96 MiB file";
  }
  return "";
}

void PlantAt(const fs::path& file, Plant p) {
  switch (p) {
    case Plant::kPipe:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      return;
    case Plant::kFolder:
      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
      return;
    case Plant::kLinkToZero:
      ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
      return;
    case Plant::kHuge: {
      // Sparse: 96 MiB of length without 96 MiB of disk.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{96} << 20), 0);
      ::close(fd);
      return;
    }
  }
}

// What became of the planted thing once the daemon has run.
enum class After { kLeft, kRemoved, kSetAside };

// What the start does: goes on to its ready line, or stops with a message that names the file.
enum class Outcome { kReady, kStops };

struct Row {
  const char* file;
  // By what is planted: a named pipe, a folder, a link to /dev/zero; a file too large to be the
  // daemon's own, which each reader takes as it takes damaged content.
  Outcome unreadable;
  Outcome huge;
  After huge_after;  // what became of the too-large file (anything else planted is left as it was)
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.file; }

class StateFileTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string name = GetParam().file;
    for (char& c : name)
      if (c == '.') c = '_';
    root_ = fs::temp_directory_path() / ("rader-sf-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      ::usleep(10000);
    }
  }
  fs::path root_;
};

TEST_P(StateFileTest, StartAnswersAtOnceWhateverStandsInTheFilesPlace) {
  const Row& row = GetParam();
  Cloud cloud(root_);
  ASSERT_TRUE(cloud.ok()) << "the test cloud did not start";
  for (Plant plant : {Plant::kPipe, Plant::kFolder, Plant::kLinkToZero, Plant::kHuge}) {
    SCOPED_TRACE(std::string(row.file) + " as " + PlantName(plant));
    const fs::path home = root_ / ("home-" + std::to_string(static_cast<int>(plant)));
    fs::create_directories(home / "c");
    const fs::path file = home / "c" / row.file;
    ASSERT_NO_FATAL_FAILURE(PlantAt(file, plant));
    // Every open of the pipe for writing shows as a close-after-write, also one that waited for a
    // reader until the reader below came.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    if (plant == Plant::kPipe)
      ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);

    const Outcome want = plant == Plant::kHuge ? row.huge : row.unreadable;
    Start d(home, cloud.Args(home));
    std::optional<json> ready = d.Ready(kStartBound);
    if (want == Outcome::kReady) {
      ASSERT_TRUE(ready) << "no ready line within the bound; stderr:\n" << d.Stderr();
      EXPECT_EQ(ready->value("ok", false), true) << ready->dump();
    } else {
      EXPECT_FALSE(ready) << "the start went on: " << ready->dump();
      const int status = d.Exit(kStartBound);
      EXPECT_NE(status, -1) << "the start neither went on nor stopped; stderr:\n" << d.Stderr();
      EXPECT_NE(status, 0);
      EXPECT_NE(d.Stderr().find(file.string()), std::string::npos)
          << "the message does not name the file; stderr:\n"
          << d.Stderr();
    }
    if (plant == Plant::kPipe) {
      // A reader at last: a writer that waited in its open would go on now and be seen below.
      int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(reader, 0);
      d.Stop();
      if (reader >= 0) ::close(reader);
      char buf[4096];
      EXPECT_LE(::read(watch, buf, sizeof buf), 0) << "the named pipe was opened for writing";
    }
    d.Stop();
    ::close(watch);

    // Nothing but the too-large file is ever moved: the daemon leaves what it cannot read as it was.
    struct stat st {};
    const bool there = ::lstat(file.c_str(), &st) == 0;
    bool aside = false;
    for (const auto& e : fs::directory_iterator(home / "c"))
      if (e.path().filename().string().rfind(std::string(row.file) + ".corrupt-", 0) == 0) aside = true;
    const After after = plant == Plant::kHuge ? row.huge_after : After::kLeft;
    switch (after) {
      case After::kLeft:
        EXPECT_TRUE(there) << "removed";
        if (plant == Plant::kPipe) EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (plant == Plant::kFolder) EXPECT_TRUE(S_ISDIR(st.st_mode));
        if (plant == Plant::kLinkToZero) EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (plant == Plant::kHuge) EXPECT_EQ(st.st_size, off_t{96} << 20);
        break;
      case After::kRemoved:
        EXPECT_FALSE(there && st.st_size == (off_t{96} << 20)) << "the file is still there";
        EXPECT_FALSE(aside);
        break;
      case After::kSetAside:
        EXPECT_TRUE(aside) << "not set aside";
        break;
    }
  }
}

// Each state file the daemon reads from its configuration folder at start, with what its reader does
// with a read error (the start goes on with the defaults or with that part off, or it stops) and with
// a file too large to be its own (taken as damaged content: left, removed or set aside).
const Row kRows[] = {
    // The pairing store: opening it fails, the phone link stays off, the file is never touched.
    {"workbench-link.json", Outcome::kReady, Outcome::kReady, After::kLeft},
    // The consent file: missing or unreadable means every setting at its default.
    {"workbench-consent.json", Outcome::kReady, Outcome::kReady, After::kLeft},
    // The memory edit queue: a read error fails its opening; a queue that cannot be read is removed.
    {"wiki-ops.json", Outcome::kStops, Outcome::kReady, After::kRemoved},
    // The call key pins: a read error fails their opening; a malformed file is set aside.
    {"call-pins.json", Outcome::kStops, Outcome::kReady, After::kSetAside},
    // The Stream's outbox: a read error is returned; an outbox that cannot be read is removed.
    {"stream-outbox.json", Outcome::kStops, Outcome::kReady, After::kRemoved},
    // The settings: a read error stops the start; a file too large to read is set aside.
    {"settings.json", Outcome::kStops, Outcome::kReady, After::kSetAside},
    // The workbench's session records: a read error leaves the workbench unavailable.
    {"workbench-sessions.json", Outcome::kReady, Outcome::kReady, After::kLeft},
    // The hands' grants: a read error, the too-large file's too, stops the start.
    {"hands-grants.json", Outcome::kStops, Outcome::kStops, After::kLeft},
    // The two audit logs, appended to: what is not a file fails their opening, and the start stops.
    {"workbench-audit.jsonl", Outcome::kStops, Outcome::kReady, After::kLeft},
    {"hands-audit.jsonl", Outcome::kStops, Outcome::kReady, After::kLeft},
};

INSTANTIATE_TEST_SUITE_P(Files, StateFileTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.file; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
                           return name;
                         });

}  // namespace
