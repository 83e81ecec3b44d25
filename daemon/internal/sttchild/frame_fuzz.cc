/*
 * Feeds arbitrary bytes to ReadFrame through an in-memory Reader, up to four frames per input, and
 * traps when an accepted payload plus its kind byte is longer than kMaxFrame.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/sttchild/sttchild.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  quiv::sttchild::Reader in = [&](char* out, std::size_t n) -> long {
    std::size_t k = std::min(n, size - at);
    std::memcpy(out, data + at, k);
    at += k;
    return static_cast<long>(k);
  };
  for (int i = 0; i < 4; ++i) {
    auto f = quiv::sttchild::ReadFrame(in);
    if (!f) break;
    if (f->payload.size() + 1 > quiv::sttchild::kMaxFrame) __builtin_trap();
  }
  return 0;
}
