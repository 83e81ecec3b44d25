#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wake/wake.h"

// The input is the transcript and the phrase, split at the first zero byte. The stripped text is
// never longer than the transcript.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view transcript = in.substr(0, cut);
  std::string_view phrase = cut == std::string_view::npos ? std::string_view("Alpha") : in.substr(cut + 1);
  if (quiv::wake::StripPhrase(transcript, phrase).size() > transcript.size()) __builtin_trap();
  return 0;
}
