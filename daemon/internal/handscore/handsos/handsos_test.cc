#include "internal/handscore/handsos/handsos.h"

#include <cairo/cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/handscore/handsos/walk.h"
#include "internal/handscore/handsos/x11.h"
#include "testing/desktop/desktop.h"
#include "testing/tmptree.h"

extern char** environ;

namespace quiv::handsos {
namespace {

namespace fs = std::filesystem;
using handscore::Json;

const std::string kStandIn = std::string(QUIV_SOURCE_DIR) + "/testing/handsparent/shortcuts.sh";

// Removed when the test ends, also when a check stops it early.
std::string TempDir(const char* stem) { return testkit::TestTempDir(stem); }

std::vector<std::string> RunFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("hands-", 0) == 0) out.push_back(e.path());
  return out;
}

// ---- Shortcuts ----

TEST(Shortcuts, Runner) {
  std::string tmp = TempDir("hands-runner");
  ShortcutsRunner r(ShortcutsConfig{kStandIn, tmp});
  struct C {
    std::string name;
    std::optional<std::string> input;
    int status;
    std::string output;  // "<N a>" for N letters a
  } cases[] = {
      {"Echo", std::string("héllo\nworld"), 0, "héllo\nworld"},
      {"Echo", std::nullopt, 0, "no input"},
      {"NoFile", std::nullopt, 0, "from stdout"},
      {"Fail", std::string(""), 3, "bad"},
      {"Flood", std::nullopt, 0, "<262144 a>"},
      {"CutChar", std::nullopt, 0, ""},  // byte 262,144 ends inside a character
  };
  for (const auto& c : cases) {
    auto got = r.RunShortcut(c.name, c.input, 10);
    ASSERT_TRUE(got) << c.name << ": " << got.error().code;
    EXPECT_EQ(got->status, c.status) << c.name;
    std::string want = c.output == "<262144 a>" ? std::string(262144, 'a') : c.output;
    EXPECT_EQ(got->output, want) << c.name;
    EXPECT_TRUE(RunFolders(tmp).empty()) << c.name;
  }
  auto list = r.Exec({"list"}, 5);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->output.substr(0, 5), "Echo\n");

  // Past the limit: a request to end, then the kill for one that ignores it; the folder goes too.
  for (const char* name : {"Sleep", "Stubborn"}) {
    auto start = std::chrono::steady_clock::now();
    auto got = r.RunShortcut(name, std::string("x"), 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), (ToolError{"shortcut_timeout", "that Shortcut took too long"}));
    // A one-second limit, then the end and the kill: only a child left running fails this bound.
    EXPECT_LT(took, std::chrono::seconds(10)) << name;
    EXPECT_TRUE(RunFolders(tmp).empty()) << name;
  }
  ShortcutsRunner missing(ShortcutsConfig{"/nonexistent/shortcuts", tmp});
  auto none = missing.Exec({"list"}, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ToolError{"shortcuts_unavailable", "Shortcuts could not be started"}));
  fs::remove_all(tmp);
}

TEST(Shortcuts, Tools) {
  std::string tmp = TempDir("hands-tools");
  Config cfg;
  cfg.home = tmp;
  cfg.shortcuts_program = kStandIn;
  cfg.tmpdir = tmp;
  LinuxHandsOS os(cfg);
  auto list = os.ShortcutsList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->json["shortcuts"],
            Json::array({"Echo", "Flood", "Sleep", "Stubborn", "NoFile", "CutChar", "Fail"}));
  auto ran = os.ShortcutsRun("Echo", std::string("hi"), 5);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->json, (Json{{"ran", true}, {"exit", 0}, {"output", "hi"}, {"had_input", true}}));
  auto failed = os.ShortcutsRun("Fail", std::nullopt, 5);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->json, (Json{{"ran", false}, {"exit", 3}, {"output", "bad"}, {"had_input", false}}));
  auto unknown = os.ShortcutsRun("echo", std::nullopt, 5);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (ToolError{"shortcut_not_found", "no Shortcut by that name"}));
  fs::remove_all(tmp);
}

// ---- Trash ----

std::string Info(const std::string& trash, const std::string& name) {
  auto text = base::ReadFile(trash + "/info/" + name + ".trashinfo");
  return text ? *text : "missing";
}

// A path as the trash check passes it on.
handscore::ScreenedPath Screened(const std::string& path) { return {path, handscore::RealFolderPath(path)}; }

