/*
 * Tests the peer wall at three depths. Judge and the path helpers run on Peer values built by
 * hand. The Verifier then runs over ScriptedSource, whose answers a test changes between calls to
 * see what is refused, counted and reported. The RealPeer fixture goes furthest: it installs a
 * copy of a helper program in a temporary folder, spawns it, accepts its unix connection and
 * verifies that socket while the process still lives. Those tests are skipped without root,
 * because they set owners on folders and files.
 */
#include "internal/peerwall/peerwall.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/peerwall/linux_source.h"
#include "internal/peerwall/rpc_verifier.h"

// POSIX leaves this declaration to the program. Start copies the list to build the environment of
// the spawned peer.
extern char** environ;

namespace quiv::peerwall {
namespace {

namespace fs = std::filesystem;

// ---- pure rules ----

Policy LinuxPolicy(std::vector<std::string> paths) {
  // Begins with the default policy, so the identifier and team settings keep their defaults and a
  // test states just the paths it accepts.
  Policy p = DefaultPolicy();
  p.platform = "linux";
  p.shell_paths = std::move(paths);
  return p;
}

// Each case breaks one thing in an otherwise accepted peer. The two "before" cases break two
// things at once, which pins the order of the rules: a wrong path is named before a missing
// install, and tracing before foreign code. Moving a rule in Judge changes the refusal name and
// fails here.
TEST(Judge, LinuxRulesInOrder) {
  Policy pol = LinuxPolicy({"/usr/bin/quivlets-node"});
  struct Case {
    const char* name;
    Peer peer;
    const base::Error* want;  // nullptr: accepted
  };
  Peer good{.pid = 7, .path = "/usr/bin/quivlets-node", .installed = true};
  // Works on a copy of the good peer, so a change made for one case cannot leak into the next.
  auto with = [&](auto f) {
    Peer p = good;
    f(p);
    return p;
  };
  // The uncleaned path must pass: "/usr//bin/./quivlets-node" names the same file as
  // "/usr/bin/quivlets-node", so the comparison has to be made on normalised paths.
  std::vector<Case> cases = {
      {"accepted", good, nullptr},
      {"uncleaned path", with([](Peer& p) { p.path = "/usr//bin/./quivlets-node"; }), nullptr},
      {"no path", with([](Peer& p) { p.path = ""; }), &kErrUnreadable},
      {"other path", with([](Peer& p) { p.path = "/usr/bin/quivctl"; }), &kErrPath},
      {"path before install", with([](Peer& p) {
         p.path = "/tmp/x";
         p.installed = false;
       }),
       &kErrPath},
      {"not installed", with([](Peer& p) { p.installed = false; }), &kErrNotInstalled},
      {"traced", with([](Peer& p) { p.traced = true; }), &kErrTraced},
      {"traced before foreign", with([](Peer& p) { p.traced = p.foreign = true; }), &kErrTraced},
      {"foreign", with([](Peer& p) { p.foreign = true; }), &kErrForeignCode},
  };
  for (const auto& c : cases) {
    auto st = Judge(Peer{}, c.peer, pol);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // Has to stop here on an unexpected success, because the next lines read the error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
      // The text must match exactly, with nothing added to it. The Verifier tests below expect
      // these same short names as counter keys.
      EXPECT_EQ(st.error().Text(), c.want->Text()) << c.name;
    }
  }
}

// On darwin the peer is judged against the daemon's own identity as well as the policy, so both
// are filled in here. The expected shell path is derived from the daemon's path, which is why both
// lie in the same app bundle.
TEST(Judge, DarwinRulesInOrder) {
  Policy pol = DefaultPolicy();
  pol.platform = "darwin";
  Peer own{.pid = 1,
           .identifier = "com.quivlets.node",
           .team_id = "Q7V3L9T2XK",
           .path = "/Applications/Quivlets.app/Contents/MacOS/quivlets-rader",
           .hardened = true};
  Peer good{.pid = 2,
            .identifier = "com.quivlets.node",
            .team_id = "Q7V3L9T2XK",
            .path = "/Applications/Quivlets.app/Contents/MacOS/quivlets-node-shell",
            .hardened = true,
            .chain = true};
  auto with = [&](auto f) {
    Peer p = good;
    f(p);
    return p;
  };
  EXPECT_TRUE(Judge(own, good, pol));
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.identifier = "x"; }), pol).error().Is(kErrIdentifier));
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.team_id = "OTHERTEAM1"; }), pol).error().Is(kErrTeam));
  // A missing team is refused under the same name as a different team.
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.team_id = ""; }), pol).error().Is(kErrTeam));
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.chain = false; }), pol).error().Is(kErrChain));
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.hardened = false; }), pol).error().Is(kErrNotHardened));
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.path = "/usr/local/bin/quivctl"; }), pol).error().Is(kErrPath));
  // Here the peer is fine and the daemon is the odd one: it runs outside an app bundle, so there
  // is no bundle to look for the shell in.
  Peer loose = own;
  loose.path = "/usr/local/bin/quivlets-rader";
  EXPECT_TRUE(Judge(loose, good, pol).error().Is(kErrDaemonNotInApp));
  // An empty wanted identifier must not match a peer whose identifier is empty too. A plain
  // equality test would accept this pair.
  Policy empty_id = pol;
  empty_id.shell_id = "";
  EXPECT_TRUE(Judge(own, with([](Peer& p) { p.identifier = ""; }), empty_id).error().Is(kErrIdentifier));
}

