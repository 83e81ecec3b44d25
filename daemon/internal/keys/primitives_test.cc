/*
 * Checks the key primitives from several sides: against stored vectors, against libsodium called
 * directly, and against an independent script that opens what this code seals. The stored vectors
 * come from that script, and one test reruns it to confirm that the two still agree. The first
 * group covers the buffers the primitives return, which share process-wide state: a release
 * observer and the mappings kept idle for reuse. Tests that touch this state set it up first and
 * clear it before they end, so they do not depend on what ran before. Tests that need the script
 * skip themselves when it cannot run.
 */
#include "internal/keys/primitives.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/keys/keys_test_util.h"

namespace quiv::keys {
namespace {

using testutil::Hex;
using testutil::RunScript;
using testutil::ScriptAvailable;
using testutil::Unhex;
using testutil::Vectors;

TEST(Vectors, CommittedFileIsTheScriptsOutput) {
  if (!ScriptAvailable()) GTEST_SKIP() << "python3-nacl is not installed";
  // With no arguments the script prints the complete set of vectors as JSON. Both sides are
  // compared as parsed values, so spacing and the order of object keys do not matter.
  auto out = RunScript({});
  ASSERT_TRUE(out);
  EXPECT_EQ(nlohmann::json::parse(*out), Vectors());
}

// ---- SecureBytes and Wipe -----------------------------------------------------------------------

TEST(SecureBytes, CopiesMovesComparesAndZeroes) {
  SecureBytes a = SecureBytes::From("secret");
  EXPECT_EQ(a.view(), "secret");
  EXPECT_FALSE(a.locked());
  // The clone has storage of its own, so it still compares equal after its source is moved from.
  // The two failing comparisons cover a changed last byte and a missing one.
  SecureBytes b = a.Clone();
  EXPECT_TRUE(b.Equals("secret"));
  EXPECT_FALSE(b.Equals("secreT"));
  EXPECT_FALSE(b.Equals("secre"));
  SecureBytes c = std::move(a);
  // Reading a moved-from object is deliberate here: a move must leave the source empty, or two
  // objects would own one buffer and both would release it.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.view(), "secret");
  c.Truncate(3);
  EXPECT_EQ(c.view(), "sec");
  // Wipe zeroes the bytes but keeps the size, so three zero bytes remain of the truncated "sec".
  // Reset is the call that also gives up the buffer and leaves the object empty.
  c.Wipe();
  EXPECT_EQ(c.view(), std::string(3, '\0'));
  c.Reset();
  EXPECT_TRUE(c.empty());

  SecureBytes l = SecureBytes::LockedFrom(std::string(32, 'k'));
  EXPECT_TRUE(l.locked());
  EXPECT_EQ(l.view(), std::string(32, 'k'));
  // A clone stays in the same kind of memory as its source. If it fell back to the plain heap,
  // copying a locked key would quietly lose the protection.
  SecureBytes l2 = l.Clone();
  EXPECT_TRUE(l2.locked());
  EXPECT_TRUE(l2.Equals(l.view()));
  EXPECT_EQ(SecureBytes::Locked(5).view(), std::string(5, '\0'));  // not sodium's marker bytes
  EXPECT_EQ(SecureBytes(4).view(), std::string(4, '\0'));
}

// The observer is a plain function pointer and can carry no context, so the running test reaches
// its own vector through this pointer. Null means that nothing is recorded.
std::vector<std::string>* released = nullptr;
void Observe(const uint8_t* data, size_t size) {
  // The bytes are copied during the call because the buffer is about to be given back and must not
  // be read later.
  if (released != nullptr) released->emplace_back(reinterpret_cast<const char*>(data), size);
}

TEST(SecureBytes, EveryBufferIsGivenBackThroughTheZeroingPath) {
  std::vector<std::string> seen;
  released = &seen;
  // The pointer is set before the observer is installed, and the inner block ends every buffer's
  // life while both are in place. Buffers created before this point and released inside the block
  // would be counted too.
  SetReleaseObserverForTest(&Observe);
  {
    SecureBytes a = SecureBytes::From("heap key");
    SecureBytes b = SecureBytes::LockedFrom("locked key");
    SecureBytes moved = std::move(a);
  }
  // The observer is removed before the vector goes out of scope; otherwise a later release would
  // append to a destroyed object.
  SetReleaseObserverForTest(nullptr);
  released = nullptr;
  // Three objects are destroyed but two buffers exist: "heap key", which passed from a to moved,
  // and "locked key". A count of three would mean that the move left ownership behind.
  ASSERT_EQ(seen.size(), 2u);  // the moved-from buffer owns nothing
}

// The Rss (bytes) and VmFlags of the mapping that starts at `p`, from /proc/self/smaps.
std::pair<int64_t, std::string> MappingOf(const void* p) {
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return {-1, ""};
  char line[512];
  bool in = false;
  // Stays -1 unless a mapping begins exactly at p, which lets the caller tell "not found" from a
  // mapping with no resident pages.
  int64_t rss = -1;
  std::string flags;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    // A mapping's header starts with two hexadecimal addresses joined by a dash, and both must
    // parse. One is not enough: "AnonHugePages:" yields 0xA from its first letter and then stops,
    // so sscanf returns 1 and the line is rightly taken as an attribute.
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
      in = lo == reinterpret_cast<uintptr_t>(p);
      continue;
    }
    if (!in) continue;
    // The kernel gives this figure in kB, hence the factor 1024. atoll skips the padding before
    // the number and stops at the unit after it.
    if (std::strncmp(line, "Rss:", 4) == 0) rss = std::atoll(line + 4) * 1024;
    if (std::strncmp(line, "VmFlags:", 8) == 0) flags = line + 8;
  }
  std::fclose(f);
  return {rss, flags};
}

