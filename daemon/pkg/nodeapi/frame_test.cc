/*
 * Checks the frame layer by giving it literal lines and comparing the exact bytes, fault kinds and
 * error texts that come out. Scanner tests send a line through ScanRequest, and some go on through
 * ServerReply to get the line a server would answer. Writer tests append frames to a string, and
 * reader tests take such lines apart again, so an id or raw member can be followed from one side
 * to the other. LineBuffer tests feed bytes in pieces and pop whole lines. The tests share only
 * constants and small helpers, so their order does not matter, but a few also hold the code to
 * elapsed-time limits.
 */
#include "pkg/nodeapi/frame.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/nodeapi/json_text.h"

namespace quiv::nodeapi {
namespace {

using namespace std::string_literals;

// The error line the daemon's server writes for a scanned line ("" when it answers nothing).
std::string ServerReply(const ScannedRequest& s) {
  // An accepted request has no fault to report and a notification gets no answer, so both leave
  // before a code or message is looked up.
  if (s.fault == RequestFault::kNone || s.fault == RequestFault::kNotification) return "";
  std::string out;
  // No newline argument is passed, so the reply ends at its closing brace and can be compared
  // directly with the expected literals.
  EXPECT_TRUE(AppendError(out, s.ReplyID(), FaultCode(s.fault), FaultMessage(s.fault)));
  return out;
}

// The id is pasted in as raw JSON, so the caller supplies any quotes: 7 gives "id":7 and "7" in
// quotes gives "id":"7". This also lets a test put an object, a literal or an out-of-range number
// in the id's place.
std::string Req(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"status.get","params":{}})";
}

// ---------------------------------------------------------------------------------------------------
// The id is echoed byte for byte; an id that is not a string or a representable number is refused.

struct IDCase {
  std::string id;  // as written in the request
  // The verdict expected from both the scan and IsValidID, which must agree.
  bool valid;
};

// Each id here is grammatical JSON, so the line itself always parses and a refusal can only come
// from the id's kind or range. The range test asks whether a double can hold the value without
// overflowing, not whether it holds it exactly: 9007199254740993 passes although a double would
// round it, while 1e400 fails. Since the reply copies the text and not a parsed number, 7.0 stays
// 7.0.
TEST(ScanRequest, IDsAreEchoedByteForByte) {
  const std::vector<IDCase> cases = {
      {"1", true},
      {"0", true},
      {"-0", true},
      {"-1", true},
      {"9007199254740993", true},                // beyond a double's exact integers: still echoed as is
      {"123456789012345678901234567890", true},  // big integer
      {"18446744073709551616", true},            // 2^64
      {"7.0", true},                             // never rewritten as 7
      {"7.50", true},
      {"-1.5e-3", true},
      {"1e2", true},
      {"1E+2", true},
      {"1e-400", true},                   // underflows to 0, still a number a double holds
      {"0e999999999999999999999", true},  // zero, however large the exponent
      {"1.7976931348623157e308", true},   // the largest double
      {"1.7976931348623159e308", false},  // rounds past it
      {"1e400", false},
      {"-1e400", false},
      {"1" + std::string(400, '0'), false},  // a 401-digit integer overflows too
      {R"("7")", true},                      // a string stays a string
      {R"("")", true},
      {R"("a\"b\\c\/d")", true},
      {R"("\u0041\u00e9")", true},  // escapes are kept, not resolved
      {R"("\ud83d\ude00")", true},
      {R"("\ud800")", true},  // a lone surrogate escape is grammatical JSON
      {"\"\xc3\xa9t\xc3\xa9\"", true},
      {"null", false},
      {"true", false},
      {"false", false},
      {"{}", false},
      {R"({"a":1})", false},
      {"[]", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ScannedRequest s = ScanRequest(Req(c.id));
    EXPECT_TRUE(s.has_id);
    // The raw text is kept even for a refused id such as {"a":1}. Code that answers must therefore
    // look at id_valid or the fault and not echo request.id blindly.
    EXPECT_EQ(s.request.id, c.id);
    EXPECT_EQ(s.id_valid, c.valid);
    EXPECT_EQ(IsValidID(c.id), c.valid);
    if (c.valid) {
      // An assertion rather than an expectation, because the reply below makes sense only for an
      // accepted request.
      ASSERT_EQ(s.fault, RequestFault::kNone);
      std::string reply;
      ASSERT_TRUE(AppendResult(reply, s.request.id, R"({"ok":true})"));
      EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"result":{"ok":true}})");
    } else {
      ASSERT_EQ(s.fault, RequestFault::kInvalidID);
      EXPECT_EQ(
          ServerReply(s),
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"id must be a number or a string"}})");
    }
  }
}

// Blanks, tabs and carriage returns between tokens are legal JSON, so the scanner must cut the id
// down to its token: the text after the colon, a carriage return, a space, 42 and a space, becomes
// 42. Kept with its blanks it would fail IsValidID.
TEST(ScanRequest, IDWithWhiteSpaceAroundIsKeptWithoutIt) {
  ScannedRequest s = ScanRequest(" { \"jsonrpc\" : \"2.0\" ,\t\"id\" :\r 42 , \"method\":\"status.get\" } ");
  ASSERT_EQ(s.fault, RequestFault::kNone);
  EXPECT_EQ(s.request.id, "42");
  EXPECT_EQ(s.request.params, "");  // absent
}

