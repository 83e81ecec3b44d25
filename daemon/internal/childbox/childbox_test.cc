/*
 * Tests of the sandbox in two layers. The rule tests call Wrap, CheckAllow, ResolveWall,
 * ResolveReal and WriteNew on a made-up home folder and compare the answers. The bubblewrap tests
 * start real children through Wrap and Spawn and judge them by what they print or leave on disk.
 * The network and socket tests first run their probe unsandboxed, so that a later "refused" means
 * the sandbox and not a broken probe.
 */
#include "internal/childbox/childbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace quiv::childbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture with a throwaway home folder that holds both key places, so no test depends on the real
// home. Tests describe a child with Spec, run it with Run and compare its output.
class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the build tree: /tmp is emptied inside the sandbox, which would hide the fixture anyway.
    std::string tmpl = fs::path(QUIV_BIN_DIR).parent_path().string() + "/childbox-test-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so root_ may be taken from it only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(home_ + "/.local/share/keyrings");
    Write(home_ + "/.ssh/id_ed25519", "secret key");
    Write(home_ + "/.local/share/keyrings/login.keyring", "keyring");
    // Named but not created: WrapRefusals checks that Wrap makes this folder itself. Tests that
    // need files in it must create it first.
    dir_ = root_ + "/daemon";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Adds no line feed and makes no parent folders, so the folder has to exist before the call.
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

  // A sandboxed /bin/sh child by default; home is set so that the fixture's key places are the
  // ones walled.
  ChildSpec Spec(std::vector<std::string> sh_args) {
    ChildSpec s;
    s.bin = "/bin/sh";
    s.args = std::move(sh_args);
    s.dir = dir_;
    s.home = home_;
    return s;
  }

  struct Ran {
    // Stays -1 when Wrap refused and no child ran, which no exit status can equal.
    int code = -1;
    std::string out;
  };
  // Runs a wrapped child to its end and collects its standard output.
  Ran Run(const ChildSpec& spec) {
    auto w = Wrap(spec);
    EXPECT_TRUE(w) << w.error().Text();
    if (!w) return {};
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Serves as both input and error output, so complaints from the child's commands don't reach
    // the compared text.
    base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // The parent's copy of the write end must be closed right after the start: while it is open,
    // the read loop below would see no end of file and would hang. Reading comes before waitpid,
    // since a child that fills the pipe can't exit until someone drains it.
    auto pid = Spawn(w->argv, null.get(), p[1], null.get());
    ::close(p[1]);
    EXPECT_TRUE(pid);
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    // Follows the shell's convention for a child ended by a signal: SIGKILL is 9, so the code is
    // 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // A machine without a working bubblewrap fails the test instead of skipping it.
  void RequireSandbox() {
    auto st = Check();
    ASSERT_TRUE(st) << "bubblewrap cannot run here, so the sandboxed children stay off: "
                    << st.error().Text();
  }

  std::string root_, home_, dir_;
};

// ---- the rules ----

TEST_F(Box, WrapRefusals) {
  // Even without a sandbox a program is required, so this is refused before the mode matters.
  ChildSpec none;
  none.unsandboxed = true;
  auto w = Wrap(none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "childbox: no binary");

  ChildSpec plain;
  plain.bin = "/usr/bin/stt";
  plain.args = {"-m", "model"};
  plain.unsandboxed = true;
  w = Wrap(plain);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->mode, "none");
  EXPECT_EQ(w->argv, (std::vector<std::string>{"/usr/bin/stt", "-m", "model"}));

  // The two folders differ by a trailing slash, so they must be compared as cleaned paths and not
  // as raw strings.
  ChildSpec same = Spec({});
  same.dir = dir_ + "/";
  same.socket_dir = dir_;
  w = Wrap(same);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "childbox: SocketDir must not be the daemon's own Dir");
  // The refusal has to come before Wrap creates the daemon's folder.
  EXPECT_FALSE(fs::exists(dir_));

  // The cases above have to hold without bubblewrap, so they stand before this check; those below
  // need it.
  RequireSandbox();
  ChildSpec nodir = Spec({});
  nodir.dir = "";
  w = Wrap(nodir);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "childbox: Dir is required for a sandboxed child");

  w = Wrap(Spec({"-c", "true"}));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->mode, "bwrap");
  // The folder did not exist a moment ago, so Wrap made it, with mode 0700.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto& a = w->argv;
  EXPECT_NE(std::find(a.begin(), a.end(), "--unshare-net"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "--die-with-parent"), a.end());
  // The child's own command ends the line: the program and its two arguments make three entries.
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()),
            (std::vector<std::string>{"/bin/sh", "-c", "true"}));
}

