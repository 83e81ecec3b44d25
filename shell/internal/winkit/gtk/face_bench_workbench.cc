// The workbench in the real app, each figure against its floor in the same run, in one app start:
//   key to echo: a key pressed through XTest into the room's xterm until its echo is painted on the
//     screen (the prompt line's rows read back as pixels until they change, from the press on,
//     while the key is let go on a thread of its own), against the same
//     shell's echo of `wb.input` seen as `wb.session.output` by a raw socket client of the daemon (no
//     web view, no painting). 20 of each, interleaved, medians: the app at most one frame (16.7 ms)
//     over the floor;
//   terminal output: `yes | head -c 16777216` typed into the same shell, its bytes timed as xterm's
//     write callbacks take them in (from the burst's first chunk in the page to the last callback),
//     against the slower of two floors: the same chunks written into the same xterm from memory
//     with as many bytes in flight, and the same command's output read from a tmux server of the
//     bench's own by its control client: bytes a second at least 0.9 of the floor's, median of 9;
//   transcript scroll: a Claude Code session (the stand-in agent) whose transcript grows to 5,000
//     items, read by the room as the session changes, scrolled by 200 XTest wheel steps, frame by
//     frame: the budget is at most 1 % of the frames over 16.7 ms on a real display; Xvfb paints in
//     software, so here the share is printed as a figure beside a plain page of 5,000 lines scrolled
//     the same way in the same web view, and not judged.
// The page-side figures come from a script of the bench's own that the test build loads into its
// pages before the face (QUIVLETS_RIG_PAGE_SCRIPT): it is handed the session's xterm, watches the
// transcript's rows and the wheel, and says its figures as "face:log" lines, which the app logs.
//
// Run as root on a machine with Xvfb (the shell's install folder must be root-owned), as `make
// bench` does; it prints the figures, a missed floor as MISSED, and fails only when a figure cannot
// be taken at all.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "internal/base/encoding.h"
#include "internal/winkit/gtk/face_bench_page.h"
#include "testing/proc.h"

// Last: Xlib's macros would rename the project's own words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::facebench::Median;
using quiv::testing::Box;
using quiv::testing::Query;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr double kFrameMs = 1000.0 / 60;
// The terminal burst: `head -c` of this many bytes of `yes`, nine times over. On a shared machine the
// same chunks from memory, written three times in a row, take times 8 % apart, so one round's ratio
// moves by a tenth either way, and a median of three or five was as much the draw as the figure.
constexpr int kBurstBytes = 16 * 1024 * 1024;
constexpr int kBursts = 9;
constexpr double kBurstShare = 0.9;
// The transcript: this many items, written in the daemon's own pages of 200 (what it keeps of a
// session's transcript at a time), then 200 wheel steps at about one a frame.
constexpr int kItems = 5000;
constexpr int kBatch = 200;
constexpr int kWheelSteps = 200;
constexpr double kSlowShare = 0.01;

