/*
 * Tests the ss1 sealing and opening calls from four sides: stored known answers, an outside
 * script, streams built straight on libsodium, and the chunk-at-a-time classes checked against the
 * whole-object calls. A fixed key and a fixed header make most sealed objects repeatable, so
 * results can be compared byte for byte. One table of damaged or malformed objects, each with its
 * expected error code, drives both the opener that returns a buffer and the one that fills the
 * caller's. Round trips use sizes around the 65536-byte piece boundary, where the chunk count
 * changes.
 */
#include "internal/envelope/ss1.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/envelope/envelope_test_util.h"
#include "testing/tmptree.h"

namespace quiv::envelope {
namespace {

using testutil::Unhex;
using testutil::Vectors;

const std::string kKey(32, 'k');

// The constant header makes equal inputs seal to equal bytes. A failed seal is recorded as a test
// failure and gives an empty string, so the caller goes on instead of dereferencing an error.
std::string Seal(std::string_view pt, std::string_view key = kKey) {
  auto s = SS1SealWithHeader(pt, key, std::string(24, 'h'));
  EXPECT_TRUE(s);
  return s ? s->str() : std::string();
}

// Folds success and failure into one string, so a table row can be checked with a single
// comparison.
std::string Code(const Result<keys::SecureBytes>& r) { return r ? "ok" : CodeOf(r.error()); }

TEST(SS1, KnownAnswersBothWays) {
  for (const auto& c : Vectors()["ss1"]) {
    const std::string key = Unhex(c["key"].get<std::string>());
    const std::string header = Unhex(c["header"].get<std::string>());
    const std::string pt = testutil::Filler(c["size"], c["seed"]);
    auto sealed = SS1SealWithHeader(pt, key, header);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->size(), SS1CipherSize(pt.size()));
    EXPECT_EQ(base::HexEncode(keys::Sha256(*sealed)), c["sealed_sha256"]) << "size " << pt.size();
    // Only some vectors carry the full sealed bytes; the others are pinned by size and hash alone.
    if (c.contains("sealed")) {
      EXPECT_EQ(base::HexEncode(*sealed), c["sealed"]);
    }
    auto opened = SS1Open(*sealed, key);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), pt);
  }
}

TEST(SS1, TheScriptOpensWhatWeSeal) {
  if (!testutil::ScriptAvailable()) GTEST_SKIP() << "no python3-nacl";
  // 131079 bytes make three chunks: two full ones and a last one of 7 bytes.
  const std::string pt = testutil::Filler(2 * 65536 + 7, 99);
  auto sealed = SS1Seal(pt, kKey);
  ASSERT_TRUE(sealed);
  char path[] = "/tmp/ss1-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Registered before the later assertions, because a failing ASSERT returns from the test at once
  // and would skip the unlink below.
  quiv::testkit::RemoveWhenTestEnds(path);
  ASSERT_EQ(write(fd, sealed->data(), sealed->size()), static_cast<ssize_t>(sealed->size()));
  close(fd);
  auto out = testutil::RunScript({"open-ss1", base::HexEncode(kKey), path});
  unlink(path);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::to_string(pt.size()) + " " + base::HexEncode(keys::Sha256(pt)));
}

// An empty plaintext still has one chunk: 24 + 17 = 41. One full piece gives 65536 + 17 + 24 =
// 65577, and one byte more adds a second chunk: 65537 + 34 + 24 = 65595. The 4 GiB case has 65536
// chunks and checks that the arithmetic does not wrap at 32 bits.
TEST(SS1, Sizes) {
  EXPECT_EQ(Seal("").size(), 41u);
  EXPECT_EQ(Seal(std::string(65536, 'a')).size(), 65577u);
  EXPECT_EQ(Seal(std::string(65537, 'a')).size(), 65595u);
  EXPECT_EQ(SS1CipherSize(0), 41u);
  EXPECT_EQ(SS1CipherSize(4294967296ull), 4294967296ull + 17ull * 65536 + 24);
  EXPECT_EQ(SS1Open(Seal(""), kKey)->size(), 0u);
}

// A stream written with libsodium directly, with the given pieces and tags.
std::string RawStream(const std::vector<std::pair<std::string, uint8_t>>& chunks,
                      std::string_view key = kKey) {
  crypto_secretstream_xchacha20poly1305_state st;
  std::string out(24, '\0');
  // init_push writes a random header into the first 24 bytes of the string, so these streams
  // differ from run to run and only their error codes can be compared.
  crypto_secretstream_xchacha20poly1305_init_push(&st, reinterpret_cast<unsigned char*>(out.data()),
                                                  reinterpret_cast<const unsigned char*>(key.data()));
  for (const auto& [piece, tag] : chunks) {
    std::string c(piece.size() + 17, '\0');
    crypto_secretstream_xchacha20poly1305_push(&st, reinterpret_cast<unsigned char*>(c.data()), nullptr,
                                               reinterpret_cast<const unsigned char*>(piece.data()),
                                               piece.size(), nullptr, 0, tag);
    out += c;
  }
  return out;
}