TEST_F(Box, AllowedPathsMayNotTouchKeyPlaces) {
  auto keys = KeyPlaces(home_);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], home_ + "/.ssh");
  EXPECT_EQ(keys[1], home_ + "/.local/share/keyrings");
  // Covers both directions: a key place itself or a path below it, and also its parents, since
  // binding a parent such as .local back would uncover the keyrings inside. The path .ssh/sub does
  // not exist and is still refused.
  for (std::string bad : {home_, home_ + "/.ssh", home_ + "/.ssh/sub", home_ + "/.local", std::string("/")}) {
    auto a = CheckAllow(bad, false, keys);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().Is(kErrProtected)) << bad;
    EXPECT_EQ(a.error().Text(), "childbox: an allowed path leads into a protected folder: " + bad);
  }
  fs::create_directories(root_ + "/models");
  auto ok = CheckAllow(root_ + "/models/", false, keys);
  ASSERT_TRUE(ok);
  // The trailing slash is gone, and with no link on the way the given and real spellings collapse
  // into one entry.
  EXPECT_EQ(*ok, std::vector<std::string>{root_ + "/models"});
  // A link that leads into a key place is caught by its real spelling.
  fs::create_symlink(home_ + "/.ssh", root_ + "/innocent");
  EXPECT_FALSE(CheckAllow(root_ + "/innocent", false, keys));
  // With literal set, the path is to be a single file, and a symlink is refused for being one,
  // with its own text.
  auto lit = CheckAllow(root_ + "/innocent", true, keys);
  ASSERT_FALSE(lit);
  EXPECT_EQ(lit.error().Text(),
            "childbox: an allowed path leads into a protected folder: " + root_ + "/innocent is a symlink");
}

TEST_F(Box, WallsFollowLinksInKeyPlaces) {
  Write(root_ + "/elsewhere-key", "k");
  fs::create_directories(root_ + "/elsewhere-dir");
  // One link to a file and one to a folder: the first must give a literal wall, the second a
  // folder wall.
  fs::create_symlink(root_ + "/elsewhere-key", home_ + "/.ssh/linked");
  fs::create_symlink(root_ + "/elsewhere-dir", home_ + "/.ssh/linked-dir");
  // A link to the root yields no wall in the list below, as hiding "/" would hide the whole file
  // system.
  fs::create_symlink("/", home_ + "/.ssh/root");
  fs::create_directories(dir_);
  // Reaches the same folder as the dir-link wall does; the list must still name dir_ once.
  fs::create_symlink(dir_, home_ + "/.ssh/to-dir");
  fs::create_symlink(dir_, root_ + "/dir-link");
  auto walls = ResolveWall(KeyPlaces(home_), {root_ + "/dir-link"});
  ASSERT_TRUE(walls) << walls.error().Text();
  // The order is part of the check: the requested wall as given, then its real path, then the key
  // places, then the targets of the links found in them.
  std::vector<Wall> want = {{root_ + "/dir-link", false},     {dir_, false},
                            {home_ + "/.ssh", false},         {home_ + "/.local/share/keyrings", false},
                            {root_ + "/elsewhere-key", true}, {root_ + "/elsewhere-dir", false}};
  EXPECT_EQ(*walls, want);
  // The text form joins the options with plain spaces and quotes nothing, so a path with a space
  // can't be split back out of it.
  EXPECT_EQ((Wall{"/a b", true}.String()), "--ro-bind /dev/null /a b");
}