// The page's part: loaded by the test build before the face in every page, active in the rooms
// window. It says "bench: burst {...}", "bench: items N", "bench: scroll {...}" and "bench: plain
// ready" as face:log lines (each under the log's 300 characters).
constexpr const char* kRigScript = R"JS(
(function () {
  "use strict";
  const W = window.winkit;
  if (!W || !location.hash.startsWith("#/rooms")) return;
  const ITEMS = @ITEMS@;
  const HIGH = 4 * 1024 * 1024;  // the bytes in flight the face allows itself (term.ts)
  const say = (s) => W.send("face:log", "bench: " + s);
  const now = () => performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const fix = (v, n) => Number(v.toFixed(n));

  // The terminal: a burst is the chunks from the first one of `yes` after an Enter until the
  // writes go quiet; each is timed at xterm's write callback. Then the same chunks go into the same
  // xterm from memory, a new one whenever the bytes in flight fall under the face's own bound.
  let armed = false;
  // A typed letter's echo: the page's keydown (on the wall clock too, for the bench to place it after
  // its press), the output's arrival (its write into xterm), the first animation frame after it and
  // xterm's first render from the arrival on (the face draws an echo within its write, before any
  // frame), said a little later so that the saying is not in the way of the paint.
  let keyAt = -1;
  let echo = null;
  // Within the keydown to the arrival: when the page handed the key's wb.input to the app (Send) and
  // when the app's event holding the output reached the page (before the face's client read it).
  let sentAt = -1, rxAt = -1;
  const call = W.call, dispatch = W.dispatch;
  W.call = function (m, ...a) {
    if (keyAt >= 0 && sentAt < 0 && typeof a[0] === "string" && a[0].includes('"wb.input"')) sentAt = now();
    return call.call(this, m, ...a);
  };
  W.dispatch = function (name, d) {
    // The app's lines come as the JSON they are (an object), or as text.
    const m = typeof d === "string" ? (d.includes('"wb.session.output"') ? "wb.session.output" : "") : d && d.method;
    if (keyAt >= 0 && rxAt < 0 && m === "wb.session.output") rxAt = now();
    return dispatch.call(this, name, d);
  };
  window.addEventListener("keydown", (e) => {
    if (e.key === "Enter") armed = true;
    if (e.key === "x") {
      keyAt = now();
      sentAt = rxAt = -1;
    }
  }, true);
  function hasX(d) {
    if (typeof d === "string") return d.indexOf("x") >= 0;
    for (let i = 0; i < d.length; i++) if (d[i] === 0x78) return true;
    return false;
  }
  let rendered = -1;
  function echoed(at) {
    const key = keyAt, sent = sentAt, rx = rxAt;
    const e = { render: rendered >= at ? rendered : -1 };
    echo = e;
    keyAt = -1;
    requestAnimationFrame(() => {
      const frame = now();
      setTimeout(() => {
        if (echo === e) echo = null;
        say("echo " + JSON.stringify({ wall: fix(performance.timeOrigin + key, 2), arrive: fix(at - key, 2),
          sent: sent < 0 ? -1 : fix(sent - key, 2), rx: rx < 0 ? -1 : fix(rx - key, 2),
          frame: fix(frame - at, 2), render: e.render < 0 ? -1 : fix(e.render - at, 2) }));
      }, 30);
    });
  }
  function isYes(d) {
    const n = Math.min(d.length, 4096);
    for (let i = 0; i + 2 < n; i++) if (d[i] === 0x79 && d[i + 1] === 0x0d && d[i + 2] === 0x0a) return true;
    return false;
  }
  function fromMemory(write, chunks) {
    return new Promise((done) => {
      let given = 0, pending = 0, left = chunks.length;
      const t0 = now();
      const more = () => {
        while (given < chunks.length && pending < HIGH) {
          const c = chunks[given++];
          pending += c.length;
          write(c, () => {
            pending -= c.length;
            if (--left === 0) done(now() - t0);
            else more();
          });
        }
      };
      more();
    });
  }
  function watch(term) {
    const write = term.write.bind(term);
    const reset = term.reset.bind(term);
    let burst = null;
    let quiet = 0;
    term.reset = () => { if (burst) burst.resets++; reset(); };
    term.onRender(() => {
      rendered = now();
      if (echo && echo.render < 0) echo.render = rendered;
    });
    term.write = (data, cb) => {
      if (keyAt >= 0 && hasX(data)) {
        const at = now();
        const r = write(data, cb);
        echoed(at);
        return r;
      }
      if (burst === null && armed && typeof data !== "string" && isYes(data)) {
        armed = false;
        burst = { t0: now(), chunks: [], bytes: 0, done: 0, call: 0, end: 0, resets: 0 };
      }
      const b = burst;
      if (!b || typeof data === "string") return write(data, cb);
      b.chunks.push(data);
      b.bytes += data.length;
      b.call = now();
      clearTimeout(quiet);
      write(data, () => {
        b.end = now();
        b.done += data.length;
        if (cb) cb();
        clearTimeout(quiet);
        quiet = setTimeout(() => { if (burst === b && b.done === b.bytes) void finish(b); }, 1000);
      });
    };
    async function finish(b) {
      burst = null;
      await frame();
      await frame();
      const floor = await fromMemory(write, b.chunks);
      say("burst " + JSON.stringify({ bytes: b.bytes, chunks: b.chunks.length, ms: fix(b.end - b.t0, 1),
        arrived: fix(b.call - b.t0, 1), floor: fix(floor, 1), resets: b.resets }));
      b.chunks = [];
    }
  }
  window.quivRig = { offer(what, thing) { if (what === "terminal" && thing && thing.write) watch(thing); } };

  // The transcript's length as the room's list has it, said when it changes, until it is whole.
  let rows = 0;
  const counting = setInterval(() => {
    const row = document.querySelector(".wb-transcript [data-row]");
    const n = row ? Number(row.getAttribute("aria-setsize")) || 0 : 0;
    if (n !== rows && n > 0) {
      const l = row.closest(".wlist");
      say("items " + n + " " + JSON.stringify({ top: Math.round(l.scrollTop), height: l.scrollHeight, view: l.clientHeight }));
    }
    rows = n;
    if (n >= ITEMS) clearInterval(counting);
  }, 100);

  // The wheel over the transcript (or the plain page over it).
  let plain = null;
  quivWheel(say, (at) => {
    const el = at.closest("#bench-plain") || at.closest(".wb-transcript .wlist");
    return el && { what: el.id === "bench-plain" ? "plain" : "transcript", el };
  }, ended);
  async function ended(r, figures) {
    say("scroll " + JSON.stringify({ ...figures, rows: r.what === "plain" ? ITEMS : rows }));
    if (r.what === "transcript") {
      const lines = [];
      for (let i = 0; i < ITEMS; i++) lines.push("<p>Line number " + i + " of a plain page</p>");
      // From its middle, so that either way the steps go there is room.
      plain = await quivPlainPage(say, "position:fixed;inset:0;overflow:auto;background:#0b0f1a;color:#e6e9f2;z-index:99999",
        lines.join(""), (p) => (p.scrollTop = p.scrollHeight / 2));
    } else if (plain) {
      plain.remove();
      plain = null;
    }
  }
})();
)JS";

