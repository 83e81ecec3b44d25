/*
 * Checks that WAV and ParseWAV undo each other, and that ParseWAV accepts or refuses hand-built
 * files for the right reason. The files are put together from small helpers: Fmt uses Chunk, and
 * Riff sets the file header in front of the joined chunks.
 */
#include <gtest/gtest.h>

#include "internal/talk/talk.h"

namespace quiv::talk {
namespace {

// Adds no padding after an odd body; the caller appends that byte itself.
std::string Chunk(std::string_view id, std::string body) {
  std::string out(id);
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + body;
}
// Sets the low byte of each value only, so arguments have to stay below 256. The fields left at
// zero are ones ParseWAV does not read.
std::string Fmt(std::uint16_t format, std::uint16_t channels, std::uint16_t bits) {
  std::string b(16, '\0');
  b[0] = static_cast<char>(format);
  b[2] = static_cast<char>(channels);
  b[4] = static_cast<char>(0x80);  // 16000 = 0x3e80
  b[5] = 0x3e;
  b[14] = static_cast<char>(bits);
  return Chunk("fmt ", b);
}
// The RIFF size stays zero, since ParseWAV does not look at it.
std::string Riff(std::string chunks) { return "RIFF" + std::string(4, '\0') + "WAVE" + chunks; }

TEST(WavTest, RoundTrip) {
  Samples in = {0, 1, -1, 32767, -32768, 1234};
  std::string w = WAV(in);
  EXPECT_EQ(w.size(), 44u + 2 * in.size());
  auto p = ParseWAV(w);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->pcm, in);
  EXPECT_EQ(p->rate, 16000);
}

TEST(WavTest, Chunks) {
  // The explicit length is needed because the bytes contain zeros, and a plain C string would end
  // at the first one.
  const std::string data4 = std::string("\x01\x00\x02\x00", 4);
  struct Case {
    std::string name, bytes, want;
    std::size_t samples;
  } cases[] = {
      {"short", "RIFF", "talk: not a WAV", 0},
      {"data before fmt", Riff(Chunk("data", data4) + Fmt(1, 1, 16) + std::string(20, '\0')),
       "talk: WAV must be mono 16-bit", 0},
      {"stereo", Riff(Fmt(1, 2, 16) + Chunk("data", data4)), "talk: WAV must be mono 16-bit", 0},
      {"not pcm", Riff(Fmt(3, 1, 16) + Chunk("data", data4)), "talk: WAV is not PCM", 0},
      {"odd chunk padded",
       Riff(Chunk("LIST", "abc") + std::string(1, '\0') + Fmt(1, 1, 16) + Chunk("data", data4)), "", 2},
      {"no data", Riff(Fmt(1, 1, 16) + Chunk("LIST", std::string(40, 'x'))), "talk: WAV has no data", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = ParseWAV(tc.bytes);
    // An empty want marks a file that must parse; otherwise it is the exact error text.
    if (tc.want.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->pcm.size(), tc.samples);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), tc.want);
    }
  }
  // A data chunk whose size runs past the end gives the samples present (an odd last byte dropped).
  std::string w = WAV(Samples{5, 6, 7});
  // The header still promises 6 bytes while 5 are left.
  w.pop_back();
  auto p = ParseWAV(w);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pcm, (Samples{5, 6}));
}

}  // namespace
}  // namespace quiv::talk