TEST_F(Box, KeyPlaceTooLargeOrTooDeep) {
  std::string kr = home_ + "/.local/share/keyrings";
  for (int i = 1; i < 2000; ++i) Write(kr + "/f" + std::to_string(i), "");  // with login.keyring: 2000
  // The limit is counted for each key place by itself: .ssh holds one more file, so a shared count
  // would already be 2001 here and fail.
  auto ok = ResolveWall(KeyPlaces(home_), {dir_});
  EXPECT_TRUE(ok) << ok.error().Text();
  Write(kr + "/one-more", "");
  auto big = ResolveWall(KeyPlaces(home_), {dir_});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrIncomplete));
  EXPECT_EQ(big.error().Text(), "childbox: a protected folder could not be searched completely: " + kr +
                                    " could not be searched completely: more than 2000 entries");
  // Clears the entry count first, so that depth alone decides the next two answers.
  fs::remove_all(kr);
  // Folder 4 lies on the fourth level below the key place and is still accepted; adding 5 inside
  // it crosses the limit.
  fs::create_directories(kr + "/1/2/3/4");
  EXPECT_TRUE(ResolveWall(KeyPlaces(home_), {dir_}));
  fs::create_directories(kr + "/1/2/3/4/5");
  auto deep = ResolveWall(KeyPlaces(home_), {dir_});
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("deeper than 4 levels"), std::string::npos);
  // The refusal must carry through to Profile, so no options are answered for a home that could
  // not be searched.
  ChildSpec s = Spec({"-c", "true"});
  EXPECT_FALSE(Profile(s));
}

TEST_F(Box, ResolveRealOfPathsThatDoNotExistYet) {
  fs::create_directories(root_ + "/real");
  fs::create_symlink(root_ + "/real", root_ + "/link");
  fs::create_symlink("real", root_ + "/rel");
  // The part that exists is resolved through the link, and the missing rest, "not/yet", is
  // appended unchanged.
  EXPECT_EQ(ResolveReal(root_ + "/link/not/yet"), root_ + "/real/not/yet");
  // A relative target is read against the folder that holds the link; the doubled and trailing
  // slashes are dropped.
  EXPECT_EQ(ResolveReal(root_ + "/rel//x/"), root_ + "/real/x");
  // Two links that point at each other have no real path, so the answer falls back to the path as
  // given instead of looping.
  fs::create_symlink(root_ + "/loop2", root_ + "/loop1");
  fs::create_symlink(root_ + "/loop1", root_ + "/loop2");
  EXPECT_EQ(ResolveReal(root_ + "/loop1/x"), root_ + "/loop1/x");
  EXPECT_EQ(Spellings(root_ + "/link"), (std::vector<std::string>{root_ + "/link", root_ + "/real"}));
  EXPECT_EQ(Spellings(root_ + "/real/"), std::vector<std::string>{root_ + "/real"});
}

TEST_F(Box, WriteNewIsExclusiveAndRefusesLinks) {
  std::string p = root_ + "/f";
  ASSERT_TRUE(WriteNew(p, "abc", 0600));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(WriteNew(p, "x", 0600));
  // The link dangles: an open that follows it would create the target, which the last check rules
  // out.
  fs::create_symlink(root_ + "/target", root_ + "/l");
  EXPECT_FALSE(WriteNew(root_ + "/l", "x", 0600));
  EXPECT_FALSE(fs::exists(root_ + "/target"));
}

// ---- real bubblewrap ----

TEST_F(Box, WalledPlacesAreInvisible) {
  RequireSandbox();
  fs::create_directories(dir_);
  Write(dir_ + "/token", "daemon token");
  Write(root_ + "/outside-key", "linked secret");
  fs::create_symlink(root_ + "/outside-key", home_ + "/.ssh/elsewhere");
  fs::create_directories(root_ + "/private/shared");
  Write(root_ + "/private/hidden", "extra");
  Write(root_ + "/private/shared/ok", "visible");
  // The commands are joined with semicolons, so a failing cat doesn't stop the later ones.
  // Anything leaked from a walled place would show up in the output ahead of "visible".
  ChildSpec s =
      Spec({"-c", "ls -A " + home_ + "/.ssh; ls -A " + home_ + "/.local/share/keyrings; cat " + dir_ +
                      "/token; cat " + root_ + "/outside-key; cat " + root_ + "/private/hidden; cat " +
                      root_ + "/private/shared/ok; cat /etc/hostname >/dev/null && echo root-readable"});
  s.extra_walls = {root_ + "/private"};
  // Lies inside the extra wall, so it has to be bound back after that wall is mounted, while its
  // neighbour "hidden" stays covered.
  s.read_dirs = {root_ + "/private/shared"};
  auto r = Run(s);
  EXPECT_EQ(r.out, "visibleroot-readable\n");  // "ok" holds no line feed
}

