/*
 * Runs the client against a scripted server on a real Unix socket in a temporary folder. The
 * fixture answers hello itself and passes other requests to the test's handler, whose Reply can
 * put extra lines before the answer, change its id or hold it back; that is how the tests bring
 * about stray replies, floods and silence. They check frames byte for byte, matching of replies,
 * limits, time-outs and the kinds of dial failure. The HelloFrame and LineReader tests need no
 * server.
 */
#include "pkg/nodeclient/client.h"
#include "pkg/nodeclient/cli.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/scripted/scripted.h"

namespace quiv::nodeclient {
namespace {

using quiv::testing::Received;
using quiv::testing::Reply;
using quiv::testing::ScriptedServer;
using namespace std::chrono_literals;

// Each test has a folder of its own, so socket and token files of different tests cannot meet. A
// test that needs a daemon calls Serve before dialling.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-nc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server goes first, while the folder it serves from still exists.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Serve(ScriptedServer::Handler h) {
    // The handler is copied into the lambda, because the server goes on calling it after Serve has
    // returned.
    server_ = std::make_unique<ScriptedServer>(dir_, "tok-123", [h](const Received& r) {
      if (r.method == "hello") {
        // The default "" makes a hello without a token fail like one with a wrong token.
        if (r.params.value("token", "") != "tok-123") return Reply::Refuse("unauthorized", "bad token");
        return Reply::Result(ScriptedServer::DefaultHello());
      }
      return h(r);
    });
  }
  Options Opts() { return OptionsForDir(dir_, "cli", "test-client"); }
  base::Context Timeout(std::chrono::milliseconds d) {
    return base::Context::WithTimeout(base::Context(), d);
  }

  std::string dir_;
  std::unique_ptr<ScriptedServer> server_;
};

// The quote in the token t"k must come out escaped. The platform is spliced in from kPlatform, so
// the expected bytes follow the build.
TEST(HelloFrame, ExactBytesWithDefaults) {
  Options o;
  EXPECT_EQ(HelloFrame(o, 1, "t\"k"),
            std::string(
                R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"token":"t\"k","contract":"0.2.3",)") +
                R"("client":{"kind":"cli","name":"nodeclient","version":"0.1.0","platform":")" +
                std::string(kPlatform) + R"("}}})");
  o.kind = "hook";
  o.name = "quivctl-hook";
  EXPECT_NE(HelloFrame(o, 1, "x").find(R"("kind":"hook","name":"quivctl-hook")"), std::string::npos);
}

// The log holds hello at index 0 and the call at index 1. The raw line also shows that null params
// go out as an empty object.
TEST_F(ClientTest, FirstCallIsIdTwoAndResultsDecode) {
  Serve([](const Received& r) { return Reply::Result({{"echo", r.method}}); });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Hello()["daemon_version"], "0.1.0");
  nlohmann::json out;
  ASSERT_TRUE((*c)->Call(Timeout(2s), "status.get", nullptr, &out));
  EXPECT_EQ(out["echo"], "status.get");
  auto log = server_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].raw_line.find(R"("id":2,"method":"status.get","params":{})"), std::string::npos);
}