// One row: a label for failure messages, the object, the key to open it with (some rows vary only
// that) and the expected error code.
struct Refused {
  const char* name;
  std::string data;
  std::string key;
  const char* code;
};

// Sealed objects each opener must refuse, with the code it gives.
std::vector<Refused> RefusedObjects() {
  const std::string full(65536, 'f');
  const std::string two = Seal(full + "tail");
  std::string flipped = two;
  // Offset 100 lies in the first chunk, which covers bytes 24 to 65576, so the refusal comes
  // before any piece is accepted.
  flipped[100] ^= 1;
  // The one-byte tail keeps both swapped chunks full and non-final. Their plaintexts are equal,
  // but their sealed bytes differ because the stream state advances with each chunk.
  std::string swapped = Seal(full + full + "x");
  // Swap the two full chunks.
  std::string a = swapped.substr(24, 65553), b = swapped.substr(24 + 65553, 65553);
  swapped.replace(24, 65553, b);
  swapped.replace(24 + 65553, 65553, a);
  // Where the damage falls on the 65553-byte chunk grid decides the code. Bytes after a full final
  // chunk start a new chunk, hence trailing, while bytes after a short one are read as part of it
  // and break its tag, hence auth. Likewise a cut on the grid leaves only valid chunks, hence
  // truncated, and a remainder of 16 bytes cannot even hold the 17 bytes of overhead, hence short.
  return {
      {"40 bytes", std::string(40, 'x'), kKey, "short"},
      {"31-byte key", Seal("x"), std::string(31, 'k'), "bad-key"},
      {"wrong key", Seal("x"), std::string(32, 'w'), "auth"},
      {"only a message chunk", RawStream({{"", 0}}), kKey, "truncated"},
      {"full final then more", RawStream({{full, 3}}) + "more bytes here!!!", kKey, "trailing"},
      {"short final then more", Seal("abc") + "zz", kKey, "auth"},
      {"flipped byte", flipped, kKey, "auth"},
      {"swapped chunks", swapped, kKey, "auth"},
      {"cut after first chunk", two.substr(0, 24 + 65553), kKey, "truncated"},
      {"cut inside the last chunk", two.substr(0, two.size() - 1), kKey, "auth"},
      {"tail of 16 bytes", two.substr(0, 24 + 65553 + 16), kKey, "short"},
      {"push tag", RawStream({{"abc", 1}}), kKey, "bad-tag"},
      {"rekey tag", RawStream({{full, 2}, {"x", 3}}), kKey, "bad-tag"},
      {"other chunk size", RawStream({{std::string(32768, 'a'), 0}, {"x", 3}}), kKey, "auth"},
      {"other chunk size, larger", RawStream({{std::string(65536 * 2, 'a'), 3}}), kKey, "auth"},
  };
}

TEST(SS1, Refusals) {
  const std::string full(65536, 'f');
  const auto cases = RefusedObjects();
  for (const auto& c : cases) EXPECT_EQ(Code(SS1Open(c.data, c.key)), c.code) << c.name;
  // The control case: a hand-built stream with the right sizes and tags opens, so the refusals of
  // the other raw streams come from what they change.
  EXPECT_EQ(Code(SS1Open(RawStream({{full, 0}, {"ok", 3}}), kKey)), "ok");

  auto bad = SS1Seal("x", std::string(31, 'k'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "envelope: refused (bad-key): ss1 key must be 32 bytes");
  EXPECT_EQ(CodeOf(SS1SealWithHeader("x", std::string(31, 'k'), std::string(24, 'h')).error()), "bad-key");
  EXPECT_EQ(CodeOf(SS1SealWithHeader("x", kKey, std::string(23, 'h')).error()), "short");
  EXPECT_EQ(SS1Open(Seal("x"), std::string(31, 'k')).error().Text(),
            "envelope: refused (bad-key): ss1 key must be 32 bytes");
}

// Into a caller's buffer: a buffer one byte short is refused untouched, an exact one takes the same
// bytes the whole-object calls give, and nothing is written past what is given back. The largest
// object spans several huge pages, where the whole-object seal lays out its own buffer for them.
TEST(SS1, IntoACallersBuffer) {
  const std::string header(24, 'h');
  for (size_t size :
       {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(3 * 65536 + 5), (size_t(5) << 20) + 3}) {
    const std::string pt = testutil::Filler(size, 7);
    const std::string sealed = SS1SealWithHeader(pt, kKey, header)->str();
    ASSERT_EQ(SS1PlainSize(sealed.size()), size);

    // Eight spare bytes of a known fill show both that a refusal writes nothing and that a success
    // stops in time.
    std::vector<uint8_t> out(sealed.size() + 8, 0xAA);
    auto shorter = SS1SealInto(pt, kKey, header, {out.data(), sealed.size() - 1});
    ASSERT_FALSE(shorter);
    EXPECT_EQ(CodeOf(shorter.error()), "short");
    EXPECT_EQ(out, std::vector<uint8_t>(sealed.size() + 8, 0xAA)) << size;
    // The span is 8 bytes longer than needed, so the length given back must be the sealed size and
    // not the buffer's.
    auto n = SS1SealInto(pt, kKey, header, out);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, sealed.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data()), *n), sealed);
    EXPECT_EQ(out.back(), 0xAA);

    std::vector<uint8_t> back(size + 8, 0xAA);
    // Size 0 has no smaller buffer to try, and size - 1 would wrap around to a huge length.
    if (size > 0) {
      auto too_small = SS1OpenInto(sealed, kKey, {back.data(), size - 1});
      ASSERT_FALSE(too_small);
      EXPECT_EQ(CodeOf(too_small.error()), "short");
      EXPECT_EQ(back, std::vector<uint8_t>(size + 8, 0xAA)) << size;
    }
    auto opened = SS1OpenInto(sealed, kKey, {back.data(), size});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, size);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back.data()), size), pt);
    EXPECT_EQ(back.back(), 0xAA);
  }
  // 40 is one byte below the smallest object. The result 0 is also what a valid 41-byte object
  // gives, so it does not tell the two apart.
  EXPECT_EQ(SS1PlainSize(40), 0u);
  // With no room at all the answer is still bad-key, so the key is checked ahead of the buffer.
  EXPECT_EQ(CodeOf(SS1SealInto("x", std::string(31, 'k'), header, {}).error()), "bad-key");
  EXPECT_EQ(CodeOf(SS1SealInto("x", kKey, std::string(23, 'h'), {}).error()), "short");
}