// The daemon's cache folder may lie inside its config folder, and both inside /tmp: walls inside a
// walled folder are hidden with it, and a file allowed in there is still readable.
TEST_F(Box, WallsInsideWalledFolders) {
  RequireSandbox();
  char tmpl[] = "/tmp/childbox-nested-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string in_tmp = tmpl;
  // The same layout is tried in the build tree, where just the listed walls hide it, and under
  // /tmp, which the sandbox empties anyway.
  for (const std::string& base : {root_ + "/nested", in_tmp}) {
    const std::string config = base + "/config";
    fs::create_directories(config + "/cache");
    fs::create_directories(config + "/models");
    Write(config + "/cache/x", "cached");
    Write(config + "/token", "daemon token");
    Write(config + "/models/m", "model");
    ChildSpec s =
        Spec({"-c", "cat " + config + "/cache/x " + config + "/token; cat " + config + "/models/m"});
    s.dir = config;
    s.extra_walls = {config + "/cache"};  // listed before the folder it lies in, as the daemon does
    s.read_files = {config + "/models/m"};
    auto r = Run(s);
    // The shell answers with the status of its last command, reading the model, so 0 is right
    // although the first cat fails.
    EXPECT_EQ(r.code, 0) << base;
    EXPECT_EQ(r.out, "model") << base;
  }
  fs::remove_all(in_tmp);
}

// A child program that lies under a walled folder (the daemon's build tree or an unpacked copy under
// /tmp) is still there to start, read-only; the rest of that folder stays hidden.
TEST_F(Box, AProgramUnderAWalledFolderStillStarts) {
  RequireSandbox();
  char tmpl[] = "/tmp/childbox-program-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string in_tmp = tmpl;
  // The first folder is hidden by extra_walls, the second because it lies in /tmp; the program has
  // to be bound back in both cases.
  for (const std::string& base : {root_ + "/walled", in_tmp}) {
    fs::create_directories(base);
    const std::string program = base + "/sh";
    fs::copy_file(ResolveReal("/bin/sh"), program);
    // The owner may write the copy, so its mode is not what refuses the child's write below.
    fs::permissions(program, fs::perms::owner_all);
    Write(base + "/beside", "hidden");
    ChildSpec s = Spec({"-c", "echo ran; cat " + base + "/beside; echo > " + program + " || echo read-only"});
    s.bin = program;
    s.extra_walls = {root_ + "/walled"};
    auto r = Run(s);
    EXPECT_EQ(r.out, "ran\nread-only\n") << base;
  }
  fs::remove_all(in_tmp);
}

TEST_F(Box, WritesOnlyWhereAllowed) {
  RequireSandbox();
  fs::create_directories(root_ + "/sock");
  fs::create_directories(root_ + "/other");
  // Each word is printed only when the write before it succeeded, so the output lists the places
  // that accepted one.
  ChildSpec s = Spec({"-c", "echo a > " + root_ + "/other/x && echo wrote-other; echo b > " + root_ +
                                "/sock/y && echo wrote-sock; echo c > /dev/null && echo wrote-null"});
  s.socket_dir = root_ + "/sock";
  auto r = Run(s);
  EXPECT_EQ(r.out, "wrote-sock\nwrote-null\n");
  EXPECT_FALSE(fs::exists(root_ + "/other/x"));
  // Seen from outside the sandbox: the write went through to the real folder and not to a private
  // copy.
  EXPECT_TRUE(fs::exists(root_ + "/sock/y"));
}

