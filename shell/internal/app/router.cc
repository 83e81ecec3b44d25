/*
 * Passes what arrives from the daemon link, the voice capture and the notifications to the hooks
 * in RouteConfig, skipping the empty ones. Raw lines take one extra step: OutputRoutes learns from
 * sent attaches and their answers which window owns an attachment, so Pass can send that session's
 * output to one page and other lines to all. Link changes and events go to the parts in a fixed
 * written order, and losing the link clears the learnt routes first.
 */
#include "internal/app/router.h"

#include "internal/app/bridge_gen.h"

#include "pkg/nodeapi/frame.h"
#include "pkg/nodeapi/methods.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quiv::app {

std::map<std::string, std::string> StringEntries(std::string_view json) {
  std::map<std::string, std::string> out;
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // below turns into an empty map.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

namespace {

// Drops an older entry of the same key first, so keys stay unique and a renewed one counts as
// newest. With 64 kept, a 65th key pushes out the front. The caller holds mu_.
template <typename List>
void Keep(List& list, std::string key, std::string window) {
  std::erase_if(list, [&](const auto& e) { return e.first == key; });
  list.emplace_back(std::move(key), std::move(window));
  if (list.size() > OutputRoutes::kMaxKept) list.pop_front();
}

template <typename List>
std::optional<std::string> Take(List& list, std::string_view key, bool erase) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first != key) continue;
    // Copied before the erase, which destroys the entry that the iterator points to.
    std::string window = it->second;
    if (erase) list.erase(it);
    return window;
  }
  return std::nullopt;
}

}  // namespace

void OutputRoutes::Sent(std::string_view window, std::string_view method, std::string_view id,
                        const std::map<std::string, std::string>* params) {
  if (method == nodeapi::method::WbAttach::kName) {
    // Without an id the answer could not be matched, and without a window there is nowhere to
    // route to.
    if (id.empty() || window.empty()) return;
    std::lock_guard<std::mutex> l(mu_);
    Keep(asked_, std::string(id), std::string(window));
  } else if (method == nodeapi::method::WbDetach::kName && params) {
    auto it = params->find("attach_id");
    if (it == params->end()) return;
    // The parameter is still JSON text, quotes included, while attached_ is keyed by the decoded
    // string.
    auto attach = nodeapi::DecodeJsonString(it->second);
    if (!attach) return;
    std::lock_guard<std::mutex> l(mu_);
    (void)Take(attached_, *attach, true);
  }
}

std::optional<std::string> OutputRoutes::WindowOf(std::string_view line, const nodeapi::InboundHead* read) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // With nothing asked or attached, no line can have a single owner, so parsing is skipped.
    if (asked_.empty() && attached_.empty()) return std::nullopt;
  }
  std::optional<nodeapi::InboundHead> own;
  if (!read) {
    auto r = nodeapi::ReadInboundHead(line);
    if (!r) return std::nullopt;
    own = std::move(*r);
    // The pointer refers into own, which must therefore live until the function returns.
    read = &*own;
  }
  const nodeapi::InboundHead* head = read;
  if (head->kind == nodeapi::Inbound::Kind::kEvent) {
    if (head->method != nodeapi::event::WbSessionOutput::kName) return std::nullopt;
    auto attach = nodeapi::StringMember(head->data, "attach_id");
    if (!attach) return std::nullopt;
    std::lock_guard<std::mutex> l(mu_);
    // The entry stays, since an attachment can produce many output lines.
    return Take(attached_, *attach, false);
  }
  std::optional<std::string> window;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The request is used up here even if its answer turns out to be an error. The lock is
    // released before the whole line is parsed.
    window = Take(asked_, head->id, true);
  }
  if (!window) return std::nullopt;
  auto r = nodeapi::ParseResponse(line);
  if (!r || r->error) return std::nullopt;
  auto attach = nodeapi::StringMember(r->result, "attach_id");
  if (!attach) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  // For example, window "rooms" asks with id 7 and the answer carries attach_id "a1": (7, rooms)
  // leaves asked_, (a1, rooms) enters attached_, and later output of a1 goes to rooms alone.
  Keep(attached_, std::move(*attach), std::move(*window));
  return std::nullopt;
}

void OutputRoutes::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  asked_.clear();
  attached_.clear();
}

void Router::OnLine(const std::string& line) { Pass(line, nullptr); }

void Router::OnReadLine(const std::string& line, const nodeapi::InboundHead& head) { Pass(line, &head); }

void Router::Pass(const std::string& line, const nodeapi::InboundHead* head) {
  if (c_.emit) {
    if (auto window = routes_.WindowOf(line, head)) {
      c_.emit(*window, bound::event::kRx, line);
      return;
    }
  }
  if (c_.emit_all) c_.emit_all(bound::event::kRx, line);
}

void Router::OnLink(const std::string& state) {
  // Every state other than "up" takes the down path.
  const bool up = state == "up";
  if (up) {
    if (c_.media_link_up) c_.media_link_up();
  } else {
    routes_.Reset();
    if (c_.rings_reset) c_.rings_reset();
    if (c_.media_link_down) c_.media_link_down();
  }
  if (c_.voice_link) c_.voice_link(state);
  if (c_.wake_link) c_.wake_link(state);
  if (!up && c_.spinner_stop) c_.spinner_stop("the daemon link is " + state);
  if (up && c_.task) {
    auto mic = c_.read_mic_pref;
    auto wake = c_.wake_read_settings;
    // Captures copies of the hooks, not the router, because the task may run later.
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
  // The level goes through the JSON writer because a non-finite number becomes null there, where
  // plain formatting would give invalid JSON. A level of 0.5 with done false gives
  // {"done":false,"level":0.5}.
  if (c_.emit_all)
    c_.emit_all("node:mic-level", fmt::format("{{\"done\":{},\"level\":{}}}", done, lv.dump()));
}

void Router::OnNotificationResponse(const winkit::NotificationResponse& r) {
  if (c_.notify_response) c_.notify_response(r.id, r.action, r.text, StringEntries(r.user_info), r.error);
}

}  // namespace quiv::app
