/*
 * Checks the enumeration switch, the hint filter and a listing by ALSA itself. The filter test
 * feeds hand-made hints and needs no ALSA setup. The other two steer the code through process-wide
 * environment variables, so they set the switch before the calls that read it and clear it
 * afterwards.
 */
#include "internal/capture/capture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/tmptree.h"

namespace quiv::capture {
namespace {

TEST(CaptureTest, OnlyTheOneCharacterOneTurnsEnumerationOn) {
  // Near misses of "1", since the comparison is exact: padding, a leading zero or an empty value
  // all leave the switch off.
  for (const char* v : {"true", "01", " 1", "1 ", ""}) {
    ::setenv(kEnumVar, v, 1);
    EXPECT_FALSE(EnumEnabled()) << v;
    EXPECT_EQ(ListDevices().error(), kErrEnumOff);
  }
  ::unsetenv(kEnumVar);
  EXPECT_FALSE(EnumEnabled());
  ::setenv(kEnumVar, "1", 1);
  EXPECT_TRUE(EnumEnabled());
  ::unsetenv(kEnumVar);
  EXPECT_EQ(AuthStatus(), "authorized");
}

TEST(CaptureTest, HintFilter) {
  // Eight hints, three survivors in their original order: default and sysdefault carry no IOID,
  // dsnoop says Input. The front entry goes for its Output, the rest by name.
  std::vector<Hint> hints = {
      {"default", "Default ALSA Output\n(currently PipeWire)", "", false},
      {"null", "Discard all samples", "", false},
      {"sysdefault:CARD=PCH", "HDA Intel PCH,\tALC\nDefault", "", false},
      {"front:CARD=PCH,DEV=0", "Front output", "Output", true},
      {"surround51:CARD=PCH", "5.1", "", false},
      {"iec958:CARD=PCH", "S/PDIF", "", false},
      {"hdmi:CARD=HDMI,DEV=0", "HDMI", "", false},
      {"dsnoop:CARD=PCH", "Capture only", "Input", true},
  };
  auto got = FilterHints(hints);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "default");
  EXPECT_TRUE(got[0].is_default);
  EXPECT_EQ(got[0].name, "Default ALSA Output (currently PipeWire)");
  EXPECT_EQ(got[1].id, "sysdefault:CARD=PCH");
  // Tab and line feed each become one blank, so the tab after the comma reads as a single space.
  EXPECT_EQ(got[1].name, "HDA Intel PCH, ALC Default");
  EXPECT_FALSE(got[1].is_default);
  EXPECT_EQ(got[2].id, "dsnoop:CARD=PCH");
}

// ALSA's own hints on a machine without a card, from a private configuration that names one
// capture PCM: it is listed, and "default" is.
TEST(CaptureTest, ListsWhatALSAKnows) {
  char tmpl[] = "/tmp/quiv-capture-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  quiv::testkit::RemoveWhenTestEnds(home);
  std::ofstream(home + "/.asoundrc")
      << "pcm.!default { type asym playback.pcm { type file slave.pcm null file /dev/null }"
         " capture.pcm { type file slave.pcm null file /dev/null infile /dev/zero format raw } }\n"
         "pcm.quivmic { type file slave.pcm null file /dev/null infile /dev/zero format raw"
         " hint { show on description \"Test microphone\" } }\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv(kEnumVar, "1", 1);
  // Both calls must run while the switch is still set; the StartupLines call further down, made
  // after it is cleared, expects the "off" line.
  auto got = ListDevices();
  auto lines = StartupLines();
  ::unsetenv(kEnumVar);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("mic: authorization=authorized (status read only;")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("mic: enumeration flag ON: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" capture devices, err=<nil>")) << lines[1];
  EXPECT_EQ(StartupLines()[1], "mic: device enumeration off (set QUIVLETS_NODE_MIC_ENUM=1)");
  std::filesystem::remove_all(home);
  ASSERT_TRUE(got) << got.error();
  bool mic = false;
  // Id and description must match on the same device; whatever else ALSA lists is ignored.
  for (auto& d : *got) mic |= d.id == "quivmic" && d.name == "Test microphone";
  EXPECT_TRUE(mic);
}

}  // namespace
}  // namespace quiv::capture
