// Black-box tests of the test build's start with something other than its own file in place of one
// of the state files in its configuration folder: a named pipe, a folder, a link to /dev/zero, or a
// file far larger than any state the daemon writes. Whatever stands there, the start answers at once:
// it goes on (the ready line) or it stops with a message that names the file. It never waits on a
// pipe, never reads a link without end, and never opens a pipe for writing.
#include <sys/inotify.h>

#include <cctype>
#include <ostream>

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {
namespace statefiles_e2e {

using dm_e2e::CloudProgram;

// The start is expected in well under two seconds; the bound only ends a start that would hang.
constexpr auto kStartBound = 10s;

// The daemon's flags for a start signed in as Ann (77, with her session `token` at the cloud), with
// its social link, its phone link's relay and the workbench, all with the folders under `home`.
std::vector<std::string> AnnsArgs(const CloudProgram& cloud, const fs::path& root, const fs::path& home,
                                  const std::string& token) {
  WriteSession(home / "secrets.json", token, "77");
  return {"--socket-dir",   (home / "s").string(),
          "--config-dir",   (home / "c").string(),
          "--session-file", (home / "secrets.json").string(),
          "--key-file",     (home / "key.json").string(),
          "--rig-ca",       (root / "ca.pem").string(),
          "--api-url",      cloud.Url("api_tls"),
          "--socket-url",   cloud.Url("social_tls"),
          "--wb-tmux",      "/usr/bin/tmux",
          "--wb-relay-url", cloud.Url("relay_tls") + "/ws"};
}

// The ready line's JSON when the start gave one within the limit; nothing when the output ended (the
// process stopped) or the limit passed.
std::optional<json> ReadyWithin(Daemon& d, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = d.StdoutLine(left);
    if (!line) return std::nullopt;
    json j = json::parse(*line, nullptr, false);
    if (j.is_object()) return j;
  }
}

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
  void TearDown() override { RemoveTree(root_); }
  fs::path root_;
};

TEST_P(StateFileTest, StartAnswersAtOnceWhateverStandsInTheFilesPlace) {
  const Row& row = GetParam();
  CloudProgram cloud(root_);
  std::string token;
  ASSERT_NO_FATAL_FAILURE(phone_e2e::AnnAtTheCloud(cloud, token)) << "the test cloud did not start";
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
    Daemon d(home);
    d.Start(kTestBuild, AnnsArgs(cloud, root_, home, token));
    std::optional<json> ready = ReadyWithin(d, kStartBound);
    if (want == Outcome::kReady) {
      ASSERT_TRUE(ready) << "no ready line within the bound; stderr:\n" << d.Stderr();
      EXPECT_EQ(ready->value("ok", false), true) << ready->dump();
    } else {
      EXPECT_FALSE(ready) << "the start went on: " << ready->dump();
      const int status = d.Wait(kStartBound);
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
      d.Stop(kStartBound);
      if (reader >= 0) ::close(reader);
      char buf[4096];
      EXPECT_LE(::read(watch, buf, sizeof buf), 0) << "the named pipe was opened for writing";
    }
    d.Stop(kStartBound);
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

}  // namespace statefiles_e2e
}  // namespace
}  // namespace quiv::rader