// The peer would pass the linux rules, so the refusal can come from the platform name alone.
TEST(Judge, OtherPlatformUnsupported) {
  Policy pol = LinuxPolicy({"/usr/bin/quivlets-node"});
  pol.platform = "windows";
  auto st = Judge(Peer{}, Peer{.path = "/usr/bin/quivlets-node", .installed = true}, pol);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "peer_unsupported");
}

// The outermost bundle wins, the suffix is matched case-sensitively, and a folder named just
// ".app" counts. Normalising comes before the search: "//a//b.app/../c.app/d" becomes
// "/a/c.app/d", so b.app is gone and the answer is "/a/c.app".
TEST(Paths, OuterAppAndShellPath) {
  struct Case {
    const char* in;
    const char* app;
  };
  for (auto c : std::vector<Case>{
           {"/Applications/Quivlets.app/Contents/MacOS/quivlets-rader", "/Applications/Quivlets.app"},
           {"/A/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/A/Outer.app"},
           {"/A/OUTER.APP/Contents/MacOS/x", ""},
           {"/usr/bin/quivlets-rader", ""},
           {"/x/.app/y", "/x/.app"},
           {"//a//b.app/../c.app/d", "/a/c.app"},
       }) {
    EXPECT_EQ(OuterApp(c.in), c.app) << c.in;
  }
  // The shell is expected beside the daemon, in the same MacOS folder of the bundle. A daemon
  // outside a bundle yields an empty path.
  EXPECT_EQ(ShellPathIn("/Applications/Q.app/Contents/MacOS/quivlets-rader"),
            "/Applications/Q.app/Contents/MacOS/quivlets-node-shell");
  EXPECT_EQ(ShellPathIn("/usr/bin/quivlets-rader"), "");
  // In a relative path, ".." steps that climb above the start are kept: "a/.." cancels out and
  // "../b" remains. In a rooted path they are dropped, since nothing lies above "/".
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../x/./y/"), "/x/y");
}

// Pins the defaults that other tests build on. Just the first shell path is fixed, so more may
// follow it.
TEST(Policy, Default) {
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.platform, "linux");
  EXPECT_EQ(p.shell_id, "com.quivlets.node");
  EXPECT_TRUE(p.require_team);
  EXPECT_EQ(p.want_team, "Q7V3L9T2XK");
  ASSERT_FALSE(p.shell_paths.empty());
  EXPECT_EQ(p.shell_paths[0], "/usr/bin/quivlets-node");
}

// ---- the verifier over a scripted source ----

