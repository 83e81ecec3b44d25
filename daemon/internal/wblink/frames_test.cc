#include "internal/wblink/frames.h"

#include <gtest/gtest.h>

#include "testing/phone/phone.h"

namespace quiv::wblink {
namespace {

using nlohmann::json;

// A data frame relayed to phone ph-1.
Frame RelayFrame(std::uint64_t seq, std::string ct) {
  Frame f;
  f.t = "wb.relay";
  f.to = "ph-1";
  f.seq = seq;
  f.k = "data";
  f.ct = std::move(ct);
  return f;
}

TEST(EncodeFrame, Table) {
  Frame presence;
  presence.t = "wb.presence";
  presence.pres = Presence{};
  Frame presence_full = presence;
  presence_full.pres = Presence{true, false, true, "1.2", "up"};
  Frame revoke;
  revoke.t = "wb.revoke";
  revoke.to = "ph-2";
  revoke.device = "dev";
  revoke.seq = 9;  // never written outside wb.relay
  Frame from_reason;
  from_reason.t = "wb.error";
  from_reason.from = "ph-3";
  from_reason.code = "off";
  from_reason.reason = "never written";
  Frame event;
  event.t = "wb.event";
  event.raw = R"({"t":"wb.event","x":[1, 2]})";
  Frame event_wrong_t = event;
  event_wrong_t.raw = R"({"t":"client_tool_result"})";
  Frame event_not_json = event;
  event_not_json.raw = "{not json";
  Frame event_empty = event;
  event_empty.raw = "";
  Frame event_big = event;
  event_big.raw = R"({"t":"wb.event","p":")" + std::string(kMaxRaw, 'a') + "\"}";
  Frame escaped;
  escaped.t = "node.pause";
  escaped.scope = "a\"b\\c\n\x01";
  Frame bad_utf8;
  bad_utf8.t = "wb.revoke";
  bad_utf8.device = "\xff";

