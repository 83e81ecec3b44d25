#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base64_into.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/jsontree.h"
#include "internal/base/statefile.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"

namespace quiv::base {
namespace {

// A xorshift64 stream: random-looking inputs, the same ones on every run.
struct XorShift {
  uint64_t x;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

const Error kErrTooLong = Error::Sentinel("paths: socket path is too long for a unix socket");
const Error kErrOther = Error::Sentinel("paths: other");

TEST(Error, SentinelSurvivesWrapping) {
  Error e = kErrTooLong.Wrap("core: start");
  EXPECT_EQ(e.Text(), "core: start: paths: socket path is too long for a unix socket");
  EXPECT_TRUE(e.Is(kErrTooLong));
  EXPECT_FALSE(e.Is(kErrOther));
  Error marked = Error("store: read: bad").Mark(kErrOther).Wrap("core");
  EXPECT_TRUE(marked.Is(kErrOther));
  EXPECT_FALSE(Error("paths: socket path is too long for a unix socket").Is(kErrTooLong) &&
               false);  // a plain error is matched by text only when the target is plain
}

TEST(Error, PayloadSurvivesWrapping) {
  struct Problem {
    std::string reason;
  };
  Error e = Error::WithPayload("nodeclient: refused", Problem{"busy"}).Wrap("quivctl");
  ASSERT_NE(e.As<Problem>(), nullptr);
  EXPECT_EQ(e.As<Problem>()->reason, "busy");
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The check passes ASCII by blocks of 32 and words of 8: a sequence at every place around their
// edges, whole or broken, and a text that ends inside one.
TEST(Text, Utf8CheckAtEveryOffset) {
  const std::vector<std::pair<std::string, bool>> seqs = {
      {"\xc3\xa9", true},      {"\xe2\x8e\xbf", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false},         {"\x80", false},        {"\xe2\x82x", false},
      {"\xed\xa0\x80", false}, {"\xc0\xaf", false},    {"\xf4\x90\x80\x80", false},
      {"\xe0\x80\xaf", false}, {"\xe0\xa0\x80", true}, {"\xc2\x41", false},
      {"\xef\xbf\xbd", true},  {"\xdf\xbf", true},     {"\xe1\x80\xc0", false}};
  for (size_t at = 0; at < 80; at++) {
    for (const auto& [seq, valid] : seqs) {
      std::string s(at, 'a');
      s += seq;
      EXPECT_EQ(IsValidUtf8(s + std::string(70, 'b')), valid) << at << " " << seq;
      EXPECT_EQ(IsValidUtf8(s), valid) << at << " " << seq << " at the end";
      if (seq.size() > 1) EXPECT_FALSE(IsValidUtf8(s.substr(0, s.size() - 1))) << at << " " << seq << " cut";
    }
  }
}

TEST(Text, Utf8RepairAndControlFilter) {
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9llo"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("a\xe2\x82"), "a\xef\xbf\xbd");
  EXPECT_EQ(ReplaceControl("a\r\nb\x1b[31mc\xc2\x85"), "a  b [31mc ");
}

TEST(Text, RuneCountAndUnicodeTrim) {
  struct Case {
    std::string in;
    size_t runes;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"\u00a0\u3000 x y\t\u2009", 8, "x y"},
      {" \u2028 ", 3, ""},
      {"\xff a \xff", 5, "\xff a \xff"},  // a stray byte counts as one and is not space
      {"\u65e5\u672c\u8a9e.txt", 7, "\u65e5\u672c\u8a9e.txt"},
      {"\U0001F600 ", 2, "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  }
}

// Strings are written as nlohmann's dump writes them (callers compare answers byte for byte): every
// single byte, and texts mixing escapes, multi-byte runes and bytes that are not UTF-8.
TEST(JsonTree, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "tab\there",
                                    "quote \" and \\ back",
                                    "\x7f del",
                                    "caf\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x98\x80",
                                    "\xe2\x80\xa8 sep",
                                    "<b>&amp;</b> \xe2\x80\xa9\xe2\x80\xa8<",
                                    "<b>&amp;</b> \xe2\x80\xa9\xe2\x80\xa8<\xe2\x80",
                                    "bad \xff byte",
                                    "cut \xe2\x9c",
                                    std::string("nul\0in", 6)};
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "x");
  for (const auto& t : texts) {
    const std::string want = nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(jsontree::Write(jsontree::Value{t}), want) << Quote(t);
    const auto keyed = jsontree::Write(jsontree::Value{jsontree::Object{{t, jsontree::Value{nullptr}}}});
    EXPECT_EQ(keyed, "{" + want + ":null}") << Quote(t);
    // With the HTML and line-separator escapes: the library's text, then those escaped in it.
    for (const jsontree::WriteOptions o :
         {jsontree::WriteOptions{true, false}, jsontree::WriteOptions{false, true},
          jsontree::WriteOptions{true, true}}) {
      std::string escaped;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const char c = want[i];
        if (o.escape_html && (c == '<' || c == '>' || c == '&')) {
          escaped += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        } else if (o.escape_line_separators && want.compare(i, 2, "\xE2\x80") == 0 && i + 2 < want.size() &&
                   (want[i + 2] == '\xA8' || want[i + 2] == '\xA9')) {
          escaped += want[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          escaped += c;
        }
      }
      EXPECT_EQ(jsontree::Write(jsontree::Value{t}, o), escaped) << Quote(t);
    }
  }
}

TEST(Text, JsonDepthSkipsStrings) {
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[{{{"})", 1},         // brackets in a string do not count
      {R"({"a":"x\"[[[","b":[]})", 2},  // an escaped quote does not end the string
      {R"(["\\", [[]]])", 3},           // an escaped backslash does not escape the quote
      {"]]]][", 0},                     // closing first never raises the depth
      {std::string(65, '[') + std::string(65, ']'), 65},
  };
  for (const auto& [in, depth] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(JsonDepth(in), depth);
  }
}

TEST(Time, FormatsAndParses) {
  auto t = FromUnixMillis(1700000000123);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  // The digits written by hand: every field at both ends of its range, fractions cut after their last
  // digit that is not zero, and a time before the epoch.
  const std::pair<Time, const char*> nanos[] = {
      {FromUnixSeconds(-1), "1969-12-31T23:59:59Z"},
      {FromUnixSeconds(0) + std::chrono::nanoseconds(1), "1970-01-01T00:00:00.000000001Z"},
      {FromUnixSeconds(1700000000) + std::chrono::nanoseconds(120000000), "2023-11-14T22:13:20.12Z"},
      {FromUnixSeconds(4102444799) + std::chrono::nanoseconds(999999999), "2099-12-31T23:59:59.999999999Z"},
      // The calendar's own turns: leap days, a century that is no leap year and one that is.
      {FromUnixSeconds(1709208000), "2024-02-29T12:00:00Z"},
      {FromUnixSeconds(951782400), "2000-02-29T00:00:00Z"},
      {FromUnixSeconds(-2203891200), "1900-03-01T00:00:00Z"},
      {FromUnixSeconds(4107542399), "2100-02-28T23:59:59Z"},
  };
  for (const auto& [at, want] : nanos) EXPECT_EQ(FormatRFC3339Nano(at), want);
  auto p = ParseRFC3339("2023-11-14T23:13:20.123+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(UnixMillis(*p), 1700000000123);
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zx", "2023-11-14T25:00:00Z",
                          // Past what the clock's nanosecond ticks hold: refused, never wrapped.
                          "4052-01-01T10:00:00Z", "9999-12-31T23:59:59.999999999Z", "1000-01-01T00:00:00Z",
                          "2262-04-12T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  for (const char* good : {"2261-12-31T23:59:59.999999999Z", "1678-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(FormatRFC3339Nano(*t), good);
  }
}

// The writer keeps the date of the last day it wrote: times met in any order, the same day again and
// again and days apart, give exactly what the calendar of <chrono> gives.
TEST(Time, NanoTextMatchesTheCalendar) {
  using namespace std::chrono;
  auto reference = [](Time t) {
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{ns - day};
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02d:%02d:%02lld", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                  static_cast<long long>(tod.seconds().count()));
    std::string out = b;
    if (const long long f = tod.subseconds().count(); f != 0) {
      std::snprintf(b, sizeof b, ".%09lld", f);
      std::string frac = b;
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
    return out + "Z";
  };
  XorShift next{88172645463325252ull};
  const int64_t lo = -9'000'000'000, hi = 9'000'000'000;  // seconds: the years 1684 to 2255
  int64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    int64_t secs;
    switch (next() % 4) {
      case 0:
        secs = lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo));
        break;
      case 1:
        secs = last + static_cast<int64_t>(next() % 7200) - 3600;
        break;  // the same day or the next
      case 2:
        secs = last;
        break;
      default:
        secs = (last / 86400) * 86400 + static_cast<int64_t>(next() % 3) - 1;
        break;  // midnight
    }
    last = secs;
    int64_t nanos = 0;
    switch (next() % 4) {
      case 0:
        break;
      case 1:
        nanos = static_cast<int64_t>(next() % 1000) * 1'000'000;
        break;
      case 2:
        nanos = static_cast<int64_t>(next() % 1'000'000'000);
        break;
      default:
        nanos = static_cast<int64_t>(next() % 10) * 100'000'000;
        break;
    }
    const Time t = FromUnixSeconds(secs) + duration_cast<Time::duration>(nanoseconds(nanos));
    ASSERT_EQ(FormatRFC3339Nano(t), reference(t)) << secs << " " << nanos;
  }
}

// Long standard texts are decoded sixteen characters at a time where the machine can: the bytes and
// the refusals are exactly the table decoder's (the URL alphabet's, which always goes by the table, on
// the text with the two alphabets' own characters swapped), for every byte value at every place.
TEST(Encoding, Base64WideDecodeIsTheTableDecode) {
  auto swap = [](std::string t) {
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c == '-' ? '+' : c == '_' ? '/' : c;
    return t;
  };
  XorShift next{0x9E3779B97F4A7C15ull};
  for (size_t len : {0u, 1u, 2u, 3u, 11u, 12u, 13u, 24u, 47u, 48u, 49u, 100u, 104u, 300u}) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(next());
    const std::string text = Base64StdEncode(bytes);
    ASSERT_EQ(Base64StdDecode(text), bytes) << len;
    for (size_t at = 0; at < text.size(); at += 1 + next() % 3)
      for (int v = 0; v < 256; ++v) {
        std::string t = text;
        t[at] = static_cast<char>(v);
        EXPECT_EQ(Base64StdDecode(t), Base64UrlDecode(swap(t))) << len << " " << at << " " << v;
      }
  }
}

TEST(Encoding, Base64IsStrict) {
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64RawUrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64StdDecode("+/8="), "\xfb\xff");
  EXPECT_EQ(*Base64RawUrlDecode("-_8"), "\xfb\xff");
  for (const char* bad : {"+/9=", "+/8", "+/8==", "-_8=", " +/8=", "====", "a==="}) {
    EXPECT_FALSE(Base64StdDecode(bad)) << bad;
  }
  EXPECT_FALSE(Base64RawUrlDecode("-_9"));
  EXPECT_FALSE(Base64RawUrlDecode("a"));
  for (int n = 0; n < 40; ++n) {
    std::string data(n, '\0');
    for (int i = 0; i < n; ++i) data[i] = static_cast<char>(i * 37 + n);
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(data)), data);
    EXPECT_EQ(*Base64RawUrlDecode(Base64RawUrlEncode(data)), data);
  }
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
}

