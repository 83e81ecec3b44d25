/*
 * Runs the websocket client against an in-process cloud server, with most tests run once over
 * plain TCP and once over TLS. The server's handlers record what arrives in a shared Seen, and the
 * tests wait on it to learn that the peer has reached a certain point before they act or compare.
 * The text a test sends steers the server: it echoes, closes, cuts the connection or sends a
 * message of a given size. Two tests stand outside the fixture, one for an untrusted certificate
 * and one with a bare socket that hangs up before it answers.
 */
#include "internal/egress/websocket.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/cloud/testcloud.h"

namespace quiv::egress {
namespace {

using namespace std::chrono_literals;
using testcloud::HttpResponse;
using testcloud::WsHandler;
using testcloud::WsPeer;

// What the server side saw, for the tests to wait on.
struct Seen {
  // Guards the fields below, which the server's handlers write while a test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::pair<int, std::string>> closes;
  std::shared_ptr<WsPeer> peer;
  int pings = 0;

  // `pred` runs with `mu` held, so it can read the fields but must not lock again. False means
  // that 10 s went by without it holding.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

// The parameter is true for TLS and false for plain TCP.
class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    // The test server's certificate comes from its own CA, so the TLS dials need this root to
    // verify it.
    options_.extra_roots_pem = cloud_->CaPem();
    options_.executor = executor_;
    WsHandler echo;
    echo.on_open = [this](const std::shared_ptr<WsPeer>& p) {
      std::lock_guard lock(seen_.mu);
      seen_.peer = p;
      seen_.cv.notify_all();
    };
    echo.on_text = [this](const std::shared_ptr<WsPeer>& p, const std::string& text) {
      {
        // The lock ends with this block, before the peer is called, so a handler set off by that
        // call can take it.
        std::lock_guard lock(seen_.mu);
        seen_.texts.push_back(text);
        seen_.cv.notify_all();
      }
      if (text == "close me") {
        p->Close(4001, "bye now");
      } else if (text == "drop me") {
        p->Drop();
      } else if (text.rfind("big:", 0) == 0) {
        // The digits start after the four characters of the prefix: "big:1000" sends 1000 bytes.
        p->Send(std::string(std::stoul(text.substr(4)), 'x'));
      } else {
        p->Send("echo:" + text);
      }
    };
    echo.on_close = [this](const std::shared_ptr<WsPeer>&, int code, const std::string& reason) {
      std::lock_guard lock(seen_.mu);
      seen_.closes.emplace_back(code, reason);
      seen_.cv.notify_all();
    };
    echo.on_ping = [this](const std::shared_ptr<WsPeer>&) {
      std::lock_guard lock(seen_.mu);
      ++seen_.pings;
      seen_.cv.notify_all();
    };
    cloud_->Websocket("relay", "/echo", echo);
    WsHandler refuse;
    // Answers the upgrade with a plain HTTP response, chosen by the `to` query: a redirect within
    // the host, a redirect to the other scheme, or a 500 when `to` is neither.
    refuse.on_upgrade = [this](const testcloud::HttpRequest& req) -> std::optional<HttpResponse> {
      std::string to = req.Query("to");
      if (to == "same") return HttpResponse::Redirect(302, "/echo");
      if (to == "other") return HttpResponse::Redirect(302, Url(!GetParam()) + "/echo");
      // 6000 bytes is more than kRefusalBodyMax (4097), so the cut of the body shows.
      return HttpResponse::Text(500, std::string(6000, 'b'));
    };
    cloud_->Websocket("relay", "/refuse", refuse);
  }

  std::string Url(bool tls) const { return cloud_->Url("relay", tls); }
  std::string Url() const { return Url(GetParam()); }

  // Returns null after a failed dial. A fatal assertion cannot be used in a function that returns
  // a value, so each caller asserts the pointer itself.
  std::unique_ptr<WebSocket> Open(const std::string& path = "/echo") {
    auto ws = WebSocket::Dial(base::Context::Background(), Url() + path, options_);
    EXPECT_TRUE(ws) << ws.error();
    return ws ? std::move(*ws) : nullptr;
  }

  // Declared first and so destroyed last, after the cloud and the options.
  std::shared_ptr<clock::PoolExecutor> executor_ = std::make_shared<clock::PoolExecutor>();
  Seen seen_;  // before the cloud: the cloud's handlers write here until it stops
  WsOptions options_;
  std::unique_ptr<testcloud::Cloud> cloud_;
};

TEST_P(WebSocketTest, SendReceiveAndTellTextFromBinary) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Tls(), GetParam());
  ASSERT_TRUE(ws->Write(base::Context::Background(), "hello"));
  auto m = ws->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "echo:hello");
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE(ws->Write(base::Context::Background(), "bin", true));
  // The binary message is recorded by on_text as well, after "hello", hence index 1.
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.texts.size() == 2; }));
  EXPECT_EQ(seen_.texts[1], "bin");
}

