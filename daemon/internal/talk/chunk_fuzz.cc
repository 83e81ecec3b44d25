// The microphone chunk's base64 path, with a capture live for the fuzzed chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/clock/manual.h"
#include "internal/talk/shellmic.h"

namespace {
struct Live {
  // OpenFor runs on its own thread so that this one can wait until a timer is pending on the
  // manual clock and then answer with Status. The join comes last, so stream is set before the
  // constructor returns.
  Live() {
    mic = std::make_shared<quiv::talk::ShellMic>(quiv::talk::ShellMicConfig{clk});
    std::thread open([this] {
      auto s = mic->OpenFor("talk_fuzz", [](std::span<const std::int16_t>) {});
      stream = s ? *s : nullptr;
    });
    clk->WaitForPending(1);
    (void)mic->Status("talk_fuzz", "started", "authorized");
    open.join();
  }
  std::shared_ptr<quiv::clock::ManualClock> clk = std::make_shared<quiv::clock::ManualClock>();
  std::shared_ptr<quiv::talk::ShellMic> mic;
  std::shared_ptr<quiv::talk::Stream> stream;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept, so later inputs meet the same capture with a rising seq.
  static Live live;
  static std::int64_t seq = 0;
  (void)live.mic->Chunk("talk_fuzz", seq++, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