class ScriptedSource : public Source {
 public:
  // Stores the request before it can fail, so a test can see what the Verifier asked for even when
  // the answer is an error.
  base::Result<Peer> PeerOf(int, const Request& req) override {
    last_request = req;
    if (!peer) return base::Fail("peerwall: scripted failure");
    return *peer;
  }
  base::Result<PeerPathInfo> PeerPath(int) override {
    if (!peer) return base::Fail("peerwall: scripted failure");
    return PeerPathInfo{peer->path, peer->pid};
  }
  // Counts failed calls too. Each failure uses up one of self_fails, so a value of 1 means the
  // first call fails and the second succeeds.
  base::Result<Peer> Self() override {
    ++self_calls;
    if (self_fails > 0) {
      --self_fails;
      return base::Fail("peerwall: self signature unreadable (1)");
    }
    return self;
  }
  // While this is empty, PeerOf and PeerPath both fail, which plays the part of a peer that cannot
  // be read.
  std::optional<Peer> peer;
  Peer self;
  int self_fails = 0;
  int self_calls = 0;
  Request last_request;
};

// Four calls give three refusals: the negative descriptor and the failing source both count as
// unreadable, and the third peer has the wrong path. The accepted fourth call must neither reach
// the callback nor change a counter.
TEST(Verifier, CountsAndReportsRefusals) {
  auto src = std::make_shared<ScriptedSource>();
  std::vector<std::string> reported;
  Verifier v(LinuxPolicy({"/usr/bin/quivlets-node"}), src,
             [&](const std::string& r) { reported.push_back(r); });
  EXPECT_FALSE(v.Verify(-1));
  EXPECT_FALSE(v.Verify(3));  // source fails
  src->peer = Peer{.pid = 9, .path = "/usr/bin/other", .installed = true};
  EXPECT_FALSE(v.Verify(3));
  src->peer = Peer{.pid = 9, .path = "/usr/bin/quivlets-node", .installed = true};
  EXPECT_TRUE(v.Verify(3));
  EXPECT_EQ(src->last_request.want_identifier, "com.quivlets.node");
  // The team is left out of the request on linux, although the default policy sets one.
  EXPECT_EQ(src->last_request.want_team, "");
  EXPECT_EQ(src->self_calls, 0);  // off darwin the daemon's own identity is not needed
  EXPECT_EQ(reported, (std::vector<std::string>{"peer_unreadable", "peer_unreadable", "peer_path"}));
  auto counts = v.Refusals();
  EXPECT_EQ(counts["peer_unreadable"], 2u);
  EXPECT_EQ(counts["peer_path"], 1u);
}

// A failed read of the daemon's own identity must not be kept, while a successful one is. With
// self_fails at 1 the first Verify fails, the second reads again and passes, and the third reuses
// the result, so three calls cost two reads.
TEST(Verifier, DarwinReadsOwnIdentityAgainAfterAFailure) {
  auto src = std::make_shared<ScriptedSource>();
  Policy pol = DefaultPolicy();
  pol.platform = "darwin";
  src->self = Peer{.pid = 1,
                   .identifier = "com.quivlets.node",
                   .team_id = "Q7V3L9T2XK",
                   .path = "/Applications/Q.app/Contents/MacOS/quivlets-rader",
                   .hardened = true};
  src->peer = Peer{.pid = 2,
                   .identifier = "com.quivlets.node",
                   .team_id = "Q7V3L9T2XK",
                   .path = "/Applications/Q.app/Contents/MacOS/quivlets-node-shell",
                   .hardened = true,
                   .chain = true};
  src->self_fails = 1;
  Verifier v(pol, src);
  EXPECT_FALSE(v.Verify(3));
  EXPECT_TRUE(v.Verify(3));
  EXPECT_TRUE(v.Verify(3));
  EXPECT_EQ(src->self_calls, 2);
  EXPECT_EQ(src->last_request.want_team, "Q7V3L9T2XK");
  src->peer->path = "/usr/local/bin/quivctl";
  EXPECT_FALSE(v.Verify(3));
  EXPECT_EQ(v.Refusals()["peer_path"], 1u);
  src->self.path = "/usr/local/bin/quivlets-rader";
  // A new Verifier is needed here, because the first one already holds the old identity and would
  // not notice the changed path.
  Verifier loose(pol, src);
  EXPECT_FALSE(loose.Verify(3));
  EXPECT_EQ(loose.Refusals()["peer_daemon_not_in_app"], 1u);
}