// IsValidID takes the bare token and trims nothing, unlike a scan of a whole line. The list covers
// the empty text, blanks on either side, number forms JSON does not have (01, 1., +1, nan), an
// unclosed string and two values joined by a comma.
TEST(IsValidID, RefusesAnythingButOneToken) {
  for (std::string_view id : {"", " 1", "1 ", "01", "1.", "+1", "\"a", "nan", "1,2"}) {
    EXPECT_FALSE(IsValidID(id)) << id;
  }
}

// ---------------------------------------------------------------------------------------------------
// Every line the server can be given, with the fault and the exact line it answers.

struct LineCase {
  std::string line;
  RequestFault fault;
  std::string reply;  // "" = no reply
};

// The id is null for every parse error, even where one could have been read: a line with "id":1
// and a trailing comma before the closing brace is still answered with null.
const std::string kParseReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
// The id goes in as raw JSON, so a string id is passed with its quotes and a missing or unusable
// one as null.
std::string InvalidReply(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32600,"message":"invalid request"}})";
}
// Shares code -32600 with the invalid-request reply; only the message tells the two apart.
const std::string kBadIDReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"id must be a number or a string"}})";

// The table also fixes the order in which faults are decided. Grammar and member types come first,
// so "jsonrpc":2 or a non-string method is a parse error, even when a wrong-typed method follows a
// good one. A null jsonrpc or method counts as missing instead. Next comes the envelope: {} is an
// invalid request, not a notification, and "id":null with an empty method is an invalid request,
// not an invalid id. Only a line with a good envelope is judged on whether its id is absent or of
// the wrong kind.
TEST(ScanRequest, FaultsAndTheirReplies) {
  const std::vector<LineCase> cases = {
      // Not JSON, or JSON that is not a request object: parse error, id null.
      {"", RequestFault::kParse, kParseReply},
      {"   ", RequestFault::kParse, kParseReply},
      {"hello", RequestFault::kParse, kParseReply},
      {"{", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"a"})"
       "x",
       RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"a"}{})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"a",})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":01,"method":"a"})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"x":NaN}})", RequestFault::kParse, kParseReply},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\xff\"}", RequestFault::kParse, kParseReply},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\",\"params\":\"\xc0\xaf\"}", RequestFault::kParse,
       kParseReply},
      {"\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}", RequestFault::kParse, kParseReply},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\tb\"}", RequestFault::kParse, kParseReply},
      {"[1]", RequestFault::kParse, kParseReply},
      {"[]", RequestFault::kParse, kParseReply},
      {R"("status.get")", RequestFault::kParse, kParseReply},
      {"5", RequestFault::kParse, kParseReply},
      {"null", RequestFault::kParse, kParseReply},
      {"true", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":2,"id":1,"method":"a"})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":["a"]})", RequestFault::kParse, kParseReply},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":{}})", RequestFault::kParse, kParseReply},
      // JSON objects that are no request: invalid request, with the id when it is valid.
      {R"({})", RequestFault::kInvalidRequest, InvalidReply("null")},
      {R"({"id":1,"method":"status.get"})", RequestFault::kInvalidRequest, InvalidReply("1")},
      {R"({"jsonrpc":"1.0","id":"x","method":"status.get"})", RequestFault::kInvalidRequest,
       InvalidReply(R"("x")")},
      {R"({"jsonrpc":"2.0 ","id":7.0,"method":"status.get"})", RequestFault::kInvalidRequest,
       InvalidReply("7.0")},
      {R"({"jsonrpc":null,"id":1,"method":"status.get"})", RequestFault::kInvalidRequest, InvalidReply("1")},
      {R"({"jsonrpc":"2.0","id":1})", RequestFault::kInvalidRequest, InvalidReply("1")},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", RequestFault::kInvalidRequest, InvalidReply("1")},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", RequestFault::kInvalidRequest, InvalidReply("1")},
      {R"({"jsonrpc":"2.0","id":null,"method":""})", RequestFault::kInvalidRequest, InvalidReply("null")},
      {R"({"jsonrpc":"2.0","id":1e400})", RequestFault::kInvalidRequest, InvalidReply("null")},
      {R"({"jsonrpc":"2.0","id":{"a":1}})", RequestFault::kInvalidRequest, InvalidReply("null")},
      // No id member at all: a notification, answered by nothing.
      {R"({"jsonrpc":"2.0","method":"status.get"})", RequestFault::kNotification, ""},
      {R"({"jsonrpc":"2.0","method":"status.get","params":{"id":1}})", RequestFault::kNotification, ""},
      {R"({"jsonrpc":"2.0","ID":1,"method":"status.get"})", RequestFault::kNotification,
       ""},  // names are exact
      // An id of the wrong kind: refused with id null.
      {R"({"jsonrpc":"2.0","id":null,"method":"status.get"})", RequestFault::kInvalidID, kBadIDReply},
      {R"({"jsonrpc":"2.0","id":true,"method":"status.get"})", RequestFault::kInvalidID, kBadIDReply},
      {R"({"jsonrpc":"2.0","id":[1],"method":"status.get"})", RequestFault::kInvalidID, kBadIDReply},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"status.get"})", RequestFault::kInvalidID, kBadIDReply},
      // Valid requests.
      {R"({"jsonrpc":"2.0","id":1,"method":"status.get"})", RequestFault::kNone, ""},
      {R"({"method":"status.get","params":{},"id":"z","jsonrpc":"2.0","extra":[1,{"b":null}]})",
       RequestFault::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScannedRequest s = ScanRequest(c.line);
    EXPECT_EQ(s.fault, c.fault);
    EXPECT_EQ(ServerReply(s), c.reply);
    // The error text must be present exactly when the fault is kParse, so a caller may use it as
    // the reason in that case and finds it empty in all others.
    EXPECT_EQ(s.parse_error.empty(), c.fault != RequestFault::kParse) << s.parse_error;
  }
}

