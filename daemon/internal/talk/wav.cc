/*
 * Writes samples as a WAV file and reads one back, with all numbers assembled byte by byte, low
 * byte first, so the result does not depend on the machine's byte order. WAV puts a fixed 44-byte
 * header before the samples. ParseWAV instead walks the chunks until it meets the data, and hands
 * their bytes to SamplesOf.
 */
#include <cstring>

#include "internal/talk/talk.h"

namespace quiv::talk {

namespace {

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The casts to unsigned bytes stop a char of 0x80 or more from spreading its sign into the other
// byte. The caller has to make sure that at + 1 is inside the view.
std::uint16_t Get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
std::uint32_t Get32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string WAV(std::span<const std::int16_t> pcm) {
  // The size fields hold 32 bits, so 2n + 36 has to fit in them.
  const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  // Counts what follows this field: 4 for "WAVE", 24 for the fmt chunk, 8 for the data header,
  // then the samples. Three samples give 42 in a file of 50 bytes.
  Put32(out, 36 + data);
  out += "WAVEfmt ";
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 1);
  Put32(out, kSampleRate);
  Put32(out, kSampleRate * 2);
  Put16(out, 2);
  Put16(out, 16);
  out += "data";
  Put32(out, data);
  for (std::int16_t s : pcm) Put16(out, static_cast<std::uint16_t>(s));
  return out;
}

Samples SamplesOf(std::string_view bytes) {
  Samples out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(Get16(bytes, 2 * i));
  return out;
}

base::Result<ParsedWAV> ParseWAV(std::string_view b) {
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return base::Fail("talk: not a WAV");
  std::size_t at = 12;
  bool have_fmt = false;
  int channels = 0, bits = 0, rate = 0;
  for (;;) {
    if (b.size() < at + 8) return base::Fail("talk: WAV has no data");
    std::string_view id = b.substr(at, 4);
    // Held in 64 bits so that the sums with at below cannot wrap, even for a size near 4 GiB.
    std::uint64_t size = Get32(b, at + 4);
    if (id == "fmt ") {
      // The 8-byte chunk header plus the 16 bytes of fields read below.
      if (b.size() < at + 24) return base::Fail("talk: short fmt chunk");
      if (Get16(b, at + 8) != 1) return base::Fail("talk: WAV is not PCM");
      channels = Get16(b, at + 10);
      rate = static_cast<int>(Get32(b, at + 12));
      bits = Get16(b, at + 22);
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt || channels != 1 || bits != 16) return base::Fail("talk: WAV must be mono 16-bit");
      std::size_t start = at + 8;
      // A size past the end is cut to the bytes present: with start 44, size 6 and a file of 49
      // bytes, end is 49.
      std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), start + size));
      return ParsedWAV{SamplesOf(b.substr(start, end - start)), rate};
    }
    // Chunks are padded to an even length, so a body of 3 bytes moves at by 8 + 3 + 1 = 12.
    std::uint64_t next = at + 8 + size + (size & 1);
    if (next > b.size()) return base::Fail("talk: WAV has no data");
    at = static_cast<std::size_t>(next);
  }
}

}  // namespace quiv::talk