// Enqueued messages go out in the order they came, with waiting writes at their places among them;
// the hook hears each one with its buffer (large ones too, written with a large write buffer). Once the
// connection is dropped, Enqueue refuses and what was queued fails at the hook.
TEST_P(WebSocketTest, EnqueuedMessagesKeepTheirOrderAndComeBack) {
  // Must be set before Open, since the upgrade hands it to the stream. 128 KiB holds the largest
  // message here (20004 bytes or fewer) in one piece.
  options_.write_buffer = 128 << 10;
  auto ws = Open();
  ASSERT_TRUE(ws);
  std::mutex mu;
  std::vector<std::string> back;
  int failed = 0;
  // The hook runs on the pump's task, so what it shares with the test is under `mu`.
  ws->OnWritten([&](std::string buffer, const base::Status& st) {
    std::lock_guard lock(mu);
    if (st) {
      back.push_back(std::move(buffer));
    } else {
      ++failed;
    }
  });
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string m = "q" + std::to_string(i);
    // Makes six of the messages large (i = 7, 57, 107, 157, 207, 257), so that long writes sit
    // among short ones.
    if (i % 50 == 7) m += std::string(20000, 'x');
    want.push_back(m);
    ASSERT_TRUE(ws->Enqueue(m));
    // Three waiting writes (i = 50, 150, 250) join the same queue. Each returns once its own
    // message is written, which is after those queued before it.
    if (i % 100 == 50) {
      want.push_back("w" + std::to_string(i));
      ASSERT_TRUE(ws->Write(base::Context::Background(), want.back()));
    }
  }
  // 303 messages in all: 300 enqueued and 3 written.
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.texts.size() >= want.size(); }));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.texts, want);
  }
  {
    std::lock_guard lock(mu);
    // Only enqueued messages reach the hook; a Write reports to its caller instead. So index 7 is
    // still "q7" with its 20000 bytes, 20002 in all.
    ASSERT_EQ(back.size(), 300u);
    EXPECT_EQ(back[7].size(), 20002u);
    EXPECT_EQ(back[299], "q299");
    EXPECT_EQ(failed, 0);
  }
  ws->Drop();
  // Drop marks the connection dropped before it returns, so this call is refused at once and
  // nothing is queued.
  EXPECT_TRUE(ws->Enqueue("late").error().Is(kErrWsDropped));
}

TEST_P(WebSocketTest, PeerCloseGivesItsCodeAndReason) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(base::Context::Background(), "close me"));
  auto m = ws->Read(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrWsClosed)) << m.error();
  // The read records the close frame's code and reason before it ends, so they are there as soon
  // as Read has failed.
  ASSERT_TRUE(ws->PeerClose());
  EXPECT_EQ(ws->PeerClose()->code, 4001);
  EXPECT_EQ(ws->PeerClose()->reason, "bye now");
}

TEST_P(WebSocketTest, OurCloseHandshakeReachesThePeer) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.peer != nullptr; }));
  // The close waits for the peer's own close frame, so the timeout keeps a silent peer from
  // hanging the test.
  auto st = ws->Close(base::Context::WithTimeout(base::Context::Background(), 10s), 1000, "done");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(seen_.WaitFor([&] { return !seen_.closes.empty(); }));
  EXPECT_EQ(seen_.closes[0], std::make_pair(1000, std::string("done")));
}

TEST_P(WebSocketTest, DropsEndReadsOnBothSides) {
  // The peer cuts the connection: our read fails with the transport's error, no close info.
  auto ws = Open();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(base::Context::Background(), "drop me"));
  auto m = ws->Read(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().Is(kErrWsClosed));
  EXPECT_FALSE(ws->PeerClose());

  // We drop while a read waits on another task: the read ends, the peer sees no close frame.
  auto ws2 = Open();
  ASSERT_TRUE(ws2);
  std::optional<base::Result<WsMessage>> got;
  std::mutex mu;
  std::condition_variable cv;
  executor_->Post([&] {
    auto r = ws2->Read(base::Context::Background());
    std::lock_guard lock(mu);
    got = std::move(r);
    cv.notify_all();
  });
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.peer != nullptr; }));
  // The outcome is the same whether the read is already waiting or has yet to begin: a waiting one
  // fails when the socket is closed, and a later one is refused before it posts its step.
  ws2->Drop();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(kErrWsDropped)) << got->error();
  // A dropped connection refuses the write before anything is posted to the pump.
  EXPECT_FALSE(ws2->Write(base::Context::Background(), "late"));
  // Both connections report a close: index 0 is the one the server cut, index 1 is ours. 1006 is
  // the websocket code for a connection that ended without a close frame.
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.closes.size() == 2; }));
  EXPECT_EQ(seen_.closes[1].first, 1006);
}