// One line of the stand-in agent's transcript giving exactly one item: a reply's text, a tool
// call, its result or a thought, in turn.
std::string TranscriptLine(int i) {
  const std::string n = std::to_string(i);
  char at[40];
  std::snprintf(at, sizeof at, "2026-03-01T%02d:%02d:%02d.500Z", 10 + i / 3600 % 12, i / 60 % 60, i % 60);
  json content;
  std::string type = "assistant";
  switch (i % 4) {
    case 0:
      content = json::array({{{"type", "text"},
                              {"text", "Item " + n + ": the agent read the file and changed two lines of it" +
                                           (i % 12 == 0 ? ", then ran the tests again to see them pass on "
                                                          "every platform it builds for"
                                                        : ".")}}});
      break;
    case 1:
      content = json::array({{{"type", "tool_use"},
                              {"id", "tu-" + n},
                              {"name", "Bash"},
                              {"input", {{"command", "ls -la src/" + n}}}}});
      break;
    case 2:
      type = "user";
      content = json::array({{{"type", "tool_result"},
                              {"tool_use_id", "tu-" + std::to_string(i - 1)},
                              {"content", "total 12 (listing " + n + ")"}}});
      break;
    default:
      content = json::array({{{"type", "thinking"}, {"thinking", "Thinking about item " + n}}});
      break;
  }
  json message = {{"role", type}, {"content", content}};
  if (type == "assistant") message["id"] = "m-" + n;
  return json{{"type", type}, {"uuid", "row-" + n}, {"timestamp", at}, {"message", message}}.dump();
}

// The screen's pixels in a box, read again and again through one X connection kept open: the
// echo's paint is watched as closely as the display allows, and a connection made for each look
// (as a screenshot makes one) would cost the server more than the look and slow what it watches.
class BoxWatch {
 public:
  explicit BoxWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~BoxWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;
  // The box's pixels as the server holds them, empty when they cannot be read.
  std::string Read(const Box& b) {
    if (!dpy_) return {};
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), b.x, b.y, static_cast<unsigned>(b.w),
                            static_cast<unsigned>(b.h), AllPlanes, ZPixmap);
    if (!img) return {};
    std::string out(img->data, static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(img->height));
    XDestroyImage(img);
    return out;
  }

 private:
  Display* dpy_;
};

double MsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// The burst's other floor: the same command in a tmux server of the bench's own, keeping the
// history the daemon's servers keep, read by a control client as the daemon reads its own. tmux
// turns the pane's bytes into `%output` lines on one core, and that can be slower than xterm takes
// them in (2.9 against 3.7 MiB/s here): the app can give the page no faster than its tmux gives
// the daemon, and this is that pace.
class TmuxAlone {
 public:
  explicit TmuxAlone(const fs::path& dir) : err_(dir / "floor-tmux.err") {
    const fs::path conf = dir / "floor-tmux.conf";
    std::ofstream(conf) << "set -g history-limit 50000\nset -g status off\n";
    // The pane as the room's terminal has it at the rooms window's size.
    started_ = tmux_.Start("/usr/bin/tmux",
                           {"-S", (dir / "floor-tmux.sock").string(), "-f", conf.string(), "-C",
                            "new-session", "-x", "120", "-y", "40", "-s", "f", "bash --norc --noprofile"},
                           {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LANG=C.UTF-8"}, err_);
  }
  ~TmuxAlone() {
    if (!started_) return;
    tmux_.Write("kill-server");
    tmux_.Wait(5s);
  }
  TmuxAlone(const TmuxAlone&) = delete;
  TmuxAlone& operator=(const TmuxAlone&) = delete;

  // `yes | head -c bytes` typed into the pane: ms from the first `%output` holding its lines to
  // the mark the shell prints after it; below 0 when it could not be timed.
  double Burst(int bytes) {
    if (!started_) return -1;
    const std::string mark = "MARK-" + std::to_string(++round_);
    // The echo of the command shows the backslash (as \134), so only the printed mark reads as one.
    tmux_.Write("send-keys -t f 'yes | head -c " + std::to_string(bytes) + "; printf \"\\105ND-" + mark +
                "\\n\"' Enter");
    // The mark's own line end, so that "MARK-1" is not found in "MARK-10".
    const std::string first = "y\\015\\012", last = "END-" + mark + "\\015";
    // tmux cuts the pane's output into `%output` lines where its reads of the pane end, so a mark
    // can be split over two of them: what is looked in is the output alone (as tmux escapes it),
    // the end of the line before kept in front of each new one.
    std::string pending, text;
    std::vector<char> buf(1 << 16);
    std::optional<SteadyClock::time_point> t0;
    size_t total = 0;
    // What a failure shows of the output: its end, not a whole line of `yes`.
    const auto tail = [&] { return text.substr(text.size() - std::min<size_t>(text.size(), 64)); };
    const auto give_up = SteadyClock::now() + 120s;
    while (SteadyClock::now() < give_up) {
      pollfd p{tmux_.out, POLLIN, 0};
      // The bench's own children end meanwhile, and their signal may cut a wait or a read short.
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(tmux_.out, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why_ =
            "its control client ended after " + std::to_string(total) + " bytes, the last output: " + tail();
        return -1;
      }
      total += static_cast<size_t>(n);
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t from = 0;
      for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string_view line(pending.data() + from, nl - from);
        constexpr std::string_view kOutput = "%output ";
        if (!line.starts_with(kOutput)) continue;
        const size_t at = line.find(' ', kOutput.size());
        if (at == std::string_view::npos) continue;
        text.erase(0, text.size() - std::min<size_t>(text.size(), 16));
        text.append(line.substr(at + 1));
        if (!t0 && text.find(first) != std::string::npos) t0 = SteadyClock::now();
        if (t0 && text.find(last) != std::string::npos) return MsSince(*t0);
      }
      pending.erase(0, from);
    }
    why_ = "no mark in 120 s after " + std::to_string(total) + " bytes (" + (t0 ? "" : "no ") +
           "output of yes), the last output: " + tail();
    return -1;
  }
  // What tmux said on its standard error, for a burst that could not be timed.
  std::string Errors() const {
    std::ifstream f(err_);
    return why_ + "; tmux said: " + std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path err_;
  std::string why_;
  quiv::testkit::Proc tmux_;
  bool started_ = false;
  int round_ = 0;
};

class WorkbenchBench : public quiv::facebench::PageBench {
 protected:
  // The transcript's length in the room, as the page last said it.
  int Items() {
    auto said = Said("items");
    return said.empty() ? 0 : std::atoi(said.back().c_str());
  }
  // A line typed into a session by the raw client: its text, then Enter.
  bool Enter(quiv::nodeclient::Raw& conn, const std::string& attach, const std::string& text) {
    json a = CallOn(conn, "wb.input", {{"attach_id", attach}, {"text", text}});
    json b = CallOn(conn, "wb.input", {{"attach_id", attach}, {"keys", json::array({"enter"})}});
    return a.contains("result") && b.contains("result");
  }
  std::string Screen(quiv::nodeclient::Raw& conn, const std::string& sid) {
    json snap = CallOn(conn, "wb.snapshot", {{"sid", sid}});
    return snap.contains("result") ? snap["result"].value("ansi", "") : "";
  }
};

TEST_F(WorkbenchBench, TheTerminalAndTheTranscriptAgainstTheirFloors) {
  // The page's script, from a file of the bench's own that the test build's pages load.
  std::string script = std::string(quiv::facebench::kWheelRecorderJs) + kRigScript;
  script.replace(script.find("@ITEMS@"), 7, std::to_string(kItems));
  const fs::path rig =
      fs::temp_directory_path() / ("quiv-bench-workbench-" + std::to_string(::getpid()) + ".js");
  std::ofstream(rig) << script;
  fs::permissions(rig, quiv::apptest::kReadAndRun);
  struct Gone {
    fs::path p;
    ~Gone() { fs::remove(p); }
  } gone{rig};
  ASSERT_NO_FATAL_FAILURE(Launch({.daemon_args = {"--wb-tmux", "/usr/bin/tmux", "--wb-claude-bin",
                                                  std::string(QUIV_BIN_DIR) + "/wb-agent"},
                                  .app_env = {"QUIVLETS_RIG_PAGE_SCRIPT=" + rig.string()}}));
  // The sessions' tmux servers outlive the daemon by design: the bench stops its own as it ends,
  // however it ends.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } stopper{[this] {
    json list = FaceCall("wb.sessions.list");
    if (list.contains("result"))
      for (const auto& s : list["result"]["sessions"]) FaceCall("wb.session.stop", {{"sid", s["sid"]}});
  }};
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_TRUE(Logged("the pages load the rig's script", 1)) << Log();
  const fs::path code = root_ / "code";
  fs::create_directories(code);

