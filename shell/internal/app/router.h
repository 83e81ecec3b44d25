// The callbacks that carry events between the app's parts: the daemon link's state, events and raw
// lines, the voice capture's talk and microphone notes, notification responses, and the send
// functions by which parts reach the pages. Each part behind a hook may be absent (its hook empty):
// only what needs it is off.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/entry.h"
#include "internal/nodelink/events.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::app {

using EventHook = std::function<void(const std::string& name, const std::string& data)>;

struct RouteConfig {
  // An event to every page.
  std::function<void(std::string_view name, std::string_view data)> emit_all;
  // An event to one window's page (nothing when it has none).
  std::function<void(std::string_view window, std::string_view name, std::string_view data)> emit;
  // Runs a task of its own.
  std::function<void(std::function<void()>)> task;

  // The daemon link's state, in the order they are told.
  std::function<void()> media_link_up;
  std::function<void()> media_link_down;
  std::function<void()> rings_reset;
  std::function<void(const std::string& state)> voice_link;
  std::function<void(const std::string& state)> wake_link;
  std::function<void(const std::string& reason)> spinner_stop;
  std::function<void()> read_mic_pref;       // in the link-up task, first
  std::function<void()> wake_read_settings;  // then this
  std::function<void(const std::string& state)> core_link;
  std::function<void(const std::string& state)> calls_link;  // the call media driver

  // Daemon events as raw hooks, in this order, after the typed listeners of Router::Events() (which
  // the app's parts use: each event decoded once for all of them).
  EventHook media_event;
  EventHook rings_event;
  EventHook ringer_event;                     // the ring sound
  EventHook calls_event;                      // the call media driver, after the gate and the ring
  std::function<void()> canvas_forget_holds;  // on call.incoming
  EventHook voice_event;
  std::function<void(const std::string& settings)> take_mic_pref;  // on settings.changed
  EventHook wake_event;
  EventHook core_event;
  EventHook notify_event;
  EventHook spinner_event;

  // The voice capture's notes.
  TalkCounter* talks = nullptr;
  std::function<void(bool active, bool wake)> wake_talk;
  std::function<std::string()> mic_info;  // the microphone description's JSON

  // The notification router's response handler.
  std::function<void(const std::string& id, const std::string& action, const std::string& text,
                     const std::map<std::string, std::string>& info, const std::string& error)>
      notify_response;
};

// The entries of a JSON object whose values are strings; anything else (a text that is no object
// too) gives none.
std::map<std::string, std::string> StringEntries(std::string_view json);

// Which window's page made each terminal attachment, so that a session's output (a line of up to
// 128 KiB for every 20 ms of a busy terminal) goes to that page alone: the others would parse it
// only to drop it, on the one web process thread that also draws the terminal. Learnt from what
// the pages send (a wb.attach, a wb.detach) and from the daemon's answer to the attach. One lock;
// bounded, the oldest forgotten first (its output then goes to every page, as any line it cannot
// place does).
class OutputRoutes {
 public:
  // A line a window's page sent on to the daemon, as the gate read it.
  void Sent(std::string_view window, std::string_view method, std::string_view id,
            const std::map<std::string, std::string>* params);
  // The window a line from the daemon is for alone, or nullopt for every page. An attach's answer
  // is every page's as before; it is read whole only when it answers an attach asked. `head` is
  // the line's reading when the link made one (else the line is read here, if anyone attached).
  std::optional<std::string> WindowOf(std::string_view line, const nodeapi::InboundHead* head = nullptr);
  // The link went down: every attachment went with it.
  void Reset();

  static constexpr size_t kMaxKept = 64;

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> asked_;     // an attach's raw id, its window
  std::deque<std::pair<std::string, std::string>> attached_;  // attach id, its window
};

class Router {
 public:
  explicit Router(RouteConfig c) : c_(std::move(c)) {}

  // The app's typed listeners of the daemon's events (see nodelink/events.h), heard first.
  nodelink::Events& Events() { return events_; }

  // The daemon link's callbacks.
  void OnLine(const std::string& line);
  // The same, with the link's reading of the line.
  void OnReadLine(const std::string& line, const nodeapi::InboundHead& head);
  void OnLink(const std::string& state);
  void OnEvent(const std::string& name, const std::string& data);

  // The voice capture's callbacks.
  void OnTalk(bool active, bool wake);
  void OnMic();

  // "node:mic-level" with {"done":..,"level":..}.
  void LevelSend(double level, bool done);

  void OnNotificationResponse(const winkit::NotificationResponse& r);

  // What the pages send on to the daemon (see OutputRoutes::Sent).
  OutputRoutes& Routes() { return routes_; }

 private:
  void Pass(const std::string& line, const nodeapi::InboundHead* head);

  RouteConfig c_;
  nodelink::Events events_;
  OutputRoutes routes_;
};

}  // namespace quiv::app