// ---- real processes over real sockets ----

class RealPeer : public ::testing::Test {
 protected:
  // Builds a fresh folder with a listening socket for each test. Listening starts before a peer is
  // spawned, so its connect succeeds even if accept has not been called yet.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "these tests need root (they make root-owned install folders)";
    char tmpl[] = "/tmp/quiv-pw-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // mkdtemp creates the folder with mode 0700. The mode is set to 0755 so that a folder above
    // the installed file is root-owned, readable and not writable by others, leaving each test to
    // vary just its own folder.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    sock_path_ = root_ + "/s";
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(a.sun_path, sock_path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }
  void TearDown() override {
    // Each process is killed and then reaped, so that none is left running from the folder or as a
    // zombie.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // TearDown also runs after a skipped SetUp, when no folder was made and root_ is still empty.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A copy of the test peer at dir/name (dir made with mode dir_mode and owner dir_uid).
  std::string Install(const std::string& sub, mode_t dir_mode = 0755, uid_t dir_uid = 0, uid_t file_uid = 0,
                      mode_t file_mode = 0755) {
    // For a nested name such as "sticky/bin", the mode and owner apply to the innermost folder;
    // the ones above it come from create_directories.
    std::string dir = root_ + "/" + sub;
    fs::create_directories(dir);
    // Set explicitly, because the umask would otherwise take bits such as group write away from
    // the new folder.
    EXPECT_EQ(::chmod(dir.c_str(), dir_mode), 0);
    EXPECT_EQ(::chown(dir.c_str(), dir_uid, 0), 0);
    std::string path = dir + "/quivlets-node";
    fs::copy_file(PEERWALL_TESTPEER, path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(path.c_str(), file_uid, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), file_mode), 0);
    return path;
  }

  // Starts the peer program and answers the accepted connection once it said it is ready.
  base::UniqueFd Start(const std::string& bin, std::vector<std::string> extra_env = {},
                       std::vector<std::string> args = {}) {
    // The strings are all gathered before any pointer into them is taken. Adding one later could
    // move the storage and leave argv or envp dangling.
    std::vector<std::string> argv_s = {bin, sock_path_};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Loader variables from the machine running the tests would make the peer count as foreign
      // code. The extra variables are added after this loop, so a test can still set its own.
      if (v.rfind("LD_", 0) == 0) continue;
      env_s.emplace_back(v);
    }
    for (auto& e : extra_env) env_s.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    children_.push_back(pid);
    last_pid_ = pid;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(conn);
    // The ready byte arrives once the peer has connected and, in the fork modes, once the
    // connection has been shared or handed on. Checking earlier would race with those steps.
    char c = 0;
    EXPECT_EQ(::read(conn.get(), &c, 1), 1);
    // The caller must keep this descriptor open while it inspects the process, since the peer
    // exits when the other side closes.
    return conn;
  }

  // Gives the first name in the counters, or an empty string when nothing was refused. That
  // identifies the reason as long as the verifier has seen one kind of refusal.
  std::string Refusal(Verifier& v) {
    auto counts = v.Refusals();
    if (counts.empty()) return "";
    return counts.begin()->first;
  }

  std::string root_, sock_path_;
  base::UniqueFd listener_;
  std::vector<pid_t> children_;
  // The process posix_spawn started most recently. In the fork modes this is the parent, not the
  // child that sent the ready byte.
  pid_t last_pid_ = 0;
};

