#include "internal/nodelink/link.h"

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/nodelink/events.h"
#include "internal/paths/paths.h"
#include "pkg/nodeapi/methods.h"
#include "testing/scripted/scripted.h"

namespace quiv::nodelink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::testing::Received;
using quiv::testing::Reply;
using quiv::testing::ScriptedServer;

// What the link told its callbacks, in order, with a wait for a condition on it.
class Record {
 public:
  void Add(std::string s) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }
  std::vector<std::string> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ok) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return ok(items_); });
  }
  bool WaitHas(const std::string& s) {
    return WaitFor([&](auto& v) { return std::find(v.begin(), v.end(), s) != v.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-link-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    link_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }
  void Serve(ScriptedServer::Handler h) { server_ = std::make_unique<ScriptedServer>(dir_, "tok-123", h); }
  // With read_lines, the lines the link could read come with its reading (on_read_line).
  void MakeLink(bool read_lines = false) {
    Options o;
    o.socket = dir_ + "/node.sock";
    o.token_file = dir_ + "/node.token";
    o.clock = clock_;
    o.on_link = [this](const std::string& s) { links_.Add(s); };
    o.on_line = [this](const std::string& l) { traffic_.Add("line " + l); };
    if (read_lines) {
      o.on_read_line = [this](const std::string& l, const nodeapi::InboundHead& h) {
        traffic_.Add("read " + (h.kind == nodeapi::Inbound::Kind::kEvent ? h.method : std::string(h.id)) +
                     " " + l);
      };
    }
    o.on_event = [this](const std::string& n, const std::string& d) { traffic_.Add("event " + n + " " + d); };
    o.logf = [this](const std::string& t) { logs_.Add(t); };
    link_ = Link::New(std::move(o));
  }
  // The wait the loop armed after its last attempt.
  Duration NextWait() {
    EXPECT_TRUE(clock_->WaitForPending(1));
    return clock_->NextDue().value_or(clock_->Now()) - clock_->Now();
  }
  size_t Hellos() {
    size_t n = 0;
    for (auto& r : server_->Log()) n += r.method == "hello";
    return n;
  }

  std::string dir_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Link> link_;
  Record links_, traffic_, logs_;
};

TEST_F(LinkTest, HelloIsFaceAndCallsCarryPrefixedRisingIdsAcrossReconnects) {
  std::atomic<int> pings{0};
  Serve([&](const Received& r) {
    if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
    Reply x = Reply::Result({{"n", ++pings}});
    x.close = pings == 1;  // the first answer ends the session
    return x;
  });
  MakeLink();
  link_->Start();
  ASSERT_TRUE(links_.WaitHas("up"));
  EXPECT_EQ(*link_->Call(base::Context::Background(), "ping", ""), R"({"n":1})");
  ASSERT_TRUE(links_.WaitHas("down"));
  EXPECT_EQ(NextWait(), Duration(1s));  // a session that came up waits the first entry
  clock_->Advance(1s);
  ASSERT_TRUE(links_.WaitFor([](auto& v) { return v.size() == 3; }));
  EXPECT_EQ(*link_->Call(base::Context::Background(), "ping", R"({"b":1,"a":2})"), R"({"n":2})");

  auto log = server_->Log();
  ASSERT_EQ(log.size(), 4u);
  auto hello = nlohmann::json::parse(log[0].raw_line);
  EXPECT_EQ(hello["params"]["client"]["kind"], "face");
  EXPECT_EQ(hello["params"]["client"]["name"], "quivlets-node-shell");
  EXPECT_EQ(hello["params"]["token"], "tok-123");
  const std::string p = link_->Prefix();
  ASSERT_EQ(p.size(), 3u + 16u + 1u);
  EXPECT_TRUE(p.starts_with("sh-") && p.ends_with("-"));
  EXPECT_EQ(log[1].raw_line, R"({"id":")" + p + R"(1","jsonrpc":"2.0","method":"ping","params":{}})");
  EXPECT_EQ(log[3].raw_line,
            R"({"id":")" + p + R"(2","jsonrpc":"2.0","method":"ping","params":{"a":2,"b":1}})");
  EXPECT_EQ(links_.Items(), (std::vector<std::string>{"up", "down", "up"}));
  for (auto& l : logs_.Items()) EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;
}

// A daemon that starts again is tried as soon as its socket appears: the link waits out none of its
// 30 s back-off, while failed tries before that still back off.
TEST_F(LinkTest, TriesAtOnceWhenTheSocketAppears) {
  MakeLink();
  link_->Start();
  // No daemon: each failed try backs off.
  EXPECT_EQ(NextWait(), Duration(1s));
  clock_->Advance(1s);
  ASSERT_TRUE(logs_.WaitFor([](auto& v) { return v.size() >= 2; }));
  EXPECT_EQ(NextWait(), Duration(2s));
  Serve([](const Received&) { return Reply::Result(ScriptedServer::DefaultHello()); });
  // A try between the socket's bind and listen may fail: the quick tries after it are 250 ms each,
  // on the link's clock, far short of the back-off's next 2 s.
  const auto from = clock_->Now();
  for (int i = 0; i < 400 && links_.Items().empty(); ++i) {
    if (clock_->WaitForPending(1, 20ms) &&
        clock_->NextDue().value_or(from) - clock_->Now() <= Duration(250ms))
      clock_->Advance(250ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(links_.WaitHas("up"));
  EXPECT_LT(clock_->Now() - from, Duration(2s));
  EXPECT_EQ(Hellos(), 1u);
}

TEST_F(LinkTest, RefusedHellos) {
  struct Case {
    const char* name;
    std::function<Reply()> refuse;
    std::vector<std::string> states;  // told before the next success
    std::vector<Duration> waits;      // the back-off after each refusal
    std::string log;
  };
  auto no_problem = [] {
    Reply r;
    r.error_code = -32603;
    r.error_message = "boom";
    return r;
  };
  std::vector<Case> cases = {
      {"unauthorized",
       [] { return Reply::Refuse("unauthorized"); },
       {"fatal:unauthorized"},
       {1s, 2s, 4s},
       "link: unauthorized (3)"},
      {"no problem is internal", no_problem, {}, {1s, 2s, 4s}, "link: hello refused: internal"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<clock::ManualClock>();
    links_.Clear();
    logs_.Clear();
    std::atomic<int> hellos{0};
    Serve([&](const Received& r) {
      if (r.method == "hello" && ++hellos <= 3) return c.refuse();
      return Reply::Result(ScriptedServer::DefaultHello());
    });
    MakeLink();
    link_->Start();
    for (auto w : c.waits) {
      EXPECT_EQ(NextWait(), w);
      clock_->Advance(w);
    }
    ASSERT_TRUE(links_.WaitHas("up"));
    auto want = c.states;
    want.push_back("up");
    EXPECT_EQ(links_.Items(), want);
    EXPECT_EQ(link_->Fatal(), "");  // cleared by the session that came up
    EXPECT_TRUE(logs_.WaitHas(c.log));
    link_.reset();
    server_.reset();
  }
}

TEST_F(LinkTest, VersionMismatchStopsForGood) {
  Serve([](const Received&) { return Reply::Refuse("version_mismatch"); });
  MakeLink();
  link_->Start();
  ASSERT_TRUE(links_.WaitHas("fatal:version_mismatch"));
  ASSERT_TRUE(logs_.WaitHas("link: daemon refused the handshake: version_mismatch (not retrying)"));
  link_->Close();
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_EQ(Hellos(), 1u);
  EXPECT_EQ(link_->Fatal(), "version_mismatch");
}

// Everything the daemon sends that is not an answer to the link's own calls reaches the front end
// unchanged, events after OnEvent; answers with the link's prefix never do.
TEST_F(LinkTest, DispatchOfReceivedLines) {
  // Both ways of hearing lines: the line alone, and the line with the link's reading of it (an
  // event's method, an answer's id); a line the link could not read comes alone either way.
  for (bool read_lines : {false, true}) {
    SCOPED_TRACE(read_lines ? "with the reading" : "the line alone");
    link_.reset();
    server_.reset();
    traffic_.Clear();
    links_.Clear();
    std::string prefix;
    Serve([&](const Received& r) {
      if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
      Reply x = Reply::Result({{"ok", true}});
      x.lines_before = {
          ScriptedServer::EventLine("talk.capture", 4, {{"op", "start"}}),
          R"({"jsonrpc":"2.0","method":"ev.nodata","params":{"seq":1}})",
          R"({"jsonrpc":"2.0","method":"stream.card","params":{"data":{"kind":"watch","card_id":"c1","of":1}}})",
          "not json",
          R"({"jsonrpc":"2.0","id":5,"result":{}})",
          R"({"jsonrpc":"2.0","id":")" + prefix + R"(999","result":{}})",
          R"({"jsonrpc":"2.0","id":"x-1","result":1})",
          R"({"method":3})",
      };
      return x;
    });
    MakeLink(read_lines);
    prefix = link_->Prefix();
    link_->Start();
    ASSERT_TRUE(links_.WaitHas("up"));
    ASSERT_TRUE(link_->Call(base::Context::Background(), "ping", ""));
    auto ev = ScriptedServer::EventLine("talk.capture", 4, {{"op", "start"}});
    auto heard = [&](const std::string& key, const std::string& line) {
      return (read_lines ? "read " + key + " " : std::string("line ")) + line;
    };
    std::vector<std::string> want = {
        R"(event talk.capture {"op":"start"})",
        heard("talk.capture", ev),
        "event ev.nodata ",
        heard("ev.nodata", R"({"jsonrpc":"2.0","method":"ev.nodata","params":{"seq":1}})"),
        // An event's data keeps the order the daemon wrote its members in (an answer card's keys).
        R"(event stream.card {"kind":"watch","card_id":"c1","of":1})",
        heard(
            "stream.card",
            R"({"jsonrpc":"2.0","method":"stream.card","params":{"data":{"kind":"watch","card_id":"c1","of":1}}})"),
        "line not json",
        heard("5", R"({"jsonrpc":"2.0","id":5,"result":{}})"),
        heard(R"("x-1")", R"({"jsonrpc":"2.0","id":"x-1","result":1})"),
        R"(line {"method":3})",
    };
    EXPECT_EQ(traffic_.Items(), want);
  }
}

// A typed call writes its params in the contract's encoding and reads its result with the contract's
// lenient decoder: unknown members pass, a member of the wrong type fails the call with the
// decoder's words (the raw text still handed out), a refusal fails as a raw call's does.
TEST_F(LinkTest, TypedCallsReadTheirRecords) {
  namespace method = nodeapi::method;
  Serve([&](const Received& r) {
    if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
    if (r.method == "status.get")
      return Reply::Result({{"auth", {{"state", "signed_in"}}}, {"drafts_pending", 3}, {"newer", {1, 2}}});
    if (r.method == "node.info") return Reply::Result({{"features", "hands"}});
    if (r.method == "talk.stop") return Reply::Result(nlohmann::json::object());
    return Reply::Refuse("busy");
  });
  MakeLink();
  link_->Start();
  ASSERT_TRUE(links_.WaitHas("up"));
  const auto ctx = base::Context::Background();
  auto st = link_->Call<method::StatusGet>(ctx, {});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->auth.state, nodeapi::StatusAuthState::kSignedIn);
  EXPECT_EQ(st->drafts_pending, 3);
  std::string raw;
  auto info = link_->Call<method::NodeInfo>(ctx, {}, &raw);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(nodeclient::kErrBadResult)) << info.error();
  EXPECT_TRUE(info.error().Text().starts_with("nodeclient: decode result: ")) << info.error();
  EXPECT_NE(info.error().Text().find("features"), std::string::npos) << info.error();
  EXPECT_EQ(raw, R"({"features":"hands"})");
  nodeapi::TalkStopParams stop;
  stop.talk_id = "t-1";
  ASSERT_TRUE(link_->Call<method::TalkStop>(ctx, stop));
  auto refused = link_->Call<method::HandsResume>(ctx, {});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<CallError>(), nullptr) << refused.error();
  EXPECT_EQ(refused.error().As<CallError>()->reason, "busy");
  auto log = server_->Log();
  ASSERT_EQ(log.size(), 5u);
  const std::string p = link_->Prefix();
  EXPECT_EQ(log[1].raw_line, R"({"id":")" + p + R"(1","jsonrpc":"2.0","method":"status.get","params":{}})");
  EXPECT_EQ(log[3].raw_line,
            R"({"id":")" + p + R"(3","jsonrpc":"2.0","method":"talk.stop","params":{"talk_id":"t-1"}})");
}

// The events as the app's parts hear them: one record for every listener of the event, in the order
// they were added; data that does not decode, or none, reaches no one; an event no one hears is
// passed over.
TEST(EventsTest, OneRecordForEveryListener) {
  namespace event = nodeapi::event;
  Events events;
  std::vector<std::string> heard;
  std::vector<const void*> records;
  for (const char* who : {"a", "b", "c"}) {
    events.On<event::StatusChanged>([&, who](const nodeapi::Status& st) {
      heard.push_back(std::string(who) + " " + st.auth.state.str());
      records.push_back(&st);
    });
  }
  events.OnRaw<event::PowerIdle>([&](const nodeapi::EventDataPowerIdle& d, std::string_view raw) {
    heard.push_back("idle " + std::string(d.idle ? "true" : "false") + " " + std::string(raw));
  });
  EXPECT_TRUE(events.Hears("status.changed"));
  EXPECT_FALSE(events.Hears("settings.changed"));
  struct Row {
    std::string name, data;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"status.changed",
       R"({"auth":{"state":"signed_out"},"later":1})",
       {"a signed_out", "b signed_out", "c signed_out"}},
      {"status.changed",
       R"({"auth":{"state":"a_newer_word"}})",
       {"a a_newer_word", "b a_newer_word", "c a_newer_word"}},
      {"status.changed", R"({"auth":{"state":7}})", {}},
      {"status.changed", R"({"drafts_pending":"3"})", {}},
      {"status.changed", "not json", {}},
      {"status.changed", "", {}},
      {"status.changed", "null", {}},
      {"power.idle", R"({"idle":true})", {R"(idle true {"idle":true})"}},
      {"power.idle", R"({"idle":"yes"})", {}},
      {"settings.changed", R"({"talk_style":"hold"})", {}},
      {"no.such.event", "{}", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + r.data);
    heard.clear();
    records.clear();
    events.Deliver(r.name, r.data);
    EXPECT_EQ(heard, r.want);
    for (const void* rec : records) EXPECT_EQ(rec, records.front());  // decoded once
  }
}