TEST(Trash, FreedesktopLayout) {
  std::string home = TempDir("hands-trash");
  FreedesktopTrash trash(TrashConfig{home, home + "/data", ::getuid()});
  const std::string t = home + "/data/Trash";
  fs::create_directories(home + "/a/folder/inner");
  fs::create_directories(home + "/b");
  std::ofstream(home + "/a/folder/inner/x") << "x";
  std::ofstream(home + "/a/same.txt") << "first";
  std::ofstream(home + "/b/same.txt") << "second";
  std::ofstream(home + "/a/ü #1.txt") << "odd name";

  struct C {
    std::string path;
    std::optional<std::string> to;
    std::optional<std::string> error;
    std::string info_path;  // the Path= line's value
  } cases[] = {
      {home + "/a/folder", t + "/files/folder", std::nullopt, home + "/a/folder"},
      {home + "/a/same.txt", t + "/files/same.txt", std::nullopt, home + "/a/same.txt"},
      {home + "/b/same.txt", t + "/files/same.txt.2", std::nullopt, home + "/b/same.txt"},
      {home + "/a/ü #1.txt", t + "/files/ü #1.txt", std::nullopt, home + "/a/%C3%BC%20%231.txt"},
      {home + "/a/gone", std::nullopt, "not_found", ""},
  };
  for (const auto& c : cases) {
    auto row = trash.Move(Screened(c.path));
    EXPECT_EQ(row.trashed_to, c.to) << c.path;
    EXPECT_EQ(row.error, c.error) << c.path;
    if (!c.to) continue;
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_TRUE(fs::exists(*c.to));
    std::string info = Info(t, fs::path(*c.to).filename());
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + c.info_path + "\nDeletionDate=", 0), 0u) << info;
    // DeletionDate is local time as YYYY-MM-DDThh:mm:ss.
    std::string date = info.substr(info.find("DeletionDate=") + 13);
    EXPECT_EQ(date.size(), 20u) << date;
    EXPECT_EQ(date[10], 'T');
  }
  EXPECT_TRUE(fs::exists(t + "/files/folder/inner/x"));
  EXPECT_EQ(*base::ReadFile(t + "/files/same.txt.2"), "second");
  struct stat st {};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(home);
}

// Makes openat2 answer ENOSYS in this process, as a kernel without it does.
bool WithoutOpenat2() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
         ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) == -1 && errno == ENOSYS;
}

// The move acts on the entry that was screened: a link is moved itself, a path through a link to an
// ordinary folder moves the item where it is, and a link put in place of a screened folder after
// the screening stops the move instead of leading it on; on a kernel with openat2 and on one
// without.
TEST(Trash, MovesTheEntryThatWasScreened) {
  for (bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "without openat2" : "with openat2");
    const std::string home = TempDir("hands-trash-links");
    const std::string t = home + "/data/Trash";
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/docs");
    fs::create_directories(home + "/box");
    std::ofstream(home + "/.ssh/id_ed25519") << "key";
    std::ofstream(home + "/.ssh/f") << "guarded";
    std::ofstream(home + "/docs/plan.txt") << "plan";
    std::ofstream(home + "/box/f") << "open";
    fs::create_directory_symlink(".ssh", home + "/keys");
    fs::create_directory_symlink(home + "/docs", home + "/docslink");

    struct C {
      std::string given;
      std::function<void()> after_screening;
    } cases[] = {
        {home + "/keys", {}},
        {home + "/docslink/plan.txt", {}},
        {home + "/box/f",
         [&] {
           fs::rename(home + "/box", home + "/box.old");
           fs::create_directory_symlink(home + "/.ssh", home + "/box");
         }},
    };
    // The moves run in a child where the kernel is made to lack openat2; they report their rows.
    auto moves = [&]() -> Json {
      std::vector<handscore::TrashRow> rows;
      FreedesktopTrash trash(TrashConfig{home, home + "/data", ::getuid()});
      for (const auto& c : cases) {
        handscore::ScreenedPath item = Screened(c.given);
        if (c.after_screening) c.after_screening();
        rows.push_back(trash.Move(item));
      }
      return handscore::TrashRows(rows);
    };
    Json got;
    if (!old_kernel) {
      got = moves();
    } else {
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(out[0]);
        if (!WithoutOpenat2()) ::_exit(90);
        base::WriteAll(out[1], moves().dump());
        ::_exit(0);
      }
      ::close(out[1]);
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 90) {
        std::cerr << "skipped without openat2: no seccomp filter can be set here\n";
        fs::remove_all(home);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      got = Json::parse(text);
    }
    EXPECT_EQ(
        got,
        (Json{{"moved", 2},
              {"results",
               {{{"ok", true}, {"path", home + "/keys"}, {"trashed_to", t + "/files/keys"}},
                {{"ok", true}, {"path", home + "/docslink/plan.txt"}, {"trashed_to", t + "/files/plan.txt"}},
                {{"error", "failed"}, {"ok", false}, {"path", home + "/box/f"}}}}}));
    // Put back from where each really was.
    EXPECT_EQ(Info(t, "keys").rfind("[Trash Info]\nPath=" + home + "/keys\n", 0), 0u);
    EXPECT_EQ(Info(t, "plan.txt").rfind("[Trash Info]\nPath=" + home + "/docs/plan.txt\n", 0), 0u);
    // The link went and what it led to stayed; the swapped-in link's folder kept its file.
    EXPECT_TRUE(fs::is_symlink(t + "/files/keys"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/keys")));
    EXPECT_EQ(*base::ReadFile(home + "/.ssh/id_ed25519"), "key");
    EXPECT_EQ(*base::ReadFile(t + "/files/plan.txt"), "plan");
    EXPECT_EQ(*base::ReadFile(home + "/.ssh/f"), "guarded");
    EXPECT_EQ(*base::ReadFile(home + "/box.old/f"), "open");
    EXPECT_FALSE(fs::exists(t + "/info/f.trashinfo"));
    fs::remove_all(home);
  }
}

