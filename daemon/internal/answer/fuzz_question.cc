/*
 * Hands the same raw bytes, possibly none, to each text entry point of the answer package; no
 * result is checked, so only a crash counts.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/answer/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto q = quiv::answer::ParseQuestion(in)) (void)q->ToJson().dump();
  (void)quiv::answer::SafeText(in, 80);
  (void)quiv::answer::Thinking(in);
  (void)quiv::answer::CheckAddress(in);
  (void)quiv::answer::SiteOf(in);
  return 0;
}
