/*
 * Tests quivctl at two levels: the render functions on parsed values, and whole runs through Run.
 * The fixture calls Run in this process with temporary files for its output, and points the
 * environment at a fresh folder where the client looks for its socket. Serve puts a scripted
 * daemon there and has to come before Ctl when a command needs an answer; without it the node
 * counts as not running. SampleStatus feeds both levels, so changing it changes what several tests
 * expect.
 */
#include "cmd/quivctl/ctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/scripted/scripted.h"

namespace quiv::quivctl {
namespace {

using quiv::testing::Received;
using quiv::testing::Reply;
using quiv::testing::ScriptedServer;

// Filled so that each optional part of the text shows: the [TEST] mark, the name, the drafts line
// and the hands line. The codes with underscores test their replacement by spaces.
nlohmann::json SampleStatus() {
  return nlohmann::json::parse(R"({
    "daemon_version":"0.1.0","build":"test","contract":"0.2.3",
    "presence":{"face_attached":true,"panel_visible":false,"asleep":false},
    "auth":{"state":"signed_in","atom":{"id":"42","name":"Ana"}},
    "droplet":{"state":"not_found"},"network":"online",
    "talk":{"mode":"sarvam","state":"idle"},"drafts_pending":2,
    "hands":{"paused":true,"pause_reason":"kill_switch","grants":3,"pending_cards":1,"link_secure":true}})");
}

TEST(Render, StatusText) {
  EXPECT_EQ(RenderStatus(SampleStatus()),
            "Quivlets Node 0.1.0 (test) [TEST], contract 0.2.3\n"
            "face:     attached, panel hidden\n"
            "sanctuary: signed in as Ana\n"
            "Companion: not found\n"
            "machine:  online, awake\n"
            "voice:    sarvam, idle\n"
            "drafts:   2 waiting\n"
            "hands:    paused (kill switch), 3 folders shared, 1 waiting for you, encrypted link up\n");
  // The second half takes away what the first half showed, to check that the optional lines vanish
  // and are not printed empty.
  auto st = SampleStatus();
  st["presence"].erase("face_attached");
  st["build"] = "release";
  st["drafts_pending"] = 0;
  st.erase("hands");
  st["auth"] = {{"state", "signed_out"}};
  // Only the escape byte is replaced: "signed_out", ESC, "[2J" prints as "signed out?[2J". What is
  // left is plain text to a terminal.
  st["auth"]["state"] = "signed_out\x1b[2J";  // control characters from the daemon never reach the terminal
  std::string text = RenderStatus(st);
  EXPECT_NE(text.find("face:     unknown\n"), std::string::npos);
  EXPECT_EQ(text.find("[TEST]"), std::string::npos);
  EXPECT_EQ(text.find("drafts"), std::string::npos);
  EXPECT_EQ(text.find("hands"), std::string::npos);
  EXPECT_NE(text.find("sanctuary: signed out?[2J\n"), std::string::npos);
  // link_secure is left out on purpose: a missing member decodes to its default and reads as no
  // encrypted link.
  EXPECT_EQ(HandsLine({{"paused", false}, {"grants", 0}, {"pending_cards", 0}}),
            "on, 0 folders shared, 0 waiting for you, no encrypted link");
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-ctl-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    root_ = mkdtemp(tmpl);
    // Has to be the folder the client derives from XDG_RUNTIME_DIR. NotRunning checks this, as it
    // expects dir_ in the message.
    dir_ = root_ + "/quivlets-node";
    std::filesystem::create_directories(dir_);
    // Run works in this process, so the variables are set for the whole process; each test sets
    // them again to its own folder.
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    // The server goes before the folder that holds its socket is deleted.
    server_.reset();
    std::filesystem::remove_all(root_);
  }
  // Answers hello itself, so a test's handler sees only the calls made after the greeting. A test
  // of the greeting builds its own server, as RefusedHello does.
  void Serve(ScriptedServer::Handler h) {
    server_ = std::make_unique<ScriptedServer>(dir_, "tok", [h](const Received& r) {
      if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
      return h(r);
    });
  }
  struct Out {
    int rc;
    std::string out, err;
  };
  // Run takes descriptors, not streams, so its output is caught in temporary files, one for each
  // stream, and its input is /dev/null.
  Out Ctl(std::vector<std::string> args) {
    char o[] = "/tmp/quiv-ctl-out-XXXXXX", e[] = "/tmp/quiv-ctl-err-XXXXXX";
    int ofd = mkstemp(o), efd = mkstemp(e);
    int in = open("/dev/null", O_RDONLY);
    int rc = quivctl::Run(args, in, ofd, efd);
    // Read opens the files again by name, which starts at the beginning; ofd and efd stand at the
    // end of what was written.
    Out r{rc, Read(o), Read(e)};
    close(in);
    close(ofd);
    close(efd);
    unlink(o);
    unlink(e);
    return r;
  }
  static std::string Read(const char* p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string root_, dir_;
  std::unique_ptr<ScriptedServer> server_;
};

// No server is started, so each row has to be settled before a connection is tried: one that
// reached Connect would return 3, not the 0 or 2 expected here.
TEST_F(CtlTest, UsageAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    // Only the start of standard error is compared, which spares the rows the full usage text. An
    // empty prefix accepts whatever was written.
    std::string err_prefix;
  } cases[] = {
      {{}, 2, "usage:\n"},
      {{"-h"}, 0, "usage:\n"},
      {{"--help"}, 0, "usage:\n"},
      {{"--socket-dir", "/x", "status"},
       2,
       "--socket-dir exists only in a test build (-tags simrig); this is a release build\nusage:"},
      {{"--token-file=/x"},
       2,
       "--token-file exists only in a test build (-tags simrig); this is a release build\n"},
      {{"--socket-dir"}, 2, "flag needs an argument: -socket-dir\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"frob"}, 2, "quivctl: unknown command \"frob\"\nusage:"},
      {{"bridge"}, 2, "quivctl: bridge exists only in a test build (-tags simrig)\n"},
      {{"status", "-json"}, 2, "quivctl status: unexpected \"-json\"\n"},
      {{"talk", "start", "abc"}, 2, "quivctl talk start: unexpected \"abc\"\n"},
      {{"talk", "stop", "--mode", "local"}, 2, "quivctl talk stop: unexpected \"--mode\"\n"},
      {{"talk"}, 2, "usage:\n"},
      {{"hands", "status", "--all"}, 2, "quivctl hands status: unexpected \"--all\"\n"},
      {{"diag"}, 2, "usage:\n"},
      {{"diag", "frob", "-n", "3"}, 2, "quivctl diag: unknown \"frob\"\n"},
      {{"diag", "logs", "-x"}, 2, "flag provided but not defined: -x\nUsage of quivctl diag logs:\n"},
      {{"hook"}, 0, ""},
      {{"hook", "stop", "extra"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Ctl(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.rc, c.rc) << joined;
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << joined << "\n" << r.err;
  }
  // The command and the flag a person tries first print the same line.
  for (const char* arg : {"version", "--version", "-version"}) {
    auto v = Ctl({arg});
    EXPECT_EQ(v.rc, 0) << arg;
    EXPECT_EQ(v.out, "quivctl 0.1.0 (release)\n") << arg;
  }
}

// Covers both ways for a node to be absent, no socket file and a file nobody listens on. Both have
// to give 3, not the 1 of a failed connection.
TEST_F(CtlTest, NotRunning) {
  auto r = Ctl({"status"});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err, "quivctl: the node is not running (no socket at " + dir_ + "/node.sock)\n");
  // A stale socket file whose daemon is gone.
  Serve([](const Received&) { return Reply::Result({}); });
  server_.reset();
  // Closing a bound Unix socket leaves its file in place. As nothing listens on it, connecting is
  // refused, just as after a daemon that died.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = dir_ + "/node.sock";
  // One byte less than the array is copied, so the last one keeps the zero from addr{} and the
  // path stays terminated.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  r = Ctl({"status"});
  EXPECT_EQ(r.rc, 3) << r.err;
  // The hook commands stay silent and succeed.
  r = Ctl({"hook", "stop"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
}

// One scripted daemon serves all the commands in turn. The talk steps depend on their order,
// because each finds the talk file as the one before left it.
TEST_F(CtlTest, CommandsAgainstAScriptedDaemon) {
  std::atomic<int> calls{0};
  Serve([&](const Received& r) {
    ++calls;
    if (r.method == "status.get") return Reply::Result(SampleStatus());
    if (r.method == "diag.logs.tail") {
      return Reply::Result({{"lines",
                             {{{"at", "2026-01-01T00:00:00Z"},
                               {"level", "warn"},
                               {"module", "rpc"},
                               {"msg", "slow client"}}}}});
    }
    if (r.method == "diag.info") {
      return Reply::Result({{"build", "release"},
                            {"build_tags", nlohmann::json::array()},
                            {"daemon_version", "0.1.0"},
                            {"contract", "0.2.3"},
                            {"platform", "linux"},
                            {"socket_path", "/s"},
                            {"uptime_s", 7}});
    }
    if (r.method == "talk.start")
      return Reply::Result({{"talk_id", "t-1"}, {"mode", "sarvam"}, {"max_ms", 60000}});
    if (r.method == "talk.stop") {
      // The outcome arrives before the reply; it waits in the client's queue.
      Reply x = Reply::Result(nlohmann::json::object());
      // The event for "other" comes first and has to be skipped. Both carry "sent", so the text
      // alone could not show which one was used; the filter on the talk id is what this sets up.
      x.lines_before = {ScriptedServer::EventLine("talk.state", 1, {{"talk_id", "other"}, {"state", "sent"}}),
                        ScriptedServer::EventLine("talk.state", 2, {{"talk_id", "t-1"}, {"state", "sent"}})};
      return x;
    }
    // The second argument is detail that quivctl does not print: the check below expects only the
    // reason code.
    if (r.method == "hands.pause") return Reply::Refuse("not_available_yet", "hands.pause is not built");
    return Reply::Refuse("invalid_state");
  });
  auto r = Ctl({"--json", "status"});
  EXPECT_EQ(r.rc, 0);
  // Compared as parsed values, so indentation and member order do not matter. The flag has to work
  // both before and after the command.
  EXPECT_EQ(nlohmann::json::parse(r.out), SampleStatus());
  r = Ctl({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out), SampleStatus());
  r = Ctl({"diag", "logs", "-n", "10", "--level", "warn"});
  EXPECT_EQ(r.out, "2026-01-01T00:00:00Z WARN  rpc: slow client\n");
  auto log = server_->Log();
  EXPECT_EQ(log.back().params, nlohmann::json({{"lines", 10}, {"level", "warn"}}));
  r = Ctl({"diag", "logs"});
  // Without flags the request holds the default of 50 lines and no level member at all.
  EXPECT_EQ(server_->Log().back().params, nlohmann::json({{"lines", 50}}));
  r = Ctl({"diag", "info"});
  EXPECT_EQ(r.out, "build release, tags []\nversion 0.1.0, contract 0.2.3, linux\nsocket /s\nup 7s\n");
  r = Ctl({"hands", "status"});
  EXPECT_EQ(r.out, "hands: paused (kill switch), 3 folders shared, 1 waiting for you, encrypted link up\n");
  r = Ctl({"hands", "pause"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "quivctl: hands.pause: not_available_yet\n");

  // From here the stored id is followed through its life: start writes it, the first stop sends it
  // and removes the file, and the second stop finds nothing to stop.
  r = Ctl({"talk", "start"});
  EXPECT_EQ(r.rc, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/talk.cli").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = Ctl({"talk", "stop"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "sent\n");
  EXPECT_EQ(server_->Log().back().params, nlohmann::json({{"talk_id", "t-1"}, {"send", true}}));
  r = Ctl({"talk", "stop"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "quivctl: no talk to stop (run `quivctl talk start` first, or pass the talk id)\n");
  // An empty argument is the talk id, an empty one: the stored id is looked for.
  r = Ctl({"talk", "cancel", ""});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "quivctl: no talk to cancel (run `quivctl talk start` first, or pass the talk id)\n");
  r = Ctl({"talk", "cancel", "", "t-2"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, "quivctl talk cancel: unexpected \"t-2\"\n");
}

TEST_F(CtlTest, RefusedHello) {
  // Set up without Serve, which would accept the greeting. Here hello itself is refused, and that
  // has to give 1, since a daemon that refuses is still running.
  server_ = std::make_unique<ScriptedServer>(
      dir_, "tok", [](const Received&) { return Reply::Refuse("unauthorized", "bad token"); });
  auto r = Ctl({"status"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "quivctl: the node refused us: unauthorized\n");
}

}  // namespace
}  // namespace quiv::quivctl
