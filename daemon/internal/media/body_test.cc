/*
 * Checks the text line that stands for a file message, together with the name, extension, type and
 * size helpers behind it, mostly through tables of inputs and expected results. The encoder writes
 * a cleaned name, a human size and an optional caption on the next line, and the decoder takes
 * that text apart again. Units step by 1024, so 1.5 MB is 1572864 bytes.
 */
#include "internal/media/body.h"

#include <gtest/gtest.h>

namespace quiv::media {
namespace {

// One byte short of a megabyte stays in KB and rounds up to 1024 KB. GB is the largest unit, so 2
// TB prints as 2048 GB.
TEST(FileBody, HumanSizes) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {{0, "0 B"},           {512, "512 B"},      {1023, "1023 B"},
               {1536, "1.5 KB"},     {1048576, "1 MB"},   {104857600, "100 MB"},
               {1048575, "1024 KB"}, {1572864, "1.5 MB"}, {2199023255552, "2048 GB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanFileSize(c.size), c.want) << c.size;
}

// The last separator splits name from size, so a name may contain one itself. 1025 GB still has
// the right form and is accepted with size 0, while TB refuses the line.
TEST(FileBody, Decode) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    int64_t size;
    std::string caption;
  } cases[] = {
      {"📄 report.pdf · 1.5 MB", true, "report.pdf", 1572864, ""},
      {"📄 report.pdf · 1.5 MB\r\n  see this  \nline two", true, "report.pdf", 1572864,
       "see this  \nline two"},
      {"📄 a · b.pdf · 2 MB", true, "a · b.pdf", 2097152, ""},
      {"📄 x · 2 TB", false, "", 0, ""},
      {"📄 x · 1024 GB", true, "x", 1099511627776, ""},
      {"📄 x · 1025 GB", true, "x", 0, ""},
      {"📄    · 1 KB", false, "", 0, ""},
      {"report.pdf · 1 KB", false, "", 0, ""},
      {"📄 x · 1.5MB", false, "", 0, ""},
      {"📄 x · .5 MB", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const FileLine got = DecodeFileBodySize(c.body);
    EXPECT_EQ(got.ok, c.ok) << c.body;
    EXPECT_EQ(got.name, c.name) << c.body;
    EXPECT_EQ(got.size, c.size) << c.body;
    EXPECT_EQ(got.caption, c.caption) << c.body;
  }
}

TEST(FileBody, EncodeRoundTrips) {
  const std::string body = EncodeFileBody("report\u200e.pdf", 1572864, "  hi  ");
  EXPECT_EQ(body, "📄 report .pdf · 1.5 MB\nhi");
  EXPECT_EQ(EncodeFileBody("", 10, ""), "📄 file · 10 B");
  const FileLine back = DecodeFileBodySize(body);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.size, 1572864);
  EXPECT_EQ(back.caption, "hi");
}

TEST(FileBody, Names) {
  std::string long_name(196, 'n');
  long_name += ".pdf";
  const std::string cut = CleanFileName(long_name);
  EXPECT_EQ(cut.size(), 120u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
  EXPECT_EQ(CleanFileName(std::string(130, 'x')).size(), 120u);
  // The literal is split because a hex escape would otherwise take the following c as another
  // digit.
  EXPECT_EQ(CleanFileName(" a\t\tb\x01"
                          "c "),
            "a b c");
  EXPECT_EQ(CleanFileName("\u202e\u2066"), "file");
  struct Ext {
    const char* name;
    const char* want;
  } exts[] = {
      {".profile", ""},   {"archive.TAR", "tar"},  {"a.abcdefghijk", ""}, {"a.abcdefghij", "abcdefghij"},
      {"dir.x/file", ""}, {"c:\\d\\e.exe", "exe"}, {"trail.", ""},        {"a.t-r", ""}};
  for (const auto& e : exts) EXPECT_EQ(FileExt(e.name), e.want) << e.name;
  EXPECT_TRUE(IsBlockedExt("exe"));
  EXPECT_FALSE(IsBlockedExt("pdf"));
  EXPECT_EQ(MimeForExt("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(MimeForExt("tar"), "");
  EXPECT_EQ(ExtForMime("audio/x-m4a"), ".m4a");
  EXPECT_EQ(ExtForMime("video/quicktime"), ".bin");
}

// Zero also stands for text that does not parse; 0.5 B rounds up to 1.
TEST(FileBody, ParseSize) {
  EXPECT_EQ(ParseFileSize("1.5 MB"), 1572864);
  EXPECT_EQ(ParseFileSize("-1 MB"), 0);
  EXPECT_EQ(ParseFileSize("1 TB"), 0);
  EXPECT_EQ(ParseFileSize("0.4 B"), 0);
  EXPECT_EQ(ParseFileSize("0.5 B"), 1);
  EXPECT_EQ(ParseFileSize("nonsense"), 0);
}

}  // namespace
}  // namespace quiv::media
