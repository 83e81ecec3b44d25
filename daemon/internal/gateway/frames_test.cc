/*
 * Runs the wire-frame code through tables of input and expected result: splitting an inbound
 * message into frames, reading the greeting and small JSON fields, checking an outbound frame
 * against the allowlist, and encoding outbound frames. Most tests hold their rows in a local Case
 * array and loop over it, so a new rule usually means a new row. Encoder and refusal results are
 * compared as whole strings, which makes key order, omitted members and the wording of an error
 * part of what is fixed here. The tests share no changing state and can run in any order.
 */
#include "internal/gateway/frames.h"

#include <gtest/gtest.h>

namespace quiv::gateway {
namespace {

// Every allowlist refusal starts with this text, and the tests append the specific cause to it.
// Rewording the prefix in the code under test fails each refusal row at once.
const std::string kW = "gateway: frame not on the outbound allowlist: ";

// Pastes the data text in as it stands, without parsing it, so a row decides the exact bytes of
// its config data, unknown or wrongly typed members included.
std::string Cfg(const std::string& data) { return R"({"type":"config","data":)" + data + "}"; }

TEST(Split, KeepsFramesAndCountsUnreadableLines) {
  // Five lines go in. The empty one and the one of spaces are passed over uncounted, "not json"
  // and the object without a type count as unreadable, and one frame is left.
  auto r = Split("\n{\"type\":\"a\",\"id\":\"1\",\"data\":{\"x\":[1,2]}}\nnot json\n   \n{\"id\":\"2\"}");
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.unreadable, 2);
  EXPECT_EQ(r.frames[0].type, "a");
  EXPECT_EQ(r.frames[0].id, "1");
  // The data member comes back as JSON text rather than a parsed value, so later readers each
  // parse it for themselves.
  EXPECT_EQ(r.frames[0].data, R"({"x":[1,2]})");

