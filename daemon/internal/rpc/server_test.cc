#include "internal/rpc/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/rpc/keeper.h"
#include "internal/rpc/rpc_testkit.h"

namespace quiv::rpc {
namespace {

using nlohmann::json;
using testkit::Client;
using testkit::Harness;
using testkit::HelloLine;
using testkit::RequestLine;

// A one-shot gate a handler waits on.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  bool WaitFor(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, deadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::shared_ptr<TableCatalogue> TestCatalogue() {
  auto c = std::make_shared<TableCatalogue>();
  c->Methods({"hello", "node.info", "status.get", "talk.start", "talk.stop", "talk.capture.chunk",
              "diag.logs.tail", "wb.hook", "wb.shellhook", "hands.approve", "media.save", "wake.detected",
              "settings.get", "chat.send"})
      .Kinds("wb.hook", {"hook"})
      .Kinds("wb.shellhook", {"shellhook"})
      .VerifiedOnly({"hands.approve", "talk.capture.chunk", "media.save", "wake.detected"})
      .Mark(kMarkLongRunning, {"talk.start", "media.save", "wake.detected"})
      .Allow("cli", {"node.info", "status.get", "talk.start", "talk.stop", "diag.logs.tail"});
  return c;
}

struct Fixture {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<logring::CaptureLogger> log = std::make_shared<logring::CaptureLogger>();
  Config Cfg() {
    Config c;
    c.clock = clk;
    c.log = log;
    c.catalogue = TestCatalogue();
    c.hello = [](const ClientInfo& ci) { return json{{"contract", "0.2.3"}, {"client", ci.id}}.dump(); };
    return c;
  }
};

// The handshake's clocks, as the server's defaults set them.
constexpr auto kPreHelloGrace = std::chrono::seconds(1);
constexpr auto kHelloDeadline = std::chrono::seconds(2);

void RegisterBasics(Server& s) {
  for (auto m : {"node.info", "status.get", "talk.stop", "diag.logs.tail", "wb.hook", "wb.shellhook",
                 "hands.approve", "talk.capture.chunk", "settings.get"})
    s.Register(m, [m](Call&) -> HandlerResult { return json{{"m", m}}; });
}

// ---------------------------------------------------------------------------------------------------
// Handshake.

struct RefusalCase {
  const char* name;
  std::string line;  // %T is replaced by the token
  int code;
  std::string message;
  std::string data_message;  // "" when the error has no data
  json id;
};

TEST(ServerHandshake, RefusalsEndTheConnection) {
  Fixture f;
  Harness h(f.Cfg());
  h.Start();
  std::string wrong(43, 'A');
  std::vector<RefusalCase> cases = {
      {"wrong token", HelloLine(wrong), -32000, "unauthorized", "token does not match", 1},
      {"short token", HelloLine(h.token().substr(1)), -32000, "unauthorized", "token does not match", 1},
      {"other major", HelloLine(h.token(), "face", "1.0.0"), -32000, "version_mismatch",
       "contract major differs: daemon 0.2.3", 1},
      {"unknown kind", HelloLine(h.token(), "robot"), -32602, "invalid params: client.kind", "", 1},
      {"first line not hello", RequestLine("1", "status.get"), -32000, "unauthorized", "hello first", 1},
      {"string id echoed", RequestLine("\"a\"", "status.get"), -32000, "unauthorized", "hello first", "a"},
      {"not json", "hello there", -32000, "unauthorized", "hello first", nullptr},
      {"empty line", "", -32000, "unauthorized", "hello first", nullptr},
      {"no token", R"({"jsonrpc":"2.0","id":5,"method":"hello","params":{"contract":"0.2.3"}})", -32000,
       "unauthorized", "bad hello", 5},
      {"params of wrong type", R"({"jsonrpc":"2.0","id":6,"method":"hello","params":{"token":7}})", -32000,
       "unauthorized", "bad hello", 6},
      {"invalid id", R"({"jsonrpc":"2.0","id":null,"method":"status.get","params":{}})", -32000,
       "unauthorized", "hello first", nullptr},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = h.Dial();
    ASSERT_TRUE(c->SendLine(tc.line));
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["jsonrpc"], "2.0");
    EXPECT_EQ((*r)["id"], tc.id);
    EXPECT_EQ((*r)["error"]["code"], tc.code);
    EXPECT_EQ((*r)["error"]["message"], tc.message);
    if (tc.data_message.empty()) {
      EXPECT_FALSE((*r)["error"].contains("data"));
    } else {
      EXPECT_EQ((*r)["error"]["data"],
                (json{{"reason", tc.message}, {"message", tc.data_message}, {"retryable", false}}));
    }
    EXPECT_TRUE(c->AtEnd());
  }
  // The wrong-token refusal is logged without the token.
  EXPECT_TRUE(f.log->Contains("hello refused: wrong token"));
  EXPECT_FALSE(f.log->Contains(wrong));
  EXPECT_EQ(h.server().Attached(), 0u);
}

