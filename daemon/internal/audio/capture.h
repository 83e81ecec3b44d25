// An ALSA capture device as the voice turn's microphone (the test build's --fake-mic): S16_LE,
// 16 kHz, mono, read in 100 ms periods by a loop on an executor of the capture's own, each period
// handed to the talk's sink. The shell's microphone is the capture otherwise; the daemon opens no
// audio device of its own for a voice turn.
#pragma once

#include <memory>
#include <string>

#include "internal/clock/executor.h"
#include "internal/talk/talk.h"

namespace quiv::audio {

class Capture final : public talk::Capture {
 public:
  // pcm: the ALSA device name ("default", "hw:0", a name of ~/.asoundrc).
  explicit Capture(std::string pcm);
  ~Capture() override;
  base::Result<std::shared_ptr<talk::Stream>> OpenFor(const std::string& id, talk::Sink sink) override;

 private:
  std::string pcm_;
  std::shared_ptr<clock::PoolExecutor> loop_;  // the reading loops' own executor
};

}  // namespace quiv::audio
