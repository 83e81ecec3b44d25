/*
 * Exercises the sealing and opening of one-to-one call signals, with a test phone as the other
 * end. Most payloads are written field by field, boxed by the phone and passed to Sealer::Open,
 * which must accept them or name the check that refused. The sealer remembers sequence numbers and
 * a clock offset per call, so the order of the steps inside a test matters. The last test covers
 * envelope decoding and the small text helpers, which need no sealer.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/calls/calls_rig.h"
#include "internal/calls/envelope.h"

namespace quiv::calls {
namespace {

using testrig::Json;
using OJson = nlohmann::ordered_json;

constexpr char kCall[] = "cccccccc-0000-4000-8000-000000000003";
// Holds the fingerprint line that a payload's fp must agree with; Answer sends the same value.
constexpr char kSdp[] = "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=audio 9\r\n";

// The daemon is always "42", the caller, and the phone "7". Each test gets a fixture of its own,
// so counters and learned offsets do not carry over from one test to the next.
class SealerTest : public ::testing::Test {
 protected:
  // The open of one phone payload by the caller "42" against friend "7".
  base::Result<Opened> OpenFromPhone(const OJson& payload, std::string_view peer_key = {}) {
    auto box = rig.phone.Box(payload.dump(), rig.me_pub);
    return OpenBoxJson(box, peer_key);
  }
  base::Result<Opened> OpenBoxJson(const OJson& box, std::string_view peer_key = {}) {
    Box b{box["enc"], box["spk"], box["nonce"], box["ct"]};
    // An empty key stands for the phone's real one; a test passes another to act as a wrong or
    // unusable pin.
    std::string key = peer_key.empty() ? rig.phone.pub : std::string(peer_key);
    return sealer.Open(rig.holder.get(), key, kCall, "42", "7", "caller", b);
  }
  // A well-formed answer from the phone. ahead_ms moves its timestamp against the rig's clock, so
  // 170'000 is a phone running 170 s fast.
  OJson Answer(std::int64_t seq, std::int64_t ahead_ms = 0) {
    auto p = callpeer::Phone::Payload(kCall, "answer", "7", "42", "answer", seq, rig.NowMs() + ahead_ms);
    p["sdp"] = kSdp;
    p["fp"] = "sha-256 AB:CD:EF";
    return p;
  }
  // Empty when the payload opened or failed with some other kind of error. The OpenError is copied
  // out, so it outlives a temporary result passed in.
  static std::optional<OpenError> Refusal(const base::Result<Opened>& r) {
    if (r || !r.error().As<OpenError>()) return std::nullopt;
    return *r.error().As<OpenError>();
  }

  // Declared before the sealer, whose clock function reads it, so the rig is built first and
  // destroyed last.
  testrig::Rig rig;
  Sealer sealer{[this] { return rig.clk->Now(); }, SystemRand()};
};

TEST_F(SealerTest, OneCounterPerCallAcrossKindsAndThePhoneOpensIt) {
  // The offer names its fingerprint in the opposite letter case to the SDP's, and sealing must
  // still take the two as equal. The third signal has an empty candidate, which is allowed, unlike
  // a missing one.
  std::vector<Signal> sigs = {{"offer", kSdp, {}, {}, {}, "SHA-256 ab:cd:ef"},
                              {"ice", {}, "candidate:1", "0", 0, ""},
                              {"ice", {}, "", {}, {}, ""},
                              {"ice", {}, "candidate:3", {}, {}, ""},
                              {"mic_muted"}};
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    auto s = sealer.Seal(rig.holder.get(), rig.phone.pub, kCall, "42", "7", "caller", sigs[i]);
    ASSERT_TRUE(s) << s.error().Text();
    // One counter serves all kinds: the offer is 1, the three ice signals 2 to 4 and mic_muted 5.
    EXPECT_EQ(s->seq, static_cast<std::int64_t>(i + 1));
    auto inner = rig.phone.Open(EncodeEnvelope(sigs[i].kind, s->box), rig.me_pub);
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)["seq"], i + 1);
    // The role names the sender's side of the call and not the signal, so ice and mic_muted from
    // the caller say "offer" too.
    EXPECT_EQ((*inner)["role"], "offer");
    EXPECT_EQ((*inner)["fromUserId"], "42");
    if (i == 0) EXPECT_EQ((*inner)["fp"], "sha-256 AB:CD:EF");
    // The empty candidate must still be sent, as an object with no other member, so that the phone
    // can tell it from no candidate.
    if (i == 2) EXPECT_EQ((*inner)["candidate"], Json::parse(R"({"candidate":""})"));
    if (i == 4) EXPECT_FALSE(inner->contains("sdp"));
  }
}

TEST_F(SealerTest, SealRefusals) {
  // Each signal breaks one rule and is matched by its full text, so a refusal for another reason
  // fails the test. The last row has a good signal and a 31-byte peer key.
  struct Row {
    Signal sig;
    std::string key, text;
  } rows[] = {
      {{"mic_muted", kSdp}, rig.phone.pub, R"(calls: a "mic_muted" carries nothing but its name)"},
      {{"ringing"}, rig.phone.pub, R"(calls: a laptop does not seal a "ringing")"},
      {{"renegotiate", "v=0\r\n"}, rig.phone.pub, "calls: the sdp has no a=fingerprint line to bind"},
      {{"offer", kSdp, {}, {}, {}, "sha-256 00:00"},
       rig.phone.pub,
       "calls: the sdp's fingerprint is not the one the caller named"},
      {{"answer"}, rig.phone.pub, "calls: an offer, answer or renegotiate carries an sdp"},
      {{"ice"}, rig.phone.pub, "calls: a candidate carries a candidate"},
      {{"offer", kSdp}, std::string(31, 'k'), "calls: no usable key for the peer"},
  };
  for (auto& r : rows) {
    auto s = sealer.Seal(rig.holder.get(), r.key, kCall, "42", "7", "caller", r.sig);
    ASSERT_FALSE(s) << r.text;
    EXPECT_EQ(s.error().Text(), r.text);
  }
}

// Every open check, each reached once by a phone envelope written field by field.
TEST_F(SealerTest, EveryOpenCheck) {
  // Each edit changes a fresh, valid answer before it is boxed, so the box itself opens and the
  // content check under test decides. An empty code means that the payload must open, and a null
  // edit stands for text that is not JSON.
  struct Row {
    std::string name;
    std::function<void(OJson&)> edit;
    std::string code;  // empty: opens
    int check = 0;
  } rows[] = {
      {"plain answer", [](OJson&) {}, "", 0},
      {"upper-case call id", [](OJson& p) { p["callId"] = "CCCCCCCC-0000-4000-8000-000000000003"; }, "", 0},
      {"sender as a number", [](OJson& p) { p["fromUserId"] = 7; }, "", 0},
      {"candidate as a string",
       [](OJson& p) {
         // Turns the answer into an ice signal. The sdp and fp go with it, leaving the bare
         // candidate string as the only unusual thing.
         p["kind"] = p["type"] = "ice";
         p.erase("sdp");
         p.erase("fp");
         p["candidate"] = "candidate:9";
       },
       "", 0},
      {"not json", nullptr, "verify_failed", 3},
      {"seq as text", [](OJson& p) { p["seq"] = "2"; }, "verify_failed", 3},
      {"other call", [](OJson& p) { p["callId"] = "dddddddd-0000-4000-8000-000000000004"; }, "verify_failed",
       4},
      {"reflected", [](OJson& p) { p["fromUserId"] = "42"; }, "verify_failed", 5},
      {"someone else", [](OJson& p) { p["fromUserId"] = "8"; }, "verify_failed", 5},
      {"not to us", [](OJson& p) { p["toUserId"] = "43"; }, "verify_failed", 6},
      {"wrong role", [](OJson& p) { p["role"] = "offer"; }, "verify_failed", 7},
      {"no ts", [](OJson& p) { p.erase("ts"); }, "verify_failed", 9},
      {"ts past 2^53", [](OJson& p) { p["ts"] = 1e300; }, "verify_failed", 9},
      {"seq 0", [](OJson& p) { p["seq"] = 0; }, "seq_replay", 8},
      {"seq past 2^53", [](OJson& p) { p["seq"] = 9007199254740992.0; }, "seq_replay", 8},
      {"seq with a fraction", [](OJson& p) { p["seq"] = 1.5; }, "seq_replay", 8},
      {"kind and type disagree", [](OJson& p) { p["type"] = "offer"; }, "verify_failed", 10},
      {"empty kind", [](OJson& p) { p["kind"] = p["type"] = ""; }, "verify_failed", 10},
      {"fp other than the sdp's", [](OJson& p) { p["fp"] = "sha-256 00:11"; }, "verify_failed", 10},
      {"answer without a fingerprint line",
       [](OJson& p) {
         // The fp is emptied along with the line, so what is refused is the missing fingerprint
         // and not a mismatch between the two.
         p["sdp"] = "v=0\r\n";
         p["fp"] = "";
       },
       "verify_failed", 10},
      {"answer without sdp",
       [](OJson& p) {
         p.erase("sdp");
         p.erase("fp");
       },
       "verify_failed", 10},
      {"mline index past what a window takes",
       [](OJson& p) {
         p["kind"] = p["type"] = "ice";
         p.erase("sdp");
         p.erase("fp");
         p["candidate"] = {{"candidate", "c"}, {"sdpMLineIndex", 70000}};
       },
       "verify_failed", 10},
  };
  // Goes up for each row, so a row meant to reach a later check is not stopped as a replay of an
  // earlier one.
  std::int64_t seq = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = Answer(++seq);
    base::Result<Opened> got = base::Fail("unset");
    if (!r.edit) {
      // Boxed properly, so it passes the outer checks and the decryption and fails only at
      // parsing, check 3.
      got = OpenBoxJson(rig.phone.Box("{not json", rig.me_pub));
    } else {
      r.edit(p);
      got = OpenFromPhone(p);
    }
    if (r.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // The result names the sender's side: this end opened as "caller", so the signal came from
      // the callee.
      EXPECT_EQ(got->role, "callee");
      continue;
    }
    auto e = Refusal(got);
    ASSERT_TRUE(e) << (got ? "opened" : got.error().Text());
    EXPECT_EQ(e->code, r.code);
    EXPECT_EQ(e->check, r.check);
    // The text must start with the check's number, such as "calls: open check 4: ", so that a log
    // line alone identifies it.
    EXPECT_EQ(got.error().Text().rfind(fmt::format("calls: open check {}: ", r.check), 0), 0u);
  }
  // The outer checks, and the box that does not open under the pin.
  OJson good = rig.phone.Box(Answer(++seq).dump(), rig.me_pub);
  // These edit the box after sealing. The last two leave it whole and change only the pin: 31
  // bytes is no usable key and 32 wrong bytes fail to open it, both at check 2 but with different
  // codes.
  struct BoxRow {
    std::string name;
    std::function<void(OJson&)> edit;
    std::string key;
    std::string code;
    int check;
  } boxes[] = {
      {"unsealed", [](OJson& b) { b["enc"] = "none"; }, "", "verify_failed", 1},
      {"short nonce", [](OJson& b) { b["nonce"] = callpeer::B64(std::string(23, 'n')); }, "", "verify_failed",
       1},
      {"ct not base64", [](OJson& b) { b["ct"] = "***"; }, "", "verify_failed", 1},
      {"no pinned key", [](OJson&) {}, std::string(31, 'k'), "verify_failed", 2},
      {"another key", [](OJson&) {}, std::string(32, 'k'), "mac", 2},
  };
  for (auto& r : boxes) {
    SCOPED_TRACE(r.name);
    // A copy, so one row's damage does not reach the next.
    OJson b = good;
    r.edit(b);
    auto e = Refusal(OpenBoxJson(b, r.key));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, r.code);
    EXPECT_EQ(e->check, r.check);
  }
}

// The clock stands still, and the phone's lead in its timestamps does the work. The first signal,
// 170 s ahead, sets the offset that later ones are measured against, now within 60 s instead of
// 180 s.
TEST_F(SealerTest, ReplayOrderAndFreshnessWindows) {
  auto first = rig.phone.Box(Answer(7, 170'000).dump(), rig.me_pub);
  ASSERT_TRUE(OpenBoxJson(first)) << "170 s ahead is inside the first 180 s window";
  EXPECT_EQ(Refusal(OpenBoxJson(first))->code, "seq_replay") << "the same envelope twice";
  EXPECT_EQ(Refusal(OpenFromPhone(Answer(5, 170'000)))->code, "seq_replay") << "5 after 7";
  EXPECT_TRUE(OpenFromPhone(Answer(8, 200'000))) << "skew 30 s against the learned offset";
  // Against the learned 170 s this is 70 s off, over the 60 s window. The text reports the plain
  // difference to this clock, 240000 ms.
  auto late = OpenFromPhone(Answer(9, 240'000));
  ASSERT_TRUE(Refusal(late));
  EXPECT_EQ(Refusal(late)->code, "clock_skew");
  EXPECT_NE(late.error().Text().find("deltaMs=240000 window=60000ms"), std::string::npos);
  EXPECT_TRUE(OpenFromPhone(Answer(9, 170'000))) << "a refused stale signal used no seq";

  // A stale notice is dropped quietly; a stale ice would affect the call.
  auto mute = callpeer::Phone::Payload(kCall, "mic_muted", "7", "42", "answer", 10, rig.NowMs());
  auto stale = OpenFromPhone(mute);
  ASSERT_TRUE(Refusal(stale));
  EXPECT_EQ(Refusal(stale)->code, "stale_dropped");
  EXPECT_EQ(Refusal(stale)->kind, "mic_muted");
  EXPECT_EQ(Refusal(stale)->seq, 10);
  // Seq 10 again: the dropped notice did not use it, so the refusal must come from the clock and
  // not from replay.
  auto ice = callpeer::Phone::Payload(kCall, "ice", "7", "42", "answer", 10, rig.NowMs());
  ice["candidate"] = "candidate:1";
  EXPECT_EQ(Refusal(OpenFromPhone(ice))->code, "clock_skew");

  // Disagreeing kind and type still use up the seq.
  auto odd = Answer(11, 170'000);
  odd["type"] = "offer";
  auto odd_box = rig.phone.Box(odd.dump(), rig.me_pub);
  // The same box twice: the first time it fails on its content, the second time on its seq, which
  // shows that the first attempt used up 11.
  EXPECT_EQ(Refusal(OpenBoxJson(odd_box))->check, 10);
  EXPECT_EQ(Refusal(OpenBoxJson(odd_box))->check, 8);

  // A forgotten call starts over: seq 1 opens, and the 180 s window is back.
  sealer.Forget(kCall, "7");
  EXPECT_TRUE(OpenFromPhone(Answer(1, 179'000)));
  // A new sealer is needed because the fixture's has just learned an offset of 179 s, against
  // which 190 s would be only 11 s off.
  Sealer fresh{[this] { return rig.clk->Now(); }, SystemRand()};
  auto far = rig.phone.Box(Answer(1, 190'000).dump(), rig.me_pub);
  Box b{far["enc"], far["spk"], far["nonce"], far["ct"]};
  EXPECT_FALSE(fresh.Open(rig.holder.get(), rig.phone.pub, kCall, "42", "7", "caller", b))
      << "190 s is too far";
}

TEST_F(SealerTest, ForgetTakesKeysOffTheOrders) {
  // Left on the order, a forgotten key that re-entered would be evicted by its own stale entry.
  auto seal = [&](const std::string& id) {
    auto s = sealer.Seal(rig.holder.get(), rig.phone.pub, id, "42", "7", "caller", {"mic_muted"});
    EXPECT_TRUE(s);
    return s ? s->seq : 0;
  };
  // Sealed and forgotten at once, which must remove the call from the eviction order as well as
  // from the counters.
  seal(kCall);
  sealer.Forget(kCall, "7");
  for (int i = 0; i < 255; ++i) seal(fmt::format("other-{}", i));
  // With 255 others stored, this is the 256th key and fits without an eviction. It starts at 1
  // because its counter was forgotten.
  EXPECT_EQ(seal(kCall), 1);
  seal("one-more");  // evicts the oldest live key, other-0
  EXPECT_EQ(seal(kCall), 2) << "the re-entered call kept its counter";
  // Starting over at 1 shows that other-0 was evicted. Its return pushes out another key, so the
  // size stays at 256.
  EXPECT_EQ(seal("other-0"), 1) << "the oldest went";
  EXPECT_EQ(sealer.SendSize(), 256u);
}

TEST(EnvelopeTest, SizeVersionAndFingerprintLine) {
  // Builds an envelope of an exact encoded length by padding k. For 262144 characters that is
  // 196608 bytes of JSON, less the head and the two closing characters.
  auto sized = [](std::size_t chars) {
    // Raw base64url of n bytes, n a multiple of 3, is 4n/3 characters.
    std::size_t bytes = chars * 3 / 4;
    std::string head = R"({"v":1,"e":{"enc":"box-v1","nonce":"n","ct":"c"},"k":")";
    std::string json = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    return base::Base64RawUrlEncode(json);
  };
  auto at = sized(262144);
  ASSERT_EQ(at.size(), 262144u);
  EXPECT_TRUE(DecodeEnvelope(at));
  // One character past the limit is refused for its size, and so is the empty text below, before
  // any decoding error is reported.
  EXPECT_TRUE(DecodeEnvelope(at + "A").error().Is(kErrEnvelopeSize));
  EXPECT_TRUE(DecodeEnvelope("").error().Is(kErrEnvelopeSize));
  EXPECT_TRUE(DecodeEnvelope(base::Base64RawUrlEncode(R"({"v":2,"k":"offer","e":{}})"))
                  .error()
                  .Is(kErrEnvelopeNotOurs));
  EXPECT_TRUE(DecodeEnvelope("not base64url!").error().Is(kErrEnvelopeNotOurs));

  // The line must start the row and hold exactly two words with one space between them; trailing
  // blanks are cut. In the third case the double space disqualifies the first line, so the search
  // goes on to the sha-1 one.
  struct Row {
    std::string sdp;
    std::optional<std::string> fp;
  } rows[] = {
      {"a=fingerprint:sha-256 AA:BB\r\n", "sha-256 AA:BB"},
      {"v=0\na=fingerprint:sha-256 AA:BB \t\r\nx", "sha-256 AA:BB"},
      {"a=fingerprint:sha-256  AA:BB\r\na=fingerprint:sha-1 CC\n", "sha-1 CC"},
      {"a=fingerprint:sha-256\r\n", std::nullopt},
      {"a=fingerprint:a b c\n", std::nullopt},
      {" a=fingerprint:a b\n", std::nullopt},
  };
  for (auto& r : rows) EXPECT_EQ(FingerprintLine(r.sdp), r.fp) << r.sdp;

  // A number becomes its text and null an empty string, while an array has no text form and gives
  // nothing.
  EXPECT_EQ(FlexStr(Json::parse("42")).value(), "42");
  EXPECT_EQ(FlexStr(Json::parse("null")).value(), "");
  EXPECT_FALSE(FlexStr(Json::parse("[1]")));
}

}  // namespace
}  // namespace quiv::calls