TEST(ServerHandshake, ContractMajorOnlyAndHelloResultFirst) {
  Fixture f;
  std::vector<ClientInfo> attached, detached;
  std::mutex mu;
  auto cfg = f.Cfg();
  cfg.on_attach = [&](const ClientInfo& ci) {
    std::lock_guard<std::mutex> l(mu);
    attached.push_back(ci);
  };
  cfg.on_detach = [&](const ClientInfo& ci) {
    std::lock_guard<std::mutex> l(mu);
    detached.push_back(ci);
  };
  Harness h(std::move(cfg));
  h.Start();
  for (std::string v : {"0.9.9", "0", "0.1.0"}) {
    auto c = h.Dial();
    c->SendLine(HelloLine(h.token(), "cli", v, "7.0"));
    auto line = c->ReadLine();
    ASSERT_TRUE(line);
    // The id comes back byte for byte.
    EXPECT_NE(line->find(R"("id":7.0,"result":)"), std::string::npos) << *line;
    EXPECT_EQ(json::parse(*line)["result"]["contract"], "0.2.3");
  }
  // Wait for the three detaches (the clients are gone).
  for (int i = 0; i < 2500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (detached.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> l(mu);
  // Each connection reports its attach from its own thread once its reply is queued, so a client
  // that has read its reply and gone may be reported after the next one.
  std::sort(attached.begin(), attached.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(attached.size(), 3u);
  EXPECT_EQ(attached[0].id, 1u);
  EXPECT_EQ(attached[2].id, 3u);
  EXPECT_EQ(attached[0].kind, "cli");
  EXPECT_EQ(attached[0].name, "t");
  EXPECT_EQ(attached[0].platform, "linux");
  EXPECT_FALSE(attached[0].peer_verified);
  EXPECT_EQ(detached.size(), 3u);
}

TEST(ServerHandshake, NoHelloWithinTheDeadline) {
  Fixture f;
  Harness h(f.Cfg());
  h.Start();
  auto c = h.Dial();
  ASSERT_TRUE(f.clk->WaitForPending(1));
  f.clk->Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(f.clk->Pending(), 1u);
  f.clk->Advance(std::chrono::milliseconds(1));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], nullptr);
  EXPECT_EQ((*r)["error"]["message"], "unauthorized");
  EXPECT_EQ((*r)["error"]["data"]["message"], "no hello within the time allowed");
  EXPECT_TRUE(c->AtEnd());
}

TEST(ServerHandshake, HelloInTimeStopsTheDeadline) {
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  EXPECT_EQ(f.clk->Pending(), 0u);
  f.clk->Advance(std::chrono::seconds(5));
  c->SendLine(RequestLine("2", "status.get"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["m"], "status.get");
}

TEST(ServerHandshake, SecondHelloRefusedAndConnectionStays) {
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  c->SendLine(HelloLine(h.token(), "face", "0.2.3", "9"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 9);
  EXPECT_EQ((*r)["error"]["code"], -32000);
  EXPECT_EQ((*r)["error"]["message"], "invalid_state");
  EXPECT_EQ((*r)["error"]["data"]["message"], "already said hello");
  c->SendLine(RequestLine("10", "status.get"));
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 10);
  EXPECT_TRUE((*r).contains("result"));
}

TEST(ServerHandshake, EventsSentWhileHelloIsBuiltFollowTheReply) {
  // The hello hook runs outside the server's lock: an engine that emits while the status is being
  // built (here: the hook itself) neither deadlocks nor is lost to the new client.
  Fixture f;
  std::atomic<Server*> srv{nullptr};
  auto cfg = f.Cfg();
  cfg.hello = [&](const ClientInfo&) {
    srv.load()->Emit("status.changed", json{{"during", "hello"}});
    return std::string(R"({"snapshot":1})");
  };
  Harness h(std::move(cfg));
  srv = &h.server();
  h.Start();
  auto c = h.Dial();
  c->SendLine(HelloLine(h.token()));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["snapshot"], 1);
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["method"], "status.changed");
  EXPECT_EQ((*r)["params"]["seq"], 1);
  EXPECT_EQ((*r)["params"]["data"]["during"], "hello");
  EXPECT_TRUE(h.server().Emit("status.changed", json::object()));
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["params"]["seq"], 2);
}

TEST(ServerHandshake, HelloResultOverTheLineLimitIsRefused) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_line = 1024;
  cfg.hello = [](const ClientInfo&) { return json{{"blob", std::string(2000, 'h')}}.dump(); };
  Harness h(std::move(cfg));
  h.Start();
  auto c = h.Dial();
  c->SendLine(HelloLine(h.token()));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["message"], "too_large");
  EXPECT_TRUE(c->AtEnd());
}

TEST(ServerHandshake, PeerOfAnotherUserGetsNothing) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.peer_uid = [](int) -> base::Result<uid_t> { return static_cast<uid_t>(::getuid() + 1); };
  Harness h(std::move(cfg));
  h.Start();
  auto c = h.Dial();
  c->SendLine(HelloLine(h.token()));
  EXPECT_TRUE(c->AtEnd());
  EXPECT_TRUE(f.log->Contains("connection refused: peer is not this user"));
}

TEST(ServerHandshake, FirstLineTooLong) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_line = 1024;
  Harness h(std::move(cfg));
  h.Start();
  auto c = h.Dial();
  c->Send(std::string(2000, 'x'));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], nullptr);
  EXPECT_EQ((*r)["error"], (json{{"code", -32600}, {"message", "line too long"}}));
  EXPECT_TRUE(c->AtEnd());
}

// ---------------------------------------------------------------------------------------------------
// Lines after the handshake.

TEST(ServerLines, NotificationAnsweredByNothing) {
  Fixture f;
  Harness h(f.Cfg());
  std::atomic<int> runs{0};
  h.server().Register("status.get", [&](Call&) -> HandlerResult {
    runs++;
    return json::object();
  });
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  c->SendLine(R"({"jsonrpc":"2.0","method":"status.get","params":{}})");
  c->SendLine("   ");
  c->SendLine(RequestLine("2", "status.get"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 2);
  EXPECT_EQ(runs.load(), 1);
}

TEST(ServerLines, ParseAndRequestErrors) {
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  auto c = h.Attach("hook");
  ASSERT_TRUE(c);
  struct Case {
    std::string line;
    std::string want;  // the exact reply line
  } cases[] = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"status.get"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"status.get"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"id must be a number or a string"}})"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"status.get"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"id must be a number or a string"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"status.get"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"id must be a number or a string"}})"},
      // The catalogue check comes before the kind check, also for a hook client.
      {R"({"jsonrpc":"2.0","id":7.0,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"no.such"})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"wb.hook","params":{}})",
       R"({"jsonrpc":"2.0","id":1E2,"result":{"m":"wb.hook"}})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    c->SendLine(tc.line);
    auto got = c->ReadLine();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ServerLines, LineLimitIsExact) {
  // A small limit, and the default one (1,048,576 bytes before the LF).
  for (std::size_t configured : {std::size_t{4096}, std::size_t{0}}) {
    const std::size_t limit = configured ? configured : 1048576;
    SCOPED_TRACE(limit);
    Fixture f;
    auto cfg = f.Cfg();
    if (configured) cfg.max_line = configured;
    Harness h(std::move(cfg));
    RegisterBasics(h.server());
    h.Start();
    auto c = h.Attach();
    ASSERT_TRUE(c);
    std::string req = RequestLine("1", "status.get");
    std::string exact = req + std::string(limit - req.size() - 1, ' ') + "\r";
    ASSERT_EQ(exact.size(), limit);
    c->SendLine(exact);
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], 1);
    std::string over = req + std::string(limit + 1 - req.size(), ' ');
    c->SendLine(over);
    r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["message"], "line too long");
    EXPECT_TRUE(c->AtEnd());
  }
}

TEST(ServerAuth, KindTableAndCliRule) {
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  struct Case {
    std::string kind, method;
    std::string refusal;  // "" = allowed
  } cases[] = {
      {"hook", "status.get", "a hook client may not call status.get"},
      {"hook", "wb.hook", ""},
      {"hook", "wb.shellhook", "a hook client may not call wb.shellhook"},
      {"shellhook", "wb.shellhook", ""},
      {"face", "wb.hook", "a face client may not call wb.hook"},
      {"test", "wb.shellhook", "a test client may not call wb.shellhook"},
      {"test", "settings.get", ""},
      {"cli", "talk.stop", ""},
      {"cli", "diag.logs.tail", ""},
      {"cli", "node.info", ""},
      {"cli", "settings.get", "a cli client may not call settings.get"},
      // The kind refusal comes before the signature check.
      {"cli", "talk.capture.chunk", "a cli client may not call talk.capture.chunk"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.method);
    auto c = h.Attach(tc.kind);
    ASSERT_TRUE(c);
    c->SendLine(RequestLine("1", tc.method));
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    if (tc.refusal.empty()) {
      EXPECT_EQ((*r)["result"]["m"], tc.method);
    } else {
      EXPECT_EQ((*r)["error"]["code"], -32000);
      EXPECT_EQ((*r)["error"]["message"], "unauthorized");
      EXPECT_EQ((*r)["error"]["data"]["message"], tc.refusal);
      EXPECT_EQ((*r)["error"]["data"]["retryable"], false);
    }
    // The connection stays either way.
    c->SendLine(RequestLine("2", "no.such"));
    r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], -32601);
  }
}