TEST(Trash, DeniedMovesNothingAndLeavesNoInfo) {
  // Root passes every permission check, so the refusal is met as an ordinary user.
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  std::string dir = TempDir("hands-denied");
  ::chmod(dir.c_str(), 0777);
  fs::create_directories(dir + "/locked");
  std::ofstream(dir + "/locked/keep.txt") << "stay";
  ::chmod((dir + "/locked").c_str(), 0555);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(90);
    FreedesktopTrash trash(TrashConfig{dir, dir + "/data", nobody->pw_uid});
    auto row = trash.Move(Screened(dir + "/locked/keep.txt"));
    bool ok = row.error == std::optional<std::string>("denied") && !row.trashed_to &&
              ::access((dir + "/data/Trash/info/keep.txt.trashinfo").c_str(), F_OK) != 0;
    ::_exit(ok ? 0 : 91);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(dir + "/locked/keep.txt"));
  ::chmod((dir + "/locked").c_str(), 0755);
  fs::remove_all(dir);
}

// ---- Pictures and text recognition ----

TEST(Picture, FitSize) {
  struct C {
    int w, h, edge, want_w, want_h;
  } cases[] = {
      {4000, 1000, 1568, 1568, 392}, {100, 50, 1568, 100, 50},       {3000, 1, 256, 256, 1},
      {2880, 1800, 1568, 1567, 979}, {1568, 1568, 1568, 1568, 1568}, {1, 5000, 256, 1, 256},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitSize(c.w, c.h, c.edge), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " " << c.edge;
}

// Width and height from a JPEG's start-of-frame marker.
std::pair<int, int> JpegSize(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(j[i + 1]);
    size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (m == 0xC0 || m == 0xC2)
      return {(static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]),
              (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6])};
    i += 2 + len;
  }
  return {0, 0};
}

// Two lines of dark text on white, drawn with cairo.
Rgb TwoLines(int w = 900, int h = 240) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.1);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 44);
  cairo_move_to(cr, 30, 90);
  cairo_show_text(cr, "Quivlets reads windows");
  cairo_move_to(cr, 30, 180);
  cairo_show_text(cr, "Second line 2048");
  cairo_destroy(cr);
  cairo_surface_flush(s);
  Rgb out;
  out.width = w;
  out.height = h;
  out.px.resize(size_t(w) * h * 3);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = data + y * stride + x * 4;  // BGRx
      uint8_t* d = &out.px[(size_t(y) * w + x) * 3];
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
    }
  cairo_surface_destroy(s);
  return out;
}

TEST(Picture, JpegAtItsEdge) {
  Rgb big = TwoLines(2880, 1800);
  auto j = Jpeg(big, 1568);
  ASSERT_TRUE(j);
  EXPECT_EQ(JpegSize(*j), std::make_pair(1567, 979));
  Rgb small = TwoLines(100, 50);
  auto same = Jpeg(small, 1568);
  ASSERT_TRUE(same);
  EXPECT_EQ(JpegSize(*same), std::make_pair(100, 50));
  EXPECT_FALSE(Jpeg(Rgb{}, 1568));
}

TEST(Recognition, ReadsLinesInOrderAndCutsAtCharacters) {
  if (SupportedScripts().empty()) GTEST_SKIP() << "no tesseract language installed (tesseract-ocr-eng)";
  EXPECT_NE(std::find(SupportedScripts().begin(), SupportedScripts().end(), "en"), SupportedScripts().end());
  auto read = ReadText(TwoLines(), 262144);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "Quivlets reads windows\nSecond line 2048");
  EXPECT_FALSE(read->truncated);
  EXPECT_EQ(read->languages, std::vector<std::string>{"en"});
  auto cut = ReadText(TwoLines(), static_cast<int64_t>(read->text.size()) - 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, "Quivlets reads windows\nSecond line 204");
  EXPECT_TRUE(cut->truncated);
  auto blank = ReadText(Rgb{64, 64, std::vector<uint8_t>(64 * 64 * 3, 255)}, 100);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "");
  auto no_models = ReadText(TwoLines(), 100, "/nonexistent");
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error(), (ToolError{"ocr_failed", "the picture could not be read"}));
}

TEST(Tools, WithoutADisplay) {
  std::string tmp = TempDir("hands-nodisplay");
  Config cfg;
  cfg.home = tmp;
  cfg.tmpdir = tmp;
  cfg.shortcuts_program = "/nonexistent/shortcuts";
  LinuxHandsOS os(cfg);
  auto look = os.Look(handscore::LookPrefer::kAuto, 1568, 262144);
  ASSERT_FALSE(look);
  EXPECT_EQ(look.error(), (ToolError{"capture_failed", "the window could not be captured"}));
  EXPECT_EQ(os.ClipboardRead(100)->json, (Json{{"text", ""}, {"empty", true}}));
  EXPECT_EQ(os.Paste("x", 500)->json,
            (Json{{"pasted", false}, {"reason", "no_accessibility"}, {"left_on_clipboard", true}}));
  auto perms = os.Permissions(std::nullopt);
  EXPECT_EQ(perms->json["post_event"], "denied");
  EXPECT_EQ(perms->json["prompted"], false);
  EXPECT_EQ(os.Permissions(std::string("accessibility"))->json["prompted"], true);
  fs::remove_all(tmp);
}