  // A face connection of the bench's own, the raw client: it attaches to the shell the app starts.
  auto face = quiv::nodeclient::Connect(
      quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
      quiv::nodeclient::OptionsForDir(fs::path(socket_).parent_path().string(), "face", "bench"));
  ASSERT_TRUE(face) << face.error();

  // The folder through the app's own chooser, as a person shares it.
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Rooms"})) << Why(kRoomsWindow);
  ASSERT_TRUE(Until([&] {
    auto b = input_->WindowBox(kRoomsWindow);
    return b && b->w == 1040 && b->h == 700;
  }));
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .contains = "Workbench"})) << Why();
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "New session"})) << Why();
  auto share = Wait({.window = kRoomsWindow, .role = "push button", .name = "Share a code folder…"});
  ASSERT_TRUE(share);
  std::optional<Box> chooser;
  for (int attempt = 0; attempt < 3 && !chooser; ++attempt) {
    input_->Click(share->box.CentreX(), share->box.CentreY());
    Until([&] { return (chooser = input_->WindowBox("Share a folder with your Companion")).has_value(); },
          10s);
  }
  ASSERT_TRUE(chooser) << Why();
  ASSERT_TRUE(input_->FocusWindow("Share a folder with your Companion"));
  ASSERT_TRUE(input_->Key("ctrl+l"));
  ASSERT_TRUE(input_->Type(code.string() + "/"));
  ASSERT_TRUE(input_->Key("Return"));
  ASSERT_TRUE(Logged("grant: granted", 1)) << Log();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .contains = "Folder shared"})) << Why(kRoomsWindow);
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "radio button", .name = "Shell"}));
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Start"}));
  const Query region{.window = kRoomsWindow, .name = "Terminal: Shell"};
  auto term = Wait(region);
  ASSERT_TRUE(term) << Why(kRoomsWindow);
  std::string sid;
  ASSERT_TRUE(Until([&] {
    json list = CallOn(*face, "wb.sessions.list", json::object());
    if (!list.contains("result") || list["result"]["sessions"].empty()) return false;
    sid = list["result"]["sessions"][0]["sid"];
    return true;
  }));
  json at = CallOn(*face, "wb.attach", {{"sid", sid}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(at.contains("result")) << at.dump();
  const std::string attach = at["result"]["attach_id"];
  std::this_thread::sleep_for(1s);  // the shell's prompt settles

  input_->Click(term->box.CentreX(), term->box.CentreY());
  std::this_thread::sleep_for(300ms);
  // The rows that hold the prompt line, wherever the shell left it: a first letter typed, and the
  // band of the terminal whose pixels it changed (with a row's margin each side) is watched from
  // then on. The rounds type on that line, and it is cleared before it could wrap.
  BoxWatch watch(x_->Display());
  Box rows;
  {
    const std::string before = watch.Read(term->box);
    ASSERT_TRUE(input_->Key("x"));
    std::this_thread::sleep_for(500ms);
    const std::string after = watch.Read(term->box);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.size(), after.size());
    const size_t line = before.size() / static_cast<size_t>(term->box.h);
    int first = -1, last = -1;
    for (int y = 0; y < term->box.h; ++y)
      if (before.compare(static_cast<size_t>(y) * line, line, after, static_cast<size_t>(y) * line, line) !=
          0) {
        if (first < 0) first = y;
        last = y;
      }
    ASSERT_GE(first, 0) << "the first letter typed changed nothing in the terminal";
    const int top = std::max(0, first - 20), bottom = std::min(term->box.h, last + 21);
    rows = {term->box.x, term->box.y + top, term->box.w, bottom - top};
  }

  // One raw round: wb.input of a letter until the socket hears its echo.
  auto raw = [&]() -> double {
    const std::string line = json{{"jsonrpc", "2.0"},
                                  {"id", ++id_},
                                  {"method", "wb.input"},
                                  {"params", {{"attach_id", attach}, {"text", "x"}}}}
                                 .dump() +
                             "\n";
    // What the socket heard before (the app's own echo reaches this attachment too) is read off first.
    while (face->reader->ReadLine(SteadyClock::now() + 100ms)) {
    }
    const auto t0 = SteadyClock::now();
    if (::write(face->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    for (;;) {
      auto l = face->reader->ReadLine(SteadyClock::now() + 5s);
      if (!l) return -1;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("method", "") == "wb.session.output" &&
          quiv::base::Base64StdDecode(j["params"]["data"].value("data", "")).value_or("").find('x') !=
              std::string::npos)
        return MsSince(t0);
    }
  };
  // One app round: an XTest key until the prompt's rows change on the screen.
  // Each round's press on the wall clock, in ms, which the page's keydown is placed after.
  std::vector<double> pressed_at;
  auto painted = [&]() -> double {
    const std::string before = watch.Read(rows);
    if (before.empty()) return -1;
    pressed_at.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto t0 = SteadyClock::now();
    // The key goes down and up on a thread of its own, as the helper waits 20 ms after each, so the
    // screen is read from the press on and not only once the key is back up.
    bool keyed = false;
    std::thread press([&] { keyed = static_cast<bool>(input_->Key("x")); });
    double at = -1;
    while (MsSince(t0) < 5000) {
      if (watch.Read(rows) != before) {
        at = MsSince(t0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    press.join();
    return keyed ? at : -1;
  };
  int typed = 1;  // the letter that found the prompt's rows
  auto clear = [&] {
    // The letters typed so far are taken back, so the line never wraps.
    for (; typed > 0; --typed) ASSERT_TRUE(input_->Key("BackSpace"));
    std::this_thread::sleep_for(300ms);
  };
  std::vector<double> app, floor;
  for (int i = 0; i < kRounds + 2; ++i) {
    const double a = painted();
    std::this_thread::sleep_for(150ms);
    const double f = raw();
    std::this_thread::sleep_for(150ms);
    typed += 2;
    ASSERT_GE(a, 0) << "no echo painted";
    ASSERT_GE(f, 0) << "no echo at the socket";
    if (i >= 2) {  // two warm-up rounds
      app.push_back(a);
      floor.push_back(f);
    }
    if (i % 8 == 7) clear();
  }
  clear();
  const double am = Median(app), fm = Median(floor);
  std::printf(
      "key to echo: painted in the app median %.1f ms, wb.input to wb.session.output at a raw socket "
      "median %.1f ms (%d each, interleaved)\n",
      am, fm, kRounds);
  // The app's time split along the echo's way: the press to the page's keydown (X, the app's window,
  // the web process), the keydown to the output's arrival (the key through the page, the app and the
  // daemon, the echo back), the arrival to the next animation frame and to xterm's render, and the render
  // to the pixels on the screen (the web view's paint and the window's). The page's clock is read to
  // the millisecond.
  {
    std::vector<double> press, arrive, frame, render, paint, rest, sent, rx, read;
    auto said = SaidJson("echo");
    // The page says one for every typed x, the warm-up rounds' first.
    const size_t skip = said.size() > app.size() ? said.size() - app.size() : 0;
    const size_t pskip = pressed_at.size() - app.size();
    for (size_t i = skip; i < said.size() && i - skip < app.size(); ++i) {
      if (!said[i].is_object()) continue;
      const json& e = said[i];
      const double a = app[i - skip], in = e.value("wall", 0.0) - pressed_at[pskip + i - skip];
      press.push_back(in);
      arrive.push_back(e.value("arrive", 0.0));
      if (e.value("sent", -1.0) >= 0 && e.value("rx", -1.0) >= 0) {
        sent.push_back(e.value("sent", 0.0));
        rx.push_back(e.value("rx", 0.0));
        read.push_back(e.value("arrive", 0.0) - e.value("rx", 0.0));
      }
      frame.push_back(e.value("frame", 0.0));
      rest.push_back(a - e.value("arrive", 0.0));
      if (e.value("render", -1.0) >= 0) {
        render.push_back(e.value("render", 0.0));
        paint.push_back(a - in - e.value("arrive", 0.0) - e.value("render", 0.0));
      }
    }
    std::printf(
        "key to echo, split at the page's arrival of the output (%zu rounds): keydown to arrival median "
        "%.1f ms, arrival to painted median %.1f ms (arrival to the next animation frame %.1f ms)\n",
        arrive.size(), Median(arrive), Median(rest), Median(frame));
    std::printf(
        "key to echo along its way (medians): press to the page's keydown %.1f ms, keydown to arrival %.1f "
        "ms, arrival to xterm's render %.1f ms (%zu rendered), render to pixels on the screen %.1f ms\n",
        Median(press), Median(arrive), Median(render), render.size(), Median(paint));
    std::printf(
        "keydown to arrival within the page (medians of %zu): keydown to the page's Send of wb.input %.1f "
        "ms, "
        "keydown to the app's event reaching the page %.1f ms, that event to xterm's write %.1f ms\n",
        sent.size(), Median(sent), Median(rx), Median(read));
  }
  std::printf("extra %.1f ms; floor one frame (%.1f ms): %s\n", am - fm, kFrameMs,
              am - fm <= kFrameMs ? "met" : "MISSED");
  // A missed floor is a figure to read beside the others, as the face's first-view bench gives it, so
  // the run goes on; only a figure that cannot be taken fails it.

  // The raw client leaves the shell, so that the burst is not sent to a socket nobody reads.
  ASSERT_TRUE(CallOn(*face, "wb.detach", {{"attach_id", attach}}).contains("result"));
  {
    TmuxAlone alone(root_);
    std::vector<double> rate, own, tmux_own, ratio;
    for (int i = 0; i < kBursts; ++i) {
      const size_t before = Said("burst").size();
      ASSERT_NO_FATAL_FAILURE(TypeKeys("yes | head -c " + std::to_string(kBurstBytes)));
      ASSERT_TRUE(input_->Key("Return"));
      ASSERT_TRUE(Until([&] { return Said("burst").size() > before; }, 300s)) << "no burst measured\n"
                                                                              << Log();
      json b = SaidJson("burst").back();
      ASSERT_TRUE(b.is_object()) << Said("burst").back();
      const double bytes = b.value("bytes", 0.0), ms = b.value("ms", 0.0), mem = b.value("floor", 0.0);
      // `yes` writes "y\n", which the terminal gets as "y\r\n": at least 1.5 times the bytes asked.
      ASSERT_GE(bytes, 1.5 * kBurstBytes) << "the burst lost bytes: " << b.dump();
      ASSERT_GT(ms, 0);
      ASSERT_GT(mem, 0);
      const double alone_ms = alone.Burst(kBurstBytes);
      ASSERT_GT(alone_ms, 0) << "tmux of the bench's own gave no burst: " << alone.Errors();
      const double mib = 1024.0 * 1024.0;
      rate.push_back(bytes / mib / (ms / 1000));
      own.push_back(bytes / mib / (mem / 1000));
      tmux_own.push_back(bytes / mib / (alone_ms / 1000));
      // The floor is the slower of the two outside parts: the app's own share is what comes on top.
      ratio.push_back(std::max(mem, alone_ms) / ms);
      std::printf(
          "terminal output, round %d: %.1f MiB of terminal bytes in %zu chunks, painted in %.0f ms (the last "
          "chunk reached the page at %.0f ms; %d reattached), from memory %.0f ms, tmux alone %.0f ms\n",
          i + 1, bytes / mib, static_cast<size_t>(b.value("chunks", 0)), ms, b.value("arrived", 0.0),
          b.value("resets", 0), mem, alone_ms);
      std::this_thread::sleep_for(1s);
    }
    const double r = Median(ratio);
    std::printf(
        "terminal output (yes | head -c %d, %d rounds): painted through the app median %.1f MiB/s, xterm "
        "writing the same chunks from memory in the same page median %.1f MiB/s, tmux's own control client "
        "median %.1f MiB/s; ratio to the slower %.2f (floor %.2f): %s\n",
        kBurstBytes, kBursts, Median(rate), Median(own), Median(tmux_own), r, kBurstShare,
        r >= kBurstShare ? "met" : "MISSED");
  }

  // Phone use on, by a real hold: the room reads transcripts as the phone does, only while it is on.
  ASSERT_TRUE(OpenRoom("Phone")) << Why(kRoomsWindow);
  ASSERT_TRUE(HoldOn({.window = kRoomsWindow,
                      .role = "push button",
                      .name = "Hold to turn on: Let your phones use this computer"},
                     900ms))
      << Why(kRoomsWindow);
  ASSERT_TRUE(Until([&] {
    json st = CallOn(*face, "wb.state", json::object());
    return st.contains("result") && st["result"].value("enabled", false);
  })) << CallOn(*face, "wb.state", json::object()).dump();
  ASSERT_TRUE(OpenRoom("Workbench")) << Why(kRoomsWindow);
  if (!look_->Find({.window = kRoomsWindow, .role = "push button", .name = "New session"})) {
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "All sessions"})) << Why();
  }
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "New session"})) << Why();
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "radio button", .name = "Claude Code"})) << Why();
  ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kRoomsWindow, .role = "entry", .name = "Name"}, "agent"));
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Start"})) << Why();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .name = "Terminal: agent"})) << Why(kRoomsWindow);
  std::string agent;
  ASSERT_TRUE(Until([&] {
    json list = CallOn(*face, "wb.sessions.list", json::object());
    if (list.contains("result"))
      for (const auto& s : list["result"]["sessions"])
        if (s.value("name", "") == "agent") agent = s.value("sid", "");
    return !agent.empty();
  }));
  // The agent names its session as it starts: its transcript is that session's file under its home.
  std::string session;
  ASSERT_TRUE(Until([&] {
    const std::string screen = Screen(*face, agent);
    const size_t at = screen.find("agent ready ");
    if (at == std::string::npos) return false;
    const size_t from = at + 12;
    const size_t end = screen.find_first_of(" \r\n\x1b", from);
    if (end == std::string::npos) return false;
    session = screen.substr(from, end - from);
    return !session.empty();
  })) << Screen(*face, agent);
  at = CallOn(*face, "wb.attach", {{"sid", agent}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(at.contains("result")) << at.dump();
  const std::string agent_attach = at["result"]["attach_id"];
  ASSERT_TRUE(Enter(*face, agent_attach, "hook-start"));
  ASSERT_TRUE(Until([&] { return Screen(*face, agent).find("agent: started") != std::string::npos; }))
      << Screen(*face, agent);
  const fs::path transcript = root_ / ".claude" / "projects" / "stand-in" / (session + ".jsonl");
  fs::create_directories(transcript.parent_path());
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "page tab", .name = "Transcript"}))
      << Why(kRoomsWindow);
  // A page at a time: the daemon keeps the last 200 items of a session, and the room reads on from
  // what it holds each time the session's state changes, so each page is in before the next is written.
  for (int b = 0; b < kItems / kBatch; ++b) {
    {
      std::ofstream out(transcript, std::ios::app);
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) out << TranscriptLine(i) << "\n";
    }
    const int last = (b + 1) * kBatch;
    ASSERT_TRUE(Until([&] {
      json got = CallOn(*face, "wb.transcript.get", {{"sid", agent}, {"from_seq", last}});
      if (!got.contains("result")) return false;
      for (const auto& it : got["result"]["items"])
        if (it.value("seq", 0) == last) return true;
      return false;
    })) << "the daemon never read item "
        << last << ": "
        << CallOn(*face, "wb.transcript.get", {{"sid", agent}, {"from_seq", 0}}).dump().substr(0, 2000);
    // The state changes (working, then ready for review, in turn), and the room reads on.
    ASSERT_TRUE(Enter(*face, agent_attach, b % 2 == 0 ? "prompt page " + std::to_string(b) : "stop"));
    ASSERT_TRUE(Until([&] { return Items() >= last; })) << "the room holds " << Items() << " of " << last;
  }
  ASSERT_EQ(Items(), kItems);
  // Where the list is: the wheel goes the way with the more room, so no step is spent at an end.
  json where;
  {
    const std::string l = Said("items").back();
    where = json::parse(l.substr(std::min(l.size(), l.find(' '))), nullptr, false);
    ASSERT_TRUE(where.is_object()) << l;
  }
  const double top = where.value("top", 0.0), height = where.value("height", 0.0),
               view = where.value("view", 0.0);
  const bool up = top > height - view - top;

  auto list = Wait({.window = kRoomsWindow, .role = "list", .name = "Transcript"});
  ASSERT_TRUE(list) << Why(kRoomsWindow);
  // The list scrolls itself inside the window; a list as tall as its rows would draw none past the first.
  ASSERT_TRUE(WindowOf(kRoomsWindow).Holds(list->box.CentreX(), list->box.CentreY()))
      << "the transcript's list is " << list->box.w << "x" << list->box.h << " at " << list->box.x << ","
      << list->box.y;
  input_->RaiseWindow(kRoomsWindow);
  input_->Move(list->box.CentreX(), list->box.CentreY());
  std::this_thread::sleep_for(500ms);
  Shoot("bench-workbench-transcript", WindowOf(kRoomsWindow));
  auto scrolls = WheelPartThenPlain(kWheelSteps, up, "", 30s);
  ASSERT_EQ(scrolls.size(), 2u);
  const json& tr = scrolls[0];
  const json& pl = scrolls[1];
  ASSERT_EQ(tr.value("what", ""), "transcript") << tr.dump();
  ASSERT_EQ(pl.value("what", ""), "plain") << pl.dump();
  auto slow_share = [](const json& j) {
    return j.value("slow", 0.0) / std::max(1.0, j.value("frames", 1.0));
  };
  std::printf(
      "transcript scroll (%d items, %d wheel steps %s from %.0f px of %.0f, %d reached the page, moved %d "
      "px): "
      "%d frames, %d over 16.7 ms (%.1f %%; at most %.0f %%), median frame %.2f ms, worst %.1f ms; a plain "
      "page of %d lines in the same web view scrolled the same way: %d frames, %d over (%.1f %%), median "
      "%.2f ms (a figure to read: this display paints in software, and a scroll's budget is judged on a "
      "real one)\n",
      tr.value("rows", 0), kWheelSteps, up ? "up" : "down", top, height, tr.value("wheels", 0),
      tr.value("moved", 0), tr.value("frames", 0), tr.value("slow", 0), 100 * slow_share(tr),
      100 * kSlowShare, tr.value("median", 0.0), tr.value("worst", 0.0), kItems, pl.value("frames", 0),
      pl.value("slow", 0), 100 * slow_share(pl), pl.value("median", 0.0));
}

}  // namespace
