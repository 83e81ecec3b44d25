#include "internal/app/router.h"

#include "internal/app/bridge_gen.h"

#include "pkg/nodeapi/methods.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quiv::app {

std::map<std::string, std::string> StringEntries(std::string_view json) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

void Router::OnLine(const std::string& line) {
  if (c_.emit_all) c_.emit_all(bound::event::kRx, line);
}

void Router::OnLink(const std::string& state) {
  const bool up = state == "up";
  if (up) {
    if (c_.media_link_up) c_.media_link_up();
  } else {
    if (c_.rings_reset) c_.rings_reset();
    if (c_.media_link_down) c_.media_link_down();
  }
  if (c_.voice_link) c_.voice_link(state);
  if (c_.wake_link) c_.wake_link(state);
  if (!up && c_.spinner_stop) c_.spinner_stop("the daemon link is " + state);
  if (up && c_.task) {
    auto mic = c_.read_mic_pref;
    auto wake = c_.wake_read_settings;
    c_.task([mic, wake] {
      if (mic) mic();
      if (wake) wake();
    });
  }
  if (c_.core_link) c_.core_link(state);
  if (c_.calls_link) c_.calls_link(state);
}

void Router::OnEvent(const std::string& name, const std::string& data) {
  events_.Deliver(name, data);
  if (c_.media_event) c_.media_event(name, data);
  if (c_.rings_event) c_.rings_event(name, data);
  if (c_.ringer_event) c_.ringer_event(name, data);
  if (c_.calls_event) c_.calls_event(name, data);
  if (name == nodeapi::event::CallIncoming::kName && c_.canvas_forget_holds) c_.canvas_forget_holds();
  if (c_.voice_event) c_.voice_event(name, data);
  if (name == nodeapi::event::SettingsChanged::kName && c_.take_mic_pref) c_.take_mic_pref(data);
  if (c_.wake_event) c_.wake_event(name, data);
  if (c_.core_event) c_.core_event(name, data);
  if (c_.notify_event) c_.notify_event(name, data);
  if (c_.spinner_event) c_.spinner_event(name, data);
}

void Router::OnTalk(bool active, bool wake) {
  if (c_.talks) {
    if (active) {
      c_.talks->Started();
    } else {
      c_.talks->Ended();
    }
  }
  if (c_.wake_talk) c_.wake_talk(active, wake);
}

void Router::OnMic() {
  if (c_.emit_all && c_.mic_info) c_.emit_all("node:mic", c_.mic_info());
}

void Router::LevelSend(double level, bool done) {
  // Keys in this order, so the text is the same whichever JSON writer reads it later.
  nlohmann::json lv = level;
  if (c_.emit_all)
    c_.emit_all("node:mic-level", fmt::format("{{\"done\":{},\"level\":{}}}", done, lv.dump()));
}

void Router::OnNotificationResponse(const winkit::NotificationResponse& r) {
  if (c_.notify_response) c_.notify_response(r.id, r.action, r.text, StringEntries(r.user_info), r.error);
}

}  // namespace quiv::app
