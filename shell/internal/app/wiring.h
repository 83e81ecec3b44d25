// What the entry hands the Bridge, and the windows and holds behind it: the press book and its line
// gate (the witness key read afresh from the daemon's token file for every witness), the folder
// grant, the call window with its ring hold, reload and screen hold, the rooms window, the page
// event guard and the hold monitor's sink. Built by the Shell's start, each part in its step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bridge.h"
#include "internal/app/callwin.h"
#include "internal/app/roomswin.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/holdmon/holdmon.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// The 22 page events that are the app's alone, in the order of the bridge's definition (bridge.def).
const std::vector<std::string_view>& ShellEventNames();

// Registers, for each of the 22 names, a hook that cancels the event when a page sent it (logged with
// the page's name); the app's own events (no sender) pass. Without a hook point (an empty
// `on_page_event`) it logs that the face's own check stands alone.
void GuardShellEvents(
    const std::function<void(std::string_view, std::function<void(const winkit::PageEvent&)>)>& on_page_event,
    const std::function<void(std::string_view)>& log);

// The face's own log lines ("face:log", one text) go to the app's log as "face: <window>: <text>",
// at most 300 bytes, control characters shown as spaces; anything else is dropped.
void LogFaceLines(winkit::App& app, std::function<void(std::string_view)> log);

// The press book's monotonic clock is the hold monitor's: the monitor reports into this sink.
class BookSink final : public holdmon::Sink {
 public:
  explicit BookSink(handsgate::Book* b) : b_(b) {}
  void Down(std::string_view w, holdmon::SteadyTime at, double x, double y) override {
    b_->Down(w, at, x, y);
  }
  void Up(std::string_view w, holdmon::SteadyTime at, double x, double y) override { b_->Up(w, at, x, y); }
  void Key(std::string_view w, holdmon::SteadyTime at) override { b_->Key(w, at); }

 private:
  handsgate::Book* b_;
};

struct Wiring {
  std::unique_ptr<handsgate::Book> book;
  std::unique_ptr<handsgate::Gate> gate;
  std::unique_ptr<BookSink> sink;
  std::shared_ptr<clock::Clock> clock;
  std::unique_ptr<RingPending> ring;
  std::unique_ptr<RingReplay> replay;
  std::unique_ptr<ScreenHold> screen;
  std::unique_ptr<CallWin> call;
  std::unique_ptr<NativeRoomsMotion> rooms_motion;
  std::unique_ptr<RoomsWin> rooms;
  std::unique_ptr<BridgeVoice> voice;
  FolderGrant grant;
  SessionTerminal session_terminal;
};

// The witness key source: the token file at `path`, read at every witness.
handsgate::Gate::KeyFunc WitnessKey(std::string path, std::function<void(std::string_view)> log);

// Starts the hold monitor with the book as its sink; a build without a native layer is no failure.
void BeginHolds(Wiring& w, const std::function<void(std::string_view)>& log);
// The hold monitor forgets the sink (the book goes away with the app).
void EndHolds();
// The window's native handle goes to the hold monitor under its name (main thread or not).
void RegisterHold(winkit::App& app, winkit::Window& w, const std::string& name);

}  // namespace quiv::app
