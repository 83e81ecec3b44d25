// The workbench room in the real app, black-box: a code folder shared through the desktop's folder
// chooser and its earlier agent conversations listed, a shell session started in it, a line typed into its
// terminal with real keys and its echo read off the screen (xterm's rows are pixels, so the picture is read
// by OCR); then, with phone use switched on by a real hold, the stand-in agent's held prompt: a 200 ms press
// on "Hold to allow" lets nothing through, a 900 ms hold allows it and the card leaves saying so. "Open in a
// terminal" first finds no terminal program on the app's PATH and says what to run instead; with
// Debian's xterm there as x-terminal-emulator it opens a real xterm on the display, attached to the
// session's tmux server and showing its lines; closed, it leaves the session running.
#include <tesseract/capi.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::testing::Box;
using quiv::testing::Query;

constexpr const char* kChooser = "Share a folder with your Companion";  // the folder chooser's title
// xterm names its window after the program it runs: the session's tmux client.
constexpr const char* kXtermWindow = "tmux";

// The text of a picture of light text on a dark ground, as Tesseract reads it: inverted to dark on light
// (the terminal's glyphs are far brighter than its ground and its scroll bar, which the cut leaves out),
// cut to the lines that carry text and enlarged four times, so the terminal's small glyphs read as print.
// A terminal of dark text on a light ground (xterm's own colours) is read as it is.
std::string Ocr(const quiv::testing::Shot& shot, const Box& box, bool light_text = true) {
  const int scale = 4, pad = 8;
  const Box& at = shot.Covers();
  const int bx0 = std::max(box.x, at.x), by0 = std::max(box.y, at.y);
  const int bx1 = std::min(box.x + box.w, at.x + shot.Width()),
            by1 = std::min(box.y + box.h, at.y + shot.Height());
  auto lum = [&](int x, int y) {
    const uint32_t p = shot.At(x - at.x, y - at.y);
    return static_cast<int>((((p >> 16) & 0xff) * 30 + ((p >> 8) & 0xff) * 59 + (p & 0xff) * 11) / 100);
  };
  auto ink = [&](int x, int y) { return light_text ? lum(x, y) > 110 : lum(x, y) < 110; };
  int x0 = bx1, y0 = by1, x1 = bx0, y1 = by0;
  for (int y = by0; y < by1; ++y)
    for (int x = bx0; x < bx1; ++x)
      if (ink(x, y)) {
        x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
      }
  if (x1 <= x0 || y1 <= y0) return "";
  x0 = std::max(bx0, x0 - pad), y0 = std::max(by0, y0 - pad), x1 = std::min(bx1, x1 + pad),
  y1 = std::min(by1, y1 + pad);
  const int w = (x1 - x0) * scale, h = (y1 - y0) * scale;
  std::vector<unsigned char> grey(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      grey[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(
          light_text ? 255 - lum(x0 + x / scale, y0 + y / scale) : lum(x0 + x / scale, y0 + y / scale));
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  TessBaseAPI* api = TessBaseAPICreate();
  std::string text;
  if (TessBaseAPIInit3(api, nullptr, "eng") == 0) {
    TessBaseAPISetPageSegMode(api, tesseract::PSM_SINGLE_BLOCK);
    // A shell's line: no letter outside these is on the screen, so none is guessed.
    TessBaseAPISetVariable(api, "tessedit_char_whitelist",
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-$()*#@~:/._ ");
    TessBaseAPISetImage(api, grey.data(), w, h, 1, w);
    TessBaseAPISetSourceResolution(api, 300);
    if (char* out = TessBaseAPIGetUTF8Text(api)) {
      text = out;
      TessDeleteText(out);
    }
  }
  TessBaseAPIEnd(api);
  TessBaseAPIDelete(api);
  return text;
}

class WorkbenchEndToEnd : public quiv::apptest::FaceRig {
 protected:
  void SetUp() override {
    quiv::apptest::FaceRig::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/quiv-wb-path-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  void TearDown() override {
    if (!path_.empty()) fs::remove_all(path_);
    // A session's tmux server outlives the daemon (a person's sessions go on across its restarts),
    // so the servers of the sessions left running here are ended with the test.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "run" / "quivlets-node" / "tmux", ec))
      if (e.path().extension() == ".sock")
        std::system(("/usr/bin/tmux -S '" + e.path().string() + "' kill-server 2>/dev/null").c_str());
  }
  // The programs of the terminals attached to a session's tmux server (the program that started
  // each client, its parent), named from the daemon's command for the session (tmux -S <socket>
  // attach …); the daemon's own control client is none of them.
  std::vector<std::string> Terminals(const std::vector<std::string>& argv) {
    const std::string list = "'" + argv[0] + "' -S '" + argv[2] +
                             "' list-clients -F '#{client_control_mode} #{client_pid}' 2>/dev/null";
    FILE* p = ::popen(list.c_str(), "r");
    if (!p) return {"(no tmux)"};
    std::string out;
    char b[512];
    while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
    ::pclose(p);
    std::vector<std::string> programs;
    std::istringstream lines(out);
    std::string mode, pid;
    while (lines >> mode >> pid) {
      if (mode != "0") continue;
      // The parent's pid is the field after the state, behind the program's name in parentheses.
      const std::string stat = quiv::apptest::Slurp("/proc/" + pid + "/stat");
      std::istringstream rest(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
      std::string state, ppid;
      rest >> state >> ppid;
      std::error_code ec;
      programs.push_back(fs::read_symlink("/proc/" + ppid + "/exe", ec).string());
    }
    return programs;
  }
  // The session of that name, as the daemon lists it to a face.
  json SessionNamed(const std::string& name) {
    json list = FaceCall("wb.sessions.list");
    if (list.contains("result"))
      for (const auto& s : list["result"]["sessions"])
        if (s.value("name", "") == name) return s;
    return json();
  }
  // The session's screen, as the daemon's own snapshot has it.
  std::string Screen(const std::string& sid) {
    json snap = FaceCall("wb.snapshot", {{"sid", sid}});
    return snap.contains("result") ? snap["result"].value("ansi", "") : "";
  }
  bool ScreenHas(const std::string& sid, const std::string& text, std::chrono::milliseconds wait = 20s) {
    return Until([&] { return Screen(sid).find(text) != std::string::npos; }, wait);
  }
  // The terminal's pixels read until `text` shows (the echo may still be painting); the last picture
  // of the region is saved as `shot`.
  bool PaintedText(const Query& region, const std::string& text, const std::string& shot, std::string* read) {
    bool found = Until(
        [&] {
          auto e = look_->Find(region);
          if (!e) return false;
          auto s = quiv::testing::Shot::Take(x_->Display());
          if (!s) return false;
          *read = Ocr(*s, e->box);
          return read->find(text) != std::string::npos;
        },
        15s);
    if (auto e = look_->Find(region)) Shoot(shot, e->box);
    return found;
  }
  // Starts a session from "New session": its kind, its name, a seat or not.
  void StartSession(const std::string& kind, const std::string& name, bool seat) {
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "New session"}))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "radio button", .name = kind})) << Why(kRoomsWindow);
    ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kRoomsWindow, .role = "entry", .name = "Name"}, name));
    if (seat)
      ASSERT_TRUE(ClickOn(
          {.window = kRoomsWindow, .role = "check box", .name = "Let your Companion propose prompts here"}))
          << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Start"}))
        << Why(kRoomsWindow);
  }

  fs::path path_;  // the app's PATH: no terminal program in it, then Debian's xterm
};

