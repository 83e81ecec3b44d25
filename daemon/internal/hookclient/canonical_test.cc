/*
 * Checks the canonical JSON text and its digest, then the shrinking, trimming and preparing of
 * hook documents and the text of the answers to them. Most inputs pass through ParseLenient or are
 * built in memory, and the length of Canonical's result is the yardstick for every size budget.
 * Each test builds its own data, so they can run in any order.
 */
#include "internal/hookclient/canonical.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/hookclient/prepare.h"

namespace quiv::hookclient {
namespace {

// Every row is parsed and written again, so it covers both directions. Names sort by byte, which
// puts "é" (first byte 0xC3) after "z". Integers pass through a double, so 12345678901234567890
// keeps 17 digits and ends in zeros. Of two equal names the last value stays.
TEST(Canonical, TableOfDocuments) {
  // Digests were computed independently with Python: json.dumps(obj, sort_keys=True,
  // separators=(",", ":"), ensure_ascii=False) for the cases where its rules and ours coincide.
  struct Case {
    const char* in;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"A":{}})", R"({"A":{},"a":[true,false,null],"b":1})"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {"[1.0, 1e2, -0.0, 0.5, 1e21, 1e-7, 1e-6, 123456789012345678901, 1.5e300]",
       "[1,100,-0,0.5,1e+21,1e-7,0.000001,123456789012345680000,1.5e+300]"},
      {"[12345678901234567890]", "[12345678901234567000]"},
      {R"("<a & b>")", R"("<a & b>")"},
      {R"("\u0000\u001f\b\f\n\r\t\"\\/")", R"("\u0000\u001f\b\f\n\r\t\"\\/")"},
      {R"("\u2028\u2029\u00e9\ud83d\ude00")", "\"\\u2028\\u2029\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\"a\xffz\"", "\"a\xef\xbf\xbdz\""},  // repaired on reading, as the agent's decoder does
      {R"({"k":"v","k":"w"})", R"({"k":"w"})"},
  };
  // The assertion stops at a row that fails to parse, since Canonical would turn a discarded value
  // into a plain null.
  for (const auto& c : cases) {
    auto v = ParseLenient(c.in);
    ASSERT_FALSE(v.is_discarded()) << c.in;
    EXPECT_EQ(Canonical(v), c.canonical) << c.in;
  }
}

// Spacing, member order and number spelling must not reach the digest: the first input is hashed
// as {"a":1,"b":"x"}.
TEST(Canonical, DigestIsSha256OfCanonicalText) {
  EXPECT_EQ(SHA256(ParseLenient(R"({ "b" : "x", "a" : 1.0 })")),
            "ecf9e98ec0641e23113ff3ce8bdc78d0ddd249886517fd4a7f68cc83d4e65667");
  EXPECT_EQ(SHA256(ParseLenient("{\"b\":{\"c\":null},\"a\":[1,2.50,\"\\u00e9\"]}")),
            "dfbfba31ce3b6a1be58fe579730f8aaec28c8db00856012c1c0e42a9cc87e865");
  // Bytes that are not UTF-8 inside a value made in memory are written as the escape.
  EXPECT_EQ(Canonical(nlohmann::json("a\xffz")), R"("a\ufffdz")");
  // One escape for each maximal invalid subpart: a cut three-byte character is one.
  EXPECT_EQ(Canonical(nlohmann::json("a\xe2\x80z\xc3")), R"("a\ufffdz\ufffd")");
}

// The long run of brackets is refused at the 513th, before the parser starts. The others are a
// text cut short and a number too large for a double; 500 levels stay within the default limit of
// 512.
TEST(Canonical, HostileInputRefused) {
  EXPECT_TRUE(ParseLenient(std::string(100000, '[')).is_discarded());
  EXPECT_TRUE(ParseLenient("{\"a\":").is_discarded());
  EXPECT_TRUE(ParseLenient("[1e400]").is_discarded());
  EXPECT_FALSE(ParseLenient(std::string(500, '[') + std::string(500, ']')).is_discarded());
}