// ---- The accessibility walk ----

// A made-up tree: nodes by index, a call that fails where asked.
struct FakeTree {
  struct N {
    A11yKind kind = A11yKind::kOther;
    std::string text, name;
    std::vector<int> kids;
    bool fails = false;
  };
  std::vector<N> nodes;
  int Add(N n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }
  std::optional<A11yKind> Kind(int i) { return nodes[i].fails ? std::nullopt : std::optional(nodes[i].kind); }
  std::optional<std::string> Text(int i) { return nodes[i].text; }
  std::optional<std::string> Name(int i) { return nodes[i].name; }
  std::optional<std::vector<int>> Children(int i) { return nodes[i].kids; }
};

std::optional<std::pair<std::string, bool>> WalkOf(FakeTree& t, int64_t budget) {
  A11yWalk<FakeTree, int> w{t, budget};
  w.Visit(0, 0);
  return w.Result();
}

FakeTree::N Text(std::string text, std::string name = "") {
  return {A11yKind::kText, std::move(text), std::move(name), {}};
}

// A chain of `depth` plain nodes below the window, the last holding `leaf`.
FakeTree Chain(int depth, FakeTree::N leaf) {
  FakeTree t;
  t.Add({});
  for (int i = 1; i < depth; ++i) {
    t.nodes.back().kids.push_back(i);
    t.Add({});
  }
  t.nodes.back().kids.push_back(depth);
  t.Add(std::move(leaf));
  return t;
}

TEST(AccessibilityWalk, Limits) {
  using R = std::optional<std::pair<std::string, bool>>;
  {  // 24 levels below the window are read; 25 are not
    FakeTree deep = Chain(24, Text("deep"));
    EXPECT_EQ(WalkOf(deep, 100), (R{{"deep", false}}));
    FakeTree deeper = Chain(25, Text("deeper"));
    EXPECT_EQ(WalkOf(deeper, 100), R());
  }
  {  // the budget: each piece costs its bytes and one
    FakeTree t;
    t.Add({A11yKind::kOther, "", "", {1, 2, 3}});
    t.Add(Text("aaaa"));
    t.Add(Text("bbbb"));
    t.Add(Text("c"));
    EXPECT_EQ(WalkOf(t, 10), (R{{"aaaa\nbbbb", true}}));
    t.nodes[0].kids = {1, 2};
    EXPECT_EQ(WalkOf(t, 10), (R{{"aaaa\nbbbb", false}}));
    t.nodes[0].kids = {1, 1, 3};  // a piece that does not fit stops the walk, shorter ones after it too
    t.nodes[1].text = "aaaaaa";
    EXPECT_EQ(WalkOf(t, 10), (R{{"aaaaaa", true}}));
  }
  {  // the password and all below it is never read; a title stands in for an empty text
    FakeTree t;
    t.Add({A11yKind::kOther, "", "", {1, 3, 4, 5}});
    t.Add({A11yKind::kPassword, "hunter2", "Password", {2}});
    t.Add(Text("inside the password"));
    t.Add(Text("", "Send"));
    t.Add(Text("   \n", ""));
    t.Add(Text("  Address  "));
    EXPECT_EQ(WalkOf(t, 1000), (R{{"Send\nAddress", false}}));
  }
  {  // 4,001 elements are read whole; one more, even too deep to read, stops the walk
    FakeTree t;
    t.Add({});
    for (int i = 1; i < 4001; ++i) {
      t.nodes[0].kids.push_back(i);
      t.Add(Text("x"));
    }
    auto whole = WalkOf(t, 1 << 20);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->second);
    t.nodes[0].kids.push_back(t.Add(Text("y")));
    auto cut = WalkOf(t, 1 << 20);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->second);
    EXPECT_EQ(cut->first.find('y'), std::string::npos);
  }
  {  // a call that fails (or does not answer in time) ends the walk with what it has
    FakeTree t;
    t.Add({A11yKind::kOther, "", "", {1, 2, 3}});
    t.Add(Text("before"));
    t.Add({A11yKind::kText, "", "", {}, true});
    t.Add(Text("after"));
    EXPECT_EQ(WalkOf(t, 100), (R{{"before", true}}));
  }
}

// ---- The X11 desktop, under Xvfb ----

// One Xvfb for the binary's X cases.
class Xvfb {
 public:
  static Xvfb& Get() {
    // Lives to the end of the binary. Its servers are stopped after the last test: ended by their
    // death signal alone, they would leave the bus's runtime folder and the display's socket behind.
    static Xvfb* x = [] {
      auto* made = new Xvfb();
      testkit::WhenProgramEnds([made] { delete made; });
      return made;
    }();
    return *x;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  Xvfb() {
    auto x = quiv::testing::Xvfb::Start("1280x800x24");
    if (!x) {
      why_ = x.error().Text();
      return;
    }
    server_ = std::move(*x);
    display_ = server_->Display();
    // A private session bus, for the accessibility bus that the bus starts on demand; its settings
    // (the accessibility switch among them) live in memory, never in the user's own.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (auto bus = quiv::testing::SessionBus::Start()) {
      bus_ = std::move(*bus);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    }
    ::unsetenv("NO_AT_BRIDGE");
  }
  std::unique_ptr<quiv::testing::Xvfb> server_;
  std::unique_ptr<quiv::testing::SessionBus> bus_;
  std::string display_, why_;
};

