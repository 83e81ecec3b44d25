// The consent file's decoder and trust check on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/consent/consent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  quiv::consent::State s;
  (void)quiv::consent::DecodeState(text, &s);
  (void)quiv::consent::Distrust(s, std::string(32, 'k'), [] { return quiv::base::Result<uint64_t>(1); });
  quiv::consent::State back;
  (void)quiv::consent::DecodeState(quiv::consent::EncodeState(s), &back);
  // The state must survive an encode and decode unchanged, whether or not the input decoded, since
  // both results are ignored; a difference traps, and the fuzzer reports that as a crash.
  if (!(back == s)) __builtin_trap();
  return 0;
}