class YesVerifier : public PeerVerifier {
 public:
  bool Verify(int, uid_t uid) override { return uid == ::getuid(); }
};

TEST(ServerAuth, PeerVerifiedSet) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    Fixture f;
    auto cfg = f.Cfg();
    if (variant == 1) cfg.verifier = std::make_shared<YesVerifier>();
    if (variant == 2)
      cfg.trust_peer = [](const ClientInfo& ci, std::string_view m) {
        return ci.kind == "face" && m == "hands.approve";
      };
    Harness h(std::move(cfg));
    RegisterBasics(h.server());
    h.Start();
    auto c = h.Attach();
    ASSERT_TRUE(c);
    c->SendLine(RequestLine("1", "status.get"));
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("result"));
    c->SendLine(RequestLine("2", "hands.approve"));
    r = c->ReadJson();
    ASSERT_TRUE(r);
    if (variant == 0) {
      EXPECT_EQ((*r)["error"]["message"], "peer_not_trusted");
      EXPECT_EQ((*r)["error"]["data"]["message"], "this call is accepted only from the code-signed shell");
    } else {
      EXPECT_EQ((*r)["result"]["m"], "hands.approve");
    }
    c->SendLine(RequestLine("3", "talk.capture.chunk"));
    r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->contains("result"), variant == 1);
  }
}

TEST(ServerAuth, GateHandlerErrorsAndFaults) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.gate = [](const Call& call) -> base::Status {
    if (call.Method() == "settings.get") return Fail("not_signed_in", "sign in first");
    if (call.Method() == "node.info") return base::Fail("core: something broke");
    return {};
  };
  Harness h(std::move(cfg));
  auto& s = h.server();
  s.Register("settings.get", [](Call&) -> HandlerResult { return json::object(); });
  s.Register("node.info", [](Call&) -> HandlerResult { return json::object(); });
  s.Register("status.get", [](Call&) -> HandlerResult {
    Problem p{"quota_exhausted", "no more", true, 1500, json{{"kind", "ai"}}, {{"model", "m"}}};
    return FailProblem(p);
  });
  s.Register("talk.stop",
             [](Call&) -> HandlerResult { return base::Fail(base::Error("talk: plain error")); });
  s.Register("diag.logs.tail", [](Call&) -> HandlerResult { throw std::runtime_error("boom"); });
  s.Register("chat.send", [](Call& c) -> HandlerResult {
    json j = json::parse(c.Params().empty() ? "{}" : c.Params());
    if (!j.contains("text") || !j["text"].is_string()) return InvalidParams("text is required");
    return json{{"len", j["text"].get<std::string>().size()}};
  });
  h.Start();
  auto c = h.Attach("test");
  ASSERT_TRUE(c);
  struct Case {
    std::string method, params;
    std::string want;
  } cases[] = {
      {"settings.get", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"not_signed_in","data":{"message":"sign in first","reason":"not_signed_in","retryable":false}}})"},
      {"node.info", "{}", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})"},
      {"status.get", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"quota_exhausted","data":{"args":{"model":"m"},"message":"no more","quota":{"kind":"ai"},"reason":"quota_exhausted","retry_after_ms":1500,"retryable":true}}})"},
      {"talk.stop", "{}", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})"},
      {"diag.logs.tail", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})"},
      {"chat.send", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: text is required"}})"},
      {"chat.send", R"({"text":"héllo"})", R"({"jsonrpc":"2.0","id":1,"result":{"len":6}})"},
      {"wb.shellhook", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"a test client may not call wb.shellhook"}})"},
      {"wb.hook", "{}", ""},
      {"talk.start", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"internal","data":{"message":"no handler for talk.start","reason":"internal","retryable":false}}})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    c->SendLine(RequestLine("1", tc.method, tc.params));
    auto got = c->ReadLine();
    ASSERT_TRUE(got);
    if (tc.method == "wb.shellhook") {
      EXPECT_EQ(json::parse(*got)["error"]["message"], "unauthorized");
    } else if (tc.method == "wb.hook") {
      // A test client may not call wb.hook either.
      EXPECT_EQ(json::parse(*got)["error"]["data"]["message"], "a test client may not call wb.hook");
    } else {
      EXPECT_EQ(json::parse(*got), json::parse(tc.want)) << *got;
    }
  }
  EXPECT_TRUE(f.log->Contains("handler panicked"));
}

TEST(ServerAuth, UnencodableResultIsInternalError) {
  Fixture f;
  Harness h(f.Cfg());
  h.server().Register("status.get", [](Call&) -> HandlerResult { return json("\xff\xfe bad utf8"); });
  h.server().Register("node.info", [](Call&) -> HandlerResult { return Reply::Raw("{not json"); });
  h.Start();
  auto c = h.Attach();
  for (auto m : {"status.get", "node.info"}) {
    c->SendLine(RequestLine("1", m));
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], (json{{"code", -32603}, {"message", "internal error"}}));
  }
  EXPECT_TRUE(f.log->Contains("result not encodable"));
}

TEST(ServerLines, DecodeRules) {
  Fixture f;
  Harness h(f.Cfg());
  h.server().Register("status.get", [](Call& c) -> HandlerResult {
    json j;
    if (auto st = c.Decode(j); !st) return tl::unexpected(st.error());
    return json{{"got", j}, {"raw", c.Params()}};
  });
  h.server().Register("node.info", [](Call& c) -> HandlerResult {
    std::map<std::string, int> m;
    if (auto st = c.Decode(m); !st) return tl::unexpected(st.error());
    return json{{"n", m.size()}};
  });
  h.Start();
  auto c = h.Attach();
  c->SendLine(R"({"jsonrpc":"2.0","id":1,"method":"status.get"})");
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["got"], json::object());
  c->SendLine(RequestLine("2", "node.info", R"({"a":"x"})"));
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["code"], -32602);
  EXPECT_EQ((*r)["error"]["message"].get<std::string>().rfind("invalid params: ", 0), 0u);
}

TEST(ServerLines, ReplyOverTheLineLimitIsRefused) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_line = 2048;
  Harness h(std::move(cfg));
  h.server().Register("status.get", [](Call&) -> HandlerResult {
    return json{{"blob", std::string(3000, 'a')}};
  });
  h.server().Register("node.info", [](Call&) -> HandlerResult {
    return json{{"blob", std::string(1900, 'a')}};
  });
  h.Start();
  auto c = h.Attach();
  c->SendLine(RequestLine("1", "status.get"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["message"], "too_large");
  c->SendLine(RequestLine("2", "node.info"));
  auto line = c->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_LE(line->size(), 2048u);
  EXPECT_TRUE(json::parse(*line).contains("result"));
  // An event that would be over the limit is dropped and logged.
  EXPECT_FALSE(h.server().Emit("status.changed", json{{"blob", std::string(3000, 'b')}}));
  EXPECT_TRUE(f.log->Contains("event over the line limit, dropped"));
  EXPECT_TRUE(h.server().Emit("status.changed", json::object()));
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["params"]["seq"], 1);  // the dropped event used no number
}

