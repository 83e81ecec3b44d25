/*
 * Tests the cache's byte formats at three levels. Known answers pin the subkeys, the entry names
 * and one sealed key file, and a Python script, where its modules are installed, checks sealing
 * and opening against a separate implementation. The remaining tests probe edges: padded sizes,
 * index row limits, damaged or malformed entries and the shape of folder paths. Malformed heads
 * are built with Head and sealed with SealFile, so that they pass decryption and reach the checks
 * behind it.
 */
#include "internal/pixcache/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "internal/base/encoding.h"
#include "testing/vectors/vector_script.h"

namespace quiv::pixcache {
namespace {

// Counts upward byte by byte, giving fixed and recognisable keys and plaintexts. Bytes(100, 32)
// runs past 127, so it also covers values that are negative where char is signed.
std::string Bytes(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(from + i));
  return s;
}
std::string Hex(std::string_view b) { return base::HexEncode(b); }
std::string Unhex(std::string_view h) { return base::HexDecode(h).value_or(""); }

bool ScriptHere() {
  // The static makes the Python probe run once per process; its exit status is non-zero when
  // either module cannot be imported.
  static const bool ok = std::system("/usr/bin/python3 -c 'import nacl, cryptography' >/dev/null 2>&1") == 0;
  return ok;
}
std::optional<std::string> Script(const std::vector<std::string>& args) {
  return testvec::RunVectorScript(
      std::string(QUIV_SOURCE_DIR) + "/daemon/internal/pixcache/testdata/make_vectors.py", args);
}

// The head of an entry plaintext: version, class, mime, 0, width, height, length.
std::string Head(uint8_t ver, char cls, uint8_t mime, uint32_t w, uint32_t h, uint32_t len) {
  // The braces build a string of exactly four characters, keeping the zero byte that a C string
  // would end at. The three numbers follow with the highest byte first, for 16 bytes in all.
  std::string s{char(ver), cls, char(mime), 0};
  for (uint32_t v : {w, h, len}) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xff));
  }
  return s;
}