TEST_F(LinkTest, LateAnswerIsDroppedAndCloseEndsWaitingCalls) {
  Serve([&](const Received& r) {
    if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
    Reply x = Reply::Result({});
    if (r.method == "slow") x.delay_ms = 200;
    if (r.method == "hang") x.no_reply = true;
    if (r.method == "refuse") x = Reply::Refuse("gesture_required");
    return x;
  });
  MakeLink();
  EXPECT_TRUE(link_->Call(base::Context::Background(), "ping", "").error().Is(kErrNotReachable));
  link_->Close();  // never started: returns at once
  MakeLink();
  link_->Start();
  ASSERT_TRUE(links_.WaitHas("up"));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20ms);
  auto slow = link_->Call(ctx, "slow", "");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::kErrDeadlineExceeded));
  auto refused = link_->Call(base::Context::Background(), "refuse", "");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<CallError>(), nullptr);
  EXPECT_EQ(refused.error().As<CallError>()->reason, "gesture_required");
  EXPECT_EQ(refused.error().As<CallError>()->code, -32000);
  EXPECT_TRUE(traffic_.Items().empty());  // the late answer to "slow" went nowhere

  std::optional<base::Result<std::string>> hung;
  std::thread t([&] { hung = link_->Call(base::Context::Background(), "hang", ""); });
  while (server_->Log().size() < 4) std::this_thread::yield();
  link_->Close();
  link_->Close();
  t.join();
  ASSERT_TRUE(hung && !*hung);
  EXPECT_TRUE(hung->error().Is(kErrNotReachable));
  EXPECT_EQ(links_.Items(), std::vector<std::string>{"up"});  // no "down" for a session Close ended
  EXPECT_FALSE(link_->Send("{}"));
}