int Xdo(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env_s.push_back(*e);
  env_s.push_back("DISPLAY=" + Xvfb::Get().display());
  std::vector<char*> env;
  for (auto& x : env_s) env.push_back(x.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

xcb_atom_t Intern(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// A client of the test: one titled window showing a picture, which records key presses, can own
// CLIPBOARD with chosen targets, and pastes (converts CLIPBOARD) when it sees Ctrl+V.
class TestClient {
 public:
  struct Key {
    std::string keysym_name;
    uint16_t state;
  };

  TestClient(const Rgb& picture, int x, int y, int w = 0, int h = 0) {
    c_ = xcb_connect(Xvfb::Get().display().c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = w ? w : picture.width;
    h_ = h ? h : picture.height;
    win_ = xcb_generate_id(c_);
    uint32_t values[] = {screen_->white_pixel,
                         XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w_), static_cast<uint16_t>(h_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = "Hands test window";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, Intern(c_, "_NET_WM_NAME"),
                        Intern(c_, "UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
    const char klass[] = "handstest\0HandsTest";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass,
                        klass);
    uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, Intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, win_, 0, nullptr);
    // The picture as BGRx rows.
    bgrx_.resize(size_t(picture.width) * picture.height * 4);
    for (size_t i = 0, j = 0; j < picture.px.size(); i += 4, j += 3) {
      bgrx_[i] = picture.px[j + 2];
      bgrx_[i + 1] = picture.px[j + 1];
      bgrx_[i + 2] = picture.px[j];
    }
    pw_ = picture.width;
    ph_ = picture.height;
    clipboard_ = Intern(c_, "CLIPBOARD");
    targets_ = Intern(c_, "TARGETS");
    utf8_ = Intern(c_, "UTF8_STRING");
    paste_prop_ = Intern(c_, "TEST_PASTE");
    xcb_map_window(c_, win_);
    xcb_flush(c_);
    loop_ = std::thread([this] { Loop(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return drawn_; });
  }
  ~TestClient() {
    stop_ = true;
    loop_.join();
    xcb_disconnect(c_);
  }

  void Own(std::vector<std::pair<std::string, std::string>> offers, bool silent = false) {
    {
      std::lock_guard lock(mu_);
      offers_ = std::move(offers);
      silent_ = silent;
      asked_.clear();
    }
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  void Focus() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  bool GrabKeyboard() {
    auto* r = xcb_grab_keyboard_reply(
        c_, xcb_grab_keyboard(c_, 0, win_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return ok;
  }
  void UngrabKeyboard() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  // Waits until another client holds the pointer grab (the picker is open). Each probe holds the
  // grab for a round trip, so probes are spaced well apart for the picker's own grab to get in.
  bool WaitPointerGrabbedElsewhere() {
    for (int i = 0; i < 400; ++i) {
      auto* r = xcb_grab_pointer_reply(
          c_,
          xcb_grab_pointer(c_, 0, screen_->root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE,
                           XCB_CURSOR_NONE, XCB_CURRENT_TIME),
          nullptr);
      bool free = r && r->status == XCB_GRAB_STATUS_SUCCESS;
      bool held = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
      std::free(r);
      if (free) {
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        xcb_flush(c_);
      }
      if (held) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // What a Ctrl+V pasted, once it has.
  std::optional<std::string> WaitPasted(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return pasted_.has_value(); });
    return pasted_;
  }
  bool SawCtrlV() {
    std::lock_guard lock(mu_);
    return ctrl_v_;
  }

 private:
  void Draw() {
    int rows = std::max(1, 200000 / (pw_ * 4));
    for (int y = 0; y < ph_; y += rows) {
      int n = std::min(rows, ph_ - y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, gc_, static_cast<uint16_t>(pw_),
                    static_cast<uint16_t>(n), 0, static_cast<int16_t>(y), 0, 24,
                    static_cast<uint32_t>(size_t(pw_) * n * 4), bgrx_.data() + size_t(y) * pw_ * 4);
    }
    xcb_flush(c_);
  }

  void Answer(xcb_selection_request_event_t* req) {
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.requestor = req->requestor;
    note.selection = req->selection;
    note.target = req->target;
    note.time = req->time;
    std::vector<std::pair<std::string, std::string>> offers;
    {
      std::lock_guard lock(mu_);
      auto* nr = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, req->target), nullptr);
      asked_.emplace_back(nr ? std::string(xcb_get_atom_name_name(nr), xcb_get_atom_name_name_length(nr))
                             : "");
      std::free(nr);
      if (silent_) return;
      offers = offers_;
    }
    if (req->target == targets_) {
      std::vector<xcb_atom_t> atoms;
      for (auto& [name, data] : offers) atoms.push_back(Intern(c_, name));
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(atoms.size()), atoms.data());
      note.property = req->property;
    } else {
      for (auto& [name, data] : offers)
        if (Intern(c_, name) == req->target && data.size() > kIncrAbove) {
          // Too big for one property: the INCR transfer, one chunk each time the reader deletes.
          uint32_t size = static_cast<uint32_t>(data.size());
          uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, req->requestor, XCB_CW_EVENT_MASK, &mask);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, Intern(c_, "INCR"),
                              32, 1, &size);
          std::lock_guard lock(mu_);
          incr_ = Incr{req->requestor, req->property, req->target, data, 0};
          note.property = req->property;
        } else if (Intern(c_, name) == req->target) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, req->target, 8,
                              static_cast<uint32_t>(data.size()), data.data());
          note.property = req->property;
        }
    }
    xcb_send_event(c_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
    xcb_flush(c_);
  }

  void Loop() {
    // The keycode of "v" on this server's map.
    auto* km = xcb_get_keyboard_mapping_reply(
        c_,
        xcb_get_keyboard_mapping(c_, xcb_get_setup(c_)->min_keycode,
                                 xcb_get_setup(c_)->max_keycode - xcb_get_setup(c_)->min_keycode + 1),
        nullptr);
    std::map<int, uint32_t> first_sym;
    if (km) {
      xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km);
      for (int k = xcb_get_setup(c_)->min_keycode; k <= xcb_get_setup(c_)->max_keycode; ++k)
        first_sym[k] = syms[(k - xcb_get_setup(c_)->min_keycode) * km->keysyms_per_keycode];
      std::free(km);
    }
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      switch (e->response_type & 0x7F) {
        case XCB_EXPOSE: {
          Draw();
          std::lock_guard lock(mu_);
          drawn_ = true;
          cv_.notify_all();
          break;
        }
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          if (first_sym[k->detail] == 'v' && (k->state & XCB_MOD_MASK_CONTROL)) {
            {
              std::lock_guard lock(mu_);
              ctrl_v_ = true;
            }
            xcb_convert_selection(c_, win_, clipboard_, utf8_, paste_prop_, XCB_CURRENT_TIME);
            xcb_flush(c_);
          }
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          std::string text;
          if (n->property != XCB_ATOM_NONE) {
            auto* r = xcb_get_property_reply(
                c_, xcb_get_property(c_, 1, win_, paste_prop_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                nullptr);
            if (r)
              text.assign(static_cast<char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
            std::free(r);
          }
          std::lock_guard lock(mu_);
          pasted_ = text;
          cv_.notify_all();
          break;
        }
        case XCB_SELECTION_REQUEST:
          Answer(reinterpret_cast<xcb_selection_request_event_t*>(e));
          break;
        case XCB_PROPERTY_NOTIFY: {
          auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
          std::lock_guard lock(mu_);
          if (incr_ && pn->window == incr_->to && pn->atom == incr_->prop &&
              pn->state == XCB_PROPERTY_DELETE) {
            size_t n = std::min<size_t>(kIncrChunk, incr_->data.size() - incr_->sent);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, incr_->to, incr_->prop, incr_->type, 8,
                                static_cast<uint32_t>(n), incr_->data.data() + incr_->sent);
            incr_->sent += n;
            ++chunks_sent_;
            if (n == 0) incr_.reset();
            xcb_flush(c_);
          }
          break;
        }
      }
      std::free(e);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  int w_ = 0, h_ = 0, pw_ = 0, ph_ = 0;
  std::vector<uint8_t> bgrx_;
  xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0, paste_prop_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool drawn_ = false;
  bool silent_ = false;
  bool ctrl_v_ = false;
  std::optional<std::string> pasted_;
  std::vector<std::pair<std::string, std::string>> offers_;
  std::vector<std::string> asked_;
  static constexpr size_t kIncrAbove = 200000;
  static constexpr size_t kIncrChunk = 1 << 18;
  struct Incr {
    xcb_window_t to;
    xcb_atom_t prop, type;
    std::string data;
    size_t sent;
  };
  std::optional<Incr> incr_;
  int chunks_sent_ = 0;

 public:
  int ChunksSent() {
    std::lock_guard lock(mu_);
    return chunks_sent_;
  }
};

// The tool set on the test's display, its main loop on a thread of its own (it never returns, so
// the thread is left to the end of the binary).
struct Desk {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::unique_ptr<LinuxHandsOS> os;
  explicit Desk(std::chrono::milliseconds convert = std::chrono::seconds(5)) {
    Config cfg;
    cfg.home = "/tmp";
    cfg.tmpdir = "/tmp";
    cfg.display = Xvfb::Get().display();
    cfg.shortcuts_program = "/nonexistent/shortcuts";
    cfg.clock = clock;
    cfg.convert_timeout = convert;
    cfg.picker_timeout = std::chrono::seconds(20);
    os = std::make_unique<LinuxHandsOS>(cfg);
    std::thread([os = os.get()] { os->RunLoop(); }).detach();
  }
};

// Desks outlive every test: their loops keep running on the display until the binary ends.
Desk& SharedDesk() {
  // The shipped conversion time: the owner of a 17 MiB INCR transfer under the sanitizers can need
  // seconds for a step on a loaded machine.
  static Desk* d = new Desk();
  return *d;
}

// A desk whose conversions give up quickly, for owners that never answer.
Desk& QuickDesk() {
  static Desk* d = new Desk(std::chrono::milliseconds(200));
  return *d;
}

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::Get().ok()) GTEST_SKIP() << Xvfb::Get().why();
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  }
};

