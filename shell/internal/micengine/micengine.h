// The microphone engine: ALSA capture on a chosen PCM name (or "default"), delivered as signed
// 16-bit, 16 kHz, mono periods of 1,600 frames (100 ms) on a reader thread of its own. A device
// that refuses that format is opened at its own rate and channels and converted through
// libsamplerate. One engine runs at a time in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quiv::micengine {

inline constexpr unsigned kRate = 16000;
inline constexpr size_t kPeriod = 1600;

// Start codes: 0 running; 2 no usable input (or no converter); 3 an engine is already open or the
// default input would not start; 4 the chosen device could not be used.
struct Started {
  int code = 0;
  std::string error;  // set for a non-zero code
  std::string uid;    // the PCM opened
};

using FramesFn = std::function<void(const int16_t* samples, size_t count)>;
// true: the device list changed; false: the input stopped and would not recover.
using ChangedFn = std::function<void(bool devices)>;

Started Start(const std::string& uid, FramesFn on_frames, ChangedFn on_changed);
// Stops the running engine and joins its threads; nothing happens without one.
void Stop();

// The "live but all zero" rule: an output of all zeros from input that was not exact zero gets its
// first sample set to 1, so only real digital silence ever reads as all zero.
void MarkLive(int16_t* out, size_t n, bool input_live);

}  // namespace quiv::micengine