// Bulk buffers: kept out of core dumps, only written pages take memory, and they copy, shrink and
// wipe like the others.
TEST(SecureBytes, BulkBuffers) {
  ReleaseIdleBulk();  // a fresh mapping: a kept one may hold pages an earlier buffer wrote
  const size_t big = 64u << 20;
  SecureBytes b = SecureBytes::Bulk(big);
  ASSERT_TRUE(b.bulk());
  EXPECT_EQ(b.size(), big);
  // Writes 1 MiB at the start and leaves the other 63 MiB untouched, so the resident size shows
  // whether reserving memory also consumes it.
  std::memset(b.data(), 'm', 1u << 20);
  auto [rss, flags] = MappingOf(b.data());
  ASSERT_GE(rss, 0) << "no mapping starts at the buffer";
  // The flag dd marks a mapping left out of core dumps. Flags are two-letter words separated by
  // spaces, and the stored text begins right after the colon, so the leading space in the search
  // finds whole words and matches the first flag as well.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // 1 MiB written of 64 MiB reserved: at most the two huge pages it can touch.
  EXPECT_LE(rss, int64_t(4u << 20));
  // This byte lies far beyond the written part and must read as zero. It is read after the
  // resident size was taken, so that touching its page cannot affect the measurement.
  EXPECT_EQ(b.data()[big - 1], 0);

  b.Truncate(1000);
  EXPECT_EQ(b.view(), std::string(1000, 'm'));
  // The clone holds 1000 bytes and is still a bulk buffer: the kind follows the source, not the
  // current size. Wiping b afterwards must leave c unchanged, since they do not share a mapping.
  SecureBytes c = b.Clone();
  EXPECT_TRUE(c.bulk());
  EXPECT_TRUE(c.Equals(std::string(1000, 'm')));
  b.Wipe();
  EXPECT_EQ(b.view(), std::string(1000, '\0'));
  SecureBytes moved = std::move(c);
  EXPECT_TRUE(moved.bulk());
  EXPECT_FALSE(c.bulk());
  moved.Reset();
  EXPECT_TRUE(moved.empty());
  // A request for no bytes gets no mapping, so bulk() is false even though Bulk was the call that
  // made the buffer.
  EXPECT_FALSE(SecureBytes::Bulk(0).bulk());
}

// A released bulk mapping is kept for the next buffer that fits, which must hold only zeros whatever
// its first owner wrote and however it ended.
TEST(SecureBytes, AKeptBulkMappingComesBackAllZero) {
  const size_t size = 8u << 20;
  // Each row is one way for the first owner to finish. The lambdas capture nothing, so they
  // convert to plain function pointers; whatever they leave of the buffer is released when b goes
  // out of scope.
  struct Row {
    const char* name;
    size_t next;  // the size asked for next
    void (*end)(SecureBytes&);
  } rows[] = {
      {"released whole", size, [](SecureBytes&) {}},
      {"cut short first", size, [](SecureBytes& b) { b.Truncate(5000); }},
      {"wiped first", size, [](SecureBytes& b) { b.Wipe(); }},
      {"moved first", size, [](SecureBytes& b) { SecureBytes other = std::move(b); }},
      {"reset first", size, [](SecureBytes& b) { b.Reset(); }},
      {"a smaller one next", 6u << 20, [](SecureBytes&) {}},
  };
  for (const auto& row : rows) {
    // Drops what an earlier row or test left idle, so that the mapping found below can be traced
    // to this row's own buffer.
    ReleaseIdleBulk();
    const uint8_t* first = nullptr;
    {
      SecureBytes b = SecureBytes::Bulk(size);
      // Kept for comparing addresses only. Once b is gone the pointer must not be read through,
      // since the mapping belongs to the pool or to its next owner.
      first = b.data();
      // Fills the whole buffer, so zeroing that stops at the current size is caught. In the row
      // that truncates to 5000, the bytes from 5000 up to 8 MiB are no longer part of the buffer
      // but still hold 's' unless the release clears them.
      std::memset(b.data(), 's', b.size());
      row.end(b);
    }
    // Equal addresses prove reuse; without that check a fresh mapping, which is zero anyway, would
    // pass the test and prove nothing. The last row asks for 6 MiB and must still be served from
    // the 8 MiB mapping.
    SecureBytes next = SecureBytes::Bulk(row.next);
    EXPECT_EQ(next.data(), first) << row.name << ": the mapping was not kept";
    ASSERT_EQ(next.size(), row.next);
    size_t nonzero = 0;
    // The comparison binds tighter than +=, so this adds 1 for each byte that is not zero. One
    // count gives a single failure per row instead of millions.
    for (size_t i = 0; i < next.size(); ++i) nonzero += next.data()[i] != 0;
    EXPECT_EQ(nonzero, 0u) << row.name;
  }
  ReleaseIdleBulk();
}

