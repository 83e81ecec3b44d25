// The rooms window's first press in the real app, black-box: each time the window comes up out of
// the panel, a single press on a sidebar row opens that room, made as soon as the row can be pressed
// (its window opaque and still: a press during the growth lands where the row was a frame ago).
// Nothing presses twice. The window comes up where it was closed each time.
//
// In the same app start, a page that is not the face: a script in the panel tries five ways to take
// the panel to loopback traps (a link it clicks itself, a link to a new window, window.open,
// location.assign, a refresh); the panel stays on the face and no trap is ever connected to. A real
// press on a web link the script put there reaches the desktop's opener once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/face_rig.h"

namespace {

using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::testing::Box;
using quiv::testing::Query;

std::string BoxText(const std::optional<Box>& b) {
  if (!b) return "none";
  return std::to_string(b->w) + "x" + std::to_string(b->h) + " at " + std::to_string(b->x) + "," +
         std::to_string(b->y);
}

// Loopback listeners that count who connects to them, each on a port of its own.
class Traps {
 public:
  explicit Traps(size_t n) : fds_(n, -1), seen_(n) {
    for (size_t i = 0; i < n; ++i) {
      fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fds_[i] < 0 || ::bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(fds_[i], 16) != 0 || ::getsockname(fds_[i], reinterpret_cast<sockaddr*>(&a), &len) != 0)
        continue;
      ports_.push_back(ntohs(a.sin_port));
    }
    watch_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (size_t i = 0; i < p.size(); ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          int c = ::accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++seen_[i];
            ::close(c);
          }
        }
      }
    });
  }
  ~Traps() {
    stop_ = true;
    watch_.join();
    for (int fd : fds_) ::close(fd);
  }
  bool Ok() const { return ports_.size() == fds_.size(); }
  std::string Url(size_t i, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_[i]) + "/" + path;
  }
  int Seen(size_t i) const { return seen_[i].load(); }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::vector<std::atomic<int>> seen_;
  std::atomic<bool> stop_{false};
  std::thread watch_;
};

// The five ways out, one trap each, then the link a person presses (the sixth trap).
const std::array<const char*, 6> kWaysOut = {"same-window", "new-window", "window-open",
                                             "assign",      "refresh",    "pressed"};

// The page script: in the panel only, once the face is up, each way out a moment apart (so that one
// navigation does not merely cancel the one before it), then the link a person can press.
std::string WaysOutScript(const Traps& t) {
  std::string urls = "{";
  for (size_t i = 0; i < kWaysOut.size(); ++i)
    urls += std::string(i ? "," : "") + "\"" + kWaysOut[i] + "\":\"" + t.Url(i, kWaysOut[i]) + "\"";
  urls += "}";
  return "(function () {\n"
         "  if (location.protocol !== 'quivlets:' || !['', '#', '#/'].includes(location.hash)) return;\n"
         "  const T = " +
         urls +
         ";\n"
         "  const say = (s) => window.winkit && window.winkit.send('face:log', 'rig: ' + s);\n"
         "  const pause = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "  const click = (href, target) => {\n"
         "    const a = document.createElement('a');\n"
         "    a.href = href;\n"
         "    if (target) a.target = target;\n"
         "    a.textContent = 'away';\n"
         "    document.body.appendChild(a);\n"
         "    a.click();\n"
         "    a.remove();\n"
         "  };\n"
         "  async function run() {\n"
         "    click(T['same-window']);\n"
         "    await pause(300);\n"
         "    click(T['new-window'], '_blank');\n"
         "    await pause(300);\n"
         "    try { window.open(T['window-open']); } catch (e) {}\n"
         "    await pause(300);\n"
         "    try { location.assign(T['assign']); } catch (e) {}\n"
         "    await pause(300);\n"
         "    const m = document.createElement('meta');\n"
         "    m.httpEquiv = 'refresh';\n"
         "    m.content = '0;url=' + T['refresh'];\n"
         "    document.head.appendChild(m);\n"
         "    await pause(600);\n"
         "    const a = document.createElement('a');\n"
         "    a.href = T['pressed'];\n"
         "    a.textContent = 'Rig web link';\n"
         "    a.style.cssText = 'position:fixed;left:90px;top:220px;z-index:2147483647;padding:14px 24px;'\n"
         "      + 'background:#fff;color:#000;font:16px sans-serif';\n"
         "    a.addEventListener('click', () => setTimeout(() => a.remove(), 0));\n"
         "    document.body.appendChild(a);\n"
         "    say('tried five ways out');\n"
         "  }\n"
         "  addEventListener('load', () => setTimeout(run, 1500));\n"
         "})();\n";
}

class RoomsFirstClick : public quiv::apptest::FaceRig {
 protected:
  // The app's rooms lines from the `from`th character of its log on.
  std::string RoomsLines(size_t from) {
    const std::string log = Log();
    std::string out;
    for (size_t at = std::min(from, log.size()); at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("rooms:") != std::string::npos) out += line + "\n";
      at = end + 1;
    }
    return out;
  }
};

