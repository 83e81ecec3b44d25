// The phone channel against the scripted phone, a second party with its own cryptography
// (testing/phone/wbphone.py): both patterns with the laptop as responder, thousands of records each
// way across rekeys, the chip signature and the QR text.
#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/wbchan/chip.h"
#include "internal/wbchan/handshake.h"
#include "internal/wbchan/labels.h"
#include "internal/wbchan/qr.h"
#include "internal/wbchan/transport.h"
#include "testing/phone/phone.h"

namespace quiv::wbchan {
namespace {

using nlohmann::json;
using phonekit::Hex;
using phonekit::ScriptedPhone;
using phonekit::Unhex;
using namespace std::chrono_literals;

json Must(ScriptedPhone& p, json cmd) {
  json a = p.Call(cmd);
  EXPECT_TRUE(a.value("ok", false)) << cmd.dump() << " -> " << a.dump();
  return a;
}

struct Paired {
  Handshake laptop;
  json done;  // the phone's last answer: sas, chip_input, action_key
};

// Runs the handshake with the phone as initiator; nullopt after a failure (reported by the test).
std::optional<Paired> Shake(ScriptedPhone& phone, Pattern p, const KeyPair& laptop_key,
                            bool raw_hash_ad = false, std::string* laptop_error = nullptr) {
  const json keys = Must(phone, {{"cmd", "keys"}});
  const std::string phone_pub = Unhex(keys["static_pub"].get<std::string>());
  keys::SecureBytes psk(32);
  randombytes_buf(psk.data(), psk.size());
  const bool kk = p == Pattern::KK;
  const std::string aid = kk ? "aid-7" : "";
  Must(phone, {{"cmd", "hs_init"},
               {"pattern", kk ? "kk" : "xxpsk3"},
               {"laptop_pub", Hex(View(laptop_key.Pub))},
               {"psk", kk ? "" : Hex(psk.view())},
               {"atom", "atom-9"},
               {"aid", aid},
               {"raw_hash_ad", raw_hash_ad}});
  const std::string purpose(kk ? labels::kAttachPurpose : labels::kPairingPurpose);
  auto hs = NewHandshake(Config{p, false, laptop_key, kk ? phone_pub : "", psk.Clone(),
                                Prologue("atom-9", aid, purpose), std::nullopt});
  if (!hs) return std::nullopt;
  json last;
  while (!hs->Done()) {
    json m = Must(phone, {{"cmd", "hs_msg"}, {"payload", Hex("from the phone")}});
    auto pl = hs->Read(Unhex(m["hex"].get<std::string>()));
    if (!pl) {
      if (laptop_error) *laptop_error = pl.error().Text();
      return std::nullopt;
    }
    EXPECT_EQ(*pl, "from the phone");
    if (hs->Done()) {
      last = m;
      break;
    }
    auto out = hs->Write("from the laptop");
    if (!out) return std::nullopt;
    last = Must(phone, {{"cmd", "hs_msg"}, {"hex", Hex(*out)}});
    EXPECT_EQ(Unhex(last["payload"].get<std::string>()), "from the laptop");
  }
  EXPECT_EQ(hs->RemoteStatic(), phone_pub);
  return Paired{std::move(*hs), last};
}

class PhoneInterop : public ::testing::TestWithParam<Pattern> {};

TEST_P(PhoneInterop, HandshakeAndTenThousandRecordsEachWay) {
  ScriptedPhone phone;
  const KeyPair laptop_key = *GenerateKeyPair();
  auto paired = Shake(phone, GetParam(), laptop_key);
  ASSERT_TRUE(paired);
  Handshake& hs = paired->laptop;
  const auto sas = *hs.SAS();
  EXPECT_EQ(paired->done["sas"], Hex(std::string_view(reinterpret_cast<const char*>(sas.data()), 4)));
  EXPECT_EQ(paired->done["action_key"], Hex(hs.ActionKey()->view()));
  EXPECT_EQ(paired->done["chip_input"], Hex(*hs.ChipSignatureInput()));

  // The chip key signs the handshake's input; ours verifies it, and refuses its DER form.
  const json keys = Must(phone, {{"cmd", "keys"}});
  const json sig = Must(phone, {{"cmd", "sign"}, {"hex", paired->done["chip_input"]}});
  const std::string chip_pub = Unhex(keys["chip_pub"].get<std::string>());
  EXPECT_TRUE(VerifyChipSignature(chip_pub, *hs.ChipSignatureInput(), Unhex(sig["sig"].get<std::string>())));
  EXPECT_FALSE(VerifyChipSignature(chip_pub, *hs.ChipSignatureInput(), Unhex(sig["der"].get<std::string>())));
  EXPECT_FALSE(VerifyChipSignature(chip_pub, "another input", Unhex(sig["sig"].get<std::string>())));

  Transport t = *hs.Split();
  constexpr int kRecords = 10000;
  constexpr int kBatch = 500;
  const std::string body(96, 'q');

  // Laptop to phone: rekeys when due on a manual clock, which steps 10 ms a record for the first
  // 8,500 (so 1 MiB comes first, near record 8,100) and 1 s a record after them (so 600 s does).
  std::chrono::nanoseconds since{0};
  int by_bytes = 0, by_time = 0;
  for (int sent = 0; sent < kRecords;) {
    json recs = json::array();
    for (int i = 0; i < kBatch; ++i, ++sent) {
      if (t.NeedsRekey(since)) {
        (since >= 600s ? by_time : by_bytes) += 1;
        recs.push_back(Hex(*t.Seal(kKindRekey, t.RekeyBody())));
        since = 0s;
      }
      recs.push_back(Hex(*t.Seal(kKindData, body + std::to_string(sent))));
      since += sent < 8500 ? std::chrono::nanoseconds(10ms) : std::chrono::nanoseconds(1s);
    }
    const json opened = Must(phone, {{"cmd", "open"}, {"records", recs}});
    ASSERT_EQ(opened["opened"].size(), recs.size());
    EXPECT_EQ(Unhex(opened["opened"].back()["body"].get<std::string>()), body + std::to_string(sent - 1));
  }
  EXPECT_GE(by_bytes, 1);
  EXPECT_GE(by_time, 1);

  // Phone to laptop, the phone rekeying every 3,000 records.
  int got = 0;
  for (int sent = 0; sent < kRecords;) {
    json bodies = json::array();
    for (int i = 0; i < kBatch; ++i, ++sent) bodies.push_back(Hex(body + std::to_string(sent)));
    const json sealed = Must(phone, {{"cmd", "seal"}, {"kind", 0}, {"bodies", bodies}});
    for (const auto& rec : sealed["records"]) {
      auto o = t.Open(Unhex(rec.get<std::string>()));
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ(o->body, body + std::to_string(got++));
    }
    if (sent % 3000 == 0) {
      auto o = t.Open(Unhex(Must(phone, {{"cmd", "seal"}, {"kind", 1}})["hex"].get<std::string>()));
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ(o->kind, kKindRekey);
    }
  }
  EXPECT_EQ(got, kRecords);

  // A rekey record with the wrong epoch, and a record still under the old chain after a rekey.
  const std::uint64_t before = t.RecvSeq();
  auto bad =
      t.Open(Unhex(Must(phone, {{"cmd", "seal"}, {"kind", 1}, {"body", "00000009"}, {"keep", true}})["hex"]
                       .get<std::string>()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "wbchan: bad rekey frame");
  EXPECT_EQ(t.RecvSeq(), before);
  const std::string stale =
      Unhex(Must(phone, {{"cmd", "seal"}, {"kind", 0}, {"body", Hex("old")}, {"keep", true}})["hex"]
                .get<std::string>());
  ASSERT_TRUE(t.Open(Unhex(Must(phone, {{"cmd", "seal"}, {"kind", 1}})["hex"].get<std::string>())));
  // The stale record carries the seq after the rekey's, but was sealed under the old chain.
  auto old = t.Open(stale.substr(0, 4) + std::string([&] {
                      std::string s(8, '\0');
                      std::uint64_t v = t.RecvSeq();
                      for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v);
                      return s;
                    }()) +
                    stale.substr(12));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "wbchan: authentication failed");
  auto good = t.Open(
      Unhex(Must(phone, {{"cmd", "seal"}, {"kind", 0}, {"body", Hex("fine")}})["hex"].get<std::string>()));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Patterns, PhoneInterop, ::testing::Values(Pattern::XXpsk3, Pattern::KK),
                         [](const auto& info) { return info.param == Pattern::KK ? "KK" : "XXpsk3"; });

TEST(PhoneInteropRefusals, RawHashAsAssociatedDataFails) {
  for (Pattern p : {Pattern::XXpsk3, Pattern::KK}) {
    ScriptedPhone phone;
    std::string err;
    EXPECT_FALSE(Shake(phone, p, *GenerateKeyPair(), /*raw_hash_ad=*/true, &err));
    EXPECT_EQ(err, "wbchan: authentication failed");
  }
}

TEST(PhoneInteropRefusals, QRTextReadByThePhone) {
  ScriptedPhone phone;
  std::string pub(32, '\0'), psk(32, '\0');
  randombytes_buf(pub.data(), 32);
  randombytes_buf(psk.data(), 32);
  auto qr = FormatQR(pub, psk);
  ASSERT_TRUE(qr);
  const json a = Must(phone, {{"cmd", "qr"}, {"text", qr->str()}});
  EXPECT_EQ(a["laptop_pub"], Hex(pub));
  EXPECT_EQ(a["psk"], Hex(psk));
}

}  // namespace
}  // namespace quiv::wbchan