TEST(ScanRequest, FieldsOfALineThatIsNotAValidRequestAreStillRead) {
  // The handshake looks at the method and id of a line the dispatcher would refuse.
  ScannedRequest s = ScanRequest(R"({"id":3,"method":"hello","params":{"token":"t"}})");
  // The missing jsonrpc member decides the fault, but the scan still fills in the other fields, as
  // the next checks show.
  EXPECT_EQ(s.fault, RequestFault::kInvalidRequest);
  EXPECT_EQ(s.request.method, "hello");
  EXPECT_EQ(s.ReplyID(), "3");
  EXPECT_EQ(s.request.params, R"({"token":"t"})");

  ScannedRequest n = ScanRequest(R"({"jsonrpc":"2.0","method":"hello","params":{}})");
  EXPECT_EQ(n.fault, RequestFault::kNotification);
  EXPECT_EQ(n.request.method, "hello");
  // An absent id gives an empty reply id, not null. The writers turn an empty id into null, so the
  // fault has to be checked before answering or a notification would get a reply.
  EXPECT_EQ(n.ReplyID(), "");
}

TEST(ScanRequest, MemberNamesAndTextsAreDecodedAndTheLastDuplicateWins) {
  ScannedRequest s = ScanRequest(
      R"({"jsonrpc":"2.0","\u0069d":1,"id":2,"m\u0065thod":"st\u0061tus.get","params":1,"params":{}})");
  ASSERT_EQ(s.fault, RequestFault::kNone);
  EXPECT_EQ(s.request.id, "2");
  EXPECT_EQ(s.request.method, "status.get");
  EXPECT_EQ(s.request.params, "{}");

  ScannedRequest lone = ScanRequest(R"({"jsonrpc":"2.0","id":1,"method":"a\ud800b\ud83d\ude00"})");
  ASSERT_EQ(lone.fault, RequestFault::kNone);
  // The literal is split because b is a hex digit: in one piece, \xbd followed by b would be read
  // as a single, longer escape.
  EXPECT_EQ(lone.request.method,
            "a\xef\xbf\xbd"
            "b\xf0\x9f\x98\x80");
}

// Offsets count bytes from 0. In {"id":1,} the closing brace is byte 8, and in {"a":"\xff"} the
// bad byte is byte 6. Input that merely stops has no offset, and a member of the wrong type is
// reported by its name.
TEST(ScanRequest, ParseErrorsSayWhatAndWhere) {
  EXPECT_EQ(ScanRequest("").parse_error, "nodeapi: unexpected end of JSON input");
  EXPECT_EQ(ScanRequest("[1]").parse_error, "nodeapi: frame is not a JSON object");
  EXPECT_EQ(ScanRequest(R"({"id":1,})").parse_error,
            "nodeapi: invalid character '}' looking for beginning of object key string at offset 8");
  EXPECT_EQ(ScanRequest(R"({"method":5})").parse_error, R"(nodeapi: member "method" is not a string)");
  EXPECT_EQ(ScanRequest("{\"a\":\"\xff\"}").parse_error, "nodeapi: invalid UTF-8 at offset 6");
}

TEST(ScanRequest, RawMembersAreCarriedExactly) {
  // The text mixes spacing, number forms such as 2.50, -0 and 1E+2, and escapes, so any tidying by
  // the scanner would show up in the comparison.
  const std::string params = R"({ "text" : "x\u00e9\n\"q\"", "n" : [1, 2.50, -0, 1E+2, true, null],
    "deep" : {"a":{"b":[{}]}} })";
  const std::string line = R"({"jsonrpc":"2.0","id":"r-1","method":"chat.send","params":)" + params + "}";
  // A pretty-printed params member would hold a line feed; one that does not reaches here whole.
  std::string one_line = line;
  // Removes only the real line feed between two members. The \n inside the string is a backslash
  // and a letter in a raw literal, so it stays. The expected text gets the same treatment below,
  // which keeps the two comparable.
  std::erase(one_line, '\n');
  ScannedRequest s = ScanRequest(one_line);
  ASSERT_EQ(s.fault, RequestFault::kNone) << s.parse_error;
  std::string want = params;
  std::erase(want, '\n');
  EXPECT_EQ(s.request.params, want);
  // The id keeps its quotes because it is held as raw JSON, while method and jsonrpc are held as
  // decoded text without them.
  EXPECT_EQ(s.request.id, R"("r-1")");
  EXPECT_EQ(s.request.method, "chat.send");
  EXPECT_EQ(s.request.jsonrpc, "2.0");
}

// ---------------------------------------------------------------------------------------------------
// Hostile input.