// A sealed object's mapping is kept as it was left, so it must only ever go to the next sealed
// object: a secret buffer asked for after it still gets all zeros, from a mapping of its own.
TEST(SealedObject, AKeptSealedMappingGoesOnlyToTheNextSealedObject) {
  const size_t size = 8u << 20;
  ReleaseIdleBulk();
  const uint8_t* first = nullptr;
  {
    // ForOverwrite makes no promise about the initial contents: the caller is expected to write
    // the buffer before reading it. That is why its mapping can be kept without the cost of
    // zeroing.
    SealedObject s = SealedObject::ForOverwrite(size);
    ASSERT_EQ(s.size(), size);
    first = s.data();
    std::memset(s.data(), 'c', s.size());
    SealedObject moved = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.data(), first);
  }
  // Asks for the very size just released, so size cannot be the reason the kept mapping is passed
  // over. Handing it out here would expose the 'c' bytes to code that relies on a bulk buffer
  // starting as zeros.
  SecureBytes secret = SecureBytes::Bulk(size);
  EXPECT_NE(secret.data(), first);
  size_t nonzero = 0;
  for (size_t i = 0; i < secret.size(); ++i) nonzero += secret.data()[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  secret.Reset();

  // The sealed mapping is still waiting after a secret buffer came and went. The request is 4096
  // bytes smaller, which shows that a mapping needs to be large enough, not equal in size, and
  // that the object reports the size asked for.
  SealedObject next = SealedObject::ForOverwrite(size - 4096);
  EXPECT_EQ(next.data(), first) << "the sealed object's mapping was not kept";
  EXPECT_EQ(next.view().size(), size - 4096);

  SealedObject small = SealedObject::ForOverwrite(100);
  std::memset(small.data(), 'x', small.size());
  EXPECT_EQ(std::string_view(small), std::string(100, 'x'));
  // Move assignment has to give up the 100-byte buffer and take over the mapping with its address
  // unchanged.
  small = std::move(next);
  EXPECT_EQ(small.data(), first);
  EXPECT_TRUE(SealedObject::ForOverwrite(0).empty());
  ReleaseIdleBulk();
}

TEST(Wipe, ZeroesInPlaceAndLeavesEmptyAlone) {
  std::string s = "abc";
  Wipe(s);
  EXPECT_EQ(s, std::string(3, '\0'));
  std::string empty;
  Wipe(empty);
  EXPECT_TRUE(empty.empty());
  // A null pointer with length zero has to be accepted, since an empty buffer may have no storage
  // at all.
  Wipe(nullptr, 0);
  unsigned char raw[4] = {1, 2, 3, 4};
  Wipe(raw, sizeof raw);
  for (unsigned char c : raw) EXPECT_EQ(c, 0);
}

// ---- Strict base64 ------------------------------------------------------------------------------

TEST(DecodeB64, StrictRule) {
  // The rule allows one spelling per byte string. In "Zg==" the letter g is 32, binary 100000: its
  // top two bits complete 'f' and the last four are unused zeros. In "Zh==" h is 33, 100001, so a
  // lenient decoder would also give 'f'; the strict one must refuse. "Zm9=" fails in the same way,
  // with two unused bits of 01.
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/8=", true, "\xfb\xff"},
      {"Zg", false, ""},      // not a multiple of 4
      {"Zh==", false, ""},    // unused bits not zero
      {"Zm9=", false, ""},    // unused bits not zero
      {"Zg==\n", false, ""},  // line break after a valid text
      {"Zm9v\nZm9v", false, ""},
      {"-_8=", false, ""},  // URL-safe alphabet
      {"Zg=a", false, ""},
      {"====", false, ""},
      {" Zg=", false, ""},
      {"Zm9vZg", false, ""},  // padding missing
      {"Zm8==", false, ""},
  };
  for (const auto& c : cases) {
    auto plain = DecodeB64(c.text);
    auto secret = DecodeB64Secret(c.text);
    // The text is printed in hexadecimal so that a line break or space in a failing case is
    // visible.
    EXPECT_EQ(plain.has_value(), c.ok) << Hex(c.text);
    EXPECT_EQ(secret.has_value(), c.ok) << Hex(c.text);
    if (c.ok) {
      EXPECT_EQ(*plain, c.bytes);
      EXPECT_EQ(secret->view(), c.bytes);
      EXPECT_EQ(EncodeB64(c.bytes), c.text);
      EXPECT_EQ(EncodeB64Secret(c.bytes).view(), c.text);
    } else {
      EXPECT_TRUE(plain.error().Is(kErrMalformed));
      EXPECT_EQ(plain.error().Text(), "keys: malformed input");
      EXPECT_TRUE(secret.error().Is(kErrMalformed));
    }
  }
  // Texts longer than the 48-byte pieces the check encodes back: each length around a piece's edge
  // reads, and a flipped last character (a second spelling or a foreign byte) in any of them does not.
  for (size_t n : {47, 48, 49, 95, 96, 97, 98, 200}) {
    std::string bytes;
    // The step 37 is odd, so the values do not repeat within 256 bytes. A piece that is decoded
    // twice or put in the wrong place therefore changes the result.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    const std::string text = EncodeB64(bytes);
    auto plain = DecodeB64(text);
    ASSERT_TRUE(plain) << n;
    EXPECT_EQ(*plain, bytes);
    EXPECT_EQ(DecodeB64Secret(text)->view(), bytes);
    for (size_t at : {size_t{0}, text.size() / 2, text.size() - 1}) {
      std::string bad = text;
      // Standard base64 contains no '-', so the replaced character becomes a foreign one. Position
      // 0 falls in the first piece and the final position in the last, where it may overwrite
      // padding, so a check that skips either end is noticed.
      bad[at] = bad[at] == '-' ? '_' : '-';
      EXPECT_FALSE(DecodeB64(bad)) << n << " at " << at;
      EXPECT_FALSE(DecodeB64Secret(bad)) << n << " at " << at;
    }
  }
}

