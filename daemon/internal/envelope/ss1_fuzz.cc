// ss1 objects from outside, whole and chunk by chunk under a fixed key. Half the inputs are made
// into a real stream first (the input cut into pieces) and then damaged by their last byte, so the
// fuzzer reaches the chunk rules behind the tag check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/envelope/ss1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::envelope;
  const std::string key(32, 'k');
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string object(in);
  if (size > 0 && (data[0] & 1)) {
    auto sealed = SS1SealWithHeader(in, key, std::string(24, 'h'));
    if (!sealed) __builtin_trap();
    auto back = SS1Open(*sealed, key);
    if (!back || back->view() != in) __builtin_trap();
    object = sealed->str();
    const size_t at = data[size - 1] * 7919u % object.size();
    object[at] ^= static_cast<char>(data[0] | 1);
    if (data[0] & 2) object.resize(object.size() - data[size - 1] % 40);
  }
  auto whole = SS1Open(object, key);
  SS1Reader r;
  if (object.size() < 24 || !r.Begin(key, std::string_view(object).substr(0, 24))) return 0;
  std::vector<uint8_t> buf(kSS1MaxChunk);
  bool ok = true;
  for (size_t off = 24; off < object.size() && ok; off += kSS1MaxChunk) {
    ok = bool(r.Pull(std::string_view(object).substr(off, kSS1MaxChunk), buf.data()));
  }
  if (ok) ok = bool(r.Finish());
  // The streaming reader accepts exactly what the whole-object opener accepts.
  if (ok != bool(whole) && object.size() > 40) __builtin_trap();
  return 0;
}