// ---------------------------------------------------------------------------------------------------
// Dispatch order, long calls and after-reply actions.

TEST(ServerDispatch, RepliesInOrderWhileALongCallRuns) {
  Fixture f;
  Harness h(f.Cfg());
  Latch latch;
  std::atomic<int> started{0};
  h.server().Register("talk.start", [&](Call&) -> HandlerResult {
    started++;
    latch.Wait();
    return json{{"turn", "t1"}};
  });
  h.server().Register("status.get", [](Call& c) -> HandlerResult {
    return json{{"p", json::parse(c.Params())}};
  });
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  c->SendLine(RequestLine("1", "talk.start"));
  for (int i = 2; i <= 20; ++i)
    c->SendLine(RequestLine(std::to_string(i), "status.get", "{\"i\":" + std::to_string(i) + "}"));
  for (int i = 2; i <= 20; ++i) {
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], i);
    EXPECT_EQ((*r)["result"]["p"]["i"], i);
  }
  latch.Open();
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 1);
  EXPECT_EQ((*r)["result"]["turn"], "t1");
}

// A long call that waits for the user learns that its client hung up: its scope ends with the
// connection's reading side.
TEST(ServerDispatch, LongCallScopeEndsWhenTheClientHangsUp) {
  // The latches outlive the harness: the handler may still be leaving ended.WaitFor when the test ends.
  Latch started, ended;
  std::atomic<bool> live_at_start{false};
  Fixture f;
  Harness h(f.Cfg());
  h.server().Register("talk.start", [&](Call& c) -> HandlerResult {
    live_at_start = !c.Ctx().Done();
    auto reg = c.Ctx().OnCancel([&] { ended.Open(); });
    started.Open();
    (void)ended.WaitFor(std::chrono::seconds(20));
    return json::object();
  });
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  c->SendLine(RequestLine("1", "talk.start"));
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(live_at_start.load());
  c.reset();
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
}

TEST(ServerDispatch, LongCallsAboveTheCapRunInOrder) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_long_calls = 2;
  cfg.verifier = std::make_shared<YesVerifier>();
  Harness h(std::move(cfg));
  Latch latch;
  std::atomic<int> running{0};
  h.server().Register("talk.start", [&](Call& c) -> HandlerResult {
    running++;
    if (c.Params().find("wait") != std::string::npos) latch.Wait();
    return json{{"p", json::parse(c.Params())}};
  });
  h.server().Register("status.get", [](Call&) -> HandlerResult { return json::object(); });
  h.Start();
  auto c = h.Attach();
  c->SendLine(RequestLine("1", "talk.start", R"({"wait":1})"));
  c->SendLine(RequestLine("2", "talk.start", R"({"wait":2})"));
  // The cap is reached: this one runs on the reading task and holds the line until it ends.
  c->SendLine(RequestLine("3", "talk.start", R"({"go":3})"));
  c->SendLine(RequestLine("4", "status.get"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 3);
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 4);
  latch.Open();
  std::set<int> rest;
  for (int i = 0; i < 2; ++i) {
    r = c->ReadJson();
    ASSERT_TRUE(r);
    rest.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(rest, (std::set<int>{1, 2}));
}

TEST(ServerDispatch, AfterActionsRunOnceTheReplyIsQueued) {
  Fixture f;
  Harness h(f.Cfg());
  Server* s = &h.server();
  h.server().Register("settings.get", [s](Call& c) -> HandlerResult {
    c.After([s] { s->Emit("settings.changed", json{{"k", 1}}); });
    c.After([s] { s->Emit("settings.changed", json{{"k", 2}}); });
    return json{{"ok", true}};
  });
  // A refusal is a reply too: what the handler asked to follow it runs after it (a refresh that
  // found the session ended answers so, and the session's end follows).
  h.server().Register("status.get", [s](Call& c) -> HandlerResult {
    c.After([s] { s->Emit("auth.changed", json{{"state", "expired"}}); });
    return Fail("busy", "not now", true);
  });
  // A handler that throws leaves its actions behind with its reply.
  h.server().Register("node.info", [s](Call& c) -> HandlerResult {
    c.After([s] { s->Emit("never", json::object()); });
    throw std::runtime_error("boom");
  });
  h.Start();
  auto c = h.Attach();
  c->SendLine(RequestLine("1", "status.get"));
  c->SendLine(RequestLine("3", "node.info"));
  c->SendLine(RequestLine("2", "settings.get"));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 1);
  EXPECT_EQ((*r)["error"]["data"]["retryable"], true);
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["method"], "auth.changed");
  EXPECT_EQ((*r)["params"]["seq"], 1);
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 3);
  EXPECT_EQ((*r)["error"]["code"], -32603);
  r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 2);
  for (int k = 1; k <= 2; ++k) {
    r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["method"], "settings.changed");
    EXPECT_EQ((*r)["params"]["data"]["k"], k);
    EXPECT_EQ((*r)["params"]["seq"], k + 1);  // the throwing call's action never ran
  }
}

// ---------------------------------------------------------------------------------------------------
// Events.

TEST(ServerEvents, SeqRisesAcrossClients) {
  Fixture f;
  f.clk->Set(base::FromUnixSeconds(1714555800));  // 2024-05-01T09:30:00Z
  Harness h(f.Cfg());
  h.Start();
  EXPECT_TRUE(h.server().Emit("status.changed", json::object()));  // nobody attached: still numbered
  auto a = h.Attach();
  auto b = h.Attach();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(h.server().Attached(), 2u);
  EXPECT_TRUE(h.server().Emit("status.changed", Reply::Raw(R"({ "x" : 1 })")));
  EXPECT_TRUE(h.server().EmitTo(1, "talk.capture", json{{"to", "a"}}));
  EXPECT_FALSE(h.server().EmitTo(99, "talk.capture", json::object()));
  EXPECT_TRUE(h.server().Emit("status.changed", Reply()));
  auto line = a->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"jsonrpc":"2.0","method":"status.changed","params":{"seq":2,"at":"2024-05-01T09:30:00Z","data":{"x":1}}})");
  auto r = a->ReadJson();
  EXPECT_EQ((*r)["params"]["seq"], 3);
  EXPECT_EQ((*r)["params"]["data"]["to"], "a");
  r = a->ReadJson();
  EXPECT_EQ((*r)["params"]["seq"], 4);
  EXPECT_EQ((*r)["params"]["data"], json::object());
  r = b->ReadJson();
  EXPECT_EQ((*r)["params"]["seq"], 2);
  r = b->ReadJson();
  EXPECT_EQ((*r)["params"]["seq"], 4);  // a gap where the event went only to a
}

