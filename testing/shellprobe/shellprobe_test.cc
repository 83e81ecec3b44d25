// The desktop app's link, gate and microphone against the daemon's test build, black-box: the probe is
// installed as the shell in a root-owned folder, so the daemon's peer wall and witness checks are the
// real ones, and its microphone is ALSA's file plugin reading a spoken phrase.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/wake/model_files.h"
#include "testing/bus/private_bus.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

using Child = quiv::testkit::Proc;

class ShellProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    char tmpl[] = "/tmp/quiv-probe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "tmp");
    // The probe as the installed shell.
    const fs::path inst = root_ / "usr" / "bin";
    fs::create_directories(inst);
    for (fs::path p = inst; p != root_.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
    shell_ = inst / "quivlets-node-shell";
    fs::copy_file(std::string(QUIV_BIN_DIR) + "/shellprobe", shell_);
    fs::permissions(shell_, kReadAndRun);
    // The microphone: a spoken phrase, raw 16 kHz mono, read by ALSA's file plugin.
    const std::string home = root_.string();
    ASSERT_EQ(std::system(("espeak-ng -w " + home +
                           "/phrase.wav 'hello quivlets, this is a voice note' && sox " + home +
                           "/phrase.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw " + home + "/phrase.raw")
                              .c_str()),
              0);
    std::ofstream(root_ / ".asoundrc")
        << "pcm.!default { type asym playback.pcm { type file slave.pcm null file "
           "/dev/null } capture.pcm { type file slave.pcm null file /dev/null infile \""
        << (root_ / "phrase.raw").string() << "\" format raw } }\n";
    // A signed-in session of atom 77.
    std::ofstream(root_ / "secrets.json")
        << json{{"session",
                 quiv::base::Base64StdEncode(
                     R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
               .dump();
    std::vector<std::string> env = Env();
    env.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
    ASSERT_TRUE(daemon_.Start(std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild",
                              {"--session-file", (root_ / "secrets.json").string()}, env,
                              root_ / "daemon.err"));
    auto ready = json::parse(daemon_.ReadLine(), nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << Slurp(root_ / "daemon.err");
    socket_ = ready["socket"].get<std::string>();
  }
  void TearDown() override {
    if (probe_.pid > 0) ::kill(probe_.pid, SIGKILL);
    if (reader_.joinable()) reader_.join();  // before the pipe it reads is closed
    probe_.Stop(0);
    daemon_.Stop(SIGTERM);
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + root_.string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "TMPDIR=" + (root_ / "tmp").string(),
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  // Every line the probe wrote, for a failure's message.
  std::string Lines() {
    std::lock_guard l(mu_);
    std::string all;
    for (const auto& line : raw_) all += line + "\n";
    return all;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  void StartProbe() {
    auto env = Env();
    env.push_back("QUIVLETS_NODE_SOCKET=" + socket_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    ASSERT_TRUE(probe_.Start(shell_.string(), {}, env, root_ / "probe.err"));
    reader_ = std::thread([this] {
      for (;;) {
        std::string line = probe_.ReadLine(std::chrono::seconds(120));
        if (line.empty()) return;
        std::lock_guard l(mu_);
        raw_.push_back(line);
        lines_.push_back(json::parse(line, nullptr, false));
        cv_.notify_all();
      }
    });
  }
  void Send(const json& cmd) {
    std::string s = cmd.dump() + "\n";
    ASSERT_EQ(::write(probe_.in, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The earliest output line not taken yet that `want` accepts, taken; lines it passes over stay for
  // later waits (a daemon answer may come before the probe's own result of the send).
  json Await(const std::function<bool(const json&)>& want, std::chrono::seconds limit = 15s) {
    std::unique_lock l(mu_);
    json found;
    cv_.wait_for(l, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (want(*it)) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static std::function<bool(const json&)> Ev(const std::string& ev) {
    return [ev](const json& j) { return j.is_object() && j.value("ev", "") == ev; };
  }
  // The daemon's answer, passed on as a raw line, to the front-end call with this id.
  json Answer(int id) {
    json got = Await([id](const json& j) {
      if (!j.is_object() || j.value("ev", "") != "line") return false;
      auto l = json::parse(j["line"].get<std::string>(), nullptr, false);
      return l.is_object() && l.contains("id") && l["id"] == id;
    });
    return got.is_null() ? got : json::parse(got["line"].get<std::string>());
  }

  fs::path root_, shell_;
  std::string socket_;
  std::vector<std::string> extra_env_;  // the probe's own, beside Env()
  Child daemon_, probe_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  std::vector<std::string> raw_;
};

TEST_F(ShellProbeTest, GateWitnessesAndTheMicrophoneAgainstTheDaemon) {
  StartProbe();
  // The Bless target first: a press counts only when it began after its button appeared, and the
  // press below began 900 ms before it ended.
  Send({{"op", "arm"},
        {"window", "panel"},
        {"method", "hands.resume"},
        {"subject", "resume"},
        {"x", 16},
        {"y", 72},
        {"w", 300},
        {"h", 48},
        {"shortcut", true}});
  ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  const auto armed_at = std::chrono::steady_clock::now();
  json up = Await([](const json& j) { return j.value("ev", "") == "link"; });
  ASSERT_EQ(up.value("state", ""), "up") << Slurp(root_ / "probe.err") << Slurp(root_ / "daemon.err");

  // The shell's refusals, answered by the probe itself.
  Send({{"op", "send"}, {"line", R"({"jsonrpc":"2.0","id":7,"method":"hands.grant","params":{}})"}});
  json reply = Await(Ev("reply"));
  EXPECT_EQ(reply.value("line", ""),
            R"({"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted",)"
            R"("message":"refused by the shell","retryable":false}},"id":7,"jsonrpc":"2.0"})");
  Await(Ev("result"));
  Send({{"op", "send"}, {"line", R"({"jsonrpc":"2.0","id":"sh-0123456789abcdef-1","method":"status.get"})"}});
  EXPECT_NE(Await(Ev("reply")).value("line", "").find(R"("id":"sh-0123456789abcdef-1")"), std::string::npos);
  Await(Ev("result"));

  // An armed target pressed for 900 ms: the resume goes through with a witness the daemon accepts.
  // The only wait of the test: the user's hold cannot begin before the button was on screen.
  std::this_thread::sleep_until(armed_at + 950ms);
  Send({{"op", "press"}, {"window", "panel"}, {"x", 40}, {"y", 90}, {"held_ms", 900}});
  ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  const std::string resume = R"({"jsonrpc":"2.0","id":8,"method":"hands.resume","params":{}})";
  Send({{"op", "send"}, {"line", resume}});
  json sent = Await(Ev("result"));
  EXPECT_EQ(sent["result"]["witnessed"], true) << sent.dump();
  json answer = Answer(8);
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  // The same line again has no press behind it.
  Send({{"op", "send"}, {"line", R"({"jsonrpc":"2.0","id":9,"method":"hands.resume","params":{}})"}});
  EXPECT_EQ(Await(Ev("result"))["result"]["witnessed"], false);
  EXPECT_EQ(Answer(9)["error"]["message"], "gesture_required");
  // A witness the page wrote itself is removed, whatever its letter case.
  Send(
      {{"op", "send"},
       {"line", R"({"jsonrpc":"2.0","id":10,"method":"hands.resume","params":{"WITNESS":{"mac":"AAAA"}}})"}});
  EXPECT_EQ(Await(Ev("result"))["result"]["witnessed"], false);
  EXPECT_EQ(Answer(10)["error"]["message"], "gesture_required");

  // The microphone picture lists the default device.
  Send({{"op", "mic_info"}});
  json mic = Await(Ev("mic"));
  bool has_default = false;
  for (const auto& d : mic["info"]["devices"]) has_default |= d.value("uid", "") == "default";
  EXPECT_TRUE(has_default) << mic.dump();

  // A voice note of the phrase. The file plugin does not pace its reads, so the note holds far more
  // than the phrase by the time the microphone test, sharing the input, has said its third level
  // (at most ten a second).
  Send({{"op", "note_start"}});
  ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  Send({{"op", "mic_test"}});
  ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Await(Ev("level")).is_null());
  Send({{"op", "note_stop"}});
  json note = Await(Ev("note"), 30s);
  EXPECT_EQ(note.value("mime", ""), "audio/mp4") << note.dump().substr(0, 300);
  EXPECT_GT(note.value("ms", 0), 250);

  // The token is in no line the probe wrote.
  std::string token = Slurp(fs::path(socket_).parent_path() / "node.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Slurp(root_ / "probe.err").find(token), std::string::npos);
  std::lock_guard l(mu_);
  for (const auto& line : raw_) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// The wake switch as the app wires it: the listener (the stand-in, which hears a 1 kHz tone) runs
// under its wall on the real microphone, its working folder in the test's runtime folder (under /tmp,
// which the wall empties); the tone is heard and the detection goes to the daemon, which answers by
// its own wake state: in this run it is not listening (invalid_state).
TEST_F(ShellProbeTest, WakeSwitchRunsTheListenerAndTellsTheDaemon) {
  // The microphone reads a FIFO the test holds open at both ends, so it waits for the samples
  // instead of reading a whole file before the listener is ready.
  const std::string tone = (root_ / "tone.raw").string(), fifo = (root_ / "mic.fifo").string();
  ASSERT_EQ(std::system(("sox -D -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + tone +
                         " synth 0.2 sine 1000 vol 0.3 pad 0.3 0.3")
                            .c_str()),
            0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int mic = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(mic, 0);
  std::ofstream(root_ / ".asoundrc", std::ios::trunc)
      << "pcm.!default { type asym playback.pcm { type file slave.pcm null file "
         "/dev/null } capture.pcm { type file slave.pcm null file /dev/null infile \""
      << fifo << "\" format raw } }\n";
  // The listener's model folder: the files a bundle must hold (the stand-in reads none of them).
  const fs::path models = root_ / "wake-models";
  fs::create_directories(models / "en-us");
  for (std::string_view f : quiv::wake::kModelFiles) std::ofstream(models / std::string(f)) << "x";
  extra_env_ = {"QUIVLETS_NODE_WAKE_BIN=" + std::string(QUIV_BIN_DIR) + "/kws-standin",
                "QUIVLETS_NODE_WAKE_DIR=" + models.string()};
  StartProbe();
  json up = Await([](const json& j) { return j.value("ev", "") == "link"; });
  ASSERT_EQ(up.value("state", ""), "up") << Slurp(root_ / "probe.err") << Slurp(root_ / "daemon.err");

  Send({{"op", "wake"}, {"enabled", true}, {"phrase", "Alpha"}});
  ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  json listening =
      Await([](const json& j) { return j.value("ev", "") == "wake" && j["state"] == "listening"; });
  ASSERT_FALSE(listening.is_null()) << Lines();
  // 300 ms of quiet, the tone, 300 ms of quiet, written at once: eight frames, within the second
  // the listener's queue holds (a real microphone paces them). The daemon is told of the wake, and
  // the detection's outcome is logged.
  const std::string samples = Slurp(tone);
  ASSERT_EQ(::write(mic, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
  json told = Await([](const json& j) {
    return j.value("ev", "") == "log" &&
           j.value("text", "") == "wakeword: a wake was not taken up: the daemon said invalid_state";
  });
  EXPECT_FALSE(told.is_null()) << Lines();
  Send({{"op", "wake"}, {"enabled", false}});
  EXPECT_TRUE(Await(Ev("result")).value("ok", false));
  EXPECT_FALSE(
      Await([](const json& j) { return j.value("ev", "") == "wake" && j["state"] == "off"; }).is_null());
  ::close(mic);
}

// Notifications on a private session bus with the test's recording server, and an update from the
// package's version file, through the probe as the shell.
TEST_F(ShellProbeTest, NotificationsAndAPackageUpdate) {
  quiv::testing::PrivateBus bus;
  Child server;
  const std::string record = (root_ / "notify.jsonl").string();
  ASSERT_TRUE(server.Start("/usr/bin/python3",
                           {std::string(QUIV_SOURCE_DIR) + "/testing/notifyd/notify_server.py",
                            "--address=" + bus.Address(), "--record=" + record},
                           {"PATH=/usr/bin:/bin"}, root_ / "notifyd.err"));
  ASSERT_EQ(server.ReadLine(), "ready") << Slurp(root_ / "notifyd.err");
  const fs::path share = root_ / "usr" / "share" / "quivlets-node";
  fs::create_directories(share);
  std::ofstream(root_ / "systemctl.json")
      << R"({"units":{"com.quivlets.node.test.service":{"enabled":true,"active":true}}})";
  extra_env_ = {
      "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
      "QUIVLETS_RIG_SYSTEMCTL=" + std::string(QUIV_SOURCE_DIR) + "/testing/systemctl/fake_systemctl.py",
      "QUIVLETS_FAKE_SYSTEMCTL_STATE=" + (root_ / "systemctl.json").string()};
  StartProbe();
  ASSERT_EQ(Await(Ev("link")).value("state", ""), "up") << Slurp(root_ / "probe.err");

  Send({{"op", "notify_start"}});
  json started = Await(Ev("result"));
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  EXPECT_EQ(started["result"]["mode"], "os");
  const json event = {{"notify_id", "n1"},
                      {"kind", "dm"},
                      {"copy_key", "node.notify.dm"},
                      {"args", {{"name", "Ana"}}},
                      {"actions", {"open", "dismiss"}},
                      {"target", {{"thread_id", "t1"}}}};
  for (int i = 0; i < 2; ++i) {  // the second is a repeat
    Send({{"op", "event"}, {"name", "notify"}, {"data", event}});
    ASSERT_TRUE(Await(Ev("result")).value("ok", false));
  }
  std::vector<json> posted;
  {
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) posted.push_back(json::parse(l));
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "A thought arrived from Ana.");
  EXPECT_EQ(posted[0]["actions"], json::parse(R"(["default","Open","open","Open","dismiss","Dismiss"])"));
  const std::string invoke =
      "dbus-send --bus='" + bus.Address() +
      "' --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications "
      "org.quivlets.Test.Invoke uint32:" +
      std::to_string(posted[0]["id"].get<int>()) + " string:dismiss >/dev/null";
  ASSERT_EQ(std::system(invoke.c_str()), 0);
  json call = Await(
      [](const json& j) { return j.value("ev", "") == "call" && j.value("method", "") == "notify.action"; });
  EXPECT_EQ(call["params"], json::parse(R"({"notify_id":"n1","action":"dismiss"})")) << call.dump();

  // The package manager put a newer version in place.
  std::ofstream(share / "version") << "9.9.9\n";
  Send({{"op", "update"}, {"version_file", (share / "version").string()}});
  json ready = Await([](const json& j) {
    return j.value("ev", "") == "update" && j["state"].value("state", "") == "ready";
  });
  ASSERT_FALSE(ready.is_null()) << Slurp(root_ / "probe.err");
  EXPECT_EQ(ready["state"]["version"], "9.9.9");
  EXPECT_TRUE(ready["state"].contains("current"));
  EXPECT_FALSE(ready["state"].contains("host"));
  EXPECT_FALSE(ready["state"].contains("auto"));
  server.Stop(SIGTERM);
}

}  // namespace