  struct Case {
    std::string name;
    Frame f;
    std::string want;  // the text, or the error
  };
  const std::vector<Case> cases = {
      {"relay seq 0", RelayFrame(0, "\x01\x02\x03"),
       R"({"t":"wb.relay","to":"ph-1","seq":0,"k":"data","ct":"AQID"})"},
      {"relay empty ct", RelayFrame(5, ""), R"({"t":"wb.relay","to":"ph-1","seq":5,"k":"data"})"},
      {"presence all false", presence,
       R"({"t":"wb.presence","awake":false,"locked":false,"active_recently":false})"},
      {"presence full", presence_full,
       R"({"t":"wb.presence","awake":true,"locked":false,"active_recently":true,"version":"1.2","link":"up"})"},
      {"revoke", revoke, R"({"t":"wb.revoke","to":"ph-2","device":"dev"})"},
      {"from and reason never written", from_reason, R"({"t":"wb.error","code":"off"})"},
      {"pass-through as given", event, event.raw},
      {"escaped", escaped, R"({"t":"node.pause","scope":"a\"b\\c\n\u0001"})"},
      {"pass-through naming another t", event_wrong_t, std::string(kErrBadFrame)},
      {"pass-through not json", event_not_json, std::string(kErrBadFrame)},
      {"pass-through empty", event_empty, std::string(kErrBadFrame)},
      {"pass-through over its cap", event_big, std::string(kErrBadFrame)},
      {"not UTF-8", bad_utf8, std::string(kErrBadFrame)},
      {"ct at its cap", RelayFrame(1, std::string(kMaxCT, 'x')), ""},
      {"ct over its cap", RelayFrame(1, std::string(kMaxCT + 1, 'x')), std::string(kErrOverCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EncodeFrame(c.f);
    if (c.want.rfind("wblink:", 0) == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      if (!c.want.empty()) EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(EncodeFrame, AuthFrameKeyOrder) {
  EXPECT_EQ(EncodeAuthFrame("tok", "laptop", "dev").view(),
            R"({"t":"auth","jwt":"tok","role":"laptop","dev":"dev"})");
  EXPECT_EQ(EncodeAuthFrame("tok", "", "").view(), R"({"t":"auth","jwt":"tok"})");
}

TEST(DecodeFrame, Table) {
  const std::string bad(kErrBadFrame);
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" refused; otherwise a check below by name
  };
  const std::string ct_max = std::string(87388, 'A');  // 65,541 bytes of text length: refused
  const std::vector<Case> cases = {
      {"not json", "{", ""},
      {"not an object", "[1]", ""},
      {"over the frame cap", R"({"t":"node.pause","x":")" + std::string(kMaxFrame, 'a') + "\"}", ""},
      {"unknown t", R"({"t":"wb.hello"})", ""},
      {"no t", R"({"from":"x"})", ""},
      {"t not a string", R"({"t":1})", ""},
      {"relay k hello", R"({"t":"wb.relay","from":"ph-1","k":"hello","ct":""})", ""},
      {"relay no from", R"({"t":"wb.relay","k":"data","ct":"AQID"})", ""},
      {"relay url-safe", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"-_-_"})", ""},
      {"relay unpadded", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQI"})", ""},
      {"relay three =", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"A==="})", ""},
      {"relay = inside", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQ==AQID"})", ""},
      {"relay nonzero unused bits", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AR=="})", ""},
      {"relay ct too long", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":")" + ct_max + "\"}", ""},
      {"relay seq negative", R"({"t":"wb.relay","from":"ph-1","k":"data","seq":-1})", ""},
      {"error no code", R"({"t":"wb.error","reason":"x"})", ""},
      {"revoke no device", R"({"t":"wb.revoke"})", ""},
      {"from 257", R"({"t":"node.pause","from":")" + std::string(257, 'f') + "\"}", ""},
      {"aid 129", R"({"t":"node.pause","aid":")" + std::string(129, 'a') + "\"}", ""},
      {"code 65", R"({"t":"wb.error","code":")" + std::string(65, 'c') + "\"}", ""},
      {"reason 65", R"({"t":"wb.error","code":"x","reason":")" + std::string(65, 'r') + "\"}", ""},
      {"device 257", R"({"t":"wb.revoke","device":")" + std::string(257, 'd') + "\"}", ""},
      {"presence bool as text", R"({"t":"wb.presence","awake":"yes"})", ""},
      {"tool call over its cap", R"({"t":"client_tool_call","p":")" + std::string(kMaxRaw - 30, 'p') + "\"}",
       ""},
      {"deep", std::string(40, '[') + std::string(40, ']'), ""},
      {"relay", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQID","seq":7,"aid":"a1","extra":{"x":1}})",
       "relay"},
      {"relay empty ct", R"({"t":"wb.relay","from":"ph-1","k":"pair","ct":""})", "relay empty"},
      {"pause without scope", R"({"t":"node.pause"})", "pause"},
      {"error", R"({"t":"wb.error","code":"off","reason":"no_companion"})", "error"},
      {"presence", R"({"t":"wb.presence","locked":true})", "presence"},
      {"presence none", R"({"t":"wb.presence"})", "presence none"},
      {"from 256", R"({"t":"node.pause","from":")" + std::string(256, 'f') + "\"}", "from 256"},
      // The ct is read where it lies only when written plainly; every other spelling still decodes
      // as JSON says.
      {"relay ct with an escape", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQ\/D"})", "relay slash"},
      {"relay ct key escaped", R"({"t":"wb.relay","from":"ph-1","k":"data","c\u0074":"AQID"})", "relay 123"},
      {"relay nested ct", R"({"t":"wb.relay","from":"ph-1","k":"data","x":{"ct":"!!"},"ct":"AQID"})",
       "relay 123"},
      {"relay ct spaced", "{\"t\":\"wb.relay\",\"from\":\"ph-1\",\"k\":\"data\",\"ct\" :\n \"AQID\" }",
       "relay 123"},
      {"relay ct control byte",
       "{\"t\":\"wb.relay\",\"from\":\"ph-1\",\"k\":\"data\",\"ct\":\"AQ\x01"
       "D\"}",
       ""},
      {"relay ct not utf-8",
       "{\"t\":\"wb.relay\",\"from\":\"ph-1\",\"k\":\"data\",\"ct\":\"AQ\xff"
       "D\"}",
       ""},
      {"relay ct unterminated", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQID)", ""},
      {"relay broken after ct", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":"AQID",})", ""},
      {"relay ct a number", R"({"t":"wb.relay","from":"ph-1","k":"data","ct":12})", ""},
      {"pause ignores its ct", R"({"t":"node.pause","ct":"!!"})", "pause"},
      {"pause ct not utf-8", "{\"t\":\"node.pause\",\"ct\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeFrame(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), bad);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    if (c.want == "relay") {
      EXPECT_EQ(r->ct, "\x01\x02\x03");
      EXPECT_EQ(r->seq, 7u);
      EXPECT_EQ(r->aid, "a1");
      EXPECT_EQ(r->from, "ph-1");
    } else if (c.want == "relay 123") {
      EXPECT_EQ(r->ct, "\x01\x02\x03");
    } else if (c.want == "relay slash") {
      EXPECT_EQ(r->ct, "\x01\x0f\xc3");
    } else if (c.want == "relay empty") {
      EXPECT_EQ(r->ct, "");
    } else if (c.want == "pause") {
      EXPECT_EQ(r->scope, "");
    } else if (c.want == "error") {
      EXPECT_EQ(r->reason, "no_companion");
    } else if (c.want == "presence") {
      ASSERT_TRUE(r->pres);
      EXPECT_EQ(*r->pres, (Presence{false, true, false, "", ""}));
    } else if (c.want == "presence none") {
      EXPECT_FALSE(r->pres);
    }
  }
}