TEST(ServerEvents, EventWithoutDataCarriesAnEmptyObject) {
  Fixture f;
  f.clk->Set(base::FromUnixSeconds(1714555800));
  Harness h(f.Cfg());
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  // A default-made nlohmann value is null; so is a raw "null". Neither may reach the wire as data.
  for (const Reply& payload : {Reply(json()), Reply::Raw(" null "), Reply()}) {
    ASSERT_TRUE(h.server().Emit("status.changed", payload));
    auto line = c->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"(","data":{}}})"), std::string::npos) << *line;
  }
}

// A client that reads nothing fills its socket, then its queue, and is dropped; the others are served
// on. The same for events for everyone and for events for it alone (those written at once while its
// connection is idle).
TEST(ServerEvents, SlowClientDroppedOthersKeepReceiving) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "events for it alone" : "events for everyone");
    Fixture f;
    Harness h(f.Cfg());
    h.Start();
    auto slow = h.Attach();
    auto fast = h.Attach();
    ASSERT_TRUE(slow && fast);
    std::string blob(4096, 'z');
    int sent = 0;
    bool dropped = false;
    for (; sent < 5000 && !dropped; ++sent) {
      if (own) {
        ASSERT_TRUE(h.server().EmitTo(1, "talk.capture", json{{"n", sent}, {"b", blob}}));
      } else {
        ASSERT_TRUE(h.server().Emit("status.changed", json{{"n", sent}, {"b", blob}}));
        // The fast client reads every event as it comes.
        auto r = fast->ReadJson();
        ASSERT_TRUE(r);
        ASSERT_EQ((*r)["params"]["data"]["n"], sent);
        ASSERT_EQ((*r)["params"]["seq"], sent + 1);
      }
      dropped = f.log->Contains("client too slow, disconnected");
    }
    EXPECT_TRUE(dropped);
    EXPECT_GT(sent, 256);
    // The slow client reads what reached its socket, whole and in order, then end of input.
    int got = 0;
    while (auto r = slow->ReadJson(2000)) {
      ASSERT_EQ((*r)["params"]["data"]["n"], got);
      got++;
    }
    EXPECT_LT(got, sent);
    for (int i = 0; i < 1000 && h.server().Attached() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(h.server().Attached(), 1u);
    EXPECT_TRUE(own ? h.server().EmitTo(2, "talk.capture", json::object())
                    : h.server().Emit("status.changed", json::object()));
    auto r = fast->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["params"]["seq"], sent + 1);
  }
}

// An event for one client is written from the emitting thread when its connection is idle, and
// queued behind what is being written otherwise: from several threads at once, beside events for
// everyone and replies, each client still gets its events whole and in seq order.
TEST(ServerEvents, EventsForOneClientKeepOrderFromManyThreads) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.queue_lines = 1 << 20;  // the reader may fall behind the emitters: no client is too slow here
  Harness h(std::move(cfg));
  h.server().Register("status.get", [&](Call&) -> HandlerResult { return json{{"ok", true}}; });
  h.Start();
  auto a = h.Attach();
  auto b = h.Attach();
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 4, kEach = 300;
  ASSERT_TRUE(a->SendLine(R"({"jsonrpc":"2.0","id":7,"method":"status.get","params":{}})"));
  // Read while they emit, so that the queue's bound is never what is tested.
  struct Joined {
    std::vector<std::thread> v;
    ~Joined() {
      for (auto& t : v) t.join();
    }
  } emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.v.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) (void)h.server().Emit("status.changed", json{{"t", t}, {"i", i}});
        (void)h.server().EmitTo(1, "talk.capture",
                                json{{"t", t}, {"i", i}, {"pad", std::string(i * 7, 'p')}});
      }
    });
  }
  int64_t last = 0;
  int mine = 0, all = 0;
  bool replied = false;
  std::vector<int> next(kThreads, 0);
  while (mine < kThreads * kEach || all < kThreads * kEach / 10 || !replied) {
    auto r = a->ReadJson();
    ASSERT_TRUE(r) << mine << " " << all;
    if (r->contains("id")) {
      replied = true;
      continue;
    }
    const int64_t seq = (*r)["params"]["seq"];
    EXPECT_GT(seq, last);
    last = seq;
    const auto& d = (*r)["params"]["data"];
    if ((*r)["method"] == "talk.capture") {
      const int t = d["t"];
      ASSERT_EQ(d["i"], next[t]++);  // each thread's events in the order it sent them
      ASSERT_EQ(d["pad"].get<std::string>().size(), static_cast<size_t>(d["i"].get<int>() * 7));
      ++mine;
    } else {
      ++all;
    }
  }
  // The other client got only the events for everyone.
  for (int k = 0; k < kThreads * kEach / 10; ++k) {
    auto r = b->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["method"], "status.changed");
  }
}

TEST(ServerEvents, ReplyWaitsForRoomThenDropsTheClient) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.queue_lines = 2;
  std::string blob(256 * 1024, 'r');
  Harness h(std::move(cfg));
  h.server().Register("status.get", [&](Call&) -> HandlerResult { return json{{"b", blob}}; });
  h.Start();
  auto c = h.Attach();
  // The client never reads: the socket fills, the writer blocks (write deadline armed), the queue of
  // two fills, and the next reply waits for room (reply wait armed).
  for (int i = 0; i < 80; ++i) c->SendLine(RequestLine(std::to_string(i), "status.get"));
  ASSERT_TRUE(f.clk->WaitForPending(2));
  f.clk->Advance(std::chrono::seconds(5));
  for (int i = 0; i < 2000 && h.server().Attached() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(h.server().Attached(), 0u);
  EXPECT_FALSE(f.log->Contains("client too slow"));  // a reply's drop is not logged
}

TEST(ServerEvents, BlockedWriteHitsItsDeadline) {
  Fixture f;
  std::string blob(512 * 1024, 'w');
  Harness h(f.Cfg());
  h.server().Register("status.get", [&](Call&) -> HandlerResult { return json{{"b", blob}}; });
  h.Start();
  auto c = h.Attach();
  c->SendLine(RequestLine("1", "status.get"));
  ASSERT_TRUE(f.clk->WaitForPending(1));  // the write deadline, armed once the socket pushed back
  f.clk->Advance(std::chrono::seconds(9));
  EXPECT_EQ(h.server().Attached(), 1u);
  f.clk->Advance(std::chrono::seconds(1));
  for (int i = 0; i < 2000 && h.server().Attached() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(h.server().Attached(), 0u);
}

// A reply is written straight from its call when the socket is free. What the socket could not take
// then goes out first, whole, before an event and a reply that came while it waited.
TEST(ServerEvents, AReplysRestGoesOutBeforeWhatCameAfter) {
  Fixture f;
  std::string blob(512 * 1024, 'w');
  Harness h(f.Cfg());
  h.server().Register("status.get", [&](Call& c) -> HandlerResult {
    if (c.Params().find("small") != std::string::npos) return json{{"small", true}};
    return json{{"b", blob}};
  });
  h.Start();
  auto c = h.Attach();
  c->SendLine(RequestLine("1", "status.get"));
  ASSERT_TRUE(f.clk->WaitForPending(1));  // the socket pushed back: the rest is with the writer
  EXPECT_TRUE(h.server().Emit("status.changed", json{{"n", 1}}));
  c->SendLine(RequestLine("2", "status.get", R"({"small":true})"));
  auto r1 = c->ReadJson();
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["id"], 1);
  EXPECT_EQ((*r1)["result"]["b"].get<std::string>().size(), blob.size());
  auto ev = c->ReadJson();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["method"], "status.changed") << ev->dump();
  auto r2 = c->ReadJson();
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["id"], 2);
  EXPECT_EQ((*r2)["result"]["small"], true);
}

