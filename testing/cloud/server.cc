// The test cloud's network side over Boost.Beast: listeners, HTTP sessions (plain and TLS), scripted
// answers, the request log and websocket sessions. The only file of the library that includes the
// network stack.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/egress/url.h"
#include "testing/cloud/certs.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// A scripted answer together with the number of requests that have already taken it. PlanFor
// compares `used` with the answer's `times`, so a spent slot stays in the list but is passed over.
struct ScriptSlot {
  std::string service, method, path;
  Scripted answer;
  int used = 0;
};

struct RouteSlot {
  std::string service, method, path;
  Handler handler;
};

struct WsSlot {
  std::string service, path;
  WsHandler handler;
};

// What a session does with one request.
struct Plan {
  // Zero means the request was not logged, which NoteStatus takes as nothing to do. Logged entries
  // count from 1.
  std::uint64_t seq = 0;
  std::chrono::milliseconds delay{0};
  Scripted::Cut cut = Scripted::Cut::kNone;
  std::optional<HttpResponse> response;  // none: ask the route after the delay
};

}  // namespace

// The state shared by the listeners, the sessions and the public Cloud methods. Start fills the
// config, certificates and ports before any thread runs, so they are read without a lock, while
// the lists and counters below `mu` need it. Sessions keep a raw pointer to this object, so it
// must outlive every handler that can still run.
struct Cloud::Impl {
  Config config;
  State state;
  TestPki pki;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::map<std::string, std::pair<unsigned short, unsigned short>> ports;  // service -> (plain, tls)
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // guards what follows
  std::vector<ScriptSlot> scripts;
  std::vector<RouteSlot> routes;
  std::vector<WsSlot> sockets;
  std::vector<LogEntry> log;
  std::uint64_t next_seq = 1;
  // Starts at 1, which leaves 0 free to mean "the newest session" where a peer id is picked, as
  // ScriptedSocket's control calls do.
  std::uint64_t next_peer = 1;

  static bool IsSocketService(std::string_view s) {
    return s == "companion" || s == "social" || s == "relay";
  }

  // Must be called without `mu`, as its callers go on to Append, which takes it. The status is
  // filled in elsewhere: NoteStatus sets it for HTTP requests, and Upgrade sets it before
  // appending.
  LogEntry MakeEntry(const HttpRequest& req) {
    LogEntry e;
    e.service = req.service;
    e.method = req.method;
    e.path = req.path;
    e.tls = req.tls;
    // A bearer token the cloud did not issue still gets an id, so that it never shows in the log.
    if (auto bearer = req.Bearer(); !bearer.empty()) state.RegisterToken(bearer);
    e.raw_query = state.Redact(req.raw_query);
    for (const auto& [k, v] : req.headers) e.headers.emplace_back(k, state.Redact(v));
    e.body = state.Redact(req.body);
    return e;
  }

  // Numbering and appending under one lock keeps the log in ascending order of `seq`. Clearing the
  // log does not rewind the counter, so a late NoteStatus for a cleared entry cannot hit a newer
  // one.
  std::uint64_t Append(LogEntry e) {
    std::lock_guard lock(mu);
    e.seq = next_seq++;
    log.push_back(std::move(e));
    return log.back().seq;
  }

