// Start-up probes of the microphone that open nothing: the app's microphone permission and, behind
// a diagnostic switch, the capture devices ALSA names. Linux gives no per-app microphone permission,
// so the answer is always "authorized"; a PCM that refuses to open shows up later, when the voice
// capture service opens it, as "mic_unavailable".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::capture {

inline constexpr const char* kEnumVar = "QUIVLETS_NODE_MIC_ENUM";

inline const base::Error kErrEnumOff =
    base::Error::Sentinel("capture: device enumeration is off (set QUIVLETS_NODE_MIC_ENUM=1)");

struct Device {
  std::string id;    // the ALSA PCM name ("default", "sysdefault:CARD=…", "plughw:…")
  std::string name;  // its description, tabs and line feeds made blanks
  bool is_default = false;
};

// "authorized": the words "not_determined", "restricted", "denied" never occur here.
std::string AuthStatus();
// True exactly when QUIVLETS_NODE_MIC_ENUM is "1".
bool EnumEnabled();
// The usable capture PCMs, in ALSA's order; kErrEnumOff when the switch is off.
base::Result<std::vector<Device>> ListDevices();

// The app's start-up lines about the microphone: the authorization, then the device count when the
// switch is on, or how to turn it on.
std::vector<std::string> StartupLines();

// The capture PCMs among ALSA's hints, the switch aside: IOID "Input" or none, without "null" and
// the output-only families (surround*, iec958*, hdmi*). The voice capture's device list uses it too.
base::Result<std::vector<Device>> CaptureHints();

// What one hint says, for the filter above (exposed for tests).
struct Hint {
  std::string name, desc, ioid;  // ioid "" when the hint has none
  bool has_ioid = false;
};
std::vector<Device> FilterHints(const std::vector<Hint>& hints);

}  // namespace quiv::capture