TEST_P(WebSocketTest, CancelledReadEndsAndDrops) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<WsMessage>> got;
  std::mutex mu;
  std::condition_variable cv;
  executor_->Post([&] {
    auto r = ws->Read(ctx);
    std::lock_guard lock(mu);
    got = std::move(r);
    cv.notify_all();
  });
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.peer != nullptr; }));
  // If the read has not begun yet, it finds the context already cancelled and returns the same
  // error without touching the stream.
  ctx.Cancel();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  // The cancellation also drops the connection, but the context's error is looked at first, so it
  // is reported and not kErrWsDropped.
  EXPECT_TRUE(got->error().Is(base::kErrCanceled)) << got->error();
}

TEST_P(WebSocketTest, ReadLimitEndsTheConnection) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  ws->SetReadLimit(1000);
  // A message of exactly the limit passes, as only a size above it is refused: 1000 is read whole
  // and 1001 fails.
  ASSERT_TRUE(ws->Write(base::Context::Background(), "big:1000"));
  auto m = ws->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data.size(), 1000u);
  ASSERT_TRUE(ws->Write(base::Context::Background(), "big:1001"));
  m = ws->Read(base::Context::Background());
  ASSERT_FALSE(m);
  // Passing the limit drops the connection too; the size is checked before the dropped flag, so
  // the caller learns the real cause.
  EXPECT_TRUE(m.error().Is(kErrWsTooBig)) << m.error();  // tls
}

TEST_P(WebSocketTest, PingWaitsForItsPong) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  // A pong is read by a read under way.
  executor_->Post([&] { (void)ws->Read(base::Context::Background()); });
  // Its success also shows that the read is under way, so the socket's destructor will wait for
  // that read.
  auto st = ws->Ping(base::Context::WithTimeout(base::Context::Background(), 10s));
  EXPECT_TRUE(st) << st.error();
  // Ends the read, which has no message to return and no deadline of its own.
  ws->Drop();
}

// The outcome of a call run on another task.
template <class T>
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> got;

  // Stores the value under the lock before waking the waiter, so Wait finds it whichever of the
  // two comes first.
  void Set(T v) {
    std::lock_guard lock(mu);
    got = std::move(v);
    cv.notify_all();
  }
  // Gives an empty optional after 10 s, so a call that never ends fails the test and does not hang
  // it. The value is moved out, so it is good for one call.
  std::optional<T> Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.has_value(); });
    return std::move(got);
  }
};

TEST_P(WebSocketTest, DestroyingDuringABlockedCallEndsTheCall) {
  // A link lets go of its socket while its reader still waits in Read: the destructor must end the
  // call and wait for it to leave, so nothing touches a freed stream. Repeated, as the window is small
  // (fewer rounds over TLS, whose dial is the slow part).
  const int rounds = GetParam() ? 3 : 8;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto ws = Open();
    ASSERT_TRUE(ws);
    // The task gets the plain pointer, because `ws` itself is changed by the reset below while the
    // task may still be using it.
    WebSocket* raw = ws.get();
    // Shared with the task, so that it outlives a test body that returns early.
    auto read = std::make_shared<Outcome<base::Result<WsMessage>>>();
    executor_->Post([raw, read] { read->Set(raw->Read(base::Context::Background())); });
    // A pong is seen only by a read under way, so this one is waiting now.
    auto st = ws->Ping(base::Context::WithTimeout(base::Context::Background(), 10s));
    ASSERT_TRUE(st) << st.error();
    // The destructor drops the connection, then waits at the gate for Read to leave and after that
    // for the pump to end.
    ws.reset();
    auto r = read->Wait();
    // The outer check says that the call ended in time, the inner one below that it ended with an
    // error.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(kErrWsDropped)) << r->error();
  }
  // A ping with no read under way waits for a pong that is never read.
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto ws = Open();
    ASSERT_TRUE(ws);
    int before;
    {
      std::lock_guard lock(seen_.mu);
      // The count runs on over the rounds and the loop above, so a new ping shows only against a
      // value taken beforehand.
      before = seen_.pings;
    }
    WebSocket* raw = ws.get();
    auto ping = std::make_shared<Outcome<base::Status>>();
    executor_->Post([raw, ping] { ping->Set(raw->Ping(base::Context::Background())); });
    // The server has the ping, so the call is inside the gate, either finishing its send or
    // waiting for the pong. Both ways end with kErrWsDropped.
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.pings > before; }));
    ws.reset();
    auto r = ping->Wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(kErrWsDropped)) << r->error();
  }
}

