// The callbacks that carry events between the app's parts: the daemon link's state, events and raw
// lines, the voice capture's talk and microphone notes, notification responses, and the send
// functions by which parts reach the pages. Each part behind a hook may be absent (its hook empty):
// only what needs it is off.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/app/entry.h"
#include "internal/nodelink/events.h"

namespace quiv::app {

using EventHook = std::function<void(const std::string& name, const std::string& data)>;

struct RouteConfig {
  // An event to every page.
  std::function<void(std::string_view name, std::string_view data)> emit_all;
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

class Router {
 public:
  explicit Router(RouteConfig c) : c_(std::move(c)) {}

  // The app's typed listeners of the daemon's events (see nodelink/events.h), heard first.
  nodelink::Events& Events() { return events_; }

  // The daemon link's callbacks.
  void OnLine(const std::string& line);
  void OnLink(const std::string& state);
  void OnEvent(const std::string& name, const std::string& data);

  // The voice capture's callbacks.
  void OnTalk(bool active, bool wake);
  void OnMic();

  // "node:mic-level" with {"done":..,"level":..}.
  void LevelSend(double level, bool done);

  void OnNotificationResponse(const winkit::NotificationResponse& r);

 private:
  RouteConfig c_;
  nodelink::Events events_;
};

}  // namespace quiv::app
