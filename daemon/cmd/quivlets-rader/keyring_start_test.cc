// Black-box tests of the release daemon's start beside the login keyring: a gnome-keyring of the
// test's own on a private session bus, in the daemon's home folder, either unlocked or stopped with
// SIGSTOP so that it never answers. Only the release program reads the keyring: the test build keeps
// its secrets in files, or has none.
#include "blackbox_rig.h"
#include "testing/bus/private_bus.h"

namespace quiv::rader {
namespace {
namespace keyring_e2e {

using SteadyClock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The daemon's bound on one keyring call.
constexpr auto kKeyringBound = 4s;
// Two keyring bounds, the least that a start waiting on the keyring twice would take. A ready line
// before it waited once at most; on an idle machine it comes about one bound after the start.
constexpr auto kTwoBounds = 2 * kKeyringBound;
// Well under one keyring bound: an answer this quick did not wait on the keyring.
constexpr auto kWithoutTheKeyring = kKeyringBound - 1s;
// Under the 25 s that GLib gives a bus call on its own: a stop that comes before it did not wait for
// the stopped keyring's call to end.
constexpr auto kStopWithin = 15s;

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The environment that the keyring and the daemon share: the same home, runtime folder and bus.
std::vector<std::string> SessionEnv(const fs::path& root, const std::string& bus) {
  return {
      "HOME=" + root.string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus,
      // No system bus: the daemon runs without sleep and wake events, whatever machine runs the test.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
  };
}

// gnome-keyring-daemon with its login collection unlocked, on the bus, keeping its files in root.
class Keyring {
 public:
  Keyring(const fs::path& root, const std::string& bus) : bus_(bus) {
    std::string env = "env -i";
    for (const auto& e : SessionEnv(root, bus)) env += " " + Quote(e);
    start_output_ = Shell(env +
                          " /bin/sh -c \"printf '%s' quiv-test-pass | gnome-keyring-daemon --unlock "
                          "--components=secrets\"");
    // It answers on the bus once it owns the Secret Service's name.
    for (int i = 0; i < 400 && pid_ <= 0; ++i) {
      std::string out = Shell("DBUS_SESSION_BUS_ADDRESS=" + Quote(bus_) +
                              " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                              "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                              "string:org.freedesktop.secrets");
      if (auto at = out.find("uint32 "); at != std::string::npos) {
        pid_ = static_cast<pid_t>(std::atol(out.c_str() + at + 7));
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  ~Keyring() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // Not our child (it left its starter behind): gone once no signal reaches it.
    for (int i = 0; i < 400 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  pid_t Pid() const { return pid_; }
  const std::string& StartOutput() const { return start_output_; }
  void Stop() { ASSERT_EQ(::kill(pid_, SIGSTOP), 0); }

 private:
  std::string bus_;
  std::string start_output_;
  pid_t pid_ = 0;
};

// The release daemon in the session: the keyring's home, runtime folder and bus.
void JoinSession(Daemon& d, const fs::path& root, const std::string& bus) {
  d.AddEnv("XDG_DATA_HOME=" + (root / "data").string());
  d.AddEnv("DBUS_SESSION_BUS_ADDRESS=" + bus);
}

class KeyringStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path under it must fit a unix socket's address.
    static int tests = 0;
    root_ = fs::temp_directory_path() / ("rk-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
    fs::remove_all(root_);
  }
  // A home folder of its own for one run of the daemon and its keyring.
  fs::path Home(const std::string& name) {
    fs::path home = root_ / name;
    for (const char* d : {"run", "tmp", "data", "config"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    return home;
  }
  void TearDown() override {
    // The keyring may still be taking its own files away while the tree goes.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "could not remove " << root_ << ": " << ec.message();
  }

  static fs::path ConfigDir(const fs::path& home) { return home / "config" / "quivlets-node"; }

  fs::path root_;
};

TEST_F(KeyringStartTest, AStoppedKeyringCostsTheStartOneBoundAtMost) {
  struct Case {
    const char* name;
    // What the earlier run left in the config folder.
    std::function<void(const fs::path& config)> before;
    // Log lines of the readers that were held back.
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a fresh home: the saved session is the one reader on the way",
       [](const fs::path&) {},
       {"the secret store is unavailable; staying signed out err=keychain_unavailable"}},
      // The workbench consent's seal key, read to check the file, then the saved session: two readers
      // of the keyring one after the other.
      {"a consent file from an earlier run: its seal key and the saved session",
       [](const fs::path& config) {
         fs::create_directories(config);
         std::ofstream(config / "workbench-consent.json") << R"({"enabled":true,"gen":3,"seal":"00"})";
         fs::permissions(config / "workbench-consent.json", fs::perms::owner_read | fs::perms::owner_write);
       },
       {"the consent file's seal key could not be read from the keychain",
        "the secret store is unavailable; staying signed out err=keychain_unavailable"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path home = Home("c" + std::to_string(i));
    quiv::testing::PrivateBus bus;
    Keyring keyring(home, bus.Address());
    ASSERT_GT(keyring.Pid(), 0) << "gnome-keyring-daemon did not come up: " << keyring.StartOutput();
    c.before(ConfigDir(home));
    keyring.Stop();

    Daemon d(home);
    JoinSession(d, home, bus.Address());
    const json ready = StartDaemon(d, {}, kRelease, 60s);
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    EXPECT_EQ(ready["ok"], true);
    EXPECT_LT(d.Took(), kTwoBounds) << "the start waited on the keyring more than once: ready after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(d.Took()).count()
                                    << " ms\n"
                                    << d.Stderr();
    const std::string err = d.Stderr();
    EXPECT_THAT(err, HasSubstr("keys: key store chosen store=secret_service why="));
    for (const auto& line : c.said) EXPECT_THAT(err, HasSubstr(line));

    // Served at once: the key state and everything else in the status do not wait on the keyring.
    auto face = AttachFace(ready, "test");
    ASSERT_TRUE(face);
    Conn& conn = *face;
    conn.call_limit = 30s;
    const auto asked = SteadyClock::now();
    json status = conn.Call("status.get");
    const auto answered = SteadyClock::now() - asked;
    ASSERT_TRUE(status.contains("result")) << status.dump();
    EXPECT_LT(answered, kWithoutTheKeyring);

    // The stop does not wait for the call still out on the stopped keyring.
    EXPECT_EQ(d.Stop(kStopWithin), 0) << d.Stderr();
    EXPECT_THAT(d.Stderr(), HasSubstr("main: stopping"));
  }
}

TEST_F(KeyringStartTest, AnUnlockedKeyringIsStillTheKeyStoreAndHoldsNothingBack) {
  const fs::path home = Home("h");
  quiv::testing::PrivateBus bus;
  Keyring keyring(home, bus.Address());
  ASSERT_GT(keyring.Pid(), 0) << "gnome-keyring-daemon did not come up: " << keyring.StartOutput();
  Daemon d(home);
  JoinSession(d, home, bus.Address());
  const json ready = StartDaemon(d, {}, kRelease, 60s);
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string err = d.Stderr();
  EXPECT_THAT(err, HasSubstr("keys: key store chosen store=secret_service why="));
  // The keyring answered: no saved session is no warning.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("the secret store is unavailable")));
  auto face = AttachFace(ready, "test");
  ASSERT_TRUE(face);
  Conn& conn = *face;
  conn.call_limit = 30s;
  json status = conn.Call("status.get");
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(d.Stop(kStopWithin), 0) << d.Stderr();
}

}  // namespace keyring_e2e
}  // namespace
}  // namespace quiv::rader
