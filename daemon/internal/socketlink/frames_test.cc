/*
 * Pins down how raw websocket text becomes records and how outbound frames are built or refused,
 * with literal JSON going in and exact values or error texts coming out. Each test calls the
 * functions directly and shares no state with the others, so they can run in any order. The
 * inbound tests mix numeric and string ids, and snake and camel member names, because the readers
 * take both. The outbound ones compare whole refusal texts, so rewording an error breaks them.
 */
#include "internal/socketlink/frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quiv::socketlink {
namespace {

using nlohmann::json;

// Blank pieces are neither frames nor unreadable: the message has empty lines, a line of spaces
// and an indented frame, yet gives two frames and a count of 0.
TEST(Split, FramesAndUnreadablePieces) {
  auto r =
      Split("\n  {\"type\":\"a\",\"id\":\"1\",\"data\":{\"x\":1},\"busSeq\":7}\n\n{\"type\":\"b\"}\n  \n");
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.unreadable, 0);
  EXPECT_EQ(r.frames[0].type, "a");
  EXPECT_EQ(r.frames[0].id, "1");
  EXPECT_EQ(json::parse(r.frames[0].data)["x"], 1);
  EXPECT_EQ(r.frames[0].bus_seq, 7);
  EXPECT_EQ(r.frames[1].type, "b");
  EXPECT_TRUE(r.frames[1].data.empty());

  // The 70 brackets are balanced, so this line is valid JSON and only the limit of 64 levels makes
  // it unreadable.
  std::string deep = "{\"type\":\"x\",\"data\":" + std::string(70, '[') + std::string(70, ']') + "}";
  auto bad =
      Split("{\"type\":\"\"}\nnot json\n{\"type\":\"t\",\"id\":5}\n[1]\n" + deep + "\n{\"type\":\"ok\"}");
  // The five are the empty type, the text that is not JSON, the numeric id, the top-level array
  // and the deep line. The good frame after them is still kept, so a bad piece does not end the
  // reading.
  EXPECT_EQ(bad.unreadable, 5);
  ASSERT_EQ(bad.frames.size(), 1u);
  EXPECT_EQ(bad.frames[0].type, "ok");
}

TEST(Flex, ReadsStringsNumbersAndNull) {
  EXPECT_EQ(FlexOf(R"({"a":42})", "a"), "42");
  EXPECT_EQ(FlexOf(R"({"a":"42"})", "a"), "42");
  EXPECT_EQ(FlexOf(R"({"a":null})", "a"), "");
  EXPECT_EQ(FlexOf(R"({})", "a"), "");
  EXPECT_EQ(FlexOf(R"({"a":[1]})", "a"), "[1]");
  // Text that cannot be parsed reads like an absent member, so a caller cannot tell the two apart
  // by the result.
  EXPECT_EQ(FlexOf("nonsense", "a"), "");
}

// Rows worth knowing before a check is changed: data that is an array is refused as "not JSON";
// acknowledged ids must be JSON numbers, so ["1"] gets the same refusal as an empty list, while
// 2.5 is named in the text; an iv of "abc" passes but " ab " does not, though it is longer with
// its spaces; and chat_type is matched with its case, "Channel" passing.
TEST(CheckOutbound, Table) {
  struct Case {
    std::string frame;
    std::string want;  // "" allowed; else the refusal text after the sentinel's
  };
  const std::string w = "socketlink: frame not on the outbound allowlist";
  std::vector<Case> cases = {
      {R"({"type":"presence"})", w + ": type \"presence\""},
      {R"(not json)", w + ": not JSON"},
      {R"({"type":"poll_vote","data":[1]})", w + ": not JSON"},
      {R"({"type":"poll_vote","data":{"messageId":"1","notification_text":"hi"}})",
       w + ": poll_vote carries notification_text (plaintext)"},
      {R"({"type":"pulse_ack","data":{"message_ids":[]}})", w + ": pulse_ack needs message_ids"},
      {R"({"type":"pulse_ack","data":{"message_ids":["1"]}})", w + ": pulse_ack needs message_ids"},
      {R"({"type":"pulse_ack","data":{"message_ids":[1,2.5]}})", w + ": pulse_ack id \"2.5\""},
      {R"({"type":"pulse_ack","data":{"message_ids":[1,2]}})", ""},
      {R"({"type":"send_pulse","id":"x","data":{"is_encrypted":false,"iv":"abcd"}})",
       w + ": send_pulse is not sealed"},
      {R"({"type":"send_pulse","id":"x","data":{"is_encrypted":true,"iv":""}})",
       w + ": send_pulse has no iv"},
      {R"({"type":"edit_pulse","id":"x","data":{"is_encrypted":true,"iv":null}})",
       w + ": edit_pulse has no iv"},
      {R"({"type":"send_channel_pulse","id":"x","data":{"is_encrypted":true,"iv":" ab "}})",
       w + ": send_channel_pulse has no iv"},
      {R"({"type":"send_pulse","id":"x","data":{"is_encrypted":true,"iv":"abc"}})", ""},
      {R"({"type":"client_state","data":{"state":"away"}})", w + ": client_state \"away\""},
      {R"({"type":"client_state"})", w + ": client_state \"\""},
      {R"({"type":"client_state","data":{"state":"inactive"}})", ""},
      {R"({"type":"message_read","data":{"message_id":"5"}})", w + ": message_read needs a message_id"},
      {R"({"type":"message_read","data":{"message_id":0}})", w + ": message_read id \"0\""},
      {R"({"type":"message_read","data":{"message_id":5,"recipient_id":"9"}})", ""},
      {R"({"type":"typing_status","data":{"chat_type":"Group"}})", w + ": typing chat_type \"Group\""},
      {R"({"type":"typing_status","data":{"chat_type":"Channel"}})", ""},
      {R"({"type":"encryption_key_request","id":"1","data":{"user_id":""}})",
       w + ": encryption_key_request needs a user_id"},
      {R"({"type":"encryption_key_request","id":"1","data":{"user_id":"7"}})", ""},
      {R"({"type":"call_signal"})", ""},
      {R"({"type":"pulse_media_abandoned","data":{}})", ""},
  };
  for (const auto& c : cases) {
    auto st = CheckOutbound(c.frame);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.frame << ": " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st) << c.frame;
      EXPECT_EQ(st.error().Text(), c.want) << c.frame;
      // The text alone would not prove the wrapping; callers test for the sentinel with Is, so
      // that is checked on each refused row.
      EXPECT_TRUE(st.error().Is(kErrNotAllowed));
    }
  }
}