// ---------------------------------------------------------------------------------------------------
// The optional contract checks.

// Stands in for the contract's validators: a frame holding "BAD", params holding "wrong" and a result
// holding "badresult" fail, with errors that quote the offending value as the real ones do.
class FakeValidator : public Validator {
 public:
  base::Status Line(std::string_view line) const override {
    if (line.find("BAD") != std::string_view::npos)
      return base::Fail(R"(frame: at /x: "BAD secret" is not allowed)");
    return {};
  }
  base::Status Params(std::string_view method, std::string_view params) const override {
    if (params.find("wrong") != std::string_view::npos)
      return base::Failf(R"({}.params: at /x: "wrong" is not a number)", method);
    return {};
  }
  base::Status Result(std::string_view method, std::string_view result) const override {
    {
      std::lock_guard<std::mutex> l(mu);
      results.push_back(std::string(method) + " " + std::string(result));
    }
    if (result.find("badresult") != std::string_view::npos)
      return base::Failf(R"({}.result: at /r: "badresult" is not allowed)", method);
    return {};
  }
  std::vector<std::string> Results() const {
    std::lock_guard<std::mutex> l(mu);
    return results;
  }

 private:
  mutable std::mutex mu;
  mutable std::vector<std::string> results;  // what Result was asked, in order
};

TEST(ServerChecks, ValidateOutReplacesInvalidLines) {
  Fixture f;
  auto validator = std::make_shared<FakeValidator>();
  std::vector<Violation> violations;
  std::mutex mu;
  auto cfg = f.Cfg();
  cfg.validate_out = true;
  cfg.validator = validator;
  cfg.on_violation = [&](const Violation& v) {
    std::lock_guard<std::mutex> l(mu);
    violations.push_back(v);
  };
  Harness h(std::move(cfg));
  Server* s = &h.server();
  s->Register("status.get", [s](Call& c) -> HandlerResult {
    c.After([s] { s->Emit("status.changed", json{{"after", true}}); });
    return json{{"x", "BAD secret"}};
  });
  s->Register("node.info", [](Call&) -> HandlerResult { return json{{"r", "badresult"}}; });
  s->Register("settings.get", [](Call&) -> HandlerResult { return Reply::Raw(R"({ "ok" : 1 })"); });
  h.Start();
  auto c = h.Attach();
  ASSERT_TRUE(c);
  struct Case {
    std::string method;
    std::string want;
  } cases[] = {
      {"status.get", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})"},
      {"node.info", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})"},
      {"settings.get", R"({"jsonrpc":"2.0","id":1,"result":{"ok":1}})"},
      // Error replies are checked too; these pass.
      {"no.such", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    c->SendLine(RequestLine("1", tc.method));
    auto got = c->ReadLine();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
  }
  // The result is checked as it was written, for its own method; the hello result as "hello".
  EXPECT_EQ(validator->Results(),
            (std::vector<std::string>{"hello {\"client\":1,\"contract\":\"0.2.3\"}",
                                      R"(node.info {"r":"badresult"})", R"(settings.get {"ok":1})"}));

  // An invalid event is dropped without taking a number; the dropped reply's After action never ran.
  EXPECT_FALSE(s->Emit("status.changed", json{{"x", "BAD"}}));
  EXPECT_TRUE(s->Emit("status.changed", json{{"x", "good"}}));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["params"]["seq"], 1);
  EXPECT_EQ((*r)["params"]["data"]["x"], "good");

  EXPECT_TRUE(f.log->Contains("contract violation, line dropped"));
  EXPECT_FALSE(f.log->Contains("BAD secret"));  // the quoted value is elided
  EXPECT_TRUE(f.log->Contains("frame: at /x: '...' is not allowed"));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(violations.size(), 3u);
  EXPECT_EQ(violations[0].what, "reply");
  EXPECT_EQ(violations[0].method, "status.get");
  EXPECT_EQ(violations[1].method, "node.info");
  EXPECT_EQ(violations[1].error.Text(), R"(node.info.result: at /r: "badresult" is not allowed)");
  EXPECT_EQ(violations[2].what, "event");
  EXPECT_EQ(violations[2].method, "status.changed");
}

TEST(ServerChecks, InvalidHelloResultRefusesTheClient) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.validate_out = true;
  cfg.validator = std::make_shared<FakeValidator>();
  cfg.hello = [](const ClientInfo&) { return std::string(R"({ "s" : "badresult" })"); };
  Harness h(std::move(cfg));
  h.Start();
  auto c = h.Dial();
  c->SendLine(HelloLine(h.token()));
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 1);
  EXPECT_EQ((*r)["error"], (json{{"code", -32000},
                                 {"message", "internal"},
                                 {"data",
                                  {{"reason", "internal"},
                                   {"message", "daemon produced an invalid reply"},
                                   {"retryable", false}}}}));
  EXPECT_TRUE(c->AtEnd());
  EXPECT_EQ(h.server().Attached(), 0u);
}

TEST(ServerChecks, StrictParams) {
  Fixture f;
  std::atomic<int> gated{0};
  auto cfg = f.Cfg();
  cfg.strict_params = true;
  cfg.validator = std::make_shared<FakeValidator>();
  cfg.gate = [&](const Call&) -> base::Status {
    gated++;
    return {};
  };
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  auto face = h.Attach();
  auto hook = h.Attach("hook");
  ASSERT_TRUE(face && hook);
  struct Case {
    Client* client;
    std::string line;
    std::string want;
    int gated;  // gate calls after this line
  } cases[] = {
      {face.get(), R"({"jsonrpc":"2.0","id":1,"method":"status.get"})",
       R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: params are required ({} when empty)"}})x",
       0},
      {face.get(), RequestLine("2", "status.get", R"({"x":"wrong"})"),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params: status.get.params: at /x: \"wrong\" is not a number"}})",
       0},
      {face.get(), RequestLine("3", "status.get"), R"({"jsonrpc":"2.0","id":3,"result":{"m":"status.get"}})",
       1},
      // The kind check comes first.
      {hook.get(), R"({"jsonrpc":"2.0","id":4,"method":"status.get"})", "unauthorized", 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    tc.client->SendLine(tc.line);
    auto got = tc.client->ReadLine();
    ASSERT_TRUE(got);
    if (tc.want == "unauthorized")
      EXPECT_EQ(json::parse(*got)["error"]["message"], "unauthorized");
    else
      EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(gated.load(), tc.gated);
  }
}