TEST(ScanRequest, DeepNestingIsRefusedWithoutRecursion) {
  // Far deeper than any stack would survive if the scanner recursed.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"a","params":)" + std::string(500000, '[');
  // The arrays are never closed, so the input is broken in two ways. The error must name the
  // nesting, which shows that the scan stops at the limit and does not run on to the end of the
  // input.
  ScannedRequest s = ScanRequest(deep);
  EXPECT_EQ(s.fault, RequestFault::kParse);
  EXPECT_NE(s.parse_error.find("nesting deeper than 1000 levels"), std::string::npos) << s.parse_error;

  // params sits inside the frame's object, so it may nest kMaxDepth - 1 levels.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto line = [&](int n) { return R"({"jsonrpc":"2.0","id":1,"method":"a","params":)" + nested(n) + "}"; };
  // With a limit of 1000, the frame's own object is level 1 and 999 arrays bring the total to
  // exactly 1000. One more array, on the next line, makes 1001 and is refused.
  EXPECT_EQ(ScanRequest(line(kMaxDepth - 1)).fault, RequestFault::kNone);
  EXPECT_EQ(ScanRequest(line(kMaxDepth)).fault, RequestFault::kParse);

  // A bare value has no frame object around it, so it may use all kMaxDepth levels itself.
  EXPECT_TRUE(IsJsonValue(nested(kMaxDepth)));
  EXPECT_FALSE(IsJsonValue(nested(kMaxDepth + 1)));
  std::string objs;
  for (int i = 0; i < kMaxDepth + 1; ++i) objs += R"({"a":)";
  // The braces are all closed and the value is otherwise valid, so only the depth can make the
  // check fail. Objects must count towards it just as arrays do.
  objs += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_FALSE(IsJsonValue(objs));
  EXPECT_FALSE(IsJsonValue(std::string(2000000, '[')));
}

TEST(ScanRequest, LongLinesAreScannedInLinearTime) {
  // A 1,000,000-character string, a string of escapes and a line of many members: each well
  // under the line limit, each scanned in a few milliseconds (generous bounds for sanitizer builds).
  const std::string big(1000000, 'a');
  // Each repeat adds eight bytes holding two escapes, which makes 800,000 bytes of nothing but
  // escapes.
  std::string escapes;
  for (int i = 0; i < 100000; ++i) escapes += R"(\u00e9\n)";
  std::string members;
  // All these members share one name, so handling of duplicates is under load too. Each piece ends
  // in a comma, which is why the line below closes with one more "k" member.
  for (int i = 0; i < 100000; ++i) members += R"("k":1,)";
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"s":")" + big + R"("}})",
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"s":")" + escapes + R"("}})",
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":{)" + members + R"("k":2}})",
      R"({"jsonrpc":"2.0","id":")" + big + R"(","method":"a"})",
      R"({"jsonrpc":"2.0","id":1,"method":")" + big + R"("})",
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":[)" + std::string(499999, '1').insert(0, "") + "]}",
  };
  for (const auto& line : lines) {
    // A steady clock never jumps back or forward when the system time is set, so the difference is
    // real elapsed time.
    auto t0 = std::chrono::steady_clock::now();
    ScannedRequest s = ScanRequest(line);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The last line carries a 499,999-digit number inside params and must still pass: the range of
    // a number is checked for an id, not for the contents of params.
    EXPECT_EQ(s.fault, RequestFault::kNone) << s.parse_error;
    EXPECT_LT(ms.count(), 500);
  }
  // A very long number as id is checked for range in linear time too.
  auto t0 = std::chrono::steady_clock::now();
  ScannedRequest s = ScanRequest(Req(std::string(1000000, '9')));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // A million nines is a well-formed number, so the line parses and only the id is refused.
  EXPECT_EQ(s.fault, RequestFault::kInvalidID);
  EXPECT_LT(ms.count(), 500);
  // A tiny fraction underflows to zero, which a double can hold, so its length alone must not get
  // it refused.
  EXPECT_EQ(ScanRequest(Req("0." + std::string(1000000, '0') + "1")).fault, RequestFault::kNone);
}

// ---------------------------------------------------------------------------------------------------
// The exact JSON check.

TEST(IsJsonValue, AcceptsExactlyRFC8259) {
  // Some of these look wrong but are within the grammar: repeated member names, escapes of lone
  // surrogates in any order, and a raw 0x7f byte, since only bytes below 0x20 must be escaped. The
  // bytes f4 8f bf bf are U+10FFFF, the highest code point there is.
  const std::vector<std::string> good = {
      "0",
      "-0",
      "1",
      "-1",
      "10",
      "0.5",
      "-0.5e+10",
      "1E-2",
      "1e0",
      "123.456e789",
      "\t1e400",  // beyond a double's range but grammatical; a DOM parser the fuzzer compared with refuses it
      "true",
      "false",
      "null",
      R"("")",
      R"("\"\\\/\b\f\n\r\t\u0000\uFFFF\uabcd")",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "[]",
      "{}",
      "[1,2,3]",
      R"({"a":1,"b":[null]})",
      " \t\r\n[ 1 , { \"a\" : \"b\" } ] \t\r\n",
      R"({"a":1,"a":2})",
      R"("\ud800")",
      R"("\udc00\ud800")",
  };
  for (const auto& g : good) EXPECT_TRUE(IsJsonValue(g)) << g;
  // Form feed and vertical tab are not JSON white space, and a byte-order mark is no part of a
  // value. The byte cases cover overlong forms (c0 af, e0 80 af), an encoded surrogate (ed a0 80),
  // a code point above U+10FFFF (f4 90 80 80) and sequences cut short. The last two entries give
  // their length because they contain a NUL byte: built from the plain literal, the final one
  // would be just 1, which is valid.
  const std::vector<std::string> bad = {
      "",
      " ",
      "01",
      "-",
      "--1",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1.e1",
      "0x10",
      "1 2",
      "NaN",
      "Infinity",
      "-Infinity",
      "tru",
      "nul",
      "True",
      "nulll",
      R"("a)",
      R"("\x")",
      R"("\u12g4")",
      R"("\u123")",
      "\"\t\"",
      "\"\x01\"",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "{1:2}",
      "{'a':1}",
      "['a']",
      "[1]]",
      "[[1]",
      "{\"a\":1}}",
      "\f1",
      "\v1",
      "1\f",
      "/*c*/1",
      "1//c",
      "\xef\xbb\xbf"
      "1",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf8\x88\x80\x80\x80\"",
      "\"\xc3\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "\xc3\xa9",
      std::string("\"a\0b\"", 5),
      std::string("1\0", 2),
  };
  for (const auto& b : bad) EXPECT_FALSE(IsJsonValue(b)) << b;
}