TEST_F(RealPeer, InstalledProgramIsVerified) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({bin}));
  auto conn = Start(bin);
  EXPECT_TRUE(v->Verify(conn.get())) << Refusal(*v);
  // The same through the local server's interface.
  RpcVerifier rv(v);
  EXPECT_TRUE(rv.Verify(conn.get(), 0));
  LinuxSource src;
  // Asks the source directly as well, because a passing Verify does not show which pid and path
  // were found.
  auto peer = src.PeerOf(conn.get(), Request{});
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->pid, last_pid_);
  EXPECT_EQ(peer->path, bin);
  EXPECT_TRUE(peer->installed);
  EXPECT_FALSE(peer->traced);
  EXPECT_FALSE(peer->foreign);
}

// Six threads share one Verifier and one connection. The empty counters show that no call was
// refused under contention, and joining first keeps the captured references valid.
TEST_F(RealPeer, ManyVerificationsAtOnce) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({bin}));
  auto conn = Start(bin);
  std::atomic<int> yes{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      if (v->Verify(conn.get())) ++yes;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(yes.load(), 6);
  EXPECT_TRUE(v->Refusals().empty());
}

// Each row spoils a single owner or mode, and the policy lists the exact path, so the refusal can
// come from the install rule alone. Id 65534 stands in for an owner other than root, and 0757 adds
// the write bit for others.
TEST_F(RealPeer, UnsafePlacesAreNotInstalled) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_uid, file_uid;
    mode_t file_mode;
  };
  for (auto c : std::vector<Case>{{"user-folder", 0755, 65534, 0, 0755},
                                  {"group-writable-folder", 0775, 0, 0, 0755},
                                  {"world-writable-folder", 0777, 0, 0, 0755},
                                  {"user-file", 0755, 0, 65534, 0755},
                                  {"world-writable-file", 0755, 0, 0, 0757}}) {
    std::string bin = Install(c.name, c.dir_mode, c.dir_uid, c.file_uid, c.file_mode);
    auto v = New(LinuxPolicy({bin}));
    auto conn = Start(bin);
    EXPECT_FALSE(v->Verify(conn.get())) << c.name;
    EXPECT_EQ(Refusal(*v), "peer_not_installed") << c.name;
  }
}

TEST_F(RealPeer, CodeMappedFromAnUnsafeFileIsForeign) {
  std::string safe = Install("safe");
  auto conn = Start(safe);
  // conn stays open so the first process is still alive here. Start overwrites last_pid_, so this
  // check has to come before the second peer is started.
  auto f = ForeignCode(last_pid_);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(*f);
  // The same program owned by another user: its own executable mapping is foreign code.
  std::string unsafe = Install("unsafe", 0755, 0, 65534);
  auto conn2 = Start(unsafe);
  f = ForeignCode(last_pid_);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(*f);
  auto traced = TracedProcess(last_pid_);
  ASSERT_TRUE(traced);
  EXPECT_FALSE(*traced);
}

// In a folder with the sticky bit, other users cannot rename or delete an entry that root owns, so
// 01777 above the install is accepted. With plain 0777 anyone could swap the entry for another.
TEST_F(RealPeer, StickyFolderIsSafeForRootEntries) {
  std::string bin = Install("sticky/bin");
  ASSERT_EQ(::chmod((root_ + "/sticky").c_str(), 01777), 0);
  EXPECT_TRUE(InstalledFile(bin));
  ASSERT_EQ(::chmod((root_ + "/sticky").c_str(), 0777), 0);
  EXPECT_FALSE(InstalledFile(bin));
}

TEST_F(RealPeer, OtherPathRefused) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({"/usr/bin/quivlets-node"}));
  auto conn = Start(bin);
  EXPECT_FALSE(v->Verify(conn.get()));
  EXPECT_EQ(Refusal(*v), "peer_path");
}

TEST_F(RealPeer, TracedPeerRefused) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({bin}));
  auto conn = Start(bin);
  // PTRACE_SEIZE attaches without stopping the peer, so its only change is that it now has a
  // tracer.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, last_pid_, nullptr, nullptr), 0) << std::strerror(errno);
  EXPECT_FALSE(v->Verify(conn.get()));
  EXPECT_EQ(Refusal(*v), "peer_traced");
}

