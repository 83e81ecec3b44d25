/*
 * Checks the secret buffer, the in-memory and unavailable stores, and the Secret Service store
 * against both a real keyring and broken buses. The real-keyring test runs its own binary again
 * inside a private session bus, where an environment variable sends it to the half that talks to
 * the keyring; the outer process judges that run by its printed output. Several tests change
 * process-wide environment variables that the stores read during a call, so they save the old
 * value, make the calls, restore it and then assert: a failed ASSERT returns at once and would
 * otherwise leave the change behind.
 */
#include "internal/secrets/secrets.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/secrets/latch.h"
#include "internal/secrets/secret_service.h"
#include "testing/tmptree.h"

namespace quiv::secrets {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The length is given because a plain literal would end at the NUL, after 5 bytes: 5 + 1 + 4 + 1 +
// 4 = 15.
const std::string kBinary("bytes\0with\xff nul", 15);

// Falls back to a marker text, so an error without the payload fails a comparison readably instead
// of dereferencing null.
std::string Cause(const base::Error& e) {
  const auto* c = e.As<UnavailableCause>();
  return c ? c->text : "<no cause>";
}

// ---- SecretBytes ---------------------------------------------------------------------------------------

TEST(SecretBytes, HoldsExactBytesAndMovesWithoutCopies) {
  SecretBytes a(kBinary);
  EXPECT_EQ(a.view(), kBinary);
  EXPECT_EQ(a.size(), kBinary.size());
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(b.view(), kBinary);
  SecretBytes c;
  c = std::move(b);
  EXPECT_EQ(c.str(), kBinary);
  c.Clear();
  EXPECT_TRUE(c.empty());
  SecretBytes empty("");
  EXPECT_TRUE(empty.empty());
  // An empty secret still owns a one-byte buffer, so its data() can go to C calls that want a
  // pointer.
  EXPECT_NE(empty.data(), nullptr);
}

// ---- In-memory and unavailable stores --------------------------------------------------------------------

TEST(MemoryStore, GetSetDelete) {
  MemoryStore m;
  auto missing = m.Get("session");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  EXPECT_EQ(missing.error().Text(), "secrets: not found");
  EXPECT_TRUE(m.Delete("session"));  // a missing item counts as deleted

  ASSERT_TRUE(m.Set("session", kBinary));
  EXPECT_EQ(m.Get("session")->view(), kBinary);
  ASSERT_TRUE(m.Set("session", "second"));
  EXPECT_EQ(m.Get("session")->view(), "second");
  EXPECT_EQ(m.Size(), 1u);
  ASSERT_TRUE(m.Set("keyring", ""));
  auto empty = m.Get("keyring");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  m.SetAvailable(false);
  // Both calls run before the loop body, while the store is switched off.
  for (auto st : {m.Set("x", "y"), m.Delete("session")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrUnavailable));
  }
  EXPECT_TRUE(m.Get("session").error().Is(kErrUnavailable));
  m.SetAvailable(true);

  ASSERT_TRUE(m.Delete("session"));
  EXPECT_TRUE(m.Get("session").error().Is(kErrNotFound));
}

TEST(Unavailable, EveryOperationFails) {
  Unavailable u;
  auto g = u.Get("session");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  // The two errors must stay apart: a user of the store that took "unavailable" for "not found"
  // could replace a secret that still exists.
  EXPECT_FALSE(g.error().Is(kErrNotFound));
  EXPECT_EQ(g.error().Text(), "secrets: the secret store is unavailable");
  EXPECT_TRUE(u.Set("session", "x").error().Is(kErrUnavailable));
  EXPECT_TRUE(u.Delete("session").error().Is(kErrUnavailable));
}