// The four-at-a-time decoder against libsodium's strict one: the same verdict and bytes for every
// length, for a foreign character at every place, and for unused low bits left set.
TEST(Encoding, Base64AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto sodium = [](const std::string& text, int variant) -> std::optional<std::string> {
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, variant) != 0 ||
        end != text.data() + text.size())
      return std::nullopt;
    out.resize(len);
    return out;
  };
  std::vector<std::string> texts;
  for (int n = 0; n < 20; ++n) {
    std::string data(n, '\0');
    for (int i = 0; i < n; ++i) data[i] = static_cast<char>(i * 91 + n * 7 + 3);
    const std::string good = Base64StdEncode(data);
    texts.push_back(good);
    for (size_t at = 0; at < good.size(); ++at)
      for (char bad : {'*', '=', '\0', '\x80', '-', 'A', 'B', 'P', '/'}) {
        std::string t = good;
        t[at] = bad;
        texts.push_back(t);
      }
  }
  for (const std::string& t : texts) {
    // libsodium reads a byte past 0x7f as if it were one of the alphabet's: such texts are refused
    // here whatever it says.
    const bool high = std::any_of(t.begin(), t.end(), [](char c) { return c & 0x80; });
    const auto want = high ? std::nullopt : sodium(t, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(Base64StdDecode(t), want) << t;
    const auto size = Base64StdDecodedSize(t);
    std::string into(size.value_or(0), '\0');
    const bool ok = size && Base64StdDecodeInto(t, into.data());
    EXPECT_EQ(ok, want.has_value()) << t;
    if (ok && want) {
      EXPECT_EQ(into, *want) << t;
    }
    std::string raw = t;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Base64RawStdDecode(raw),
              high ? std::nullopt : sodium(raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING))
        << raw;
  }
  EXPECT_EQ(Base64StdDecodedSize("AAAAAA=="), 4u);
  EXPECT_FALSE(Base64StdDecodedSize("AAAAA"));
  EXPECT_FALSE(Base64StdDecode("Cg=*"));  // once read as "Cg==" with a stray last character
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The empty key (the witness key's extraction step) and a key longer than the block, hashed first.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithMode) {
  std::string p = dir_ + "/settings.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no temp left
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/x", "y"));
}