  // A type must be a non-empty string, and an id, when present, must be a string too. Spaces and a
  // carriage return around a frame do no harm. The last two rows pin the nesting limit: the
  // frame's own object plus 63 arrays is 64 levels and passes, while 64 arrays make 65 and the
  // line is unreadable.
  struct Case {
    std::string msg;
    std::size_t frames;
    int unreadable;
  } cases[] = {
      {"", 0, 0},
      {"\n\n \t\n", 0, 0},
      {R"({"type":""})", 0, 1},
      {R"({"type":7})", 0, 1},
      {"[1,2]", 0, 1},
      {R"({"type":"a"}  )"
       "\r\n"
       R"({"type":"b"})",
       2, 0},
      {R"({"type":"a","id":5})", 0, 1},
      {std::string(64, '[') + std::string(64, ']'), 0, 1},  // not an object
      {R"({"type":"a","data":)" + std::string(63, '[') + std::string(63, ']') + "}", 1, 0},
      {R"({"type":"a","data":)" + std::string(64, '[') + std::string(64, ']') + "}", 0, 1},  // too deep
  };
  // The nesting rows are long, so a failure prints just the first 80 characters of its message.
  for (const auto& c : cases) {
    auto got = Split(c.msg);
    EXPECT_EQ(got.frames.size(), c.frames) << c.msg.substr(0, 80);
    EXPECT_EQ(got.unreadable, c.unreadable) << c.msg.substr(0, 80);
  }
}

// An event with raw members is the text a written Json would be, the raw members in their place by
// name and each exactly as given; parsed in, they are the values their texts hold.
TEST(EventText, RawMembersKeepTheirBytes) {
  // The keys are deliberately not in alphabetical order. Parsing and writing this card again would
  // put card_id before kind, so the expected strings match only if the text is copied through
  // untouched.
  const std::string card = R"({"kind":"page","card_id":"c1","title":"Plan"})";
  // Json writes its members sorted by name, so this comes out as aborted, text, turn_id whatever
  // the order here. A raw "cards" member therefore belongs between aborted and text.
  const Json data = {{"turn_id", "t1"}, {"text", "Hi \"you\""}, {"aborted", false}};
  // Each row merges the raw members into data and compares the whole text. In the "first and last"
  // row z is given before a, yet a is written first: position follows the name, not the order
  // given. A raw member wins over a parsed one of the same name, and an empty raw text removes
  // that name altogether.
  struct Case {
    const char* name;
    Json data;
    RawMembers raw;
    std::string want;
  } cases[] = {
      {"no raw member: the written Json", data, {}, data.dump()},
      {"placed by name among the others",
       data,
       {{"cards", "[" + card + "]"}},
       R"({"aborted":false,"cards":[)" + card + R"(],"text":"Hi \"you\"","turn_id":"t1"})"},
      {"first and last", Json{{"m", 1}}, {{"z", "[]"}, {"a", card}}, R"({"a":)" + card + R"(,"m":1,"z":[]})"},
      {"a raw member replaces the member of its name",
       Json{{"card", Json::object()}, {"turn_id", "t"}},
       {{"card", card}},
       R"({"card":)" + card + R"(,"turn_id":"t"})"},
      {"an empty text leaves the member out",
       Json{{"card", 1}, {"turn_id", "t"}},
       {{"card", ""}},
       R"({"turn_id":"t"})"},
      {"a name that needs escaping", Json::object(), {{"a\"b", "1"}}, R"({"a\"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventText(c.data, c.raw), c.want) << c.name;
  }
  // WithRaw yields a Json value instead of text, so the card inside the raw list can be indexed
  // like any other member.
  Json parsed = WithRaw(data, {{"cards", "[" + card + "]"}});
  EXPECT_EQ(parsed["cards"][0]["title"], "Plan");
  EXPECT_EQ(parsed["turn_id"], "t1");
  // A raw text that does not parse costs only its own member; the call still returns a usable
  // object.
  EXPECT_FALSE(WithRaw(data, {{"cards", "[not json"}}).contains("cards"));
  EXPECT_EQ(ListText({}), "[]");
  // The elements are joined with bare commas and not reparsed, so each must already be valid JSON.
  EXPECT_EQ(ListText({card, "{}"}), "[" + card + ",{}]");
}

TEST(Readers, GreetingAndItsCleaning) {
  // Decoding does not filter by meaning: a rate of 0 and the unknown feature "x" are both kept.
  // Limits are applied separately, by CleanAuthenticated.
  auto a = DecodeAuthenticated(
      R"({"lane_rates":{"pro":1.5,"quivlets":0},"lane_models":{"pro":"Big"},"node_features":["stream_post","x"]})");
  EXPECT_EQ(a.lane_rates.at("pro"), 1.5);
  EXPECT_EQ(a.lane_models.at("pro"), "Big");
  EXPECT_EQ(a.node_features, (std::vector<std::string>{"stream_post", "x"}));
  // A single element of the wrong type empties the feature list; the good "a" beside it is not
  // salvaged.
  EXPECT_TRUE(DecodeAuthenticated(R"({"node_features":["a",3]})").node_features.empty());
  EXPECT_TRUE(DecodeAuthenticated("").node_features.empty());

  // Built by hand with too many entries and several bad ones, so that one cleaning call meets both
  // the per-entry rules and the size limits.
  Authenticated dirty;
  // Twenty acceptable rates, four more than the 16 that may stay, so the limit is reached even
  // after the bad entries are gone.
  for (int i = 0; i < 20; ++i) dirty.lane_rates["l" + std::to_string(100 + i)] = 1;
  dirty.lane_rates["Bad"] = 1;
  dirty.lane_rates["neg"] = -1;
  dirty.lane_models["ok"] = "fine";
  dirty.lane_models["long"] = std::string(81, 'm');
  // The byte 0xff can't occur in UTF-8, so this model name is bad for its content, while the one
  // before it is bad for its length of 81.
  dirty.lane_models["bin"] = "\xff";
  for (int i = 0; i < 70; ++i) dirty.node_features.push_back("f" + std::to_string(i));
  // Overwrites an entry instead of adding one, so the list still has 70: one is too long, and five
  // of the other 69 exceed the limit of 64.
  dirty.node_features[0] = std::string(65, 'f');
  int dropped = CleanAuthenticated(dirty);
  EXPECT_EQ(dirty.lane_rates.size(), 16u);
  EXPECT_EQ(dirty.lane_models.size(), 1u);
  EXPECT_EQ(dirty.node_features.size(), 64u);
  // The terms are two bad rates, four rates over the limit, two bad model names, and six features
  // (one too long, five over the limit), 14 in all. The count covers both reasons for dropping.
  EXPECT_EQ(dropped, 2 + 4 + 2 + 6);
}

TEST(Readers, SmallReaders) {
  // The argument is JSON text, hence the inner quotes. The word is matched with its case, and
  // anything else gives an empty string.
  EXPECT_EQ(WaLineWord(R"("linked")"), "linked");
  EXPECT_EQ(WaLineWord(R"("Linked")"), "");
  EXPECT_EQ(WaLineWord("3"), "");
  EXPECT_TRUE(RawNonEmptyString(R"( "a" )"));
  EXPECT_FALSE(RawNonEmptyString(R"("")"));
  // The flag may be a JSON true or the word as a string in capitals. The number 1 does not count,
  // and metadata that is null instead of an object reads as false.
  EXPECT_TRUE(MetaFlag(R"({"k":"TRUE"})", "k"));
  EXPECT_TRUE(MetaFlag(R"({"k":true})", "k"));
  EXPECT_FALSE(MetaFlag(R"({"k":1})", "k"));
  EXPECT_FALSE(MetaFlag("null", "k"));
  // The limit is inclusive: 160 characters pass unchanged, while 161 are cut to 160 and get three
  // dots, making 163.
  EXPECT_EQ(*ToolSummary(R"({"summary":")" + std::string(160, 's') + "\"}"), std::string(160, 's'));
  EXPECT_EQ(*ToolSummary(R"({"summary":")" + std::string(161, 's') + "\"}"), std::string(160, 's') + "...");
  // A blank summary gives no value at all, not an empty string.
  EXPECT_FALSE(ToolSummary(R"({"summary":"  "})"));
  EXPECT_EQ(IdText(Json(42)), "42");
  // Text ids are trimmed and lose leading zeros, so " 0042 " and the number 42 give the same id.
  // Zero, fractions and mixed text have no id and give an empty string.
  EXPECT_EQ(IdText(Json(" 0042 ")), "42");
  EXPECT_EQ(IdText(Json("42a")), "");
  EXPECT_EQ(IdText(Json(4.5)), "");
  EXPECT_EQ(IdText(Json(0)), "");
  // Semicolons and commas both separate, and the empty piece between the two commas is discarded,
  // leaving three addresses.
  EXPECT_EQ(SplitAddrs(Json("a@x; b@x,,c@x")).size(), 3u);
  EXPECT_EQ(SplitAddrs(Json::parse(R"([3,"a@x"])")), (std::vector<std::string>{"a@x"}));
  // The first argument must be a real JSON true; the string "true" below gives no group. Name and
  // size are optional on top of that.
  auto g = ParseGroup(Json(true), Json(" Friends "), Json(12));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g->name, "Friends");
  EXPECT_EQ(*g->size, 12);
  EXPECT_FALSE(ParseGroup(Json("true"), Json(), Json()));
  // A fractional size is left unset but does not cost the group itself, which is why the result
  // can be dereferenced here.
  EXPECT_FALSE(ParseGroup(Json(true), Json(), Json(1.5))->size);
}