TEST(OS, NoHomeMeansUnavailable) {
  const char* home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = home ? home : "";
  ::setenv("HOME", "", 1);
  // HOME is read during this call and not later, so it can be put back before the store is used.
  auto store = OS("com.quivlets.node");
  if (home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_NE(dynamic_cast<Unavailable*>(store.get()), nullptr);
  EXPECT_TRUE(store->Get("session").error().Is(kErrUnavailable));
}

// ---- The Secret Service store ----------------------------------------------------------------------------

constexpr const char* kInSession = "QUIV_SECRETS_IN_KEYRING_SESSION";
constexpr const char* kService = "com.quivlets.node.test";

// A word for /bin/sh, in single quotes.
std::string ShellQuote(const std::string& s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives back the printed text alone; the exit status is dropped, and a failed popen gives an empty
// string. A caller that needs the status must have the command print it.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// How many items of the keyring carry these attributes (to see that a replace made no second item).
int CountItems(const std::string& account) {
  // The account goes into the shell command unquoted and into a comma-separated dict, so it must
  // be a plain word without spaces or commas.
  std::string out = Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.SearchItems dict:string:string:service," +
      std::string(kService) + ",account," + account);
  int n = 0;
  // Stepping one past each match keeps find from returning the same one again; a reply that lists
  // no path counts 0.
  for (size_t at = 0; (at = out.find("object path", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Asks the bus daemon, not the keyring, who owns the service's name.
pid_t KeyringPid() {
  std::string out = Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  auto at = out.find("uint32 ");
  // The 7 skips "uint32 ", so "uint32 1234" gives 1234. The caller must refuse 0, since kill with
  // pid 0 signals the whole process group.
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(out.c_str() + at + 7));
}

// A keyring daemon that stops answering: the first call waits out its bound on the clock; every
// call after it, of any store on the same latch, fails at once; the late answer's bytes are zeroed,
// and once it came the keyring is asked again.
void StoppedKeyring(const SecretServiceOptions& base) {
  // The caller's options must carry no latch: the hang provoked below is kept on a new one, away
  // from the latch that the caller's store uses.
  ASSERT_TRUE(base.latch == nullptr);
  // The item has to exist, or the late answer would have no bytes whose zeroing could be checked.
  ASSERT_TRUE(SecretServiceStore(base).Set("session", kBinary));
  auto clk = std::make_shared<clock::ManualClock>();
  auto latch = Latch::New();
  SecretServiceOptions opts = base;
  opts.timeout = kCallBound;
  opts.clock = clk;
  opts.latch = latch;
  // Built before on_late is set, so only the first store reports to the promise, which can be
  // fulfilled just once.
  SecretServiceStore beside(opts);  // another reader of the keyring
  std::promise<std::string> late;
  opts.on_late = [&late](std::string_view bytes) { late.set_value(std::string(bytes)); };
  SecretServiceStore first(opts);

  const pid_t keyring = KeyringPid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  // A failed ASSERT returns from this function, and the keyring would stay stopped without this.
  // The second SIGCONT on the normal path does nothing to a running process.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{keyring};
  // Get blocks until the manual clock is advanced, so it needs a thread of its own.
  auto waited = std::async(std::launch::async, [&] { return first.Get("session"); });
  // The clock may move only once the call is waiting on it; an earlier advance would not count
  // towards its bound.
  ASSERT_TRUE(clk->WaitForPending(1));
  // With the bound of 4000 ms, the call must still be waiting at 3999 ms and give up at 4000 ms.
  clk->Advance(kCallBound - 1ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clk->Advance(1ms);
  auto g = waited.get();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  EXPECT_TRUE(g.error().Is(kErrNoAnswer));
  EXPECT_EQ(g.error().Text(), "secrets: the secret store is unavailable");
  EXPECT_EQ(Cause(g.error()), "the keyring did not answer within 4000 ms");

  // The second store never made the call that hung; it fails at once because it shares the latch.
  for (SecretServiceStore* s : {&first, &beside}) {
    auto again = s->Get("session");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kErrNoAnswer));
    EXPECT_FALSE(again.error().Is(kErrNotFound));
    EXPECT_EQ(Cause(again.error()), "the keyring has not answered an earlier call yet");
    EXPECT_TRUE(s->Set("session", "x").error().Is(kErrNoAnswer));
    EXPECT_TRUE(s->Delete("session").error().Is(kErrNoAnswer));
  }
  EXPECT_EQ(clk->Pending(), 0u);  // none of them waited

  ::kill(keyring, SIGCONT);
  // The late answer may already have come; the promise keeps its value, so taking the future
  // afterwards loses nothing.
  auto late_bytes = late.get_future();
  ASSERT_EQ(late_bytes.wait_for(60s), std::future_status::ready) << "the keyring never answered";
  // Fifteen NULs rather than an empty string: the late answer did carry the secret, and Wipe
  // zeroed it in place with its size kept.
  EXPECT_EQ(late_bytes.get(), std::string(kBinary.size(), '\0'));
  EXPECT_FALSE(latch->Hung());
  auto back = beside.Get("session");
  ASSERT_TRUE(back) << Cause(back.error());
  EXPECT_EQ(back->view(), kBinary);
}

// The half of the test that runs inside the private bus with a freshly unlocked keyring.
void RunAgainstTheKeyring() {
  // The steps build on each other: the keyring starts empty, the hang is tried while it is
  // unlocked, and locking comes last because nothing here unlocks it again.
  SecretServiceOptions opts;
  opts.service = kService;
  opts.timeout = 20s;
  SecretServiceStore store(opts);

  auto missing = store.Get("session");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().Is(kErrNotFound)) << Cause(missing.error());
  // The message is evaluated only if the assertion fails, and then repeats the call to get at a
  // cause.
  ASSERT_TRUE(store.Delete("session")) << Cause(store.Delete("session").error());

  auto set = store.Set("session", kBinary);
  ASSERT_TRUE(set) << Cause(set.error());
  auto got = store.Get("session");
  ASSERT_TRUE(got) << Cause(got.error());
  EXPECT_EQ(got->view(), kBinary);

  ASSERT_TRUE(store.Set("session", "replaced"));
  EXPECT_EQ(store.Get("session")->view(), "replaced");
  // Set must rewrite the item it finds; creating a second one with the same attributes would leave
  // Get with two to choose from.
  EXPECT_EQ(CountItems("session"), 1);

  // Items are kept per service: another service does not see them.
  SecretServiceOptions other = opts;
  other.service = "com.quivlets.node.other";
  EXPECT_TRUE(SecretServiceStore(other).Get("session").error().Is(kErrNotFound));

  // This item is left in place for the locked check at the end, where "not found" would then be
  // plainly wrong.
  ASSERT_TRUE(store.Set("keyring", ""));
  auto empty = store.Get("keyring");
  ASSERT_TRUE(empty) << Cause(empty.error());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store.Delete("session"));
  EXPECT_TRUE(store.Get("session").error().Is(kErrNotFound));
  EXPECT_EQ(CountItems("session"), 0);

  // Leaves its own "session" item behind, which the next line removes.
  StoppedKeyring(opts);
  ASSERT_TRUE(store.Delete("session"));

  // A locked keyring is unavailable, never a prompt and never "not found".
  std::string locked = Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  // Without this, a Lock call that failed would show up below as a puzzling success of Get.
  ASSERT_THAT(locked, ::testing::HasSubstr("method return")) << locked;
  auto start = Clock::now();
  auto g = store.Get("keyring");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  EXPECT_EQ(Cause(g.error()), "the default keyring is locked");
  EXPECT_TRUE(store.Set("keyring", "x").error().Is(kErrUnavailable));
  EXPECT_TRUE(store.Delete("keyring").error().Is(kErrUnavailable));
  // Four operations in under 5 s, when one alone may take 20 s, show that the refusal comes from
  // the lock check and not from a timeout.
  EXPECT_LT(Clock::now() - start, 5s);
}

// Removed when the test ends.
std::string MakeTempDir(const char* tag) { return testkit::TestTempDir(tag); }

TEST(SecretServiceStore, AgainstARealKeyring) {
  // Set by the script below, so the inner run takes this branch and does not start yet another
  // session.
  if (std::getenv(kInSession)) {
    RunAgainstTheKeyring();
    return;
  }
  // Re-run this very test inside a private session bus with a keyring unlocked for it, in a home
  // folder of its own, so no desktop session (and no real keyring) is touched.
  std::string dir = MakeTempDir("keyring");
  std::string home = dir + "/home", run = dir + "/run";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  std::string script = dir + "/in-session.sh";
  {
    // The enclosing block closes the stream, so the script is fully written before the shell reads
    // it.
    std::ofstream f(script);
    // The script gets the home folder, the runtime folder and this binary as $1, $2 and $3. Each
    // wait gives up after 200 rounds of 0.05 s, about 10 s, and goes on regardless, leaving the
    // test to report what is wrong. Exit code 97 marks a keyring daemon that did not start.
    f << "set -u\n"
         "export HOME=\"$1\" XDG_RUNTIME_DIR=\"$2\" XDG_DATA_HOME=\"$1/.local/share\" "
         "XDG_CONFIG_HOME=\"$1/.config\"\n"
         "if ! printf '%s' quiv-test-pass | gnome-keyring-daemon --unlock --components=secrets "
         ">\"$HOME/keyring.env\" 2>\"$HOME/keyring.err\"; then\n"
         "  echo \"gnome-keyring-daemon could not start: $(cat \"$HOME/keyring.err\")\"; exit 97\n"
         "fi\n"
         // The unlocking command returns before its daemon owns the service's name on the bus and
         // names the login keyring the default; an ask before that would have the bus start a
         // second, locked keyring. Both are waited for, without asking the service itself.
         "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
         "  i=$((i+1)); [ $i -gt 200 ] && break; sleep 0.05\n"
         "done\n"
         "i=0; while [ $i -lt 200 ]; do\n"
         "  a=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
         "org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -o 'path \"[^\"]*\"')\n"
         "  case \"$a\" in ''|'path \"/\"') sleep 0.05; i=$((i+1));; *) break;; esac\n"
         "done\n"
         "export "
      << kInSession
      << "=1\n"
         "exec \"$3\" --gtest_filter=SecretServiceStore.AgainstARealKeyring\n";
  }
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // Shell drops the exit status, so the command prints it. The script ends in exec, which makes
  // the inner test's status the script's own.
  std::string out =
      Shell("timeout 120 dbus-run-session -- /bin/sh " + ShellQuote(script) + " " + ShellQuote(home) + " " +
            ShellQuote(run) + " " + ShellQuote(self) + "; echo \"exit=$?\"");
  EXPECT_THAT(out, ::testing::HasSubstr("exit=0")) << "the keyring run failed:\n" << out;
  // The exit status is not enough: a filter that matches no test also exits with 0.
  EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << out;

  // Without a bus the store is unavailable at once, well within its bound.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus-here").c_str(), 1);
  SecretServiceOptions opts;
  opts.service = kService;
  opts.timeout = 3s;
  SecretServiceStore store(opts);
  auto start = Clock::now();
  auto g = store.Get("session");
  auto s = store.Set("session", "x");
  auto d = store.Delete("session");
  auto took = Clock::now() - start;
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable)) << g.error().Text();
  EXPECT_FALSE(g.error().Is(kErrNotFound));
  // A set address passes the check for a bus without being tried, so the failure has to come from
  // the connection itself; "no session bus" here would mean it was never attempted.
  EXPECT_THAT(Cause(g.error()), ::testing::StartsWith("connect to the session bus: "));
  EXPECT_TRUE(s.error().Is(kErrUnavailable));
  EXPECT_TRUE(d.error().Is(kErrUnavailable));
  EXPECT_LT(took, 3s);
}