// ---- KDF ----------------------------------------------------------------------------------------

TEST(KDF, MatchesIndependentBlake2b) {
  for (const auto& v : Vectors()["kdf"]) {
    // The id is stored as text and read with stoull, which covers the full unsigned 64-bit range
    // without passing through a floating-point or signed value.
    const uint64_t id = std::stoull(v["id"].get<std::string>());
    auto out =
        KDFDeriveFromKey(v["len"], id, v["context"].get<std::string>(), Unhex(v["key"].get<std::string>()));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(Hex(out->view()), v["out"].get<std::string>());
  }
}

TEST(KDF, EqualsLibsodiumDeriveFromKey) {
  const std::string key(32, '\x07');
  unsigned char ref[40];
  // libsodium reads exactly eight context bytes and needs no terminator. The length 40 is neither
  // the minimum nor the usual key size, which matters because BLAKE2b mixes the output length into
  // the hash: a 64-byte result cut to 40 would differ.
  ASSERT_EQ(crypto_kdf_derive_from_key(ref, sizeof ref, 99, "ctx-ctx!",
                                       reinterpret_cast<const unsigned char*>(key.data())),
            0);
  auto out = KDFDeriveFromKey(40, 99, "ctx-ctx!", key);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->view(), std::string_view(reinterpret_cast<char*>(ref), sizeof ref));
}

TEST(KDF, ContextIsCheckedFirstThenSizes) {
  const std::string key(32, 'k'), short_key(31, 'k');
  // A null err marks an accepted case. Both contexts with a control byte are eight long, so the
  // character rule alone refuses them. The literal with \x7f is split in two because a hexadecimal
  // escape takes in all hex digits that follow, and d, e and f would become part of it. The
  // lengths 15 and 65 sit just outside the range, 16 and 64 on its edges.
  struct Case {
    size_t len;
    std::string ctx;
    std::string key;
    const base::Error* err;
  } cases[] = {
      {32, "sevench", key, &kErrKdfContext},
      {32, "ninechars", key, &kErrKdfContext},
      {32, std::string("abc\tdefg"), key, &kErrKdfContext},
      {32,
       std::string("abc\x7f"
                   "defg"),
       short_key, &kErrKdfContext},  // context error wins
      {15, "abcdefgh", key, &kErrMalformed},
      {65, "abcdefgh", key, &kErrMalformed},
      {32, "abcdefgh", short_key, &kErrMalformed},
      {16, "abcdefgh", key, nullptr},
      {64, "abcdefgh", key, nullptr},
  };
  for (const auto& c : cases) {
    auto out = KDFDeriveFromKey(c.len, 1, c.ctx, c.key);
    if (c.err == nullptr) {
      EXPECT_TRUE(out) << c.ctx;
      // EXPECT_TRUE does not stop the test, so the result is checked again before it is
      // dereferenced.
      if (out) {
        EXPECT_EQ(out->size(), c.len);
      }
    } else {
      ASSERT_FALSE(out) << c.ctx;
      EXPECT_TRUE(out.error().Is(*c.err)) << out.error().Text();
    }
  }
  EXPECT_EQ(KDFDeriveFromKey(32, 1, "seven!!", key).error().Text(),
            "keys: kdf context must be exactly 8 printable ASCII characters");
}

// ---- AEAD ---------------------------------------------------------------------------------------

TEST(AEAD, KnownAnswersBothWays) {
  for (const auto& v : Vectors()["aead"]) {
    const std::string key = Unhex(v["key"].get<std::string>()), nonce = Unhex(v["nonce"].get<std::string>());
    const std::string pt = Unhex(v["pt"].get<std::string>()), ct = Unhex(v["ct"].get<std::string>());
    // Unlike the other fields, the additional data is stored as plain text, since it has to be
    // printable ASCII anyway.
    const std::string ad = v["ad"];
    auto sealed = AEADSeal(pt, ad, nonce, key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), Hex(ct));
    auto opened = AEADOpen(ct, ad, nonce, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), pt);
    // The longer text is still printable and passes the character rule, so the refusal comes from
    // the tag, which covers the additional data as well as the ciphertext.
    EXPECT_FALSE(AEADOpen(ct, ad + "x", nonce, key));
  }
}