TEST_F(X11, PickByClickReadsTheWindowAndKeepsTheLookTenMinutes) {
  Desk& desk = SharedDesk();
  TestClient win(TwoLines(), 100, 100);
  auto look = std::async(std::launch::async,
                         [&] { return desk.os->Look(handscore::LookPrefer::kAuto, 1568, 262144); });
  ASSERT_TRUE(win.WaitPointerGrabbedElsewhere());
  // One picker at a time.
  auto second = desk.os->Look(handscore::LookPrefer::kAuto, 1568, 262144);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (ToolError{"busy", "a look is already open"}));
  ASSERT_EQ(Xdo({"xdotool", "mousemove", "400", "200", "click", "1"}), 0);
  auto got = look.get();
  ASSERT_TRUE(got) << got.error().code;
  Json j = got->json;
  EXPECT_EQ(j["mode"], "ocr") << j.dump();
  EXPECT_EQ(j["text"], "Quivlets reads windows\nSecond line 2048");
  EXPECT_EQ(j["app"], "HandsTest");
  EXPECT_EQ(j["window_title"], "Hands test window");
  EXPECT_EQ(j["width"], 900);
  EXPECT_EQ(j["height"], 240);
  EXPECT_EQ(j["ax"], "not_granted");  // the switch is off until a permissions request
  EXPECT_FALSE(got->image);
  std::string id = j["capture_id"];
  EXPECT_EQ(id.size(), 12u);

  // Escape closes the picker without a look; the earlier look stays readable.
  auto cancelled = std::async(std::launch::async,
                              [&] { return desk.os->Look(handscore::LookPrefer::kPicture, 256, 100); });
  if (!win.WaitPointerGrabbedElsewhere()) {
    auto r = cancelled.get();
    FAIL() << "no picker: " << (r ? r->json.dump() : r.error().code + " " + r.error().message);
  }
  ASSERT_EQ(Xdo({"xdotool", "key", "Escape"}), 0);
  auto none = cancelled.get();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->json, (Json{{"cancelled", true}}));

  desk.clock->Advance(std::chrono::seconds(599));
  auto again = desk.os->Ocr(id, 262144);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json["text"], "Quivlets reads windows\nSecond line 2048");
  auto other = desk.os->Ocr(std::string("cap-00000000"), 262144);
  EXPECT_EQ(other.error(), (ToolError{"no_capture", "that look is gone"}));
  desk.clock->Advance(std::chrono::seconds(1));
  auto late = desk.os->Ocr(std::nullopt, 262144);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (ToolError{"no_capture", "there is no look to read yet"}));

  // A picture look of a window larger than any capture is refused before a buffer is made.
  TestClient wide(TwoLines(64, 16), 0, 760, 17000, 20);
  auto huge = std::async(std::launch::async,
                         [&] { return desk.os->Look(handscore::LookPrefer::kPicture, 1568, 100); });
  ASSERT_TRUE(win.WaitPointerGrabbedElsewhere());
  ASSERT_EQ(Xdo({"xdotool", "mousemove", "600", "770", "click", "1"}), 0);
  auto refused = huge.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ToolError{"capture_failed", "the window could not be captured"}));
}