TEST(Functions, UuidAndPhone) {
  // Repeated because the value is meant to be random: an unset variant digit would still land on
  // 8, 9, a or b about one time in four, so a single draw proves little.
  for (int i = 0; i < 50; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    std::string hex;
    for (char c : u) {
      if (c != '-') hex += c;
    }
    // With the dashes removed there are 32 hex digits. In a version 4 UUID digit 12 is the
    // version, 4, and digit 16 carries the variant.
    EXPECT_EQ(hex[12], '4');
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  }
  // Punctuation and spaces are ignored, leaving 12 digits. Seven digits are too few, 16 too many,
  // and a letter refuses the number even when the digits alone would do.
  EXPECT_TRUE(PairPhoneOK("+44 (20) 7946-0958"));
  EXPECT_FALSE(PairPhoneOK("1234567"));
  EXPECT_FALSE(PairPhoneOK("1234567890123456"));
  EXPECT_FALSE(PairPhoneOK("+44 20 7946 0958x"));
}

TEST(Outbound, EveryRefusal) {
  // The secure flag says whether the frame would travel on the encrypted link. The context_key
  // rows send the same bytes both ways and only the secure one passes. A non-string type or an
  // array as data is reported as "not JSON", and a missing client state is named as an empty
  // string. The quick card rows step just past each limit: nine selections, an 81-character label,
  // a 65-character card id.
  struct Case {
    std::string frame;
    bool secure;
    std::string want;  // "" passes
  } cases[] = {
      {"nope", true, "not JSON"},
      {R"({"type":1})", true, "not JSON"},
      {R"({"type":"message","data":[]})", true, "not JSON"},
      {R"({"type":"hello"})", true, R"(type "hello")"},
      {R"({"type":"message","data":{"text":"x","extra":1}})", true, R"(message field "extra")"},
      {R"({"type":"message","data":{"text":"x","conversation_type":"group"}})", true,
       R"(conversation_type "group")"},
      {R"({"type":"message","data":{"text":"x"}})", false, ""},
      {R"({"type":"message","data":{"images":[]}})", true, "images"},
      {R"({"type":"message","data":{"images":[{"type":"base64","mime_type":"image/bmp","data":"QQ=="}]}})",
       true, "image entry"},
      {R"({"type":"message","data":{"documents":{}}})", true, "documents"},
      {R"({"type":"message","data":{"documents":[{"file_name":"a"}]}})", true, "document entry"},
      {R"({"type":"message","data":{"documents":[{"file_name":"a","extracted_text":"t","x":1}]}})", true,
       R"(document field "x")"},
      {R"({"type":"client_state","data":{"state":"away"}})", true, R"(client_state "away")"},
      {R"({"type":"client_state"})", true, R"(client_state "")"},
      {Cfg(R"({"config_type":"launch"})"), true, R"(config_type "launch")"},
      {Cfg(R"({"config_type":"context_key","key":"abc"})"), false, "this needs the encrypted link"},
      {Cfg(R"({"config_type":"context_key","key":"abc"})"), true, ""},
      {Cfg(R"({"config_type":"wa_status","x":1})"), true, R"(wa_status field "x")"},
      {Cfg(R"({"config_type":"model_preference","preference":"max"})"), true, R"(model_preference "max")"},
      {Cfg(R"({"config_type":"model_preference","preference":"pro","x":1})"), true,
       R"(model_preference field "x")"},
      {Cfg(R"({"config_type":"stream_event","source":"s","type":"t","x":1,"dedupe_key":"d"})"), true,
       R"(stream_event field "x")"},
      {Cfg(R"({"config_type":"stream_event","source":"s","type":"t"})"), true,
       R"(stream_event needs "dedupe_key")"},
      {Cfg(R"({"config_type":"wa_pair_code","phone":"1234567"})"), true,
       "wa_pair_code needs a full international number"},
      {Cfg(R"({"config_type":"wa_pair_code","phone":"+1 (415) 555-0100"})"), true, ""},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":"c","selected":["1","2","3","4","5","6","7","8","9"]})"),
       true, "answer_quick_card selected"},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":"c","selected":[""]})"), true,
       "answer_quick_card selected"},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":"c","label":")" + std::string(81, 'l') + "\"}"),
       true, "answer_quick_card label"},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":")" + std::string(65, 'c') + "\"}"), true,
       "answer_quick_card card_id"},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":"c","zz":1})"), true,
       "answer_quick_card field zz"},
      {Cfg(R"({"config_type":"answer_quick_card","card_id":"c","dismiss":"yes"})"), true,
       "answer_quick_card dismiss"},
      {Cfg(R"({"config_type":"client_tool_result","call_id":"c","extra":1})"), false,
       R"(client_tool_result field "extra")"},
      {Cfg(R"({"config_type":"client_tool_result","call_id":""})"), false,
       "client_tool_result without a call_id"},
      {R"({"type":"ping"})", false, ""},
      {R"({"type":"abort","id":"x","data":{"request_id":"t"}})", false, ""},
  };
  for (const auto& c : cases) {
    auto st = CheckOutboundOn(c.frame, c.secure);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing result.
      EXPECT_TRUE(st) << c.frame << ": " << st.error();
    } else {
      // ASSERT leaves the test here if the frame passed, since the lines below read an error that
      // would not exist.
      ASSERT_FALSE(st) << c.frame;
      EXPECT_EQ(st.error().Text(), kW + c.want) << c.frame;
      // The kind is checked as well as the text, so callers can recognise a refusal without
      // comparing wording.
      EXPECT_TRUE(st.error().Is(kErrNotAllowed));
    }
  }
}

