/*
 * Runs the admission checks over tables of cases and pins the answers of the table-built catalogue
 * they consult. A case that breaks two rules at once shows which check comes first, since only the
 * earlier refusal may appear. Each test that needs a catalogue builds its own through Table(), so
 * one may change its copy without touching another, and most hello lines are put together by
 * Hello() and Params().
 */
#include "internal/rpc/admission.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quiv::rpc {
namespace {

// The token CheckHello is given as the right one. The refused ones include another of the same
// length, 43, and one of 42.
const std::string kToken(43, 'k');

// wb.hook, wb.shellhook and talk.start are missing from Methods and become methods through Kinds
// and Mark. Order is that of first mention: talk.capture.chunk stays before hands.approve although
// VerifiedOnly names them the other way round.
TableCatalogue Table() {
  TableCatalogue c;
  c.Methods({"hello", "status.get", "settings.get", "talk.stop", "talk.capture.chunk", "hands.approve"})
      .Kinds("wb.hook", {"hook"})
      .Kinds("wb.shellhook", {"shellhook"})
      .Allow("cli", {"status.get", "talk.stop"})
      .VerifiedOnly({"hands.approve", "talk.capture.chunk"})
      .Mark(kMarkLongRunning, {"talk.start"});
  return c;
}

// Both arguments are spliced in as raw JSON, so a string id must bring its own quotes.
std::string Hello(std::string_view params, std::string_view id = "1") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"hello","params":)" +
         std::string(params) + "}";
}

// The values are not escaped, so they must hold no quote or backslash. The fixed name n is what
// the admitted cases look for.
std::string Params(std::string_view token, std::string_view contract, std::string_view kind) {
  return std::string(R"({"token":")") + std::string(token) + R"(","contract":")" + std::string(contract) +
         R"(","client":{"kind":")" + std::string(kind) + R"(","name":"n","version":"1","platform":"p"}})";
}

