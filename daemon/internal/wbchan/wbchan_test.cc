/*
 * Checks handshakes, transport records, time limits, chip signatures and the QR text, mostly by
 * exact sizes and full error texts. Make builds a phone and a laptop side with the same prologue
 * and PSK, RunAll carries messages between them until both are done, and Transports splits the
 * result for the record tests. Handshake keys are random in each run, so expectations rest on
 * sizes and on agreement between the sides, not on fixed ciphertexts. Rewording an error in the
 * code means changing it here too.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/wbchan/chip.h"
#include "internal/wbchan/handshake.h"
#include "internal/wbchan/labels.h"
#include "internal/wbchan/qr.h"
#include "internal/wbchan/transport.h"

namespace quiv::wbchan {

// Reaches a Transport's counters, for the one limit no test can reach by sealing (2^64 records).
struct TransportTestPeer {
  // Moves the counter alone; chain and epoch stay, so the other side no longer expects what is
  // sealed next.
  static void SetSendSeq(Transport& t, std::uint64_t seq) { t.send_.seq = seq; }
};

namespace {

using namespace std::chrono_literals;

KeyPair Pair() { return *GenerateKeyPair(); }

keys::SecureBytes Psk() {
  keys::SecureBytes psk(32);
  randombytes_buf(psk.data(), psk.size());
  return psk;
}

struct Sides {
  Handshake phone;
  Handshake laptop;
};

// The phone is given the laptop's real key, while the key the laptop pins is a separate argument,
// so a test can pass a wrong, empty or all-zero one. Each Config gets its own clone of the PSK.
Sides Make(Pattern p, const KeyPair& phone_key, const KeyPair& laptop_key, const keys::SecureBytes& psk,
           const std::string& laptop_pinned_phone) {
  // One prologue serves both sides, since both must feed in the same bytes for their tags to
  // agree. Its second field and its purpose follow the pattern.
  const std::string pro = Prologue("atom-1", p == Pattern::KK ? "aid-1" : "",
                                   p == Pattern::KK ? labels::kAttachPurpose : labels::kPairingPurpose);
  Config pc{p, true, phone_key, std::string(View(laptop_key.Pub)), psk.Clone(), pro, std::nullopt};
  Config lc{p, false, laptop_key, laptop_pinned_phone, psk.Clone(), pro, std::nullopt};
  return Sides{*NewHandshake(std::move(pc)), *NewHandshake(std::move(lc))};
}

// Runs a whole handshake; the sizes of the messages on the wire.
std::vector<std::size_t> RunAll(Sides& s) {
  std::vector<std::size_t> sizes;
  bool phone_turn = true;
  // The phone writes first and the roles swap after each message. Any failure returns early with
  // the sizes so far; otherwise two sides that never finish would keep the loop running.
  while (!s.phone.Done() || !s.laptop.Done()) {
    Handshake& w = phone_turn ? s.phone : s.laptop;
    Handshake& r = phone_turn ? s.laptop : s.phone;
    auto msg = w.Write("");
    // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
    // on a success.
    EXPECT_TRUE(msg) << msg.error().Text();
    if (!msg) return sizes;
    sizes.push_back(msg->size());
    auto pl = r.Read(*msg);
    EXPECT_TRUE(pl) << pl.error().Text();
    if (!pl) return sizes;
    phone_turn = !phone_turn;
  }
  return sizes;
}

TEST(Handshake, BothPatternsAgreeAndHaveTheirSizes) {
  const KeyPair phone = Pair(), laptop = Pair();
  const auto psk = Psk();
  struct Case {
    Pattern p;
    std::vector<std::size_t> sizes;
  };
  // An ephemeral key takes 32 bytes, an encrypted static key 32 + 16 and a payload tag 16. XXpsk3
  // thus gives 32 + 16 = 48, 32 + 48 + 16 = 96 and 48 + 16 = 64; both KK messages are 32 + 16 =
  // 48.
  for (const Case& c : {Case{Pattern::XXpsk3, {48, 96, 64}}, Case{Pattern::KK, {48, 48}}}) {
    SCOPED_TRACE(static_cast<int>(c.p));
    Sides s = Make(c.p, phone, laptop, psk, std::string(View(phone.Pub)));
    EXPECT_EQ(RunAll(s), c.sizes);
    EXPECT_EQ(*s.phone.SAS(), *s.laptop.SAS());
    EXPECT_EQ(s.phone.ActionKey()->view(), s.laptop.ActionKey()->view());
    EXPECT_EQ(*s.phone.ChipSignatureInput(), *s.laptop.ChipSignatureInput());
    EXPECT_EQ(s.phone.ChipSignatureInput()->size(), 61u);
    EXPECT_EQ(s.laptop.RemoteStatic(), std::string(View(phone.Pub)));
    auto tp = s.phone.Split();
    auto tl = s.laptop.Split();
    ASSERT_TRUE(tp && tl);
    // One record each way shows that each side's sending chain is the other's receiving chain.
    auto rec = tl->Seal(kKindData, "hello");
    ASSERT_TRUE(rec);
    EXPECT_EQ(tp->Open(*rec)->body, "hello");
    EXPECT_EQ(tl->Open(*tp->Seal(kKindData, "back"))->body, "back");
    // A handshake can be split once; a second pair of transports would start again at the same
    // keys and sequence numbers.
    EXPECT_EQ(s.laptop.Split().error().Text(), "wbchan: wrong handshake state");
  }
}

TEST(Handshake, ConfigRefusals) {
  const KeyPair k = Pair();
  struct Case {
    Pattern p;
    std::string rs;
    // The length of the PSK to build, not its content.
    std::size_t psk;
    std::string want;
  };
  // Each row spoils one thing: the pinned key for KK, the PSK length for XXpsk3, or the pattern
  // value. The 31-byte rows sit one below the required 32.
  const std::vector<Case> cases = {
      {Pattern::KK, "", 32, "wbchan: attach needs the pinned remote static key"},
      {Pattern::KK, std::string(31, 'x'), 32, "wbchan: attach needs the pinned remote static key"},
      {Pattern::XXpsk3, "", 31, "wbchan: pairing needs a 32-byte PSK"},
      {Pattern::XXpsk3, "", 0, "wbchan: pairing needs a 32-byte PSK"},
      {static_cast<Pattern>(2), "", 32, "wbchan: unknown pattern"},
  };
  for (const auto& c : cases) {
    auto hs = NewHandshake(Config{c.p, false, k, c.rs, keys::SecureBytes(c.psk), "", std::nullopt});
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().Text(), c.want);
  }
}

TEST(Handshake, FirstMessageSizes) {
  const KeyPair phone = Pair(), laptop = Pair();
  const auto psk = Psk();
  Sides s = Make(Pattern::XXpsk3, phone, laptop, psk, "");
  const std::string m1 = *s.phone.Write("");
  ASSERT_EQ(m1.size(), 48u);
  struct Case {
    std::string msg;
    std::string want;  // empty: read
  };
  // 31 bytes cannot hold the 32-byte ephemeral key, so the message is malformed. 47 bytes hold the
  // key but only 15 of the 16 tag bytes, and the appended byte shifts the tag; both count as
  // failed authentication.
  const std::vector<Case> cases = {
      {m1.substr(0, 31), "wbchan: malformed handshake message"},
      {m1.substr(0, 47), "wbchan: authentication failed"},
      {m1 + "x", "wbchan: authentication failed"},
      {m1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.size());
    // A new laptop for each case, so that one failed Read cannot influence the next. The keys, PSK
    // and prologue are the same, so m1 from the first phone still fits.
    Sides fresh = Make(Pattern::XXpsk3, phone, laptop, psk, "");
    auto r = fresh.laptop.Read(c.msg);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Walks through XXpsk3 and tries calls out of turn at each stage. The refused calls must not
// disturb the handshake, because the same two sides complete it further down.
TEST(Handshake, WrongState) {
  const KeyPair phone = Pair(), laptop = Pair();
  const auto psk = Psk();
  Sides s = Make(Pattern::XXpsk3, phone, laptop, psk, "");
  const std::string state = "wbchan: wrong handshake state";
  EXPECT_EQ(s.laptop.Write("").error().Text(), state);  // before message 1
  const std::string m1 = *s.phone.Write("");
  ASSERT_TRUE(s.laptop.Read(m1));
  EXPECT_EQ(s.laptop.Read(m1).error().Text(), state);  // a second copy
  // After message 1 of 3 none of the results may be handed out yet.
  EXPECT_EQ(s.laptop.SAS().error().Text(), state);
  EXPECT_EQ(s.laptop.ActionKey().error().Text(), state);
  EXPECT_EQ(s.laptop.ChipSignatureInput().error().Text(), state);
  EXPECT_EQ(s.laptop.Split().error().Text(), state);
  ASSERT_TRUE(s.phone.Read(*s.laptop.Write("")));
  ASSERT_TRUE(s.laptop.Read(*s.phone.Write("")));
  EXPECT_EQ(s.laptop.Write("").error().Text(), state);  // done
  EXPECT_EQ(s.laptop.Read(m1).error().Text(), state);
}

// The laptop can still do the exchange with the phone's ephemeral key, but the one between the two
// static keys gives a different secret. The mismatch shows up when the payload's tag is checked.
TEST(Handshake, KKAgainstAnotherPhonesKeyFailsAtThePayload) {
  const KeyPair phone = Pair(), other = Pair(), laptop = Pair();
  const auto psk = Psk();
  Sides s = Make(Pattern::KK, phone, laptop, psk, std::string(View(other.Pub)));
  auto r = s.laptop.Read(*s.phone.Write("knock"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wbchan: authentication failed");
}

// X25519 with an all-zero public key yields zero for any private key, so the result would be no
// secret. The phone has the laptop's real key and writes message 1 normally; the refusal comes
// from the laptop.
TEST(Handshake, SmallOrderPeerKeyIsAllZeroDH) {
  const KeyPair phone = Pair(), laptop = Pair();
  Sides s = Make(Pattern::KK, phone, laptop, Psk(), std::string(32, '\0'));
  std::string m1 = *s.phone.Write("");
  auto r = s.laptop.Read(m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wbchan: all-zero DH output");
}

TEST(Handshake, PrologueLayout) {
  // Each field follows a two-byte big-endian length: 00 02 a b, then 00 00 for the empty field,
  // then 00 01 c. The explicit 9 is needed because the literal contains NUL bytes.
  EXPECT_EQ(Prologue("ab", "", "c"), std::string(labels::kStem) + std::string("\0\2ab\0\0\0\1c", 9));
}

struct Pair2 {
  Transport phone;
  Transport laptop;
};

// Both transports come back unused, at sequence number 0 and epoch 0. RunAll has to finish first,
// as Split refuses an incomplete handshake.
Pair2 Transports() {
  const KeyPair phone = Pair(), laptop = Pair();
  Sides s = Make(Pattern::KK, phone, laptop, Psk(), std::string(View(phone.Pub)));
  RunAll(s);
  return Pair2{*s.phone.Split(), *s.laptop.Split()};
}

TEST(Transport, SealSizes) {
  Pair2 t = Transports();
  EXPECT_EQ(t.laptop.Seal(kKindData, "")->size(), 29u);
  EXPECT_EQ(t.laptop.Seal(kKindData, std::string(65511, 'a'))->size(), 65540u);
  EXPECT_EQ(t.laptop.Seal(kKindData, std::string(65512, 'a')).error().Text(),
            "wbchan: frame length out of bounds");
  // Three calls but only two records: the oversized body used up no sequence number.
  EXPECT_EQ(t.laptop.SendSeq(), 2u);
  TransportTestPeer::SetSendSeq(t.laptop, ~std::uint64_t{0});
  EXPECT_EQ(t.laptop.Seal(kKindData, "x").error().Text(), "wbchan: sequence exhausted");
  // One below the maximum is the last number that still seals; it leaves the counter at the
  // refused value.
  TransportTestPeer::SetSendSeq(t.laptop, ~std::uint64_t{0} - 1);
  EXPECT_TRUE(t.laptop.Seal(kKindData, "x"));
}

// All the bad records go to one laptop transport, and its receive counter must stay 0 throughout.
// The intact first record still opens afterwards, which shows that the chain was not touched
// either.
TEST(Transport, RefusalsLeaveTheStateAsItWas) {
  Pair2 t = Transports();
  const std::string r0 = *t.phone.Seal(kKindData, "zero");
  const std::string r1 = *t.phone.Seal(kKindData, "one");
  const std::string own = *t.laptop.Seal(kKindData, "mine");  // the laptop's own direction
  std::string long_by_one = r1;
  // Raises the low byte of the length field: "one" gives 8 + 4 + 16 = 28, now 29. The sequence
  // number is wrong for the laptop as well, but the length is checked first.
  long_by_one[3] = static_cast<char>(long_by_one[3] + 1);
  // A length field past the cap, true to the record's size.
  std::string over_cap(65541, '\0');
  // 65,541 - 4 = 65,537, so the length agrees with the size and only the cap can refuse it.
  over_cap[1] = 0x01;
  over_cap[3] = 0x01;  // 65,537
  std::string flipped = r0;
  // The last byte belongs to the tag.
  flipped.back() ^= 1;
  struct Case {
    std::string name, rec, want;
  };
  // The record from the other direction also has sequence number 0, so it passes that check and is
  // stopped only by the key and associated data.
  const std::vector<Case> cases = {
      {"28 bytes", r0.substr(0, 28), "wbchan: frame length out of bounds"},
      {"length off by one", long_by_one, "wbchan: frame length out of bounds"},
      {"cut", r0.substr(0, r0.size() - 1), "wbchan: frame length out of bounds"},
      {"length over the cap", over_cap, "wbchan: frame length out of bounds"},
      {"ahead", r1, "wbchan: unexpected sequence number"},
      {"other direction", own, "wbchan: authentication failed"},
      {"tampered", flipped, "wbchan: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(t.laptop.CanOpen(c.rec));
    auto r = t.laptop.Open(c.rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(t.laptop.RecvSeq(), 0u);
  }
  EXPECT_TRUE(t.laptop.CanOpen(r0));
  EXPECT_EQ(t.laptop.RecvSeq(), 0u);
  EXPECT_EQ(t.laptop.Open(r0)->body, "zero");
  EXPECT_EQ(t.laptop.Open(r0).error().Text(), "wbchan: unexpected sequence number");  // replay
  EXPECT_EQ(t.laptop.Open(r1)->body, "one");
  EXPECT_EQ(t.laptop.RecvSeq(), 2u);
}

TEST(Transport, RekeySwitchesTheChain) {
  Pair2 t = Transports();
  // In epoch 0 the body must say 1, so 2 is refused. Neither refusal moves the epoch, and
  // RekeyBody below still fits.
  EXPECT_EQ(t.phone.Seal(kKindRekey, std::string("\0\0\0\2", 4)).error().Text(), "wbchan: bad rekey frame");
  EXPECT_EQ(t.phone.Seal(kKindRekey, "").error().Text(), "wbchan: bad rekey frame");
  const std::string rekey = *t.phone.Seal(kKindRekey, t.phone.RekeyBody());
  const std::string after = *t.phone.Seal(kKindData, "new chain");
  EXPECT_EQ(t.phone.RekeyBody(), std::string("\0\0\0\2", 4));

  // CanOpen on the rekey record leaves the old chain: the record after it does not open yet.
  EXPECT_TRUE(t.laptop.CanOpen(rekey));
  EXPECT_EQ(t.laptop.RecvSeq(), 0u);
  auto opened = t.laptop.Open(rekey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, kKindRekey);
  // Sealed under the new chain with sequence number 1, so it opens only if the laptop switched
  // chains and kept counting.
  EXPECT_EQ(t.laptop.Open(after)->body, "new chain");
}

TEST(Transport, ResumeBody) {
  Pair2 t = Transports();
  ASSERT_TRUE(t.laptop.Open(*t.phone.Seal(kKindData, "a")));
  // One record opened, so the next one expected is number 1.
  EXPECT_EQ(*ParseResume(t.laptop.ResumeBody()), 1u);
  EXPECT_EQ(ParseResume("1234567").error().Text(), "wbchan: malformed handshake message");
  // The first byte is the most significant: 1 shifted by 56 bits, plus 2 from the last byte.
  EXPECT_EQ(*ParseResume(std::string("\1\0\0\0\0\0\0\2", 8)), (std::uint64_t{1} << 56) + 2);
}

TEST(TimeRules, AtTheirEdges) {
  // One byte and one second short of the limits; reaching either one alone is enough, as the next
  // lines show.
  EXPECT_FALSE(RekeyDue(1048575, 599s));
  EXPECT_TRUE(RekeyDue(1048576, 0s));
  EXPECT_TRUE(RekeyDue(0, 600s));
  EXPECT_FALSE(RekeyDue(0, 599999ms));

  const std::int64_t c = 1'700'000'000;
  EXPECT_FALSE(PairingExpired(c, c));
  // Exactly 30 days is still valid; one second more is not.
  EXPECT_FALSE(PairingExpired(c, c + 2'592'000));
  EXPECT_TRUE(PairingExpired(c, c + 2'592'001));
  EXPECT_TRUE(PairingExpired(c, c - 1));  // confirmed in the future
  // These two are 2^64 - 1 seconds apart, too far for a signed difference. The first is caught by
  // the order test, the second by the unsigned subtraction.
  EXPECT_TRUE(PairingExpired(INT64_MAX, INT64_MIN));
  EXPECT_TRUE(PairingExpired(INT64_MIN, INT64_MAX));

  EXPECT_TRUE(PSKValid(c, c));
  EXPECT_TRUE(PSKValid(c, c + 120));
  EXPECT_FALSE(PSKValid(c, c + 121));
  EXPECT_FALSE(PSKValid(c, c - 1));
}

// Bad keys and signatures give a plain false: a 33-byte key, a 65-byte point off the curve with
// signatures of 64 and 70 bytes, and empty strings.
TEST(Chip, MalformedInputsAreFalse) {
  std::string msg = "chip input";
  std::string uncompressed(65, '\0');
  uncompressed[0] = 0x04;
  uncompressed[64] = 1;  // (0, 1) is not on P-256
  std::string compressed(33, '\x02');
  EXPECT_FALSE(VerifyChipSignature(compressed, msg, std::string(64, '\1')));
  EXPECT_FALSE(VerifyChipSignature(uncompressed, msg, std::string(64, '\1')));
  EXPECT_FALSE(VerifyChipSignature(uncompressed, msg, std::string(70, '\1')));
  EXPECT_FALSE(VerifyChipSignature("", "", ""));
}

TEST(QR, Layout) {
  // Bytes 0xfb and 0xff produce the 6-bit values 62 and 63, which standard base64 writes as + and
  // /. The alphabet check below would therefore notice the wrong variant.
  const std::string pub(32, '\xfb'), psk(32, '\xff');
  auto qr = FormatQR(pub, psk);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->size(), 96u);
  EXPECT_EQ(qr->view().substr(0, 9), "ZVK-WB.1.");
  // 9 characters of prefix and 43 of the key put the separator at index 52.
  EXPECT_EQ(qr->view()[52], '.');
  EXPECT_EQ(qr->view().find_first_of("+/="), std::string_view::npos);  // the URL-safe alphabet, unpadded
  EXPECT_FALSE(FormatQR(pub.substr(1), psk));
}

}  // namespace
}  // namespace quiv::wbchan
