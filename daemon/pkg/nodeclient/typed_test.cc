// Typed calls over a real Unix socket: the params in the contract's encoding, the result read as a
// reader of results reads it, and a reply of the wrong shape a clean error.
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/client.h"
#include "testing/scripted/scripted.h"

namespace quiv::nodeclient {
namespace {

using quiv::testing::Received;
using quiv::testing::Reply;
using quiv::testing::ScriptedServer;
using namespace std::chrono_literals;
namespace method = nodeapi::method;

// Each test gets its own temporary directory with a scripted server in it, and the client reaches
// that server through options made for the same directory.
class TypedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-nct-XXXXXX";
    // mkdtemp writes the chosen name over the Xs in place, so the template has to be a writable
    // array and not a string literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server is destroyed before the directory it was given is deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Answers hello here, so a test's handler deals only with the methods that test is about. The
  // handler is copied into the lambda, but what it captured by reference still has to outlive the
  // server's use of it.
  void Serve(ScriptedServer::Handler h) {
    server_ = std::make_unique<ScriptedServer>(dir_, "tok", [h](const Received& r) {
      if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
      return h(r);
    });
  }
  Options Opts() { return OptionsForDir(dir_, "cli", "typed-test"); }
  static base::Context Timeout(std::chrono::milliseconds d) {
    return base::Context::WithTimeout(base::Context(), d);
  }
  // The params member of the last request, as the client wrote it.
  std::string LastParams() const {
    // Works on the raw text and relies on params being the last member of the request. The 9 is
    // the length of "params": with its quotes and colon, and the 10 also drops the request's
    // closing brace. For a line ending in "params":{}} the size is at + 12, so 2 characters are
    // kept: {}.
    const std::string line = server_->Log().back().raw_line;
    auto at = line.find("\"params\":");
    return at == std::string::npos ? std::string() : line.substr(at + 9, line.size() - at - 10);
  }