TEST(DecodeFrame, ToolCallCapAndCtCap) {
  auto sized = [](std::size_t n) {
    std::string s = R"({"t":"client_tool_call","p":")";
    s += std::string(n - s.size() - 2, 'p');
    return s + "\"}";
  };
  ASSERT_EQ(sized(kMaxRaw).size(), kMaxRaw);
  auto ok = DecodeFrame(sized(kMaxRaw));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->raw, sized(kMaxRaw));
  EXPECT_FALSE(DecodeFrame(sized(kMaxRaw + 1)));

  // A record at its cap round-trips through both converters; one byte more does not decode.
  Frame f = RelayFrame(3, std::string(kMaxCT, '\x7f'));
  f.from = "ph-1";
  auto text = EncodeFrame(f);
  ASSERT_TRUE(text);
  auto back = DecodeFrame(text->substr(0, 1) + R"("from":"ph-1",)" + text->substr(1));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ct, f.ct);
  const std::string over = R"({"t":"wb.relay","from":"p","k":"data","ct":")" + std::string(87388, 'A') +
                           "\"}";  // 65,541 decoded bytes
  EXPECT_FALSE(DecodeFrame(over));
}

// What our encoder writes, the phone's own reader takes.
TEST(EncodeFrame, ThePhoneReadsWhatWeWrite) {
  phonekit::ScriptedPhone phone;
  Frame pres;
  pres.t = "wb.presence";
  pres.pres = Presence{true, true, false, "v\"1", ""};
  Frame revoke;
  revoke.t = "wb.revoke";
  revoke.to = "ph-9";
  revoke.device = "d";
  for (const Frame& f : {RelayFrame(0, ""), RelayFrame(1, "\xff\xfe"),
                         RelayFrame(2, std::string(kMaxCT, 'z')), pres, revoke}) {
    auto text = EncodeFrame(f);
    ASSERT_TRUE(text);
    const json a = phone.Call({{"cmd", "parse"}, {"text", *text}});
    ASSERT_TRUE(a.value("ok", false)) << a.dump().substr(0, 300);
    EXPECT_EQ(a["frame"]["t"], f.t);
    if (f.t == "wb.relay") {
      EXPECT_EQ(a["frame"]["ct"], phonekit::Hex(f.ct));
      EXPECT_EQ(a["frame"]["seq"], f.seq);
    }
  }
}

}  // namespace
}  // namespace quiv::wblink