TEST(Admission, HelloChecksInOrder) {
  TableCatalogue cat = Table();
  struct Case {
    const char* name;
    std::string line;
    int code;              // 0: admitted
    std::string message;   // the error's message
    std::string sentence;  // the Problem's message ("" when none)
    std::string id;        // the id the reply carries
    bool wrong_token = false;
  } cases[] = {
      {"admitted", Hello(Params(kToken, "0.2.3", "face")), 0, "", "", "1"},
      {"minor and patch never matter", Hello(Params(kToken, "0.9.9", "cli")), 0, "", "", "1"},
      {"bare major", Hello(Params(kToken, "0", "hook")), 0, "", "", "1"},
      {"no id is answered too",
       R"({"jsonrpc":"2.0","method":"hello","params":)" + Params(kToken, "0", "test") + "}", 0, "", "", ""},
      {"not json", "hello", -32000, "unauthorized", "hello first", ""},
      {"other method", R"({"jsonrpc":"2.0","id":"x","method":"status.get"})", -32000, "unauthorized",
       "hello first", R"("x")"},
      {"no params", R"({"jsonrpc":"2.0","id":2,"method":"hello"})", -32000, "unauthorized", "bad hello", "2"},
      {"client not an object", Hello(R"({"token":"t","client":3})"), -32000, "unauthorized", "bad hello",
       "1"},
      {"wrong token", Hello(Params(std::string(43, 'x'), "0.2.3", "face")), -32000, "unauthorized",
       "token does not match", "1", true},
      {"token one short", Hello(Params(kToken.substr(1), "0.2.3", "face")), -32000, "unauthorized",
       "token does not match", "1", true},
      // The token is checked before the contract and the kind.
      {"wrong token and major", Hello(Params("t", "1.0.0", "robot")), -32000, "unauthorized",
       "token does not match", "1", true},
      {"other major", Hello(Params(kToken, "1.0.0", "face")), -32000, "version_mismatch",
       "contract major differs: daemon 0.2.3", "1"},
      {"major before kind", Hello(Params(kToken, "10", "robot")), -32000, "version_mismatch",
       "contract major differs: daemon 0.2.3", "1"},
      {"unknown kind", Hello(Params(kToken, "0.2.3", "robot")), -32602, "invalid params: client.kind", "",
       "1"},
      {"empty kind", Hello(Params(kToken, "0.2.3", "")), -32602, "invalid params: client.kind", "", "1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Against 0.2.3, the versions 0.9.9 and 0 share major 0 and pass, while 1.0.0 and 10 do not.
    HelloVerdict v = CheckHello(tc.line, kToken, "0.2.3", cat);
    // The id is compared as JSON text, quotes included for a string, and must come back on
    // admission as well as on refusal.
    EXPECT_EQ(v.id, tc.id);
    EXPECT_EQ(v.wrong_token, tc.wrong_token);
    if (tc.code == 0) {
      // The streamed text is evaluated only when the assertion fails, that is when refusal holds a
      // value.
      ASSERT_FALSE(v.refusal) << v.refusal->Text();
      EXPECT_EQ(v.fields.token, kToken);
      EXPECT_EQ(v.fields.name, "n");
      continue;
    }
    // ASSERT leaves the test here on failure, because the lines below read through the optional.
    ASSERT_TRUE(v.refusal);
    EXPECT_EQ(v.refusal->code, tc.code);
    EXPECT_EQ(v.refusal->message, tc.message);
    // No sentence means the Problem itself must be absent, as with invalid params, not present
    // with an empty message.
    if (tc.sentence.empty()) {
      EXPECT_FALSE(v.refusal->problem);
    } else {
      ASSERT_TRUE(v.refusal->problem);
      EXPECT_EQ(v.refusal->problem->message, tc.sentence);
      EXPECT_FALSE(v.refusal->problem->retryable);
    }
  }
}

TEST(Admission, KnownKindsComeFromTheCatalogue) {
  TableCatalogue cat = Table();
  // Replaces the five default kinds, so robot gets in and cli, known before, is refused.
  cat.KnownKinds({"face", "robot"});
  EXPECT_FALSE(CheckHello(Hello(Params(kToken, "0", "robot")), kToken, "0.2.3", cat).refusal);
  EXPECT_TRUE(CheckHello(Hello(Params(kToken, "0", "cli")), kToken, "0.2.3", cat).refusal);
}

TEST(Admission, CallChecksInOrder) {
  TableCatalogue cat = Table();
  bool trusted = false;
  // Captures trusted by reference, so each case switches the hook. It vouches for one method only:
  // the last case has trusted set and is still refused, since talk.capture.chunk is not
  // hands.approve.
  TrustPeer trust = [&](const ClientInfo& c, std::string_view m) {
    return trusted && c.kind == "face" && m == "hands.approve";
  };
  struct Case {
    std::string kind, method;
    bool verified, trusted;
    std::string reason;  // "" = admitted
    std::string sentence;
  } cases[] = {
      {"face", "status.get", false, false, "", ""},
      {"test", "settings.get", false, false, "", ""},
      {"hook", "wb.hook", false, false, "", ""},
      {"shellhook", "wb.shellhook", false, false, "", ""},
      {"cli", "talk.stop", false, false, "", ""},
      // A second hello is answered first, whatever the kind.
      {"hook", "hello", false, false, "invalid_state", "already said hello"},
      {"face", "hello", true, false, "invalid_state", "already said hello"},
      {"hook", "status.get", false, false, "unauthorized", "a hook client may not call status.get"},
      {"face", "wb.hook", true, false, "unauthorized", "a face client may not call wb.hook"},
      {"test", "wb.shellhook", false, false, "unauthorized", "a test client may not call wb.shellhook"},
      {"cli", "settings.get", false, false, "unauthorized", "a cli client may not call settings.get"},
      // The kind refusal comes before the signature check.
      {"cli", "talk.capture.chunk", false, false, "unauthorized",
       "a cli client may not call talk.capture.chunk"},
      {"face", "hands.approve", false, false, "peer_not_trusted",
       "this call is accepted only from the code-signed shell"},
      {"face", "hands.approve", true, false, "", ""},
      {"face", "hands.approve", false, true, "", ""},
      {"face", "talk.capture.chunk", false, true, "peer_not_trusted",
       "this call is accepted only from the code-signed shell"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.method);
    ClientInfo client;
    client.kind = tc.kind;
    client.peer_verified = tc.verified;
    trusted = tc.trusted;
    auto refusal = CheckCall(cat, client, tc.method, trust);
    if (tc.reason.empty()) {
      EXPECT_FALSE(refusal) << refusal->Text();
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, kAppError);
    EXPECT_EQ(refusal->message, tc.reason);
    ASSERT_TRUE(refusal->problem);
    EXPECT_EQ(refusal->problem->message, tc.sentence);
  }
  // Without a trust hook an unverified peer is refused.
  ClientInfo face;
  face.kind = "face";
  // nullptr becomes an empty std::function, which throws if called, so CheckCall has to test it
  // first.
  EXPECT_TRUE(CheckCall(cat, face, "hands.approve", nullptr));
}

TEST(Admission, PeerUserAndConnectionCap) {
  uid_t me = 1000;
  auto same = CheckPeerUser(base::Result<uid_t>(me), me);
  EXPECT_TRUE(same.admitted);
  // The ids must be equal: even uid 0 is refused when 1000 is wanted. The id was readable, so err
  // stays empty.
  auto other = CheckPeerUser(base::Result<uid_t>(uid_t{0}), me);
  EXPECT_FALSE(other.admitted);
  EXPECT_EQ(other.peer_uid, "0");
  EXPECT_EQ(other.err, "");
  // A failed read is refused too; -1 takes the place of the id and err carries the cause.
  auto unread = CheckPeerUser(base::Result<uid_t>(tl::unexpected(base::Error("rpc: no peer"))), me);
  EXPECT_FALSE(unread.admitted);
  EXPECT_EQ(unread.peer_uid, "-1");
  EXPECT_EQ(unread.err, "rpc: no peer");

  EXPECT_FALSE(CheckConnectionCap(0, 64));
  // The count leaves out the newcomer: with 63 open the 64th still fits, with 64 open the next is
  // refused.
  EXPECT_FALSE(CheckConnectionCap(63, 64));
  EXPECT_EQ(CheckConnectionCap(64, 64), "connection refused: 64 connections already open");
  EXPECT_EQ(CheckConnectionCap(1, 1), "connection refused: 1 connections already open");
}

TEST(TableCatalogue, KindsMarksAndDefaults) {
  TableCatalogue cat = Table();
  EXPECT_TRUE(cat.HasMethod("wb.hook"));  // listed by its Kinds row
  EXPECT_FALSE(cat.HasMethod("no.such"));
  EXPECT_FALSE(cat.KindMay("no.such", "face"));
  EXPECT_TRUE(cat.KindMay("status.get", "face"));
  EXPECT_TRUE(cat.KindMay("status.get", "cli"));  // Allow adds to the default kinds
  EXPECT_FALSE(cat.KindMay("status.get", "hook"));
  EXPECT_FALSE(cat.KindMay("status.get", "robot"));
  // Equality, not a bit test: VerifiedOnly must set this bit and no other.
  EXPECT_EQ(cat.Marks("hands.approve"), kMarkPeerVerified);
  EXPECT_EQ(cat.Marks("no.such"), 0u);
  EXPECT_TRUE(cat.IsLongRunning("talk.start"));
  EXPECT_EQ(cat.MethodsWith(kMarkPeerVerified),
            (std::vector<std::string>{"talk.capture.chunk", "hands.approve"}));
}

}  // namespace
}  // namespace quiv::rpc