// Offsets point at the character that cannot continue the value: in [1,] the bracket is byte 3,
// and in 1 2 the second digit is byte 2. An unprintable byte is shown as an escape, which keeps
// the message readable.
TEST(CheckJsonValue, NamesTheFault) {
  EXPECT_TRUE(CheckJsonValue(R"({"a":[1]})"));
  EXPECT_EQ(CheckJsonValue("[1,]").error().Text(),
            "nodeapi: invalid character ']' looking for beginning of value at offset 3");
  EXPECT_EQ(CheckJsonValue("1 2").error().Text(),
            "nodeapi: invalid character '2' after top-level value at offset 2");
  EXPECT_EQ(CheckJsonValue(R"({"a")").error().Text(), "nodeapi: unexpected end of JSON input");
  EXPECT_EQ(CheckJsonValue("\"\x01\"").error().Text(),
            "nodeapi: invalid character '\\x01' in string literal at offset 1");
}

// ---------------------------------------------------------------------------------------------------
// The string writer and decoder.

TEST(AppendJsonString, EscapesExactlyWhatItMust) {
  struct Case {
    std::string in, out;
  };
  // A slash, a 0x7f byte and the characters <, > and & pass through untouched, while U+2028 and
  // U+2029 are escaped although JSON allows them raw. For bad UTF-8, a correct start that is cut
  // short gives one replacement, so e2 82 becomes one. Bytes that could never form a character
  // give one each, so ed a0 80 becomes three.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd")"},                  // a cut sequence is one replacement
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form is not a sequence at all
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate neither
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xe2\x82"
       "ok",
       R"("ok\ufffdok")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.out) << c.in;
    // The output must be valid JSON even when the input was not valid UTF-8.
    EXPECT_TRUE(IsJsonValue(JsonString(c.in)));
  }
}

// The decoder expects exactly one string token. It resolves every escape but repairs no raw bytes,
// so it refuses input that the writer would have fixed.
TEST(DecodeJsonString, ResolvesEscapes) {
  EXPECT_EQ(*DecodeJsonString(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(*DecodeJsonString(R"("\u0041\u00e9\u20ac\ud83d\ude00")"),
            "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // Three surrogates without a partner give three replacement characters: a high one before x, a
  // low one after it, and a high one cut off by the end of the string.
  EXPECT_EQ(*DecodeJsonString(R"("\ud800x\udc00\ud83d")"), "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(*DecodeJsonString(R"("\u0000")"), std::string(1, '\0'));
  // A single blank after the closing quote is enough to fail, because nothing around the token is
  // trimmed.
  EXPECT_FALSE(DecodeJsonString(R"("a" )"));
  EXPECT_FALSE(DecodeJsonString(R"(a)"));
  EXPECT_FALSE(DecodeJsonString(""));
  EXPECT_FALSE(DecodeJsonString("\"\xff\""));
  // What the writer writes, the decoder reads back.
  const std::string text = "line\nbreak \"quoted\" \xe2\x80\xa8 \x01 <&> \xc3\xa9";
  // The round trip is exact only because this text is valid UTF-8; a bad byte would come back as
  // U+FFFD.
  EXPECT_EQ(*DecodeJsonString(JsonString(text)), text);
}

// ---------------------------------------------------------------------------------------------------
// Writers.

TEST(Writers, WriteTheThreeFramesOnOneLine) {
  // An empty raw member gets a default that depends on its place: null for an id or a result, {}
  // for a request's params or an event's data. Empty error data is left out of the frame
  // altogether.
  std::string out;
  ASSERT_TRUE(AppendRequest(out, "2", "status.get", ""));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":2,"method":"status.get","params":{}})");

  out.clear();
  ASSERT_TRUE(AppendRequest(out, "", "hello", R"({"token":"t"})", Newline::kYes));
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"hello\",\"params\":{\"token\":\"t\"}}\n");

  // The writers append to whatever is in the buffer, so without clearing it this frame would
  // follow the previous one.
  out.clear();
  ASSERT_TRUE(AppendResult(out, R"("a")", ""));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"a","result":null})");

  out.clear();
  const std::string problem = R"({"reason":"not_signed_in","message":"sign in first","retryable":false})";
  ASSERT_TRUE(AppendError(out, "7.0", kCodeApplication, "not_signed_in", problem));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32000,"message":"not_signed_in","data":)" +
                     problem + "}}");

  out.clear();
  ASSERT_TRUE(AppendError(out, "", kCodeMethodNotFound, "method not found"));
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})");

  out.clear();
  ASSERT_TRUE(AppendEvent(out, "status.changed", 12, "2024-05-01T09:30:00Z", ""));
  EXPECT_EQ(
      out,
      R"({"jsonrpc":"2.0","method":"status.changed","params":{"seq":12,"at":"2024-05-01T09:30:00Z","data":{}}})");

  out.clear();
  ASSERT_TRUE(
      AppendEvent(out, "key.locked", 1, "2024-05-01T09:30:00Z", R"({"why":"manual"})", Newline::kYes));
  EXPECT_EQ(out.back(), '\n');
  // The first line feed found is also the last byte, so there is exactly one and it ends the
  // frame.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(Writers, CompactRawMembersAndRepairText) {
  std::string out;
  // A pretty-printed result cannot break the line.
  ASSERT_TRUE(AppendResult(out, "1", "{\n  \"a\" : [ 1 ,\r\n 2 ],\n  \"s\" : \"x y\\n\"\n}\n"));
  // White space between tokens is gone, including the line breaks and the one at the end. The
  // blank inside the string and its escaped \n are content and stay.
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,2],"s":"x y\n"}})");

  // Invalid UTF-8, in a text or inside a raw member's string, never fails the write.
  out.clear();
  ASSERT_TRUE(
      AppendError(out, "1", kCodeApplication, "bad\xff", "{\"message\":\"caf\xc3 \\\"q\\\" \xe2\x80\xa8\"}"));
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"bad\\ufffd\",\"data\":"
            "{\"message\":\"caf\\ufffd \\\"q\\\" \xe2\x80\xa8\"}}}");
  EXPECT_TRUE(IsJsonValue(out));

  out.clear();
  ASSERT_TRUE(AppendEvent(out, "n\xc3", 3, "t\x01", "[\"\xff\"]"));
  EXPECT_EQ(out,
            R"({"jsonrpc":"2.0","method":"n\ufffd","params":{"seq":3,"at":"t\u0001","data":["\ufffd"]}})");
}