TEST(AEAD, ChecksInOrder) {
  const std::string key(32, 'k'), nonce(24, 'n');
  // The additional-data rule comes before the nonce is looked at.
  EXPECT_TRUE(AEADSeal("m", "a\tb", "short", key).error().Is(kErrAdditionalData));
  // The two bytes after "caf" are above 0x7f. Where char is signed they are negative, so the range
  // check has to refuse them from either side.
  EXPECT_TRUE(AEADSeal("m", "caf\xc3\xa9", nonce, key).error().Is(kErrAdditionalData));
  EXPECT_TRUE(AEADSeal("m", "\x7f", nonce, key).error().Is(kErrAdditionalData));
  EXPECT_TRUE(AEADSeal("m", "caf\xc3\xa9", "short", key).error().Is(kErrAdditionalData));
  // Everything is wrong here except the sealed length: the additional data, the nonce and the
  // empty key. The additional-data error must win, which fixes the order of the checks for opening
  // as well as sealing.
  EXPECT_TRUE(AEADOpen(std::string(40, 'c'), "\x80", "short", "").error().Is(kErrAdditionalData));
  EXPECT_TRUE(AEADOpen("m", "\n", "short", key).error().Is(kErrAdditionalData));
  EXPECT_EQ(AEADSeal("m", "\t", nonce, key).error().Text(),
            "keys: additional data must be printable ASCII (0x20-0x7e)");
  EXPECT_TRUE(AEADSeal("m", "", std::string(23, 'n'), key).error().Is(kErrMalformed));
  EXPECT_TRUE(AEADSeal("m", "", nonce, std::string(31, 'k')).error().Is(kErrMalformed));
  // 15 bytes cannot hold the 16-byte tag. This counts as a message that does not open, not as
  // malformed input, so callers meet one error for damaged and for cut-off data.
  EXPECT_TRUE(AEADOpen(std::string(15, 'c'), "", nonce, key).error().Is(kErrDoesNotOpen));
  // An empty plaintext is allowed and gives the tag alone, 0 + 16 bytes. Opening it must succeed
  // with an empty result, which is different from an error.
  auto sealed = AEADSeal("", "", nonce, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_TRUE(AEADOpen(*sealed, "", nonce, key));
  std::string bad = *sealed;
  bad[3] ^= 1;
  EXPECT_TRUE(AEADOpen(bad, "", nonce, key).error().Is(kErrDoesNotOpen));
}

// ---- Box ----------------------------------------------------------------------------------------

TEST(Box, KnownAnswersBothWays) {
  for (const auto& v : Vectors()["box"]) {
    const std::string a = Unhex(v["a_priv"].get<std::string>()), a_pub = Unhex(v["a_pub"].get<std::string>());
    const std::string b = Unhex(v["b_priv"].get<std::string>()), b_pub = Unhex(v["b_pub"].get<std::string>());
    const std::string nonce = Unhex(v["nonce"].get<std::string>()), msg = Unhex(v["msg"].get<std::string>());
    const std::string want = Unhex(v["box"].get<std::string>());
    // Each side combines its own private key with the other's public key: a seals with b_pub, and
    // b opens with a_pub.
    auto sealed = BoxEasy(msg, nonce, b_pub, a);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), Hex(want));
    auto opened = BoxOpenEasy(want, nonce, a_pub, b);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), msg);
    // The sender can open its own box too (same shared key).
    EXPECT_TRUE(BoxOpenEasy(want, nonce, b_pub, a));
  }
}

TEST(Box, TwoStepFormIsTheSameBox) {
  for (const auto& v : Vectors()["box"]) {
    const std::string a = Unhex(v["a_priv"].get<std::string>()), a_pub = Unhex(v["a_pub"].get<std::string>());
    const std::string b = Unhex(v["b_priv"].get<std::string>()), b_pub = Unhex(v["b_pub"].get<std::string>());
    const std::string nonce = Unhex(v["nonce"].get<std::string>()), msg = Unhex(v["msg"].get<std::string>());
    auto ab = BoxSharedKey(b_pub, a), ba = BoxSharedKey(a_pub, b);
    ASSERT_TRUE(ab && ba);
    // X25519 gives both sides the same secret, so the key computed from b_pub and a equals the one
    // from a_pub and b. That is why a box sealed under ab opens under ba below.
    EXPECT_TRUE(ab->Equals(ba->view()));
    auto sealed = BoxEasyShared(msg, nonce, ab->view());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), v["box"].get<std::string>());
    EXPECT_EQ(BoxOpenEasyShared(*sealed, nonce, ba->view())->view(), msg);
  }
  EXPECT_TRUE(BoxSharedKey(std::string(32, '\0'), std::string(32, 'k')).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxSharedKey(std::string(31, 'p'), std::string(32, 'k')).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxEasyShared("m", std::string(23, 'n'), std::string(32, 'k')).error().Is(kErrMalformed));
  EXPECT_TRUE(
      BoxOpenEasyShared("short", std::string(24, 'n'), std::string(32, 'k')).error().Is(kErrDoesNotOpen));
  // 20 bytes are enough for a tag and 4 bytes of ciphertext, so this passes the length check and
  // fails at the tag. The 5-byte box before it fails on length, with the same error.
  EXPECT_TRUE(BoxOpenEasyShared(std::string(20, 'b'), std::string(24, 'n'), std::string(32, 'k'))
                  .error()
                  .Is(kErrDoesNotOpen));
}

TEST(Box, RefusalsAndTampering) {
  const auto& v = Vectors()["box"][1];
  const std::string a_pub = Unhex(v["a_pub"].get<std::string>()), b = Unhex(v["b_priv"].get<std::string>());
  const std::string nonce = Unhex(v["nonce"].get<std::string>()), box = Unhex(v["box"].get<std::string>());
  EXPECT_TRUE(BoxOpenEasy(box, nonce.substr(0, 23), a_pub, b).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxOpenEasy(box, nonce, a_pub.substr(0, 31), b).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxOpenEasy(box, nonce, a_pub, b.substr(0, 31)).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxEasy("m", nonce.substr(1), a_pub, b).error().Is(kErrMalformed));
  EXPECT_TRUE(BoxOpenEasy(box.substr(0, 15), nonce, a_pub, b).error().Is(kErrDoesNotOpen));
  // Goes through the whole box, the 16 tag bytes first and then the ciphertext, so a byte left out
  // of authentication would show up by its index.
  for (size_t i = 0; i < box.size(); ++i) {
    std::string bad = box;
    bad[i] ^= 0x20;
    auto r = BoxOpenEasy(bad, nonce, a_pub, b);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().Is(kErrDoesNotOpen));
  }
  std::string bad_nonce = nonce;
  // The nonce is not carried in the box, yet a changed one must fail: the key that checks the tag
  // is derived from it.
  bad_nonce[0] ^= 1;
  EXPECT_TRUE(BoxOpenEasy(box, bad_nonce, a_pub, b).error().Is(kErrDoesNotOpen));
  // A peer key of small order gives no shared secret.
  EXPECT_TRUE(BoxEasy("m", nonce, std::string(32, '\0'), b).error().Is(kErrMalformed));
}