TEST(ShrinkString, KeepsHeadAndTailOnBoundaries) {
  std::string s(40000, 'x');
  std::string out = ShrinkString(s, 32768);
  EXPECT_EQ(out.size(), 32768u);
  // The marker begins about a third of the way into the result. With a limit of 10, as below, only
  // the head is expected, without a marker.
  EXPECT_EQ(out.substr(10917, kTrimMarker.size()), kTrimMarker);
  EXPECT_EQ(ShrinkString("short", 100), "short");
  EXPECT_EQ(ShrinkString("abcdefghijklmnopqrstuvwxyz0123", 10), "abcdefghij");
  EXPECT_EQ(ShrinkString("abc", -5), "");
  // Multi-byte characters are never split: "é" is two bytes.
  std::string e;
  for (int i = 0; i < 100; ++i) e += "\xc3\xa9";
  // Eleven bytes hold five whole two-byte characters, hence a size of 10.
  std::string cut = ShrinkString(e, 11);
  EXPECT_EQ(cut.size(), 10u);
  std::string mid = ShrinkString(e, 60);
  EXPECT_LE(mid.size(), 60u);
  EXPECT_TRUE(ParseLenient(Canonical(nlohmann::json(mid))).is_string());
  EXPECT_EQ(mid.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(Trim, FitsBudgetExactlyOrShrinks) {
  // A string whose canonical form is exactly the budget (two quotes included) is kept.
  nlohmann::json fits = std::string(kToolInputBudget - 2, 'a');
  auto t = Trim(fits, kToolInputBudget);
  EXPECT_FALSE(t.changed);
  nlohmann::json over = std::string(kToolInputBudget - 1, 'a');
  t = Trim(over, kToolInputBudget);
  ASSERT_TRUE(t.changed);
  EXPECT_EQ(t.value["_trimmed"], true);
  // _bytes gives the canonical size before trimming, quotes included: one byte over the budget.
  EXPECT_EQ(t.value["_bytes"], kToolInputBudget + 1);
  EXPECT_EQ(t.value["_head"].get<std::string>().substr(0, 2), "\"a");
  EXPECT_LE(Canonical(t.value).size(), kToolInputBudget);

  nlohmann::json obj = {{"command", std::string(20000, 'c')}, {"n", 5}};
  t = Trim(obj, kToolInputBudget);
  ASSERT_TRUE(t.changed);
  EXPECT_EQ(t.value["_trimmed"], true);
  EXPECT_EQ(t.value["n"], 5);
  EXPECT_LE(Canonical(t.value).size(), kToolInputBudget);

  // Escapes inflate the summary's head, so the loop must still land inside the budget.
  nlohmann::json ctl = std::string(50000, '\x01');
  t = Trim(ctl, 4096);
  EXPECT_LE(Canonical(t.value).size(), 4096u);
  EXPECT_FALSE(t.value["_head"].get<std::string>().empty());
}

TEST(Prepare, DigestsWholeAndTrims) {
  nlohmann::json tool_input = {{"command", std::string(30000, 'x')}};
  nlohmann::json doc = {{"session_id", "s1"}, {"tool_input", tool_input}, {"note", std::string(40000, 'n')}};
  auto p = Prepare(doc);
  EXPECT_TRUE(p.trimmed);
  // The digest covers the input as it came, not the trimmed copy in the document, so it can still
  // be matched against the original.
  EXPECT_EQ(*p.input_sha256, SHA256(tool_input));
  EXPECT_FALSE(p.response_sha256);
  EXPECT_EQ(p.document["note"].get<std::string>().size(), kStringLimit);
  EXPECT_LE(Canonical(p.document["tool_input"]).size(), kToolInputBudget);

  auto plain = Prepare({{"session_id", "s"}, {"tool_input", {{"a", 1}}}});
  EXPECT_FALSE(plain.trimmed);
  EXPECT_EQ(plain.document["tool_input"], nlohmann::json({{"a", 1}}));
}

TEST(Prepare, DropsLargestUnprotectedMembersFirst) {
  // cwd is as large as the biggest extra member, so its survival shows that protection goes by
  // name and not by size. The extra members shrink by one byte each, which makes the order of
  // removal definite.
  nlohmann::json doc = {{"session_id", "s"},       {"cwd", std::string(30000, 'c')},
                        {"transcript_path", "/t"}, {"hook_event_name", "Stop"},
                        {"tool_name", "Bash"},     {"tool_input", {{"k", "v"}}}};
  // 40 members of 30,000 bytes each: the document must lose some of them to fit 900 KiB.
  for (int i = 0; i < 40; ++i) doc["extra" + std::to_string(i)] = std::string(30000 - i, 'e');
  auto p = Prepare(doc);
  EXPECT_TRUE(p.trimmed);
  EXPECT_LE(Canonical(p.document).size(), kDocumentBudget);
  for (const char* k :
       {"session_id", "cwd", "transcript_path", "hook_event_name", "tool_name", "tool_input"}) {
    EXPECT_TRUE(p.document.contains(k)) << k;
  }
  EXPECT_FALSE(p.document.contains("extra0"));  // the largest goes first
  EXPECT_TRUE(p.document.contains("extra39"));
}

TEST(Prepare, RemovesOnlyWhatTheBudgetNeedsAndStaysLinear) {
  // 3,000 members of 1,002 bytes each: about 3 MB to bring under 900 KiB, some 2,100 removals.
  // Re-encoding the whole document per removal would take minutes here.
  nlohmann::json doc = {{"session_id", "s"}};
  std::string text(1000, 'v');
  // The padded names give every member the same encoded size, 1,011 bytes with its comma, which
  // the lower bound below depends on.
  for (int i = 0; i < 3000; ++i) doc[fmt::format("m{:04}", i)] = text;
  auto p = Prepare(doc);
  EXPECT_TRUE(p.trimmed);
  // The two bounds work as a pair: the first fails if too few members are removed, the second if
  // too many are.
  size_t size = Canonical(p.document).size();
  EXPECT_LE(size, kDocumentBudget);
  // One member more ("mNNNN":"v...", and its comma) would not have fitted.
  EXPECT_GT(size + 7 + 1 + 1002 + 1, kDocumentBudget);
  EXPECT_TRUE(p.document.contains("session_id"));
}

// An empty message is left out of a denial but replaced by a default reason in a block. The same
// updated input is passed on for AskUserQuestion and ignored for Bash. An empty optional means
// there is nothing to print, as for a block on Stop. Texts are compared whole, so member order and
// spacing count.
TEST(Output, Decisions) {
  nlohmann::json ui = {{"answers", {{"q", "a"}}}};
  struct Case {
    const char* event;
    const char* tool;
    const char* decision;
    const char* message;
    const nlohmann::json* updated;
    std::optional<std::string> want;
  } cases[] = {
      {"PermissionRequest", "Bash", "allow", "", nullptr,
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {"PermissionRequest", "Bash", "deny", "", nullptr,
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})"},
      {"PermissionRequest", "Bash", "deny", "no", nullptr,
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no"},"hookEventName":"PermissionRequest"}})"},
      {"PermissionRequest", "Bash", "allow", "", &ui,
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {"PermissionRequest", "AskUserQuestion", "allow", "", &ui,
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"q":"a"}}},"hookEventName":"PermissionRequest"}})"},
      {"UserPromptSubmit", "", "block", "", nullptr,
       R"({"decision":"block","reason":"Quivlets Node held this message."})"},
      {"UserPromptSubmit", "", "block", "held", nullptr, R"({"decision":"block","reason":"held"})"},
      {"UserPromptSubmit", "", "allow", "", nullptr, std::nullopt},
      {"Stop", "", "block", "", nullptr, std::nullopt},
      {"PermissionRequest", "", "", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Output(c.event, c.tool, c.decision, c.message, c.updated), c.want)
        << c.event << " " << c.decision;
  }
}

}  // namespace
}  // namespace quiv::hookclient
