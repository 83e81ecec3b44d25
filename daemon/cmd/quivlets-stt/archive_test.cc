/*
 * Tests Unpack against archives built in memory, then UnpackFile against a built archive on disk.
 * Header, Member and End produce the raw blocks, which a case joins into one string; MemSource
 * serves that string and MemSink keeps the bodies by name. Each table case expects the exact error
 * text, or an empty string for success.
 */
#include "archive.h"

#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "testing/tmptree.h"

namespace quiv::sttarchive {
namespace {

// A ustar header for a member, its checksum filled in.
std::string Header(const std::string& name, std::uint64_t size, char type = '0',
                   const char* magic = "ustar") {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = type;
  std::memcpy(h.data() + 257, magic, 5);
  // The checksum field must hold spaces while the sum is taken, because Unpack counts it that way.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL fill seven of the eight bytes and leave the last space in place, a mix
  // that Octal accepts as padding.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}
std::string Member(const std::string& name, const std::string& body, char type = '0') {
  std::string out = Header(name, body.size(), type) + body;
  // Rounds up to a whole block: a 700-byte body makes 1212 bytes with its header, padded to 1536.
  // An exact multiple gains nothing.
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}
std::string End() { return std::string(1024, '\0'); }

class MemSource final : public Source {
 public:
  explicit MemSource(std::string b) : b_(std::move(b)) {}
  bool Read(char* out, std::size_t n) override {
    // Nothing is consumed on failure, and at_ stays within the string, so the difference cannot
    // wrap.
    if (b_.size() - at_ < n) return false;
    std::memcpy(out, b_.data() + at_, n);
    at_ += n;
    return true;
  }

 private:
  std::string b_;
  std::size_t at_ = 0;
};

class MemSink final : public Sink {
 public:
  bool Begin(const std::string& name, std::uint64_t) override {
    cur = name;
    // Creates the entry even when no Write follows, so an empty member still shows up.
    files[name];
    return true;
  }
  bool Write(const char* d, std::size_t n) override {
    files[cur].append(d, n);
    return true;
  }
  bool End() override { return true; }
  std::string cur;
  std::map<std::string, std::string> files;
};

// The bad cases each break one rule and are otherwise well formed, so the expected text shows
// which check answered. The oversize case needs no body, as the size is refused before any is
// read. The cut short case promises 4096 bytes but brings one block, so the second body read
// fails.
TEST(ArchiveTest, Members) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"good", Member("fixtures.jsgf", "grammar") + Member("en-us/mdef", std::string(700, 'm')) + End(), ""},
      {"link", Member("fixtures.dict", "", '2') + End(),
       "archive: member fixtures.dict is not a regular file"},
      {"folder", Member("en-us/", "", '5') + End(), "archive: member en-us/ is not a regular file"},
      {"unknown name", Member("etc/passwd", "x") + End(), "archive: member etc/passwd is not expected"},
      {"dot dot", Member("../fixtures.dict", "x") + End(),
       "archive: member ../fixtures.dict is not expected"},
      {"twice", Member("fixtures.dict", "a") + Member("fixtures.dict", "b") + End(),
       "archive: member fixtures.dict comes twice"},
      {"oversize", Header("en-us.lm.bin", kMaxMember + 1) + End(),
       "archive: member en-us.lm.bin is too large"},
      {"cut short", Header("en-us/means", 4096) + std::string(512, 'x'),
       "archive: member en-us/means is cut short"},
      {"not ustar", Header("fixtures.dict", 0, '0', "gnuxx") + End(), "archive: it is not a ustar archive"},
      {"empty", End(), "archive: it holds no member"},
      {"no end", Member("fixtures.dict", "a"), "archive: it ends without its end blocks"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemSource in(tc.bytes);
    MemSink out;
    EXPECT_EQ(Unpack(in, out), tc.want);
    if (tc.want.empty()) {
      EXPECT_EQ(out.files["fixtures.jsgf"], "grammar");
      EXPECT_EQ(out.files["en-us/mdef"].size(), 700u);
    }
  }
  // A header whose checksum is off by one.
  std::string bad = Member("fixtures.dict", "a") + End();
  // Turning the first 'f' into 'g' raises the byte sum by one while the stored checksum stays. The
  // checksum is compared before the name, so that is the error returned.
  bad[0] = 'g';
  MemSource in(bad);
  MemSink out;
  EXPECT_EQ(Unpack(in, out), "archive: a header's checksum does not match");
}

// The archives the build made unpack whole into a folder.
TEST(ArchiveTest, BuiltFixturesArchive) {
  // The process id keeps runs at the same time out of each other's folder.
  std::string dir = ::testing::TempDir() + "stt-archive-" + std::to_string(::getpid());
  quiv::testkit::RemoveWhenTestEnds(dir);
  // The folder must start empty, because DirSink refuses to open a file that exists.
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  EXPECT_EQ(UnpackFile(std::string(QUIV_STT_SHARE) + "/stt-en-us-fixtures.tar", dir), "");
  EXPECT_EQ(::access((dir + "/en-us/mdef").c_str(), R_OK), 0);
  EXPECT_EQ(::access((dir + "/fixtures.jsgf").c_str(), R_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace quiv::sttarchive
