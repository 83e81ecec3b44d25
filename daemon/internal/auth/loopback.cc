// The loopback server on Boost.Beast. One io_context per loopback runs on one task of the executor
// until Close; every connection is read and answered once and then closed.
#include "internal/auth/loopback.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/egress/url.h"

namespace quiv::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs a small HTTP server on one io_context and hands its first result to a callback. Open binds
// the port and posts the serving task; Accept takes connections, and each Conn reads a request,
// gets its reply from Answer, writes it and then reports to Ended, which lets Accept go on. The
// connection counters belong to the serving thread, so Close posts its work there and then waits
// on cv for running to fall. Results from the page, a timer or a cancel meet in Deliver, where a
// once_flag keeps the first.
struct Loopback::Impl {
  // Declared first so that it is destroyed last: the acceptor and the timer are tied to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer grace{io};
  std::string host;
  std::string state;
  LoopbackHandler idp;
  std::function<void(CbResult)> on_result;
  // Weak, because an owning pointer from the loopback to itself would keep it alive for good.
  std::weak_ptr<Loopback> self;
  // io thread only
  int active = 0;
  bool accepting = false;
  bool closing = false;

  std::once_flag delivered;
  std::once_flag closed;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. True from Open until the serving task has left run(), and Close waits for that
  // change.
  bool running = false;

  void Accept();
  void Ended();
  void Answer(const LoopbackRequest& req, LoopbackResponse* res, std::optional<CbResult>* deliver);
};

namespace {

// One connection, kept alive by the handler of the operation it is waiting for, since each
// captures self. When no handler is left, it is freed.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, Loopback::Impl* impl) : stream(std::move(s)), impl(impl) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> res;
  // The loopback outlives every connection: Close waits for the io_context to stop, and its
  // pending handlers (which hold the connections) go with it.
  Loopback::Impl* impl;
  bool done = false;
  std::chrono::steady_clock::time_point started;

