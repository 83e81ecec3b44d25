#include <nlohmann/json.hpp>

#include "internal/app/app.h"

namespace quiv::app {

void ReadMicPref(MicChooser& mic, nodelink::Caller& call, std::chrono::milliseconds wait) {
  auto res = call.Call(base::Context::WithTimeout(base::Context::Background(), wait), "settings.get", "{}");
  if (!res) return;
  TakeMicPref(mic, *res);
}

void TakeMicPref(MicChooser& mic, std::string_view settings_json) {
  auto j = nlohmann::json::parse(settings_json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return;
  auto uid = j.find("mic_uid");
  if (uid == j.end() || !uid->is_string()) return;
  std::string name;
  auto n = j.find("mic_name");
  if (n != j.end() && !n->is_null()) {
    if (!n->is_string()) return;  // a record of the wrong shape is not read at all
    name = n->get<std::string>();
  }
  mic.SetMic(uid->get<std::string>(), name);
}

}  // namespace quiv::app