TEST_F(LinkTest, FrameLimits) {
  Serve([](const Received& r) {
    if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
    return Reply::Result({});
  });
  MakeLink();
  link_->Start();
  ASSERT_TRUE(links_.WaitHas("up"));
  auto padded = [](size_t total) {
    std::string head = R"({"jsonrpc":"2.0","id":"f","method":"pad","params":{"p":")";
    std::string tail = R"("}})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(link_->Send(padded(kMaxFrame)).error(), kErrFrameTooLarge);
  ASSERT_TRUE(link_->Send(padded(kMaxFrame - 1) + "\r\n"));
  ASSERT_TRUE(traffic_.WaitFor(
      [](auto& v) { return v.size() == 1 && v[0].starts_with(R"(line {"jsonrpc":"2.0","id":"f",)"); }));
  ASSERT_EQ(server_->Log().size(), 2u);
  EXPECT_EQ(server_->Log()[1].raw_line.size(), kMaxFrame - 1);

  // A daemon line over the reader's limit ends the session as a drop.
  server_->Broadcast(std::string(2 << 20, 'y'));
  ASSERT_TRUE(links_.WaitHas("down"));
  EXPECT_TRUE(logs_.WaitHas("link: down (line too long)"));
  EXPECT_EQ(NextWait(), Duration(1s));
}