TEST_F(WorkbenchEndToEnd, APersonStartsAShellTypesInItAndAllowsAHeldPromptWithAHold) {
  ASSERT_FALSE(path_.empty());
  // The shell's rows follow its hook's reports, which a person's 600 ms bound would stop for 30 s on a
  // machine that the whole suite saturates.
  ASSERT_NO_FATAL_FAILURE(
      Launch({.daemon_args = {"--wb-tmux", "/usr/bin/tmux", "--wb-claude-bin",
                              std::string(QUIV_BIN_DIR) + "/wb-agent", "--rig-shell-breaker-ms", "10000"},
              .app_env = {"PATH=" + path_.string()}}));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Rooms"})) << Why(kRoomsWindow);
  ASSERT_TRUE(Until([&] {
    auto b = input_->WindowBox(kRoomsWindow);
    return b && b->w == 1040 && b->h == 700;
  }));
  ASSERT_TRUE(OpenRoom("Workbench")) << Why(kRoomsWindow);
  EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "No sessions yet."})) << Why(kRoomsWindow);
  EXPECT_GE(Shoot("workbench-01-room", WindowOf(kRoomsWindow)), kPaintedInk);

  const fs::path code = root_ / "code" / "api";
  fs::create_directories(code);
  // Two earlier conversations of the agent in that folder, where the agent keeps them
  // (~/.claude/projects/<the folder's name with '-' for every other character>), the newer one's
  // first prompt holding markup.
  {
    std::string project = fs::canonical(code).string();
    for (char& c : project)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    const fs::path dir = root_ / ".claude" / "projects" / project;
    fs::create_directories(dir);
    const auto write = [&](const std::string& id, const std::string& prompt, const std::string& branch,
                           std::chrono::hours age) {
      const fs::path file = dir / (id + ".jsonl");
      std::ofstream(file) << json{{"type", "user"},
                                  {"sessionId", id},
                                  {"cwd", fs::canonical(code).string()},
                                  {"gitBranch", branch},
                                  {"message", {{"role", "user"}, {"content", prompt}}}}
                                 .dump()
                          << "\n";
      fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    };
    write("0b5e8a52-3c1d-4e2f-9a7b-1c2d3e4f5a6b", "Rename the notes file", "main", std::chrono::hours(50));
    write("7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Fix the <b>login</b> form", "fix-login",
          std::chrono::hours(2));
  }
  {
    SCOPED_TRACE("a code folder shared through the desktop's chooser");
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "New session"}))
        << Why(kRoomsWindow);
    auto share = Wait({.window = kRoomsWindow, .role = "push button", .name = "Share a code folder…"});
    ASSERT_TRUE(share) << Why(kRoomsWindow);
    std::optional<Box> chooser;
    for (int attempt = 0; attempt < 3 && !chooser; ++attempt) {
      input_->Click(share->box.CentreX(), share->box.CentreY());
      Until([&] { return (chooser = input_->WindowBox(kChooser)).has_value(); }, 10s);
    }
    ASSERT_TRUE(chooser) << Why();
    EXPECT_GE(Shoot("workbench-02-chooser", *chooser), kPaintedInk);
    ASSERT_NO_FATAL_FAILURE(ChooseIn(kChooser, FromHome(code)));
    EXPECT_TRUE(Logged("grant: granted", 1)) << Log();
    EXPECT_TRUE(Until([&] { return !input_->WindowBox(kChooser); }, 10s));
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Folder shared"})) << Why(kRoomsWindow);
    json list = FaceCall("hands.list");
    bool repo = false;
    for (const auto& g : list["result"]["grants"])
      repo |= g.value("path", "") == fs::canonical(code).string() && g.value("repo", false);
    EXPECT_TRUE(repo) << list.dump();
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Cancel"}))
        << Why(kRoomsWindow);
  }

  {
    SCOPED_TRACE("the folder's earlier agent conversations, newest first, the markup as text");
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Earlier conversations"}))
        << Why(kRoomsWindow);
    auto newer = Wait({.window = kRoomsWindow, .contains = "Fix the <b>login</b> form"});
    auto older = Wait({.window = kRoomsWindow, .contains = "Rename the notes file"});
    ASSERT_TRUE(newer && older) << Why(kRoomsWindow);
    EXPECT_LT(newer->box.y, older->box.y);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "fix-login"})) << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Copy the command"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Copied. Paste it in a terminal to go on there."}))
        << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-02b-earlier", WindowOf(kRoomsWindow)), kPaintedInk);
  }

  // The folder becomes a repository with one commit (after the chooser, whose location field would
  // complete a typed path into its only subfolder): what a session changes shows under "Changes".
  std::ofstream(code / "notes.txt") << "one\ntwo\n";
  const std::string git =
      "cd '" + code.string() + "' && HOME='" + root_.string() +
      "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm base").c_str()), 0);

  std::string shell_sid;
  {
    SCOPED_TRACE("a shell session started; echo w4-$((6*7)) typed into its terminal shows w4-42");
    ASSERT_NO_FATAL_FAILURE(StartSession("Shell", "w4", false));
    const Query region{.window = kRoomsWindow, .name = "Terminal: w4"};
    ASSERT_TRUE(Wait(region)) << Why(kRoomsWindow);
    json s = SessionNamed("w4");
    ASSERT_TRUE(s.is_object()) << FaceCall("wb.sessions.list").dump();
    shell_sid = s["sid"];
    EXPECT_EQ(s["cwd"], fs::canonical(code).string());
    // The shell's prompt is up before the keys go.
    ASSERT_TRUE(Until([&] { return !Screen(shell_sid).empty(); })) << Why(kRoomsWindow);
    auto term = look_->Find(region);
    ASSERT_TRUE(term);
    input_->Click(term->box.CentreX(), term->box.CentreY());
    ASSERT_NO_FATAL_FAILURE(TypeKeys("echo w4-$((6*7))"));
    ASSERT_TRUE(input_->Key("Return"));
    EXPECT_TRUE(ScreenHas(shell_sid, "w4-42")) << Screen(shell_sid) << Log();
    std::string read;
    EXPECT_TRUE(PaintedText(region, "w4-42", "workbench-03-terminal-echo", &read)) << "read: " << read;
  }

  {
    SCOPED_TRACE("phone use on by a real hold in the Phone room");
    // On the way, the Hands room: what this computer decides, in its own words (the code folder
    // shared above is listed there too).
    ASSERT_TRUE(OpenRoom("Hands")) << Why(kRoomsWindow);
    EXPECT_TRUE(
        Wait({.window = kRoomsWindow, .contains = "Your desktop asks you each time a screen is shared."}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Chromium"})) << Why(kRoomsWindow);
    EXPECT_FALSE(look_->Find({.window = kRoomsWindow, .contains = "Unknown"})) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-03d-hands", WindowOf(kRoomsWindow)), kPaintedInk);
    // A prompt is held only while phone use is on, and a person switches it on in the Phone room.
    ASSERT_TRUE(OpenRoom("Phone")) << Why(kRoomsWindow);
    ASSERT_TRUE(HoldOn({.window = kRoomsWindow,
                        .role = "push button",
                        .name = "Hold to turn on: Let your phones use this computer"},
                       900ms))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Until([&] {
      json st = FaceCall("wb.state");
      return st.contains("result") && st["result"].value("enabled", false);
    })) << FaceCall("wb.state").dump();
    ASSERT_TRUE(OpenRoom("Workbench")) << Why(kRoomsWindow);
    if (!look_->Find({.window = kRoomsWindow, .role = "push button", .name = "New session"}))
      ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "All sessions"}));
    // The shell waits at its prompt: it runs, nothing is there to review.
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "push button", .name = "w4"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Running"})) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-03b-sessions", WindowOf(kRoomsWindow)), kPaintedInk);
    // Opened again, the shell's screen comes back from the snapshot: its lines where they were.
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "w4"})) << Why(kRoomsWindow);
    std::string read;
    EXPECT_TRUE(PaintedText({.window = kRoomsWindow, .name = "Terminal: w4"}, "w4-42",
                            "workbench-03c-reattached", &read))
        << "read: " << read;
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "All sessions"}));
  }

  {
    SCOPED_TRACE("the stand-in agent's held prompt: 200 ms does nothing, a 900 ms hold allows it");
    if (!look_->Find({.window = kRoomsWindow, .role = "push button", .name = "New session"}))
      ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "All sessions"}));
    ASSERT_NO_FATAL_FAILURE(StartSession("Claude Code", "agent", true));
    const Query region{.window = kRoomsWindow, .name = "Terminal: agent"};
    ASSERT_TRUE(Wait(region)) << Why(kRoomsWindow) << quiv::apptest::Slurp(root_ / "daemon.err");
    json s = SessionNamed("agent");
    ASSERT_TRUE(s.is_object());
    const std::string sid = s["sid"];
    EXPECT_EQ(s["seat"], true);
    ASSERT_TRUE(ScreenHas(sid, "agent ready")) << Screen(sid);
    auto term = look_->Find(region);
    ASSERT_TRUE(term);
    input_->Click(term->box.CentreX(), term->box.CentreY());
    ASSERT_NO_FATAL_FAILURE(TypeKeys("hook-start"));
    ASSERT_TRUE(input_->Key("Return"));
    ASSERT_TRUE(ScreenHas(sid, "agent: started")) << Screen(sid);
    ASSERT_TRUE(FaceCall("diag.sim", {{"action", "screen_lock"}}).contains("result"));
    ASSERT_NO_FATAL_FAILURE(TypeKeys(R"(tool Bash {"command":"ls"})"));
    ASSERT_TRUE(input_->Key("Return"));

    const Query allow{.window = kRoomsWindow, .role = "push button", .name = "Hold to allow"};
    auto button = Wait(allow);
    ASSERT_TRUE(button) << Why(kRoomsWindow) << Screen(sid);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "agent wants to use a tool"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Tool: Bash"})) << Why(kRoomsWindow);
    // The panel holds it too, in the tray of what waits under the conversation, whose own scroll
    // may keep the card's buttons under its heading.
    EXPECT_TRUE(
        Wait({.window = kPanelWindow, .role = "push button", .name = "Hold to allow", .showing = false}))
        << Why(kPanelWindow);
    EXPECT_GE(Shoot("workbench-04-held-prompt", WindowOf(kRoomsWindow)), kPaintedInk);

    input_->Hold(button->box.CentreX(), button->box.CentreY(), 200ms);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Screen(sid).find("agent: allow"), std::string::npos) << "a 200 ms press let the tool run";
    button = Wait(allow, 5s);
    ASSERT_TRUE(button) << "the card stays after a short press\n" << Why(kRoomsWindow);

    input_->Hold(button->box.CentreX(), button->box.CentreY(), 900ms);
    EXPECT_TRUE(ScreenHas(sid, "agent: allow Bash")) << Screen(sid) << Log();
    EXPECT_TRUE(look_->WaitGone(allow, 10s)) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Allowed"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Logged("face: rooms: wb.approve: done", 1)) << Log();
    EXPECT_EQ(Count("wb.approve refused"), 0) << Log();
    EXPECT_GE(Shoot("workbench-05-allowed", WindowOf(kRoomsWindow)), kPaintedInk);
    FaceCall("diag.sim", {{"action", "screen_unlock"}});

    SCOPED_TRACE("its transcript, its changes and a patch, a terminal window, and stopping it");
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "page tab", .name = "Transcript"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "list", .name = "Transcript"})) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Bash"})) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-06-transcript", WindowOf(kRoomsWindow)), kPaintedInk);
    std::ofstream(code / "notes.txt") << "one\nTWO\nthree\n";
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "page tab", .name = "Changes"}))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .contains = "notes.txt"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "+TWO"})) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-07-changes", WindowOf(kRoomsWindow)), kPaintedInk);
    // No terminal program on the app's PATH: the room says what to run instead.
    const Query open_terminal{.window = kRoomsWindow, .role = "push button", .name = "Open in a terminal"};
    const Query no_terminal{.window = kRoomsWindow,
                            .contains = "No terminal program was found. In a terminal, run: quivlets attach"};
    ASSERT_TRUE(ClickOn(open_terminal)) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(no_terminal)) << Why(kRoomsWindow);

    SCOPED_TRACE("Debian's xterm as the desktop's terminal: the session opens in a real xterm");
    // The daemon's command for the session names its tmux server, which says who is attached.
    const json command = FaceCall("wb.session.terminal", {{"sid", sid}});
    ASSERT_TRUE(command.contains("result")) << command.dump();
    const auto argv = command["result"]["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 6u) << command.dump();
    EXPECT_EQ(Terminals(argv), std::vector<std::string>{});
    const std::string state = SessionNamed("agent").value("state", "");
    fs::create_symlink("/usr/bin/xterm", path_ / "x-terminal-emulator");
    ASSERT_TRUE(ClickOn(open_terminal)) << Why(kRoomsWindow);
    EXPECT_TRUE(Logged("workbench: the session opened in " + (path_ / "x-terminal-emulator").string(), 1))
        << Log();
    EXPECT_TRUE(look_->WaitGone(no_terminal, 10s)) << Why(kRoomsWindow);
    ASSERT_TRUE(Until([&] { return input_->WindowBox(kXtermWindow).has_value(); })) << Log();
    const std::vector<std::string> xterm{"/usr/bin/xterm"};
    EXPECT_TRUE(Until([&] { return Terminals(argv) == xterm; }))
        << "attached: " << ::testing::PrintToString(Terminals(argv));
    // The session's own lines, on the xterm's pixels.
    std::string read;
    EXPECT_TRUE(Until(
        [&] {
          auto box = input_->WindowBox(kXtermWindow);
          auto shot = quiv::testing::Shot::Take(x_->Display());
          if (!box || !shot) return false;
          read = Ocr(*shot, *box, false);
          return read.find("agent: allow Bash") != std::string::npos;
        },
        15s))
        << "read: " << read << "\nthe session's screen: " << Screen(sid);
    EXPECT_GE(Shoot("workbench-08-xterm", WindowOf(kXtermWindow)), kPaintedInk);
    // Closed as a window manager closes it: the terminal leaves, the session goes on.
    ASSERT_TRUE(input_->CloseWindow(kXtermWindow));
    EXPECT_TRUE(Until([&] { return !input_->WindowBox(kXtermWindow); }, 10s));
    EXPECT_TRUE(Until([&] { return Terminals(argv).empty(); }))
        << "attached: " << ::testing::PrintToString(Terminals(argv));
    EXPECT_EQ(SessionNamed("agent").value("state", ""), state);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Stop"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Stop this session? Its programs end."}))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Stop session"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Until([&] { return SessionNamed("agent").value("state", "") == "ended"; }))
        << SessionNamed("agent").dump();
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = "Ended"})) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("workbench-09-stopped", WindowOf(kRoomsWindow)), kPaintedInk);
  }
}

}  // namespace
