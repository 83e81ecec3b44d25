/*
 * Exercises the endpoint's start, upkeep and stop against real files, locks and Unix sockets, with
 * nothing mocked. Each test that needs files works in a temporary folder of its own, declared
 * before the endpoint so that the endpoint closes first and its folder goes afterwards. Starters
 * that compete do so inside this one process, which works because flock ties a lock to the open
 * file and not to the process. Most checks look at what is left on disk (modes, names, contents)
 * and at whether a dial gets through, besides the returned error.
 */
#include "internal/rpc/endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/rpc/rpc_testkit.h"

namespace quiv::rpc {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters in place, so the path is read back from
    // the same string.
    std::string tmpl = (fs::temp_directory_path() / "rpcep-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  // Owner rights are put back first, since a folder without them could not be emptied. The
  // error_code overloads keep a failed cleanup from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// lstat gives the mode of the entry itself, not of a link's target. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a comparison with 0700 is exact.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A dangling symlink counts as existing, because lstat does not follow it.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

// Returns a connected descriptor that the caller closes, or -1. A connect succeeds as soon as the
// listen queue takes it, so success shows a listening socket and needs no accept. The path must be
// shorter than sun_path; the zeroed address supplies the terminator.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Names starting with a dot are included, so a leftover ".token-*.tmp" file makes a comparison of
// the whole set fail.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(EndpointTest, ListenMakesPrivateFilesAndCloseRemovesThem) {
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/run/quivlets");
  auto ep = Listen(paths);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ModeOf(paths.socket_dir), 0700u);
  EXPECT_EQ(ModeOf(paths.socket), 0600u);
  EXPECT_EQ(ModeOf(paths.token), 0600u);
  EXPECT_EQ(ModeOf(paths.lock), 0600u);
  struct stat st {};
  ASSERT_EQ(::lstat(paths.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  std::string tok = Slurp(paths.token);
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding; the
  // line feed makes 44.
  ASSERT_EQ(tok.size(), 44u);
  EXPECT_EQ(tok.back(), '\n');
  EXPECT_EQ(tok.substr(0, 43), ep->Token());
  for (char c : ep->Token()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  // No temporary file is left behind.
  EXPECT_EQ(Names(paths.socket_dir), (std::set<std::string>{"node.lock", "node.sock", "node.token"}));

  int c = Dial(paths.socket);
  EXPECT_GE(c, 0);
  ::close(c);

  ep->Close();
  EXPECT_FALSE(Exists(paths.socket));
  EXPECT_FALSE(Exists(paths.token));
  EXPECT_FALSE(Exists(paths.lock));
  ep->Close();  // twice is harmless
}

TEST(EndpointTest, SecondListenerRefusedAndFirstUntouched) {
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/s");
  auto first = Listen(paths);
  ASSERT_TRUE(first) << first.error().Text();
  std::string tok = Slurp(paths.token);

  // This start fails at the lock, before the steps that clear the socket path and write a token,
  // which is why the first daemon's files stay as they were.
  auto second = Listen(paths);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  EXPECT_EQ(second.error().Text(), "rpc: another Quivlets Node is already running here");
  EXPECT_EQ(Slurp(paths.token), tok);
  EXPECT_TRUE(Exists(paths.socket));
  int c = Dial(paths.socket);
  EXPECT_GE(c, 0);
  ::close(c);

  // Once the first one stops, a new one starts with a different token.
  first->Close();
  auto third = Listen(paths);
  ASSERT_TRUE(third) << third.error().Text();
  // tok was read from the file and ends in a line feed, so one is added to compare like with like.
  EXPECT_NE(third->Token() + "\n", tok);
}

TEST(EndpointTest, ManyRacingStartsNeverHoldTwoLocks) {
  // Starters race against a daemon that keeps stopping and starting: at any moment at most one
  // endpoint is open, and every refusal is the distinguished one.
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/s");
  std::atomic<int> open{0}, max_open{0}, other_errors{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto ep = Listen(paths);
      if (!ep) {
        // A starter can lose while the winner has not bound its socket yet. That error is
        // kErrSocketGone, which also answers to kErrAlreadyRunning and so is not counted here.
        if (!ep.error().Is(kErrAlreadyRunning)) other_errors++;
        continue;
      }
      int now = ++open;
      int prev = max_open.load();
      // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends once
      // the stored value is at least now. With now 2 and prev 1 it stores 2, and the test fails.
      while (now > prev && !max_open.compare_exchange_weak(prev, now)) {
      }
      // Counted down before Close, while the lock is still held. The other way round, another
      // starter could take the freed lock and count itself first, giving 2 with only one lock
      // held.
      --open;
      ep->Close();
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(max_open.load(), 1);
  EXPECT_EQ(other_errors.load(), 0);
}

TEST(EndpointTest, StaleSocketReplaced) {
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/s");
  ASSERT_TRUE(base::MakePrivateDir(paths.socket_dir));
  // A socket left by a daemon that died: bound, then its process (here: descriptor) went away.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, paths.socket.data(), paths.socket.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(s);
  ASSERT_TRUE(Exists(paths.socket));
  // The socket file is still there but nobody listens behind it, so the connect is refused.
  EXPECT_LT(Dial(paths.socket), 0);

  auto ep = Listen(paths);
  ASSERT_TRUE(ep) << ep.error().Text();
  int c = Dial(paths.socket);
  EXPECT_GE(c, 0);
  ::close(c);
}

TEST(EndpointTest, NonSocketFileRefusedAndKept) {
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/s");
  ASSERT_TRUE(base::MakePrivateDir(paths.socket_dir));
  ASSERT_TRUE(base::WriteFileAtomic(paths.socket, "not a socket"));
  auto ep = Listen(paths);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "rpc: " + paths.socket + " exists and is not a socket");
  EXPECT_EQ(Slurp(paths.socket), "not a socket");
  // The failed start released the lock: removing the file lets the next start succeed.
  ::unlink(paths.socket.c_str());
  // The temporary endpoint closes again at the end of this statement.
  EXPECT_TRUE(Listen(paths));
}

TEST(EndpointTest, FolderModeTightenedSymlinkAndFileRefused) {
  TempDir t;
  std::string dir = t.path() + "/loose";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask; chmod makes sure the folder really starts out looser
  // than 0700.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  {
    auto ep = Listen(SocketPaths::In(dir));
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ(ModeOf(dir), 0700u);
  }

  std::string real = t.path() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  std::string link = t.path() + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto ep = Listen(SocketPaths::In(link));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "rpc: " + link + " is not a directory (a symlink is refused)");
  // The folder check comes before the lock is opened, so not even node.lock was created through
  // the link.
  EXPECT_TRUE(Names(real).empty());

  std::string file = t.path() + "/file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  auto ep2 = Listen(SocketPaths::In(file));
  ASSERT_FALSE(ep2);
  EXPECT_EQ(ep2.error().Text(), "rpc: " + file + " is not a directory (a symlink is refused)");
  EXPECT_EQ(Slurp(file), "x");
}

TEST(EndpointTest, TokensAreFreshAndWrittenAtomically) {
  TempDir t;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto tok = NewToken();
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->size(), 43u);
    seen.insert(*tok);
  }
  EXPECT_EQ(seen.size(), 20u);

  std::string path = t.path() + "/sub/node.token";
  ASSERT_TRUE(WriteToken(path, "abc"));
  EXPECT_EQ(Slurp(path), "abc\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The second write goes over an existing file, which the rename replaces in one step.
  ASSERT_TRUE(WriteToken(path, "def"));
  EXPECT_EQ(Slurp(path), "def\n");
  EXPECT_EQ(Names(t.path() + "/sub"), (std::set<std::string>{"node.token"}));

  // A failure (the target is a folder) leaves no temporary file.
  std::string bad = t.path() + "/sub/folder";
  ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
  // A file cannot be renamed over a folder, so the write below fails at its last step, when the
  // temporary file is already complete and has to be removed.
  ASSERT_EQ(::mkdir((bad + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(WriteToken(bad, "zzz"));
  EXPECT_EQ(Names(t.path() + "/sub"), (std::set<std::string>{"node.token", "folder"}));
}

// The listen queue holds a burst of a thousand clients that dial before any is accepted: none of
// them is refused (a dial that does not wait fails when the queue is full).
TEST(EndpointTest, ListenQueueHoldsABurst) {
  constexpr int kBurst = 1000;
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  int kernel_cap = 0;
  // The kernel cuts a listen queue down to this setting, so with a cap of 128, say, the burst
  // could not fit whatever Listen asks for. When the setting cannot be read, the test runs anyway.
  if (somaxconn >> kernel_cap && kernel_cap < kBurst)
    GTEST_SKIP() << "this machine holds every listen queue to " << kernel_cap << " (net.core.somaxconn)";
  // Each of the 1000 clients keeps a descriptor open until the end; the other 256 leave room for
  // what the process has open besides.
  ASSERT_TRUE(testkit::RaiseFdLimit(kBurst + 256));
  TempDir d;
  auto ep = Listen(SocketPaths::In(d.path() + "/s"));
  ASSERT_TRUE(ep) << ep.error().Text();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, ep->Paths().socket.data(), ep->Paths().socket.size());
  std::vector<base::UniqueFd> dialed;
  for (int i = 0; i < kBurst; ++i) {
    // Non-blocking, so a full queue shows as a failed connect instead of a dial that waits
    // forever, as nothing here accepts.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << i << ": " << std::strerror(errno);
    dialed.push_back(std::move(fd));
  }
}

TEST(EndpointTest, PeerUidOfUnixConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto uid = PeerUID(sv[0]);
  ASSERT_TRUE(uid) << uid.error().Text();
  // Both ends of a socketpair belong to this process, so the peer's id is its own effective one.
  EXPECT_EQ(*uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is no socket at all, so the query for its domain fails and gives the same refusal as a
  // socket of another family.
  auto bad = PeerUID(p[0]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "rpc: not a unix connection");
  ::close(p[0]);
  ::close(p[1]);
}

// What is removed under a running endpoint is put back by Keep: a socket on the same descriptor,
// the same token, a lock that is held again.
TEST(EndpointTest, KeepPutsBackWhatWasRemoved) {
  struct Row {
    const char* what;
    // What Keep should answer: true only where the socket had to be bound again. A lost token or
    // lock file is restored with the answer false.
    bool rebinds;
    std::function<void(const SocketPaths&)> remove;
  } rows[] = {
      {"nothing", false, [](const SocketPaths&) {}},
      {"the socket", true, [](const SocketPaths& p) { fs::remove(p.socket); }},
      {"the token", false, [](const SocketPaths& p) { fs::remove(p.token); }},
      {"the lock file", false, [](const SocketPaths& p) { fs::remove(p.lock); }},
      {"the whole folder", true, [](const SocketPaths& p) { fs::remove_all(p.socket_dir); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir t;
    auto paths = SocketPaths::In(t.path() + "/s");
    auto ep = Listen(paths);
    ASSERT_TRUE(ep) << ep.error().Text();
    const int fd = ep->Listener();
    const std::string tok = Slurp(paths.token);
    row.remove(paths);
    auto kept = ep->Keep();
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(*kept, row.rebinds);
    EXPECT_EQ(ep->Listener(), fd);
    // Close-on-exec is not carried over when a descriptor is duplicated, so after a rebind this
    // holds only because dup3 is given O_CLOEXEC.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Slurp(paths.token), tok);
    EXPECT_EQ(ModeOf(paths.socket_dir), 0700u);
    EXPECT_EQ(ModeOf(paths.socket), 0600u);
    EXPECT_EQ(ModeOf(paths.token), 0600u);
    // A connection made now waits on the descriptor the server serves.
    int c = Dial(paths.socket);
    ASSERT_GE(c, 0);
    // The listener blocks, but the dial above is already queued, so this returns at once. It would
    // wait if the rebound socket were not behind the old number.
    int a = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(a, 0);
    ::close(a);
    ::close(c);
    // The lock at the path is held: a second start is refused.
    auto second = Listen(paths);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
    // With the socket back at its path, the refusal is the plain one.
    EXPECT_FALSE(second.error().Is(kErrSocketGone));
    // Nothing else to do the next time.
    kept = ep->Keep();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
  }
}

TEST(EndpointTest, KeepLeavesAForeignFileAndAForeignLockAlone) {
  TempDir t;
  auto paths = SocketPaths::In(t.path() + "/s");
  auto ep = Listen(paths);
  ASSERT_TRUE(ep) << ep.error().Text();
  fs::remove(paths.socket);
  ::close(::open(paths.socket.c_str(), O_WRONLY | O_CREAT, 0600));
  // A second start tells a running daemon without a socket apart.
  auto second = Listen(paths);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrSocketGone));
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  // The lock and token are still in place, so Keep goes straight to the socket and stops at the
  // regular file, which it does not remove.
  auto kept = ep->Keep();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(), "rpc: " + paths.socket + " exists and is not a socket");
  struct stat st {};
  ASSERT_EQ(::lstat(paths.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The lock file replaced and taken by someone else: the socket is theirs to make.
  fs::remove(paths.socket);
  fs::remove(paths.lock);
  // A new file under the old name: the endpoint's own lock is on the removed one, so this lock is
  // granted.
  int other = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // Keep sees that the name no longer leads to the file it locked, tries to lock the new one and
  // is refused. It returns before it reaches the token or the socket.
  kept = ep->Keep();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(kErrLockLost));
  EXPECT_FALSE(Exists(paths.socket));
  ::close(other);
}

TEST(EndpointTest, DescriptorsAreCloseOnExec) {
  TempDir t;
  auto ep = Listen(SocketPaths::In(t.path() + "/s"));
  ASSERT_TRUE(ep);
  // Without the flag, a program started by the daemon would inherit the listening socket and could
  // keep it open after Close.
  EXPECT_TRUE(::fcntl(ep->Listener(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace quiv::rpc