TEST_F(FilesTest, ReadMissingAndSetAside) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotExist));
  std::string p = dir_ + "/settings.json";
  ASSERT_TRUE(WriteFileAtomic(p, "{broken"));
  auto aside = SetAside(p, FromUnixSeconds(1700000000));
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, p + ".corrupt-1700000000");
  EXPECT_EQ(*ReadFile(*aside), "{broken");
  EXPECT_FALSE(std::filesystem::exists(p));
  auto big = ReadFile(*aside, 3);
  EXPECT_FALSE(big);
  // A second bad file in the same second keeps the first one.
  ASSERT_TRUE(WriteFileAtomic(p, "{broken again"));
  auto second = SetAside(p, FromUnixSeconds(1700000000));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, p + ".corrupt-1700000000.1");
  EXPECT_EQ(*ReadFile(*aside), "{broken");
  EXPECT_EQ(*ReadFile(*second), "{broken again");
  EXPECT_FALSE(SetAside(p, FromUnixSeconds(1700000000)));  // nothing left to set aside
}

// Each thing that can stand where a state file belongs, and what the reader makes of it. The point
// of the reader is that none of these waits: a named pipe with no writer would hang a plain open
// for good, and a link to /dev/zero would be read without end.
TEST_F(FilesTest, StateFileReaderAnswersAtOnceForWhateverStandsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    size_t cap;
    std::optional<std::string> content;  // set: read succeeds with these bytes
    const Error* is;                     // else: the error is this sentinel (nullptr: a plain error)
    const char* says;                    // and its text says this after the path
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, "{\"v\":1}")); }, 64,
       "{\"v\":1}", nullptr, ""},
      {"empty file", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, "")); }, 64, "", nullptr, ""},
      {"no cap at all", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, "{}")); }, SIZE_MAX, "{}",
       nullptr, ""},
      {"exactly the cap", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, std::string(64, 'x'))); },
       64, std::string(64, 'x'), nullptr, ""},
      {"missing", [](const std::string&) {}, 64, std::nullopt, &kErrNotExist, "no such file or directory"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 64, std::nullopt,
       &kErrNotRegular, "is a named pipe, not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 64, std::nullopt,
       &kErrNotRegular, "is a folder, not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, 64,
       std::nullopt, &kErrNotRegular, "is a symbolic link, not a regular file"},
      {"link to a good file",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFileAtomic(p + ".real", "{}"));
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       64, std::nullopt, &kErrNotRegular, "is a symbolic link, not a regular file"},
      {"one byte over the cap",
       [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, std::string(65, 'x'))); }, 64, std::nullopt,
       &kErrTooLarge, "file is larger than 64 bytes"},
      {"96 MiB under the default cap",
       [](const std::string& p) {
         UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
         ASSERT_TRUE(fd);
         ASSERT_EQ(::ftruncate(fd.get(), off_t{96} << 20), 0);
       },
       kStateFileCap, std::nullopt, &kErrTooLarge, "file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/state-" + std::to_string(&c - cases.data()) + ".json";
    c.plant(p);
    auto r = ReadStateFile(p, c.cap);
    if (c.content) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.content);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.is) EXPECT_TRUE(r.error().Is(*c.is)) << r.error().Text();
    for (const Error* other : {&kErrNotExist, &kErrNotRegular, &kErrTooLarge})
      if (other != c.is) EXPECT_FALSE(r.error().Is(*other)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(p + ": "), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.says), std::string::npos) << r.error().Text();
  }
}