  std::string dir_;
  std::unique_ptr<ScriptedServer> server_;
};

// A status with members this build does not know, at the top and inside, and most members absent.
nlohmann::json NewerStatus() {
  return {{"daemon_version", "0.9.0"},
          {"build", "release"},
          {"from_the_future", {{"x", 1}}},
          {"presence", {{"asleep", true}, {"new_member", "?"}}},
          {"auth", {{"state", "signed_in"}, {"atom", {{"id", "7"}, {"name", "Ana"}, {"badge", 3}}}}},
          {"talk", {{"state", "a_state_not_known_yet"}}},
          {"drafts_pending", 4}};
}

TEST_F(TypedTest, ResultsDecodeLenientlyAndParamsGoOutInTheContractsEncoding) {
  Serve([](const Received& r) {
    if (r.method == "status.get") return Reply::Result(NewerStatus());
    if (r.method == "diag.logs.tail") {
      return Reply::Result({{"lines", {{{"at", "t"}, {"level", "warn"}, {"module", "rpc"}, {"msg", "m"}}}}});
    }
    if (r.method == "talk.cancel") return Reply::Result(nullptr);
    // The talk.stop call below lands here; its result needs no members.
    return Reply::Result(nlohmann::json::object());
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c) << c.error();

  std::string raw;
  auto st = (*c)->Call<method::StatusGet>(Timeout(5s), {}, &raw);
  ASSERT_TRUE(st) << st.error();
  // Params without members still go out as an empty object and are not left out of the request.
  EXPECT_EQ(LastParams(), "{}");
  EXPECT_EQ(st->daemon_version, "0.9.0");
  EXPECT_TRUE(st->presence.asleep);
  EXPECT_FALSE(st->presence.face_attached);  // absent stays empty
  EXPECT_EQ(st->auth.state, "signed_in");
  ASSERT_TRUE(st->auth.atom);
  EXPECT_EQ(st->auth.atom->name, "Ana");
  EXPECT_EQ(st->talk.state, "a_state_not_known_yet");  // a newer word is kept
  // An unlisted word keeps its text but reports itself as not known, so a reader can tell the two
  // apart.
  EXPECT_FALSE(st->talk.state.Known());
  EXPECT_EQ(st->drafts_pending, 4);
  EXPECT_FALSE(st->hands);
  EXPECT_EQ(st->contract, "");
  // The raw text is the reply as it came, unknown members included.
  EXPECT_EQ(nlohmann::json::parse(raw), NewerStatus());

  nodeapi::DiagLogsTailParams p;
  p.lines = 10;
  p.level = "warn";
  auto logs = (*c)->Call<method::DiagLogsTail>(Timeout(5s), p);
  ASSERT_TRUE(logs) << logs.error();
  // Compared as text, so the member order and the lack of spaces are part of what is checked.
  EXPECT_EQ(LastParams(), R"({"lines":10,"level":"warn"})");
  ASSERT_EQ(logs->lines.size(), 1u);
  EXPECT_EQ(logs->lines[0].module, "rpc");

  // Optional members are sent only when set.
  nodeapi::TalkStopParams stop;
  stop.talk_id = "t-1";
  ASSERT_TRUE((*c)->Call<method::TalkStop>(Timeout(5s), stop));
  EXPECT_EQ(LastParams(), R"({"talk_id":"t-1"})");
  // A null result is the empty record.
  nodeapi::TalkCancelParams cancel;
  cancel.talk_id = "t-1";
  EXPECT_TRUE((*c)->Call<method::TalkCancel>(Timeout(5s), cancel));
}

// Each case breaks one rule of the status decoder, and the error has to name the exact member that
// broke it.
TEST_F(TypedTest, RepliesOfTheWrongShapeAreCleanErrors) {
  struct Case {
    const char* what;
    nlohmann::json result;
    std::string error;
  } cases[] = {
      {"not an object", "a text", "nodeclient: decode result: want an object"},
      {"a list", nlohmann::json::array({1, 2}), "nodeclient: decode result: want an object"},
      {"a text for a number",
       {{"drafts_pending", "two"}},
       "nodeclient: decode result: drafts_pending: want an integer"},
      {"a fraction for an integer",
       {{"drafts_pending", 1.5}},
       "nodeclient: decode result: drafts_pending: want an integer"},
      {"a number for a boolean",
       {{"presence", {{"asleep", 1}}}},
       "nodeclient: decode result: presence.asleep: want a boolean"},
      {"a number for a word",
       {{"auth", {{"state", 3}}}},
       "nodeclient: decode result: auth.state: want a string"},
      {"an object for a list",
       {{"presence", {{"windows", {{"a", 1}}}}}},
       "nodeclient: decode result: presence.windows: want a list"},
      {"a wrong element",
       {{"presence", {{"windows", {{{"window_id", 5}}}}}}},
       "nodeclient: decode result: presence.windows[0].window_id: want a string"},
  };
  // Shared with the handler by reference. The loop moves it on only after both calls of a round
  // have returned, so status.get serves the result of the case being checked.
  size_t next = 0;
  Serve([&](const Received& r) {
    if (r.method == "status.get") return Reply::Result(cases[next].result);
    // Stands for diag.info, the other method this test calls; the uptime of 3 is checked after
    // every bad reply.
    return Reply::Result({{"build", "release"}, {"socket_path", "/s"}, {"uptime_s", 3}});
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c) << c.error();
  for (next = 0; next < std::size(cases); ++next) {
    const Case& k = cases[next];
    std::string raw;
    auto st = (*c)->Call<method::StatusGet>(Timeout(5s), {}, &raw);
    ASSERT_FALSE(st) << k.what;
    EXPECT_TRUE(st.error().Is(kErrBadResult)) << k.what;
    // The text gives the path to the bad member, list index included: a window_id of 5 in the
    // first window is reported as presence.windows[0].window_id.
    EXPECT_EQ(st.error().Text(), k.error) << k.what;
    // CallError is for calls the server answered with an error. Here the server answered with a
    // result that could not be read, so none is attached.
    EXPECT_EQ(st.error().As<CallError>(), nullptr) << k.what;
    EXPECT_EQ(nlohmann::json::parse(raw), k.result) << k.what;  // still handed over as it came
    // The connection is unharmed: the next call is answered.
    auto info = (*c)->Call<method::DiagInfo>(Timeout(5s), {});
    ASSERT_TRUE(info) << k.what << ": " << info.error();
    EXPECT_EQ(info->uptime_s, 3);
  }
}

TEST_F(TypedTest, ErrorRepliesCarryATypedProblem) {
  // The sid picks the reply: "plain" gives an error with no data, "odd" gives data of another
  // shape, and anything else is refused with a full problem.
  Serve([](const Received& r) {
    if (r.params.value("sid", "") == "plain") {
      Reply x;
      x.error_code = -32602;
      x.error_message = "invalid params: sid is required";
      return x;
    }
    if (r.params.value("sid", "") == "odd") {
      Reply x;  // data that is not a Problem
      x.error_code = -32000;
      x.error_message = "odd";
      x.error_data = nlohmann::json::array({1});
      return x;
    }
    return Reply::Refuse("invalid_state", "tmux is gone", {{"why", "claude_missing"}});
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c) << c.error();
  nodeapi::WbSessionTerminalParams p;
  p.sid = "s1";
  auto r = (*c)->Call<method::WbSessionTerminal>(Timeout(5s), p);
  ASSERT_FALSE(r);
  const CallError* ce = r.error().As<CallError>();
  ASSERT_NE(ce, nullptr);
  // The problem is present only when the error data could be read as one, so it is checked before
  // it is used.
  ASSERT_TRUE(ce->problem);
  EXPECT_EQ(ce->Reason(), "invalid_state");
  EXPECT_EQ(ce->problem->message, "tmux is gone");
  EXPECT_EQ(ce->Arg("why"), "claude_missing");
  // An argument the problem does not carry reads as empty and is not a failure.
  EXPECT_EQ(ce->Arg("other"), "");
  // With a problem the text is the reason followed by the message in brackets; without one, as in
  // the two calls below, it is the RPC code and message.
  EXPECT_EQ(r.error().Text(), "invalid_state (tmux is gone)");
  EXPECT_FALSE(r.error().Is(kErrBadResult));

  p.sid = "plain";
  r = (*c)->Call<method::WbSessionTerminal>(Timeout(5s), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error -32602: invalid params: sid is required");
  // An error without a problem has an empty reason, so callers can compare reasons without first
  // looking for a CallError.
  EXPECT_EQ(ReasonOf(r.error()), "");
  p.sid = "odd";
  r = (*c)->Call<method::WbSessionTerminal>(Timeout(5s), p);
  ASSERT_FALSE(r);
  // Unreadable error data does not hide the error itself: the code and message still come through.
  EXPECT_EQ(r.error().Text(), "rpc error -32000: odd");
}

TEST_F(TypedTest, TheOneShotCallIsTypedToo) {
  Serve([](const Received& r) {
    const std::string what = r.params.value("session_id", "");
    // The stray reply with id 9 says "deny", which no case expects, so taking it for the answer
    // would fail the checks below.
    Reply x;
    // Events and a reply to another id come first; the call passes over them.
    x.lines_before = {ScriptedServer::EventLine("status.changed", 1, {}),
                      R"({"jsonrpc":"2.0","id":9,"result":{"decision":"deny"}})"};
    if (what == "allow") {
      x.result = {{"decision", "allow"}, {"updated_input", {{"a", 1}}}, {"newer", true}};
    } else if (what == "bad") {
      // The decision is fine but message is a number, and that one member is enough to fail the
      // whole result.
      x.result = {{"decision", "allow"}, {"message", 5}};
    } else {
      // Serves the "observer" case: no decision at all, which is a valid result whose decision
      // stays unset.
      x.result = nlohmann::json::object();
    }
    return x;
  });
  struct Case {
    const char* session;
    bool ok;
    std::string decision;
  } cases[] = {{"allow", true, "allow"}, {"observer", true, ""}, {"bad", false, ""}};
  // A new connection for each case is why the expected request line has id 2 every time.
  for (const auto& k : cases) {
    auto raw = Connect(base::Context(), Opts());
    ASSERT_TRUE(raw) << raw.error();
    nodeapi::WbHookParams p;
    p.hook = "Stop";
    p.session_id = k.session;
    // RawJson goes out as the JSON it holds, so the payload arrives as an object and not as a
    // quoted string.
    p.payload = nodeapi::RawJson{R"({"session_id":"x"})"};
    auto r = CallOnce<method::WbHook>(*raw, Timeout(5s), p);
    EXPECT_EQ(bool(r), k.ok) << k.session;
    // Only the "bad" case gets here, since the check above has already compared success with k.ok.
    if (!r) {
      EXPECT_TRUE(r.error().Is(kErrBadResult));
      EXPECT_EQ(r.error().Text(), "nodeclient: decode result: message: want a string");
      continue;
    }
    EXPECT_EQ(r->decision ? r->decision->str() : std::string(), k.decision) << k.session;
    EXPECT_EQ(
        server_->Log().back().raw_line,
        std::string(R"({"jsonrpc":"2.0","id":2,"method":"wb.hook","params":{"hook":"Stop","session_id":")") +
            k.session + R"(","payload":{"session_id":"x"}}})");
  }
}

TEST(EventData, OnlyTheNamedEventWithDataOfItsShape) {
  // The unknown member "new" is passed over, as it is in call results.
  Event ev{"talk.state", 1, "t", R"({"talk_id":"t-1","state":"sent","problem":{"reason":"x"},"new":1})", ""};
  auto d = EventData<nodeapi::event::TalkState>(ev);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->talk_id, "t-1");
  EXPECT_EQ(d->state, "sent");
  ASSERT_TRUE(d->problem);
  EXPECT_EQ(d->problem->reason, "x");
  // The data is still valid, so the name alone has to make this fail.
  ev.name = "talk.level";
  EXPECT_FALSE(EventData<nodeapi::event::TalkState>(ev));
  // With the name put back, the next two failures come from the data: first a member of the wrong
  // type, then text that is not JSON.
  ev.name = "talk.state";
  ev.data = R"({"talk_id":7})";
  EXPECT_FALSE(EventData<nodeapi::event::TalkState>(ev));
  ev.data = "not json";
  EXPECT_FALSE(EventData<nodeapi::event::TalkState>(ev));
}

}  // namespace
}  // namespace quiv::nodeclient
