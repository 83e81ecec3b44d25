// The real microphone and encoder of the voice capture service: ALSA through micengine, and
// FFmpeg's native AAC encoder writing an MPEG-4 audio file into memory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/voicecap/voicecap.h"

namespace quiv::voicecap {

// Linux has no per-app microphone permission: Authorization and Request answer "authorized".
// Device UIDs are ALSA PCM names; the "default" hint is the default device.
std::shared_ptr<DeviceBackend> Real(std::function<void(const std::string&)> logf = nullptr);

// "audio/mp4": AAC at 32 kbit/s, one channel, in an MPEG-4 ("ipod", brand M4A) file made in memory.
std::shared_ptr<Encoder> AAC();

}  // namespace quiv::voicecap
