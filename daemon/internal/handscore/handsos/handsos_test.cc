#include "internal/handscore/handsos/handsos.h"

#include <cairo/cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/handscore/handsos/x11.h"

extern char** environ;

namespace quiv::handsos {
namespace {

namespace fs = std::filesystem;
using handscore::Json;

const std::string kStandIn = std::string(QUIV_SOURCE_DIR) + "/testing/handsparent/shortcuts.sh";

std::string TempDir(const char* stem) {
  std::string t = std::string("/tmp/") + stem + "-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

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
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << name;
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
    auto row = trash.Move(c.path);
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
    auto row = trash.Move(dir + "/locked/keep.txt");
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