TEST_F(RoomsFirstClick, OnePressOnARowOpensItEachTimeTheWindowComesUp) {
  Traps traps(kWaysOut.size());
  ASSERT_TRUE(traps.Ok());
  char script_path[] = "/tmp/quiv-ways-out-XXXXXX.js";
  const int script_fd = ::mkstemps(script_path, 3);
  ASSERT_GE(script_fd, 0);
  ::close(script_fd);
  std::ofstream(script_path) << WaysOutScript(traps);
  ::chmod(script_path, 0644);
  ASSERT_NO_FATAL_FAILURE(Launch({.app_env = {std::string("QUIVLETS_RIG_PAGE_SCRIPT=") + script_path}}));
  ASSERT_NO_FATAL_FAILURE(WaitReady());

  // The panel page that is no longer the face only in its script's wishes.
  {
    SCOPED_TRACE("a page that is not the face");
    EXPECT_TRUE(Logged("face: panel: rig: tried five ways out", 1, 30s)) << Log();
    const Query pressed{.window = kPanelWindow, .role = "link", .name = "Rig web link"};
    // The panel still shows the face, with the script's link on it: nothing took the page away.
    ASSERT_TRUE(Wait(pressed, 10s)) << Why(kPanelWindow);
    std::this_thread::sleep_for(1s);  // a connection a refused navigation might still make
    for (size_t i = 0; i < kWaysOut.size(); ++i) EXPECT_EQ(traps.Seen(i), 0) << kWaysOut[i];
    EXPECT_EQ(Opened(), "");
    EXPECT_EQ(Count("face: panel: ready"), 1) << Log();
    EXPECT_GE(Count("stays on the app's page: refused"), 1) << Log();
    // A person's press on the web link: the desktop's opener gets it, once; the panel stays.
    ASSERT_TRUE(ClickOn(pressed)) << Why(kPanelWindow);
    const std::string want = traps.Url(5, "pressed") + "\n";
    EXPECT_TRUE(Until([&] { return Opened() == want; }, 10s)) << Opened() << Log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Opened(), want);
    // (WebKit may connect ahead to the host of the link the person pressed: it is going there.)
    for (size_t i = 0; i + 1 < kWaysOut.size(); ++i) EXPECT_EQ(traps.Seen(i), 0) << kWaysOut[i];
    EXPECT_EQ(Count("face: panel: ready"), 1) << Log();
  }
  ::unlink(script_path);
  // A different room each time, so that each press has something to change; the window is closed
  // as a window manager closes it between them, and comes up out of the panel again.
  const std::vector<std::string> rooms = {"Memory", "Stream", "Health", "Companion", "Stream", "Health"};
  std::optional<Box> first;
  for (size_t i = 0; i < rooms.size(); ++i) {
    const std::string& room = rooms[i];
    SCOPED_TRACE("coming up " + std::to_string(i + 1) + ", a press on \"" + room + "\"");
    const size_t log_from = Log().size();
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
    // One press on the row, the moment the rig can press it: the window opaque and holding still.
    const Query row{.window = kRoomsWindow, .role = "push button", .name = room};
    ASSERT_TRUE(ClickOn(row, 30s)) << Why(kRoomsWindow);
    const auto window_then = input_->WindowBox(kRoomsWindow);
    const bool opened = Wait({.window = kRoomsWindow, .role = "heading", .name = room}, 10s).has_value();
    auto row_now = look_->Find(row);
    EXPECT_TRUE(opened) << "the window was " << BoxText(window_then) << " at the press; now the row is "
                        << BoxText(row_now ? std::optional<Box>(row_now->box) : std::nullopt)
                        << ", the window " << BoxText(input_->WindowBox(kRoomsWindow)) << "\n"
                        << RoomsLines(log_from) << Why(kRoomsWindow);
    // It comes up where it was when it was closed, each time: not where its growth began.
    ASSERT_TRUE(window_then);
    if (i == 0) first = window_then;
    EXPECT_EQ(BoxText(window_then), BoxText(first)) << RoomsLines(log_from);
    if (i == 0) EXPECT_GE(Shoot("rooms-click-01-opened", WindowOf(kRoomsWindow)), kPaintedInk);
    // Each room as a person first meets it, signed in without the key here: what it is and what to
    // do next (Health's way to the key; the Companion's room named like the others).
    if (i == 1) EXPECT_GE(Shoot("rooms-click-02-stream", WindowOf(kRoomsWindow)), kPaintedInk);
    if (i == 2) {
      const Query bring{.window = kRoomsWindow, .role = "push button", .name = "Bring the key from my phone"};
      EXPECT_TRUE(Wait(bring, 10s)) << Why(kRoomsWindow);
      EXPECT_GE(Shoot("rooms-click-03-health", WindowOf(kRoomsWindow)), kPaintedInk);
      // The door opens the hand-off right there, in the room: its code, or (where this desktop has
      // no keyring to keep the key in, as here) its own sentence why not and the way back.
      EXPECT_TRUE(ClickOn(bring)) << Why(kRoomsWindow);
      const Query code{.window = kRoomsWindow, .role = "image", .name = "QR code"};
      const Query back{.window = kRoomsWindow, .role = "push button", .name = "Back"};
      EXPECT_TRUE(Until([&] { return look_->Find(code) || look_->Find(back); }, 20s)) << Why(kRoomsWindow);
      EXPECT_FALSE(look_->Find(bring)) << Why(kRoomsWindow);
      EXPECT_GE(Shoot("rooms-click-03-health-handoff", WindowOf(kRoomsWindow)), kPaintedInk);
    }
    if (i == 3) EXPECT_GE(Shoot("rooms-click-04-companion", WindowOf(kRoomsWindow)), kPaintedInk);
    ASSERT_TRUE(input_->CloseWindow(kRoomsWindow));
    ASSERT_TRUE(Until([&] { return !input_->WindowBox(kRoomsWindow); }, 10s)) << RoomsLines(log_from);
  }
}

}  // namespace