TEST_F(X11, PastePressesCtrlVAndRestoresTheClipboard) {
  Desk& desk = SharedDesk();
  TestClient win(TwoLines(200, 60), 100, 400);
  win.Own({{"TARGETS", ""}, {"UTF8_STRING", "old text"}, {"text/x-moz-url", "https://example.org/a"}});
  win.Focus();
  auto start = std::chrono::steady_clock::now();
  auto pasted = desk.os->Paste("new text ✓", 500);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->json, (Json{{"pasted", true}, {"chars", 10}, {"restore_after_ms", 500}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(win.SawCtrlV());
  EXPECT_EQ(win.WaitPasted(std::chrono::seconds(5)), std::optional<std::string>("new text ✓"));
  // After the wait the helper serves what the clipboard held before: its targets and data.
  X11Desk reader(X11Config{Xvfb::Get().display()});
  auto item = reader.ReadClipboard();
  ASSERT_TRUE(item);
  EXPECT_NE(std::find(item->types.begin(), item->types.end(), "text/x-moz-url"), item->types.end());
  EXPECT_EQ(item->text, std::optional<std::string>("old text"));

  // A keyboard held by another program: no key is pressed and the text stays on the clipboard.
  ASSERT_TRUE(win.GrabKeyboard());
  auto held = desk.os->Paste("secret stays", 500);
  win.UngrabKeyboard();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->json, (Json{{"pasted", false}, {"reason", "secure_input"}, {"left_on_clipboard", true}}));
  EXPECT_EQ(desk.os->ClipboardRead(100)->json, (Json{{"text", "secret stays"}, {"truncated", false}}));
  auto perms = desk.os->Permissions(std::nullopt);
  EXPECT_EQ(perms->json["post_event"], "granted");
  EXPECT_EQ(perms->json["secure_input"], false);
}

TEST_F(X11, HostileClipboardOwners) {
  Desk& desk = SharedDesk();
  TestClient win(TwoLines(200, 60), 400, 400);

  win.Own({{"TARGETS", ""}, {"x-kde-passwordManagerHint", "secret"}, {"UTF8_STRING", "hunter2"}});
  EXPECT_EQ(desk.os->ClipboardRead(100)->json, (Json{{"skipped", "concealed"}}));
  EXPECT_EQ(win.Asked(), std::vector<std::string>{"TARGETS"});  // nothing of the secret was asked for

  win.Own({{"TARGETS", ""}, {"UTF8_STRING", std::string("ok \xFF\xFE end")}});
  EXPECT_EQ(desk.os->ClipboardRead(7)->json, (Json{{"text", "ok \xEF\xBF\xBD"}, {"truncated", true}}));

  std::vector<std::pair<std::string, std::string>> many = {{"TARGETS", ""}, {"UTF8_STRING", "found"}};
  for (int i = 0; i < 3000; ++i) many.emplace_back("x-target-" + std::to_string(i), "");
  win.Own(many);
  X11Desk reader(X11Config{Xvfb::Get().display()});
  auto item = reader.ReadClipboard();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->types.size(), 256u);
  EXPECT_EQ(item->text, std::optional<std::string>("found"));

  // An INCR transfer past 16 MiB is cut there (and the text then to its limit, marked truncated).
  win.Own({{"TARGETS", ""}, {"UTF8_STRING", std::string((16u << 20) + (1u << 20), 'q')}});
  EXPECT_EQ(desk.os->ClipboardRead(262144)->json,
            (Json{{"text", std::string(262144, 'q')}, {"truncated", true}}));
  // 16 MiB is 64 chunks of 256 KiB; the delete after the last one read brings one more, never read,
  // and nothing after it.
  EXPECT_EQ(win.ChunksSent(), 65);

  // An owner that never answers: the read gives up after its time and finds nothing.
  win.Own({{"TARGETS", ""}, {"UTF8_STRING", "never"}}, /*silent=*/true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QuickDesk().os->ClipboardRead(100)->json, (Json{{"text", ""}, {"empty", true}}));
  // Two conversions (the targets, then the text), each given up after its time, and no more.
  EXPECT_EQ(win.Asked(), (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
  // Far above the two 200 ms waits: only a read that waited on the owner for good fails this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A GTK window started with the test's display and bus; it says "ready" once it is drawn.
class GtkWindow {
 public:
  GtkWindow(const std::string& mode, const std::string& title, int x, int y) {
#ifdef HANDS_TEST_WINDOW
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {HANDS_TEST_WINDOW, mode, title, std::to_string(x), std::to_string(y)};
    std::vector<char*> a;
    for (auto& v : argv) a.push_back(v.data());
    a.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env_s.push_back(*e);
    env_s.push_back("DISPLAY=" + Xvfb::Get().display());
    std::vector<char*> env;
    for (auto& v : env_s) env.push_back(v.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string got;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (got != "ready" && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1)
      if (c != '\n') got += c;
    ::close(out[0]);
    ready_ = got == "ready";
#else
    (void)mode, (void)title, (void)x, (void)y;
#endif
  }
  ~GtkWindow() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(X11, WindowTextThroughAccessibility) {
#ifndef HANDS_TEST_WINDOW
  GTEST_SKIP() << "the GTK test window was not built (libgtk-3-dev)";
#endif
  Desk& desk = SharedDesk();
  // Asking for accessibility switches the desktop's trees on.
  auto perms = desk.os->Permissions(std::string("accessibility"));
  ASSERT_TRUE(perms);
  if (perms->json["accessibility"] != "granted")
    GTEST_SKIP() << "no accessibility bus answers (at-spi2-core)";
  TestClient probe(TwoLines(32, 8), 1200, 780);  // only to see the picker's grab

  auto look_at = [&](int x, int y) {
    auto look = std::async(std::launch::async,
                           [&] { return desk.os->Look(handscore::LookPrefer::kAuto, 1568, 262144); });
    EXPECT_TRUE(probe.WaitPointerGrabbedElsewhere());
    EXPECT_EQ(Xdo({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
    return look.get();
  };
  {
    GtkWindow form("form", "Hands form", 100, 100);
    ASSERT_TRUE(form.ready());
    auto got = look_at(200, 120);
    ASSERT_TRUE(got) << got.error().code;
    Json j = got->json;
    EXPECT_EQ(j["mode"], "text") << j.dump();
    EXPECT_EQ(j["window_title"], "Hands form");
    EXPECT_FALSE(j.contains("ax"));
    std::string text = j.value("text", "");
    for (const char* want : {"Delivery address for the parcel", "42 Harbour Road", "Send parcel"})
      EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(j["truncated"], false);
  }
  {
    // Under twelve characters of its own text, the window is read from its picture instead.
    GtkWindow tiny("short", "Hands short", 100, 100);
    ASSERT_TRUE(tiny.ready());
    auto got = look_at(150, 110);
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_NE(got->json["mode"], "text") << got->json.dump();
    EXPECT_FALSE(got->json.contains("ax"));
  }
}

// The font caches cairo's text fills stay until the end; they are released there, so that the leak
// check sees only the code under test.
class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace
}  // namespace quiv::handsos