  // Searches from the back, since the entry awaiting its status is usually a recent one. If the
  // log was cleared in the meantime, nothing is found and nothing changes.
  void NoteStatus(std::uint64_t seq, int status) {
    if (seq == 0) return;
    std::lock_guard lock(mu);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->seq == seq) {
        it->status = status;
        return;
      }
    }
  }

  // Logs the request, then takes the first matching script that still has uses left, so scripts
  // are served in the order they were added. With times = 2, the first two requests see `used` at
  // 0 and 1 and take the script; the third moves on to the next match or to the route. A `times`
  // of zero or less never runs out.
  Plan PlanFor(const HttpRequest& req) {
    Plan plan;
    // This has to come before the lock below, because Append locks the same non-recursive mutex.
    if (req.service != "control") plan.seq = Append(MakeEntry(req));
    std::lock_guard lock(mu);
    for (auto& s : scripts) {
      if (s.service != req.service || (s.method != "*" && s.method != req.method) ||
          !PathMatches(s.path, req.path)) {
        continue;
      }
      if (s.answer.times > 0 && s.used >= s.answer.times) continue;
      ++s.used;
      plan.delay = s.answer.delay;
      plan.cut = s.answer.cut;
      // A pass-through script still applies its delay and cut, but leaves `response` empty so that
      // Answer asks the real route.
      if (!s.answer.pass_through) {
        HttpResponse r;
        r.status = s.answer.status;
        r.headers = s.answer.headers;
        r.body = s.answer.body;
        bool has_type = std::any_of(r.headers.begin(), r.headers.end(),
                                    [](const auto& h) { return Lower(h.first) == "content-type"; });
        if (!has_type && !r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        plan.response = std::move(r);
      }
      return plan;
    }
    return plan;
  }

  // The handler is copied out and called after the lock is released, so it may itself call Cloud
  // methods that lock `mu`. A standard exception from it becomes a 500 answer instead of escaping
  // into the network thread.
  HttpResponse RouteAnswer(const HttpRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      size_t best = 0;
      for (const auto& r : routes) {
        if (r.service != req.service || (r.method != "*" && r.method != req.method) ||
            !PathMatches(r.path, req.path)) {
          continue;
        }
        // Exact paths win over prefixes; longer prefixes over shorter ones; later over earlier.
        size_t score = r.path.back() == '*' ? r.path.size() : 100000;
        if (score >= best) {
          best = score;
          handler = r.handler;
        }
      }
    }
    if (!handler) return HttpResponse::Json(404, {{"error", "not_found"}});
    try {
      return handler(req, state);
    } catch (const std::exception& e) {
      return HttpResponse::Json(500, {{"error", "test_cloud_fault"}, {"message", e.what()}});
    }
  }

  // The newest matching registration wins, whether its path is exact or a prefix, unlike the
  // scoring of HTTP routes. The handler is returned as a copy, so the caller can use it without
  // the lock.
  std::optional<WsHandler> SocketFor(const HttpRequest& req) {
    std::lock_guard lock(mu);
    for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) {
      if (it->service == req.service && PathMatches(it->path, req.path)) return it->handler;
    }
    return std::nullopt;
  }
};

namespace {

// Splits the target at the first '?': "/a?b=1" gives the path "/a" and the raw query "b=1". Header
// names are lowered so that lookups need only one spelling, and a repeated header stays as
// separate entries.
template <class Body>
HttpRequest ToRequest(const std::string& service, bool tls, const http::request<Body>& msg) {
  HttpRequest r;
  r.service = service;
  r.tls = tls;
  r.method = std::string(View(msg.method_string()));
  r.target = std::string(View(msg.target()));
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = r.target.substr(q + 1);
    r.query = egress::ParseQuery(r.raw_query);
  }
  for (const auto& f : msg)
    r.headers.emplace_back(Lower(View(f.name_string())), std::string(View(f.value())));
  if constexpr (std::is_same_v<Body, http::string_body>) r.body = msg.body();
  return r;
}

// The order matters: the version comes before keep_alive, which chooses the Connection header by
// it, and prepare_payload comes after the body, from whose size it sets Content-Length. Headers
// are inserted, not set, so repeated names such as Set-Cookie all survive.
http::response<http::string_body> ToMessage(const HttpResponse& res, bool keep_alive) {
  http::response<http::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  msg.set(http::field::server, "quivlets-test-cloud");
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.body() = res.body;
  msg.keep_alive(keep_alive);
  msg.prepare_payload();
  return msg;
}

// Closes the TCP socket directly, without a TLS or websocket farewell, so the client sees a cut
// connection. The error code overload keeps shutdown from throwing when the other side has already
// gone.
void CloseLowest(beast::tcp_stream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
}

// ---- websocket sessions ---------------------------------------------------------------------------

class WsSessionBase {
 public:
  // Hides the stream type, so that one Peer class can drive both plain and TLS sessions.
  virtual ~WsSessionBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;
};