TEST(Encoders, ExactBytes) {
  // The encoders all run while this table is built, before the first comparison. Config data is
  // written sorted by name, whereas message data keeps text, voice_mode, conversation_type. Blank
  // optional arguments leave no member behind: the "  " message of WASendDraft and the empty id of
  // a tool result both vanish. A "denied" result without an error text repeats its status as the
  // error and sets success to false.
  struct Case {
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {EncodeMessage("t1", "hi", true),
       R"({"type":"message","id":"t1","data":{"text":"hi","voice_mode":true,"conversation_type":"ai_dm"}})"},
      // A recogniser's text that is not UTF-8 goes out repaired.
      {EncodeMessage("t2", "turn on the \xff lights", true),
       "{\"type\":\"message\",\"id\":\"t2\",\"data\":{\"text\":\"turn on the \xef\xbf\xbd "
       "lights\",\"voice_mode\":true,\"conversation_type\":\"ai_dm\"}}"},
      {EncodeAbort("a1", "t1"), R"({"type":"abort","id":"a1","data":{"request_id":"t1"}})"},
      {EncodeNewChat("n1"), R"({"type":"new_chat","id":"n1"})"},
      {EncodeClientState("active"), R"({"type":"client_state","data":{"state":"active"}})"},
      {EncodeModelPreference("m", "pro"),
       R"({"type":"config","id":"m","data":{"config_type":"model_preference","preference":"pro"}})"},
      {EncodeWAStatus("w"), R"({"type":"config","id":"w","data":{"config_type":"wa_status"}})"},
      {WASendDraft("i", "d", "j@s", "  "),
       R"({"type":"config","id":"i","data":{"config_type":"wa_send_draft","contact_jid":"j@s","draft_id":"d"}})"},
      {SendEmailDraft("i", "d", "b", "t@x", "", "a@x"),
       R"({"type":"config","id":"i","data":{"body":"b","config_type":"send_email_draft","draft_id":"d","to_address":"a@x","to_email":"t@x"}})"},
      {RephraseDraft("i", "d", "m", "shorter"),
       R"({"type":"config","id":"i","data":{"config_type":"rephrase_draft","draft_id":"d","instruction":"shorter","message":"m"}})"},
      {ThoughtDraftReport("i", "d", "7", "sent", "m9", "", ""),
       R"({"type":"config","id":"i","data":{"config_type":"send_thought_draft","draft_id":"d","message_id":"m9","recipient_id":"7","status":"sent"}})"},
      {CancelDraft("i", "d"),
       R"({"type":"config","id":"i","data":{"config_type":"cancel_draft","draft_id":"d"}})"},
      {DraftClaim("i", "d"),
       R"({"type":"config","id":"i","data":{"config_type":"draft_claim","draft_id":"d"}})"},
      {EncodeAnswerQuickCard("i", "c1", "", "Yes", {"a", "b"}, true, ""),
       R"({"type":"config","id":"i","data":{"card_id":"c1","config_type":"answer_quick_card","dismiss":true,"label":"Yes","selected":["a","b"]}})"},
      {EncodeContextKey("k1", "QUJD+/=="),
       R"({"type":"config","id":"k1","data":{"config_type":"context_key","key":"QUJD+/=="}})"},
      {EncodeContextSync("s", R"({"a":1})"),
       R"({"type":"config","id":"s","data":{"blob":"{\"a\":1}","config_type":"context_sync"}})"},
      {EncodeWAPair("p"), R"({"type":"config","id":"p","data":{"config_type":"wa_pair"}})"},
      {EncodeWAPairCode("p", "+15550100999"),
       R"({"type":"config","id":"p","data":{"config_type":"wa_pair_code","phone":"+15550100999"}})"},
      {EncodeStreamEvent("e", {{"source", "s"}, {"type", "t"}, {"dedupe_key", "d"}}),
       R"({"type":"config","id":"e","data":{"config_type":"stream_event","dedupe_key":"d","source":"s","type":"t"}})"},
      {EncodeToolResult("", "c1", "ok", "", Json{{"n", 1}}),
       R"({"type":"config","data":{"call_id":"c1","config_type":"client_tool_result","result":{"status":"ok","data":{"n":1}},"success":true}})"},
      {EncodeToolResult("", "c1", "denied", "", std::nullopt),
       R"({"type":"config","data":{"call_id":"c1","config_type":"client_tool_result","error":"denied","result":{"status":"denied"},"success":false}})"},
  };
  for (const auto& c : cases) {
    // Stops at the first encoder that refused, because the next line dereferences the result.
    ASSERT_TRUE(c.got) << c.want << ": " << c.got.error();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(Encoders, Refusals) {
  // This text lacks the allowlist prefix, unlike the other refusals in this test.
  EXPECT_EQ(EncodeMessage("", "x", false).error().Text(), "gateway: a message needs an id");
  // An id of 65 characters, an empty key and a key containing a quote all give the same text,
  // which does not say which part was wrong.
  for (auto bad : {EncodeContextKey(std::string(65, 'a'), "k"), EncodeContextKey("i", ""),
                   EncodeContextKey("i", "a\"b")}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), kW + "context_key");
  }
  EXPECT_EQ(EncodeContextSync("s", "{nope").error().Text(), kW + "context_sync blob is not JSON");
  // Neither general config encoder, plain or secure, accepts this config type. EncodeContextKey is
  // the one that writes it in the table above.
  EXPECT_EQ(EncodeConfig("i", "context_key", Json::object()).error().Text(),
            kW + R"(config_type "context_key")");
  EXPECT_EQ(EncodeSecureConfig("i", "context_key", Json::object()).error().Text(),
            kW + R"(config_type "context_key")");
  EXPECT_EQ(EncodeModelPreference("i", "max").error().Text(), kW + R"(model_preference "max")");
  auto no_call = EncodeToolResult("", "", "ok", "", std::nullopt);
  EXPECT_EQ(no_call.error().Text(), kW + "a result needs its call id");
  EXPECT_TRUE(no_call.error().Is(kErrNotAllowed));
  // Takes the data object alone and gives the same wording as the check on a whole frame.
  EXPECT_EQ(CheckToolResult(Json{{"call_id", "c"}, {"zz", 1}}).error().Text(),
            kW + R"(client_tool_result field "zz")");
}