TEST(ResolveTest, Rules) {
  struct Case {
    std::string os;
    bool test;
    std::string home, runtime, socket, token;
  };
  const std::string h100 =
      "/" +
      std::string(100 - std::string("/Library/Application Support/Quivlets Node/run/node.sock").size() - 1,
                  'h');
  std::vector<Case> cases = {
      {"linux", false, "/home/a", "/run/user/1", "/run/user/1/quivlets-node/node.sock",
       "/run/user/1/quivlets-node/node.token"},
      {"linux", true, "/home/a", "", "/home/a/.local/state/quivlets-node-test/run/node.sock",
       "/home/a/.local/state/quivlets-node-test/run/node.token"},
      {"darwin", false, h100, "", h100 + "/Library/Application Support/Quivlets Node/run/node.sock",
       h100 + "/Library/Application Support/Quivlets Node/run/node.token"},
      {"darwin", false, h100 + "x", "", "/tmp/quivlets-node/node.sock", "/tmp/quivlets-node/node.token"},
  };
  ASSERT_EQ(cases[2].socket.size(), 100u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.socket);
    Paths p = Resolve(c.os, c.test, c.home, "/tmp", c.runtime);
    EXPECT_EQ(p.socket, c.socket);
    EXPECT_EQ(p.token, c.token);
  }
}

TEST(FromEnvTest, Overrides) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  ::unsetenv("QUIVLETS_NODE_TOKEN_FILE");
  ::setenv("QUIVLETS_NODE_SOCKET", "/srv/d/s.sock", 1);
  auto p = FromEnv(true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->socket, "/srv/d/s.sock");
  EXPECT_EQ(p->token, "/srv/d/node.token");
  ::setenv("QUIVLETS_NODE_TOKEN_FILE", "/k/t", 1);
  EXPECT_EQ(FromEnv(true)->token, "/k/t");
  ::unsetenv("QUIVLETS_NODE_SOCKET");
  ::unsetenv("QUIVLETS_NODE_TOKEN_FILE");
  // Without overrides the daemon's own rules decide.
  auto d = paths::Resolve(paths::FromEnv());
  ASSERT_TRUE(d);
  EXPECT_EQ(FromEnv(false)->socket, d->socket);
}

}  // namespace
}  // namespace quiv::nodelink