TEST_P(WebSocketTest, RefusedUpgradeGivesStatusAndHeadOfBody) {
  DialAnswer answer;
  auto ws = WebSocket::Dial(base::Context::Background(), Url() + "/refuse", options_, &answer);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().Is(kErrWsRefused)) << ws.error();
  EXPECT_EQ(answer.status, 500);
  // Of the 6000 bytes sent, the first 4097 are kept.
  EXPECT_EQ(answer.body, std::string(kRefusalBodyMax, 'b'));
}

TEST_P(WebSocketTest, RedirectsOnlyWithinTheHost) {
  // The relative location "/echo" is resolved against the first address, and the second hop opens
  // there.
  auto same = WebSocket::Dial(base::Context::Background(), Url() + "/refuse?to=same", options_);
  ASSERT_TRUE(same) << same.error();
  ASSERT_TRUE((*same)->Write(base::Context::Background(), "x"));
  EXPECT_EQ((*same)->Read(base::Context::Background())->data, "echo:x");

  DialAnswer answer;
  auto other = WebSocket::Dial(base::Context::Background(), Url() + "/refuse?to=other", options_, &answer);
  ASSERT_FALSE(other);
  // The dial stops without another hop, so the answer is still that of the redirect.
  EXPECT_EQ(answer.status, 302);
  // The one request is from the redirect within the host above; the refused redirect added none.
  EXPECT_EQ(cloud_->Requests("relay", "/echo").size(), 1u);
}

TEST_P(WebSocketTest, DialCheckAndSchemes) {
  SetDialCheck([](std::string_view, std::string_view) { return base::Status(base::Fail("no dials here")); });
  auto ws = WebSocket::Dial(base::Context::Background(), Url() + "/echo", options_);
  // The check outlives the dial, so it is taken away before the assertions: a fatal one would
  // return early and leave it in force for later tests.
  SetDialCheck(nullptr);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("no dials here"), std::string::npos) << ws.error();
  // Both addresses are turned down by their scheme or their credentials, before any connection is
  // tried.
  EXPECT_FALSE(WebSocket::Dial(base::Context::Background(), "http://127.0.0.1:1/", options_));
  EXPECT_FALSE(WebSocket::Dial(base::Context::Background(), "ws://u:p@127.0.0.1:1/", options_));
}

// Bool() yields false and true, which become the suffixes "Plain" and "Tls" in the test names.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(WebSocketTls, UntrustedCertificateIsRefused) {
  auto c = testcloud::Cloud::Start();
  ASSERT_TRUE(c);
  (*c)->Websocket("relay", "/echo", WsHandler{});
  // The default options carry no extra root, so the server's own CA is unknown and the dial ends
  // in the handshake, before any upgrade.
  auto ws = WebSocket::Dial(base::Context::Background(), (*c)->Url("relay", true) + "/echo", WsOptions{});
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("tls handshake"), std::string::npos) << ws.error();
}

// A server that reads the upgrade request and hangs up without a word: the dial must report the
// transport's failure, not an upgrade "refused" with a status nobody sent.
TEST(WebSocketPlain, AHangUpBeforeTheAnswerIsNoRefusal) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the dial can connect even if accept has not been
  // called yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose; this reads the chosen one back into `addr`
  // for the address below.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::jthread server([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[512];
    // Reads up to the blank line that ends the request head. The search covers all bytes so far,
    // as that line may be split between two reads.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  DialAnswer answer;
  auto ws = WebSocket::Dial(base::Context::Background(),
                            "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/echo", WsOptions{},
                            &answer);
  // The thread uses `lfd`, so it must end before the descriptor is closed.
  server.join();
  ::close(lfd);
  ASSERT_FALSE(ws);
  EXPECT_FALSE(ws.error().Is(kErrWsRefused)) << ws.error();
  // No header field arrived, so the upgrade reports 0 and not the 200 that an untouched response
  // would show.
  EXPECT_EQ(answer.status, 0);
}

}  // namespace
}  // namespace quiv::egress