// The handle that handlers keep for a session. It holds the session weakly because the session
// owns the peer, and a strong pointer would form a cycle. Once the session is gone, Send, Close
// and Drop do nothing, while the id and the upgrade request stay readable.
class Peer : public WsPeer {
 public:
  Peer(std::uint64_t id, HttpRequest req, std::weak_ptr<WsSessionBase> s)
      : id_(id), req_(std::move(req)), s_(std::move(s)) {}
  std::uint64_t Id() const override { return id_; }
  const HttpRequest& Upgrade() const override { return req_; }
  void Send(std::string text) override {
    if (auto s = s_.lock()) s->Send(std::move(text));
  }
  void Close(int code, std::string reason) override {
    if (auto s = s_.lock()) s->Close(code, std::move(reason));
  }
  void Drop() override {
    if (auto s = s_.lock()) s->Drop();
  }

 private:
  std::uint64_t id_;
  HttpRequest req_;
  std::weak_ptr<WsSessionBase> s_;
};

// One websocket connection. Its fields have no lock: Accept gives each connection a strand, and
// Send, Close and Drop post their work there, so they may be called from any thread. Every pending
// operation holds a shared pointer to the session, which lives as long as one is outstanding.
template <class Stream>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Cloud::Impl* impl, WsHandler handler, Stream&& stream)
      : impl_(impl), handler_(std::move(handler)), ws_(std::move(stream)) {}

  void Run(http::request<http::string_body> upgrade, HttpRequest req, std::uint64_t id) {
    // Built here and not in the constructor, because weak_from_this is empty until a shared_ptr
    // owns the session.
    peer_ = std::make_shared<Peer>(id, std::move(req), this->weak_from_this());
    // The timer of the TCP layer is switched off because the websocket stream brings its own
    // timeouts, and the two must not run together.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(16u << 20);
    ws_.async_accept(upgrade, [self = this->shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->open_ = true;
      // on_open runs before the first read, so no on_text can precede it. The Flush afterwards
      // sends whatever was queued while the handshake was still running.
      if (self->handler_.on_open) self->handler_.on_open(self->peer_);
      self->Read();
      self->Flush();
    });
  }

  void Send(std::string text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      self->Flush();
    });
  }

  void Close(int code, std::string reason) override {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
                 websocket::close_reason cr;
                 cr.code = static_cast<std::uint16_t>(code);
                 // A control frame carries at most 125 bytes, two of which are the close code,
                 // leaving 123 for the reason.
                 cr.reason = reason.substr(0, 123);
                 // The close is only noted here; Flush sends it once the queued messages are out.
                 // A second Close replaces the first until the close frame has been started, and
                 // has no effect after that.
                 self->close_ = cr;
                 self->Flush();
               });
  }

  void Drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Set before the socket closes, so that Flush starts no further write. The pending read then
      // fails, and that is how on_close gets called, with code 1006.
      self->dropped_ = true;
      CloseLowest(beast::get_lowest_layer(self->ws_));
    });
  }

 private:
  // Reads one message at a time and starts the next read only after on_text returns, so a slow
  // handler holds back its own session. A failed read is the single place where the end of a
  // session is reported.
  void Read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) {
        // 1006 is the standard code for a connection that ended without a close frame. It is
        // replaced only when the closing handshake took place.
        int code = 1006;
        std::string reason;
        if (ec == websocket::error::closed) {
          code = self->ws_.reason().code;
          reason = std::string(self->ws_.reason().reason.c_str());
        }
        if (!self->ended_) {
          self->ended_ = true;
          if (self->handler_.on_close) self->handler_.on_close(self->peer_, code, reason);
        }
        return;
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Without this, the next message would be appended to the one just handled.
      self->buf_.consume(self->buf_.size());
      if (self->handler_.on_text) self->handler_.on_text(self->peer_, text);
      self->Read();
    });
  }

  // Keeps at most one write in flight, as the websocket stream requires; `writing_` guards this
  // for messages and the close frame alike. It returns at once when the session is not open yet,
  // is busy or was dropped, and each finished write calls it again.
  void Flush() {
    if (!open_ || writing_ || dropped_) return;
    if (!queue_.empty()) {
      writing_ = true;
      ws_.text(true);
      // The buffer refers to the string inside the queue, so it is popped only on completion. New
      // messages may be pushed meanwhile, since push_back on a deque leaves references to its
      // elements valid.
      ws_.async_write(asio::buffer(queue_.front()),
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->queue_.pop_front();
                        if (ec) {
                          self->queue_.clear();
                          return;
                        }
                        self->Flush();
                      });
      return;
    }
    if (close_ && !closing_) {
      closing_ = true;
      writing_ = true;
      ws_.async_close(*close_,
                      [self = this->shared_from_this()](const error_code&) { self->writing_ = false; });
    }
  }

  Cloud::Impl* impl_;
  WsHandler handler_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  std::shared_ptr<Peer> peer_;
  std::deque<std::string> queue_;
  std::optional<websocket::close_reason> close_;
  bool open_ = false, writing_ = false, closing_ = false, dropped_ = false, ended_ = false;
};

