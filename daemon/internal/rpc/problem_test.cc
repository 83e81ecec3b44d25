/*
 * Table tests for the two forms a refusal takes: the JSON text of a Problem and the rpc::Error
 * recovered from a base::Error. Each table row is built in full, run through the function under
 * test and compared with a literal expectation, with the row's name traced so that a failure tells
 * which case broke.
 */
#include "internal/rpc/problem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rpc/error.h"

namespace quiv::rpc {
namespace {

using nlohmann::json;

// Repeats a byte sequence rather than a character, so a multi-byte sequence gives n whole
// characters: the three bytes of the euro sign repeated 250 times make 750 bytes, which the writer
// cuts to 200 characters or 600 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The rows around the args limit separate bytes from characters. 200 two-byte letters are 400
// bytes, enough to enter the cutting code, yet come back whole. 300 stray 0xFF bytes each turn
// into a three-byte U+FFFD first, and 200 of those remain.
TEST(ProblemJson, WrittenForm) {
  struct Case {
    const char* name;
    Problem problem;
    std::string want;
  } cases[] = {
      {"only the three required members", Problem{"busy", "a turn is running", true, {}, {}, {}},
       R"({"reason":"busy","message":"a turn is running","retryable":true})"},
      {"every member",
       Problem{"quota_exhausted", "no more", false, 1500, json{{"kind", "ai"}}, {{"model", "m"}}},
       R"({"reason":"quota_exhausted","message":"no more","retryable":false,"retry_after_ms":1500,"quota":{"kind":"ai"},"args":{"model":"m"}})"},
      {"a negative wait is written as no wait", Problem{"rate_limited", "slow down", true, -20, {}, {}},
       R"({"reason":"rate_limited","message":"slow down","retryable":true,"retry_after_ms":0})"},
      {"args of exactly 200 characters are kept",
       Problem{"api_error", "x", false, {}, {}, {{"label", Repeat("\xC3\xA9", 200)}}},
       R"({"reason":"api_error","message":"x","retryable":false,"args":{"label":")" +
           Repeat("\xC3\xA9", 200) + R"("}})"},
      {"longer args are cut to 200 characters, never inside one",
       Problem{"api_error",
               "x",
               false,
               {},
               {},
               {{"a", Repeat("\xE2\x82\xAC", 250)}, {"b", std::string(201, 'b')}}},
       R"({"reason":"api_error","message":"x","retryable":false,"args":{"a":")" +
           Repeat("\xE2\x82\xAC", 200) + R"(","b":")" + std::string(200, 'b') + R"("}})"},
      {"invalid bytes count as one character each",
       Problem{"api_error", "x", false, {}, {}, {{"a", Repeat("\xFF", 300)}}},
       R"({"reason":"api_error","message":"x","retryable":false,"args":{"a":")" +
           Repeat("\xEF\xBF\xBD", 200) + R"("}})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Compares text, not parsed JSON, so member order and the absence of spaces are part of what
    // is checked; args come out in key order because they sit in a std::map.
    EXPECT_EQ(ProblemJson(tc.problem), tc.want);
  }
}

TEST(ErrorValue, AsErrorMakesEveryErrorConform) {
  // Shared by several rows, each of which takes its own copy.
  Problem busy{"busy", "a turn is running", true, {}, {}, {}};
  struct Case {
    const char* name;
    // The helpers return tl::unexpected, so the rows call value() to get at the base::Error
    // within.
    base::Error in;
    int code;
    std::string message;
    bool has_problem;
  } cases[] = {
      {"Fail", Fail("not_signed_in", "sign in first").value(), kAppError, "not_signed_in", true},
      {"FailProblem", FailProblem(busy).value(), kAppError, "busy", true},
      {"InvalidParams", InvalidParams("text is required").value(), kInvalidParams,
       "invalid params: text is required", false},
      {"wrapped on its way up", Fail("busy", "x").value().Wrap("core: talk"), kAppError, "busy", true},
      {"a plain error", base::Error("talk: broke"), kInternalError, "internal error", false},
      {"-32000 without a Problem", Error{kAppError, "busy", std::nullopt}.ToBase(), kInternalError,
       "internal error", false},
      {"-32000 whose message is not its reason", Error{kAppError, "whatever", busy}.ToBase(), kAppError,
       "busy", true},
      {"another code drops its Problem", Error{kInvalidParams, "invalid params: x", busy}.ToBase(),
       kInvalidParams, "invalid params: x", false},
      {"a code the API does not have", Error{-1, "odd", std::nullopt}.ToBase(), kInternalError,
       "internal error", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error e = AsError(tc.in);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.message, tc.message);
    EXPECT_EQ(e.problem.has_value(), tc.has_problem);
    // Guarded because only application errors keep a Problem; for these the message must equal the
    // reason, even in the row that starts with "whatever".
    if (e.problem) {
      EXPECT_EQ(e.problem->reason, e.message);
    }
  }
  // The error's text is reason ": " message when a Problem is set, else the message.
  EXPECT_EQ(MakeFail("busy", "a turn is running").Text(), "busy: a turn is running");
  EXPECT_EQ(MakeInvalidParams("x").Text(), "invalid params: x");
}

}  // namespace
}  // namespace quiv::rpc