// The variable itself is enough for a refusal. LD_LIBRARY_PATH points at a folder without
// libraries, and the preload path may not exist on this machine, yet each is expected to count as
// foreign code.
TEST_F(RealPeer, PreloadedPeerRefused) {
  std::string bin = Install("bin");
  std::string lib = "/nonexistent/quiv.so";
  for (const char* p :
       {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6", "/usr/lib/libm.so.6"})
    if (fs::exists(p)) lib = p;
  for (std::string var : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
    auto v = New(LinuxPolicy({bin}));
    auto conn = Start(bin, {var + (var == "LD_LIBRARY_PATH=" ? root_ : lib)});
    EXPECT_FALSE(v->Verify(conn.get())) << var;
    EXPECT_EQ(Refusal(*v), "peer_foreign_code") << var;
  }
}

TEST_F(RealPeer, SharedOrHandedOnConnectionRefused) {
  std::string bin = Install("bin");
  struct Case {
    const char* mode;
    const char* why;
  } cases[] = {
      {"fork", "shared with another process"},      // both hold it
      {"handoff", "does not hold the connection"},  // only the other process holds it now
  };
  // Both modes end in the same refusal name, so the source is asked again for its error text,
  // which tells a shared connection from one the process has let go.
  for (const auto& c : cases) {
    auto v = New(LinuxPolicy({bin}));
    auto conn = Start(bin, {}, {c.mode});
    EXPECT_FALSE(v->Verify(conn.get())) << c.mode;
    EXPECT_EQ(Refusal(*v), "peer_unreadable") << c.mode;
    LinuxSource src;
    auto peer = src.PeerOf(conn.get(), Request{});
    ASSERT_FALSE(peer) << c.mode;
    EXPECT_NE(peer.error().Text().find(c.why), std::string::npos) << c.mode << ": " << peer.error().Text();
  }
}

TEST_F(RealPeer, DeletedExecutableRefused) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({bin}));
  auto conn = Start(bin);
  // The process keeps running from the unlinked file, but its path no longer leads to that file.
  ASSERT_EQ(::unlink(bin.c_str()), 0);
  EXPECT_FALSE(v->Verify(conn.get()));
  EXPECT_EQ(Refusal(*v), "peer_unreadable");
}

// The new file holds the same bytes and gets an accepted mode, so comparing contents or checking
// the path alone would not notice the swap.
TEST_F(RealPeer, ReplacedExecutableNotInstalled) {
  std::string bin = Install("bin");
  auto v = New(LinuxPolicy({bin}));
  auto conn = Start(bin);
  // A different file now lies at the path (renamed over it): the running code is not that file.
  std::string other = root_ + "/bin/new";
  fs::copy_file(PEERWALL_TESTPEER, other);
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  // The running executable is kept alive by the process, so its link now reads as deleted.
  ASSERT_EQ(::rename(other.c_str(), bin.c_str()), 0);
  EXPECT_FALSE(v->Verify(conn.get()));
}

TEST_F(RealPeer, NonUnixConnectionUnreadable) {
  base::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);
  // Port 0 let the kernel choose a port, which is read back into the address before connecting to
  // it.
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  base::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::UniqueFd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  LinuxSource src;
  auto peer = src.PeerOf(s.get(), Request{});
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().Text(), "peerwall: not a unix connection");
  // The same TCP socket now gives a different error, which shows that the request is checked
  // before the socket is.
  auto bad = src.PeerOf(s.get(), Request{.want_team = "a\"b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "peerwall: bad characters in a requirement");
  auto v = New(LinuxPolicy({"/usr/bin/quivlets-node"}));
  EXPECT_FALSE(v->Verify(s.get()));
  EXPECT_EQ(Refusal(*v), "peer_unreadable");
}

// Reads the test process itself, so it needs no root and no spawned peer.
TEST(Building, StartTimeAndSelf) {
  auto t1 = StartTime(::getpid());
  ASSERT_TRUE(t1) << t1.error().Text();
  EXPECT_GT(*t1, 0u);
  auto self = LinuxSource().Self();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->path, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace quiv::peerwall