TEST(SecretServiceStore, StuckBusPeerIsCutOffAtTheBound) {
  // A socket that accepts and then never says a word: the D-Bus handshake would wait forever.
  std::string dir = MakeTempDir("stuck");
  std::string path = dir + "/bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(fd, 8), 0);

  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  SecretServiceOptions opts;
  opts.service = kService;
  opts.timeout = 300ms;
  // A latch of its own, because this test leaves it hung for a while and stores on the process's
  // shared latch would be refused meanwhile.
  opts.latch = Latch::New();
  SecretServiceStore store(opts);
  auto start = Clock::now();
  auto g = store.Get("session");
  auto took = Clock::now() - start;
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  EXPECT_EQ(Cause(g.error()), "the keyring did not answer within 300 ms");
  // No clock was given, so this is real time: the lower limit shows that the call waited for its
  // bound, the upper one that it was cut off.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(opts.latch->Hung());
  // The peer going away is the call's late answer: the keyring may be asked again.
  ::close(fd);
  // The late answer arrives on another thread, so it is polled for, at most 2000 times 5 ms, about
  // 10 s.
  for (int i = 0; i < 2000 && opts.latch->Hung(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(opts.latch->Hung());
}

TEST(SecretServiceStore, NoBusAtAllIsUnavailable) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  std::string bus = saved_bus ? saved_bus : "", runtime = saved_run ? saved_run : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A fresh folder holds no "bus" socket, so the second place to look for a session bus fails as
  // well.
  std::string dir = MakeTempDir("nobus");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  SecretServiceOptions opts;
  opts.service = kService;
  auto g = SecretServiceStore(opts).Get("session");
  // This variable was only unset, so there is nothing to undo if it was missing before;
  // XDG_RUNTIME_DIR was set and has to be removed in that case.
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_run) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  EXPECT_EQ(Cause(g.error()), "no session bus");
}

// The address leads nowhere but must be set: without it the call could end at the check for a bus
// and never reach the executor.
TEST(SecretServiceStore, ADroppedCallAnswersUnavailableAtOnce) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_text = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto ex = std::make_shared<clock::PoolExecutor>();
  // Drained before its first task, so the executor drops the work and the attempt's dropped
  // callback supplies the answer.
  ex->Drain();
  SecretServiceOptions opts;
  opts.service = kService;
  opts.timeout = 120s;  // never reached: the refusal answers first
  opts.executor = ex;
  SecretServiceStore store(opts);
  auto g = store.Get("session");
  auto s = store.Set("session", "x");
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kErrUnavailable));
  // This text is written by the dropped callback alone, so it proves that the bus was not tried
  // and the bound not waited for.
  EXPECT_EQ(Cause(g.error()), "the keyring's worker is shutting down");
  EXPECT_TRUE(s.error().Is(kErrUnavailable));
}

}  // namespace
}  // namespace quiv::secrets
