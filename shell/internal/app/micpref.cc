#include "internal/app/app.h"
#include "pkg/nodeapi/json_text.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::app {

void ReadMicPref(MicChooser& mic, nodelink::Caller& call, std::chrono::milliseconds wait) {
  auto res = call.Call<nodeapi::method::SettingsGet>(
      base::Context::WithTimeout(base::Context::Background(), wait), {});
  if (!res) return;  // failed, or an answer that does not read as the settings
  TakeMicPref(mic, *res);
}

void TakeMicPref(MicChooser& mic, const nodeapi::Settings& settings) {
  if (!settings.mic_uid) return;
  mic.SetMic(*settings.mic_uid, settings.mic_name.value_or(""));
}

void TakeMicPref(MicChooser& mic, std::string_view settings_json) {
  if (nodeapi::IsJsonBlank(settings_json)) return;
  auto settings = nodeclient::DecodeResult<nodeapi::Settings>(settings_json);
  if (settings) TakeMicPref(mic, *settings);  // a record of the wrong shape is not read at all
}

}  // namespace quiv::app