TEST(Writers, RefuseRawMembersThatAreNotOneValueAndLeaveTheBufferAlone) {
  struct Case {
    const char* what;
    base::Status status;
  };
  std::string out = "kept";
  // All five calls write to the same buffer while the table is being built, so a partial frame
  // left by any of them would show in the final comparison. Each error names the member at fault,
  // and its offset counts from the start of that member, not of the line: {"a":} fails at byte 5.
  const std::vector<Case> cases = {
      {"nodeapi: result: unexpected end of JSON input", AppendResult(out, "1", R"({"a":)")},
      {"nodeapi: id: invalid character '2' after top-level value at offset 2",
       AppendResult(out, "1 2", "{}")},
      {"nodeapi: params: invalid character 'x' looking for beginning of value at offset 0",
       AppendRequest(out, "1", "m", "x")},
      {"nodeapi: error.data: invalid character '}' looking for beginning of value at offset 5",
       AppendError(out, "1", -32000, "busy", R"({"a":})")},
      {"nodeapi: data: nesting deeper than 1000 levels at offset 1000",
       AppendEvent(out, "e", 1, "t", std::string(1001, '['))},
  };
  for (const auto& c : cases) {
    // Stops at a call that wrongly succeeded, before its error text is read.
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().Text(), c.what);
  }
  EXPECT_EQ(out, "kept");
}

TEST(Writers, EncodeTheInMemoryForms) {
  // The version is always written as 2.0, whatever the field holds, so leaving it empty does no
  // harm.
  Request r{.jsonrpc = "", .id = "5", .method = "dm.read", .params = ""};
  EXPECT_EQ(*EncodeRequest(r), R"({"jsonrpc":"2.0","id":5,"method":"dm.read","params":{}})");

  Response ok{.jsonrpc = "2.0", .id = "", .result = R"([1])", .error = std::nullopt};
  EXPECT_EQ(*EncodeResponse(ok, Newline::kYes), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":[1]}\n");

  // Once an error is set the result is neither written nor checked; the word here is not even JSON
  // and would otherwise make the encoding fail. The empty data member is left out.
  Response err{.jsonrpc = "2.0",
               .id = "9",
               .result = "ignored",
               .error = ResponseError{-32602, "invalid params: x", ""}};
  EXPECT_EQ(*EncodeResponse(err),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params: x"}})");

  Event e{
      .jsonrpc = "2.0", .method = "whisper", .params = {.seq = 4, .at = "2024-05-01T09:30:00Z", .data = ""}};
  EXPECT_EQ(
      *EncodeEvent(e),
      R"({"jsonrpc":"2.0","method":"whisper","params":{"seq":4,"at":"2024-05-01T09:30:00Z","data":{}}})");

  // The params stop after an opening brace, so encoding has to fail instead of returning a broken
  // line.
  Request bad{.jsonrpc = "2.0", .id = "1", .method = "m", .params = "{"};
  EXPECT_FALSE(EncodeRequest(bad));
}

TEST(Writers, WhatTheServerWritesTheClientReadsBack) {
  // The id equals 15, but it must travel through scan, write and read as 1.50e1. A client that
  // matches replies by the id's text depends on that.
  ScannedRequest s = ScanRequest(R"({"jsonrpc":"2.0","id":1.50e1,"method":"status.get","params":{}})");
  ASSERT_EQ(s.fault, RequestFault::kNone);
  std::string line;
  ASSERT_TRUE(AppendResult(line, s.request.id, R"({"signed_in":false})"));
  auto in = ReadInbound(line);
  ASSERT_TRUE(in) << in.error().Text();
  ASSERT_EQ(in->kind, Inbound::Kind::kResponse);
  EXPECT_EQ(in->response.id, "1.50e1");
  EXPECT_EQ(in->response.result, R"({"signed_in":false})");
}

// ---------------------------------------------------------------------------------------------------
// The client's reader.