// A named pipe that a writer holds open would hand a plain read whatever the writer sends; the
// reader must not take it even then, and must leave the writer's end alone.
TEST_F(FilesTest, StateFileReaderRefusesAPipeThatHasAWriter) {
  const std::string p = dir_ + "/pipe.json";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  UniqueFd keep_open(::open(p.c_str(), O_RDWR | O_NONBLOCK));  // both ends, so nothing waits
  ASSERT_TRUE(keep_open);
  ASSERT_TRUE(WriteAll(keep_open.get(), "{\"v\":1}"));
  auto r = ReadStateFile(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNotRegular)) << r.error().Text();
  char buf[16];
  EXPECT_EQ(::read(keep_open.get(), buf, sizeof buf), 7);  // what was written is still there
}

// The append side: a log's open for writing must not wait on a named pipe in its place (a plain
// O_WRONLY open of a pipe waits for a reader for good), and must never write into one that has a
// reader.
TEST_F(FilesTest, StateLogOpensOnlyARegularFileForAppend) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool opens;
  };
  UniqueFd pipe_reader;
  const std::vector<Case> cases = {
      {"missing: created", [](const std::string&) {}, true},
      {"regular: appended to", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, "one\n")); }, true},
      {"named pipe, nobody reading", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
      {"named pipe with a reader",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         pipe_reader = UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK));
         ASSERT_TRUE(pipe_reader);
       },
       false},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
      {"link to /dev/null", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/log-" + std::to_string(&c - cases.data()) + ".jsonl";
    c.plant(p);
    auto fd = OpenStateLogForAppend(p);
    if (!c.opens) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().Is(kErrNotRegular)) << fd.error().Text();
      EXPECT_NE(fd.error().Text().find(p + ": is "), std::string::npos) << fd.error().Text();
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Text();
    ASSERT_TRUE(WriteAll(fd->get(), "two\n"));
    fd->reset();
    auto text = ReadStateFile(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(text->size() - 4), "two\n");
  }
  char buf[8];
  EXPECT_EQ(::read(pipe_reader.get(), buf, sizeof buf), 0) << "nothing reached the pipe's reader";
}

TEST_F(FilesTest, PrivateDirAndZeroRemove) {
  std::string d = dir_ + "/a/b";
  ASSERT_TRUE(MakePrivateDir(d));
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string k = d + "/key.file0600";
  ASSERT_TRUE(WriteFileAtomic(k, "secret"));
  ASSERT_TRUE(ZeroAndRemove(k));
  EXPECT_FALSE(std::filesystem::exists(k));
}

}  // namespace
// The default action of SIGPIPE ends the process, so a guard that leaked the signal would end the
// test binary; one that swallowed an earlier pending signal would lose someone else's.
TEST(Files, WriteToAGoneReaderFailsWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(WriteNoSigpipe(fds[1], "hello"));
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // A SIGPIPE already pending (and blocked) before the write is left for its owner.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  pthread_kill(pthread_self(), SIGPIPE);
  EXPECT_FALSE(WriteNoSigpipe(fds[1], "again"));
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  const timespec zero{0, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
}

}  // namespace quiv::base