// Fixed once: the labels and contexts are part of the file format and must never change.
TEST(PixcacheFormat, KnownAnswersFixTheContextsAndNames) {
  auto sk = DeriveSubkeys(Bytes(0, 32));
  ASSERT_TRUE(sk);
  EXPECT_EQ(Hex(sk->name.view()), "453b641cdfbb312651d2371b039cab7b4e0bddc6e59b7203185725c045894dc0");
  EXPECT_EQ(Hex(sk->seal.view()), "f06a85e0367fca21c78d5dd784fd32f76b6b2347483139291f889c79b6c230ef");
  EXPECT_EQ(Hex(sk->index.view()), "eb1693e72131a0f0a974a197816fe883d8cc4c5491157d57d5dc60487e3013ce");

  const std::string key = Unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(EntryName(key, 't', "ab", "c"), "9f1182083d791ae91fed55180059d7ee");
  EXPECT_EQ(EntryName(key, 't', "a", "bc"), "be012e6a96a7216fed88cd899c6db0a8");
  EXPECT_NE(EntryName(key, 't', "ab", "c"), EntryName(key, 'y', "ab", "c"));
  // An empty second string and a single zero byte differ in their length prefix, 0 against 1, as
  // well as in content.
  EXPECT_NE(EntryName(key, 'f', "v1", ""), EntryName(key, 'f', "v1", std::string(1, '\0')));

  // A key file sealed by the script with a fixed nonce opens here, and only for its atom and device.
  const std::string file = Unhex(
      "5156706b01000102030405060708090a0b0c0d0e0f1011121314151617d36ce2965d516d327b8325522322498d6c6a6b1ca097"
      "3d"
      "ecf0738c1df408847383e5df74ccb5ebbaa42b5c427d70816e");
  // Atom and device enter only through the additional data, so a wrong one below fails at the tag.
  // The last case asks for another magic and is refused before decryption.
  auto plain = OpenFile(kKeyMagic, Bytes(32, 32), file, KeyFileAD("42", "dev-1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), Bytes(100, 32));
  EXPECT_FALSE(OpenFile(kKeyMagic, Bytes(32, 32), file, KeyFileAD("43", "dev-1")));
  EXPECT_FALSE(OpenFile(kKeyMagic, Bytes(32, 32), file, KeyFileAD("42", "dev-2")));
  EXPECT_FALSE(OpenFile(kIndexMagic, Bytes(32, 32), file, KeyFileAD("42", "dev-1")));
}

TEST(PixcacheFormat, TheScriptReadsWhatWeSealAndWeReadWhatItSeals) {
  if (!ScriptHere()) GTEST_SKIP() << "python3 with nacl and cryptography is not here";
  auto sk = DeriveSubkeys(Bytes(7, 32));
  ASSERT_TRUE(sk);
  const std::string key = Bytes(50, 32), plain = Bytes(1, 40), nonce = Bytes(9, 24);
  struct Kind {
    std::string_view magic;
    std::string ad;
  };
  // The three kinds differ in both magic and additional data, while key and plaintext stay the
  // same for all of them.
  const std::vector<Kind> kinds = {{kKeyMagic, KeyFileAD("42", "laptop")},
                                   {kIndexMagic, std::string(kIndexLabel)},
                                   {kEntryMagic, EntryAD(std::string(32, 'a'))}};
  const std::string name = EntryName(sk->name.view(), 't', "k", "thumb");
  auto entry = SealEntry(sk->seal.view(), name, 't', 2, 160, 90, "PNGBYTES");
  ASSERT_TRUE(entry);

  // One run of the script: subkeys, a name, each kind opened and sealed, and an entry read.
  std::vector<std::string> args = {"subkeys", Hex(Bytes(7, 32)), "--",       "name", Hex(sk->name.view()),
                                   "y",       Hex("key"),        Hex("card")};
  std::vector<std::string> ours;
  for (const auto& k : kinds) {
    auto sealed = SealFile(k.magic, key, plain, k.ad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + kFileOverhead);
    ours.push_back(*sealed);
    // The values go over in hex because magic, keys and sealed bytes may contain zero bytes, which
    // a command-line argument cannot carry. A "--" separates one command from the next.
    for (auto a : {std::string("--"), std::string("open"), Hex(k.magic), Hex(key), Hex(*sealed), Hex(k.ad)}) {
      args.push_back(a);
    }
    for (auto a : {std::string("--"), std::string("seal"), Hex(k.magic), Hex(key), Hex(nonce), Hex(plain),
                   Hex(k.ad)}) {
      args.push_back(a);
    }
  }
  for (auto a : {std::string("--"), std::string("entry"), Hex(sk->seal.view()), Hex(name), Hex(*entry)}) {
    args.push_back(a);
  }
  auto out = Script(args);
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  std::stringstream ss(*out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 + 2 * kinds.size() + 1);
  EXPECT_EQ(lines[0], Hex(sk->name.view()) + " " + Hex(sk->seal.view()) + " " + Hex(sk->index.view()));
  EXPECT_EQ(lines[1], EntryName(sk->name.view(), 'y', "key", "card"));
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(lines[2 + 2 * i], Hex(plain)) << i;
    auto back = OpenFile(kinds[i].magic, key, Unhex(lines[3 + 2 * i]), kinds[i].ad);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->view(), plain);
  }
  // The last number is the plaintext length. The 8 picture bytes and 16 head bytes make 24, which
  // Padme leaves as it is.
  EXPECT_EQ(lines.back(), "t 2 160 90 " + Hex("PNGBYTES") + " " + std::to_string(Padme(8 + 16)));
}