TEST(ServerChecks, SwitchesWithoutAValidatorStayOff) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.strict_params = true;
  cfg.validate_out = true;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  EXPECT_TRUE(f.log->Contains("contract checks switched on without a validator; they stay off"));
  auto c = h.Attach();
  ASSERT_TRUE(c);
  c->SendLine(R"({"jsonrpc":"2.0","id":1,"method":"status.get"})");
  auto r = c->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["m"], "status.get");
}

// ---------------------------------------------------------------------------------------------------
// Close.

TEST(ServerClose, WithCallsInFlight) {
  Fixture f;
  Latch latch;
  std::atomic<bool> finished{false};
  std::atomic<int> entered{0};
  auto h = std::make_unique<Harness>(f.Cfg());
  h->server().Register("talk.start", [&](Call&) -> HandlerResult {
    entered++;
    latch.Wait();
    finished = true;
    return json::object();
  });
  h->server().Register("status.get", [&](Call&) -> HandlerResult { return json::object(); });
  h->Start();
  auto a = h->Attach();
  auto b = h->Attach();
  auto pending = h->Dial();  // still in its handshake
  a->SendLine(RequestLine("1", "talk.start"));
  b->SendLine(RequestLine("1", "status.get"));
  ASSERT_TRUE(b->ReadJson());
  for (int i = 0; i < 2000 && entered.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(entered.load(), 1);

  // Close does not wait for the long call.
  h->server().Close();
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(h->server().Attached(), 0u);
  EXPECT_TRUE(a->AtEnd());
  EXPECT_TRUE(b->AtEnd());
  EXPECT_TRUE(pending->AtEnd());
  EXPECT_FALSE(h->server().Emit("status.changed", json::object()));
  EXPECT_FALSE(h->server().EmitTo(1, "status.changed", json::object()));
  h->server().Close();  // twice is harmless
  latch.Open();
  h.reset();  // the destructor waits for the long call, whose reply is dropped
  EXPECT_TRUE(finished.load());
}

// ---------------------------------------------------------------------------------------------------
// Connection cap.

// Over the cap a newcomer is not turned away at once: its hello waits for a place until its hello
// deadline, and a place that comes free is taken. One that finds none by then, and one that came
// over the cap and never said hello, are closed without a word.
TEST(ServerConnections, OverTheCapAHelloWaitsForAPlace) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_connections = 2;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  auto a = h.Attach();
  ASSERT_TRUE(a);
  auto b = h.Dial();  // still in its handshake: it does not count until its hello
  auto e = h.Attach();
  ASSERT_TRUE(e);
  ASSERT_TRUE(b->SendLine(HelloLine(h.token())));
  a.reset();  // its place goes to the hello that waits
  auto r = b->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("result")) << r->dump();
  auto w = h.Dial();  // waits in turn, until e leaves
  ASSERT_TRUE(w->SendLine(HelloLine(h.token())));
  e.reset();
  r = w->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("result")) << r->dump();

  // The cap is reached (b, w): one more hello and a silent one find no place by their deadline.
  auto waits = [&] {
    int n = 0;
    for (auto& en : f.log->Entries()) n += en.msg.find("hello waits for a place") != std::string::npos;
    return n;
  };
  const int waited = waits();
  auto late = h.Dial();
  ASSERT_TRUE(late->SendLine(HelloLine(h.token())));
  auto silent = h.Dial();
  ASSERT_TRUE(f.clk->WaitForPending(2));
  for (int i = 0; i < 10000 && waits() == waited; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waits(), waited + 1);
  f.clk->Advance(kHelloDeadline);
  EXPECT_TRUE(late->AtEnd());  // nothing written
  EXPECT_TRUE(silent->AtEnd());
  EXPECT_TRUE(f.log->Contains("connection refused: 2 connections already open"));
  // The admitted ones are served on, and a place that comes free is taken again.
  for (auto* x : {b.get(), w.get()}) {
    ASSERT_TRUE(x->SendLine(RequestLine("1", "status.get")));
    r = x->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("result"));
  }
  b.reset();
  auto d = h.Attach();
  EXPECT_TRUE(d);
  EXPECT_EQ(h.server().Attached(), 2u);
}

// Connections that never say hello have a budget of their own: past it the oldest silent one goes
// once its grace is over, a client that has sent its hello is kept, and admitted clients are never
// touched.
TEST(ServerConnections, SilentConnectionsNeverCrowdOutAHello) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_connections = 3;
  cfg.max_prehello = 2;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  auto admitted = h.Attach();
  ASSERT_TRUE(admitted);
  auto said = h.Dial();  // oldest in the handshake, but its hello may still wait to be read
  ASSERT_TRUE(said->SendLine(HelloLine(h.token())));
  auto silent1 = h.Dial();
  auto silent2 = h.Dial();
  // Many more silent ones than the cap and the budget together, all in their handshake.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(h.Dial());
  auto r = said->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("result")) << r->dump();
  // Each of the silent ones waits for its hello.
  ASSERT_TRUE(f.clk->WaitForPending(22));
  // Once their grace is over, a newcomer closes the oldest silent ones until the budget holds.
  f.clk->Advance(kPreHelloGrace);
  auto newcomer = h.Dial();
  EXPECT_TRUE(silent1->AtEnd());
  EXPECT_TRUE(silent2->AtEnd());
  for (std::size_t i = 0; i + 1 < flood.size(); ++i) EXPECT_TRUE(flood[i]->AtEnd()) << i;
  EXPECT_TRUE(f.log->Contains("connection closed: too many connections without a hello"));
  for (auto* c : {admitted.get(), said.get()}) {
    ASSERT_TRUE(c->SendLine(RequestLine("1", "status.get")));
    r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("result"));
  }
  // A client that dials and says hello at once finds a slot while the flood goes on.
  auto late = h.Attach();
  EXPECT_TRUE(late);
  EXPECT_EQ(h.server().Attached(), 3u);
}

// Only silence costs a connection its place. One whose hello is on its way (any part of it) stays
// past its grace, however full the budget; a client that sends a byte at a time is still ended by
// its hello deadline.
TEST(ServerConnections, PreHelloBudgetSparesWhoeverHasSpoken) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_prehello = 2;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  const std::string hello = HelloLine(h.token());
  auto halfway = h.Dial();
  ASSERT_TRUE(halfway->Send(hello.substr(0, hello.size() / 2)));
  auto trickle = h.Dial();
  ASSERT_TRUE(trickle->Send("{"));
  auto silent1 = h.Dial();
  auto silent2 = h.Dial();
  ASSERT_TRUE(f.clk->WaitForPending(4));
  f.clk->Advance(kPreHelloGrace);
  auto newcomer = h.Dial();  // over the budget: the silent ones past their grace go
  EXPECT_TRUE(silent1->AtEnd());
  EXPECT_TRUE(silent2->AtEnd());
  ASSERT_TRUE(halfway->SendLine(hello.substr(hello.size() / 2)));
  auto r = halfway->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("result")) << r->dump();
  // The newcomer is still inside its grace; the trickle is ended by its deadline, not by the budget.
  ASSERT_TRUE(trickle->Send("\""));
  f.clk->Advance(kHelloDeadline - kPreHelloGrace);
  r = trickle->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["data"]["message"], "no hello within the time allowed");
  EXPECT_TRUE(trickle->AtEnd());
}