// ---- HTTP sessions --------------------------------------------------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The timer takes its executor from `stream_`, which is declared earlier and so already
  // initialised. Its handlers therefore run on the connection's strand.
  HttpSession(Cloud::Impl* impl, std::string service, bool tls, Stream&& stream)
      : impl_(impl),
        service_(std::move(service)),
        tls_(tls),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& ec) {
                                if (ec) return self->Close();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  void Read() {
    // A parser handles a single message, so each request on a kept-alive connection gets a new
    // one. `buf_` stays, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(64u << 20);
    // This deadline covers the wait for a request as well as its arrival, so an idle kept-alive
    // connection is closed after 60 seconds.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Close();
                       self->OnRequest();
                     });
  }

  void OnRequest() {
    msg_ = parser_->release();
    req_ = ToRequest(service_, tls_, msg_);
    // Upgrades leave before PlanFor, so scripted answers do not apply to them and Upgrade writes
    // their log entry itself.
    if (websocket::is_upgrade(msg_)) return Upgrade();
    plan_ = impl_->PlanFor(req_);
    if (plan_.delay.count() > 0) {
      beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(plan_.delay);
      timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        if (ec) return;
        self->Answer();
      });
      return;
    }
    Answer();
  }

  // Runs after any scripted delay, so a route sees the state as it is then, not as it was on
  // arrival. A cut before the answer never asks the route; a cut in mid-body does, with its
  // effects on the state. Both cuts are logged with status 0.
  void Answer() {
    if (plan_.cut == Scripted::Cut::kBeforeAnswer) {
      impl_->NoteStatus(plan_.seq, 0);
      return Close();
    }
    HttpResponse res = plan_.response ? *plan_.response : impl_->RouteAnswer(req_);
    impl_->NoteStatus(plan_.seq, plan_.cut == Scripted::Cut::kNone ? res.status : 0);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    // The head announces the full length but only half the body follows: a 10-byte body goes out
    // as "Content-Length: 10" and 5 bytes, then the connection closes. The text is put together by
    // hand because Beast would write the complete message.
    if (plan_.cut == Scripted::Cut::kMidBody) {
      auto head = ToMessage(res, false);
      std::string raw = "HTTP/1.1 " + std::to_string(res.status) + " Scripted\r\n";
      for (const auto& f : head) {
        raw.append(View(f.name_string())).append(": ").append(View(f.value())).append("\r\n");
      }
      raw.append("\r\n").append(res.body.substr(0, res.body.size() / 2));
      raw_ = std::make_shared<std::string>(std::move(raw));
      asio::async_write(stream_, asio::buffer(*raw_),
                        [self = this->shared_from_this()](const error_code&, std::size_t) { self->Close(); });
      return;
    }
    bool keep = msg_.keep_alive();
    // Kept in a member because async_write only refers to the message, which must live until the
    // write completes.
    res_ = std::make_shared<http::response<http::string_body>>(ToMessage(res, keep));
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this(), keep](const error_code& ec, std::size_t) {
                        if (ec || !keep) return self->Close();
                        self->Read();
                      });
  }

  // Asks the handler for its verdict before logging, so that the entry carries its final status:
  // 101 when admitted, otherwise that of the refusal. on_upgrade runs without the lock held.
  // Refused upgrades use up no peer id.
  void Upgrade() {
    auto handler = impl_->SocketFor(req_);
    LogEntry entry = impl_->MakeEntry(req_);
    entry.websocket = true;
    std::optional<HttpResponse> refusal;
    if (!handler) {
      refusal = HttpResponse::Json(404, {{"error", "no_socket_here"}});
    } else if (handler->on_upgrade) {
      refusal = handler->on_upgrade(req_);
    }
    entry.status = refusal ? refusal->status : 101;
    impl_->Append(std::move(entry));
    if (refusal) {
      res_ = std::make_shared<http::response<http::string_body>>(ToMessage(*refusal, false));
      http::async_write(stream_, *res_,
                        [self = this->shared_from_this()](const error_code&, std::size_t) { self->Close(); });
      return;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(impl_->mu);
      id = impl_->next_peer++;
    }
    // The stream moves to the websocket session here, so nothing in this object may touch it
    // afterwards. No further operation is started, and the HTTP session goes away with the handler
    // that is now running.
    auto ws = std::make_shared<WsSession<Stream>>(impl_, std::move(*handler), std::move(stream_));
    ws->Run(std::move(msg_), std::move(req_), id);
  }

  void Close() {
    timer_.cancel();
    CloseLowest(beast::get_lowest_layer(stream_));
  }

  Cloud::Impl* impl_;
  std::string service_;
  bool tls_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> msg_;
  HttpRequest req_;
  Plan plan_;
  std::shared_ptr<http::response<http::string_body>> res_;
  std::shared_ptr<std::string> raw_;
};