TEST_F(ClientTest, RefusedHelloIsACallErrorWithReason) {
  Serve([](const Received&) { return Reply::Result({}); });
  Options o = Opts();
  o.token = "wrong";
  auto c = Dial(base::Context(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(ReasonOf(c.error()), "unauthorized");
  // Wrapping adds text in front but must keep the payload that ReasonOf reads.
  EXPECT_EQ(ReasonOf(c.error().Wrap("quivctl")), "unauthorized");
  EXPECT_EQ(c.error().Text(), "unauthorized (bad token)");
}

// The quoted id leaves the first call unanswered until its 300 ms are over. The two calls after it
// take ids 3 and 4 on the same connection, which shows that a stray reply and a timed-out call do
// no harm to later ones.
TEST_F(ClientTest, ErrorRepliesAndIdsMatchedOnRawText) {
  Serve([](const Received& r) {
    if (r.method == "bad") return Reply::Refuse("not_signed_in", "sign in first");
    if (r.method == "plain") {
      Reply x;
      x.error_code = -32601;
      x.error_message = "method not found";
      return x;
    }
    Reply x = Reply::Result({});
    x.raw_id = "\"2\"";  // the text "2" does not answer the call with id 2
    return x;
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c);
  auto s = (*c)->Call(Timeout(300ms), "quoted", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded));
  s = (*c)->Call(Timeout(2s), "bad", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(ReasonOf(s.error()), "not_signed_in");
  s = (*c)->Call(Timeout(2s), "plain", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "rpc error -32601: method not found");
  // This reply has only a code and a message, so there is no problem to take a reason from.
  EXPECT_EQ(ReasonOf(s.error()), "");
}

TEST_F(ClientTest, FullEventQueueDropsButRepliesArrive) {
  Serve([](const Received& r) {
    Reply x = Reply::Result({});
    if (r.method == "flood") {
      // 1025 is one more than kEventQueue. The events are sent ahead of the reply, so once the
      // call returns the reader has dealt with them all and the count of dropped ones is exact.
      for (int i = 1; i <= 1025; ++i)
        x.lines_before.push_back(ScriptedServer::EventLine("status.changed", i, nlohmann::json::object()));
    }
    return x;
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Call(Timeout(5s), "flood", nullptr, nullptr));
  EXPECT_EQ((*c)->Dropped(), 1u);
  auto e = (*c)->NextEvent(Timeout(1s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "status.changed");
  // The first event is still at the front: it is the last one sent that was dropped.
  EXPECT_EQ(e->seq, 1);
  EXPECT_EQ(e->data, "{}");
}

TEST_F(ClientTest, LineLimitStopsTheReaderAndFailsWaitingCalls) {
  std::string exact = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"seq\":1,\"at\":\"\",\"data\":\"";
  // The 3 leaves room for the closing quote and two braces, so the frame is valid JSON of exactly
  // kMaxLine bytes.
  exact += std::string(nodeapi::kMaxLine - exact.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(exact.size(), nodeapi::kMaxLine);
  Serve([&](const Received& r) {
    Reply x;
    x.no_reply = true;
    if (r.method == "exact") x.lines_before = {exact};
    // One trailing space takes the line a single byte over the limit without touching the JSON, so
    // only its length can be the cause.
    if (r.method == "over") x.lines_before = {exact + " "};
    return x;
  });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c);
  (void)(*c)->Call(Timeout(200ms), "exact", nullptr, nullptr);
  // The call before this gets no reply and runs out after 200 ms; its status does not matter, only
  // that the event came through.
  auto e = (*c)->NextEvent(Timeout(2s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->line.size(), nodeapi::kMaxLine);
  auto s = (*c)->Call(Timeout(5s), "over", nullptr, nullptr);
  ASSERT_FALSE(s);
  // A call already waiting gets the general text, while the cause is kept in Err().
  EXPECT_EQ(s.error().Text(), "nodeclient: connection closed before the reply");
  ASSERT_TRUE((*c)->Err());
  EXPECT_TRUE((*c)->Err()->Is(kErrLineTooLong));
  // A call made after the end fails before anything is written, and its text names the cause.
  s = (*c)->Call(Timeout(1s), "after", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "nodeclient: connection closed: line too long");
}

// Covers the line ends: all carriage returns before the feed are stripped, so "two\r\r\n" reads as
// "two", and "three" counts without a feed.
TEST(LineReader, LastLineWithoutFeedAndCarriageReturns) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string data = "one\r\ntwo\r\r\nthree";
  ASSERT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Closing the writing end lets the reader meet the end of the stream after the data; otherwise
  // the third ReadLine would wait for ever.
  close(sv[1]);
  LineReader r(sv[0]);
  EXPECT_EQ(*r.ReadLine(), "one");
  EXPECT_EQ(*r.ReadLine(), "two");
  EXPECT_EQ(*r.ReadLine(), "three");
  auto end = r.ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kErrEOF));
  // LineReader only borrows the descriptor, so the test closes it.
  close(sv[0]);
}

// A socket file that nobody accepts on, as a daemon that died leaves it.
void BindStaleSocket(const std::string& p) {
  // The socket is bound but never listened on, and closing it leaves the file in place; a later
  // connect is then refused.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST_F(ClientTest, NotRunningIsRecognisable) {
  // No token file exists here, and Connect looks for the token before it dials. Giving one
  // directly lets the test reach the dial error.
  Options with_token = Opts();
  with_token.token = "x";
  auto c = Dial(base::Context(), with_token);  // no socket file at all
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrNotRunning)) << c.error();
  EXPECT_NE(c.error().Text().find("no such file or directory"), std::string::npos);
  // A stale socket file nobody listens on.
  std::string p = dir_ + "/node.sock";
  BindStaleSocket(p);
  Options o = Opts();
  o.token = "x";
  c = Dial(base::Context(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrNotRunning)) << c.error();
  // No token file: the token error comes first.
  std::filesystem::remove(p);
  c = Dial(base::Context(), Opts());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("nodeclient: no token: ", 0), 0u) << c.error();
}

