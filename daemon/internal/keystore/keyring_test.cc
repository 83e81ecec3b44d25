// The key store against a real Secret Service: gnome-keyring in a private session bus and a home
// folder of its own, so that no desktop session (and no real keyring) is touched.
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/keystore/choose.h"
#include "internal/keystore/keystore_test_util.h"

namespace quiv::keystore {
namespace {

using namespace std::chrono_literals;
using testutil::Shell;
using testutil::ShellQuote;

constexpr const char* kInSession = "QUIV_KEYSTORE_IN_KEYRING_SESSION";
constexpr const char* kService = "com.quivlets.node.keystore-test";

std::string Listing(const std::string& dir) { return Shell("ls -A " + ShellQuote(dir)); }

pid_t KeyringPid() {
  const std::string out = Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("uint32 ([0-9]+)"))) return 0;
  return static_cast<pid_t>(std::stol(m[1]));
}

struct Daemonish {
  std::string config = testutil::TempDir("keyring-config");
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> executor = std::make_shared<clock::PoolExecutor>();
  Choice choice;
  std::unique_ptr<keys::MemoryHolder> holder;
  Daemonish() {
    ChooseOptions o;
    o.config_dir = config;
    o.service = kService;
    o.clock = clk;
    o.executor = executor;
    choice = ChooseVault(o);
    holder = std::make_unique<keys::MemoryHolder>(choice.vault, keys::MemoryHolderOptions{10s, {}, executor});
  }
  ~Daemonish() {
    holder.reset();
    executor->Drain();
  }
};

void RunAgainstTheKeyring() {
  keys::Record rec = testutil::MakeRecord();
  {
    Daemonish d;
    EXPECT_EQ(d.holder->State(), keys::State::kEmpty);
    ASSERT_TRUE(d.holder->Install(21, rec));
    EXPECT_EQ(d.choice.vault->Store(), "secret_service");
  }
  {
    // A restart: the new vault finds the key without opening it, and the holder unlocks it.
    Daemonish d;
    EXPECT_EQ(d.holder->State(), keys::State::kLocked);
    EXPECT_EQ(d.holder->AtomID(), 21);
    ASSERT_TRUE(d.holder->Unlock());
    EXPECT_EQ(d.holder->State(), keys::State::kUnlocked);
    auto pub = d.holder->PublicKey();
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, rec.public_key.str());
    d.holder->Lock();
    EXPECT_EQ(d.holder->State(), keys::State::kLocked);
    ASSERT_TRUE(d.holder->Forget());
    EXPECT_EQ(d.holder->State(), keys::State::kEmpty);
    EXPECT_EQ(Listing(d.config), "");
  }
  {
    Daemonish d;
    EXPECT_EQ(d.holder->State(), keys::State::kEmpty);
    ASSERT_TRUE(d.holder->Install(22, rec));
  }

  // A keyring daemon that stops answering: the 4 s bound passes on the clock, the attention word says
  // so, and the key is not looked for anywhere else.
  const pid_t keyring = KeyringPid();
  ASSERT_GT(keyring, 0);
  {
    Daemonish d;
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    auto unlock = std::async(std::launch::async, [&] { return d.holder->Unlock(); });
    // The time-out blob's bound and, once its call has reached the bus, the keyring store's own.
    EXPECT_TRUE(d.clk->WaitForPending(2));
    d.clk->Advance(kKeyringBound);
    auto st = unlock.get();
    // Every other reader of the keyring is held back now, without waiting.
    auto session = secrets::OS(kService, {d.executor, d.clk, nullptr})->Get("session");
    ::kill(keyring, SIGCONT);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(keys::kErrStoreUnavailable)) << st.error();
    EXPECT_EQ(d.choice.vault->Attention(), "keychain_timeout");
    EXPECT_EQ(Listing(d.config), "");
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().Is(secrets::kErrNoAnswer)) << session.error();
    // The call given up on answers once the keyring runs again, and lets the readers through.
    ASSERT_TRUE(testutil::SpinUntil([] { return !secrets::ProcessLatch()->Hung(); }));
  }

  // A locked collection: "keychain_locked", the unlock fails retryably, and still no file.
  const std::string locked = Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_THAT(locked, ::testing::HasSubstr("method return")) << locked;
  {
    Daemonish d;
    EXPECT_EQ(d.holder->State(), keys::State::kEmpty);
    EXPECT_TRUE(d.holder->StoreReady()->error().Is(keys::kErrStoreUnavailable));
    auto st = d.holder->Unlock();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(keys::kErrStoreUnavailable)) << st.error();
    EXPECT_EQ(d.choice.vault->Attention(), "keychain_locked");
    EXPECT_TRUE(d.holder->Install(23, rec).error().Is(keys::kErrStoreUnavailable));
    EXPECT_EQ(Listing(d.config), "");
  }
}

TEST(Keyring, AHolderOverTheRealSecretService) {
  if (std::getenv(kInSession)) {
    RunAgainstTheKeyring();
    return;
  }
  const std::string dir = testutil::TempDir("keystore-keyring");
  const std::string home = dir + "/home", run = dir + "/run";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  const std::string script = dir + "/in-session.sh";
  testutil::WriteFile(
      script,
      std::string("set -u\n"
                  "export HOME=\"$1\" XDG_RUNTIME_DIR=\"$2\" XDG_DATA_HOME=\"$1/.local/share\" "
                  "XDG_CONFIG_HOME=\"$1/.config\"\n"
                  "if ! printf '%s' quiv-test-pass | gnome-keyring-daemon --unlock "
                  "--components=secrets >\"$HOME/keyring.env\" 2>\"$HOME/keyring.err\"; then\n"
                  "  echo \"gnome-keyring-daemon could not start: $(cat \"$HOME/keyring.err\")\"; "
                  "exit 97\nfi\nexport ") +
          kInSession + "=1\nexec \"$3\" --gtest_filter=Keyring.AHolderOverTheRealSecretService\n",
      0700);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string out =
      Shell("timeout 120 dbus-run-session -- /bin/sh " + ShellQuote(script) + " " + ShellQuote(home) + " " +
            ShellQuote(run) + " " + ShellQuote(self) + "; echo \"exit=$?\"");
  EXPECT_THAT(out, ::testing::HasSubstr("exit=0")) << "the keyring run failed:\n" << out;
  EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << out;
}

TEST(Keyring, WithNoBusTheStoreIsUnavailableForFiveSeconds) {
  const std::string dir = testutil::TempDir("keystore-nobus");
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus-here").c_str(), 1);
  {
    Daemonish d;
    EXPECT_TRUE(d.holder->StoreReady().value());
    EXPECT_EQ(d.holder->State(), keys::State::kEmpty);
    EXPECT_TRUE(d.holder->StoreReady()->error().Is(keys::kErrStoreUnavailable));
    d.clk->Advance(4999ms);
    EXPECT_TRUE(d.holder->StoreReady()->error().Is(keys::kErrStoreUnavailable));
    d.clk->Advance(1ms);
    EXPECT_TRUE(d.holder->StoreReady().value());
    EXPECT_EQ(Listing(d.config), "");
  }
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace quiv::keystore