// Accepts one connection, starts its session and re-arms itself. The strand keeps the handlers of
// one connection from running at the same time, even with several threads on the io_context. An
// error ends the loop for this acceptor.
void Accept(Cloud::Impl* impl, tcp::acceptor* acceptor, std::string service, bool tls) {
  acceptor->async_accept(asio::make_strand(impl->ioc), [=](const error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed at stop
    if (!impl->stopped) {
      beast::tcp_stream tcp_stream(std::move(socket));
      if (tls) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            impl, service, true, beast::ssl_stream<beast::tcp_stream>(std::move(tcp_stream), impl->tls))
            ->Start();
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(impl, service, false, std::move(tcp_stream))
            ->Start();
      }
    }
    Accept(impl, acceptor, service, tls);
  });
}

}  // namespace

// ---- the Cloud --------------------------------------------------------------------------------------

Cloud::Cloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads are joined before any member goes, because their handlers use the raw Impl pointer.
// stop() may end them before the posted close gets its turn; clearing the acceptors then closes
// those still open. Sessions still running are abandoned without on_close. It must not run on one
// of the cloud's own threads, which would have to join itself.
Cloud::~Cloud() {
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    for (auto& a : impl->acceptors) {
      error_code ec;
      a->close(ec);
    }
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->acceptors.clear();
}