  void Start() {
    // Both read deadlines hang on this moment: a header that arrives after 9 s leaves 11 s for the
    // body.
    started = std::chrono::steady_clock::now();
    parser.emplace();
    parser->header_limit(16384);
    // A larger header or body ends the read with an error, and the connection is closed without an
    // answer.
    parser->body_limit(64 * 1024);
    stream.expires_after(std::chrono::seconds(10));
    http::async_read_header(stream, buf, *parser,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }
  void OnHeader(error_code ec) {
    if (ec) return Done();
    // The whole request within 20 s of its first byte.
    stream.expires_at(started + std::chrono::seconds(20));
    http::async_read(stream, buf, *parser,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }
  void OnRead(error_code ec) {
    if (ec) return Done();
    auto& msg = parser->get();
    LoopbackRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view t = req.target;
    auto q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = egress::ParseQuery(t.substr(q + 1));
    if (auto it = msg.find(http::field::host); it != msg.end()) req.host = std::string(it->value());
    if (auto it = msg.find(http::field::content_type); it != msg.end())
      req.content_type = std::string(it->value());
    req.body = msg.body();
    LoopbackResponse out;
    std::optional<CbResult> deliver;
    impl->Answer(req, &out, &deliver);
    res.result(static_cast<unsigned>(out.status));
    res.version(11);
    for (auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(false);
    // Sets Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(20));
    // Delivered after the page is on its way: a delivery may close the server, and the browser
    // should still see its answer.
    http::async_write(stream, res, [self = shared_from_this(), deliver](error_code, std::size_t) {
      // The write's own error is ignored, so a browser that has gone away doesn't lose the code it
      // brought.
      if (deliver) {
        if (auto owner = self->impl->self.lock()) owner->Deliver(*deliver);
      }
      self->Done();
    });
  }
  void Done() {
    // Ended must run once per connection, or active would drop too far and let in more than
    // kMaxConns.
    if (done) return;
    done = true;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    impl->Ended();
  }
};

}  // namespace

void Loopback::Impl::Answer(const LoopbackRequest& req, LoopbackResponse* res,
                            std::optional<CbResult>* deliver) {
  // The provider's pages answer only to the exact host. Under another name the request falls
  // through to HandleCallback, which refuses it with 421.
  if (idp && req.host == host && req.path.rfind("/__idp/", 0) == 0) {
    *res = idp(req);
    res->headers.emplace_back("Cache-Control", "no-store");
    res->headers.emplace_back("Referrer-Policy", "no-referrer");
    return;
  }
  CallbackOutcome o = HandleCallback(req, host, state);
  *res = std::move(o.response);
  if (o.delivered) *deliver = CbResult{o.code, o.error, false};
}

Loopback::Loopback() : impl_(std::make_unique<Impl>()) {}

Loopback::~Loopback() { Close(); }

base::Result<std::shared_ptr<Loopback>> Loopback::Open(std::string state, LoopbackHandler idp,
                                                       std::shared_ptr<clock::Executor> executor,
                                                       std::function<void(CbResult)> on_result) {
  auto lb = std::make_shared<Loopback>();
  Impl& i = *lb->impl_;
  error_code ec;
  // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol(), ec);
  if (!ec) i.acceptor.bind(ep, ec);
  if (!ec) i.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // running is still false here, so the Close in the destructor doesn't wait for a task that was
  // never posted.
  if (ec) return base::Fail("auth: the loopback cannot listen: " + ec.message());
  auto port = i.acceptor.local_endpoint(ec).port();
  if (ec) return base::Fail("auth: the loopback has no port: " + ec.message());
  lb->host_ = "127.0.0.1:" + std::to_string(port);
  i.host = lb->host_;
  i.state = std::move(state);
  i.idp = std::move(idp);
  i.on_result = std::move(on_result);
  i.self = lb;
  // Set before the task is posted, so that a Close right after Open waits for the task even if it
  // hasn't started.
  i.running = true;
  std::weak_ptr<Loopback> weak = lb;
  Impl* raw = &i;
  // Queued, not called, so that the accept counters are touched on the serving task alone. It runs
  // once run() starts.
  asio::post(i.io, [weak, raw] {
    if (auto self = weak.lock()) raw->Accept();
  });
  // The io_context outlives run(): Close waits for this task before the loopback can go.
  executor->Post([raw] {
    {
      // The guard touches the io_context as it goes, so it must go before Close may free it.
      auto guard = asio::make_work_guard(raw->io);
      raw->io.run();
    }
    std::lock_guard<std::mutex> l(raw->mu);
    raw->running = false;
    raw->cv.notify_all();
  });
  return lb;
}

void Loopback::Impl::Accept() {
  // Keeps at most one accept pending. With 8 connections active it stops, and Ended starts it
  // again when one goes.
  if (closing || accepting || active >= kMaxConns) return;
  accepting = true;
  acceptor.async_accept([this](error_code ec, tcp::socket s) {
    accepting = false;
    if (ec || closing) return;
    ++active;
    auto conn = std::make_shared<Conn>(std::move(s), this);
    conn->Start();
    Accept();
  });
}

void Loopback::Impl::Ended() {
  --active;
  // While closing, the last connection to finish stops the server at once instead of waiting out
  // the grace time.
  if (closing) {
    if (active == 0) io.stop();
    return;
  }
  Accept();
}

void Loopback::Deliver(CbResult r) {
  // The callback runs inside call_once, so it must not call Deliver on the same loopback: that
  // would wait for itself.
  std::call_once(impl_->delivered, [&] {
    if (impl_->on_result) impl_->on_result(std::move(r));
  });
}

void Loopback::Cancel() {
  // Delivered before closing, so the callback hears of the cancel unless another result came
  // first; then this only closes.
  Deliver(CbResult{"", std::nullopt, true});
  Close();
}

void Loopback::Close() {
  Impl* i = impl_.get();
  // A second caller waits here until the first has finished, so the server has stopped whenever
  // Close returns.
  std::call_once(i->closed, [&] {
    asio::post(i->io, [i] {
      i->closing = true;
      error_code ignored;
      i->acceptor.close(ignored);
      if (i->active == 0) {
        i->io.stop();
        return;
      }
      i->grace.expires_after(std::chrono::milliseconds(500));
      i->grace.async_wait([i](error_code) { i->io.stop(); });
    });
    std::unique_lock<std::mutex> l(i->mu);
    i->cv.wait(l, [i] { return !i->running; });
  });
}

}  // namespace quiv::auth