// ---- Secret box ---------------------------------------------------------------------------------

TEST(Secretbox, KnownAnswersBothWays) {
  for (const auto& v : Vectors()["secretbox"]) {
    const std::string key = Unhex(v["key"].get<std::string>()), nonce = Unhex(v["nonce"].get<std::string>());
    const std::string msg = Unhex(v["msg"].get<std::string>()), want = Unhex(v["box"].get<std::string>());
    auto sealed = SecretboxEasy(msg, nonce, key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), Hex(want));
    auto opened = SecretboxOpen(want, nonce, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), msg);
    std::string bad = want;
    // The last byte belongs to the ciphertext, or to the tag when the message is empty. Either way
    // the tag check has to fail.
    bad.back() ^= 1;
    EXPECT_TRUE(SecretboxOpen(bad, nonce, key).error().Is(kErrDoesNotOpen));
    EXPECT_TRUE(SecretboxOpen(want, nonce.substr(0, 16), key).error().Is(kErrMalformed));
    EXPECT_TRUE(SecretboxOpen(want, nonce, key.substr(0, 16)).error().Is(kErrMalformed));
    EXPECT_TRUE(SecretboxEasy(msg, nonce, key.substr(1)).error().Is(kErrMalformed));
  }
  EXPECT_TRUE(SecretboxOpen(std::string(15, 'x'), std::string(24, 'n'), std::string(32, 'k'))
                  .error()
                  .Is(kErrDoesNotOpen));
}

// ---- Sealed box ---------------------------------------------------------------------------------

TEST(SealedBox, OpensWhatTheScriptSealed) {
  for (const auto& v : Vectors()["sealed"]) {
    const std::string priv = Unhex(v["priv"].get<std::string>()), pub = Unhex(v["pub"].get<std::string>());
    const std::string sealed = Unhex(v["sealed"].get<std::string>());
    // Opening needs the recipient's public key as well as the private one, because the nonce of a
    // sealed box is a hash of the ephemeral and the recipient public keys.
    auto opened = BoxSealOpen(sealed, pub, priv);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Hex(opened->view()), v["msg"].get<std::string>());
    std::string bad = sealed;
    bad[0] ^= 1;  // the ephemeral key, which also feeds the nonce
    EXPECT_TRUE(BoxSealOpen(bad, pub, priv).error().Is(kErrDoesNotOpen));
  }
}