// Everything that can return an error comes first; then the routes are installed, the accepts
// armed and the threads started, so no request is handled before its routes exist.
base::Result<std::unique_ptr<Cloud>> Cloud::Start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  auto pki = MakeTestPki();
  if (!pki) return base::Fail(pki.error());
  impl->pki = std::move(*pki);
  error_code ec;
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
  impl->tls.use_certificate_chain(asio::buffer(impl->pki.leaf_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(impl->pki.leaf_key_pem), ssl::context::pem, ec);
  if (ec) return base::Failf("testcloud: tls set-up: {}", ec.message());

  std::vector<std::string> services = {"api", "identity", "oauth", "companion", "social", "relay"};
  if (impl->config.control_api) services.push_back("control");
  for (const auto& service : services) {
    unsigned short ports[2] = {0, 0};
    for (int tls = 0; tls < 2; ++tls) {
      auto acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
      // Port 0 lets the system pick a free port, so several clouds can run side by side; the real
      // number is read back after listening.
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      acceptor->open(ep.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(ep, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return base::Failf("testcloud: listen for {}: {}", service, ec.message());
      ports[tls] = acceptor->local_endpoint().port();
      // The order, plain then TLS for each service, is relied on by the loop that arms the
      // accepts: "api" has slots 0 and 1, "identity" 2 and 3.
      impl->acceptors.push_back(std::move(acceptor));
    }
    impl->ports[service] = {ports[0], ports[1]};
  }
  std::unique_ptr<Cloud> cloud(new Cloud(std::move(impl)));
  InstallRoutes(*cloud);
  Impl* p = cloud->impl_.get();
  size_t i = 0;
  for (const auto& service : services) {
    Accept(p, p->acceptors[i++].get(), service, false);
    Accept(p, p->acceptors[i++].get(), service, true);
  }
  int threads = std::max(1, p->config.threads);
  for (int t = 0; t < threads; ++t) p->threads.emplace_back([p] { p->ioc.run(); });
  return cloud;
}

// Returns an empty string for a service that is not listening, such as "control" when the control
// API is off.
std::string Cloud::Url(std::string_view service, bool tls) const {
  auto it = impl_->ports.find(std::string(service));
  if (it == impl_->ports.end()) return "";
  bool socket = Impl::IsSocketService(service);
  std::string scheme = socket ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  return scheme + "://127.0.0.1:" + std::to_string(tls ? it->second.second : it->second.first);
}

nlohmann::json Cloud::Addresses() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [service, ports] : impl_->ports) {
    j[service] = Url(service, false);
    j[service + "_tls"] = Url(service, true);
  }
  j["identity_base"] = IdentityBase(false);
  j["identity_base_tls"] = IdentityBase(true);
  j["oauth_authorize"] = Url("oauth", false) + "/authorize";
  j["oauth_token"] = Url("oauth", false) + "/token";
  j["identity_api_key"] = impl_->config.identity_api_key;
  j["oauth_client_id"] = impl_->config.oauth_client_id;
  j["oauth_client_secret"] = impl_->config.oauth_client_secret;
  j["node_domain"] = impl_->config.node_domain;
  j["ca_pem"] = impl_->pki.ca_pem;
  return j;
}

const std::string& Cloud::CaPem() const { return impl_->pki.ca_pem; }
const Config& Cloud::config() const { return impl_->config; }
State& Cloud::state() { return impl_->state; }

// Scripts are tried in the order added, so a new one takes effect only once earlier matches are
// used up. This is the opposite of Route and Websocket, where the later registration prevails.
void Cloud::Script(std::string service, std::string method, std::string path, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(
      ScriptSlot{std::move(service), std::move(method), std::move(path), std::move(answer), 0});
}

void Cloud::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

// Replaces a route with the same service, method and path. A request already in its handler is
// unaffected, since RouteAnswer works on a copy.
void Cloud::Route(std::string service, std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->routes, [&](const RouteSlot& r) {
    return r.service == service && r.method == method && r.path == path;
  });
  impl_->routes.push_back(
      RouteSlot{std::move(service), std::move(method), std::move(path), std::move(handler)});
}

// Older registrations are kept but shadowed, as SocketFor looks from the back. Open sessions keep
// the handler they started with.
void Cloud::Websocket(std::string service, std::string path, WsHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->sockets.push_back(WsSlot{std::move(service), std::move(path), std::move(handler)});
}

std::vector<LogEntry> Cloud::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// The path must be equal, without wildcards or the query string; an empty method matches any.
std::vector<LogEntry> Cloud::Requests(std::string_view service, std::string_view path,
                                      std::string_view method) const {
  std::vector<LogEntry> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& e : impl_->log) {
    if (e.service == service && e.path == path && (method.empty() || e.method == method)) out.push_back(e);
  }
  return out;
}

void Cloud::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Routes, websocket registrations, open sessions and the counters stay as they are. The state is
// reset after `mu` is released, so the two are not cleared in one atomic step.
void Cloud::Reset() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.clear();
    impl_->log.clear();
  }
  impl_->state.Reset();
}

}  // namespace quiv::testcloud