TEST(ReadInbound, ClassifiesAndExtracts) {
  auto resp = ReadInbound(R"({"jsonrpc":"2.0","id":2,"result":{"a":[1, 2]}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->kind, Inbound::Kind::kResponse);
  EXPECT_EQ(resp->response.id, "2");
  // The blank after the comma is still there: the reader hands out raw members as they arrived,
  // and only the writers compact.
  EXPECT_EQ(resp->response.result, R"({"a":[1, 2]})");
  EXPECT_FALSE(resp->response.error);

  auto err = ReadInbound(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"unauthorized","data":{"reason":"unauthorized","message":"hello first","retryable":false},"x":1}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, Inbound::Kind::kResponse);
  // An explicit null id is kept as the text null, which differs from the empty text an absent id
  // gives. The unknown member x in the error is passed over.
  EXPECT_EQ(err->response.id, "null");
  ASSERT_TRUE(err->response.error);
  EXPECT_EQ(err->response.error->code, -32000);
  EXPECT_EQ(err->response.error->message, "unauthorized");
  EXPECT_EQ(err->response.error->data,
            R"({"reason":"unauthorized","message":"hello first","retryable":false})");

  auto ev = ReadInbound(
      R"({"jsonrpc":"2.0","method":"status.changed","params":{"seq":41,"at":"2024-05-01T09:30:00Z","data":{"n":1},"more":true}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Inbound::Kind::kEvent);
  EXPECT_EQ(ev->event.method, "status.changed");
  EXPECT_EQ(ev->event.params.seq, 41);
  EXPECT_EQ(ev->event.params.at, "2024-05-01T09:30:00Z");
  EXPECT_EQ(ev->event.params.data, R"({"n":1})");
}

// A line with a non-empty method and no id is an event, and any other acceptable object is a
// response, even {}. A known member of the wrong type makes the reader refuse the line, while null
// counts as absent. Whole numbers must also be written as such: 1e3 is refused as a seq and 1.0 as
// an error code, and a seq of 99999999999999999999 does not fit in 64 bits.
TEST(ReadInbound, TableOfLines) {
  // kSkip stands for a line the reader refuses with an error.
  enum Want { kResponse, kEvent, kSkip };
  struct Case {
    std::string line;
    Want want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"x.y","params":null})", kEvent},
      {R"({"jsonrpc":"2.0","method":"x.y"})", kEvent},
      {R"({"jsonrpc":5,"method":"x.y","params":{"seq":1}})", kEvent},  // the envelope look ignores jsonrpc
      {R"({"method":"x.y","params":{"seq":null,"at":null}})", kEvent},
      {R"({"jsonrpc":"2.0","method":"x.y","id":3,"result":1})", kResponse},  // an id makes it a response
      {R"({"jsonrpc":"2.0","method":"","params":{}})", kResponse},
      {R"({"jsonrpc":"2.0","method":null,"result":1})", kResponse},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":1})", kResponse},
      {R"({"result":1})", kResponse},
      {R"({})", kResponse},
      {"", kSkip},
      {"not json", kSkip},
      {"[1]", kSkip},
      {"\"\xff\"", kSkip},
      {R"({"method":"x.y","params":5})", kSkip},
      {R"({"method":"x.y","params":{"seq":1.5}})", kSkip},
      {R"({"method":"x.y","params":{"seq":1e3}})", kSkip},
      {R"({"method":"x.y","params":{"seq":"1"}})", kSkip},
      {R"({"method":"x.y","params":{"seq":99999999999999999999}})", kSkip},
      {R"({"method":"x.y","params":{"at":5}})", kSkip},
      {R"({"method":7})", kSkip},
      {R"({"id":1,"params":[]})", kSkip},  // a response line must still pass the envelope look
      {R"({"jsonrpc":2,"id":1,"result":1})", kSkip},
      {R"({"id":1,"error":"x"})", kSkip},
      {R"({"id":1,"error":{"code":1.0}})", kSkip},
      {R"({"id":1,"error":{"code":-32000,"message":5}})", kSkip},
      {R"({"id":1,"result":1} x)", kSkip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto in = ReadInbound(c.line);
    // The head reading gives the same verdict, and what it points at is what the whole reading built.
    auto head = ReadInboundHead(c.line);
    if (c.want == kSkip) {
      EXPECT_FALSE(in);
      ASSERT_FALSE(head);
      // Both readers must fail for the same stated reason, so a caller can change from one to the
      // other without new error texts.
      EXPECT_EQ(head.error().Text(), in.error().Text());
      // Neither reading has a value to look into after a refusal.
      continue;
    }
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(in->kind, c.want == kEvent ? Inbound::Kind::kEvent : Inbound::Kind::kResponse);
    EXPECT_EQ(head->kind, in->kind);
    if (in->kind == Inbound::Kind::kResponse) {
      EXPECT_EQ(head->id, in->response.id);
    } else {
      EXPECT_EQ(head->method, in->event.method);
      // The head offers the data of an event without the sequence number and time being compared
      // here; the raw text must match that of the full reading.
      EXPECT_EQ(head->data, in->event.params.data);
    }
  }
}

TEST(StringMember, ReadsOneTopLevelStringOfAnObject) {
  // A long neighbour is placed once after and once before the wanted member, so the search has to
  // pass over it in either order.
  const std::string big(200000, 'A');
  struct Case {
    std::string object;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"sid":"s","attach_id":"at-1","data":")" + big + R"("})", "at-1"},
      {R"({"data":")" + big + R"(","attach_id":"at-2"})", "at-2"},
      {R"( { "attach_id" : "a\u0074-3" } )", "at-3"},
      {R"({"attach_id":"x","attach_id":"at-4"})", "at-4"},  // the last one, as JSON.parse has it
      {R"({"inner":{"attach_id":"no"}})", std::nullopt},    // only the top level
      {R"({"attach_id":7})", std::nullopt},
      {R"({"attach_id":null})", std::nullopt},
      {R"({"attach_id":"at-5","attach_id":7})", std::nullopt},
      {R"({"attach_id":"at-6")", std::nullopt},  // not one whole object
      {R"({"attach_id":"at-7"} x)", std::nullopt},
      {R"(["attach_id","at-8"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are printed on failure, which keeps the 200,000-character
    // values out of the log.
    EXPECT_EQ(StringMember(c.object, "attach_id"), c.want) << c.object.substr(0, 60);
  }
}