// Of the four ids only "17" survives, written as a bare number because the outbound check refuses
// strings there. With nothing left the result is an error of its own, not a frame with an empty
// list.
TEST(EncodeAck, KeepsPositiveNumbers) {
  auto f = EncodeAck({"17", "abc", "0", "-3"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"type":"pulse_ack","data":{"message_ids":[17]}})");
  auto none = EncodeAck({"abc"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNothingNumeric));
}

TEST(ParsePulse, FieldsEchoAndUnsealed) {
  auto p =
      ParsePulse(R"({"messageId":12,"sender_id":7,"recipient_id":"8","message":"c2VhbGVk","iv":"bm9uY2U=",
      "encryption_version":3,"is_encrypted":true,"sender_public_key":"k","message_type":"text","uri":null,
      "pulse_metadata":{"a":1},"replyData":null,"senderName":"Ann","timestamp":"t"})",
                 "dm", "7");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message_id, "12");
  EXPECT_EQ(p->sender_id, "7");
  EXPECT_EQ(p->sealed, "c2VhbGVk");
  EXPECT_EQ(p->enc_version, 3);
  EXPECT_EQ(p->uri, "");
  EXPECT_EQ(p->pulse_metadata, R"({"a":1})");
  // The sender is the number 7 and the account's own id the string "7"; echo compares them as text
  // after the id has been read.
  EXPECT_TRUE(p->echo);
  EXPECT_EQ(p->source, "live");
  // With is_encrypted false, both the message and the iv are dropped, so unsealed text never shows
  // up in the sealed field. The pulse itself is still returned.
  auto plain = ParsePulse(R"({"messageId":"1","message":"x","iv":"y","is_encrypted":false})", "channel", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sealed, "");
  EXPECT_EQ(plain->iv, "");
  // Sender and own id are both empty here; two empty ids must not count as an echo.
  EXPECT_FALSE(plain->echo);
  EXPECT_FALSE(ParsePulse(R"({"message":"x"})", "dm", ""));
  EXPECT_FALSE(ParsePulse("[]", "dm", ""));
}

TEST(StatusAndTyping, Readers) {
  auto s = ParseStatus(R"({"message_id":5,"status":"read","chat_id":"","channel_id":9,"readCount":2})");
  ASSERT_TRUE(s);
  // An empty chat_id counts as missing, so the channel_id 9 takes its place.
  EXPECT_EQ(s->chat_id, "9");
  EXPECT_EQ(s->read_count, 2);
  EXPECT_FALSE(ParseStatus("oops"));
  auto t = ParseTyping("user_stopped_typing", R"({"sender_id":4,"typing":true,"senderName":"B"})");
  ASSERT_TRUE(t);
  // The frame type outweighs the data: "user_stopped_typing" means off even though the data says
  // typing is true.
  EXPECT_FALSE(t->on);
  EXPECT_EQ(t->scope, "dm");
  // A direct chat without a chat_id is known by its sender, here 4.
  EXPECT_EQ(t->chat_id, "4");
  auto c = ParseTyping("user_typing", R"({"sender_id":4,"typing":true,"chat_type":"Channel","chat_id":77})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->on);
  EXPECT_EQ(c->scope, "channel");
  EXPECT_EQ(c->chat_id, "77");
}

// The refusals come in a fixed order, which the test walks by mending one fault at a time: temp id
// first, then the seal, then the addressee. At the first call the addressee is missing too, yet
// only the temp id is reported.
TEST(SendPayload, RefusalsAndShape) {
  SendPulse p;
  p.sealed = "s";
  p.iv = "nonce";
  EXPECT_EQ(SendPayload(p).error().Text(), "socketlink: a send needs a TempID");
  p.temp_id = "t1";
  p.iv = "";
  EXPECT_EQ(SendPayload(p).error().Text(), "socketlink: a send must be sealed (message and iv)");
  p.iv = "nonce";
  EXPECT_EQ(SendPayload(p).error().Text(), "socketlink: a send names a recipient or a channel, not both");
  p.recipient_id = "9";
  p.channel_id = "3";
  EXPECT_EQ(SendPayload(p).error().Text(), "socketlink: a send names a recipient or a channel, not both");
  p.channel_id.clear();
  p.ai_content = "a";
  // The raw JSON text "null" is treated like an empty field, so no uri member is written.
  p.uri = "null";
  auto r = SendPayload(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "send_pulse");
  json d = json::parse(r->second);
  EXPECT_EQ(d["message_type"], "text");
  EXPECT_EQ(d["platform"], "node");
  // senderName is written even when empty, unlike the optional members below, which are left out.
  EXPECT_EQ(d["senderName"], "");
  EXPECT_FALSE(d.contains("ai_content"));  // only with its nonce
  EXPECT_FALSE(d.contains("uri"));
  EXPECT_TRUE(d["is_encrypted"].get<bool>());
}

}  // namespace
}  // namespace quiv::socketlink