TEST(Encoders, MessageWithAttachments) {
  // Eight bytes encode as groups of 3, 3 and 2, which gives 12 base64 characters ending in one
  // "=".
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Longer than the 60,000 characters a document may carry, to force the cut and the was_truncated
  // mark checked below.
  std::string text(70000, 'w');
  // The file's name is blank, so the encoder has to supply one, and its text has white space at
  // both ends.
  auto ok = EncodeMessageWith(
      "t", "look", false,
      {{"image", "image/png", "p.png", png}, {"file", "text/plain", "  ", "  " + text + "\n"}});
  ASSERT_TRUE(ok) << ok.error();
  Json j = Json::parse(*ok);
  ASSERT_EQ(j["data"]["images"].size(), 1u);
  EXPECT_EQ(j["data"]["images"][0]["data"], "iVBORw0KGgo=");
  EXPECT_EQ(j["data"]["images"][0].dump(),
            R"({"data":"iVBORw0KGgo=","mime_type":"image/png","type":"base64"})");
  ASSERT_EQ(j["data"]["documents"].size(), 1u);
  EXPECT_EQ(j["data"]["documents"][0]["extracted_text"].get<std::string>().size(), 60000u);
  EXPECT_EQ(j["data"]["documents"][0]["file_name"], "file");
  EXPECT_EQ(j["data"]["documents"][0]["was_truncated"], true);
  // Parsing loses key order, so the raw text is searched instead. If images did not directly
  // follow text, the first search would find nothing and the positions would differ.
  EXPECT_EQ(ok->find(R"("text":"look","images")"), ok->find(R"("text":)"));  // fixed key order

  // Gives an empty string on success, so an attachment wrongly accepted shows up as a mismatch and
  // not as a read of a missing error.
  auto reason = [](const base::Result<std::string>& r) { return r ? "" : r.error().As<Error>()->reason; };
  // The next three are refused for what they are, not their size: a PDF, a text with nothing but
  // white space, and bytes that are not UTF-8.
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, {{"file", "application/pdf", "a.pdf", "%PDF"}})),
            "invalid_state");
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, {{"file", "text/plain", "a", "  \n"}})),
            "invalid_state");
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, {{"file", "text/plain", "a", "\xff"}})),
            "invalid_state");
  // Tiny attachments, so only their number can be too large: eleven images here, five files next.
  std::vector<Attachment> eleven(11, Attachment{"image", "image/png", "p", png});
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, eleven)), "too_large");
  std::vector<Attachment> five(5, Attachment{"file", "text/plain", "a", "words"});
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, five)), "too_large");
  // Only two images, so the bytes are what count: 600,000 each, or 800,000 characters once in
  // base64.
  std::vector<Attachment> huge(2, Attachment{"image", "image/jpeg", "p", std::string(600000, 'x')});
  EXPECT_EQ(reason(EncodeMessageWith("t", "x", false, huge)), "too_large");
}

}  // namespace
}  // namespace quiv::gateway