// The cases build on one another in the same folder: no file, a stale file, a live server, a wrong
// token and at last a missing token file.
TEST_F(ClientTest, DialDaemonSortsEveryWayOfNotGettingThrough) {
  // Nothing at the socket path: not running, and nothing was dialled (so no error either).
  auto r = DialDaemon(base::Context(), Opts());
  EXPECT_EQ(r.how, Reach::kNotRunning);
  EXPECT_FALSE(r.error);

  // A socket file nobody accepts on.
  std::string p = dir_ + "/node.sock";
  BindStaleSocket(p);
  Options o = Opts();
  o.token = "tok-123";
  r = DialDaemon(base::Context(), o);
  EXPECT_EQ(r.how, Reach::kNotRunning);
  // Unlike the case above, a dial was tried here, so its error comes along with kNotRunning.
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Text().find("connection refused"), std::string::npos) << *r.error;
  std::filesystem::remove(p);

  // A refused hello, then one that gets through.
  Serve([](const Received&) { return Reply::Result({}); });
  r = DialDaemon(base::Context(), Opts());
  EXPECT_EQ(r.how, Reach::kConnected);
  ASSERT_TRUE(r.client);
  o.token = "nope";
  r = DialDaemon(base::Context(), o);
  EXPECT_EQ(r.how, Reach::kRefused);
  EXPECT_EQ(r.reason, "unauthorized");
  EXPECT_FALSE(r.client);

  // Any other fault: here the token file is gone.
  std::filesystem::remove(dir_ + "/node.token");
  // The server still runs, so only the missing token can fail this; it must not be taken for a
  // daemon that is not running.
  r = DialDaemon(base::Context(), Opts());
  EXPECT_EQ(r.how, Reach::kFailed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text().rfind("nodeclient: no token: ", 0), 0u) << *r.error;
  EXPECT_EQ(ClassifyDialError(*r.error), Reach::kFailed);
}

TEST_F(ClientTest, SilentDaemonTimesOutTheHello) {
  Serve([](const Received&) { return Reply::Result({}); });
  // Serve's wrapper answers hello by itself, so its server is replaced by one that stays silent
  // for hello too.
  server_.reset();
  server_ = std::make_unique<ScriptedServer>(dir_, "tok-123", [](const Received&) {
    Reply x;
    x.no_reply = true;
    return x;
  });
  Options o = Opts();
  o.dial_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(base::Context(), o);
  ASSERT_FALSE(c);
  // The bound lies well above the 200 ms asked for but below the default of 5 s, so it fails if
  // dial_timeout is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(c.error().Text(), "nodeclient: hello: read: i/o timeout");
}

TEST_F(ClientTest, OneCallWithoutAReadingTask) {
  Serve([](const Received& r) {
    std::string what = r.params.value("what", "");
    Reply x = Reply::Result({{"ok", what}});
    // An event and an undecodable line come before the reply, so CallOnce has to pass over both.
    // The refused and closed cases replace x and send neither.
    x.lines_before = {ScriptedServer::EventLine("status.changed", 1, nlohmann::json::object()), "not json"};
    if (what == "quoted") x.raw_id = "\"2\"";  // not the reply to id 2
    if (what == "refused") x = Reply::Refuse("not_found", "no such session");
    if (what == "closed") {
      x = Reply();
      x.no_reply = true;
      x.close = true;
    }
    return x;
  });
  struct Case {
    std::string what;
    std::string result;  // or the error's text
    std::string reason;
  } cases[] = {
      {"plain", R"({"ok":"plain"})", ""},
      {"quoted", "context deadline exceeded", ""},
      {"refused", "not_found (no such session)", "not_found"},
      {"closed", "nodeclient: connection closed before the reply", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection, since CallOnce uses the same id every time and one case
    // closes its connection.
    auto raw = Connect(base::Context(), Opts());
    ASSERT_TRUE(raw) << raw.error();
    nlohmann::json out;
    // Only the quoted case is meant to use up the 300 ms: its reply carries the text "2", which is
    // passed over.
    auto s = CallOnce(*raw, Timeout(300ms), "wb.hook", {{"what", c.what}}, &out);
    if (s) {
      EXPECT_EQ(out.dump(), c.result) << c.what;
    } else {
      EXPECT_EQ(s.error().Text(), c.result) << c.what;
      EXPECT_EQ(ReasonOf(s.error()), c.reason) << c.what;
    }
  }
  // The request carried id 2, as a Client's first call does.
  EXPECT_NE(server_->Log().back().raw_line.find(R"("id":2,"method":"wb.hook")"), std::string::npos);
}

// Eight threads share one Client, so requests and replies of many calls overlap on one socket.
TEST_F(ClientTest, ConcurrentCallsGetTheirOwnReplies) {
  Serve([](const Received& r) { return Reply::Result({{"n", r.params.value("n", -1)}}); });
  auto c = Dial(base::Context(), Opts());
  ASSERT_TRUE(c);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        nlohmann::json out;
        // i stays below 50, so no two calls send the same number: call 7 of thread 3 sends 3007. A
        // reply given to the wrong caller would show up as a mismatch.
        int n = t * 1000 + i;
        if ((*c)->Call(Timeout(5s), "echo", {{"n", n}}, &out) && out["n"] == n) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads with 50 calls each make 400, so one failed or mixed-up call is enough to fail the
  // test.
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace quiv::nodeclient