TEST(ParseResponse, IsLenientOnlyWhereAClientMustBe) {
  // A method or params member of any type is ignored here, whereas ReadInbound refuses such a line
  // because it looks at the envelope first.
  auto r = ParseResponse(R"({"jsonrpc":"2.0","id":"h","result":null,"method":5,"params":5})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, R"("h")");
  EXPECT_EQ(r->result, "null");
  EXPECT_FALSE(r->error);

  // The later null cancels the error object before it, so the result is a response without an
  // error. There is no id member, hence the empty id.
  auto e = ParseResponse(R"({"error":{"code":-32602,"message":"invalid params: x"},"error":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->error);  // the last member wins
  EXPECT_EQ(e->id, "");

  EXPECT_EQ(ParseResponse(R"({"error":[]})").error().Text(), R"(nodeapi: member "error" is not an object)");
  EXPECT_EQ(ParseResponse("[]").error().Text(), "nodeapi: frame is not a JSON object");
}

// ---------------------------------------------------------------------------------------------------
// Line framing.

TEST(LineBuffer, CutsLinesAcrossFeeds) {
  LineBuffer b;
  std::string line;
  // One feed can end in the middle of a line. The first line is complete, and the start of the
  // second has to wait in the buffer.
  b.Feed("{\"a\":1}\r\n{\"b\"");
  ASSERT_EQ(b.Pop(line), LineBuffer::Next::kLine);
  EXPECT_EQ(line, R"({"a":1})");
  EXPECT_EQ(b.Pop(line), LineBuffer::Next::kNeedMore);
  // Completes the waiting line. Both carriage returns before the line feed are dropped, and the
  // second line feed yields an empty line, which is handed out and not skipped.
  b.Feed(":2}\r\r\n\n");
  ASSERT_EQ(b.Pop(line), LineBuffer::Next::kLine);
  EXPECT_EQ(line, R"({"b":2})");
  ASSERT_EQ(b.Pop(line), LineBuffer::Next::kLine);
  EXPECT_EQ(line, "");
  EXPECT_EQ(b.Pop(line), LineBuffer::Next::kNeedMore);
  b.Feed("last\r");
  EXPECT_EQ(b.Pop(line), LineBuffer::Next::kNeedMore);
  // Finish hands out the rest that never got a line feed, also without its carriage return. The
  // second call returns false because nothing is left.
  ASSERT_TRUE(b.Finish(line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(b.Finish(line));
}

TEST(LineBuffer, EnforcesTheLimitExactly) {
  {
    LineBuffer b;
    std::string line;
    // Exactly kMaxLine bytes are still allowed, and the line feed that follows is not counted.
    b.Feed(std::string(kMaxLine, 'x'));
    EXPECT_EQ(b.Pop(line), LineBuffer::Next::kNeedMore);
    b.Feed("\n");
    ASSERT_EQ(b.Pop(line), LineBuffer::Next::kLine);
    EXPECT_EQ(line.size(), kMaxLine);
  }
  {
    LineBuffer b;
    std::string line;
    b.Feed(std::string(kMaxLine, 'x') + "y");  // too long before its line feed even arrives
    EXPECT_EQ(b.Pop(line), LineBuffer::Next::kTooLong);
    // Being too long is final. Even the complete {} line that arrives now is not handed out, and
    // Finish returns nothing either.
    b.Feed("\n{}\n");
    EXPECT_EQ(b.Pop(line), LineBuffer::Next::kTooLong);  // spent
    EXPECT_FALSE(b.Finish(line));
  }
  {
    LineBuffer b(4);
    std::string line;
    b.Feed("abc\r\nabcde\n");  // the CR counts: "abc\r" is 4 bytes
    ASSERT_EQ(b.Pop(line), LineBuffer::Next::kLine);
    EXPECT_EQ(line, "abc");
    // The line abcde has 5 bytes against a limit of 4. It came in the same feed as abc, yet the
    // good line before it was still delivered first.
    EXPECT_EQ(b.Pop(line), LineBuffer::Next::kTooLong);
  }
}

// Pops after every byte, which is the worst case for a buffer that searches for the line feed from
// the start each time: with 300,000 bytes that adds up to about 45 billion bytes looked at per
// round. The time limit holds only if the search goes on from where it stopped.
TEST(LineBuffer, ByteAtATimeIsLinear) {
  LineBuffer b;
  std::string line;
  const std::string payload = std::string(300000, 'z') + "\n";
  auto t0 = std::chrono::steady_clock::now();
  int lines = 0;
  // The same buffer is used for three rounds, so taking a line out must leave it ready for the
  // next.
  for (int round = 0; round < 3; ++round) {
    for (char c : payload) {
      b.Feed(std::string_view(&c, 1));
      if (b.Pop(line) == LineBuffer::Next::kLine) ++lines;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(line.size(), 300000u);
  // Nothing may stay behind after the last line is taken, not even its line feed.
  EXPECT_EQ(b.Buffered(), 0u);
  EXPECT_LT(ms.count(), 2000);
}

}  // namespace
}  // namespace quiv::nodeapi