TEST(SealedBox, EverySizeProblemIsDoesNotOpen) {
  const auto& v = Vectors()["sealed"][0];
  const std::string priv = Unhex(v["priv"].get<std::string>()), pub = Unhex(v["pub"].get<std::string>());
  const std::string sealed = Unhex(v["sealed"].get<std::string>());
  // The vector is 48 bytes of overhead plus a one-byte message. Cutting one byte therefore lands
  // exactly on the largest refused size, and the assertion guards that boundary if the vectors
  // change.
  ASSERT_EQ(sealed.size(), 49u);
  EXPECT_TRUE(BoxSealOpen(sealed.substr(0, 48), pub, priv).error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(BoxSealOpen(sealed, pub.substr(0, 31), priv).error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(BoxSealOpen(sealed, pub, priv.substr(0, 31)).error().Is(kErrDoesNotOpen));
  // libsodium itself accepts a 48-byte sealed box of the empty message; we do not.
  unsigned char empty_sealed[crypto_box_SEALBYTES];
  crypto_box_seal(empty_sealed, nullptr, 0, reinterpret_cast<const unsigned char*>(pub.data()));
  EXPECT_TRUE(
      BoxSealOpen(std::string_view(reinterpret_cast<char*>(empty_sealed), sizeof empty_sealed), pub, priv)
          .error()
          .Is(kErrDoesNotOpen));
}

// ---- X25519 and Ed25519 -------------------------------------------------------------------------

TEST(X25519, PublicKeys) {
  for (const auto& v : Vectors()["x25519"]) {
    auto pub = BoxPublicKey(Unhex(v["priv"].get<std::string>()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(Hex(*pub), v["pub"].get<std::string>());
  }
  EXPECT_TRUE(BoxPublicKey(std::string(31, 'x')).error().Is(kErrMalformed));
}

TEST(Ed25519, KeypairsAndSignatures) {
  for (const auto& v : Vectors()["ed25519"]) {
    auto kp = SignKeypairFromSeed(Unhex(v["seed"].get<std::string>()));
    ASSERT_TRUE(kp);
    EXPECT_EQ(Hex(kp->public_key), v["pub"].get<std::string>());
    EXPECT_EQ(Hex(kp->private_key.view()), v["priv"].get<std::string>());
    const std::string msg = Unhex(v["msg"].get<std::string>()), sig = Unhex(v["sig"].get<std::string>());
    auto mine = SignDetached(msg, kp->private_key.view());
    ASSERT_TRUE(mine);
    // Equal signatures can be demanded here because no randomness enters them; for a randomised
    // scheme only verification could be tested.
    EXPECT_EQ(Hex(*mine), Hex(sig));  // Ed25519 is deterministic
    EXPECT_TRUE(VerifyDetached(sig, msg, kp->public_key));
    EXPECT_FALSE(VerifyDetached(sig, msg + "x", kp->public_key));
    // A 63-byte signature gives plain false, as VerifyDetached has no error result to report a
    // wrong size with.
    EXPECT_FALSE(VerifyDetached(sig.substr(1), msg, kp->public_key));
  }
  EXPECT_TRUE(SignKeypairFromSeed(std::string(31, 's')).error().Is(kErrMalformed));
  // 64 bytes is the length of a full private key and 32 that of a seed. Each function must refuse
  // the other's form, so that mixing up the two is reported instead of producing a wrong key or
  // signature.
  EXPECT_TRUE(SignKeypairFromSeed(std::string(64, 's')).error().Is(kErrMalformed));
  EXPECT_TRUE(SignDetached("m", std::string(32, 's')).error().Is(kErrMalformed));
}

TEST(DeriveSign, AccountSignKey) {
  for (const auto& v : Vectors()["derive_sign"]) {
    auto kp = DeriveSign(Unhex(v["amk"].get<std::string>()));
    ASSERT_TRUE(kp);
    EXPECT_EQ(Hex(kp->public_key), v["pub"].get<std::string>());
    // The private key starts with its seed, so the first 32 bytes show the derived value directly,
    // and a failure here points to the derivation and not to Ed25519.
    EXPECT_EQ(Hex(kp->private_key.view().substr(0, 32)), v["seed"].get<std::string>());
  }
  // The label is valid, so the KDF gets past its context check and fails on the 31-byte master
  // key; DeriveSign passes that error on.
  EXPECT_TRUE(DeriveSign(std::string(31, 'a')).error().Is(kErrMalformed));
}

// ---- Hand-off key pair --------------------------------------------------------------------------

TEST(HandoffKeypair, OpensOnceAndRefusesWithoutItsSecret) {
  const auto& v = Vectors()["sealed"][1];
  auto kp = HandoffKeypair::FromSecret(Unhex(v["priv"].get<std::string>()));
  ASSERT_TRUE(kp);
  EXPECT_EQ(Hex(kp->Public()), v["pub"].get<std::string>());
  const std::string sealed = Unhex(v["sealed"].get<std::string>());
  auto opened = kp->Open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(opened->view()), v["msg"].get<std::string>());
  // Open is const and leaves the private half in place, so ending the pair's use is up to the
  // owner. After Wipe the same sealed box that just opened must be refused.
  kp->Wipe();
  EXPECT_FALSE(kp->HasSecret());
  EXPECT_TRUE(kp->Open(sealed).error().Is(kErrDoesNotOpen));
  HandoffKeypair absent;
  EXPECT_TRUE(absent.Open(sealed).error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(HandoffKeypair::FromSecret("short").error().Is(kErrMalformed));
}

TEST(HandoffKeypair, FreshPairsDifferAndOpenWhatThePhoneSeals) {
  auto a = NewHandoffKeypair(), b = NewHandoffKeypair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Public().size(), 32u);
  EXPECT_NE(a->Public(), b->Public());
  EXPECT_TRUE(a->HasSecret());
  // The skip comes after the checks that need no script, so those run on a machine without it too.
  if (!ScriptAvailable()) GTEST_SKIP() << "python3-nacl is not installed";
  const std::string msg = "amk handed over";
  auto sealed = RunScript({"seal-to", Hex(a->Public()), Hex(msg)});
  ASSERT_TRUE(sealed);
  auto opened = a->Open(Unhex(*sealed));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->view(), msg);
  // The box is addressed to a's public key, so another fresh pair must not open it.
  EXPECT_TRUE(b->Open(Unhex(*sealed)).error().Is(kErrDoesNotOpen));
}

// ---- Hashes, MACs, HKDF -------------------------------------------------------------------------

TEST(Digests, KnownAnswers) {
  // Fingerprint already returns hexadecimal text and is compared as it is; the digests below
  // return raw bytes and are converted first.
  for (const auto& v : Vectors()["fingerprint"]) {
    EXPECT_EQ(Fingerprint(Unhex(v["in"].get<std::string>())), v["out"].get<std::string>());
  }
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c14");
  for (const auto& v : Vectors()["sha256"]) {
    EXPECT_EQ(Hex(Sha256(Unhex(v["in"].get<std::string>()))), v["out"].get<std::string>());
  }
  for (const auto& v : Vectors()["hmac"]) {
    EXPECT_EQ(Hex(HmacSha256(Unhex(v["key"].get<std::string>()), Unhex(v["data"].get<std::string>())).view()),
              v["mac"].get<std::string>());
  }
  for (const auto& v : Vectors()["blake2b"]) {
    auto out = Blake2b(Unhex(v["data"].get<std::string>()), v["len"], Unhex(v["key"].get<std::string>()),
                       Unhex(v["salt"].get<std::string>()), Unhex(v["personal"].get<std::string>()));
    ASSERT_TRUE(out);
    EXPECT_EQ(Hex(*out), v["out"].get<std::string>());
  }
  // 0 and 65 are the nearest lengths outside 1..64, and the 65-byte key is one over its limit. The
  // salt may be empty or 16 bytes, so five bytes are refused instead of being padded.
  EXPECT_TRUE(Blake2b("x", 0).error().Is(kErrMalformed));
  EXPECT_TRUE(Blake2b("x", 65).error().Is(kErrMalformed));
  EXPECT_TRUE(Blake2b("x", 32, std::string(65, 'k')).error().Is(kErrMalformed));
  EXPECT_TRUE(Blake2b("x", 32, "", "short").error().Is(kErrMalformed));
}

TEST(HKDF, KnownAnswers) {
  for (const auto& v : Vectors()["hkdf"]) {
    auto okm = HkdfSha256(Unhex(v["ikm"].get<std::string>()), Unhex(v["salt"].get<std::string>()),
                          Unhex(v["info"].get<std::string>()), v["len"]);
    ASSERT_TRUE(okm) << okm.error().Text();
    EXPECT_EQ(Hex(okm->view()), v["okm"].get<std::string>());
  }
  for (const auto& v : Vectors()["hkdf_expand"]) {
    auto okm = HkdfExpand(Unhex(v["prk"].get<std::string>()), Unhex(v["info"].get<std::string>()), v["len"]);
    ASSERT_TRUE(okm) << okm.error().Text();
    EXPECT_EQ(Hex(okm->view()), v["okm"].get<std::string>());
  }
  // Extract then expand is the one-step form.
  auto prk = HkdfExtract("salt", "ikm");
  // 40 bytes need two 32-byte blocks, the second cut to 8, so the comparison covers the chaining
  // between blocks as well as the first one.
  auto two = HkdfExpand(prk.view(), "info", 40);
  auto one = HkdfSha256("ikm", "salt", "info", 40);
  ASSERT_TRUE(two && one);
  EXPECT_EQ(two->view(), one->view());
  EXPECT_TRUE(HkdfSha256("ikm", "", "", 0).error().Is(kErrMalformed));
  // The block counter of HKDF is a single byte starting at 1, which limits the output to 255
  // blocks of 32 bytes, 8160 in all. This asks for 8161.
  EXPECT_TRUE(HkdfSha256("ikm", "", "", 255 * 32 + 1).error().Is(kErrMalformed));
  EXPECT_TRUE(HkdfSha256("", "", "", 32));  // an empty input key is still a key
  // An empty pseudo-random key is refused here although an empty input key passes above: there the
  // extract step first turns it into 32 bytes, while expand would use it directly.
  EXPECT_TRUE(HkdfExpand("", "i", 32).error().Is(kErrMalformed));
}

TEST(ConstantTimeEqual, LengthsAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A common prefix is not enough: the lengths must agree before bytes are compared, or the
  // shorter view would be read past its end.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// ---- Our randomised seals, opened by the independent implementation -------------------------------

TEST(CrossCheck, ScriptOpensWhatWeSealed) {
  if (!ScriptAvailable()) GTEST_SKIP() << "python3-nacl is not installed";
  // Fresh random inputs in each run go beyond the fixed vectors. The message carries a random part
  // too, so a reply cannot match by being a constant.
  const std::string a = base::RandomBytes(32), b = base::RandomBytes(32), nonce = base::RandomBytes(24);
  const std::string key = base::RandomBytes(32), msg = "sealed here, " + base::RandomHex(8);
  auto a_pub = BoxPublicKey(a), b_pub = BoxPublicKey(b);
  ASSERT_TRUE(a_pub && b_pub);

  auto box = BoxEasy(msg, nonce, *b_pub, a);
  ASSERT_TRUE(box);
  // RunScript returns an optional, so this comparison fails both when the script refuses the box
  // and when it opens it to something else. Arguments and output are hexadecimal, as raw bytes
  // could contain zeros or line breaks.
  EXPECT_EQ(RunScript({"open-box", Hex(nonce), Hex(*a_pub), Hex(b), Hex(*box)}), Hex(msg));
  std::string bad = *box;
  // Byte 0 is part of the tag. The refusal shows that the script really authenticates, without
  // which the successful openings would prove little.
  bad[0] ^= 1;
  EXPECT_EQ(RunScript({"open-box", Hex(nonce), Hex(*a_pub), Hex(b), Hex(bad)}), std::nullopt);

  auto sbox = SecretboxEasy(msg, nonce, key);
  ASSERT_TRUE(sbox);
  EXPECT_EQ(RunScript({"open-secretbox", Hex(nonce), Hex(key), Hex(*sbox)}), Hex(msg));

  const std::string ad = "quivkeyring.7.1.1";
  auto aead = AEADSeal(msg, ad, nonce, key);
  ASSERT_TRUE(aead);
  // The additional data is not part of the sealed bytes, so it has to be handed to the script
  // separately, along with the nonce.
  EXPECT_EQ(RunScript({"open-aead", Hex(nonce), Hex(key), Hex(ad), Hex(*aead)}), Hex(msg));

  auto kp = SignKeypairFromSeed(base::RandomBytes(32));
  ASSERT_TRUE(kp);
  auto sig = SignDetached(msg, kp->private_key.view());
  ASSERT_TRUE(sig);
  // For signatures the script's success or failure is the answer, so its output text is not looked
  // at. The changed message makes sure that it can also say no.
  EXPECT_TRUE(RunScript({"verify", Hex(*sig), Hex(msg), Hex(kp->public_key)}).has_value());
  EXPECT_FALSE(RunScript({"verify", Hex(*sig), Hex(msg + "!"), Hex(kp->public_key)}).has_value());
}

}  // namespace
}  // namespace quiv::keys