TEST(PixcacheFormat, PadmeTable) {
  struct Case {
    size_t picture, plaintext;
  };
  // For 49152 the length with head is 49168, where the step is 2048 and the result 51200. The last
  // two cases sit on either side of a power of two: 1048576 stays unchanged, while one byte more
  // rounds up to 33 * 32768 = 1081344.
  for (const Case& c : {Case{1, 18}, Case{1000, 1024}, Case{49152, 51200}, Case{524288, 33 * 16384},
                        Case{1048560, 1048576}, Case{1048561, 33 * 32768}}) {
    EXPECT_EQ(Padme(c.picture + 16), c.plaintext) << c.picture;
    auto file =
        SealEntry(std::string(32, 's'), std::string(32, 'b'), 'a', 1, 1, 1, std::string(c.picture, 'x'));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), c.plaintext + 45) << c.picture;
  }
  // These lengths bypass the head: 0 and 1 return early, and 17 has a step of 2, so it becomes 18.
  EXPECT_EQ(Padme(0), 0u);
  EXPECT_EQ(Padme(1), 1u);
  EXPECT_EQ(Padme(17), 18u);
}

TEST(PixcacheFormat, IndexEdges) {
  auto empty = EncodeIndex({});
  // An empty table is still five bytes, the version 1 and a count of zero.
  EXPECT_EQ(Hex(empty.view()), "0100000000");
  auto back = DecodeIndex(empty.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  IndexTable t;
  // This fills the index to kIndexMaxRows. The first five rows have a negative last use, so the
  // round trip also covers negative numbers stored as unsigned.
  for (int i = 0; i < 16384; ++i) {
    t[fmt::format("{:032x}", i)] = IndexEntry{i % 2 ? 'f' : 'y', 1000 + i, -5 + i};
  }
  t["not-hex"] = IndexEntry{'a', 1, 1};
  auto full = EncodeIndex(t);
  // The "not-hex" row had room reserved but is not written, so a size of 475141 also shows that
  // the spare 29 bytes were cut off.
  EXPECT_EQ(full.size(), 5 + 29 * 16384u);
  auto decoded = DecodeIndex(full.view());
  ASSERT_TRUE(decoded);
  t.erase("not-hex");
  ASSERT_EQ(decoded->size(), t.size());
  for (const auto& [name, e] : t) {
    const auto& d = decoded->at(name);
    EXPECT_TRUE(d.cls == e.cls && d.size == e.size && d.used == e.used) << name;
  }

  // EncodeIndex writes the extra row without complaint; the row limit is enforced when decoding.
  IndexTable over = t;
  over[fmt::format("{:032x}", 99999)] = IndexEntry{'a', 1, 1};
  EXPECT_FALSE(DecodeIndex(EncodeIndex(over).view())) << "16,385 rows";

  std::string plain = std::string(full.view());
  // The three lengths are too short for the version and count, one byte too long, and one byte too
  // short for the stated rows.
  EXPECT_FALSE(DecodeIndex(plain.substr(0, 4)));
  EXPECT_FALSE(DecodeIndex(plain + "x"));
  EXPECT_FALSE(DecodeIndex(plain.substr(0, plain.size() - 1)));
  plain[0] = 2;
  EXPECT_FALSE(DecodeIndex(plain));

  // Rows of a class the cache does not keep are skipped, the others kept.
  IndexTable three = {{std::string(32, '1'), {'a', 1, 1}},
                      {std::string(32, '2'), {'c', 1, 1}},
                      {std::string(32, '3'), {'z', 1, 1}},
                      {std::string(32, '4'), {'n', 2, 2}}};
  // EncodeIndex does not look at the class, so all four rows are written, and it is DecodeIndex
  // that drops c and z.
  auto some = DecodeIndex(EncodeIndex(three).view());
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
  EXPECT_TRUE(some->count(std::string(32, '1')) && some->count(std::string(32, '4')));
}

TEST(PixcacheFormat, EntryRefusals) {
  const std::string key(32, 'k'), name = std::string(32, 'c');
  auto good = SealEntry(key, name, 'y', 1, 480, 360, "JPEG");
  ASSERT_TRUE(good);
  auto opened = OpenEntry(key, name, 'y', *good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data.view(), "JPEG");
  EXPECT_EQ(opened->mime, "image/jpeg");
  EXPECT_EQ(opened->width, 480u);
  EXPECT_FALSE(OpenEntry(key, name, 't', *good)) << "another class";
  // The name is part of the additional data, so the same bytes under another name fail at the tag.
  EXPECT_FALSE(OpenEntryAny(key, std::string(32, 'd'), *good)) << "renamed";
  std::string version = *good;
  // Offset 4 is the version byte inside the magic, so this file is refused before any decryption.
  version[4] = 2;
  EXPECT_FALSE(OpenEntryAny(key, name, version));
  // An entry file has at least 45 bytes, so 44 fails the length check.
  EXPECT_FALSE(OpenEntryAny(key, name, good->substr(0, 44)));
  std::string flipped = *good;
  // The ciphertext starts at offset 29, after magic and nonce, so this flips one bit inside it and
  // the tag no longer matches.
  flipped[40] ^= 1;
  EXPECT_FALSE(OpenEntryAny(key, name, flipped));

  // Heads that the AEAD accepts but the cache does not.
  struct Case {
    const char* what;
    std::string plain;
  };
  // Each case spoils one thing in a head that would otherwise pass. With four bytes after the
  // head, a stated length of 5 reaches past the end. The short case has 15 bytes, one less than a
  // head.
  const std::vector<Case> cases = {
      {"width 0", Head(1, 'a', 1, 0, 1, 4) + "abcd"},
      {"height 32769", Head(1, 'a', 1, 1, 32769, 4) + "abcd"},
      {"mime 3", Head(1, 'a', 3, 1, 1, 4) + "abcd"},
      {"length past the end", Head(1, 'a', 1, 1, 1, 5) + "abcd"},
      {"length 0", Head(1, 'a', 1, 1, 1, 0) + "abcd"},
      {"class c", Head(1, 'c', 1, 1, 1, 4) + "abcd"},
      {"head version 2", Head(2, 'a', 1, 1, 1, 4) + "abcd"},
      {"short", Head(1, 'a', 1, 1, 1, 4).substr(0, 15)},
  };
  for (const auto& c : cases) {
    auto file = SealFile(kEntryMagic, key, c.plain, EntryAD(name));
    ASSERT_TRUE(file);
    auto got = OpenEntryAny(key, name, *file);
    ASSERT_FALSE(got) << c.what;
    // The caller sees the same error whichever check refused the file.
    EXPECT_TRUE(got.error().Is(kErrDoesNotOpen));
  }
  // Both sides equal kMaxSide, which is still allowed. The plaintext has 23 bytes, a length Padme
  // would not produce, and ends in non-zero padding, yet it opens.
  auto edge = SealFile(kEntryMagic, key, Head(1, 'n', 2, 32768, 32768, 4) + "abcd" + std::string(3, '\x7f'),
                       EntryAD(name));
  ASSERT_TRUE(edge);
  EXPECT_TRUE(OpenEntryAny(key, name, *edge)) << "largest sides, padding not checked";
}

TEST(PixcacheFormat, ValidDirTable) {
  struct Case {
    const char* dir;
    bool ok;
  };
  // The accepted rows cover the five parent names, and those under /srv have just three parts, the
  // fewest allowed. "/cache/pictures" has an accepted parent name but only two parts, so it fails.
  for (const Case& c : {
           Case{"/Users/u/Library/Caches/Quivlets Node/pictures", true},
           Case{"/home/u/.cache/quivlets-node/pictures", true},
           Case{"/tmp/x/cache/pictures", true},
           Case{"/srv/Quivlets Node (test)/pictures", true},
           Case{"/srv/quivlets-node-test/pictures", true},
           Case{"home/u/.cache/quivlets-node/pictures", false},
           Case{"/home/u/.cache/quivlets-node/pictures/", false},
           Case{"/home/u/.cache/quivlets-node/pics", false},
           Case{"/home/u/.cache/other/pictures", false},
           Case{"/cache/pictures", false},
           Case{"/pictures", false},
           Case{"/home/u//quivlets-node/pictures", false},
           Case{"/home/u/./quivlets-node/pictures", false},
           Case{"/home/u/../quivlets-node/pictures", false},
       }) {
    EXPECT_EQ(ValidDir(c.dir), c.ok) << c.dir;
  }
}

}  // namespace
}  // namespace quiv::pixcache
