/*
 * Turns ALSA's PCM name hints into a list of capture devices and reports the microphone's state as
 * start-up log lines. CaptureHints copies the raw hints into plain structs, and FilterHints, which
 * makes no ALSA call, picks and tidies them. ListDevices puts the environment switch in front of
 * that path, and StartupLines goes through ListDevices.
 */
#include "internal/capture/capture.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

namespace quiv::capture {

std::string AuthStatus() { return "authorized"; }

bool EnumEnabled() {
  const char* v = std::getenv(kEnumVar);
  return v && std::string_view(v) == "1";
}

std::vector<Device> FilterHints(const std::vector<Hint>& hints) {
  std::vector<Device> out;
  for (const auto& h : hints) {
    // A hint without an IOID serves both directions, so only a stated direction other than Input
    // rules it out.
    if (h.has_ioid && h.ioid != "Input") continue;
    std::string_view n = h.name;
    if (n.empty() || n == "null" || n.starts_with("surround") || n.starts_with("iec958") ||
        n.starts_with("hdmi")) {
      continue;
    }
    Device d;
    d.id = h.name;
    d.name = h.desc;
    for (char& c : d.name) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    d.is_default = n == "default";
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<Device>> CaptureHints() {
  void** hints = nullptr;
  int r = snd_device_name_hint(-1, "pcm", &hints);
  if (r < 0) return base::Failf("capture: device hints: {}", snd_strerror(r));
  std::vector<Hint> list;
  for (void** h = hints; h && *h; ++h) {
    Hint x;
    // The string ALSA returns is malloc'd and the caller's to free. For a missing id the target
    // stays empty and false comes back, which is how has_ioid is set.
    auto take = [&](const char* id, std::string& into) {
      char* v = snd_device_name_get_hint(*h, id);
      if (!v) return false;
      into = v;
      std::free(v);
      return true;
    };
    take("NAME", x.name);
    take("DESC", x.desc);
    x.has_ioid = take("IOID", x.ioid);
    list.push_back(std::move(x));
  }
  snd_device_name_free_hint(hints);
  return FilterHints(list);
}

std::vector<std::string> StartupLines() {
  std::vector<std::string> out;
  out.push_back(fmt::format(
      "mic: authorization={} (status read only; no capture device opened; the shell owns the microphone for "
      "hold-to-talk and voice notes)",
      AuthStatus()));
  if (!EnumEnabled()) {
    out.push_back(fmt::format("mic: device enumeration off (set {}=1)", kEnumVar));
    return out;
  }
  auto ds = ListDevices();
  // A failed listing logs a count of 0 beside the error's text.
  out.push_back(fmt::format("mic: enumeration flag ON: {} capture devices, err={}", ds ? ds->size() : 0,
                            ds ? std::string("<nil>") : ds.error().Text()));
  return out;
}

base::Result<std::vector<Device>> ListDevices() {
  if (!EnumEnabled()) return base::Fail(kErrEnumOff);
  return CaptureHints();
}

}  // namespace quiv::capture
