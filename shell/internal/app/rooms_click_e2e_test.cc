// The rooms window's first press in the real app, black-box: each time the window comes up out of
// the panel, a single press on a sidebar row opens that room, made as soon as the row can be pressed
// (its window opaque and still: a press during the growth lands where the row was a frame ago).
// Nothing presses twice. The window comes up where it was closed each time.
#include <chrono>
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
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  // A different room each time, so that each press has something to change; the window is closed
  // as a window manager closes it between them, and comes up out of the panel again.
  const std::vector<std::string> rooms = {"Memory", "Stream", "Health", "Memory", "Stream", "Health"};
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
    ASSERT_TRUE(input_->CloseWindow(kRoomsWindow));
    ASSERT_TRUE(Until([&] { return !input_->WindowBox(kRoomsWindow); }, 10s)) << RoomsLines(log_from);
  }
}

}  // namespace