// Refused part way, opening into a caller's buffer leaves none of what it opened: each byte is
// zero or as it was. Several rows open a whole 64 KiB chunk before the refusal.
TEST(SS1, OpenIntoLeavesNoPlaintextWhenRefused) {
  for (const auto& c : RefusedObjects()) {
    // Larger than the biggest plaintext in the table (131073 bytes), so no row is refused for lack
    // of room.
    std::vector<uint8_t> out(3 * 65536, 0xAA);
    auto got = SS1OpenInto(c.data, c.key, out);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
    size_t left = 0;
    // The table's plaintexts are ASCII text, never 0 or 0xAA, so any byte left from them is
    // counted.
    for (uint8_t b : out) left += b != 0 && b != 0xAA;
    EXPECT_EQ(left, 0u) << c.name;
  }
}

TEST(SS1, StreamingMatchesTheWholeObject) {
  const std::string pt = testutil::Filler(3 * 65536 + 5, 3);
  const std::string header(24, 'h');
  SS1Writer w;
  ASSERT_TRUE(w.BeginWithHeader(kKey, header));
  // Push appends chunks only; the caller has to put the header in front.
  std::string out = header;
  for (size_t off = 0; off < pt.size(); off += 65536) {
    const std::string_view piece = std::string_view(pt).substr(off, 65536);
    // 196613 bytes go in as four pieces; only at offset 196608 does the test for the last one
    // hold, with 5 bytes left.
    ASSERT_TRUE(w.Push(piece, off + 65536 >= pt.size(), out));
  }
  EXPECT_TRUE(w.finished());
  EXPECT_FALSE(w.Push("x", true, out));
  // Also shows that the refused push above appended nothing.
  EXPECT_EQ(out, SS1SealWithHeader(pt, kKey, header)->view());

  SS1Writer bad;
  ASSERT_TRUE(bad.BeginWithHeader(kKey, header));
  std::string sink;
  EXPECT_FALSE(bad.Push("short but not last", false, sink));

  SS1Reader r;
  ASSERT_TRUE(r.Begin(kKey, std::string_view(out).substr(0, 24)));
  std::string back;
  std::vector<uint8_t> buf(65536);
  for (size_t off = 24; off < out.size(); off += 65553) {
    auto n = r.Pull(std::string_view(out).substr(off, 65553), buf.data());
    ASSERT_TRUE(n) << n.error();
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(back, pt);
  // A genuine first chunk is used, so the refusal rests on the stream having ended.
  EXPECT_EQ(CodeOf(r.Pull(std::string_view(out).substr(24, 65553), buf.data()).error()), "trailing");

  SS1Reader early;
  ASSERT_TRUE(early.Begin(kKey, std::string_view(out).substr(0, 24)));
  ASSERT_TRUE(early.Pull(std::string_view(out).substr(24, 65553), buf.data()));
  // The chunk read so far was authentic, so only Finish can reveal that the rest is absent.
  EXPECT_EQ(CodeOf(early.Finish().error()), "truncated");
}

}  // namespace
}  // namespace quiv::envelope