TEST_F(Box, NoNetwork) {
  RequireSandbox();
  base::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the kernel picks a free one, and getsockname reads it back for the
  // probe.
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody accepts: the kernel completes connections into the backlog, which is enough for the
  // probe.
  ASSERT_EQ(::listen(l.get(), 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string probe = "import socket\ntry:\n socket.create_connection(('127.0.0.1', " +
                      std::to_string(ntohs(a.sin_port)) +
                      "), 2)\n print('connected')\nexcept OSError as e:\n print('refused')\n";
  ChildSpec s;
  s.bin = "/usr/bin/python3";
  s.args = {"-c", probe};
  s.dir = dir_;
  s.home = home_;
  s.unsandboxed = true;
  EXPECT_EQ(Run(s).out, "connected\n");  // the probe itself works
  s.unsandboxed = false;
  // The child's loopback belongs to its own network namespace, where nothing listens on that port.
  // The printed word also shows that Python did start in the sandbox.
  EXPECT_EQ(Run(s).out, "refused\n");
}

// The path is pasted unescaped into a quoted Python string, so it must hold no quote or backslash.
std::string UnixProbe(const std::string& path) {
  return "import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n s.connect('" + path +
         "')\n print('connected')\nexcept OSError:\n print('refused')\n";
}

TEST_F(Box, UnixSocketsOnlyInSocketDir) {
  RequireSandbox();
  char tmpl[] = "/tmp/quiv-cb-sock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string shared = tmpl;
  fs::create_directories(root_ + "/sock");
  auto listen_at = [](const std::string& path) {
    base::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the array keeps the final zero from the cleared struct; the path
    // must fit in that space.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(l.get(), 4), 0);
    return l;
  };
  // Both descriptors are held to the end of the test, because a closed listener would refuse the
  // probe with or without a sandbox.
  auto in_tmp = listen_at(shared + "/s");
  auto in_dir = listen_at(root_ + "/sock/s");
  ChildSpec s;
  s.bin = "/usr/bin/python3";
  s.dir = dir_;
  s.home = home_;
  s.socket_dir = root_ + "/sock";
  s.args = {"-c", UnixProbe(shared + "/s")};
  s.unsandboxed = true;
  EXPECT_EQ(Run(s).out, "connected\n");
  s.unsandboxed = false;
  EXPECT_EQ(Run(s).out, "refused\n");
  // The same sandbox now aims at the socket in SocketDir, which must stay reachable.
  s.args = {"-c", UnixProbe(root_ + "/sock/s")};
  EXPECT_EQ(Run(s).out, "connected\n");
  fs::remove_all(shared);
}

// Looks for a process whose command line holds the marker. The shell and bwrap carry it too,
// inside their "-c" script, so lines with "-c" are passed over and the sleeps remain. This works
// from outside because the host's /proc also lists processes of nested pid namespaces.
bool MarkerRunning(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos && cmd.find("-c") == std::string::npos) return true;
  }
  return false;
}

// Polls a process-table condition, bounded: the kernel ends processes on its own time.
template <class F>
bool Eventually(F f) {
  // 500 tries of 10 ms give up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Box, KillEndsTheWholeGroup) {
  RequireSandbox();
  // Doubles as a sleep time and a unique mark: process 4242 gives "1000.4242", over 16 minutes, so
  // the sleeps can't end by themselves during the test.
  std::string marker = "1000." + std::to_string(::getpid());
  auto w = Wrap(Spec({"-c", "sleep " + marker + " & sleep " + marker + " & wait"}));
  ASSERT_TRUE(w);
  base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto pid = Spawn(w->argv, null.get(), null.get(), null.get());
  ASSERT_TRUE(pid);
  // Kill signals the group by the child's pid, which works because the child leads its own group.
  EXPECT_EQ(::getpgid(*pid), *pid);
  // The sleeps must be seen running first, or their absence after Kill would prove nothing.
  ASSERT_TRUE(Eventually([&] { return MarkerRunning(marker); }));
  Kill(*pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The sandboxed shell has a session of its own, outside the killed group, so the sleeps end
  // through bwrap's death and not by the group signal itself.
  EXPECT_TRUE(Eventually([&] { return !MarkerRunning(marker); })) << "sandboxed processes outlived Kill";
  // Must do nothing: the system's kill with pid 0 would signal this test's own process group.
  Kill(0);  // nothing
}

}  // namespace
}  // namespace quiv::childbox