// Past the hard bound a newcomer closes the oldest at once, whatever its age: a silent one first,
// then the oldest of those that have sent something, so a flood of connections that each send a
// byte cannot grow without end.
TEST(ServerConnections, PreHelloHardBound) {
  Fixture f;
  auto cfg = f.Cfg();
  cfg.max_prehello = 2;
  cfg.max_prehello_hard = 4;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  // The order they dial in; "" stays silent.
  const std::vector<std::string> sends = {"{", "{", "", "{", "{", "{"};
  std::vector<std::unique_ptr<Client>> cs;
  for (auto& bytes : sends) {
    cs.push_back(h.Dial());
    ASSERT_TRUE(cs.back()->Send(bytes));
  }
  // The fifth closed the silent one, the sixth the oldest.
  const std::vector<bool> closed = {true, false, true, false, false, false};
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (closed[i]) EXPECT_TRUE(cs[i]->AtEnd()) << i;
  }
  // The others are served: the second finishes its hello.
  ASSERT_TRUE(cs[1]->SendLine(HelloLine(h.token()).substr(1)));
  auto r = cs[1]->ReadJson();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("result")) << r->dump();
}

// ---------------------------------------------------------------------------------------------------
// Bursts.

// Clients that come together (the hooks of several agents, a script's loop, an app's reconnects)
// are all answered, however many wait for their hello to be read at the same moment.
TEST(ServerBurst, ClientsThatComeTogetherAreAllAnswered) {
  ASSERT_TRUE(testkit::RaiseFdLimit(4096));
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  for (int n : {200, 200, 200, 1000}) {
    SCOPED_TRACE(n);
    auto r = testkit::Burst(h.socket(), HelloLine(h.token()), RequestLine("2", "status.get"), n);
    EXPECT_EQ(r.answered, n) << r.Lost();
  }
  EXPECT_FALSE(f.log->Contains("connection closed: too many connections without a hello"));
}

// Silent connections beside a burst: inside their grace they cost nobody anything; past it, each
// newcomer closes them (the oldest first) while the budget is full, and honest clients are still
// all answered.
TEST(ServerBurst, SilentConnectionsBesideABurst) {
  ASSERT_TRUE(testkit::RaiseFdLimit(4096));
  Fixture f;
  auto cfg = f.Cfg();
  const std::size_t budget = cfg.max_prehello;
  Harness h(std::move(cfg));
  RegisterBasics(h.server());
  h.Start();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(h.Dial());
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  ASSERT_TRUE(f.clk->WaitForPending(200));
  auto count_closed = [&] {
    int n = 0;
    for (auto& c : silent) n += c->AtEnd(0) ? 1 : 0;
    return n;
  };
  auto r = testkit::Burst(h.socket(), HelloLine(h.token()), RequestLine("2", "status.get"), 100);
  EXPECT_EQ(r.answered, 100) << r.Lost();
  EXPECT_EQ(count_closed(), 0);

  f.clk->Advance(kPreHelloGrace);
  r = testkit::Burst(h.socket(), HelloLine(h.token()), RequestLine("2", "status.get"), 100);
  EXPECT_EQ(r.answered, 100) << r.Lost();
  EXPECT_GE(count_closed(), static_cast<int>(silent.size() - budget));
  EXPECT_TRUE(f.log->Contains("connection closed: too many connections without a hello"));
}

// ---------------------------------------------------------------------------------------------------
// The peer's end and a lost socket.

// A peer that shuts its writing side still reads: every request it sent is answered, a long call
// too, before the connection closes.
TEST(ServerConnections, PeerEndingItsSideGetsEveryReply) {
  Fixture f;
  Harness h(f.Cfg());
  Latch latch, started;
  std::atomic<int> entered{0};
  h.server().Register("talk.start", [&](Call&) -> HandlerResult {
    entered++;
    started.Open();
    latch.Wait();
    return json{{"turn", "t1"}};
  });
  h.server().Register("status.get", [](Call& c) -> HandlerResult {
    return json{{"p", json::parse(c.Params())}};
  });
  h.Start();
  auto c = h.Dial();
  std::string lines = HelloLine(h.token()) + "\n" + RequestLine("1", "talk.start") + "\n";
  for (int i = 2; i <= 50; ++i)
    lines += RequestLine(std::to_string(i), "status.get", "{\"i\":" + std::to_string(i) + "}") + "\n";
  lines.pop_back();  // the last line ends with the input, not with a line feed
  ASSERT_TRUE(c->Send(lines));
  ::shutdown(c->fd(), SHUT_WR);
  std::set<int> ids;
  for (int i = 0; i < 50; ++i) {
    auto r = c->ReadJson();
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->contains("result")) << r->dump();
    if (i == 0) continue;  // the hello
    ids.insert((*r)["id"].get<int>());
    if (ids.size() == 49) break;
  }
  EXPECT_EQ(ids.size(), 49u);
  // Handlers run side by side: the other replies coming back says nothing of whether the held one began.
  EXPECT_TRUE(started.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(entered.load(), 1);
  latch.Open();
  auto last = c->ReadJson();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 1);
  EXPECT_TRUE(c->AtEnd());
}

// The socket path removed under a served endpoint: the keeper binds it again on its next check and
// the accept loop serves the new socket; connections made before go on.
TEST(ServerConnections, RemovedSocketIsServedAgain) {
  Fixture f;
  Harness h(f.Cfg());
  RegisterBasics(h.server());
  h.Start();
  auto before = h.Attach();
  ASSERT_TRUE(before);
  auto keeper = SocketKeeper::Start(h.endpoint(), h.server(), {f.clk, f.log});
  ASSERT_TRUE(f.clk->WaitForPending(1));
  f.clk->Advance(kSocketCheckEvery);  // nothing to do
  EXPECT_FALSE(f.log->Contains("socket"));

  std::filesystem::remove(h.socket());
  EXPECT_FALSE(h.Dial()->ok());
  f.clk->Advance(kSocketCheckEvery);
  EXPECT_TRUE(f.log->Contains("the socket was gone; listening on it again"));
  auto after = h.Attach();
  ASSERT_TRUE(after);
  for (auto* c : {before.get(), after.get()}) {
    c->SendLine(RequestLine("1", "status.get"));
    auto r = c->ReadJson();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("result"));
  }
  keeper->Stop();
  EXPECT_EQ(f.clk->Pending(), 0u);
}

}  // namespace
}  // namespace quiv::rpc
